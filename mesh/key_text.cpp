/*
 * Turns mesh byte strings into hex text and back, and builds Ed25519 keys and signature checks
 * from hex. Fixed-length decoding through decode_hex_array is shared by the signing key, the
 * signature check and the canonical public key, so their length errors share one wording. Every
 * failure is a text prefixed with the caller's label.
 */
#include "mesh/key_text.h"

#include <algorithm>
#include <span>

#include "base/digest.h"
#include "base/hex.h"

namespace qv::mesh {

std::string encode_hex(std::string_view bytes) { return hex_encode(bytes); }

std::string encode_hex(const std::uint8_t* data, std::size_t size) {
  return hex_encode(data, size);
}

namespace {

// Example: label "signature" with count 64 gives "signature must be a 128-character hex string".
std::string array_error(std::string_view label, std::size_t count) {
  return std::string(label) + " must be a " + std::to_string(2 * count) + "-character hex string";
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> decode_hex_array(std::string_view text,
                                                               std::string_view label,
                                                               std::size_t count) {
  auto bytes = hex_decode_bytes(text, count);
  if (!bytes) return err(array_error(label, count));
  return std::move(*bytes);
}

Result<std::string, std::string> decode_hex_bytes(std::string_view text, std::string_view label) {
  // The odd-length test is separate from the decode result, so a 5-character text fails even if
  // its first 4 digits would decode to 2 bytes.
  auto bytes = hex_decode(text, text.size() / 2);
  if (text.size() % 2 != 0 || !bytes) {
    return err(std::string(label) + " must be an even-length hex string");
  }
  return std::move(*bytes);
}

Result<SigningKey, std::string> signing_key_from_hex(std::string_view text, std::string_view label) {
  auto seed = decode_hex_array(text, label, 32);
  if (!seed) return err(std::move(seed).error());
  // decode_hex_array succeeded with count 32, so the fixed 32-byte span over the vector stays in
  // range.
  auto key = SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed->data(), 32));
  // The seed copy is wiped before the key result is inspected, so both the success path and the
  // failure path leave no seed bytes in the vector.
  crypto::cleanse(seed->data(), seed->size());
  if (!key) return err(key.error().text);
  return std::move(*key);
}

Status<std::string> verify_ed25519_hex_signature(std::string_view public_key_hex,
                                                 std::string_view signature_hex,
                                                 std::string_view message) {
  auto key = decode_hex_array(public_key_hex, "source public_key", 32);
  if (!key) return err(std::move(key).error());
  auto sig = decode_hex_array(signature_hex, "signature", 64);
  if (!sig) return err(std::move(sig).error());
  crypto::Bytes32 pk{};
  std::copy(key->begin(), key->end(), pk.begin());
  crypto::Ed25519Signature signature{};
  std::copy(sig->begin(), sig->end(), signature.begin());
  auto verified = crypto::ed25519_verify(pk, signature, message);
  if (!verified) {
    // Only a bad public key gets its own text; every other verification failure reads as a
    // signature that does not verify.
    if (verified.error() == crypto::Ed25519VerifyFailure::InvalidPublicKey) {
      return err(std::string("source public_key is not a valid Ed25519 verifying key"));
    }
    return err(std::string("signature does not verify manifest.revocations"));
  }
  return Unit{};
}

Result<std::string, std::string> canonical_public_key_hex(std::string_view text, std::string_view label) {
  auto bytes = decode_hex_array(text, label, 32);
  if (!bytes) return err(std::move(bytes).error());
  crypto::Bytes32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // Re-encoding the decoded bytes yields lower-case hex, so "AB…" and "ab…" give one text and
  // therefore one fingerprint.
  if (!crypto::ed25519_point_decodes(key) || crypto::ed25519_is_small_order_encoding(key)) {
    return err(std::string(label) + " is not a valid Ed25519 verifying key");
  }
  return encode_hex(key);
}

std::optional<std::string> env_non_empty(const std::string& name, const Environment& env) {
  return non_empty_lookup(name, env);
}

std::string public_key_fingerprint(const crypto::Bytes32& public_key) {
  // The hash covers the 64-character lower-case hex text, not the 32 raw bytes.
  return sha256_hex(encode_hex(public_key));
}

}  // namespace qv::mesh
