/*
 * Plans and performs retention for the local peer-RPC outbox and inbox metadata files. Both tools
 * parse the same settings through retention_settings, load both files through load_both, derive
 * one cutoff from the clock and the window, and use the mesh retention rules to select entries by
 * age and by count. The plan only counts and reports. The sweep, once user_approved is given,
 * removes the selected entries and saves both files unless dry_run is set. Outbox entries that
 * outbox_held reports as held are counted as active and left out of the terminal statistics.
 * outbox_keep_limit turns the outbox count limit into the allowance used for selection.
 */
#include "mcp/peer_rpc_tools/receipt_retention.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "core/store/store_lock.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mesh/peer_rpc_inbox.h"
#include "mesh/peer_rpc_queue.h"
#include "mesh/peer_rpc_queue_rules.h"

namespace qv {

namespace mesh_tools {

// Fields not given keep the RetentionSettings defaults. A window outside 60000..31536000000 ms is
// rejected, while the two count limits are clamped instead: 0 becomes 1 and 9000 becomes 5000.
Result<RetentionSettings, std::string> retention_settings(const json::Value& arguments) {
  RetentionSettings s;
  if (const auto w = optional_usize(arguments, "retention_window_ms")) {
    if (*w < 60000 || *w > 31536000000ULL) return err(std::string("retention_window_ms must be between 60000 and 31536000000"));
    s.window_ms = *w;
  }
  if (const auto n = optional_usize(arguments, "max_outbox_entries")) s.max_outbox = std::clamp<std::uint64_t>(*n, 1, 5000);
  if (const auto n = optional_usize(arguments, "max_inbox_receipts")) s.max_inbox = std::clamp<std::uint64_t>(*n, 1, 5000);
  return s;
}

}  // namespace mesh_tools

namespace {

using json::Value;
using namespace mesh_tools;
using mesh::MeshPeerRpcInboxReceipt;
using mesh::MeshPeerRpcOutboxEntry;

// The handoffs every sweep keeps: live queued, or in flight past their expiry.
std::uint64_t active_count(const std::vector<MeshPeerRpcOutboxEntry>& entries, u128 now) {
  return static_cast<std::uint64_t>(std::count_if(
      entries.begin(), entries.end(), [&](const MeshPeerRpcOutboxEntry& e) { return mesh::outbox_held(e, now); }));
}

// Sets each listed key to false, overwriting any value already there. The plan and sweep contracts
// both get the same set.
void add_false_flags(Value& object) {
  for (const char* key : {"deletes_memory_records", "deletes_remote_state", "payloads_returned", "ciphertext_returned",
                          "plaintext_query_returned", "plaintext_result_returned", "evidence_content_returned",
                          "remote_result_imported", "copies_remote_memory_into_local_store", "raw_public_key_returned",
                          "private_key_material_returned", "shared_secret_returned", "memory_content_returned"}) {
    object[key] = false;
  }
}

// Holds both snapshots whole, so the sweep can edit their entry lists in place and save each
// snapshot back.
struct Loaded {
  mesh::MeshPeerRpcOutboxSnapshot outbox;
  mesh::MeshPeerRpcInboxSnapshot inbox;
};

// The outbox is read first. Its failure returns before the inbox is opened, and either error text
// is passed on unchanged.
Result<Loaded, std::string> load_both(const std::filesystem::path& store_dir) {
  auto outbox = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!outbox) return err(std::move(outbox).error());
  auto inbox = mesh::load_mesh_peer_rpc_inbox(store_dir);
  if (!inbox) return err(std::move(inbox).error());
  return Loaded{std::move(*outbox), std::move(*inbox)};
}

}  // namespace

Result<Value, std::string> mesh_peer_rpc_receipt_retention_plan_payload(const std::filesystem::path& store_dir,
                                                                       const Value& arguments) {
  // Settings are validated before the clock is read or any file is opened, so a bad window fails
  // without touching the store.
  auto settings = retention_settings(arguments);
  if (!settings) return err(std::move(settings).error());
  // The per-peer breakdown defaults to on here, unlike dry_run in the sweep, which defaults to
  // off.
  const bool breakdown = bool_or(arguments, "include_peer_breakdown", true);
  const u128 now = unix_ms_now();
  // The same cutoff drives both selections and the old counts below, so candidates and old counts
  // refer to one boundary.
  const u128 cutoff = mesh::retention_cutoff(now, settings->window_ms);
  auto loaded = load_both(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  const auto& entries = loaded->outbox.entries;
  const auto& receipts = loaded->inbox.receipts;

  const std::uint64_t active = active_count(entries, now);
  // The allowance is computed from the same now as the active count. It, not max_outbox, is what
  // the outbox selection and the over-limit count use.
  const std::uint64_t allowance = mesh::outbox_keep_limit(entries, now, settings->max_outbox);
  const mesh::RetentionSelection out_sel = mesh::select_outbox_retention(entries, now, cutoff, allowance);
  // The inbox has no held state, so its selection takes max_inbox directly.
  const mesh::RetentionSelection in_sel = mesh::select_inbox_retention(receipts, cutoff, settings->max_inbox);

  std::uint64_t terminal = 0, expired = 0, dispatched = 0, blocked = 0, out_old = 0;
  std::optional<u128> oldest_terminal, newest_terminal;
  // Expired, dispatched and blocked are counted over every entry, held ones included. Terminal,
  // old and the oldest and newest times cover only entries that are not held.
  for (const MeshPeerRpcOutboxEntry& e : entries) {
    if (mesh::outbox_expired(e, now)) ++expired;
    if (e.status == mesh::kStatusDispatched) ++dispatched;
    if (e.status == mesh::kStatusBlocked) ++blocked;
    if (mesh::outbox_held(e, now)) continue;
    ++terminal;
    const u128 t = mesh::outbox_event_time(e);
    // Old means strictly before the cutoff; an event exactly at the cutoff is kept.
    if (t < cutoff) ++out_old;
    // The first terminal entry sets both bounds. With no terminal entries both stay empty and are
    // passed to optional_time as such.
    if (!oldest_terminal || t < *oldest_terminal) oldest_terminal = t;
    if (!newest_terminal || t > *newest_terminal) newest_terminal = t;
  }
  std::uint64_t executed = 0, opened = 0, in_old = 0;
  std::optional<u128> oldest_received, newest_received;
  // Statuses are matched as literal text. Every receipt, whatever its status, counts toward the
  // old count and the received-time range.
  for (const MeshPeerRpcInboxReceipt& r : receipts) {
    if (r.status == "request_executed") ++executed;
    if (r.status == "response_opened") ++opened;
    const u128 t = r.received_at_unix_ms;
    if (t < cutoff) ++in_old;
    if (!oldest_received || t < *oldest_received) oldest_received = t;
    if (!newest_received || t > *newest_received) newest_received = t;
  }

  Value contract = json::Object{
      {"retention_sweep_resource", kSweepResource},
      {"retention_sweep_tool", "quorvalent_mesh_peer_rpc_receipt_retention_sweep"},
      {"retention_sweep_http_route", "/mesh/peer-rpc/receipts/retention/sweep"},
      {"retention_sweep_cli_helper", "quorvalent mesh-peer-rpc-receipt-retention-sweep"},
      {"requires_exact_metadata_cleanup_approval", true},
      {"deletes_local_receipt_metadata_only", true},
  };
  add_false_flags(contract);
  // over_limit_count is the plain excess over the allowance: 12 terminal entries against an
  // allowance of 10 gives 2. retention_candidate_count comes from the selection, which also weighs
  // age, so the two can differ. queued_count and active_queued_preserved_count both carry the
  // active count.
  return Value(json::Object{
      {"mode", "local_mesh_peer_rpc_receipt_retention_plan"},
      {"now_unix_ms", mesh::unix_ms_value(now)},
      {"retention_policy",
       json::Object{{"retention_window_ms", settings->window_ms},
                    {"cutoff_unix_ms", mesh::unix_ms_value(cutoff)},
                    {"max_outbox_entries", settings->max_outbox},
                    {"max_inbox_receipts", settings->max_inbox},
                    {"active_unexpired_outbox_handoffs_preserved", true},
                    {"active_outbox_preserved_count", active},
                    {"terminal_outbox_allowance_after_active_handoffs", allowance},
                    {"planner_only", true},
                    {"deletion_performed", false},
                    {"retention_sweep_tool_implemented", true}}},
      {"outbox",
       json::Object{{"file", mesh::kOutboxFileName},
                    {"entry_count", entries.size()},
                    {"terminal_entry_count", terminal},
                    {"queued_count", active},
                    {"active_queued_preserved_count", active},
                    {"terminal_outbox_allowance_after_active_handoffs", allowance},
                    {"expired_count", expired},
                    {"dispatched_count", dispatched},
                    {"blocked_count", blocked},
                    {"old_count", out_old},
                    {"over_limit_count", terminal > allowance ? terminal - allowance : 0},
                    {"retention_candidate_count", out_sel.selected.size()},
                    {"oldest_terminal_event_unix_ms", optional_time(oldest_terminal)},
                    {"newest_terminal_event_unix_ms", optional_time(newest_terminal)},
                    {"payloads_returned", false}}},
      {"inbox",
       json::Object{{"file", mesh::kInboxFileName},
                    {"receipt_count", receipts.size()},
                    {"request_executed_count", executed},
                    {"response_opened_count", opened},
                    {"old_count", in_old},
                    {"over_limit_count", receipts.size() > settings->max_inbox ? receipts.size() - settings->max_inbox : 0},
                    {"retention_candidate_count", in_sel.selected.size()},
                    {"oldest_received_unix_ms", optional_time(oldest_received)},
                    {"newest_received_unix_ms", optional_time(newest_received)},
                    {"payloads_returned", false}}},
      {"peer_breakdown", breakdown ? mesh::retention_peer_breakdown(entries, receipts) : Value(json::Array{})},
      {"receipt_contract", std::move(contract)},
  });
}

Result<Value, std::string> mesh_peer_rpc_receipt_retention_sweep_payload(const std::filesystem::path& store_dir,
                                                                        const Value& arguments) {
  // Approval is required before anything else, dry runs included.
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_peer_rpc_receipt_retention_sweep"); !approved) {
    return err(std::move(approved).error());
  }
  auto settings = retention_settings(arguments);
  if (!settings) return err(std::move(settings).error());
  // Without dry_run a call deletes, since the default is false.
  const bool dry_run = bool_or(arguments, "dry_run", false);
  const u128 now = unix_ms_now();
  const u128 cutoff = mesh::retention_cutoff(now, settings->window_ms);

  // The lock is taken only for a real sweep and lives in this optional until the function returns,
  // so it covers the read, the selection and both saves. A dry run reads without it.
  std::optional<StoreLock> lock;
  if (!dry_run) {
    auto taken = lock_store(store_dir);
    // Only the error's text is returned.
    if (!taken) return err(taken.error().text);
    lock.emplace(std::move(*taken));
  }
  // Both files are read and decoded before either is written, so a file
  // that cannot be read leaves the other one as it was.
  auto loaded = load_both(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  auto& entries = loaded->outbox.entries;
  auto& receipts = loaded->inbox.receipts;
  // A mark set back holds its entry one lease from this sweep. A dry run
  // leaves it as it is: it holds the entry all the same.
  if (!dry_run) mesh::restamp_outbox_marks_set_back(entries, now);
  // Counting and selection use the same calls as the plan, but after the restamp and with the
  // sweep's own now and cutoff.
  const std::uint64_t active = active_count(entries, now);
  const std::uint64_t allowance = mesh::outbox_keep_limit(entries, now, settings->max_outbox);
  const mesh::RetentionSelection out_sel = mesh::select_outbox_retention(entries, now, cutoff, allowance);
  const mesh::RetentionSelection in_sel = mesh::select_inbox_retention(receipts, cutoff, settings->max_inbox);
  // The before-counts are taken before removal. The removed-counts come from the selections, so a
  // dry run reports what a real sweep would remove.
  const std::uint64_t out_before = entries.size();
  const std::uint64_t in_before = receipts.size();

  if (!dry_run) {
    // Removal edits the loaded snapshots in place; those snapshots are what the text checks and
    // saves below use.
    mesh::remove_selected_outbox_entries(entries, out_sel);
    mesh::remove_selected_inbox_receipts(receipts, in_sel);
    // Both texts are made before the first write: a record that cannot be
    // written fails the sweep before the outbox is rewritten.
    if (auto text = mesh::mesh_peer_rpc_outbox_file_text(loaded->outbox); !text) return err(std::move(text).error());
    if (auto text = mesh::mesh_peer_rpc_inbox_file_text(loaded->inbox); !text) return err(std::move(text).error());
    // The outbox is saved before the inbox. If the inbox save then fails, the error is returned
    // after the outbox file has already been rewritten.
    if (auto saved = mesh::save_mesh_peer_rpc_outbox(store_dir, std::move(loaded->outbox)); !saved) {
      return err(std::move(saved).error());
    }
    if (auto saved = mesh::save_mesh_peer_rpc_inbox(store_dir, std::move(loaded->inbox)); !saved) {
      return err(std::move(saved).error());
    }
  }
  // These equal the selection sizes in both modes, so they hold whether or not deletion ran.
  const std::uint64_t out_removed = out_sel.selected.size();
  const std::uint64_t in_removed = in_sel.selected.size();
  Value contract = json::Object{
      {"retention_sweep_resource", kSweepResource},
      {"requires_exact_metadata_cleanup_approval", true},
      {"deletes_local_receipt_metadata_only", true},
  };
  add_false_flags(contract);
  // The retained counts fall back to 0 rather than wrapping if a selection were larger than its
  // file. deletion_performed is simply the opposite of dry_run.
  return Value(json::Object{
      {"mode", "local_mesh_peer_rpc_receipt_retention_sweep"},
      {"sweep",
       json::Object{{"dry_run", dry_run},
                    {"user_approved", true},
                    {"deletion_performed", !dry_run},
                    {"planner_only", false},
                    {"network_io_performed", false},
                    {"remote_state_changed", false},
                    {"memory_content_deleted", false},
                    {"active_unexpired_outbox_handoffs_preserved", true},
                    {"active_outbox_preserved_count", active}}},
      {"retention_policy",
       json::Object{{"retention_window_ms", settings->window_ms},
                    {"cutoff_unix_ms", mesh::unix_ms_value(cutoff)},
                    {"max_outbox_entries", settings->max_outbox},
                    {"max_inbox_receipts", settings->max_inbox},
                    {"terminal_outbox_allowance_after_active_handoffs", allowance}}},
      {"outbox",
       json::Object{{"file", mesh::kOutboxFileName},
                    {"before_count", out_before},
                    {"removed_count", out_removed},
                    {"retained_count", out_before > out_removed ? out_before - out_removed : 0},
                    {"removed_old_count", out_sel.old_count},
                    {"removed_over_limit_count", out_sel.over_limit_count},
                    {"active_queued_preserved_count", active},
                    {"payloads_returned", false}}},
      {"inbox",
       json::Object{{"file", mesh::kInboxFileName},
                    {"before_count", in_before},
                    {"removed_count", in_removed},
                    {"retained_count", in_before > in_removed ? in_before - in_removed : 0},
                    {"removed_old_count", in_sel.old_count},
                    {"removed_over_limit_count", in_sel.over_limit_count},
                    {"payloads_returned", false}}},
      {"sweep_contract", std::move(contract)},
  });
}

}  // namespace qv
