/*
 * Serves the read-only inbox receipt view, the retention plan and sweep over the outbox entries
 * and inbox receipts, the worker plan that turns queued outbox entries into an ordered action list
 * and a wake schedule, and the worker pass that carries part of that plan out. Every tool works on
 * the outbox and inbox files under store_dir; only the sweep takes the store lock itself, and only
 * when it is not a dry run. The tools call each other: the worker plan runs the retention plan,
 * and the worker pass calls the outbox dispatch tool once per picked entry, then optionally the
 * sweep, then the outbox status and a fresh worker plan. Each of those calls reads the files
 * again, so a later step sees what an earlier one wrote. Shared argument parsing (text filters,
 * retention settings, wait bounds) lives in helpers, so the same keys are checked the same way in
 * every tool.
 */
#include "mcp/mesh_tools/peer_rpc_worker.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/store/store_lock.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/mesh_tools/peer_rpc_outbox.h"
#include "mesh/peer_rpc_inbox.h"
#include "mesh/peer_rpc_queue.h"
#include "mesh/peer_rpc_queue_rules.h"

namespace qv {

namespace {

using json::Value;
using namespace mesh_tools;
using mesh::MeshPeerRpcInboxReceipt;
using mesh::MeshPeerRpcOutboxEntry;

// The same resource string is reported by the plan, the sweep, the worker plan's actions and
// scheduler, and the worker pass contract, so a caller can match the sweep across all of these
// outputs.
constexpr const char* kSweepResource = "quorvalent://mesh/worker-retention-sweep";

// Returns the argument with surrounding white space trimmed, or nothing when the key is missing or
// the trimmed text is empty. Example: "  request " becomes "request", and "   " counts as absent,
// so no filter is applied rather than a filter on empty text.
std::optional<std::string> filter_text(const Value& arguments, std::string_view key) {
  const auto raw = optional_string(arguments, key);
  if (!raw) return std::nullopt;
  std::string t(trim_white_space(*raw));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Inbox receipts

Result<Value, std::string> mesh_peer_rpc_inbox_receipts_payload(const std::filesystem::path& store_dir,
                                                                const Value& arguments) {
  // Each filter left unset by a missing or blank argument does not restrict the selected rows.
  mesh::InboxReceiptFilters filters;
  filters.peer_device_id = filter_text(arguments, "peer_device_id");
  // The limit counts UTF-8 characters, not bytes, so 128 multi-byte characters pass even though
  // their byte length is larger.
  if (filters.peer_device_id && utf8_char_count(*filters.peer_device_id) > 128) {
    return err(std::string("peer_device_id must be at most 128 characters"));
  }
  filters.direction = filter_text(arguments, "direction");
  // Only the exact lowercase words are accepted after trimming; "Request" is rejected with an
  // error rather than ignored.
  if (filters.direction && *filters.direction != "request" && *filters.direction != "response") {
    return err(std::string("direction must be request or response"));
  }
  filters.status = filter_text(arguments, "status");
  if (filters.status && *filters.status != "request_executed" && *filters.status != "response_opened") {
    return err(std::string("status must be request_executed or response_opened"));
  }
  // since_unix_ms is copied into the filters only when given; otherwise the filter keeps its
  // default from InboxReceiptFilters.
  const std::optional<std::uint64_t> since = optional_usize(arguments, "since_unix_ms");
  if (since) filters.since_unix_ms = *since;
  // The limit defaults to 50 and is clamped, never rejected: 0 becomes 1 and 1000 becomes 200.
  const std::uint64_t limit = std::clamp<std::uint64_t>(optional_usize(arguments, "limit").value_or(50), 1, 200);

  // No store lock is taken; this view only reads the inbox file.
  auto loaded = mesh::load_mesh_peer_rpc_inbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  // Rows are produced by the public-payload function, so each receipt is reported through that
  // projection rather than copied whole.
  std::vector<Value> rows =
      mesh::select_inbox_receipt_rows(loaded->receipts, filters, mesh::mesh_peer_rpc_inbox_receipt_public_payload);
  // Truncation happens after filtering, so receipt_count reports the rows returned, at most limit,
  // not the total number of matches.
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
  doc["receipts"] = std::move(receipts);
  return doc;
}


// ---------------------------------------------------------------------------
// Receipt retention

namespace {

// Defaults used when an argument is missing: a window of 604800000 ms (7 × 24 × 3600 × 1000, seven
// days) and 500 kept outbox entries and inbox receipts.
struct RetentionSettings {
  std::uint64_t window_ms = 604800000;
  std::uint64_t max_outbox = 500;
  std::uint64_t max_inbox = 500;
};

// The window is checked strictly: outside 60000 to 31536000000 ms (one minute to 365 days) the
// call fails. The two counts are clamped silently into 1..5000, so max_outbox_entries 0 becomes 1
// and 9999 becomes 5000.
Result<RetentionSettings, std::string> retention_settings(const Value& arguments) {
  RetentionSettings s;
  if (const auto w = optional_usize(arguments, "retention_window_ms")) {
    if (*w < 60000 || *w > 31536000000ULL) return err(std::string("retention_window_ms must be between 60000 and 31536000000"));
    s.window_ms = *w;
  }
  if (const auto n = optional_usize(arguments, "max_outbox_entries")) s.max_outbox = std::clamp<std::uint64_t>(*n, 1, 5000);
  if (const auto n = optional_usize(arguments, "max_inbox_receipts")) s.max_inbox = std::clamp<std::uint64_t>(*n, 1, 5000);
  return s;
}

// Counts the entries that outbox_live_queued accepts at now; the plan and the sweep report this as
// the active handoffs they preserve.
std::uint64_t active_count(const std::vector<MeshPeerRpcOutboxEntry>& entries, u128 now) {
  return static_cast<std::uint64_t>(std::count_if(
      entries.begin(), entries.end(), [&](const MeshPeerRpcOutboxEntry& e) { return mesh::outbox_live_queued(e, now); }));
}

// Writes false under each of the thirteen listed keys, overwriting any value already there, so
// every contract built with it carries the same set of negative flags.
void add_false_flags(Value& object) {
  for (const char* key : {"deletes_memory_records", "deletes_remote_state", "payloads_returned", "ciphertext_returned",
                          "plaintext_query_returned", "plaintext_result_returned", "evidence_content_returned",
                          "remote_result_imported", "copies_remote_memory_into_local_store", "raw_public_key_returned",
                          "private_key_material_returned", "shared_secret_returned", "memory_content_returned"}) {
    object[key] = false;
  }
}

// Both snapshots are kept together so the sweep can change both in memory and save them from one
// loaded state.
struct Loaded {
  mesh::MeshPeerRpcOutboxSnapshot outbox;
  mesh::MeshPeerRpcInboxSnapshot inbox;
};

// Reads the outbox first and returns its error without reading the inbox; an inbox failure
// discards the loaded outbox. No lock is taken here; the caller decides whether one is held.
Result<Loaded, std::string> load_both(const std::filesystem::path& store_dir) {
  auto outbox = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!outbox) return err(std::move(outbox).error());
  auto inbox = mesh::load_mesh_peer_rpc_inbox(store_dir);
  if (!inbox) return err(std::move(inbox).error());
  return Loaded{std::move(*outbox), std::move(*inbox)};
}

}  // namespace

// Read-only counterpart of the sweep: it takes no lock and writes nothing, but calls the same
// keep-limit and selection functions with the same inputs, so its candidate counts preview what a
// sweep with the same settings would select from the same files at the same moment.
Result<Value, std::string> mesh_peer_rpc_receipt_retention_plan_payload(const std::filesystem::path& store_dir,
                                                                       const Value& arguments) {
  auto settings = retention_settings(arguments);
  if (!settings) return err(std::move(settings).error());
  // The per-peer breakdown is on unless the caller passes false; the worker plan turns it off.
  const bool breakdown = bool_or(arguments, "include_peer_breakdown", true);
  const u128 now = unix_ms_now();
  const u128 cutoff = mesh::retention_cutoff(now, settings->window_ms);
  auto loaded = load_both(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  const auto& entries = loaded->outbox.entries;
  const auto& receipts = loaded->inbox.receipts;

  // The allowance is what outbox_keep_limit leaves for terminal entries given the live ones and
  // max_outbox; it is passed on to the outbox selection.
  const std::uint64_t active = active_count(entries, now);
  const std::uint64_t allowance = mesh::outbox_keep_limit(entries, now, settings->max_outbox);
  const mesh::RetentionSelection out_sel = mesh::select_outbox_retention(entries, now, cutoff, allowance);
  const mesh::RetentionSelection in_sel = mesh::select_inbox_retention(receipts, cutoff, settings->max_inbox);

  // Expired, dispatched and blocked are counted over every entry; after that, any entry
  // outbox_live_queued rejects counts as terminal, so one entry can add to expired and to terminal
  // in the same pass.
  std::uint64_t terminal = 0, expired = 0, dispatched = 0, blocked = 0, out_old = 0;
  std::optional<u128> oldest_terminal, newest_terminal;
  for (const MeshPeerRpcOutboxEntry& e : entries) {
    if (mesh::outbox_expired(e, now)) ++expired;
    if (e.status == mesh::kStatusDispatched) ++dispatched;
    if (e.status == mesh::kStatusBlocked) ++blocked;
    if (mesh::outbox_live_queued(e, now)) continue;
    ++terminal;
    const u128 t = mesh::outbox_event_time(e);
    // Old means strictly before the cutoff; an event exactly at the cutoff is not counted as old.
    if (t < cutoff) ++out_old;
    if (!oldest_terminal || t < *oldest_terminal) oldest_terminal = t;
    if (!newest_terminal || t > *newest_terminal) newest_terminal = t;
  }
  std::uint64_t executed = 0, opened = 0, in_old = 0;
  std::optional<u128> oldest_received, newest_received;
  // Receipts whose status is neither of the two known values still add to receipt_count and, if
  // old, to old_count, but to neither status counter.
  for (const MeshPeerRpcInboxReceipt& r : receipts) {
    if (r.status == "request_executed") ++executed;
    if (r.status == "response_opened") ++opened;
    const u128 t = r.received_at_unix_ms;
    if (t < cutoff) ++in_old;
    if (!oldest_received || t < *oldest_received) oldest_received = t;
    if (!newest_received || t > *newest_received) newest_received = t;
  }

  // The contract names the sweep's tool, route and helper so a caller can go from this plan to the
  // sweep; add_false_flags then adds the shared negative flags.
  Value contract = json::Object{
      {"retention_sweep_resource", kSweepResource},
      {"retention_sweep_tool", "quorvalent_mesh_peer_rpc_receipt_retention_sweep"},
      {"retention_sweep_http_route", "/mesh/peer-rpc/receipts/retention/sweep"},
      {"retention_sweep_cli_helper", "quorvalent mesh-peer-rpc-receipt-retention-sweep"},
      {"requires_exact_metadata_cleanup_approval", true},
      {"deletes_local_receipt_metadata_only", true},
  };
  add_false_flags(contract);
  // over_limit_count subtracts only when the count exceeds the limit, so 520 terminal entries with
  // an allowance of 500 give 20, while 480 give 0 instead of wrapping; queued_count and
  // active_queued_preserved_count both report the same active count.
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

// Approval is checked before any other argument is parsed or any file is touched, so an unapproved
// call fails without reading the store.
Result<Value, std::string> mesh_peer_rpc_receipt_retention_sweep_payload(const std::filesystem::path& store_dir,
                                                                        const Value& arguments) {
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_peer_rpc_receipt_retention_sweep"); !approved) {
    return err(std::move(approved).error());
  }
  auto settings = retention_settings(arguments);
  if (!settings) return err(std::move(settings).error());
  // A dry run takes no lock and writes nothing, yet still runs every selection and reports removed
  // counts, so its output shows what a real sweep would remove.
  const bool dry_run = bool_or(arguments, "dry_run", false);
  const u128 now = unix_ms_now();
  const u128 cutoff = mesh::retention_cutoff(now, settings->window_ms);

  // The lock lives in an optional that stays alive until the function returns, so for a real sweep
  // it spans the load, the selection and both saves.
  std::optional<StoreLock> lock;
  if (!dry_run) {
    auto taken = lock_store(store_dir);
    // A lock failure is reported through its text member, before any file is read.
    if (!taken) return err(taken.error().text);
    lock.emplace(std::move(*taken));
  }
  // Both files are read and decoded before either is written, so a file
  // that cannot be read leaves the other one as it was.
  auto loaded = load_both(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  auto& entries = loaded->outbox.entries;
  auto& receipts = loaded->inbox.receipts;
  // Active count, allowance and both selections are computed from the loaded data before anything
  // is removed, so the reported counts describe the state the selection was made from.
  const std::uint64_t active = active_count(entries, now);
  const std::uint64_t allowance = mesh::outbox_keep_limit(entries, now, settings->max_outbox);
  const mesh::RetentionSelection out_sel = mesh::select_outbox_retention(entries, now, cutoff, allowance);
  const mesh::RetentionSelection in_sel = mesh::select_inbox_retention(receipts, cutoff, settings->max_inbox);
  // Sizes before removal are kept here because the vectors shrink below.
  const std::uint64_t out_before = entries.size();
  const std::uint64_t in_before = receipts.size();

  if (!dry_run) {
    // Removal changes only the in-memory snapshots; nothing on disk changes until the saves.
    mesh::remove_selected_outbox_entries(entries, out_sel);
    mesh::remove_selected_inbox_receipts(receipts, in_sel);
    // Both texts are made before the first write: a record that cannot be
    // written fails the sweep before the outbox is rewritten.
    if (auto text = mesh::mesh_peer_rpc_outbox_file_text(loaded->outbox); !text) return err(std::move(text).error());
    if (auto text = mesh::mesh_peer_rpc_inbox_file_text(loaded->inbox); !text) return err(std::move(text).error());
    // The outbox is saved before the inbox, and each save failure returns its error at once.
    if (auto saved = mesh::save_mesh_peer_rpc_outbox(store_dir, std::move(loaded->outbox)); !saved) {
      return err(std::move(saved).error());
    }
    if (auto saved = mesh::save_mesh_peer_rpc_inbox(store_dir, std::move(loaded->inbox)); !saved) {
      return err(std::move(saved).error());
    }
  }
  // Removed counts come from the selections, so a dry run reports the same numbers a real sweep
  // would.
  const std::uint64_t out_removed = out_sel.selected.size();
  const std::uint64_t in_removed = in_sel.selected.size();
  Value contract = json::Object{
      {"retention_sweep_resource", kSweepResource},
      {"requires_exact_metadata_cleanup_approval", true},
      {"deletes_local_receipt_metadata_only", true},
  };
  add_false_flags(contract);
  // retained_count is floored at zero, and the sweep block always reports user_approved true
  // because an unapproved call never reaches this point.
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


// ---------------------------------------------------------------------------
// Worker plan and pass

namespace {

// One message shared by every shape of fingerprint failure, whether wrong length or a non-hex
// character.
constexpr const char* kFingerprintError =
    "expected_peer_public_key_fingerprint must be a 64-character SHA-256 hex string";

// A filter left unset matches every entry; a set filter must equal the entry's field exactly, and
// the fingerprint is compared after the argument is lowercased, with the stored fingerprint
// compared as it is.
struct WorkerFilters {
  std::optional<std::string> peer_device_id;
  std::optional<std::string> direction;
  std::optional<std::string> fingerprint;

  bool matches(const MeshPeerRpcOutboxEntry& e) const {
    return (!peer_device_id || e.peer_device_id == *peer_device_id) && (!direction || e.direction == *direction) &&
           (!fingerprint || e.peer_public_key_fingerprint == *fingerprint);
  }
  // These turn each filter back into JSON, both for echoing in results and for forwarding the same
  // filters when the worker pass asks for a fresh plan.
  Value peer() const { return json::optional_text(peer_device_id); }
  Value dir() const { return json::optional_text(direction); }
  Value fp() const { return json::optional_text(fingerprint); }
};

// Peer and direction are checked exactly as in the inbox receipt view. The fingerprint is
// lowercased before the check, so 64 uppercase hex digits pass and are stored lowercased, while 63
// digits or a single "g" fail with kFingerprintError.
Result<WorkerFilters, std::string> worker_filters(const Value& arguments) {
  WorkerFilters f;
  f.peer_device_id = filter_text(arguments, "peer_device_id");
  if (f.peer_device_id && utf8_char_count(*f.peer_device_id) > 128) {
    return err(std::string("peer_device_id must be at most 128 characters"));
  }
  f.direction = filter_text(arguments, "direction");
  if (f.direction && *f.direction != "request" && *f.direction != "response") {
    return err(std::string("direction must be request or response"));
  }
  if (auto raw = filter_text(arguments, "expected_peer_public_key_fingerprint")) {
    std::string lower = to_lower_ascii(*raw);
    const bool hex = lower.size() == 64 && std::all_of(lower.begin(), lower.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex) return err(std::string(kFingerprintError));
    f.fingerprint = std::move(lower);
  }
  return f;
}

// A missing value defaults to 60000 ms; a given value outside 1000..3600000 is an error naming the
// key, e.g. idle_poll_ms 500 gives "idle_poll_ms must be between 1000 and 3600000".
Result<std::uint64_t, std::string> bounded_ms(const Value& arguments, std::string_view key) {
  const auto v = optional_usize(arguments, key);
  if (!v) return std::uint64_t{60000};
  if (*v < 1000 || *v > 3600000) return err(std::string(key) + " must be between 1000 and 3600000");
  return *v;
}

// Compares against kU128Max - b, which cannot underflow, so a sum past the maximum is pinned to
// kU128Max instead of wrapping.
u128 saturating_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

// Reads doc[a][b] as an unsigned count; a missing level or a value that is not a u64 yields 0, so
// a reshaped subresult lowers counts instead of failing.
std::uint64_t member_count(const Value& doc, std::string_view a, std::string_view b) {
  const Value* outer = doc.find(a);
  const Value* inner = outer ? outer->find(b) : nullptr;
  return inner ? inner->as_u64().value_or(0) : 0;
}

// Only a boolean true counts; a missing key, false, or a non-boolean value all read as false.
bool member_true(const Value& doc, std::string_view key) {
  const Value* v = doc.find(key);
  return v && v->as_bool() == std::optional<bool>(true);
}

}  // namespace

// Read-only planner with no lock. Arguments are checked in order (filters, max_actions, retention
// settings, idle poll, retry wait) and the first failure is returned before the outbox is read.
Result<Value, std::string> mesh_peer_rpc_worker_plan_payload(const std::filesystem::path& store_dir,
                                                            const Value& arguments) {
  auto filters = worker_filters(arguments);
  if (!filters) return err(std::move(filters).error());
  // max_actions defaults to 20 and is clamped into 1..100, never rejected.
  const std::uint64_t max_actions = std::clamp<std::uint64_t>(optional_usize(arguments, "max_actions").value_or(20), 1, 100);
  const bool include_retention = bool_or(arguments, "include_retention_plan", true);
  auto settings = retention_settings(arguments);
  if (!settings) return err(std::move(settings).error());
  auto idle_poll = bounded_ms(arguments, "idle_poll_ms");
  if (!idle_poll) return err(std::move(idle_poll).error());
  auto max_wait = bounded_ms(arguments, "max_retry_wait_ms");
  if (!max_wait) return err(std::move(max_wait).error());

  const u128 now = unix_ms_now();
  // Only the outbox is read here; the inbox is read only by the retention plan below.
  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  const auto& entries = loaded->entries;

  std::vector<const MeshPeerRpcOutboxEntry*> ready, waiting;
  std::uint64_t active = 0, expired = 0, dispatched = 0, blocked = 0;
  std::optional<u128> earliest;
  // Entries that fail the filters are skipped entirely and appear in no count. Live queued entries
  // split into ready or waiting by their next attempt time; others count as blocked or dispatched
  // by status.
  for (const MeshPeerRpcOutboxEntry& e : entries) {
    if (!filters->matches(e)) continue;
    if (mesh::outbox_live_queued(e, now)) {
      ++active;
      const u128 next = mesh::outbox_next_attempt_at(e);
      (now >= next ? ready : waiting).push_back(&e);
      // earliest is set for every live queued entry, which the wake rule below relies on.
      if (!earliest || next < *earliest) earliest = next;
    } else if (e.status == mesh::kStatusBlocked) {
      ++blocked;
    } else if (e.status == mesh::kStatusDispatched) {
      ++dispatched;
    }
    // Expiry is tested on expires_at_unix_ms alone, independent of the branch above, so any
    // matching entry can add to expired as well as to one other count.
    if (e.expires_at_unix_ms <= now) ++expired;
  }
  // Action order below follows these sorts: ready entries first, then waiting ones.
  mesh::sort_ready_order(ready);
  mesh::sort_waiting_order(waiting);

  Value retention_plan(nullptr);
  std::uint64_t candidates = 0;
  if (include_retention) {
    // Settings were already validated above, so they are forwarded as resolved values with the
    // breakdown off; this subcall reads the clock and both files again.
    auto plan = mesh_peer_rpc_receipt_retention_plan_payload(
        store_dir, json::Object{{"retention_window_ms", settings->window_ms},
                                {"max_outbox_entries", settings->max_outbox},
                                {"max_inbox_receipts", settings->max_inbox},
                                {"include_peer_breakdown", false}});
    if (!plan) return err(std::move(plan).error());
    // Outbox and inbox candidates are added together; a missing count in the subresult adds 0.
    candidates = member_count(*plan, "outbox", "retention_candidate_count") +
                 member_count(*plan, "inbox", "retention_candidate_count");
    retention_plan = std::move(*plan);
  }

  json::Array actions;
  // The bounded pass action is pushed whenever anything is ready, without checking max_actions,
  // and its max_dispatches is capped at 25, the run-once upper clamp. Example: max_actions 1 with
  // 3 ready yields only this action, because the loop below sees the limit already reached.
  if (!ready.empty()) {
    actions.push_back(json::Object{
        {"action", "run_bounded_worker_pass"},
        {"tool", "quorvalent_mesh_peer_rpc_worker_run_once"},
        {"requires_user_approved", true},
        {"may_perform_network_io", true},
        {"requires_peer_bearer_token", "when_peer_daemon_requires_auth"},
        {"worker_run_http_route", "/mesh/peer-rpc/worker/run-once"},
        {"worker_run_cli_helper", "quorvalent mesh-peer-rpc-worker-run-once"},
        {"peer_device_id", filters->peer()},
        {"direction", filters->dir()},
        {"expected_peer_public_key_fingerprint", filters->fp()},
        {"max_dispatches", std::min<std::uint64_t>(ready.size(), 25)},
        {"ready_dispatch_count", ready.size()},
        {"include_plan_after", true},
        {"idle_poll_ms", *idle_poll},
        {"max_retry_wait_ms", *max_wait},
        {"run_retention_sweep", false},
        {"include_retention_plan_after", false},
        {"retention_sweep_resource", kSweepResource},
        {"post_run_retention_plan_argument", "include_retention_plan_after"},
        {"optional_retention_sweep_available", true},
        {"retention_sweep_argument", "run_retention_sweep"},
        {"requires_exact_metadata_cleanup_approval", true},
        {"include_retention_plan_after_does_not_approve_deletion", true},
        {"retention_window_ms", settings->window_ms},
        {"max_outbox_entries", settings->max_outbox},
        {"max_inbox_receipts", settings->max_inbox},
        {"retention_sweep_deletes_local_receipt_metadata_only", true},
        {"retention_sweep_deletes_memory_records", false},
        {"retention_sweep_deletes_remote_state", false},
        {"returns_scheduler_after", true},
        {"stores_peer_bearer_token", false},
        {"remote_result_imported", false},
        {"payload_returned", false},
    });
  }
  // The pass action above already counts toward max_actions, so with max_actions 20 and 30 ready
  // entries 19 dispatch_once actions follow.
  for (const MeshPeerRpcOutboxEntry* e : ready) {
    if (actions.size() >= max_actions) break;
    actions.push_back(json::Object{
        {"action", "dispatch_once"},
        {"tool", "quorvalent_mesh_peer_rpc_outbox_dispatch_once"},
        {"requires_user_approved", true},
        {"requires_peer_bearer_token", true},
        {"dispatch_http_route", "/mesh/peer-rpc/outbox/dispatch-once"},
        {"dispatch_cli_helper", "quorvalent mesh-peer-rpc-outbox-dispatch-once"},
        {"entry_id", e->id},
        {"peer_device_id", e->peer_device_id},
        {"direction", e->direction},
        {"expected_peer_public_key_fingerprint", e->peer_public_key_fingerprint},
        {"public_key_fingerprint_algorithm", "sha256"},
        {"route_path", e->route_path},
        {"argument_key", e->argument_key},
        {"cli_helper", e->cli_helper},
        {"peer_handoff_cli_helper", e->cli_helper},
        {"envelope_hash", e->envelope_hash},
        {"ciphertext_hash", e->ciphertext_hash},
        {"dispatch_ready", true},
        {"payload_returned", false},
    });
  }
  // Waiting entries get only the slots ready entries left, so they appear only when fewer ready
  // actions than the limit were added.
  for (const MeshPeerRpcOutboxEntry* e : waiting) {
    if (actions.size() >= max_actions) break;
    // retry_wait_ms is floored at 0, so a next attempt already past never yields a negative or
    // wrapped wait.
    const u128 next = mesh::outbox_next_attempt_at(*e);
    actions.push_back(json::Object{
        {"action", "wait_retry_backoff"},
        {"tool", "quorvalent_mesh_peer_rpc_outbox_dispatch_once"},
        {"requires_user_approved", true},
        {"entry_id", e->id},
        {"peer_device_id", e->peer_device_id},
        {"direction", e->direction},
        {"next_dispatch_after_unix_ms", mesh::unix_ms_value(next)},
        {"retry_wait_ms", mesh::unix_ms_value(next > now ? next - now : 0)},
        {"attempt_count", e->attempt_count},
        {"dispatch_ready", false},
        {"payload_returned", false},
    });
  }
  // The sweep action is added only if a slot remains; a full list of ready or waiting actions
  // leaves it out even with candidates.
  if (candidates > 0 && actions.size() < max_actions) {
    actions.push_back(json::Object{
        {"action", "sweep_receipt_metadata"},
        {"tool", "quorvalent_mesh_peer_rpc_receipt_retention_sweep"},
        {"requires_user_approved", true},
        {"retention_sweep_resource", kSweepResource},
        {"sweep_http_route", "/mesh/peer-rpc/receipts/retention/sweep"},
        {"sweep_cli_helper", "quorvalent mesh-peer-rpc-receipt-retention-sweep"},
        {"worker_run_once_alternate_tool", "quorvalent_mesh_peer_rpc_worker_run_once"},
        {"worker_run_once_argument", "run_retention_sweep"},
        {"requires_exact_metadata_cleanup_approval", true},
        {"retention_candidate_count", candidates},
        {"retention_window_ms", settings->window_ms},
        {"max_outbox_entries", settings->max_outbox},
        {"max_inbox_receipts", settings->max_inbox},
        {"preserves_active_unexpired_outbox_handoffs", true},
        {"deletes_local_receipt_metadata_only", true},
        {"deletes_memory_records", false},
        {"deletes_remote_state", false},
        {"network_io_performed", false},
        {"payload_returned", false},
    });
  }

  // Wake rule: ready work first, then retention pressure, then the earliest
  // backoff (capped), else the idle poll.
  const char* next_action = "idle";
  const char* reason = "idle_poll";
  u128 delay = *idle_poll;
  bool capped = false;
  // Ready work and retention pressure both wake at once; the backoff branch is reached only when
  // every live entry is waiting.
  if (!ready.empty()) {
    next_action = "dispatch_ready";
    reason = "ready_dispatch";
    delay = 0;
  } else if (candidates > 0) {
    next_action = "sweep_receipt_metadata";
    reason = "receipt_retention_pressure";
    delay = 0;
  } else if (active > 0) {
    const u128 wait = *earliest > now ? *earliest - now : 0;
    next_action = "wait_retry_backoff";
    capped = wait > *max_wait;
    reason = capped ? "retry_backoff_capped" : "retry_backoff";
    delay = capped ? u128{*max_wait} : wait;
  }

  // The wake time adds the delay with saturation; max_dispatches_per_pass reports max_actions, the
  // bound this plan was built with.
  Value scheduler = json::Object{
      {"recommended_next_action", next_action},
      {"next_wake_reason", reason},
      {"next_wake_delay_ms", mesh::unix_ms_value(delay)},
      {"next_wake_after_unix_ms", mesh::unix_ms_value(saturating_add(now, delay))},
      {"next_wake_capped", capped},
      {"idle_poll_suggestion_ms", *idle_poll},
      {"max_retry_wait_ms", *max_wait},
      {"ready_dispatch_count", ready.size()},
      {"waiting_retry_count", waiting.size()},
      {"retention_candidate_count", candidates},
      {"max_dispatches_per_pass", max_actions},
      {"worker_plan_tool", "quorvalent_mesh_peer_rpc_worker_plan"},
      {"worker_plan_http_route", "/mesh/peer-rpc/worker/plan"},
      {"worker_plan_cli_helper", "quorvalent mesh-peer-rpc-worker-plan"},
      {"worker_run_tool", "quorvalent_mesh_peer_rpc_worker_run_once"},
      {"worker_run_http_route", "/mesh/peer-rpc/worker/run-once"},
      {"worker_run_cli_helper", "quorvalent mesh-peer-rpc-worker-run-once"},
      {"outbox_dispatch_tool", "quorvalent_mesh_peer_rpc_outbox_dispatch_once"},
      {"outbox_dispatch_http_route", "/mesh/peer-rpc/outbox/dispatch-once"},
      {"outbox_dispatch_cli_helper", "quorvalent mesh-peer-rpc-outbox-dispatch-once"},
      {"receipt_retention_sweep_tool", "quorvalent_mesh_peer_rpc_receipt_retention_sweep"},
      {"receipt_retention_sweep_resource", kSweepResource},
      {"receipt_retention_sweep_http_route", "/mesh/peer-rpc/receipts/retention/sweep"},
      {"receipt_retention_sweep_cli_helper", "quorvalent mesh-peer-rpc-receipt-retention-sweep"},
      {"retention_sweep_argument", "run_retention_sweep"},
      {"post_run_retention_plan_argument", "include_retention_plan_after"},
      {"default_run_retention_sweep", false},
      {"requires_exact_metadata_cleanup_approval", true},
      {"include_retention_plan_after_does_not_approve_deletion", true},
      {"retention_sweep_deletes_local_receipt_metadata_only", true},
      {"retention_sweep_deletes_memory_records", false},
      {"retention_sweep_deletes_remote_state", false},
      {"network_io_performed", false},
      {"payloads_returned", false},
  };
  // This contract is built by its own loop and leaves out the two deletes_* keys that
  // add_false_flags would add.
  Value contract = json::Object{{"planner_only", true}};
  for (const char* key : {"payloads_returned", "ciphertext_returned", "plaintext_query_returned",
                          "plaintext_result_returned", "evidence_content_returned", "remote_result_imported",
                          "copies_remote_memory_into_local_store", "raw_public_key_returned",
                          "private_key_material_returned", "shared_secret_returned", "memory_content_returned"}) {
    contract[key] = false;
  }
  Value doc = json::Object{
      {"mode", "local_mesh_peer_rpc_worker_plan"},
      {"now_unix_ms", mesh::unix_ms_value(now)},
      {"filters",
       json::Object{{"peer_device_id", filters->peer()},
                    {"direction", filters->dir()},
                    {"expected_peer_public_key_fingerprint", filters->fp()},
                    {"max_actions", max_actions},
                    {"include_retention_plan", include_retention},
                    {"idle_poll_ms", *idle_poll},
                    {"max_retry_wait_ms", *max_wait}}},
      {"worker",
       json::Object{{"network_io_performed", false},
                    {"dispatch_performed", false},
                    {"sweep_performed", false},
                    {"remote_query_executed", false},
                    {"remote_result_imported", false},
                    {"outbox_entry_count", entries.size()},
                    {"active_queued_count", active},
                    {"ready_dispatch_count", ready.size()},
                    {"waiting_retry_count", waiting.size()},
                    {"expired_count", expired},
                    {"dispatched_count", dispatched},
                    {"blocked_count", blocked},
                    {"next_dispatch_after_unix_ms", optional_time(earliest)},
                    {"retention_candidate_count", candidates}}},
      {"scheduler", std::move(scheduler)},
      {"worker_contract", std::move(contract)},
  };
  // retention_plan stays null when include_retention_plan was false.
  doc["actions"] = std::move(actions);
  doc["retention_plan"] = std::move(retention_plan);
  return doc;
}

// Approval is checked before anything else, then every argument is validated before the outbox is
// read or any dispatch starts.
Result<Value, std::string> mesh_peer_rpc_worker_run_once_payload(const std::filesystem::path& store_dir,
                                                                const Value& arguments) {
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_peer_rpc_worker_run_once"); !approved) {
    return err(std::move(approved).error());
  }
  auto filters = worker_filters(arguments);
  if (!filters) return err(std::move(filters).error());
  // max_dispatches defaults to 1 and is clamped into 1..25; timeout_ms defaults to 10000 and is
  // clamped into 1..60000, then passed unchanged to each dispatch.
  const std::uint64_t max_dispatches =
      std::clamp<std::uint64_t>(optional_usize(arguments, "max_dispatches").value_or(1), 1, 25);
  const std::uint64_t timeout_ms = std::clamp<std::uint64_t>(optional_usize(arguments, "timeout_ms").value_or(10000), 1, 60000);
  const bool ignore_backoff = bool_or(arguments, "ignore_retry_backoff", false);
  const bool include_plan_after = bool_or(arguments, "include_plan_after", true);
  const bool include_retention_after = bool_or(arguments, "include_retention_plan_after", false);
  const bool run_sweep = bool_or(arguments, "run_retention_sweep", false);
  auto settings = retention_settings(arguments);
  if (!settings) return err(std::move(settings).error());
  auto idle_poll = bounded_ms(arguments, "idle_poll_ms");
  if (!idle_poll) return err(std::move(idle_poll).error());
  auto max_wait = bounded_ms(arguments, "max_retry_wait_ms");
  if (!max_wait) return err(std::move(max_wait).error());
  // The token is trimmed like any filter, so a blank token counts as absent and triggers no peer
  // check.
  const std::optional<std::string> token = filter_text(arguments, "peer_bearer_token");
  // Only a token given to this call needs a peer filter; without one the
  // dispatch step uses the environment's, as it does when called alone.
  if (token && !filters->peer_device_id) {
    return err(std::string("peer_device_id is required when peer_bearer_token is supplied"));
  }

  // This read only chooses what to dispatch; each dispatch_once call loads the store again and,
  // per its declaration, holds the store lock for its own pass.
  const u128 now = unix_ms_now();
  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  std::vector<const MeshPeerRpcOutboxEntry*> due;
  for (const MeshPeerRpcOutboxEntry& e : loaded->entries) {
    // An entry another pass has in flight is not due, whatever its backoff.
    if (!mesh::outbox_live_queued(e, now) || mesh::outbox_in_flight(e, now)) continue;
    // ignore_retry_backoff skips only the due check; an entry that is not live, or is in flight,
    // is still left out.
    if (!ignore_backoff && !mesh::outbox_due(e, now)) continue;
    if (!filters->matches(e)) continue;
    due.push_back(&e);
  }
  mesh::sort_ready_order(due);
  // dispatch_picks decides which of the sorted due entries are taken, at most max_dispatches.
  const std::vector<mesh::DispatchPick> picks = mesh::dispatch_picks(due, max_dispatches);

  json::Array dispatches;
  std::uint64_t dispatched = 0, failed = 0, blocked = 0, responses = 0;
  bool network = false;
  for (const mesh::DispatchPick& pick : picks) {
    // Each pick becomes a dispatch_once call with this call's approval carried as user_approved
    // true; the fingerprint comes from the pick, and the token is added only when one was given.
    Value call = json::Object{{"entry_id", pick.id},
                              {"peer_device_id", pick.peer_device_id},
                              {"direction", pick.direction},
                              {"expected_peer_public_key_fingerprint", pick.peer_public_key_fingerprint},
                              {"timeout_ms", timeout_ms},
                              {"ignore_retry_backoff", ignore_backoff},
                              {"user_approved", true}};
    if (token) call["peer_bearer_token"] = *token;
    // A dispatch error ends the whole pass; results already collected are not returned, and the
    // sweep, status and plan-after steps are skipped.
    auto result = mesh_peer_rpc_outbox_dispatch_once_payload(store_dir, call);
    if (!result) return err(std::move(result).error());
    const Value* contract = result->find("handoff_contract");
    // Network use is counted if either the result itself or its handoff_contract reports it.
    if (member_true(*result, "network_io_performed") || (contract && member_true(*contract, "network_io_performed"))) {
      network = true;
    }
    // A result marked dispatched or blocked counts as such; one with none of the three markers
    // counts as failed, while a no_queued_match result adds to none of them but is still an
    // attempt.
    if (member_true(*result, "dispatched")) {
      ++dispatched;
    } else if (member_true(*result, "blocked")) {
      ++blocked;
    } else if (!member_true(*result, "no_queued_match")) {
      ++failed;
    }
    // Only responses whose returned member is true are counted; the response itself stays inside
    // the dispatch result.
    if (const Value* response = result->find("encrypted_peer_response"); response && member_true(*response, "returned")) {
      ++responses;
    }
    dispatches.push_back(std::move(*result));
  }

  // The placeholder is reported when no sweep runs, so retention_sweep is always filled.
  Value sweep = mesh::retention_sweep_placeholder();
  std::uint64_t removed_outbox = 0, removed_inbox = 0;
  // The sweep runs after the dispatches so it sees their recorded outcomes; it is called with
  // user_approved true and no dry_run, so it deletes.
  if (run_sweep) {
    auto swept = mesh_peer_rpc_receipt_retention_sweep_payload(
        store_dir, json::Object{{"retention_window_ms", settings->window_ms},
                                {"max_outbox_entries", settings->max_outbox},
                                {"max_inbox_receipts", settings->max_inbox},
                                {"user_approved", true}});
    if (!swept) return err(std::move(swept).error());
    removed_outbox = member_count(*swept, "outbox", "removed_count");
    removed_inbox = member_count(*swept, "inbox", "removed_count");
    sweep = std::move(*swept);
  }
  // Status is read after dispatches and sweep; only its outbox member is kept, or null when
  // missing.
  auto status = mesh_peer_rpc_outbox_status_payload(store_dir);
  if (!status) return err(std::move(status).error());
  const Value* outbox_member = status->find("outbox");
  Value outbox = outbox_member ? *outbox_member : Value(nullptr);

  Value plan_after(nullptr);
  // Default scheduler reported when no plan is built afterwards.
  Value scheduler_after = json::Object{{"included", false},
                                       {"next_wake_after_unix_ms", nullptr},
                                       {"next_wake_delay_ms", nullptr},
                                       {"next_wake_reason", "plan_after_disabled"},
                                       {"network_io_performed", false},
                                       {"payloads_returned", false}};
  if (include_plan_after) {
    // The fresh plan uses this pass's filters and wait bounds, with max_actions set to
    // max_dispatches (1..25, inside the plan's 1..100), and includes a retention plan only when
    // include_retention_plan_after is true.
    auto plan = mesh_peer_rpc_worker_plan_payload(
        store_dir, json::Object{{"peer_device_id", filters->peer()},
                                {"direction", filters->dir()},
                                {"expected_peer_public_key_fingerprint", filters->fp()},
                                {"max_actions", max_dispatches},
                                {"include_retention_plan", include_retention_after},
                                {"idle_poll_ms", *idle_poll},
                                {"max_retry_wait_ms", *max_wait}});
    if (!plan) return err(std::move(plan).error());
    const Value* scheduler = plan->find("scheduler");
    // Only the scheduler part is copied out; the whole plan is reported separately as plan_after.
    scheduler_after = scheduler ? *scheduler : Value(nullptr);
    plan_after = std::move(*plan);
  }

  // Every pick either appends one result or ends the call with an error, so in a returned document
  // the attempt count always equals the selected count.
  const std::uint64_t attempts = dispatches.size();
  Value doc = json::Object{
      {"mode", "local_mesh_peer_rpc_worker_run_once"},
      {"worker",
       json::Object{{"user_approved", true},
                    {"max_dispatches", max_dispatches},
                    {"selected_dispatch_count", picks.size()},
                    {"dispatch_attempt_count", attempts},
                    {"dispatched_count", dispatched},
                    {"failed_count", failed},
                    {"blocked_count", blocked},
                    {"encrypted_peer_response_count", responses},
                    {"network_io_performed", network},
                    {"retention_sweep_performed", run_sweep},
                    {"retention_sweep_removed_outbox_count", removed_outbox},
                    {"retention_sweep_removed_inbox_count", removed_inbox},
                    {"remote_query_executed_from_caller_plaintext", false},
                    {"remote_result_imported", false}}},
      {"filters",
       json::Object{{"peer_device_id", filters->peer()},
                    {"direction", filters->dir()},
                    {"expected_peer_public_key_fingerprint", filters->fp()},
                    {"ignore_retry_backoff", ignore_backoff},
                    {"include_plan_after", include_plan_after},
                    {"include_retention_plan_after", include_retention_after},
                    {"run_retention_sweep", run_sweep},
                    {"retention_window_ms", settings->window_ms},
                    {"max_outbox_entries", settings->max_outbox},
                    {"max_inbox_receipts", settings->max_inbox},
                    {"idle_poll_ms", *idle_poll},
                    {"max_retry_wait_ms", *max_wait}}},
      {"worker_contract",
       json::Object{{"stores_peer_bearer_token", false},
                    {"returns_peer_bearer_token", false},
                    {"stored_handoff_payloads_returned", false},
                    {"encrypted_peer_response_envelopes_may_be_returned_for_request_handoffs", true},
                    {"plaintext_query_returned", false},
                    {"plaintext_result_returned", false},
                    {"evidence_content_returned", false},
                    {"remote_result_imported", false},
                    {"copies_remote_memory_into_local_store", false},
                    {"retention_sweep_resource", kSweepResource},
                    {"retention_sweep_argument", "run_retention_sweep"},
                    {"post_run_retention_plan_argument", "include_retention_plan_after"},
                    {"default_run_retention_sweep", false},
                    {"requires_exact_metadata_cleanup_approval", true},
                    {"include_retention_plan_after_does_not_approve_deletion", true},
                    {"retention_sweep_network_io_performed", false},
                    {"retention_sweep_deletes_local_receipt_metadata_only", true},
                    {"retention_sweep_deletes_memory_records", false},
                    {"retention_sweep_deletes_remote_state", false},
                    {"raw_public_key_returned", false},
                    {"private_key_material_returned", false},
                    {"shared_secret_returned", false},
                    {"memory_content_returned", false}}},
  };
  // Dispatch results, the sweep, the outbox status, the scheduler and the plan are added as their
  // own members after the summary blocks are built.
  doc["dispatches"] = std::move(dispatches);
  doc["retention_sweep"] = std::move(sweep);
  doc["outbox"] = std::move(outbox);
  doc["scheduler_after"] = std::move(scheduler_after);
  doc["plan_after"] = std::move(plan_after);
  return doc;
}

}  // namespace qv
