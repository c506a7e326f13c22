// End-to-end test of revocation manifests between two homes: device A (the
// RFC 8032 test-1 key) revokes a peer and exports its manifest; device B
// (test-2 key), which pinned A's key, imports it. Then manifests of
// realistic size and at the entry bound, carried into one home.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/digest.h"
#include "base/json.h"
#include "mesh/peers.h"
#include "mesh/revocation_manifest.h"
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

// Runs the revocation tools end to end through `MeshDevice`, whose `call` invokes a named tool and
// returns its JSON answer; refusals come back as an object with one `error` string, which `error`
// builds for comparison. The first test carries A's exported, signed manifest to B and checks
// tampering, missing approval and a repeated import. Later tests build manifests with
// `exported_entry`, `entry_of_length` and `import_arguments` to check outcome counts, the entry
// bound, large signed exports, and the order of refusals against a broken registry. Each refused
// call is followed by a check that the registry, or every file of the home, is unchanged.
Value error(const std::string& text) { return json::Object{{"error", text}}; }

// Enrols with approval given; callers check `enrolled` in the answer.
Value enrol(Device& d, const std::string& id, const std::string& key) {
  return d.call("quorvalent_mesh_device_enroll",
                json::Object{{"device_id", id}, {"user_approved", true}, {"public_key", key}});
}

TEST(RevocationE2e, ManifestOfOneHomeRevokesThePinnedPeerInTheOther) {
  Device a("dev-a", kSeed1);
  Device b("dev-b", kSeed2);

  // A enrols peer-x under B's public key and then revokes it, so A's manifest carries exactly one
  // revocation.
  ASSERT_EQ(*enrol(a, "peer-x", kPublic2).find("enrolled"), Value(true));
  ASSERT_EQ(*a.call("quorvalent_mesh_device_revoke", json::Object{{"device_id", "peer-x"}, {"reason", "lost"}})
                 .find("revoked"),
            Value(true));
  // With no arguments, the manifest is built from A's registry and signed with A's device key.
  const Value manifest = a.call("quorvalent_mesh_revocation_manifest", json::Object{});
  ASSERT_EQ(*manifest.find("revocation_count"), Value(1)) << json::to_compact(manifest);
  EXPECT_EQ(*manifest.find("local_device_id"), Value("dev-a"));
  EXPECT_EQ(*manifest.find("local_device_public_key_fingerprint"), Value(kFingerprint1));
  EXPECT_EQ(*manifest.find("signature_contract")->find("manifest_export_signed"), Value(true));
  const Value& exported = (*manifest.find("revocations")->as_array())[0];
  // The reason travels only as its SHA-256 hex, and the key only as its fingerprint.
  EXPECT_EQ(*exported.find("revoke_reason_hash"), Value(sha256_hex("lost")));
  EXPECT_EQ(*exported.find("public_key_fingerprint"), Value(sha256_hex(kPublic2)));
  // No raw key, reason or approver leaves the device.
  const std::string wire = json::to_compact(manifest);
  EXPECT_EQ(wire.find(kPublic2), std::string::npos);
  EXPECT_EQ(wire.find("\"lost\""), std::string::npos);

  // B pins A's key, which signature checking needs, and knows peer-x under the same key A revoked,
  // so the entry's fingerprint matches.
  ASSERT_EQ(*enrol(b, "dev-a", kPublic1).find("enrolled"), Value(true));
  ASSERT_EQ(*enrol(b, "peer-x", kPublic2).find("enrolled"), Value(true));
  const Value signature = *manifest.find("signature");

  // Changing an entry after export breaks the manifest hash, which is checked before the
  // signature.
  Value altered = manifest;
  (*altered["revocations"].as_array())[0]["trust_state"] = "enrolled_not_connected";
  EXPECT_EQ(b.call("quorvalent_mesh_revocation_import",
                   json::Object{{"user_approved", true}, {"manifest", altered}, {"signature", signature}}),
            error("manifest.manifest_hash does not match manifest.revocations"));
  // The unaltered manifest is still refused without approval, even when require_signature is set.
  EXPECT_EQ(b.call("quorvalent_mesh_revocation_import",
                   json::Object{{"manifest", manifest}, {"signature", signature}, {"require_signature", true}}),
            error("quorvalent_mesh_revocation_import requires user_approved=true"));
  // Snapshot of B's registry after both refusals, to show that the successful import rewrites it.
  const std::string untouched = read_text(b.store() / "mesh_peers.json");

  // `approved_by` is stored on the revoked peer; the stored revoke reason is fixed by the import
  // and not taken from the manifest.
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
  // Exporter and importer agree on the hash of the signed text.
  EXPECT_EQ(*verification.find("signing_payload_hash"), *manifest.find("signature_contract")->find("signing_payload_hash"));
  const Value& applied = (*imported.find("applied")->as_array())[0];
  EXPECT_EQ(*applied.find("device_id"), Value("peer-x"));
  // peer-x was still enrolled on B, so this import is the one that revoked it.
  EXPECT_EQ(*applied.find("already_revoked"), Value(false));

  const std::string registry = read_text(b.store() / "mesh_peers.json");
  EXPECT_NE(registry, untouched);
  auto file = json::parse(registry);
  ASSERT_TRUE(file.ok());
  // Every peer other than peer-x, here only dev-a, keeps its trust state.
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
  // The file is byte-identical: an import that revokes no one new does not rewrite the registry.
  EXPECT_EQ(read_text(b.store() / "mesh_peers.json"), registry);
}

// The fourteen-key entry another device exports, for `device_id` under
// `fingerprint` (any JSON value).
Value exported_entry(const std::string& device_id, const Value& fingerprint) {
  // Hashes and times are fixed; entries differ only in id and fingerprint.
  const std::string hash(64, 'c');
  return json::Object{
      {"approved_by_hash", hash},
      {"device_id", device_id},
      {"local_memory_deleted", false},
      {"public_key_fingerprint", fingerprint},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"raw_approved_by_returned", false},
      {"raw_public_key_returned", false},
      {"raw_revoke_reason_returned", false},
      {"remote_access_allowed", false},
      {"remote_memory_deleted", false},
      {"revoke_reason_hash", hash},
      {"revoked_at_unix_ms", 1765000000000},
      {"trust_state", "revoked"},
      {"updated_at_unix_ms", 1765000000000},
  };
}

// Builds approved import arguments with a correct manifest hash over `revocations` and A's id and
// fingerprint, but no signature, so no signature is supplied or required.
Value import_arguments(json::Array revocations) {
  // The hash is taken before the array is moved into the manifest.
  const std::string hash = mesh::mesh_revocation_manifest_hash(revocations);
  return json::Object{{"user_approved", true},
                      {"approved_by", "owner"},
                      {"manifest", json::Object{{"local_device_id", "dev-a"},
                                                {"local_device_public_key_fingerprint", kFingerprint1},
                                                {"manifest_hash", hash},
                                                {"revocations", std::move(revocations)}}}};
}

// Three thousand entries that meet every outcome of an entry many times.
TEST(RevocationE2e, ManifestOfRealisticSizeAnswersAsBefore) {
  // B enrols peer-0 to peer-3 and peer-r, all under A's public key, and revokes peer-r, so entries
  // naming them with A's fingerprint match.
  Device b("dev-b", kSeed2);
  for (const char* id : {"peer-0", "peer-1", "peer-2", "peer-3", "peer-r"}) {
    ASSERT_EQ(*enrol(b, id, kPublic1).find("enrolled"), Value(true));
  }
  ASSERT_EQ(*b.call("quorvalent_mesh_device_revoke", json::Object{{"device_id", "peer-r"}}).find("revoked"),
            Value(true));

  const std::string upper_fingerprint = "4EBBE859DE728E527BF2C053D3D7DABC7745B6C0C95CDF9DD7952317C3000B1F";
  json::Array revocations;
  // `known` moves to the next peer every ten entries and cycles through four: i = 0..9 use peer-0,
  // i = 10..19 use peer-1, and i = 40 is back at peer-0.
  for (std::size_t i = 0; i < 3000; ++i) {
    const std::string known = "peer-" + std::to_string(i / 10 % 4);
    const std::string unknown = "gone-" + std::to_string(i);
    // Only case 0 (a known peer with a matching fingerprint) and case 3 (peer-r, already revoked)
    // apply, so 2 of every 10 of the 3000 entries give 600 applied. Case 4 names B itself, 5 and 6
    // have no device id, 1 and 7 name unknown peers, and 2, 8 and 9 fail on the fingerprint.
    switch (i % 10) {
      case 0: revocations.push_back(exported_entry(known, kFingerprint1)); break;
      case 1: revocations.push_back(exported_entry(unknown, kFingerprint1)); break;
      case 2: revocations.push_back(exported_entry(known, sha256_hex(unknown))); break;
      case 3: revocations.push_back(exported_entry("peer-r", kFingerprint1)); break;
      case 4: revocations.push_back(exported_entry("dev-b", kFingerprint1)); break;
      case 5: revocations.push_back(json::Object{}); break;
      case 6: revocations.push_back(Value(i)); break;
      case 7: revocations.push_back(exported_entry(" " + unknown + "\t", upper_fingerprint)); break;
      case 8: revocations.push_back(exported_entry(known, "XYZ")); break;
      default: revocations.push_back(exported_entry(known, nullptr)); break;
    }
  }
  // 3000 entries are under the 4096 bound, so their small size does not matter.
  const Value answer = b.call("quorvalent_mesh_revocation_import", import_arguments(std::move(revocations)));
  ASSERT_EQ(answer.find("error"), nullptr) << json::to_compact(answer).substr(0, 200);
  EXPECT_EQ(*answer.find("applied_count"), Value(600));
  EXPECT_EQ(*answer.find("skipped_count"), Value(2400));
  // The whole answer, byte for byte.
  EXPECT_EQ(sha256_hex(json::to_compact(answer)), "8000cf9c3b22b935a428e63c21c7f849851a067623bf03ba2d5410f505a4115e");
}

// An entry of an unknown peer whose canonical text is exactly `bytes` long
// (at least 16): {"device_id":"..."} with the id padded.
Value entry_of_length(std::size_t index, std::size_t bytes) {
  // Starting the id with the index keeps ids distinct. The resize pads with 'x' (or cuts) to bytes
  // − 16, where 16 is the length of {"device_id":""} around the id; for 320 bytes the id is 304
  // characters.
  std::string id = "gone-" + std::to_string(index) + "-";
  id.resize(bytes - 16, 'x');
  return json::Object{{"device_id", id}};
}

// The bound on entries: 4096 of any size are imported as always; more only
// when they average 320 bytes of JSON. Any other manifest (one byte short,
// or a flood of empty entries) is refused whole and the registry is left as
// it was.
TEST(RevocationE2e, ManifestBeyondTheEntryBoundIsRefusedAndChangesNothing) {
  Device b("dev-b", kSeed2);
  ASSERT_EQ(*enrol(b, "peer-0", kPublic1).find("enrolled"), Value(true));
  // `count` entries, all empty objects except the first, which revokes peer-0. An empty object is
  // 2 bytes of JSON, so any count above 4096 averages far under 320.
  auto manifest_of = [](std::size_t count) {
    json::Array revocations(count, Value(json::Object{}));
    revocations[0] = exported_entry("peer-0", kFingerprint1);
    return import_arguments(std::move(revocations));
  };
  // `count` entries of 320 bytes each, with the last shortened by `short_by`. With 4097 entries
  // and short_by 1 the total is 4097 × 320 − 1, one byte under the 320 average.
  auto long_entries = [](std::size_t count, std::size_t short_by) {
    json::Array revocations;
    for (std::size_t i = 0; i < count; ++i) revocations.push_back(entry_of_length(i, 320));
    revocations.back() = entry_of_length(count - 1, 320 - short_by);
    return import_arguments(std::move(revocations));
  };
  const std::string registry = read_text(b.store() / "mesh_peers.json");
  const std::string bound = "manifest.revocations must hold at most 4096 entries, or entries averaging at least "
                            "320 bytes of JSON";

  const struct {
    const char* name;
    Value arguments;
  } refused_cases[] = {
      {"one empty entry too many", manifest_of(4097)},
      {"a flood of empty entries", manifest_of(1'000'000)},
      {"entries one byte short of 320 on average", long_entries(4097, 1)},
  };
  for (const auto& c : refused_cases) {
    SCOPED_TRACE(c.name);
    // Each refusal must leave the registry byte for byte as it was.
    const Value refused = b.call("quorvalent_mesh_revocation_import", c.arguments);
    ASSERT_NE(refused.find("error"), nullptr)
        << "answered, skipped_count " << json::to_compact(*refused.find("skipped_count"));
    EXPECT_EQ(*refused.find("error"), Value(bound));
    EXPECT_EQ(read_text(b.store() / "mesh_peers.json"), registry);
  }

  // An average of exactly 320 bytes passes the bound even beyond 4096 entries. All 4097 entries
  // name unknown peers, so all are skipped and the registry is untouched.
  const Value long_answer = b.call("quorvalent_mesh_revocation_import", long_entries(4097, 0));
  ASSERT_EQ(long_answer.find("error"), nullptr) << json::to_compact(long_answer).substr(0, 200);
  EXPECT_EQ(*long_answer.find("skipped_count"), Value(4097));
  EXPECT_EQ(*(*long_answer.find("skipped")->as_array())[4096].find("reason"), Value("unknown_local_peer"));
  EXPECT_EQ(read_text(b.store() / "mesh_peers.json"), registry);

  // At exactly 4096 entries their size no longer matters: the one real entry applies and the 4095
  // empty objects are skipped as missing_device_id.
  const Value answer = b.call("quorvalent_mesh_revocation_import", manifest_of(4096));
  ASSERT_EQ(answer.find("error"), nullptr) << json::to_compact(answer).substr(0, 200);
  EXPECT_EQ(*answer.find("applied_count"), Value(1));
  EXPECT_EQ(*(*answer.find("applied")->as_array())[0].find("device_id"), Value("peer-0"));
  EXPECT_EQ(*answer.find("skipped_count"), Value(4095));
  const json::Array& skipped = *answer.find("skipped")->as_array();
  ASSERT_EQ(skipped.size(), 4095u);
  EXPECT_EQ(skipped.back(), Value(json::Object{{"index", 4095}, {"reason", "missing_device_id"}}));
  EXPECT_NE(read_text(b.store() / "mesh_peers.json"), registry);
  // peer-0 is the only peer B enrolled.
  EXPECT_EQ(*b.file("mesh_peers.json").find("peers")->as_array()->front().find("trust_state"), Value("revoked"));
}

// A home with more revoked peers than the bound of short entries exports
// them all, signed, and a home that pinned it imports that manifest whole.
TEST(RevocationE2e, ManifestOfMoreRevokedPeersThanTheBoundIsTakenByAnotherHome) {
  Device a("dev-a", kSeed1);
  Device b("dev-b", kSeed2);
  // One more than the 4096-entry bound; the successful import below shows the exported entries
  // average enough bytes to pass it.
  constexpr std::size_t kRevoked = 4097;
  auto peer_id = [](std::size_t i) { return "peer-" + std::to_string(10000 + i); };
  // Written straight into the registry: revoking each through the server
  // would rewrite it thousands of times.
  mesh::MeshPeersSnapshot registry;
  for (std::size_t i = 0; i < kRevoked; ++i) {
    mesh::MeshPeerRecord peer;
    peer.id = peer_id(i);
    peer.public_key = kPublic2;
    peer.trust_state = mesh::kTrustRevoked;
    peer.enrolled_at_unix_ms = 1;
    peer.updated_at_unix_ms = 2;
    peer.revoked_at_unix_ms = 2;
    registry.peers.push_back(std::move(peer));
  }
  ASSERT_TRUE(mesh::save_mesh_peers(a.store(), std::move(registry)).ok());

  const Value manifest = a.call("quorvalent_mesh_revocation_manifest", json::Object{});
  ASSERT_EQ(*manifest.find("revocation_count"), Value(kRevoked)) << json::to_compact(manifest).substr(0, 200);
  EXPECT_EQ(*manifest.find("signature_contract")->find("manifest_export_signed"), Value(true));

  ASSERT_EQ(*enrol(b, "dev-a", kPublic1).find("enrolled"), Value(true));
  // B knows only the first and last revoked peers, under the key A used for them, so those two
  // apply and the rest are skipped as unknown.
  for (const std::size_t i : {std::size_t{0}, kRevoked - 1}) {
    ASSERT_EQ(*enrol(b, peer_id(i), kPublic2).find("enrolled"), Value(true));
  }
  const Value imported = b.call("quorvalent_mesh_revocation_import",
                                json::Object{{"user_approved", true},
                                             {"manifest", manifest},
                                             {"signature", *manifest.find("signature")},
                                             {"require_signature", true}});
  ASSERT_EQ(imported.find("error"), nullptr) << json::to_compact(imported);
  EXPECT_EQ(*imported.find("signature_verification")->find("signature_verified"), Value(true));
  EXPECT_EQ(*imported.find("manifest_hash"), *manifest.find("manifest_hash"));
  EXPECT_EQ(*imported.find("applied_count"), Value(2));
  // Applied entries keep manifest order, so the last peer comes second.
  EXPECT_EQ(*(*imported.find("applied")->as_array())[1].find("device_id"), Value(peer_id(kRevoked - 1)));
  EXPECT_EQ(*imported.find("skipped_count"), Value(kRevoked - 2));
  const Value peers = b.file("mesh_peers.json");
  for (const Value& peer : *peers.find("peers")->as_array()) {
    // dev-a stays enrolled, and both known peers are now revoked.
    EXPECT_EQ(*peer.find("trust_state"), Value(*peer.find("id") == Value("dev-a") ? "enrolled_not_connected" : "revoked"));
  }
}

// The import's refusals in order: approval, the manifest's shape and hashes,
// then a registry that cannot be loaded, then the source and signature
// arguments. A refused call leaves every file of the home as it was: the
// home has no identity yet, which reading one would write.
TEST(RevocationE2e, BrokenRegistryIsReportedBeforeTheSourceAndSignatureArguments) {
  // The arguments of an import of an empty manifest, changed by `change`.
  const auto with = [](void (*change)(Value&)) {
    // Every case starts from this approved import of an empty manifest and changes one thing.
    Value arguments =
        json::Object{{"user_approved", true}, {"manifest", json::Object{{"revocations", json::Array{}}}}};
    change(arguments);
    return arguments;
  };
  const struct {
    const char* name;
    Value arguments;
    std::string error;
    // True when the check runs after the registry is loaded, so a broken registry's error takes
    // the place of the case's own.
    bool after_registry;
  } cases[] = {
      {"not approved", with([](Value& v) { v.as_object()->erase("user_approved"); }),
       "quorvalent_mesh_revocation_import requires user_approved=true", false},
      {"no manifest", with([](Value& v) { v.as_object()->erase("manifest"); }), "manifest is required", false},
      {"revocations not an array", with([](Value& v) { v["manifest"]["revocations"] = json::Object{}; }),
       "manifest.revocations must be an array", false},
      {"too many short entries",
       with([](Value& v) { v["manifest"]["revocations"] = json::Array(4097, Value(json::Object{})); }),
       "manifest.revocations must hold at most 4096 entries, or entries averaging at least 320 bytes of JSON",
       false},
      {"manifest hash not hex", with([](Value& v) { v["manifest"]["manifest_hash"] = "abc"; }),
       "manifest.manifest_hash must be a 64-character SHA-256 hex string", false},
      {"manifest hash of other entries",
       with([](Value& v) { v["manifest"]["manifest_hash"] = std::string(64, 'a'); }),
       "manifest.manifest_hash does not match manifest.revocations", false},
      {"expected hash not hex", with([](Value& v) { v["expected_manifest_hash"] = "abc"; }),
       "expected_manifest_hash must be a 64-character SHA-256 hex string", false},
      {"expected hash of other entries",
       with([](Value& v) { v["expected_manifest_hash"] = std::string(64, 'a'); }),
       "expected_manifest_hash does not match manifest.revocations", false},
      {"source fingerprint not hex",
       with([](Value& v) { v["manifest"]["local_device_public_key_fingerprint"] = "abc"; }),
       "manifest.local_device_public_key_fingerprint must be a 64-character SHA-256 hex string", true},
      {"source id not the expected one",
       with([](Value& v) {
         v["manifest"]["local_device_id"] = "dev-a";
         v["expected_source_device_id"] = "dev-c";
       }),
       "manifest.local_device_id does not match expected_source_device_id", true},
      {"expected source fingerprint not hex",
       with([](Value& v) { v["expected_source_public_key_fingerprint"] = "abc"; }),
       "expected_source_public_key_fingerprint must be a 64-character SHA-256 hex string", true},
      {"source fingerprint not the expected one",
       with([](Value& v) {
         v["manifest"]["local_device_public_key_fingerprint"] = std::string(64, 'a');
         v["expected_source_public_key_fingerprint"] = std::string(64, 'b');
       }),
       "manifest.local_device_public_key_fingerprint does not match expected_source_public_key_fingerprint", true},
      {"signature algorithm not ed25519", with([](Value& v) { v["signature_algorithm"] = "rsa"; }),
       "signature_algorithm must be ed25519", true},
      {"signature required, none given", with([](Value& v) { v["require_signature"] = true; }),
       "require_signature=true requires signature", true},
      {"signature not hex", with([](Value& v) { v["signature"] = "abc"; }),
       "signature must be a 128-character Ed25519 hex signature", true},
      {"signature without a source id", with([](Value& v) { v["signature"] = std::string(128, 'a'); }),
       "manifest.local_device_id is required for signature verification", true},
  };

  Device b;  // no device variables: the first identity read writes its files
  // Creates only the store directory; each pass below writes the registry.
  fs::create_directories(b.store());
  mesh::MeshPeerRecord peer;
  peer.id = "peer-x";
  peer.public_key = kPublic2;
  peer.trust_state = "enrolled_not_connected";
  mesh::MeshPeersSnapshot sound;
  sound.peers.push_back(peer);
  const fs::path registry = b.store() / "mesh_peers.json";
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: a directory in the registry's place
    std::string error;                // the load's error, or empty
  } registries[] = {
      {"sound registry", mesh::mesh_peers_file_text(sound), ""},
      {"registry cut short", "{", "EOF while parsing an object at line 1 column 1"},
      {"registry is a directory", std::nullopt, registry.string() + " is not a regular file"},
  };
  // Every case runs against each registry state; the sound registry gives each case its own error.
  for (const auto& r : registries) {
    if (r.text) {
      // Truncates, so a shorter text leaves no tail of the previous registry.
      std::ofstream(registry, std::ios::binary | std::ios::trunc) << *r.text;
    } else {
      // Puts a directory where the registry file was, so loading fails on the file type.
      fs::remove(registry);
      fs::create_directory(registry);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(r.name) + ", " + c.name);
      // The listing after the call must equal this one: no entry is created or changed, not even
      // an identity file.
      const auto before = qv::testing::entries_below(b.home());
      // For "signature not hex" with the cut-short registry, the parse error is expected;
      // "manifest is required" gives the case's own error whatever the registry.
      const std::string expected = c.after_registry && !r.error.empty() ? r.error : c.error;
      EXPECT_EQ(b.call("quorvalent_mesh_revocation_import", c.arguments), error(expected));
      EXPECT_EQ(qv::testing::entries_below(b.home()), before);
    }
  }
}

}  // namespace
}  // namespace qv
