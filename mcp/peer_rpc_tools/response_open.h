#pragma once
// The requester's opening of a sealed peer-RPC response.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_peer_rpc_response_open. Requires user_approved=true;
// verifies and decrypts a response envelope, shows its evidence within the
// caller's budget and records a receipt.
Result<json::Value, std::string> mesh_peer_rpc_response_open_payload(const std::filesystem::path& store_dir,
                                                                    const json::Value& arguments);

}  // namespace qv
