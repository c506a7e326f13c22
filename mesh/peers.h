#pragma once
// The mesh peer registry: the other devices of the user that this device has
// enrolled (and revoked since), kept whole in mesh_peers.json in the store
// directory, always in peer order (id as unsigned bytes, then enrolment
// time; stable).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"

namespace qv::mesh {

inline constexpr const char* kPeersFileName = "mesh_peers.json";
inline constexpr const char* kTrustEnrolled = "enrolled_not_connected";
inline constexpr const char* kTrustRevoked = "revoked";

// One peer device; fields in file order.
struct MeshPeerRecord {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> endpoint;
  std::optional<std::string> public_key;  // hex text as accepted at enrolment
  std::string trust_state;
  u128 enrolled_at_unix_ms = 0;
  u128 updated_at_unix_ms = 0;
  std::optional<u128> revoked_at_unix_ms;
  std::optional<std::string> approved_by;
  std::optional<std::string> revoke_reason;

  bool operator==(const MeshPeerRecord&) const = default;
};

struct MeshPeersSnapshot {
  std::uint32_t version = 1;
  std::vector<MeshPeerRecord> peers;
};

// Revoked: a revocation time is present, or the trust state is exactly
// "revoked".
bool is_revoked(const MeshPeerRecord& peer);

// Sorts into peer order.
void sort_peers(std::vector<MeshPeerRecord>& peers);

// The registry of `store_dir`. A missing file gives an empty snapshot
// (version 1) and creates nothing; any other failure to read it (a symbolic
// link whose target is missing included) or to decode it gives its text
// ("... at line L column C" for decoding).
Result<MeshPeersSnapshot, std::string> load_mesh_peers(const std::filesystem::path& store_dir);

// The file text of a snapshot: version 1, peers in peer order, keys in field
// order, pretty, no final line feed.
std::string mesh_peers_file_text(MeshPeersSnapshot snapshot);

// Writes the snapshot (version 1, peer order) through the house write,
// creating the store directory when missing. REQUIRES: the caller holds the
// store lock from its load to this save.
Status<std::string> save_mesh_peers(const std::filesystem::path& store_dir, MeshPeersSnapshot snapshot);

// (active, revoked); (0, 0) when the registry cannot be loaded.
std::pair<std::uint64_t, std::uint64_t> mesh_peer_counts(const std::filesystem::path& store_dir);

// A registry time as a JSON integer. Only an edited file holds a time beyond
// 64 bits; it shows as the largest 64-bit value rather than failing.
json::Value peer_time_value(u128 t);

// The twenty-key public view of a peer (its key only as a fingerprint).
json::Value mesh_peer_public_payload(const MeshPeerRecord& peer);

}  // namespace qv::mesh
