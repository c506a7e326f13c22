/*
 * Holds the tunnel record's JSON schema and the conversions around it: a five-field shape read
 * through a per-field callback, a writer emitting the same keys in the same order, and one format
 * tying the file name, both of these and the tunnel-order sort together. Load, save and text all
 * go through that format. The tools' result forms are built separately, with a guard on the time's
 * width.
 */
#include "mcp/graph_tools/tunnels.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <tuple>
#include <utility>

#include "base/digest.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace qv {

namespace {

constexpr json::FieldSpec kTunnelFields[] = {
    {"id", json::FieldRule::Required},
    {"from_id", json::FieldRule::Required},
    {"to_id", json::FieldRule::Required},
    {"relation", json::FieldRule::Required},
    {"created_at_unix_ms", json::FieldRule::Required},
};
constexpr json::RecordShape kTunnelShape{"TunnelRecord", kTunnelFields};

Status<json::Error> read_tunnel(json::Reader& r, TunnelRecord& out) {
  // read_record passes each recognised key's index in kTunnelFields, so the cases must follow the
  // table's order; index 4, the time, falls to default.
  return r.read_record(kTunnelShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.id);
      case 1: return f.read_string(out.from_id);
      case 2: return f.read_string(out.to_id);
      case 3: return f.read_string(out.relation);
      default: return f.read_u128(out.created_at_unix_ms);
    }
  });
}

void write_tunnel(json::Writer& w, const TunnelRecord& tunnel) {
  w.begin_object();
  // Keys are written in declaration order, which is the file's key order and differs from the byte
  // order of tunnel_value.
  w.key("id").write_string(tunnel.id);
  w.key("from_id").write_string(tunnel.from_id);
  w.key("to_id").write_string(tunnel.to_id);
  w.key("relation").write_string(tunnel.relation);
  w.key("created_at_unix_ms").write_u128(tunnel.created_at_unix_ms);
  w.end_object();
}

}  // namespace

std::string stable_tunnel_id(std::string_view from_id, std::string_view to_id, std::string_view relation) {
  StableIdHasher hasher;
  hasher.text(from_id);
  hasher.text(to_id);
  hasher.text(relation);
  return stable_id("tun_", hasher.finish());
}

void sort_tunnels(std::vector<TunnelRecord>& tunnels) {
  // The key is the id alone; the stable sort keeps equal ids in their existing order.
  stable_sort_by(tunnels, [](const TunnelRecord& t) { return std::tuple<std::string_view>(t.id); });
}

const SideDocumentFormat<TunnelsSnapshot>& tunnels_format() {
  // A function-local static, built once on first use and shared by every load and save.
  static const SideDocumentFormat<TunnelsSnapshot> format = list_document_format<TunnelRecord>(
      std::string(kTunnelsFileName), "TunnelsSnapshot", "tunnels", read_tunnel, write_tunnel, sort_tunnels);
  return format;
}

std::string tunnels_text(const std::vector<TunnelRecord>& tunnels) {
  TunnelsSnapshot snapshot;
  snapshot.items = tunnels;
  return side_document_text(tunnels_format(), snapshot);
}

Result<std::vector<TunnelRecord>, std::string> tunnels_from_text(std::string_view text) {
  auto snapshot = decode_side_document<TunnelsSnapshot>(text, tunnels_format().read);
  if (!snapshot) return err(std::move(snapshot).error().text);
  // Sorted here so that text read directly comes back in tunnel order, as load_tunnels returns it.
  sort_tunnels(snapshot->items);
  return std::move(snapshot->items);
}

Result<std::vector<TunnelRecord>, std::string> load_tunnels(const std::filesystem::path& store_dir) {
  auto snapshot = load_side_document(store_dir, tunnels_format());
  if (!snapshot) return err(std::move(snapshot).error().text);
  return std::move(snapshot->items);
}

Status<std::string> save_tunnels(const std::filesystem::path& store_dir, std::vector<TunnelRecord> tunnels) {
  TunnelsSnapshot snapshot;
  snapshot.items = std::move(tunnels);
  if (auto saved = save_side_document(store_dir, tunnels_format(), snapshot); !saved) {
    return err(std::move(saved).error().text);
  }
  return Unit{};
}

std::optional<json::Value> tunnel_value(const TunnelRecord& tunnel) {
  // Checked before the cast, which would otherwise drop the high bits: a time of 2^64 would show
  // as 0.
  if (tunnel.created_at_unix_ms > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return json::Value(json::Object{
      {"created_at_unix_ms", static_cast<uint64_t>(tunnel.created_at_unix_ms)},
      {"from_id", tunnel.from_id},
      {"id", tunnel.id},
      {"relation", tunnel.relation},
      {"to_id", tunnel.to_id},
  });
}

json::Value tunnel_value_or_null(const TunnelRecord& tunnel) {
  auto value = tunnel_value(tunnel);
  return value ? std::move(*value) : json::Value(nullptr);
}

json::Value tunnel_list_value(const std::vector<const TunnelRecord*>& tunnels) {
  json::Array out;
  out.reserve(tunnels.size());
  for (const TunnelRecord* tunnel : tunnels) {
    auto value = tunnel_value(*tunnel);
    // One unshowable tunnel turns the whole list into null rather than being dropped, so the list
    // never quietly disagrees with the counts reported beside it.
    if (!value) return json::Value(nullptr);
    out.push_back(std::move(*value));
  }
  return json::Value(std::move(out));
}

}  // namespace qv
