/*
 * Builds a sealed-query session between two in-process devices and wraps the peer RPC tools so
 * each call runs as the intended device. The constructor enrols each device in the other's store,
 * then runs offer as A, response as B and finalisation as A. Each tool's output feeds the next,
 * and any failure stops there with ready() left false. Every tool call goes through `as`, which
 * sets the process-wide device variables first; the last identity stays set until the next call or
 * destruction. payload_of and reseal take the session from A's store, rebuild associated data from
 * envelope fields and sign with the sender's seed.
 */
#pragma once
// Two devices in one process for the sealed peer-query tools: store
// directories "a" (dev-a, RFC 8032 test-1 key) and "b" (dev-b, test-2 key),
// each enrolling the other, holding one transport session agreed through the
// offer, response and finalisation tools. The device variables are switched
// before each call. `reseal` re-encrypts and re-signs an envelope after a
// test has edited its fields or its payload, as a sender holding the session
// key and its own device key could.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "base/crypto.h"
#include "base/digest.h"
#include "base/json.h"
#include "mcp/memory_tools/drawers.h"
#include "mcp/peer_rpc_tools/request_envelope.h"
#include "mcp/peer_rpc_tools/request_execute.h"
#include "mcp/peer_rpc_tools/response_open.h"
#include "mcp/peer_rpc_tools/session_finalize.h"
#include "mcp/peer_rpc_tools/session_offer.h"
#include "mcp/peer_rpc_tools/session_response.h"
#include "mesh/key_text.h"
#include "mesh/peer_rpc_text.h"
#include "mesh/peers.h"
#include "mesh/transport_sessions.h"
#include "tests/mesh/mesh_test_home.h"

namespace qv::testing {

// Tools are plain function pointers taking a store path and JSON arguments, the shape of every
// payload function passed below.
class PeerRpcPair {
 public:
  using Outcome = Result<json::Value, std::string>;
  using Tool = Outcome (*)(const std::filesystem::path&, const json::Value&);

  // `offer` adds to or overrides the offer's arguments (limit,
  // privacy_ceiling, expires_in_seconds). Failures are reported through
  // gtest; `ready()` tells whether the session exists.
  explicit PeerRpcPair(const json::Object& offer = {}) {
    // Each store enrols only the other device, under the enrolled trust state.
    enroll(a, "dev-b", mesh::testing::kPublic2);
    enroll(b, "dev-a", mesh::testing::kPublic1);
    // The same 64-character hex text fills all three hashes the offer requires.
    const std::string h(64, 'c');
    json::Object offer_args{{"user_approved", true},
                            {"peer_device_id", "dev-b"},
                            {"transport_session_plan_hash", h},
                            {"preflight_envelope_hash", h},
                            {"session_nonce_hash", h}};
    // Caller keys replace the defaults, so an offer map can also override peer_device_id or
    // user_approved.
    for (const auto& [key, value] : offer) offer_args[key.str()] = value;
    auto offered = as_a(mesh_transport_session_offer_payload, offer_args);
    // An early return leaves ready_ false, since each later step needs the previous tool's output.
    if (!offered) {
      ADD_FAILURE() << offered.error();
      return;
    }
    // B answers with the offer object exactly as A's tool returned it.
    auto responded = as_b(mesh_transport_session_response_payload,
                          json::Object{{"user_approved", true},
                                       {"transport_session_offer", *offered->find("transport_session_offer")}});
    if (!responded) {
      ADD_FAILURE() << responded.error();
      return;
    }
    // Finalising as A stores the session in store a, where session_key later reads it.
    auto finalized = as_a(mesh_transport_session_finalize_payload,
                          json::Object{{"user_approved", true},
                                       {"transport_session_response", *responded->find("transport_session_response")}});
    if (!finalized) {
      ADD_FAILURE() << finalized.error();
      return;
    }
    ready_ = true;
  }
  // Clears the device variables so a later test in the same process does not run as whichever
  // device was used last.
  ~PeerRpcPair() {
    ::unsetenv("QUORVALENT_DEVICE_ID");
    ::unsetenv("QUORVALENT_DEVICE_PRIVATE_KEY");
  }
  PeerRpcPair(const PeerRpcPair&) = delete;
  PeerRpcPair& operator=(const PeerRpcPair&) = delete;

  bool ready() const { return ready_; }

  Outcome as_a(Tool tool, const json::Value& args) { return as(true, tool, args); }
  Outcome as_b(Tool tool, const json::Value& args) { return as(false, tool, args); }

  // Runs as B, so the drawer lands in store b under a fixed wing and room.
  Outcome add_drawer_to_b(const std::string& content) {
    return as_b(add_drawer_payload, json::Object{{"content", content}, {"wing", "travel"}, {"room", "ferries"}});
  }

  // A's request envelope for dev-b; `extra` adds to or overrides the
  // arguments (query "ferry" by default).
  Outcome request(const json::Object& extra = {}) {
    // user_approved and dev-b are defaults; `extra` can override them.
    json::Object args{{"user_approved", true}, {"peer_device_id", "dev-b"}, {"query", "ferry"}};
    for (const auto& [key, value] : extra) args[key.str()] = value;
    return as_a(mesh_peer_rpc_request_envelope_payload, args);
  }
  // The envelope of a request result.
  static const json::Value& envelope_of(const Outcome& requested) {
    // The outcome must hold a value; it is dereferenced without a check.
    return *requested->find("peer_rpc_request_envelope");
  }

  // Runs as B against store b.
  Outcome execute(const json::Value& request_envelope, const json::Object& extra = {}) {
    json::Object args{{"user_approved", true}, {"peer_rpc_request_envelope", request_envelope}};
    for (const auto& [key, value] : extra) args[key.str()] = value;
    return as_b(mesh_peer_rpc_request_execute_payload, args);
  }

  // Runs as A against store a.
  Outcome open(const json::Value& response_envelope, const json::Object& extra = {}) {
    json::Object args{{"user_approved", true}, {"peer_rpc_response_envelope", response_envelope}};
    for (const auto& [key, value] : extra) args[key.str()] = value;
    return as_a(mesh_peer_rpc_response_open_payload, args);
  }

  // The decrypted payload of `envelope` (a request when `request`, else a
  // response), or null after reporting a failure through gtest.
  json::Value payload_of(const json::Value& envelope, bool request) {
    // Requests and responses use keys derived with different info strings, so `request` must match
    // the envelope's direction.
    auto key = session_key(request);
    if (!key) return failed(json::Value(), key.error());
    // A malformed or wrong-length nonce is left as all zeros, which then fails to open.
    auto nonce = nonce_of(envelope);
    auto sealed = mesh::decode_hex_bytes(text(envelope, "ciphertext_hex"), "ciphertext");
    if (!sealed) return failed(json::Value(), sealed.error());
    // The associated data is rebuilt from the envelope's own fields, so opening fails if a bound
    // field was edited without resealing.
    auto plaintext = crypto::chacha20_poly1305_open(key->key, nonce, associated_data(envelope, request), *sealed);
    if (!plaintext) return failed(json::Value(), "cannot open the envelope");
    auto payload = json::parse(*plaintext);
    if (!payload) return failed(json::Value(), "payload is not JSON");
    return *payload;
  }

  // Decrypts `envelope`, lets `change` edit the envelope and the payload,
  // then seals the payload again under the session key (same nonce) and
  // signs the envelope with the sender's key. A failure is reported through
  // gtest and leaves the envelope unchanged.
  json::Value reseal(const json::Value& envelope, bool request,
                     const std::function<void(json::Value& envelope, json::Value& payload)>& change) {
    // A null payload means payload_of has already reported a failure.
    json::Value payload = payload_of(envelope, request);
    if (payload.is_null()) return envelope;
    auto key = session_key(request);
    if (!key) return failed(envelope, key.error());
    // The nonce is read from the original envelope, while the associated data below comes from the
    // edited copy. Editing encryption_nonce therefore changes the bound text but not the nonce
    // used to seal.
    const crypto::ChaChaNonce nonce = nonce_of(envelope);
    json::Value out = envelope;
    change(out, payload);
    // The canonical compact form makes the plaintext byte-stable for a given payload.
    const std::string fresh_plaintext = json::to_canonical_compact(payload);
    const std::string aad = associated_data(out, request);
    auto fresh = crypto::chacha20_poly1305_seal(key->key, nonce, aad, fresh_plaintext);
    if (!fresh) return failed(envelope, "cannot seal");
    // Order matters: ciphertext_hash is taken over the hex text just written, and the signing text
    // reads these hashes from `out`.
    out["ciphertext_hex"] = mesh::encode_hex(*fresh);
    out["ciphertext_hash"] = sha256_hex(text(out, "ciphertext_hex"));
    out["associated_data_hash"] = sha256_hex(aad);
    // The plaintext hash is over the hex encoding of the plaintext, not its raw bytes.
    out["plaintext_payload_hash"] = sha256_hex(mesh::encode_hex(fresh_plaintext));
    // The binding holds views into `out`, which lives until signing is finished.
    const mesh::PeerRpcSessionBinding binding = binding_of(out);
    // The response signing text additionally covers the request envelope hash and the response id.
    const std::string signing_text =
        request ? mesh::mesh_peer_rpc_request_envelope_signature_payload(
                      binding, text(out, "request_id"), text(out, "ciphertext_hash"), text(out, "associated_data_hash"),
                      text(out, "plaintext_payload_hash"), number(out, "issued_at_unix_ms"),
                      number(out, "expires_at_unix_ms"))
                : mesh::mesh_peer_rpc_response_envelope_signature_payload(
                      binding, text(out, "request_id"), text(out, "request_envelope_hash"), text(out, "response_id"),
                      text(out, "ciphertext_hash"), text(out, "associated_data_hash"),
                      text(out, "plaintext_payload_hash"), number(out, "issued_at_unix_ms"),
                      number(out, "expires_at_unix_ms"));
    // Requests are signed with A's seed and responses with B's, matching the device that sends
    // each.
    auto signer = mesh::signing_key_from_hex(request ? mesh::testing::kSeed1 : mesh::testing::kSeed2, "seed");
    if (!signer) return failed(envelope, signer.error());
    out["signature"] = mesh::encode_hex(signer->sign(signing_text));
    return out;
  }

  // temp is declared before a and b, so it is constructed first and their paths are built from a
  // live directory.
  mesh::testing::TempDir temp;
  std::filesystem::path a = temp.path() / "a";
  std::filesystem::path b = temp.path() / "b";

 private:
  // Saves a snapshot that holds only this one peer.
  static void enroll(const std::filesystem::path& store, const std::string& id, const std::string& key) {
    mesh::MeshPeersSnapshot snap;
    mesh::MeshPeerRecord peer;
    peer.id = id;
    peer.public_key = key;
    peer.trust_state = mesh::kTrustEnrolled;
    snap.peers.push_back(peer);
    if (!mesh::save_mesh_peers(store, snap).ok()) ADD_FAILURE() << "cannot enrol " << id;
  }

  // setenv with overwrite 1 replaces any earlier identity, and the variables stay set after the
  // call returns.
  Outcome as(bool device_a, Tool tool, const json::Value& args) {
    ::setenv("QUORVALENT_DEVICE_ID", device_a ? "dev-a" : "dev-b", 1);
    ::setenv("QUORVALENT_DEVICE_PRIVATE_KEY", device_a ? mesh::testing::kSeed1 : mesh::testing::kSeed2, 1);
    return tool(device_a ? a : b, args);
  }

  // Both devices derive the same keys; A's stored session is used.
  Result<mesh::TransportSessionKey, std::string> session_key(bool request) {
    // Reads A's store and uses the first session; an empty list is an error.
    auto sessions = mesh::load_mesh_transport_sessions(a);
    if (!sessions) return err(std::move(sessions).error());
    if (sessions->sessions.empty()) return err(std::string("no session"));
    return mesh::mesh_transport_session_aead_key(sessions->sessions.front(),
                                                 request ? mesh::kRequestKeyInfo : mesh::kResponseKeyInfo);
  }

  static crypto::ChaChaNonce nonce_of(const json::Value& envelope) {
    crypto::ChaChaNonce nonce{};
    auto bytes = mesh::decode_hex_bytes(text(envelope, "encryption_nonce"), "nonce");
    if (bytes && bytes->size() == nonce.size()) std::copy(bytes->begin(), bytes->end(), nonce.begin());
    return nonce;
  }

  // Reports through gtest and hands back the caller's fallback value.
  static json::Value failed(const json::Value& unchanged, const std::string& why) {
    ADD_FAILURE() << "reseal: " << why;
    return unchanged;
  }

  // A missing or non-string field reads as the empty string.
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* f = v.find(key);
    return f != nullptr && f->is_string() ? f->as_string()->str() : std::string();
  }
  // A missing field, or one that is not an unsigned 64-bit integer, reads as 0.
  static std::uint64_t number(const json::Value& v, std::string_view key) {
    const json::Value* f = v.find(key);
    return f != nullptr ? f->as_u64().value_or(0) : 0;
  }

  // The binding views point into `v`, which must outlive it.
  static mesh::PeerRpcSessionBinding binding_of(const json::Value& v) {
    auto view = [&](std::string_view key) -> std::string_view {
      const json::Value* f = v.find(key);
      return f != nullptr && f->is_string() ? f->as_string()->view() : std::string_view();
    };
    return {view("source_device_id"),        view("source_public_key_fingerprint"),
            view("target_device_id"),        view("target_public_key_fingerprint"),
            view("transport_session_offer_hash"), view("transport_session_plan_hash"),
            view("preflight_envelope_hash"), view("session_nonce_hash"),
            view("shared_secret_fingerprint")};
  }

  // Request data binds intent and result_limit. Response data binds the request envelope hash,
  // response id and result_count instead. Both bind the nonce text and the two times.
  static std::string associated_data(const json::Value& v, bool request) {
    const mesh::PeerRpcSessionBinding binding = binding_of(v);
    if (request) {
      return mesh::mesh_peer_rpc_request_envelope_associated_data(
          binding, text(v, "request_id"), text(v, "intent"), number(v, "result_limit"), text(v, "privacy_ceiling"),
          text(v, "encryption_nonce"), number(v, "issued_at_unix_ms"), number(v, "expires_at_unix_ms"));
    }
    return mesh::mesh_peer_rpc_response_envelope_associated_data(
        binding, text(v, "request_id"), text(v, "request_envelope_hash"), text(v, "response_id"),
        number(v, "result_count"), text(v, "privacy_ceiling"), text(v, "encryption_nonce"),
        number(v, "issued_at_unix_ms"), number(v, "expires_at_unix_ms"));
  }

  // Set only once finalisation has succeeded.
  bool ready_ = false;
};

}  // namespace qv::testing
