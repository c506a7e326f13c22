/*
 * Builds and checks the signed messages of a handshake between two mesh devices. The initiator
 * makes a preflight envelope, then a transport session plan bound to that envelope's hash, then an
 * offer carrying a fresh X25519 public key whose private half is stored in the offers file. The
 * receiver verifies the offer and answers with a signed response that fixes a shared-secret
 * fingerprint and stores a responder session; the initiator finalizes by matching that response
 * against its stored offer, storing an initiator session and consuming the offer. Every step
 * validates its arguments, reads the local identity and the pinned peers from the store directory,
 * and returns the message with its canonical SHA-256 hash and a contract object of flags.
 * Receiving steps parse through MessageReader and gather every blocked reason before deciding.
 */
#include "mcp/mesh_tools/peer_rpc_handshake.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "base/unicode.h"
#include "core/records/contracts.h"
#include "core/store/store_lock.h"
#include "mcp/frame/arguments.h"
#include "mcp/frame/scope_arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mesh/device_identity.h"
#include "mesh/key_text.h"
#include "mesh/peer_rpc_text.h"
#include "mesh/peers.h"
#include "mesh/signing_key.h"
#include "mesh/transport_sessions.h"

namespace qv {

namespace {

using json::Object;
using json::Value;
using mesh::MeshPeerRecord;
using namespace mesh_tools;

// Used only by intent_argument; MessageReader::intent and expectation spell out the same three
// names in their own texts, so adding an intent means changing is_intent and all three error texts
// together.
constexpr const char* kIntentError = "intent must be one of query_without_copy, revocation_sync, operation_replay";
// Returned when the key's fingerprint differs from the advertised one, and also when the identity
// document has no id or fingerprint text, since then nothing can be compared.
constexpr const char* kFingerprintMismatch = "local signing key fingerprint does not match advertised device identity";

// Exact, case-sensitive comparison: callers trim first but never lower-case, so "Revocation_Sync"
// is refused everywhere an intent is read.
bool is_intent(std::string_view s) {
  return s == "query_without_copy" || s == "revocation_sync" || s == "operation_replay";
}

// Receivers rebuild signed texts from the parsed class through this name rather than from the raw
// field text, so the signature is checked against the class as understood locally.
std::string privacy_name(PrivacyClass c) { return std::string(as_str(c)); }

// An absent value gives the fallback unchanged; a present one is forced into 1..50 and never
// fails, so 0 becomes 1 and 900 becomes 50. Initiators pass 5 as their default request, receivers
// pass 50 as their default budget.
std::uint64_t clamp_limit(std::optional<std::uint64_t> v, std::uint64_t fallback) {
  if (!v) return fallback;
  return std::clamp<std::uint64_t>(*v, 1, 50);
}

// Separator only between items: {"a", "b"} gives "a, b", a single item gives itself, and an empty
// list gives an empty string.
std::string join_reasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& r : reasons) {
    if (!out.empty()) out.append(", ");
    out.append(r);
  }
  return out;
}

// ---- Arguments shared by the initiator's steps ----

Result<std::string, std::string> peer_device_id_argument(const Value& arguments) {
  // A missing or non-string value fails with required_string's own text; the value is trimmed
  // before the empty and length checks.
  auto raw = required_string(arguments, "peer_device_id");
  if (!raw) return err(std::move(raw).error());
  std::string id = trimmed(*raw);
  if (id.empty()) return err(std::string("peer_device_id must not be empty"));
  // The 128 limit counts UTF-8 characters after trimming, not bytes, so a multi-byte id can take
  // more than 128 bytes and still pass.
  if (utf8_char_count(id) > 128) return err(std::string("peer_device_id must be at most 128 characters"));
  return id;
}

// Trimmed, ASCII lower-cased, 64 hex digits.
Result<std::string, std::string> hash_argument(const Value& arguments, std::string_view key) {
  auto raw = required_string(arguments, key);
  if (!raw) return err(std::move(raw).error());
  // Lower-casing before the check lets upper-case input through while making every stored and
  // compared hash lower-case, so later equality tests do not depend on how the caller typed it.
  std::string h = to_lower_ascii(trim_white_space(*raw));
  if (!is_hex_of_length(h, 64)) return err(std::string(key) + " must be a 64-character SHA-256 hex string");
  return h;
}

// A secret text of 16 to 4096 characters after trimming.
Result<std::string, std::string> secret_text_argument(const Value& arguments, std::string_view key) {
  auto raw = required_string(arguments, key);
  if (!raw) return err(std::move(raw).error());
  std::string t = trimmed(*raw);
  // Bounds count UTF-8 characters, so sixteen multi-byte characters pass; the callers here put
  // only the SHA-256 hex of this text into their messages.
  const std::size_t n = utf8_char_count(t);
  if (n < 16) return err(std::string(key) + " must be at least 16 characters");
  if (n > 4096) return err(std::string(key) + " must be at most 4096 characters");
  return t;
}

// Absent or blank input defaults to query_without_copy; only a non-empty name outside the three
// known intents is an error.
Result<std::string, std::string> intent_argument(const Value& arguments) {
  auto raw = optional_string(arguments, "intent");
  std::string intent = raw ? trimmed(*raw) : std::string();
  if (intent.empty()) return std::string("query_without_copy");
  if (!is_intent(intent)) return err(std::string(kIntentError));
  return intent;
}

// privacy_ceiling_text can itself fail on a malformed value; otherwise absent or blank gives
// "internal". The name is checked but the trimmed text is returned as typed, and that text is what
// the initiator signs.
Result<std::string, std::string> ceiling_argument(const Value& arguments) {
  auto raw = privacy_ceiling_text(arguments);
  if (!raw) return err(std::move(raw).error());
  std::string ceiling = *raw ? trimmed(**raw) : std::string();
  if (ceiling.empty()) return std::string("internal");
  if (!privacy_class_from_name(ceiling)) return err(std::string("privacy_ceiling must be a known Quorvalent privacy class"));
  return ceiling;
}

// Default 300 seconds; an explicit value outside 60..3600 is an error rather than clamped, unlike
// the limit. Callers multiply by 1000, so 300 gives expires = issued + 300000 ms.
Result<std::uint64_t, std::string> lifetime_argument(const Value& arguments) {
  auto v = optional_usize(arguments, "expires_in_seconds");
  if (!v) return std::uint64_t{300};
  if (*v < 60 || *v > 3600) return err(std::string("expires_in_seconds must be between 60 and 3600"));
  return *v;
}

// The identity document and its `id` and `public_key_fingerprint` when texts.
struct LocalIdentity {
  // The whole identity payload, kept so outputs can copy its members as stored, null when absent.
  Value view;
  // Empty when the member is absent or not a string; identity_signing_key refuses then, and the
  // receivers' local-match tests treat it as no match.
  std::optional<std::string> id;
  std::optional<std::string> fingerprint;
};

// Reads the identity once per call and checks nothing; deciding what a missing id or fingerprint
// means is left to each caller.
LocalIdentity local_identity(const std::filesystem::path& store_dir) {
  LocalIdentity out;
  out.view = mesh::device_identity_payload(store_dir);
  out.id = string_member(out.view, "id");
  out.fingerprint = string_member(out.view, "public_key_fingerprint");
  return out;
}

// The signing key, when it is the one the identity advertises.
Result<mesh::SigningKey, std::string> identity_signing_key(const std::filesystem::path& store_dir,
                                                           const LocalIdentity& identity,
                                                           const std::string& unavailable) {
  mesh::LocalKey key = mesh::local_signing_key(store_dir);
  // A failed load and a load that found no key both give `unavailable`, the caller's step-specific
  // text, so the caller's error names the step that needed the key.
  if (!key || !key->has_value()) return err(unavailable);
  // The key must hash to the advertised fingerprint, so a signed message never carries fingerprint
  // fields that would point a receiver at a different key than the one that signed it.
  if (!identity.id || !identity.fingerprint ||
      mesh::public_key_fingerprint((*key)->public_key()) != *identity.fingerprint) {
    return err(std::string(kFingerprintMismatch));
  }
  return std::move(**key);
}

// Copies id and fingerprint as stored, null when absent, and reports the signing key source as
// "absent" when the identity names none.
Value source_device_view(const LocalIdentity& identity) {
  return Object{{"id", member_or(identity.view, "id", nullptr)},
                {"public_key_fingerprint", member_or(identity.view, "public_key_fingerprint", nullptr)},
                {"public_key_fingerprint_algorithm", "sha256"},
                {"signing_key_source", member_or(identity.view, "signing_key_source", "absent")}};
}

// Exposes the peer's fingerprint and whether an endpoint is set, never the key text or the
// endpoint itself.
Value target_peer_view(const MeshPeerRecord& peer, const std::string& fingerprint) {
  return Object{{"id", peer.id},
                {"trust_state", peer.trust_state},
                {"public_key_fingerprint", fingerprint},
                {"public_key_fingerprint_algorithm", "sha256"},
                {"endpoint_configured", peer.endpoint.has_value()}};
}

// Hashes the canonical compact form, so member order while building does not change the hash. The
// plan, offer and response bind earlier hashes, so any added or renamed member changes every later
// hash that names it.
std::string message_hash(const Value& message) { return sha256_hex(json::to_canonical_compact(message)); }

// ---- Reading a received message ----

// Reads the fields of one received message in order; the first failure
// stays. `prefix` names the message in error texts ("transport_session_offer").
class MessageReader {
 public:
  // Holds a reference, so the message must outlive the reader; every caller takes it from the
  // arguments, which live for the whole call.
  MessageReader(const Value& message, std::string prefix) : m_(message), prefix_(std::move(prefix)) {}

  bool failed() const { return error_.has_value(); }
  // Dereferences the stored error, so call it only after failed() has returned true.
  std::string error() const { return *error_; }
  // Keeps only the first error, so later reads running on placeholder values cannot overwrite the
  // real cause.
  void fail(std::string text) {
    if (!error_) error_ = std::move(text);
  }

  // Needs an unsigned integer exactly 1; a string "1" or a missing member fails.
  void version() {
    if (failed()) return;
    const Value* v = m_.find("version");
    if (v == nullptr || !v->is_u64() || *v->as_u64() != 1) fail(prefix_ + ".version must be 1");
  }
  void kind(std::string_view expected) {
    if (failed()) return;
    const Value* v = m_.find("kind");
    if (v == nullptr || !v->is_string() || *v->as_string() != expected) {
      fail(prefix_ + ".kind must be " + std::string(expected));
    }
  }
  // Trimmed, not empty.
  std::string id(std::string_view key) {
    if (failed()) return {};
    auto raw = required_string(m_, key);
    // A missing field fails with required_string's own text, without the prefix; every failure
    // path returns an empty string the caller must not use before checking failed().
    if (!raw) return fail(std::move(raw).error()), std::string();
    std::string t = trimmed(*raw);
    if (t.empty()) fail(prefix_ + "." + std::string(key) + " must not be empty");
    return t;
  }
  // Trimmed, lower-cased, 64 hex digits; `what` ends the error text.
  std::string hex64(std::string_view key, std::string_view what = "a 64-character SHA-256 hex string") {
    if (failed()) return {};
    auto raw = required_string(m_, key);
    if (!raw) return fail(std::move(raw).error()), std::string();
    // White space is trimmed before lower-casing; the normalized value is returned even when the
    // hex check fails, but failed() is then set.
    std::string h = to_lower_ascii(trim_white_space(*raw));
    if (!is_hex_of_length(h, 64)) fail(prefix_ + "." + std::string(key) + " must be " + std::string(what));
    return h;
  }
  // Unlike intent_argument there is no default here: a received message must name its intent.
  std::string intent() {
    if (failed()) return {};
    auto raw = required_string(m_, "intent");
    if (!raw) return fail(std::move(raw).error()), std::string();
    std::string t = trimmed(*raw);
    if (!is_intent(t)) fail(prefix_ + ".intent must be one of query_without_copy, revocation_sync, operation_replay");
    return t;
  }
  // Only the upper bound is checked, so a signed 0 is carried through. Values above 50 fail rather
  // than being clamped, because clamping would change the values the signature covers.
  std::uint64_t result_limit() {
    if (failed()) return 0;
    auto v = required_usize(m_, "result_limit");
    if (!v) return fail(std::move(v).error()), 0;
    if (*v > 50) fail(prefix_ + ".result_limit must be at most 50");
    return *v;
  }
  // Public is only a placeholder returned after a failure; the error text comes from
  // privacy_class_from_str.
  PrivacyClass privacy() {
    if (failed()) return PrivacyClass::Public;
    auto raw = required_string(m_, "privacy_ceiling");
    if (!raw) return fail(std::move(raw).error()), PrivacyClass::Public;
    auto c = privacy_class_from_str(*raw);
    if (!c) return fail(std::move(c).error()), PrivacyClass::Public;
    return *c;
  }
  // Both times are required and expiry must be strictly later: issued 1000 with expires 1000
  // fails, expires 1001 passes. Nothing here compares them with the clock; each caller does that.
  std::pair<u128, u128> times() {
    if (failed()) return {0, 0};
    auto issued = required_u128(m_, "issued_at_unix_ms");
    if (!issued) return fail(std::move(issued).error()), std::pair<u128, u128>{0, 0};
    auto expires = required_u128(m_, "expires_at_unix_ms");
    if (!expires) return fail(std::move(expires).error()), std::pair<u128, u128>{0, 0};
    if (*expires <= *issued) fail(prefix_ + ".expires_at_unix_ms must be after issued_at_unix_ms");
    return {*issued, *expires};
  }
  // Absent or non-string values pass; only a string other than "ed25519" fails, so this refuses a
  // differently named algorithm but not a missing name.
  void signature_algorithm() {
    if (failed()) return;
    const Value* v = m_.find("signature_algorithm");
    if (v != nullptr && v->is_string() && *v->as_string() != "ed25519") {
      fail(prefix_ + ".signature_algorithm must be ed25519");
    }
  }
  // Trimmed; `strict` refuses anything but 128 hex digits.
  std::string signature(bool strict) {
    if (failed()) return {};
    auto raw = required_string(m_, "signature");
    if (!raw) return fail(std::move(raw).error()), std::string();
    std::string s = trimmed(*raw);
    // The preflight verifier reads loosely and turns a malformed signature into a
    // signature_invalid reason in its report; the offer and response readers read strictly, so a
    // malformed signature stops them with an error.
    if (strict && !is_hex_of_length(s, 128)) fail(prefix_ + ".signature must be a 128-character Ed25519 hex signature");
    return s;
  }

 private:
  const Value& m_;
  std::string prefix_;
  // Set once by the first fail and never cleared; failed() tests only this.
  std::optional<std::string> error_;
};

// An optional expectation: trimmed, empty means none; `hex` ones also
// lower-cased and required to be 64 hex digits; intents must be known.
enum class Expect { Text, Hex, Intent };
// The outer result is the error, the inner optional says whether the caller set an expectation. A
// Text expectation never fails, which is why callers skip its error check. Text and Intent values
// are not lower-cased, so an intent must be typed exactly.
Result<std::optional<std::string>, std::string> expectation(const Value& arguments, std::string_view key, Expect kind) {
  auto raw = optional_string(arguments, key);
  if (!raw) return std::optional<std::string>();
  std::string t = trimmed(*raw);
  if (t.empty()) return std::optional<std::string>();
  if (kind == Expect::Hex) {
    t = to_lower_ascii(t);
    if (!is_hex_of_length(t, 64)) return err(std::string(key) + " must be a 64-character SHA-256 hex string");
  } else if (kind == Expect::Intent && !is_intent(t)) {
    return err(std::string(key) + " must be one of query_without_copy, revocation_sync, operation_replay");
  }
  return std::optional<std::string>(std::move(t));
}

// A receiver that names no ceiling accepts up to Regulated, whereas an initiator that names none
// sends "internal".
Result<PrivacyClass, std::string> receiver_ceiling(const Value& arguments) {
  auto given = privacy_ceiling_argument(arguments);
  if (!given) return err(std::move(given).error());
  return given->value_or(PrivacyClass::Regulated);
}

// What the receiving steps learn of the sending peer.
struct SenderPeer {
  // Points into the vector given to sender_peer, so that vector must stay alive and unchanged
  // while the record is read.
  const MeshPeerRecord* record = nullptr;
  bool revoked = false;
  bool key_present = false;
  bool key_valid = false;
  // SHA-256 hex of the stored key text, set whenever a key is present, even if that text is not
  // valid hex.
  std::optional<std::string> pinned_fingerprint;
  // Stays false when the record or key is missing, so true implies both are present and
  // pinned_fingerprint is set.
  bool fingerprint_matches = false;
};

// Finds the first record with the exact id; a later duplicate id is never seen. Nothing fails
// here: an unknown peer gives the default, all-false result.
SenderPeer sender_peer(const std::vector<MeshPeerRecord>& peers, const std::string& id,
                       const std::string& claimed_fingerprint) {
  SenderPeer out;
  auto it = std::find_if(peers.begin(), peers.end(), [&](const MeshPeerRecord& p) { return p.id == id; });
  if (it == peers.end()) return out;
  out.record = &*it;
  out.revoked = mesh::is_revoked(*it);
  out.key_present = it->public_key.has_value();
  if (out.key_present) {
    out.key_valid = is_hex_of_length(*it->public_key, 64);
    // The fingerprint is the hash of the key's hex text, the same way the initiator computes its
    // target fingerprint, so both sides compare values made alike.
    out.pinned_fingerprint = sha256_hex(*it->public_key);
    out.fingerprint_matches = *out.pinned_fingerprint == claimed_fingerprint;
  }
  return out;
}

// Refuses before touching the key unless the peer is known, its key is 64 hex digits and it is
// pinned to the claimed fingerprint; any verifier error counts as not verified, never as an error
// of the step.
bool signature_verifies(const SenderPeer& peer, const std::string& signature, const std::string& text) {
  if (!peer.key_present || !peer.key_valid || !peer.fingerprint_matches) return false;
  return mesh::verify_ed25519_hex_signature(*peer.record->public_key, signature, text).ok();
}

// The peer reasons every receiving step starts with, under its own words
// for the sending side ("source" or "responder") and peer kind.
void peer_reasons(const SenderPeer& peer, std::string_view side, std::vector<std::string>& reasons) {
  const std::string s(side);
  // An unknown peer collects three reasons here, unknown, key missing and fingerprint not pinned,
  // because every field of the default SenderPeer is false.
  if (peer.record == nullptr) reasons.push_back("unknown_" + s + "_peer");
  if (peer.revoked) reasons.push_back(s + "_peer_revoked");
  if (!peer.key_present) {
    reasons.push_back(s + "_public_key_missing");
  } else if (!peer.key_valid) {
    reasons.push_back(s + "_public_key_not_32_byte_hex_ed25519");
  }
  // Because fingerprint_matches is false whenever the record or key is missing, a reason list that
  // stays empty guarantees record and pinned_fingerprint are set, which the response and finalize
  // outputs rely on.
  if (!peer.fingerprint_matches) reasons.push_back(s + "_public_key_fingerprint_not_pinned_or_mismatched");
}

// Copies the decoded bytes into a fixed 32-byte array and wipes the temporary buffer; a caller
// that decodes private bytes wipes the returned array itself, as finalize does.
Result<crypto::Bytes32, std::string> decode_key32(std::string_view text, std::string_view label) {
  auto bytes = mesh::decode_hex_array(text, label, 32);
  if (!bytes) return err(std::move(bytes).error());
  crypto::Bytes32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  crypto::cleanse(bytes->data(), bytes->size());
  return out;
}

// Reduces the lock error to its text; callers keep the returned value in a scope around the loads
// and saves that must not interleave with other writers.
Result<StoreLock, std::string> lock(const std::filesystem::path& store_dir) {
  auto held = lock_store(store_dir);
  if (!held) return err(held.error().text);
  return std::move(*held);
}

}  // namespace

// Checks every argument before touching the store, then needs a pinned peer, signs the preflight
// text and returns the envelope with its hash. Nothing is stored, so two calls give two envelopes
// with different times, signatures and hashes.
Result<Value, std::string> mesh_peer_rpc_preflight_payload(const std::filesystem::path& store_dir,
                                                          const Value& arguments) {
  auto peer_id = peer_device_id_argument(arguments);
  if (!peer_id) return err(std::move(peer_id).error());
  auto challenge = secret_text_argument(arguments, "challenge");
  if (!challenge) return err(std::move(challenge).error());
  auto intent = intent_argument(arguments);
  if (!intent) return err(std::move(intent).error());
  // A present limit of 0 becomes 1 and 80 becomes 50; an absent one is 5.
  const std::uint64_t limit = clamp_limit(optional_usize(arguments, "limit"), 5);
  auto ceiling = ceiling_argument(arguments);
  if (!ceiling) return err(std::move(ceiling).error());
  auto lifetime = lifetime_argument(arguments);
  if (!lifetime) return err(std::move(lifetime).error());
  // The peer's public_key is dereferenced below with no check, so this step depends on pinned_peer
  // accepting only records that have a key.
  auto peer = pinned_peer(store_dir, *peer_id, "peer_device_id", "peer");
  if (!peer) return err(std::move(peer).error());
  const std::string target_fingerprint = sha256_hex(*peer->public_key);
  const LocalIdentity identity = local_identity(store_dir);
  // Only the challenge's hash travels; the verifier can check it only when given the raw challenge
  // again.
  const std::string challenge_hash = sha256_hex(*challenge);
  const u128 issued = unix_ms_now();
  // Seconds to milliseconds in u128, so issued 1000 with the default 300 seconds gives expires
  // 301000.
  const u128 expires = issued + static_cast<u128>(*lifetime) * 1000;
  // The text is built from the optional id and fingerprint before the key is loaded; if either is
  // absent the key step below fails, so no envelope is ever returned with them null.
  const std::string text = mesh::mesh_peer_rpc_preflight_signature_payload(
      identity.id, identity.fingerprint, *peer_id, target_fingerprint, *intent, challenge_hash, limit, *ceiling,
      issued, expires);
  auto key = identity_signing_key(store_dir, identity, "local signing key is unavailable for peer RPC preflight");
  if (!key) return err(std::move(key).error());
  // These members must stay in step with the signed text, because the verifier rebuilds that text
  // from them; a field added to one and not the other breaks every verification.
  Value message = Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_peer_rpc_preflight"},
      {"source_device_id", member_or(identity.view, "id", nullptr)},
      {"source_public_key_fingerprint", member_or(identity.view, "public_key_fingerprint", nullptr)},
      {"target_device_id", *peer_id},
      {"target_public_key_fingerprint", target_fingerprint},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"intent", *intent},
      {"challenge_hash", challenge_hash},
      {"result_limit", limit},
      {"privacy_ceiling", *ceiling},
      {"issued_at_unix_ms", ms_value(issued)},
      {"expires_at_unix_ms", ms_value(expires)},
      {"signature", mesh::encode_hex(key->sign(text))},
      {"signature_algorithm", "ed25519"},
      {"signature_payload_format", mesh::peer_rpc_signature_payload_format(mesh::PeerRpcSignedText::Preflight)},
  };
  // Hashes the whole envelope, signature included, so the plan that binds this hash also binds the
  // signature.
  const std::string hash = message_hash(message);
  return Value(Object{
      {"mode", "local_mesh_peer_rpc_preflight"},
      {"preflight_envelope", std::move(message)},
      {"preflight_envelope_hash", hash},
      {"source_device", source_device_view(identity)},
      {"target_peer", target_peer_view(*peer, target_fingerprint)},
      {"rpc_contract", Object{{"signed", true},
                              {"encrypted_peer_rpc_implemented", false},
                              {"can_execute_now", false},
                              {"future_transport", "encrypted_peer_rpc"},
                              {"remote_query_enabled", false},
                              {"remote_result_import_allowed", false},
                              {"copies_remote_memory_into_local_store", false},
                              {"single_writer_scope", "per_device_local_store"},
                              {"bounded_result_limit", limit},
                              {"privacy_ceiling", *ceiling},
                              {"returns_ranked_verbatim_evidence_when_transport_exists", *intent == "query_without_copy"},
                              {"raw_challenge_returned", false},
                              {"raw_query_returned", false},
                              {"raw_public_key_returned", false},
                              {"private_key_material_returned", false},
                              {"memory_content_returned", false}}},
  });
}

// Unlike the later steps, policy failures do not make it fail: only a malformed envelope or bad
// arguments are errors, and accepted_for_future_transport is true just when no reason was
// collected. Nothing is stored.
Result<Value, std::string> mesh_peer_rpc_preflight_verify_payload(const std::filesystem::path& store_dir,
                                                                 const Value& arguments) {
  const Value* envelope = arguments.find("preflight_envelope");
  if (envelope == nullptr) return err(std::string("preflight_envelope is required"));
  MessageReader r(*envelope, "preflight_envelope");
  r.version();
  r.kind("quorvalent_mesh_peer_rpc_preflight");
  const std::string source_id = r.id("source_device_id");
  const std::string source_fp = r.hex64("source_public_key_fingerprint");
  const std::string target_id = r.id("target_device_id");
  const std::string target_fp = r.hex64("target_public_key_fingerprint");
  const std::string intent = r.intent();
  const std::string challenge_hash = r.hex64("challenge_hash");
  const std::uint64_t limit = r.result_limit();
  const PrivacyClass privacy = r.privacy();
  const auto [issued, expires] = r.times();
  r.signature_algorithm();
  // Read loosely so that a malformed signature becomes signature_invalid in the report instead of
  // an error.
  const std::string signature = r.signature(false);
  if (r.failed()) return err(r.error());

  // Text expectations cannot fail, so only the hex and intent ones are checked for errors.
  auto expected_id = expectation(arguments, "expected_source_device_id", Expect::Text);
  auto expected_fp = expectation(arguments, "expected_source_public_key_fingerprint", Expect::Hex);
  if (!expected_fp) return err(std::move(expected_fp).error());
  auto expected_intent = expectation(arguments, "expected_intent", Expect::Intent);
  if (!expected_intent) return err(std::move(expected_intent).error());
  // The receiver's budget: absent means 50, the largest allowed; a present 0 becomes 1, so only a
  // zero limit would pass a budget of 1.
  const std::uint64_t budget = clamp_limit(optional_usize(arguments, "max_result_limit"), 50);
  auto ceiling = receiver_ceiling(arguments);
  if (!ceiling) return err(std::move(ceiling).error());
  const bool allow_expired = is_true(arguments, "allow_expired");
  std::optional<std::string> challenge;
  // An optional raw challenge with the same 16..4096 bounds as the initiator's; a blank value
  // counts as not given, and a given one must hash to challenge_hash.
  if (auto raw = optional_string(arguments, "challenge")) {
    std::string t = trimmed(*raw);
    if (!t.empty()) {
      const std::size_t n = utf8_char_count(t);
      if (n < 16) return err(std::string("challenge must be at least 16 characters"));
      if (n > 4096) return err(std::string("challenge must be at most 4096 characters"));
      challenge = std::move(t);
    }
  }

  const LocalIdentity identity = local_identity(store_dir);
  // The local device must be the target by both id and 64-digit fingerprint; a missing identity
  // member makes this false and adds a reason rather than failing.
  const bool target_local = identity.id && *identity.id == target_id && identity.fingerprint &&
                            identity.fingerprint->size() == 64 && *identity.fingerprint == target_fp;
  auto peers = mesh::load_mesh_peers(store_dir);
  if (!peers) return err(std::move(peers).error());
  const SenderPeer peer = sender_peer(peers->peers, source_id, source_fp);
  // Each check is tri-state: null when the caller set no expectation, otherwise whether it
  // matched; only a false adds a reason.
  const std::optional<bool> id_matches = expected_id->has_value() ? std::optional<bool>(**expected_id == source_id)
                                                                  : std::nullopt;
  const std::optional<bool> fp_matches = expected_fp->has_value() ? std::optional<bool>(**expected_fp == source_fp)
                                                                  : std::nullopt;
  const std::optional<bool> intent_matches =
      expected_intent->has_value() ? std::optional<bool>(**expected_intent == intent) : std::nullopt;
  const std::optional<bool> challenge_matches =
      challenge ? std::optional<bool>(sha256_hex(*challenge) == challenge_hash) : std::nullopt;
  // Uses the clamped budget: with no max_result_limit any signed limit up to 50 passes.
  const bool limit_allowed = limit <= budget;
  const bool privacy_allowed = !privacy_above(privacy, *ceiling);
  const u128 now = unix_ms_now();
  // Strict: expires equal to now does not count as expired.
  const bool expired = expires < now;
  // Rebuilt from the normalized fields with the class's canonical name, so the signature is
  // checked against the values as parsed, not the raw strings.
  const std::string text = mesh::mesh_peer_rpc_preflight_signature_payload(
      source_id, source_fp, target_id, target_fp, intent, challenge_hash, limit, privacy_name(privacy), issued,
      expires);
  // The 128-digit test makes up for the loose read; verification also needs a known, pinned,
  // matching source key.
  const bool verified = is_hex_of_length(signature, 128) && signature_verifies(peer, signature, text);

  std::vector<std::string> reasons;
  peer_reasons(peer, "source", reasons);
  if (!target_local) reasons.push_back("target_device_not_local_device");
  if (id_matches == std::optional<bool>(false)) reasons.push_back("expected_source_device_id_mismatch");
  if (fp_matches == std::optional<bool>(false)) reasons.push_back("expected_source_public_key_fingerprint_mismatch");
  if (intent_matches == std::optional<bool>(false)) reasons.push_back("expected_intent_mismatch");
  if (challenge_matches == std::optional<bool>(false)) reasons.push_back("challenge_hash_mismatch");
  if (!limit_allowed) reasons.push_back("result_limit_exceeds_receiver_budget");
  if (!privacy_allowed) reasons.push_back("privacy_ceiling_exceeded");
  // allow_expired only suppresses this reason; the expired flag is still reported as computed.
  if (expired && !allow_expired) reasons.push_back("preflight_expired");
  if (!verified) reasons.push_back("signature_invalid");

  // Turns an unset tri-state into JSON null, so callers can tell "not checked" from "mismatched".
  auto optional_bool = [](std::optional<bool> b) { return b ? Value(*b) : Value(nullptr); };
  json::Array reason_values(reasons.begin(), reasons.end());
  const bool accepted = reasons.empty();
  return Value(Object{
      {"mode", "local_mesh_peer_rpc_preflight_verify"},
      {"verified", verified},
      {"accepted_for_future_transport", accepted},
      {"blocked_reasons", std::move(reason_values)},
      {"preflight", Object{{"envelope_hash", message_hash(*envelope)},
                           {"kind", "quorvalent_mesh_peer_rpc_preflight"},
                           {"source_device_id", source_id},
                           {"source_public_key_fingerprint", source_fp},
                           {"target_device_id", target_id},
                           {"target_public_key_fingerprint", target_fp},
                           {"intent", intent},
                           {"challenge_hash", challenge_hash},
                           {"challenge_supplied", challenge.has_value()},
                           {"challenge_hash_matches", optional_bool(challenge_matches)},
                           {"result_limit", limit},
                           {"max_result_limit", budget},
                           {"result_limit_allowed", limit_allowed},
                           {"privacy_ceiling", privacy_name(privacy)},
                           {"receiver_privacy_ceiling", privacy_name(*ceiling)},
                           {"privacy_allowed", privacy_allowed},
                           {"issued_at_unix_ms", ms_value(issued)},
                           {"expires_at_unix_ms", ms_value(expires)},
                           {"expired", expired},
                           {"allow_expired", allow_expired},
                           {"signature_algorithm", "ed25519"},
                           {"signature_payload_hash", sha256_hex(text)},
                           {"raw_challenge_returned", false},
                           {"raw_query_returned", false},
                           {"raw_public_key_returned", false}}},
      {"source_peer", Object{{"known_local_peer", peer.record != nullptr},
                             {"revoked", peer.revoked},
                             {"trust_state", peer.record ? Value(peer.record->trust_state) : Value(nullptr)},
                             {"pinned_public_key_fingerprint", optional_text_value(peer.pinned_fingerprint)},
                             {"source_fingerprint_matches_pinned", peer.fingerprint_matches},
                             {"expected_source_device_id_matches", optional_bool(id_matches)},
                             {"expected_source_public_key_fingerprint_matches", optional_bool(fp_matches)},
                             {"raw_public_key_returned", false}}},
      {"target_device", Object{{"id", member_or(identity.view, "id", nullptr)},
                               {"public_key_fingerprint", member_or(identity.view, "public_key_fingerprint", nullptr)},
                               {"public_key_fingerprint_algorithm", "sha256"},
                               {"target_device_matches_local", target_local}}},
      {"rpc_contract", Object{{"can_execute_now", false},
                              {"encrypted_peer_rpc_implemented", false},
                              {"remote_query_enabled", false},
                              {"remote_result_import_allowed", false},
                              {"copies_remote_memory_into_local_store", false},
                              {"single_writer_scope", "per_device_local_store"},
                              {"requires_known_pinned_source_peer", true},
                              {"requires_local_target_device_match", true},
                              {"requires_valid_signature", true},
                              {"requires_unexpired_preflight", !allow_expired},
                              {"raw_challenge_returned", false},
                              {"raw_query_returned", false},
                              {"raw_public_key_returned", false},
                              {"private_key_material_returned", false},
                              {"memory_content_returned", false}}},
  });
}

// The same arguments as preflight plus the preflight envelope's hash and a session nonce. The hash
// is only checked for shape and bound into the signed plan; nothing is looked up or stored.
Result<Value, std::string> mesh_transport_session_plan_payload(const std::filesystem::path& store_dir,
                                                              const Value& arguments) {
  auto peer_id = peer_device_id_argument(arguments);
  if (!peer_id) return err(std::move(peer_id).error());
  // Normalized to lower case, so the plan carries the same form as the hash returned by preflight.
  auto preflight_hash = hash_argument(arguments, "preflight_envelope_hash");
  if (!preflight_hash) return err(std::move(preflight_hash).error());
  auto nonce = secret_text_argument(arguments, "session_nonce");
  if (!nonce) return err(std::move(nonce).error());
  auto intent = intent_argument(arguments);
  if (!intent) return err(std::move(intent).error());
  const std::uint64_t limit = clamp_limit(optional_usize(arguments, "limit"), 5);
  auto ceiling = ceiling_argument(arguments);
  if (!ceiling) return err(std::move(ceiling).error());
  auto lifetime = lifetime_argument(arguments);
  if (!lifetime) return err(std::move(lifetime).error());
  auto peer = pinned_peer(store_dir, *peer_id, "peer_device_id", "peer");
  if (!peer) return err(std::move(peer).error());
  const std::string target_fingerprint = sha256_hex(*peer->public_key);
  const LocalIdentity identity = local_identity(store_dir);
  // Only the nonce's hash appears in the plan; offer and response carry this hash onward.
  const std::string nonce_hash = sha256_hex(*nonce);
  const u128 issued = unix_ms_now();
  const u128 expires = issued + static_cast<u128>(*lifetime) * 1000;
  // The signed plan text covers the preflight hash and nonce hash, so changing either changes the
  // plan signature.
  const std::string text = mesh::mesh_transport_session_plan_signature_payload(
      identity.id, identity.fingerprint, *peer_id, target_fingerprint, *preflight_hash, nonce_hash, *intent, limit,
      *ceiling, issued, expires);
  auto key = identity_signing_key(store_dir, identity, "local signing key is unavailable for transport session plan");
  if (!key) return err(std::move(key).error());
  Value plan = Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_transport_session_plan"},
      {"source_device_id", member_or(identity.view, "id", nullptr)},
      {"source_public_key_fingerprint", member_or(identity.view, "public_key_fingerprint", nullptr)},
      {"target_device_id", *peer_id},
      {"target_public_key_fingerprint", target_fingerprint},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"preflight_envelope_hash", *preflight_hash},
      {"session_nonce_hash", nonce_hash},
      {"intent", *intent},
      {"result_limit", limit},
      {"privacy_ceiling", *ceiling},
      {"issued_at_unix_ms", ms_value(issued)},
      {"expires_at_unix_ms", ms_value(expires)},
      {"signature", mesh::encode_hex(key->sign(text))},
      {"signature_algorithm", "ed25519"},
      {"signature_payload_format", mesh::peer_rpc_signature_payload_format(mesh::PeerRpcSignedText::Plan)},
  };
  const std::string hash = message_hash(plan);
  return Value(Object{
      {"mode", "local_mesh_transport_session_plan"},
      {"transport_session_plan", std::move(plan)},
      {"transport_session_plan_hash", hash},
      {"source_device", source_device_view(identity)},
      {"target_peer", target_peer_view(*peer, target_fingerprint)},
      {"transport_contract", Object{{"signed", true},
                                    {"preflight_envelope_hash_required", true},
                                    {"session_nonce_hash_bound", true},
                                    {"key_agreement_algorithm", "x25519"},
                                    {"key_derivation", "hkdf-sha256"},
                                    {"encryption_suite", "chacha20poly1305"},
                                    {"key_agreement_implemented", false},
                                    {"encrypted_peer_rpc_implemented", false},
                                    {"can_execute_now", false},
                                    {"remote_query_enabled", false},
                                    {"remote_result_import_allowed", false},
                                    {"copies_remote_memory_into_local_store", false},
                                    {"single_writer_scope", "per_device_local_store"},
                                    {"bounded_result_limit", limit},
                                    {"privacy_ceiling", *ceiling},
                                    {"returns_ranked_verbatim_evidence_when_transport_exists",
                                     *intent == "query_without_copy"},
                                    {"raw_session_nonce_returned", false},
                                    {"raw_challenge_returned", false},
                                    {"raw_query_returned", false},
                                    {"raw_public_key_returned", false},
                                    {"ephemeral_private_key_returned", false},
                                    {"shared_secret_returned", false},
                                    {"private_key_material_returned", false},
                                    {"memory_content_returned", false}}},
  });
}

// Needs user approval, then signs an offer carrying a fresh X25519 public key and stores the
// matching private key in the offers file for finalize to use; the private key is never returned.
Result<Value, std::string> mesh_transport_session_offer_payload(const std::filesystem::path& store_dir,
                                                               const Value& arguments) {
  // Approval is checked before any argument, so an unapproved call fails the same way whatever
  // else it holds.
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_transport_session_offer"); !approved) {
    return err(std::move(approved).error());
  }
  auto peer_id = peer_device_id_argument(arguments);
  if (!peer_id) return err(std::move(peer_id).error());
  auto plan_hash = hash_argument(arguments, "transport_session_plan_hash");
  if (!plan_hash) return err(std::move(plan_hash).error());
  auto preflight_hash = hash_argument(arguments, "preflight_envelope_hash");
  if (!preflight_hash) return err(std::move(preflight_hash).error());
  auto nonce_hash = hash_argument(arguments, "session_nonce_hash");
  if (!nonce_hash) return err(std::move(nonce_hash).error());
  auto intent = intent_argument(arguments);
  if (!intent) return err(std::move(intent).error());
  const std::uint64_t limit = clamp_limit(optional_usize(arguments, "limit"), 5);
  auto ceiling = ceiling_argument(arguments);
  if (!ceiling) return err(std::move(ceiling).error());
  auto lifetime = lifetime_argument(arguments);
  if (!lifetime) return err(std::move(lifetime).error());
  auto peer = pinned_peer(store_dir, *peer_id, "peer_device_id", "peer");
  if (!peer) return err(std::move(peer).error());
  const std::string target_fingerprint = sha256_hex(*peer->public_key);
  const LocalIdentity identity = local_identity(store_dir);
  auto key = identity_signing_key(store_dir, identity, "local signing key is unavailable for transport session offer");
  if (!key) return err(std::move(key).error());

  // A new key for every offer, so two offers to the same peer never share one; the private half
  // exists only as hex, in the record.
  auto secret = mesh::generate_x25519_static_secret();
  if (!secret) return err(std::move(secret).error());
  const std::string ephemeral_public = mesh::x25519_public_key_hex(*secret);
  std::string ephemeral_private = mesh::encode_hex(secret->data(), 32);
  const std::string ephemeral_fingerprint = sha256_hex(ephemeral_public);
  const u128 issued = unix_ms_now();
  const u128 expires = issued + static_cast<u128>(*lifetime) * 1000;
  // id and fingerprint are dereferenced here because identity_signing_key above already failed the
  // call if either was absent.
  const std::string text = mesh::mesh_transport_session_offer_signature_payload(
      *identity.id, *identity.fingerprint, *peer_id, target_fingerprint, *plan_hash, *preflight_hash, *nonce_hash,
      ephemeral_public, ephemeral_fingerprint, *intent, limit, *ceiling, issued, expires);
  const std::string signature = mesh::encode_hex(key->sign(text));
  // Built from the peer, the plan hash, the fresh public key and the issue time; the fresh key
  // keeps ids apart even for calls in the same millisecond.
  const std::string offer_id =
      mesh::peer_rpc_message_id("mesh_offer_", *peer_id, *plan_hash, ephemeral_public, u128_to_string(issued));

  mesh::MeshTransportOfferRecord record;
  record.offer_id = offer_id;
  record.peer_device_id = *peer_id;
  record.peer_public_key_fingerprint = target_fingerprint;
  record.local_ephemeral_public_key = ephemeral_public;
  record.local_ephemeral_private_key = ephemeral_private;
  record.local_ephemeral_public_key_fingerprint = ephemeral_fingerprint;
  record.transport_session_plan_hash = *plan_hash;
  record.preflight_envelope_hash = *preflight_hash;
  record.session_nonce_hash = *nonce_hash;
  record.intent = *intent;
  record.result_limit = limit;
  record.privacy_ceiling = *ceiling;
  record.issued_at_unix_ms = issued;
  record.expires_at_unix_ms = expires;
  // Wipes the local hex copy; the record holds its own copy for storage.
  crypto::cleanse(ephemeral_private.data(), ephemeral_private.size());

  std::uint64_t persisted = 0;
  {
    // The load, prune and save all happen while the lock is held, so a concurrent writer's offers
    // are not lost between load and save.
    auto held = lock(store_dir);
    if (!held) return err(std::move(held).error());
    auto offers = mesh::load_mesh_transport_offers(store_dir);
    if (!offers) return err(std::move(offers).error());
    // Drops an offer with the same id and any expiring at or before issued: issued 5000 drops one
    // expiring at 5000 and keeps one expiring at 5001.
    std::erase_if(offers->offers, [&](const mesh::MeshTransportOfferRecord& o) {
      return o.offer_id == offer_id || !(issued < o.expires_at_unix_ms);
    });
    offers->offers.push_back(std::move(record));
    // The save prunes at the same instant, so what is counted is what the
    // file holds.
    for (const auto& o : offers->offers) {
      if (mesh::transport_record_kept_at(o.consumed_at_unix_ms, o.expires_at_unix_ms, issued)) ++persisted;
    }
    auto saved = mesh::save_mesh_transport_offers(store_dir, std::move(*offers), issued);
    if (!saved) return err(std::move(saved).error());
  }

  Value offer = Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_transport_session_offer"},
      {"offer_id", offer_id},
      {"source_device_id", *identity.id},
      {"source_public_key_fingerprint", *identity.fingerprint},
      {"target_device_id", *peer_id},
      {"target_public_key_fingerprint", target_fingerprint},
      {"identity_public_key_fingerprint_algorithm", "sha256"},
      {"key_agreement_algorithm", "x25519"},
      {"local_ephemeral_public_key", ephemeral_public},
      {"local_ephemeral_public_key_encoding", "raw32_hex"},
      {"local_ephemeral_public_key_fingerprint", ephemeral_fingerprint},
      {"local_ephemeral_public_key_fingerprint_algorithm", "sha256"},
      {"transport_session_plan_hash", *plan_hash},
      {"preflight_envelope_hash", *preflight_hash},
      {"session_nonce_hash", *nonce_hash},
      {"intent", *intent},
      {"result_limit", limit},
      {"privacy_ceiling", *ceiling},
      {"issued_at_unix_ms", ms_value(issued)},
      {"expires_at_unix_ms", ms_value(expires)},
      {"signature", signature},
      {"signature_algorithm", "ed25519"},
      {"signature_payload_format", mesh::peer_rpc_signature_payload_format(mesh::PeerRpcSignedText::Offer)},
  };
  const std::string hash = message_hash(offer);
  // The shared views gain this flag only in this output, so the preflight and plan outputs keep
  // their shape.
  Value source = source_device_view(identity);
  source.as_object()->emplace("raw_identity_public_key_returned", false);
  Value target = target_peer_view(*peer, target_fingerprint);
  target.as_object()->emplace("raw_identity_public_key_returned", false);
  return Value(Object{
      {"mode", "local_mesh_transport_session_offer"},
      {"transport_session_offer", std::move(offer)},
      {"transport_session_offer_hash", hash},
      {"local_offer_state", Object{{"stored_locally", true},
                                   {"state_file", mesh::kTransportOffersFileName},
                                   {"persisted_offer_count", persisted},
                                   {"expires_at_unix_ms", ms_value(expires)},
                                   {"local_ephemeral_private_key_stored", true},
                                   {"local_ephemeral_private_key_returned", false},
                                   {"private_key_material_returned", false}}},
      {"source_device", std::move(source)},
      {"target_peer", std::move(target)},
      {"transport_contract", Object{{"key_agreement_offer_created", true},
                                    {"key_agreement_algorithm", "x25519"},
                                    {"key_derivation", "hkdf-sha256"},
                                    {"encryption_suite", "chacha20poly1305"},
                                    {"key_agreement_response_required", true},
                                    {"shared_secret_computable_after_peer_response", true},
                                    {"encrypted_peer_rpc_implemented", false},
                                    {"can_execute_now", false},
                                    {"remote_query_enabled", false},
                                    {"remote_result_import_allowed", false},
                                    {"copies_remote_memory_into_local_store", false},
                                    {"single_writer_scope", "per_device_local_store"},
                                    {"bounded_result_limit", limit},
                                    {"privacy_ceiling", *ceiling},
                                    {"raw_session_nonce_returned", false},
                                    {"raw_query_returned", false},
                                    {"raw_identity_public_key_returned", false},
                                    {"local_ephemeral_public_key_returned", true},
                                    {"local_ephemeral_private_key_returned", false},
                                    {"shared_secret_returned", false},
                                    {"private_key_material_returned", false},
                                    {"memory_content_returned", false}}},
  });
}

namespace {

// Used by response and finalize when now is not before expires, since store_session's prune would
// drop such a record in the same save.
constexpr const char* kWouldExpireAtOnce =
    "transport session would expire at or before the time it is stored; nothing was written";

// Stores `session` under the store lock (already held): drops the stored
// sessions with its id or expiring at or before `now`, appends it and saves.
// Returns the count of sessions the file holds after the save.
Result<std::uint64_t, std::string> store_session(const std::filesystem::path& store_dir,
                                                 mesh::MeshTransportSessionsSnapshot sessions,
                                                 mesh::MeshTransportSessionRecord session, u128 now) {
  const std::string id = session.session_id;
  // Same prune rule as offers: now 5000 drops a session expiring at 5000. A stored session with
  // the same id is replaced, not duplicated.
  std::erase_if(sessions.sessions, [&](const mesh::MeshTransportSessionRecord& s) {
    return s.session_id == id || !(now < s.expires_at_unix_ms);
  });
  sessions.sessions.push_back(std::move(session));
  std::uint64_t persisted = 0;
  // Counts what the save keeps at the same instant, which is the figure reported as
  // persisted_session_count.
  for (const auto& s : sessions.sessions) {
    if (mesh::transport_record_kept_at(s.consumed_at_unix_ms, s.expires_at_unix_ms, now)) ++persisted;
  }
  auto saved = mesh::save_mesh_transport_sessions(store_dir, std::move(sessions), now);
  if (!saved) return err(std::move(saved).error());
  return persisted;
}

}  // namespace

// Needs approval and verifies the offer fully against the pinned sender, failing with every reason
// at once. Only then does it make its own X25519 key, compute the shared-secret fingerprint with
// the initiator's key, sign a response and store a responder session under the lock.
Result<Value, std::string> mesh_transport_session_response_payload(const std::filesystem::path& store_dir,
                                                                  const Value& arguments) {
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_transport_session_response"); !approved) {
    return err(std::move(approved).error());
  }
  const Value* offer = arguments.find("transport_session_offer");
  if (offer == nullptr) return err(std::string("transport_session_offer is required"));
  MessageReader r(*offer, "transport_session_offer");
  r.version();
  r.kind("quorvalent_mesh_transport_session_offer");
  const std::string source_id = r.id("source_device_id");
  const std::string source_fp = r.hex64("source_public_key_fingerprint");
  const std::string target_id = r.id("target_device_id");
  const std::string target_fp = r.hex64("target_public_key_fingerprint");
  const std::string initiator_key = r.hex64("local_ephemeral_public_key", "a 64-character X25519 hex key");
  const std::string initiator_key_fp = r.hex64("local_ephemeral_public_key_fingerprint");
  // Checked as soon as both hex fields are read, so the error names this mismatch rather than a
  // later field; skipped when either read already failed.
  if (!r.failed() && sha256_hex(initiator_key) != initiator_key_fp) {
    r.fail("transport_session_offer.local_ephemeral_public_key_fingerprint does not match local_ephemeral_public_key");
  }
  const std::string plan_hash = r.hex64("transport_session_plan_hash");
  const std::string preflight_hash = r.hex64("preflight_envelope_hash");
  const std::string nonce_hash = r.hex64("session_nonce_hash");
  const std::string intent = r.intent();
  const std::uint64_t limit = r.result_limit();
  const PrivacyClass privacy = r.privacy();
  const auto [issued_offer, expires] = r.times();
  r.signature_algorithm();
  // Strict read: a signature that is not 128 hex digits fails here instead of counting as invalid.
  const std::string signature = r.signature(true);
  if (r.failed()) return err(r.error());

  auto expected_id = expectation(arguments, "expected_source_device_id", Expect::Text);
  auto expected_fp = expectation(arguments, "expected_source_public_key_fingerprint", Expect::Hex);
  if (!expected_fp) return err(std::move(expected_fp).error());
  auto expected_plan = expectation(arguments, "expected_transport_session_plan_hash", Expect::Hex);
  if (!expected_plan) return err(std::move(expected_plan).error());
  auto expected_preflight = expectation(arguments, "expected_preflight_envelope_hash", Expect::Hex);
  if (!expected_preflight) return err(std::move(expected_preflight).error());
  auto expected_nonce = expectation(arguments, "expected_session_nonce_hash", Expect::Hex);
  if (!expected_nonce) return err(std::move(expected_nonce).error());
  auto expected_intent = expectation(arguments, "expected_intent", Expect::Intent);
  if (!expected_intent) return err(std::move(expected_intent).error());
  const std::uint64_t budget = clamp_limit(optional_usize(arguments, "max_result_limit"), 50);
  auto ceiling = receiver_ceiling(arguments);
  if (!ceiling) return err(std::move(ceiling).error());
  const bool allow_expired = is_true(arguments, "allow_expired");

  const LocalIdentity identity = local_identity(store_dir);
  const std::string local_id = identity.id.value_or("");
  const std::string local_fp = identity.fingerprint.value_or("");
  // A blank id or a fingerprint not 64 long never matches, so a device without a full identity is
  // never taken as the target.
  const bool target_local = !local_id.empty() && local_id == target_id && local_fp.size() == 64 && local_fp == target_fp;
  auto peers = mesh::load_mesh_peers(store_dir);
  if (!peers) return err(std::move(peers).error());
  const SenderPeer peer = sender_peer(peers->peers, source_id, source_fp);

  // One reading of the clock: the expiry check, the response's issue time,
  // its session id and the save's pruning all use it.
  const u128 now = unix_ms_now();
  const std::string privacy_text = privacy_name(privacy);
  const std::string offer_text = mesh::mesh_transport_session_offer_signature_payload(
      source_id, source_fp, target_id, target_fp, plan_hash, preflight_hash, nonce_hash, initiator_key,
      initiator_key_fp, intent, limit, privacy_text, issued_offer, expires);
  // Checked with the pinned key of the claimed source; the privacy class goes in by canonical
  // name.
  const bool verified = signature_verifies(peer, signature, offer_text);

  std::vector<std::string> reasons;
  peer_reasons(peer, "source", reasons);
  if (!target_local) reasons.push_back("target_device_not_local_device");
  auto mismatch = [&](const std::optional<std::string>& want, const std::string& have, const char* code) {
    if (want && *want != have) reasons.push_back(code);
  };
  // Each mismatch applies only when the caller gave that expectation; an unset one adds nothing.
  mismatch(*expected_id, source_id, "expected_source_device_id_mismatch");
  mismatch(*expected_fp, source_fp, "expected_source_public_key_fingerprint_mismatch");
  mismatch(*expected_plan, plan_hash, "expected_transport_session_plan_hash_mismatch");
  mismatch(*expected_preflight, preflight_hash, "expected_preflight_envelope_hash_mismatch");
  mismatch(*expected_nonce, nonce_hash, "expected_session_nonce_hash_mismatch");
  mismatch(*expected_intent, intent, "expected_intent_mismatch");
  if (limit > budget) reasons.push_back("result_limit_exceeds_receiver_budget");
  if (privacy_above(privacy, *ceiling)) reasons.push_back("privacy_ceiling_exceeded");
  // allow_expired lets an expired offer through this check, but the now < expires test after the
  // key load still refuses to store it, so allow_expired never produces an already expired
  // session.
  if (expires < now && !allow_expired) reasons.push_back("transport_session_offer_expired");
  if (!verified) reasons.push_back("signature_invalid");
  // All reasons come in one error, joined by ", ": an offer from a revoked source with a bad
  // signature gives "transport_session_offer rejected: source_peer_revoked, signature_invalid".
  if (!reasons.empty()) return err("transport_session_offer rejected: " + join_reasons(reasons));

  // The local key is loaded only after the offer passes, so a rejected offer reports its reasons
  // even on a device without a key.
  auto key = identity_signing_key(store_dir, identity, "local signing key is unavailable for transport session response");
  if (!key) return err(std::move(key).error());
  // A session its own save would prune is refused rather than reported as
  // stored.
  if (!(now < expires)) return err(std::string(kWouldExpireAtOnce));

  auto secret = mesh::generate_x25519_static_secret();
  if (!secret) return err(std::move(secret).error());
  const std::string responder_key = mesh::x25519_public_key_hex(*secret);
  const std::string responder_key_fp = sha256_hex(responder_key);
  // The key was already read as 64 hex digits; a decode failure still ends the call with its
  // error.
  auto initiator_bytes = decode_key32(initiator_key, "transport_session_offer.local_ephemeral_public_key");
  if (!initiator_bytes) return err(std::move(initiator_bytes).error());
  // Only the fingerprint of the shared secret is kept and sent, so the initiator can check that it
  // recomputes the same secret without the secret leaving either device.
  auto shared_fp = mesh::x25519_shared_secret_fingerprint(*secret, *initiator_bytes);
  if (!shared_fp) return err(std::move(shared_fp).error());
  // Hashes the offer as received, offer_id and any extra members included, so the initiator's
  // expected offer hash must cover the very message it sent.
  const std::string offer_hash = message_hash(*offer);
  // The response is issued at now but keeps the offer's expiry, so the session never outlives the
  // offer; finalize relies on that equality.
  const std::string response_text = mesh::mesh_transport_session_response_signature_payload(
      local_id, local_fp, source_id, source_fp, offer_hash, plan_hash, preflight_hash, nonce_hash, initiator_key_fp,
      responder_key, responder_key_fp, *shared_fp, intent, limit, privacy_text, now, expires);
  const std::string response_signature = mesh::encode_hex(key->sign(response_text));
  // Built from the source, the offer hash, the responder key and now, so a second response to the
  // same offer gets a different id and a separate session.
  const std::string session_id =
      mesh::peer_rpc_message_id("mesh_session_", source_id, offer_hash, responder_key, u128_to_string(now));

  mesh::MeshTransportSessionRecord session;
  session.session_id = session_id;
  session.role = "responder";
  session.peer_device_id = source_id;
  session.peer_public_key_fingerprint = source_fp;
  session.transport_session_offer_hash = offer_hash;
  session.transport_session_plan_hash = plan_hash;
  session.preflight_envelope_hash = preflight_hash;
  session.session_nonce_hash = nonce_hash;
  session.local_ephemeral_public_key = responder_key;
  // Stored as hex alongside the peer's public key so the session holds both halves of the
  // agreement; it is never returned.
  session.local_ephemeral_private_key = mesh::encode_hex(secret->data(), 32);
  session.local_ephemeral_public_key_fingerprint = responder_key_fp;
  session.peer_ephemeral_public_key = initiator_key;
  session.peer_ephemeral_public_key_fingerprint = initiator_key_fp;
  session.shared_secret_fingerprint = *shared_fp;
  session.intent = intent;
  session.result_limit = limit;
  session.privacy_ceiling = privacy_text;
  session.issued_at_unix_ms = now;
  session.expires_at_unix_ms = expires;

  std::uint64_t persisted = 0;
  {
    // The session file is loaded after locking, so store_session's prune and save see it unchanged
    // by other writers.
    auto held = lock(store_dir);
    if (!held) return err(std::move(held).error());
    auto sessions = mesh::load_mesh_transport_sessions(store_dir);
    if (!sessions) return err(std::move(sessions).error());
    auto stored = store_session(store_dir, std::move(*sessions), std::move(session), now);
    if (!stored) return err(std::move(stored).error());
    persisted = *stored;
  }

  // offer_id is copied as given, null when absent; finalize uses it to find its stored offer and
  // then checks that offer against the signed fields.
  Value response = Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_transport_session_response"},
      {"session_id", session_id},
      {"offer_id", member_or(*offer, "offer_id", nullptr)},
      {"responder_device_id", local_id},
      {"responder_public_key_fingerprint", local_fp},
      {"initiator_device_id", source_id},
      {"initiator_public_key_fingerprint", source_fp},
      {"identity_public_key_fingerprint_algorithm", "sha256"},
      {"key_agreement_algorithm", "x25519"},
      {"transport_session_offer_hash", offer_hash},
      {"transport_session_plan_hash", plan_hash},
      {"preflight_envelope_hash", preflight_hash},
      {"session_nonce_hash", nonce_hash},
      {"initiator_ephemeral_public_key_fingerprint", initiator_key_fp},
      {"responder_ephemeral_public_key", responder_key},
      {"responder_ephemeral_public_key_encoding", "raw32_hex"},
      {"responder_ephemeral_public_key_fingerprint", responder_key_fp},
      {"responder_ephemeral_public_key_fingerprint_algorithm", "sha256"},
      {"shared_secret_fingerprint", *shared_fp},
      {"shared_secret_fingerprint_algorithm", "sha256"},
      {"intent", intent},
      {"result_limit", limit},
      {"privacy_ceiling", privacy_text},
      {"issued_at_unix_ms", ms_value(now)},
      {"expires_at_unix_ms", ms_value(expires)},
      {"signature", response_signature},
      {"signature_algorithm", "ed25519"},
      {"signature_payload_format", mesh::peer_rpc_signature_payload_format(mesh::PeerRpcSignedText::Response)},
  };
  const std::string response_hash = message_hash(response);
  // source_peer dereferences record and pinned fingerprint: the reason list was empty, and
  // peer_reasons adds a reason whenever either is missing.
  return Value(Object{
      {"mode", "local_mesh_transport_session_response"},
      {"verified_offer", true},
      {"transport_session_response", std::move(response)},
      {"transport_session_response_hash", response_hash},
      {"local_session_state", Object{{"stored_locally", true},
                                     {"state_file", mesh::kTransportSessionsFileName},
                                     {"persisted_session_count", persisted},
                                     {"expires_at_unix_ms", ms_value(expires)},
                                     {"responder_ephemeral_private_key_stored", true},
                                     {"responder_ephemeral_private_key_returned", false},
                                     {"shared_secret_stored", false},
                                     {"shared_secret_fingerprint_stored", true},
                                     {"shared_secret_returned", false},
                                     {"private_key_material_returned", false}}},
      {"source_peer", Object{{"id", source_id},
                             {"known_local_peer", true},
                             {"trust_state", peer.record->trust_state},
                             {"public_key_fingerprint", *peer.pinned_fingerprint},
                             {"public_key_fingerprint_algorithm", "sha256"},
                             {"signature_verified", true},
                             {"raw_identity_public_key_returned", false}}},
      {"target_device", Object{{"id", local_id},
                               {"public_key_fingerprint", local_fp},
                               {"public_key_fingerprint_algorithm", "sha256"},
                               {"signing_key_source", member_or(identity.view, "signing_key_source", "absent")},
                               {"raw_identity_public_key_returned", false}}},
      {"transport_contract", Object{{"key_agreement_response_created", true},
                                    {"key_agreement_completed_locally", true},
                                    {"key_agreement_algorithm", "x25519"},
                                    {"key_derivation", "hkdf-sha256"},
                                    {"encryption_suite", "chacha20poly1305"},
                                    {"shared_secret_fingerprint_returned", true},
                                    {"shared_secret_returned", false},
                                    {"encrypted_peer_rpc_implemented", false},
                                    {"can_execute_now", false},
                                    {"remote_query_enabled", false},
                                    {"remote_result_import_allowed", false},
                                    {"copies_remote_memory_into_local_store", false},
                                    {"single_writer_scope", "per_device_local_store"},
                                    {"bounded_result_limit", limit},
                                    {"privacy_ceiling", privacy_text},
                                    {"raw_session_nonce_returned", false},
                                    {"raw_query_returned", false},
                                    {"raw_identity_public_key_returned", false},
                                    {"initiator_ephemeral_public_key_returned", false},
                                    {"responder_ephemeral_public_key_returned", true},
                                    {"responder_ephemeral_private_key_returned", false},
                                    {"private_key_material_returned", false},
                                    {"memory_content_returned", false}}},
  });
}

// On the initiator, checks the response against the pinned responder and the offer stored earlier,
// recomputes the shared-secret fingerprint from the stored private key and the responder's public
// key, then stores an initiator session and marks the offer consumed so it cannot be finalized
// twice.
Result<Value, std::string> mesh_transport_session_finalize_payload(const std::filesystem::path& store_dir,
                                                                  const Value& arguments) {
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_transport_session_finalize"); !approved) {
    return err(std::move(approved).error());
  }
  const Value* response = arguments.find("transport_session_response");
  if (response == nullptr) return err(std::string("transport_session_response is required"));
  MessageReader r(*response, "transport_session_response");
  r.version();
  r.kind("quorvalent_mesh_transport_session_response");
  const std::string offer_id = r.id("offer_id");
  const std::string responder_id = r.id("responder_device_id");
  const std::string responder_fp = r.hex64("responder_public_key_fingerprint");
  const std::string initiator_id = r.id("initiator_device_id");
  const std::string initiator_fp = r.hex64("initiator_public_key_fingerprint");
  const std::string offer_hash = r.hex64("transport_session_offer_hash");
  const std::string plan_hash = r.hex64("transport_session_plan_hash");
  const std::string preflight_hash = r.hex64("preflight_envelope_hash");
  const std::string nonce_hash = r.hex64("session_nonce_hash");
  const std::string initiator_key_fp = r.hex64("initiator_ephemeral_public_key_fingerprint");
  const std::string responder_key = r.hex64("responder_ephemeral_public_key", "a 64-character X25519 hex key");
  const std::string responder_key_fp = r.hex64("responder_ephemeral_public_key_fingerprint");
  if (!r.failed() && sha256_hex(responder_key) != responder_key_fp) {
    r.fail(
        "transport_session_response.responder_ephemeral_public_key_fingerprint does not match "
        "responder_ephemeral_public_key");
  }
  // Read as given; it is compared below with the fingerprint recomputed from the stored offer's
  // private key.
  const std::string shared_fp = r.hex64("shared_secret_fingerprint");
  const std::string intent = r.intent();
  const std::uint64_t limit = r.result_limit();
  const PrivacyClass privacy = r.privacy();
  const auto [issued, expires] = r.times();
  r.signature_algorithm();
  const std::string signature = r.signature(true);
  // Strict read, as for offers: a malformed signature is an error rather than a reason.
  if (r.failed()) return err(r.error());

  auto expected_id = expectation(arguments, "expected_responder_device_id", Expect::Text);
  auto expected_fp = expectation(arguments, "expected_responder_public_key_fingerprint", Expect::Hex);
  if (!expected_fp) return err(std::move(expected_fp).error());
  auto expected_offer = expectation(arguments, "expected_transport_session_offer_hash", Expect::Hex);
  if (!expected_offer) return err(std::move(expected_offer).error());
  auto expected_plan = expectation(arguments, "expected_transport_session_plan_hash", Expect::Hex);
  if (!expected_plan) return err(std::move(expected_plan).error());
  auto expected_preflight = expectation(arguments, "expected_preflight_envelope_hash", Expect::Hex);
  if (!expected_preflight) return err(std::move(expected_preflight).error());
  auto expected_nonce = expectation(arguments, "expected_session_nonce_hash", Expect::Hex);
  if (!expected_nonce) return err(std::move(expected_nonce).error());
  auto expected_intent = expectation(arguments, "expected_intent", Expect::Intent);
  if (!expected_intent) return err(std::move(expected_intent).error());
  const std::uint64_t budget = clamp_limit(optional_usize(arguments, "max_result_limit"), 50);
  auto ceiling = receiver_ceiling(arguments);
  if (!ceiling) return err(std::move(ceiling).error());
  const bool allow_expired = is_true(arguments, "allow_expired");

  const LocalIdentity identity = local_identity(store_dir);
  // The fingerprint length is not tested here, but initiator_fp was already required to be 64 hex
  // digits, so equality implies it.
  const bool initiator_local = identity.id && !identity.id->empty() && *identity.id == initiator_id &&
                               identity.fingerprint && *identity.fingerprint == initiator_fp;
  auto peers = mesh::load_mesh_peers(store_dir);
  if (!peers) return err(std::move(peers).error());
  // The responder is found among the pinned peers by the id and fingerprint it claims, then
  // checked like a source.
  const SenderPeer peer = sender_peer(peers->peers, responder_id, responder_fp);

  // Both files are read and decoded under the lock before anything is
  // written; one clock reading serves every check, the session's issue time
  // and both saves.
  auto held = lock(store_dir);
  // held lives to the end of the function, so the lock covers the offer checks, both loads and
  // both saves.
  if (!held) return err(std::move(held).error());
  auto offers = mesh::load_mesh_transport_offers(store_dir);
  if (!offers) return err(std::move(offers).error());
  // Read after the lock is taken, so time spent waiting for it counts toward expiry; this single
  // value is the session's issue time and the prune time for both saves.
  const u128 now = unix_ms_now();
  // The first offer with the id; any later duplicate is never seen.
  auto offer_it = std::find_if(offers->offers.begin(), offers->offers.end(),
                               [&](const mesh::MeshTransportOfferRecord& o) { return o.offer_id == offer_id; });
  const bool offer_found = offer_it != offers->offers.end();
  const std::string privacy_text = privacy_name(privacy);
  bool offer_matches = false;
  bool shared_matches = false;
  if (offer_found) {
    const mesh::MeshTransportOfferRecord& o = *offer_it;
    // Every bound field must equal what the offer step stored, expiry included; since the response
    // keeps the offer's expiry, a response carrying another one is refused.
    offer_matches = o.peer_device_id == responder_id && o.peer_public_key_fingerprint == responder_fp &&
                    o.local_ephemeral_public_key_fingerprint == initiator_key_fp &&
                    o.transport_session_plan_hash == plan_hash && o.preflight_envelope_hash == preflight_hash &&
                    o.session_nonce_hash == nonce_hash && o.intent == intent && o.result_limit == limit &&
                    o.privacy_ceiling == privacy_text && o.expires_at_unix_ms == expires;
    // A stored private key that fails to decode ends the call with an error, not a reason.
    auto scalar_bytes = decode_key32(o.local_ephemeral_private_key, "stored_offer.local_ephemeral_private_key");
    if (!scalar_bytes) return err(std::move(scalar_bytes).error());
    // The scalar is copied into the secret type and the decoded array wiped at once.
    crypto::Secret32 scalar(std::span<const std::uint8_t, 32>(scalar_bytes->data(), 32));
    crypto::cleanse(scalar_bytes->data(), scalar_bytes->size());
    auto peer_key = decode_key32(responder_key, "transport_session_response.responder_ephemeral_public_key");
    if (!peer_key) return err(std::move(peer_key).error());
    auto recomputed = mesh::x25519_shared_secret_fingerprint(scalar, *peer_key);
    if (!recomputed) return err(std::move(recomputed).error());
    // Matches only if the responder used the offer's public key, because the stored private half
    // is paired with that key.
    shared_matches = *recomputed == shared_fp;
  }
  const std::string response_text = mesh::mesh_transport_session_response_signature_payload(
      responder_id, responder_fp, initiator_id, initiator_fp, offer_hash, plan_hash, preflight_hash, nonce_hash,
      initiator_key_fp, responder_key, responder_key_fp, shared_fp, intent, limit, privacy_text, issued, expires);
  // The response text is rebuilt with the response's own issue time, not now, since that is what
  // the responder signed.
  const bool verified = signature_verifies(peer, signature, response_text);

  std::vector<std::string> reasons;
  peer_reasons(peer, "responder", reasons);
  if (!initiator_local) reasons.push_back("initiator_device_not_local_device");
  if (!offer_found) reasons.push_back("local_offer_not_found");
  // A consumed offer is refused, so one offer yields at most one initiator session.
  if (offer_found && offer_it->consumed_at_unix_ms) reasons.push_back("local_offer_already_consumed");
  // The stored offer's own expiry is checked; allow_expired waives this as well as the response's
  // expiry.
  if (offer_found && offer_it->expires_at_unix_ms < now && !allow_expired) reasons.push_back("local_offer_expired");
  if (offer_found && !offer_matches) reasons.push_back("local_offer_does_not_match_response");
  auto mismatch = [&](const std::optional<std::string>& want, const std::string& have, const char* code) {
    if (want && *want != have) reasons.push_back(code);
  };
  mismatch(*expected_id, responder_id, "expected_responder_device_id_mismatch");
  mismatch(*expected_fp, responder_fp, "expected_responder_public_key_fingerprint_mismatch");
  mismatch(*expected_offer, offer_hash, "expected_transport_session_offer_hash_mismatch");
  mismatch(*expected_plan, plan_hash, "expected_transport_session_plan_hash_mismatch");
  mismatch(*expected_preflight, preflight_hash, "expected_preflight_envelope_hash_mismatch");
  mismatch(*expected_nonce, nonce_hash, "expected_session_nonce_hash_mismatch");
  mismatch(*expected_intent, intent, "expected_intent_mismatch");
  if (limit > budget) reasons.push_back("result_limit_exceeds_initiator_budget");
  if (privacy_above(privacy, *ceiling)) reasons.push_back("privacy_ceiling_exceeded");
  if (expires < now && !allow_expired) reasons.push_back("transport_session_response_expired");
  if (!verified) reasons.push_back("signature_invalid");
  // An absent offer leaves this false too, so a missing offer reports both local_offer_not_found
  // and this reason.
  if (!shared_matches) reasons.push_back("shared_secret_fingerprint_mismatch");
  if (!reasons.empty()) return err("transport_session_response rejected: " + join_reasons(reasons));
  // Same rule as the response step: with allow_expired set, an expired response passes the reasons
  // but is still not stored.
  if (!(now < expires)) return err(std::string(kWouldExpireAtOnce));

  // Loaded while the lock from the offers load is still held, so both files are read in the same
  // locked span before any write.
  auto sessions = mesh::load_mesh_transport_sessions(store_dir);
  if (!sessions) return err(std::move(sessions).error());
  // Built from the offer id, responder id, responder key and now, so it differs from the
  // responder's own session id for the same exchange.
  const std::string session_id =
      mesh::peer_rpc_message_id("mesh_session_", offer_id, responder_id, responder_key, u128_to_string(now));
  mesh::MeshTransportSessionRecord session;
  session.session_id = session_id;
  session.role = "initiator";
  session.peer_device_id = responder_id;
  session.peer_public_key_fingerprint = responder_fp;
  session.transport_session_offer_hash = offer_hash;
  session.transport_session_plan_hash = plan_hash;
  session.preflight_envelope_hash = preflight_hash;
  session.session_nonce_hash = nonce_hash;
  // The keys come from the stored offer, which the response matched, so the session pairs the
  // offer's private key with the responder's public key.
  session.local_ephemeral_public_key = offer_it->local_ephemeral_public_key;
  session.local_ephemeral_private_key = offer_it->local_ephemeral_private_key;
  session.local_ephemeral_public_key_fingerprint = initiator_key_fp;
  session.peer_ephemeral_public_key = responder_key;
  session.peer_ephemeral_public_key_fingerprint = responder_key_fp;
  session.shared_secret_fingerprint = shared_fp;
  session.intent = intent;
  session.result_limit = limit;
  session.privacy_ceiling = privacy_text;
  session.issued_at_unix_ms = now;
  session.expires_at_unix_ms = expires;

  // The session first: a failure before the offer is consumed leaves the
  // offer in place for another try.
  auto persisted_sessions = store_session(store_dir, std::move(*sessions), std::move(session), now);
  // A failed session save returns before the offer is touched, so the offer stays unconsumed and
  // can be finalized again.
  if (!persisted_sessions) return err(std::move(persisted_sessions).error());
  // Marked only after the session save succeeds; if the offers save below then fails, the session
  // is stored while the offer stays unconsumed on disk.
  offer_it->consumed_at_unix_ms = now;
  std::uint64_t persisted_offers = 0;
  // Counts offers the save keeps at now, the consumed one included when transport_record_kept_at
  // keeps it.
  for (const auto& o : offers->offers) {
    if (mesh::transport_record_kept_at(o.consumed_at_unix_ms, o.expires_at_unix_ms, now)) ++persisted_offers;
  }
  if (auto saved = mesh::save_mesh_transport_offers(store_dir, std::move(*offers), now); !saved) {
    return err(std::move(saved).error());
  }

  const std::string response_hash = message_hash(*response);
  // responder_peer dereferences record and pinned fingerprint: the reason list was empty, and
  // peer_reasons adds a reason whenever either is missing.
  return Value(Object{
      {"mode", "local_mesh_transport_session_finalize"},
      {"verified_response", true},
      {"transport_session_finalization",
       Object{{"version", 1},
              {"kind", "quorvalent_mesh_transport_session_finalize"},
              {"session_id", session_id},
              {"offer_id", offer_id},
              {"initiator_device_id", initiator_id},
              {"initiator_public_key_fingerprint", initiator_fp},
              {"responder_device_id", responder_id},
              {"responder_public_key_fingerprint", responder_fp},
              {"identity_public_key_fingerprint_algorithm", "sha256"},
              {"key_agreement_algorithm", "x25519"},
              {"transport_session_response_hash", response_hash},
              {"transport_session_offer_hash", offer_hash},
              {"transport_session_plan_hash", plan_hash},
              {"preflight_envelope_hash", preflight_hash},
              {"session_nonce_hash", nonce_hash},
              {"initiator_ephemeral_public_key_fingerprint", initiator_key_fp},
              {"responder_ephemeral_public_key_fingerprint", responder_key_fp},
              {"shared_secret_fingerprint", shared_fp},
              {"shared_secret_fingerprint_algorithm", "sha256"},
              {"intent", intent},
              {"result_limit", limit},
              {"privacy_ceiling", privacy_text},
              {"finalized_at_unix_ms", ms_value(now)},
              {"expires_at_unix_ms", ms_value(expires)}}},
      {"local_session_state", Object{{"stored_locally", true},
                                     {"state_file", mesh::kTransportSessionsFileName},
                                     {"persisted_session_count", *persisted_sessions},
                                     {"offer_state_file", mesh::kTransportOffersFileName},
                                     {"local_offer_consumed", true},
                                     {"persisted_offer_count", persisted_offers},
                                     {"expires_at_unix_ms", ms_value(expires)},
                                     {"initiator_ephemeral_private_key_stored", true},
                                     {"initiator_ephemeral_private_key_returned", false},
                                     {"shared_secret_stored", false},
                                     {"shared_secret_fingerprint_stored", true},
                                     {"shared_secret_returned", false},
                                     {"private_key_material_returned", false}}},
      {"responder_peer", Object{{"id", responder_id},
                                {"known_local_peer", true},
                                {"trust_state", peer.record->trust_state},
                                {"public_key_fingerprint", *peer.pinned_fingerprint},
                                {"public_key_fingerprint_algorithm", "sha256"},
                                {"signature_verified", true},
                                {"raw_identity_public_key_returned", false}}},
      {"initiator_device", Object{{"id", member_or(identity.view, "id", nullptr)},
                                  {"public_key_fingerprint", member_or(identity.view, "public_key_fingerprint", nullptr)},
                                  {"public_key_fingerprint_algorithm", "sha256"},
                                  {"raw_identity_public_key_returned", false}}},
      {"transport_contract", Object{{"key_agreement_finalized_locally", true},
                                    {"shared_secret_fingerprint_matches_response", true},
                                    {"key_agreement_algorithm", "x25519"},
                                    {"key_derivation", "hkdf-sha256"},
                                    {"encryption_suite", "chacha20poly1305"},
                                    {"shared_secret_fingerprint_returned", true},
                                    {"shared_secret_returned", false},
                                    {"encrypted_peer_rpc_implemented", false},
                                    {"can_execute_now", false},
                                    {"remote_query_enabled", false},
                                    {"remote_result_import_allowed", false},
                                    {"copies_remote_memory_into_local_store", false},
                                    {"single_writer_scope", "per_device_local_store"},
                                    {"bounded_result_limit", limit},
                                    {"privacy_ceiling", privacy_text},
                                    {"raw_session_nonce_returned", false},
                                    {"raw_query_returned", false},
                                    {"raw_identity_public_key_returned", false},
                                    {"responder_ephemeral_public_key_returned", false},
                                    {"initiator_ephemeral_private_key_returned", false},
                                    {"private_key_material_returned", false},
                                    {"memory_content_returned", false}}},
  });
}

}  // namespace qv
