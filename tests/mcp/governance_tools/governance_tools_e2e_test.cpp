// The governance tools through the real binary on a fresh home each: audited
// tenant export and delete with their audit events, the audit summary, the
// retention sweep and the governance status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "tests/mcp/journal_tools/journal_session.h"

namespace qv::testing {
namespace {

// Every audited governance call answers with this message once the audit log stops parsing. The
// export and delete refusals compare it through error_line, and the summary compares it inside a
// raw error object.
constexpr const char* kAuditUnavailable = "governance operation audit unavailable";

// Builds on JournalSession, which provides store_dir, call, result, compact and error_line. This
// fixture adds reading the governance audit log back from disk and a helper that adds drawers.
class GovernanceTools : public JournalSession {
 protected:
  // This is only a path. The file may not exist yet, and the tests check that it is absent to show
  // that a call wrote no audit event.
  std::filesystem::path audit_log() const { return store_dir() / "governance.audit.jsonl"; }

  // Parses the log as one JSON object per line. A line that fails to parse fails the test and is
  // skipped, so the vector can be shorter than the file. A missing file opens as a failed stream
  // and gives an empty vector.
  std::vector<json::Value> audit_events() const {
    std::vector<json::Value> events;
    std::ifstream in(audit_log());
    for (std::string line; std::getline(in, line);) {
      auto parsed = json::parse(line);
      EXPECT_TRUE(parsed.ok()) << line;
      if (parsed.ok()) events.push_back(std::move(*parsed));
    }
    return events;
  }

  // "<action>/<outcome>/<records>/<tombstones>" of each audit line.
  std::vector<std::string> audit_trail() const {
    std::vector<std::string> out;
    for (const json::Value& event : audit_events()) {
      // All four keys must be present, because each find result is dereferenced directly. The
      // counts go through to_compact, so a delete that touched one record and one tombstone reads
      // "tenant_delete/succeeded/1/1".
      out.push_back(*event.find("action")->as_string() + "/" + *event.find("outcome")->as_string() + "/" +
                    json::to_compact(*event.find("affected_record_count")) + "/" +
                    json::to_compact(*event.find("affected_tombstone_count")));
    }
    return out;
  }

  // Returns an empty string when the answer has no string drawer_id, so a caller can tell a failed
  // add by emptiness.
  std::string add(const std::string& arguments) {
    const json::Value added = result("quorvalent_add_drawer", arguments);
    const json::Value* id = added.find("drawer_id");
    return id && id->is_string() ? *id->as_string() : std::string();
  }

  // Opens in append mode and writes exactly the given text, leaving the earlier lines in place but
  // making the log no longer parse as a whole.
  void append_to_audit_log(const std::string& text) {
    std::ofstream out(audit_log(), std::ios::app);
    out << text;
  }
};

TEST_F(GovernanceTools, ExportRefusalsAndTheSummaryOfTheirEvents) {
  // A call that lacks tenant_id is refused before any auditing, so no log file exists afterwards.
  EXPECT_EQ(call("quorvalent_tenant_export", "{}"), error_line("missing string field: tenant_id"));
  EXPECT_FALSE(std::filesystem::exists(audit_log()));
  // The ceiling name is compared exactly: "Internal" is unknown here, while the next test accepts
  // "internal". This refusal is audited, unlike the missing-field one.
  EXPECT_EQ(call("quorvalent_tenant_export", R"({"tenant_id":"t","privacy_ceiling":"Internal"})"),
            error_line("unknown privacy class: Internal"));
  // A tenant with no records still exports successfully, with record_count 0.
  const json::Value exported = result("quorvalent_tenant_export", R"({"tenant_id":"t"})");
  EXPECT_EQ(*exported.find("record_count"), json::Value(uint64_t{0}));
  // Each audited export writes an attempted event, then its outcome. The bad-ceiling call gives
  // attempted/failed, and the good call gives attempted/succeeded.
  EXPECT_EQ(audit_trail(), (std::vector<std::string>{"tenant_export/attempted/0/0", "tenant_export/failed/0/0",
                                                     "tenant_export/attempted/0/0",
                                                     "tenant_export/succeeded/0/0"}));
  // No audit event carries the tenant id, even though every call here names tenant "t".
  for (const json::Value& event : audit_events()) {
    EXPECT_EQ(event.find("tenant_id"), nullptr);
  }

  // Counts the four events from the trail above: two attempted, one succeeded and one failed.
  const json::Value summary = result("quorvalent_governance_audit_summary");
  EXPECT_EQ(*summary.find("tenant_export_event_count"), json::Value(uint64_t{4}));
  EXPECT_EQ(*summary.find("attempted_tenant_export_event_count"), json::Value(uint64_t{2}));
  EXPECT_EQ(*summary.find("successful_tenant_export_event_count"), json::Value(uint64_t{1}));
  EXPECT_EQ(*summary.find("failed_tenant_export_event_count"), json::Value(uint64_t{1}));
  EXPECT_EQ(*summary.find("hash_chain_valid"), json::Value(true));
  EXPECT_EQ(*summary.find("export_operation_outcome_coverage_complete"), json::Value(true));
  EXPECT_EQ(*summary.find("operation_outcome_coverage_complete"), json::Value(true));
  EXPECT_EQ(*summary.find("event_count"), json::Value(uint64_t{4}));
  // The summary has exactly 20 members, so adding or removing any field breaks this line.
  EXPECT_EQ(summary.as_object()->size(), 20u);
}

TEST_F(GovernanceTools, ExportKeepsTheTenantUnderTheCeilingAndAllItsTombstones) {
  // Tenant t gets a public record and a pii_potential record. Tenant u and a tenantless record act
  // as controls.
  add(R"({"content":"open","wing":"w","room":"r","tenant_id":"t"})");
  add(R"({"content":"secret","wing":"w","room":"r","tenant_id":"t","privacy_class":"pii_potential"})");
  add(R"({"content":"other","wing":"w","room":"r","tenant_id":"u"})");
  add(R"({"content":"nobody","wing":"w","room":"r"})");
  // The regulated record of t is deleted at once, leaving the only tombstone.
  const std::string gone = add(R"({"content":"gone","wing":"w","room":"r","tenant_id":"t","privacy_class":"regulated"})");
  result("quorvalent_delete_drawer", R"({"id":")" + gone + R"("})");

  // Only t's two live records and its one tombstone come back; the u and tenantless records stay
  // out.
  const json::Value all = result("quorvalent_tenant_export", R"({"tenant_id":"t"})");
  EXPECT_EQ(*all.find("record_count"), json::Value(uint64_t{2}));
  EXPECT_EQ(*all.find("tombstone_count"), json::Value(uint64_t{1}));
  EXPECT_EQ(*all.find("tombstones")->as_array()->at(0).find("id"), json::Value(gone));

  // Ceiling "internal" drops the pii_potential record and leaves only "open".
  const json::Value capped =
      result("quorvalent_tenant_export", R"({"tenant_id":"t","privacy_ceiling":"internal","include_tombstones":"no"})");
  EXPECT_EQ(*capped.find("record_count"), json::Value(uint64_t{1}));
  EXPECT_EQ(*capped.find("records")->as_array()->at(0).find("content"), json::Value("open"));
  EXPECT_EQ(*capped.find("tombstone_count"), json::Value(uint64_t{1}));  // not a boolean: the default

  // An empty tenant_id matches nothing, not even the record that has no tenant. A real false does
  // turn tombstones off.
  const json::Value none = result("quorvalent_tenant_export", R"({"tenant_id":"","include_tombstones":false})");
  EXPECT_EQ(*none.find("record_count"), json::Value(uint64_t{0}));
  EXPECT_EQ(*none.find("tombstone_count"), json::Value(uint64_t{0}));
  // Adding and deleting drawers write no audit events. Each export adds two events, so index 1 is
  // the first export's success, with 2 records and 1 tombstone.
  EXPECT_EQ(audit_trail().back(), "tenant_export/succeeded/0/0");
  EXPECT_EQ(audit_trail().at(1), "tenant_export/succeeded/2/1");
}

TEST_F(GovernanceTools, DeleteTombstonesAndPurgesTheTenant) {
  // The test pins the exact id the add returns, so it can appear verbatim in the delete answer.
  EXPECT_EQ(add(R"({"content":"abc","wing":"w","room":"r","tenant_id":"t"})"), "mem_74125bb9fb1c7d0e");
  // Same content under tenant u: this record must survive t's deletion.
  add(R"({"content":"abc","wing":"w","room":"r","tenant_id":"u"})");
  // With purge_tombstones true, one call tombstones t's record and then purges that tombstone, so
  // both lists hold the same id.
  EXPECT_EQ(compact("quorvalent_tenant_delete", R"({"tenant_id":"t","purge_tombstones":true})"),
            R"({"purged_count":1,"purged_ids":["mem_74125bb9fb1c7d0e"],"tenant_id":"t","tombstoned_count":1,)"
            R"("tombstoned_ids":["mem_74125bb9fb1c7d0e"]})");
  EXPECT_EQ(audit_trail(), (std::vector<std::string>{"tenant_delete/attempted/0/0", "tenant_delete/succeeded/1/1"}));
  // Only u's record is left, and no tombstone remains after the purge.
  const json::Value status = result("quorvalent_status");
  EXPECT_EQ(*status.find("records"), json::Value(uint64_t{1}));
  EXPECT_EQ(*status.find("tombstones"), json::Value(uint64_t{0}));

  // Without purge the tombstones stay and can be restored; a second delete
  // tombstones nothing and still purges them.
  const std::string again = add(R"({"content":"again","wing":"w","room":"r","tenant_id":"t"})");
  // "yes" is not a boolean, so no purge happens. The new record is tombstoned and kept.
  EXPECT_EQ(compact("quorvalent_tenant_delete", R"({"tenant_id":"t","purge_tombstones":"yes"})"),
            R"({"purged_count":0,"purged_ids":[],"tenant_id":"t","tombstoned_count":1,"tombstoned_ids":[")" + again +
                R"("]})");
  // Nothing live is left to tombstone, and the purge now removes the tombstone left by the
  // previous call.
  EXPECT_EQ(compact("quorvalent_tenant_delete", R"({"tenant_id":"t","purge_tombstones":true})"),
            R"({"purged_count":1,"purged_ids":[")" + again +
                R"("],"tenant_id":"t","tombstoned_count":0,"tombstoned_ids":[]})");
}

TEST_F(GovernanceTools, BrokenAuditLogRefusesEveryAuditedCall) {
  add(R"({"content":"abc","wing":"w","room":"r","tenant_id":"t"})");
  // A successful export first creates a well-formed log, so the appended text corrupts an existing
  // chain rather than starting one.
  result("quorvalent_tenant_export", R"({"tenant_id":"t"})");
  append_to_audit_log("garbage");
  // Both audited tools refuse once the log cannot be read back.
  EXPECT_EQ(call("quorvalent_tenant_export", R"({"tenant_id":"t"})"), error_line(kAuditUnavailable));
  EXPECT_EQ(call("quorvalent_tenant_delete", R"({"tenant_id":"t"})"), error_line(kAuditUnavailable));
  // The summary fails as a JSON-RPC error object for request id 1, not as a tool error line.
  EXPECT_EQ(call("quorvalent_governance_audit_summary"),
            R"({"error":{"code":-32603,"message":"governance operation audit unavailable"},"id":1,"jsonrpc":"2.0"})");
  // Nothing was deleted before the refusal.
  EXPECT_EQ(*result("quorvalent_status").find("records"), json::Value(uint64_t{1}));
}

TEST_F(GovernanceTools, DeleteThatCannotChangeTheStoreLogsAFailure) {
  add(R"({"content":"abc","wing":"w","room":"r","tenant_id":"t"})");
  // A directory in place of the write-ahead log fails every change before
  // anything is written.
  const std::filesystem::path wal = store_dir() / "audit.wal.jsonl";
  // The real write-ahead log is moved aside so it can be restored after the failure.
  std::filesystem::rename(wal, store_dir() / "wal.kept");
  std::filesystem::create_directory(wal);
  const std::string answer = call("quorvalent_tenant_delete", R"({"tenant_id":"t","purge_tombstones":true})");
  // The message embeds the directory path through wal.string(). The escaped quotes come from the
  // Wal and Io wrappers nesting one message inside another.
  EXPECT_EQ(answer, error_line(R"x(Wal("Io(\")x" + wal.string() + R"x( is not a regular file\")"))x"));
  // The failed delete is still audited, as an attempted event and then a failed one, both with
  // zero counts.
  EXPECT_EQ(audit_trail(), (std::vector<std::string>{"tenant_delete/attempted/0/0", "tenant_delete/failed/0/0"}));
  // The directory is removed and the real log put back, so the following status and summary calls
  // read the original store.
  std::filesystem::remove(wal);
  std::filesystem::rename(store_dir() / "wal.kept", wal);
  EXPECT_EQ(*result("quorvalent_status").find("records"), json::Value(uint64_t{1}));
  const json::Value summary = result("quorvalent_governance_audit_summary");
  // The failure shows in the summary, and the delete outcome coverage is still complete.
  EXPECT_EQ(*summary.find("failed_tenant_delete_event_count"), json::Value(uint64_t{1}));
  EXPECT_EQ(*summary.find("delete_operation_outcome_coverage_complete"), json::Value(true));
}

TEST_F(GovernanceTools, SweepSelectsThenPurgesOnlyWithApply) {
  // Neither purge_all nor a threshold was given.
  EXPECT_EQ(call("quorvalent_retention_sweep", "{}"),
            error_line("quorvalent_retention_sweep requires purge_all or tombstone_older_than_unix_ms"));
  // A negative, quoted or fractional threshold counts as absent, so it gives the same refusal as
  // no threshold.
  for (const char* threshold : {R"(-1)", R"("5")", R"(1.5)"}) {
    EXPECT_EQ(call("quorvalent_retention_sweep", std::string(R"({"tombstone_older_than_unix_ms":)") + threshold + "}"),
              error_line("quorvalent_retention_sweep requires purge_all or tombstone_older_than_unix_ms"));
  }
  // The tenant type is checked even when purge_all alone would have been enough.
  EXPECT_EQ(call("quorvalent_retention_sweep", R"({"purge_all":true,"tenant_id":7})"),
            error_line("field tenant_id must be string or null"));

  // Tenant t and tenant u each get one tombstone.
  const std::string mine = add(R"({"content":"mine","wing":"w","room":"r","tenant_id":"t"})");
  const std::string theirs = add(R"({"content":"theirs","wing":"w","room":"r","tenant_id":"u"})");
  result("quorvalent_delete_drawer", R"({"id":")" + mine + R"("})");
  result("quorvalent_delete_drawer", R"({"id":")" + theirs + R"("})");
  // The candidate ids are expected in ascending string order, so the expected list is built in
  // that order.
  const std::string both = mine < theirs ? mine + R"(",")" + theirs : theirs + R"(",")" + mine;

  // The sweep is a dry run unless apply is set: both tombstones are listed and none is purged.
  EXPECT_EQ(compact("quorvalent_retention_sweep", R"({"purge_all":true})"),
            R"({"apply":false,"candidate_count":2,"candidate_ids":[")" + both +
                R"("],"purged_count":0,"purged_ids":[]})");
  // A threshold of 0 selects nothing, since no tombstone is older than time zero.
  EXPECT_EQ(compact("quorvalent_retention_sweep", R"({"tombstone_older_than_unix_ms":0})"),
            R"({"apply":false,"candidate_count":0,"candidate_ids":[],"purged_count":0,"purged_ids":[]})");
  // purge_all still selects everything beside a zero threshold, and a null tenant_id filters
  // nothing.
  EXPECT_EQ(compact("quorvalent_retention_sweep", R"({"purge_all":true,"tombstone_older_than_unix_ms":0,"tenant_id":null})"),
            R"({"apply":false,"candidate_count":2,"candidate_ids":[")" + both +
                R"("],"purged_count":0,"purged_ids":[]})");
  // The dry runs left both tombstones in place.
  EXPECT_EQ(*result("quorvalent_status").find("tombstones"), json::Value(uint64_t{2}));

  // The threshold is the largest 64-bit value, so every tombstone qualifies. Tenant t narrows the
  // set to mine, and apply purges it.
  EXPECT_EQ(compact("quorvalent_retention_sweep",
                    R"({"tombstone_older_than_unix_ms":18446744073709551615,"tenant_id":"t","apply":true})"),
            R"({"apply":true,"candidate_count":1,"candidate_ids":[")" + mine + R"("],"purged_count":1,"purged_ids":[")" +
                mine + R"("]})");
  // Only theirs is left for purge_all to take.
  EXPECT_EQ(compact("quorvalent_retention_sweep", R"({"purge_all":true,"apply":true})"),
            R"({"apply":true,"candidate_count":1,"candidate_ids":[")" + theirs +
                R"("],"purged_count":1,"purged_ids":[")" + theirs + R"("]})");
  EXPECT_EQ(*result("quorvalent_status").find("tombstones"), json::Value(uint64_t{0}));
  // Unlike export and delete, sweeps write nothing to the governance audit log.
  EXPECT_FALSE(std::filesystem::exists(audit_log()));
}

TEST_F(GovernanceTools, StatusOfAFreshStoreAndOfProposals) {
  const json::Value status = result("quorvalent_governance_status");
  EXPECT_EQ(json::to_compact(*status.find("proposal_counts")),
            R"({"applied":0,"approved":0,"pending":0,"rejected":0,"total":0})");
  EXPECT_EQ(*status.find("wal_valid"), json::Value(true));
  EXPECT_EQ(*status.find("wal_events"), json::Value(uint64_t{0}));
  EXPECT_EQ(*status.find("records"), json::Value(uint64_t{0}));
  EXPECT_EQ(*status.find("tombstones"), json::Value(uint64_t{0}));
  // The tool list has exactly twelve entries.
  EXPECT_EQ(status.find("implemented_governance_tools")->as_array()->size(), 12u);
  // The embedded learning policy must match the standalone tool's answer text for text.
  EXPECT_EQ(json::to_compact(*status.find("learning_policy")), compact("quorvalent_learning_policy_status"));

  // A new proposal is counted as pending and in the total.
  result("quorvalent_propose_memory", R"({"content":"remember this","wing":"w","room":"r"})");
  EXPECT_EQ(json::to_compact(*result("quorvalent_governance_status").find("proposal_counts")),
            R"({"applied":0,"approved":0,"pending":1,"rejected":0,"total":1})");
  { std::ofstream(store_dir() / "memory_proposals.json") << "{"; }
  const std::string broken = call("quorvalent_governance_status");
  // Only the error code is checked, by substring, because the parser message is not pinned.
  EXPECT_NE(broken.find(R"("code":-32602)"), std::string::npos) << broken;
}

}  // namespace
}  // namespace qv::testing
