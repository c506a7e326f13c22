/*
 * Supplies the shared parts of the peer-RPC handshake steps. An initiator step reads its terms,
 * then the target peer, then this device's identity, and takes the signing key only when its
 * fingerprint equals the one the identity advertises. A receiving step reads the message with
 * MessageReader, whose first error sticks, so reads can run in sequence unchecked. It then looks
 * up the sender once with sender_peer and derives both verification and reason codes from that
 * snapshot. Session storage expects the caller to already hold the store lock.
 */
#include "mcp/peer_rpc_tools/handshake_support.h"

#include <algorithm>

#include "base/digest.h"
#include "base/unicode.h"
#include "mcp/frame/arguments.h"
#include "mcp/frame/scope_arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/arguments.h"
#include "mesh/device_identity.h"
#include "mesh/key_text.h"

namespace qv::mesh_tools {

namespace {

using json::Object;
using json::Value;
using mesh::MeshPeerRecord;

constexpr const char* kIntentError = "intent must be one of query_without_copy, revocation_sync, operation_replay";
constexpr const char* kFingerprintMismatch = "local signing key fingerprint does not match advertised device identity";

// An absent or blank intent defaults to query_without_copy; any other text must exactly equal one
// of the three intents after trimming.
Result<std::string, std::string> intent_argument(const Value& arguments) {
  auto raw = optional_string(arguments, "intent");
  std::string intent = raw ? trimmed(*raw) : std::string();
  if (intent.empty()) return std::string("query_without_copy");
  if (!is_intent(intent)) return err(std::string(kIntentError));
  return intent;
}

// A blank or absent ceiling becomes internal; a known class name is returned as the trimmed text,
// not as the parsed class.
Result<std::string, std::string> ceiling_argument(const Value& arguments) {
  auto raw = privacy_ceiling_text(arguments);
  if (!raw) return err(std::move(raw).error());
  std::string ceiling = *raw ? trimmed(**raw) : std::string();
  if (ceiling.empty()) return std::string("internal");
  if (!privacy_class_from_name(ceiling)) return err(std::string("privacy_ceiling must be a known Quorvalent privacy class"));
  return ceiling;
}

// Absent means 300 seconds; the bounds are inclusive, so 60 and 3600 pass while 59 and 3601 fail.
Result<std::uint64_t, std::string> lifetime_argument(const Value& arguments) {
  auto v = optional_usize(arguments, "expires_in_seconds");
  if (!v) return std::uint64_t{300};
  if (*v < 60 || *v > 3600) return err(std::string("expires_in_seconds must be between 60 and 3600"));
  return *v;
}

// Reads in a fixed order (intent, limit, ceiling, lifetime), so a call with both a bad intent and
// a bad lifetime reports only the intent error; the limit never fails because it is clamped.
Result<InitiatorTerms, std::string> initiator_terms(const Value& arguments) {
  InitiatorTerms out;
  auto intent = intent_argument(arguments);
  if (!intent) return err(std::move(intent).error());
  out.intent = std::move(*intent);
  out.limit = clamp_limit(optional_usize(arguments, "limit"), 5);
  auto ceiling = ceiling_argument(arguments);
  if (!ceiling) return err(std::move(ceiling).error());
  out.ceiling = std::move(*ceiling);
  auto lifetime = lifetime_argument(arguments);
  if (!lifetime) return err(std::move(lifetime).error());
  out.lifetime_seconds = *lifetime;
  return out;
}

Result<TargetPeer, std::string> target_peer(const std::filesystem::path& store_dir, const std::string& peer_id) {
  auto peer = pinned_peer(store_dir, peer_id, "peer_device_id", "peer");
  if (!peer) return err(std::move(peer).error());
  // The fingerprint hashes the key's text, the same way sender_peer computes pinned_fingerprint,
  // so fingerprints from both sides compare like with like.
  std::string fingerprint = sha256_hex(*peer->public_key);
  return TargetPeer{std::move(*peer), std::move(fingerprint)};
}

}  // namespace

std::string privacy_name(PrivacyClass c) { return std::string(as_str(c)); }

// Only a given value is clamped: 0 becomes 1 and 200 becomes 50, while the fallback is returned
// exactly as passed.
std::uint64_t clamp_limit(std::optional<std::uint64_t> v, std::uint64_t fallback) {
  if (!v) return fallback;
  return std::clamp<std::uint64_t>(*v, 1, 50);
}

std::string join_reasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& r : reasons) {
    if (!out.empty()) out.append(", ");
    out.append(r);
  }
  return out;
}

// ---- Arguments of the initiator's steps ----

Result<std::string, std::string> hash_argument(const Value& arguments, std::string_view key) {
  auto raw = required_string(arguments, key);
  if (!raw) return err(std::move(raw).error());
  // Lower-casing after trimming makes upper- and lower-case spellings of one hash yield the same
  // text.
  std::string h = to_lower_ascii(trim_white_space(*raw));
  if (!is_hex_of_length(h, 64)) return err(std::string(key) + " must be a 64-character SHA-256 hex string");
  return h;
}

Result<std::string, std::string> secret_text_argument(const Value& arguments, std::string_view key) {
  auto raw = required_string(arguments, key);
  if (!raw) return err(std::move(raw).error());
  std::string t = trimmed(*raw);
  // Length is counted in UTF-8 characters after trimming, so 15 ASCII characters fail even when
  // surrounding spaces made the raw text longer.
  const std::size_t n = utf8_char_count(t);
  if (n < 16) return err(std::string(key) + " must be at least 16 characters");
  if (n > 4096) return err(std::string(key) + " must be at most 4096 characters");
  return t;
}

// ---- This device ----

LocalIdentity local_identity(const std::filesystem::path& store_dir) {
  LocalIdentity out;
  out.view = mesh::device_identity_payload(store_dir);
  // id and fingerprint stay empty unless those members are strings, and identity_signing_key then
  // refuses the key.
  out.id = string_member(out.view, "id");
  out.fingerprint = string_member(out.view, "public_key_fingerprint");
  return out;
}

Result<mesh::SigningKey, std::string> identity_signing_key(const std::filesystem::path& store_dir,
                                                           const LocalIdentity& identity,
                                                           const std::string& unavailable) {
  mesh::LocalKey key = mesh::local_signing_key(store_dir);
  // Both emptiness checks on the loaded key answer with the caller's own unavailable text, before
  // any fingerprint comparison.
  if (!key || !key->has_value()) return err(unavailable);
  if (!identity.id || !identity.fingerprint ||
      mesh::public_key_fingerprint((*key)->public_key()) != *identity.fingerprint) {
    return err(std::string(kFingerprintMismatch));
  }
  return std::move(**key);
}

Value source_device_view(const LocalIdentity& identity) {
  // Missing identity members show as null and a missing key source as absent, so the view keeps
  // the same members either way.
  return Object{{"id", member_or(identity.view, "id", nullptr)},
                {"public_key_fingerprint", member_or(identity.view, "public_key_fingerprint", nullptr)},
                {"public_key_fingerprint_algorithm", "sha256"},
                {"signing_key_source", member_or(identity.view, "signing_key_source", "absent")}};
}

Value target_peer_view(const MeshPeerRecord& peer, const std::string& fingerprint) {
  return Object{{"id", peer.id},
                {"trust_state", peer.trust_state},
                {"public_key_fingerprint", fingerprint},
                {"public_key_fingerprint_algorithm", "sha256"},
                {"endpoint_configured", peer.endpoint.has_value()}};
}

std::string message_hash(const Value& message) { return sha256_hex(json::to_canonical_compact(message)); }

Result<InitiatorStep, std::string> initiator_step(const std::filesystem::path& store_dir, const Value& arguments,
                                                  const std::string& peer_id) {
  auto terms = initiator_terms(arguments);
  if (!terms) return err(std::move(terms).error());
  auto target = target_peer(store_dir, peer_id);
  if (!target) return err(std::move(target).error());
  // The identity is read last and cannot fail, so a step errs only on its terms or on the peer
  // lookup.
  return InitiatorStep{std::move(*terms), std::move(*target), local_identity(store_dir)};
}

// ---- Reading a received message ----

void MessageReader::fail(std::string text) {
  if (!error_) error_ = std::move(text);
}

void MessageReader::version() {
  if (failed()) return;
  const Value* v = m_.find("version");
  if (v == nullptr || !v->is_u64() || *v->as_u64() != 1) fail(prefix_ + ".version must be 1");
}

void MessageReader::kind(std::string_view expected) {
  if (failed()) return;
  const Value* v = m_.find("kind");
  if (v == nullptr || !v->is_string() || *v->as_string() != expected) {
    fail(prefix_ + ".kind must be " + std::string(expected));
  }
}

// Every reader returns a placeholder once the reader has failed, so callers may run the whole
// sequence and check failed once at the end.
std::string MessageReader::id(std::string_view key) {
  if (failed()) return {};
  auto raw = required_string(m_, key);
  if (!raw) return fail(std::move(raw).error()), std::string();
  std::string t = trimmed(*raw);
  // An empty id is still returned after the failure is recorded; its value matters only when
  // failed is false.
  if (t.empty()) fail(prefix_ + "." + std::string(key) + " must not be empty");
  return t;
}

std::string MessageReader::hex64(std::string_view key, std::string_view what) {
  if (failed()) return {};
  auto raw = required_string(m_, key);
  if (!raw) return fail(std::move(raw).error()), std::string();
  std::string h = to_lower_ascii(trim_white_space(*raw));
  // With prefix transport_session_offer and key k, the default text reads
  // transport_session_offer.k must be a 64-character SHA-256 hex string.
  if (!is_hex_of_length(h, 64)) fail(prefix_ + "." + std::string(key) + " must be " + std::string(what));
  return h;
}

std::string MessageReader::intent() {
  if (failed()) return {};
  auto raw = required_string(m_, "intent");
  if (!raw) return fail(std::move(raw).error()), std::string();
  std::string t = trimmed(*raw);
  // Unlike the initiator's argument, a received intent has no default: a missing or blank one
  // fails.
  if (!is_intent(t)) fail(prefix_ + ".intent must be one of query_without_copy, revocation_sync, operation_replay");
  return t;
}

std::uint64_t MessageReader::result_limit() {
  if (failed()) return 0;
  auto v = required_usize(m_, "result_limit");
  if (!v) return fail(std::move(v).error()), 0;
  // Zero passes here, although clamp_limit never yields it on the initiator side; only values
  // above 50 fail.
  if (*v > 50) fail(prefix_ + ".result_limit must be at most 50");
  return *v;
}

PrivacyClass MessageReader::privacy() {
  if (failed()) return PrivacyClass::Public;
  auto raw = required_string(m_, "privacy_ceiling");
  if (!raw) return fail(std::move(raw).error()), PrivacyClass::Public;
  auto c = privacy_class_from_str(*raw);
  if (!c) return fail(std::move(c).error()), PrivacyClass::Public;
  return *c;
}

std::pair<u128, u128> MessageReader::times() {
  if (failed()) return {0, 0};
  auto issued = required_u128(m_, "issued_at_unix_ms");
  if (!issued) return fail(std::move(issued).error()), std::pair<u128, u128>{0, 0};
  auto expires = required_u128(m_, "expires_at_unix_ms");
  if (!expires) return fail(std::move(expires).error()), std::pair<u128, u128>{0, 0};
  // Equal times fail too: with issued at 1000, an expiry of 1000 is refused and 1001 passes.
  if (*expires <= *issued) fail(prefix_ + ".expires_at_unix_ms must be after issued_at_unix_ms");
  return {*issued, *expires};
}

void MessageReader::signature_algorithm() {
  if (failed()) return;
  const Value* v = m_.find("signature_algorithm");
  // Only a present string other than ed25519 fails; an absent member, or one that is not a string,
  // passes unchecked.
  if (v != nullptr && v->is_string() && *v->as_string() != "ed25519") {
    fail(prefix_ + ".signature_algorithm must be ed25519");
  }
}

std::string MessageReader::signature(bool strict) {
  if (failed()) return {};
  auto raw = required_string(m_, "signature");
  if (!raw) return fail(std::move(raw).error()), std::string();
  std::string s = trimmed(*raw);
  // Non-strict reads accept any trimmed text, an empty one included.
  if (strict && !is_hex_of_length(s, 128)) fail(prefix_ + ".signature must be a 128-character Ed25519 hex signature");
  return s;
}

Result<PrivacyClass, std::string> receiver_ceiling(const Value& arguments) {
  auto given = privacy_ceiling_argument(arguments);
  if (!given) return err(std::move(given).error());
  // Absent means Regulated, whereas the initiator's own ceiling defaults to internal.
  return given->value_or(PrivacyClass::Regulated);
}

SenderPeer sender_peer(const std::vector<MeshPeerRecord>& peers, const std::string& id,
                       const std::string& claimed_fingerprint) {
  SenderPeer out;
  auto it = std::find_if(peers.begin(), peers.end(), [&](const MeshPeerRecord& p) { return p.id == id; });
  // An unknown id leaves record null and every flag false, which peer_reasons reports as an
  // unknown peer, a missing key and a fingerprint mismatch.
  if (it == peers.end()) return out;
  out.record = &*it;
  out.revoked = mesh::is_revoked(*it);
  out.key_present = it->public_key.has_value();
  if (out.key_present) {
    // The fingerprint is hashed even when the key text is not 64 hex digits, so
    // fingerprint_matches reflects the claim independently of key_valid.
    out.key_valid = is_hex_of_length(*it->public_key, 64);
    out.pinned_fingerprint = sha256_hex(*it->public_key);
    out.fingerprint_matches = *out.pinned_fingerprint == claimed_fingerprint;
  }
  return out;
}

bool signature_verifies(const SenderPeer& peer, const std::string& signature, const std::string& text) {
  // Any failed check refuses before the crypto call; revocation is not consulted here and is left
  // to peer_reasons.
  if (!peer.key_present || !peer.key_valid || !peer.fingerprint_matches) return false;
  return mesh::verify_ed25519_hex_signature(*peer.record->public_key, signature, text).ok();
}

void peer_reasons(const SenderPeer& peer, std::string_view side, std::vector<std::string>& reasons) {
  const std::string s(side);
  // For side source and an unknown peer, this appends unknown_source_peer,
  // source_public_key_missing and source_public_key_fingerprint_not_pinned_or_mismatched, since
  // the defaults mark the key absent and unmatched.
  if (peer.record == nullptr) reasons.push_back("unknown_" + s + "_peer");
  if (peer.revoked) reasons.push_back(s + "_peer_revoked");
  if (!peer.key_present) {
    reasons.push_back(s + "_public_key_missing");
  } else if (!peer.key_valid) {
    reasons.push_back(s + "_public_key_not_32_byte_hex_ed25519");
  }
  if (!peer.fingerprint_matches) reasons.push_back(s + "_public_key_fingerprint_not_pinned_or_mismatched");
}

Result<crypto::Bytes32, std::string> decode_key32(std::string_view text, std::string_view label) {
  auto bytes = mesh::decode_hex_array(text, label, 32);
  if (!bytes) return err(std::move(bytes).error());
  crypto::Bytes32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  // The intermediate buffer is wiped after the copy so the decoded key bytes do not linger in it.
  crypto::cleanse(bytes->data(), bytes->size());
  return out;
}

Result<StoreLock, std::string> lock_store_text(const std::filesystem::path& store_dir) {
  auto held = lock_store(store_dir);
  if (!held) return err(held.error().text);
  return std::move(*held);
}

std::uint64_t kept_offer_count(const mesh::MeshTransportOffersSnapshot& offers, u128 now) {
  std::uint64_t kept = 0;
  for (const auto& o : offers.offers) {
    if (mesh::transport_record_kept_at(o.consumed_at_unix_ms, o.expires_at_unix_ms, now)) ++kept;
  }
  return kept;
}

Result<std::uint64_t, std::string> store_session(const std::filesystem::path& store_dir,
                                                 mesh::MeshTransportSessionsSnapshot sessions,
                                                 mesh::MeshTransportSessionRecord session, u128 now) {
  const std::string id = session.session_id;
  // Drops any session with the new id, so a resent session replaces the old one, and every session
  // expiring at or before now. At now 1000, sessions expiring at 900 and 1000 go and one expiring
  // at 1001 stays.
  std::erase_if(sessions.sessions, [&](const mesh::MeshTransportSessionRecord& s) {
    return s.session_id == id || !(now < s.expires_at_unix_ms);
  });
  sessions.sessions.push_back(std::move(session));
  // The count uses the same kept-at test as kept_offer_count after appending, so the new session
  // counts only if it passes that test at now.
  std::uint64_t persisted = 0;
  for (const auto& s : sessions.sessions) {
    if (mesh::transport_record_kept_at(s.consumed_at_unix_ms, s.expires_at_unix_ms, now)) ++persisted;
  }
  auto saved = mesh::save_mesh_transport_sessions(store_dir, std::move(sessions), now);
  if (!saved) return err(std::move(saved).error());
  return persisted;
}

}  // namespace qv::mesh_tools
