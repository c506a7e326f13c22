#include "mcp/frame/envelopes.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <string>
#include <utility>

namespace qv {

namespace {

constexpr std::size_t kTrimAfterBytes = 1 << 20;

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

std::string tool_result_text(const std::optional<json::Value>& id, json::Value value) {
  std::string text = json::to_compact(value);
  value = json::Value();
  // A large value leaves many small freed blocks that the allocator would
  // keep resident while the answer is built beside them; they are handed
  // back first.
#ifdef __GLIBC__
  if (text.size() >= kTrimAfterBytes) ::malloc_trim(0);
#endif
  constexpr std::string_view kBeforeText = R"(,"jsonrpc":"2.0","result":{"content":[{"text":)";
  constexpr std::string_view kBeforeValue = R"(,"type":"text"}],"structuredContent":)";
  std::string answer = R"({"id":)";
  json::append_compact(answer, id_or_null(id));
  // Quoting a compact text at most doubles it (it holds no raw control
  // characters); room left unused is never touched. One more byte for the
  // line feed the stdio loop appends.
  answer.reserve(answer.size() + kBeforeText.size() + 2 * text.size() + 2 + kBeforeValue.size() + text.size() + 3);
  answer += kBeforeText;
  json::append_quoted(answer, text);
  answer += kBeforeValue;
  answer += text;
  answer += "}}";
  return answer;
}

json::Value encoded(const MemoryRecord& record) {
  auto value = to_json_value(record);
  return value.ok() ? std::move(value.value()) : json::Value();
}

}  // namespace qv
