/*
 * Keeps in one table which discovery document is built for each of the twelve status keys, and
 * drives both the exported key list and the inserter from it. kStatusDiscoveryBundleKeys is filled
 * index by index from kBundle, so key order and build order match entry for entry.
 */
#include "mcp/documents/status_discovery_bundle.h"

#include "mcp/documents/benchmark_documents.h"
#include "mcp/documents/daemon_documents.h"
#include "mcp/documents/import_replay_documents.h"
#include "mcp/documents/key_custody_documents.h"
#include "mcp/documents/omni_modal_documents.h"
#include "mcp/documents/pairing_documents.h"
#include "mcp/documents/production_documents.h"
#include "mcp/documents/secure_storage_documents.h"

namespace qv {

namespace {

struct BundleEntry {
  std::string_view key;
  // A plain function pointer with no arguments, which lets the table be constexpr.
  json::Value (*build)();
};

constexpr BundleEntry kBundle[kStatusDiscoveryBundleSize] = {
    {"benchmark_gates", benchmark_current_gates_discovery_payload},
    {"production_readiness", production_readiness_payload},
    {"production_smoke", production_smoke_contract_payload},
    {"production_smoke_contract_discovery", production_smoke_contract_capability_payload},
    {"private_scorecard", private_scorecard_discovery_payload},
    {"import_replay_policy_decision", import_replay_policy_decision_discovery_payload},
    {"omni_modal_contract", omni_modal_contract_discovery_payload},
    {"omni_modal_extraction_readiness", omni_modal_extraction_readiness_discovery_payload},
    {"key_custody", key_custody_discovery_payload},
    {"secure_storage_readiness", secure_storage_readiness_discovery_payload},
    {"pairing_manifest", pairing_manifest_discovery_payload},
    {"daemon_worker_retention_sweep", daemon_worker_retention_sweep_discovery_payload},
};

}  // namespace

const std::string_view kStatusDiscoveryBundleKeys[kStatusDiscoveryBundleSize] = {
    kBundle[0].key, kBundle[1].key, kBundle[2].key,  kBundle[3].key,
    kBundle[4].key, kBundle[5].key, kBundle[6].key,  kBundle[7].key,
    kBundle[8].key, kBundle[9].key, kBundle[10].key, kBundle[11].key,
};

void insert_status_discovery_bundle(json::Object& out) {
  for (const BundleEntry& entry : kBundle) {
    // insert_or_assign replaces any entry already under the key. Each call builds all twelve
    // documents again; nothing is reused between calls.
    out.insert_or_assign(std::string(entry.key), entry.build());
  }
}

}  // namespace qv
