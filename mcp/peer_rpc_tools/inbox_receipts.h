#pragma once
// The read-only view of the peer-RPC inbox receipts: what this device
// executed and opened, as local metadata only; no payload is returned.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_peer_rpc_inbox_receipts: filtered receipts, newest first.
Result<json::Value, std::string> mesh_peer_rpc_inbox_receipts_payload(const std::filesystem::path& store_dir,
                                                                     const json::Value& arguments);

}  // namespace qv
