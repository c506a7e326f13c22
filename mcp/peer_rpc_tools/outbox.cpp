/*
 * Serves two read-only views of the peer-RPC outbox. The status view loads the outbox and renders
 * every entry's public view together with a summary. The receipts view checks its filter
 * arguments, keeps the entries that match the peer, direction, status, pending and since filters,
 * stable-sorts them newest event first, cuts them to a limit and renders each one as a receipt.
 * Both views judge time-dependent state against a single clock reading taken once per call, and
 * neither calls a lock or a save.
 */
#include "mcp/peer_rpc_tools/outbox.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/unicode.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/handoff.h"
#include "mesh/peer_rpc_queue.h"
#include "mesh/peer_rpc_queue_rules.h"

namespace qv {

namespace {

using json::Value;
using namespace mesh_tools;
using mesh::MeshPeerRpcOutboxEntry;

}  // namespace

Result<Value, std::string> mesh_peer_rpc_outbox_status_payload(const std::filesystem::path& store_dir) {
  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  // One clock reading serves every view and the summary, so they all judge time-dependent state
  // against the same instant.
  const u128 now = unix_ms_now();
  json::Array views;
  // Reserved to the entry count, since exactly one view is pushed per entry.
  views.reserve(loaded->entries.size());
  for (const MeshPeerRpcOutboxEntry& e : loaded->entries) {
    views.push_back(mesh::mesh_peer_rpc_outbox_entry_public_payload(e, now));
  }
  Value doc = json::Object{
      {"mode", "local_mesh_peer_rpc_outbox_status"},
      {"outbox", mesh::mesh_peer_rpc_outbox_summary(loaded->entries, now)},
      {"handoff_contract",
       json::Object{
           {"stores_already_encrypted_envelopes_only", true},
           {"single_writer_scope", "per_device_local_store"},
           {"plaintext_query_allowed", false},
           {"plaintext_result_allowed", false},
           {"remote_query_executed", false},
           {"remote_result_imported", false},
           {"copies_remote_memory_into_local_store", false},
           {"raw_public_key_returned", false},
           {"private_key_material_returned", false},
           {"memory_content_returned", false},
       }},
  };
  // Assigned, not listed above: a braced list would copy every view.
  doc["entries"] = std::move(views);
  return doc;
}

Result<Value, std::string> mesh_peer_rpc_outbox_receipts_payload(const std::filesystem::path& store_dir,
                                                                 const Value& arguments) {
  const std::optional<std::string> peer = trimmed_text_argument(arguments, "peer_device_id");
  if (peer && utf8_char_count(*peer) > 128) return err(std::string("peer_device_id must be at most 128 characters"));
  const std::optional<std::string> direction = trimmed_text_argument(arguments, "direction");
  // Accepts only the directions route_of knows, which is the same check the dispatch pass uses.
  if (direction && !route_of(*direction)) return err(std::string("direction must be request or response"));
  const std::optional<std::string> status = trimmed_text_argument(arguments, "status");
  // Exactly the four mesh status constants are accepted. Any other text, including different
  // casing, is rejected.
  if (status && *status != mesh::kStatusQueued && *status != mesh::kStatusDispatched &&
      *status != mesh::kStatusBlocked && *status != mesh::kStatusExpired) {
    return err(std::string("status must be queued, dispatched, blocked, or expired"));
  }
  const std::optional<std::uint64_t> since = optional_usize(arguments, "since_unix_ms");
  const std::uint64_t limit = std::clamp<std::uint64_t>(optional_usize(arguments, "limit").value_or(50), 1, 200);
  // Defaults to false, so entries that mesh::outbox_pending counts as pending are dropped unless
  // the caller asks for them.
  const bool include_pending = bool_or(arguments, "include_pending", false);

  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  const u128 now = unix_ms_now();
  // Pointers into loaded->entries stay valid while `loaded` lives. Sorting and cutting the
  // pointers avoids copying whole entries.
  std::vector<const MeshPeerRpcOutboxEntry*> kept;
  for (const MeshPeerRpcOutboxEntry& e : loaded->entries) {
    if (peer && e.peer_device_id != *peer) continue;
    if (direction && e.direction != *direction) continue;
    if (status) {
      // "expired" is judged by mesh::outbox_expired at `now` rather than by the stored status, so
      // an entry whose file status is not yet expired can still match. Every other status is
      // compared with the stored field.
      if (*status == mesh::kStatusExpired ? !mesh::outbox_expired(e, now) : e.status != *status) continue;
    }
    if (!include_pending && mesh::outbox_pending(e)) continue;
    // The bound is inclusive: an event time equal to since_unix_ms is kept.
    if (since && mesh::outbox_event_time(e) < *since) continue;
    kept.push_back(&e);
  }
  // Sorting in descending order puts the newest event first. Because the sort is stable, entries
  // with equal event times keep their file order.
  std::stable_sort(kept.begin(), kept.end(), [](const MeshPeerRpcOutboxEntry* a, const MeshPeerRpcOutboxEntry* b) {
    return mesh::outbox_event_time(*a) > mesh::outbox_event_time(*b);
  });
  // The cut comes after the sort, so the `limit` newest entries survive.
  if (kept.size() > limit) kept.resize(limit);
  json::Array receipts;
  receipts.reserve(kept.size());
  for (const MeshPeerRpcOutboxEntry* e : kept) receipts.push_back(mesh::mesh_peer_rpc_outbox_receipt_public_payload(*e, now));
  return Value(json::Object{
      {"mode", "local_mesh_peer_rpc_outbox_receipts"},
      {"receipt_count", receipts.size()},
      {"limit", limit},
      {"filters",
       json::Object{{"peer_device_id", json::optional_text(peer)},
                    {"direction", json::optional_text(direction)},
                    {"status", json::optional_text(status)},
                    {"since_unix_ms", since ? Value(*since) : Value(nullptr)},
                    {"include_pending", include_pending}}},
      {"receipts", std::move(receipts)},
      {"receipt_contract",
       json::Object{{"payloads_returned", false},
                    {"plaintext_query_returned", false},
                    {"plaintext_result_returned", false},
                    {"remote_result_imported", false},
                    {"copies_remote_memory_into_local_store", false},
                    {"raw_public_key_returned", false},
                    {"private_key_material_returned", false},
                    {"shared_secret_returned", false},
                    {"memory_content_returned", false}}},
  });
}

}  // namespace qv
