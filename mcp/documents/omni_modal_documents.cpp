/*
 * Serves three constant omni-modal documents and builds the live extraction readiness document. It
 * does so by filling each modality row of a constant template with probes and boundaries taken
 * from the registry. Each probe passes first through state_keyed, which renames status to state.
 * It then passes through scrub_local_adapter_probe, which removes the provider and resolved path
 * and, for a configured adapter that is not available, replaces the reason. A template row naming
 * an unknown modality is a data fault.
 */
#include "mcp/documents/omni_modal_documents.h"

#include <optional>
#include <utility>

#include "core/records/contracts.h"
#include "mcp/documents/document_builder.h"
#include "mcp/frame/embedded_data.h"

namespace qv {

namespace {

constexpr std::string_view kNativeProbeContract = "local_asset_native_embedding_runtime_probe_v1";

// Only a JSON true counts; an absent key, false, or a non-boolean value all give false.
bool is_true(const json::Value* value) { return value != nullptr && value->as_bool() == std::optional<bool>(true); }

// The host's probes name their state `status`; this document's clients read
// it as `state`, so the key is renamed here and the host's other documents
// keep theirs.
json::Value state_keyed(json::Value probe) {
  json::Object* object = probe.as_object();
  if (object == nullptr) return probe;
  auto status = object->find("status");
  // A probe that already has state keeps both keys unchanged, so an existing state is never
  // overwritten.
  if (status != object->end() && object->find("state") == object->end()) {
    json::Value state = std::move(status->second);
    object->erase(status);
    object->emplace("state", std::move(state));
  }
  return probe;
}

json::Array scrubbed(json::Array probes) {
  for (json::Value& probe : probes) probe = scrub_local_adapter_probe(state_keyed(std::move(probe)));
  return probes;
}

}  // namespace

json::Value omni_modal_extraction_readiness_discovery_surfaces_payload() {
  return constant_document("omni_modal_extraction_readiness_discovery_surfaces");
}

json::Value omni_modal_extraction_readiness_discovery_payload() {
  return constant_document("omni_modal_extraction_readiness_discovery");
}

json::Value omni_modal_contract_discovery_payload() { return constant_document("omni_modal_contract_discovery"); }

json::Value scrub_local_adapter_probe(json::Value probe) {
  json::Object* object = probe.as_object();
  if (object == nullptr) return probe;
  const json::Value* contract = probe.find("contract");
  // native only picks the reason text; any other contract string, or a missing or non-string
  // contract, gets the generic reason.
  const bool native = contract != nullptr && contract->is_string() && *contract->as_string() == kNativeProbeContract;
  // missing holds when configured is true and available is anything but true, e.g. configured true
  // with available absent; both flags are read before the erasures below.
  const bool missing = is_true(probe.find("configured")) && !is_true(probe.find("available"));
  object->erase("provider");
  object->erase("resolved_path");
  (*object)["provider_value_returned"] = false;
  (*object)["resolved_path_returned"] = false;
  if (missing) {
    (*object)["reason"] = native ? "configured local native embedding adapter was not found"
                                 : "configured local adapter was not found";
  }
  return probe;
}

json::Value omni_modal_extraction_readiness_for(const LocalAssetAdapterRuntimeRegistry& registry) {
  // The constant part, with each modality row's fixed slots and sidecar
  // candidates; the boundaries and probes are filled in per call.
  json::Value document = constant_document("omni_modal_extraction_readiness");
  // The template is a fresh copy, so filling its rows leaves the cache untouched; each row is
  // expected to hold a string modality key.
  for (json::Value& row : *document["modalities"].as_array()) {
    const std::optional<MemoryAssetModality> modality =
        memory_asset_modality_from_name(*row.find("modality")->as_string());
    if (!modality) data_fault("documents/omni_modal_extraction_readiness.json", "a row names an unknown modality");
    row["adapter_runtime_probes"] = scrubbed(local_asset_adapter_runtime_metadata_for_modality(*modality, registry));
    row["native_embedding_runtime_probes"] =
        scrubbed(local_asset_native_embedding_runtime_metadata_for_modality(*modality, registry));
    row["adapter_boundaries"] = local_asset_adapter_boundary_metadata_for_modality(*modality);
  }
  return document;
}

json::Value omni_modal_extraction_readiness_payload() {
  return omni_modal_extraction_readiness_for(LocalAssetAdapterRuntimeRegistry::from_env());
}

}  // namespace qv
