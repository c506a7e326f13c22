#pragma once
// Which drawer each applied proposal took, `memory_proposal_claims.json` in
// the store directory. A drawer's id comes from its content, so a drawer
// purged and filed again has the id of the one before; what tells them apart
// is the write-ahead-log event that filed each. The apply holds the store
// lock from filing the drawer to saving the proposals, so it knows that
// event for certain and records it here, keyed by proposal id: its sequence
// number and its own hash, which together name one event of the log.
//
// Another proposal's apply of the same content then asks the log whether the
// drawer live under the id is still the one that event filed (a delete and a
// restore keep a drawer; a purge ends it; an add files a new one). A claim
// nothing places counts: no record (a proposal applied before records were
// kept), an event the log no longer holds, or a history that does not add up.
//
// Only the apply writes the file, under the store lock, before it saves the
// proposals. A record is read only for a proposal the proposals file shows
// applied to the record's drawer, so one left by an apply whose save failed
// is never taken for a claim.
//
// File form: {"version": 1, "claims": [...]}, pretty, each claim's keys in
// declaration order, no final line feed, sorted by proposal id (bytes).
//
// No tool reads the file but the apply, so its read and decode errors name
// it, as a user who meets them knows only the proposals file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/side_document.h"
#include "core/store/wal.h"

namespace qv {

inline constexpr std::string_view kProposalClaimsFileName = "memory_proposal_claims.json";

// The drawer one proposal's apply took. Field order is the file's key order.
struct ProposalClaim {
  std::string proposal_id;
  std::string record_id;
  std::uint64_t filed_by_seq = 0;    // the `seq` of the add that filed the drawer
  std::string filed_by_event_hash;   // and its `event_hash`

  bool operator==(const ProposalClaim&) const = default;
};

using ProposalClaims = ListDocument<ProposalClaim>;

// How the file is read, written and ordered.
const SideDocumentFormat<ProposalClaims>& proposal_claims_format();

// The claims of `store_dir`, none when the file is missing. An error of
// reading or decoding the file is "memory_proposal_claims.json: <text>" (the
// text alone where it gives the path: "cannot read <path>: ...",
// "<path> is not a regular file").
Result<ProposalClaims, std::string> load_proposal_claims(const std::filesystem::path& store_dir);

// The claim of `proposal_id`, or null.
const ProposalClaim* find_claim(const ProposalClaims& claims, std::string_view proposal_id);

// Whether the drawer `claim` names may still be the one filed under its id:
// false only when the log holds the add that filed it and the events after
// it, all of which add up, leave another drawer, or none, under the id.
bool claim_may_hold(const std::vector<WalEvent>& events, const ProposalClaim& claim);

// The add that filed the drawer now live under `record_id` (the last add of
// the id, when the events after it leave that drawer live), as the claim of
// `proposal_id`; nothing when the log does not place it.
std::optional<ProposalClaim> claim_on_live_drawer(const std::vector<WalEvent>& events, std::string_view proposal_id,
                                                  std::string_view record_id);

}  // namespace qv
