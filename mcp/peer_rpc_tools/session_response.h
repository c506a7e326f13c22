#pragma once
// The responder's answer to a transport session offer: verifies the offer,
// completes the X25519 agreement, stores its side of the session and signs
// the response.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_transport_session_response. Requires user_approved=true.
// A malformed offer or argument fails with one text; a well-formed offer
// this device must refuse fails with "transport_session_offer rejected: "
// and its reason codes in a fixed order, and nothing is written.
Result<json::Value, std::string> mesh_transport_session_response_payload(const std::filesystem::path& store_dir,
                                                                        const json::Value& arguments);

}  // namespace qv
