// The responder's side of a sealed peer query: opens and verifies the
// request envelope, answers it from this device's own store within a fixed
// evidence budget, seals the answer under the session's response key and
// records one inbox receipt. Nothing of the requester's memory is stored.

#include "mcp/peer_rpc_tools/request_execute.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/unicode.h"
#include "core/logs/telemetry_log.h"
#include "core/records/context_evidence.h"
#include "core/records/contracts.h"
#include "core/records/telemetry.h"
#include "core/store/durable.h"
#include "mcp/frame/arguments.h"
#include "mcp/frame/scope_arguments.h"
#include "mcp/memory_tools/learning_policy.h"
#include "mcp/memory_tools/store_error_text.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/arguments.h"
#include "mcp/peer_rpc_tools/sealed_envelope.h"
#include "mesh/device_identity.h"
#include "mesh/key_text.h"
#include "mesh/peer_rpc_inbox.h"
#include "mesh/peer_rpc_text.h"
#include "mesh/signing_key.h"
#include "mesh/transport_sessions.h"

namespace qv {

namespace {

using json::Object;
using json::Value;
using namespace mesh_tools;

// These are the evidence budgets: at most 4000 excerpt characters across all hits and 1500 for any
// single hit. Both are reported in the response payload.
constexpr std::uint64_t kEvidenceMaxChars = 4000;
constexpr std::uint64_t kEvidenceMaxCharsPerHit = 1500;

// Copies the strings into a JSON array, keeping their order.
json::Array text_array(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

// The request as verified and decrypted; read, never changed, by the search
// and the sealing.
struct OpenedPeerRpcRequest : OpenedEnvelope {
  std::string request_id;
  std::string intent;
  // Checked as 1..50 in the clear envelope and later required to equal the sealed payload's limit.
  std::uint64_t result_limit = 0;
  // Empty until the payload is decrypted. It is then trimmed and must be 1..4096 characters.
  std::string query;
};

// Every check before open_sealed_payload uses only clear envelope fields and local state.
// Decryption happens only after the target, budgets, ceiling, expiry, associated-data hash and
// signature have all passed. The decrypted payload must then repeat the clear fields exactly.
Result<OpenedPeerRpcRequest, std::string> open_request(const std::filesystem::path& store_dir,
                                                       const Value& arguments) {
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_peer_rpc_request_execute"); !approved) {
    return err(std::move(approved).error());
  }
  // The whole envelope is kept so that the response and receipt hash exactly what was received.
  const Value* envelope_arg = arguments.find("peer_rpc_request_envelope");
  if (envelope_arg == nullptr) return err(std::string("peer_rpc_request_envelope is required"));
  const Value& env = *envelope_arg;
  OpenedPeerRpcRequest r;
  r.envelope = env;

  // Fills the device ids, fingerprints and session hashes in r's OpenedEnvelope base. The checks
  // and the response binding below read them from there.
  if (auto read = read_envelope_binding(env, kRequestEnvelope, r); !read) return err(read.error());
  {
    auto v = required_string(env, "request_id");
    if (!v) return err(std::move(v).error());
    r.request_id = trimmed(*v);
    const std::size_t n = utf8_char_count(r.request_id);
    if (n == 0 || n > 128) return err(std::string("peer_rpc_request_envelope.request_id must be 1 to 128 characters"));
  }
  {
    auto v = required_string(env, "intent");
    if (!v) return err(std::move(v).error());
    r.intent = trimmed(*v);
    if (r.intent != kQueryIntent) return err(std::string("peer_rpc_request_envelope.intent must be query_without_copy"));
  }
  {
    auto v = required_usize(env, "result_limit");
    if (!v) return err(std::move(v).error());
    if (*v < 1 || *v > 50) return err(std::string("peer_rpc_request_envelope.result_limit must be between 1 and 50"));
    r.result_limit = *v;
  }
  // Yields the nonce hex and the signature used for the associated data and the verification
  // below.
  auto sealed = read_sealed_fields(env, kRequestEnvelope, r);
  if (!sealed) return err(std::move(sealed).error());

  // The caller's own expectations and bounds.
  auto expected = Expectations::read(
      arguments, {{"expected_source_device_id", Expect::Text, &r.source_device_id},
                  {"expected_source_public_key_fingerprint", Expect::Hex, &r.source_public_key_fingerprint},
                  {"expected_request_id", Expect::Text, &r.request_id}});
  // Caller-supplied expected_* values are compared with the envelope fields. A mismatch is
  // reported only after the source peer has been loaded.
  if (!expected) return err(std::move(expected).error());
  // Defaults to 50 and is clamped to 1..50. For example, max_result_limit 0 becomes 1, so any
  // request asking for more than one result is refused.
  const std::uint64_t max_limit = std::clamp<std::uint64_t>(optional_usize(arguments, "max_result_limit").value_or(50), 1, 50);
  auto given_ceiling = privacy_ceiling_argument(arguments);
  if (!given_ceiling) return err(std::move(given_ceiling).error());
  // With no ceiling argument, the receiver's ceiling defaults to Regulated.
  const PrivacyClass receiver_ceiling = given_ceiling->value_or(PrivacyClass::Regulated);
  // Relaxes only the expiry check; every other check still applies.
  const bool allow_expired = is_true(arguments, "allow_expired");

  r.local_identity = mesh::device_identity_payload(store_dir);
  const std::string local_id = string_member_or_empty(r.local_identity, "id");
  const std::string local_fingerprint = string_member_or_empty(r.local_identity, "public_key_fingerprint");
  // The target must be this device by both id and fingerprint. The 64-character check matches the
  // length of a SHA-256 hex fingerprint, and an identity with no id never matches.
  const bool target_is_local = !local_id.empty() && local_id == r.target_device_id && local_fingerprint.size() == 64 &&
                               local_fingerprint == r.target_public_key_fingerprint;

  // The source must be a pinned peer. Its stored public key, not any key from the envelope,
  // verifies the signature below.
  auto source = pinned_source_peer(store_dir, r);
  if (!source) return err(std::move(source).error());
  r.source_peer = std::move(*source);
  // Refusals come in this order: expectation mismatch, non-local target, budget, ceiling, expiry.
  if (auto key = expected->first_mismatch()) return err(std::string(*key) + " does not match request envelope");
  if (!target_is_local) return err(std::string("peer_rpc_request_envelope target is not the local device"));
  if (r.result_limit > max_limit) return err(std::string("request result_limit exceeds receiver budget"));
  if (privacy_above(r.privacy_ceiling, receiver_ceiling)) {
    return err(std::string("request privacy_ceiling exceeds receiver privacy ceiling"));
  }
  // This single time is reused for the expiry check, the telemetry event, the response id, the
  // response issue time and the receipt.
  r.now = unix_ms_now();
  if (mesh::peer_rpc_envelope_expired(r.expires_at_unix_ms, r.now) && !allow_expired) {
    return err(std::string("peer_rpc_request_envelope is expired"));
  }

  const std::string ceiling_name(as_str(r.privacy_ceiling));
  const mesh::PeerRpcSessionBinding binding = sender_binding(r);
  // Rebuilds the associated data from the clear fields. A hash mismatch rejects a tampered clear
  // field before signature verification or decryption.
  const std::string aad = mesh::mesh_peer_rpc_request_envelope_associated_data(
      binding, r.request_id, r.intent, r.result_limit, ceiling_name, sealed->nonce_hex, r.issued_at_unix_ms,
      r.expires_at_unix_ms);
  if (sha256_hex(aad) != r.associated_data_hash) {
    return err(std::string("peer_rpc_request_envelope.associated_data_hash mismatch"));
  }
  const std::string signing_text = mesh::mesh_peer_rpc_request_envelope_signature_payload(
      binding, r.request_id, r.ciphertext_hash, r.associated_data_hash, r.plaintext_payload_hash, r.issued_at_unix_ms,
      r.expires_at_unix_ms);
  if (auto verified = mesh::verify_ed25519_hex_signature(*r.source_peer.public_key, sealed->signature, signing_text);
      !verified) {
    return err(verified.error());
  }

  // Finds the stored session matching the envelope binding and stores it in r.session.
  // seal_response later reads it for the response key and expiry.
  if (auto selected = select_sealed_session(store_dir, kRequestEnvelope, true, r.result_limit, r); !selected) {
    return err(selected.error());
  }
  // Decrypts with the same associated data just checked and fills r.payload.
  if (auto opened = open_sealed_payload(r, kRequestEnvelope, *sealed, aad); !opened) {
    return err(std::move(opened).error());
  }
  const Value& p = r.payload;
  // A missing or non-string member returns required_string's error. A present but different value
  // returns the given mismatch text.
  auto text_equals = [&](std::string_view key, const std::string& expected,
                         const char* mismatch) -> Status<std::string> {
    auto v = required_string(p, key);
    if (!v) return err(std::move(v).error());
    if (*v != expected) return err(std::string(mismatch));
    return Unit{};
  };
  // Each clear field must be repeated identically inside the encrypted payload, so the clear
  // fields cannot say something other than what the sender sealed.
  if (auto s = text_equals("request_id", r.request_id, "request payload request_id mismatch"); !s) return err(s.error());
  if (auto s = text_equals("intent", r.intent, "request payload intent mismatch"); !s) return err(s.error());
  {
    auto q = required_string(p, "query");
    if (!q) return err(std::move(q).error());
    r.query = trimmed(*q);
    // The query exists only in the payload, so its trim and 1..4096 character bound are enforced
    // here.
    const std::size_t n = utf8_char_count(r.query);
    if (n == 0 || n > 4096) return err(std::string("request payload query must be 1 to 4096 characters"));
  }
  {
    auto l = required_usize(p, "limit");
    if (!l) return err(std::move(l).error());
    if (*l != r.result_limit) return err(std::string("request payload limit mismatch"));
  }
  if (auto s = text_equals("privacy_ceiling", ceiling_name, "request payload privacy_ceiling mismatch"); !s) {
    return err(s.error());
  }
  if (auto s = text_equals("source_device_id", r.source_device_id, "request payload source_device_id mismatch"); !s) {
    return err(s.error());
  }
  if (auto s = text_equals("target_device_id", r.target_device_id, "request payload target_device_id mismatch"); !s) {
    return err(s.error());
  }
  // Comparing with an optional bool makes a missing, non-boolean or wrong value fail alike.
  const Value* verbatim = p.find("verbatim_evidence_required");
  if (verbatim == nullptr || verbatim->as_bool() != std::optional<bool>(true)) {
    return err(std::string("request payload must require verbatim evidence"));
  }
  const Value* copy = p.find("copy_remote_memory_into_local_store");
  if (copy == nullptr || copy->as_bool() != std::optional<bool>(false)) {
    return err(std::string("request payload must not request copying remote memory"));
  }
  return r;
}

// Holds the results of the local search. seal_response uses them for the payload and envelope, and
// the receipt uses them for its counts.
struct PeerRpcLocalExecution {
  json::Array evidence;
  std::uint64_t result_count = 0;
  std::uint64_t used_chars = 0;
  std::vector<std::string> result_record_hashes;
  std::string query_hash;
  std::string telemetry_event_id;
  LearningPolicy policy;
  LearningPolicySearchMeta meta;
};

// Returns the string member, or nullopt when it is absent or not a string, leaving that scope
// field unset.
std::optional<std::string> scope_text(const Value& scope, std::string_view key) {
  const Value* v = scope.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string()->str();
}

// Searches this device's store for the decrypted query and cuts the hits into verbatim excerpts
// within the character budgets. It also appends one telemetry event. The store stays open for
// change from before the search until that append.
Result<PeerRpcLocalExecution, std::string> run_local_search(const std::filesystem::path& store_dir,
                                                            const OpenedPeerRpcRequest& r) {
  // The requester's scope, searched under its ceiling (itself within ours).
  Scope scope;
  // The scope comes only from the decrypted payload. A missing or non-object scope leaves every
  // scope field unset.
  if (const Value* s = r.payload.find("scope"); s != nullptr && s->is_object()) {
    scope.tenant_id = scope_text(*s, "tenant_id");
    scope.user_id = scope_text(*s, "user_id");
    scope.agent_id = scope_text(*s, "agent_id");
    scope.wing = scope_text(*s, "wing");
    scope.room = scope_text(*s, "room");
    scope.workspace_id = scope_text(*s, "workspace_id");
    scope.group_ids = string_array(*s);
  }
  const std::string local_id = string_member_or_empty(r.local_identity, "id");
  // Monotonic nanoseconds measure latency and are unaffected by wall-clock changes.
  const std::uint64_t started_ns = monotonic_ns();
  // The search may write index files and the log is rewritten: locked from
  // the reads below to the last write, the log read first so that a broken
  // log fails the call before anything is written.
  auto change = open_store_for_change(store_dir);
  // Opening the store for change is the first step, so a store that cannot be opened fails before
  // the policy, log or search is touched.
  if (!change) return err(durable_store_error_text(change.error()));
  auto policy = load_learning_policy(governance_root(store_dir));
  if (!policy) return err(std::move(policy).error());
  // The telemetry log is opened before the search, so a broken log fails the call before the
  // search can write index files.
  auto telemetry = open_telemetry_log(store_dir);
  if (!telemetry) return err(std::move(telemetry).error());
  SearchRequest request;
  request.query = r.query;
  request.scope = scope;
  request.privacy_ceiling = r.privacy_ceiling;
  request.limit = r.result_limit;
  // Uses the requester's query, scope, ceiling and limit. That ceiling has already been checked
  // against the receiver ceiling.
  std::vector<SearchHit> hits = change->store.search(request);
  PeerRpcLocalExecution out;
  out.policy = *policy;
  // The policy's effect (applied, reranked, shadow preview ids) is reported in the response
  // payload's learning_policy object.
  out.meta = apply_learning_policy_to_hits(*policy, hits);
  out.query_hash = telemetry_hash(r.query);

  TelemetryEvent event;
  // Budget trace: for three long hits, the first excerpt is capped at 1500 (1500 used). The second
  // is capped at min(2500,1500)=1500 (3000 used). The third is capped at min(1000,1500)=1000. If
  // those excerpts fill their caps, 4000 is reached and the next hit breaks the loop.
  for (const SearchHit& hit : hits) {
    if (out.used_chars >= kEvidenceMaxChars) break;
    const ContextExcerpt excerpt = verbatim_context_excerpt(
        hit.record.content, std::min(kEvidenceMaxChars - out.used_chars, kEvidenceMaxCharsPerHit));
    // Empty excerpts are skipped entirely: no evidence entry, no telemetry entry and nothing
    // counted.
    if (excerpt.text.empty()) continue;
    const std::uint64_t chars = utf8_char_count(excerpt.text);
    const MemoryRecord& record = hit.record;
    // The hash covers the full record content, not the excerpt, and is used both in telemetry and
    // in the envelope's result_record_hashes.
    const std::string content_hash = telemetry_hash(record.content);
    event.result_record_ids.push_back(record.id);
    event.result_record_hashes.push_back(content_hash);
    event.result_scores.push_back(hit.score);
    event.result_reasons.push_back(hit.reasons);
    out.result_record_hashes.push_back(content_hash);
    // A non-finite score becomes JSON null, since JSON has no NaN or infinity.
    out.evidence.push_back(Object{
        {"id", record.id},
        {"wing", record.wing},
        {"room", record.room},
        {"score", std::isfinite(hit.score) ? Value(static_cast<double>(hit.score)) : Value(nullptr)},
        {"reasons", text_array(hit.reasons)},
        {"content", excerpt.text},
        {"verbatim", true},
        {"truncated", excerpt.truncated},
        {"content_chars", chars},
        {"privacy_class", std::string(as_str(record.privacy_class))},
        {"source_uri", json::optional_text(record.source_uri)},
        {"source_hash", json::optional_text(record.source_hash)},
        {"source_device_id", local_id},
        {"remote_to_requester", true},
    });
    out.used_chars += chars;
  }
  // Counts evidence entries, which can be fewer than the hits because of skipped excerpts and the
  // budget.
  out.result_count = out.evidence.size();
  // Latency is whole milliseconds, truncated.
  const std::uint64_t latency_ms = (monotonic_ns() - started_ns) / 1'000'000;

  event.kind = "mesh_peer_rpc_request_execute";
  event.at_unix_ms = r.now;
  event.latency_ms = latency_ms;
  event.tenant_id = scope.tenant_id;
  event.user_id = scope.user_id;
  event.agent_id = scope.agent_id;
  event.wing = scope.wing;
  event.room = scope.room;
  event.privacy_ceiling = std::string(as_str(r.privacy_ceiling));
  event.query_hash = out.query_hash;
  event.limit = r.result_limit;
  event.result_count = out.result_count;
  // The event is appended while the store is still held. Its id goes into the response payload,
  // and a failure here fails the whole call.
  auto stored = append_telemetry_event(store_dir, *telemetry, std::move(event));
  if (!stored) return err(std::move(stored).error());
  out.telemetry_event_id = stored->id;
  return out;
}

// The sealed response plus two hashes: the response envelope's own hash and the hash of the
// received request envelope.
struct SealedResponse {
  Value envelope;
  std::string envelope_hash;
  std::string request_envelope_hash;
  std::string response_id;
};

Result<SealedResponse, std::string> seal_response(const std::filesystem::path& store_dir,
                                                  const OpenedPeerRpcRequest& r, const PeerRpcLocalExecution& x) {
  SealedResponse out;
  // The first 16 hex characters of SHA-256 over request id, this device, the requester and now,
  // joined by colons.
  out.response_id = "mesh_rpc_resp_" + sha256_hex(r.request_id + ":" + r.target_device_id + ":" +
                                                   r.source_device_id + ":" + u128_to_string(r.now))
                                           .substr(0, 16);
  // Hashed the same way the initiator hashes its envelope, over canonical compact JSON of the
  // envelope as received.
  out.request_envelope_hash = sha256_hex(json::to_canonical_compact(r.envelope));
  const u128 issued = r.now;
  // The response expires no later than either the session or the request. With allow_expired, this
  // time may already be past.
  const u128 expires = std::min(r.session.expires_at_unix_ms, r.expires_at_unix_ms);
  const std::string ceiling_name(as_str(r.privacy_ceiling));

  const Value payload = Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_peer_rpc_response_payload"},
      {"response_id", out.response_id},
      {"request_id", r.request_id},
      {"request_envelope_hash", out.request_envelope_hash},
      {"source_device_id", r.target_device_id},
      {"target_device_id", r.source_device_id},
      {"result_count", x.result_count},
      {"used_chars", x.used_chars},
      {"max_chars", kEvidenceMaxChars},
      {"max_chars_per_hit", kEvidenceMaxCharsPerHit},
      {"privacy_ceiling", ceiling_name},
      {"evidence", x.evidence},
      {"telemetry_event_id", x.telemetry_event_id},
      {"learning_policy", Object{{"enabled", x.policy.enabled},
                                 {"mode", x.policy.mode},
                                 {"applied", x.meta.applied},
                                 {"reranked", x.meta.reranked},
                                 {"shadow_preview_ids", text_array(x.meta.shadow_preview_ids)}}},
      {"result_contract", Object{{"verbatim_evidence", true},
                                 {"ranked_evidence_envelopes", true},
                                 {"preserves_source_device_id", true},
                                 {"copies_remote_memory_into_requester_store", false},
                                 {"raw_memory_history_replayed", false}}},
      {"issued_at_unix_ms", ms_value(issued)},
      {"expires_at_unix_ms", ms_value(expires)},
  };
  auto to_seal = payload_to_seal(payload, kResponseEnvelope);
  if (!to_seal) return err(std::move(to_seal).error());
  const std::string& plaintext = to_seal->plaintext;
  const std::string& plaintext_payload_hash = to_seal->plaintext_payload_hash;
  const crypto::ChaChaNonce& nonce = to_seal->nonce;
  const std::string& nonce_hex = to_seal->nonce_hex;
  // The response runs the other way: this device is its source.
  const mesh::PeerRpcSessionBinding binding{r.target_device_id,
                                            r.target_public_key_fingerprint,
                                            r.source_device_id,
                                            r.source_public_key_fingerprint,
                                            r.transport_session_offer_hash,
                                            r.transport_session_plan_hash,
                                            r.preflight_envelope_hash,
                                            r.session_nonce_hash,
                                            r.shared_secret_fingerprint};
  // Unlike the request, the response associated data also binds the request envelope hash,
  // response id and result count.
  const std::string aad = mesh::mesh_peer_rpc_response_envelope_associated_data(
      binding, r.request_id, out.request_envelope_hash, out.response_id, x.result_count, ceiling_name, nonce_hex,
      issued, expires);
  const std::string associated_data_hash = sha256_hex(aad);

  // A different key-info label from the request, so each direction of the session uses its own
  // derived key.
  auto key = mesh::mesh_transport_session_aead_key(r.session, mesh::kResponseKeyInfo);
  if (!key) return err(std::move(key).error());
  if (key->shared_secret_fingerprint != r.shared_secret_fingerprint) {
    return err(std::string("stored transport session response shared secret mismatch"));
  }
  auto sealed = crypto::chacha20_poly1305_seal(key->key, nonce, aad, plaintext);
  if (!sealed) return err(std::string("failed to encrypt peer RPC response payload"));
  const std::string ciphertext_hex = mesh::encode_hex(*sealed);
  const std::string ciphertext_hash = sha256_hex(ciphertext_hex);

  // The key must belong to the device the requester named as target, or the requester's check
  // against that fingerprint would fail.
  mesh::LocalKey signing = mesh::local_signing_key(store_dir);
  if (!signing || !signing->has_value()) {
    return err(std::string("local signing key is unavailable for peer RPC response envelope"));
  }
  if (mesh::public_key_fingerprint((*signing)->public_key()) != r.target_public_key_fingerprint) {
    return err(std::string("local signing key fingerprint does not match response source device"));
  }
  const std::string signing_text = mesh::mesh_peer_rpc_response_envelope_signature_payload(
      binding, r.request_id, out.request_envelope_hash, out.response_id, ciphertext_hash, associated_data_hash,
      plaintext_payload_hash, issued, expires);
  const std::string signature = mesh::encode_hex((*signing)->sign(signing_text));

  // Clear fields include result_record_hashes, the full-content hashes of each returned record.
  // The excerpts themselves appear only in the ciphertext.
  out.envelope = Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_peer_rpc_response_envelope"},
      {"source_device_id", r.target_device_id},
      {"source_public_key_fingerprint", r.target_public_key_fingerprint},
      {"target_device_id", r.source_device_id},
      {"target_public_key_fingerprint", r.source_public_key_fingerprint},
      {"identity_public_key_fingerprint_algorithm", "sha256"},
      {"transport_session_offer_hash", r.transport_session_offer_hash},
      {"transport_session_plan_hash", r.transport_session_plan_hash},
      {"preflight_envelope_hash", r.preflight_envelope_hash},
      {"session_nonce_hash", r.session_nonce_hash},
      {"shared_secret_fingerprint", r.shared_secret_fingerprint},
      {"request_id", r.request_id},
      {"response_id", out.response_id},
      {"result_count", x.result_count},
      {"request_envelope_hash", out.request_envelope_hash},
      {"used_chars", x.used_chars},
      {"privacy_ceiling", ceiling_name},
      {"encryption_suite", "chacha20poly1305"},
      {"key_derivation", "hkdf-sha256"},
      {"encryption_nonce", nonce_hex},
      {"encryption_nonce_encoding", "raw12_hex"},
      {"ciphertext_hex", ciphertext_hex},
      {"ciphertext_hash", ciphertext_hash},
      {"ciphertext_encoding", "hex"},
      {"associated_data_hash", associated_data_hash},
      {"plaintext_payload_hash", plaintext_payload_hash},
      {"result_record_hashes", text_array(x.result_record_hashes)},
      {"issued_at_unix_ms", ms_value(issued)},
      {"expires_at_unix_ms", ms_value(expires)},
      {"signature", signature},
      {"signature_algorithm", "ed25519"},
      {"signature_payload_format",
       mesh::peer_rpc_signature_payload_format(mesh::PeerRpcSignedText::ResponseEnvelope)},
  };
  // Canonical compact JSON, as for the request hash, so member order does not change it.
  out.envelope_hash = sha256_hex(json::to_canonical_compact(out.envelope));
  return out;
}

// A receipt with direction "request" and status "request_executed". Both envelope_hash and
// request_envelope_hash hold the received request's hash, and the response's hash and id link the
// answer.
mesh::MeshPeerRpcInboxReceipt executed_request_receipt(const OpenedPeerRpcRequest& r, const PeerRpcLocalExecution& x,
                                                       const SealedResponse& response) {
  mesh::MeshPeerRpcInboxReceipt receipt;
  receipt.direction = "request";
  receipt.peer_device_id = r.source_device_id;
  receipt.peer_public_key_fingerprint = r.source_public_key_fingerprint;
  receipt.envelope_kind = "quorvalent_mesh_peer_rpc_request_envelope";
  receipt.envelope_hash = response.request_envelope_hash;
  receipt.ciphertext_hash = r.ciphertext_hash;
  receipt.plaintext_payload_hash = r.plaintext_payload_hash;
  receipt.request_id = r.request_id;
  receipt.request_envelope_hash = response.request_envelope_hash;
  receipt.response_id = response.response_id;
  receipt.response_envelope_hash = response.envelope_hash;
  receipt.status = "request_executed";
  receipt.received_at_unix_ms = r.now;
  receipt.privacy_ceiling = std::string(as_str(r.privacy_ceiling));
  receipt.result_count = x.result_count;
  receipt.used_chars = x.used_chars;
  return receipt;
}

}  // namespace

// Steps run in order: open and verify, search (which appends telemetry), seal, record receipt. If
// sealing or the receipt fails, the telemetry event written by the search stays.
Result<Value, std::string> mesh_peer_rpc_request_execute_payload(const std::filesystem::path& store_dir,
                                                                const Value& arguments) {
  auto opened = open_request(store_dir, arguments);
  if (!opened) return err(std::move(opened).error());
  const OpenedPeerRpcRequest& r = *opened;
  auto execution = run_local_search(store_dir, r);
  if (!execution) return err(std::move(execution).error());
  const PeerRpcLocalExecution& x = *execution;
  auto response = seal_response(store_dir, r, x);
  if (!response) return err(std::move(response).error());
  // The receipt is recorded last, only after the response has been sealed and signed.
  auto receipt = mesh::record_mesh_peer_rpc_inbox_receipt(store_dir, executed_request_receipt(r, x, *response));
  if (!receipt) return err(std::move(receipt).error());
  const std::string ceiling_name(as_str(r.privacy_ceiling));
  // The evidence is returned only inside the sealed response. The clear output carries hashes,
  // counts and fixed contract flags.
  return Value(Object{
      {"mode", "local_mesh_peer_rpc_request_execute"},
      {"verified_request_envelope", true},
      {"peer_rpc_response_envelope", response->envelope},
      {"peer_rpc_response_envelope_hash", response->envelope_hash},
      {"inbox_receipt", *receipt},
      {"source_peer", source_peer_view(r)},
      {"local_device", local_device_view(r)},
      {"execution", Object{{"local_search_executed", true},
                           {"retrieval_uses_llm", false},
                           {"result_count", x.result_count},
                           {"used_chars", x.used_chars},
                           {"query_hash", x.query_hash},
                           {"raw_query_returned", false},
                           {"plaintext_payload_returned", false},
                           {"verbatim_evidence_encrypted", true},
                           {"telemetry_event_id", x.telemetry_event_id}}},
      {"response_contract", Object{{"encrypted_peer_rpc_response_envelope_implemented", true},
                                   {"encrypted_peer_rpc_transport_implemented", false},
                                   {"can_send_now", false},
                                   {"remote_result_import_allowed", false},
                                   {"copies_remote_memory_into_requester_store", false},
                                   {"single_writer_scope", "per_device_local_store"},
                                   {"bounded_result_limit", r.result_limit},
                                   {"privacy_ceiling", ceiling_name},
                                   {"raw_query_returned", false},
                                   {"plaintext_request_returned", false},
                                   {"plaintext_response_returned", false},
                                   {"ciphertext_returned", true},
                                   {"shared_secret_returned", false},
                                   {"ephemeral_private_key_returned", false},
                                   {"private_key_material_returned", false},
                                   {"raw_identity_public_key_returned", false},
                                   {"memory_content_returned", false},
                                   {"cloud_plaintext_storage", false}}},
  });
}

}  // namespace qv
