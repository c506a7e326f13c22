#pragma once
// Recording and rendering the inbox receipts: one metadata receipt per
// envelope executed or opened here, replaced when the same envelope is
// processed again, at most 500 kept. A receipt never holds a payload.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "mesh/peer_rpc_queue.h"

namespace qv::mesh {

// The receipt's public view (32 keys, no payload).
json::Value mesh_peer_rpc_inbox_receipt_public_payload(const MeshPeerRpcInboxReceipt& receipt);

// The text whose hash is the view's `receipt_hash`.
std::string mesh_peer_rpc_inbox_receipt_hash_text(const MeshPeerRpcInboxReceipt& receipt);

// Assigns an id when empty, replaces the receipt of the same envelope, keeps
// the newest 500 and saves; returns the view of the new receipt. Holds the
// store lock from the load to the save.
Result<json::Value, std::string> record_mesh_peer_rpc_inbox_receipt(const std::filesystem::path& store_dir,
                                                                    MeshPeerRpcInboxReceipt receipt);

}  // namespace qv::mesh
