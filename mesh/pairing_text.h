#pragma once
// The canonical texts that pairing proofs and tokens sign: a domain tag line,
// then one "name=value" line per field in a fixed order, joined by line feeds
// with none at the end. Values are inserted unchanged; numbers in decimal.

#include <string>
#include <string_view>

#include "base/u128.h"

namespace qv::mesh {

inline constexpr const char* kPairingProofTag = "quorvalent-mesh-pairing-proof-v1";
inline constexpr const char* kPairingTokenTag = "quorvalent-mesh-pairing-token-v1";

// The proof text: tag, source_device_id, source_public_key_fingerprint,
// challenge_hash.
std::string mesh_pairing_proof_signature_payload(std::string_view source_device_id,
                                                 std::string_view source_public_key_fingerprint,
                                                 std::string_view challenge_hash);

// The token text: the proof's fields, then issued_at_unix_ms and
// expires_at_unix_ms. Cannot fail.
std::string mesh_pairing_token_signature_payload(std::string_view source_device_id,
                                                 std::string_view source_public_key_fingerprint,
                                                 std::string_view challenge_hash, u128 issued_at_unix_ms,
                                                 u128 expires_at_unix_ms);

}  // namespace qv::mesh
