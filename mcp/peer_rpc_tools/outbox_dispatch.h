#pragma once
// The dispatch pass of the peer-RPC outbox: posts one due entry to its peer
// and records the outcome. Nothing is decrypted; a queued payload is never
// returned.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// The `outcome_not_recorded_reason` of a pass whose post ended but which
// found the store locked until its mark lapsed.
inline constexpr const char* kOutcomeNotRecordedStoreLocked = "store_lock_busy_past_in_flight_window";
// The `outcome_not_recorded_reason` of a pass whose post ended but which
// could not read or write the outbox to record it; the answer then carries
// the error's text as `outcome_not_recorded_error`.
inline constexpr const char* kOutcomeNotRecordedOutboxError = "outbox_not_written";

// quorvalent_mesh_peer_rpc_outbox_dispatch_once. Requires
// user_approved=true; expires stale entries, posts at most one due entry and
// records the outcome. The store lock is held while the entry is chosen and
// marked and again while the outcome is written, not during the post. Once
// the post has ended the answer never fails, as it carries what the peer
// sent: a store locked until the mark lapses gives the usual answer with
// `outcome_recorded` false and kOutcomeNotRecordedStoreLocked, an outbox
// that cannot be read or written the same with kOutcomeNotRecordedOutboxError.
Result<json::Value, std::string> mesh_peer_rpc_outbox_dispatch_once_payload(const std::filesystem::path& store_dir,
                                                                           const json::Value& arguments);

}  // namespace qv
