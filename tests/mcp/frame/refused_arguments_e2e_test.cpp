// End-to-end tests of refused arguments through the real binary on a fresh
// home: a privacy ceiling that is neither a class name nor null is refused by
// every tool that reads one (never taken for "no ceiling"), and a call that
// is refused creates nothing under the home.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mcp/frame/scope_arguments.h"
#include "tests/mcp/journal_tools/journal_session.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::error_line;

constexpr const char* kHash = "0000000000000000000000000000000000000000000000000000000000000000";

class RefusedArguments : public qv::testing::JournalSession {};

// Each tool with the arguments that bring it to its ceiling (the JSON object
// without its closing brace), and its text for a string that names no class.
struct CeilingTool {
  const char* tool;
  std::string arguments;
  std::string unknown_class = "unknown privacy class: bogus";
};

std::vector<CeilingTool> ceiling_tools() {
  const std::string hash = kHash;
  const std::string handshake_unknown = "privacy_ceiling must be a known Quorvalent privacy class";
  return {
      {"quorvalent_search", R"({"query":"ledger")"},
      {"quorvalent_context_pack", R"({"query":"ledger")"},
      {"quorvalent_list_drawers", R"({"tenant_id":"t")"},
      {"quorvalent_check_duplicate", R"({"content":"ledger")"},
      {"quorvalent_tenant_export", R"({"tenant_id":"t")"},
      {"quorvalent_mesh_peer_rpc_route_plan", R"({"peer_device_id":"dev-b","direction":"request")"},
      {"quorvalent_mesh_peer_rpc_preflight", R"({"peer_device_id":"dev-b","challenge":"challenge-0123456789")",
       handshake_unknown},
      {"quorvalent_mesh_transport_session_plan",
       R"({"peer_device_id":"dev-b","preflight_envelope_hash":")" + hash +
           R"(","session_nonce":"nonce-0123456789abcdef")",
       handshake_unknown},
      {"quorvalent_mesh_transport_session_offer",
       R"({"user_approved":true,"peer_device_id":"dev-b","transport_session_plan_hash":")" + hash +
           R"(","preflight_envelope_hash":")" + hash + R"(","session_nonce_hash":")" + hash + R"(")",
       handshake_unknown},
      {"quorvalent_mesh_peer_rpc_request_envelope",
       R"({"user_approved":true,"peer_device_id":"dev-b","query":"ledger")"},
      {"quorvalent_mesh_remote_result_import_plan",
       R"({"source_device_id":"dev-b","result_count":1,"privacy_class":"public")"},
      {"quorvalent_mesh_operation_replay_plan",
       R"({"source_device_id":"dev-b","source_public_key_fingerprint":")" + hash +
           R"(","operation_count":1,"operation_types":["add"],"encrypted_bundle_hash":")" + hash +
           R"(","manifest_hash":")" + hash + R"(","privacy_class":"public")"},
  };
}

TEST_F(RefusedArguments, CeilingThatIsNoClassNameNorNullIsRefusedByEveryToolThatReadsOne) {
  const std::string type_error(kPrivacyCeilingTypeError);
  for (const CeilingTool& t : ceiling_tools()) {
    const struct {
      const char* ceiling;
      const std::string& error;
    } ceilings[] = {
        {"1", type_error},   {"true", type_error}, {"[]", type_error}, {"{}", type_error},
        {R"(["regulated"])", type_error}, {R"("bogus")", t.unknown_class},
    };
    for (const auto& c : ceilings) {
      SCOPED_TRACE(std::string(t.tool) + " with " + c.ceiling);
      EXPECT_EQ(call(t.tool, t.arguments + R"(,"privacy_ceiling":)" + c.ceiling + "}"), error_line(c.error));
    }
  }
}

// Absent or null keeps its meaning: no ceiling, so a regulated drawer comes
// back; a class name still limits.
TEST_F(RefusedArguments, AbsentOrNullCeilingIsNoCeiling) {
  json::Value added = result("quorvalent_add_drawer",
                             R"({"content":"ledger","wing":"w","room":"r","tenant_id":"t","privacy_class":"regulated"})");
  ASSERT_NE(added.find("drawer_id"), nullptr);
  const std::string id = *added.find("drawer_id")->as_string();
  for (const CeilingTool& t : ceiling_tools()) {
    if (std::string(t.tool).rfind("quorvalent_mesh_", 0) == 0) continue;
    const struct {
      const char* ceiling;
      bool shown;
    } ceilings[] = {{"", true}, {R"(,"privacy_ceiling":null)", true}, {R"(,"privacy_ceiling":"secrets_possible")", false}};
    for (const auto& c : ceilings) {
      SCOPED_TRACE(std::string(t.tool) + " with " + c.ceiling);
      const std::string answer = compact(t.tool, t.arguments + c.ceiling + "}");
      EXPECT_EQ(answer.find(id) != std::string::npos, c.shown) << answer;
    }
  }
}

// Arguments or stored state that refuse a call on a fresh home leave no store
// directory (and no lock file) behind.
TEST_F(RefusedArguments, RefusedCallOnAFreshHomeCreatesNothing) {
  const std::string type_error(kPrivacyCeilingTypeError);
  const std::string hash = kHash;
  const std::string other_hash(64, '1');
  const std::string signature = hash + hash;
  const struct {
    const char* tool;
    std::string arguments;
    std::string error;
  } cases[] = {
      {"quorvalent_hook_settings", R"({"settings":null,"enabled":true})", "settings must be an object"},
      {"quorvalent_hook_settings", R"({"settings":[1],"reset":true})", "settings must be an object"},
      {"quorvalent_review_memory_proposal", R"({"id":"prop_x","decision":"approve"})", "proposal not found: prop_x"},
      {"quorvalent_apply_memory_proposal", R"({"id":"prop_x"})", "proposal not found: prop_x"},
      {"quorvalent_propose_session_memories",
       R"({"memories":[{"content":"a","wing":"w","room":"r"},{"content":"b","room":"r"}]})",
       "missing string field: wing"},
      {"quorvalent_propose_memory", R"({"wing":"w","room":"r"})", "missing string field: content"},
      {"quorvalent_delete_tunnel", R"({"id":"tunnel_x"})", "tunnel not found: tunnel_x"},
      {"quorvalent_kg_invalidate", R"({"id":"fact_x"})", "knowledge graph fact not found: fact_x"},
      {"quorvalent_learning_policy_control", R"({"action":"jump"})", "unknown learning policy action: jump"},
      {"quorvalent_learning_policy_control", R"({"action":"pause","mode":"Shadow"})",
       "unsupported learning policy mode: Shadow"},
      {"quorvalent_diary_write", R"({"tags":["x"]})", "quorvalent_diary_write requires text (or entry/content)"},
      {"quorvalent_memory_feedback", R"({"id":"mem_x","event":"Helped"})", "unknown memory feedback event: Helped"},
      {"quorvalent_retention_sweep", R"({"apply":true})",
       "quorvalent_retention_sweep requires purge_all or tombstone_older_than_unix_ms"},
      {"quorvalent_search", R"({"query":"q","privacy_ceiling":1})", type_error},
      {"quorvalent_context_pack", R"({"query":"q","privacy_ceiling":{}})", type_error},
      {"quorvalent_list_drawers", R"({"privacy_ceiling":true})", type_error},
      {"quorvalent_check_duplicate", R"({"content":"c","privacy_ceiling":[]})", type_error},
      {"quorvalent_tenant_delete", R"({})", "missing string field: tenant_id"},
      // A store that does not exist holds no drawer and no tombstone.
      {"quorvalent_get_drawer", R"({"id":"mem_x"})", "record not found: mem_x"},
      {"quorvalent_update_drawer", R"({"id":"mem_x","content":"c"})", R"(Store(NotFound { id: "mem_x" }))"},
      {"quorvalent_delete_drawer", R"({"id":"mem_x"})", R"(Store(NotFound { id: "mem_x" }))"},
      {"quorvalent_memory_feedback", R"({"id":"mem_x","event":"helped"})", R"(Store(NotFound { id: "mem_x" }))"},
      {"quorvalent_restore_drawer", R"({"id":"mem_x"})", R"(TombstoneNotFound { id: "mem_x" })"},
      {"quorvalent_purge_tombstone", R"({"id":"mem_x"})", R"(TombstoneNotFound { id: "mem_x" })"},
      {"quorvalent_create_tunnel", R"({"from_id":"mem_a","to_id":"mem_b"})", "record not found for from_id: mem_a"},
      {"quorvalent_traverse", R"({"start_id":"mem_x"})", "record not found for start_id: mem_x"},
      {"quorvalent_follow_tunnels", R"({"start_id":"mem_x","steps":2})", "record not found for start_id: mem_x"},
      // A revocation import refused for its own arguments reads no identity
      // (which would write one) and takes no lock.
      {"quorvalent_mesh_revocation_import",
       R"({"user_approved":true,"manifest":{"local_device_id":"dev-a","revocations":[]},"signature":"abc"})",
       "signature must be a 128-character Ed25519 hex signature"},
      {"quorvalent_mesh_revocation_import",
       R"({"user_approved":true,"manifest":{"revocations":[]},"signature":")" + signature + R"("})",
       "manifest.local_device_id is required for signature verification"},
      {"quorvalent_mesh_revocation_import",
       R"({"user_approved":true,"manifest":{"revocations":[]},"require_signature":true})",
       "require_signature=true requires signature"},
      {"quorvalent_mesh_revocation_import",
       R"({"user_approved":true,"manifest":{"revocations":[]},"signature_algorithm":"rsa"})",
       "signature_algorithm must be ed25519"},
      {"quorvalent_mesh_revocation_import",
       R"({"user_approved":true,"manifest":{"revocations":[]},"expected_source_public_key_fingerprint":"abc"})",
       "expected_source_public_key_fingerprint must be a 64-character SHA-256 hex string"},
      {"quorvalent_mesh_revocation_import",
       R"({"user_approved":true,"manifest":{"revocations":[],"local_device_public_key_fingerprint":")" + hash +
           R"("},"expected_source_public_key_fingerprint":")" + other_hash + R"("})",
       "manifest.local_device_public_key_fingerprint does not match expected_source_public_key_fingerprint"},
      {"quorvalent_mesh_revocation_import",
       R"({"user_approved":true,"manifest":{"revocations":[],"local_device_public_key_fingerprint":"abc"}})",
       "manifest.local_device_public_key_fingerprint must be a 64-character SHA-256 hex string"},
      {"quorvalent_mesh_revocation_import",
       R"({"user_approved":true,"manifest":{"revocations":[],"local_device_id":"dev-a"},)"
       R"("expected_source_device_id":"dev-c"})",
       "manifest.local_device_id does not match expected_source_device_id"},
  };
  const fs::path home = temp_.path() / "home";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    EXPECT_EQ(call(c.tool, c.arguments), error_line(c.error));
    EXPECT_FALSE(fs::exists(store_dir()));
    if (fs::exists(home)) {
      EXPECT_TRUE(fs::is_empty(home));
    }
    fs::remove_all(store_dir());  // so that each case starts fresh
  }
}

// The same refusals on a store that exists but lacks the document leave the
// store as it was: no document, and the answers are unchanged.
TEST_F(RefusedArguments, RefusalForAnUnknownIdCreatesNoDocument) {
  ASSERT_NE(result("quorvalent_diary_write", R"({"text":"note"})").find("written"), nullptr);
  const struct {
    const char* tool;
    const char* arguments;
    const char* error;
    const char* document;
  } cases[] = {
      {"quorvalent_review_memory_proposal", R"({"id":"prop_x","decision":"reject"})", "proposal not found: prop_x",
       "memory_proposals.json"},
      {"quorvalent_apply_memory_proposal", R"({"id":"prop_x"})", "proposal not found: prop_x",
       "memory_proposals.json"},
      {"quorvalent_delete_tunnel", R"({"id":"tunnel_x"})", "tunnel not found: tunnel_x", "tunnels.json"},
      {"quorvalent_kg_invalidate", R"({"id":"fact_x"})", "knowledge graph fact not found: fact_x",
       "knowledge_graph.json"},
      {"quorvalent_hook_settings", R"({"settings":"x","enabled":false})", "settings must be an object",
       "hook_settings.json"},
      {"quorvalent_learning_policy_control", R"({"mode":"fast"})", "unsupported learning policy mode: fast",
       "learning_policy.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(call(c.tool, c.arguments), error_line(c.error));
    EXPECT_FALSE(fs::exists(store_dir() / c.document));
  }
}

}  // namespace
}  // namespace qv
