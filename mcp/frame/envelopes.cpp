#include "mcp/frame/envelopes.h"

#include <string>
#include <utility>

namespace qv {

namespace {

json::Value id_or_null(const std::optional<json::Value>& id) { return id ? *id : json::Value(); }

}  // namespace

json::Value ok_response(const std::optional<json::Value>& id, json::Value result) {
  json::Object response{{"id", id_or_null(id)}, {"jsonrpc", "2.0"}};
  response.emplace("result", std::move(result));
  return response;
}

json::Value error_response(const std::optional<json::Value>& id, int64_t code, std::string_view message) {
  json::Object error{{"message", message}};
  error["code"] = json::Value::number_i64(code);
  return json::Object{{"error", std::move(error)}, {"id", id_or_null(id)}, {"jsonrpc", "2.0"}};
}

json::Value tool_result(const std::optional<json::Value>& id, json::Value value) {
  json::Array content{json::Object{{"text", json::to_compact(value)}, {"type", "text"}}};
  json::Object result{{"content", std::move(content)}};
  result.emplace("structuredContent", std::move(value));
  return ok_response(id, std::move(result));
}

json::Value encoded(const MemoryRecord& record) {
  auto value = to_json_value(record);
  return value.ok() ? std::move(value.value()) : json::Value();
}

}  // namespace qv
