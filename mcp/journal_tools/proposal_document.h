#pragma once
// The memory proposal document `memory_proposals.json` in the store
// directory: drawers an agent suggested, waiting for the user's review.
//
// File form: {"version": 1, "proposals": [...]}, pretty, every record's keys
// in declaration order (the field order below), absent optionals as null,
// times as plain integers (any u128), no final line feed. The list is kept
// sorted by created_at_unix_ms, then id by bytes, after loading and before
// saving. Value form (tool results): keys in byte order, times below 2^64.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"
#include "core/records/contracts.h"
#include "core/store/side_document.h"

namespace qv {

inline constexpr std::string_view kMemoryProposalsFileName = "memory_proposals.json";

enum class ProposalStatus { Pending, Approved, Rejected, Applied };
inline constexpr std::array<std::string_view, 4> kProposalStatusNames = {"pending", "approved", "rejected",
                                                                         "applied"};
std::string_view as_str(ProposalStatus status);
// Exactly one of the four names, case-sensitive.
std::optional<ProposalStatus> proposal_status_from_name(std::string_view name);

// The drawer a proposal would file. Field order is the file's key order.
struct ProposedMemoryDraft {
  std::string content;
  std::string wing;
  std::string room;
  PrivacyClass privacy_class = PrivacyClass::Internal;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> source_uri;
  std::optional<std::string> source_hash;
  std::string metadata_json = "{}";
};

// The latest review decision on a proposal.
struct ProposalReview {
  ProposalStatus decision = ProposalStatus::Approved;
  std::optional<std::string> reviewer;
  std::optional<std::string> reason;
  u128 at_unix_ms = 0;
};

struct MemoryProposal {
  std::string id;
  u128 created_at_unix_ms = 0;
  u128 updated_at_unix_ms = 0;
  ProposalStatus status = ProposalStatus::Pending;
  std::optional<std::string> session_id;
  std::optional<std::string> proposed_by;
  std::optional<std::string> rationale;
  ProposedMemoryDraft draft;
  std::optional<ProposalReview> review;
  std::optional<std::string> applied_record_id;
};

// The file's content: a version (read as any u32, written as 1) and the list.
using ProposalSnapshot = ListDocument<MemoryProposal>;

// How the file is read, written and ordered; for update_side_document.
const SideDocumentFormat<ProposalSnapshot>& memory_proposals_format();

// Stable sort by created_at_unix_ms, then id by bytes.
void sort_memory_proposals(std::vector<MemoryProposal>& proposals);

// Whether the list is in that order already (sorting would move nothing).
bool memory_proposals_in_order(const std::vector<MemoryProposal>& proposals);

// The proposals of `store_dir` in the document's order; empty when the file
// does not exist. Errors: the file system's text, or the JSON reader's
// message with line and column, nothing added.
Result<std::vector<MemoryProposal>, std::string> load_memory_proposals(const std::filesystem::path& store_dir);

// Sorts and writes the whole list (version 1), creating the directory.
// Errors: the file system's text; the old file is then unchanged.
Status<std::string> save_memory_proposals(const std::filesystem::path& store_dir,
                                          std::vector<MemoryProposal> proposals);

// "prop_" + 16 hex digits of SipHash-1-3 (zero key) over content, wing,
// room, the optional tenant id, the creation time (16 bytes LE) and `index`
// (8 bytes LE).
std::string stable_proposal_id(const ProposedMemoryDraft& draft, u128 created_at_unix_ms, std::uint64_t index);

// Reads a draft from a JSON value (a `memory` object, a list item or the
// argument object): privacy_class ("unknown privacy class: X" for an unknown
// name, internal when absent or not a string), metadata_json (or metadata,
// else {}), then content, wing, room ("missing string field: <key>"), then
// the optional ids and source fields. A value that is not an object fails
// with "missing string field: content".
Result<ProposedMemoryDraft, std::string> proposed_memory_draft(const json::Value& source);

// The value form of a proposal; nothing when one of its times is 2^64 or
// more.
std::optional<json::Value> proposal_value(const MemoryProposal& proposal);

// proposal_value, or null.
json::Value encoded(const MemoryProposal& proposal);

}  // namespace qv
