/*
 * Turns bytes into the lowercase hex of their SHA-256 digest: 64 characters, two per digest byte.
 */
#include "core/telemetry.h"

#include <openssl/sha.h>

namespace qv {

std::string telemetry_hash(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (const unsigned char byte : digest) {
    // The high nibble comes first, so the byte 0xA7 becomes "a7".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

}  // namespace qv
