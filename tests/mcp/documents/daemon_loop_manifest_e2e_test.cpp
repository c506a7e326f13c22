// End-to-end tests of the daemon-loop manifest through the real
// quorvalent-mcp: one document by tool and by resource, the surfaces carried
// whole, and the values it repeats agreeing with one another.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/mcp/documents/document_calls.h"

namespace qv {
namespace {

using qv::testing::Environment;
using qv::testing::keys_of;
using qv::testing::McpSession;
using qv::testing::parse;
using qv::testing::resource_text;
using qv::testing::Served;
using qv::testing::TempDir;
using qv::testing::tool_text;

constexpr const char* kTool = "quorvalent_mesh_peer_rpc_daemon_loop_manifest";
constexpr const char* kUri = "quorvalent://mesh/daemon-loop";

class DaemonLoopManifest : public ::testing::Test {
 protected:
  Environment env() const { return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}}; }
  TempDir temp_;
};

// This lookup records a non-fatal failure and returns a null value instead of throwing, so the
// test keeps checking the other fields after a key is missing.
const json::Value& at(const json::Value& value, const std::string& key) {
  const json::Value* found = value.find(key);
  // Static, so the reference returned for a missing key stays valid after the function returns.
  static const json::Value kNull;
  EXPECT_NE(found, nullptr) << key;
  return found == nullptr ? kNull : *found;
}

TEST_F(DaemonLoopManifest, ToolValueEqualsTheParsedResourceText) {
  McpSession session(env());
  // A single document of 14 top-level keys, with its tool.
  qv::testing::expect_served_alike(session, {{kTool, kUri, 14}});
  const json::Value from_resource = parse(resource_text(session, kUri));
  // Parsed values are compared, so the pretty resource text and the compact tool text may differ
  // in layout but not in content.
  EXPECT_EQ(parse(tool_text(session, kTool)), from_resource);
  // Built afresh, never changed by a call.
  EXPECT_EQ(parse(tool_text(session, kTool)), from_resource);
}

TEST_F(DaemonLoopManifest, CarriesTheSurfacesWholeAndTheToolsInLoopOrder) {
  McpSession session(env());
  const json::Value manifest = parse(tool_text(session, kTool));
  const json::Value& surfaces = at(manifest, "discovery_surfaces");
  // keys_of gives 0 for anything that is not an object, so a missing or malformed surfaces block
  // fails here as a count mismatch against 167.
  EXPECT_EQ(keys_of(surfaces), 167u);
  EXPECT_EQ(at(surfaces, "direct_mcp_resource"), json::Value(kUri));
  EXPECT_EQ(at(manifest, "mode"), json::Value("local_mesh_peer_rpc_daemon_loop_manifest"));
  // Checks only the number's kind (unsigned integer), not its value.
  EXPECT_TRUE(at(manifest, "manifest_version").is_u64());

  // Position i in this list is the expected phase of tools[i], so the order of the tools array is
  // checked as well as its contents.
  const std::vector<std::string> phases = {"manifest",        "plan",           "route_plan",
                                           "enqueue_already_encrypted_handoff", "bounded_worker_pass",
                                           "single_dispatch", "outbox_status",  "outbox_receipts",
                                           "inbox_receipts",  "retention_plan", "retention_sweep"};
  const json::Array& tools = *at(manifest, "tools").as_array();
  // ASSERT stops the test before tools[i] could index past the end; it also keeps tools[4] and
  // tools[10] below in range.
  ASSERT_EQ(tools.size(), phases.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(phases[i]);
    EXPECT_EQ(at(tools[i], "phase"), json::Value(phases[i]));
    EXPECT_EQ(at(tools[i], "returns_payloads"), json::Value(false));
    // A step that writes or may reach the network needs approval, and only such a step.
    const bool read_only = at(tools[i], "read_only") == json::Value(true);
    EXPECT_EQ(at(tools[i], "requires_user_approved"), json::Value(!read_only));
  }
  // Every step names a tool the server lists.
  const json::Value listing = parse(session.request(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"));
  std::vector<json::Value> listed;
  // Collects each listed tool name as a json::Value, so the search below compares like with like.
  for (const json::Value& item : *at(at(listing, "result"), "tools").as_array()) listed.push_back(at(item, "name"));
  for (const json::Value& step : tools) {
    // On failure the whole step is printed, not just its tool name.
    EXPECT_NE(std::find(listed.begin(), listed.end(), at(step, "tool")), listed.end()) << json::to_compact(step);
  }
  // The first step is the manifest itself, and its route and CLI helper must repeat the manifest's
  // own top-level fields.
  EXPECT_EQ(at(tools[0], "tool"), json::Value(kTool));
  EXPECT_EQ(at(tools[0], "http_route"), at(manifest, "manifest_http_route"));
  EXPECT_EQ(at(tools[0], "cli_helper"), at(manifest, "manifest_cli_helper"));

  // The repeated defaults, argument names and resource agree everywhere.
  const json::Value& actions = at(manifest, "scheduler_actions");
  // Exactly four scheduler actions, three of which are read below.
  EXPECT_EQ(keys_of(actions), 4u);
  // The 60000 ms default appears three times across two actions, and all three copies must agree.
  EXPECT_EQ(at(at(actions, "idle"), "idle_poll_ms_default"), json::Value(60000));
  EXPECT_EQ(at(at(actions, "idle"), "suggested_idle_poll_ms"), json::Value(60000));
  EXPECT_EQ(at(at(actions, "wait_retry_backoff"), "max_retry_wait_ms_default"), json::Value(60000));
  const json::Value sweep_resource("quorvalent://mesh/worker-retention-sweep");
  EXPECT_EQ(at(manifest, "worker_retention_sweep_resource"), sweep_resource);
  EXPECT_EQ(at(at(actions, "sweep_receipt_metadata"), "retention_sweep_resource"), sweep_resource);
  // By the phase order above, tools[4] is bounded_worker_pass and tools[10] is retention_sweep.
  EXPECT_EQ(at(tools[4], "retention_sweep_resource"), sweep_resource);
  EXPECT_EQ(at(tools[10], "retention_sweep_resource"), sweep_resource);
  // One argument name, run_retention_sweep, appears under two different field names in the steps
  // and again in the sweep metadata.
  EXPECT_EQ(at(tools[4], "retention_sweep_argument"), json::Value("run_retention_sweep"));
  EXPECT_EQ(at(tools[10], "worker_run_once_argument"), json::Value("run_retention_sweep"));
  EXPECT_EQ(at(at(actions, "sweep_receipt_metadata"), "worker_run_once_argument"), json::Value("run_retention_sweep"));
  EXPECT_EQ(at(tools[4], "post_run_retention_plan_argument"), json::Value("include_retention_plan_after"));

  for (const char* section : {"response_contract"}) {
    // Every flag in the response contract must be false, and each key is printed if it fails.
    for (const auto& [key, flag] : *at(manifest, section).as_object()) {
      EXPECT_EQ(flag, json::Value(false)) << key;
    }
  }
  EXPECT_EQ(keys_of(at(manifest, "response_contract")), 11u);
  // The transport contract is checked only for its key count; its values are not checked.
  EXPECT_EQ(keys_of(at(manifest, "transport_contract")), 9u);
}

}  // namespace
}  // namespace qv
