#pragma once
// The peer-RPC inbox receipts view, the retention plan and sweep of the two
// queue files, and the worker plan and pass over the outbox. Only local
// metadata is read or removed; no payload is ever returned.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_peer_rpc_inbox_receipts: filtered receipts, newest first.
Result<json::Value, std::string> mesh_peer_rpc_inbox_receipts_payload(const std::filesystem::path& store_dir,
                                                                     const json::Value& arguments);

// quorvalent_mesh_peer_rpc_receipt_retention_plan: what a sweep with the
// same settings would remove. Read-only.
Result<json::Value, std::string> mesh_peer_rpc_receipt_retention_plan_payload(const std::filesystem::path& store_dir,
                                                                             const json::Value& arguments);

// quorvalent_mesh_peer_rpc_receipt_retention_sweep: requires
// user_approved=true; removes the selected outbox entries and receipts
// (nothing in a dry run). Both files are read and decoded before either is
// written.
Result<json::Value, std::string> mesh_peer_rpc_receipt_retention_sweep_payload(const std::filesystem::path& store_dir,
                                                                              const json::Value& arguments);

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
