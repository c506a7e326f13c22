#pragma once
// The two peer-RPC queue files of a store directory: the outbox of
// already-encrypted envelopes waiting for (or done with) their HTTP handoff,
// and the inbox receipts of envelopes executed or opened here. Each file is
// one JSON snapshot, read and written whole, always in file order. Also the
// timing rules of an outbox entry and its two public renderings, which never
// include the queued payload.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"

namespace qv::mesh {

inline constexpr const char* kOutboxFileName = "mesh_peer_rpc_outbox.json";
inline constexpr const char* kInboxFileName = "mesh_peer_rpc_inbox_receipts.json";

inline constexpr const char* kStatusQueued = "queued";
inline constexpr const char* kStatusDispatched = "dispatched";
inline constexpr const char* kStatusBlocked = "blocked";
inline constexpr const char* kStatusExpired = "expired";

// Arrays and objects of the outbox file around a queued envelope: the
// document, its entry list, the entry and its arguments. An envelope nested
// deeper than kOutboxEnvelopeMaxNesting could be written but never read back.
inline constexpr std::size_t kOutboxEnvelopeLevels = 4;
inline constexpr std::size_t kOutboxEnvelopeMaxNesting = json::kMaxNesting - kOutboxEnvelopeLevels;

inline constexpr u128 kRetryBaseDelayMs = 5000;
inline constexpr u128 kRetryMaxDelayMs = 60000;

struct MeshPeerRpcOutboxEntry {
  std::string id;
  std::string direction;
  std::string peer_device_id;
  std::string peer_public_key_fingerprint;
  std::string envelope_kind;
  std::string envelope_hash;
  std::string ciphertext_hash;
  std::string route_path;
  std::string route_url;
  std::string argument_key;
  std::string local_tool;
  std::string cli_helper;
  std::string status;
  u128 queued_at_unix_ms = 0;
  u128 expires_at_unix_ms = 0;
  std::uint32_t attempt_count = 0;
  std::optional<u128> last_attempt_at_unix_ms;
  std::optional<u128> dispatched_at_unix_ms;
  std::optional<std::uint16_t> last_http_status;
  std::optional<std::string> last_error_hash;
  std::optional<std::string> peer_response_hash;
  json::Value arguments;

  bool operator==(const MeshPeerRpcOutboxEntry&) const = default;
};

struct MeshPeerRpcOutboxSnapshot {
  std::uint32_t version = 1;
  std::vector<MeshPeerRpcOutboxEntry> entries;
};

struct MeshPeerRpcInboxReceipt {
  std::string id;
  std::string direction;
  std::string peer_device_id;
  std::string peer_public_key_fingerprint;
  std::string envelope_kind;
  std::string envelope_hash;
  std::string ciphertext_hash;
  std::string plaintext_payload_hash;
  std::string request_id;
  std::optional<std::string> request_envelope_hash;
  std::optional<std::string> response_id;
  std::optional<std::string> response_envelope_hash;
  std::string status;
  u128 received_at_unix_ms = 0;
  std::string privacy_ceiling;
  std::optional<std::uint64_t> result_count;
  std::optional<std::uint64_t> returned_result_count;
  std::optional<std::uint64_t> used_chars;
  std::optional<std::uint64_t> returned_chars;

  bool operator==(const MeshPeerRpcInboxReceipt&) const = default;
};

struct MeshPeerRpcInboxSnapshot {
  std::uint32_t version = 1;
  std::vector<MeshPeerRpcInboxReceipt> receipts;
};

// File orders (stable): peer id as unsigned bytes, then the time, then id.
void sort_outbox_file_order(std::vector<MeshPeerRpcOutboxEntry>& entries);
void sort_inbox_file_order(std::vector<MeshPeerRpcInboxReceipt>& receipts);

// A missing file is the empty snapshot and creates nothing; any other
// failure to read it (a symbolic link whose target is missing included)
// gives the system's text, and a file that does not decode the reader's
// message with its position (a time beyond 2^64-1, which the file text
// cannot hold, is such a fault naming its field). The list comes back in
// file order; the version stays as read.
Result<MeshPeerRpcOutboxSnapshot, std::string> load_mesh_peer_rpc_outbox(const std::filesystem::path& store_dir);
Result<MeshPeerRpcInboxSnapshot, std::string> load_mesh_peer_rpc_inbox(const std::filesystem::path& store_dir);

// The file text: version 1, the list in file order, every key in byte order,
// absent optional fields as null, pretty with no final line feed. A time
// beyond 2^64-1 cannot be written: the error names the record.
Result<std::string, std::string> mesh_peer_rpc_outbox_file_text(const MeshPeerRpcOutboxSnapshot& snapshot);
Result<std::string, std::string> mesh_peer_rpc_inbox_file_text(MeshPeerRpcInboxSnapshot snapshot);

// Writes the file through the house write, creating the store directory when
// missing; nothing is written when the text cannot be made. REQUIRES: the
// caller holds the store lock from its load to this save.
Status<std::string> save_mesh_peer_rpc_outbox(const std::filesystem::path& store_dir,
                                              MeshPeerRpcOutboxSnapshot snapshot);
Status<std::string> save_mesh_peer_rpc_inbox(const std::filesystem::path& store_dir,
                                             MeshPeerRpcInboxSnapshot snapshot);
// The outbox save without taking the snapshot over (the file is still
// written in file order; the caller's list is left as it is).
Status<std::string> write_mesh_peer_rpc_outbox(const std::filesystem::path& store_dir,
                                               const MeshPeerRpcOutboxSnapshot& snapshot);

// The `outbox` object of the status document for these entries at `now`.
json::Value mesh_peer_rpc_outbox_summary(const std::vector<MeshPeerRpcOutboxEntry>& entries, u128 now);

// ---- Timing rules of an outbox entry at `now`. ----

// Status "queued" and not yet expired.
bool outbox_live_queued(const MeshPeerRpcOutboxEntry& e, u128 now);
// The expiry time has come, whatever the status.
bool outbox_expired(const MeshPeerRpcOutboxEntry& e, u128 now);
// Queued and never attempted.
bool outbox_pending(const MeshPeerRpcOutboxEntry& e);
// 0 before the first attempt, then 5000 ms doubled per further attempt,
// capped at 60000 ms.
u128 outbox_retry_delay_ms(std::uint32_t attempt_count);
// When the entry may be attempted next (saturating); for an entry marked in
// flight (below), not before its mark lapses, and for one whose mark is set
// back, `now`: the pass that stamps it again may come at once.
u128 outbox_next_attempt_at(const MeshPeerRpcOutboxEntry& e, u128 now);
bool outbox_due(const MeshPeerRpcOutboxEntry& e, u128 now);
// Dispatch time, else last attempt, else queue time.
u128 outbox_event_time(const MeshPeerRpcOutboxEntry& e);

// ---- A dispatch in flight. ----
// A pass posts without the store lock. Under the lock, before it posts, it
// marks the entry by recording the attempt ahead of time: `attempt_count`
// + 1, `last_attempt_at_unix_ms` = the time of marking and `last_error_hash`
// = the digest of "dispatch_in_flight"; afterwards it records the outcome
// over that mark. Until kOutboxDispatchLeaseMs after the mark no other pass
// posts, expires or changes a marked entry, and no sweep removes it,
// whatever its expiry. A pass that was killed thus leaves what every reader
// of the file takes for one failed attempt, posted again after the lease.
//
// The time of the mark is read when the pass starts, before it first waits
// for the lock (at most 5000 ms); the exchange that follows is bounded by
// its time-out (at most kOutboxLongestExchangeMs, which bounds resolve,
// connect, send and receive together). The pass then waits for the lock to
// record the outcome until the lease ends: at least kOutboxRecordLockWaitMs.
inline constexpr u128 kOutboxDispatchLeaseMs = 90000;
inline constexpr std::uint64_t kOutboxLongestExchangeMs = 60000;
inline constexpr std::uint64_t kOutboxRecordLockWaitMs = 25000;

// The `last_error_hash` of a marked entry.
const std::string& outbox_in_flight_error_hash();
// Queued, marked, and the lease of the mark not over at `now`. A mark ahead
// of `now` by at most the lease (the clock was set back after marking)
// holds like a fresh one until `now` passes it by the lease: freeing it
// earlier could post the entry twice, or drop it, while its pass is still
// under way. One further ahead holds until it is stamped again (below).
bool outbox_in_flight(const MeshPeerRpcOutboxEntry& e, u128 now);
// Marked more than the lease ahead of `now`: only a clock set back (a
// machine that marked while its clock was far ahead, then corrected it)
// leaves such a mark, which would otherwise hold its entry until the clock
// caught up. It holds the entry one lease from the first call that finds it
// under the lock (a dispatch pass, a sweep, an enqueue), which stamps it
// again with its own time; it then lapses like any mark. Until then it holds
// the entry against expiry and sweeps, as in flight, yet the entry reads as
// due (outbox_next_attempt_at), so that the worker plan calls for the pass
// that stamps it; that pass posts nothing for it.
bool outbox_mark_set_back(const MeshPeerRpcOutboxEntry& e, u128 now);
// Stamps every mark set back at `now` with `now`, in the entry's own
// `last_attempt_at_unix_ms` (the attempt count stays); true when one was.
bool restamp_outbox_marks_set_back(std::vector<MeshPeerRpcOutboxEntry>& entries, u128 now);
// Live queued, or in flight whatever its expiry: what every sweep keeps.
bool outbox_held(const MeshPeerRpcOutboxEntry& e, u128 now);
// Marks `e` at `now` (the attempt count saturates).
void mark_outbox_in_flight(MeshPeerRpcOutboxEntry& e, u128 now);

// A time as a JSON unsigned integer; a value beyond 64 bits (a saturated
// next attempt time, or an edited file) shows as 2^64-1.
json::Value unix_ms_value(u128 t);

// The entry's public view at `now` (33 keys, no payload).
json::Value mesh_peer_rpc_outbox_entry_public_payload(const MeshPeerRpcOutboxEntry& e, u128 now);
// The delivery receipt view at `now` (33 keys, no payload, no route).
json::Value mesh_peer_rpc_outbox_receipt_public_payload(const MeshPeerRpcOutboxEntry& e, u128 now);
// The text whose hash names a delivery receipt.
std::string mesh_peer_rpc_outbox_receipt_text(const MeshPeerRpcOutboxEntry& e);

// The first key of `value` (depth first, members in key order, each
// member's value searched before the next member) that names plaintext or
// key material once trimmed and ASCII lower-cased; the key as written.
std::optional<std::string> mesh_peer_rpc_outbox_forbidden_payload_field(const json::Value& value);

}  // namespace qv::mesh
