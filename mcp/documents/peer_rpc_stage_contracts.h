#pragma once
// The peer-RPC stage contracts of the handshake and the envelope road:
// preflight, transport session, envelope and request envelope. Each is the
// stage-contract frame (the fixed keys every stage contract shares, the
// blocks that point to sibling contracts and the pointers to working tools),
// built here once, around the stage's own keys, kept as data in
// mcp/data/documents/<name>_stage_keys.json. Every builder takes no input,
// never fails and returns a fresh constant document; reading a contract does
// none of the stage's work.

#include "base/json.h"

namespace qv {

// Served by quorvalent://mesh/peer-rpc-preflight-contract and
// quorvalent_mesh_peer_rpc_preflight_contract (81 keys).
json::Value mesh_peer_rpc_preflight_contract_payload();

// Served by quorvalent://mesh/transport-session-contract and
// quorvalent_mesh_transport_session_contract (138 keys).
json::Value mesh_transport_session_contract_payload();

// Served by quorvalent://mesh/peer-rpc-envelope-contract and
// quorvalent_mesh_peer_rpc_envelope_contract (143 keys).
json::Value mesh_peer_rpc_envelope_contract_payload();

// Served by quorvalent://mesh/peer-rpc-request-envelope-contract and
// quorvalent_mesh_peer_rpc_request_envelope_contract (77 keys).
json::Value mesh_peer_rpc_request_envelope_contract_payload();

}  // namespace qv
