#pragma once
// The peer-RPC outbox tools: the route plan that gates every handoff, the
// enqueue of an already-encrypted envelope, the dispatch pass that posts one
// due entry to its peer, and the two read-only views (status and delivery
// receipts). None of them decrypts anything or returns a queued payload.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_peer_rpc_route_plan. Read-only; everything about the peer
// (unknown, revoked, key, fingerprint, endpoint) is a blocked reason, only
// malformed arguments and an unreadable peer file are errors.
Result<json::Value, std::string> mesh_peer_rpc_route_plan_payload(const std::filesystem::path& store_dir,
                                                                 const json::Value& arguments);

// quorvalent_mesh_peer_rpc_outbox_enqueue. Requires user_approved=true;
// appends one "queued" entry unless the same envelope is already queued and
// live (then the duplicate result, nothing written).
Result<json::Value, std::string> mesh_peer_rpc_outbox_enqueue_payload(const std::filesystem::path& store_dir,
                                                                     const json::Value& arguments);

// quorvalent_mesh_peer_rpc_outbox_dispatch_once. Requires
// user_approved=true; expires stale entries, posts at most one due entry and
// records the outcome, holding the store lock for the whole pass.
Result<json::Value, std::string> mesh_peer_rpc_outbox_dispatch_once_payload(const std::filesystem::path& store_dir,
                                                                           const json::Value& arguments);

// quorvalent_mesh_peer_rpc_outbox_status: counters and every entry's view.
Result<json::Value, std::string> mesh_peer_rpc_outbox_status_payload(const std::filesystem::path& store_dir);

// quorvalent_mesh_peer_rpc_outbox_receipts: filtered delivery receipts,
// newest first, capped.
Result<json::Value, std::string> mesh_peer_rpc_outbox_receipts_payload(const std::filesystem::path& store_dir,
                                                                      const json::Value& arguments);

}  // namespace qv
