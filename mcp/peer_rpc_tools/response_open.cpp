// The requester's side of a sealed peer query: opens and verifies the
// response envelope under the session's response key, shows a bounded part
// of its verbatim evidence and records one inbox receipt. Nothing of the
// responder's memory is stored.

#include "mcp/peer_rpc_tools/response_open.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/unicode.h"
#include "core/records/context_evidence.h"
#include "core/records/contracts.h"
#include "mcp/frame/arguments.h"
#include "mcp/frame/scope_arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/arguments.h"
#include "mcp/peer_rpc_tools/sealed_envelope.h"
#include "mesh/device_identity.h"
#include "mesh/key_text.h"
#include "mesh/peer_rpc_inbox.h"
#include "mesh/peer_rpc_text.h"
#include "mesh/transport_sessions.h"

namespace qv {

namespace {

using json::Object;
using json::Value;
using namespace mesh_tools;

// Holds everything open_response learns about one response envelope. request_id, response_id and
// request_envelope_hash come from the envelope and must later reappear unchanged in the decrypted
// payload. result_count and used_chars are the envelope's claims, which are checked against the
// payload. max_result_count and max_chars are the requester's display budget, with defaults 50 and
// 4000. requester_ceiling stays Regulated unless the caller passes a privacy ceiling.
struct OpenedPeerRpcResponse : OpenedEnvelope {
  std::string request_id;
  std::string response_id;
  std::string request_envelope_hash;
  std::uint64_t result_count = 0;
  std::uint64_t used_chars = 0;
  std::string recomputed_shared_secret_fingerprint;
  std::uint64_t max_result_count = 50;
  std::uint64_t max_chars = 4000;
  PrivacyClass requester_ceiling = PrivacyClass::Regulated;
};

// Trims the required string field and counts UTF-8 characters, not bytes. "  abc  " becomes "abc"
// with 3 characters and passes. An all-space value trims to 0 characters and is refused, and so is
// anything over 128 characters. The error text starts with the response envelope prefix.
Result<std::string, std::string> trimmed_id_field(const Value& env, std::string_view key) {
  auto v = required_string(env, key);
  if (!v) return err(std::move(v).error());
  std::string t = trimmed(*v);
  const std::size_t n = utf8_char_count(t);
  if (n == 0 || n > 128) return err(std::string(kResponseEnvelope.prefix) + std::string(key) + " must be 1 to 128 characters");
  return t;
}

// Each check returns at its first failure, so later steps can rely on the earlier ones. The checks
// run in this order: approval, the envelope's plain fields, the caller's expectations and budgets,
// the local target, the pinned source peer, the associated-data hash, the signature, session
// selection, decryption, and finally payload cross-checks. On success, payload.evidence is an
// array holding exactly result_count items, which display_evidence depends on.
Result<OpenedPeerRpcResponse, std::string> open_response(const std::filesystem::path& store_dir,
                                                         const Value& arguments) {
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_peer_rpc_response_open"); !approved) {
    return err(std::move(approved).error());
  }
  const Value* envelope_arg = arguments.find("peer_rpc_response_envelope");
  if (envelope_arg == nullptr) return err(std::string("peer_rpc_response_envelope is required"));
  const Value& env = *envelope_arg;
  OpenedPeerRpcResponse r;
  r.envelope = env;
  const std::string pre(kResponseEnvelope.prefix);

  // Fills r with the envelope's binding fields. The target check, the expectations, and the
  // associated-data and signature texts below all read these fields.
  if (auto read = read_envelope_binding(env, kResponseEnvelope, r); !read) return err(read.error());
  {
    auto v = trimmed_id_field(env, "request_id");
    if (!v) return err(std::move(v).error());
    r.request_id = *v;
    auto h = hex64_field(env, "request_envelope_hash", pre);
    if (!h) return err(std::move(h).error());
    r.request_envelope_hash = *h;
    auto w = trimmed_id_field(env, "response_id");
    if (!w) return err(std::move(w).error());
    r.response_id = *w;
  }
  {
    // These are hard caps of 50 results and 20000 characters, applied whatever the caller's budget
    // is. used_chars is only range-checked here; whether it agrees with the payload is checked
    // after decryption.
    auto v = required_usize(env, "result_count");
    if (!v) return err(std::move(v).error());
    if (*v > 50) return err(pre + "result_count must be at most 50");
    r.result_count = *v;
    auto u = required_usize(env, "used_chars");
    if (!u) return err(std::move(u).error());
    if (*u > 20000) return err(pre + "used_chars must be bounded");
    r.used_chars = *u;
  }
  // The sealed fields include the nonce and signature that are used to rebuild the associated
  // data, to verify the signature and to decrypt.
  auto sealed = read_sealed_fields(env, kResponseEnvelope, r);
  if (!sealed) return err(std::move(sealed).error());

  // Each optional expected_* argument is paired with the field of r it must equal. The comparison
  // itself waits for first_mismatch below, so a wrong target device or an unpinned source is
  // reported before any expectation mismatch.
  auto expected = Expectations::read(
      arguments, {{"expected_source_device_id", Expect::Text, &r.source_device_id},
                  {"expected_source_public_key_fingerprint", Expect::Hex, &r.source_public_key_fingerprint},
                  {"expected_request_id", Expect::Text, &r.request_id},
                  {"expected_request_envelope_hash", Expect::Hex, &r.request_envelope_hash},
                  {"expected_response_id", Expect::Text, &r.response_id}});
  if (!expected) return err(std::move(expected).error());
  // Out-of-range budgets are clamped, not refused. A missing max_result_count gives 50, 0 gives 1
  // and 80 gives 50. A missing max_chars gives 4000, 0 gives 1 and 30000 gives 20000.
  r.max_result_count = std::clamp<std::uint64_t>(optional_usize(arguments, "max_result_count").value_or(50), 1, 50);
  r.max_chars = std::clamp<std::uint64_t>(optional_usize(arguments, "max_chars").value_or(4000), 1, 20000);
  // A malformed ceiling argument is an error. An absent one leaves requester_ceiling at its
  // default.
  auto given_ceiling = privacy_ceiling_argument(arguments);
  if (!given_ceiling) return err(std::move(given_ceiling).error());
  if (*given_ceiling) r.requester_ceiling = **given_ceiling;
  const bool allow_expired = is_true(arguments, "allow_expired");

  // An empty local id is refused even when the envelope's target id is empty too, so a store
  // without a device identity can never open a response.
  r.local_identity = mesh::device_identity_payload(store_dir);
  const std::string local_id = string_member_or_empty(r.local_identity, "id");
  const std::string local_fingerprint = string_member_or_empty(r.local_identity, "public_key_fingerprint");
  if (local_id.empty() || local_id != r.target_device_id || local_fingerprint != r.target_public_key_fingerprint) {
    return err(std::string("peer_rpc_response_envelope target is not the local device"));
  }
  // Resolves the source device against the store's pinned peers. Its public key is the one the
  // signature is checked against below.
  auto source = pinned_source_peer(store_dir, r);
  if (!source) return err(std::move(source).error());
  r.source_peer = std::move(*source);
  if (auto key = expected->first_mismatch()) return err(std::string(*key) + " does not match response envelope");
  // A response with more results than the caller's budget is refused whole, not cut down. For
  // example, max_result_count 10 refuses a response claiming 12.
  if (r.result_count > r.max_result_count) {
    return err(std::string("response result_count exceeds requester display budget"));
  }
  if (privacy_above(r.privacy_ceiling, r.requester_ceiling)) {
    return err(std::string("response privacy_ceiling exceeds requester privacy ceiling"));
  }
  // This one timestamp is used for the expiry test and is also stored in the receipt as the
  // received time.
  r.now = unix_ms_now();
  if (mesh::peer_rpc_envelope_expired(r.expires_at_unix_ms, r.now) && !allow_expired) {
    return err(std::string("peer_rpc_response_envelope is expired"));
  }

  // Rebuilds the associated data from the binding and the envelope's own fields, then compares its
  // SHA-256 with the stated hash. The signed text covers that hash together with the ciphertext
  // and plaintext hashes. Both checks finish before anything is decrypted.
  const std::string ceiling_name(as_str(r.privacy_ceiling));
  const mesh::PeerRpcSessionBinding binding = sender_binding(r);
  const std::string aad = mesh::mesh_peer_rpc_response_envelope_associated_data(
      binding, r.request_id, r.request_envelope_hash, r.response_id, r.result_count, ceiling_name, sealed->nonce_hex,
      r.issued_at_unix_ms, r.expires_at_unix_ms);
  if (sha256_hex(aad) != r.associated_data_hash) return err(pre + "associated_data_hash mismatch");
  const std::string signing_text = mesh::mesh_peer_rpc_response_envelope_signature_payload(
      binding, r.request_id, r.request_envelope_hash, r.response_id, r.ciphertext_hash, r.associated_data_hash,
      r.plaintext_payload_hash, r.issued_at_unix_ms, r.expires_at_unix_ms);
  if (auto verified = mesh::verify_ed25519_hex_signature(*r.source_peer.public_key, sealed->signature, signing_text);
      !verified) {
    return err(verified.error());
  }

  // Selects the transport session for this envelope into r. Session expiry is enforced only when
  // allow_expired is false.
  if (auto selected = select_sealed_session(store_dir, kResponseEnvelope, !allow_expired, r.result_count, r);
      !selected) {
    return err(selected.error());
  }
  // Decrypts under the associated data rebuilt above and fills r.payload. The recomputed
  // shared-secret fingerprint it returns appears in the output.
  auto recomputed = open_sealed_payload(r, kResponseEnvelope, *sealed, aad);
  if (!recomputed) return err(std::move(recomputed).error());
  r.recomputed_shared_secret_fingerprint = std::move(*recomputed);
  const Value& p = r.payload;
  using Expected = std::pair<const char*, const std::string*>;
  // The payload must repeat the envelope's identifiers exactly, so a valid sealed payload placed
  // inside an envelope with different ids fails here.
  for (auto [key, expected] : std::initializer_list<Expected>{{"response_id", &r.response_id},
                               {"request_id", &r.request_id},
                               {"request_envelope_hash", &r.request_envelope_hash},
                               {"source_device_id", &r.source_device_id},
                               {"target_device_id", &r.target_device_id}}) {
    auto v = required_string(p, key);
    if (!v) return err(std::move(v).error());
    if (*v != *expected) return err("response payload " + std::string(key) + " mismatch");
  }
  {
    auto c = required_usize(p, "result_count");
    if (!c) return err(std::move(c).error());
    if (*c != r.result_count) return err(std::string("response payload result_count mismatch"));
  }
  {
    auto v = required_string(p, "privacy_ceiling");
    if (!v) return err(std::move(v).error());
    if (*v != ceiling_name) return err(std::string("response payload privacy_ceiling mismatch"));
  }
  // `used_chars` of the envelope is bound by neither the associated data nor
  // the signature: only the sealed payload's figure is trusted, and an
  // envelope that states another one is refused.
  {
    auto u = required_usize(p, "used_chars");
    if (!u) return err(std::move(u).error());
    if (*u != r.used_chars) return err(std::string("response payload used_chars mismatch"));
  }
  // The evidence array's length must equal result_count. A response with result_count 3 and two
  // items fails.
  const Value* evidence = p.find("evidence");
  if (evidence == nullptr || !evidence->is_array()) return err(std::string("response payload evidence must be an array"));
  if (evidence->as_array()->size() != r.result_count) {
    return err(std::string("response payload evidence length does not match result_count"));
  }
  return r;
}

// Holds the items chosen for display and the total number of UTF-8 characters in their shown
// content.
struct DisplayedEvidence {
  json::Array items;
  std::uint64_t chars = 0;
};

// Walks the evidence in order and shares the max_chars budget across items. Each excerpt is
// limited to whatever budget remains. For example, with max_chars 100 and a 70-character first
// item, out.chars becomes 70. A 50-character second item is then given a limit of 30, and if that
// fills the budget, the loop stops before a third item. Any bad item fails the whole display
// rather than being skipped.
Result<DisplayedEvidence, std::string> display_evidence(const OpenedPeerRpcResponse& r) {
  DisplayedEvidence out;
  const std::string response_ceiling(as_str(r.privacy_ceiling));
  // The dereferences rely on open_response having confirmed that evidence exists and is an array.
  const json::Array& items = *r.payload.find("evidence")->as_array();
  std::size_t taken = 0;
  for (const Value& item : items) {
    if (taken >= r.max_result_count) break;
    if (r.max_chars <= out.chars) break;
    ++taken;
    const Value* verbatim = item.find("verbatim");
    // Only a JSON boolean true counts. A missing flag, false, or the string "true" is refused.
    if (verbatim == nullptr || verbatim->as_bool() != std::optional<bool>(true)) {
      return err(std::string("response evidence must be marked verbatim"));
    }
    auto content = required_string(item, "content");
    if (!content) return err(std::move(content).error());
    // An item without its own privacy_class takes the response's ceiling. An unknown class name is
    // an error.
    const std::string class_name = string_member(item, "privacy_class").value_or(response_ceiling);
    auto item_class = privacy_class_from_str(class_name);
    if (!item_class) return err(std::move(item_class).error());
    if (privacy_above(*item_class, r.requester_ceiling)) {
      return err(std::string("response evidence privacy_class exceeds requester ceiling"));
    }
    const ContextExcerpt excerpt = verbatim_context_excerpt(*content, r.max_chars - out.chars);
    const std::uint64_t chars = utf8_char_count(excerpt.text);
    const Value* own_truncated = item.find("truncated");
    // truncated reports a cut made by either the responder or this display, while
    // display_truncated reports only the local cut.
    const bool was_truncated = own_truncated != nullptr && own_truncated->as_bool() == std::optional<bool>(true);
    // An item's own source_device_id is kept as given; otherwise the envelope's source device is
    // filled in.
    const Value* device = item.find("source_device_id");
    out.items.push_back(Object{
        {"id", member_or(item, "id", nullptr)},
        {"wing", member_or(item, "wing", nullptr)},
        {"room", member_or(item, "room", nullptr)},
        {"score", member_or(item, "score", nullptr)},
        {"reasons", member_or(item, "reasons", nullptr)},
        {"source_uri", member_or(item, "source_uri", nullptr)},
        {"source_hash", member_or(item, "source_hash", nullptr)},
        {"source_device_id", device != nullptr ? *device : Value(r.source_device_id)},
        {"content", excerpt.text},
        {"verbatim", true},
        {"truncated", was_truncated || excerpt.truncated},
        {"display_truncated", excerpt.truncated},
        {"content_chars", chars},
        {"privacy_class", std::string(as_str(*item_class))},
        {"remote_to_requester", true},
    });
    out.chars += chars;
  }
  return out;
}

}  // namespace

// Opens and checks the envelope, builds the bounded display, and only then records one inbox
// receipt. If recording fails, no output is returned. Only the evidence display is returned from
// the decrypted payload, plus its result_contract member.
Result<Value, std::string> mesh_peer_rpc_response_open_payload(const std::filesystem::path& store_dir,
                                                              const Value& arguments) {
  auto opened = open_response(store_dir, arguments);
  if (!opened) return err(std::move(opened).error());
  const OpenedPeerRpcResponse& r = *opened;
  auto shown = display_evidence(r);
  if (!shown) return err(std::move(shown).error());
  // The hash is taken over the canonical compact JSON of the envelope as received, so key order
  // and whitespace do not change it. The same hash fills both envelope_hash and
  // response_envelope_hash in the receipt.
  const std::string envelope_hash = sha256_hex(json::to_canonical_compact(r.envelope));
  const std::string ceiling_name(as_str(r.privacy_ceiling));

  mesh::MeshPeerRpcInboxReceipt receipt;
  receipt.direction = "response";
  receipt.status = "response_opened";
  receipt.peer_device_id = r.source_device_id;
  receipt.peer_public_key_fingerprint = r.source_public_key_fingerprint;
  receipt.envelope_kind = "quorvalent_mesh_peer_rpc_response_envelope";
  receipt.envelope_hash = envelope_hash;
  receipt.ciphertext_hash = r.ciphertext_hash;
  receipt.plaintext_payload_hash = r.plaintext_payload_hash;
  receipt.request_id = r.request_id;
  receipt.request_envelope_hash = r.request_envelope_hash;
  receipt.response_id = r.response_id;
  receipt.response_envelope_hash = envelope_hash;
  receipt.received_at_unix_ms = r.now;
  receipt.privacy_ceiling = ceiling_name;
  receipt.result_count = r.result_count;
  // The receipt keeps the responder's claimed counts alongside the counts actually shown.
  receipt.returned_result_count = shown->items.size();
  receipt.used_chars = r.used_chars;
  receipt.returned_chars = shown->chars;
  auto recorded = mesh::record_mesh_peer_rpc_inbox_receipt(store_dir, std::move(receipt));
  if (!recorded) return err(std::move(recorded).error());

  const std::uint64_t returned_count = shown->items.size();
  const std::uint64_t returned_chars = shown->chars;
  // display_contract holds fixed flags. The bounds it reports are this response's result_count and
  // the caller's clamped max_chars.
  return Value(Object{
      {"mode", "local_mesh_peer_rpc_response_open"},
      {"verified_response_envelope", true},
      {"peer_rpc_response_envelope_hash", envelope_hash},
      {"inbox_receipt", *recorded},
      {"source_peer", source_peer_view(r)},
      {"local_device", local_device_view(r)},
      {"transport_session", Object{{"session_id", r.session.session_id},
                                   {"role", r.session.role},
                                   {"transport_session_offer_hash", r.session.transport_session_offer_hash},
                                   {"transport_session_plan_hash", r.session.transport_session_plan_hash},
                                   {"preflight_envelope_hash", r.session.preflight_envelope_hash},
                                   {"session_nonce_hash", r.session.session_nonce_hash},
                                   {"expires_at_unix_ms", ms_value(r.session.expires_at_unix_ms)},
                                   {"shared_secret_fingerprint", r.recomputed_shared_secret_fingerprint},
                                   {"shared_secret_fingerprint_matches_session", true}}},
      {"decrypted_response", Object{{"response_id", r.response_id},
                                    {"request_id", r.request_id},
                                    {"request_envelope_hash", r.request_envelope_hash},
                                    {"result_count", r.result_count},
                                    {"used_chars", r.used_chars},
                                    {"returned_result_count", returned_count},
                                    {"returned_chars", returned_chars},
                                    {"max_chars", r.max_chars},
                                    {"privacy_ceiling", ceiling_name},
                                    {"evidence", std::move(shown->items)},
                                    {"result_contract", member_or(r.payload, "result_contract", nullptr)}}},
      {"display_contract", Object{{"encrypted_peer_rpc_response_open_implemented", true},
                                  {"encrypted_peer_rpc_transport_implemented", false},
                                  {"remote_result_import_allowed", false},
                                  {"remote_result_imported", false},
                                  {"copies_remote_memory_into_requester_store", false},
                                  {"single_writer_scope", "per_device_local_store"},
                                  {"bounded_result_limit", r.result_count},
                                  {"bounded_display_chars", r.max_chars},
                                  {"privacy_ceiling", ceiling_name},
                                  {"bounded_verbatim_evidence_returned", true},
                                  {"raw_query_returned", false},
                                  {"plaintext_request_returned", false},
                                  {"plaintext_response_payload_returned", false},
                                  {"full_history_returned", false},
                                  {"shared_secret_returned", false},
                                  {"ephemeral_private_key_returned", false},
                                  {"private_key_material_returned", false},
                                  {"raw_identity_public_key_returned", false},
                                  {"cloud_plaintext_storage", false}}},
  });
}

}  // namespace qv
