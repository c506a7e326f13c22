/*
 * Validates the peer-RPC arguments several tools read alike and compares a caller's optional
 * expected values with a received message. Expectations::read runs each ExpectedField through
 * expectation in table order and stores the normalized value beside the field's pointer to the
 * received text. matches, first_mismatch and add_mismatch_reasons then only compare those two, so
 * read must succeed before any of them is used.
 */
#include "mcp/peer_rpc_tools/arguments.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"

namespace qv::mesh_tools {

bool is_intent(std::string_view s) {
  return s == "query_without_copy" || s == "revocation_sync" || s == "operation_replay";
}

Result<std::string, std::string> peer_device_id_argument(const json::Value& arguments) {
  auto raw = required_string(arguments, "peer_device_id");
  if (!raw) return err(std::move(raw).error());
  std::string id = trimmed(*raw);
  if (id.empty()) return err(std::string("peer_device_id must not be empty"));
  // The bound counts UTF-8 characters, not bytes, so 128 two-byte characters (256 bytes) still
  // pass while 129 ASCII ones fail.
  if (utf8_char_count(id) > 128) return err(std::string("peer_device_id must be at most 128 characters"));
  return id;
}

Result<std::optional<std::string>, std::string> expectation(const json::Value& arguments, std::string_view key,
                                                            Expect kind) {
  std::optional<std::string> t = trimmed_text_argument(arguments, key);
  if (!t) return std::optional<std::string>();
  // Hex values are lower-cased before the check and kept that way, so an upper-case expectation
  // matches a lower-case received hash; Text and Intent values are only trimmed.
  if (kind == Expect::Hex) {
    *t = to_lower_ascii(*t);
    if (!is_hex_of_length(*t, 64)) return err(std::string(key) + " must be a 64-character SHA-256 hex string");
  } else if (kind == Expect::Intent && !is_intent(*t)) {
    return err(std::string(key) + " must be one of query_without_copy, revocation_sync, operation_replay");
  }
  return t;
}

Result<Expectations, std::string> Expectations::read(const json::Value& arguments,
                                                     std::initializer_list<ExpectedField> fields) {
  Expectations out;
  out.stated_.reserve(fields.size());
  for (const ExpectedField& f : fields) {
    auto value = expectation(arguments, f.key, f.kind);
    if (!value) return err(std::move(value).error());
    out.stated_.push_back(Stated{f, std::move(*value)});
  }
  return out;
}

std::optional<bool> Expectations::matches(std::string_view key) const {
  for (const Stated& s : stated_) {
    // A field whose argument was absent answers none, the same as a key not in the table, so
    // callers cannot tell the two apart from this result.
    if (s.field.key == key) return s.value ? std::optional<bool>(!s.mismatched()) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string_view> Expectations::first_mismatch() const {
  auto it = std::find_if(stated_.begin(), stated_.end(), [](const Stated& s) { return s.mismatched(); });
  if (it == stated_.end()) return std::nullopt;
  return it->field.key;
}

void Expectations::add_mismatch_reasons(std::vector<std::string>& reasons) const {
  for (const Stated& s : stated_) {
    if (s.mismatched()) reasons.push_back(std::string(s.field.key) + "_mismatch");
  }
}

}  // namespace qv::mesh_tools
