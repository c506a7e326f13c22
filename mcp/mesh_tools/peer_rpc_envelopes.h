#pragma once
// Sealed peer-RPC queries over an established transport session: the
// initiator's signed, ChaCha20-Poly1305 request envelope (stateless: the
// session is only read, nothing is recorded), the responder's execution of
// it and the initiator's opening of the response.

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

// The responder's tool: verifies and decrypts a request envelope, runs one
// bounded local search, seals the response envelope and records a receipt.
Result<json::Value, std::string> mesh_peer_rpc_request_execute_payload(const std::filesystem::path& store_dir,
                                                                      const json::Value& arguments);

// The requester's tool: verifies and decrypts a response envelope, shows its
// evidence within the caller's budget and records a receipt.
Result<json::Value, std::string> mesh_peer_rpc_response_open_payload(const std::filesystem::path& store_dir,
                                                                    const json::Value& arguments);

}  // namespace qv
