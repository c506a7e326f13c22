#pragma once
// The daemon discovery documents: how the receipt-retention sweep fits into
// one bounded worker pass, and where every surface around the peer-RPC daemon
// loop lies. Both are constant (see document_builder.h); no builder fails.

#include "base/json.h"

namespace qv {

// Served by the resource quorvalent://mesh/worker-retention-sweep only (52
// keys); the status documents carry it under `daemon_worker_retention_sweep`.
json::Value daemon_worker_retention_sweep_discovery_payload();

// The daemon-loop discovery surfaces (167 keys); carried under
// `discovery_surfaces` by the daemon-loop manifest and by nothing else.
json::Value daemon_loop_discovery_surfaces_payload();

// The daemon-loop manifest: which peer-RPC surfaces a companion daemon calls
// in which order, how each behaves, and the transport and response
// guarantees; carries the discovery surfaces whole. Served by the tool
// quorvalent_mesh_peer_rpc_daemon_loop_manifest and the resource
// quorvalent://mesh/daemon-loop.
json::Value mesh_peer_rpc_daemon_loop_manifest_payload();

}  // namespace qv
