// End-to-end tests of the memory proposal tools through the real binary on
// a fresh home: the status machine, the document on disk, the session
// proposals and the retry of an apply whose save failed.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mcp/journal_tools/proposal_document.h"
#include "tests/mcp/journal_tools/journal_session.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::error_line;
using qv::testing::read_text;
using qv::testing::result_line;

constexpr const char* kAbcRecord =
    R"({"agent_id":null,"assets":[],"content":"abc","id":"mem_73e71122e90a3f12","lifecycle":)"
    R"({"confidence_percent":100,"contradicted_count":0,"corrected_count":0,"feedback_count":0,)"
    R"("harmful_count":0,"helped_count":0,"last_feedback_event":null,"last_feedback_unix_ms":null,)"
    R"("last_used_unix_ms":null,"state":"active"})"
    R"(,"metadata_json":"{}","privacy_class":"internal","room":"r","source_hash":null,)"
    R"("source_uri":null,"tenant_id":null,"user_id":null,"wing":"w"})";

ProposedMemoryDraft draft_of(const std::string& content) {
  ProposedMemoryDraft draft;
  draft.content = content;
  draft.wing = "w";
  draft.room = "r";
  return draft;
}

// The value form of a proposal of content/w/r with nothing else set.
std::string proposal_json(const std::string& id, const std::string& content, const std::string& status,
                          int created, int updated, const std::string& review = "null",
                          const std::string& applied = "null", const std::string& session = "null") {
  return R"({"applied_record_id":)" + applied + R"(,"created_at_unix_ms":)" + std::to_string(created) +
         R"(,"draft":{"agent_id":null,"content":")" + content +
         R"(","metadata_json":"{}","privacy_class":"internal","room":"r","source_hash":null,"source_uri":null,)"
         R"("tenant_id":null,"user_id":null,"wing":"w"},"id":")" +
         id + R"(","proposed_by":null,"rationale":null,"review":)" + review + R"(,"session_id":)" + session +
         R"(,"status":")" + status + R"(","updated_at_unix_ms":)" + std::to_string(updated) + "}";
}

class ProposalTools : public qv::testing::JournalSession {
 protected:
  fs::path document() const { return store_dir() / "memory_proposals.json"; }

  // Proposes one memory per draft (its keys, without braces), at the times
  // that follow `clock`, and approves each; their ids, in order.
  std::vector<std::string> propose_and_approve(const std::vector<std::string>& drafts, int& clock) {
    std::vector<std::string> ids;
    for (const std::string& draft : drafts) {
      const json::Value proposed = result("quorvalent_propose_memory",
                                          "{" + draft + R"(,"created_at_unix_ms":)" + std::to_string(++clock) + "}");
      const json::Value* id = proposed.find("proposal") ? proposed.find("proposal")->find("id") : nullptr;
      if (id == nullptr || !id->as_string()) {
        ADD_FAILURE() << "no proposal id for " << draft;
        return ids;
      }
      ids.push_back(*id->as_string());
      const std::string reviewed =
          call("quorvalent_review_memory_proposal", R"({"id":")" + ids.back() + R"(","decision":"approve"})");
      EXPECT_NE(reviewed.find(R"("reviewed":true)"), std::string::npos) << reviewed;
    }
    return ids;
  }

  // Applies the proposal `id` while the write of `file` cannot be made (a
  // directory stands where its temporary file goes): the drawer is filed,
  // the call fails, and the proposals stay as they were.
  void apply_with_a_failed_save(const std::string& id, const std::string& file = "memory_proposals.json") {
    const std::string unchanged = read_text(document());
    const fs::path in_the_way = store_dir() / (file + ".tmp");
    fs::create_directories(in_the_way / "blocked");
    EXPECT_EQ(call("quorvalent_apply_memory_proposal", R"({"id":")" + id + R"("})"),
              error_line("Is a directory (os error 21)"));
    fs::remove_all(in_the_way);
    EXPECT_EQ(read_text(document()), unchanged);
  }
};

TEST_F(ProposalTools, ProposeReviewApplyFollowsTheStatusMachine) {
  const std::string id = stable_proposal_id(draft_of("abc"), 1000, 0);
  ASSERT_EQ(id.rfind("prop_", 0), 0u);
  ASSERT_EQ(id.size(), 21u);
  EXPECT_EQ(call("quorvalent_propose_memory", R"({"content":"abc","wing":"w","room":"r","created_at_unix_ms":1000})"),
            result_line(R"({"proposal":)" + proposal_json(id, "abc", "pending", 1000, 1000) + R"(,"proposed":true})"));

  EXPECT_EQ(call("quorvalent_apply_memory_proposal", R"({"id":")" + id + R"("})"),
            error_line("proposal must be approved before apply: " + id + " (current: pending)"));
  EXPECT_EQ(call("quorvalent_review_memory_proposal", R"({"id":")" + id + R"(","decision":"yes"})"),
            error_line("quorvalent_review_memory_proposal decision must be approve or reject"));
  EXPECT_EQ(call("quorvalent_review_memory_proposal", R"({"id":"prop_x","decision":"approve"})"),
            error_line("proposal not found: prop_x"));

  // "approved" is taken as "approve" is.
  const std::string review = R"({"at_unix_ms":2000,"decision":"approved","reason":null,"reviewer":"me"})";
  EXPECT_EQ(compact("quorvalent_review_memory_proposal",
                    R"({"id":")" + id + R"(","decision":"approved","reviewer":"me","at_unix_ms":2000})"),
            R"({"proposal":)" + proposal_json(id, "abc", "approved", 1000, 2000, review) + R"(,"reviewed":true})");

  EXPECT_EQ(call("quorvalent_apply_memory_proposal", R"({"id":")" + id + R"(","at_unix_ms":3000})"),
            result_line(R"({"applied":true,"proposal":)" +
                        proposal_json(id, "abc", "applied", 1000, 3000, review, R"("mem_73e71122e90a3f12")") +
                        R"(,"record":)" + kAbcRecord + "}"));
  EXPECT_EQ(compact("quorvalent_get_drawer", R"({"id":"mem_73e71122e90a3f12"})"),
            std::string(R"({"record":)") + kAbcRecord + "}");

  EXPECT_EQ(call("quorvalent_apply_memory_proposal", R"({"id":")" + id + R"("})"),
            error_line("proposal must be approved before apply: " + id + " (current: applied)"));
  EXPECT_EQ(call("quorvalent_review_memory_proposal", R"({"id":")" + id + R"(","decision":"reject"})"),
            error_line("proposal already applied: " + id));
}

TEST_F(ProposalTools, DocumentIsWrittenInDeclarationOrderWithNulls) {
  const std::string id = stable_proposal_id(draft_of("abc"), 7, 0);
  ASSERT_EQ(*result("quorvalent_propose_memory",
                    R"({"memory":{"content":"abc","wing":"w","room":"r"},"created_at_unix_ms":7,"rationale":"why"})")
                 .find("proposed"),
            json::Value(true));
  EXPECT_EQ(read_text(document()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"proposals\": [\n"
            "    {\n"
            "      \"id\": \"" + id + "\",\n"
            "      \"created_at_unix_ms\": 7,\n"
            "      \"updated_at_unix_ms\": 7,\n"
            "      \"status\": \"pending\",\n"
            "      \"session_id\": null,\n"
            "      \"proposed_by\": null,\n"
            "      \"rationale\": \"why\",\n"
            "      \"draft\": {\n"
            "        \"content\": \"abc\",\n"
            "        \"wing\": \"w\",\n"
            "        \"room\": \"r\",\n"
            "        \"privacy_class\": \"internal\",\n"
            "        \"tenant_id\": null,\n"
            "        \"user_id\": null,\n"
            "        \"agent_id\": null,\n"
            "        \"source_uri\": null,\n"
            "        \"source_hash\": null,\n"
            "        \"metadata_json\": \"{}\"\n"
            "      },\n"
            "      \"review\": null,\n"
            "      \"applied_record_id\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_FALSE(fs::exists(store_dir() / "memory_proposals.json.tmp"));
}

// An apply that filed the drawer but could not save the proposal, or the
// record of the drawer it took, must not leave the proposal stuck: the retry
// finds the drawer it filed.
TEST_F(ProposalTools, ApplyRetryCompletesAfterTheProposalSaveFailed) {
  const struct {
    const char* name;
    const char* blocked;  // the file whose write fails
  } cases[] = {
      {"the proposals", "memory_proposals.json"},
      {"the record of the drawers applies took", "memory_proposal_claims.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_on_a_fresh_home();
    int clock = 999;
    const std::vector<std::string> ids = propose_and_approve({R"("content":"abc","wing":"w","room":"r")"}, clock);
    ASSERT_EQ(ids, std::vector<std::string>{stable_proposal_id(draft_of("abc"), 1000, 0)});
    const std::string& id = ids[0];

    apply_with_a_failed_save(id, c.blocked);
    EXPECT_EQ(*result("quorvalent_get_drawer", R"({"id":"mem_73e71122e90a3f12"})").find("record")->find("content"),
              json::Value("abc"));

    json::Value applied = result("quorvalent_apply_memory_proposal", R"({"id":")" + id + R"(","at_unix_ms":6000})");
    EXPECT_EQ(*applied.find("applied"), json::Value(true));
    EXPECT_EQ(json::to_compact(*applied.find("record")), kAbcRecord);
    EXPECT_EQ(*applied.find("proposal")->find("status"), json::Value("applied"));
    EXPECT_EQ(*applied.find("proposal")->find("applied_record_id"), json::Value("mem_73e71122e90a3f12"));
    EXPECT_EQ(*result("quorvalent_list_drawers").find("count"), json::Value(1));
    EXPECT_EQ(*result("quorvalent_wal_verify").find("events"), json::Value(1));
  }
}

// A drawer of the same content filed elsewhere is not the proposal's: the
// apply still fails with the duplicate.
TEST_F(ProposalTools, ApplyOverADifferentDrawerOfTheSameContentFails) {
  ASSERT_NE(result("quorvalent_add_drawer", R"({"content":"abc","wing":"other","room":"r"})").find("drawer_id"),
            nullptr);
  const std::string id = stable_proposal_id(draft_of("abc"), 1, 0);
  result("quorvalent_propose_memory", R"({"content":"abc","wing":"w","room":"r","created_at_unix_ms":1})");
  result("quorvalent_review_memory_proposal", R"({"id":")" + id + R"(","decision":"approve"})");
  const std::string line = call("quorvalent_apply_memory_proposal", R"({"id":")" + id + R"("})");
  EXPECT_NE(line.find("Store(DuplicateContent { existing_id:"), std::string::npos) << line;
  EXPECT_EQ(*result("quorvalent_list_memory_proposals").find("proposals")->as_array()->at(0).find("status"),
            json::Value("approved"));
}

// A drawer of the draft's content that differs in any field the apply
// writes was not filed by this proposal: the apply fails with the duplicate
// naming that drawer, and the proposal stays approved.
TEST_F(ProposalTools, ApplyOverADrawerThatDiffersFromTheDraftFailsWithTheDuplicate) {
  const struct {
    const char* name;
    const char* drawer;  // added first, beside content, wing and room
    const char* draft;   // the proposal's, beside the same three
  } cases[] = {
      {"privacy class", R"("privacy_class":"public")", R"("privacy_class":"regulated")"},
      {"metadata", R"("metadata":{"a":1})", R"("metadata":{"a":2})"},
      {"source uri", R"("source_uri":"file:a")", R"("source_uri":"file:b")"},
      {"source hash only on the drawer", R"("source_hash":"h")", R"("privacy_class":"internal")"},
      {"user", R"("user_id":"u1")", R"("user_id":"u2")"},
      {"agent only on the draft", R"("privacy_class":"internal")", R"("agent_id":"a")"},
      {"assets on the drawer", R"("assets":[{"uri":"file:x","modality":"image"}])", R"("privacy_class":"internal")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = "dup text " + std::to_string(n);
    const std::string place = R"("content":")" + content + R"(","wing":"w","room":"r",)";
    json::Value added = result("quorvalent_add_drawer", "{" + place + c.drawer + "}");
    ASSERT_NE(added.find("drawer_id"), nullptr);
    const std::string drawer_id = *added.find("drawer_id")->as_string();
    json::Value proposed =
        result("quorvalent_propose_memory", "{" + place + c.draft + R"(,"created_at_unix_ms":)" + std::to_string(++n) + "}");
    const std::string id = *proposed.find("proposal")->find("id")->as_string();
    result("quorvalent_review_memory_proposal", R"({"id":")" + id + R"(","decision":"approve"})");
    const std::string before = read_text(document());

    EXPECT_EQ(call("quorvalent_apply_memory_proposal", R"({"id":")" + id + R"("})"),
              error_line("Store(DuplicateContent { existing_id: \"" + drawer_id + "\" })"));
    EXPECT_EQ(read_text(document()), before);
    EXPECT_EQ(*result("quorvalent_get_drawer", R"({"id":")" + drawer_id + R"("})").find("record"),
              *added.find("record"));
  }
  EXPECT_EQ(*result("quorvalent_list_memory_proposals", R"({"status":"approved"})").find("count"),
            json::Value(std::size(cases)));
  EXPECT_EQ(*result("quorvalent_list_drawers").find("count"), json::Value(std::size(cases)));
}

// Two proposals of one content: the second is not "applied" to the drawer the
// first one filed, even when its draft is the same.
TEST_F(ProposalTools, SecondProposalOfOneContentFailsWithTheFirstOnesDrawer) {
  const struct {
    const char* name;
    const char* second;  // beside content, wing and room
  } cases[] = {
      {"the same draft", R"("privacy_class":"internal")"},
      {"with a source and another class", R"("source_uri":"file:s","privacy_class":"secrets_possible")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string place = R"("content":"dup text )" + std::to_string(n) + R"(","wing":"w","room":"r",)";
    const std::vector<std::string> ids =
        propose_and_approve({place + R"("privacy_class":"internal")", place + c.second}, n);
    ASSERT_EQ(ids.size(), 2u);
    const std::string& first = ids[0];
    const std::string& second = ids[1];
    json::Value applied = result("quorvalent_apply_memory_proposal", R"({"id":")" + first + R"("})");
    ASSERT_NE(applied.find("record"), nullptr);
    const std::string drawer_id = *applied.find("record")->find("id")->as_string();
    const std::string before = read_text(document());

    EXPECT_EQ(call("quorvalent_apply_memory_proposal", R"({"id":")" + second + R"("})"),
              error_line("Store(DuplicateContent { existing_id: \"" + drawer_id + "\" })"));
    EXPECT_EQ(read_text(document()), before);
  }
  EXPECT_EQ(*result("quorvalent_list_memory_proposals", R"({"status":"approved"})").find("count"),
            json::Value(std::size(cases)));
  EXPECT_EQ(*result("quorvalent_list_memory_proposals", R"({"status":"applied"})").find("count"),
            json::Value(std::size(cases)));
}

// Two approved proposals of one draft; the first is applied, and its drawer
// goes through the steps of each case (or the same content went through
// them before). A claim stands only while the drawer filed under its id is
// the one the first proposal took: then the second fails with the duplicate.
// Otherwise the second files the drawer again, its save fails, and the
// retry completes on that drawer; the claim the retry took is then released
// by the same steps, so that a third proposal completes in the same way.
// The time each case gives the first apply (none: the clock) must play no
// part: the log's own times are the wall clock, a caller's time is not.
TEST_F(ProposalTools, RetryAfterAFailedSaveIsBlockedOnlyByAClaimOnTheLiveDrawer) {
  const std::string an_hour_ahead = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      3600000);
  const std::vector<const char*> purge = {"quorvalent_delete_drawer", "quorvalent_purge_tombstone"};
  const struct {
    const char* name;
    std::vector<const char*> before;  // tools called on the drawer id before the first apply
    std::vector<const char*> after;   // and after it
    std::string first_at;             // at_unix_ms of the first apply; empty: none given
    bool second_files;
  } cases[] = {
      {"purged", {}, purge, "1000", true},
      {"deleted and not purged", {}, {"quorvalent_delete_drawer"}, "1000", true},
      {"deleted and restored", {}, {"quorvalent_delete_drawer", "quorvalent_restore_drawer"}, "1000", false},
      {"deleted, restored, deleted and purged", {},
       {"quorvalent_delete_drawer", "quorvalent_restore_drawer", "quorvalent_delete_drawer",
        "quorvalent_purge_tombstone"},
       "1000", true},
      {"untouched", {}, {}, "1000", false},
      {"purged before the first apply", purge, {}, "", false},
      {"purged before the first apply, which gives an early time", purge, {}, "1000", false},
      {"purged before and after the first apply, which gives an early time", purge, purge, "1000", true},
      {"purged, the first apply an hour ahead", {}, purge, an_hour_ahead, true},
      {"deleted and restored, the first apply an hour ahead", {},
       {"quorvalent_delete_drawer", "quorvalent_restore_drawer"}, an_hour_ahead, false},
      {"untouched, the first apply an hour ahead", {}, {}, an_hour_ahead, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = "shared draft " + std::to_string(n);
    const std::string place = R"("content":")" + content + R"(","wing":"w","room":"r")";
    const std::vector<std::string> ids = propose_and_approve({place, place, place}, n);
    ASSERT_EQ(ids.size(), 3u);
    auto run = [&](const std::vector<const char*>& tools, const std::string& drawer_id) {
      for (const char* tool : tools) {
        const std::string line = call(tool, R"({"id":")" + drawer_id + R"("})");
        ASSERT_NE(line.find(R"("result")"), std::string::npos) << tool << ": " << line;
      }
    };
    std::string drawer_id;
    if (!c.before.empty()) {
      json::Value added = result("quorvalent_add_drawer", "{" + place + "}");
      drawer_id = *added.find("drawer_id")->as_string();
      run(c.before, drawer_id);
    }
    const std::string at = c.first_at.empty() ? "" : R"(,"at_unix_ms":)" + c.first_at;
    json::Value applied = result("quorvalent_apply_memory_proposal", R"({"id":")" + ids[0] + R"(")" + at + "}");
    ASSERT_NE(applied.find("record"), nullptr);
    const json::Value first_record = *applied.find("record");
    if (drawer_id.empty()) drawer_id = *first_record.find("id")->as_string();
    ASSERT_EQ(*first_record.find("id"), json::Value(drawer_id));
    run(c.after, drawer_id);
    const std::string before = read_text(document());

    if (!c.second_files) {
      EXPECT_EQ(call("quorvalent_apply_memory_proposal", R"({"id":")" + ids[1] + R"("})"),
                error_line("Store(DuplicateContent { existing_id: \"" + drawer_id + "\" })"));
      EXPECT_EQ(read_text(document()), before);
      continue;
    }
    // Files the drawer with a save that fails, then applies again.
    auto apply_after_a_failed_save = [&](const std::string& id) {
      apply_with_a_failed_save(id);
      const json::Value filed = *result("quorvalent_get_drawer", R"({"id":")" + drawer_id + R"("})").find("record");

      json::Value retried = result("quorvalent_apply_memory_proposal", R"({"id":")" + id + R"("})");
      ASSERT_NE(retried.find("record"), nullptr);
      EXPECT_EQ(*retried.find("record"), filed);
      EXPECT_EQ(*retried.find("proposal")->find("status"), json::Value("applied"));
      EXPECT_EQ(*retried.find("proposal")->find("applied_record_id"), json::Value(drawer_id));
    };
    apply_after_a_failed_save(ids[1]);
    // The first proposal keeps its record of what it was applied to.
    const json::Value listed = result("quorvalent_list_memory_proposals");
    for (const json::Value& p : *listed.find("proposals")->as_array()) {
      if (*p.find("id") == json::Value(ids[0])) {
        EXPECT_EQ(*p.find("applied_record_id"), json::Value(drawer_id));
      }
    }
    run(c.after, drawer_id);
    apply_after_a_failed_save(ids[2]);
  }
}

// A claim that nothing places still counts: one taken before the apply left
// its record, or one whose filing the log no longer holds. The second
// proposal files the drawer again once the first one's was purged, but its
// retry fails with the duplicate, as before claims were placed.
TEST_F(ProposalTools, AClaimNothingPlacesStillCounts) {
  const struct {
    const char* name;
    const char* removed;  // from the store directory after the first apply
  } cases[] = {
      {"no record of the first apply", "memory_proposal_claims.json"},
      {"a log that no longer holds the first apply", "audit.wal.jsonl"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string place = R"("content":"unplaced )" + std::to_string(n) + R"(","wing":"w","room":"r")";
    const std::vector<std::string> ids = propose_and_approve({place, place}, n);
    ASSERT_EQ(ids.size(), 2u);
    json::Value applied = result("quorvalent_apply_memory_proposal", R"({"id":")" + ids[0] + R"("})");
    ASSERT_NE(applied.find("record"), nullptr);
    const std::string drawer_id = *applied.find("record")->find("id")->as_string();
    ASSERT_TRUE(fs::remove(store_dir() / c.removed));
    for (const char* tool : {"quorvalent_delete_drawer", "quorvalent_purge_tombstone"}) {
      const std::string line = call(tool, R"({"id":")" + drawer_id + R"("})");
      ASSERT_NE(line.find(R"("result")"), std::string::npos) << tool << ": " << line;
    }
    const std::string before = read_text(document());

    apply_with_a_failed_save(ids[1]);
    EXPECT_EQ(call("quorvalent_apply_memory_proposal", R"({"id":")" + ids[1] + R"("})"),
              error_line("Store(DuplicateContent { existing_id: \"" + drawer_id + "\" })"));
    EXPECT_EQ(read_text(document()), before);
  }
}

// The record of the drawers applies took is read before anything is filed:
// one that does not decode fails the apply with an error naming it (no other
// tool reads it, so nothing else would tell the user which file to mend),
// and nothing changes; the proposals themselves still list.
TEST_F(ProposalTools, ApplyWithAnUnreadableClaimRecordNamesItAndChangesNothing) {
  const struct {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"cut short", "{", "memory_proposal_claims.json: EOF while parsing an object at line 1 column 1"},
      {"a claim without its drawer", R"({"claims":[{"proposal_id":"prop_1"}]})",
       "memory_proposal_claims.json: missing field `record_id` at line 1 column 35"},
  };
  int clock = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> ids = propose_and_approve({R"("content":"abc","wing":"w","room":"r")"}, clock);
    ASSERT_EQ(ids.size(), 1u);
    const std::string before = read_text(document());
    std::ofstream(store_dir() / "memory_proposal_claims.json", std::ios::binary | std::ios::trunc) << c.text;

    EXPECT_EQ(call("quorvalent_apply_memory_proposal", R"({"id":")" + ids[0] + R"("})"), error_line(c.error));
    EXPECT_EQ(read_text(document()), before);
    EXPECT_EQ(read_text(store_dir() / "memory_proposal_claims.json"), c.text);
    EXPECT_EQ(*result("quorvalent_list_drawers").find("count"), json::Value(0));
    EXPECT_FALSE(fs::exists(store_dir() / "audit.wal.jsonl"));
    EXPECT_EQ(*result("quorvalent_list_memory_proposals", R"({"status":"approved"})").find("count"),
              json::Value(static_cast<std::uint64_t>(clock)));
  }
}

TEST_F(ProposalTools, SessionProposalsTakeConsecutiveTimesAndIndexes) {
  for (const char* content : {"p0", "p1"}) {
    result("quorvalent_propose_memory",
           std::string(R"({"content":")") + content + R"(","wing":"w","room":"r","created_at_unix_ms":5000})");
  }
  const std::string ids[] = {stable_proposal_id(draft_of("a"), 1000, 2), stable_proposal_id(draft_of("b"), 1001, 3),
                             stable_proposal_id(draft_of("c"), 1002, 4)};
  EXPECT_EQ(compact("quorvalent_propose_session_memories",
                    R"({"memories":[{"content":"a","wing":"w","room":"r"},{"content":"b","wing":"w","room":"r"},)"
                    R"({"content":"c","wing":"w","room":"r"}],"created_at_unix_ms":1000,"session_id":"s1"})"),
            R"({"count":3,"proposals":[)" + proposal_json(ids[0], "a", "pending", 1000, 1000, "null", "null", "\"s1\"") +
                "," + proposal_json(ids[1], "b", "pending", 1001, 1001, "null", "null", "\"s1\"") + "," +
                proposal_json(ids[2], "c", "pending", 1002, 1002, "null", "null", "\"s1\"") +
                R"(],"proposed":true,"session_id":"s1"})");
  // Stored by creation time: the session's three before the two at 5000.
  auto stored = load_memory_proposals(store_dir());
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_EQ(stored->size(), 5u);
  EXPECT_EQ((*stored)[0].id, ids[0]);
  EXPECT_EQ((*stored)[2].id, ids[2]);
  EXPECT_EQ((*stored)[3].created_at_unix_ms, 5000u);
}

// Proposals that sort after the stored ones are shown in the order given
// and saved after them.
TEST_F(ProposalTools, SessionProposalsSortingLastAreShownInTheirOrder) {
  result("quorvalent_propose_memory", R"({"content":"p0","wing":"w","room":"r","created_at_unix_ms":5000})");
  const std::string ids[] = {stable_proposal_id(draft_of("b"), 6000, 1), stable_proposal_id(draft_of("a"), 6001, 2)};
  EXPECT_EQ(compact("quorvalent_propose_session_memories",
                    R"({"memories":[{"content":"b","wing":"w","room":"r"},{"content":"a","wing":"w","room":"r"}],)"
                    R"("created_at_unix_ms":6000,"session_id":"s2"})"),
            R"({"count":2,"proposals":[)" + proposal_json(ids[0], "b", "pending", 6000, 6000, "null", "null", "\"s2\"") +
                "," + proposal_json(ids[1], "a", "pending", 6001, 6001, "null", "null", "\"s2\"") +
                R"(],"proposed":true,"session_id":"s2"})");
  auto stored = load_memory_proposals(store_dir());
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[0].created_at_unix_ms, 5000u);
  EXPECT_EQ((*stored)[1].id, ids[0]);
  EXPECT_EQ((*stored)[2].id, ids[1]);
}

TEST_F(ProposalTools, SessionCallsThatFailSaveNothing) {
  const struct {
    const char* name;
    const char* arguments;
    const char* error;
  } cases[] = {
      {"no memories", R"({})", "quorvalent_propose_session_memories requires memories array"},
      {"empty memories", R"({"memories":[]})", "quorvalent_propose_session_memories requires non-empty memories array"},
      {"second item without wing",
       R"({"memories":[{"content":"a","wing":"w","room":"r"},{"content":"b","room":"r"}]})",
       "missing string field: wing"},
      {"times past the 64-bit range",
       R"({"memories":[{"content":"a","wing":"w","room":"r"},{"content":"b","wing":"w","room":"r"}],)"
       R"("created_at_unix_ms":18446744073709551615})",
       "quorvalent_propose_session_memories created_at_unix_ms plus the position of the last memory "
       "(18446744073709551616) must not exceed 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("quorvalent_propose_session_memories", c.arguments), error_line(c.error));
    EXPECT_FALSE(fs::exists(store_dir()));
  }
  // One memory at the largest time is still shown.
  EXPECT_EQ(*result("quorvalent_propose_session_memories",
                    R"({"memories":[{"content":"a","wing":"w","room":"r"}],"created_at_unix_ms":18446744073709551615})")
                 .find("proposals")
                 ->as_array()
                 ->at(0)
                 .find("created_at_unix_ms"),
            json::Value(18446744073709551615u));
}

TEST_F(ProposalTools, ListFiltersByStatusNewestChangeFirst) {
  for (int i = 0; i < 3; ++i) {
    result("quorvalent_propose_memory", R"({"content":"c)" + std::to_string(i) +
                                            R"(","wing":"w","room":"r","created_at_unix_ms":)" + std::to_string(100 + i) +
                                            "}");
  }
  const std::string first = stable_proposal_id(draft_of("c0"), 100, 0);
  result("quorvalent_review_memory_proposal", R"({"id":")" + first + R"(","decision":"rejected","at_unix_ms":50})");
  auto ids = [&](const std::string& arguments) {
    std::string out;
    json::Value listed = result("quorvalent_list_memory_proposals", arguments);
    for (const json::Value& p : *listed.find("proposals")->as_array()) out += *p.find("draft")->find("content")->as_string() + " ";
    return std::to_string(*listed.find("count")->as_u64()) + ": " + out;
  };
  EXPECT_EQ(ids("{}"), "3: c2 c1 c0 ");
  EXPECT_EQ(ids(R"({"status":"pending","limit":1})"), "1: c2 ");
  EXPECT_EQ(ids(R"({"status":"rejected"})"), "1: c0 ");
  EXPECT_EQ(ids(R"({"limit":0})"), "0: ");
  EXPECT_EQ(ids(R"({"limit":"2","status":7})"), "3: c2 c1 c0 ");
  EXPECT_EQ(ids(R"({"limit":2.5})"), "3: c2 c1 c0 ");
  EXPECT_EQ(call("quorvalent_list_memory_proposals", R"({"status":"Pending"})"),
            error_line("unsupported proposal status: Pending"));
}

TEST_F(ProposalTools, DraftArgumentsAreReadAsTheRulesSay) {
  const struct {
    const char* name;
    const char* arguments;
    const char* error;
  } cases[] = {
      {"memory null", R"({"memory":null,"content":"a","wing":"w","room":"r"})", "missing string field: content"},
      {"privacy class by case", R"({"content":"a","wing":"w","room":"r","privacy_class":"Internal"})",
       "unknown privacy class: Internal"},
      {"metadata text not JSON", R"({"content":"a","wing":"w","room":"r","metadata_json":"{"})",
       "metadata_json must be valid JSON: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("quorvalent_propose_memory", c.arguments), error_line(c.error));
  }
  json::Value draft = *result("quorvalent_propose_memory",
                              R"({"content":"","wing":"w","room":"r","privacy_class":3,"metadata":{"b":1,"a":2},)"
                              R"("tenant_id":"","source_uri":5})")
                           .find("proposal")
                           ->find("draft");
  EXPECT_EQ(json::to_compact(draft),
            R"({"agent_id":null,"content":"","metadata_json":"{\"a\":2,\"b\":1}","privacy_class":"internal",)"
            R"("room":"r","source_hash":null,"source_uri":null,"tenant_id":"","user_id":null,"wing":"w"})");
}

TEST_F(ProposalTools, UnreadableDocumentFailsEveryCallAndStaysAsItIs) {
  fs::create_directories(store_dir());
  std::ofstream(document(), std::ios::binary);  // zero bytes
  const std::string error = error_line("EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(call("quorvalent_propose_memory", R"({"content":"a","wing":"w","room":"r"})"), error);
  EXPECT_EQ(call("quorvalent_list_memory_proposals"), error);
  EXPECT_EQ(call("quorvalent_apply_memory_proposal", R"({"id":"prop_x"})"), error);
  EXPECT_EQ(call("quorvalent_review_memory_proposal", R"({"id":"prop_x","decision":"approve"})"), error);
  // The document is read before the drafts are judged.
  EXPECT_EQ(call("quorvalent_propose_session_memories",
                 R"({"memories":[{"content":"a","wing":"w","room":"r"},{"content":"b","room":"r"}]})"),
            error);
  EXPECT_EQ(read_text(document()), "");
  // Nothing was filed by the apply that could not read its proposals.
  EXPECT_EQ(*result("quorvalent_list_drawers").find("count"), json::Value(0));
}

}  // namespace
}  // namespace qv
