#pragma once
// The three read-only walks over the tunnel graph: traverse, follow and graph
// statistics. Each opens the drawer store (to check its start, or to list the
// drawers), loads the tunnels once, builds one adjacency index over them and
// writes nothing. A tunnel document that cannot be read or parsed fails them
// with its load error.
//
// Where the tunnels of a result hold one whose time does not fit in 64 bits,
// `tunnels` is null while the counts stand.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_traverse: breadth-first from the drawer `start_id` up to
// `depth` (1) tunnels away and `limit` (100) distinct tunnels. Errors, in
// order: "missing string field: start_id"; "unsupported graph direction:
// <text>"; the store's error text; "record not found for start_id: <id>";
// the load error of the tunnels.
Result<json::Value, std::string> traverse_payload(const std::filesystem::path& store_dir,
                                                  const json::Value& arguments);

// quorvalent_follow_tunnels: one reproducible path of at most `steps` (3)
// steps from the drawer `start_id`. Errors as for traverse.
Result<json::Value, std::string> follow_tunnels_payload(const std::filesystem::path& store_dir,
                                                        const json::Value& arguments);

// quorvalent_graph_stats: drawers, tunnels, linked and isolated drawers and
// connected components. Errors: the store's error text, the load error of
// the tunnels.
Result<json::Value, std::string> graph_stats_payload(const std::filesystem::path& store_dir);

}  // namespace qv
