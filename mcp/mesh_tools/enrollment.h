#pragma once
// Enrolment and revocation of peer devices in the local registry, by hand.
// Neither contacts the peer, deletes memory or copies anything.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_device_enroll: adds the peer `device_id` (or refreshes the
// registered one) as "enrolled_not_connected", pinning `public_key` (64 hex
// digits of a valid, not small-order Ed25519 key, stored lower-case).
// Requires `user_approved` true; refuses the local device's own id; checks
// an `expected_public_key_fingerprint` against the key's fingerprint.
Result<json::Value, std::string> mesh_device_enroll_payload(const std::filesystem::path& store_dir,
                                                           const json::Value& arguments);

// quorvalent_mesh_device_revoke: marks the registered peer `device_id`
// revoked with `reason` (default "unspecified"); fails for an unknown peer.
Result<json::Value, std::string> mesh_device_revoke_payload(const std::filesystem::path& store_dir,
                                                           const json::Value& arguments);

}  // namespace qv
