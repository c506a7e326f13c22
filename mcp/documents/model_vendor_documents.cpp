/*
 * Returns a fresh copy of the one cached constant document, model_vendor_adapter_contract.
 */
#include "mcp/documents/model_vendor_documents.h"

#include "mcp/documents/document_builder.h"

namespace qv {

json::Value model_vendor_adapter_contract_payload() { return constant_document("model_vendor_adapter_contract"); }

}  // namespace qv
