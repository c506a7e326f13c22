/*
 * Builds the exact texts that peers sign, or feed in as associated data, at each step of a peer
 * RPC exchange: preflight, session plan, offer, response, request and response envelopes, and
 * operation replay. Each builder turns its numbers into strings, then passes a fixed tag and an
 * ordered list of name and value pairs to canonical_text, so the same inputs always give the same
 * bytes. peer_rpc_signature_payload_format describes each signed layout with placeholders, and
 * peer_rpc_message_id derives short ids from a hash. The only state is the set of format strings,
 * built once on first use.
 */
#include "mesh/peer_rpc_text.h"

#include <initializer_list>
#include <utility>

#include "base/digest.h"

namespace qv::mesh {

namespace {

using Field = std::pair<std::string_view, std::string_view>;

// Joins the tag and fields into one text: the tag, then for each field a newline, the name, '='
// and the value. Example: tag T with fields a=1 and b=2 gives T, newline, a=1, newline, b=2.
// Values are appended exactly as given, and an empty field list gives just the tag.
std::string canonical_text(std::string_view tag, std::initializer_list<Field> fields) {
  std::string out(tag);
  for (const Field& f : fields) {
    // The separator comes before each field rather than after it, so the text never ends in a
    // newline.
    out.push_back('\n');
    out.append(f.first);
    out.push_back('=');
    out.append(f.second);
  }
  return out;
}

// An absent optional becomes an empty value, so absent and empty give the same text, and the field
// line still appears as the name followed by '='.
std::string_view or_empty(const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); }

// Builds a readable layout rather than a payload: each name appears as name=<name>, and each break
// is written as the two characters backslash and n, not as a newline. Example: tag T with names a
// and b gives T\na=<a>\nb=<b>, with each \n being those two characters.
std::string format_text(std::string_view tag, std::initializer_list<std::string_view> names) {
  std::string out(tag);
  for (std::string_view name : names) {
    out.append("\\n");
    out.append(name);
    out.append("=<");
    out.append(name);
    out.push_back('>');
  }
  return out;
}

// Each kind of text opens with its own tag, so texts of two kinds already differ in their first
// line even when their field values match.
constexpr std::string_view kPreflightTag = "quorvalent-mesh-peer-rpc-preflight-v1";
constexpr std::string_view kPlanTag = "quorvalent-mesh-transport-session-plan-v1";
constexpr std::string_view kOfferTag = "quorvalent-mesh-transport-session-offer-v1";
constexpr std::string_view kResponseTag = "quorvalent-mesh-transport-session-response-v1";
// The two associated-data tags are used only by the associated-data builders and have no layout in
// peer_rpc_signature_payload_format.
constexpr std::string_view kRequestAadTag = "quorvalent-mesh-peer-rpc-request-aad-v1";
constexpr std::string_view kRequestEnvelopeTag = "quorvalent-mesh-peer-rpc-request-envelope-v1";
constexpr std::string_view kResponseAadTag = "quorvalent-mesh-peer-rpc-response-aad-v1";
constexpr std::string_view kResponseEnvelopeTag = "quorvalent-mesh-peer-rpc-response-envelope-v1";
constexpr std::string_view kReplayTag = "quorvalent-mesh-operation-replay-v1";

}  // namespace

// Source id and fingerprint may be absent and then appear as empty values. The field order here is
// part of the signed bytes, so reordering or renaming a field changes every payload and must be
// mirrored in the preflight layout below.
std::string mesh_peer_rpc_preflight_signature_payload(
    const std::optional<std::string>& source_device_id, const std::optional<std::string>& source_public_key_fingerprint,
    std::string_view target_device_id, std::string_view target_public_key_fingerprint, std::string_view intent,
    std::string_view challenge_hash, std::uint64_t result_limit, std::string_view privacy_ceiling,
    u128 issued_at_unix_ms, u128 expires_at_unix_ms) {
  // The numbers are turned into strings up front because the fields hold string views. These
  // locals keep the strings alive until canonical_text has appended them.
  const std::string limit = std::to_string(result_limit);
  const std::string issued = u128_to_string(issued_at_unix_ms);
  const std::string expires = u128_to_string(expires_at_unix_ms);
  return canonical_text(kPreflightTag, {{"source_device_id", or_empty(source_device_id)},
                                        {"source_public_key_fingerprint", or_empty(source_public_key_fingerprint)},
                                        {"target_device_id", target_device_id},
                                        {"target_public_key_fingerprint", target_public_key_fingerprint},
                                        {"intent", intent},
                                        {"challenge_hash", challenge_hash},
                                        {"result_limit", limit},
                                        {"privacy_ceiling", privacy_ceiling},
                                        {"issued_at_unix_ms", issued},
                                        {"expires_at_unix_ms", expires}});
}

// Same layout as the preflight text, except that challenge_hash is replaced by the preflight
// envelope hash and session nonce hash, which are placed before intent.
std::string mesh_transport_session_plan_signature_payload(
    const std::optional<std::string>& source_device_id, const std::optional<std::string>& source_public_key_fingerprint,
    std::string_view target_device_id, std::string_view target_public_key_fingerprint,
    std::string_view preflight_envelope_hash, std::string_view session_nonce_hash, std::string_view intent,
    std::uint64_t result_limit, std::string_view privacy_ceiling, u128 issued_at_unix_ms, u128 expires_at_unix_ms) {
  const std::string limit = std::to_string(result_limit);
  const std::string issued = u128_to_string(issued_at_unix_ms);
  const std::string expires = u128_to_string(expires_at_unix_ms);
  return canonical_text(kPlanTag, {{"source_device_id", or_empty(source_device_id)},
                                   {"source_public_key_fingerprint", or_empty(source_public_key_fingerprint)},
                                   {"target_device_id", target_device_id},
                                   {"target_public_key_fingerprint", target_public_key_fingerprint},
                                   {"preflight_envelope_hash", preflight_envelope_hash},
                                   {"session_nonce_hash", session_nonce_hash},
                                   {"intent", intent},
                                   {"result_limit", limit},
                                   {"privacy_ceiling", privacy_ceiling},
                                   {"issued_at_unix_ms", issued},
                                   {"expires_at_unix_ms", expires}});
}

// Unlike the preflight and plan texts, the source id and fingerprint are required views with no
// empty fallback. The offer repeats the plan, preflight and nonce hashes and carries the local
// ephemeral public key together with its fingerprint.
std::string mesh_transport_session_offer_signature_payload(
    std::string_view source_device_id, std::string_view source_public_key_fingerprint,
    std::string_view target_device_id, std::string_view target_public_key_fingerprint,
    std::string_view transport_session_plan_hash, std::string_view preflight_envelope_hash,
    std::string_view session_nonce_hash, std::string_view local_ephemeral_public_key,
    std::string_view local_ephemeral_public_key_fingerprint, std::string_view intent, std::uint64_t result_limit,
    std::string_view privacy_ceiling, u128 issued_at_unix_ms, u128 expires_at_unix_ms) {
  const std::string limit = std::to_string(result_limit);
  const std::string issued = u128_to_string(issued_at_unix_ms);
  const std::string expires = u128_to_string(expires_at_unix_ms);
  return canonical_text(kOfferTag, {{"source_device_id", source_device_id},
                                    {"source_public_key_fingerprint", source_public_key_fingerprint},
                                    {"target_device_id", target_device_id},
                                    {"target_public_key_fingerprint", target_public_key_fingerprint},
                                    {"transport_session_plan_hash", transport_session_plan_hash},
                                    {"preflight_envelope_hash", preflight_envelope_hash},
                                    {"session_nonce_hash", session_nonce_hash},
                                    {"local_ephemeral_public_key", local_ephemeral_public_key},
                                    {"local_ephemeral_public_key_fingerprint", local_ephemeral_public_key_fingerprint},
                                    {"intent", intent},
                                    {"result_limit", limit},
                                    {"privacy_ceiling", privacy_ceiling},
                                    {"issued_at_unix_ms", issued},
                                    {"expires_at_unix_ms", expires}});
}

// Fields are named by role, responder first and then initiator, rather than as source and target.
// The text repeats the offer, plan, preflight and nonce hashes, carries only the initiator's
// ephemeral key fingerprint but the responder's full ephemeral key, and adds
// shared_secret_fingerprint.
std::string mesh_transport_session_response_signature_payload(
    std::string_view responder_device_id, std::string_view responder_public_key_fingerprint,
    std::string_view initiator_device_id, std::string_view initiator_public_key_fingerprint,
    std::string_view transport_session_offer_hash, std::string_view transport_session_plan_hash,
    std::string_view preflight_envelope_hash, std::string_view session_nonce_hash,
    std::string_view initiator_ephemeral_public_key_fingerprint, std::string_view responder_ephemeral_public_key,
    std::string_view responder_ephemeral_public_key_fingerprint, std::string_view shared_secret_fingerprint,
    std::string_view intent, std::uint64_t result_limit, std::string_view privacy_ceiling, u128 issued_at_unix_ms,
    u128 expires_at_unix_ms) {
  const std::string limit = std::to_string(result_limit);
  const std::string issued = u128_to_string(issued_at_unix_ms);
  const std::string expires = u128_to_string(expires_at_unix_ms);
  return canonical_text(
      kResponseTag,
      {{"responder_device_id", responder_device_id},
       {"responder_public_key_fingerprint", responder_public_key_fingerprint},
       {"initiator_device_id", initiator_device_id},
       {"initiator_public_key_fingerprint", initiator_public_key_fingerprint},
       {"transport_session_offer_hash", transport_session_offer_hash},
       {"transport_session_plan_hash", transport_session_plan_hash},
       {"preflight_envelope_hash", preflight_envelope_hash},
       {"session_nonce_hash", session_nonce_hash},
       {"initiator_ephemeral_public_key_fingerprint", initiator_ephemeral_public_key_fingerprint},
       {"responder_ephemeral_public_key", responder_ephemeral_public_key},
       {"responder_ephemeral_public_key_fingerprint", responder_ephemeral_public_key_fingerprint},
       {"shared_secret_fingerprint", shared_secret_fingerprint},
       {"intent", intent},
       {"result_limit", limit},
       {"privacy_ceiling", privacy_ceiling},
       {"issued_at_unix_ms", issued},
       {"expires_at_unix_ms", expires}});
}

// The request's own values follow the binding, including the encryption nonce and result_limit.
// The request signature payload below carries neither of them as a field.
std::string mesh_peer_rpc_request_envelope_associated_data(const PeerRpcSessionBinding& b,
                                                           std::string_view request_id, std::string_view intent,
                                                           std::uint64_t result_limit,
                                                           std::string_view privacy_ceiling,
                                                           std::string_view encryption_nonce,
                                                           u128 issued_at_unix_ms, u128 expires_at_unix_ms) {
  const std::string limit = std::to_string(result_limit);
  const std::string issued = u128_to_string(issued_at_unix_ms);
  const std::string expires = u128_to_string(expires_at_unix_ms);
  // All four envelope texts begin with the same nine fields taken from b, in this same order, so a
  // change to the binding's field list or order has to be made in all four.
  return canonical_text(kRequestAadTag, {{"source_device_id", b.source_device_id},
                                         {"source_public_key_fingerprint", b.source_public_key_fingerprint},
                                         {"target_device_id", b.target_device_id},
                                         {"target_public_key_fingerprint", b.target_public_key_fingerprint},
                                         {"transport_session_offer_hash", b.transport_session_offer_hash},
                                         {"transport_session_plan_hash", b.transport_session_plan_hash},
                                         {"preflight_envelope_hash", b.preflight_envelope_hash},
                                         {"session_nonce_hash", b.session_nonce_hash},
                                         {"shared_secret_fingerprint", b.shared_secret_fingerprint},
                                         {"request_id", request_id},
                                         {"intent", intent},
                                         {"result_limit", limit},
                                         {"privacy_ceiling", privacy_ceiling},
                                         {"encryption_nonce", encryption_nonce},
                                         {"issued_at_unix_ms", issued},
                                         {"expires_at_unix_ms", expires}});
}

// Has no intent, limit, privacy ceiling or nonce fields. After the binding and request id it lists
// the ciphertext, associated data and plaintext payload hashes, so the only numbers to convert are
// the two times.
std::string mesh_peer_rpc_request_envelope_signature_payload(const PeerRpcSessionBinding& b,
                                                             std::string_view request_id,
                                                             std::string_view ciphertext_hash,
                                                             std::string_view associated_data_hash,
                                                             std::string_view plaintext_payload_hash,
                                                             u128 issued_at_unix_ms, u128 expires_at_unix_ms) {
  const std::string issued = u128_to_string(issued_at_unix_ms);
  const std::string expires = u128_to_string(expires_at_unix_ms);
  return canonical_text(kRequestEnvelopeTag, {{"source_device_id", b.source_device_id},
                                              {"source_public_key_fingerprint", b.source_public_key_fingerprint},
                                              {"target_device_id", b.target_device_id},
                                              {"target_public_key_fingerprint", b.target_public_key_fingerprint},
                                              {"transport_session_offer_hash", b.transport_session_offer_hash},
                                              {"transport_session_plan_hash", b.transport_session_plan_hash},
                                              {"preflight_envelope_hash", b.preflight_envelope_hash},
                                              {"session_nonce_hash", b.session_nonce_hash},
                                              {"shared_secret_fingerprint", b.shared_secret_fingerprint},
                                              {"request_id", request_id},
                                              {"ciphertext_hash", ciphertext_hash},
                                              {"associated_data_hash", associated_data_hash},
                                              {"plaintext_payload_hash", plaintext_payload_hash},
                                              {"issued_at_unix_ms", issued},
                                              {"expires_at_unix_ms", expires}});
}

// Mirrors the request associated data, but links to the request by its id and envelope hash, adds
// response_id, and writes result_count where the request text has result_limit.
std::string mesh_peer_rpc_response_envelope_associated_data(
    const PeerRpcSessionBinding& b, std::string_view request_id, std::string_view request_envelope_hash,
    std::string_view response_id, std::uint64_t result_count, std::string_view privacy_ceiling,
    std::string_view encryption_nonce, u128 issued_at_unix_ms, u128 expires_at_unix_ms) {
  const std::string count = std::to_string(result_count);
  const std::string issued = u128_to_string(issued_at_unix_ms);
  const std::string expires = u128_to_string(expires_at_unix_ms);
  return canonical_text(kResponseAadTag, {{"source_device_id", b.source_device_id},
                                          {"source_public_key_fingerprint", b.source_public_key_fingerprint},
                                          {"target_device_id", b.target_device_id},
                                          {"target_public_key_fingerprint", b.target_public_key_fingerprint},
                                          {"transport_session_offer_hash", b.transport_session_offer_hash},
                                          {"transport_session_plan_hash", b.transport_session_plan_hash},
                                          {"preflight_envelope_hash", b.preflight_envelope_hash},
                                          {"session_nonce_hash", b.session_nonce_hash},
                                          {"shared_secret_fingerprint", b.shared_secret_fingerprint},
                                          {"request_id", request_id},
                                          {"request_envelope_hash", request_envelope_hash},
                                          {"response_id", response_id},
                                          {"result_count", count},
                                          {"privacy_ceiling", privacy_ceiling},
                                          {"encryption_nonce", encryption_nonce},
                                          {"issued_at_unix_ms", issued},
                                          {"expires_at_unix_ms", expires}});
}

// Uses the same three hash fields as the request envelope text, placed after the request id,
// request envelope hash and response id.
std::string mesh_peer_rpc_response_envelope_signature_payload(
    const PeerRpcSessionBinding& b, std::string_view request_id, std::string_view request_envelope_hash,
    std::string_view response_id, std::string_view ciphertext_hash, std::string_view associated_data_hash,
    std::string_view plaintext_payload_hash, u128 issued_at_unix_ms, u128 expires_at_unix_ms) {
  const std::string issued = u128_to_string(issued_at_unix_ms);
  const std::string expires = u128_to_string(expires_at_unix_ms);
  return canonical_text(kResponseEnvelopeTag, {{"source_device_id", b.source_device_id},
                                               {"source_public_key_fingerprint", b.source_public_key_fingerprint},
                                               {"target_device_id", b.target_device_id},
                                               {"target_public_key_fingerprint", b.target_public_key_fingerprint},
                                               {"transport_session_offer_hash", b.transport_session_offer_hash},
                                               {"transport_session_plan_hash", b.transport_session_plan_hash},
                                               {"preflight_envelope_hash", b.preflight_envelope_hash},
                                               {"session_nonce_hash", b.session_nonce_hash},
                                               {"shared_secret_fingerprint", b.shared_secret_fingerprint},
                                               {"request_id", request_id},
                                               {"request_envelope_hash", request_envelope_hash},
                                               {"response_id", response_id},
                                               {"ciphertext_hash", ciphertext_hash},
                                               {"associated_data_hash", associated_data_hash},
                                               {"plaintext_payload_hash", plaintext_payload_hash},
                                               {"issued_at_unix_ms", issued},
                                               {"expires_at_unix_ms", expires}});
}

// The shortest text: no times and no privacy ceiling, only the source identity, the manifest and
// bundle hashes, and the operation count written by std::to_string.
std::string mesh_operation_replay_signature_payload(std::string_view source_device_id,
                                                    std::string_view source_public_key_fingerprint,
                                                    std::string_view manifest_hash,
                                                    std::string_view encrypted_bundle_hash,
                                                    std::uint64_t operation_count) {
  const std::string count = std::to_string(operation_count);
  return canonical_text(kReplayTag, {{"source_device_id", source_device_id},
                                     {"source_public_key_fingerprint", source_public_key_fingerprint},
                                     {"manifest_hash", manifest_hash},
                                     {"encrypted_bundle_hash", encrypted_bundle_hash},
                                     {"operation_count", count}});
}

// The layouts are function-local statics, built on the first call and kept for the program's life,
// so the returned reference stays valid. Each name list repeats, name for name and in order, the
// fields of the matching builder above. Changing one side alone makes the described layout differ
// from the bytes actually built.
const std::string& peer_rpc_signature_payload_format(PeerRpcSignedText text) {
  static const std::string preflight = format_text(
      kPreflightTag, {"source_device_id", "source_public_key_fingerprint", "target_device_id",
                      "target_public_key_fingerprint", "intent", "challenge_hash", "result_limit", "privacy_ceiling",
                      "issued_at_unix_ms", "expires_at_unix_ms"});
  static const std::string plan = format_text(
      kPlanTag, {"source_device_id", "source_public_key_fingerprint", "target_device_id",
                 "target_public_key_fingerprint", "preflight_envelope_hash", "session_nonce_hash", "intent",
                 "result_limit", "privacy_ceiling", "issued_at_unix_ms", "expires_at_unix_ms"});
  static const std::string offer = format_text(
      kOfferTag, {"source_device_id", "source_public_key_fingerprint", "target_device_id",
                  "target_public_key_fingerprint", "transport_session_plan_hash", "preflight_envelope_hash",
                  "session_nonce_hash", "local_ephemeral_public_key", "local_ephemeral_public_key_fingerprint",
                  "intent", "result_limit", "privacy_ceiling", "issued_at_unix_ms", "expires_at_unix_ms"});
  static const std::string response = format_text(
      kResponseTag, {"responder_device_id", "responder_public_key_fingerprint", "initiator_device_id",
                     "initiator_public_key_fingerprint", "transport_session_offer_hash",
                     "transport_session_plan_hash", "preflight_envelope_hash", "session_nonce_hash",
                     "initiator_ephemeral_public_key_fingerprint", "responder_ephemeral_public_key",
                     "responder_ephemeral_public_key_fingerprint", "shared_secret_fingerprint", "intent",
                     "result_limit", "privacy_ceiling", "issued_at_unix_ms", "expires_at_unix_ms"});
  // Only the signed envelope texts get layouts; the request and response associated-data texts are
  // built above but not described here.
  static const std::string request_envelope = format_text(
      kRequestEnvelopeTag,
      {"source_device_id", "source_public_key_fingerprint", "target_device_id", "target_public_key_fingerprint",
       "transport_session_offer_hash", "transport_session_plan_hash", "preflight_envelope_hash",
       "session_nonce_hash", "shared_secret_fingerprint", "request_id", "ciphertext_hash", "associated_data_hash",
       "plaintext_payload_hash", "issued_at_unix_ms", "expires_at_unix_ms"});
  static const std::string response_envelope = format_text(
      kResponseEnvelopeTag,
      {"source_device_id", "source_public_key_fingerprint", "target_device_id", "target_public_key_fingerprint",
       "transport_session_offer_hash", "transport_session_plan_hash", "preflight_envelope_hash",
       "session_nonce_hash", "shared_secret_fingerprint", "request_id", "request_envelope_hash", "response_id",
       "ciphertext_hash", "associated_data_hash", "plaintext_payload_hash", "issued_at_unix_ms",
       "expires_at_unix_ms"});
  static const std::string replay = format_text(
      kReplayTag, {"source_device_id", "source_public_key_fingerprint", "manifest_hash", "encrypted_bundle_hash",
                   "operation_count"});
  // OperationReplay breaks out to the final return, which also serves any value outside the listed
  // cases.
  switch (text) {
    case PeerRpcSignedText::Preflight: return preflight;
    case PeerRpcSignedText::Plan: return plan;
    case PeerRpcSignedText::Offer: return offer;
    case PeerRpcSignedText::Response: return response;
    case PeerRpcSignedText::RequestEnvelope: return request_envelope;
    case PeerRpcSignedText::ResponseEnvelope: return response_envelope;
    case PeerRpcSignedText::OperationReplay: break;
  }
  return replay;
}

// Joins the four parts with ':' between them, hashes the result with sha256_hex, and appends the
// first 16 characters of the hash to the prefix. Empty parts still leave their separators, so four
// empty parts hash three colons.
std::string peer_rpc_message_id(std::string_view prefix, std::string_view a, std::string_view b,
                                std::string_view c, std::string_view d) {
  std::string joined;
  joined.append(a).push_back(':');
  joined.append(b).push_back(':');
  joined.append(c).push_back(':');
  joined.append(d);
  // The same prefix and parts always give the same id. Two ids with the same prefix differ only as
  // far as those 16 characters do.
  return std::string(prefix) + sha256_hex(joined).substr(0, 16);
}

}  // namespace qv::mesh
