/*
 * Stores a free-form settings object for client hooks in a side document and reports it, alongside
 * a reconnect check. The format reads and writes any JSON value and falls back to the defaults
 * when the file is absent; load_hook_settings and the update callback both reject a document that
 * is not an object. hook_settings_payload either only loads, or runs inside update_side_document,
 * applying a reset, then merged settings, then the three typed fields. reconnect_payload opens the
 * store, verifies its log, loads the settings and reports the store's counts.
 */
#include "mcp/journal_tools/hook_settings.h"

#include <cstdint>
#include <utility>

#include "base/clock.h"
#include "core/store/durable.h"
#include "core/store/side_document.h"
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

namespace {

constexpr const char* kNotAnObject = "hook settings file must be a JSON object";

// The document is any JSON value as read; only the tools insist on an
// object, after the text has been read whole as JSON.
const SideDocumentFormat<json::Value>& hook_settings_format() {
  // The lambda runs once; its `empty` callback supplies the default object whenever the file does
  // not exist.
  static const SideDocumentFormat<json::Value> format = [] {
    SideDocumentFormat<json::Value> f;
    f.file_name = std::string(kHookSettingsFileName);
    f.read = [](json::Reader& r, json::Value& out) { return r.read_value(out); };
    f.write = [](json::Writer& w, const json::Value& v) { w.write_value(v); };
    f.empty = [] { return json::Value(default_hook_settings()); };
    return f;
  }();
  return format;
}

}  // namespace

json::Object default_hook_settings() {
  return json::Object{{"auto_file_memories", true}, {"delivery_mode", "local_sync"}, {"enabled", true}};
}

Result<json::Object, std::string> load_hook_settings(const std::filesystem::path& store_dir) {
  auto doc = load_side_document(store_dir, hook_settings_format());
  if (!doc) return err(std::move(doc.error().text));
  json::Object* object = doc->as_object();
  if (object == nullptr) return err(std::string(kNotAnObject));
  return std::move(*object);
}

Result<json::Value, std::string> hook_settings_payload(const std::filesystem::path& store_dir,
                                                       const json::Value& arguments) {
  auto given = [&](std::string_view key) { return arguments.is_object() ? arguments.find(key) : nullptr; };
  const json::Value* reset = given("reset");
  // A reset takes effect only when its value is the boolean true; false, a string or any other
  // value is ignored.
  const bool resets = reset != nullptr && reset->as_bool() == true;
  const json::Value* merged = given("settings");
  const json::Value* enabled = given("enabled");
  const json::Value* auto_file = given("auto_file_memories");
  const json::Value* mode = given("delivery_mode");
  // A typed field with the wrong JSON type is dropped without error; if nothing else was given,
  // the call then takes the read-only path.
  if (enabled != nullptr && !enabled->is_bool()) enabled = nullptr;
  if (auto_file != nullptr && !auto_file->is_bool()) auto_file = nullptr;
  if (mode != nullptr && !mode->is_string()) mode = nullptr;

  // A call that stores nothing only reads: no lock, nothing created. So does
  // one refused for its settings, after the same checks of the file.
  const bool refused = merged != nullptr && !merged->is_object();
  // The refused case still loads the file first, so an unreadable or non-object file is reported
  // ahead of "settings must be an object".
  if (refused || (!resets && enabled == nullptr && auto_file == nullptr && mode == nullptr && merged == nullptr)) {
    auto settings = load_hook_settings(store_dir);
    if (!settings) return err(std::move(settings).error());
    if (merged != nullptr) return err(std::string("settings must be an object"));
    return json::Value(json::Object{{"settings", std::move(*settings)}, {"updated", false}});
  }

  using Changed = Result<SideDocumentChange<json::Value>, std::string>;
  return update_side_document(store_dir, hook_settings_format(), [&](json::Value& doc) -> Changed {
    json::Object* settings = doc.as_object();
    if (settings == nullptr) return err(std::string(kNotAnObject));
    // The order reset, then merge, then explicit fields decides conflicts: {"settings":
    // {"enabled": false}, "enabled": true} stores true.
    if (resets) *settings = default_hook_settings();
    if (merged != nullptr) {
      for (const auto& [key, value] : *merged->as_object()) (*settings)[key] = value;
    }
    if (enabled != nullptr) (*settings)["enabled"] = *enabled;
    if (auto_file != nullptr) (*settings)["auto_file_memories"] = *auto_file;
    if (mode != nullptr) (*settings)["delivery_mode"] = *mode;
    // `updated` is true whenever this branch runs, even when every value written equals the one
    // already stored.
    return SideDocumentChange<json::Value>{json::Object{{"settings", *settings}, {"updated", true}}};
  });
}

// Each step runs only after the one before it succeeds: opening the store, verifying the log, then
// loading the settings. The first failure ends the call with its text.
Result<json::Value, std::string> reconnect_payload(const std::filesystem::path& store_dir) {
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  auto wal = store->verify_wal();
  if (!wal) return err(durable_store_error_text(wal.error()));
  auto settings = load_hook_settings(store_dir);
  if (!settings) return err(std::move(settings).error());
  return json::Value(json::Object{
      {"at_unix_ms", static_cast<std::uint64_t>(unix_ms_now())},
      {"hook_settings", std::move(*settings)},
      {"reconnected", true},
      {"records", static_cast<std::uint64_t>(store->list().size())},
      {"tombstones", static_cast<std::uint64_t>(store->list_tombstones().size())},
      {"wal_events", wal->events},
      {"wal_valid", wal->valid},
  });
}

}  // namespace qv
