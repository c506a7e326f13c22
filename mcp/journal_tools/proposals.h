#pragma once
// Memory proposal tools: an agent proposes drawers, the user's review
// approves or rejects them, and applying an approved one files the drawer.
// Every call that changes the proposal document holds the store lock from
// its load to its save. No scope applies: every call sees every proposal of
// the store, and the reviewer is whoever the caller says.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_propose_memory: the draft from `memory` when the key is present
// (whatever its value), else from the arguments. Result: {proposal, proposed}.
Result<json::Value, std::string> propose_memory_payload(const std::filesystem::path& store_dir,
                                                        const json::Value& arguments);

// quorvalent_propose_session_memories: one proposal per item of `memories`,
// the i-th at created_at_unix_ms + i; nothing is saved unless every item
// yields a draft. A base time whose last item would pass 2^64 - 1 is
// refused before anything is read from disk.
// Result: {count, proposals, proposed, session_id}.
Result<json::Value, std::string> propose_session_memories_payload(const std::filesystem::path& store_dir,
                                                                  const json::Value& arguments);

// quorvalent_list_memory_proposals: optional `status` filter and `limit`,
// newest change first. Result: {count, proposals}.
Result<json::Value, std::string> list_memory_proposals_payload(const std::filesystem::path& store_dir,
                                                               const json::Value& arguments);

// quorvalent_review_memory_proposal: `decision` approve(d) or reject(ed);
// an applied proposal is final. Result: {proposal, reviewed}.
Result<json::Value, std::string> review_memory_proposal_payload(const std::filesystem::path& store_dir,
                                                                const json::Value& arguments);

// quorvalent_apply_memory_proposal: files the drawer of an approved
// proposal and marks it applied. When an earlier apply filed the drawer but
// could not save the proposal, the retry finds that drawer (same content,
// wing, room, tenant, user and agent) and completes the proposal with its id.
// Result: {applied, proposal, record}.
Result<json::Value, std::string> apply_memory_proposal_payload(const std::filesystem::path& store_dir,
                                                               const json::Value& arguments);

}  // namespace qv
