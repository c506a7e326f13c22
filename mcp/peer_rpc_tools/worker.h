#pragma once
// The peer-RPC worker: the plan of ready and waiting handoffs with the next
// wake, and the bounded pass that dispatches through the outbox dispatch
// step. Only local metadata is read; no payload is ever returned.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_peer_rpc_worker_plan: ready and waiting handoffs, the
// recommended actions and the next wake. Read-only.
Result<json::Value, std::string> mesh_peer_rpc_worker_plan_payload(const std::filesystem::path& store_dir,
                                                                  const json::Value& arguments);

// quorvalent_mesh_peer_rpc_worker_run_once: requires user_approved=true;
// dispatches at most 25 due handoffs through the dispatch step, optionally
// sweeps, and reports the outbox and the plan after the pass.
Result<json::Value, std::string> mesh_peer_rpc_worker_run_once_payload(const std::filesystem::path& store_dir,
                                                                      const json::Value& arguments);

}  // namespace qv
