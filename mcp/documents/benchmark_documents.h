#pragma once
// The benchmark documents: which retrieval quality gates the service last
// passed, how to rerun them, and the judged question-answering protocol, as
// metadata only. Nothing here runs a benchmark or reads its files; the paths
// and commands they name belong to the outside harness.
// Each builder takes no input, never fails and returns a fresh constant
// document (see document_builder.h).

#include "base/json.h"

namespace qv {

// The judged-QA contract: served by quorvalent://benchmarks/judged-qa-contract
// and quorvalent_benchmark_judged_qa_contract.
json::Value benchmark_judged_qa_contract_payload();

// A compact pointer to the judged-QA contract, carried under
// `judged_qa_contract` by the gates and scorecard documents.
json::Value benchmark_judged_qa_contract_discovery_payload();

// Every surface through which the current gates are reached; carried under
// `discovery_surfaces` by both gates documents.
json::Value benchmark_current_gates_discovery_surfaces_payload();

// What rerunning the two accepted retrieval gates needs; carried under
// `reproducibility_contract` by the current gates document.
json::Value benchmark_current_gates_reproducibility_payload();

// The current benchmark gates: served by quorvalent://benchmarks/current-gates
// and quorvalent_benchmark_current_gates.
json::Value benchmark_current_gates_resource();

// The compact gates pointer that the status documents carry under
// `benchmark_gates`.
json::Value benchmark_current_gates_discovery_payload();

// Where the full reproducibility contract lives; carried under
// `benchmark_reproducibility_contract_discovery` by the private scorecard
// discovery and the production readiness document.
json::Value benchmark_reproducibility_contract_discovery_payload();

// The private scorecard workflow's surfaces; carried by the status documents
// under `private_scorecard`.
json::Value private_scorecard_discovery_payload();

}  // namespace qv
