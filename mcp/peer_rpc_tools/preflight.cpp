/*
 * Builds and signs the initiator's peer-RPC preflight for one peer and writes nothing. Arguments
 * are checked in order: peer id, then challenge, then initiator_step, which yields the target
 * peer, the local identity and the intent, limit and ceiling terms. The first failure is returned
 * as is. The signature covers a text built from the same values the envelope carries, so a
 * receiver can rebuild that text from the envelope alone. The raw challenge enters only as its
 * SHA-256 hex. The envelope comes back with its hash and a fixed contract object.
 */
#include "mcp/peer_rpc_tools/preflight.h"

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

Result<Value, std::string> mesh_peer_rpc_preflight_payload(const std::filesystem::path& store_dir,
                                                          const Value& arguments) {
  auto peer_id = peer_device_id_argument(arguments);
  if (!peer_id) return err(std::move(peer_id).error());
  auto challenge = secret_text_argument(arguments, "challenge");
  if (!challenge) return err(std::move(challenge).error());
  auto step = initiator_step(store_dir, arguments, *peer_id);
  if (!step) return err(std::move(step).error());
  const InitiatorTerms& terms = step->terms;
  const LocalIdentity& identity = step->identity;
  // Only this hash is signed and sent, so a receiver can compare challenges only if it is handed
  // the same challenge text.
  const std::string challenge_hash = sha256_hex(*challenge);
  const u128 issued = unix_ms_now();
  // lifetime_seconds is cast to u128 before the multiply. A lifetime of 300 gives expires = issued
  // + 300000 ms.
  const u128 expires = issued + static_cast<u128>(terms.lifetime_seconds) * 1000;
  // The argument order must match the receiver's call, which passes the parsed fields in this
  // order with the privacy name in the ceiling slot. Any difference in order or value makes
  // verification fail.
  const std::string text = mesh::mesh_peer_rpc_preflight_signature_payload(
      identity.id, identity.fingerprint, *peer_id, step->target.fingerprint, terms.intent, challenge_hash, terms.limit,
      terms.ceiling, issued, expires);
  // The key is fetched only after all arguments and terms have passed, so a missing key is
  // reported with this text and nothing else.
  auto key = identity_signing_key(store_dir, identity, "local signing key is unavailable for peer RPC preflight");
  if (!key) return err(std::move(key).error());
  // The envelope holds every value in the signed text, plus fixed algorithm labels. The source id
  // and fingerprint are read from identity.view and fall back to null when that view lacks them.
  Value message = Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_peer_rpc_preflight"},
      {"source_device_id", member_or(identity.view, "id", nullptr)},
      {"source_public_key_fingerprint", member_or(identity.view, "public_key_fingerprint", nullptr)},
      {"target_device_id", *peer_id},
      {"target_public_key_fingerprint", step->target.fingerprint},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"intent", terms.intent},
      {"challenge_hash", challenge_hash},
      {"result_limit", terms.limit},
      {"privacy_ceiling", terms.ceiling},
      {"issued_at_unix_ms", ms_value(issued)},
      {"expires_at_unix_ms", ms_value(expires)},
      {"signature", mesh::encode_hex(key->sign(text))},
      {"signature_algorithm", "ed25519"},
      {"signature_payload_format", mesh::peer_rpc_signature_payload_format(mesh::PeerRpcSignedText::Preflight)},
  };
  // The hash covers the whole envelope, signature included, and is computed before the envelope is
  // moved into the result.
  const std::string hash = message_hash(message);
  // Only bounded_result_limit, privacy_ceiling and the ranked-evidence flag vary; the flag is true
  // only for the intent query_without_copy. Every other contract field is a constant.
  return Value(Object{
      {"mode", "local_mesh_peer_rpc_preflight"},
      {"preflight_envelope", std::move(message)},
      {"preflight_envelope_hash", hash},
      {"source_device", source_device_view(identity)},
      {"target_peer", target_peer_view(step->target.record, step->target.fingerprint)},
      {"rpc_contract", Object{{"signed", true},
                              {"encrypted_peer_rpc_implemented", false},
                              {"can_execute_now", false},
                              {"future_transport", "encrypted_peer_rpc"},
                              {"remote_query_enabled", false},
                              {"remote_result_import_allowed", false},
                              {"copies_remote_memory_into_local_store", false},
                              {"single_writer_scope", "per_device_local_store"},
                              {"bounded_result_limit", terms.limit},
                              {"privacy_ceiling", terms.ceiling},
                              {"returns_ranked_verbatim_evidence_when_transport_exists",
                               terms.intent == "query_without_copy"},
                              {"raw_challenge_returned", false},
                              {"raw_query_returned", false},
                              {"raw_public_key_returned", false},
                              {"private_key_material_returned", false},
                              {"memory_content_returned", false}}},
  });
}

}  // namespace qv
