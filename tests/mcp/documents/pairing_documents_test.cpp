// The pairing, revocation and key-custody documents: their keys as the tables
// count them, the keys several of them share, and the blocks they carry.

#include "mcp/documents/pairing_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mcp/documents/key_custody_documents.h"
#include "tests/mcp/documents/document_shape.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

using qv::testing::member;
using qv::testing::Shape;
using qv::testing::shape_of;
using qv::testing::texts_of;

TEST(PairingDocuments, KeysAreCountedAsTheTablesState) {
  struct Case {
    const char* what;
    json::Value document;
    Shape shape;
  };
  // Each case pairs a payload with the Shape that shape_of must compute for it; a whole Shape is
  // compared, so a failure prints both values side by side.
  const std::vector<Case> cases = {
      {"pairing enrollment contract", mesh_pairing_enrollment_contract_payload(), {97, 26, 46, 22, 1, 0, 2, 0}},
      {"device revoke contract", mesh_device_revoke_contract_payload(), {63, 11, 35, 14, 1, 0, 2, 0}},
      {"pairing proof and token contract", mesh_pairing_proof_token_contract_payload(), {91, 18, 49, 14, 6, 0, 4, 0}},
      {"revocation sync contract", mesh_revocation_sync_contract_payload(), {64, 13, 33, 13, 1, 0, 4, 0}},
      {"revocation manifest contract", mesh_revocation_manifest_contract_payload(), {75, 11, 45, 16, 1, 0, 2, 0}},
      {"revocation import contract", mesh_revocation_import_contract_payload(), {70, 10, 45, 12, 1, 0, 2, 0}},
      {"pairing-manifest discovery", pairing_manifest_discovery_payload(), {88, 24, 40, 22, 0, 1, 0, 1}},
      {"pairing-manifest surfaces", mesh_pairing_manifest_discovery_surfaces_payload(), {139, 41, 60, 37, 0, 0, 1, 0}},
      {"key-custody discovery", key_custody_discovery_payload(), {38, 8, 14, 14, 0, 1, 0, 1}},
      {"key-custody surfaces", key_custody_discovery_surfaces_payload(), {33, 5, 11, 16, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    // The trace labels any failure with the case's name, since one loop checks every document.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shape_of(c.document), c.shape);
  }
}

TEST(PairingDocuments, RevocationContractsShareThirtyKeysAndDifferInFive) {
  const std::vector<json::Value> contracts = {mesh_revocation_sync_contract_payload(),
                                              mesh_revocation_manifest_contract_payload(),
                                              mesh_revocation_import_contract_payload()};
  // The five keys each contract sets for itself; every other key the contracts share must hold one
  // value.
  const std::vector<std::string> own = {"discovery_tool", "future_engine_must_reject", "future_engine_must_verify",
                                        "mode", "resource"};
  size_t in_all = 0;
  // Only keys of the first contract that the other two also hold are counted here; keys missing
  // from either are skipped.
  for (const auto& [key, value] : *contracts[0].as_object()) {
    if (contracts[1].find(key) == nullptr || contracts[2].find(key) == nullptr) continue;
    ++in_all;
    // differs is true when either of the other contracts holds a value different from the first's.
    bool differs = *contracts[1].find(key) != value || *contracts[2].find(key) != value;
    // An own key must differ in at least one contract, and any other key must be equal in all
    // three.
    EXPECT_EQ(differs, std::find(own.begin(), own.end(), key) != own.end()) << key;
  }
  // 30 shared equal keys plus the 5 own keys gives 35 keys held by all three.
  EXPECT_EQ(in_all, 30u + own.size());
  // Any key two of them hold has one value, but for the five of their own.
  for (size_t a = 0; a < contracts.size(); ++a) {
    for (size_t b = a + 1; b < contracts.size(); ++b) {
      for (const auto& [key, value] : *contracts[a].as_object()) {
        const json::Value* other = contracts[b].find(key);
        // Own keys are skipped, since they are expected to differ.
        if (other == nullptr || std::find(own.begin(), own.end(), key) != own.end()) continue;
        EXPECT_EQ(*other, value) << key;
      }
    }
  }
}

TEST(PairingDocuments, TheSignaturePayloadFormatIsOneLineOf169Characters) {
  const json::Value format = member(mesh_revocation_manifest_contract_payload(), "manifest_signature_payload_format");
  // The manifest and import contracts must carry the same format value under their different keys.
  EXPECT_EQ(format, member(mesh_revocation_import_contract_payload(), "import_signature_payload_format"));
  // as_string is dereferenced, so the format must be a JSON string.
  const std::string& text = *format.as_string();
  EXPECT_EQ(text.size(), 169u);
  // The text holds no real newline: each "\\n" in the C++ literal below is a backslash followed by
  // n, two characters.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with("quorvalent-mesh-revocation-manifest-v1\\nsource_device_id=<source_device_id>\\n"));
  // In compact JSON that backslash is escaped once more, so the serialized form shows two
  // backslashes before each n.
  EXPECT_TRUE(json::to_compact(format).starts_with(R"("quorvalent-mesh-revocation-manifest-v1\\nsource_device_id=)"));
}

TEST(PairingDocuments, CrossReferencesAgree) {
  json::Value enrollment = mesh_pairing_enrollment_contract_payload();
  json::Value revoke = mesh_device_revoke_contract_payload();
  json::Value proof = mesh_pairing_proof_token_contract_payload();
  // Each pointer held by one document must equal the identity member (resource or discovery_tool)
  // of the document it points to.
  EXPECT_EQ(member(enrollment, "device_revoke_contract_resource"), member(revoke, "resource"));
  EXPECT_EQ(member(enrollment, "device_revoke_contract_tool"), member(revoke, "discovery_tool"));
  EXPECT_EQ(member(revoke, "pairing_enrollment_contract_resource"), member(enrollment, "resource"));
  EXPECT_EQ(member(proof, "pairing_enrollment_contract_tool"), member(enrollment, "discovery_tool"));
  // The same five own keys as for the revocation contracts are exempt from equality here.
  const std::vector<std::string> own = {"discovery_tool", "future_engine_must_reject", "future_engine_must_verify",
                                        "mode", "resource"};
  // For revoke and then proof, each key that enrollment also holds is counted, and outside the own
  // keys its value must match enrollment's.
  for (const json::Value* other : {&revoke, &proof}) {
    size_t shared = 0;
    for (const auto& [key, value] : *other->as_object()) {
      const json::Value* mine = enrollment.find(key);
      if (mine == nullptr) continue;
      ++shared;
      if (std::find(own.begin(), own.end(), key) == own.end()) {
        EXPECT_EQ(*mine, value) << key;
      }
    }
    // The expected count is chosen by pointer: 35 shared keys for revoke, 49 for proof.
    EXPECT_EQ(shared, other == &revoke ? 35u : 49u);
  }
  // texts_of yields a vector, so the three fields are compared in this exact order.
  EXPECT_EQ(texts_of(member(proof, "proof_signature_payload_fields")),
            (std::vector<std::string>{"device_id", "public_key_fingerprint", "challenge_hash"}));
}

TEST(PairingDocuments, DiscoveriesCarryTheirSurfacesBlocks) {
  json::Value pairing = pairing_manifest_discovery_payload();
  // The discovery embeds its surfaces document whole, equal to a separate call of the surfaces
  // payload.
  EXPECT_EQ(member(pairing, "discovery_surfaces"), mesh_pairing_manifest_discovery_surfaces_payload());
  // The member must exist and hold null, since member() returns the value that is_null() tests.
  EXPECT_TRUE(member(pairing, "full_pairing_manifest_field").is_null());
  // begin() and rbegin() give the first and last key in the object's own iteration order, pinning
  // both ends of the key set.
  EXPECT_EQ(pairing.as_object()->begin()->first, "cli_helper_implemented");
  EXPECT_EQ(pairing.as_object()->rbegin()->first, "transport_session_contract_writes_local_state");
  json::Value surfaces = mesh_pairing_manifest_discovery_surfaces_payload();
  EXPECT_EQ(surfaces.as_object()->begin()->first, "daemon_loop_manifest_resource");
  EXPECT_EQ(surfaces.as_object()->rbegin()->first, "transport_session_response_requires_user_approved");
  EXPECT_EQ(member(pairing, "mcp_resource_available"), json::Value(false));
  EXPECT_EQ(member(surfaces, "peer_rpc_handoff_contract_is_read_only"), json::Value(true));

  json::Value custody = key_custody_discovery_payload();
  EXPECT_EQ(member(custody, "discovery_surfaces"), key_custody_discovery_surfaces_payload());
  EXPECT_TRUE(member(custody, "full_key_custody_status_field").is_null());
  size_t shared = 0;
  // Each surfaces member repeated at the top level of the custody discovery must hold the same
  // value there.
  for (const auto& [key, value] : *member(custody, "discovery_surfaces").as_object()) {
    const json::Value* mine = custody.find(key);
    if (mine == nullptr) continue;
    ++shared;
    EXPECT_EQ(*mine, value) << key;
  }
  // Exactly 13 surfaces keys are repeated at the top level.
  EXPECT_EQ(shared, 13u);
}

}  // namespace
}  // namespace qv
