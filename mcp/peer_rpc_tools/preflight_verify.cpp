/*
 * Checks a received preflight envelope on the target device and reports whether it could be
 * accepted for a future transport, writing nothing. The envelope is read field by field through
 * MessageReader and checked once through failed(), so any malformed field yields a single error.
 * The caller's expectations, budget, ceiling and optional challenge are then validated in turn,
 * and they too fail with one text. After that, nothing is an error: each failed check appends a
 * reason code in a fixed order, and acceptance means no code was added. The signed text is rebuilt
 * from the parsed fields with the initiator's builder and checked against the sender peer found by
 * source id and fingerprint.
 */
#include "mcp/peer_rpc_tools/preflight_verify.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "base/unicode.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/arguments.h"
#include "mcp/peer_rpc_tools/handshake_support.h"
#include "mesh/peer_rpc_text.h"
#include "mesh/peers.h"

namespace qv {

namespace {

using json::Object;
using json::Value;
using namespace mesh_tools;

}  // namespace

Result<Value, std::string> mesh_peer_rpc_preflight_verify_payload(const std::filesystem::path& store_dir,
                                                                 const Value& arguments) {
  const Value* envelope = arguments.find("preflight_envelope");
  // A missing envelope fails before any field is read.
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
  const std::string signature = r.signature(false);
  // This is the only check after all the reads, so a malformed envelope fails here before any
  // argument, identity or peer file is consulted.
  if (r.failed()) return err(r.error());

  // Each expectation is tied to the parsed value it is compared with. One that was not supplied
  // later matches as null rather than true or false, and, as the nullable matches below show, it
  // need not add a mismatch reason.
  auto expected = Expectations::read(arguments, {{"expected_source_device_id", Expect::Text, &source_id},
                                                 {"expected_source_public_key_fingerprint", Expect::Hex, &source_fp},
                                                 {"expected_intent", Expect::Intent, &intent}});
  if (!expected) return err(std::move(expected).error());
  // This is the receiver's budget. limit_allowed compares the envelope's limit with it, and the
  // value is echoed as max_result_limit.
  const std::uint64_t budget = clamp_limit(optional_usize(arguments, "max_result_limit"), 50);
  auto ceiling = receiver_ceiling(arguments);
  if (!ceiling) return err(std::move(ceiling).error());
  const bool allow_expired = is_true(arguments, "allow_expired");
  std::optional<std::string> challenge;
  // A challenge that is empty or only whitespace counts as not supplied. Length is counted in
  // UTF-8 characters after trimming: 15 characters fail, and 16 multibyte characters pass although
  // they are more than 16 bytes.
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
  // Local means both the id and a 64-character fingerprint equal the envelope's target. A device
  // with no id, or no fingerprint, is never local.
  const bool target_local = identity.id && *identity.id == target_id && identity.fingerprint &&
                            identity.fingerprint->size() == 64 && *identity.fingerprint == target_fp;
  auto peers = mesh::load_mesh_peers(store_dir);
  if (!peers) return err(std::move(peers).error());
  // The sender is looked up with the values the envelope claims. Whether that peer is known,
  // revoked or pinned is judged later by peer_reasons.
  const SenderPeer peer = sender_peer(peers->peers, source_id, source_fp);
  const std::optional<bool> id_matches = expected->matches("expected_source_device_id");
  const std::optional<bool> fp_matches = expected->matches("expected_source_public_key_fingerprint");
  // Null when the caller gave no challenge.
  const Value challenge_matches = challenge ? Value(sha256_hex(*challenge) == challenge_hash) : Value(nullptr);
  // The check is inclusive: a limit of 50 against a budget of 50 is allowed.
  const bool limit_allowed = limit <= budget;
  const bool privacy_allowed = !privacy_above(privacy, *ceiling);
  const u128 now = unix_ms_now();
  // An envelope whose expiry equals now is not yet expired.
  const bool expired = expires < now;
  // The privacy class goes back in as its name, so the text matches one signed with that ceiling
  // name.
  const std::string text = mesh::mesh_peer_rpc_preflight_signature_payload(
      source_id, source_fp, target_id, target_fp, intent, challenge_hash, limit, privacy_name(privacy), issued,
      expires);
  // The signature must be 128 hex characters, the 64 bytes of an Ed25519 signature, before
  // signature_verifies is called. The && skips verification otherwise.
  const bool verified = is_hex_of_length(signature, 128) && signature_verifies(peer, signature, text);

  // Codes are appended in this order and returned in it: source peer, target, expectations,
  // challenge, limit, privacy, expiry, signature.
  std::vector<std::string> reasons;
  peer_reasons(peer, "source", reasons);
  if (!target_local) reasons.push_back("target_device_not_local_device");
  expected->add_mismatch_reasons(reasons);
  // A null result, meaning no challenge was supplied, adds no reason; only a definite mismatch
  // does.
  if (challenge_matches == Value(false)) reasons.push_back("challenge_hash_mismatch");
  if (!limit_allowed) reasons.push_back("result_limit_exceeds_receiver_budget");
  if (!privacy_allowed) reasons.push_back("privacy_ceiling_exceeded");
  // With allow_expired the expired flag is still reported true; only the reason code is left out.
  if (expired && !allow_expired) reasons.push_back("preflight_expired");
  if (!verified) reasons.push_back("signature_invalid");

  auto optional_bool = [](std::optional<bool> b) { return b ? Value(*b) : Value(nullptr); };
  json::Array reason_values(reasons.begin(), reasons.end());
  // Acceptance needs an empty list, so a valid signature from a revoked peer is verified but not
  // accepted.
  const bool accepted = reasons.empty();
  // envelope_hash applies the same message_hash the initiator used on the envelope it returned,
  // here to the envelope as received.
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
                           {"challenge_hash_matches", challenge_matches},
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

}  // namespace qv
