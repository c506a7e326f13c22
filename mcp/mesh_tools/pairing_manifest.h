#pragma once
// The pairing manifest: one document telling an agent or an operator how to
// set up trusted devices around this store — how the companion daemon is
// installed and reached, which environment variables configure identity and
// mesh, the local key and mesh state as the mesh status reports it now, which
// mesh features exist, and the pairing discovery surfaces.

#include <filesystem>

#include "base/json.h"

namespace qv {

// quorvalent_mesh_pairing_manifest (16 members). The live members are copied
// unchanged from the mesh status and the device list of `store_dir`, null
// where a member is missing; the rest is constant. Reads no environment
// variable itself (so the install block always names the default loopback
// endpoint), writes nothing of its own beyond what the identity read may
// create, and never fails.
json::Value mesh_pairing_manifest_payload(const std::filesystem::path& store_dir);

}  // namespace qv
