#include "mcp/graph_tools/tunnels.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "base/digest.h"
#include "base/files.h"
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

constexpr json::FieldSpec kSnapshotFields[] = {
    {"version", json::FieldRule::Default},
    {"tunnels", json::FieldRule::Default},
};
constexpr json::RecordShape kSnapshotShape{"TunnelsSnapshot", kSnapshotFields};

Status<json::Error> read_tunnel(json::Reader& r, TunnelRecord& out) {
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

Status<json::Error> read_snapshot(json::Reader& r, std::vector<TunnelRecord>& out) {
  uint32_t version = 1;
  return r.read_record(kSnapshotShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    if (field == 0) return f.read_u32(version);
    out.clear();
    return f.read_list([&](json::Reader& e) -> Status<json::Error> {
      out.emplace_back();
      return read_tunnel(e, out.back());
    });
  });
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
  // std::string compares through char_traits<char>, which orders unsigned bytes.
  std::stable_sort(tunnels.begin(), tunnels.end(),
                   [](const TunnelRecord& a, const TunnelRecord& b) { return a.id < b.id; });
}

std::string tunnels_text(const std::vector<TunnelRecord>& tunnels) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("version").write_u64(1);
  w.key("tunnels").begin_array();
  for (const TunnelRecord& tunnel : tunnels) {
    w.begin_object();
    w.key("id").write_string(tunnel.id);
    w.key("from_id").write_string(tunnel.from_id);
    w.key("to_id").write_string(tunnel.to_id);
    w.key("relation").write_string(tunnel.relation);
    w.key("created_at_unix_ms").write_u128(tunnel.created_at_unix_ms);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<std::vector<TunnelRecord>, std::string> tunnels_from_text(std::string_view text) {
  json::Reader reader(text);
  std::vector<TunnelRecord> tunnels;
  auto st = read_snapshot(reader, tunnels);
  if (st) st = reader.finish();
  if (!st) return err(st.error().to_string());
  sort_tunnels(tunnels);
  return tunnels;
}

Result<std::vector<TunnelRecord>, std::string> load_tunnels(const std::filesystem::path& store_dir) {
  const std::filesystem::path path = store_dir / kTunnelsFileName;
  if (auto metadata = file_metadata(path); !metadata) {
    if (is_not_found(metadata.error())) return std::vector<TunnelRecord>{};
    return err(std::move(metadata.error().text));
  }
  auto text = read_file(path);
  if (!text) return err(std::move(text.error().text));
  return tunnels_from_text(*text);
}

Status<std::string> save_tunnels(const std::filesystem::path& store_dir, std::vector<TunnelRecord> tunnels) {
  if (auto made = create_private_directories(store_dir); !made) return err(std::move(made.error().text));
  sort_tunnels(tunnels);
  auto written = write_file_atomic(store_dir / kTunnelsFileName, tunnels_text(tunnels));
  if (!written) return err(std::move(written.error().text));
  return Unit{};
}

std::optional<json::Value> tunnel_value(const TunnelRecord& tunnel) {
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
    if (!value) return json::Value(nullptr);
    out.push_back(std::move(*value));
  }
  return json::Value(std::move(out));
}

}  // namespace qv
