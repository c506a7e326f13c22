/*
 * Each builder returns a fresh copy of the cached constant document named by its data-file stem.
 * The manifest gets its surfaces block from its own data, not from the other builder.
 */
#include "mcp/documents/daemon_documents.h"

#include "mcp/documents/document_builder.h"

namespace qv {

json::Value daemon_worker_retention_sweep_discovery_payload() {
  return constant_document("daemon_worker_retention_sweep_discovery");
}

json::Value daemon_loop_discovery_surfaces_payload() { return constant_document("daemon_loop_discovery_surfaces"); }

json::Value mesh_peer_rpc_daemon_loop_manifest_payload() {
  return constant_document("mesh_peer_rpc_daemon_loop_manifest");
}

}  // namespace qv
