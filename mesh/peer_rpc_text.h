/*
 * Builds the signed and AEAD-bound texts of a peer-RPC session, and each stage names the one
 * before it. The preflight comes first, and the plan binds the preflight envelope hash. The offer
 * binds the plan and preflight hashes, and the response binds the offer, plan and preflight
 * hashes. Request and response envelopes share one PeerRpcSessionBinding. Each envelope signature
 * takes an associated_data_hash, so the associated-data text is built and hashed before the
 * signature payload. Operation replay stands apart from the session chain.
 */
#pragma once
// The canonical texts that peer-RPC messages sign or bind as AEAD associated
// data: a domain tag line, then one "name=value" line per field in a fixed
// order, joined by line feeds with none at the end. Values go in unchanged
// (callers normalise first: trimmed texts, lower-case hex, canonical class
// names); counts and times in plain decimal. Nothing here validates or fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/u128.h"

namespace qv::mesh {

// The source identity is optional only at this stage and the plan; from the offer on, both the
// source device and its key fingerprint must be given. Times are 128-bit milliseconds written in
// plain decimal.
std::string mesh_peer_rpc_preflight_signature_payload(
    const std::optional<std::string>& source_device_id, const std::optional<std::string>& source_public_key_fingerprint,
    std::string_view target_device_id, std::string_view target_public_key_fingerprint, std::string_view intent,
    std::string_view challenge_hash, std::uint64_t result_limit, std::string_view privacy_ceiling,
    u128 issued_at_unix_ms, u128 expires_at_unix_ms);

// Ties the plan to one preflight through its envelope hash, and to one session nonce through that
// nonce's hash.
std::string mesh_transport_session_plan_signature_payload(
    const std::optional<std::string>& source_device_id, const std::optional<std::string>& source_public_key_fingerprint,
    std::string_view target_device_id, std::string_view target_public_key_fingerprint,
    std::string_view preflight_envelope_hash, std::string_view session_nonce_hash, std::string_view intent,
    std::uint64_t result_limit, std::string_view privacy_ceiling, u128 issued_at_unix_ms, u128 expires_at_unix_ms);

// Adds the initiator's ephemeral public key with its fingerprint to the plan's values.
std::string mesh_transport_session_offer_signature_payload(
    std::string_view source_device_id, std::string_view source_public_key_fingerprint,
    std::string_view target_device_id, std::string_view target_public_key_fingerprint,
    std::string_view transport_session_plan_hash, std::string_view preflight_envelope_hash,
    std::string_view session_nonce_hash, std::string_view local_ephemeral_public_key,
    std::string_view local_ephemeral_public_key_fingerprint, std::string_view intent, std::uint64_t result_limit,
    std::string_view privacy_ceiling, u128 issued_at_unix_ms, u128 expires_at_unix_ms);

// Roles turn here: the responder's identity comes before the initiator's. The initiator's
// ephemeral key appears only as a fingerprint. The shared secret is bound only through its
// fingerprint.
std::string mesh_transport_session_response_signature_payload(
    std::string_view responder_device_id, std::string_view responder_public_key_fingerprint,
    std::string_view initiator_device_id, std::string_view initiator_public_key_fingerprint,
    std::string_view transport_session_offer_hash, std::string_view transport_session_plan_hash,
    std::string_view preflight_envelope_hash, std::string_view session_nonce_hash,
    std::string_view initiator_ephemeral_public_key_fingerprint, std::string_view responder_ephemeral_public_key,
    std::string_view responder_ephemeral_public_key_fingerprint, std::string_view shared_secret_fingerprint,
    std::string_view intent, std::uint64_t result_limit, std::string_view privacy_ceiling, u128 issued_at_unix_ms,
    u128 expires_at_unix_ms);

// The values the request texts share, in text order.
struct PeerRpcSessionBinding {
  // Every member is a view, so the strings it looks at must outlive each call that takes the
  // binding.
  std::string_view source_device_id;
  std::string_view source_public_key_fingerprint;
  std::string_view target_device_id;
  std::string_view target_public_key_fingerprint;
  std::string_view transport_session_offer_hash;
  std::string_view transport_session_plan_hash;
  std::string_view preflight_envelope_hash;
  std::string_view session_nonce_hash;
  std::string_view shared_secret_fingerprint;
};

// Unlike the signature payload, this text carries the encryption nonce along with the request's
// intent, limit and privacy ceiling.
std::string mesh_peer_rpc_request_envelope_associated_data(const PeerRpcSessionBinding& binding,
                                                           std::string_view request_id, std::string_view intent,
                                                           std::uint64_t result_limit,
                                                           std::string_view privacy_ceiling,
                                                           std::string_view encryption_nonce,
                                                           u128 issued_at_unix_ms, u128 expires_at_unix_ms);

// Covers the associated data by its hash, beside the hashes of the ciphertext and plaintext.
std::string mesh_peer_rpc_request_envelope_signature_payload(const PeerRpcSessionBinding& binding,
                                                             std::string_view request_id,
                                                             std::string_view ciphertext_hash,
                                                             std::string_view associated_data_hash,
                                                             std::string_view plaintext_payload_hash,
                                                             u128 issued_at_unix_ms, u128 expires_at_unix_ms);

// Binds the answer to its request by both the request id and the request envelope hash, and states
// a result count where the request had a limit.
std::string mesh_peer_rpc_response_envelope_associated_data(
    const PeerRpcSessionBinding& binding, std::string_view request_id, std::string_view request_envelope_hash,
    std::string_view response_id, std::uint64_t result_count, std::string_view privacy_ceiling,
    std::string_view encryption_nonce, u128 issued_at_unix_ms, u128 expires_at_unix_ms);

// Has the same shape as the request signature payload, plus the request envelope hash and the
// response id.
std::string mesh_peer_rpc_response_envelope_signature_payload(
    const PeerRpcSessionBinding& binding, std::string_view request_id, std::string_view request_envelope_hash,
    std::string_view response_id, std::string_view ciphertext_hash, std::string_view associated_data_hash,
    std::string_view plaintext_payload_hash, u128 issued_at_unix_ms, u128 expires_at_unix_ms);

// Carries no session binding and no times, only the source identity, the two hashes and the
// operation count.
std::string mesh_operation_replay_signature_payload(std::string_view source_device_id,
                                                    std::string_view source_public_key_fingerprint,
                                                    std::string_view manifest_hash,
                                                    std::string_view encrypted_bundle_hash,
                                                    std::uint64_t operation_count);

// The descriptive `signature_payload_format` texts: the tag, then per field
// a backslash, the letter n, "name=<name>".
enum class PeerRpcSignedText { Preflight, Plan, Offer, Response, RequestEnvelope, ResponseEnvelope, OperationReplay };
// Returns the descriptive format for one kind of text, for comparison against the fields each
// builder above emits.
const std::string& peer_rpc_signature_payload_format(PeerRpcSignedText text);

// A message identifier: `prefix` and the first 16 hex digits of the SHA-256
// of the four values joined by ":".
std::string peer_rpc_message_id(std::string_view prefix, std::string_view a, std::string_view b,
                                std::string_view c, std::string_view d);

}  // namespace qv::mesh
