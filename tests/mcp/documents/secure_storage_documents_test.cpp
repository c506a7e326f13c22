// The secure-storage documents: their keys as the tables count them, the two
// lookup outcomes, and the documents each carries whole.

#include "mcp/documents/secure_storage_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/mcp/documents/document_shape.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

using qv::testing::member;
using qv::testing::Shape;
using qv::testing::shape_of;
using qv::testing::texts_of;

TEST(SecureStorageDocuments, KeysAreCountedAsTheTablesState) {
  struct Case {
    const char* what;
    json::Value document;
    Shape shape;
  };
  const json::Value readiness = secure_storage_readiness_discovery_payload();
  const std::vector<Case> cases = {
      {"host capabilities, not found", secure_storage_host_capabilities_for(false), {22, 2, 14, 5, 1, 0, 0, 0}},
      {"host capabilities, found", secure_storage_host_capabilities_for(true), {22, 4, 12, 5, 1, 0, 0, 0}},
      {"backend selection contract", secure_storage_backend_selection_contract_payload(), {16, 5, 3, 3, 1, 0, 4, 0}},
      {"backend contract", secure_storage_backend_contract_payload(), {55, 6, 28, 14, 1, 0, 4, 2}},
      {"migration contract", secure_storage_migration_contract_payload(), {72, 5, 43, 17, 1, 0, 4, 2}},
      {"readiness discovery", readiness, {53, 11, 17, 19, 0, 0, 1, 5}},
      {"backend contract discovery block", member(readiness, "backend_contract_discovery"), {33, 6, 11, 16, 0, 0, 0, 0}},
      {"decision fields block", member(readiness, "decision_fields"), {17, 3, 2, 12, 0, 0, 0, 0}},
      {"surfaces block", member(readiness, "discovery_surfaces"), {19, 1, 6, 11, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shape_of(c.document), c.shape);
  }
}

TEST(SecureStorageDocuments, TheOutcomesDifferInExactlyThreeEntries) {
  json::Value found = secure_storage_host_capabilities_for(true);
  json::Value not_found = secure_storage_host_capabilities_for(false);
  std::vector<std::string> differing;
  for (const auto& [key, value] : *found.as_object()) {
    if (member(not_found, key) != value) differing.push_back(key);
  }
  EXPECT_EQ(differing, (std::vector<std::string>{"linux_secret_tool_available", "os_keychain_candidate",
                                                  "recommended_backend"}));
  EXPECT_EQ(member(found, "recommended_backend"), json::Value("os_keychain"));
  EXPECT_EQ(member(not_found, "recommended_backend"), json::Value("bootstrap_file"));
  EXPECT_EQ(member(not_found, "os_keychain_probe_performed"), json::Value(true));
  EXPECT_EQ(member(not_found, "secure_enclave_probe_performed"), json::Value(true));
  EXPECT_EQ(member(found, "os"), json::Value("linux"));
#if defined(__aarch64__)
  EXPECT_EQ(member(found, "architecture"), json::Value("aarch64"));
#elif defined(__x86_64__)
  EXPECT_EQ(member(found, "architecture"), json::Value("x86_64"));
#endif
}

TEST(SecureStorageDocuments, TheSelectionContractKeepsItsListOrdersAndItsEmptyList) {
  json::Value contract = secure_storage_backend_selection_contract_payload();
  EXPECT_EQ(texts_of(member(contract, "allowed_target_backends")),
            (std::vector<std::string>{"secure_enclave", "os_keychain", "bootstrap_file"}));
  EXPECT_EQ(texts_of(member(contract, "secure_target_backends")),
            (std::vector<std::string>{"secure_enclave", "os_keychain"}));
  EXPECT_EQ(json::to_compact(member(contract, "secure_backend_write_paths_implemented")), "[]");
  EXPECT_EQ(json::to_compact(member(contract, "backend_write_paths_implemented")), R"(["bootstrap_file"])");
}

TEST(SecureStorageDocuments, BackendAndMigrationContractsShareFortyOneEqualKeys) {
  json::Value backend = secure_storage_backend_contract_payload();
  json::Value migration = secure_storage_migration_contract_payload();
  std::vector<std::string> equal, differing;
  for (const auto& [key, value] : *backend.as_object()) {
    const json::Value* other = migration.find(key);
    if (other == nullptr) continue;
    (*other == value ? equal : differing).push_back(key);
  }
  EXPECT_EQ(equal.size(), 41u);
  EXPECT_EQ(differing, (std::vector<std::string>{"current_execution_hard_stops", "discovery_tool",
                                                  "future_engine_must_reject", "future_engine_must_verify",
                                                  "future_engine_must_write_audit", "mode", "resource"}));
  std::vector<std::string> stops = texts_of(member(backend, "current_execution_hard_stops"));
  stops.insert(stops.begin() + 1, "migration_tool_not_implemented");
  EXPECT_EQ(texts_of(member(migration, "current_execution_hard_stops")), stops);
  EXPECT_EQ(member(backend, "migration_contract_resource"), member(migration, "resource"));
  EXPECT_EQ(member(migration, "backend_contract_tool"), member(backend, "discovery_tool"));
}

TEST(SecureStorageDocuments, EmbeddedDocumentsEqualTheirOwnBuilders) {
  json::Value readiness = secure_storage_readiness_discovery_payload();
  const json::Value selection = secure_storage_backend_selection_contract_payload();
  EXPECT_EQ(member(readiness, "migration_contract"), secure_storage_migration_contract_payload());
  EXPECT_EQ(member(readiness, "target_backend_contract"), selection);
  EXPECT_EQ(member(member(readiness, "migration_contract"), "target_backend_contract"), selection);
  EXPECT_EQ(member(secure_storage_backend_contract_payload(), "target_backend_contract"), selection);
  EXPECT_EQ(member(secure_storage_backend_contract_payload(), "host_capability_probe"),
            secure_storage_host_capabilities_payload());
  EXPECT_EQ(readiness.find("host_capability_probe"), nullptr);
  EXPECT_EQ(member(readiness, "hard_stop_reasons"),
            member(secure_storage_backend_contract_payload(), "current_execution_hard_stops"));
  EXPECT_EQ(member(member(readiness, "decision_fields"), "hard_stop_reasons"), json::Value("hard_stop_reasons"));
  EXPECT_EQ(texts_of(member(member(readiness, "discovery_surfaces"), "startup_status_tools")),
            (std::vector<std::string>{"quorvalent_status", "quorvalent_mesh_status", "quorvalent_mesh_policy"}));
}

}  // namespace
}  // namespace qv
