#pragma once
// The receiver's check of a peer-RPC preflight: verifies the sender's
// signature under its pinned key and weighs the preflight against this
// device and the caller's expectations and budget. Writes nothing.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_peer_rpc_preflight_verify. A malformed preflight or
// argument fails with one text; what a user or peer can cause in a
// well-formed one is answered as blocked reason codes in a fixed order.
Result<json::Value, std::string> mesh_peer_rpc_preflight_verify_payload(const std::filesystem::path& store_dir,
                                                                       const json::Value& arguments);

}  // namespace qv
