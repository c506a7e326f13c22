/*
 * Reads, writes and summarises the peer registry file. Loading decodes it field by field against
 * fixed record shapes, requires the reader to finish, and then sorts. Saving sorts a copy and
 * writes it with the version fixed at 1 through an atomic write. Both ends sort, so a hand-edited
 * file out of order still comes back in peer order.
 */
#include "mesh/peers.h"

#include <algorithm>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace qv::mesh {

namespace {

// An entry's index is the field number passed to read_peer's switch, so adding or moving an entry
// means changing that switch and the writer too.
constexpr json::FieldSpec kPeerFields[] = {
    {"id", json::FieldRule::Required},
    {"label", json::FieldRule::Optional},
    {"endpoint", json::FieldRule::Optional},
    {"public_key", json::FieldRule::Optional},
    {"trust_state", json::FieldRule::Required},
    {"enrolled_at_unix_ms", json::FieldRule::Required},
    {"updated_at_unix_ms", json::FieldRule::Required},
    {"revoked_at_unix_ms", json::FieldRule::Optional},
    {"approved_by", json::FieldRule::Optional},
    {"revoke_reason", json::FieldRule::Optional},
};
constexpr json::RecordShape kPeerShape{"MeshPeerRecord", kPeerFields};

// Both fields are Default: when either is left unread, the value from the reset at the top of
// read_snapshot stays, which is version 1 or an empty list.
constexpr json::FieldSpec kSnapshotFields[] = {
    {"version", json::FieldRule::Default},
    {"peers", json::FieldRule::Default},
};
constexpr json::RecordShape kSnapshotShape{"MeshPeersSnapshot", kSnapshotFields};

// The reset means an optional field that is absent ends as nullopt and never keeps a value from an
// earlier peer. The default case is field 9, revoke_reason.
Status<json::Error> read_peer(json::Reader& r, MeshPeerRecord& out) {
  out = MeshPeerRecord{};
  return r.read_record(kPeerShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.id);
      case 1: return f.read_optional_string(out.label);
      case 2: return f.read_optional_string(out.endpoint);
      case 3: return f.read_optional_string(out.public_key);
      case 4: return f.read_string(out.trust_state);
      case 5: return f.read_u128(out.enrolled_at_unix_ms);
      case 6: return f.read_u128(out.updated_at_unix_ms);
      case 7: return f.read_optional_u128(out.revoked_at_unix_ms);
      case 8: return f.read_optional_string(out.approved_by);
      default: return f.read_optional_string(out.revoke_reason);
    }
  });
}

// Field 0 is the version, and any other field is the peers list. A peer that fails to decode is
// not added, and its error is returned to read_list.
Status<json::Error> read_snapshot(json::Reader& r, MeshPeersSnapshot& out) {
  out = MeshPeersSnapshot{};
  return r.read_record(kSnapshotShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    if (field == 0) return f.read_u32(out.version);
    out.peers.clear();
    return f.read_list([&](json::Reader& item) -> Status<json::Error> {
      MeshPeerRecord peer;
      auto st = read_peer(item, peer);
      if (st) out.peers.push_back(std::move(peer));
      return st;
    });
  });
}

void write_optional(json::Writer& w, const std::optional<std::string>& s) { w.write_optional_string(s); }

}  // namespace

// Clamps rather than wraps: 2^64 would wrap to 0 under a plain cast, but here it gives
// 18446744073709551615.
json::Value peer_time_value(u128 t) {
  return json::Value(t > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(t));
}

// Either mark is enough on its own. A peer with a revocation time but trust_state
// "enrolled_not_connected" counts as revoked.
bool is_revoked(const MeshPeerRecord& peer) {
  return peer.revoked_at_unix_ms.has_value() || peer.trust_state == kTrustRevoked;
}

// Byte order puts "B" (0x42) before "a" (0x61). The stable sort keeps file order for peers whose
// id and enrolment time are both equal.
void sort_peers(std::vector<MeshPeerRecord>& peers) {
  std::stable_sort(peers.begin(), peers.end(), [](const MeshPeerRecord& a, const MeshPeerRecord& b) {
    const int c = a.id.compare(b.id);  // std::string compares as unsigned bytes
    if (c != 0) return c < 0;
    return a.enrolled_at_unix_ms < b.enrolled_at_unix_ms;
  });
}

// The reader's finish is checked only after a successful decode, so the first error is the one
// reported.
Result<MeshPeersSnapshot, std::string> load_mesh_peers(const std::filesystem::path& store_dir) {
  const std::filesystem::path path = store_dir / kPeersFileName;
  if (is_absent(path)) return MeshPeersSnapshot{};
  auto text = read_file(path);
  if (!text) return err(text.error().text);
  json::Reader reader(*text);
  MeshPeersSnapshot snapshot;
  auto st = read_snapshot(reader, snapshot);
  if (st) st = reader.finish();
  if (!st) return err(st.error().to_string());
  sort_peers(snapshot.peers);
  return snapshot;
}

// Takes the snapshot by value so that sorting leaves the caller's copy untouched. Its version
// field is ignored, and 1 is always written.
std::string mesh_peers_file_text(MeshPeersSnapshot snapshot) {
  sort_peers(snapshot.peers);
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("version").write_u64(1);
  w.key("peers").begin_array();
  for (const MeshPeerRecord& p : snapshot.peers) {
    w.begin_object();
    w.key("id").write_string(p.id);
    w.key("label");
    write_optional(w, p.label);
    w.key("endpoint");
    write_optional(w, p.endpoint);
    w.key("public_key");
    write_optional(w, p.public_key);
    w.key("trust_state").write_string(p.trust_state);
    w.key("enrolled_at_unix_ms").write_u128(p.enrolled_at_unix_ms);
    w.key("updated_at_unix_ms").write_u128(p.updated_at_unix_ms);
    w.key("revoked_at_unix_ms").write_optional_u128(p.revoked_at_unix_ms);
    w.key("approved_by");
    write_optional(w, p.approved_by);
    w.key("revoke_reason");
    write_optional(w, p.revoke_reason);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// The directory is created before the write, since the atomic write puts its temporary file beside
// the target.
Status<std::string> save_mesh_peers(const std::filesystem::path& store_dir, MeshPeersSnapshot snapshot) {
  if (auto made = create_private_directories(store_dir); !made) return err(made.error().text);
  const std::string text = mesh_peers_file_text(std::move(snapshot));
  if (auto written = write_file_atomic(store_dir / kPeersFileName, text); !written) {
    return err(written.error().text);
  }
  return Unit{};
}

// A registry that cannot be loaded gives the same (0, 0) as an empty one.
std::pair<std::uint64_t, std::uint64_t> mesh_peer_counts(const std::filesystem::path& store_dir) {
  auto loaded = load_mesh_peers(store_dir);
  if (!loaded) return {0, 0};
  std::uint64_t active = 0;
  std::uint64_t revoked = 0;
  for (const MeshPeerRecord& p : loaded->peers) ++(is_revoked(p) ? revoked : active);
  return {active, revoked};
}

// The availability and capability flags are fixed at false. status and trust_state carry the same
// text. The fingerprint is the SHA-256 of the stored key text, not of decoded bytes.
json::Value mesh_peer_public_payload(const MeshPeerRecord& peer) {
  return json::Object{
      {"approved_by", json::optional_text(peer.approved_by)},
      {"available", false},
      {"can_query_without_copy", false},
      {"can_receive_sync_bundle", false},
      {"copies_remote_memory_into_local_store", false},
      {"endpoint", json::optional_text(peer.endpoint)},
      {"endpoint_configured", peer.endpoint.has_value()},
      {"enrolled_at_unix_ms", peer_time_value(peer.enrolled_at_unix_ms)},
      {"id", peer.id},
      {"label", json::optional_text(peer.label)},
      {"local", false},
      {"public_key_configured", peer.public_key.has_value()},
      {"public_key_fingerprint",
       peer.public_key ? json::Value(sha256_hex(*peer.public_key)) : json::Value(nullptr)},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"revoke_reason", json::optional_text(peer.revoke_reason)},
      {"revoked_at_unix_ms",
       peer.revoked_at_unix_ms ? peer_time_value(*peer.revoked_at_unix_ms) : json::Value(nullptr)},
      {"source", "local_mesh_peers_file"},
      {"status", peer.trust_state},
      {"trust_state", peer.trust_state},
      {"updated_at_unix_ms", peer_time_value(peer.updated_at_unix_ms)},
  };
}

}  // namespace qv::mesh
