#pragma once
// The three JSON-RPC envelopes in which every answer leaves the server. An
// absent id is written as null; keys come out in byte order like those of
// every value the server builds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/records/contracts.h"

namespace qv {

// {"id":id,"jsonrpc":"2.0","result":result}
json::Value ok_response(const std::optional<json::Value>& id, json::Value result);

// {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"}
json::Value error_response(const std::optional<json::Value>& id, int64_t code, std::string_view message);

// ok_response whose result holds `value` twice: as its compact JSON text in
// content[0].text (with "type":"text") and whole as structuredContent.
json::Value tool_result(const std::optional<json::Value>& id, json::Value value);

// The compact text of tool_result(id, value), byte for byte. It is put
// together from the value's compact text alone, which it holds twice: the
// value is released once that text is written, so the value, its text and
// the answer are never all held at once.
std::string tool_result_text(const std::optional<json::Value>& id, json::Value value);

// The JSON form of a record for a tool result, or null when it has none (a
// time beyond the JSON integer range).
json::Value encoded(const MemoryRecord& record);

}  // namespace qv
