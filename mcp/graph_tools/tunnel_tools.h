#pragma once
// The tunnel tools: create, list, find and delete tunnels in `tunnels.json`.
// Creating checks both ends in the drawer store; nothing else opens it. Create and delete
// hold the store lock from their load of the tunnels to their save. A tunnel
// document that cannot be read or parsed fails every tool with its load
// error and is never overwritten.
//
// A tunnel whose time does not fit in 64 bits has no JSON form: a single
// tunnel shows as null, a list of tunnels as a null list while its counts
// stand.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_create_tunnel: stores the tunnel from_id -> to_id with
// `relation` ("related_to" unless a string is given) at `created_at_unix_ms`
// (or now), unless the same triple is stored: then `created` false with the
// stored tunnel, and nothing is written. Errors, in order: "missing string
// field: from_id" / "to_id"; "quorvalent_create_tunnel requires distinct
// from_id and to_id"; the store's error text; "record not found for from_id:
// <id>" / "to_id"; load and save errors.
Result<json::Value, std::string> create_tunnel_payload(const std::filesystem::path& store_dir,
                                                       const json::Value& arguments);

// quorvalent_list_tunnels: the tunnels matching every string filter among
// from_id, to_id, node_id (either end) and relation, in tunnel order, at most
// `limit` (no limit when absent).
Result<json::Value, std::string> list_tunnels_payload(const std::filesystem::path& store_dir,
                                                      const json::Value& arguments);

// quorvalent_find_tunnels: the outbound and inbound tunnels of `node_id`
// (else `id`), each list cut to `limit`. Error: "quorvalent_find_tunnels
// requires node_id".
Result<json::Value, std::string> find_tunnels_payload(const std::filesystem::path& store_dir,
                                                      const json::Value& arguments);

// quorvalent_delete_tunnel: removes the first tunnel (in tunnel order) whose
// id is `id`. Errors: "missing string field: id", "tunnel not found: <id>"
// (nothing written), load and save errors.
Result<json::Value, std::string> delete_tunnel_payload(const std::filesystem::path& store_dir,
                                                       const json::Value& arguments);

}  // namespace qv
