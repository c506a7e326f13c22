/*
 * Pure rules over outbox entries and inbox receipts: reading an envelope's result budget, spotting
 * a live duplicate handoff, flagging destructive replay types, capping the receipt list, and
 * ordering the worker's ready and waiting lists. Retention runs in steps. retention_cutoff and
 * outbox_keep_limit give the bounds, a select_* function ranks candidates newest first and picks
 * those past either bound, and remove_selected_* then drops them by list position. The list must
 * therefore stay unchanged between selecting and removing. retention_peer_breakdown summarises
 * both lists per peer.
 */
#include "mesh/peer_rpc_queue_rules.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

namespace qv::mesh {

namespace {

// A missing key and a value that as_u64 rejects both give none, so a non-numeric result_limit
// falls through to result_count.
std::optional<std::uint64_t> member_u64(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v ? v->as_u64() : std::nullopt;
}

// Takes the candidates by value and reorders them newest first; the stable sort keeps list order
// among equal times. The rank counts every candidate, old ones too, so an old record still uses up
// a keep slot. Example: times 50, 40, 30, 20 with keep_limit 2 and cutoff 25 keep 50 and 40,
// select 30 as over the limit, and select 20 as old.
template <typename Candidates>
RetentionSelection select_candidates(Candidates candidates, u128 cutoff, std::uint64_t keep_limit) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RetentionCandidate& a, const RetentionCandidate& b) { return a.time > b.time; });
  RetentionSelection out;
  std::uint64_t position = 0;
  for (RetentionCandidate& c : candidates) {
    const bool old = c.time < cutoff;
    if (position >= keep_limit || old) {
      // A record that is both old and past the limit counts only as old, so old_count plus
      // over_limit_count equals the number selected.
      ++(old ? out.old_count : out.over_limit_count);
      out.selected.push_back(std::move(c));
    }
    ++position;
  }
  return out;
}

// One pass over the list, whatever the number of selected positions.
template <typename Record>
void remove_at_positions(std::vector<Record>& records, const RetentionSelection& selection) {
  // With nothing selected the list is left untouched, skipping the flag vector and the compaction
  // pass.
  if (selection.selected.empty()) return;
  std::vector<bool> drop(records.size(), false);
  for (const RetentionCandidate& c : selection.selected) {
    // Positions outside the list are ignored, and a position selected twice is dropped once.
    if (c.position < drop.size()) drop[c.position] = true;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (drop[i]) continue;
    // Survivors are moved forward in their original order; the moved-from tail is erased after the
    // loop.
    if (kept != i) records[kept] = std::move(records[i]);
    ++kept;
  }
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
}

}  // namespace

std::optional<std::uint64_t> mesh_peer_rpc_result_limit_fallback(std::optional<std::uint64_t> found,
                                                                 const json::Value& envelope) {
  if (found) return found;
  return member_u64(envelope, "result_count");
}

std::uint64_t mesh_peer_rpc_envelope_result_budget(const json::Value& envelope) {
  const std::uint64_t limit =
      mesh_peer_rpc_result_limit_fallback(member_u64(envelope, "result_limit"), envelope).value_or(5);
  return std::clamp<std::uint64_t>(limit, 1, 50);
}

const MeshPeerRpcOutboxEntry* mesh_peer_rpc_outbox_duplicate_queued_entry(
    const std::vector<MeshPeerRpcOutboxEntry>& entries, std::string_view direction,
    std::string_view peer_device_id, std::string_view envelope_hash, u128 now) {
  for (const MeshPeerRpcOutboxEntry& e : entries) {
    if (e.direction == direction && e.peer_device_id == peer_device_id && e.envelope_hash == envelope_hash &&
        e.status == kStatusQueued && e.expires_at_unix_ms > now) {
      return &e;
    }
  }
  return nullptr;
}

bool mesh_operation_replay_includes_destructive_operations(const std::vector<std::string>& operation_types) {
  static constexpr std::array<std::string_view, 4> kDestructive = {"revocation", "retention_sweep",
                                                                   "delete_tombstone", "graph_invalidate"};
  return std::any_of(operation_types.begin(), operation_types.end(), [](const std::string& t) {
    // Exact, case-sensitive match against the four names; an empty list gives false.
    return std::find(kDestructive.begin(), kDestructive.end(), t) != kDestructive.end();
  });
}

void replace_and_cap_inbox_receipts(std::vector<MeshPeerRpcInboxReceipt>& receipts, MeshPeerRpcInboxReceipt receipt) {
  // Clearing receipts with the same status, direction and hash first means the new receipt
  // replaces an earlier one with that key rather than sitting beside it.
  std::erase_if(receipts, [&](const MeshPeerRpcInboxReceipt& r) {
    return r.status == receipt.status && r.direction == receipt.direction && r.envelope_hash == receipt.envelope_hash;
  });
  receipts.push_back(std::move(receipt));
  // The new receipt is appended last, so among equal times it sorts after the older ones. The cap
  // then trims from the oldest end and can trim the new receipt itself when 500 newer ones exist.
  std::stable_sort(receipts.begin(), receipts.end(), [](const MeshPeerRpcInboxReceipt& a, const MeshPeerRpcInboxReceipt& b) {
    return a.received_at_unix_ms > b.received_at_unix_ms;
  });
  if (receipts.size() > kInboxReceiptCap) receipts.resize(kInboxReceiptCap);
}

u128 retention_cutoff(u128 now, u128 retention_window_ms) {
  // Guards against unsigned underflow: a window longer than now gives 0, and since no time is
  // below 0, nothing then counts as old.
  return retention_window_ms > now ? 0 : now - retention_window_ms;
}

std::uint64_t outbox_keep_limit(const std::vector<MeshPeerRpcOutboxEntry>& entries, u128 now,
                                std::uint64_t max_outbox_entries) {
  const auto held = static_cast<std::uint64_t>(
      std::count_if(entries.begin(), entries.end(), [&](const MeshPeerRpcOutboxEntry& e) { return outbox_held(e, now); }));
  // Held entries use up the cap before any candidate. Example: a cap of 100 with 30 held leaves
  // 70, while 120 held leaves 0, which selects every candidate.
  return held >= max_outbox_entries ? 0 : max_outbox_entries - held;
}

RetentionSelection select_outbox_retention(const std::vector<MeshPeerRpcOutboxEntry>& entries, u128 now, u128 cutoff,
                                           std::uint64_t keep_limit) {
  std::vector<RetentionCandidate> candidates;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MeshPeerRpcOutboxEntry& e = entries[i];
    // Held entries are never candidates. The position stored is the index in the full list, held
    // entries included, which removal relies on.
    if (!outbox_held(e, now)) candidates.push_back(RetentionCandidate{outbox_event_time(e), e.id, i});
  }
  return select_candidates(std::move(candidates), cutoff, keep_limit);
}

RetentionSelection select_inbox_retention(const std::vector<MeshPeerRpcInboxReceipt>& receipts, u128 cutoff,
                                          std::uint64_t keep_limit) {
  std::vector<RetentionCandidate> candidates;
  candidates.reserve(receipts.size());
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    // Every receipt is a candidate, ranked by its received time.
    candidates.push_back(RetentionCandidate{receipts[i].received_at_unix_ms, receipts[i].id, i});
  }
  return select_candidates(std::move(candidates), cutoff, keep_limit);
}

void remove_selected_outbox_entries(std::vector<MeshPeerRpcOutboxEntry>& entries, const RetentionSelection& selection) {
  remove_at_positions(entries, selection);
}

void remove_selected_inbox_receipts(std::vector<MeshPeerRpcInboxReceipt>& receipts, const RetentionSelection& selection) {
  remove_at_positions(receipts, selection);
}

json::Value retention_peer_breakdown(const std::vector<MeshPeerRpcOutboxEntry>& entries,
                                     const std::vector<MeshPeerRpcInboxReceipt>& receipts) {
  struct Summary {
    std::uint64_t outbox = 0;
    std::uint64_t inbox = 0;
    std::optional<u128> oldest;
    std::optional<u128> newest;
    void see(u128 t) {
      if (!oldest || t < *oldest) oldest = t;
      if (!newest || t > *newest) newest = t;
    }
  };
  // operator[] creates a zeroed summary on a peer's first record, and every peer in the map has
  // seen at least one time. Rows come out in json::KeyLess order of peer id.
  std::map<std::string, Summary, json::KeyLess> peers;
  for (const MeshPeerRpcOutboxEntry& e : entries) {
    Summary& s = peers[e.peer_device_id];
    ++s.outbox;
    s.see(outbox_event_time(e));
  }
  for (const MeshPeerRpcInboxReceipt& r : receipts) {
    Summary& s = peers[r.peer_device_id];
    ++s.inbox;
    s.see(r.received_at_unix_ms);
  }
  json::Array rows;
  for (const auto& [peer, s] : peers) {
    rows.push_back(json::Object{
        {"peer_device_id", peer},
        {"outbox_count", s.outbox},
        {"inbox_count", s.inbox},
        {"total_count", s.outbox + s.inbox},
        {"oldest_event_unix_ms", s.oldest ? unix_ms_value(*s.oldest) : json::Value(nullptr)},
        {"newest_event_unix_ms", s.newest ? unix_ms_value(*s.newest) : json::Value(nullptr)},
    });
  }
  return rows;
}

void sort_ready_order(std::vector<const MeshPeerRpcOutboxEntry*>& ready) {
  std::stable_sort(ready.begin(), ready.end(), [](const MeshPeerRpcOutboxEntry* a, const MeshPeerRpcOutboxEntry* b) {
    if (a->queued_at_unix_ms != b->queued_at_unix_ms) return a->queued_at_unix_ms < b->queued_at_unix_ms;
    // Equal queue times fall back to id order, so file order decides only between entries whose
    // ids are also equal.
    return a->id.compare(b->id) < 0;
  });
}

void sort_waiting_order(std::vector<const MeshPeerRpcOutboxEntry*>& waiting, u128 now) {
  std::stable_sort(waiting.begin(), waiting.end(), [now](const MeshPeerRpcOutboxEntry* a, const MeshPeerRpcOutboxEntry* b) {
    // The next attempt time is recomputed in each comparison at the same captured now, so all
    // comparisons in one call agree.
    const u128 x = outbox_next_attempt_at(*a, now);
    const u128 y = outbox_next_attempt_at(*b, now);
    if (x != y) return x < y;
    return a->id.compare(b->id) < 0;
  });
}

std::vector<DispatchPick> dispatch_picks(const std::vector<const MeshPeerRpcOutboxEntry*>& ready,
                                         std::size_t max_dispatches) {
  std::vector<DispatchPick> picks;
  // Zero max_dispatches or an empty list gives no picks. Each pick holds its own strings, so it
  // does not depend on the pointed-to entries staying alive.
  for (std::size_t i = 0; i < ready.size() && i < max_dispatches; ++i) {
    const MeshPeerRpcOutboxEntry& e = *ready[i];
    picks.push_back(DispatchPick{e.id, e.peer_device_id, e.direction, e.peer_public_key_fingerprint});
  }
  return picks;
}

json::Value retention_sweep_placeholder() {
  // A fixed object of flags reporting that no deletion and no network I/O took place; it reads no
  // state.
  return json::Object{
      {"deletes_local_receipt_metadata_only", true},
      {"deletes_memory_records", false},
      {"deletes_remote_state", false},
      {"deletion_performed", false},
      {"included", false},
      {"network_io_performed", false},
      {"payloads_returned", false},
      {"requires_exact_metadata_cleanup_approval", true},
      {"retention_sweep_resource", "quorvalent://mesh/worker-retention-sweep"},
  };
}

}  // namespace qv::mesh
