/*
 * Builds canonical search index keys and their storage names, and implements the in-memory engine
 * cache. from_request copies the scope fields and ceiling and normalises the group ids;
 * storage_key feeds labelled fields into one byte stream and returns its SHA-256 hex.
 * SearchIndexCache guards its map with a shared_mutex, shared for find and stats and exclusive for
 * insert and take_all, while its counters are relaxed atomics updated without the lock.
 */
#include "core/store/search_index.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/digest.h"

namespace qv {

SearchIndexKey SearchIndexKey::from_request(const SearchRequest& request) {
  const Scope& scope = request.scope;
  SearchIndexKey key{scope.tenant_id,
                     scope.user_id,
                     scope.agent_id,
                     scope.wing,
                     scope.room,
                     request.privacy_ceiling,
                     scope.workspace_id,
                     scope.group_ids};
  // Sorted and deduplicated, so ["b","a","b"] and ["a","b"] give equal keys.
  std::sort(key.group_ids.begin(), key.group_ids.end());
  key.group_ids.erase(std::unique(key.group_ids.begin(), key.group_ids.end()),
                      key.group_ids.end());
  return key;
}

void hash_optional_field(std::string& stream, std::string_view label,
                         const std::optional<std::string_view>& value) {
  stream.append(label);
  stream.push_back('\x00');
  // The 0x01 and 0x02 markers tell an empty present value from an absent one, and 0xFF closes each
  // field; an absent tenant gives "tenant", 0x00, 0x02, 0xFF.
  if (value) {
    stream.push_back('\x01');
    stream.append(*value);
  } else {
    stream.push_back('\x02');
  }
  stream.push_back('\xFF');
}

std::string SearchIndexKey::storage_key() const {
  auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  std::string privacy;
  // The ceiling is written as the decimal value of its enumerator; with no ceiling the field is
  // fed as absent, not as an empty string.
  if (privacy_ceiling) privacy = std::to_string(static_cast<std::uint32_t>(*privacy_ceiling));

  std::string stream;
  hash_optional_field(stream, "tenant", view(tenant_id));
  hash_optional_field(stream, "user", view(user_id));
  hash_optional_field(stream, "agent", view(agent_id));
  hash_optional_field(stream, "wing", view(wing));
  hash_optional_field(stream, "room", view(room));
  hash_optional_field(stream, "privacy",
                      privacy_ceiling ? std::optional<std::string_view>(privacy) : std::nullopt);
  // Fed only when present, so that keys without them keep their names.
  if (workspace_id) hash_optional_field(stream, "workspace", view(workspace_id));
  // Groups are hashed in vector order; from_request keeps them sorted, so the same group set gives
  // the same name.
  for (const std::string& group : group_ids) hash_optional_field(stream, "group", group);
  return sha256_hex(stream);
}

SearchIndexCache::EnginePtr SearchIndexCache::find(const SearchIndexKey& key) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(key);
  // The returned shared pointer keeps the engine alive even if a later insert or take_all drops it
  // from the map.
  return it == entries_.end() ? nullptr : it->second;
}

void SearchIndexCache::insert(const SearchIndexKey& key, EnginePtr engine) {
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(key, std::move(engine));
}

std::map<SearchIndexKey, SearchIndexCache::EnginePtr> SearchIndexCache::take_all() {
  std::unique_lock lock(mutex_);
  // Leaves an empty map behind; the counters are not reset.
  return std::exchange(entries_, {});
}

void SearchIndexCache::count_persisted_load(bool found, std::uint64_t micros) {
  // Load time is added whether or not an engine was found.
  add(persisted_load_micros_, micros);
  add(found ? persisted_hits_ : persisted_misses_, 1);
}

void SearchIndexCache::count_build(std::uint64_t micros) {
  add(builds_, 1);
  add(build_micros_, micros);
}

void SearchIndexCache::count_save(std::uint64_t micros) {
  add(saves_, 1);
  add(save_micros_, micros);
}

SearchIndexCacheStats SearchIndexCache::stats() const {
  // The lock covers only the entry count; the relaxed counter loads are not one consistent
  // snapshot with concurrent searches.
  std::shared_lock lock(mutex_);
  constexpr auto relaxed = std::memory_order_relaxed;
  return SearchIndexCacheStats{entries_.size(),
                               hits_.load(relaxed),
                               misses_.load(relaxed),
                               persisted_hits_.load(relaxed),
                               persisted_misses_.load(relaxed),
                               persisted_load_micros_.load(relaxed),
                               builds_.load(relaxed),
                               build_micros_.load(relaxed),
                               saves_.load(relaxed),
                               save_micros_.load(relaxed),
                               search_micros_.load(relaxed)};
}

std::uint64_t micros_since(std::uint64_t start_ns) {
  const std::uint64_t now = monotonic_ns();
  // A clock reading not past the start gives 0 instead of wrapping; division truncates, so 1999 ns
  // gives 1.
  return now > start_ns ? (now - start_ns) / 1000 : 0;
}

}  // namespace qv
