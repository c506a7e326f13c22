#pragma once
// The responder's execution of a sealed peer-RPC request.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_peer_rpc_request_execute. Requires user_approved=true;
// verifies and decrypts a request envelope, runs one bounded local search,
// seals the response envelope and records a receipt.
Result<json::Value, std::string> mesh_peer_rpc_request_execute_payload(const std::filesystem::path& store_dir,
                                                                      const json::Value& arguments);

}  // namespace qv
