/*
 * Implements the argument readers. Each optional reader looks up the key and checks its JSON type.
 * Each required reader wraps an optional one and turns "nothing" into an error text built by
 * missing, so an absent key and a wrong-type value give the same message.
 */
#include "mcp/frame/arguments.h"

namespace qv {

namespace {

std::string missing(std::string_view what, std::string_view key) {
  std::string text(what);
  text.append(key);
  return text;
}

}  // namespace

Result<std::string_view, std::string> required_string(const json::Value& arguments, std::string_view key) {
  if (auto text = optional_string(arguments, key)) return *text;
  return err(missing("missing string field: ", key));
}

std::optional<std::string_view> optional_string(const json::Value& arguments, std::string_view key) {
  const json::Value* value = arguments.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The view points into `arguments`, so it is valid only while that value lives unchanged.
  return std::string_view(*value->as_string());
}

Result<NullableString, std::string> optional_nullable_string(const json::Value& arguments, std::string_view key) {
  const json::Value* value = arguments.find(key);
  // An absent key yields the default-constructed NullableString, whose state is Absent.
  if (value == nullptr) return NullableString{};
  if (value->is_null()) return NullableString{NullableString::State::Null, {}};
  // Unlike optional_string, the text is copied, so the result outlives `arguments`.
  if (value->is_string()) return NullableString{NullableString::State::Text, *value->as_string()};
  std::string text = "field ";
  text.append(key);
  text.append(" must be string or null");
  return err(std::move(text));
}

std::optional<uint64_t> optional_usize(const json::Value& arguments, std::string_view key) {
  const json::Value* value = arguments.find(key);
  if (value == nullptr || !value->is_u64()) return std::nullopt;
  return value->as_u64();
}

Result<uint64_t, std::string> required_usize(const json::Value& arguments, std::string_view key) {
  if (auto number = optional_usize(arguments, key)) return *number;
  return err(missing("missing integer field: ", key));
}

Result<u128, std::string> required_u128(const json::Value& arguments, std::string_view key) {
  // The value comes from optional_usize, so the u128 can never exceed 2^64-1, and a larger JSON
  // number fails as missing.
  if (auto number = optional_usize(arguments, key)) return static_cast<u128>(*number);
  return err(missing("missing integer field: ", key));
}

}  // namespace qv
