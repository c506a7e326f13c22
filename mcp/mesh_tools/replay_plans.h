#pragma once
// The two read-only planners that judge what another device sent back
// before anything would be imported or replayed here: remote search results
// and encrypted operation bundles. They read the peer registry only, write
// nothing, and always answer that nothing can be imported or applied now.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_remote_result_import_plan.
Result<json::Value, std::string> mesh_remote_result_import_plan_payload(const std::filesystem::path& store_dir,
                                                                       const json::Value& arguments);

// quorvalent_mesh_operation_replay_plan. Verifies an optional Ed25519
// signature of the bundle's canonical replay text under the pinned key of
// the source peer.
Result<json::Value, std::string> mesh_operation_replay_plan_payload(const std::filesystem::path& store_dir,
                                                                   const json::Value& arguments);

}  // namespace qv
