#pragma once
// The initiator's signed transport session plan, bound to a preflight and a
// session nonce. Writes nothing.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_transport_session_plan. Requires an enrolled, unrevoked
// peer with a pinned key and the signing key the local identity advertises.
Result<json::Value, std::string> mesh_transport_session_plan_payload(const std::filesystem::path& store_dir,
                                                                    const json::Value& arguments);

}  // namespace qv
