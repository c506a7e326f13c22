// The constant document builder over the embedded data files, and the
// documents that carry others whole.

#include "mcp/documents/document_builder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/documents/benchmark_documents.h"
#include "mcp/documents/production_documents.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

// A throwing lookup: a missing key raises std::out_of_range, which gtest reports as a failure that
// ends the current test.
const json::Value& at(const json::Value& document, const std::string& key) {
  const json::Value* value = document.find(key);
  if (value == nullptr) throw std::out_of_range("no key " + key);
  return *value;
}

TEST(DocumentBuilder, EachCallHandsOutItsOwnCopy) {
  json::Value first = benchmark_current_gates_resource();
  // A full value copy taken before any change, to compare later calls against.
  json::Value pristine = first;
  first["tool"] = "changed";
  // Changes both a top-level field and a nested one, so sharing at either depth would show up
  // below.
  first["discovery_surfaces"]["direct_mcp_tool"] = "changed";
  // A fresh call must still equal the untouched snapshot, so changing one result never reaches the
  // next.
  EXPECT_EQ(benchmark_current_gates_resource(), pristine);
  EXPECT_EQ(at(benchmark_current_gates_resource(), "discovery_surfaces"),
            benchmark_current_gates_discovery_surfaces_payload());
}

TEST(DocumentBuilder, ADocumentThatIsNotEmbeddedIsABuildFault) {
  // An unknown name is treated as a program fault (std::logic_error), not as an empty document.
  EXPECT_THROW(constant_document("no_such_document"), std::logic_error);
}

TEST(DocumentBuilder, NumbersKeepTheirKindFromTheDataFile) {
  json::Value contract = benchmark_judged_qa_contract_payload();
  EXPECT_TRUE(at(contract, "contract_version").is_u64());
  const json::Value& gates = at(contract, "judged_qa_gates");
  // The accuracy stays a double and the retry count stays an unsigned integer, so neither kind of
  // number is turned into the other when read from the data file.
  EXPECT_TRUE(at(gates, "locomo_min_judge_accuracy").is_double());
  EXPECT_TRUE(at(gates, "recommended_model_call_retries_for_full_runs").is_u64());
  // The compact text keeps "0.93" as written.
  EXPECT_EQ(json::to_compact(at(gates, "locomo_min_judge_accuracy")), "0.93");
}

// Each embedded copy is the stand-alone document, whichever path reaches it.
TEST(DocumentBuilder, EmbeddedDocumentsEqualTheirOwnBuilders) {
  // Each case names an outer document, the key under which it embeds another, and the stand-alone
  // builder result expected at that key.
  struct Case {
    const char* what;
    json::Value outer;
    const char* key;
    json::Value inner;
  };
  const std::vector<Case> cases = {
      {"gates: surfaces", benchmark_current_gates_resource(), "discovery_surfaces",
       benchmark_current_gates_discovery_surfaces_payload()},
      {"gates: judged QA", benchmark_current_gates_resource(), "judged_qa_contract",
       benchmark_judged_qa_contract_discovery_payload()},
      {"gates: reproducibility", benchmark_current_gates_resource(), "reproducibility_contract",
       benchmark_current_gates_reproducibility_payload()},
      {"gates discovery: surfaces", benchmark_current_gates_discovery_payload(), "discovery_surfaces",
       benchmark_current_gates_discovery_surfaces_payload()},
      {"gates discovery: judged QA", benchmark_current_gates_discovery_payload(), "judged_qa_contract",
       benchmark_judged_qa_contract_discovery_payload()},
      {"scorecard: reproducibility", private_scorecard_discovery_payload(),
       "benchmark_reproducibility_contract_discovery", benchmark_reproducibility_contract_discovery_payload()},
      {"scorecard: judged QA", private_scorecard_discovery_payload(), "judged_qa_contract",
       benchmark_judged_qa_contract_discovery_payload()},
      {"production: reproducibility", production_readiness_payload(), "benchmark_reproducibility_contract_discovery",
       benchmark_reproducibility_contract_discovery_payload()},
      {"production: smoke", production_readiness_payload(), "production_smoke_contract",
       production_smoke_contract_payload()},
      {"production: smoke capability", production_readiness_payload(), "production_smoke_contract_discovery",
       production_smoke_contract_capability_payload()},
      {"production: operations", production_readiness_payload(), "enterprise_operations_contract",
       enterprise_operations_contract_payload()},
      {"production: readiness", production_readiness_payload(), "enterprise_readiness_contract",
       enterprise_readiness_contract_payload()},
      {"readiness: operations", enterprise_readiness_contract_payload(), "enterprise_operations_contract",
       enterprise_operations_contract_payload()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A missing key throws and ends the test, so later cases do not run.
    EXPECT_EQ(at(c.outer, c.key), c.inner);
  }
}

// Each enterprise sub-contract reaches the production readiness document by
// four paths; all four copies are the stand-alone document.
TEST(DocumentBuilder, EverySubContractCopyIsTheStandAloneDocument) {
  // Held const and never changed, so the pointers in `holders` stay valid for the whole loop.
  const json::Value production = production_readiness_payload();
  const json::Value& readiness = at(production, "enterprise_readiness_contract");
  // The four holders are the production document, its operations contract, its readiness contract,
  // and the operations contract inside that readiness contract.
  const json::Value* holders[] = {&production, &at(production, "enterprise_operations_contract"), &readiness,
                                  &at(readiness, "enterprise_operations_contract")};
  struct Sub {
    const char* key;
    json::Value alone;
    // Expected key counts of the sub-contract's privacy and resource sections; they differ per
    // sub-contract, while the top level is always 25.
    size_t privacy_keys;
    size_t resource_keys;
  };
  const std::vector<Sub> subs = {
      {"enterprise_identity_access_contract", enterprise_identity_access_contract_payload(), 20, 16},
      {"enterprise_audit_retention_contract", enterprise_audit_retention_contract_payload(), 21, 15},
      {"enterprise_observability_slo_contract", enterprise_observability_slo_contract_payload(), 22, 15},
      {"enterprise_incident_change_contract", enterprise_incident_change_contract_payload(), 25, 17},
  };
  for (const Sub& sub : subs) {
    SCOPED_TRACE(sub.key);
    EXPECT_EQ(sub.alone.as_object()->size(), 25u);
    EXPECT_EQ(at(sub.alone, "privacy_contract").as_object()->size(), sub.privacy_keys);
    EXPECT_EQ(at(sub.alone, "resource_contract").as_object()->size(), sub.resource_keys);
    for (const json::Value* holder : holders) {
      // Four sub-contracts times four holders gives sixteen embedded copies, and each must equal
      // the stand-alone document.
      EXPECT_EQ(at(*holder, sub.key), sub.alone);
      // Each holder also carries sibling keys `<key>_resource` and `<key>_tool`, which must repeat
      // the sub-contract's own resource and discovery_tool fields.
      EXPECT_EQ(at(*holder, std::string(sub.key) + "_resource"), at(sub.alone, "resource"));
      EXPECT_EQ(at(*holder, std::string(sub.key) + "_tool"), at(sub.alone, "discovery_tool"));
    }
  }
}

TEST(ProductionDocuments, KeyCountsAndOwnSurfaces) {
  struct Case {
    const char* what;
    json::Value document;
    size_t keys;
  };
  const std::vector<Case> cases = {
      {"smoke contract", production_smoke_contract_payload(), 18},
      {"smoke capability", production_smoke_contract_capability_payload(), 6},
      {"operations", enterprise_operations_contract_payload(), 39},
      {"enterprise readiness", enterprise_readiness_contract_payload(), 45},
      {"production readiness", production_readiness_payload(), 54},
      {"reproducibility discovery", benchmark_reproducibility_contract_discovery_payload(), 17},
      {"private scorecard", private_scorecard_discovery_payload(), 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.document.as_object()->size(), c.keys);
  }
  json::Value production = production_readiness_payload();
  EXPECT_EQ(at(production, "discovery_surfaces").as_object()->size(), 33u);
  // Comparing compact text checks key order and number spelling as well as values; for example
  // 0.9301972686 must keep all ten decimals.
  EXPECT_EQ(json::to_compact(at(at(production, "enterprise_readiness_contract"), "latest_gate_summary")),
            R"({"accepted_comparison_deltas":0,"locomo_evidence_session_hit_at_1":0.9301972686,)"
            R"("longmemeval500_hybrid_hit_at_1":0.988,"retained_top1_breaks":0,"retained_top5_breaks":0})");
  // "1.0" rather than "1" shows the score is still a double.
  EXPECT_EQ(json::to_compact(at(at(at(production, "latest_accepted_scores"), "longmemeval500_hybrid"), "recall_at_5")),
            "1.0");
  // The capability document's tool is the tool that the smoke contract names for discovery.
  EXPECT_EQ(at(production_smoke_contract_capability_payload(), "tool"),
            at(production_smoke_contract_payload(), "discovery_tool"));
}

TEST(BenchmarkDocuments, KeyCountsAndCrossReferencesAgree) {
  json::Value contract = benchmark_judged_qa_contract_payload();
  json::Value discovery = benchmark_judged_qa_contract_discovery_payload();
  json::Value surfaces = benchmark_current_gates_discovery_surfaces_payload();
  json::Value reproducibility = benchmark_current_gates_reproducibility_payload();
  json::Value gates = benchmark_current_gates_resource();
  json::Value gates_discovery = benchmark_current_gates_discovery_payload();
  EXPECT_EQ(contract.as_object()->size(), 35u);
  EXPECT_EQ(discovery.as_object()->size(), 17u);
  EXPECT_EQ(surfaces.as_object()->size(), 16u);
  EXPECT_EQ(reproducibility.as_object()->size(), 9u);
  EXPECT_EQ(gates.as_object()->size(), 16u);
  EXPECT_EQ(gates_discovery.as_object()->size(), 22u);
  // Unlike the other gate documents, the gates discovery payload has no mode key.
  EXPECT_EQ(gates_discovery.find("mode"), nullptr);

  // The discovery document must repeat the contract's resource, tool and runner.
  for (const char* key : {"resource", "tool", "runner"}) EXPECT_EQ(at(discovery, key), at(contract, key)) << key;
  EXPECT_EQ(at(surfaces, "judged_qa_contract_resource"), at(contract, "resource"));
  EXPECT_EQ(at(surfaces, "judged_qa_contract_tool"), at(contract, "tool"));
  // The surfaces' direct resource is the retrieval gate resource named in the judged QA contract,
  // not the contract's own resource.
  EXPECT_EQ(at(surfaces, "direct_mcp_resource"), at(contract, "retrieval_gate_resource"));
  EXPECT_EQ(at(surfaces, "direct_mcp_tool"), at(gates, "tool"));
  EXPECT_EQ(at(surfaces, "hosted_http_route"), at(gates, "http_route"));
  EXPECT_EQ(at(surfaces, "release_cli_helper"), at(gates, "cli_helper"));
  EXPECT_EQ(at(surfaces, "runbook_prompt"), at(gates, "runbook_prompt"));

  // Each slice's artefacts are the same files in the gates and in the
  // reproducibility contract.
  for (const char* slice : {"locomo_evidence_session", "longmemeval500_hybrid"}) {
    SCOPED_TRACE(slice);
    const json::Value& gate = at(at(gates, "quality_gates"), slice);
    const json::Value& rerun = at(reproducibility, slice);
    // The field names differ between the two documents: accepted_artifact_path matches
    // artifact_path, and baseline_artifact_path matches comparison_baseline_artifact_path.
    EXPECT_EQ(at(rerun, "accepted_artifact_path"), at(gate, "artifact_path"));
    EXPECT_EQ(at(rerun, "baseline_artifact_path"), at(gate, "comparison_baseline_artifact_path"));
    EXPECT_EQ(at(rerun, "comparison_artifact_path"), at(gate, "comparison_artifact_path"));
  }
}

}  // namespace
}  // namespace qv
