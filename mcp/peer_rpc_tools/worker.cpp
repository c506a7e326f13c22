/*
 * Plans and runs one bounded pass of a worker over the peer RPC outbox. The plan function loads
 * the outbox and applies the peer, direction and fingerprint filters. It splits live queued
 * entries into ready and waiting, optionally sums retention candidates from the receipt retention
 * plan, and returns a capped action list and a wake recommendation, with no dispatch, sweep or
 * network I/O. The run-once function requires approval, picks due entries and calls the
 * single-entry dispatch payload for each, then optionally sweeps, reads outbox status and reruns
 * the plan to report the scheduler after. Once any dispatch has done network I/O, later failures
 * are named in the answer instead of failing the call.
 */
#include "mcp/peer_rpc_tools/worker.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/u128.h"
#include "base/unicode.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/arguments.h"
#include "mcp/peer_rpc_tools/outbox.h"
#include "mcp/peer_rpc_tools/outbox_dispatch.h"
#include "mcp/peer_rpc_tools/receipt_retention.h"
#include "mesh/peer_rpc_queue.h"
#include "mesh/peer_rpc_queue_rules.h"

namespace qv {

namespace {

using json::Value;
using namespace mesh_tools;
using mesh::MeshPeerRpcOutboxEntry;

// Filters shared by plan and run-once: an unset field matches every entry and the set fields must
// all match, so direction="request" alone keeps every request entry of any peer or fingerprint.
struct WorkerFilters {
  std::optional<std::string> peer_device_id;
  std::optional<std::string> direction;
  std::optional<std::string> fingerprint;

  bool matches(const MeshPeerRpcOutboxEntry& e) const {
    return (!peer_device_id || e.peer_device_id == *peer_device_id) && (!direction || e.direction == *direction) &&
           (!fingerprint || e.peer_public_key_fingerprint == *fingerprint);
  }
  // These echo the filters into the output documents and into the nested calls through
  // json::optional_text, so an unset filter is passed on in the same form the arguments gave.
  Value peer() const { return json::optional_text(peer_device_id); }
  Value dir() const { return json::optional_text(direction); }
  Value fp() const { return json::optional_text(fingerprint); }
};

// Validates in a fixed order and returns the first failure: trimmed peer_device_id of at most 128
// characters, then trimmed direction limited to "request" or "response", then the fingerprint
// through expectation with Expect::Hex, whose error text is passed through unchanged.
Result<WorkerFilters, std::string> worker_filters(const Value& arguments) {
  WorkerFilters f;
  f.peer_device_id = trimmed_text_argument(arguments, "peer_device_id");
  // Counts with utf8_char_count rather than bytes, so an id of 128 multibyte characters still
  // passes.
  if (f.peer_device_id && utf8_char_count(*f.peer_device_id) > 128) {
    return err(std::string("peer_device_id must be at most 128 characters"));
  }
  f.direction = trimmed_text_argument(arguments, "direction");
  if (f.direction && *f.direction != "request" && *f.direction != "response") {
    return err(std::string("direction must be request or response"));
  }
  auto fingerprint = expectation(arguments, "expected_peer_public_key_fingerprint", Expect::Hex);
  if (!fingerprint) return err(std::move(fingerprint).error());
  f.fingerprint = std::move(*fingerprint);
  return f;
}

// An absent key gives 60000; a given value must lie in 1000..3600000 inclusive, so 500 fails with
// "idle_poll_ms must be between 1000 and 3600000" and 3600000 passes. The default itself is not
// range-checked but lies inside the range.
Result<std::uint64_t, std::string> bounded_ms(const Value& arguments, std::string_view key) {
  const auto v = optional_usize(arguments, key);
  if (!v) return std::uint64_t{60000};
  if (*v < 1000 || *v > 3600000) return err(std::string(key) + " must be between 1000 and 3600000");
  return *v;
}

// Reads doc[a][b] as an unsigned integer; a missing outer member, a missing inner member or a
// value that is not a u64 all give 0, so an absent section adds nothing to a sum.
std::uint64_t member_count(const Value& doc, std::string_view a, std::string_view b) {
  const Value* outer = doc.find(a);
  const Value* inner = outer ? outer->find(b) : nullptr;
  return inner ? inner->as_u64().value_or(0) : 0;
}

}  // namespace

// Read-only planner: every argument is validated before the outbox is loaded, and any validation,
// load or retention plan error fails the whole call.
Result<Value, std::string> mesh_peer_rpc_worker_plan_payload(const std::filesystem::path& store_dir,
                                                            const Value& arguments) {
  auto filters = worker_filters(arguments);
  if (!filters) return err(std::move(filters).error());
  // Defaults to 20 and is clamped into 1..100, so 0 becomes 1 and 500 becomes 100; this caps the
  // total number of actions of every kind.
  const std::uint64_t max_actions = std::clamp<std::uint64_t>(optional_usize(arguments, "max_actions").value_or(20), 1, 100);
  const bool include_retention = bool_or(arguments, "include_retention_plan", true);
  auto settings = retention_settings(arguments);
  if (!settings) return err(std::move(settings).error());
  auto idle_poll = bounded_ms(arguments, "idle_poll_ms");
  if (!idle_poll) return err(std::move(idle_poll).error());
  auto max_wait = bounded_ms(arguments, "max_retry_wait_ms");
  if (!max_wait) return err(std::move(max_wait).error());

  // A single timestamp drives every classification below, so ready, waiting, expired and the wake
  // delay agree within one call.
  const u128 now = unix_ms_now();
  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  const auto& entries = loaded->entries;

  // Pointers into loaded->entries, which stay valid because loaded lives until the function
  // returns.
  std::vector<const MeshPeerRpcOutboxEntry*> ready, waiting;
  std::uint64_t active = 0, expired = 0, dispatched = 0, blocked = 0;
  std::optional<u128> earliest;
  // Entries rejected by the filters are counted nowhere, not even as expired, while
  // outbox_entry_count later reports the unfiltered total.
  for (const MeshPeerRpcOutboxEntry& e : entries) {
    if (!filters->matches(e)) continue;
    if (mesh::outbox_live_queued(e, now)) {
      ++active;
      const u128 next = mesh::outbox_next_attempt_at(e, now);
      (now >= next ? ready : waiting).push_back(&e);
      // earliest covers every active entry, ready ones included, and is set whenever active is
      // above zero.
      if (!earliest || next < *earliest) earliest = next;
    } else if (e.status == mesh::kStatusBlocked) {
      ++blocked;
    } else if (e.status == mesh::kStatusDispatched) {
      ++dispatched;
    }
    // Checked apart from the status branches, so an expired blocked entry counts both as blocked
    // and as expired.
    if (e.expires_at_unix_ms <= now) ++expired;
  }
  mesh::sort_ready_order(ready);
  mesh::sort_waiting_order(waiting, now);

  Value retention_plan(nullptr);
  std::uint64_t candidates = 0;
  // Asked without the peer breakdown; only the outbox and inbox candidate counts are used here,
  // and the whole plan document is attached as retention_plan.
  if (include_retention) {
    auto plan = mesh_peer_rpc_receipt_retention_plan_payload(
        store_dir, json::Object{{"retention_window_ms", settings->window_ms},
                                {"max_outbox_entries", settings->max_outbox},
                                {"max_inbox_receipts", settings->max_inbox},
                                {"include_peer_breakdown", false}});
    if (!plan) return err(std::move(plan).error());
    candidates = member_count(*plan, "outbox", "retention_candidate_count") +
                 member_count(*plan, "inbox", "retention_candidate_count");
    retention_plan = std::move(*plan);
  }

  json::Array actions;
  // At most one summary action, placed first whenever anything is ready; its max_dispatches is
  // min(ready, 25), matching run-once's upper clamp. It counts toward max_actions, so with
  // max_actions=1 and ready entries it is the only action returned.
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
  // One dispatch_once per ready entry in sorted order until the cap: with max_actions 3 and 5
  // ready entries the list holds the summary plus 2 dispatch actions, and no wait or sweep action
  // fits.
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
  // Waiting entries get an action only when room is left after the ready ones, in the order set by
  // sort_waiting_order.
  for (const MeshPeerRpcOutboxEntry* e : waiting) {
    if (actions.size() >= max_actions) break;
    // Recomputed from the same now used for sorting; the wait is clamped at zero so an unsigned
    // subtraction cannot wrap.
    const u128 next = mesh::outbox_next_attempt_at(*e, now);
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
  // The sweep suggestion is appended last, so it is the first to be dropped when the cap is
  // reached.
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
  // Defaults stay as idle with the idle poll delay when nothing is ready, no candidates exist and
  // no entry is active.
  u128 delay = *idle_poll;
  bool capped = false;
  if (!ready.empty()) {
    next_action = "dispatch_ready";
    reason = "ready_dispatch";
    delay = 0;
  } else if (candidates > 0) {
    next_action = "sweep_receipt_metadata";
    reason = "receipt_retention_pressure";
    delay = 0;
  } else if (active > 0) {
    // Reached only with nothing ready, so every active entry is waiting and earliest holds the
    // soonest retry. With earliest 90000 ms away and max_retry_wait_ms 60000 the wake is capped:
    // delay 60000 and reason retry_backoff_capped.
    const u128 wait = *earliest > now ? *earliest - now : 0;
    next_action = "wait_retry_backoff";
    capped = wait > *max_wait;
    reason = capped ? "retry_backoff_capped" : "retry_backoff";
    delay = capped ? u128{*max_wait} : wait;
  }

  // Reports the effective values, so max_dispatches_per_pass is the clamped max_actions rather
  // than the raw argument.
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
  // Starts with planner_only true; the loop then adds each listed key as false.
  Value contract = json::Object{{"planner_only", true}};
  for (const char* key : {"payloads_returned", "ciphertext_returned", "plaintext_query_returned",
                          "plaintext_result_returned", "evidence_content_returned", "remote_result_imported",
                          "copies_remote_memory_into_local_store", "raw_public_key_returned",
                          "private_key_material_returned", "shared_secret_returned", "memory_content_returned"}) {
    contract[key] = false;
  }
  // The filters block echoes the effective settings after defaults and clamping, not the raw
  // arguments.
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
  // Set after construction; retention_plan stays null when include_retention_plan is false.
  doc["actions"] = std::move(actions);
  doc["retention_plan"] = std::move(retention_plan);
  return doc;
}

// Approval is checked before any other argument, so an unapproved call fails with that error even
// when other arguments are also invalid.
Result<Value, std::string> mesh_peer_rpc_worker_run_once_payload(const std::filesystem::path& store_dir,
                                                                const Value& arguments) {
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_peer_rpc_worker_run_once"); !approved) {
    return err(std::move(approved).error());
  }
  auto filters = worker_filters(arguments);
  if (!filters) return err(std::move(filters).error());
  // max_dispatches defaults to 1 within 1..25; timeout_ms defaults to 10000 within
  // 1..kOutboxLongestExchangeMs, and both are forwarded to the calls below.
  const std::uint64_t max_dispatches =
      std::clamp<std::uint64_t>(optional_usize(arguments, "max_dispatches").value_or(1), 1, 25);
  const std::uint64_t timeout_ms = std::clamp<std::uint64_t>(optional_usize(arguments, "timeout_ms").value_or(10000), 1,
                                                              mesh::kOutboxLongestExchangeMs);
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
  const std::optional<std::string> token = trimmed_text_argument(arguments, "peer_bearer_token");
  // Only a token given to this call needs a peer filter; without one the
  // dispatch step uses the environment's, as it does when called alone.
  if (token && !filters->peer_device_id) {
    // Checked before the outbox is loaded, so nothing is dispatched when this rule fails.
    return err(std::string("peer_device_id is required when peer_bearer_token is supplied"));
  }

  const u128 now = unix_ms_now();
  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  // Selection runs in order: live queued, not held in flight by another pass, due unless backoff
  // is ignored, then the filters. ignore_retry_backoff skips only the due check, never the
  // liveness or in-flight checks.
  std::vector<const MeshPeerRpcOutboxEntry*> due;
  for (const MeshPeerRpcOutboxEntry& e : loaded->entries) {
    // An entry another pass has in flight is not due, whatever its backoff;
    // one whose mark is set back is, so that its dispatch step stamps it.
    if (!mesh::outbox_live_queued(e, now)) continue;
    if (mesh::outbox_in_flight(e, now) && !mesh::outbox_mark_set_back(e, now)) continue;
    if (!ignore_backoff && !mesh::outbox_due(e, now)) continue;
    if (!filters->matches(e)) continue;
    due.push_back(&e);
  }
  mesh::sort_ready_order(due);
  // Picks come from the due list in ready order, with max_dispatches as the limit; each carries
  // the identity fields the dispatch call receives.
  const std::vector<mesh::DispatchPick> picks = mesh::dispatch_picks(due, max_dispatches);

  json::Array dispatches;
  std::uint64_t dispatched = 0, failed = 0, blocked = 0, responses = 0;
  bool network = false;
  // Set when a dispatch found the store locked for as long as its mark held:
  // every later step that needs the lock would fail the whole pass, and with
  // it the answers of the peers already posted to, so none is taken.
  bool store_stayed_locked = false;
  // The error of a dispatch that failed after an earlier one had posted: the
  // pass stops there and answers what the peers sent instead of the error.
  std::optional<std::string> dispatch_error;
  // Each pick becomes a separate dispatch call with user_approved set, since this pass already
  // required approval; a locked store seen by the previous pick ends the loop before the next
  // call.
  for (const mesh::DispatchPick& pick : picks) {
    if (store_stayed_locked) break;
    Value call = json::Object{{"entry_id", pick.id},
                              {"peer_device_id", pick.peer_device_id},
                              {"direction", pick.direction},
                              {"expected_peer_public_key_fingerprint", pick.peer_public_key_fingerprint},
                              {"timeout_ms", timeout_ms},
                              {"ignore_retry_backoff", ignore_backoff},
                              {"user_approved", true}};
    // Forwarded only when given to this call; otherwise the dispatch step handles the token on its
    // own.
    if (token) call["peer_bearer_token"] = *token;
    auto result = mesh_peer_rpc_outbox_dispatch_once_payload(store_dir, call);
    if (!result) {
      // A failure before any peer was posted to fails the whole call with that error. Later, the
      // error is kept as dispatch_stopped_error and the loop ends, so with the first pick posted
      // and the second failing, the first result is still returned.
      if (!network) return err(std::move(result).error());
      dispatch_error = std::move(result).error();
      break;
    }
    const Value* contract = result->find("handoff_contract");
    // Network I/O counts when either the result or its handoff_contract reports it.
    if (is_true(*result, "network_io_performed") || (contract && is_true(*contract, "network_io_performed"))) {
      network = true;
    }
    // Outcomes are exclusive: dispatched, else blocked, else failed, except that a result marked
    // no_queued_match counts under none of them.
    if (is_true(*result, "dispatched")) {
      ++dispatched;
    } else if (is_true(*result, "blocked")) {
      ++blocked;
    } else if (!is_true(*result, "no_queued_match")) {
      ++failed;
    }
    if (const Value* response = result->find("encrypted_peer_response"); response && is_true(*response, "returned")) {
      ++responses;
    }
    // The locked result itself is still appended below; only later picks and the sweep are
    // skipped.
    if (const Value* reason = result->find("outcome_not_recorded_reason");
        reason && *reason == Value(kOutcomeNotRecordedStoreLocked)) {
      store_stayed_locked = true;
    }
    dispatches.push_back(std::move(*result));
  }

  // Once a peer has been posted to, a later step that fails is named in the
  // answer instead of failing the call: the answer carries what the peers
  // sent, which the outbox may no longer hold. Each later step still runs;
  // a sweep that failed counts as not performed, even if it had rewritten
  // the outbox before the inbox failed it.
  std::optional<std::string> sweep_error, status_error, plan_error;
  // The placeholder is what the answer carries when no sweep runs or the sweep fails.
  Value sweep = mesh::retention_sweep_placeholder();
  std::uint64_t removed_outbox = 0, removed_inbox = 0;
  // A requested sweep is skipped after a locked store or a stopped dispatch; filters still echo
  // run_retention_sweep as asked, while retention_sweep_performed reports false.
  const bool sweep_asked = run_sweep && !store_stayed_locked && !dispatch_error;
  if (sweep_asked) {
    auto swept = mesh_peer_rpc_receipt_retention_sweep_payload(
        store_dir, json::Object{{"retention_window_ms", settings->window_ms},
                                {"max_outbox_entries", settings->max_outbox},
                                {"max_inbox_receipts", settings->max_inbox},
                                {"user_approved", true}});
    // Removed counts come from the sweep's outbox and inbox sections, and are 0 when a section
    // lacks the count.
    if (swept) {
      removed_outbox = member_count(*swept, "outbox", "removed_count");
      removed_inbox = member_count(*swept, "inbox", "removed_count");
      sweep = std::move(*swept);
    } else {
      if (!network) return err(std::move(swept).error());
      sweep_error = std::move(swept).error();
    }
  }
  Value outbox(nullptr);
  // Status is read on every pass, even one that selected nothing; outbox stays null when the read
  // fails after network I/O or has no outbox member.
  auto status = mesh_peer_rpc_outbox_status_payload(store_dir);
  if (status) {
    if (const Value* outbox_member = status->find("outbox")) outbox = *outbox_member;
  } else {
    if (!network) return err(std::move(status).error());
    status_error = std::move(status).error();
  }

  Value plan_after(nullptr);
  // Default answer when the plan rerun is turned off.
  Value scheduler_after = json::Object{{"included", false},
                                       {"next_wake_after_unix_ms", nullptr},
                                       {"next_wake_delay_ms", nullptr},
                                       {"next_wake_reason", "plan_after_disabled"},
                                       {"network_io_performed", false},
                                       {"payloads_returned", false}};
  if (include_plan_after) {
    // Reruns the planner with the same filters over the outbox as left by the dispatches and
    // sweep. max_actions is max_dispatches, so with the default of 1 the plan lists at most one
    // action.
    auto plan = mesh_peer_rpc_worker_plan_payload(
        store_dir, json::Object{{"peer_device_id", filters->peer()},
                                {"direction", filters->dir()},
                                {"expected_peer_public_key_fingerprint", filters->fp()},
                                {"max_actions", max_dispatches},
                                {"include_retention_plan", include_retention_after},
                                {"idle_poll_ms", *idle_poll},
                                {"max_retry_wait_ms", *max_wait}});
    if (plan) {
      const Value* scheduler = plan->find("scheduler");
      // A plan without a scheduler member yields null rather than the disabled placeholder.
      scheduler_after = scheduler ? *scheduler : Value(nullptr);
      plan_after = std::move(*plan);
    } else {
      if (!network) return err(std::move(plan).error());
      plan_error = std::move(plan).error();
      // On failure after network I/O the scheduler becomes null, so a reader can tell a failed
      // plan from a disabled one.
      scheduler_after = Value(nullptr);
    }
  }

  // Counts only results that were appended, so it can be below selected_dispatch_count when a
  // locked store or a failed dispatch ended the loop; a failed dispatch call is not counted.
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
                    {"retention_sweep_performed", sweep_asked && !sweep_error},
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
  // Each error member is added under worker only when that step failed after network I/O.
  if (dispatch_error) doc["worker"]["dispatch_stopped_error"] = std::move(*dispatch_error);
  if (sweep_error) doc["worker"]["retention_sweep_error"] = std::move(*sweep_error);
  if (status_error) doc["worker"]["outbox_status_error"] = std::move(*status_error);
  if (plan_error) doc["worker"]["plan_after_error"] = std::move(*plan_error);
  // Large members are moved in last, after the error members are placed.
  doc["dispatches"] = std::move(dispatches);
  doc["retention_sweep"] = std::move(sweep);
  doc["outbox"] = std::move(outbox);
  doc["scheduler_after"] = std::move(scheduler_after);
  doc["plan_after"] = std::move(plan_after);
  return doc;
}

}  // namespace qv
