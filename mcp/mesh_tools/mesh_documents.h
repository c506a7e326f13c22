#pragma once
// The live mesh documents: the mesh status, the sync status built on it, the
// device list, the query plan and the mesh policy. Each is built afresh on
// every call from the store status, the device identity, the peer registry
// and the environment, embeds the status discovery bundle where it carries
// one, and never fails: a store that does not open or an unreadable registry
// is folded into the document.

#include <filesystem>

#include "base/json.h"

namespace qv {

// quorvalent_mesh_status and quorvalent://mesh/status (21 members). Reading
// the device identity may create or rewrite its files; nothing else is
// written and no connection is opened.
json::Value mesh_status_payload(const std::filesystem::path& store_dir);

// quorvalent_sync_status: the mesh status reshaped around the local-first
// sync posture (nothing synchronises).
json::Value sync_status_payload(const std::filesystem::path& store_dir);

// quorvalent_mesh_list_devices: the local device row, then one row per known
// peer device (active enrolled peers, then configured ones).
json::Value mesh_list_devices_payload(const std::filesystem::path& store_dir);

// quorvalent_mesh_query_plan: one route per device for `query` (only its
// SHA-256 is returned) with `limit` clamped to 1..50 (default 5).
json::Value mesh_query_plan_payload(const std::filesystem::path& store_dir, const json::Value& arguments);

// quorvalent_mesh_policy: the fixed local-first rules, the implemented flags
// and the routing policy with the live mesh values.
json::Value mesh_policy_payload(const std::filesystem::path& store_dir);

}  // namespace qv
