#pragma once
// Tunnels: typed, directed links from one drawer to another, kept apart from
// the drawer store in `tunnels.json` in the store directory. A tunnel is
// stored once per (from_id, to_id, relation) and its id depends on those
// three texts alone, so the same link made again after a deletion gets the
// same id. Deleting a drawer leaves its tunnels in place.
//
// "Tunnel order", used everywhere tunnels are listed: ascending by id in
// unsigned byte order, stable (equal ids, possible only in a hand-edited
// file, keep their order).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"
#include "core/store/side_document.h"

namespace qv {

inline constexpr std::string_view kTunnelsFileName = "tunnels.json";
inline constexpr std::string_view kDefaultTunnelRelation = "related_to";

// Field order is the key order of the file; do not reorder.
struct TunnelRecord {
  std::string id;  // stable_tunnel_id(from_id, to_id, relation); not checked on reading
  std::string from_id;
  std::string to_id;
  std::string relation;  // any text, the empty text included
  u128 created_at_unix_ms = 0;

  bool operator==(const TunnelRecord&) const = default;
};

// "tun_" + 16 hex digits of SipHash-1-3 (zero key) over from_id, to_id and
// relation, each followed by 0xFF. Cannot fail.
std::string stable_tunnel_id(std::string_view from_id, std::string_view to_id, std::string_view relation);

// Stable sort into the tunnel order.
void sort_tunnels(std::vector<TunnelRecord>& tunnels);

// The file text of a document with `version` 1 and `tunnels` as given (not
// sorted here): pretty JSON, keys in declaration order, no final line feed.
std::string tunnels_text(const std::vector<TunnelRecord>& tunnels);

// Reads a whole file text into the tunnel order; the version (any value that
// fits 32 bits) is dropped. `version` and `tunnels` may be missing; every
// tunnel needs all five keys; unknown keys are skipped. A repeated key, a
// wrong type or a negative or fractional time fails with the reader's
// message and position.
Result<std::vector<TunnelRecord>, std::string> tunnels_from_text(std::string_view text);

// `tunnels.json`: a version (read as any u32, dropped, written as 1) and the
// tunnels, ordered into the tunnel order after loading and before saving.
using TunnelsSnapshot = ListDocument<TunnelRecord>;
const SideDocumentFormat<TunnelsSnapshot>& tunnels_format();

// The tunnels of `store_dir` in the tunnel order. Only a file that does not
// exist reads as no tunnels and creates nothing; any other failure to look
// at, read or parse the file is an error (the file system's text, or the
// reader's message and position), never an empty list.
Result<std::vector<TunnelRecord>, std::string> load_tunnels(const std::filesystem::path& store_dir);

// Sorts `tunnels` and replaces the whole file with a document of version 1
// holding them (creating the store directory when missing) through the
// house write, so a failed write leaves the old file whole. Errors: the file
// system's text. Changing tools go through update_side_document instead,
// which holds the store lock from the load to this save.
Status<std::string> save_tunnels(const std::filesystem::path& store_dir, std::vector<TunnelRecord> tunnels);

// The result form: the five keys in byte order. Nothing when the time does
// not fit in 64 bits.
std::optional<json::Value> tunnel_value(const TunnelRecord& tunnel);

// The result form of a single tunnel, or null without one.
json::Value tunnel_value_or_null(const TunnelRecord& tunnel);

// The result forms of `tunnels` in the given order, or null as a whole when
// one of them has none.
json::Value tunnel_list_value(const std::vector<const TunnelRecord*>& tunnels);

}  // namespace qv
