#pragma once
// The initiator's sealed peer-RPC query: a signed, ChaCha20-Poly1305 request
// envelope over an established transport session. Stateless: the session is
// only read, nothing is recorded.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_peer_rpc_request_envelope. Requires user_approved=true and
// an active finalized initiator session with the peer whose budget and
// ceiling cover the query. Refuses a query whose ciphertext would be longer
// than a receiving device accepts (kMaxRequestCiphertextHexChars, see
// sealed_envelope.h).
Result<json::Value, std::string> mesh_peer_rpc_request_envelope_payload(const std::filesystem::path& store_dir,
                                                                       const json::Value& arguments);

}  // namespace qv
