#pragma once
// Hook settings: a small settings object for an agent client's hooks, kept
// in `hook_settings.json` of the store directory (the object alone, keys in
// byte order, pretty, no final line feed, no version). The server only
// stores and reports it. And the reconnect check that reports it.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qv {

inline constexpr std::string_view kHookSettingsFileName = "hook_settings.json";

// {"auto_file_memories": true, "delivery_mode": "local_sync", "enabled": true}
json::Object default_hook_settings();

// The stored object as it stands (defaults are not mixed in); the defaults
// when the file does not exist. Errors: the file system's text, the JSON
// reader's message, or "hook settings file must be a JSON object".
Result<json::Object, std::string> load_hook_settings(const std::filesystem::path& store_dir);

// quorvalent_hook_settings: applies `reset` (only true), `settings` (an
// object, merged key by key; anything else fails with "settings must be an
// object"), then `enabled`, `auto_file_memories` (booleans) and
// `delivery_mode` (a text), and stores the result when any of them took
// effect. Result: {settings, updated}.
Result<json::Value, std::string> hook_settings_payload(const std::filesystem::path& store_dir,
                                                       const json::Value& arguments);

// quorvalent_reconnect: opens the store, verifies its log and reports
// {at_unix_ms, hook_settings, reconnected, records, tombstones, wal_events,
// wal_valid}. Writes nothing.
Result<json::Value, std::string> reconnect_payload(const std::filesystem::path& store_dir);

}  // namespace qv
