#pragma once
// Byte strings of the mesh layer as hexadecimal text, the two Ed25519 helpers
// everything else builds on, and the reader of every mesh environment
// setting. Their error texts reach agents unchanged as tool errors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/result.h"
#include "core/host/environment.h"

namespace qv::mesh {

using SigningKey = crypto::Ed25519SigningKey;

// Two lower-case hex digits per byte, in order.
std::string encode_hex(std::string_view bytes);
std::string encode_hex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
std::string encode_hex(const std::array<std::uint8_t, N>& bytes) {
  return encode_hex(bytes.data(), N);
}

// Exactly `count` bytes from 2 * count hex digits of either case. Any other
// length or character fails with "<label> must be a <2*count>-character hex
// string".
Result<std::vector<std::uint8_t>, std::string> decode_hex_array(std::string_view text,
                                                               std::string_view label,
                                                               std::size_t count);

// Half as many bytes as `text` has characters. An odd length or a non-hex
// character fails with "<label> must be an even-length hex string".
Result<std::string, std::string> decode_hex_bytes(std::string_view text, std::string_view label);

// The signing key whose seed `text` encodes (64 hex digits). A malformed text
// fails with the 64-character message of decode_hex_array for `label`.
Result<SigningKey, std::string> signing_key_from_hex(std::string_view text, std::string_view label);

// Checks a hex signature of `message` under a hex public key. Fails, first
// fault first, with:
//   "source public_key must be a 64-character hex string"
//   "signature must be a 128-character hex string"
//   "source public_key is not a valid Ed25519 verifying key"  (not a point,
//       a non-canonical encoding or a point of small order)
//   "signature does not verify manifest.revocations"
Status<std::string> verify_ed25519_hex_signature(std::string_view public_key_hex,
                                                 std::string_view signature_hex,
                                                 std::string_view message);

// The lower-case hex of a public key given as text, refused unless it is 64
// hex digits ("<label> must be a 64-character hex string") encoding a curve
// point that is canonical and not of small order ("<label> is not a valid
// Ed25519 verifying key"). One key then has one text, and one fingerprint.
Result<std::string, std::string> canonical_public_key_hex(std::string_view text, std::string_view label);

// The variable's value trimmed of Unicode white space; nothing when unset,
// not valid UTF-8 or blank.
std::optional<std::string> env_non_empty(const std::string& name,
                                         const Environment& env = Environment::process());

// The public key's fingerprint: SHA-256 hex of its lower-case hex text.
std::string public_key_fingerprint(const crypto::Bytes32& public_key);

}  // namespace qv::mesh
