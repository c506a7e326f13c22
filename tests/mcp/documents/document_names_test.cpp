// Every resource, tool and prompt that the contract and discovery documents
// name is one that the server serves; the routes and command lines they name
// are text about other programs and are not checked here.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mcp/catalogue/prompts.h"
#include "mcp/catalogue/resources.h"
#include "mcp/documents/daemon_documents.h"
#include "mcp/documents/import_replay_documents.h"
#include "mcp/documents/key_custody_documents.h"
#include "mcp/documents/pairing_documents.h"
#include "mcp/documents/peer_rpc_contract_documents.h"
#include "mcp/documents/peer_rpc_stage_contracts.h"
#include "mcp/documents/secure_storage_documents.h"
#include "mcp/server/tool_table.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

// Returns true when `key` ends with at least one of `suffixes`; an empty list gives false. Each
// call below passes one suffix, so "status_tool" matches while a key that merely contains "_tool"
// in the middle does not.
bool ends_with_any(std::string_view key, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return key.ends_with(s); });
}

// Checks every member of `document`, nested objects included; lists of tool
// names (`startup_status_tools`) are checked item by item.
void expect_served_names(const json::Value& document, const std::string& where) {
  // The served URIs are fetched again on every call, including each recursive call for a nested
  // object, and matched by exact text below.
  const auto uris = resource_uris();
  // Only object members are walked; lists other than `startup_status_tools` are never opened, so
  // names held inside other lists go unchecked.
  for (const auto& [key, value] : *document.as_object()) {
    // The dotted path printed with each failure, for example "key
    // custody.discovery_surfaces.status_tool", with the document label as its root.
    const std::string at = where + "." + key;
    // Nested objects are recursed into before any name check, so a key such as "x_tool" that holds
    // an object is walked rather than looked up as a tool.
    if (value.is_object()) {
      expect_served_names(value, at);
      continue;
    }
    // Each item of this list must be a string that names a served tool; a missing one fails with
    // the list's path.
    if (key == "startup_status_tools") {
      for (const json::Value& tool : *value.as_array()) EXPECT_NE(find_tool(*tool.as_string()), nullptr) << at;
      continue;
    }
    // Booleans, numbers, nulls and lists under any other key carry no name and are skipped.
    if (!value.is_string()) continue;
    const std::string& text = *value.as_string();
    // The branches exclude each other, so a key ending in "_resource" is checked only against the
    // URIs, never as a tool or prompt name.
    if (ends_with_any(key, {"_resource"}) || key == "resource") {
      EXPECT_NE(std::find(uris.begin(), uris.end(), text), uris.end()) << at << " = " << text;
    } else if (ends_with_any(key, {"_tool"}) || key == "tool") {
      EXPECT_NE(find_tool(text), nullptr) << at << " = " << text;
    } else if (ends_with_any(key, {"_prompt"})) {
      // Only the "_prompt" suffix is matched here; a bare "prompt" key is not checked.
      EXPECT_FALSE(prompt_descriptor(text).is_null()) << at << " = " << text;
    }
  }
}

TEST(DocumentNames, EveryNamedResourceToolAndPromptIsServed) {
  // Each label becomes the root of the failure path, so a failure names both the document and the
  // member inside it.
  const std::vector<std::pair<const char*, json::Value>> documents = {
      {"secure-storage readiness", secure_storage_readiness_discovery_payload()},
      {"secure-storage backend", secure_storage_backend_contract_payload()},
      {"key custody", key_custody_discovery_payload()},
      {"pairing enrollment", mesh_pairing_enrollment_contract_payload()},
      {"device revoke", mesh_device_revoke_contract_payload()},
      {"proof token", mesh_pairing_proof_token_contract_payload()},
      {"revocation sync", mesh_revocation_sync_contract_payload()},
      {"revocation manifest", mesh_revocation_manifest_contract_payload()},
      {"revocation import", mesh_revocation_import_contract_payload()},
      {"pairing manifest", pairing_manifest_discovery_payload()},
      {"import/replay decision", import_replay_policy_decision_discovery_payload()},
      {"import/replay policy", mesh_import_replay_policy_resource()},
      {"retention sweep", daemon_worker_retention_sweep_discovery_payload()},
      {"daemon-loop surfaces", daemon_loop_discovery_surfaces_payload()},
      {"daemon-loop manifest", mesh_peer_rpc_daemon_loop_manifest_payload()},
      {"preflight", mesh_peer_rpc_preflight_contract_payload()},
      {"transport session", mesh_transport_session_contract_payload()},
      {"envelope", mesh_peer_rpc_envelope_contract_payload()},
      {"request envelope", mesh_peer_rpc_request_envelope_contract_payload()},
      {"request execute", mesh_peer_rpc_request_execute_contract_payload()},
      {"response open", mesh_peer_rpc_response_open_contract_payload()},
      {"local execution", mesh_peer_rpc_local_execution_contract_payload()},
      {"route plan", mesh_peer_rpc_route_plan_contract_payload()},
      {"handoff", mesh_peer_rpc_handoff_contract_payload()},
      {"worker", mesh_peer_rpc_worker_contract_payload()},
      {"receipt retention", mesh_peer_rpc_receipt_retention_contract_payload()},
      {"observability", mesh_peer_rpc_observability_contract_payload()},
  };
  // Documents are checked independently; a failure in one does not stop the rest.
  for (const auto& [what, document] : documents) expect_served_names(document, what);
}

}  // namespace
}  // namespace qv
