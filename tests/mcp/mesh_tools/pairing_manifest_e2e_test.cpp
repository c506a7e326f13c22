// End-to-end tests of the pairing manifest through the real quorvalent-mcp:
// its blocks and their sizes, the live members copied from the mesh status and
// the device list of the same home, and the constant install block that names
// the default loopback endpoint whatever the environment says.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/mcp/documents/document_calls.h"

namespace qv {
namespace {

using json::Value;
using qv::testing::Environment;
using qv::testing::keys_of;
using qv::testing::McpSession;
using qv::testing::parse;
using qv::testing::TempDir;
using qv::testing::tool_text;

// RFC 8032 test 1.
constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Absent keys map to a static sentinel string, so a missing member compares unequal to real values
// and shows up in the failure message.
const Value& at(const Value& value, const std::string& key) {
  static const Value kMissing("<missing>");
  const Value* found = value.find(key);
  return found == nullptr ? kMissing : *found;
}

// Calls a tool and parses the text of its result as JSON.
Value tool(McpSession& session, const std::string& name, const std::string& arguments = "") {
  return parse(tool_text(session, name, arguments));
}

// Only members exactly equal to the boolean are listed; a non-boolean member appears in neither
// list, which is what makes the 5 + 90 = 95 check in the first test meaningful.
std::vector<std::string> flags_set_to(const Value& object, bool value) {
  std::vector<std::string> names;
  for (const auto& [key, member] : *object.as_object()) {
    if (member == Value(value)) names.emplace_back(key.str());
  }
  return names;
}

class PairingManifest : public ::testing::Test {
 protected:
  // The home is always set to this test's temporary directory, replacing any value in extra, so
  // tests never share or touch a real store.
  Environment env(Environment extra = {}) const {
    extra["QUORVALENT_HOME"] = (temp_.path() / "home").string();
    return extra;
  }
  TempDir temp_;
};

TEST_F(PairingManifest, BlocksHaveTheirSizesAndInstallIgnoresTheDaemonAddress) {
  // The daemon and HTTP addresses are set to non-default ports; the install block must still show
  // the default endpoint.
  McpSession session(env({{"QUORVALENT_DAEMON_ADDR", "127.0.0.1:40001"},
                          {"QUORVALENT_HTTP_ADDR", "127.0.0.1:40002"},
                          {"QUORVALENT_DEVICE_PRIVATE_KEY", kSeed1}}));
  // Arguments are not read.
  const Value manifest = tool(session, "quorvalent_mesh_pairing_manifest", R"({"junk":[1,2]})");

  // The member counts pin each block's size, so adding or removing a member requires updating
  // these numbers.
  EXPECT_EQ(keys_of(manifest), 16u) << json::to_compact(manifest);
  EXPECT_EQ(at(manifest, "mode"), Value("local_first_mesh_pairing_manifest"));
  EXPECT_EQ(at(manifest, "runbook_prompt"), Value("quorvalent_mesh_pairing_runbook"));
  EXPECT_EQ(at(manifest, "runbook_prompt_available"), Value(true));

  const Value& install = at(manifest, "install");
  EXPECT_EQ(keys_of(install), 8u);
  EXPECT_EQ(at(install, "default_loopback_endpoint"), Value("127.0.0.1:38443"));
  EXPECT_EQ(at(install, "local_endpoint_env"), Value("QUORVALENT_DAEMON_ADDR"));
  EXPECT_EQ(at(install, "hosted_endpoint_env"), Value("QUORVALENT_HTTP_ADDR"));
  // Comparing compact JSON checks both the client names and their order.
  EXPECT_EQ(json::to_compact(at(install, "agent_clients")), R"(["claude","gpt","gemini","mcp_compatible_agents"])");
  // The live endpoint does show where the status reports it.
  EXPECT_EQ(at(at(manifest, "mcp"), "local_endpoint"), Value("127.0.0.1:40001"));

  EXPECT_EQ(keys_of(at(manifest, "pairing")), 19u);
  EXPECT_EQ(keys_of(at(manifest, "mesh")), 10u);
  EXPECT_EQ(keys_of(at(manifest, "store")), 3u);
  EXPECT_EQ(keys_of(at(manifest, "discovery_surfaces")), 139u);

  const Value& implemented = at(manifest, "implemented");
  // The 95 members split into 5 false and 90 true, so every member of this block is a boolean.
  EXPECT_EQ(keys_of(implemented), 95u);
  EXPECT_EQ(flags_set_to(implemented, false),
            (std::vector<std::string>{"encrypted_operation_replay",
                                      "local_revocation_bundle_signing_requires_private_key_env",
                                      "peer_federated_query_without_copy", "remote_revocation_propagation",
                                      "sync_conflict_resolution"}));
  EXPECT_EQ(flags_set_to(implemented, true).size(), 90u);
  EXPECT_EQ(json::to_compact(at(manifest, "not_implemented_yet")),
            R"(["encrypted_peer_rpc","operation_log_replay","device_enrollment_tokens",)"
            R"("remote_revocation_propagation","remote_result_import","sync_conflict_resolution"])");
}

// The live members equal those of the mesh status and the device list built
// for the same home, with two configured peers and a relay.
TEST_F(PairingManifest, LiveMembersAreCopiedFromTheStatusAndTheDeviceList) {
  // Two peers are configured, one with a URL and one bare, plus a relay URL in the reserved
  // .invalid domain, which never resolves.
  McpSession session(env({{"QUORVALENT_DEVICE_PRIVATE_KEY", kSeed1},
                          {"QUORVALENT_MESH_PEERS", "p1=http://127.0.0.1:9, p2"},
                          {"QUORVALENT_MESH_RELAY_URL", "https://relay.invalid/r"}}));
  // The first identity read creates the files and says so; compare after it.
  tool(session, "quorvalent_mesh_list_devices");
  const Value manifest = tool(session, "quorvalent_mesh_pairing_manifest");
  const Value status = tool(session, "quorvalent_mesh_status");
  const Value devices = tool(session, "quorvalent_mesh_list_devices");

  for (const char* key : {"device", "daemon_runtime", "mcp", "agent_memory_contract", "local_store_topology",
                          "privacy_contract"}) {
    // Guards against both blocks being null and so comparing equal without anything being copied.
    EXPECT_FALSE(at(status, key).is_null()) << key;
    EXPECT_EQ(at(manifest, key), at(status, key)) << key;
  }
  // Only these members of the store block are shared with the status; the manifest's store block
  // has three members in all.
  for (const char* key : {"ready", "records", "wal_valid"}) {
    EXPECT_EQ(at(at(manifest, "store"), key), at(at(status, "store"), key)) << key;
  }
  EXPECT_EQ(at(at(manifest, "store"), "ready"), Value(true));

  const Value& pairing = at(manifest, "pairing");
  const Value& device = at(status, "device");
  const Value& mesh = at(status, "mesh");
  // source is a reference to a block of the status, which outlives the vector built below.
  struct Copy {
    const char* manifest_key;
    const Value& source;
    const char* source_key;
  };
  const std::vector<Copy> pairing_copies = {
      {"local_public_key_configured", device, "public_key_configured"},
      {"local_public_key_fingerprint", device, "public_key_fingerprint"},
      {"local_public_key_fingerprint_algorithm", device, "public_key_fingerprint_algorithm"},
      {"local_signing_key_configured", device, "signing_key_configured"},
      {"local_signing_key_valid", device, "signing_key_valid"},
      {"mesh_configured", mesh, "configured"},
      {"relay_configured", mesh, "relay_configured"},
      {"peer_count_configured", mesh, "peer_count_configured"}};
  for (const Copy& c : pairing_copies) {
    EXPECT_EQ(at(pairing, c.manifest_key), at(c.source, c.source_key)) << c.manifest_key;
    // Without this, two missing members would match as equal sentinels and hide a missing copy.
    EXPECT_NE(at(pairing, c.manifest_key), Value("<missing>")) << c.manifest_key;
  }
  EXPECT_EQ(at(pairing, "local_signing_key_valid"), Value(true));
  EXPECT_EQ(at(pairing, "relay_configured"), Value(true));
  EXPECT_EQ(at(pairing, "peer_count_configured"), Value(2));
  EXPECT_EQ(at(pairing, "requires_user_approval"), Value(true));
  EXPECT_EQ(at(pairing, "interactive_enrollment_implemented"), Value(false));

  const Value& manifest_mesh = at(manifest, "mesh");
  EXPECT_EQ(at(manifest_mesh, "configured_devices"), at(devices, "count"));
  // The configured device count equals the device list's count, which is three with the two peers
  // configured above.
  EXPECT_EQ(at(manifest_mesh, "configured_devices"), Value(3));
  EXPECT_EQ(at(manifest_mesh, "configured_peer_placeholders"), Value(2));
  // Both copied policy values must match the status; the following null check keeps two nulls from
  // passing.
  EXPECT_EQ(at(manifest_mesh, "copy_policy"), at(mesh, "copy_policy"));
  EXPECT_EQ(at(manifest_mesh, "cloud_role"), at(mesh, "cloud_role"));
  EXPECT_FALSE(at(manifest_mesh, "copy_policy").is_null());
  EXPECT_EQ(at(manifest_mesh, "remote_import_default"), Value(false));

  // The surfaces block is the one the status's pairing-manifest discovery carries.
  EXPECT_EQ(keys_of(at(manifest, "discovery_surfaces")), 139u);
  // The discovery block equals the one in the status's pairing_manifest member.
  EXPECT_EQ(at(manifest, "discovery_surfaces"), at(at(status, "pairing_manifest"), "discovery_surfaces"));
}

}  // namespace
}  // namespace qv
