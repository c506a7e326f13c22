#pragma once
// The initiator's signed X25519 key-agreement offer for a planned transport
// session. Its ephemeral private key is kept in the offers file for the
// finalisation and never returned.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_transport_session_offer. Requires user_approved=true;
// stores the offer under the store lock (dropping expired ones) before
// answering.
Result<json::Value, std::string> mesh_transport_session_offer_payload(const std::filesystem::path& store_dir,
                                                                     const json::Value& arguments);

}  // namespace qv
