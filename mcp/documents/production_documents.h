#pragma once
// The production and enterprise readiness documents: how far the system
// stands from general availability, area by area, and what a controlled pilot
// may do meanwhile. Metadata only; every value is a literal of the document.
// Each builder takes no input, never fails and returns a fresh constant
// document (see document_builder.h). The larger ones carry the smaller whole:
// production readiness > enterprise readiness > enterprise operations > the
// four enterprise sub-contracts.

#include "base/json.h"

namespace qv {

// The production smoke contract: served by
// quorvalent://production/smoke-contract and
// quorvalent_production_smoke_contract.
json::Value production_smoke_contract_payload();

// The six-key summary of the smoke contract's surfaces; carried under
// `production_smoke_contract_discovery`.
json::Value production_smoke_contract_capability_payload();

// The enterprise sub-contracts, each served by
// quorvalent://production/enterprise-<area>-contract and
// quorvalent_enterprise_<area>_contract.
json::Value enterprise_identity_access_contract_payload();
json::Value enterprise_audit_retention_contract_payload();
json::Value enterprise_observability_slo_contract_payload();
json::Value enterprise_incident_change_contract_payload();

// Served by quorvalent://production/enterprise-operations-contract and
// quorvalent_enterprise_operations_contract.
json::Value enterprise_operations_contract_payload();

// Served by quorvalent://production/enterprise-readiness-contract and
// quorvalent_enterprise_readiness_contract.
json::Value enterprise_readiness_contract_payload();

// Served by quorvalent://production/readiness and
// quorvalent_production_readiness; the status documents carry it under
// `production_readiness`.
json::Value production_readiness_payload();

}  // namespace qv
