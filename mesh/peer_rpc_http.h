#pragma once
// The one network operation of the program: an HTTP/1.1 POST of a queued
// outbox entry's stored arguments (an already-encrypted envelope) to the
// peer's plain-HTTP route, on a fresh connection, read until the peer closes
// it. Also the origin check every peer endpoint passes before a route is
// planned.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mesh/peer_rpc_queue.h"

namespace qv::mesh {

// Largest reply body accepted; a longer reply is a failed post.
inline constexpr std::size_t kPeerRpcReplyBodyCap = 4u << 20;

// True for "host" or "host:port" where host is an ASCII name (letters,
// digits, '-', '.', '_'), an IPv4 literal or a bracketed IPv6 literal, and
// port is 1..65535 in decimal. White space, control and non-ASCII characters
// never pass: the authority reaches a header line and the resolver.
bool valid_peer_rpc_authority(std::string_view authority);

// The origin a peer endpoint names: "http://" + authority, trailing slashes
// dropped. Errors are codes: "unsupported_endpoint_scheme" (not "http://"),
// "endpoint_not_http_origin" (empty, user info, query, fragment, a path, or
// an authority valid_peer_rpc_authority refuses).
Result<std::string, std::string> normalize_peer_rpc_http_origin(std::string_view endpoint);

struct PeerRpcHttpReply {
  std::uint16_t status_code = 0;
  std::string body;
};

// Parses a complete reply: status code from the first line, the body after
// the blank line (both UTF-8). Headers are not consulted.
Result<PeerRpcHttpReply, std::string> parse_mesh_peer_rpc_outbox_http_response(std::string_view reply);

// The request bytes sent for `entry` (headers and body), or the error text of
// the route URL or body. The token is trimmed; a blank one sends no
// authorization line.
struct PeerRpcHttpRequest {
  std::string connect_host;  // without brackets
  std::string connect_port;
  std::string bytes;
};
Result<PeerRpcHttpRequest, std::string> mesh_peer_rpc_outbox_http_request(const MeshPeerRpcOutboxEntry& entry,
                                                                         const std::optional<std::string>& token);

// Posts and returns (status, body) or one error text. The whole exchange
// (resolve, connect, send, receive) shares one deadline of `timeout_ms`
// (at least 1 ms); a slower peer, or a reply body over 4 MiB, is an error.
Result<PeerRpcHttpReply, std::string> send_mesh_peer_rpc_outbox_http_post(const MeshPeerRpcOutboxEntry& entry,
                                                                         const std::optional<std::string>& token,
                                                                         std::uint64_t timeout_ms);

}  // namespace qv::mesh
