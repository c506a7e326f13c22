#pragma once
// The peer-RPC handshake, one tool per step: the initiator's signed
// preflight, the receiver's check of it, the initiator's signed session
// plan, then the X25519 offer (initiator), response (responder) and
// finalisation (initiator) that leave both devices holding one transport
// session. Only the last three write state (offers and sessions files, under
// the store lock) and need user_approved=true. Malformed input fails with
// one text; what a user or peer can cause in well-formed input is reported
// as reason codes in a fixed order.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

Result<json::Value, std::string> mesh_peer_rpc_preflight_payload(const std::filesystem::path& store_dir,
                                                                const json::Value& arguments);
Result<json::Value, std::string> mesh_peer_rpc_preflight_verify_payload(const std::filesystem::path& store_dir,
                                                                       const json::Value& arguments);
Result<json::Value, std::string> mesh_transport_session_plan_payload(const std::filesystem::path& store_dir,
                                                                    const json::Value& arguments);
Result<json::Value, std::string> mesh_transport_session_offer_payload(const std::filesystem::path& store_dir,
                                                                     const json::Value& arguments);
Result<json::Value, std::string> mesh_transport_session_response_payload(const std::filesystem::path& store_dir,
                                                                        const json::Value& arguments);
Result<json::Value, std::string> mesh_transport_session_finalize_payload(const std::filesystem::path& store_dir,
                                                                        const json::Value& arguments);

}  // namespace qv
