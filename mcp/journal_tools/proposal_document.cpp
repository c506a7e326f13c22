/*
 * Gives memory proposals a file form and a tool-facing JSON form. Three field tables drive
 * read_record callbacks by field index, and the writers emit the same keys in the same order.
 * memory_proposals_format ties these to a list document that is sorted by creation time, then id.
 * proposed_memory_draft builds a draft from tool arguments and stable_proposal_id derives a
 * proposal's id from it. proposal_value and encoded render a proposal with keys in byte order,
 * yielding null when a time exceeds 64 bits.
 */
#include "mcp/journal_tools/proposal_document.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "base/digest.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "mcp/frame.h"
#include "mcp/memory_tools/drawer_arguments.h"

namespace qv {

namespace {

// read_draft dispatches on the index of a field in this array; `metadata_json`, at index 9, is its
// default case.
constexpr json::FieldSpec kDraftFields[] = {
    {"content", json::FieldRule::Required},       {"wing", json::FieldRule::Required},
    {"room", json::FieldRule::Required},          {"privacy_class", json::FieldRule::Required},
    {"tenant_id", json::FieldRule::Optional},     {"user_id", json::FieldRule::Optional},
    {"agent_id", json::FieldRule::Optional},      {"source_uri", json::FieldRule::Optional},
    {"source_hash", json::FieldRule::Optional},   {"metadata_json", json::FieldRule::Required},
};
constexpr json::RecordShape kDraftShape{"ProposedMemoryDraft", kDraftFields};

// Indexes 0 to 3 match the switch in read_review, with `at_unix_ms` as its default case.
constexpr json::FieldSpec kReviewFields[] = {
    {"decision", json::FieldRule::Required},
    {"reviewer", json::FieldRule::Optional},
    {"reason", json::FieldRule::Optional},
    {"at_unix_ms", json::FieldRule::Required},
};
constexpr json::RecordShape kReviewShape{"ProposalReview", kReviewFields};

// Indexes 0 to 9 match the switch in read_proposal; `applied_record_id` is the default case.
constexpr json::FieldSpec kProposalFields[] = {
    {"id", json::FieldRule::Required},
    {"created_at_unix_ms", json::FieldRule::Required},
    {"updated_at_unix_ms", json::FieldRule::Required},
    {"status", json::FieldRule::Required},
    {"session_id", json::FieldRule::Optional},
    {"proposed_by", json::FieldRule::Optional},
    {"rationale", json::FieldRule::Optional},
    {"draft", json::FieldRule::Required},
    {"review", json::FieldRule::Optional},
    {"applied_record_id", json::FieldRule::Optional},
};
constexpr json::RecordShape kProposalShape{"MemoryProposal", kProposalFields};

// read_variant yields a position in kProposalStatusNames, and the cast relies on the enum values
// following that array's order, which as_str relies on too.
Status<json::Error> read_status(json::Reader& r, ProposalStatus& out) {
  auto index = r.read_variant(kProposalStatusNames);
  if (!index) return err(std::move(index).error());
  out = static_cast<ProposalStatus>(*index);
  return Unit{};
}

Status<json::Error> read_draft(json::Reader& r, ProposedMemoryDraft& out) {
  return r.read_record(kDraftShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.content);
      case 1: return f.read_string(out.wing);
      case 2: return f.read_string(out.room);
      case 3: {
        auto index = f.read_variant(kPrivacyClassNames);
        if (!index) return err(std::move(index).error());
        out.privacy_class = static_cast<PrivacyClass>(*index);
        return Unit{};
      }
      case 4: return f.read_optional_string(out.tenant_id);
      case 5: return f.read_optional_string(out.user_id);
      case 6: return f.read_optional_string(out.agent_id);
      case 7: return f.read_optional_string(out.source_uri);
      case 8: return f.read_optional_string(out.source_hash);
      default: return f.read_string(out.metadata_json);
    }
  });
}

// A null review empties `out`; any other value must be a full review record.
Status<json::Error> read_review(json::Reader& r, std::optional<ProposalReview>& out) {
  auto null = r.read_null();
  if (!null) return err(std::move(null).error());
  if (*null) {
    out.reset();
    return Unit{};
  }
  ProposalReview review;
  auto st = r.read_record(kReviewShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return read_status(f, review.decision);
      case 1: return f.read_optional_string(review.reviewer);
      case 2: return f.read_optional_string(review.reason);
      default: return f.read_u128(review.at_unix_ms);
    }
  });
  if (!st) return st;
  out = std::move(review);
  return Unit{};
}

Status<json::Error> read_proposal(json::Reader& r, MemoryProposal& out) {
  return r.read_record(kProposalShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.id);
      case 1: return f.read_u128(out.created_at_unix_ms);
      case 2: return f.read_u128(out.updated_at_unix_ms);
      case 3: return read_status(f, out.status);
      case 4: return f.read_optional_string(out.session_id);
      case 5: return f.read_optional_string(out.proposed_by);
      case 6: return f.read_optional_string(out.rationale);
      case 7: return read_draft(f, out.draft);
      case 8: return read_review(f, out.review);
      default: return f.read_optional_string(out.applied_record_id);
    }
  });
}

void write_draft(json::Writer& w, const ProposedMemoryDraft& draft) {
  w.begin_object();
  w.key("content").write_string(draft.content);
  w.key("wing").write_string(draft.wing);
  w.key("room").write_string(draft.room);
  // The privacy class is stored by name, and read_draft maps it back through kPrivacyClassNames.
  w.key("privacy_class").write_string(as_str(draft.privacy_class));
  w.key("tenant_id").write_optional_string(draft.tenant_id);
  w.key("user_id").write_optional_string(draft.user_id);
  w.key("agent_id").write_optional_string(draft.agent_id);
  w.key("source_uri").write_optional_string(draft.source_uri);
  w.key("source_hash").write_optional_string(draft.source_hash);
  w.key("metadata_json").write_string(draft.metadata_json);
  w.end_object();
}

void write_proposal(json::Writer& w, const MemoryProposal& p) {
  w.begin_object();
  w.key("id").write_string(p.id);
  w.key("created_at_unix_ms").write_u128(p.created_at_unix_ms);
  w.key("updated_at_unix_ms").write_u128(p.updated_at_unix_ms);
  w.key("status").write_string(as_str(p.status));
  w.key("session_id").write_optional_string(p.session_id);
  w.key("proposed_by").write_optional_string(p.proposed_by);
  w.key("rationale").write_optional_string(p.rationale);
  w.key("draft");
  write_draft(w, p.draft);
  w.key("review");
  // A missing review is written as null, which read_review turns back into an empty optional.
  if (p.review) {
    w.begin_object();
    w.key("decision").write_string(as_str(p.review->decision));
    w.key("reviewer").write_optional_string(p.review->reviewer);
    w.key("reason").write_optional_string(p.review->reason);
    w.key("at_unix_ms").write_u128(p.review->at_unix_ms);
    w.end_object();
  } else {
    w.write_null();
  }
  w.key("applied_record_id").write_optional_string(p.applied_record_id);
  w.end_object();
}

// Returns nothing for a time above 2^64 - 1, which has no 64-bit JSON integer form.
std::optional<json::Value> time_value(u128 t) {
  if (t > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return json::Value(static_cast<std::uint64_t>(t));
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

// Indexes the names array by the enum's value, so the two must stay in the same order.
std::string_view as_str(ProposalStatus status) { return kProposalStatusNames[static_cast<std::size_t>(status)]; }

// A linear search over the names; a name that is not listed gives nothing.
std::optional<ProposalStatus> proposal_status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kProposalStatusNames.size(); ++i) {
    if (kProposalStatusNames[i] == name) return static_cast<ProposalStatus>(i);
  }
  return std::nullopt;
}

// Creation time first, then id, with the sort stable: proposals created at 7 with ids "prop_b" and
// "prop_a" end up as "prop_a", then "prop_b".
void sort_memory_proposals(std::vector<MemoryProposal>& proposals) {
  stable_sort_by(proposals, [](const MemoryProposal& p) {
    return std::tuple<u128, std::string_view>(p.created_at_unix_ms, p.id);
  });
}

bool memory_proposals_in_order(const std::vector<MemoryProposal>& proposals) {
  // Non-decreasing by creation time, with ties compared by bytes_less on the ids; equal keys count
  // as in order.
  return std::is_sorted(proposals.begin(), proposals.end(), [](const MemoryProposal& a, const MemoryProposal& b) {
    if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms < b.created_at_unix_ms;
    return bytes_less(a.id, b.id);
  });
}

const SideDocumentFormat<ProposalSnapshot>& memory_proposals_format() {
  // sort_memory_proposals is passed as the list format's ordering of the proposals.
  static const SideDocumentFormat<ProposalSnapshot> format = list_document_format<MemoryProposal>(
      std::string(kMemoryProposalsFileName), "ProposalSnapshot", "proposals", read_proposal, write_proposal,
      sort_memory_proposals);
  return format;
}

Result<std::vector<MemoryProposal>, std::string> load_memory_proposals(const std::filesystem::path& store_dir) {
  auto doc = load_side_document(store_dir, memory_proposals_format());
  if (!doc) return err(std::move(doc.error().text));
  return std::move(doc->items);
}

// Takes the list by value and moves it into the snapshot, so the caller's vector is not kept.
Status<std::string> save_memory_proposals(const std::filesystem::path& store_dir,
                                          std::vector<MemoryProposal> proposals) {
  ProposalSnapshot doc;
  doc.items = std::move(proposals);
  auto saved = save_side_document(store_dir, memory_proposals_format(), doc);
  if (!saved) return err(std::move(saved.error().text));
  return Unit{};
}

// Only content, wing, room, tenant, creation time and index are hashed, so drafts that agree on
// all of these and the time differ only through `index`.
std::string stable_proposal_id(const ProposedMemoryDraft& draft, u128 created_at_unix_ms, std::uint64_t index) {
  StableIdHasher h;
  h.text(draft.content);
  h.text(draft.wing);
  h.text(draft.room);
  h.optional_text(draft.tenant_id);
  h.u128(created_at_unix_ms);
  h.u64(index);
  return stable_id("prop_", h.finish());
}

// Checks run in this order: privacy class, metadata, then content, wing and room, so a bad privacy
// class is reported before a missing `content`.
Result<ProposedMemoryDraft, std::string> proposed_memory_draft(const json::Value& source) {
  ProposedMemoryDraft draft;
  auto privacy = optional_privacy_class(source, "privacy_class");
  if (!privacy) return err(std::move(privacy).error());
  // Example: with no `privacy_class` the draft is Internal, and with no metadata from
  // update_metadata_json_for_scope it holds "{}".
  draft.privacy_class = privacy->value_or(PrivacyClass::Internal);
  auto metadata = update_metadata_json_for_scope(source);
  if (!metadata) return err(std::move(metadata).error());
  draft.metadata_json = std::move(*metadata).value_or("{}");
  auto content = required_string(source, "content");
  if (!content) return err(std::move(content).error());
  auto wing = required_string(source, "wing");
  if (!wing) return err(std::move(wing).error());
  auto room = required_string(source, "room");
  if (!room) return err(std::move(room).error());
  draft.content = std::string(*content);
  draft.wing = std::string(*wing);
  draft.room = std::string(*room);
  draft.tenant_id = owned(optional_string(source, "tenant_id"));
  draft.user_id = owned(optional_string(source, "user_id"));
  draft.agent_id = owned(optional_string(source, "agent_id"));
  draft.source_uri = owned(optional_string(source, "source_uri"));
  draft.source_hash = owned(optional_string(source, "source_hash"));
  return draft;
}

// Any of the creation, update or review times above 2^64 - 1 makes the whole proposal
// unrenderable.
std::optional<json::Value> proposal_value(const MemoryProposal& p) {
  auto created = time_value(p.created_at_unix_ms);
  auto updated = time_value(p.updated_at_unix_ms);
  if (!created || !updated) return std::nullopt;
  json::Value review = nullptr;
  if (p.review) {
    auto at = time_value(p.review->at_unix_ms);
    if (!at) return std::nullopt;
    review = json::Object{
        {"at_unix_ms", std::move(*at)},
        {"decision", as_str(p.review->decision)},
        {"reason", json::optional_text(p.review->reason)},
        {"reviewer", json::optional_text(p.review->reviewer)},
    };
  }
  const ProposedMemoryDraft& d = p.draft;
  json::Value draft = json::Object{
      {"agent_id", json::optional_text(d.agent_id)},
      {"content", d.content},
      {"metadata_json", d.metadata_json},
      {"privacy_class", as_str(d.privacy_class)},
      {"room", d.room},
      {"source_hash", json::optional_text(d.source_hash)},
      {"source_uri", json::optional_text(d.source_uri)},
      {"tenant_id", json::optional_text(d.tenant_id)},
      {"user_id", json::optional_text(d.user_id)},
      {"wing", d.wing},
  };
  return json::Value(json::Object{
      {"applied_record_id", json::optional_text(p.applied_record_id)},
      {"created_at_unix_ms", std::move(*created)},
      {"draft", std::move(draft)},
      {"id", p.id},
      {"proposed_by", json::optional_text(p.proposed_by)},
      {"rationale", json::optional_text(p.rationale)},
      {"review", std::move(review)},
      {"session_id", json::optional_text(p.session_id)},
      {"status", as_str(p.status)},
      {"updated_at_unix_ms", std::move(*updated)},
  });
}

// Falls back to JSON null when proposal_value cannot render the proposal.
json::Value encoded(const MemoryProposal& proposal) {
  auto value = proposal_value(proposal);
  return value ? std::move(*value) : json::Value(nullptr);
}

}  // namespace qv
