/*
 * Produces a signed transport session plan that binds the local identity, a pinned target peer, a
 * preflight envelope hash and the hash of a session nonce to the session terms. The identity, peer
 * and terms come from initiator_step, and the signing key comes from the store. Nothing is
 * written, so two calls yield two independent plans with different issue times. The returned
 * transport_session_plan_hash and the nonce hash are the values the offer tool takes as its
 * transport_session_plan_hash and session_nonce_hash arguments.
 */
#include "mcp/peer_rpc_tools/session_plan.h"

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/digest.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/arguments.h"
#include "mcp/peer_rpc_tools/handshake_support.h"
#include "mesh/key_text.h"
#include "mesh/peer_rpc_text.h"

namespace qv {

namespace {

using json::Object;
using json::Value;
using namespace mesh_tools;

}  // namespace

Result<Value, std::string> mesh_transport_session_plan_payload(const std::filesystem::path& store_dir,
                                                              const Value& arguments) {
  auto peer_id = peer_device_id_argument(arguments);
  if (!peer_id) return err(std::move(peer_id).error());
  auto preflight_hash = hash_argument(arguments, "preflight_envelope_hash");
  if (!preflight_hash) return err(std::move(preflight_hash).error());
  // Only the SHA-256 of this nonce goes into the signed text and the output. The raw nonce is read
  // here and not returned.
  auto nonce = secret_text_argument(arguments, "session_nonce");
  if (!nonce) return err(std::move(nonce).error());
  auto step = initiator_step(store_dir, arguments, *peer_id);
  if (!step) return err(std::move(step).error());
  const InitiatorTerms& terms = step->terms;
  const LocalIdentity& identity = step->identity;
  const std::string nonce_hash = sha256_hex(*nonce);
  const u128 issued = unix_ms_now();
  // For example, issued 20,000 with a lifetime of 60 seconds gives expires 80,000.
  const u128 expires = issued + static_cast<u128>(terms.lifetime_seconds) * 1000;
  const std::string text = mesh::mesh_transport_session_plan_signature_payload(
      identity.id, identity.fingerprint, *peer_id, step->target.fingerprint, *preflight_hash, nonce_hash, terms.intent,
      terms.limit, terms.ceiling, issued, expires);
  // The key is loaded after the signed text is built but before anything is signed. If it is
  // missing, the call fails with this message and returns no plan.
  auto key = identity_signing_key(store_dir, identity, "local signing key is unavailable for transport session plan");
  if (!key) return err(std::move(key).error());
  // The source fields are read from identity.view with a null fallback, so an absent value appears
  // as null in the plan rather than failing at this point.
  Value plan = Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_transport_session_plan"},
      {"source_device_id", member_or(identity.view, "id", nullptr)},
      {"source_public_key_fingerprint", member_or(identity.view, "public_key_fingerprint", nullptr)},
      {"target_device_id", *peer_id},
      {"target_public_key_fingerprint", step->target.fingerprint},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"preflight_envelope_hash", *preflight_hash},
      {"session_nonce_hash", nonce_hash},
      {"intent", terms.intent},
      {"result_limit", terms.limit},
      {"privacy_ceiling", terms.ceiling},
      {"issued_at_unix_ms", ms_value(issued)},
      {"expires_at_unix_ms", ms_value(expires)},
      {"signature", mesh::encode_hex(key->sign(text))},
      {"signature_algorithm", "ed25519"},
      {"signature_payload_format", mesh::peer_rpc_signature_payload_format(mesh::PeerRpcSignedText::Plan)},
  };
  // The hash covers the whole plan, signature included. This is the value callers pass on to the
  // offer step.
  const std::string hash = message_hash(plan);
  // returns_ranked_verbatim_evidence_when_transport_exists is true only when the intent is exactly
  // "query_without_copy".
  return Value(Object{
      {"mode", "local_mesh_transport_session_plan"},
      {"transport_session_plan", std::move(plan)},
      {"transport_session_plan_hash", hash},
      {"source_device", source_device_view(identity)},
      {"target_peer", target_peer_view(step->target.record, step->target.fingerprint)},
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
                                    {"bounded_result_limit", terms.limit},
                                    {"privacy_ceiling", terms.ceiling},
                                    {"returns_ranked_verbatim_evidence_when_transport_exists",
                                     terms.intent == "query_without_copy"},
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

}  // namespace qv
