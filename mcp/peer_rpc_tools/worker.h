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
// sweeps, and reports the outbox and the plan after the pass. Before any
// post an error of any step fails the call. Once a dispatch has posted the
// call answers what the peers sent, whatever fails later: a dispatch that
// fails ends the dispatching (`worker.dispatch_stopped_error`), and a sweep,
// outbox status or plan that fails leaves `retention_sweep` the placeholder
// of a sweep not run, `outbox`, or `plan_after` and `scheduler_after`, null,
// with its error's text in `worker.retention_sweep_error`,
// `worker.outbox_status_error` or `worker.plan_after_error`.
Result<json::Value, std::string> mesh_peer_rpc_worker_run_once_payload(const std::filesystem::path& store_dir,
                                                                      const json::Value& arguments);

}  // namespace qv
