#pragma once
// The retention of the two peer-RPC queue files: the plan of what a sweep
// would remove and the sweep itself. Only local metadata is read or
// removed; active, unexpired outbox handoffs are always kept.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

namespace mesh_tools {

// The resource that documents the retention sweep.
inline constexpr const char* kSweepResource = "quorvalent://mesh/worker-retention-sweep";

struct RetentionSettings {
  std::uint64_t window_ms = 604800000;
  std::uint64_t max_outbox = 500;
  std::uint64_t max_inbox = 500;
};

// `retention_window_ms` (60000 to 31536000000, else an error), and
// `max_outbox_entries` and `max_inbox_receipts` clamped to 1..5000; each
// absent one keeps its default.
Result<RetentionSettings, std::string> retention_settings(const json::Value& arguments);

}  // namespace mesh_tools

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

}  // namespace qv
