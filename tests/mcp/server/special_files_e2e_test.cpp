// End-to-end tests of state files that are not plain regular files. One
// that is not a regular file (a FIFO, a socket, a link to a FIFO) or a link
// whose target is missing: the call that meets it answers an error naming it
// at once, the file stays as it is, and the server goes on answering. One
// that another process holds a lease on: the call waits until it is let go.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "core/logs/telemetry_log.h"
#include "tests/base/file_lease.h"
#include "tests/base/special_nodes.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::call_line;
using qv::testing::entries_below;
using qv::testing::error_line;
using qv::testing::make_fifo;
using qv::testing::make_socket;
using qv::testing::read_text;

const std::string kPing = R"({"jsonrpc":"2.0","id":"next","method":"ping"})";
const std::string kPingAnswer = R"({"id":"next","jsonrpc":"2.0","result":{}})";

// A link to a FIFO outside the store: links are followed, and what they
// name is checked.
void make_link_to_fifo(const fs::path& path) {
  const fs::path target = path.parent_path().parent_path() / ("elsewhere-" + path.filename().string());
  make_fifo(target);
  fs::create_symlink(target, path);
}

// The next answer line; none when it does not come within 10 s (a call that
// waits on a FIFO would wait for ever).
std::optional<std::string> next_answer(qv::testing::McpSession& session) {
  if (!session.output_ready(10000)) return std::nullopt;
  return session.read_line();
}

// The answer lines of an error text as the store, the write-ahead log and
// its verification wrap it.
std::string store_io_line(const std::string& text) { return error_line(R"x(Io(")x" + text + R"x("))x"); }
std::string wal_io_line(const std::string& text) { return error_line(R"x(Wal("Io(\")x" + text + R"x(\")"))x"); }
std::string wal_report_line(const std::string& text) {
  const json::Value report = json::Object{
      {"error", R"x(Wal("Io(\")x" + text + R"x(\")"))x"},
      {"valid", false},
  };
  return qv::testing::result_line(json::to_compact(report));
}

class SpecialFiles : public ::testing::Test {
 protected:
  fs::path home_of(const fs::path& root) const { return root / "home"; }

  // Calls `tool` once on the home under `root` and expects `answer` at once,
  // then an answer to a ping, an exit without a word on standard error, and
  // every entry below `root` as it was.
  void expect_refused_and_nothing_changed(const fs::path& root, const std::string& tool,
                                          const std::string& arguments, const std::string& answer) {
    qv::testing::McpSession session({{"QUORVALENT_HOME", home_of(root).string()}});
    expect_refused_and_nothing_changed(session, root, tool, arguments, answer);
  }

  // The same through a server already running on that home.
  void expect_refused_and_nothing_changed(qv::testing::McpSession& session, const fs::path& root,
                                          const std::string& tool, const std::string& arguments,
                                          const std::string& answer) {
    const std::map<std::string, std::string> before = entries_below(root);
    session.send(call_line(tool, arguments));
    session.send(kPing);
    const std::optional<std::string> got = next_answer(session);
    if (!got) {
      ADD_FAILURE() << "no answer";
      session.kill_now();
      return;
    }
    EXPECT_EQ(*got, answer);
    EXPECT_EQ(next_answer(session).value_or(""), kPingAnswer);
    const qv::testing::McpExit end = session.finish();
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(end.stderr_text, "");
    EXPECT_EQ(entries_below(root), before);
  }

  // A home whose store holds every kind of state file the calls below read.
  void fill(const fs::path& home) {
    qv::testing::McpSession session({{"QUORVALENT_HOME", home.string()}});
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"quorvalent_add_drawer", R"({"content":"abc","wing":"w","room":"r","tenant_id":"t"})"},
        {"quorvalent_search", R"({"query":"abc"})"},
        {"quorvalent_diary_write", R"({"agent_name":"a","entry":"x"})"},
        {"quorvalent_propose_memory", R"({"content":"p","wing":"w","room":"r"})"},
        {"quorvalent_kg_add", R"({"subject":"a","predicate":"b","object":"c"})"},
        {"quorvalent_tenant_export", R"({"tenant_id":"t"})"},
        {"quorvalent_mesh_key_status", "{}"},
        {"quorvalent_learning_policy_control", R"({"enabled":true})"},
        {"quorvalent_quality_gate_config", R"({"hit_at_1_min":0.5})"},
    };
    for (const auto& [tool, arguments] : calls) {
      const std::string answer = session.request(call_line(tool, arguments));
      ASSERT_EQ(answer.find("\"error\""), std::string::npos) << tool << ": " << answer;
    }
    ASSERT_EQ(session.finish().exit_code, 0);
  }

  qv::testing::TempDir temp_;
};

TEST_F(SpecialFiles, AStateFileThatIsNotARegularFileIsRefusedNamingItAndTheServerGoesOn) {
  using Expected = std::function<std::string(const fs::path& file)>;
  const Expected plain = [](const fs::path& f) { return error_line(f.string() + " is not a regular file"); };
  const Expected store_io = [](const fs::path& f) { return store_io_line(f.string() + " is not a regular file"); };
  const Expected wal_io = [](const fs::path& f) { return wal_io_line(f.string() + " is not a regular file"); };
  const Expected wal_report = [](const fs::path& f) {
    return wal_report_line(f.string() + " is not a regular file");
  };
  const Expected key_file = [](const fs::path& f) {
    return error_line("cannot read " + f.string() + ": not a regular file");
  };
  // The governance tools answer one fixed text for any fault of their log.
  const Expected audit = [](const fs::path&) { return error_line("governance operation audit unavailable"); };
  const std::string proof = R"({"challenge":"0123456789abcdef"})";

  const struct Case {
    const char* file;
    const char* kind;
    void (*make)(const fs::path&);
    const char* tool;
    std::string arguments;
    Expected answer;
  } cases[] = {
      {"records.json", "fifo", make_fifo, "quorvalent_list_drawers", "{}", store_io},
      {"audit.wal.jsonl", "fifo", make_fifo, "quorvalent_add_drawer", R"({"content":"d","wing":"w","room":"r"})",
       wal_io},
      {"audit.wal.jsonl", "socket", make_socket, "quorvalent_wal_verify", "{}", wal_report},
      {"telemetry.json", "fifo", make_fifo, "quorvalent_search", R"({"query":"abc"})", plain},
      {"telemetry.json.append", "fifo", make_fifo, "quorvalent_search", R"({"query":"abc"})", plain},
      {"diary.json", "fifo", make_fifo, "quorvalent_diary_read", R"({"agent_name":"a"})", plain},
      {"diary.json", "link to a fifo", make_link_to_fifo, "quorvalent_diary_write",
       R"({"agent_name":"a","entry":"y"})", plain},
      {"memory_proposals.json", "fifo", make_fifo, "quorvalent_list_memory_proposals", "{}", plain},
      {"knowledge_graph.json", "fifo", make_fifo, "quorvalent_kg_stats", "{}", plain},
      {"tunnels.json", "fifo", make_fifo, "quorvalent_list_tunnels", "{}", plain},
      {"hook_settings.json", "fifo", make_fifo, "quorvalent_hook_settings", "{}", plain},
      {"learning_policy.json", "fifo", make_fifo, "quorvalent_learning_policy_status", "{}", plain},
      {"quality_gate_config.json", "fifo", make_fifo, "quorvalent_quality_gate_config", "{}", plain},
      {"governance.audit.jsonl", "fifo", make_fifo, "quorvalent_tenant_export", R"({"tenant_id":"t"})", audit},
      {"mesh_peers.json", "fifo", make_fifo, "quorvalent_mesh_device_enroll",
       R"({"device_id":"peer-1","user_approved":true})", plain},
      {"mesh_peer_rpc_outbox.json", "fifo", make_fifo, "quorvalent_mesh_peer_rpc_outbox_status", "{}", plain},
      {"mesh_peer_rpc_inbox_receipts.json", "fifo", make_fifo, "quorvalent_mesh_peer_rpc_inbox_receipts", "{}",
       plain},
      {"device_signing_key.json", "fifo", make_fifo, "quorvalent_mesh_pairing_proof", proof, key_file},
      {"device_signing_key.json", "link to a fifo", make_link_to_fifo, "quorvalent_mesh_pairing_token", proof,
       key_file},
      {"device_identity.json", "fifo", make_fifo, "quorvalent_mesh_pairing_proof", proof, key_file},
      {"store.lock", "fifo", make_fifo, "quorvalent_diary_write", R"({"agent_name":"a","entry":"y"})", plain},
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as a " + c.kind + ", " + c.tool);
    const fs::path root = temp_.path() / ("case-" + std::to_string(++n));
    fill(home_of(root));
    const fs::path store = home_of(root) / "store";
    const fs::path file = store / c.file;
    fs::remove(file);
    c.make(file);
    expect_refused_and_nothing_changed(root, c.tool, c.arguments, c.answer(file));
  }
}

// records.bin, its digest and the search indexes are copies of what
// records.json holds: one that is not a regular file is passed over as a
// damaged copy is, and written again.
TEST_F(SpecialFiles, ACopyThatIsNotARegularFileIsPassedOverAndWrittenAgain) {
  const std::string drawers = call_line("quorvalent_list_drawers", "{}");
  const std::string search = call_line("quorvalent_search", R"({"query":"abc"})");
  int n = 0;
  for (const char* copy : {"records.bin", "records.bin.sha256", "search-indexes/*"}) {
    SCOPED_TRACE(copy);
    const fs::path root = temp_.path() / ("case-" + std::to_string(++n));
    fill(home_of(root));
    const fs::path store = home_of(root) / "store";
    std::string drawers_answer;
    {
      qv::testing::McpSession session({{"QUORVALENT_HOME", home_of(root).string()}});
      drawers_answer = session.request(drawers);
    }
    fs::path file = store / copy;
    if (file.filename() == "*") {
      // The one index the search of fill() wrote.
      ASSERT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
      file = fs::directory_iterator(file.parent_path())->path();
    }
    fs::remove(file);
    make_fifo(file);

    qv::testing::McpSession session({{"QUORVALENT_HOME", home_of(root).string()}});
    session.send(drawers);
    session.send(search);
    const std::optional<std::string> listed = next_answer(session);
    const std::optional<std::string> found = listed ? next_answer(session) : std::nullopt;
    if (!found) {
      ADD_FAILURE() << "no answer";
      session.kill_now();
      continue;
    }
    EXPECT_EQ(*listed, drawers_answer);
    EXPECT_NE(found->find(R"("content":"abc")"), std::string::npos) << *found;
    EXPECT_EQ(session.finish().exit_code, 0);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_NE(read_text(file), "");
  }
}

// A link whose target is missing (a volume that is not mounted) at a state
// file is the error that names it, the one the key files give; nothing is
// written, the link stays as it was and no file appears where it points,
// though the directory there exists.
TEST_F(SpecialFiles, ALinkWhoseTargetIsMissingIsAStateFileThatCannotBeRead) {
  using Expected = std::function<std::string(const std::string& cannot_read)>;
  const Expected plain = [](const std::string& text) { return error_line(text); };
  const Expected store_io = store_io_line;
  const Expected wal_io = wal_io_line;
  const Expected wal_report = wal_report_line;
  // The governance tools answer one fixed text for any fault of their log.
  const Expected audit = [](const std::string&) { return error_line("governance operation audit unavailable"); };
  const std::string proof = R"({"challenge":"0123456789abcdef"})";

  const struct Case {
    const char* file;
    const char* tool;
    std::string arguments;
    Expected answer;
  } cases[] = {
      {"records.json", "quorvalent_add_drawer", R"({"content":"d","wing":"w","room":"r"})", store_io},
      {"records.json", "quorvalent_list_drawers", "{}", store_io},
      {"audit.wal.jsonl", "quorvalent_add_drawer", R"({"content":"d","wing":"w","room":"r"})", wal_io},
      {"audit.wal.jsonl", "quorvalent_wal_verify", "{}", wal_report},
      {"telemetry.json", "quorvalent_search", R"({"query":"abc"})", plain},
      {"telemetry.json.append", "quorvalent_search", R"({"query":"abc"})", plain},
      {"telemetry.json.undo", "quorvalent_search", R"({"query":"abc"})", plain},
      {"diary.json", "quorvalent_diary_write", R"({"agent_name":"a","entry":"y"})", plain},
      {"diary.json", "quorvalent_diary_read", R"({"agent_name":"a"})", plain},
      {"memory_proposals.json", "quorvalent_propose_memory", R"({"content":"q","wing":"w","room":"r"})", plain},
      {"knowledge_graph.json", "quorvalent_kg_add", R"({"subject":"d","predicate":"e","object":"f"})", plain},
      {"tunnels.json", "quorvalent_list_tunnels", "{}", plain},
      {"hook_settings.json", "quorvalent_hook_settings", R"({"settings":{"a":1}})", plain},
      {"learning_policy.json", "quorvalent_learning_policy_control", R"({"enabled":false})", plain},
      {"quality_gate_config.json", "quorvalent_quality_gate_config", R"({"hit_at_1_min":0.25})", plain},
      {"governance.audit.jsonl", "quorvalent_tenant_export", R"({"tenant_id":"t"})", audit},
      {"mesh_peers.json", "quorvalent_mesh_device_enroll", R"({"device_id":"peer-1","user_approved":true})", plain},
      {"mesh_peers.json", "quorvalent_mesh_device_revoke", R"({"device_id":"peer-1"})", plain},
      {"mesh_peer_rpc_outbox.json", "quorvalent_mesh_peer_rpc_outbox_status", "{}", plain},
      {"mesh_peer_rpc_inbox_receipts.json", "quorvalent_mesh_peer_rpc_inbox_receipts", "{}", plain},
      {"device_signing_key.json", "quorvalent_mesh_pairing_proof", proof, plain},
      {"store.lock", "quorvalent_diary_write", R"({"agent_name":"a","entry":"y"})", plain},
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ", " + c.tool);
    const fs::path root = temp_.path() / ("case-" + std::to_string(++n));
    fill(home_of(root));
    const fs::path file = home_of(root) / "store" / c.file;
    const fs::path target = root / "volume" / c.file;
    fs::create_directories(target.parent_path());
    fs::remove(file);
    fs::create_symlink(target, file);
    expect_refused_and_nothing_changed(
        root, c.tool, c.arguments,
        c.answer("cannot read " + file.string() + ": No such file or directory (os error 2)"));
  }
}

// A server that has read the telemetry log, and keeps it, answers a link
// whose target is missing at a record beside the log as a fresh server
// does: the search is refused naming the record, and the link stays. Each
// search writes its event in place: at the end, after the append record, or
// (when the log ends with an event stamped ahead) before that event, after
// the undo record.
TEST_F(SpecialFiles, ALinkWhoseTargetIsMissingAtATelemetryRecordIsRefusedByAServerThatHasReadTheLog) {
  const struct {
    const char* record;
    bool event_ahead;
  } cases[] = {{"telemetry.json.append", false}, {"telemetry.json.undo", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const fs::path root = temp_.path() / ("running-" + std::to_string(++n));
    fill(home_of(root));
    const fs::path store = home_of(root) / "store";
    if (c.event_ahead) {
      TelemetryEvent ahead;
      ahead.kind = "search";
      ahead.at_unix_ms = unix_ms_now() + 86400000;
      ASSERT_TRUE(append_telemetry_event(store, ahead).ok());
    }
    const std::uint64_t log_inode = file_metadata(store / "telemetry.json").value().inode;
    qv::testing::McpSession session({{"QUORVALENT_HOME", home_of(root).string()}});
    const std::string first = session.request(call_line("quorvalent_search", R"({"query":"abc"})"));
    ASSERT_EQ(first.find("\"error\""), std::string::npos) << first;
    ASSERT_EQ(file_metadata(store / "telemetry.json").value().inode, log_inode) << "not written in place";

    const fs::path record = store / c.record;
    const fs::path target = root / "volume" / c.record;
    fs::create_directories(target.parent_path());
    fs::remove(record);
    fs::create_symlink(target, record);
    expect_refused_and_nothing_changed(
        session, root, "quorvalent_search", R"({"query":"abc"})",
        error_line("cannot read " + record.string() + ": No such file or directory (os error 2)"));
  }
}

// A state file that another process holds a lease on (a file server's
// oplock, a sync agent) is waited for as a plain open waits: the call
// answers once the holder, told by the break notice, lets the file go, and
// answers as it would have without the lease.
TEST_F(SpecialFiles, AStateFileUnderALeaseIsWaitedForAndTheCallAnswers) {
  using namespace std::chrono_literals;
  const std::string proof = R"({"challenge":"0123456789abcdef"})";
  const struct Case {
    const char* file;
    const char* tool;
    std::string arguments;
    const char* found;            // a text of the answer that shows the file was read
    const char* removed = nullptr;  // a file removed first, so that `file` is the one read
  } cases[] = {
      {"records.json", "quorvalent_list_drawers", "{}", R"(\"content\":\"abc\")", "records.bin.sha256"},
      {"audit.wal.jsonl", "quorvalent_add_drawer", R"({"content":"d","wing":"w","room":"r"})", R"(\"content\":\"d\")"},
      {"telemetry.json", "quorvalent_search", R"({"query":"abc"})", R"(\"content\":\"abc\")"},
      {"diary.json", "quorvalent_diary_read", R"({"agent_name":"a"})", R"(\"x\")"},
      {"diary.json", "quorvalent_diary_write", R"({"agent_name":"a","entry":"y"})", R"(\"y\")"},
      {"store.lock", "quorvalent_kg_add", R"({"subject":"d","predicate":"e","object":"f"})", R"(\"d\")"},
      {"device_signing_key.json", "quorvalent_mesh_pairing_proof", proof, R"("signing_key_valid":true)"},
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ", " + c.tool);
    const fs::path root = temp_.path() / ("case-" + std::to_string(++n));
    fill(home_of(root));
    const fs::path store = home_of(root) / "store";
    if (c.removed != nullptr) fs::remove(store / c.removed);

    qv::testing::McpSession session({{"QUORVALENT_HOME", home_of(root).string()}});
    std::optional<std::string> answer;
    {
      qv::testing::WriteLease lease(store / c.file);
      if (lease.refused()) GTEST_SKIP() << "the file system under " << store << " takes no leases";
      ASSERT_TRUE(lease.held()) << lease.error();
      session.send(call_line(c.tool, c.arguments));
      ASSERT_TRUE(lease.break_noticed(30s)) << "the call did not open the file";
      EXPECT_FALSE(session.output_ready(0)) << "answered while the lease was held";
    }
    answer = next_answer(session);
    if (!answer) {
      ADD_FAILURE() << "no answer";
      session.kill_now();
      continue;
    }
    EXPECT_EQ(answer->find(R"("error")"), std::string::npos) << *answer;
    EXPECT_NE(answer->find(c.found), std::string::npos) << *answer;
    const qv::testing::McpExit end = session.finish();
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(end.stderr_text, "");
  }
}

}  // namespace
}  // namespace qv
