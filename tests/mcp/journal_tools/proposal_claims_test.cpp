// How the store's log places the drawer a proposal took: histories the
// tools cannot easily produce (a log that does not add up, one that starts
// later, another drawer's events in between) as well as the usual ones.

#include "mcp/journal_tools/proposal_claims.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

// A log of `actions` in order, each "<action>" on drawer mem_a or
// "<action> b" on mem_b; seq from 1, hashes "h<seq>".
std::vector<WalEvent> log_of(const std::vector<std::string>& actions) {
  // Each event gets seq equal to its 1-based position and hash "h<seq>", so claim_at(n) names
  // event n exactly. For example, {"add", "tombstone b"} gives an add on mem_a at seq 1 and a
  // tombstone on mem_b at seq 2.
  std::vector<WalEvent> events;
  for (const std::string& text : actions) {
    WalEvent event;
    event.seq = events.size() + 1;
    // Only a trailing " b" after at least one more character moves an event to mem_b, and the
    // suffix is cut from the action.
    const bool other = text.size() > 2 && text.compare(text.size() - 2, 2, " b") == 0;
    event.action = other ? text.substr(0, text.size() - 2) : text;
    event.record_id = other ? "mem_b" : "mem_a";
    event.event_hash = "h" + std::to_string(event.seq);
    events.push_back(std::move(event));
  }
  return events;
}

// A claim of prop_1 on mem_a, filed by the event at seq with that event's own hash.
ProposalClaim claim_at(std::uint64_t seq) { return {"prop_1", "mem_a", seq, "h" + std::to_string(seq)}; }

// Reading the log on from the claim's add, the claim fails only when that drawer visibly ends:
// left tombstoned, or purged even if the id is filed again later. It keeps holding when the log
// cannot tie it to an add of mem_a with the same seq and hash. It also holds when the history
// takes a step it cannot follow: an unknown action, a restore with nothing aside, an update with
// nothing live, or an add while live.
TEST(ProposalClaims, AClaimHoldsUnlessTheLogShowsItsDrawerEnded) {
  const struct {
    const char* name;
    std::vector<std::string> log;
    ProposalClaim claim;
    bool holds;
  } cases[] = {
      {"nothing since", {"add", "update", "feedback"}, claim_at(1), true},
      {"deleted and restored", {"add", "tombstone", "restore"}, claim_at(1), true},
      {"deleted", {"add", "tombstone"}, claim_at(1), false},
      {"purged", {"add", "tombstone", "purge"}, claim_at(1), false},
      {"filed again after a purge", {"add", "tombstone", "purge", "add"}, claim_at(1), false},
      {"filed after another's purge", {"add", "tombstone", "purge", "add"}, claim_at(4), true},
      {"the drawer aside before it was filed, purged", {"add", "tombstone", "add", "purge"}, claim_at(3), true},
      {"set aside in place of one filed since", {"add", "tombstone", "add", "tombstone", "restore"}, claim_at(1),
       false},
      {"another drawer's events between", {"add", "tombstone b", "add b", "tombstone", "purge"}, claim_at(1), false},
      {"an add while it is live", {"add", "add", "tombstone", "purge"}, claim_at(1), true},
      {"a restore with nothing aside", {"add", "tombstone", "purge", "restore"}, claim_at(1), true},
      {"an update with nothing live", {"add", "tombstone", "update"}, claim_at(1), true},
      {"an action the log does not know", {"add", "tombstone", "purge", "merge"}, claim_at(1), true},
      {"its event under another hash", {"add", "tombstone", "purge"}, {"prop_1", "mem_a", 1, "h9"}, true},
      {"its event no longer in the log", {"tombstone", "purge"}, claim_at(3), true},
      {"its event not an add", {"add", "tombstone", "purge"}, claim_at(2), true},
      {"its event of another drawer", {"add b", "tombstone b", "purge b"}, claim_at(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claim_may_hold(log_of(c.log), c.claim), c.holds);
  }
}

// The placed claim uses the add behind the drawer now live. In {add, tombstone, purge, add b,
// add}, the mem_b add at 4 is skipped and seq 5 is placed. Nothing is placed when mem_a is not
// live, when the log starts after its add, or when a restore follows no tombstone.
TEST(ProposalClaims, TheLiveDrawerIsPlacedByTheLastAddThatLeftItLive) {
  const struct {
    const char* name;
    std::vector<std::string> log;
    std::optional<std::uint64_t> filed_by;  // the seq of the add placed, if any
  } cases[] = {
      {"filed once", {"add", "feedback"}, 1},
      {"filed again after a purge", {"add", "tombstone", "purge", "add b", "add"}, 5},
      {"filed again beside the one aside", {"add", "tombstone", "add"}, 3},
      {"deleted and restored", {"add", "tombstone", "restore", "update"}, 1},
      {"deleted since", {"add", "tombstone"}, std::nullopt},
      {"a log that starts after its add", {"tombstone", "restore"}, std::nullopt},
      {"a history that does not add up", {"add", "restore"}, std::nullopt},
      {"only another drawer's", {"add b"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The placed claim carries the given proposal and drawer ids, with the seq and hash of the
    // placing add.
    const std::optional<ProposalClaim> placed = claim_on_live_drawer(log_of(c.log), "prop_1", "mem_a");
    ASSERT_EQ(placed.has_value(), c.filed_by.has_value());
    if (!placed) continue;
    EXPECT_EQ(placed->proposal_id, "prop_1");
    EXPECT_EQ(placed->record_id, "mem_a");
    EXPECT_EQ(placed->filed_by_seq, *c.filed_by);
    EXPECT_EQ(placed->filed_by_event_hash, "h" + std::to_string(*c.filed_by));
  }
}

}  // namespace
}  // namespace qv
