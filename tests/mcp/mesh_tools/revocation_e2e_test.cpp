// End-to-end test of revocation manifests between two homes: device A (the
// RFC 8032 test-1 key) revokes a peer and exports its manifest; device B
// (test-2 key), which pinned A's key, imports it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/digest.h"
#include "base/json.h"
#include "tests/mcp/mesh_tools/mesh_device.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qv::testing::kFingerprint1;
using qv::testing::kPublic1;
using qv::testing::kPublic2;
using qv::testing::kSeed1;
using qv::testing::kSeed2;
using qv::testing::read_text;
using Device = qv::testing::MeshDevice;

Value error(const std::string& text) { return json::Object{{"error", text}}; }

Value enrol(Device& d, const std::string& id, const std::string& key) {
  return d.call("quorvalent_mesh_device_enroll",
                json::Object{{"device_id", id}, {"user_approved", true}, {"public_key", key}});
}

TEST(RevocationE2e, ManifestOfOneHomeRevokesThePinnedPeerInTheOther) {
  Device a("dev-a", kSeed1);
  Device b("dev-b", kSeed2);

  ASSERT_EQ(*enrol(a, "peer-x", kPublic2).find("enrolled"), Value(true));
  ASSERT_EQ(*a.call("quorvalent_mesh_device_revoke", json::Object{{"device_id", "peer-x"}, {"reason", "lost"}})
                 .find("revoked"),
            Value(true));
  const Value manifest = a.call("quorvalent_mesh_revocation_manifest", json::Object{});
  ASSERT_EQ(*manifest.find("revocation_count"), Value(1)) << json::to_compact(manifest);
  EXPECT_EQ(*manifest.find("local_device_id"), Value("dev-a"));
  EXPECT_EQ(*manifest.find("local_device_public_key_fingerprint"), Value(kFingerprint1));
  EXPECT_EQ(*manifest.find("signature_contract")->find("manifest_export_signed"), Value(true));
  const Value& exported = (*manifest.find("revocations")->as_array())[0];
  EXPECT_EQ(*exported.find("revoke_reason_hash"), Value(sha256_hex("lost")));
  EXPECT_EQ(*exported.find("public_key_fingerprint"), Value(sha256_hex(kPublic2)));
  // No raw key, reason or approver leaves the device.
  const std::string wire = json::to_compact(manifest);
  EXPECT_EQ(wire.find(kPublic2), std::string::npos);
  EXPECT_EQ(wire.find("\"lost\""), std::string::npos);

  ASSERT_EQ(*enrol(b, "dev-a", kPublic1).find("enrolled"), Value(true));
  ASSERT_EQ(*enrol(b, "peer-x", kPublic2).find("enrolled"), Value(true));
  const Value signature = *manifest.find("signature");

  Value altered = manifest;
  (*altered["revocations"].as_array())[0]["trust_state"] = "enrolled_not_connected";
  EXPECT_EQ(b.call("quorvalent_mesh_revocation_import",
                   json::Object{{"user_approved", true}, {"manifest", altered}, {"signature", signature}}),
            error("manifest.manifest_hash does not match manifest.revocations"));
  EXPECT_EQ(b.call("quorvalent_mesh_revocation_import",
                   json::Object{{"manifest", manifest}, {"signature", signature}, {"require_signature", true}}),
            error("quorvalent_mesh_revocation_import requires user_approved=true"));
  const std::string untouched = read_text(b.store() / "mesh_peers.json");

  const Value imported = b.call("quorvalent_mesh_revocation_import",
                                json::Object{{"user_approved", true},
                                             {"manifest", manifest},
                                             {"signature", signature},
                                             {"signature_algorithm", "ed25519"},
                                             {"require_signature", true},
                                             {"approved_by", "owner"}});
  ASSERT_EQ(*imported.find("applied_count"), Value(1)) << json::to_compact(imported);
  EXPECT_EQ(*imported.find("skipped_count"), Value(0));
  EXPECT_EQ(*imported.find("manifest_hash_verified"), Value(true));
  EXPECT_EQ(*imported.find("manifest_hash"), *manifest.find("manifest_hash"));
  const Value& verification = *imported.find("signature_verification");
  EXPECT_EQ(*verification.find("signature_verified"), Value(true));
  EXPECT_EQ(*verification.find("source_device_id"), Value("dev-a"));
  EXPECT_EQ(*verification.find("source_public_key_fingerprint"), Value(kFingerprint1));
  EXPECT_EQ(*verification.find("signing_payload_hash"), *manifest.find("signature_contract")->find("signing_payload_hash"));
  const Value& applied = (*imported.find("applied")->as_array())[0];
  EXPECT_EQ(*applied.find("device_id"), Value("peer-x"));
  EXPECT_EQ(*applied.find("already_revoked"), Value(false));

  const std::string registry = read_text(b.store() / "mesh_peers.json");
  EXPECT_NE(registry, untouched);
  auto file = json::parse(registry);
  ASSERT_TRUE(file.ok());
  for (const Value& peer : *file->find("peers")->as_array()) {
    if (*peer.find("id") == Value("peer-x")) {
      EXPECT_EQ(*peer.find("trust_state"), Value("revoked"));
      EXPECT_EQ(*peer.find("revoke_reason"), Value("imported_revocation_manifest"));
      EXPECT_EQ(*peer.find("approved_by"), Value("owner"));
      EXPECT_TRUE(peer.find("revoked_at_unix_ms")->is_u64());
    } else {
      EXPECT_EQ(*peer.find("trust_state"), Value("enrolled_not_connected"));
    }
  }

  // A second import finds the peer already revoked and writes nothing.
  const Value again = b.call("quorvalent_mesh_revocation_import",
                             json::Object{{"user_approved", true}, {"manifest", manifest}, {"signature", signature}});
  EXPECT_EQ(*(*again.find("applied")->as_array())[0].find("already_revoked"), Value(true));
  EXPECT_EQ(read_text(b.store() / "mesh_peers.json"), registry);
}

}  // namespace
}  // namespace qv
