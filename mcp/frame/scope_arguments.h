#pragma once
// Helpers that turn a call's argument object into the typed inputs that many
// tool handlers share: the record scope of the call, the normalised group
// ids, the directory of the governance side files, the metadata filter of a
// search, and the metadata text and asset descriptors of a drawer. No state,
// no I/O. Failures are English texts that a handler returns unchanged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/records/contracts.h"

namespace qv {

// The scope named by `tenant_id`, `user_id`, `agent_id`, `wing`, `room` and
// `workspace_id` (each a verbatim copy when it is a JSON string, else
// absent) and the group ids of string_array. Never fails.
Scope scope_from_arguments(const json::Value& arguments);

// The scope that the list, search and context-pack tools apply: the same as
// scope_from_arguments.
Scope operation_scope(const json::Value& arguments);

// The error of a `privacy_ceiling` that is neither a string nor null.
inline constexpr std::string_view kPrivacyCeilingTypeError = "field privacy_ceiling must be a privacy class name or null";

// The text of `privacy_ceiling`: nothing when the key is absent or null, the
// string as given otherwise. Any other type fails with
// kPrivacyCeilingTypeError: a caller that sends a ceiling means to limit what
// it gets, so a value that cannot be read is never taken for no ceiling.
Result<std::optional<std::string_view>, std::string> privacy_ceiling_text(const json::Value& arguments);

// privacy_ceiling_text named as a class: nothing when absent or null; a
// string that names no class fails with "unknown privacy class: <text>".
Result<std::optional<PrivacyClass>, std::string> privacy_ceiling_argument(const json::Value& arguments);

// The texts of `value`'s `group_ids` array, trimmed of Unicode white space,
// blanks and non-strings dropped, sorted by bytes and without repeats; empty
// when the member is absent or not an array.
std::vector<std::string> string_array(const json::Value& value);

// The directory of the governance side files: the store directory itself.
std::filesystem::path governance_root(const std::filesystem::path& store_dir);

// Whether a record's metadata text matches `filter`: an empty filter matches
// anything; otherwise the text must be a JSON object holding every filter key
// with an equal value (typed equality: 1 never equals 1.0, "5" never equals 5).
bool record_metadata_matches_filter(std::string_view metadata_json, const json::Object& filter);

// The metadata text of an update: `metadata_json` as given when it is a
// string holding valid JSON (else the error "metadata_json must be valid
// JSON: <fault>"); otherwise the compact text of `metadata` when present
// (null included); otherwise nothing (leave the metadata unchanged).
Result<std::optional<std::string>, std::string> update_metadata_json_for_scope(const json::Value& arguments);

// The asset descriptors of `assets`, exactly as read; nothing when the key is
// absent. Fails with "assets must be an array of memory asset descriptors:
// <fault>" when `assets` is not an array or an element is not a descriptor,
// then, checking in order, "asset uri must not be empty" for a blank uri and
// "asset metadata_json must be valid JSON: <fault>" for a metadata text that
// is not blank and not JSON.
Result<std::optional<std::vector<MemoryAssetDescriptor>>, std::string> optional_asset_descriptors(
    const json::Value& arguments);

}  // namespace qv
