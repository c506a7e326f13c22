/*
 * Each builder returns constant_document for its own document name and adds nothing, so every call
 * yields a new copy, and any nesting between these documents comes from the documents themselves.
 */
#include "mcp/documents/production_documents.h"

#include "mcp/documents/document_builder.h"

namespace qv {

json::Value production_smoke_contract_payload() { return constant_document("production_smoke_contract"); }

json::Value production_smoke_contract_capability_payload() {
  return constant_document("production_smoke_contract_capability");
}

json::Value enterprise_identity_access_contract_payload() {
  return constant_document("enterprise_identity_access_contract");
}

json::Value enterprise_audit_retention_contract_payload() {
  return constant_document("enterprise_audit_retention_contract");
}

json::Value enterprise_observability_slo_contract_payload() {
  return constant_document("enterprise_observability_slo_contract");
}

json::Value enterprise_incident_change_contract_payload() {
  return constant_document("enterprise_incident_change_contract");
}

json::Value enterprise_operations_contract_payload() { return constant_document("enterprise_operations_contract"); }

json::Value enterprise_readiness_contract_payload() { return constant_document("enterprise_readiness_contract"); }

// The status discovery bundle embeds this document under production_readiness.
json::Value production_readiness_payload() { return constant_document("production_readiness"); }

}  // namespace qv
