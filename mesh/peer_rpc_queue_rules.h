#pragma once
// Small rules over the queue records that several tools share: the result
// budget fallback of an envelope, the duplicate-handoff match, the
// destructive-operation test, and the orders, selections and rows of the
// list, retention and worker tools. None of them reads or writes a file or
// fails.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/u128.h"
#include "mesh/peer_rpc_queue.h"

namespace qv::mesh {

// `found` when present (the envelope is not read); else the envelope's
// `result_count` when it is a non-negative integer; else none.
std::optional<std::uint64_t> mesh_peer_rpc_result_limit_fallback(std::optional<std::uint64_t> found,
                                                                 const json::Value& envelope);

// The result budget an envelope asks for: `result_limit`, else the fallback,
// else 5; then brought into 1..50.
std::uint64_t mesh_peer_rpc_envelope_result_budget(const json::Value& envelope);

// The first entry, in the order given, with this direction, peer and
// envelope hash that is queued and expires after `now`; else nullptr.
const MeshPeerRpcOutboxEntry* mesh_peer_rpc_outbox_duplicate_queued_entry(
    const std::vector<MeshPeerRpcOutboxEntry>& entries, std::string_view direction,
    std::string_view peer_device_id, std::string_view envelope_hash, u128 now);

// True when some type is exactly "revocation", "retention_sweep",
// "delete_tombstone" or "graph_invalidate".
bool mesh_operation_replay_includes_destructive_operations(const std::vector<std::string>& operation_types);

// ---- Inbox receipts ----

struct InboxReceiptFilters {
  std::optional<std::string> peer_device_id;
  std::optional<std::string> direction;
  std::optional<std::string> status;
  std::optional<u128> since_unix_ms;
};

// The kept receipts in newest-first order of their rendered
// `received_at_unix_ms` (stable). `render` is the receipt public view.
template <typename Render>
std::vector<json::Value> select_inbox_receipt_rows(const std::vector<MeshPeerRpcInboxReceipt>& receipts,
                                                   const InboxReceiptFilters& filters, Render render);

// Removes receipts with R's status, direction and envelope hash, appends R,
// orders newest first (stable) and keeps the first 500.
inline constexpr std::size_t kInboxReceiptCap = 500;
void replace_and_cap_inbox_receipts(std::vector<MeshPeerRpcInboxReceipt>& receipts, MeshPeerRpcInboxReceipt receipt);

// ---- Retention ----

struct RetentionCandidate {
  u128 time = 0;
  std::string id;
  // Index of the record in the list the selection was made from.
  std::size_t position = 0;
};

struct RetentionSelection {
  std::vector<RetentionCandidate> selected;
  std::uint64_t old_count = 0;
  std::uint64_t over_limit_count = 0;
};

// now - window, or 0.
u128 retention_cutoff(u128 now, u128 retention_window_ms);
// max_outbox_entries minus the held entries (live queued or in flight), or 0.
std::uint64_t outbox_keep_limit(const std::vector<MeshPeerRpcOutboxEntry>& entries, u128 now,
                                std::uint64_t max_outbox_entries);
// Candidates (every entry that is not held; every receipt), newest first,
// selected past the keep limit or below the cutoff.
RetentionSelection select_outbox_retention(const std::vector<MeshPeerRpcOutboxEntry>& entries, u128 now, u128 cutoff,
                                           std::uint64_t keep_limit);
RetentionSelection select_inbox_retention(const std::vector<MeshPeerRpcInboxReceipt>& receipts, u128 cutoff,
                                          std::uint64_t keep_limit);
// Removes the selected records by their position in the list the selection
// was made from (unchanged since); the rest keep their order. Never by id: a
// hand-edited file may give a live queued entry the id of a selected one.
void remove_selected_outbox_entries(std::vector<MeshPeerRpcOutboxEntry>& entries, const RetentionSelection& selection);
void remove_selected_inbox_receipts(std::vector<MeshPeerRpcInboxReceipt>& receipts, const RetentionSelection& selection);

// One row per peer in byte order of the peer id: counts and oldest/newest
// event over both lists.
json::Value retention_peer_breakdown(const std::vector<MeshPeerRpcOutboxEntry>& entries,
                                     const std::vector<MeshPeerRpcInboxReceipt>& receipts);

// ---- Worker ----

// Queue time, then id (ascending, stable).
void sort_ready_order(std::vector<const MeshPeerRpcOutboxEntry*>& ready);
// Next attempt time at `now`, then id (ascending, stable).
void sort_waiting_order(std::vector<const MeshPeerRpcOutboxEntry*>& waiting, u128 now);

struct DispatchPick {
  std::string id;
  std::string peer_device_id;
  std::string direction;
  std::string peer_public_key_fingerprint;
};
// The first `max_dispatches` of the ready list (already in ready order).
std::vector<DispatchPick> dispatch_picks(const std::vector<const MeshPeerRpcOutboxEntry*>& ready,
                                         std::size_t max_dispatches);

// What stands under `retention_sweep` when the worker pass runs no sweep.
json::Value retention_sweep_placeholder();

// ---------------------------------------------------------------------------

template <typename Render>
std::vector<json::Value> select_inbox_receipt_rows(const std::vector<MeshPeerRpcInboxReceipt>& receipts,
                                                   const InboxReceiptFilters& filters, Render render) {
  struct Row {
    std::uint64_t time;
    json::Value view;
  };
  std::vector<Row> rows;
  for (const MeshPeerRpcInboxReceipt& r : receipts) {
    if (filters.peer_device_id && r.peer_device_id != *filters.peer_device_id) continue;
    if (filters.direction && r.direction != *filters.direction) continue;
    if (filters.status && r.status != *filters.status) continue;
    if (filters.since_unix_ms && r.received_at_unix_ms < *filters.since_unix_ms) continue;
    json::Value view = render(r);
    const json::Value* t = view.find("received_at_unix_ms");
    const std::uint64_t time = t ? t->as_u64().value_or(0) : 0;
    rows.push_back(Row{time, std::move(view)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.time > b.time; });
  std::vector<json::Value> out;
  out.reserve(rows.size());
  for (Row& row : rows) out.push_back(std::move(row.view));
  return out;
}

}  // namespace qv::mesh
