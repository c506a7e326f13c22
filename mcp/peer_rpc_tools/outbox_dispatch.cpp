#include "mcp/peer_rpc_tools/outbox_dispatch.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/records/telemetry.h"
#include "core/store/store_lock.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/arguments.h"
#include "mcp/peer_rpc_tools/handoff.h"
#include "mcp/peer_rpc_tools/route_plan.h"
#include "mesh/device_identity.h"
#include "mesh/key_text.h"
#include "mesh/peer_rpc_http.h"
#include "mesh/peer_rpc_queue.h"
#include "mesh/peer_rpc_queue_rules.h"

namespace qv {

namespace {

using json::Value;
using namespace mesh_tools;
using mesh::MeshPeerRpcOutboxEntry;
using mesh::MeshPeerRpcOutboxSnapshot;

constexpr const char* kDispatchMode = "local_mesh_peer_rpc_outbox_dispatch_once";
constexpr const char* kJsonRpcErrorReason = "peer RPC handoff reply carries a JSON-RPC error";

static_assert(mesh::kOutboxDispatchLeaseMs ==
              static_cast<std::uint64_t>(kStoreLockWait.count()) + mesh::kOutboxLongestExchangeMs +
                  mesh::kOutboxRecordLockWaitMs);

struct DispatchFilters {
  std::optional<std::string> entry_id;
  std::optional<std::string> peer_device_id;
  std::optional<std::string> direction;
  std::optional<std::string> fingerprint;
  bool ignore_retry_backoff = false;
};

bool matches(const MeshPeerRpcOutboxEntry& e, const DispatchFilters& f) {
  return (!f.entry_id || e.id == *f.entry_id) && (!f.peer_device_id || e.peer_device_id == *f.peer_device_id) &&
         (!f.direction || e.direction == *f.direction) &&
         (!f.fingerprint || e.peer_public_key_fingerprint == *f.fingerprint);
}

std::uint32_t saturating_increment(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

Value blocked_document(const MeshPeerRpcOutboxEntry& e, Value reasons, u128 now) {
  return json::Object{{"mode", kDispatchMode},
                      {"dispatched", false},
                      {"blocked", true},
                      {"blocked_reasons", std::move(reasons)},
                      {"entry", mesh::mesh_peer_rpc_outbox_entry_public_payload(e, now)},
                      {"delivery_receipt", mesh::mesh_peer_rpc_outbox_receipt_public_payload(e, now)},
                      {"network_io_performed", false}};
}

Value http_flags(Value status_code) {
  return json::Object{{"status_code", std::move(status_code)},
                      {"response_body_returned", false},
                      {"peer_bearer_token_stored", false},
                      {"peer_bearer_token_returned", false}};
}

// True when a reply body is a JSON-RPC message carrying an error member.
bool carries_jsonrpc_error(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed) return false;
  const Value* error = parsed->find("error");
  return error && !error->is_null();
}

// True when `e` still stands as this pass marked it. The payload is left
// out: nothing changes it, and a save may spell its numbers differently.
// The mark's time may differ: another call stamps a mark again once the
// clock has been set back more than the lease behind it, counting no
// attempt (mesh::restamp_outbox_marks_set_back), and the mark is still this
// pass's; another pass's mark counts one.
bool holds_mark(const MeshPeerRpcOutboxEntry& e, const MeshPeerRpcOutboxEntry& marked) {
  return e.id == marked.id && e.direction == marked.direction && e.peer_device_id == marked.peer_device_id &&
         e.envelope_hash == marked.envelope_hash && e.status == marked.status &&
         e.queued_at_unix_ms == marked.queued_at_unix_ms && e.expires_at_unix_ms == marked.expires_at_unix_ms &&
         e.attempt_count == marked.attempt_count && e.last_attempt_at_unix_ms.has_value() &&
         e.last_error_hash == marked.last_error_hash && e.dispatched_at_unix_ms == marked.dispatched_at_unix_ms &&
         e.last_http_status == marked.last_http_status && e.peer_response_hash == marked.peer_response_hash &&
         e.route_url == marked.route_url && e.route_path == marked.route_path;
}

// How long a pass whose mark was read at `started_ns` (monotonic) may still
// wait for the lock: until its mark's lease ends. The test variable
// QUORVALENT_TEST_OUTBOX_RECORD_WAIT_MS can only shorten the wait, so that a
// test reaches its end without waiting 90 s.
std::chrono::milliseconds record_lock_wait(std::uint64_t started_ns) {
  const std::uint64_t elapsed_ms = (monotonic_ns() - started_ns) / 1'000'000;
  const auto lease_ms = static_cast<std::uint64_t>(mesh::kOutboxDispatchLeaseMs);
  std::uint64_t wait_ms = elapsed_ms < lease_ms ? lease_ms - elapsed_ms : 0;
  if (const auto cap = mesh::env_non_empty("QUORVALENT_TEST_OUTBOX_RECORD_WAIT_MS")) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(cap->data(), cap->data() + cap->size(), value);
    if (ec == std::errc() && end == cap->data() + cap->size()) wait_ms = std::min(wait_ms, value);
  }
  return std::chrono::milliseconds(wait_ms);
}

// `doc` with the outcome of its post not written: the file keeps the mark
// (the entry is posted again once it lapses) and the answer still carries
// what the peer sent, which nothing else keeps.
Value outcome_not_recorded(Value doc, std::string_view reason, std::optional<std::string> error = std::nullopt) {
  doc["outcome_recorded"] = false;
  doc["outcome_not_recorded_reason"] = std::string(reason);
  if (error) doc["outcome_not_recorded_error"] = std::move(*error);
  return doc;
}

// Writes the outcome of a post over the mark it was made under, under the
// lock and on the file as it stands now, and returns `doc`. When another
// call removed or changed the entry meanwhile, the file keeps what that call
// left and `doc` says so. The pass waits for the lock as long as its mark
// keeps every other pass off the entry. Once the post has ended nothing
// fails the call: a store still locked then, or an outbox that cannot be
// read or written, leaves the mark in place and `doc` says so.
Value record_dispatch_outcome(const std::filesystem::path& store_dir, const MeshPeerRpcOutboxEntry& marked,
                              const MeshPeerRpcOutboxEntry& outcome, Value doc, std::uint64_t started_ns) {
  auto lock = lock_store(store_dir, record_lock_wait(started_ns));
  if (!lock) {
    if (lock.error().code == EWOULDBLOCK) return outcome_not_recorded(std::move(doc), kOutcomeNotRecordedStoreLocked);
    return outcome_not_recorded(std::move(doc), kOutcomeNotRecordedOutboxError, lock.error().text);
  }
  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return outcome_not_recorded(std::move(doc), kOutcomeNotRecordedOutboxError, std::move(loaded).error());
  bool id_found = false;
  for (MeshPeerRpcOutboxEntry& e : loaded->entries) {
    if (e.id != marked.id) continue;
    id_found = true;
    if (!holds_mark(e, marked)) continue;
    e.status = outcome.status;
    e.attempt_count = outcome.attempt_count;
    e.last_attempt_at_unix_ms = outcome.last_attempt_at_unix_ms;
    e.dispatched_at_unix_ms = outcome.dispatched_at_unix_ms;
    e.last_http_status = outcome.last_http_status;
    e.last_error_hash = outcome.last_error_hash;
    e.peer_response_hash = outcome.peer_response_hash;
    if (auto saved = mesh::save_mesh_peer_rpc_outbox(store_dir, std::move(*loaded)); !saved) {
      return outcome_not_recorded(std::move(doc), kOutcomeNotRecordedOutboxError, std::move(saved).error());
    }
    return doc;
  }
  return outcome_not_recorded(std::move(doc),
                              id_found ? "entry_changed_while_in_flight" : "entry_removed_while_in_flight");
}

// This device's id, or none.
std::optional<std::string> local_device_id(const std::filesystem::path& store_dir) {
  const Value identity = mesh::device_identity_payload(store_dir);
  const auto id = optional_string(identity, "id");
  if (!id) return std::nullopt;
  return std::string(*id);
}

// The envelope a 2xx request handoff returns: only a response envelope from
// the entry's peer addressed to this device (`local_id`) is handed on.
bool acceptable_peer_response(const Value& envelope, const MeshPeerRpcOutboxEntry& entry,
                              const std::optional<std::string>& local_id) {
  if (!envelope.is_object()) return false;
  const auto kind = optional_string(envelope, "kind");
  const auto source = optional_string(envelope, "source_device_id");
  const auto target = optional_string(envelope, "target_device_id");
  if (!kind || *kind != kResponseRoute.envelope_kind || !source || !target) return false;
  if (trim_white_space(*source) != entry.peer_device_id) return false;
  return local_id && !local_id->empty() && trim_white_space(*target) == *local_id;
}

}  // namespace

Result<Value, std::string> mesh_peer_rpc_outbox_dispatch_once_payload(const std::filesystem::path& store_dir,
                                                                      const Value& arguments) {
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_peer_rpc_outbox_dispatch_once"); !approved) {
    return err(std::move(approved).error());
  }
  DispatchFilters filters;
  filters.entry_id = trimmed_text_argument(arguments, "entry_id");
  filters.peer_device_id = trimmed_text_argument(arguments, "peer_device_id");
  filters.direction = trimmed_text_argument(arguments, "direction");
  if (filters.direction && !route_of(*filters.direction)) return err(std::string("direction must be request or response"));
  auto fingerprint = expectation(arguments, "expected_peer_public_key_fingerprint", Expect::Hex);
  if (!fingerprint) return err(std::move(fingerprint).error());
  filters.fingerprint = std::move(*fingerprint);
  std::uint64_t timeout_ms = 10000;
  if (const auto t = optional_usize(arguments, "timeout_ms")) {
    timeout_ms = std::clamp<std::uint64_t>(*t, 1, mesh::kOutboxLongestExchangeMs);
  }
  filters.ignore_retry_backoff = bool_or(arguments, "ignore_retry_backoff", false);
  std::optional<std::string> token = trimmed_text_argument(arguments, "peer_bearer_token");
  if (!token) token = mesh::env_non_empty("QUORVALENT_TOKEN");

  // The mark's time, and the same moment on a clock that never steps, from
  // which the pass measures how long its mark holds.
  const u128 now = unix_ms_now();
  const std::uint64_t started_ns = monotonic_ns();
  // Held while the entry is chosen and marked, and given up for the exchange
  // with the peer, so that a slow peer never holds up another call's write.
  // The mark keeps every other pass off the entry meanwhile.
  auto taken = lock_store(store_dir);
  if (!taken) return err(taken.error().text);
  std::optional<StoreLock> lock(std::move(*taken));
  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  MeshPeerRpcOutboxSnapshot& snapshot = *loaded;

  // A mark set back holds its entry one lease from this pass, then lapses.
  const bool restamped = mesh::restamp_outbox_marks_set_back(snapshot.entries, now);
  bool expired_any = false;
  for (MeshPeerRpcOutboxEntry& e : snapshot.entries) {
    // An entry in flight is its pass's to record, even past its expiry.
    if (e.status == mesh::kStatusQueued && e.expires_at_unix_ms <= now && !mesh::outbox_in_flight(e, now)) {
      e.status = mesh::kStatusExpired;
      e.last_attempt_at_unix_ms = now;
      e.last_error_hash = telemetry_hash("expired_before_dispatch");
      expired_any = true;
    }
  }
  MeshPeerRpcOutboxEntry* chosen = nullptr;
  for (MeshPeerRpcOutboxEntry& e : snapshot.entries) {
    if (!mesh::outbox_live_queued(e, now) || mesh::outbox_in_flight(e, now)) continue;
    if (!filters.ignore_retry_backoff && !mesh::outbox_due(e, now)) continue;
    if (!matches(e, filters)) continue;
    chosen = &e;
    break;
  }

  if (!chosen) {
    if (expired_any || restamped) {
      if (auto saved = mesh::write_mesh_peer_rpc_outbox(store_dir, snapshot); !saved) return err(std::move(saved).error());
    }
    Value outbox = outbox_summary(snapshot);
    return Value(json::Object{
        {"mode", kDispatchMode},
        {"dispatched", false},
        {"no_queued_match", true},
        {"network_io_performed", false},
        {"outbox", std::move(outbox)},
        {"filters",
         json::Object{{"entry_id", json::optional_text(filters.entry_id)},
                      {"peer_device_id", json::optional_text(filters.peer_device_id)},
                      {"direction", json::optional_text(filters.direction)},
                      {"expected_peer_public_key_fingerprint", json::optional_text(filters.fingerprint)},
                      {"ignore_retry_backoff", filters.ignore_retry_backoff}}},
        {"retry_policy", json::Object{{"base_delay_ms", 5000}, {"max_delay_ms", 60000}}},
    });
  }

  MeshPeerRpcOutboxEntry& entry = *chosen;
  const Value* envelope = entry.arguments.find(entry.argument_key);
  if (!envelope) return err(std::string("queued outbox entry is missing its encrypted envelope"));

  if (auto field = mesh::mesh_peer_rpc_outbox_forbidden_payload_field(*envelope)) {
    entry.status = mesh::kStatusBlocked;
    entry.last_attempt_at_unix_ms = now;
    entry.attempt_count = saturating_increment(entry.attempt_count);
    entry.last_error_hash = telemetry_hash("forbidden_field:" + *field);
    Value doc = blocked_document(entry, json::Array{"queued_payload_contains_forbidden_plaintext_or_key_field"}, now);
    if (auto saved = mesh::save_mesh_peer_rpc_outbox(store_dir, std::move(snapshot)); !saved) {
      return err(std::move(saved).error());
    }
    return doc;
  }

  const std::uint64_t budget = mesh::mesh_peer_rpc_envelope_result_budget(*envelope);
  auto ceiling = envelope_privacy_ceiling(*envelope);
  if (!ceiling) return err(std::move(ceiling).error());
  auto plan = mesh_peer_rpc_route_plan_payload(
      store_dir, route_plan_arguments(entry.peer_device_id, entry.direction, entry.peer_public_key_fingerprint, budget,
                                      *ceiling));
  if (!plan) return err(std::move(plan).error());
  if (!can_post_now(*plan)) {
    Value reasons = blocked_reasons_of(*plan);
    entry.status = mesh::kStatusBlocked;
    entry.last_attempt_at_unix_ms = now;
    entry.attempt_count = saturating_increment(entry.attempt_count);
    entry.last_error_hash = telemetry_hash(json::to_canonical_compact(reasons));
    Value doc = blocked_document(entry, std::move(reasons), now);
    if (auto saved = mesh::save_mesh_peer_rpc_outbox(store_dir, std::move(snapshot)); !saved) {
      return err(std::move(saved).error());
    }
    return doc;
  }
  auto texts = route_texts(*plan);
  if (!texts) return err(std::move(texts).error());
  entry.route_path = texts->path;
  entry.route_url = texts->url;
  entry.local_tool = texts->local_tool;
  entry.cli_helper = texts->cli_helper;

  // Saved before anything is sent: a file that cannot be written stops the
  // pass here, and the refreshed route and expiry marks go with the mark.
  mesh::mark_outbox_in_flight(entry, now);
  if (auto saved = mesh::write_mesh_peer_rpc_outbox(store_dir, snapshot); !saved) return err(std::move(saved).error());
  const MeshPeerRpcOutboxEntry marked = entry;
  // Read while the lock is held: reading it may take the lock, and after the
  // exchange the lock may be busy for as long as the mark holds.
  const std::optional<std::string> local_id =
      entry.direction == "request" ? local_device_id(store_dir) : std::nullopt;
  lock.reset();

  auto reply = mesh::send_mesh_peer_rpc_outbox_http_post(entry, token, timeout_ms);
  const u128 after = unix_ms_now();
  // The mark counted the attempt; the outcome replaces the mark.
  entry.last_attempt_at_unix_ms = after;

  if (!reply) {
    const std::string error_hash = telemetry_hash(reply.error());
    entry.last_error_hash = error_hash;
    Value doc = json::Object{{"mode", kDispatchMode},
                             {"dispatched", false},
                             {"entry", mesh::mesh_peer_rpc_outbox_entry_public_payload(entry, after)},
                             {"delivery_receipt", mesh::mesh_peer_rpc_outbox_receipt_public_payload(entry, after)},
                             {"http", http_flags(nullptr)},
                             {"network_io_performed", true},
                             {"error_hash", error_hash},
                             {"error_returned", false}};
    return record_dispatch_outcome(store_dir, marked, entry, std::move(doc), started_ns);
  }

  const std::uint16_t code = reply->status_code;
  const std::string body_hash = telemetry_hash(reply->body);
  const bool success_code = code >= 200 && code <= 299;
  // A 2xx reply that is a JSON-RPC error did not deliver anything: it is
  // retried like any failed post.
  const bool rpc_error = success_code && carries_jsonrpc_error(reply->body);
  const bool delivered = success_code && !rpc_error;
  entry.last_http_status = code;
  entry.peer_response_hash = body_hash;
  entry.last_error_hash = rpc_error ? std::optional<std::string>(telemetry_hash(kJsonRpcErrorReason)) : std::nullopt;
  if (delivered) {
    entry.status = mesh::kStatusDispatched;
    entry.dispatched_at_unix_ms = after;
  }

  Value response_envelope(nullptr);
  Value response_hash(nullptr);
  bool returned = false;
  if (delivered && entry.direction == "request") {
    if (auto body = json::parse(reply->body)) {
      const Value* result = body->find("result");
      const Value* content = result ? result->find("structuredContent") : nullptr;
      const Value* found = content ? content->find("peer_rpc_response_envelope") : nullptr;
      if (found && acceptable_peer_response(*found, entry, local_id)) {
        response_hash = telemetry_hash(json::to_canonical_compact(*found));
        response_envelope = *found;
        returned = true;
      }
    }
  }
  Value http = http_flags(code);
  http["response_body_hash"] = body_hash;
  Value doc = json::Object{
      {"mode", kDispatchMode},
      {"dispatched", delivered},
      {"entry", mesh::mesh_peer_rpc_outbox_entry_public_payload(entry, after)},
      {"delivery_receipt", mesh::mesh_peer_rpc_outbox_receipt_public_payload(entry, after)},
      {"http", std::move(http)},
      {"encrypted_peer_response",
       json::Object{{"returned", returned},
                    {"peer_rpc_response_envelope", std::move(response_envelope)},
                    {"peer_rpc_response_envelope_hash", std::move(response_hash)},
                    {"only_returned_for_request_handoffs", true}}},
      {"handoff_contract",
       json::Object{{"network_io_performed", true},
                    {"posted_already_encrypted_envelope", true},
                    {"plaintext_query_returned", false},
                    {"plaintext_result_returned", false},
                    {"remote_result_imported", false},
                    {"copies_remote_memory_into_local_store", false},
                    {"raw_public_key_returned", false},
                    {"private_key_material_returned", false},
                    {"memory_content_returned", false}}},
  };
  return record_dispatch_outcome(store_dir, marked, entry, std::move(doc), started_ns);
}

}  // namespace qv
