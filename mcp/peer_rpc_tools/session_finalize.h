#pragma once
// The initiator's finalisation of a transport session: verifies the
// responder's answer against the stored offer, stores the session and
// consumes the offer.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_transport_session_finalize. Requires user_approved=true.
// Both files are read under the store lock before either is written; a
// refused response fails with "transport_session_response rejected: " and
// its reason codes in a fixed order, and nothing is written.
Result<json::Value, std::string> mesh_transport_session_finalize_payload(const std::filesystem::path& store_dir,
                                                                        const json::Value& arguments);

}  // namespace qv
