#include "core/logs/telemetry_log.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace qv {

namespace {

constexpr json::FieldSpec kEventFields[] = {
    {"id", json::FieldRule::Required},
    {"kind", json::FieldRule::Required},
    {"at_unix_ms", json::FieldRule::Required},
    {"latency_ms", json::FieldRule::Required},
    {"tenant_id", json::FieldRule::Optional},
    {"user_id", json::FieldRule::Optional},
    {"agent_id", json::FieldRule::Optional},
    {"wing", json::FieldRule::Optional},
    {"room", json::FieldRule::Optional},
    {"privacy_ceiling", json::FieldRule::Optional},
    {"query_hash", json::FieldRule::Optional},
    {"record_hash", json::FieldRule::Optional},
    {"target_record_id", json::FieldRule::Optional},
    {"feedback_event", json::FieldRule::Optional},
    {"limit", json::FieldRule::Optional},
    {"result_count", json::FieldRule::Required},
    {"result_record_ids", json::FieldRule::Required},
    {"result_record_hashes", json::FieldRule::Required},
    {"result_scores", json::FieldRule::Required},
    {"result_reasons", json::FieldRule::Required},
};
constexpr json::RecordShape kEventShape{"TelemetryEvent", kEventFields};

constexpr json::FieldSpec kSnapshotFields[] = {
    {"version", json::FieldRule::Default},
    {"events", json::FieldRule::Default},
};
constexpr json::RecordShape kSnapshotShape{"TelemetrySnapshot", kSnapshotFields};

template <typename R>
Status<json::Error> read_strings(R& r, std::vector<std::string>& out) {
  out.clear();
  return r.read_list([&](R& item) { return item.read_string(out.emplace_back()); });
}

// A null score stands for one that was not finite when it was written.
template <typename R>
Status<json::Error> read_scores(R& r, std::vector<float>& out) {
  out.clear();
  return r.read_list([&](R& item) -> Status<json::Error> {
    auto null = item.read_null();
    if (!null) return err(std::move(null).error());
    if (*null) {
      out.push_back(std::numeric_limits<float>::quiet_NaN());
      return Unit{};
    }
    return item.read_f32(out.emplace_back());
  });
}

template <typename R>
Status<json::Error> read_event(R& r, TelemetryEvent& out) {
  out = TelemetryEvent{};
  return r.read_record(kEventShape, [&](R& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.id);
      case 1: return f.read_string(out.kind);
      case 2: return f.read_u128(out.at_unix_ms);
      case 3: return f.read_u128(out.latency_ms);
      case 4: return f.read_optional_string(out.tenant_id);
      case 5: return f.read_optional_string(out.user_id);
      case 6: return f.read_optional_string(out.agent_id);
      case 7: return f.read_optional_string(out.wing);
      case 8: return f.read_optional_string(out.room);
      case 9: return f.read_optional_string(out.privacy_ceiling);
      case 10: return f.read_optional_string(out.query_hash);
      case 11: return f.read_optional_string(out.record_hash);
      case 12: return f.read_optional_string(out.target_record_id);
      case 13: return f.read_optional_string(out.feedback_event);
      case 14: return f.read_optional_u64(out.limit);
      case 15: return f.read_u64(out.result_count);
      case 16: return read_strings(f, out.result_record_ids);
      case 17: return read_strings(f, out.result_record_hashes);
      case 18: return read_scores(f, out.result_scores);
      default:
        out.result_reasons.clear();
        return f.read_list([&](R& item) { return read_strings(item, out.result_reasons.emplace_back()); });
    }
  });
}

template <typename R>
Status<json::Error> read_snapshot(R& r, TelemetrySnapshot& out) {
  out = TelemetrySnapshot{};
  return r.read_record(kSnapshotShape, [&](R& f, std::size_t field) -> Status<json::Error> {
    if (field == 0) return f.read_u32(out.version);
    out.events.clear();
    return f.read_list([&](R& item) { return read_event(item, out.events.emplace_back()); });
  });
}

void write_strings(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const std::string& item : items) w.write_string(item);
  w.end_array();
}

void write_event(json::Writer& w, const TelemetryEvent& e) {
  w.begin_object();
  w.key("id").write_string(e.id);
  w.key("kind").write_string(e.kind);
  w.key("at_unix_ms").write_u128(e.at_unix_ms);
  w.key("latency_ms").write_u128(e.latency_ms);
  w.key("tenant_id").write_optional_string(e.tenant_id);
  w.key("user_id").write_optional_string(e.user_id);
  w.key("agent_id").write_optional_string(e.agent_id);
  w.key("wing").write_optional_string(e.wing);
  w.key("room").write_optional_string(e.room);
  w.key("privacy_ceiling").write_optional_string(e.privacy_ceiling);
  w.key("query_hash").write_optional_string(e.query_hash);
  w.key("record_hash").write_optional_string(e.record_hash);
  w.key("target_record_id").write_optional_string(e.target_record_id);
  w.key("feedback_event").write_optional_string(e.feedback_event);
  w.key("limit").write_optional_u64(e.limit);
  w.key("result_count").write_u64(e.result_count);
  w.key("result_record_ids");
  write_strings(w, e.result_record_ids);
  w.key("result_record_hashes");
  write_strings(w, e.result_record_hashes);
  w.key("result_scores").begin_array();
  for (float score : e.result_scores) w.write_f32(score);  // non-finite: null
  w.end_array();
  w.key("result_reasons").begin_array();
  for (const auto& reasons : e.result_reasons) write_strings(w, reasons);
  w.end_array();
  w.end_object();
}

Result<json::Value, std::string> time_value(u128 time, std::string_view field) {
  if (time > UINT64_MAX) {
    return err(std::string(field) + " does not fit in a 64-bit JSON integer: " + u128_to_string(time));
  }
  return json::Value(static_cast<uint64_t>(time));
}

json::Value strings_value(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

}  // namespace

std::string telemetry_event_id(const TelemetryEvent& event, uint64_t existing_events) {
  StableIdHasher hasher;
  hasher.text(event.kind);
  hasher.u128(event.at_unix_ms);
  hasher.u64(existing_events);
  if (event.query_hash) {
    hasher.text(*event.query_hash);
  } else if (event.target_record_id) {
    hasher.text(*event.target_record_id);
  } else {
    hasher.text("event");
  }
  return stable_id("tel_", hasher.finish());
}

void sort_telemetry_events(std::vector<TelemetryEvent>& events) {
  std::stable_sort(events.begin(), events.end(), [](const TelemetryEvent& a, const TelemetryEvent& b) {
    if (a.at_unix_ms != b.at_unix_ms) return a.at_unix_ms < b.at_unix_ms;
    return a.id < b.id;  // std::string compares unsigned bytes
  });
}

std::string telemetry_snapshot_text(const TelemetrySnapshot& snapshot) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("version").write_u64(snapshot.version);
  w.key("events").begin_array();
  for (const TelemetryEvent& event : snapshot.events) write_event(w, event);
  w.end_array();
  w.end_object();
  return w.take();
}

Result<TelemetrySnapshot, std::string> telemetry_snapshot_from_text(std::string_view text) {
  json::Reader reader(text);
  TelemetrySnapshot snapshot;
  auto st = read_snapshot(reader, snapshot);
  if (st) st = reader.finish();
  if (!st) return err(st.error().to_string());
  return snapshot;
}

Result<TelemetrySnapshot, std::string> load_telemetry(const std::filesystem::path& store_dir) {
  const std::filesystem::path path = store_dir / kTelemetryFileName;
  if (!file_metadata(path).ok()) return TelemetrySnapshot{};
  auto text = read_file(path);
  if (!text) return err(std::move(text.error().text));
  auto snapshot = telemetry_snapshot_from_text(*text);
  if (!snapshot) return snapshot;
  sort_telemetry_events(snapshot->events);
  return snapshot;
}

Result<TelemetryEvent, std::string> append_telemetry_event(const std::filesystem::path& store_dir,
                                                           TelemetryEvent event) {
  auto log = open_telemetry_log(store_dir);
  if (!log) return err(std::move(log).error());
  return append_telemetry_event(store_dir, *log, std::move(event));
}

Result<TelemetryEvent, std::string> append_telemetry_event(const std::filesystem::path& store_dir,
                                                           TelemetrySnapshot loaded,
                                                           TelemetryEvent event) {
  event.id = telemetry_event_id(event, loaded.events.size());
  loaded.events.push_back(event);
  if (auto made = create_private_directories(store_dir); !made) return err(std::move(made.error().text));
  sort_telemetry_events(loaded.events);
  auto written = write_file_atomic(store_dir / kTelemetryFileName, telemetry_snapshot_text(loaded));
  if (!written) return err(std::move(written.error().text));
  return event;
}

// ---------------------------------------------------------------------------
// The log kept between appends.

struct CachedTelemetryLog {
  struct Stamp {
    std::uint64_t len = 0;
    FileTime modified;
    FileTime changed;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    u128 at_unix_ms = 0;
    std::string id;
    std::shared_ptr<const std::string> text;  // as the file holds it, without separators
  };

  std::optional<Stamp> stamp;  // none: the file was not there
  std::uint32_t version = 1;
  std::vector<Entry> entries;  // in file order, which is sorted order
};

namespace {

CachedTelemetryLog::Stamp stamp_of(const FileMetadata& metadata) {
  return {metadata.len, metadata.modified, metadata.changed, metadata.device, metadata.inode};
}

// The pretty file form around and between the events of a non-empty log.
std::string text_head(std::uint32_t version) {
  return "{\n  \"version\": " + std::to_string(version) + ",\n  \"events\": [\n    ";
}
constexpr std::string_view kTextSeparator = ",\n    ";
constexpr std::string_view kTextTail = "\n  ]\n}";

// The text of one event as the file holds it, cut from the file text of a
// log holding only that event; none if that text is not laid out as expected.
std::optional<std::string> event_text(std::uint32_t version, const TelemetryEvent& event) {
  TelemetrySnapshot one;
  one.version = version;
  one.events.push_back(event);
  std::string text = telemetry_snapshot_text(one);
  const std::string head = text_head(version);
  if (!std::string_view(text).starts_with(head) || !std::string_view(text).ends_with(kTextTail)) {
    return std::nullopt;
  }
  text.erase(text.size() - kTextTail.size());
  text.erase(0, head.size());
  return text;
}

struct TelemetryLogCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const CachedTelemetryLog>> by_path;
};

TelemetryLogCache& telemetry_log_cache() {
  static TelemetryLogCache cache;
  return cache;
}

void keep_log(const std::filesystem::path& path, std::shared_ptr<const CachedTelemetryLog> log) {
  TelemetryLogCache& cache = telemetry_log_cache();
  std::shared_ptr<const CachedTelemetryLog> released;  // freed after the lock is let go
  std::lock_guard lock(cache.mutex);
  auto& slot = cache.by_path[path.string()];
  released = std::exchange(slot, std::move(log));
}

void forget_log(const std::filesystem::path& path) {
  TelemetryLogCache& cache = telemetry_log_cache();
  std::shared_ptr<const CachedTelemetryLog> released;
  std::lock_guard lock(cache.mutex);
  const auto it = cache.by_path.find(path.string());
  if (it == cache.by_path.end()) return;
  released = std::move(it->second);
  cache.by_path.erase(it);
}

bool sorts_before(u128 at, const std::string& id, const CachedTelemetryLog::Entry& entry) {
  if (at != entry.at_unix_ms) return at < entry.at_unix_ms;
  return id < entry.id;
}

}  // namespace

std::uint64_t TelemetryLogHandle::size() const { return log_ ? log_->entries.size() : 0; }

Result<TelemetryLogHandle, std::string> open_telemetry_log(const std::filesystem::path& store_dir) {
  TelemetryLogHandle handle;
  handle.path_ = store_dir / kTelemetryFileName;
  auto metadata = file_metadata(handle.path_);
  if (!metadata) {
    handle.log_ = std::make_shared<const CachedTelemetryLog>();
    return handle;
  }
  const CachedTelemetryLog::Stamp stamp = stamp_of(*metadata);
  {
    TelemetryLogCache& cache = telemetry_log_cache();
    std::lock_guard lock(cache.mutex);
    const auto it = cache.by_path.find(handle.path_.string());
    if (it != cache.by_path.end() && it->second->stamp == stamp) {
      handle.log_ = it->second;
      return handle;
    }
  }
  // Stamped with the metadata taken before the read: a change made in
  // between gives the file other times or another inode, so a stale log is
  // never found under them.
  auto text = read_file(handle.path_);
  if (!text) return err(std::move(text.error().text));
  auto snapshot = telemetry_snapshot_from_text(*text);
  if (!snapshot) return err(std::move(snapshot).error());
  sort_telemetry_events(snapshot->events);
  auto log = std::make_shared<CachedTelemetryLog>();
  log->stamp = stamp;
  log->version = snapshot->version;
  log->entries.reserve(snapshot->events.size());
  for (const TelemetryEvent& event : snapshot->events) {
    auto piece = event_text(log->version, event);
    if (!piece) return err(std::string("telemetry event text is not laid out as expected"));
    log->entries.push_back({event.at_unix_ms, event.id, std::make_shared<const std::string>(std::move(*piece))});
  }
  keep_log(handle.path_, log);
  handle.log_ = std::move(log);
  return handle;
}

Result<TelemetryEvent, std::string> append_telemetry_event(const std::filesystem::path& store_dir,
                                                           const TelemetryLogHandle& log, TelemetryEvent event) {
  static const CachedTelemetryLog kEmpty;
  const CachedTelemetryLog& old = log.log_ ? *log.log_ : kEmpty;
  const std::filesystem::path path = store_dir / kTelemetryFileName;
  event.id = telemetry_event_id(event, old.entries.size());
  auto piece = event_text(old.version, event);
  if (!piece) return err(std::string("telemetry event text is not laid out as expected"));

  // Where a stable sort of the log with the event added last puts it.
  const auto position = std::upper_bound(
      old.entries.begin(), old.entries.end(), event,
      [](const TelemetryEvent& e, const CachedTelemetryLog::Entry& entry) {
        return sorts_before(e.at_unix_ms, e.id, entry);
      });
  auto next = std::make_shared<CachedTelemetryLog>();
  next->version = old.version;
  next->entries.reserve(old.entries.size() + 1);
  next->entries.insert(next->entries.end(), old.entries.begin(), position);
  next->entries.push_back({event.at_unix_ms, event.id, std::make_shared<const std::string>(std::move(*piece))});
  next->entries.insert(next->entries.end(), position, old.entries.end());

  const std::string head = text_head(next->version);
  std::size_t size = head.size() + kTextTail.size();
  for (const auto& entry : next->entries) size += entry.text->size() + kTextSeparator.size();
  std::string text;
  text.reserve(size);
  text += head;
  for (std::size_t i = 0; i < next->entries.size(); ++i) {
    if (i != 0) text += kTextSeparator;
    text += *next->entries[i].text;
  }
  text += kTextTail;

  if (auto made = create_private_directories(store_dir); !made) return err(std::move(made.error().text));
  if (auto written = write_file_atomic(path, text); !written) {
    forget_log(path);
    return err(std::move(written.error().text));
  }
  if (auto metadata = file_metadata(path)) {
    next->stamp = stamp_of(*metadata);
    keep_log(path, std::move(next));
  } else {
    forget_log(path);
  }
  return event;
}

void forget_telemetry_logs() {
  TelemetryLogCache& cache = telemetry_log_cache();
  std::map<std::string, std::shared_ptr<const CachedTelemetryLog>> released;
  std::lock_guard lock(cache.mutex);
  released.swap(cache.by_path);
}

Result<json::Value, std::string> to_json_value(const TelemetryEvent& event) {
  auto at = time_value(event.at_unix_ms, "at_unix_ms");
  if (!at) return at;
  auto latency = time_value(event.latency_ms, "latency_ms");
  if (!latency) return latency;
  json::Array scores;
  scores.reserve(event.result_scores.size());
  for (float score : event.result_scores) {
    scores.push_back(std::isfinite(score) ? json::Value(static_cast<double>(score)) : json::Value(nullptr));
  }
  json::Array reasons;
  reasons.reserve(event.result_reasons.size());
  for (const auto& list : event.result_reasons) reasons.push_back(strings_value(list));
  json::Object out;
  out.emplace("agent_id", json::optional_text(event.agent_id));
  out.emplace("at_unix_ms", std::move(at).value());
  out.emplace("feedback_event", json::optional_text(event.feedback_event));
  out.emplace("id", event.id);
  out.emplace("kind", event.kind);
  out.emplace("latency_ms", std::move(latency).value());
  out.emplace("limit", event.limit ? json::Value(*event.limit) : json::Value(nullptr));
  out.emplace("privacy_ceiling", json::optional_text(event.privacy_ceiling));
  out.emplace("query_hash", json::optional_text(event.query_hash));
  out.emplace("record_hash", json::optional_text(event.record_hash));
  out.emplace("result_count", event.result_count);
  out.emplace("result_reasons", std::move(reasons));
  out.emplace("result_record_hashes", strings_value(event.result_record_hashes));
  out.emplace("result_record_ids", strings_value(event.result_record_ids));
  out.emplace("result_scores", std::move(scores));
  out.emplace("room", json::optional_text(event.room));
  out.emplace("target_record_id", json::optional_text(event.target_record_id));
  out.emplace("tenant_id", json::optional_text(event.tenant_id));
  out.emplace("user_id", json::optional_text(event.user_id));
  out.emplace("wing", json::optional_text(event.wing));
  return json::Value(std::move(out));
}

}  // namespace qv
