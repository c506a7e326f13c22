/*
 * Reads, appends and lists the dated diary entries kept in a list side document of the store
 * directory. read_entry and write_entry give one entry's file form, and diary_format ties them to
 * the document that every load, update and save goes through. diary_write_payload builds an entry
 * from the tool arguments, derives its id from its content and appends it inside
 * update_side_document, where the list is sorted and saved. diary_read_payload loads the entries,
 * filters, sorts and truncates them, and only then turns them into JSON values.
 */
#include "mcp/journal_tools/diary.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>

#include "base/clock.h"
#include "base/digest.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "core/store/side_document.h"
#include "mcp/frame.h"

namespace qv {

namespace {

// Used when `limit` is absent; a limit of 0 gives an empty list with count 0.
constexpr std::uint64_t kDefaultDiaryReadLimit = 20;

// read_entry switches on the index of a field in this array, so reordering it means reordering the
// cases; `tags`, at index 6, is the default case.
constexpr json::FieldSpec kEntryFields[] = {
    {"id", json::FieldRule::Required},        {"text", json::FieldRule::Required},
    {"at_unix_ms", json::FieldRule::Required}, {"tenant_id", json::FieldRule::Optional},
    {"user_id", json::FieldRule::Optional},   {"agent_id", json::FieldRule::Optional},
    {"tags", json::FieldRule::Required},
};
constexpr json::RecordShape kEntryShape{"DiaryEntry", kEntryFields};

using DiarySnapshot = ListDocument<DiaryEntry>;

Status<json::Error> read_entry(json::Reader& r, DiaryEntry& out) {
  // read_record hands the callback each field's index in kEntryFields, and the callback fills the
  // matching member of `out`.
  return r.read_record(kEntryShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.id);
      case 1: return f.read_string(out.text);
      case 2: return f.read_u128(out.at_unix_ms);
      case 3: return f.read_optional_string(out.tenant_id);
      case 4: return f.read_optional_string(out.user_id);
      case 5: return f.read_optional_string(out.agent_id);
      default:
        // Cleared first so that `out` holds only the tags of the record being read.
        out.tags.clear();
        return f.read_list([&](json::Reader& e) -> Status<json::Error> {
          std::string tag;
          if (auto st = e.read_string(tag); !st) return st;
          out.tags.push_back(std::move(tag));
          return Unit{};
        });
    }
  });
}

// Keys are written in the order of kEntryFields, the same order read_entry expects.
void write_entry(json::Writer& w, const DiaryEntry& entry) {
  w.begin_object();
  w.key("id").write_string(entry.id);
  w.key("text").write_string(entry.text);
  w.key("at_unix_ms").write_u128(entry.at_unix_ms);
  w.key("tenant_id").write_optional_string(entry.tenant_id);
  w.key("user_id").write_optional_string(entry.user_id);
  w.key("agent_id").write_optional_string(entry.agent_id);
  w.key("tags").begin_array();
  for (const std::string& tag : entry.tags) w.write_string(tag);
  w.end_array();
  w.end_object();
}

// Entries are read in file order; only a save sorts them.
const SideDocumentFormat<DiarySnapshot>& diary_format() {
  // Built once on first use and shared by every load, update and save of the diary.
  static const SideDocumentFormat<DiarySnapshot> format =
      list_document_format<DiaryEntry>(std::string(kDiaryFileName), "DiarySnapshot", "entries", read_entry, write_entry);
  return format;
}

// Orders by time, then by id compared byte by byte: two entries at 5 with ids "diary_b" and
// "diary_a" sort as "diary_a", then "diary_b".
auto entry_order_key(const DiaryEntry& e) { return std::tuple<u128, std::string_view>(e.at_unix_ms, e.id); }

std::optional<json::Value> entry_value(const DiaryEntry& e) {
  // The JSON value holds the time as a 64-bit integer, so a larger u128 time has no JSON form and
  // the caller gets nothing.
  if (e.at_unix_ms > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  json::Array tags;
  tags.reserve(e.tags.size());
  for (const std::string& tag : e.tags) tags.emplace_back(tag);
  return json::Value(json::Object{
      {"agent_id", json::optional_text(e.agent_id)},
      {"at_unix_ms", static_cast<std::uint64_t>(e.at_unix_ms)},
      {"id", e.id},
      {"tags", std::move(tags)},
      {"tenant_id", json::optional_text(e.tenant_id)},
      {"text", e.text},
      {"user_id", json::optional_text(e.user_id)},
  });
}

}  // namespace

Result<std::vector<DiaryEntry>, std::string> load_diary_entries(const std::filesystem::path& store_dir) {
  auto doc = load_side_document(store_dir, diary_format());
  if (!doc) return err(std::move(doc.error().text));
  return std::move(doc->items);
}

// Tags and the id itself are not hashed, so two writes with the same text, time and scope ids get
// the same id whatever their tags.
std::string diary_entry_id(const DiaryEntry& entry) {
  StableIdHasher h;
  h.text(entry.text);
  h.u128(entry.at_unix_ms);
  h.optional_text(entry.tenant_id);
  h.optional_text(entry.user_id);
  h.optional_text(entry.agent_id);
  return stable_id("diary_", h.finish());
}

Result<json::Value, std::string> diary_write_payload(const std::filesystem::path& store_dir,
                                                     const json::Value& arguments) {
  std::optional<std::string_view> note;
  // The first of the three keys for which optional_string yields a value wins, so `text` takes
  // precedence over `entry`, and `entry` over `content`.
  for (std::string_view key : {"text", "entry", "content"}) {
    if ((note = optional_string(arguments, key))) break;
  }
  if (!note) return err(std::string("quorvalent_diary_write requires text (or entry/content)"));

  DiaryEntry entry;
  entry.text = std::string(*note);
  const std::optional<std::uint64_t> at = optional_usize(arguments, "at_unix_ms");
  // An explicit `at_unix_ms` is used as given; without it the entry is stamped with the clock's
  // current time.
  entry.at_unix_ms = at ? u128{*at} : unix_ms_now();
  const Scope scope = scope_from_arguments(arguments);
  entry.tenant_id = scope.tenant_id;
  entry.user_id = scope.user_id;
  entry.agent_id = scope.agent_id;
  // `tags` is read only when the arguments form an object. A non-array value or any non-string
  // element fails the whole write before anything is locked or saved.
  if (const json::Value* tags = arguments.is_object() ? arguments.find("tags") : nullptr) {
    const json::Array* list = tags->as_array();
    if (list == nullptr) return err(std::string("field tags must be an array of strings"));
    entry.tags.reserve(list->size());
    for (const json::Value& tag : *list) {
      if (!tag.is_string()) return err(std::string("field tags must contain only strings"));
      entry.tags.push_back(*tag.as_string());
    }
  }

  using Changed = Result<SideDocumentChange<json::Value>, std::string>;
  return update_side_document(store_dir, diary_format(), [&](DiarySnapshot& doc) -> Changed {
    // Computed here, after every hashed field has been set; the id does not depend on the entries
    // already in the document.
    entry.id = diary_entry_id(entry);
    doc.items.push_back(std::move(entry));
    // Saved here, under the same lock. A new entry usually sorts last: the
    // sort then moves nothing, and the entry is shown from the saved list once
    // the file text is gone. Otherwise it is shown before the sort moves it.
    const bool stays_last = std::is_sorted(
        doc.items.begin(), doc.items.end(),
        [](const DiaryEntry& a, const DiaryEntry& b) { return entry_order_key(a) < entry_order_key(b); });
    json::Value shown;
    // Example: with entries at 10 and 30, a new entry at 20 is out of order, so it is rendered now
    // from the back, before the sort moves it between them.
    if (!stays_last) shown = entry_value(doc.items.back()).value_or(json::Value(nullptr));
    stable_sort_by(doc.items, entry_order_key);
    if (auto saved = save_side_document(store_dir, diary_format(), doc); !saved) {
      return err(std::move(saved.error().text));
    }
    // When the list was already sorted, the stable sort leaves the new entry last, so the back is
    // still that entry.
    if (stays_last) shown = entry_value(doc.items.back()).value_or(json::Value(nullptr));
    json::Value answer = json::Object{
        {"count", static_cast<std::uint64_t>(doc.items.size())},
        {"entry", std::move(shown)},
        {"written", true},
    };
    return SideDocumentChange<json::Value>{std::move(answer), false};
  });
}

Result<json::Value, std::string> diary_read_payload(const std::filesystem::path& store_dir,
                                                    const json::Value& arguments) {
  const std::uint64_t limit = optional_usize(arguments, "limit").value_or(kDefaultDiaryReadLimit);
  const std::optional<std::uint64_t> since = optional_usize(arguments, "since_unix_ms");
  auto loaded = load_diary_entries(store_dir);
  if (!loaded) return err(std::move(loaded).error());

  std::vector<DiaryEntry> kept;
  for (DiaryEntry& e : *loaded) {
    // The bound is inclusive: `since_unix_ms` 100 keeps an entry at exactly 100.
    if (!since || e.at_unix_ms >= *since) kept.push_back(std::move(e));
  }
  stable_sort_by(kept, entry_order_key, SortDirection::Descending);
  // The reported count is taken after truncation: 50 matching entries with the default limit give
  // a count of 20.
  if (limit < kept.size()) kept.resize(static_cast<std::size_t>(limit));

  json::Value entries = json::Array{};
  for (const DiaryEntry& e : kept) {
    auto value = entry_value(e);
    if (!value) {
      // One time beyond the JSON integer range: the list cannot be shown.
      entries = nullptr;
      break;
    }
    entries.push_back(std::move(*value));
  }
  return json::Value(json::Object{{"count", static_cast<std::uint64_t>(kept.size())}, {"entries", std::move(entries)}});
}

}  // namespace qv
