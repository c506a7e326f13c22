// End-to-end tests of the live mesh documents through the real
// quorvalent-mcp: the mesh status (tool and resource), the sync status, the
// device list, the query plan and the mesh policy, with the mesh settings
// taken from the environment and the peer registry of a second home.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "tests/mcp/documents/document_calls.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qv::testing::Environment;
using qv::testing::keys_of;
using qv::testing::McpSession;
using qv::testing::parse;
using qv::testing::resource_text;
using qv::testing::TempDir;
using qv::testing::tool_text;

// RFC 8032 tests 1, 2 and 3.
constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// Drives real quorvalent-mcp servers, each on its own home under one TempDir, and compares the
// JSON documents that the mesh tools and resources return: mesh status, sync status, device list,
// query plan and mesh policy. env() sets QUORVALENT_HOME to a named subfolder, so two sessions in
// one test keep separate stores and identities. The local at() returns a shared "<missing>" string
// for an absent member, so a missing member fails an equality check instead of dereferencing null.
// Several tests call create_identity first, so that the reads they compare all come after the
// identity exists.
constexpr const char* kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kSeed2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
// This file uses it only as the public key of enrolled peers that never sign, so no matching seed
// is needed.
constexpr const char* kPublic3 = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";

// The shared bundle members that the store status, mesh status, policy and device list carry; the
// tests compare or check them by name.
const std::vector<std::string> kBundleKeys = {
    "benchmark_gates",     "production_readiness",          "production_smoke", "production_smoke_contract_discovery",
    "private_scorecard",   "import_replay_policy_decision", "omni_modal_contract",
    "omni_modal_extraction_readiness", "key_custody",       "secure_storage_readiness", "pairing_manifest",
    "daemon_worker_retention_sweep"};

// Looks up one level only, so nested members chain calls; a missing member yields the static
// "<missing>" string, which makes a comparison against a flag or an object fail.
const Value& at(const Value& value, const std::string& key) {
  static const Value kMissing("<missing>");
  const Value* found = value.find(key);
  return found == nullptr ? kMissing : *found;
}

// An empty arguments string is passed to tool_text as it is; the text that comes back is parsed
// into a Value.
Value tool(McpSession& session, const std::string& name, const std::string& arguments = "") {
  return parse(tool_text(session, name, arguments));
}

// The structured result of a tool that changes the registry.
Value call(McpSession& session, const std::string& name, const Value& arguments) {
  // The arguments are sent as their compact JSON text.
  return tool(session, name, json::to_compact(arguments));
}

// Counts only members exactly equal to the boolean; strings, numbers, null and objects count
// toward neither, so the true and false counts need not add up to the member count.
size_t count_flags(const Value& object, bool value) {
  size_t n = 0;
  for (const auto& [key, member] : *object.as_object()) n += member == Value(value) ? 1 : 0;
  return n;
}

// The first identity read of a home creates it and says so in `source`; the
// comparisons below start after it.
void create_identity(McpSession& session) { tool(session, "quorvalent_mesh_list_devices"); }

class MeshDocuments : public ::testing::Test {
 protected:
  // The home variable is written last, overriding any QUORVALENT_HOME a case supplied; the merged
  // map is returned.
  Environment env(const std::string& home, Environment extra = {}) const {
    extra["QUORVALENT_HOME"] = (temp_.path() / home).string();
    return extra;
  }
  TempDir temp_;
};

TEST_F(MeshDocuments, MeshStatusToolAndResourceAgreeAndHoldTheirMembers) {
  McpSession session(env("a"));
  create_identity(session);
  // The resource text is compared with its own pretty print, so it must be exactly the pretty
  // form.
  const std::string pretty = resource_text(session, "quorvalent://mesh/status");
  const Value status = parse(pretty);
  EXPECT_EQ(pretty, json::to_pretty(status));
  EXPECT_EQ(tool(session, "quorvalent_mesh_status"), status);
  // Extra or wrongly typed arguments leave the status document unchanged.
  EXPECT_EQ(tool(session, "quorvalent_mesh_status", R"({"user_approved":true,"limit":[1]})"), status);

  EXPECT_EQ(keys_of(status), 21u);
  const Value& mesh = at(status, "mesh");
  EXPECT_EQ(keys_of(mesh), 158u);
  // Of the mesh's 158 members, 50 are false and 101 true, leaving 7 that are not booleans.
  EXPECT_EQ(count_flags(mesh, false), 48u + 2u);  // the constant false flags, `configured`, `relay_configured`
  EXPECT_EQ(count_flags(mesh, true), 101u);
  const Value& capabilities = at(status, "capabilities");
  EXPECT_EQ(keys_of(capabilities), 154u);
  // All 154 capability members are booleans: 106 true plus 48 false.
  EXPECT_EQ(count_flags(capabilities, true), 106u);
  EXPECT_EQ(count_flags(capabilities, false), 48u);
  // A capability restating a mesh flag says the same of it.
  for (const auto& [key, flag] : *capabilities.as_object()) {
    // For a capability k, the mesh members k_implemented, k_available and k are each checked when
    // they exist.
    for (const std::string& name : {key.str() + "_implemented", key.str() + "_available", key.str()}) {
      if (const Value* same = mesh.find(name)) {
        EXPECT_EQ(*same, flag) << key;
      }
    }
  }

  EXPECT_EQ(at(status, "mcp"), parse(R"({"http":true,"local_endpoint":"127.0.0.1:38443",)"
                                     R"("protocol_version":"2025-06-18","stdio":true})"));
  const Value& store = at(status, "store");
  EXPECT_EQ(keys_of(store), 6u);
  EXPECT_EQ(at(store, "ready"), Value(true));
  // A fresh home's store is ready, with no records and a valid write-ahead log.
  EXPECT_EQ(at(store, "records"), Value(0));
  EXPECT_EQ(at(store, "wal_valid"), Value(true));
  EXPECT_TRUE(at(store, "search_cache").is_object());
  EXPECT_EQ(at(status, "daemon_runtime"), Value("quorvalent-daemon"));
  // The status's device id is the local device id the device list reports.
  EXPECT_EQ(at(at(status, "device"), "id"), at(tool(session, "quorvalent_mesh_list_devices"), "local_device_id"));

  // The bundle is the one the store status carries.
  const Value store_status = tool(session, "quorvalent_status");
  for (const std::string& key : kBundleKeys) EXPECT_EQ(at(status, key), at(store_status, key)) << key;
}

// Each case runs its own server with exactly these variables.
TEST_F(MeshDocuments, MeshSettingsFollowTheEnvironment) {
  struct Case {
    const char* what;
    Environment vars;
    bool configured;
    uint64_t env_peers;
    bool relay;
    const char* endpoint;
  };
  // The cases show these rules. An empty QUORVALENT_DAEMON_ADDR beats QUORVALENT_HTTP_ADDR, and
  // the daemon address is used untrimmed. Peers are split on commas, with blank pieces dropped and
  // duplicates kept. "  TRUE ", "Enabled" and "1" enable the mesh, while "y", "enable" and "false"
  // do not. A relay URL of blanks does not count as configured.
  const std::vector<Case> cases = {
      {"nothing set", {}, false, 0, false, "127.0.0.1:38443"},
      {"empty daemon address wins", {{"QUORVALENT_DAEMON_ADDR", ""}, {"QUORVALENT_HTTP_ADDR", "h:1"}}, false, 0, false, ""},
      {"daemon address kept with its blanks", {{"QUORVALENT_DAEMON_ADDR", " 10.0.0.1:9 "}}, false, 0, false,
       " 10.0.0.1:9 "},
      {"http address", {{"QUORVALENT_HTTP_ADDR", "127.0.0.1:7000"}}, false, 0, false, "127.0.0.1:7000"},
      {"blank and trailing pieces", {{"QUORVALENT_MESH_PEERS", " p1=http://x:1 , ,p2 ,"}}, true, 2, false,
       "127.0.0.1:38443"},
      {"equal entries count twice", {{"QUORVALENT_MESH_PEERS", "p1,p1"}}, true, 2, false, "127.0.0.1:38443"},
      {"only commas and blanks", {{"QUORVALENT_MESH_PEERS", " , ,, "}}, false, 0, false, "127.0.0.1:38443"},
      {"TRUE with blanks", {{"QUORVALENT_MESH_ENABLED", "  TRUE "}}, true, 0, false, "127.0.0.1:38443"},
      {"Enabled", {{"QUORVALENT_MESH_ENABLED", "Enabled"}}, true, 0, false, "127.0.0.1:38443"},
      {"1", {{"QUORVALENT_MESH_ENABLED", "1"}}, true, 0, false, "127.0.0.1:38443"},
      {"y", {{"QUORVALENT_MESH_ENABLED", "y"}}, false, 0, false, "127.0.0.1:38443"},
      {"enable", {{"QUORVALENT_MESH_ENABLED", "enable"}}, false, 0, false, "127.0.0.1:38443"},
      {"false", {{"QUORVALENT_MESH_ENABLED", "false"}}, false, 0, false, "127.0.0.1:38443"},
      {"blank relay", {{"QUORVALENT_MESH_RELAY_URL", "   "}}, false, 0, false, "127.0.0.1:38443"},
      {"relay", {{"QUORVALENT_MESH_RELAY_URL", "https://relay.invalid/secret-path"}}, false, 0, true,
       "127.0.0.1:38443"},
  };
  // Every case reuses home a of the one fixture, so only the environment-driven fields differ, and
  // the enrolled and revoked counts stay 0 because nothing enrols.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    McpSession session(env("a", c.vars));
    const std::string text = tool_text(session, "quorvalent_mesh_status");
    const Value status = parse(text);
    const Value& mesh = at(status, "mesh");
    EXPECT_EQ(at(mesh, "configured"), Value(c.configured));
    // The mode follows configured alone: configured_not_started when true, local_only otherwise.
    EXPECT_EQ(at(mesh, "mode"), Value(c.configured ? "configured_not_started" : "local_only"));
    EXPECT_EQ(at(mesh, "env_peer_count_configured"), Value(c.env_peers));
    // With no enrolled peers, the total configured count equals the environment count.
    EXPECT_EQ(at(mesh, "peer_count_configured"), Value(c.env_peers));
    EXPECT_EQ(at(mesh, "enrolled_peer_count"), Value(0));
    EXPECT_EQ(at(mesh, "revoked_peer_count"), Value(0));
    EXPECT_EQ(at(mesh, "relay_configured"), Value(c.relay));
    EXPECT_EQ(at(at(status, "mcp"), "local_endpoint"), Value(c.endpoint));
    // The relay URL's path must never be echoed in the status text.
    EXPECT_EQ(text.find("secret-path"), std::string::npos);

    // The policy copies the same live values; the sync status keeps sync off.
    const Value policy = tool(session, "quorvalent_mesh_policy");
    EXPECT_EQ(at(at(policy, "routing_policy"), "mesh_configured"), Value(c.configured));
    EXPECT_EQ(at(at(policy, "routing_policy"), "peer_count_configured"), Value(c.env_peers));
    EXPECT_EQ(at(at(policy, "routing_policy"), "relay_configured"), Value(c.relay));
    const Value sync = tool(session, "quorvalent_sync_status");
    // The sync status carries the very same mesh block.
    EXPECT_EQ(at(sync, "mesh"), mesh);
    EXPECT_EQ(at(sync, "mode"), Value("local_first"));
    EXPECT_EQ(at(at(sync, "sync"), "enabled"), Value(false));
    const Value plan = tool(session, "quorvalent_mesh_query_plan");
    // The first route is the local one, and its endpoint follows the same address rules as the
    // status.
    EXPECT_EQ(at((*at(plan, "routes").as_array())[0], "endpoint"), Value(c.endpoint));
  }
}

// Home b enrols home a (by the key a reports) and a third peer, revokes a
// fourth; the documents of b list and count them.
TEST_F(MeshDocuments, TwoHomesEnrolledPeersAreListedCountedAndRouted) {
  // b later enrols kPublic1 with the fingerprint a reports as the expected one, and that enrolment
  // must succeed.
  McpSession a(env("a", {{"QUORVALENT_DEVICE_ID", "dev-a"}, {"QUORVALENT_DEVICE_PRIVATE_KEY", kSeed1}}));
  const Value a_devices = tool(a, "quorvalent_mesh_list_devices");
  ASSERT_EQ(at(a_devices, "count"), Value(1));
  EXPECT_EQ(at(a_devices, "revoked_peer_count"), Value(0));
  const Value a_row = (*at(a_devices, "devices").as_array())[0];
  EXPECT_EQ(at(a_row, "id"), Value("dev-a"));
  EXPECT_EQ(at(a_row, "local"), Value(true));
  EXPECT_EQ(at(a_row, "status"), Value("local"));
  // The local row has nine members.
  EXPECT_EQ(keys_of(a_row), 9u);
  const Value a_identity = at(tool(a, "quorvalent_mesh_status"), "device");
  // Home a's key, as its pairing would hand it over; b checks it by a's fingerprint.
  const std::string a_public = kPublic1;

  // The mesh variable says false, yet the two listed peers make b's mesh configured; dev-a appears
  // both here and among the enrolled peers.
  Environment b_vars = env("b", {{"QUORVALENT_DEVICE_ID", "dev-b"},
                                 {"QUORVALENT_DEVICE_PRIVATE_KEY", kSeed2},
                                 {"QUORVALENT_MESH_ENABLED", "false"},
                                 {"QUORVALENT_MESH_PEERS", "dev-a=http://127.0.0.1:9, dev-c=http://127.0.0.1:8"}});
  McpSession b(b_vars);
  // dev-a is enrolled with a's key, and dev-d and dev-e with kPublic3; only dev-a's call carries
  // an expected fingerprint, while the others send null.
  for (const auto& [id, key] : std::vector<std::pair<std::string, std::string>>{
           {"dev-a", a_public}, {"dev-d", kPublic3}, {"dev-e", kPublic3}}) {
    const Value enrolled = call(b, "quorvalent_mesh_device_enroll",
                                json::Object{{"device_id", id},
                                             {"public_key", key},
                                             {"user_approved", true},
                                             {"expected_public_key_fingerprint",
                                              id == "dev-a" ? at(a_identity, "public_key_fingerprint") : Value()}});
    EXPECT_EQ(at(enrolled, "enrolled"), Value(true)) << json::to_compact(enrolled);
  }
  // Revoking dev-e leaves two enrolled peers, dev-a and dev-d, and one revoked.
  const Value revoked = call(b, "quorvalent_mesh_device_revoke",
                             json::Object{{"device_id", "dev-e"}, {"user_approved", true}});
  EXPECT_EQ(at(revoked, "revoked"), Value(true)) << json::to_compact(revoked);

  // An unknown argument is accepted and changes nothing in the listing.
  const Value devices = tool(b, "quorvalent_mesh_list_devices", R"({"junk":1})");
  EXPECT_EQ(keys_of(devices), 20u);
  EXPECT_EQ(at(devices, "local_device_id"), Value("dev-b"));
  EXPECT_EQ(at(devices, "revoked_peer_count"), Value(1));
  const json::Array& rows = *at(devices, "devices").as_array();
  // Four rows: the local device, the two enrolled peers and the configured-only dev-c. The revoked
  // dev-e is not listed, and dev-a is listed once.
  ASSERT_EQ(rows.size(), 4u) << json::to_compact(at(devices, "devices"));
  EXPECT_EQ(at(devices, "count"), Value(4));
  // Local, the enrolled dev-a (not its configured twin), dev-d, then the configured dev-c.
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"dev-b", "local"}, {"dev-a", "enrolled_not_connected"}, {"dev-d", "enrolled_not_connected"},
      {"dev-c", "configured_not_connected"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(at(rows[i], "id"), Value(expected[i].first)) << i;
    EXPECT_EQ(at(rows[i], "status"), Value(expected[i].second)) << i;
  }
  EXPECT_EQ(at(rows[1], "public_key_fingerprint"), at(a_identity, "public_key_fingerprint"));
  for (const std::string& key : kBundleKeys) EXPECT_TRUE(at(devices, key).is_object()) << key;

  const Value mesh = at(tool(b, "quorvalent_mesh_status"), "mesh");
  EXPECT_EQ(at(mesh, "enrolled_peer_count"), Value(2));
  EXPECT_EQ(at(mesh, "revoked_peer_count"), Value(1));
  EXPECT_EQ(at(mesh, "env_peer_count_configured"), Value(2));
  // Four is the 2 environment peers plus the 2 enrolled peers, counting dev-a in both.
  EXPECT_EQ(at(mesh, "peer_count_configured"), Value(4));
  EXPECT_EQ(at(mesh, "configured"), Value(true));  // peers configure the mesh although the variable says false

  const std::string plan_text = tool_text(b, "quorvalent_mesh_query_plan", R"({"query":" where is x "})");
  EXPECT_EQ(plan_text.find("127.0.0.1:9"), std::string::npos);  // peer addresses never appear
  const Value plan = parse(plan_text);
  // The plan counts 3 peers, one per non-local route, so dev-a counts once here while the mesh
  // counts it twice.
  EXPECT_EQ(at(plan, "peer_count_configured"), Value(3));
  const json::Array& routes = *at(plan, "routes").as_array();
  ASSERT_EQ(routes.size(), 4u);
  // The local route is given in full, with the default endpoint because b sets no address
  // variable.
  EXPECT_EQ(routes[0], parse(R"({"can_query_without_copy":true,"copies_remote_memory_into_local_store":false,)"
                             R"("device_id":"dev-b","endpoint":"127.0.0.1:38443","local":true,)"
                             R"("returns_verbatim_evidence":true,"status":"ready",)"
                             R"("transport":"loopback_mcp_http_or_stdio"})"));
  // The enrolled dev-a has no endpoint configured and a pending encrypted transport, even though
  // its address appears in the peer variable.
  EXPECT_EQ(routes[1], parse(R"({"can_query_without_copy":false,"copies_remote_memory_into_local_store":false,)"
                             R"("device_id":"dev-a","endpoint_configured":false,"local":false,)"
                             R"("returns_verbatim_evidence":true,"status":"enrolled_not_connected",)"
                             R"("transport":"pending_encrypted_peer_rpc","trust_state":"enrolled_not_connected"})"));
  // The configured-only dev-c comes last, with an endpoint configured and trust state configured.
  EXPECT_EQ(at(routes[3], "device_id"), Value("dev-c"));
  EXPECT_EQ(at(routes[3], "endpoint_configured"), Value(true));
  EXPECT_EQ(at(routes[3], "trust_state"), Value("configured"));
}

TEST_F(MeshDocuments, QueryPlanHashesTheTrimmedQueryAndClampsTheLimit) {
  McpSession session(env("a"));
  struct Case {
    const char* arguments;
    uint64_t limit;
    const char* query;  // the text whose hash is reported, or null for no query
  };
  // The query is trimmed of spaces and tabs before hashing, and blank or non-string queries count
  // as absent. A limit of 0 becomes 1, and anything above 50 becomes 50. Negative limits, 2.0, a
  // string limit or an array as arguments fall back to 5.
  const std::vector<Case> cases = {
      {"", 5, nullptr},
      {R"({"query":"   "})", 5, nullptr},
      {R"({"query":5})", 5, nullptr},
      {R"({"query":"  two words \t","limit":0})", 1, "two words"},
      {R"({"limit":50})", 50, nullptr},
      {R"({"limit":51})", 50, nullptr},
      {R"({"limit":1000000000000})", 50, nullptr},
      {R"({"limit":7})", 7, nullptr},
      {R"({"limit":-3})", 5, nullptr},
      {R"({"limit":2.0})", 5, nullptr},
      {R"({"limit":"7"})", 5, nullptr},
      {"[1]", 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string text = tool_text(session, "quorvalent_mesh_query_plan", c.arguments);
    const Value plan = parse(text);
    EXPECT_EQ(keys_of(plan), 9u);
    // The expected hash is the SHA-256 hex of the trimmed text, or null when no query is present.
    const Value hash = c.query ? Value(sha256_hex(c.query)) : Value();
    EXPECT_EQ(at(plan, "query"), (Value(json::Object{{"hash", hash},
                                                     {"limit", c.limit},
                                                     {"present", c.query != nullptr},
                                                     {"raw_query_returned", false}})));
    EXPECT_EQ(at(at(plan, "context_budget"), "result_limit"), Value(c.limit));
    // Only the "two words" case sends that text, and the raw query must never come back in any
    // plan.
    EXPECT_EQ(text.find("two words"), std::string::npos);
    // Home a has no peers here, so the local route is the only one.
    EXPECT_EQ(at(plan, "peer_count_configured"), Value(0));
    EXPECT_EQ(at(plan, "routes").as_array()->size(), 1u);
  }
}

TEST_F(MeshDocuments, PolicyHasItsFixedShapeWhateverTheArguments) {
  // "on" counts as enabled here: the live mesh_configured adds one to the true count below.
  McpSession session(env("a", {{"QUORVALENT_MESH_ENABLED", "on"}}));
  create_identity(session);
  const std::string text = tool_text(session, "quorvalent_mesh_policy");
  const Value policy = parse(text);
  // Other arguments leave the policy unchanged.
  EXPECT_EQ(tool(session, "quorvalent_mesh_policy", R"({"mode":"x","user_approved":true})"), policy);
  EXPECT_EQ(keys_of(policy), 21u);
  EXPECT_EQ(keys_of(at(policy, "policy")), 16u);
  EXPECT_EQ(keys_of(at(policy, "cloud_policy")), 5u);
  const Value& routing = at(policy, "routing_policy");
  // Of routing's 91 members, 50 are true and 40 false, leaving one that is not a boolean.
  EXPECT_EQ(keys_of(routing), 91u);
  EXPECT_EQ(count_flags(routing, true), 49u + 1u);  // and the live `mesh_configured`
  EXPECT_EQ(count_flags(routing, false), 39u + 1u);  // and the live `relay_configured`
  const Value& implemented = at(policy, "implemented");
  // All 212 implemented members are booleans: 155 plus 57.
  EXPECT_EQ(keys_of(implemented), 212u);
  EXPECT_EQ(count_flags(implemented, true), 155u);
  EXPECT_EQ(count_flags(implemented, false), 57u);
  EXPECT_EQ(at(implemented, "encrypted_peer_rpc"), Value(false));
  EXPECT_EQ(at(implemented, "mesh_peer_rpc_request_envelope"), Value(true));
  // These literal substrings pin both the member order and the compact formatting of the tool
  // text.
  EXPECT_NE(text.find(R"("max_context_pack_chars":20000,"max_tool_limit":50,)"), std::string::npos);
  EXPECT_NE(text.find(R"("allowed_metadata":["device_public_keys","relay_routing_metadata","revocation_state",)"
                      R"("opaque_encrypted_operation_bundles"])"),
            std::string::npos);
  EXPECT_EQ(at(at(policy, "cloud_policy"), "role"), Value("optional_relay_or_opaque_bundle_store"));

  const Value status = tool(session, "quorvalent_mesh_status");
  // The policy repeats these blocks and the bundle of the mesh status, with equal values.
  for (const char* key : {"agent_memory_contract", "device", "local_store_topology", "privacy_contract"}) {
    EXPECT_EQ(at(policy, key), at(status, key)) << key;
  }
  for (const std::string& key : kBundleKeys) EXPECT_EQ(at(policy, key), at(status, key)) << key;
}

TEST_F(MeshDocuments, SyncStatusReshapesTheMeshStatus) {
  McpSession session(env("a", {{"QUORVALENT_MESH_ENABLED", "true"}}));
  create_identity(session);
  const Value sync = tool(session, "quorvalent_sync_status", R"({"x":1})");
  const Value status = tool(session, "quorvalent_mesh_status");
  // Both documents have 21 members, but the sync status drops capabilities and mcp, so its other
  // 19 plus mode and sync make up the 21.
  EXPECT_EQ(keys_of(sync), 21u);
  EXPECT_EQ(sync.find("capabilities"), nullptr);
  EXPECT_EQ(sync.find("mcp"), nullptr);
  EXPECT_EQ(at(at(sync, "mesh"), "mode"), Value("configured_not_started"));
  EXPECT_EQ(at(sync, "sync"), parse(R"({"cloud_plaintext_storage":false,"conflicts":0,"enabled":false,)"
                                    R"("encrypted_bundles_implemented":false,"last_sync_unix_ms":null,)"
                                    R"("operation_log_replay_implemented":false,"pending_operations":0})"));
  // Every member except mode and sync must equal the status member of the same name.
  for (const auto& [key, value] : *sync.as_object()) {
    if (key == "mode" || key == "sync") continue;
    EXPECT_EQ(value, at(status, key)) << key;
  }
}

// A store directory that cannot be opened is folded into the documents.
TEST_F(MeshDocuments, AStoreThatCannotOpenGivesANotReadyStore) {
  // A regular file named store, placed where the store directory belongs, makes the store
  // impossible to open.
  fs::create_directories(temp_.path() / "a");
  { std::ofstream(temp_.path() / "a" / "store") << "not a directory"; }
  McpSession session(env("a"));
  // Every store count is null, and both ready and wal_valid are false.
  const Value not_ready = parse(R"({"ready":false,"records":null,"search_cache":null,"tombstones":null,)"
                                R"("wal_events":null,"wal_valid":false})");
  const Value status = tool(session, "quorvalent_mesh_status");
  EXPECT_EQ(at(status, "store"), not_ready);
  // The status keeps all 21 members even when the store fails.
  EXPECT_EQ(keys_of(status), 21u);
  EXPECT_EQ(at(tool(session, "quorvalent_sync_status"), "store"), not_ready);
  // The device list still shows the local device alone.
  EXPECT_EQ(at(tool(session, "quorvalent_mesh_list_devices"), "count"), Value(1));
}

}  // namespace
}  // namespace qv
