/*
 * Tests the governance audit log, a JSON-lines file in which each event carries a sequence number
 * and a hash that chains it to the previous event. The fixture points a log at a not-yet-created
 * path in a fresh temporary directory. Helpers append through the log, then read, rewrite or edit
 * the raw lines to simulate tampering, truncation and malformed input. expected_hash and line_of
 * rebuild the digest input and the line independently of the code under test. verify reports a
 * broken chain as an invalid result with counts, while an unreadable or undecodable file is an Io
 * or Decode error.
 */
#include "core/logs/governance_audit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/u128.h"
#include "core/records/telemetry.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using Action = GovernanceAuditAction;
using Outcome = GovernanceAuditOutcome;

class GovernanceAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-governance-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The "store" folder does not exist yet, so the first append has to create it.
    log_path_ = dir_ / "store" / "governance.audit.jsonl";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A new log object on every call, so each operation starts from what is on disk at that path.
  GovernanceAuditLog log() const { return GovernanceAuditLog(log_path_); }

  // A failed append is recorded as a test failure, and a default event is returned so the test can
  // carry on.
  GovernanceAuditEvent append(Action action, Outcome outcome, uint64_t records = 0,
                              uint64_t tombstones = 0) {
    auto event = log().append(action, outcome, records, tombstones);
    EXPECT_TRUE(event.ok()) << debug_form(event.error());
    return event.ok() ? *event : GovernanceAuditEvent{};
  }

  // Binary mode keeps carriage returns and the exact bytes, which the truncation and line-feed
  // tests rely on.
  std::string contents() const {
    std::ifstream in(log_path_, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  void overwrite(const std::string& text) const {
    std::ofstream(log_path_, std::ios::binary | std::ios::trunc) << text;
  }
  // Lines are split only on line feeds, so a carriage return would stay at the end of its line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::stringstream in(contents());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void write_lines(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    overwrite(text);
  }

  // The 07777 mask keeps the permission and special bits and drops the file-type bits, so 0700 and
  // 0600 compare directly.
  static unsigned mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
  fs::path log_path_;
};

// The digest as the file format defines it, built from the stored values.
std::string expected_hash(const GovernanceAuditEvent& e) {
  // The digest input is every stored field joined by line feeds: booleans as true or false,
  // numbers in decimal, the timestamp as a full u128, and previous_hash last. event_hash itself is
  // excluded.
  return telemetry_hash(
      e.schema + "\n" + std::to_string(e.seq) + "\n" +
      std::string(governance_audit_action_text(e.action)) + "\n" +
      std::string(governance_audit_outcome_text(e.outcome)) + "\n" + e.actor_class + "\n" +
      e.resource_class + "\n" + (e.tenant_scope_present ? "true" : "false") + "\n" +
      std::to_string(e.affected_record_count) + "\n" + std::to_string(e.affected_tombstone_count) +
      "\n" + u128_to_string(e.timestamp_unix_ms) + "\n" + e.previous_hash);
}

// The line the file format prescribes for an event.
std::string line_of(const GovernanceAuditEvent& e) {
  // Twelve keys in declaration order with no spaces; string values are inserted exactly as stored.
  return R"({"schema":")" + e.schema + R"(","seq":)" + std::to_string(e.seq) + R"(,"action":")" +
         std::string(governance_audit_action_text(e.action)) + R"(","outcome":")" +
         std::string(governance_audit_outcome_text(e.outcome)) + R"(","actor_class":")" +
         e.actor_class + R"(","resource_class":")" + e.resource_class +
         R"(","tenant_scope_present":)" + (e.tenant_scope_present ? "true" : "false") +
         R"(,"affected_record_count":)" + std::to_string(e.affected_record_count) +
         R"(,"affected_tombstone_count":)" + std::to_string(e.affected_tombstone_count) +
         R"(,"timestamp_unix_ms":)" + u128_to_string(e.timestamp_unix_ms) +
         R"(,"previous_hash":")" + e.previous_hash + R"(","event_hash":")" + e.event_hash + R"("})";
}

// Replaces the first occurrence of `from` in `line`.
std::string replaced(std::string line, const std::string& from, const std::string& to) {
  const auto at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << line;
  // The line is left unchanged when `from` is absent, and the EXPECT above marks the test failed.
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

// The first event has seq 1 and previous_hash "GENESIS", and each later event's previous_hash is
// the event_hash of the one before it.
TEST_F(GovernanceAuditTest, TwoAppendsChainAndVerify) {
  const auto first = append(Action::TenantExport, Outcome::Attempted, 3, 1);
  const auto second = append(Action::TenantExport, Outcome::Succeeded, 3, 1);
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.previous_hash, "GENESIS");
  EXPECT_EQ(second.seq, 2u);
  EXPECT_EQ(second.previous_hash, first.event_hash);

  auto events = log().read_events();
  ASSERT_TRUE(events.ok()) << debug_form(events.error());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0], first);
  EXPECT_EQ((*events)[1], second);
  for (const auto& event : *events) {
    EXPECT_EQ(event.event_hash, expected_hash(event));
    EXPECT_EQ(event.event_hash.size(), 64u);
  }

  auto verification = log().verify();
  ASSERT_TRUE(verification.ok()) << debug_form(verification.error());
  // Fields not set here, including first_error and the delete counts, stay at their defaults.
  GovernanceAuditVerification expected;
  expected.valid = true;
  expected.events = 2;
  expected.tenant_export_events = 2;
  expected.attempted_tenant_export_events = 1;
  expected.successful_tenant_export_events = 1;
  EXPECT_EQ(*verification, expected);
}

// The directory must be 0700 and the file 0600, whatever the umask would otherwise give.
TEST_F(GovernanceAuditTest, FirstAppendCreatesPrivateDirectoryAndFile) {
  ASSERT_FALSE(fs::exists(log_path_.parent_path()));
  append(Action::TenantDelete, Outcome::Failed, 0, 0);
  EXPECT_EQ(mode_of(log_path_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(log_path_), 0600u);
}

// Unlike the adapter documents, the keys here are in declaration order, not sorted. The fixed
// fields are local_operator, tenant_memory_scope and a tenant_scope_present of true.
TEST_F(GovernanceAuditTest, LineIsCompactWithTwelveKeysInDeclarationOrder) {
  const auto event = append(Action::TenantDelete, Outcome::Succeeded, 7, 2);
  EXPECT_TRUE(event.timestamp_unix_ms > 0);
  EXPECT_EQ(contents(), line_of(event) + "\n");
  EXPECT_TRUE(contents().starts_with(
      R"({"schema":"quorvalent_governance_operation_audit_event_v1","seq":1,)"
      R"("action":"tenant_delete","outcome":"succeeded","actor_class":"local_operator",)"
      R"("resource_class":"tenant_memory_scope","tenant_scope_present":true,)"
      R"("affected_record_count":7,"affected_tombstone_count":2,"timestamp_unix_ms":)"));
}

// A missing log verifies as valid and empty, and verifying does not create the file.
TEST_F(GovernanceAuditTest, VerifyOfAMissingLogIsValidAndEmpty) {
  auto verification = log().verify();
  ASSERT_TRUE(verification.ok());
  EXPECT_EQ(*verification, GovernanceAuditVerification{});
  EXPECT_FALSE(fs::exists(log_path_));
}

TEST_F(GovernanceAuditTest, EditedTimestampIsAnEventHashMismatch) {
  const auto first = append(Action::TenantExport, Outcome::Attempted);
  append(Action::TenantExport, Outcome::Failed);
  auto edited = lines();
  // The key is part of the match so that only the timestamp changes, never another number with the
  // same digits.
  const std::string stamp = "\"timestamp_unix_ms\":" + u128_to_string(first.timestamp_unix_ms);
  edited[0] = replaced(edited[0], stamp,
                       "\"timestamp_unix_ms\":" + u128_to_string(first.timestamp_unix_ms + 1));
  write_lines(edited);

  auto verification = log().verify();
  ASSERT_TRUE(verification.ok());
  EXPECT_FALSE(verification->valid);
  // Events are numbered from 1 in error messages, and the action and outcome counts stop at the
  // first error.
  EXPECT_EQ(verification->first_error, "event hash mismatch at event 1");
  EXPECT_EQ(verification->events, 2u);
  EXPECT_EQ(verification->tenant_export_events, 0u);
}

TEST_F(GovernanceAuditTest, MismatchCountsOnlyTheEventsBeforeIt) {
  append(Action::TenantDelete, Outcome::Attempted);
  const auto second = append(Action::TenantDelete, Outcome::Succeeded);
  append(Action::TenantDelete, Outcome::Succeeded);
  auto edited = lines();
  // The trailing comma anchors the match to the whole timestamp value.
  edited[1] = replaced(edited[1], u128_to_string(second.timestamp_unix_ms) + ",",
                       u128_to_string(second.timestamp_unix_ms + 5) + ",");
  write_lines(edited);

  auto verification = log().verify();
  ASSERT_TRUE(verification.ok());
  EXPECT_EQ(verification->first_error, "event hash mismatch at event 2");
  // events counts all three lines, while the per-action counts cover only the one event before the
  // error.
  EXPECT_EQ(verification->events, 3u);
  EXPECT_EQ(verification->tenant_delete_events, 1u);
  EXPECT_EQ(verification->attempted_tenant_delete_events, 1u);
  EXPECT_EQ(verification->successful_tenant_delete_events, 0u);
}

// With the first line gone, the remaining line's seq is 2 at position 1, so the chain breaks at
// sequence, not at the hash.
TEST_F(GovernanceAuditTest, DeletedFirstLineIsASequenceMismatch) {
  append(Action::TenantExport, Outcome::Attempted);
  append(Action::TenantExport, Outcome::Succeeded);
  auto kept = lines();
  kept.erase(kept.begin());
  write_lines(kept);

  auto verification = log().verify();
  ASSERT_TRUE(verification.ok());
  EXPECT_FALSE(verification->valid);
  EXPECT_EQ(verification->first_error, "sequence mismatch at event 1");
  EXPECT_EQ(verification->events, 1u);
}

// Each edit also breaks the second event's hash, yet the field-specific mismatch is the one
// reported, so these checks come before the hash comparison. The previous_hash edit puts a "0" in
// front of the stored value.
TEST_F(GovernanceAuditTest, EachCheckNamesItsMismatch) {
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    std::string first_error;
  } cases[] = {
      {"schema", "event_v1", "event_v2", "schema mismatch at event 2"},
      {"actor", "local_operator", "remote_operator", "actor class mismatch at event 2"},
      {"resource", "tenant_memory_scope", "all_memory", "resource class mismatch at event 2"},
      {"tenant_scope", "\"tenant_scope_present\":true", "\"tenant_scope_present\":false",
       "tenant scope mismatch at event 2"},
      {"previous_hash", "\"previous_hash\":\"", "\"previous_hash\":\"0",
       "previous hash mismatch at event 2"},
      {"sequence_before_schema", "\"seq\":2,\"action\"", "\"seq\":9,\"action\"",
       "sequence mismatch at event 2"},
  };
  for (const auto& c : cases) {
    // Removing the file makes every case start a fresh chain at seq 1.
    fs::remove(log_path_);
    append(Action::TenantExport, Outcome::Attempted);
    append(Action::TenantExport, Outcome::Succeeded);
    auto edited = lines();
    edited[1] = replaced(edited[1], c.from, c.to);
    write_lines(edited);
    auto verification = log().verify();
    ASSERT_TRUE(verification.ok()) << c.name;
    EXPECT_EQ(verification->first_error, c.first_error) << c.name;
    EXPECT_EQ(verification->tenant_export_events, 1u) << c.name;
  }
}

// An append trusts the last stored event_hash without verifying it, so a forged hash becomes the
// next event's previous_hash.
TEST_F(GovernanceAuditTest, AppendChainsFromTheStoredHashAsItStands) {
  append(Action::TenantExport, Outcome::Attempted);
  append(Action::TenantExport, Outcome::Succeeded);
  const auto third = append(Action::TenantDelete, Outcome::Attempted);
  auto edited = lines();
  const std::string forged(64, 'a');
  edited[2] = replaced(edited[2], third.event_hash, forged);
  write_lines(edited);

  const auto fourth = append(Action::TenantDelete, Outcome::Succeeded);
  EXPECT_EQ(fourth.seq, 4u);
  EXPECT_EQ(fourth.previous_hash, forged);
}

TEST_F(GovernanceAuditTest, BlankLinesAndCarriageReturnsAreSkipped) {
  append(Action::TenantExport, Outcome::Attempted);
  append(Action::TenantExport, Outcome::Succeeded);
  const auto original = lines();
  // Empty lines, whitespace-only lines and a carriage return before a line feed are skipped;
  // numbering continues from 2 to 3.
  overwrite("\n  \t\n" + original[0] + "\r\n\r\n" + original[1] + "\n\n");

  auto verification = log().verify();
  ASSERT_TRUE(verification.ok()) << debug_form(verification.error());
  EXPECT_TRUE(verification->valid);
  EXPECT_EQ(verification->events, 2u);
  EXPECT_EQ(append(Action::TenantExport, Outcome::Failed).seq, 3u);
}

TEST_F(GovernanceAuditTest, UnknownKeysAreSkippedAndMissingOnesRefused) {
  append(Action::TenantExport, Outcome::Attempted);
  const std::string line = lines()[0];

  // An unknown key is ignored, even when its value nests arrays and objects.
  write_lines({replaced(line, "{", "{\"note\":[1,{\"x\":null}],")});
  auto verification = log().verify();
  ASSERT_TRUE(verification.ok()) << debug_form(verification.error());
  EXPECT_TRUE(verification->valid);

  const std::string without_outcome = replaced(line, "\"outcome\":\"attempted\",", "");
  write_lines({without_outcome});
  verification = log().verify();
  ASSERT_FALSE(verification.ok());
  EXPECT_EQ(verification.error().kind, GovernanceAuditError::Kind::Decode);
  // A log that does not decode also blocks appends, and the file stays byte for byte as it was.
  auto appended = log().append(Action::TenantExport, Outcome::Succeeded, 0, 0);
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().kind, GovernanceAuditError::Kind::Decode);
  EXPECT_EQ(contents(), without_outcome + "\n");
}

TEST_F(GovernanceAuditTest, InvalidLinesAreDecodeErrors) {
  append(Action::TenantExport, Outcome::Attempted);
  const std::string line = lines()[0];
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"not_json", "not json"},
      {"unknown_action", replaced(line, "tenant_export", "tenant_rename")},
      {"unknown_outcome", replaced(line, "attempted", "maybe")},
      {"negative_count",
       replaced(line, "\"affected_record_count\":0", "\"affected_record_count\":-1")},
      {"count_too_big", replaced(line, "\"affected_record_count\":0",
                                 "\"affected_record_count\":18446744073709551616")},
      {"duplicate_key", replaced(line, "{", "{\"seq\":1,")},
      {"wrong_type", replaced(line, "\"tenant_scope_present\":true", "\"tenant_scope_present\":1")},
  };
  for (const auto& c : cases) {
    write_lines({c.line});
    auto events = log().read_events();
    ASSERT_FALSE(events.ok()) << c.name;
    EXPECT_EQ(events.error().kind, GovernanceAuditError::Kind::Decode) << c.name;
  }
}

// The timestamp is a u128, so even kU128Max survives the text round trip and verifies.
TEST_F(GovernanceAuditTest, TimestampHasNo64BitLimit) {
  GovernanceAuditEvent event;
  event.schema = "quorvalent_governance_operation_audit_event_v1";
  event.seq = 1;
  event.action = Action::TenantDelete;
  event.outcome = Outcome::Failed;
  event.actor_class = "local_operator";
  event.resource_class = "tenant_memory_scope";
  event.tenant_scope_present = true;
  event.timestamp_unix_ms = kU128Max;
  event.previous_hash = "GENESIS";
  event.event_hash = event_hash(event);
  fs::create_directories(log_path_.parent_path());
  write_lines({line_of(event)});

  auto events = log().read_events();
  ASSERT_TRUE(events.ok()) << debug_form(events.error());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front(), event);
  auto verification = log().verify();
  ASSERT_TRUE(verification.ok());
  EXPECT_TRUE(verification->valid);
  EXPECT_EQ(verification->failed_tenant_delete_events, 1u);
}

TEST_F(GovernanceAuditTest, InterruptedWriteLeavesAPartialLineThatBlocksAppends) {
  append(Action::TenantExport, Outcome::Attempted);
  append(Action::TenantExport, Outcome::Succeeded);
  // A write cut short: the second line lost its tail and its line feed.
  std::string text = contents();
  // Cutting 20 bytes removes the tail and the line feed of the second line only.
  text.resize(text.size() - 20);
  overwrite(text);

  auto verification = log().verify();
  ASSERT_FALSE(verification.ok());
  EXPECT_EQ(verification.error().kind, GovernanceAuditError::Kind::Decode);
  // The partial line makes append fail with Decode and leaves the file as it is, without adding
  // anything after the partial line.
  auto appended = log().append(Action::TenantExport, Outcome::Failed, 0, 0);
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().kind, GovernanceAuditError::Kind::Decode);
  EXPECT_EQ(contents(), text);
}

TEST_F(GovernanceAuditTest, CompleteLastLineWithoutLineFeedGetsItsOwnLine) {
  append(Action::TenantDelete, Outcome::Attempted);
  std::string text = contents();
  // Dropping the final line feed leaves one complete line, so the next append must add a separator
  // before its own line.
  text.pop_back();
  overwrite(text);

  const auto second = append(Action::TenantDelete, Outcome::Succeeded);
  EXPECT_EQ(second.seq, 2u);
  EXPECT_EQ(lines().size(), 2u);
  auto verification = log().verify();
  ASSERT_TRUE(verification.ok()) << debug_form(verification.error());
  EXPECT_TRUE(verification->valid);
  EXPECT_EQ(verification->events, 2u);
}

TEST_F(GovernanceAuditTest, UnreachableLogIsAnIoErrorNotAnEmptyLog) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain-file") << "x";
  // The link points at itself, so any lookup through it fails with a loop error.
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  struct Case {
    const char* name;
    fs::path path;
  } cases[] = {
      {"not_a_directory", dir_ / "plain-file" / "governance.audit.jsonl"},
      {"link_loop", dir_ / "loop"},
      {"directory", dir_},
  };
  // A path under a plain file, a link loop and a directory all fail as Io instead of reading as an
  // empty log.
  for (const auto& c : cases) {
    GovernanceAuditLog broken(c.path);
    auto events = broken.read_events();
    ASSERT_FALSE(events.ok()) << c.name;
    EXPECT_EQ(events.error().kind, GovernanceAuditError::Kind::Io) << c.name;
    auto verification = broken.verify();
    ASSERT_FALSE(verification.ok()) << c.name;
    EXPECT_EQ(verification.error().kind, GovernanceAuditError::Kind::Io) << c.name;
  }
  auto appended =
      GovernanceAuditLog(dir_ / "loop").append(Action::TenantExport, Outcome::Attempted, 0, 0);
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().kind, GovernanceAuditError::Kind::Io);
  // The failed append leaves the link in place rather than replacing it with a file.
  EXPECT_TRUE(fs::is_symlink(dir_ / "loop"));
}

TEST_F(GovernanceAuditTest, InvalidUtf8IsAnIoError) {
  fs::create_directories(log_path_.parent_path());
  // Bytes that are not valid UTF-8 fail as Io, before any JSON decoding happens.
  overwrite("\xff\n");
  auto events = log().read_events();
  ASSERT_FALSE(events.ok());
  EXPECT_EQ(events.error().kind, GovernanceAuditError::Kind::Io);
}

TEST(GovernanceAuditError, DebugFormQuotesTheText) {
  // debug_form writes the kind name followed by the text in double quotes, with inner quotes
  // escaped by a backslash.
  EXPECT_EQ(debug_form({GovernanceAuditError::Kind::Io, "No such file (os error 2)"}),
            "Io(\"No such file (os error 2)\")");
  EXPECT_EQ(debug_form({GovernanceAuditError::Kind::Decode, "bad \"x\""}),
            "Decode(\"bad \\\"x\\\"\")");
}

}  // namespace
}  // namespace qv
