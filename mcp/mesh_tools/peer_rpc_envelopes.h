#pragma once
// Sealed peer-RPC queries over an established transport session: the
// initiator's signed, ChaCha20-Poly1305 request envelope. Stateless: the
// session is only read, nothing is recorded.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// The longest `ciphertext_hex` a receiving device accepts in a request
// envelope; sealing refuses anything longer rather than hand out an envelope
// no peer can open.
inline constexpr std::size_t kMaxRequestCiphertextHexChars = 131072;

Result<json::Value, std::string> mesh_peer_rpc_request_envelope_payload(const std::filesystem::path& store_dir,
                                                                       const json::Value& arguments);

}  // namespace qv
