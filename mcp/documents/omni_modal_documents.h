#pragma once
// The omni-modal documents: where the omni-modal memory contract lives, which
// surfaces give a static discovery, and the live extraction readiness probe.
// The first three are constant documents (see document_builder.h); the
// extraction readiness document is built afresh from the environment on every
// call.

#include "base/json.h"
#include "core/host/assets.h"

namespace qv {

// The surfaces of the omni-modal discovery and of the full probe; carried
// under `discovery_surfaces` by the extraction-readiness discovery and the
// live document.
json::Value omni_modal_extraction_readiness_discovery_surfaces_payload();

// When to run the full probe and what it reads; carried under
// `extraction_readiness` by the omni-modal discovery and by the status
// documents.
json::Value omni_modal_extraction_readiness_discovery_payload();

// Served by quorvalent://omni-modal/discovery and
// quorvalent_omni_modal_discovery; the status documents carry it under
// `omni_modal_contract`.
json::Value omni_modal_contract_discovery_payload();

// The live extraction readiness of the six modalities: served by
// quorvalent://omni-modal/extraction-readiness and
// quorvalent_omni_modal_extraction_readiness. Reads the environment once,
// asks the file system whether configured adapters exist, starts and opens
// nothing, never fails. No configured adapter's name or path appears in it.
json::Value omni_modal_extraction_readiness_payload();

// The same over a given registry.
json::Value omni_modal_extraction_readiness_for(const LocalAssetAdapterRuntimeRegistry& registry);

// A probe with its provider value and resolved path taken out:
// `provider` and `resolved_path` removed, `provider_value_returned` and
// `resolved_path_returned` false, and the reason of a configured adapter that
// was not found replaced by one that does not name it. A value that is not an
// object comes back unchanged.
json::Value scrub_local_adapter_probe(json::Value probe);

}  // namespace qv
