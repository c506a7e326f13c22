/*
 * Reads a tool call's argument object into typed values. Each reader looks up one member and
 * treats a wrong JSON type either as absence or as an English error text, which the caller can
 * return as it is. scope_from_arguments gathers six string members and the group ids from
 * string_array. The privacy ceiling is read in two steps, first as text and then as a class.
 */
#include "mcp/frame/scope_arguments.h"

#include <algorithm>
#include <cstdint>

#include "base/unicode.h"

namespace qv {

namespace {

// A member that is missing or not a string yields nothing, so a number or null in a scope field
// leaves that field absent instead of failing the call.
std::optional<std::string> string_member(const json::Value& arguments, std::string_view key) {
  const json::Value* value = arguments.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return *value->as_string();
}

}  // namespace

Scope scope_from_arguments(const json::Value& arguments) {
  Scope scope;
  scope.tenant_id = string_member(arguments, "tenant_id");
  scope.user_id = string_member(arguments, "user_id");
  scope.agent_id = string_member(arguments, "agent_id");
  scope.wing = string_member(arguments, "wing");
  scope.room = string_member(arguments, "room");
  scope.workspace_id = string_member(arguments, "workspace_id");
  scope.group_ids = string_array(arguments);
  return scope;
}

Scope operation_scope(const json::Value& arguments) { return scope_from_arguments(arguments); }

// The returned view points into `arguments`, so `arguments` must outlive it.
Result<std::optional<std::string_view>, std::string> privacy_ceiling_text(const json::Value& arguments) {
  using Text = std::optional<std::string_view>;
  const json::Value* value = arguments.find("privacy_ceiling");
  if (value == nullptr || value->is_null()) return Text();
  if (!value->is_string()) return err(std::string(kPrivacyCeilingTypeError));
  return Text(*value->as_string());
}

Result<std::optional<PrivacyClass>, std::string> privacy_ceiling_argument(const json::Value& arguments) {
  using Ceiling = std::optional<PrivacyClass>;
  auto text = privacy_ceiling_text(arguments);
  if (!text) return err(std::move(text).error());
  if (!*text) return Ceiling();
  auto parsed = privacy_class_from_str(**text);
  if (!parsed) return err(std::move(parsed).error());
  return Ceiling(*parsed);
}

std::vector<std::string> string_array(const json::Value& value) {
  std::vector<std::string> texts;
  const json::Value* group_ids = value.find("group_ids");
  if (group_ids == nullptr || !group_ids->is_array()) return texts;
  const json::Array& elements = *group_ids->as_array();
  // Sorted as positions in the array, and each distinct text copied once: a
  // long list, repeats and all, costs four bytes an element beyond itself.
  auto trimmed = [&](std::uint32_t i) { return trim_white_space(*elements[i].as_string()); };
  // Only strings that are not blank after trimming are kept, so as_string is read only at those
  // indices; e.g. [" b", "a", "b ", 3, ""] keeps indices 0, 1 and 2, sorts them to 1, 0, 2 and
  // yields ["a", "b"].
  std::vector<std::uint32_t> kept;
  for (std::uint32_t i = 0; i < elements.size(); ++i) {
    if (elements[i].is_string() && !trimmed(i).empty()) kept.push_back(i);
  }
  std::sort(kept.begin(), kept.end(), [&](std::uint32_t a, std::uint32_t b) { return trimmed(a) < trimmed(b); });
  for (std::uint32_t i : kept) {
    const std::string_view text = trimmed(i);
    // After the sort, equal texts sit next to each other, so comparing with the last copy is
    // enough to drop repeats.
    if (texts.empty() || texts.back() != text) texts.emplace_back(text);
  }
  return texts;
}

std::filesystem::path governance_root(const std::filesystem::path& store_dir) { return store_dir; }

bool record_metadata_matches_filter(std::string_view metadata_json, const json::Object& filter) {
  // This is checked before parsing, so an empty filter matches even metadata that is not JSON.
  if (filter.empty()) return true;
  auto parsed = json::parse(metadata_json);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const json::Object& metadata = *parsed->as_object();
  for (const auto& [key, expected] : filter) {
    auto actual = metadata.find(key);
    if (actual == metadata.end() || !(actual->second == expected)) return false;
  }
  return true;
}

Result<std::optional<std::string>, std::string> update_metadata_json_for_scope(const json::Value& arguments) {
  // A metadata_json that is not a string is passed over as if it were absent, and `metadata` is
  // tried next.
  if (auto text = string_member(arguments, "metadata_json")) {
    auto parsed = json::parse(*text);
    if (!parsed.ok()) return err("metadata_json must be valid JSON: " + parsed.error().to_string());
    // Kept as given, white space and all.
    return std::optional<std::string>(std::move(*text));
  }
  // A present `metadata` of any type, null included, has its compact text replace the metadata.
  if (const json::Value* metadata = arguments.find("metadata")) {
    return std::optional<std::string>(json::to_compact(*metadata));
  }
  return std::optional<std::string>();
}

Result<std::optional<std::vector<MemoryAssetDescriptor>>, std::string> optional_asset_descriptors(
    const json::Value& arguments) {
  using Assets = std::optional<std::vector<MemoryAssetDescriptor>>;
  const json::Value* given = arguments.find("assets");
  if (given == nullptr) return Assets();
  auto assets = assets_from_json_value(*given);
  if (!assets.ok()) return err("assets must be an array of memory asset descriptors: " + assets.error());
  // The first asset that fails ends the check, and each asset's uri is checked before its metadata
  // text.
  for (const MemoryAssetDescriptor& asset : *assets) {
    if (is_blank(asset.uri)) return err(std::string("asset uri must not be empty"));
    if (is_blank(asset.metadata_json)) continue;
    auto parsed = json::parse(asset.metadata_json);
    if (!parsed.ok()) return err("asset metadata_json must be valid JSON: " + parsed.error().to_string());
  }
  return Assets(std::move(assets.value()));
}

}  // namespace qv
