#pragma once
// Typed readers that take one value out of a call's argument object. None of
// them trims, changes case or converts between strings and numbers. A key of
// an argument object that is not a JSON object counts as absent. Their error
// texts reach the client as JSON-RPC error messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"

namespace qv {

// The three outcomes of optional_nullable_string: keep as is (absent), clear
// (null) or set (a text).
struct NullableString {
  enum class State { Absent, Null, Text };
  State state = State::Absent;
  std::string text;  // meaningful only for Text

  bool is_absent() const { return state == State::Absent; }
  bool is_null() const { return state == State::Null; }
  bool has_text() const { return state == State::Text; }
  bool operator==(const NullableString&) const = default;
};

// The string under `key` (the empty string included), as a view into
// `arguments`. Fails with "missing string field: <key>" when the key is absent
// or holds anything but a string.
Result<std::string_view, std::string> required_string(const json::Value& arguments, std::string_view key);

// The string under `key`, or nothing for an absent key or another type.
std::optional<std::string_view> optional_string(const json::Value& arguments, std::string_view key);

// Absent for an absent key, Null for null, a copy of the text for a string.
// Fails with "field <key> must be string or null" for any other type.
Result<NullableString, std::string> optional_nullable_string(const json::Value& arguments, std::string_view key);

// The unsigned integer under `key`, or nothing for an absent key or anything
// else (negative and floating-point numbers included).
std::optional<uint64_t> optional_usize(const json::Value& arguments, std::string_view key);

// The unsigned integer under `key`. Fails with "missing integer field: <key>"
// for an absent key, a negative or floating-point number or another type.
Result<uint64_t, std::string> required_usize(const json::Value& arguments, std::string_view key);

// required_usize widened to 128 bits (so at most 2^64-1), with the same error.
Result<u128, std::string> required_u128(const json::Value& arguments, std::string_view key);

}  // namespace qv
