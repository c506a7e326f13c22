// The revocation import's checks in their order and the outcome of each
// entry, called directly on a store whose registry pins the RFC 8032 test-1
// key for the source device "dev-a"; manifests are signed by that key here.

#include "mcp/mesh_tools/revocation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/digest.h"
#include "mesh/device_identity.h"
#include "mesh/key_text.h"
#include "mesh/signing_key.h"
#include "mesh/peers.h"
#include "mesh/revocation_manifest.h"
#include "tests/mcp/tool_call.h"
#include "tests/mesh/mesh_test_home.h"

namespace qv {
namespace {

using json::Value;
using mesh::testing::kFingerprint1;
using mesh::testing::kPublic1;
using mesh::testing::kPublic2;
using mesh::testing::kSeed1;
using mesh::testing::read_all;
using mesh::testing::TempDir;

// Calls the revocation import and export functions directly on a temporary store, without the tool
// server. The fixture clears the device variables, so the store's identity comes from its own
// files, and saves four peers: the source dev-a under the test-1 key, peer-x under the test-2 key,
// one with no key, and one already revoked. `signed_manifest` hashes an entry list and signs its
// signature payload with the test-1 seed. The tests alter that output to reach each refusal in
// order, check each entry's outcome, show that nothing newly revoked leaves the registry file
// untouched, accept any letter case, and check that export signs only with the identity's own key.
const std::string kFingerprint2 = sha256_hex(kPublic2);

// Fixed times and the approver "earlier" let a later check tell whether an import rewrote a peer;
// a revoked record gets no revoked time here.
mesh::MeshPeerRecord peer(const std::string& id, std::optional<std::string> key, bool revoked = false) {
  mesh::MeshPeerRecord p;
  p.id = id;
  p.public_key = std::move(key);
  p.trust_state = revoked ? mesh::kTrustRevoked : mesh::kTrustEnrolled;
  p.enrolled_at_unix_ms = 1;
  p.updated_at_unix_ms = 1;
  p.approved_by = "earlier";
  return p;
}

// Only an id and a fingerprint; the import accepts entries without the other exported keys.
Value entry(const std::string& device_id, const std::string& fingerprint) {
  return json::Object{{"device_id", device_id}, {"public_key_fingerprint", fingerprint}};
}

// A manifest of dev-a over `revocations`, with its hash, and the signature
// of its text by the test-1 key.
struct Signed {
  Value manifest;
  std::string signature;
};

// The source id can change, but the fingerprint is always test-1's and the signature always made
// with the test-1 seed.
Signed signed_manifest(json::Array revocations, const std::string& source = "dev-a") {
  // The hash is computed before the entries are moved into the manifest.
  const std::string hash = mesh::mesh_revocation_manifest_hash(revocations);
  auto key = mesh::signing_key_from_hex(kSeed1, "seed");
  const std::string text = mesh::mesh_revocation_signature_payload(source, kFingerprint1, hash);
  return {json::Object{{"local_device_id", source},
                       {"local_device_public_key_fingerprint", kFingerprint1},
                       {"manifest_hash", hash},
                       {"revocations", std::move(revocations)}},
          mesh::encode_hex(key->sign(text))};
}

class RevocationImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identity of this store comes from its own files.
    for (const char* name : {"QUORVALENT_DEVICE_ID", "QUORVALENT_DEVICE_PUBLIC_KEY", "QUORVALENT_DEVICE_PRIVATE_KEY"}) {
      ::unsetenv(name);
    }
    mesh::MeshPeersSnapshot snapshot;
    // "gone" is revoked and "no-key" has no public key, giving the already-revoked and missing-key
    // outcomes.
    snapshot.peers = {peer("dev-a", kPublic1), peer("peer-x", kPublic2), peer("no-key", std::nullopt),
                      peer("gone", kPublic2, true)};
    ASSERT_TRUE(mesh::save_mesh_peers(store(), std::move(snapshot)).ok());
  }

  const std::filesystem::path& store() const { return home_.path(); }
  // The registry text as it is on disk, compared before and after a call to show nothing was
  // written.
  std::string registry() const { return read_all(store() / mesh::kPeersFileName); }

  Result<Value, std::string> import(Value arguments) { return mesh_revocation_import_payload(store(), arguments); }

  TempDir home_;
};

// Each case alters one part of a valid signed import. The list follows the order of the checks, as
// the cases with more than one fault show: an empty object is refused for approval, not for the
// missing manifest.
TEST_F(RevocationImport, RefusalsInTheirOrderChangeNothing) {
  const Signed good = signed_manifest({entry("peer-x", kFingerprint2)});
  const Value base = json::Object{{"user_approved", true}, {"manifest", good.manifest}, {"signature", good.signature}};
  // Copies the base before each change, so the cases stay independent.
  auto with = [&](std::function<void(Value&)> change) {
    Value v = base;
    change(v);
    return v;
  };
  const std::string other_hash(64, 'a');
  // The last case flips character 126 of the signature between '0' and '1', keeping it 128 valid
  // hex characters, so only verification fails.
  struct Case {
    const char* name;
    Value arguments;
    std::string error;
  } cases[] = {
      {"approval as text", with([](Value& v) { v["user_approved"] = "true"; }),
       "quorvalent_mesh_revocation_import requires user_approved=true"},
      {"no approval before no manifest", json::Object{}, "quorvalent_mesh_revocation_import requires user_approved=true"},
      {"no manifest", json::Object{{"user_approved", true}}, "manifest is required"},
      {"null manifest", json::Object{{"user_approved", true}, {"manifest", nullptr}},
       "manifest.revocations must be an array"},
      {"revocations an object", with([](Value& v) { v["manifest"]["revocations"] = json::Object{}; }),
       "manifest.revocations must be an array"},
      {"more entries than the bound, before the hash",
       with([](Value& v) { v["manifest"]["revocations"] = json::Array(4097, Value(json::Object{})); }),
       "manifest.revocations must hold at most 4096 entries, or entries averaging at least 320 bytes of JSON"},
      {"short manifest hash", with([](Value& v) { v["manifest"]["manifest_hash"] = "abc"; }),
       "manifest.manifest_hash must be a 64-character SHA-256 hex string"},
      {"altered entry", with([](Value& v) { (*v["manifest"]["revocations"].as_array())[0]["device_id"] = "peer-y"; }),
       "manifest.manifest_hash does not match manifest.revocations"},
      {"bad expected hash", with([](Value& v) { v["expected_manifest_hash"] = "xyz"; }),
       "expected_manifest_hash must be a 64-character SHA-256 hex string"},
      {"other expected hash", with([&](Value& v) { v["expected_manifest_hash"] = other_hash; }),
       "expected_manifest_hash does not match manifest.revocations"},
      {"bad manifest fingerprint",
       with([](Value& v) { v["manifest"]["local_device_public_key_fingerprint"] = "zz"; }),
       "manifest.local_device_public_key_fingerprint must be a 64-character SHA-256 hex string"},
      {"other source id", with([](Value& v) { v["expected_source_device_id"] = "dev-b"; }),
       "manifest.local_device_id does not match expected_source_device_id"},
      {"source id expected but absent",
       with([](Value& v) {
         // An expected id with no manifest id counts as a mismatch, not as a missing field.
         v["expected_source_device_id"] = "dev-a";
         v["manifest"].as_object()->erase("local_device_id");
       }),
       "manifest.local_device_id does not match expected_source_device_id"},
      {"bad expected fingerprint", with([](Value& v) { v["expected_source_public_key_fingerprint"] = "12"; }),
       "expected_source_public_key_fingerprint must be a 64-character SHA-256 hex string"},
      {"other expected fingerprint", with([&](Value& v) { v["expected_source_public_key_fingerprint"] = other_hash; }),
       "manifest.local_device_public_key_fingerprint does not match expected_source_public_key_fingerprint"},
      {"other algorithm", with([](Value& v) { v["signature_algorithm"] = "rsa"; }), "signature_algorithm must be ed25519"},
      {"signature required, none given",
       with([](Value& v) {
         // require_signature with the signature removed is refused before any other signature
         // check.
         v["require_signature"] = true;
         v.as_object()->erase("signature");
       }),
       "require_signature=true requires signature"},
      {"short signature", with([](Value& v) { v["signature"] = "ab"; }),
       "signature must be a 128-character Ed25519 hex signature"},
      {"signature without source id", with([](Value& v) { v["manifest"].as_object()->erase("local_device_id"); }),
       "manifest.local_device_id is required for signature verification"},
      {"unknown source", with([](Value& v) { v["manifest"]["local_device_id"] = "dev-z"; }),
       "manifest source device is not a known local mesh peer"},
      {"source without key", with([](Value& v) { v["manifest"]["local_device_id"] = "no-key"; }),
       "manifest source peer has no pinned public key for signature verification"},
      {"manifest fingerprint not the pinned one",
       with([&](Value& v) { v["manifest"]["local_device_public_key_fingerprint"] = kFingerprint2; }),
       "manifest source public-key fingerprint does not match the pinned source peer"},
      {"expected fingerprint not the pinned one, manifest without one",
       with([&](Value& v) {
         // With no manifest fingerprint, the expected fingerprint is compared with the pinned key
         // directly; test-2's fingerprint is not dev-a's.
         v["manifest"].as_object()->erase("local_device_public_key_fingerprint");
         v["expected_source_public_key_fingerprint"] = kFingerprint2;
       }),
       "expected_source_public_key_fingerprint does not match the pinned source peer"},
      {"signature of another text (no fingerprint line)",
       with([](Value& v) { v["manifest"].as_object()->erase("local_device_public_key_fingerprint"); }),
       "signature does not verify manifest.revocations"},
      {"signature over other bytes",
       with([&](Value& v) { v["signature"] = good.signature.substr(0, 126) + (good.signature[126] == '0' ? "1" : "0") +
                                             good.signature.substr(127); }),
       "signature does not verify manifest.revocations"},
  };
  const std::string before = registry();
  for (const auto& c : cases) {
    auto result = import(c.arguments);
    // Prints the payload if the call succeeded when it should have failed.
    ASSERT_FALSE(result.ok()) << c.name << ": " << json::to_compact(*result);
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(registry(), before) << c.name;
  }
}

// Converts through unsigned char, since std::toupper on a negative char value is undefined.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Entries are listed in the order of the checks an entry meets. Each skipped entry reports the
// first reason that applies, with its index and, when it has one, its id.
TEST_F(RevocationImport, EachEntryTakesTheFirstOutcomeThatApplies) {
  // The store's own id, read from its identity; an entry naming it is skipped.
  const std::string local_id = *mesh::device_identity_payload(store()).find("id")->as_string();
  // Index 0 is not an object and 1 has a blank id, so both are missing_device_id. Index 6 has a
  // null fingerprint and 7 another key's fingerprint, so both are mismatches. Index 9 pads the id
  // and uppercases the fingerprint and still applies, so ids are trimmed and fingerprints compared
  // in any case.
  json::Array revocations = {
      Value(5),
      json::Object{{"device_id", "  "}},
      entry(local_id, kFingerprint1),
      entry("peer-x", "not-hex"),
      entry("nobody", kFingerprint2),
      entry("no-key", kFingerprint2),
      json::Object{{"device_id", "peer-x"}, {"public_key_fingerprint", nullptr}},
      entry("peer-x", kFingerprint1),
      entry("gone", kFingerprint2),
      entry(" peer-x ", upper(kFingerprint2)),
      entry("peer-x", kFingerprint2),
  };
  // " op " is stored as "op"; the manifest has no hash, source or signature, so neither hash nor
  // signature is verified.
  auto result = import(json::Object{{"user_approved", true},
                                    {"approved_by", " op "},
                                    {"manifest", json::Object{{"revocations", revocations}}}});
  ASSERT_TRUE(result.ok()) << result.error();
  auto skip = [](std::size_t index, const char* id, const char* reason) {
    Value v = json::Object{{"index", index}, {"reason", reason}};
    if (id != nullptr) v["device_id"] = id;
    return v;
  };
  EXPECT_EQ(*result->find("skipped"),
            Value(json::Array{
                skip(0, nullptr, "missing_device_id"),
                skip(1, nullptr, "missing_device_id"),
                skip(2, local_id.c_str(), "local_device_revocation_not_imported"),
                skip(3, "peer-x", "invalid_public_key_fingerprint"),
                skip(4, "nobody", "unknown_local_peer"),
                skip(5, "no-key", "local_peer_missing_public_key_fingerprint"),
                skip(6, "peer-x", "public_key_fingerprint_mismatch"),
                skip(7, "peer-x", "public_key_fingerprint_mismatch"),
            }));
  std::vector<std::pair<std::string, bool>> applied;
  for (const Value& a : *result->find("applied")->as_array()) {
    applied.emplace_back(*a.find("device_id")->as_string(), *a.find("already_revoked")->as_bool());
    EXPECT_EQ(*a.find("public_key_fingerprint"), Value(kFingerprint2));
  }
  // Applied entries in manifest order: "gone" was already revoked, the padded peer-x revoked it,
  // and the last peer-x found it already revoked.
  EXPECT_EQ(applied, (std::vector<std::pair<std::string, bool>>{{"gone", true}, {"peer-x", false}, {"peer-x", true}}));
  EXPECT_EQ(*result->find("applied_count"), Value(3));
  EXPECT_EQ(*result->find("skipped_count"), Value(8));
  // No manifest_hash was supplied, so none is verified, though one is still computed and returned.
  EXPECT_EQ(*result->find("manifest_hash_verified"), Value(false));
  EXPECT_EQ(*result->find("manifest_hash"), Value(mesh::mesh_revocation_manifest_hash(revocations)));
  EXPECT_EQ(*result->find("signature_verification")->find("signature_verified"), Value(false));

  auto loaded = mesh::load_mesh_peers(store());
  ASSERT_TRUE(loaded.ok());
  for (const mesh::MeshPeerRecord& p : loaded->peers) {
    if (p.id == "peer-x") {
      EXPECT_EQ(p.trust_state, "revoked");
      EXPECT_EQ(p.revoke_reason, std::optional<std::string>("imported_revocation_manifest"));
      EXPECT_EQ(p.approved_by, std::optional<std::string>("op"));
      EXPECT_TRUE(p.revoked_at_unix_ms.has_value());
      // The revoked peer keeps its pinned key.
      EXPECT_EQ(p.public_key, std::optional<std::string>(kPublic2));
    } else if (p.id == "gone") {
      EXPECT_EQ(p.approved_by, std::optional<std::string>("earlier")) << "already revoked: left unchanged";
    } else {
      EXPECT_EQ(p.trust_state, "enrolled_not_connected") << p.id;
    }
  }
}

// An empty manifest, and one that only names an already revoked peer, both succeed without
// rewriting the registry: its text and its modification time, to the nanosecond, stay the same.
TEST_F(RevocationImport, NothingNewlyRevokedLeavesTheRegistryFileAlone) {
  const std::string before = registry();
  const auto mtime = mesh::testing::mtime_of(store() / mesh::kPeersFileName);
  for (json::Array revocations : {json::Array{}, json::Array{entry("gone", kFingerprint2)}}) {
    auto result = import(json::Object{{"user_approved", true}, {"manifest", json::Object{{"revocations", revocations}}}});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result->find("manifest_hash"), Value(mesh::mesh_revocation_manifest_hash(revocations)));
  }
  EXPECT_EQ(registry(), before);
  const auto after = mesh::testing::mtime_of(store() / mesh::kPeersFileName);
  EXPECT_EQ(after.tv_sec, mtime.tv_sec);
  EXPECT_EQ(after.tv_nsec, mtime.tv_nsec);
}

TEST_F(RevocationImport, SignedManifestVerifiesUnderThePinnedKeyInAnyLetterCase) {
  // The source itself revoked here still counts as the signer.
  {
    auto loaded = mesh::load_mesh_peers(store());
    ASSERT_TRUE(loaded.ok());
    loaded->peers[0].revoked_at_unix_ms = 2;
    ASSERT_TRUE(mesh::save_mesh_peers(store(), std::move(*loaded)).ok());
  }
  Signed good = signed_manifest({entry("peer-x", kFingerprint2)});
  // An uppercase hash is accepted; the answer reports the supplied hash in lowercase.
  good.manifest["manifest_hash"] = upper(*good.manifest.find("manifest_hash")->as_string());
  auto result = import(json::Object{{"user_approved", true},
                                    {"manifest", good.manifest},
                                    {"signature", upper(good.signature)},
                                    {"signature_algorithm", "ED25519"},
                                    {"require_signature", true},
                                    {"expected_source_device_id", "dev-a"},
                                    {"expected_source_public_key_fingerprint", upper(kFingerprint1)}});
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string hash = mesh::mesh_revocation_manifest_hash({entry("peer-x", kFingerprint2)});
  EXPECT_EQ(*result->find("supplied_manifest_hash"), Value(hash));
  EXPECT_EQ(*result->find("manifest_hash_verified"), Value(true));
  EXPECT_EQ(*result->find("applied_count"), Value(1));
  // The report carries hashes and fingerprints only, with the raw-key and raw-signature flags
  // false.
  EXPECT_EQ(*result->find("signature_verification"),
            Value(json::Object{
                {"algorithm", "ed25519"},
                {"raw_public_key_returned", false},
                {"raw_signature_returned", false},
                {"signature_required", true},
                {"signature_supplied", true},
                {"signature_verified", true},
                {"signing_payload_hash",
                 sha256_hex(mesh::mesh_revocation_signature_payload("dev-a", kFingerprint1, hash))},
                {"source_device_id", "dev-a"},
                {"source_public_key_fingerprint", kFingerprint1},
                {"verification_required_before_unattended_apply", true},
            }));
}

// With no device variables, export takes the identity from the store's files and signs with its
// own key; when the environment's public key does not belong to the seed, the export is unsigned.
TEST(RevocationManifestExport, SignsWithTheIdentitysOwnKeyOnly) {
  for (const char* name : {"QUORVALENT_DEVICE_ID", "QUORVALENT_DEVICE_PUBLIC_KEY", "QUORVALENT_DEVICE_PRIVATE_KEY"}) {
    ::unsetenv(name);
  }
  TempDir home;
  mesh::MeshPeersSnapshot snapshot;
  // Two revoked peers, one without a key; the active peer is left out of the manifest.
  snapshot.peers = {peer("b", kPublic2, true), peer("active", kPublic1), peer("a", std::nullopt, true)};
  snapshot.peers[0].revoke_reason = "lost";
  ASSERT_TRUE(mesh::save_mesh_peers(home.path(), std::move(snapshot)).ok());

  const Value manifest = mesh_revocation_manifest_payload(home.path());
  EXPECT_EQ(*manifest.find("revocation_count"), Value(2));
  const json::Array& revocations = *manifest.find("revocations")->as_array();
  ASSERT_EQ(revocations.size(), 2u);
  // "a" comes first although it was saved last.
  EXPECT_EQ(*revocations[0].find("device_id"), Value("a"));
  // b's reason is exported only as its hash.
  EXPECT_EQ(*revocations[1].find("revoke_reason_hash"), Value(sha256_hex("lost")));
  const std::string hash = mesh::mesh_revocation_manifest_hash(revocations);
  EXPECT_EQ(*manifest.find("manifest_hash"), Value(hash));

  const Value identity = mesh::device_identity_payload(home.path());
  const std::string text = mesh::mesh_revocation_signature_payload(
      *identity.find("id")->as_string(), *identity.find("public_key_fingerprint")->as_string(), hash);
  const Value& contract = *manifest.find("signature_contract");
  EXPECT_EQ(*contract.find("signing_payload_hash"), Value(sha256_hex(text)));
  EXPECT_EQ(*contract.find("manifest_export_signed"), Value(true));
  EXPECT_EQ(*contract.find("signing_key_source"), Value("local_device_signing_key_file"));
  // The public half of the store's signing key verifies the exported signature over the identity's
  // payload.
  auto key = mesh::local_signing_key(home.path());
  ASSERT_TRUE(key.ok() && key->has_value());
  EXPECT_TRUE(mesh::verify_ed25519_hex_signature(mesh::encode_hex((*key)->public_key()),
                                                 *manifest.find("signature")->as_string(), text)
                  .ok());

  // A key that is not the identity's: the identity's key is the public one
  // of the environment, the signing seed another.
  ::setenv("QUORVALENT_DEVICE_PUBLIC_KEY", kPublic2, 1);
  ::setenv("QUORVALENT_DEVICE_PRIVATE_KEY", kSeed1, 1);
  // Exported while the environment pairs test-2's public key with test-1's seed.
  const Value unsigned_manifest = mesh_revocation_manifest_payload(home.path());
  ::unsetenv("QUORVALENT_DEVICE_PUBLIC_KEY");
  ::unsetenv("QUORVALENT_DEVICE_PRIVATE_KEY");
  // A seed that does not match the identity's key gives no signature, while the manifest still
  // names the identity's fingerprint, taken from the environment.
  EXPECT_EQ(*unsigned_manifest.find("signature"), Value(nullptr));
  EXPECT_EQ(*unsigned_manifest.find("local_device_public_key_fingerprint"), Value(kFingerprint2));
  EXPECT_EQ(*unsigned_manifest.find("signature_contract")->find("signature_returned"), Value(false));
}

}  // namespace
}  // namespace qv
