/*
 * Answers the inbox receipts tool. It checks the optional filter arguments, loads this device's
 * peer-RPC inbox from `store_dir`, and lets mesh::select_inbox_receipt_rows pick the matching
 * receipts and render each one through the public-payload function. The rows are then cut to a
 * limit and wrapped in a document that echoes the filters and states, with fixed false flags, what
 * the answer leaves out. This function calls no lock and no save.
 */
#include "mcp/peer_rpc_tools/inbox_receipts.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/unicode.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mesh/peer_rpc_inbox.h"
#include "mesh/peer_rpc_queue_rules.h"

namespace qv {

namespace {

using json::Value;
using namespace mesh_tools;

}  // namespace

Result<Value, std::string> mesh_peer_rpc_inbox_receipts_payload(const std::filesystem::path& store_dir,
                                                                const Value& arguments) {
  mesh::InboxReceiptFilters filters;
  filters.peer_device_id = trimmed_text_argument(arguments, "peer_device_id");
  // The cap counts characters with utf8_char_count rather than bytes, so a 128-character id in a
  // multibyte script still passes.
  if (filters.peer_device_id && utf8_char_count(*filters.peer_device_id) > 128) {
    return err(std::string("peer_device_id must be at most 128 characters"));
  }
  filters.direction = trimmed_text_argument(arguments, "direction");
  // Only these two exact spellings pass, and the comparison is case-sensitive: "Request" is
  // rejected.
  if (filters.direction && *filters.direction != "request" && *filters.direction != "response") {
    return err(std::string("direction must be request or response"));
  }
  filters.status = trimmed_text_argument(arguments, "status");
  if (filters.status && *filters.status != "request_executed" && *filters.status != "response_opened") {
    return err(std::string("status must be request_executed or response_opened"));
  }
  // The filter's since value is set only when the argument is present; otherwise it keeps its
  // default from mesh::InboxReceiptFilters.
  const std::optional<std::uint64_t> since = optional_usize(arguments, "since_unix_ms");
  if (since) filters.since_unix_ms = *since;
  // The limit defaults to 50 and is clamped into [1, 200]: 0 becomes 1 and 500 becomes 200.
  const std::uint64_t limit = std::clamp<std::uint64_t>(optional_usize(arguments, "limit").value_or(50), 1, 200);

  auto loaded = mesh::load_mesh_peer_rpc_inbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  std::vector<Value> rows =
      mesh::select_inbox_receipt_rows(loaded->receipts, filters, mesh::mesh_peer_rpc_inbox_receipt_public_payload);
  // The cut comes after selection, so `receipt_count` is the number of rows returned, not the
  // number that matched. For example, 300 matches with limit 50 give 50.
  if (rows.size() > limit) rows.resize(limit);
  json::Array receipts(std::move(rows));
  Value doc = json::Object{
      {"mode", "local_mesh_peer_rpc_inbox_receipts"},
      {"receipt_count", receipts.size()},
      {"limit", limit},
      {"filters",
       json::Object{{"peer_device_id", json::optional_text(filters.peer_device_id)},
                    {"direction", json::optional_text(filters.direction)},
                    {"status", json::optional_text(filters.status)},
                    {"since_unix_ms", since ? Value(*since) : Value(nullptr)}}},
      {"receipt_contract",
       json::Object{{"payloads_returned", false},
                    {"ciphertext_returned", false},
                    {"plaintext_query_returned", false},
                    {"plaintext_result_returned", false},
                    {"evidence_content_returned", false},
                    {"remote_result_imported", false},
                    {"copies_remote_memory_into_local_store", false},
                    {"raw_public_key_returned", false},
                    {"private_key_material_returned", false},
                    {"shared_secret_returned", false},
                    {"memory_content_returned", false}}},
  };
  // Moved in after the braced list, because `receipt_count` above reads receipts.size(), which
  // must happen before the move empties the array.
  doc["receipts"] = std::move(receipts);
  return doc;
}

}  // namespace qv
