#pragma once
// Where the live key-custody status of this device is read, and what the
// discovery of it does not carry. Both documents are constant (see
// document_builder.h) and served by no resource or tool of their own: the
// resource quorvalent://mesh/key-custody and the tool quorvalent_mesh_key_status
// that they name serve the live key status instead.

#include "base/json.h"

namespace qv {

// The key-custody surfaces block (33 keys); carried under
// `discovery_surfaces` by the key-custody discovery and by the key status.
json::Value key_custody_discovery_surfaces_payload();

// The key-custody discovery (38 keys), the surfaces block included; the
// status documents carry it under `key_custody`.
json::Value key_custody_discovery_payload();

}  // namespace qv
