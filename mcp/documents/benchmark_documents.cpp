/*
 * Each benchmark builder here is a one-line lookup of the constant document named by its data-file
 * stem, so every call returns a fresh copy of data assembled once per process. The documents these
 * builders carry inside one another come from the data files, not from calls between the builders.
 */
#include "mcp/documents/benchmark_documents.h"

#include "mcp/documents/document_builder.h"

namespace qv {

json::Value benchmark_judged_qa_contract_payload() { return constant_document("benchmark_judged_qa_contract"); }

json::Value benchmark_judged_qa_contract_discovery_payload() {
  return constant_document("benchmark_judged_qa_contract_discovery");
}

json::Value benchmark_current_gates_discovery_surfaces_payload() {
  return constant_document("benchmark_current_gates_discovery_surfaces");
}

json::Value benchmark_current_gates_reproducibility_payload() {
  return constant_document("benchmark_current_gates_reproducibility");
}

// This one is named _resource rather than _payload, but it is built the same way, from the data
// file stem benchmark_current_gates.
json::Value benchmark_current_gates_resource() { return constant_document("benchmark_current_gates"); }

json::Value benchmark_current_gates_discovery_payload() {
  return constant_document("benchmark_current_gates_discovery");
}

json::Value benchmark_reproducibility_contract_discovery_payload() {
  return constant_document("benchmark_reproducibility_contract_discovery");
}

json::Value private_scorecard_discovery_payload() { return constant_document("private_scorecard_discovery"); }

}  // namespace qv
