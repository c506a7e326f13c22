#include "mcp/journal_tools/proposal_claims.h"

#include <tuple>
#include <utility>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace qv {

namespace {

constexpr json::FieldSpec kClaimFields[] = {
    {"proposal_id", json::FieldRule::Required},
    {"record_id", json::FieldRule::Required},
    {"filed_by_seq", json::FieldRule::Required},
    {"filed_by_event_hash", json::FieldRule::Required},
};
constexpr json::RecordShape kClaimShape{"ProposalClaim", kClaimFields};

Status<json::Error> read_claim(json::Reader& r, ProposalClaim& out) {
  return r.read_record(kClaimShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.proposal_id);
      case 1: return f.read_string(out.record_id);
      case 2: return f.read_u64(out.filed_by_seq);
      default: return f.read_string(out.filed_by_event_hash);
    }
  });
}

void write_claim(json::Writer& w, const ProposalClaim& claim) {
  w.begin_object();
  w.key("proposal_id").write_string(claim.proposal_id);
  w.key("record_id").write_string(claim.record_id);
  w.key("filed_by_seq").write_u64(claim.filed_by_seq);
  w.key("filed_by_event_hash").write_string(claim.filed_by_event_hash);
  w.end_object();
}

void sort_claims(std::vector<ProposalClaim>& claims) {
  stable_sort_by(claims, [](const ProposalClaim& c) { return std::tuple<std::string_view>(c.proposal_id); });
}

enum class Fate { Live, NotLive, Unknown };

// What became of the drawer that the add `events[at]` filed, from the events
// of its id that follow. One drawer at most is live under an id and one is
// set aside: a delete sets the live one aside in place of the one aside
// before, a restore brings that one back, a purge ends it. An event the
// state does not allow (a history that does not add up) leaves it unknown.
Fate fate_of_drawer_filed_at(const std::vector<WalEvent>& events, std::size_t at) {
  // Whatever was aside when the drawer was filed stays unknown; only a purge
  // can reach it, since a restore needs a delete first, which replaces it.
  enum class Drawer { None, Filed, Other, Unknown };
  const std::string& id = events[at].record_id;
  Drawer live = Drawer::Filed;
  Drawer aside = Drawer::Unknown;
  for (std::size_t i = at + 1; i < events.size(); ++i) {
    const WalEvent& event = events[i];
    if (event.record_id != id) continue;
    if (event.action == "add") {
      if (live != Drawer::None) return Fate::Unknown;
      live = Drawer::Other;
    } else if (event.action == "tombstone") {
      if (live == Drawer::None) return Fate::Unknown;
      aside = live;
      live = Drawer::None;
    } else if (event.action == "restore") {
      if (live != Drawer::None || aside == Drawer::None) return Fate::Unknown;
      live = aside;
      aside = Drawer::None;
    } else if (event.action == "purge") {
      if (aside == Drawer::None) return Fate::Unknown;
      aside = Drawer::None;
    } else if (event.action == "update" || event.action == "feedback") {
      if (live == Drawer::None) return Fate::Unknown;
    } else {
      return Fate::Unknown;
    }
  }
  return live == Drawer::Filed ? Fate::Live : Fate::NotLive;
}

}  // namespace

const SideDocumentFormat<ProposalClaims>& proposal_claims_format() {
  static const SideDocumentFormat<ProposalClaims> format = list_document_format<ProposalClaim>(
      std::string(kProposalClaimsFileName), "ProposalClaims", "claims", read_claim, write_claim, sort_claims);
  return format;
}

Result<ProposalClaims, std::string> load_proposal_claims(const std::filesystem::path& store_dir) {
  auto claims = load_side_document(store_dir, proposal_claims_format());
  if (!claims) return err(text_naming_file(store_dir / kProposalClaimsFileName, claims.error().text));
  return std::move(claims).value();
}

const ProposalClaim* find_claim(const ProposalClaims& claims, std::string_view proposal_id) {
  for (const ProposalClaim& claim : claims.items) {
    if (claim.proposal_id == proposal_id) return &claim;
  }
  return nullptr;
}

bool claim_may_hold(const std::vector<WalEvent>& events, const ProposalClaim& claim) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const WalEvent& event = events[i];
    if (event.seq != claim.filed_by_seq || event.event_hash != claim.filed_by_event_hash) continue;
    if (event.action != "add" || event.record_id != claim.record_id) return true;
    return fate_of_drawer_filed_at(events, i) != Fate::NotLive;
  }
  return true;
}

std::optional<ProposalClaim> claim_on_live_drawer(const std::vector<WalEvent>& events, std::string_view proposal_id,
                                                  std::string_view record_id) {
  for (std::size_t i = events.size(); i-- > 0;) {
    const WalEvent& event = events[i];
    if (event.record_id != record_id || event.action != "add") continue;
    if (fate_of_drawer_filed_at(events, i) != Fate::Live) return std::nullopt;
    return ProposalClaim{std::string(proposal_id), event.record_id, event.seq, event.event_hash};
  }
  return std::nullopt;
}

}  // namespace qv
