#pragma once
// The contract for answering from local memory with any model vendor's
// client: one bounded context pack, unchanged retrieval, recorded invariants.
// A constant document (see document_builder.h).

#include "base/json.h"

namespace qv {

// Served by quorvalent://agent-memory/model-vendor-adapter-contract and
// quorvalent_model_vendor_adapter_contract.
json::Value model_vendor_adapter_contract_payload();

}  // namespace qv
