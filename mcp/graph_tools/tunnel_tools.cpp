/*
 * Implements the four tunnel tools over the tunnel side document. Create and delete make their
 * change inside update_side_document, whose callback edits the loaded snapshot's items in place
 * and returns the JSON result along with whether to save. List and find only load the tunnels and
 * filter them. Only create opens the drawer store, to check both ends before the side-document
 * path is taken.
 */
#include "mcp/graph_tools/tunnel_tools.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "core/store/durable.h"
#include "core/store/side_document.h"
#include "mcp/frame.h"
#include "mcp/graph_tools/tunnels.h"
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

Result<json::Value, std::string> create_tunnel_payload(const std::filesystem::path& store_dir,
                                                       const json::Value& arguments) {
  auto from_id = required_string(arguments, "from_id");
  if (!from_id) return err(std::move(from_id).error());
  auto to_id = required_string(arguments, "to_id");
  if (!to_id) return err(std::move(to_id).error());
  // Checked before the store is opened, so a self-link is refused even when the store is missing
  // or broken.
  if (*from_id == *to_id) return err(std::string("quorvalent_create_tunnel requires distinct from_id and to_id"));
  const std::string_view relation = optional_string(arguments, "relation").value_or(kDefaultTunnelRelation);
  const auto given_at = optional_usize(arguments, "created_at_unix_ms");
  const u128 created_at = given_at ? static_cast<u128>(*given_at) : unix_ms_now();

  // A missing store directory is answered before any open, with the same text as a missing
  // from_id.
  if (store_directory_absent(store_dir)) return err("record not found for from_id: " + std::string(*from_id));
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  // from_id is checked first, so when both drawers are missing the error names from_id.
  if (store->get(*from_id) == nullptr) return err("record not found for from_id: " + std::string(*from_id));
  if (store->get(*to_id) == nullptr) return err("record not found for to_id: " + std::string(*to_id));

  using Change = Result<SideDocumentChange<json::Value>, std::string>;
  return update_side_document(store_dir, tunnels_format(), [&](TunnelsSnapshot& snapshot) -> Change {
    // The triple decides, not the id: a hand-edited id still counts.
    for (const TunnelRecord& stored : snapshot.items) {
      // A stored match returns the existing record, with false as the second field so the document
      // is left unwritten. For example, creating a -> b "related_to" twice yields created true,
      // then created false with the same id.
      if (stored.from_id == *from_id && stored.to_id == *to_id && stored.relation == relation) {
        return SideDocumentChange<json::Value>{
            json::Object{{"created", false}, {"tunnel", tunnel_value_or_null(stored)}}, false};
      }
    }
    TunnelRecord tunnel;
    tunnel.id = stable_tunnel_id(*from_id, *to_id, relation);
    tunnel.from_id = std::string(*from_id);
    tunnel.to_id = std::string(*to_id);
    tunnel.relation = std::string(relation);
    tunnel.created_at_unix_ms = created_at;
    // The result is built before the record is moved into the snapshot, because the moved-from
    // local would no longer hold its texts.
    json::Value shown = tunnel_value_or_null(tunnel);
    // Appended at the end; the format's sort puts it into tunnel order before saving, so no
    // insertion point is searched for.
    snapshot.items.push_back(std::move(tunnel));
    return SideDocumentChange<json::Value>{json::Object{{"created", true}, {"tunnel", std::move(shown)}}};
  });
}

Result<json::Value, std::string> list_tunnels_payload(const std::filesystem::path& store_dir,
                                                      const json::Value& arguments) {
  const auto from_id = optional_string(arguments, "from_id");
  const auto to_id = optional_string(arguments, "to_id");
  const auto node_id = optional_string(arguments, "node_id");
  const auto relation = optional_string(arguments, "relation");
  const auto limit = optional_usize(arguments, "limit");

  auto tunnels = load_tunnels(store_dir);
  if (!tunnels) return err(std::move(tunnels).error());

  std::vector<const TunnelRecord*> kept;
  for (const TunnelRecord& tunnel : *tunnels) {
    // The limit is checked at the top of each pass, before filtering. A limit of 0 returns count 0
    // without looking at any tunnel, and a limit of 2 stops the scan as soon as two matches are
    // kept.
    if (limit && kept.size() >= *limit) break;
    if (from_id && tunnel.from_id != *from_id) continue;
    if (to_id && tunnel.to_id != *to_id) continue;
    if (node_id && tunnel.from_id != *node_id && tunnel.to_id != *node_id) continue;
    if (relation && tunnel.relation != *relation) continue;
    kept.push_back(&tunnel);
  }
  return json::Value(json::Object{
      {"count", static_cast<uint64_t>(kept.size())},
      {"tunnels", tunnel_list_value(kept)},
  });
}

Result<json::Value, std::string> find_tunnels_payload(const std::filesystem::path& store_dir,
                                                      const json::Value& arguments) {
  auto node = optional_string(arguments, "node_id");
  if (!node) node = optional_string(arguments, "id");
  if (!node) return err(std::string("quorvalent_find_tunnels requires node_id"));
  const auto limit = optional_usize(arguments, "limit");

  auto tunnels = load_tunnels(store_dir);
  if (!tunnels) return err(std::move(tunnels).error());

  // The loaded list is in tunnel order already, so both lists are too.
  std::vector<const TunnelRecord*> outbound;
  std::vector<const TunnelRecord*> inbound;
  // These are two independent tests rather than an else, so a hand-edited tunnel from the node to
  // itself lands in both lists.
  for (const TunnelRecord& tunnel : *tunnels) {
    if (tunnel.from_id == *node) outbound.push_back(&tunnel);
    if (tunnel.to_id == *node) inbound.push_back(&tunnel);
  }
  // Each list is cut on its own: limit 1 with three outbound and two inbound tunnels leaves one of
  // each, and the counts report the cut sizes.
  if (limit) {
    if (outbound.size() > *limit) outbound.resize(static_cast<size_t>(*limit));
    if (inbound.size() > *limit) inbound.resize(static_cast<size_t>(*limit));
  }
  return json::Value(json::Object{
      {"inbound", tunnel_list_value(inbound)},
      {"inbound_count", static_cast<uint64_t>(inbound.size())},
      {"node_id", *node},
      {"outbound", tunnel_list_value(outbound)},
      {"outbound_count", static_cast<uint64_t>(outbound.size())},
  });
}

Result<json::Value, std::string> delete_tunnel_payload(const std::filesystem::path& store_dir,
                                                       const json::Value& arguments) {
  auto id = required_string(arguments, "id");
  if (!id) return err(std::move(id).error());
  // No document holds no tunnel: refused without the lock, creating nothing.
  if (side_document_absent(store_dir, tunnels_format())) return err("tunnel not found: " + std::string(*id));

  using Change = Result<SideDocumentChange<json::Value>, std::string>;
  return update_side_document(store_dir, tunnels_format(), [&](TunnelsSnapshot& snapshot) -> Change {
    auto& tunnels = snapshot.items;
    // Only the first match is erased: find_if walks in tunnel order, so with equal hand-edited ids
    // the earliest is removed and any later one stays.
    auto found = std::find_if(tunnels.begin(), tunnels.end(), [&](const TunnelRecord& t) { return t.id == *id; });
    if (found == tunnels.end()) return err("tunnel not found: " + std::string(*id));
    json::Value shown = tunnel_value_or_null(*found);
    tunnels.erase(found);
    return SideDocumentChange<json::Value>{json::Object{{"deleted", true}, {"tunnel", std::move(shown)}}};
  });
}

}  // namespace qv
