/*
 * Builds three pairing tool results: a signed proof, a signed expiring token, and the check of
 * such a token. The proof and token builders both trim and length-check the caller's challenge,
 * hash it with SHA-256, and load the store's identity and local signing key through local_signer.
 * They sign a fixed text of device id, fingerprint and challenge hash only when the key's
 * fingerprint equals the identity's, and otherwise return the same shape with a null signature and
 * kUnavailableReason. The verifier reads no store: it checks a token's fields in order, ties the
 * caller's public key to the token's fingerprint, applies optional expectations and expiry,
 * rebuilds the signed text and verifies it.
 */
#include "mcp/mesh_tools/pairing.h"

#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/digest.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mesh/device_identity.h"
#include "mesh/key_text.h"
#include "mesh/pairing_text.h"
#include "mesh/signing_key.h"

namespace qv {

namespace {

using json::Value;
using namespace mesh_tools;

// Challenge bounds in characters, shared by the issuing tools and the verifier's optional
// challenge check, and echoed in the proof's challenge block as min_length and max_length.
constexpr std::size_t kChallengeMin = 16;
constexpr std::size_t kChallengeMax = 4096;
// Token lifetime used when expires_in_seconds is absent or is not a non-negative integer; it lies
// inside the accepted range, so the fallback is never refused.
constexpr std::uint64_t kDefaultLifetimeSeconds = 600;
// Reported by both issuing tools whenever no signature was made; local_signer does not tell a
// missing key from a mismatched one, so one reason covers both.
constexpr const char* kUnavailableReason = "local_signing_key_unavailable_or_fingerprint_mismatch";

// The length rule of a trimmed challenge, counted in characters.
Status<std::string> check_challenge_length(std::string_view trimmed) {
  // Counts UTF-8 characters rather than bytes, so sixteen two-byte letters (32 bytes) count as 16
  // and pass, while fifteen of them (30 bytes) fail.
  const std::size_t count = utf8_char_count(trimmed);
  if (count < kChallengeMin) return err(std::string("challenge must be at least 16 characters"));
  if (count > kChallengeMax) return err(std::string("challenge must be at most 4096 characters"));
  return Unit{};
}

// The trimmed challenge argument.
Result<std::string, std::string> challenge_argument(const Value& arguments) {
  // A missing or non-string challenge fails with required_string's own error text.
  auto raw = required_string(arguments, "challenge");
  if (!raw) return err(std::move(raw).error());
  // Trimming comes before the length check, so padding cannot make a short challenge pass: "   abc
  // " counts as 3 characters.
  const std::string_view trimmed = trim_white_space(*raw);
  if (auto ok = check_challenge_length(trimmed); !ok) return err(std::move(ok).error());
  // The trimmed text is what gets hashed, and the verifier trims its optional challenge the same
  // way, so both sides hash the same text even when padding differs.
  return std::string(trimmed);
}

// An absent or non-string member yields the empty string, so Signer's text fields are always set
// and the signed text can always be built.
std::string string_member_or_empty(const Value& doc, std::string_view key) {
  const Value* v = doc.find(key);
  return v != nullptr && v->is_string() ? *v->as_string() : std::string();
}

// What signing needs from the identity, and the signature when the local key
// matches it.
struct Signer {
  // The whole identity view; the issuing tools copy members out of it with member_or, so an absent
  // member shows as null or a default instead of the empty text.
  Value identity;
  // Empty when the identity has no string "id"; the signed text is then built with the empty id.
  std::string device_id;
  std::string fingerprint;
  // Returns the hex Ed25519 signature of `text`, or nothing when `key` is empty; callers turn
  // nothing into a null signature and kUnavailableReason.
  std::optional<std::string> signature_of(std::string_view text) const;
  // Set only by local_signer, and only when the key's public key hashes to `fingerprint`.
  std::optional<mesh::SigningKey> key;
};

std::optional<std::string> Signer::signature_of(std::string_view text) const {
  if (!key) return std::nullopt;
  return mesh::encode_hex(key->sign(text));
}

// The identity of the store and the local key, kept only when it may sign:
// the identity's id and fingerprint are strings and the key's fingerprint is
// that fingerprint exactly.
Result<Signer, std::string> local_signer(const std::filesystem::path& store_dir) {
  // A key files error is the only failure of this function; any other state, including no usable
  // key, still returns a Signer that just cannot sign.
  mesh::DeviceIdentity identity = mesh::device_identity(store_dir);
  if (identity.key_files_error) return err(std::move(*identity.key_files_error));
  Signer signer;
  signer.identity = std::move(identity.view);
  signer.device_id = string_member_or_empty(signer.identity, "id");
  signer.fingerprint = string_member_or_empty(signer.identity, "public_key_fingerprint");
  // Looked up again because string_member_or_empty turns an absent or non-string member into the
  // empty text; signing requires both to really be strings.
  const Value* id = signer.identity.find("id");
  const Value* fingerprint = signer.identity.find("public_key_fingerprint");
  // A failed key load (outer test false) and an absent key (inner optional empty) both leave the
  // signer without a key instead of failing the call.
  mesh::LocalKey key = mesh::local_signing_key(store_dir);
  // The key is kept only when its public key fingerprint equals the identity's advertised
  // fingerprint text exactly, so a signature always matches the fingerprint placed in the signed
  // text.
  if (key && key->has_value() && id != nullptr && id->is_string() && fingerprint != nullptr &&
      fingerprint->is_string() &&
      mesh::public_key_fingerprint((*key)->public_key()) == signer.fingerprint) {
    signer.key.emplace(std::move(**key));
  }
  return signer;
}

// Maps an absent signature to JSON null, so the "signature" member is present in every result.
Value optional_string_value(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value(nullptr);
}

}  // namespace

// Validates the challenge before touching the store, so a bad argument fails without reading the
// identity or key files.
Result<Value, std::string> mesh_pairing_proof_payload(const std::filesystem::path& store_dir,
                                                     const Value& arguments) {
  auto challenge = challenge_argument(arguments);
  if (!challenge) return err(std::move(challenge).error());
  auto signer = local_signer(store_dir);
  if (!signer) return err(std::move(signer).error());
  // Only this hash enters the signed text and the result, so the raw challenge never leaves the
  // call.
  const std::string challenge_hash = sha256_hex(*challenge);
  const std::string text =
      mesh::mesh_pairing_proof_signature_payload(signer->device_id, signer->fingerprint, challenge_hash);
  // The result keeps the same shape whether or not this signs; "available", the pairing contract's
  // possession flag and unavailable_reason all follow is_signed.
  const std::optional<std::string> signature = signer->signature_of(text);
  const bool is_signed = signature.has_value();
  const Value& idv = signer->identity;
  // signing_payload_format is descriptive text with escaped newlines; the bytes actually signed
  // come from mesh_pairing_proof_signature_payload, and signing_payload_hash lets a caller compare
  // them without seeing the text.
  return Value(json::Object{
      {"mode", "local_mesh_pairing_proof"},
      {"challenge", json::Object{{"hash", challenge_hash},
                                 {"min_length", kChallengeMin},
                                 {"max_length", kChallengeMax},
                                 {"raw_challenge_returned", false}}},
      {"device", json::Object{
                     {"id", member_or(idv, "id", nullptr)},
                     {"public_key_configured", member_or(idv, "public_key_configured", false)},
                     {"public_key_fingerprint", member_or(idv, "public_key_fingerprint", nullptr)},
                     {"public_key_fingerprint_algorithm", member_or(idv, "public_key_fingerprint_algorithm", "sha256")},
                     {"public_key_source", member_or(idv, "public_key_source", "absent")},
                     {"signing_key_configured", member_or(idv, "signing_key_configured", false)},
                     {"signing_key_valid", member_or(idv, "signing_key_valid", false)},
                     {"signing_key_source", member_or(idv, "signing_key_source", "absent")},
                 }},
      {"proof", json::Object{
                    {"available", is_signed},
                    {"signature", optional_string_value(signature)},
                    {"signature_algorithm", "ed25519"},
                    {"signing_payload_format",
                     "quorvalent-mesh-pairing-proof-v1\\nsource_device_id=<source_device_id>\\n"
                     "source_public_key_fingerprint=<source_public_key_fingerprint>\\n"
                     "challenge_hash=<challenge_hash>"},
                    {"signing_payload_hash", sha256_hex(text)},
                    {"unavailable_reason", is_signed ? Value(nullptr) : Value(kUnavailableReason)},
                    {"requires_existing_public_key_for_verification", true},
                    {"verification_public_key_returned", false},
                }},
      {"pairing_contract", json::Object{
                               {"proves_private_key_possession_for_local_device_fingerprint", is_signed},
                               {"does_not_enroll_peer", true},
                               {"does_not_copy_memory", true},
                               {"does_not_enable_remote_query", true},
                               {"encrypted_peer_rpc_still_required", true},
                           }},
      {"privacy_contract", json::Object{
                               {"local_first", true},
                               {"raw_challenge_returned", false},
                               {"raw_public_key_returned", false},
                               {"private_key_material_returned", false},
                               {"memory_content_returned", false},
                           }},
  });
}

Result<Value, std::string> mesh_pairing_token_payload(const std::filesystem::path& store_dir,
                                                     const Value& arguments) {
  // The challenge is checked first, then the lifetime, then the store is read, so argument errors
  // appear in that order.
  auto challenge = challenge_argument(arguments);
  if (!challenge) return err(std::move(challenge).error());
  // Any value but a non-negative integer means the default; the range is
  // refused, not clamped.
  const Value* lifetime_arg = arguments.find("expires_in_seconds");
  // A value such as 3600 is taken as given and 30 is refused below, while -5, 12.5 or "600" all
  // fall back to the default.
  const std::uint64_t lifetime = lifetime_arg != nullptr && lifetime_arg->is_u64()
                                     ? *lifetime_arg->as_u64()
                                     : kDefaultLifetimeSeconds;
  if (lifetime < 60 || lifetime > 86400) {
    return err(std::string("expires_in_seconds must be between 60 and 86400"));
  }
  auto signer = local_signer(store_dir);
  if (!signer) return err(std::move(signer).error());
  const std::string challenge_hash = sha256_hex(*challenge);
  // Issue time in Unix milliseconds; both instants go into the signed text, so a verifier must be
  // given exactly these numbers.
  const u128 issued = unix_ms_now();
  // With the default lifetime the token expires 600 × 1000 = 600000 ms after issue; the u128
  // arithmetic cannot overflow for any accepted lifetime.
  const u128 expires = issued + static_cast<u128>(lifetime) * 1000;
  const std::string text = mesh::mesh_pairing_token_signature_payload(
      signer->device_id, signer->fingerprint, challenge_hash, issued, expires);
  const std::optional<std::string> signature = signer->signature_of(text);
  const bool is_signed = signature.has_value();
  const Value& idv = signer->identity;
  // The token carries every field the verifier reads: version, kind, source id and fingerprint,
  // challenge hash, both instants and the signature.
  Value token = json::Object{
      {"challenge_hash", challenge_hash},
      {"expires_at_unix_ms", ms_value(expires)},
      {"issued_at_unix_ms", ms_value(issued)},
      {"kind", "quorvalent_mesh_pairing_token"},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"signature", optional_string_value(signature)},
      {"signature_algorithm", "ed25519"},
      {"signature_payload_format",
       "quorvalent-mesh-pairing-token-v1\\nsource_device_id=<source_device_id>\\n"
       "source_public_key_fingerprint=<source_public_key_fingerprint>\\n"
       "challenge_hash=<challenge_hash>\\nissued_at_unix_ms=<issued_at_unix_ms>\\n"
       "expires_at_unix_ms=<expires_at_unix_ms>"},
      {"source_device_id", member_or(idv, "id", nullptr)},
      {"source_public_key_fingerprint", member_or(idv, "public_key_fingerprint", nullptr)},
      {"version", 1},
  };
  // Canonical compact JSON makes this hash independent of member order, so the verifier, hashing
  // the same token it receives, reports the same token_hash.
  const std::string token_hash = sha256_hex(json::to_canonical_compact(token));
  return Value(json::Object{
      {"mode", "local_mesh_pairing_token"},
      {"device", json::Object{
                     {"id", member_or(idv, "id", nullptr)},
                     {"public_key_fingerprint", member_or(idv, "public_key_fingerprint", nullptr)},
                     {"public_key_fingerprint_algorithm", member_or(idv, "public_key_fingerprint_algorithm", "sha256")},
                     {"signing_key_source", member_or(idv, "signing_key_source", "absent")},
                 }},
      {"pairing_token", std::move(token)},
      {"pairing_token_hash", token_hash},
      {"token_contract", json::Object{
                             {"expires_in_seconds", lifetime},
                             {"signed", is_signed},
                             {"unavailable_reason", is_signed ? Value(nullptr) : Value(kUnavailableReason)},
                             {"verification_requires_out_of_band_public_key", true},
                             {"does_not_enroll_peer", true},
                             {"does_not_copy_memory", true},
                             {"does_not_enable_remote_query", true},
                             {"raw_challenge_returned", false},
                             {"raw_public_key_returned", false},
                             {"private_key_material_returned", false},
                             {"memory_content_returned", false},
                         }},
  });
}

namespace {

// hex_decode succeeds only for text encoding exactly 32 bytes, that is 64 hex digits.
bool is_sha256_hex(std::string_view text) { return hex_decode(text, 32).has_value(); }

// A required string member, trimmed and ASCII-lower-cased, that must be 64
// hex digits.
Result<std::string, std::string> digest_member(const Value& token, std::string_view key,
                                               const char* malformed) {
  auto raw = required_string(token, key);
  if (!raw) return err(std::move(raw).error());
  // Lower-casing first lets a token written with upper-case digits still match the lower-case
  // SHA-256 text computed from a public key or challenge.
  std::string text = to_lower_ascii(trim_white_space(*raw));
  if (!is_sha256_hex(text)) return err(std::string(malformed));
  return text;
}

}  // namespace

// Runs every check on the token before reading the public key argument, so token format errors are
// reported before key mismatches, then expectations, then expiry, then the signature.
Result<Value, std::string> mesh_pairing_token_verify_payload(const Value& arguments) {
  const Value* given = arguments.find("token");
  if (given == nullptr) return err(std::string("token is required"));
  // Accepts either the token itself or the whole token tool result, whose "pairing_token" member
  // holds it.
  const Value* inner = given->find("pairing_token");
  const Value& token = inner != nullptr ? *inner : *given;

  const Value* version = token.find("version");
  // Only the integer 1 passes; 1.0, "1" or an absent version are refused alike.
  if (version == nullptr || !version->is_u64() || *version->as_u64() != 1) {
    return err(std::string("token.version must be 1"));
  }
  const Value* kind = token.find("kind");
  if (kind == nullptr || !kind->is_string() || *kind->as_string() != "quorvalent_mesh_pairing_token") {
    return err(std::string("token.kind must be quorvalent_mesh_pairing_token"));
  }
  auto device_raw = required_string(token, "source_device_id");
  if (!device_raw) return err(std::move(device_raw).error());
  // The trimmed id is the one placed in the rebuilt signed text and echoed in the result.
  const std::string device_id(trim_white_space(*device_raw));
  if (device_id.empty()) return err(std::string("token.source_device_id must not be empty"));
  auto fingerprint = digest_member(token, "source_public_key_fingerprint",
                                   "token.source_public_key_fingerprint must be a 64-character SHA-256 hex string");
  if (!fingerprint) return err(std::move(fingerprint).error());
  auto challenge_hash = digest_member(token, "challenge_hash",
                                      "token.challenge_hash must be a 64-character SHA-256 hex string");
  if (!challenge_hash) return err(std::move(challenge_hash).error());
  auto issued = required_u128(token, "issued_at_unix_ms");
  if (!issued) return err(std::move(issued).error());
  auto expires = required_u128(token, "expires_at_unix_ms");
  if (!expires) return err(std::move(expires).error());
  // Equal instants are refused: a token must expire strictly after it was issued.
  if (!(*expires > *issued)) return err(std::string("token.expires_at_unix_ms must be after issued_at_unix_ms"));
  const Value* algorithm = token.find("signature_algorithm");
  // The algorithm member is optional here: absent or non-string passes, and only a string other
  // than "ed25519" is refused.
  if (algorithm != nullptr && algorithm->is_string() && *algorithm->as_string() != "ed25519") {
    return err(std::string("token.signature_algorithm must be ed25519"));
  }
  auto signature_raw = required_string(token, "signature");
  if (!signature_raw) return err(std::move(signature_raw).error());
  const std::string_view signature = trim_white_space(*signature_raw);
  // 64 bytes is 128 hex digits; anything else, including an empty or odd-length signature, is
  // refused.
  if (!hex_decode(signature, 64)) {
    return err(std::string("token.signature must be a 128-character Ed25519 hex signature"));
  }

  // The public key comes only from the caller, never from the store, so verification needs the key
  // obtained out of band.
  auto public_key_raw = required_string(arguments, "public_key");
  if (!public_key_raw) return err(std::move(public_key_raw).error());
  const std::string_view public_key = trim_white_space(*public_key_raw);
  // The fingerprint covers the key's text as given, so only the lower-case
  // form the token was made from matches.
  if (sha256_hex(public_key) != *fingerprint) {
    return err(std::string("public_key fingerprint does not match token source fingerprint"));
  }
  // An expected fingerprint that trims to empty is skipped, the same as an absent one.
  if (auto expected_raw = optional_string(arguments, "expected_public_key_fingerprint")) {
    const std::string expected = to_lower_ascii(trim_white_space(*expected_raw));
    if (!expected.empty()) {
      if (!is_sha256_hex(expected)) {
        return err(std::string("expected_public_key_fingerprint must be a 64-character SHA-256 hex string"));
      }
      if (expected != *fingerprint) {
        return err(std::string("expected_public_key_fingerprint does not match token source fingerprint"));
      }
    }
  }
  // When a challenge is given it must pass the issuing length rule and hash to the token's
  // challenge hash; an empty one is skipped.
  if (auto challenge_raw = optional_string(arguments, "challenge")) {
    const std::string_view challenge = trim_white_space(*challenge_raw);
    if (!challenge.empty()) {
      if (auto ok = check_challenge_length(challenge); !ok) return err(std::move(ok).error());
      if (sha256_hex(challenge) != *challenge_hash) {
        return err(std::string("challenge hash does not match token challenge_hash"));
      }
    }
  }
  const u128 now = unix_ms_now();
  // Strictly earlier: a token whose expiry equals the current millisecond still counts as live.
  const bool expired = *expires < now;
  const Value* allow = arguments.find("allow_expired");
  // Only the JSON boolean true allows an expired token; the string "true" or 1 does not.
  const bool allow_expired = allow != nullptr && allow->as_bool() == std::optional<bool>(true);
  if (expired && !allow_expired) return err(std::string("pairing token expired"));

  // Rebuilt from the token's checked fields, with the trimmed id and lower-cased hashes, so any
  // change to them makes the signature check fail.
  const std::string text =
      mesh::mesh_pairing_token_signature_payload(device_id, *fingerprint, *challenge_hash, *issued, *expires);
  // The verifier's own error text is returned unchanged on failure.
  if (auto verified = mesh::verify_ed25519_hex_signature(public_key, signature, text); !verified) {
    return err(std::move(verified).error());
  }
  return Value(json::Object{
      {"mode", "local_mesh_pairing_token_verify"},
      {"verified", true},
      {"source_device_id", device_id},
      {"source_public_key_fingerprint", *fingerprint},
      {"challenge_hash", *challenge_hash},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"token_expired", expired},
      {"token_hash", sha256_hex(json::to_canonical_compact(token))},
      {"enrollment_performed", false},
      {"remote_query_enabled", false},
      {"raw_challenge_returned", false},
      {"raw_public_key_returned", false},
      {"private_key_material_returned", false},
      {"memory_content_returned", false},
  });
}

}  // namespace qv
