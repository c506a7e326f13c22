#include "mcp/journal_tools/proposals.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "core/store/durable.h"
#include "core/store/side_document.h"
#include "mcp/frame.h"
#include "mcp/journal_tools/proposal_claims.h"
#include "mcp/journal_tools/proposal_document.h"
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

namespace {

using Changed = Result<SideDocumentChange<json::Value>, std::string>;

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// A non-negative JSON integer under `key`, else the current time.
u128 time_argument(const json::Value& arguments, std::string_view key) {
  if (auto given = optional_usize(arguments, key)) return *given;
  return unix_ms_now();
}

MemoryProposal new_proposal(ProposedMemoryDraft draft, u128 at, std::uint64_t index, const json::Value& arguments) {
  MemoryProposal p;
  p.id = stable_proposal_id(draft, at, index);
  p.created_at_unix_ms = at;
  p.updated_at_unix_ms = at;
  p.status = ProposalStatus::Pending;
  p.session_id = owned(optional_string(arguments, "session_id"));
  p.proposed_by = owned(optional_string(arguments, "proposed_by"));
  p.rationale = owned(optional_string(arguments, "rationale"));
  p.draft = std::move(draft);
  return p;
}

MemoryProposal* find_proposal(std::vector<MemoryProposal>& proposals, std::string_view id) {
  for (MemoryProposal& p : proposals) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

NewMemoryRecord record_of(const ProposedMemoryDraft& draft) {
  NewMemoryRecord record;
  record.content = draft.content;
  record.wing = draft.wing;
  record.room = draft.room;
  record.tenant_id = draft.tenant_id;
  record.user_id = draft.user_id;
  record.agent_id = draft.agent_id;
  record.privacy_class = draft.privacy_class;
  record.source_uri = draft.source_uri;
  record.source_hash = draft.source_hash;
  record.metadata_json = draft.metadata_json;
  return record;
}

// Whether `record` holds exactly what applying `draft` files: every field
// the apply writes, and no assets.
bool holds_draft(const MemoryRecord& record, const ProposedMemoryDraft& draft) {
  return record.content == draft.content && record.wing == draft.wing && record.room == draft.room &&
         record.tenant_id == draft.tenant_id && record.user_id == draft.user_id &&
         record.agent_id == draft.agent_id && record.privacy_class == draft.privacy_class &&
         record.source_uri == draft.source_uri && record.source_hash == draft.source_hash &&
         record.metadata_json == draft.metadata_json && record.assets.empty();
}

// The store's log, read once, on first need.
class LogOnce {
 public:
  explicit LogOnce(const LocalMemoryStore& store) : store_(store) {}
  // Null when the log cannot be read.
  const std::vector<WalEvent>* events() {
    if (!read_) read_.emplace(store_.wal_events());
    return read_->ok() ? &**read_ : nullptr;
  }

 private:
  const LocalMemoryStore& store_;
  std::optional<Result<std::vector<WalEvent>, DurableStoreError>> read_;
};

// Whether a proposal other than `self` was applied to the drawer `id` and
// that drawer may still be the one filed under it. A claim whose drawer was
// purged, or set aside for a drawer filed since, no longer counts: an apply
// whose save failed after such a drawer was filed again finds it on retry.
bool claimed_by_another(const std::vector<MemoryProposal>& proposals, const ProposalClaims& claims,
                        const MemoryProposal& self, std::string_view id, LogOnce& log) {
  for (const MemoryProposal& p : proposals) {
    if (&p == &self || !p.applied_record_id || *p.applied_record_id != id) continue;
    const ProposalClaim* claim = find_claim(claims, p.id);
    if (claim == nullptr || claim->record_id != id) return true;
    const std::vector<WalEvent>* events = log.events();
    if (events == nullptr || claim_may_hold(*events, *claim)) return true;
  }
  return false;
}

// The drawer an apply took, and the add that filed it when the log places it.
struct TakenDrawer {
  MemoryRecord record;
  std::optional<ProposalClaim> claim;
};

// Files the proposal's drawer, or finds the one an earlier apply of the same
// proposal filed before its save failed: a drawer holding exactly the draft
// that no other proposal may still claim. Any other drawer of that content
// is the store's duplicate error. Runs under the store lock, so the last
// event of the log after a new drawer is filed is the add that filed it.
Result<TakenDrawer, std::string> file_drawer(const std::filesystem::path& store_dir,
                                             const std::vector<MemoryProposal>& proposals,
                                             const ProposalClaims& claims, const MemoryProposal& proposal) {
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  auto added = store->add(record_of(proposal.draft));
  if (added) {
    TakenDrawer taken{std::move(added).value(), std::nullopt};
    if (auto tail = store->wal().read_tail(); tail && tail->events > 0) {
      taken.claim = ProposalClaim{proposal.id, taken.record.id, tail->events, tail->last_hash};
    }
    return taken;
  }
  const DurableStoreError& failure = added.error();
  if (failure.kind == DurableStoreError::Kind::Store &&
      failure.store.kind == StoreError::Kind::DuplicateContent) {
    const MemoryRecord* existing = store->get(failure.store.value);
    LogOnce log(*store);
    if (existing != nullptr && holds_draft(*existing, proposal.draft) &&
        !claimed_by_another(proposals, claims, proposal, existing->id, log)) {
      TakenDrawer taken{*existing, std::nullopt};
      if (const std::vector<WalEvent>* events = log.events()) {
        taken.claim = claim_on_live_drawer(*events, proposal.id, existing->id);
      }
      return taken;
    }
  }
  return err(durable_store_error_text(failure));
}

// Puts the proposal's claim in place of the one it had, if any (none when
// nothing placed the drawer, so that a claim left by an earlier try never
// stands for this one), and writes the file when that changed it.
Status<std::string> record_claim(const std::filesystem::path& store_dir, ProposalClaims& claims,
                                 std::string_view proposal_id, std::optional<ProposalClaim> claim) {
  std::vector<ProposalClaim>& items = claims.items;
  const ProposalClaim* old = find_claim(claims, proposal_id);
  if (!old && !claim) return Unit{};
  if (old && claim && *old == *claim) return Unit{};
  if (old) items.erase(items.begin() + (old - items.data()));
  if (claim) items.push_back(std::move(*claim));
  if (auto saved = save_side_document(store_dir, proposal_claims_format(), claims); !saved) {
    return err(std::move(saved.error().text));
  }
  return Unit{};
}

}  // namespace

Result<json::Value, std::string> propose_memory_payload(const std::filesystem::path& store_dir,
                                                        const json::Value& arguments) {
  const json::Value* memory = arguments.is_object() ? arguments.find("memory") : nullptr;
  const json::Value& source = memory != nullptr ? *memory : arguments;
  const u128 at = time_argument(arguments, "created_at_unix_ms");
  auto draft = proposed_memory_draft(source);
  if (!draft) return err(std::move(draft).error());

  return update_side_document(store_dir, memory_proposals_format(), [&](ProposalSnapshot& doc) -> Changed {
    MemoryProposal proposal = new_proposal(std::move(*draft), at, doc.items.size(), arguments);
    json::Value shown = encoded(proposal);
    doc.items.push_back(std::move(proposal));
    return SideDocumentChange<json::Value>{json::Object{{"proposal", std::move(shown)}, {"proposed", true}}};
  });
}

Result<json::Value, std::string> propose_session_memories_payload(const std::filesystem::path& store_dir,
                                                                  const json::Value& arguments) {
  const json::Value* memories = arguments.is_object() ? arguments.find("memories") : nullptr;
  if (memories == nullptr || !memories->is_array()) {
    return err(std::string("quorvalent_propose_session_memories requires memories array"));
  }
  const json::Array& items = *memories->as_array();
  if (items.empty()) return err(std::string("quorvalent_propose_session_memories requires non-empty memories array"));
  const u128 base = time_argument(arguments, "created_at_unix_ms");
  // Each item's time is base + position; a time past 2^64 - 1 could be
  // stored but never shown again, so such a call is refused whole.
  const u128 last = base + (items.size() - 1);
  if (last > std::numeric_limits<std::uint64_t>::max()) {
    return err("quorvalent_propose_session_memories created_at_unix_ms plus the position of the last memory (" +
               u128_to_string(last) + ") must not exceed 18446744073709551615");
  }
  std::optional<std::string> session_id = owned(optional_string(arguments, "session_id"));
  // Every draft is read before the lock, so that a refused call creates
  // nothing; an unreadable document is still reported before a bad draft.
  std::vector<ProposedMemoryDraft> drafts;
  drafts.reserve(items.size());
  for (const json::Value& item : items) {
    auto draft = proposed_memory_draft(item);
    if (!draft) {
      if (auto loaded = load_memory_proposals(store_dir); !loaded) return err(std::move(loaded).error());
      return err(std::move(draft).error());
    }
    drafts.push_back(std::move(*draft));
  }

  return update_side_document(store_dir, memory_proposals_format(), [&](ProposalSnapshot& doc) -> Changed {
    const std::uint64_t loaded = doc.items.size();
    // Added in place: a failed change saves nothing, so the document needs
    // no second list of the new ones.
    doc.items.reserve(doc.items.size() + drafts.size());
    for (std::size_t i = 0; i < drafts.size(); ++i) {
      doc.items.push_back(new_proposal(std::move(drafts[i]), base + i, loaded + i, arguments));
    }
    // Saved here, under the same lock. New proposals usually sort last: the
    // save then moves nothing, and they are shown from the saved list once
    // the file text is gone, so the answer and the file text are never held
    // at once. Otherwise they are shown before the save reorders them.
    const bool stays_in_place = memory_proposals_in_order(doc.items);
    json::Array shown;
    auto show_new = [&] {
      shown.reserve(items.size());
      for (std::size_t i = loaded; i < doc.items.size(); ++i) shown.push_back(encoded(doc.items[i]));
    };
    if (!stays_in_place) show_new();
    if (auto saved = save_side_document(store_dir, memory_proposals_format(), doc); !saved) {
      return err(std::move(saved.error().text));
    }
    if (stays_in_place) show_new();
    json::Value answer = json::Object{
        {"count", static_cast<std::uint64_t>(shown.size())},
        {"proposals", std::move(shown)},
        {"proposed", true},
        {"session_id", json::optional_text(session_id)},
    };
    return SideDocumentChange<json::Value>{std::move(answer), false};
  });
}

Result<json::Value, std::string> list_memory_proposals_payload(const std::filesystem::path& store_dir,
                                                               const json::Value& arguments) {
  std::optional<ProposalStatus> filter;
  if (auto status = optional_string(arguments, "status")) {
    filter = proposal_status_from_name(*status);
    if (!filter) return err("unsupported proposal status: " + std::string(*status));
  }
  const std::optional<std::uint64_t> limit = optional_usize(arguments, "limit");
  auto loaded = load_memory_proposals(store_dir);
  if (!loaded) return err(std::move(loaded).error());

  std::vector<MemoryProposal> kept;
  for (MemoryProposal& p : *loaded) {
    if (!filter || p.status == *filter) kept.push_back(std::move(p));
  }
  stable_sort_by(
      kept,
      [](const MemoryProposal& p) { return std::tuple<u128, std::string_view>(p.updated_at_unix_ms, p.id); },
      SortDirection::Descending);
  if (limit && *limit < kept.size()) kept.resize(static_cast<std::size_t>(*limit));
  json::Array shown;
  shown.reserve(kept.size());
  for (const MemoryProposal& p : kept) shown.push_back(encoded(p));
  return json::Value(json::Object{{"count", static_cast<std::uint64_t>(shown.size())}, {"proposals", std::move(shown)}});
}

Result<json::Value, std::string> review_memory_proposal_payload(const std::filesystem::path& store_dir,
                                                                const json::Value& arguments) {
  auto id = required_string(arguments, "id");
  if (!id) return err(std::move(id).error());
  auto decision_word = required_string(arguments, "decision");
  if (!decision_word) return err(std::move(decision_word).error());
  const u128 at = time_argument(arguments, "at_unix_ms");
  ProposalStatus decision;
  if (*decision_word == "approve" || *decision_word == "approved") {
    decision = ProposalStatus::Approved;
  } else if (*decision_word == "reject" || *decision_word == "rejected") {
    decision = ProposalStatus::Rejected;
  } else {
    return err(std::string("quorvalent_review_memory_proposal decision must be approve or reject"));
  }
  // No document holds no proposal: refused without the lock, creating nothing.
  if (side_document_absent(store_dir, memory_proposals_format())) {
    return err("proposal not found: " + std::string(*id));
  }

  return update_side_document(store_dir, memory_proposals_format(), [&](ProposalSnapshot& doc) -> Changed {
    MemoryProposal* proposal = find_proposal(doc.items, *id);
    if (proposal == nullptr) return err("proposal not found: " + std::string(*id));
    if (proposal->status == ProposalStatus::Applied) return err("proposal already applied: " + std::string(*id));
    proposal->status = decision;
    proposal->updated_at_unix_ms = at;
    proposal->review = ProposalReview{decision, owned(optional_string(arguments, "reviewer")),
                                      owned(optional_string(arguments, "reason")), at};
    return SideDocumentChange<json::Value>{json::Object{{"proposal", encoded(*proposal)}, {"reviewed", true}}};
  });
}

Result<json::Value, std::string> apply_memory_proposal_payload(const std::filesystem::path& store_dir,
                                                               const json::Value& arguments) {
  auto id = required_string(arguments, "id");
  if (!id) return err(std::move(id).error());
  const u128 at = time_argument(arguments, "at_unix_ms");
  if (side_document_absent(store_dir, memory_proposals_format())) {
    return err("proposal not found: " + std::string(*id));
  }

  // The proposals are loaded (so known to be readable and decodable) before
  // the drawer is filed, and the store lock is held until they are saved.
  return update_side_document(store_dir, memory_proposals_format(), [&](ProposalSnapshot& doc) -> Changed {
    MemoryProposal* proposal = find_proposal(doc.items, *id);
    if (proposal == nullptr) return err("proposal not found: " + std::string(*id));
    if (proposal->status != ProposalStatus::Approved) {
      return err("proposal must be approved before apply: " + std::string(*id) + " (current: " +
                 std::string(as_str(proposal->status)) + ")");
    }
    // Read before anything is filed, so that a record that cannot be read
    // fails the call with nothing changed.
    auto claims = load_proposal_claims(store_dir);
    if (!claims) return err(std::move(claims).error());
    auto taken = file_drawer(store_dir, doc.items, *claims, *proposal);
    if (!taken) return err(std::move(taken).error());
    // Written before the proposals are saved: a record of an apply whose
    // save then fails is never read, and its retry replaces it.
    if (auto st = record_claim(store_dir, *claims, proposal->id, std::move(taken->claim)); !st) {
      return err(std::move(st).error());
    }
    const MemoryRecord& record = taken->record;
    proposal->status = ProposalStatus::Applied;
    proposal->updated_at_unix_ms = at;
    proposal->applied_record_id = record.id;
    return SideDocumentChange<json::Value>{json::Object{
        {"applied", true},
        {"proposal", encoded(*proposal)},
        {"record", encoded(record)},
    }};
  });
}

}  // namespace qv
