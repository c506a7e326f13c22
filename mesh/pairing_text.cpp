/*
 * Builds the exact texts that pairing proofs and tokens sign. The tag is followed by one
 * "\nname=value" line per field. Proofs carry three fields; tokens add the issue and expiry times
 * in decimal.
 */
#include "mesh/pairing_text.h"

namespace qv::mesh {

namespace {

void append_line(std::string& out, std::string_view name, std::string_view value) {
  // The line feed comes before each field, so nothing follows the last value. Example: the proof
  // text ends "…\nchallenge_hash=<hash>".
  out.push_back('\n');
  out.append(name);
  out.push_back('=');
  out.append(value);
}

}  // namespace

std::string mesh_pairing_proof_signature_payload(std::string_view source_device_id,
                                                 std::string_view source_public_key_fingerprint,
                                                 std::string_view challenge_hash) {
  std::string out = kPairingProofTag;
  append_line(out, "source_device_id", source_device_id);
  append_line(out, "source_public_key_fingerprint", source_public_key_fingerprint);
  append_line(out, "challenge_hash", challenge_hash);
  return out;
}

std::string mesh_pairing_token_signature_payload(std::string_view source_device_id,
                                                 std::string_view source_public_key_fingerprint,
                                                 std::string_view challenge_hash, u128 issued_at_unix_ms,
                                                 u128 expires_at_unix_ms) {
  std::string out = kPairingTokenTag;
  append_line(out, "source_device_id", source_device_id);
  append_line(out, "source_public_key_fingerprint", source_public_key_fingerprint);
  append_line(out, "challenge_hash", challenge_hash);
  // The times are written in decimal without padding, so issued 1500 appends
  // "\nissued_at_unix_ms=1500".
  append_line(out, "issued_at_unix_ms", u128_to_string(issued_at_unix_ms));
  append_line(out, "expires_at_unix_ms", u128_to_string(expires_at_unix_ms));
  return out;
}

}  // namespace qv::mesh
