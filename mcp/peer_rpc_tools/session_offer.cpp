/*
 * Builds the initiator's signed X25519 key-agreement offer for a planned transport session, stores
 * it, and returns it. Arguments are checked first. Then initiator_step supplies the local
 * identity, the target peer and the session terms, a fresh X25519 secret supplies the ephemeral
 * key pair, and the identity signing key signs text built from the offer's fields. The record,
 * which holds the hex private key, is saved to the offers file under the store lock before any
 * reply is built, so a storage failure returns an error and no offer. The responder tool later
 * reads the returned offer and hashes it.
 */
#include "mcp/peer_rpc_tools/session_offer.h"

#include <cstdint>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/digest.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/arguments.h"
#include "mcp/peer_rpc_tools/handshake_support.h"
#include "mesh/key_text.h"
#include "mesh/peer_rpc_text.h"
#include "mesh/transport_sessions.h"

namespace qv {

namespace {

using json::Object;
using json::Value;
using namespace mesh_tools;

}  // namespace

// Each step returns at its first error, so the order is: approval, peer id, the three hash
// arguments, initiator_step, then the signing key. No key is generated and nothing is written
// until all of these have passed.
Result<Value, std::string> mesh_transport_session_offer_payload(const std::filesystem::path& store_dir,
                                                               const Value& arguments) {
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
  // This is the same helper the plan tool uses. It supplies the identity, the target peer with its
  // fingerprint, and the intent, limit, ceiling and lifetime that go into both the signed text and
  // the record.
  auto step = initiator_step(store_dir, arguments, *peer_id);
  if (!step) return err(std::move(step).error());
  const InitiatorTerms& terms = step->terms;
  const LocalIdentity& identity = step->identity;
  auto key = identity_signing_key(store_dir, identity, "local signing key is unavailable for transport session offer");
  if (!key) return err(std::move(key).error());

  // A new secret is drawn for each call. Its public half, and the SHA-256 of that public hex text,
  // appear in the signed text, the stored record and the returned offer.
  auto secret = mesh::generate_x25519_static_secret();
  if (!secret) return err(std::move(secret).error());
  const std::string ephemeral_public = mesh::x25519_public_key_hex(*secret);
  // This local hex copy of the private key exists only so it can be copied into the record. It is
  // wiped once that copy is made.
  std::string ephemeral_private = mesh::encode_hex(secret->data(), 32);
  const std::string ephemeral_fingerprint = sha256_hex(ephemeral_public);
  const u128 issued = unix_ms_now();
  // The lifetime is in seconds and is widened to u128 before being scaled to milliseconds. For
  // example, issued 10,000 with a lifetime of 300 gives expires 310,000.
  const u128 expires = issued + static_cast<u128>(terms.lifetime_seconds) * 1000;
  // The signed text carries every value the offer object reports apart from the fixed algorithm
  // labels. The responder rebuilds the same text from the received offer fields and verifies this
  // signature against it.
  const std::string text = mesh::mesh_transport_session_offer_signature_payload(
      *identity.id, *identity.fingerprint, *peer_id, step->target.fingerprint, *plan_hash, *preflight_hash, *nonce_hash,
      ephemeral_public, ephemeral_fingerprint, terms.intent, terms.limit, terms.ceiling, issued, expires);
  const std::string signature = mesh::encode_hex(key->sign(text));
  // The id depends on the peer, the plan hash, the new ephemeral public key and the issue time.
  // Because the key is fresh on every call, two calls give different ids.
  const std::string offer_id =
      mesh::peer_rpc_message_id("mesh_offer_", *peer_id, *plan_hash, ephemeral_public, u128_to_string(issued));

  mesh::MeshTransportOfferRecord record;
  record.offer_id = offer_id;
  record.peer_device_id = *peer_id;
  record.peer_public_key_fingerprint = step->target.fingerprint;
  record.local_ephemeral_public_key = ephemeral_public;
  record.local_ephemeral_private_key = ephemeral_private;
  record.local_ephemeral_public_key_fingerprint = ephemeral_fingerprint;
  record.transport_session_plan_hash = *plan_hash;
  record.preflight_envelope_hash = *preflight_hash;
  record.session_nonce_hash = *nonce_hash;
  record.intent = terms.intent;
  record.result_limit = terms.limit;
  record.privacy_ceiling = terms.ceiling;
  record.issued_at_unix_ms = issued;
  record.expires_at_unix_ms = expires;
  // This wipes only the local string. The record keeps its own copy of the private key, and that
  // copy is saved to the offers file.
  crypto::cleanse(ephemeral_private.data(), ephemeral_private.size());

  std::uint64_t persisted = 0;
  {
    auto held = lock_store_text(store_dir);
    if (!held) return err(std::move(held).error());
    auto offers = mesh::load_mesh_transport_offers(store_dir);
    if (!offers) return err(std::move(offers).error());
    // Removes any earlier record with this id and every offer whose expiry is not after issued.
    // For example, with issued 5000, an offer expiring at 5000 is dropped and one expiring at 5001
    // is kept.
    std::erase_if(offers->offers, [&](const mesh::MeshTransportOfferRecord& o) {
      return o.offer_id == offer_id || !(issued < o.expires_at_unix_ms);
    });
    offers->offers.push_back(std::move(record));
    // The save prunes at the same instant, so what is counted is what the
    // file holds.
    persisted = kept_offer_count(*offers, issued);
    // held stays alive for the whole block, so the load, prune, count and save all happen under
    // one hold of the store lock.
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
      {"target_public_key_fingerprint", step->target.fingerprint},
      {"identity_public_key_fingerprint_algorithm", "sha256"},
      {"key_agreement_algorithm", "x25519"},
      {"local_ephemeral_public_key", ephemeral_public},
      {"local_ephemeral_public_key_encoding", "raw32_hex"},
      {"local_ephemeral_public_key_fingerprint", ephemeral_fingerprint},
      {"local_ephemeral_public_key_fingerprint_algorithm", "sha256"},
      {"transport_session_plan_hash", *plan_hash},
      {"preflight_envelope_hash", *preflight_hash},
      {"session_nonce_hash", *nonce_hash},
      {"intent", terms.intent},
      {"result_limit", terms.limit},
      {"privacy_ceiling", terms.ceiling},
      {"issued_at_unix_ms", ms_value(issued)},
      {"expires_at_unix_ms", ms_value(expires)},
      {"signature", signature},
      {"signature_algorithm", "ed25519"},
      {"signature_payload_format", mesh::peer_rpc_signature_payload_format(mesh::PeerRpcSignedText::Offer)},
  };
  // The hash covers the full offer, signature included. The response tool hashes the offer it
  // receives and binds that hash into the session and its own signature, so the two hashes agree
  // only for an unaltered offer.
  const std::string hash = message_hash(offer);
  Value source = source_device_view(identity);
  // The public views are extended to say that the raw identity public key is not part of the
  // reply.
  source.as_object()->emplace("raw_identity_public_key_returned", false);
  Value target = target_peer_view(step->target.record, step->target.fingerprint);
  target.as_object()->emplace("raw_identity_public_key_returned", false);
  // The contract flags report only that an offer now exists. A peer response is still needed
  // before a shared secret can be computed, and no encrypted RPC or remote query is available yet.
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
                                    {"bounded_result_limit", terms.limit},
                                    {"privacy_ceiling", terms.ceiling},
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

}  // namespace qv
