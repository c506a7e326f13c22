// End-to-end tests of the inbox receipts view and the receipt retention plan
// and sweep: the real quorvalent-mcp on a temporary home whose queue files
// the test writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/u128.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qv::testing::Environment;
using qv::testing::at;
using qv::testing::McpSession;
using qv::testing::read_text;
using qv::testing::TempDir;

// Runs the real server as a child process over a temporary home and calls its tools through
// JSON-RPC, one request line per call.
class Home {
 public:
  // The environment is filled before the session starts, since the process is launched with it. A
  // null token leaves QUORVALENT_TOKEN unset.
  explicit Home(const char* token = nullptr) {
    env_["QUORVALENT_HOME"] = home().string();
    if (token) env_["QUORVALENT_TOKEN"] = token;
    session_ = std::make_unique<McpSession>(env_);
  }
  fs::path home() const { return temp_.path() / "home"; }
  fs::path store() const { return home() / "store"; }
  // The structured result, or {"error": message}.
  Value call(const std::string& tool, const Value& arguments) {
    const std::string line = session_->request(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                                               tool + R"(","arguments":)" + json::to_compact(arguments) + "}}");
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.ok()) << line;
    if (!parsed.ok()) return Value();
    if (const Value* error = parsed->find("error")) return Value(json::Object{{"error", *error->find("message")}});
    return *parsed->find("result")->find("structuredContent");
  }
  // Creates the store directory if needed and writes the text verbatim, so tests can place
  // malformed or hand-edited files.
  void write(const char* name, const std::string& text) {
    fs::create_directories(store());
    std::ofstream(store() / name) << text;
  }

 private:
  // Members are destroyed in reverse order, so the session ends before the temporary directory
  // goes.
  TempDir temp_;
  Environment env_;
  std::unique_ptr<McpSession> session_;
};

// A receipt as the inbox file holds it. Direction is "request" for request_executed and "response"
// otherwise, and envelope_hash is the id plus "h". The time is narrowed to 64 bits for the JSON.
Value receipt_json(const std::string& id, const std::string& peer, const std::string& status, u128 at) {
  return json::Object{{"id", id},
                      {"direction", status == "request_executed" ? "request" : "response"},
                      {"peer_device_id", peer},
                      {"peer_public_key_fingerprint", std::string(64, 'a')},
                      {"envelope_kind", "quorvalent_mesh_peer_rpc_request_envelope"},
                      {"envelope_hash", id + "h"},
                      {"ciphertext_hash", std::string(64, 'c')},
                      {"plaintext_payload_hash", std::string(64, 'd')},
                      {"request_id", "r"},
                      {"request_envelope_hash", nullptr},
                      {"response_id", nullptr},
                      {"response_envelope_hash", nullptr},
                      {"status", status},
                      {"received_at_unix_ms", static_cast<std::uint64_t>(at)},
                      {"privacy_ceiling", "private"},
                      {"result_count", nullptr},
                      {"returned_result_count", nullptr},
                      {"used_chars", nullptr},
                      {"returned_chars", nullptr}};
}

// An outbox entry as the file holds it, for dev-b with no attempts yet. The route points at port 1
// on loopback; only id, status and the two times vary.
Value outbox_json(const std::string& id, const std::string& status, u128 queued, u128 expires) {
  return json::Object{{"id", id},
                      {"direction", "request"},
                      {"peer_device_id", "dev-b"},
                      {"peer_public_key_fingerprint", std::string(64, 'a')},
                      {"envelope_kind", "quorvalent_mesh_peer_rpc_request_envelope"},
                      {"envelope_hash", id + "h"},
                      {"ciphertext_hash", std::string(64, 'c')},
                      {"route_path", "/mesh/peer-rpc/request"},
                      {"route_url", "http://127.0.0.1:1/mesh/peer-rpc/request"},
                      {"argument_key", "peer_rpc_request_envelope"},
                      {"local_tool", "quorvalent_mesh_peer_rpc_request_execute"},
                      {"cli_helper", "quorvalent mesh-peer-rpc-post-request"},
                      {"status", status},
                      {"queued_at_unix_ms", static_cast<std::uint64_t>(queued)},
                      {"expires_at_unix_ms", static_cast<std::uint64_t>(expires)},
                      {"attempt_count", 0},
                      {"last_attempt_at_unix_ms", nullptr},
                      {"dispatched_at_unix_ms", nullptr},
                      {"last_http_status", nullptr},
                      {"last_error_hash", nullptr},
                      {"peer_response_hash", nullptr},
                      {"arguments", json::Object{{"peer_rpc_request_envelope", json::Object{{"kind", "x"}}}}}};
}

// Reads a nested unsigned field; the caller must know both keys exist.
std::uint64_t u64_at(const Value& v, std::string_view a, std::string_view b) { return *v.find(a)->find(b)->as_u64(); }

TEST(PeerRpcInboxReceiptsTool, FiltersLimitsAndOrder) {
  Home h;
  // On an empty store a limit of 0 reports as 1 and every filter is null. The exact text also
  // fixes the key order of the compact output.
  EXPECT_EQ(json::to_compact(h.call("quorvalent_mesh_peer_rpc_inbox_receipts", json::Object{{"limit", 0}})),
            R"({"filters":{"direction":null,"peer_device_id":null,"since_unix_ms":null,"status":null},"limit":1,)"
            R"("mode":"local_mesh_peer_rpc_inbox_receipts","receipt_contract":{"ciphertext_returned":false,)"
            R"("copies_remote_memory_into_local_store":false,"evidence_content_returned":false,"memory_content_returned":false,)"
            R"("payloads_returned":false,"plaintext_query_returned":false,"plaintext_result_returned":false,)"
            R"("private_key_material_returned":false,"raw_public_key_returned":false,"remote_result_imported":false,)"
            R"("shared_secret_returned":false},"receipt_count":0,"receipts":[]})");
  // File order is r2, r1, r3, so the listing below has to reorder them.
  h.write("mesh_peer_rpc_inbox_receipts.json",
          json::to_compact(json::Object{{"version", 1},
                                        {"receipts", json::Array{receipt_json("r2", "dev-c", "request_executed", 500),
                                                                 receipt_json("r1", "dev-b", "response_opened", 500),
                                                                 receipt_json("r3", "dev-b", "request_executed", 900)}}}));
  Value all = h.call("quorvalent_mesh_peer_rpc_inbox_receipts", json::Object{});
  ASSERT_EQ(*all.find("receipt_count")->as_u64(), 3u);
  const json::Array& rows = *all.find("receipts")->as_array();
  // Receipts are listed newest first by received time.
  EXPECT_EQ(*rows[0].find("receipt_id")->as_string(), "r3");
  EXPECT_EQ(*rows[1].find("receipt_id")->as_string(), "r1");  // equal time: dev-b before dev-c
  EXPECT_EQ(*rows[2].find("receipt_id")->as_string(), "r2");

  struct Case {
    Value arguments;
    std::string expect;  // error text, or the count as a decimal
  };
  // Expectations: 128 characters pass but match no peer, and a blank id means no filter. Status is
  // trimmed but not case-folded. since 600 keeps only r3 at 900, while a negative or fractional
  // since is ignored. A string limit is ignored, and a limit of 1 returns one row.
  const Case cases[] = {
      {json::Object{{"peer_device_id", std::string(129, 'p')}}, "peer_device_id must be at most 128 characters"},
      {json::Object{{"peer_device_id", std::string(128, 'p')}}, "0"},
      {json::Object{{"peer_device_id", "   "}}, "3"},
      {json::Object{{"direction", "Request"}}, "direction must be request or response"},
      {json::Object{{"status", "done"}}, "status must be request_executed or response_opened"},
      {json::Object{{"status", " response_opened "}}, "1"},
      {json::Object{{"since_unix_ms", 600}}, "1"},
      {json::Object{{"since_unix_ms", -5}}, "3"},
      {json::Object{{"since_unix_ms", 1.5}}, "3"},
      {json::Object{{"limit", "10"}}, "3"},
      {json::Object{{"limit", 1}}, "1"},
  };
  for (const Case& c : cases) {
    Value got = h.call("quorvalent_mesh_peer_rpc_inbox_receipts", c.arguments);
    if (const Value* e = got.find("error")) {
      EXPECT_EQ(*e->as_string(), c.expect) << json::to_compact(c.arguments);
    } else {
      EXPECT_EQ(std::to_string(*got.find("receipt_count")->as_u64()), c.expect) << json::to_compact(c.arguments);
    }
  }
  // A limit of 1000 reports as the maximum, 200, and the filter echoes the trimmed status.
  Value trimmed = h.call("quorvalent_mesh_peer_rpc_inbox_receipts", json::Object{{"status", " response_opened "}, {"limit", 1000}});
  EXPECT_EQ(*trimmed.find("filters")->find("status")->as_string(), "response_opened");
  EXPECT_EQ(*trimmed.find("limit")->as_u64(), 200u);
}

TEST(PeerRpcRetention, ApprovalAndWindowErrors) {
  Home h;
  const std::string approval = "quorvalent_mesh_peer_rpc_receipt_retention_sweep requires user_approved=true";
  const std::string window = "retention_window_ms must be between 60000 and 31536000000";
  struct Case {
    const char* tool;
    Value arguments;
    std::string error;  // empty: no error
  };
  // Approval is checked before the window: a missing, string or false approval gives the approval
  // error even with a window of 1. With approval given, dry_run still has its window checked. The
  // bounds are inclusive, from one minute to 365 days in milliseconds.
  const Case cases[] = {
      {"quorvalent_mesh_peer_rpc_receipt_retention_sweep", json::Object{}, approval},
      {"quorvalent_mesh_peer_rpc_receipt_retention_sweep", json::Object{{"user_approved", "true"}}, approval},
      {"quorvalent_mesh_peer_rpc_receipt_retention_sweep",
       json::Object{{"user_approved", false}, {"retention_window_ms", 1}}, approval},
      {"quorvalent_mesh_peer_rpc_receipt_retention_sweep",
       json::Object{{"user_approved", true}, {"retention_window_ms", 59999}, {"dry_run", true}}, window},
      {"quorvalent_mesh_peer_rpc_receipt_retention_plan", json::Object{{"retention_window_ms", 31536000001ULL}}, window},
      {"quorvalent_mesh_peer_rpc_receipt_retention_plan", json::Object{{"retention_window_ms", 31536000000ULL}}, ""},
      {"quorvalent_mesh_peer_rpc_receipt_retention_plan", json::Object{{"retention_window_ms", 60000}}, ""},
  };
  for (const Case& c : cases) {
    Value got = h.call(c.tool, c.arguments);
    const Value* e = got.find("error");
    EXPECT_EQ(e ? std::string(*e->as_string()) : std::string(), c.error) << json::to_compact(c.arguments);
  }
  // The string window is ignored for the 7-day default of 604800000. An outbox cap of 0 rises to 1
  // and an inbox cap of 99999 falls to 5000. The string breakdown flag still yields an array,
  // empty here like the null oldest and newest times of an empty store.
  Value defaults = h.call("quorvalent_mesh_peer_rpc_receipt_retention_plan",
                          json::Object{{"retention_window_ms", "600000"}, {"max_outbox_entries", 0},
                                       {"max_inbox_receipts", 99999}, {"include_peer_breakdown", "no"}});
  EXPECT_EQ(u64_at(defaults, "retention_policy", "retention_window_ms"), 604800000u);
  EXPECT_EQ(u64_at(defaults, "retention_policy", "max_outbox_entries"), 1u);
  EXPECT_EQ(u64_at(defaults, "retention_policy", "max_inbox_receipts"), 5000u);
  EXPECT_TRUE(defaults.find("outbox")->find("oldest_terminal_event_unix_ms")->is_null());
  EXPECT_TRUE(defaults.find("inbox")->find("newest_received_unix_ms")->is_null());
  EXPECT_EQ(defaults.find("peer_breakdown")->as_array()->size(), 0u);
}

// Outbox cap 2 with one active handoff and terminal event times now-300,
// now-400, now-20d, now-29d under a 7-day window: the last three go.
TEST(PeerRpcRetention, PlanMatchesSweepAndDryRunChangesNothing) {
  Home h;
  const u128 now = unix_ms_now();
  const u128 day = 86400000;
  h.write("mesh_peer_rpc_outbox.json",
          json::to_compact(json::Object{
              {"version", 1},
              {"entries", json::Array{outbox_json("o-active", "queued", now - 10, now + day),
                                      outbox_json("o-1", "dispatched", now - 300, now + day),
                                      outbox_json("o-2", "blocked", now - 400, now + day),
                                      outbox_json("o-3", "queued", now - 20 * day, now - 19 * day),
                                      outbox_json("o-4", "dispatched", now - 29 * day, now - 28 * day)}}}));
  h.write("mesh_peer_rpc_inbox_receipts.json",
          json::to_compact(json::Object{{"version", 1},
                                        {"receipts", json::Array{receipt_json("r-new", "dev-b", "request_executed", now - 5),
                                                                 receipt_json("r-old", "dev-c", "response_opened", now - 8 * day)}}}));
  // Only the outbox cap is set; the window keeps its 7-day default.
  const Value settings = json::Object{{"max_outbox_entries", 2}};
  Value plan = h.call("quorvalent_mesh_peer_rpc_receipt_retention_plan", settings);
  // Trace: o-3 and o-4 fall outside 7 days, giving old_count 2. Five entries against a cap of 2
  // leave 3 over the limit. The union of the two sets is o-2, o-3 and o-4: o-active is live, and
  // o-1 is the newest finished entry the cap keeps.
  EXPECT_EQ(u64_at(plan, "outbox", "old_count"), 2u);
  EXPECT_EQ(u64_at(plan, "outbox", "over_limit_count"), 3u);
  EXPECT_EQ(u64_at(plan, "outbox", "retention_candidate_count"), 3u);
  // Only o-active counts as queued. o-3 and o-4, the two entries whose expiry is behind now, make
  // up expired_count.
  EXPECT_EQ(u64_at(plan, "outbox", "queued_count"), 1u);
  EXPECT_EQ(u64_at(plan, "outbox", "expired_count"), 2u);
  // r-old is 8 days old, beyond the 7-day window.
  EXPECT_EQ(u64_at(plan, "inbox", "retention_candidate_count"), 1u);
  // The outbox entries are all dev-b and the receipts name dev-b and dev-c, giving two peers.
  ASSERT_EQ(plan.find("peer_breakdown")->as_array()->size(), 2u);

  // Files are read as bytes so the dry run can be compared exactly.
  const std::string outbox_before = read_text(h.store() / "mesh_peer_rpc_outbox.json");
  const std::string inbox_before = read_text(h.store() / "mesh_peer_rpc_inbox_receipts.json");
  Value dry = h.call("quorvalent_mesh_peer_rpc_receipt_retention_sweep",
                     json::Object{{"user_approved", true}, {"dry_run", true}, {"max_outbox_entries", 2}});
  EXPECT_EQ(read_text(h.store() / "mesh_peer_rpc_outbox.json"), outbox_before);
  EXPECT_EQ(read_text(h.store() / "mesh_peer_rpc_inbox_receipts.json"), inbox_before);
  // The dry run reports that nothing was deleted.
  EXPECT_EQ(dry.find("sweep")->find("deletion_performed")->as_bool(), std::optional<bool>(false));

  Value real = h.call("quorvalent_mesh_peer_rpc_receipt_retention_sweep",
                      json::Object{{"user_approved", true}, {"max_outbox_entries", 2}});
  // The dry run reports the same counts the real sweep then applies: two old entries, one over the
  // cap (o-2), and two retained.
  for (const Value* doc : {&dry, &real}) {
    EXPECT_EQ(u64_at(*doc, "outbox", "removed_old_count"), 2u);
    EXPECT_EQ(u64_at(*doc, "outbox", "removed_over_limit_count"), 1u);
    EXPECT_EQ(u64_at(*doc, "outbox", "retained_count"), 2u);
    EXPECT_EQ(u64_at(*doc, "inbox", "removed_old_count"), 1u);
  }
  // After the sweep o-active and o-1 remain, o-2 and o-4 are gone, and r-old has left the inbox.
  const std::string outbox_after = read_text(h.store() / "mesh_peer_rpc_outbox.json");
  EXPECT_NE(outbox_after.find("o-active"), std::string::npos);
  EXPECT_NE(outbox_after.find("o-1"), std::string::npos);
  EXPECT_EQ(outbox_after.find("o-2"), std::string::npos);
  EXPECT_EQ(outbox_after.find("o-4"), std::string::npos);
  EXPECT_EQ(read_text(h.store() / "mesh_peer_rpc_inbox_receipts.json").find("r-old"), std::string::npos);
}

// A sweep whose inbox file does not decode changes neither file.
TEST(PeerRpcRetention, UndecodableInboxLeavesTheOutboxAlone) {
  Home h;
  const u128 now = unix_ms_now();
  h.write("mesh_peer_rpc_outbox.json",
          json::to_compact(json::Object{{"version", 1},
                                        {"entries", json::Array{outbox_json("o-4", "dispatched", 5, 6)}}}));
  // The inbox file is not valid JSON.
  h.write("mesh_peer_rpc_inbox_receipts.json", "{not json");
  const std::string outbox_before = read_text(h.store() / "mesh_peer_rpc_outbox.json");
  // The sweep fails on the inbox before writing either file, so the outbox stays byte-identical.
  Value got = h.call("quorvalent_mesh_peer_rpc_receipt_retention_sweep", json::Object{{"user_approved", true}});
  EXPECT_NE(got.find("error"), nullptr);
  EXPECT_EQ(read_text(h.store() / "mesh_peer_rpc_outbox.json"), outbox_before);
  (void)now;
}

// A receipt time the inbox file cannot hold is the reader's error, naming the
// field, for every call that reads the inbox, and nothing is written; at the
// largest time the file holds, the sweep reads the inbox and saves it again.
TEST(PeerRpcRetention, ReceiptTimeBeyondWhatTheFileHoldsIsRefusedWhenRead) {
  Home h;
  const fs::path inbox = h.store() / "mesh_peer_rpc_inbox_receipts.json";
  h.write("mesh_peer_rpc_inbox_receipts.json",
          json::to_compact(json::Object{
              {"version", 1},
              {"receipts", json::Array{receipt_json("r-far", "dev-b", "request_executed", UINT64_MAX),
                                       receipt_json("r-now", "dev-b", "request_executed", unix_ms_now())}}}));
  // At UINT64_MAX the sweep reads and saves the inbox without error, and the listing prints the
  // full value.
  const Value swept = h.call("quorvalent_mesh_peer_rpc_receipt_retention_sweep", json::Object{{"user_approved", true}});
  ASSERT_EQ(swept.find("error"), nullptr) << json::to_compact(swept);
  const Value listed = h.call("quorvalent_mesh_peer_rpc_inbox_receipts", json::Object{});
  ASSERT_EQ(listed.find("error"), nullptr) << json::to_compact(listed);
  EXPECT_NE(json::to_compact(listed).find(R"("received_at_unix_ms":18446744073709551615)"), std::string::npos);

  std::string beyond = read_text(inbox);
  // The saved file must hold the largest value written out in decimal.
  const std::size_t at = beyond.find("18446744073709551615");
  ASSERT_NE(at, std::string::npos);
  // Replacing those 20 digits with 2^64 gives a number one past what the field holds.
  beyond.replace(at, 20, "18446744073709551616");
  h.write("mesh_peer_rpc_inbox_receipts.json", beyond);
  // Only this prefix is fixed; line and column follow it, so the check below matches by prefix
  // with rfind at position 0.
  const std::string expected =
      "invalid value: integer `18446744073709551616`, expected received_at_unix_ms of at most 18446744073709551615 at "
      "line ";
  // Each of these tools reads the inbox, the worker plan included.
  const std::pair<const char*, Value> calls[] = {
      {"quorvalent_mesh_peer_rpc_inbox_receipts", json::Object{}},
      {"quorvalent_mesh_peer_rpc_receipt_retention_plan", json::Object{}},
      {"quorvalent_mesh_peer_rpc_receipt_retention_sweep", json::Object{{"user_approved", true}}},
      {"quorvalent_mesh_peer_rpc_worker_plan", json::Object{}},
  };
  for (const auto& [tool, arguments] : calls) {
    const Value got = h.call(tool, arguments);
    const Value* error = got.find("error");
    ASSERT_NE(error, nullptr) << tool << ": " << json::to_compact(got);
    EXPECT_EQ(error->as_string()->view().rfind(expected, 0), 0u) << tool << ": " << json::to_compact(got);
    // Every failing call leaves the edited file as it was.
    EXPECT_EQ(read_text(inbox), beyond) << tool;
  }
}

TEST(PeerRpcWorkerPlan, EmptyStoreIsIdle) {
  Home h;
  // An empty store yields no actions and an idle schedule.
  const Value plan = h.call("quorvalent_mesh_peer_rpc_worker_plan", json::Object{});
  const Value& scheduler = *plan.find("scheduler");
  EXPECT_EQ(*scheduler.find("recommended_next_action"), Value("idle"));
  EXPECT_EQ(*scheduler.find("next_wake_reason"), Value("idle_poll"));
  EXPECT_EQ(*scheduler.find("next_wake_delay_ms"), Value(60000));
  // The wake time is the reported now plus the default idle poll of 60000 ms.
  EXPECT_EQ(*scheduler.find("next_wake_after_unix_ms")->as_u64(), *plan.find("now_unix_ms")->as_u64() + 60000);
  EXPECT_EQ(*plan.find("actions"), Value(json::Array{}));
  EXPECT_TRUE(plan.find("worker")->find("next_dispatch_after_unix_ms")->is_null());
  EXPECT_EQ(*plan.find("retention_plan")->find("mode"), Value("local_mesh_peer_rpc_receipt_retention_plan"));
}

// Backoff, ordering, action cap and the wake rule over one written outbox.
TEST(PeerRpcWorkerPlan, ReadyWaitingAndWake) {
  Home h;
  const u128 now = unix_ms_now();
  const u128 hour = 3600000;
  // Backoff trace: attempt 3 waits 20000 ms, from +100000 to +120000, and attempt 1 waits 5000 ms,
  // to +35000. Both last attempts lie in the future, so both entries are still waiting.
  Value waiting3 = outbox_json("o-w3", "queued", now - 1000, now + hour);
  waiting3["attempt_count"] = 3;
  waiting3["last_attempt_at_unix_ms"] = static_cast<std::uint64_t>(now + 100000);  // ready at +120000: capped
  Value waiting1 = outbox_json("o-w1", "queued", now - 1000, now + hour);
  waiting1["attempt_count"] = 1;
  waiting1["last_attempt_at_unix_ms"] = static_cast<std::uint64_t>(now + 30000);  // ready at +35000
  h.write("mesh_peer_rpc_outbox.json",
          json::to_compact(json::Object{
              {"version", 1},
              {"entries", json::Array{waiting3, waiting1, outbox_json("o-exp", "queued", now - 2000, now - 1)}}}));
  // The one-hour wait cap exceeds both delays, so nothing is capped in this call; the fingerprint
  // is given in uppercase.
  Value plan = h.call("quorvalent_mesh_peer_rpc_worker_plan",
                      json::Object{{"max_retry_wait_ms", 3600000}, {"expected_peer_public_key_fingerprint", std::string(64, 'A')}});
  // o-exp is past its expiry, so it counts as expired and gets no action.
  EXPECT_EQ(*plan.find("worker")->find("waiting_retry_count"), Value(2));
  EXPECT_EQ(*plan.find("worker")->find("expired_count"), Value(1));
  const json::Array& actions = *plan.find("actions")->as_array();
  ASSERT_EQ(actions.size(), 2u);
  // Actions are ordered by ready time, so o-w1 at +35000 comes before o-w3 at +120000 despite file
  // order.
  EXPECT_EQ(*actions[0].find("entry_id"), Value("o-w1"));
  EXPECT_EQ(*actions[0].find("attempt_count"), Value(1));
  EXPECT_EQ(*actions[1].find("entry_id"), Value("o-w3"));
  const Value& scheduler = *plan.find("scheduler");
  EXPECT_EQ(*scheduler.find("recommended_next_action"), Value("wait_retry_backoff"));
  EXPECT_EQ(*scheduler.find("next_wake_reason"), Value("retry_backoff"));
  // The fingerprint filter is echoed in lowercase.
  EXPECT_EQ(*plan.find("filters")->find("expected_peer_public_key_fingerprint"), Value(std::string(64, 'a')));

  // A 1000 ms wait cap is below the nearest ready time, so the wake is cut to 1000 ms and flagged
  // as capped. max_actions 0 is raised to 1.
  plan = h.call("quorvalent_mesh_peer_rpc_worker_plan", json::Object{{"max_retry_wait_ms", 1000}, {"max_actions", 0}});
  EXPECT_EQ(*plan.find("scheduler")->find("next_wake_reason"), Value("retry_backoff_capped"));
  EXPECT_EQ(*plan.find("scheduler")->find("next_wake_delay_ms"), Value(1000));
  EXPECT_EQ(*plan.find("scheduler")->find("next_wake_capped"), Value(true));
  EXPECT_EQ(plan.find("actions")->as_array()->size(), 1u);

  struct Case {
    Value arguments;
    std::string error;
  };
  // These bounds are errors, not clamps, and the retention window is validated even with the
  // retention plan off. A string idle_poll_ms is ignored without error.
  const Case cases[] = {
      {json::Object{{"idle_poll_ms", 999}}, "idle_poll_ms must be between 1000 and 3600000"},
      {json::Object{{"max_retry_wait_ms", 3600001}}, "max_retry_wait_ms must be between 1000 and 3600000"},
      {json::Object{{"direction", "Request"}}, "direction must be request or response"},
      {json::Object{{"expected_peer_public_key_fingerprint", "abc"}},
       "expected_peer_public_key_fingerprint must be a 64-character SHA-256 hex string"},
      {json::Object{{"include_retention_plan", false}, {"retention_window_ms", 5}},
       "retention_window_ms must be between 60000 and 31536000000"},
      {json::Object{{"idle_poll_ms", "999"}}, ""},
  };
  for (const Case& c : cases) {
    const Value got = h.call("quorvalent_mesh_peer_rpc_worker_plan", c.arguments);
    const Value* e = got.find("error");
    EXPECT_EQ(e ? std::string(*e->as_string()) : std::string(), c.error) << json::to_compact(c.arguments);
  }
}

TEST(PeerRpcWorkerRun, RefusalsComeBeforeAnyRead) {
  Home h;
  // The outbox file is broken, so any error below that names an argument shows that argument
  // checks run before the file is read.
  h.write("mesh_peer_rpc_outbox.json", "{broken");
  struct Case {
    Value arguments;
    std::string error;
  };
  // Approval comes first: the string "true" with a bad direction still gets the approval error.
  const Case cases[] = {
      {json::Object{}, "quorvalent_mesh_peer_rpc_worker_run_once requires user_approved=true"},
      {json::Object{{"user_approved", "true"}, {"direction", "x"}}, "quorvalent_mesh_peer_rpc_worker_run_once requires user_approved=true"},
      {json::Object{{"user_approved", true}, {"peer_bearer_token", "x"}},
       "peer_device_id is required when peer_bearer_token is supplied"},
      {json::Object{{"user_approved", true}, {"idle_poll_ms", 0}}, "idle_poll_ms must be between 1000 and 3600000"},
  };
  for (const Case& c : cases) {
    const Value got = h.call("quorvalent_mesh_peer_rpc_worker_run_once", c.arguments);
    ASSERT_NE(got.find("error"), nullptr) << json::to_compact(got);
    EXPECT_EQ(*got.find("error")->as_string(), c.error);
  }
  // A blank token is absent: the pass goes on to read the (broken) outbox.
  const Value blank = h.call("quorvalent_mesh_peer_rpc_worker_run_once", json::Object{{"user_approved", true}, {"peer_bearer_token", "  "}});
  // The blank-token pass must fail for another reason, here the broken outbox.
  ASSERT_NE(blank.find("error"), nullptr);
  EXPECT_NE(*blank.find("error")->as_string(), "peer_device_id is required when peer_bearer_token is supplied");
}

// Only a token given to the call needs a peer filter: with the environment
// token set, a pass without arguments runs (and the dispatch step uses it).
TEST(PeerRpcWorkerRun, EnvironmentTokenNeedsNoPeerFilter) {
  Home h("env-token");
  // With the token in the environment and an empty store, the pass succeeds with no dispatch
  // attempt and no peer filter.
  const Value pass = h.call("quorvalent_mesh_peer_rpc_worker_run_once", json::Object{{"user_approved", true}});
  ASSERT_EQ(pass.find("error"), nullptr) << json::to_compact(pass);
  EXPECT_EQ(*pass.find("worker")->find("dispatch_attempt_count"), Value(0));
  EXPECT_EQ(*pass.find("filters")->find("peer_device_id"), Value(nullptr));
  // A token in the arguments still needs a peer filter, even when the environment also holds one.
  EXPECT_EQ(h.call("quorvalent_mesh_peer_rpc_worker_run_once",
                   json::Object{{"user_approved", true}, {"peer_bearer_token", "x"}}),
            Value(json::Object{{"error", "peer_device_id is required when peer_bearer_token is supplied"}}));
}

// A dispatch mark holds its entry against every pass, expiry run and sweep
// (one entry allowed, another handoff queued) until 90 s after the mark,
// whatever the entry's expiry. A mark ahead of the clock by less than those
// 90 s (the clock was set back after marking) holds like a fresh one, until
// the clock has passed it by 90 s; views show it waiting until then. (A mark
// further ahead is stamped again by the call that finds it: the outbox
// tests.)
TEST(PeerRpcOutboxMark, AMarkHoldsItsEntryAgainstPassesExpiryAndSweeps) {
  struct Case {
    const char* name;
    std::int64_t mark_offset_ms;  // the mark's time minus now
    bool expired;
    bool held;
  };
  // Offsets of 30 s back and 30 s or 80 s ahead lie within 90 s of the mark. -90001 is 1 ms past
  // that, so the mark has lapsed.
  const Case cases[] = {
      {"30 s old, past its expiry", -30000, true, true},
      {"30 s old, live", -30000, false, true},
      {"30 s ahead, past its expiry", 30000, true, true},
      {"80 s ahead, past its expiry", 80000, true, true},
      {"80 s ahead, live", 80000, false, true},
      {"lapsed, past its expiry", -90001, true, false},
      {"lapsed, live", -90001, false, false},
  };
  for (const Case& c : cases) {
    // One case's failed assertion ends that case only.
    [&] {
      SCOPED_TRACE(c.name);
      Home h;
      const u128 now = unix_ms_now();
      const u128 day = 86400000;
      // Signed arithmetic lets a negative offset move the mark into the past.
      const auto mark = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.mark_offset_ms);
      // Queued 120 s ago. Expired cases ended 1 ms ago, and live ones end a day from now.
      Value marked = outbox_json("o-marked", "queued", now - 120000, c.expired ? now - 1 : now + day);
      marked["attempt_count"] = 1;
      marked["last_attempt_at_unix_ms"] = mark;
      // This hash together with the attempt time forms the mark the case describes.
      marked["last_error_hash"] = sha256_hex("dispatch_in_flight");
      const std::string text = json::to_compact(json::Object{
          {"version", 1}, {"entries", json::Array{marked, outbox_json("o-live", "queued", now - 10, now + day)}}});
      const fs::path file = h.store() / "mesh_peer_rpc_outbox.json";
      // Returns the o-marked record as stored, or the text "<removed>" once it is gone.
      auto entry_in_file = [&]() -> Value {
        auto parsed = json::parse(read_text(file));
        EXPECT_TRUE(parsed.ok());
        for (const Value& e : *parsed->find("entries")->as_array()) {
          if (at(e, {"id"}) == Value("o-marked")) return e;
        }
        return Value("<removed>");
      };

      h.write("mesh_peer_rpc_outbox.json", text);
      const Value status = h.call("quorvalent_mesh_peer_rpc_outbox_status", Value::object());
      ASSERT_TRUE(at(status, {"entries"}).as_array() && !at(status, {"entries"}).as_array()->empty());
      const Value& view = (*at(status, {"entries"}).as_array())[0];
      // The next dispatch time is the mark plus 90000 in every case, lapsed ones included.
      EXPECT_EQ(at(view, {"next_dispatch_after_unix_ms"}), Value(mark + 90000));
      if (c.held) {
        EXPECT_EQ(at(view, {"dispatch_ready"}), Value(false));
      }

      // Forces the entry by id past the backoff with a 300 ms timeout. A held entry is not matched
      // and the file stays byte-identical. A lapsed one is processed: it expires if past its
      // expiry, else it is blocked, since no peers are written here.
      const Value dispatched = h.call("quorvalent_mesh_peer_rpc_outbox_dispatch_once",
                                      json::Object{{"user_approved", true},
                                                   {"ignore_retry_backoff", true},
                                                   {"entry_id", "o-marked"},
                                                   {"timeout_ms", 300}});
      ASSERT_EQ(dispatched.find("error"), nullptr) << json::to_compact(dispatched);
      if (c.held) {
        EXPECT_EQ(at(dispatched, {"no_queued_match"}), Value(true));
        EXPECT_EQ(read_text(file), text);
      } else {
        EXPECT_EQ(at(entry_in_file(), {"status"}), Value(c.expired ? "expired" : "blocked"));
      }

      // Restores the original file so the sweep starts from the same state.
      h.write("mesh_peer_rpc_outbox.json", text);
      const Value swept = h.call("quorvalent_mesh_peer_rpc_receipt_retention_sweep",
                                 json::Object{{"user_approved", true}, {"max_outbox_entries", 1}});
      ASSERT_EQ(swept.find("error"), nullptr) << json::to_compact(swept);
      // A held entry is kept even when expired, and a live one is kept as active; only a lapsed,
      // expired entry is removed.
      const bool kept = c.held || !c.expired;
      EXPECT_EQ(u64_at(swept, "outbox", "removed_count"), kept ? 0u : 1u);
      // A kept entry must come back unchanged, field for field.
      EXPECT_EQ(entry_in_file(), kept ? marked : Value("<removed>"));
    }();
  }
}

// A hand-edited file may give a live handoff the id of an old finished one
// (and two receipts one id): the sweep removes the selected record only.
TEST(PeerRpcRetention, SweepNeverRemovesALiveEntrySharingAnIdWithASelectedOne) {
  Home h;
  const u128 now = unix_ms_now();
  const u128 day = 86400000;
  // Same id twice: one live queued entry and one dispatched 20 days ago.
  h.write("mesh_peer_rpc_outbox.json",
          json::to_compact(json::Object{
              {"version", 1},
              {"entries", json::Array{outbox_json("o-dup", "queued", now - 10, now + day),
                                      outbox_json("o-dup", "dispatched", now - 20 * day, now - 19 * day)}}}));
  // Two receipts share an id, one 5 ms old and one 8 days old.
  h.write("mesh_peer_rpc_inbox_receipts.json",
          json::to_compact(json::Object{{"version", 1},
                                        {"receipts", json::Array{receipt_json("r-dup", "dev-b", "request_executed", now - 5),
                                                                 receipt_json("r-dup", "dev-b", "request_executed", now - 8 * day)}}}));
  const Value plan = h.call("quorvalent_mesh_peer_rpc_receipt_retention_plan", json::Object{});
  // Under the defaults only the old dispatched copy is a candidate.
  EXPECT_EQ(u64_at(plan, "outbox", "retention_candidate_count"), 1u);
  const Value swept = h.call("quorvalent_mesh_peer_rpc_receipt_retention_sweep", json::Object{{"user_approved", true}});
  ASSERT_EQ(swept.find("error"), nullptr) << json::to_compact(swept);
  for (const char* list : {"outbox", "inbox"}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(u64_at(swept, list, "before_count"), 2u);
    EXPECT_EQ(u64_at(swept, list, "removed_count"), 1u);
    EXPECT_EQ(u64_at(swept, list, "retained_count"), 1u);
  }
  const Value outbox = *json::parse(read_text(h.store() / "mesh_peer_rpc_outbox.json"));
  ASSERT_EQ(outbox.find("entries")->as_array()->size(), 1u);
  // The queued copy is the one left.
  EXPECT_EQ(*(*outbox.find("entries")->as_array())[0].find("status"), Value("queued"));
  const Value inbox = *json::parse(read_text(h.store() / "mesh_peer_rpc_inbox_receipts.json"));
  ASSERT_EQ(inbox.find("receipts")->as_array()->size(), 1u);
  // The newer receipt is the one left.
  EXPECT_EQ(*(*inbox.find("receipts")->as_array())[0].find("received_at_unix_ms"),
            Value(static_cast<std::uint64_t>(now - 5)));
  const Value status = h.call("quorvalent_mesh_peer_rpc_outbox_status", json::Object{});
  // Status still sees the live entry as queued.
  EXPECT_EQ(*status.find("outbox")->find("queued_count"), Value(1));
}

// A time written with a fraction or an exponent is refused naming the field
// and the rule, at the place where the number stands.
TEST(PeerRpcQueueFiles, FractionalOrExponentTimesNameTheFieldAndTheRule) {
  struct Case {
    const char* field;
    const char* written;
    const char* read_as;
  };
  // Each case lists the field, the literal written and how the reader prints it in the error;
  // exponent forms come back as decimals with ".0".
  const Case cases[] = {
      {"queued_at_unix_ms", "1.5", "1.5"},
      {"expires_at_unix_ms", "1e3", "1000.0"},
      {"last_attempt_at_unix_ms", "2.5E2", "250.0"},
      {"dispatched_at_unix_ms", "7.0", "7.0"},
      {"received_at_unix_ms", "1.5", "1.5"},
  };
  // An integer unlikely to appear elsewhere in the text is written first, then swapped textually,
  // so the file holds each literal exactly as written.
  constexpr std::uint64_t kPlaceholder = 987654321987654321ULL;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Home h;
    // Only received_at_unix_ms belongs to the inbox file.
    const bool inbox = std::string_view(c.field) == "received_at_unix_ms";
    Value record = inbox ? receipt_json("r-1", "dev-b", "request_executed", 5) : outbox_json("o-1", "queued", 5, 6);
    record[c.field] = kPlaceholder;
    std::string text = json::to_compact(json::Object{{"version", 1}, {inbox ? "receipts" : "entries", json::Array{record}}});
    // The compact text is a single line, so the error's line is 1 and its 1-based column is at+1,
    // the literal's first character.
    const std::size_t at = text.find(std::to_string(kPlaceholder));
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::to_string(kPlaceholder).size(), c.written);
    h.write(inbox ? "mesh_peer_rpc_inbox_receipts.json" : "mesh_peer_rpc_outbox.json", text);
    // Each file is read by a tool that lists it.
    const Value got = h.call(inbox ? "quorvalent_mesh_peer_rpc_inbox_receipts" : "quorvalent_mesh_peer_rpc_outbox_status",
                             json::Object{});
    // The column is that of the last digit before the fraction or exponent.
    EXPECT_EQ(got, Value(json::Object{
                       {"error", std::string("invalid type: floating point `") + c.read_as + "`, expected `" + c.field +
                                     "` as whole milliseconds, an integer without fraction or exponent at line 1 column " +
                                     std::to_string(at + 1)}}));
  }
}

}  // namespace
}  // namespace qv
