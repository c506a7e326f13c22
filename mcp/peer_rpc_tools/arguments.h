#pragma once
// Arguments several peer-RPC tools read alike: the peer's device id, the
// intents a peer RPC may carry, and the caller's expected values of a
// received message, read through one table so that every receiving step
// applies one rule and one error text per argument.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qv::mesh_tools {

// "query_without_copy", "revocation_sync" or "operation_replay".
bool is_intent(std::string_view s);

// The required `peer_device_id`, trimmed: not empty, at most 128 characters.
Result<std::string, std::string> peer_device_id_argument(const json::Value& arguments);

// How an expected value is read: trimmed always; `Hex` ones also lower-cased
// and required to be 64 hex digits; `Intent` ones must be a known intent.
enum class Expect { Text, Hex, Intent };

// The optional expected value `key`: none when absent, not a text or blank.
// A malformed one fails with "<key> must be a 64-character SHA-256 hex
// string" (Hex) or "<key> must be one of query_without_copy,
// revocation_sync, operation_replay" (Intent).
Result<std::optional<std::string>, std::string> expectation(const json::Value& arguments, std::string_view key,
                                                            Expect kind);

// One expected-value argument of a receiving step: its `key` (for example
// "expected_source_device_id"), how it is read, and the value the received
// message carries for it.
// REQUIRES: `received` outlives the Expectations read with it.
struct ExpectedField {
  std::string_view key;
  Expect kind;
  const std::string* received;
};

// The caller's expectations of one received message.
class Expectations {
 public:
  // Reads each field's argument in table order; the first malformed one
  // fails with its text (see `expectation`).
  static Result<Expectations, std::string> read(const json::Value& arguments,
                                                std::initializer_list<ExpectedField> fields);

  // Whether the message meets the expectation `key`; none when the caller
  // stated none.
  std::optional<bool> matches(std::string_view key) const;

  // The key of the first field, in table order, whose stated expectation the
  // message does not meet.
  std::optional<std::string_view> first_mismatch() const;

  // Appends "<key>_mismatch" for each field whose stated expectation the
  // message does not meet, in table order.
  void add_mismatch_reasons(std::vector<std::string>& reasons) const;

 private:
  struct Stated {
    ExpectedField field;
    std::optional<std::string> value;
    bool mismatched() const { return value && *value != *field.received; }
  };
  std::vector<Stated> stated_;
};

}  // namespace qv::mesh_tools
