/*
 * These tests cover the local peer store. load_mesh_peers reads the peers file under a home
 * directory, in either the object form or a positional array form, and returns the peers sorted,
 * or an error for malformed text. save_mesh_peers writes a pretty-printed file with a fixed field
 * order, version 1 and mode 0600. mesh_peer_counts and mesh_peer_public_payload read from the same
 * records. mesh_peer_devices merges the stored peers with the entries of the QUORVALENT_MESH_PEERS
 * environment variable. Each test builds its own TempDir and writes the file it needs before
 * loading.
 */
#include "mesh/peers.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "mesh/peer_devices.h"
#include "tests/mesh/mesh_test_home.h"

namespace qv::mesh {
namespace {

using namespace qv::mesh::testing;
using json::Value;

// Both timestamps take the enrolled value. The extra text is pasted in raw before the closing
// brace, so it must begin with a comma.
std::string peer_json(const std::string& id, const std::string& trust, int enrolled,
                      const std::string& extra = "") {
  return R"({"id":")" + id + R"(","trust_state":")" + trust + R"(","enrolled_at_unix_ms":)" +
         std::to_string(enrolled) + R"(,"updated_at_unix_ms":)" + std::to_string(enrolled) + extra + "}";
}

// Ids come back in byte order: "B" (0x42) sorts before "a" and "b", so the sort does not ignore
// case. A version other than 1 is kept as loaded. The positional form is a top-level [version,
// peers] array whose peers are 10-element arrays in field order. Keys that no field takes are
// skipped rather than rejected.
TEST(MeshPeers, LoadsWhatTheFileHolds) {
  struct Case {
    const char* name;
    std::string file;
    std::uint32_t version;
    std::vector<std::string> ids;  // peer order
  } cases[] = {
      {"empty object", "{}", 1, {}},
      {"empty peers", R"({"peers":[]})", 1, {}},
      {"version 7 kept in memory", R"({"version":7})", 7, {}},
      {"byte order of ids", "{\"peers\":[" + peer_json("b", "x", 1) + "," + peer_json("a", "x", 1) + "," +
                                peer_json("B", "x", 1) + "]}",
       1, {"B", "a", "b"}},
      {"positional snapshot and peer",
       R"([3,[["p",null,null,null,"enrolled_not_connected",5,6,null,null,null]]])", 3, {"p"}},
      {"unknown peer keys skipped", "{\"peers\":[" + peer_json("a", "x", 1, R"(,"colour":"red","label":null)") + "]}",
       1, {"a"}},
  };
  // A fresh TempDir per case keeps one case's file from being read by the next.
  for (const auto& c : cases) {
    TempDir home;
    write_all(home.path() / kPeersFileName, c.file);
    auto loaded = load_mesh_peers(home.path());
    // ASSERT returns from the whole test, so the case name is streamed to show which case stopped
    // it.
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error();
    EXPECT_EQ(loaded->version, c.version) << c.name;
    std::vector<std::string> ids;
    for (const auto& p : loaded->peers) ids.push_back(p.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

// A repeated key is an error, not last-one-wins. A positional peer must have exactly 10 elements:
// 1 element reports the expected size, and 11 reports trailing characters.
TEST(MeshPeers, RefusesWhatTheRulesRefuse) {
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  } cases[] = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"peer without trust state",
       R"({"peers":[{"id":"a","enrolled_at_unix_ms":1,"updated_at_unix_ms":1}]})", "missing field `trust_state`"},
      {"duplicate key", R"({"peers":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {"short positional peer", R"({"peers":[["a"]]})", "struct MeshPeerRecord with 10 elements"},
      {"long positional peer", R"({"peers":[["a",null,null,null,"x",1,1,null,null,null,null]]})",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    TempDir home;
    write_all(home.path() / kPeersFileName, c.file);
    auto loaded = load_mesh_peers(home.path());
    ASSERT_FALSE(loaded.ok()) << c.name;
    // The expected text is matched as a substring, so the rest of the message can hold more
    // detail.
    EXPECT_NE(loaded.error().find(c.error), std::string::npos) << c.name << ": " << loaded.error();
  }
}

// A store directory that does not exist reads as version 1 with no peers and counts of zero.
// Neither the load nor the count creates that directory.
TEST(MeshPeers, NoFileIsEmptyAndCreatesNothing) {
  TempDir home;
  auto loaded = load_mesh_peers(home.path() / "store");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->version, 1u);
  EXPECT_TRUE(loaded->peers.empty());
  EXPECT_EQ(mesh_peer_counts(home.path() / "store"), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "store"));
}

// The in-memory version of 7 is written as 1. The two peers share the id "a", yet the one pushed
// second is written first, so equal ids are not left in insertion order. Absent optional fields
// are written as null, not left out. Indentation is two spaces, and there is no final line feed.
TEST(MeshPeers, SaveWritesFieldOrderPeerOrderAndVersionOne) {
  TempDir home;
  MeshPeersSnapshot snapshot;
  snapshot.version = 7;
  snapshot.peers.push_back({"a", std::nullopt, std::nullopt, std::nullopt, "x", 20, 21, std::nullopt, std::nullopt,
                            std::nullopt});
  snapshot.peers.push_back({"a", "L", "http://e", "k", "revoked", 10, 11, 12, "me", "lost"});
  ASSERT_TRUE(save_mesh_peers(home.path() / "store", snapshot).ok());
  const std::string text = read_all(home.path() / "store" / kPeersFileName);
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"peers\": [\n    {\n      \"id\": \"a\",\n      \"label\": \"L\",\n"
            "      \"endpoint\": \"http://e\",\n      \"public_key\": \"k\",\n      \"trust_state\": \"revoked\",\n"
            "      \"enrolled_at_unix_ms\": 10,\n      \"updated_at_unix_ms\": 11,\n      \"revoked_at_unix_ms\": 12,\n"
            "      \"approved_by\": \"me\",\n      \"revoke_reason\": \"lost\"\n    },\n    {\n      \"id\": \"a\",\n"
            "      \"label\": null,\n      \"endpoint\": null,\n      \"public_key\": null,\n"
            "      \"trust_state\": \"x\",\n      \"enrolled_at_unix_ms\": 20,\n      \"updated_at_unix_ms\": 21,\n"
            "      \"revoked_at_unix_ms\": null,\n      \"approved_by\": null,\n      \"revoke_reason\": null\n    }\n"
            "  ]\n}");
  EXPECT_EQ(mode_of(home.path() / "store" / kPeersFileName), 0600u);
  // An empty snapshot still writes the version and an empty peers array.
  EXPECT_EQ(mesh_peers_file_text(MeshPeersSnapshot{}), "{\n  \"version\": 1,\n  \"peers\": []\n}");
}

// A peer counts as revoked if its trust state is exactly "revoked" or if it has a revoked_at
// timestamp, so a and b count. "Revoked" with a capital letter does not count, so c falls with d
// on the other side, giving 2 and 2.
TEST(MeshPeers, RevokedRuleAndCounts) {
  TempDir home;
  write_all(home.path() / kPeersFileName,
            "{\"peers\":[" + peer_json("a", "revoked", 1) + "," +
                peer_json("b", "enrolled_not_connected", 1, R"(,"revoked_at_unix_ms":3)") + "," +
                peer_json("c", "Revoked", 1) + "," + peer_json("d", "enrolled_not_connected", 1) + "]}");
  EXPECT_EQ(mesh_peer_counts(home.path()), std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
}

// The public view always has 20 keys. The stored key text is shown only as its SHA-256 hex.
TEST(MeshPeers, PublicViewShowsOnlyTheFingerprintOfTheStoredText) {
  MeshPeerRecord peer{"p", std::nullopt, "", "ABC", "enrolled_not_connected", 5, 6, std::nullopt, std::nullopt,
                      std::nullopt};
  Value view = mesh_peer_public_payload(peer);
  EXPECT_EQ(view.as_object()->size(), 20u);
  EXPECT_EQ(*view.find("public_key_fingerprint"), Value(sha256_hex("ABC")));
  // An empty endpoint string still counts as configured: the check is on whether the value is
  // present, not whether it is empty.
  EXPECT_EQ(*view.find("endpoint_configured"), Value(true));
  EXPECT_EQ(*view.find("status"), Value("enrolled_not_connected"));
  peer.public_key.reset();
  view = mesh_peer_public_payload(peer);
  EXPECT_EQ(*view.find("public_key_configured"), Value(false));
  // With no key, the fingerprint is null but the algorithm name is still reported.
  EXPECT_EQ(*view.find("public_key_fingerprint"), Value(nullptr));
  EXPECT_EQ(*view.find("public_key_fingerprint_algorithm"), Value("sha256"));
}

TEST(PeerDevices, ConfiguredEntries) {
  struct Case {
    const char* entry;
    std::size_t index;
    std::string id;
    bool endpoint;
  } cases[] = {
      {"peer-a=x", 0, "peer-a", true},  {"peer-a=", 0, "peer-a", false}, {"=abc", 0, "=abc", false},
      {"=y://z", 2, "configured-peer-3", true}, {"a = b://c", 0, "a", true}, {"w", 0, "w", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configured_peer_id_and_endpoint(c.entry, c.index), std::make_pair(c.id, c.endpoint)) << c.entry;
  }
}

TEST(PeerDevices, MergesEnrolledBeforeConfiguredWithoutDuplicates) {
  TempDir home;
  write_all(home.path() / kPeersFileName,
            "{\"peers\":[" + peer_json("x", "enrolled_not_connected", 1) + "," + peer_json("r", "revoked", 1) + "]}");
  const Environment env = Environment::fixed({{"QUORVALENT_MESH_PEERS", " peer-a=x ,   , y://z , w, x=y://z, r, w"}});
  std::vector<std::string> listed;
  for (const Value& d : mesh_peer_devices(home.path(), env)) {
    listed.push_back(*d.find("id")->as_string() + "/" + *d.find("source")->as_string());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"x/local_mesh_peers_file", "peer-a/environment",
                                              "configured-peer-2/environment", "w/environment", "r/environment"}));
  // With no peers file and no environment entries, the list is empty.
  EXPECT_TRUE(mesh_peer_devices(home.path() / "none", Environment::fixed({})).empty());
}

}  // namespace
}  // namespace qv::mesh
