#pragma once
// The two read-only views of the peer-RPC outbox: its status and its
// delivery receipts. Neither returns a queued payload.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_peer_rpc_outbox_status: counters and every entry's view.
Result<json::Value, std::string> mesh_peer_rpc_outbox_status_payload(const std::filesystem::path& store_dir);

// quorvalent_mesh_peer_rpc_outbox_receipts: filtered delivery receipts,
// newest first, capped.
Result<json::Value, std::string> mesh_peer_rpc_outbox_receipts_payload(const std::filesystem::path& store_dir,
                                                                      const json::Value& arguments);

}  // namespace qv
