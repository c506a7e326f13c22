/*
 * These tests cover the revocation manifest. An entry built from a peer record keeps the id, trust
 * state and timestamps. It replaces the public key, approver and reason with SHA-256 hashes and
 * sets fixed false flags. The manifest hash is the SHA-256 of the canonical compact JSON of the
 * entry array, and the signing text joins a source pair with that hash.
 */
#include "mesh/revocation_manifest.h"

#include <gtest/gtest.h>

#include "base/digest.h"

namespace qv::mesh {
namespace {

using json::Value;

// A revoked peer with every optional field set, and revoked_at equal to updated_at.
MeshPeerRecord revoked_peer() {
  MeshPeerRecord peer;
  peer.id = "peer-x";
  peer.public_key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  peer.trust_state = "revoked";
  peer.enrolled_at_unix_ms = 10;
  peer.updated_at_unix_ms = 20;
  peer.revoked_at_unix_ms = 20;
  peer.approved_by = "me";
  peer.revoke_reason = "lost";
  return peer;
}

// The compact text puts keys in byte order. None of the raw approver, key or reason text appears;
// only sha256_hex of each string as stored does.
TEST(RevocationManifest, EntryNamesThePeerByIdAndHashesOnly) {
  const Value entry = mesh_peer_revocation_manifest_entry(revoked_peer());
  EXPECT_EQ(json::to_compact(entry),
            R"({"approved_by_hash":")" + sha256_hex("me") +
                R"(","device_id":"peer-x","local_memory_deleted":false,"public_key_fingerprint":")" +
                sha256_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a") +
                R"(","public_key_fingerprint_algorithm":"sha256","raw_approved_by_returned":false,)"
                R"("raw_public_key_returned":false,"raw_revoke_reason_returned":false,"remote_access_allowed":false,)"
                R"("remote_memory_deleted":false,"revoke_reason_hash":")" +
                sha256_hex("lost") + R"(","revoked_at_unix_ms":20,"trust_state":"revoked","updated_at_unix_ms":20})");
}

// Each absent field becomes null, while the algorithm name stays "sha256".
TEST(RevocationManifest, EntryOfAPeerRevokedOnlyByItsTrustStateHasNulls) {
  MeshPeerRecord peer = revoked_peer();
  peer.public_key.reset();
  peer.approved_by.reset();
  peer.revoke_reason.reset();
  peer.revoked_at_unix_ms.reset();
  const Value entry = mesh_peer_revocation_manifest_entry(peer);
  for (const char* key : {"approved_by_hash", "public_key_fingerprint", "revoke_reason_hash", "revoked_at_unix_ms"}) {
    EXPECT_EQ(*entry.find(key), Value(nullptr)) << key;
  }
  EXPECT_EQ(*entry.find("public_key_fingerprint_algorithm"), Value("sha256"));
}

TEST(RevocationManifest, HashCoversTheCanonicalCompactText) {
  // An empty manifest hashes the two characters "[]".
  EXPECT_EQ(mesh_revocation_manifest_hash({}), sha256_hex("[]"));
  auto spaced = json::parse(R"([ {"b" : 1, "a" : "x/\u00e9\n"} , null ])");
  ASSERT_TRUE(spaced.ok());
  // Keys in byte order, no white space, the solidus and non-ASCII raw.
  EXPECT_EQ(mesh_revocation_manifest_hash(*spaced->as_array()), sha256_hex("[{\"a\":\"x/\xc3\xa9\\n\",\"b\":1},null]"));
  auto reordered = json::parse(R"([{"a":"x/é\n","b":1},null])");
  ASSERT_TRUE(reordered.ok());
  EXPECT_EQ(mesh_revocation_manifest_hash(*reordered->as_array()), mesh_revocation_manifest_hash(*spaced->as_array()));
}

TEST(RevocationManifest, SigningTextIsFourLinesWithoutAFinalLineFeed) {
  EXPECT_EQ(mesh_revocation_signature_payload("dev-a", "fp", "h"),
            "quorvalent-mesh-revocation-v1\nsource_device_id=dev-a\nsource_public_key_fingerprint=fp\nmanifest_hash=h");
  // An empty id and fingerprint leave empty values, but all four lines remain.
  EXPECT_EQ(mesh_revocation_signature_payload("", "", "h"),
            "quorvalent-mesh-revocation-v1\nsource_device_id=\nsource_public_key_fingerprint=\nmanifest_hash=h");
}

}  // namespace
}  // namespace qv::mesh
