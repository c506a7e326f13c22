/*
 * Turns one JSON-RPC line into the MCP server's response text.
 * handle_json_message_with_profile_and_scope parses and checks the envelope, then builds a
 * JsonRpcRequest for handle_request. handle_request sends tools/call to the profiled tool handler
 * and every other method through request_response's fixed table. Tool lists are built once per
 * profile kind and then reused, and the response is dropped for any message that has no `id`
 * member.
 */
#include "mcp/server/messages.h"

#include <utility>

#include "mcp/catalogue/prompts.h"
#include "mcp/catalogue/resources.h"
#include "mcp/catalogue/tool_catalogue.h"
#include "mcp/frame/envelopes.h"
#include "mcp/server/tool_table.h"

namespace qv {

namespace {

// These are the standard JSON-RPC codes for unparsable text, a malformed envelope and an unknown
// method; -32002 is the code this server gives resources/read failures.
constexpr int64_t kParseError = -32700;
constexpr int64_t kInvalidRequest = -32600;
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kResourceError = -32002;

json::Value resources_list_result() {
  json::Array resources;
  // resource_uris currently yields nothing, so this answers an empty list.
  for (std::string_view uri : resource_uris()) resources.push_back(resource_descriptor(uri));
  json::Object result;
  result.emplace("resources", std::move(resources));
  return result;
}

json::Value resource_templates_list_result() {
  return json::Object{{"resourceTemplates", json::Array{}}};
}

}  // namespace

json::Value initialize_result() {
  return json::Object{
      {"capabilities",
       json::Object{
           {"prompts", json::Object{{"listChanged", false}}},
           {"resources", json::Object{{"listChanged", false}, {"subscribe", false}}},
           {"tools", json::Object{{"listChanged", false}}},
       }},
      {"protocolVersion", "2025-06-18"},
      {"serverInfo", json::Object{{"name", "quorvalent-cleanroom"}, {"version", "0.1.0"}}},
  };
}

namespace {

json::Value build_tools_list_result(const McpToolProfile& profile) {
  json::Array tools = tool_descriptor_list(profile.tool_names());
  // exposedToolCount is the number of descriptors this profile shows, set against kToolCount for
  // the whole catalogue.
  json::Object quorvalent{
      {"exposedToolCount", tools.size()},
      {"fullToolCount", kToolCount},
      {"invocationEnforced", true},
      {"toolProfile", profile.name()},
  };
  json::Object result{{"_meta", json::Object{{"quorvalent", std::move(quorvalent)}}}};
  result.emplace("tools", std::move(tools));
  return result;
}

}  // namespace

const json::Value& tools_list_result(const McpToolProfile& profile) {
  // Constant per profile: built on first use (static initialisation keeps that
  // thread-safe) and served as it is afterwards.
  if (profile.kind() == McpToolProfile::Kind::Core) {
    static const json::Value core = build_tools_list_result(McpToolProfile::core());
    return core;
  }
  static const json::Value full = build_tools_list_result(McpToolProfile::full());
  return full;
}

namespace {

json::Value request_response(const JsonRpcRequest& request, const std::filesystem::path& store_dir,
                             const McpToolProfile& profile) {
  const std::optional<json::Value>& id = request.id;
  const std::string& method = request.method;
  if (method == "initialize") return ok_response(id, initialize_result());
  // Both get an empty result; for a notification sent without `id`, the caller later discards it.
  if (method == "ping" || method == "notifications/initialized") return ok_response(id, json::Object{});
  if (method == "tools/list") return ok_response(id, tools_list_result(profile));
  if (method == "prompts/list") return ok_response(id, prompts_list_payload());
  if (method == "prompts/get") {
    auto prompt = prompt_get_payload(request.params);
    // Prompt errors use kToolError, whereas resource errors below use kResourceError.
    if (!prompt.ok()) return error_response(id, kToolError, prompt.error());
    return ok_response(id, std::move(prompt.value()));
  }
  if (method == "resources/list") return ok_response(id, resources_list_result());
  if (method == "resources/read") {
    auto contents = resource_read_payload(store_dir, request.params);
    if (!contents.ok()) return error_response(id, kResourceError, contents.error());
    return ok_response(id, std::move(contents.value()));
  }
  if (method == "resources/templates/list") return ok_response(id, resource_templates_list_result());
  // Any other method, notifications included, gets a method-not-found error.
  return error_response(id, kMethodNotFound, "method not found");
}

std::string error_text(const std::optional<json::Value>& id, int64_t code, std::string_view message) {
  return json::to_compact(error_response(id, code, message));
}

}  // namespace

std::string handle_request(JsonRpcRequest request, const std::filesystem::path& store_dir,
                           const McpToolProfile& profile) {
  // A tool call builds its own answer text; it can be far larger than the
  // request, so it is never held as a value beside that text.
  if (request.method == "tools/call") {
    // params is moved into the tool handler, which writes the response text itself.
    return handle_profiled_tool_call(request.id, std::move(request.params), store_dir, profile);
  }
  return json::to_compact(request_response(request, store_dir, profile));
}

std::optional<std::string> handle_json_message_with_profile_and_scope(std::string line,
                                                                      const std::filesystem::path& store_dir,
                                                                      const McpToolProfile& profile) {
  auto parsed = json::parse(line);
  // The raw line is released once parsed, so its text and the parsed value are not both held for
  // the rest of the call.
  line = std::string();
  if (!parsed.ok()) {
    return error_text(std::nullopt, kParseError, "parse error: " + parsed.error().to_string());
  }
  json::Value& message = parsed.value();
  // Without an object there is no id to echo back, so the error carries none.
  if (!message.is_object()) return error_text(std::nullopt, kInvalidRequest, "invalid JSON-RPC request");

  // The error id is the member as it stands, null included.
  std::optional<json::Value> error_id;
  // An id member of any type is copied, so {"id": 7, "jsonrpc": "1.0"} gets its error with id 7.
  if (const json::Value* id = message.find("id")) error_id = *id;

  const json::Value* version = message.find("jsonrpc");
  if (version == nullptr || !version->is_string() || *version->as_string() != "2.0") {
    return error_text(error_id, kInvalidRequest, "invalid JSON-RPC request");
  }
  // Taken before error_id is moved below; it decides whether any response is returned.
  bool has_id_member = error_id.has_value();

  const json::Value* method = message.find("method");
  if (method == nullptr || !method->is_string()) {
    return error_text(error_id, kInvalidRequest, "invalid JSON-RPC request");
  }
  JsonRpcRequest request;
  // A null id is kept for the error replies above but is not passed to the request, so the request
  // carries no id.
  if (error_id && !error_id->is_null()) request.id = std::move(error_id);
  request.method = *method->as_string();
  if (json::Value* params = message.find("params")) request.params = std::move(*params);

  // The request runs even when no answer will be sent, so a tools/call without `id` still runs its
  // tool.
  std::string response = handle_request(std::move(request), store_dir, profile);
  // For example, {"jsonrpc":"2.0","method":"ping"} is handled but answered with nothing, while the
  // same message with "id": null is answered.
  if (!has_id_member) return std::nullopt;
  return response;
}

}  // namespace qv
