// End-to-end tests of the peer request queue: the real quorvalent-mcp on a
// device home (RFC 8032 test-1 key) whose enrolled peer (the test-2 device,
// whose identity comes from its own home) is a loopback HTTP fixture that
// records the request bytes and answers as told. A enrols B through its
// enrolment tool.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/digest.h"
#include "base/hex.h"
#include "base/json.h"
#include "core/store/store_lock.h"
#include "tests/mcp/mesh_tools/mesh_device.h"
#include "tests/mcp/tool_call.h"
#include "tests/mesh/loopback_http_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qv::testing::Environment;
using qv::testing::kPublic2;
using qv::testing::McpSession;
using qv::testing::kSeed1;
using qv::testing::kSeed2;
using qv::testing::LoopbackHttpFixture;
using qv::testing::read_text;
using Device = qv::testing::MeshDevice;

constexpr const char* kRequestKind = "quorvalent_mesh_peer_rpc_request_envelope";
constexpr const char* kResponseKind = "quorvalent_mesh_peer_rpc_response_envelope";

// The device block of a pairing proof: what another device learns of this one.
Value device_block(Device& device) {
  Value proof = device.call("quorvalent_mesh_pairing_proof", json::Object{{"challenge", "0123456789abcdef"}});
  return *proof.find("device");
}

std::string text_of(const Value& v, std::string_view key) { return *v.find(key)->as_string(); }

// The variables of device A, with `extra` added.
Environment a_environment(const Environment& extra = {}) {
  Environment env = qv::testing::device_environment("dev-a", kSeed1);
  env.insert(extra.begin(), extra.end());
  return env;
}

// Device A with device B enrolled at `endpoint`; B's id and fingerprint come
// from B's own home. `extra` adds variables to A's server.
struct Pair {
  Device a;
  std::string a_fingerprint;
  std::string b_id;
  std::string b_fingerprint;

  explicit Pair(const std::string& endpoint, const Environment& extra = {}) : a(a_environment(extra)) {
    a_fingerprint = text_of(device_block(a), "public_key_fingerprint");
    Device b("dev-b", kSeed2);
    const Value block = device_block(b);
    b_id = text_of(block, "id");
    b_fingerprint = text_of(block, "public_key_fingerprint");
    EXPECT_EQ(b_fingerprint, sha256_hex(kPublic2));
    // A enrols B through its own tool, pinning the key B's fingerprint names.
    const Value enrolled = a.call("quorvalent_mesh_device_enroll",
                                  json::Object{{"user_approved", true},
                                               {"device_id", b_id},
                                               {"label", "laptop"},
                                               {"endpoint", endpoint},
                                               {"public_key", kPublic2},
                                               {"expected_public_key_fingerprint", b_fingerprint}});
    EXPECT_EQ(enrolled.find("error"), nullptr) << json::to_compact(enrolled);
  }

  Value envelope() const {
    return json::Object{
        {"kind", kRequestKind},
        {"ciphertext", "bm90LXJlYWxseS1jaXBoZXJ0ZXh0"},
        {"ciphertext_hash", std::string(64, 'C')},
        {"expires_at_unix_ms", static_cast<std::uint64_t>(unix_ms_now() + 3600000)},
        {"source_device_id", "dev-a"},
        {"source_public_key_fingerprint", a_fingerprint},
        {"target_device_id", b_id},
        {"target_public_key_fingerprint", b_fingerprint},
        {"result_limit", 3},
    };
  }

  Value enqueue(const Value& envelope) {
    return a.call("quorvalent_mesh_peer_rpc_outbox_enqueue", json::Object{{"user_approved", true},
                                                                           {"peer_device_id", b_id},
                                                                           {"direction", "request"},
                                                                           {"peer_rpc_request_envelope", envelope}});
  }
  Value dispatch(std::uint64_t timeout_ms = 5000) {
    return a.call("quorvalent_mesh_peer_rpc_outbox_dispatch_once",
                  json::Object{{"user_approved", true}, {"peer_bearer_token", " tok-123 "}, {"timeout_ms", timeout_ms}});
  }

  // Another server of device A on A's home; `extra` adds variables.
  std::unique_ptr<McpSession> another_server(const Environment& extra = {}) const {
    Environment env = a_environment(extra);
    env["QUORVALENT_HOME"] = a.home().string();
    return std::make_unique<McpSession>(env);
  }

  fs::path outbox_file() const { return a.store() / "mesh_peer_rpc_outbox.json"; }
};

// The member `key` of `v`, or the text "<missing>": a check on an absent
// member fails instead of stopping the test.
Value at(const Value& v, std::string_view key) {
  const Value* member = v.find(key);
  return member ? *member : Value("<missing>");
}

// The structured result of the tools/call answer `line`, or {"error": message}.
Value structured_result(const std::string& line) {
  auto parsed = json::parse(line);
  EXPECT_TRUE(parsed.ok()) << line;
  if (!parsed.ok()) return Value();
  if (const Value* error = parsed->find("error")) return json::Object{{"error", *error->find("message")}};
  return *parsed->find("result")->find("structuredContent");
}

// The structured result of a tools/call on `server`, or {"error": message}.
Value call_on(McpSession& server, const std::string& tool, const Value& arguments) {
  return structured_result(server.request(qv::testing::tool_call_line(tool, arguments)));
}

// The structured result of the answer `server` gives next, to a call sent
// before, or {"error": message}; the text "<no answer>" when none comes
// within 60 s, so that a fault cannot hang the test.
Value next_answer(McpSession& server) {
  if (!server.output_ready(60000)) return Value("<no answer>");
  return structured_result(server.read_line().value_or(""));
}

// Waits (at most 30 s, so that a fault cannot hang the test) until the
// fixture has received `count` requests.
bool wait_for_requests(const LoopbackHttpFixture& fixture, std::size_t count) {
  for (int i = 0; i < 3000 && fixture.requests().size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fixture.requests().size() >= count;
}

// Waits (at most 30 s) until process `pid` is blocked waiting for the store
// lock at `lock_file`, as the kernel's lock table shows it.
bool wait_until_waiting_for_lock(pid_t pid, const fs::path& lock_file) {
  struct stat st {};
  if (::stat(lock_file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino);
  for (int i = 0; i < 3000; ++i) {
    std::istringstream table(read_text("/proc/locks"));
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string number, arrow, kind, advisory, mode, holder, file;
      fields >> number >> arrow >> kind >> advisory >> mode >> holder >> file;
      if (arrow == "->" && kind == "FLOCK" && holder == std::to_string(pid) && file.ends_with(inode)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The one outbox entry of the file, changed by `edit` and written back.
template <typename Edit>
void edit_single_entry(const fs::path& file, Edit edit) {
  auto parsed = json::parse(read_text(file));
  ASSERT_TRUE(parsed.ok());
  Value doc = *parsed;
  ASSERT_EQ(doc.find("entries")->as_array()->size(), 1u);
  edit((*doc["entries"].as_array())[0]);
  std::ofstream(file, std::ios::trunc) << json::to_compact(doc);
}

Value single_entry(const fs::path& file) {
  auto parsed = json::parse(read_text(file));
  EXPECT_TRUE(parsed.ok());
  if (!parsed.ok() || parsed->find("entries")->as_array()->size() != 1) return Value();
  return (*parsed->find("entries")->as_array())[0];
}

// The outbox entry of `file` whose id is `id`, or the text "<missing>".
Value entry_with_id(const fs::path& file, const Value& id) {
  auto parsed = json::parse(read_text(file));
  EXPECT_TRUE(parsed.ok());
  if (!parsed.ok()) return Value("<missing>");
  for (const Value& e : *parsed->find("entries")->as_array()) {
    if (at(e, "id") == id) return e;
  }
  return Value("<missing>");
}

// The outbox entry of `file` whose id is `id`, changed by `edit` and written back.
template <typename Edit>
void edit_entry(const fs::path& file, const Value& id, Edit edit) {
  auto parsed = json::parse(read_text(file));
  ASSERT_TRUE(parsed.ok());
  Value doc = *parsed;
  bool found = false;
  for (Value& e : *doc["entries"].as_array()) {
    if (at(e, "id") != id) continue;
    edit(e);
    found = true;
  }
  ASSERT_TRUE(found) << json::to_compact(id);
  std::ofstream(file, std::ios::trunc) << json::to_compact(doc);
}

// A response envelope from the peer ("dev-b") to this device ("dev-a"),
// told apart by the digit of its ciphertext hash.
Value peer_response_envelope(char digit) {
  return json::Object{{"kind", kResponseKind},
                      {"source_device_id", "dev-b"},
                      {"target_device_id", "dev-a"},
                      {"ciphertext_hash", std::string(64, digit)}};
}

// The JSON-RPC reply of a request handoff that returns `response`.
std::string handoff_reply_body(const Value& response) {
  return json::to_compact(
      json::Object{{"jsonrpc", "2.0"},
                   {"id", 1},
                   {"result", json::Object{{"structuredContent", json::Object{{"peer_rpc_response_envelope", response}}}}}});
}

std::string expected_request(int port, const Value& envelope, bool with_token = true) {
  const std::string body = json::to_compact(json::Object{{"peer_rpc_request_envelope", envelope}});
  return "POST /mesh/peer-rpc/request HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
         "\r\naccept: application/json\r\ncontent-type: application/json\r\nx-quorvalent-user-approved: true\r\n"
         "connection: close\r\n" +
         (with_token ? "authorization: Bearer tok-123\r\n" : "") + "content-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(PeerRpcOutboxE2E, EnqueueDispatchDeliversExactRequestAndReturnsResponseEnvelope) {
  const Value response = peer_response_envelope('d');
  const std::string body = handoff_reply_body(response);
  LoopbackHttpFixture fixture("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n" + body);
  Pair pair(fixture.origin() + "/");
  const Value envelope = pair.envelope();

  const Value queued = pair.enqueue(envelope);
  ASSERT_EQ(queued.find("error"), nullptr) << json::to_compact(queued);
  EXPECT_EQ(*queued.find("queued"), Value(true));
  const Value& entry = *queued.find("entry");
  EXPECT_EQ(*entry.find("route_url"), Value(fixture.origin() + "/mesh/peer-rpc/request"));
  EXPECT_EQ(*entry.find("ciphertext_hash"), Value(std::string(64, 'c')));
  EXPECT_EQ(*entry.find("envelope_hash"), Value(sha256_hex(json::to_canonical_compact(envelope))));
  EXPECT_EQ(*queued.find("outbox")->find("ready_count"), Value(1));
  // The same envelope again while queued: the duplicate, nothing written.
  const std::string before = read_text(pair.a.store() / "mesh_peer_rpc_outbox.json");
  const Value again = pair.enqueue(envelope);
  EXPECT_EQ(*again.find("duplicate"), Value(true));
  EXPECT_EQ(*again.find("entry")->find("id"), *entry.find("id"));
  EXPECT_EQ(read_text(pair.a.store() / "mesh_peer_rpc_outbox.json"), before);

  const Value sent = pair.dispatch();
  ASSERT_EQ(sent.find("error"), nullptr) << json::to_compact(sent);
  ASSERT_EQ(fixture.requests().size(), 1u);
  EXPECT_EQ(fixture.requests()[0], expected_request(fixture.port(), envelope));
  EXPECT_EQ(*sent.find("dispatched"), Value(true));
  EXPECT_EQ(*sent.find("entry")->find("status"), Value("dispatched"));
  EXPECT_EQ(*sent.find("http")->find("status_code"), Value(200));
  EXPECT_EQ(*sent.find("http")->find("response_body_hash"), Value(sha256_hex(body)));
  const Value& peer_response = *sent.find("encrypted_peer_response");
  EXPECT_EQ(*peer_response.find("returned"), Value(true));
  EXPECT_EQ(*peer_response.find("peer_rpc_response_envelope"), response);

  const Value receipts =
      pair.a.call("quorvalent_mesh_peer_rpc_outbox_receipts", json::Object{{"status", "dispatched"}});
  ASSERT_EQ(*receipts.find("receipt_count"), Value(1));
  const Value& receipt = (*receipts.find("receipts")->as_array())[0];
  EXPECT_EQ(*receipt.find("last_http_status"), Value(200));
  EXPECT_EQ(*receipt.find("delivery_state"), Value("delivered_to_peer_route"));
  EXPECT_EQ(*receipt.find("encrypted_response_observed"), Value(true));
  const std::string file = read_text(pair.a.store() / "mesh_peer_rpc_outbox.json");
  EXPECT_EQ(file.find("tok-123"), std::string::npos);
  EXPECT_EQ(file.find(std::string(64, 'd')), std::string::npos);  // the reply itself is not stored

  // A dispatched entry is never posted again.
  const Value none = pair.dispatch();
  EXPECT_EQ(*none.find("no_queued_match"), Value(true));
  EXPECT_EQ(fixture.requests().size(), 1u);
}

// A worker pass posts every due handoff of the named peer, in queue order,
// and its post-run plan then has nothing ready.
TEST(PeerRpcWorkerE2E, WorkerPassDeliversTheDueEntries) {
  LoopbackHttpFixture fixture;
  Pair pair(fixture.origin() + "/");
  Value first = pair.envelope();
  Value second = pair.envelope();
  second["ciphertext"] = "YW5vdGhlci1jaXBoZXJ0ZXh0";
  ASSERT_EQ(pair.enqueue(first).find("error"), nullptr);
  ASSERT_EQ(pair.enqueue(second).find("error"), nullptr);

  const Value plan = pair.a.call("quorvalent_mesh_peer_rpc_worker_plan", json::Object{});
  EXPECT_EQ(*plan.find("scheduler")->find("recommended_next_action"), Value("dispatch_ready"));
  EXPECT_EQ(*plan.find("worker")->find("ready_dispatch_count"), Value(2));
  const json::Array& actions = *plan.find("actions")->as_array();
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(*actions[0].find("action"), Value("run_bounded_worker_pass"));
  EXPECT_EQ(*actions[0].find("max_dispatches"), Value(2));
  EXPECT_EQ(*actions[1].find("action"), Value("dispatch_once"));

  // A token without a peer filter is refused before anything is read.
  EXPECT_EQ(pair.a.call("quorvalent_mesh_peer_rpc_worker_run_once",
                        json::Object{{"user_approved", true}, {"peer_bearer_token", "tok-123"}, {"max_dispatches", 5}}),
            Value(json::Object{{"error", "peer_device_id is required when peer_bearer_token is supplied"}}));
  EXPECT_TRUE(fixture.requests().empty());

  const Value pass = pair.a.call("quorvalent_mesh_peer_rpc_worker_run_once",
                                 json::Object{{"user_approved", true},
                                              {"peer_device_id", pair.b_id},
                                              {"peer_bearer_token", " tok-123 "},
                                              {"max_dispatches", 5}});
  ASSERT_EQ(pass.find("error"), nullptr) << json::to_compact(pass);
  ASSERT_EQ(fixture.requests().size(), 2u);
  EXPECT_EQ(fixture.requests()[0], expected_request(fixture.port(), first));
  EXPECT_EQ(fixture.requests()[1], expected_request(fixture.port(), second));
  const Value& worker = *pass.find("worker");
  EXPECT_EQ(*worker.find("selected_dispatch_count"), Value(2));
  EXPECT_EQ(*worker.find("dispatch_attempt_count"), Value(2));
  EXPECT_EQ(*worker.find("dispatched_count"), Value(2));
  EXPECT_EQ(*worker.find("failed_count"), Value(0));
  EXPECT_EQ(*worker.find("network_io_performed"), Value(true));
  EXPECT_EQ(pass.find("dispatches")->as_array()->size(), 2u);
  EXPECT_EQ(*pass.find("outbox")->find("dispatched_count"), Value(2));
  EXPECT_EQ(*pass.find("scheduler_after")->find("recommended_next_action"), Value("idle"));
  EXPECT_EQ(*pass.find("retention_sweep")->find("included"), Value(false));
  EXPECT_EQ(json::to_compact(pass).find("tok-123"), std::string::npos);
  EXPECT_EQ(read_text(pair.a.store() / "mesh_peer_rpc_outbox.json").find("tok-123"), std::string::npos);
}

TEST(PeerRpcOutboxE2E, FailedPostsLeaveTheEntryForRetryWithTheirReason) {
  struct Case {
    const char* name;
    std::string reply;
    LoopbackHttpFixture::Mode mode;
    int status;                // -1: no status recorded
    const char* error_reason;  // hashed reason, or nullptr for none
    // Only the silent peer waits the time-out out; the others answer at once,
    // and a short time-out would fail them on a loaded machine.
    std::uint64_t timeout_ms;
  };
  const std::string rpc_error = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"no"}})";
  const Case cases[] = {
      {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\nboom", LoopbackHttpFixture::Mode::Reply, 500, nullptr, 30000},
      {"silent", "", LoopbackHttpFixture::Mode::Silent, -1, "failed to read peer RPC handoff response: no complete reply within 300 ms", 300},
      {"5 MiB", "HTTP/1.1 200 OK\r\n\r\n" + std::string(5u << 20, 'x'), LoopbackHttpFixture::Mode::Reply, -1,
       "failed to read peer RPC handoff response: reply exceeds 4194304 body bytes", 30000},
      {"rpc error", "HTTP/1.1 200 OK\r\n\r\n" + rpc_error, LoopbackHttpFixture::Mode::Reply, 200,
       "peer RPC handoff reply carries a JSON-RPC error", 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpFixture fixture(c.reply, c.mode);
    Pair pair(fixture.origin());
    const Value envelope = pair.envelope();
    ASSERT_EQ(*pair.enqueue(envelope).find("queued"), Value(true));
    const Value sent = pair.dispatch(c.timeout_ms);
    ASSERT_EQ(sent.find("error"), nullptr) << json::to_compact(sent);
    ASSERT_EQ(fixture.requests().size(), 1u);
    EXPECT_EQ(fixture.requests()[0], expected_request(fixture.port(), envelope));
    EXPECT_EQ(*sent.find("dispatched"), Value(false));
    const Value& entry = *sent.find("entry");
    EXPECT_EQ(*entry.find("status"), Value("queued"));
    EXPECT_EQ(*entry.find("attempt_count"), Value(1));
    EXPECT_EQ(*entry.find("retry_delay_ms"), Value(5000));
    EXPECT_EQ(*entry.find("dispatch_ready"), Value(false));
    EXPECT_EQ(*entry.find("last_http_status"), c.status < 0 ? Value(nullptr) : Value(c.status));
    EXPECT_EQ(*entry.find("last_error_hash"), c.error_reason ? Value(sha256_hex(c.error_reason)) : Value(nullptr));
    if (c.status < 0) {
      EXPECT_EQ(*sent.find("network_io_performed"), Value(true));
      EXPECT_EQ(*sent.find("http")->find("status_code"), Value(nullptr));
      EXPECT_EQ(*sent.find("error_returned"), Value(false));
    } else {
      EXPECT_EQ(*sent.find("encrypted_peer_response")->find("returned"), Value(false));
    }
    // Not due again before the backoff: the next pass posts nothing.
    EXPECT_EQ(*pair.dispatch(c.timeout_ms).find("no_queued_match"), Value(true));
    EXPECT_EQ(fixture.requests().size(), 1u);
    const Value status = pair.a.call("quorvalent_mesh_peer_rpc_outbox_status", Value::object());
    EXPECT_EQ(*status.find("outbox")->find("waiting_retry_count"), Value(1));
  }
}

TEST(PeerRpcOutboxE2E, MalformedEndpointsAreRefusedAtTheRoutePlan) {
  const char* endpoints[] = {"http://exa mple:80", "http://host\r\nx: y", "http://[::1]:99999"};
  for (const char* endpoint : endpoints) {
    SCOPED_TRACE(endpoint);
    Pair pair(endpoint);
    const Value plan = pair.a.call("quorvalent_mesh_peer_rpc_route_plan",
                                   json::Object{{"peer_device_id", pair.b_id}, {"direction", "request"}});
    ASSERT_EQ(plan.find("error"), nullptr);
    EXPECT_EQ(*plan.find("policy_decision")->find("blocked_reasons"), Value(json::Array{"endpoint_not_http_origin"}));
    EXPECT_EQ(*plan.find("policy_decision")->find("can_post_now"), Value(false));
    EXPECT_EQ(*plan.find("route")->find("url"), Value(nullptr));
    EXPECT_EQ(*plan.find("route")->find("endpoint_hash"), Value(sha256_hex(std::string(endpoint))));
    const Value refused = pair.enqueue(pair.envelope());
    EXPECT_EQ(refused, Value(json::Object{{"error", "peer RPC route is not queueable: [\"endpoint_not_http_origin\"]"}}));
    EXPECT_FALSE(fs::exists(pair.a.store() / "mesh_peer_rpc_outbox.json"));
  }
}

TEST(PeerRpcOutboxE2E, EnqueueChecksInOrder) {
  Pair pair("http://127.0.0.1:9");
  Value envelope = pair.envelope();
  auto enqueue_with = [&](Value args) { return pair.a.call("quorvalent_mesh_peer_rpc_outbox_enqueue", args); };
  auto error = [](const std::string& text) { return Value(json::Object{{"error", text}}); };
  Value base = json::Object{{"user_approved", true},
                            {"peer_device_id", pair.b_id},
                            {"direction", "request"},
                            {"peer_rpc_request_envelope", envelope}};
  Value not_approved = base;
  not_approved["user_approved"] = "true";
  EXPECT_EQ(enqueue_with(not_approved), error("quorvalent_mesh_peer_rpc_outbox_enqueue requires user_approved=true"));
  Value wrong_kind = base;
  wrong_kind["peer_rpc_request_envelope"]["kind"] = kResponseKind;
  EXPECT_EQ(enqueue_with(wrong_kind),
            error("peer_rpc_request_envelope.kind must be quorvalent_mesh_peer_rpc_request_envelope"));
  Value forbidden = base;
  forbidden["peer_rpc_request_envelope"]["meta"] = json::Array{json::Object{{" Query ", 1}}};
  EXPECT_EQ(enqueue_with(forbidden), error("peer RPC outbox accepts encrypted envelopes only; forbidden plaintext or "
                                           "key field ` Query ` is present"));
  Value expired = base;
  expired["peer_rpc_request_envelope"]["expires_at_unix_ms"] = 5;
  EXPECT_EQ(enqueue_with(expired), error("peer RPC envelope is expired"));
  Value foreign = base;
  foreign["peer_rpc_request_envelope"]["source_device_id"] = "dev-z";
  EXPECT_EQ(enqueue_with(foreign), error("outgoing peer RPC envelope source_device_id must match local device"));
  Value unknown = base;
  unknown["peer_device_id"] = "dev-q";
  unknown["peer_rpc_request_envelope"]["target_device_id"] = "dev-q";
  EXPECT_EQ(enqueue_with(unknown),
            error("peer RPC route is not queueable: [\"unknown_peer\",\"peer_public_key_missing\","
                  "\"expected_peer_public_key_fingerprint_mismatch\",\"peer_endpoint_missing\"]"));
  Value ceiling = base;
  ceiling["peer_rpc_request_envelope"]["privacy_ceiling"] = " internal";
  EXPECT_EQ(enqueue_with(ceiling), error("unknown privacy class:  internal"));
}

// While a pass waits on a peer that never answers, a second server on the
// same home files a drawer, writes a diary entry and searches (each a write
// under the store lock); the pass then records its time-out on its entry.
TEST(PeerRpcOutboxE2E, ASlowPeerNeverHoldsUpAnotherServersWrites) {
  LoopbackHttpFixture fixture("", LoopbackHttpFixture::Mode::Silent);
  Pair pair(fixture.origin());
  ASSERT_EQ(*pair.enqueue(pair.envelope()).find("queued"), Value(true));
  auto passer = pair.another_server();
  auto writer = pair.another_server();
  // Longer than another call waits for the lock, short enough for a quick test.
  constexpr std::uint64_t kTimeoutMs = 6000;
  passer->send(qv::testing::tool_call_line("quorvalent_mesh_peer_rpc_outbox_dispatch_once",
                                           json::Object{{"user_approved", true}, {"timeout_ms", kTimeoutMs}}));
  ASSERT_TRUE(wait_for_requests(fixture, 1));

  const Value added = call_on(*writer, "quorvalent_add_drawer",
                              json::Object{{"content", "quarterly budget review"}, {"wing", "w"}, {"room", "r"}});
  EXPECT_EQ(added.find("error"), nullptr) << json::to_compact(added);
  const Value diary = call_on(*writer, "quorvalent_diary_write", json::Object{{"text", "filed while a peer was slow"}});
  EXPECT_EQ(diary.find("error"), nullptr) << json::to_compact(diary);
  const Value found = call_on(*writer, "quorvalent_search", json::Object{{"query", "budget"}});
  ASSERT_EQ(found.find("error"), nullptr) << json::to_compact(found);
  EXPECT_NE(json::to_compact(found).find("quarterly budget review"), std::string::npos);
  // All of it while the pass still waits: its mark is still on the entry.
  const Value marked = single_entry(pair.outbox_file());
  EXPECT_EQ(at(marked, "status"), Value("queued"));
  EXPECT_EQ(at(marked, "attempt_count"), Value(1));
  EXPECT_EQ(at(marked, "last_error_hash"), Value(sha256_hex("dispatch_in_flight")));

  const Value sent = next_answer(*passer);
  ASSERT_TRUE(sent.is_object() && sent.find("error") == nullptr) << json::to_compact(sent);
  const std::string timed_out = sha256_hex("failed to read peer RPC handoff response: no complete reply within 6000 ms");
  EXPECT_EQ(at(sent, "dispatched"), Value(false));
  EXPECT_EQ(at(sent, "error_hash"), Value(timed_out));
  EXPECT_EQ(sent.find("outcome_recorded"), nullptr);
  const Value recorded = single_entry(pair.outbox_file());
  EXPECT_EQ(at(recorded, "status"), Value("queued"));
  EXPECT_EQ(at(recorded, "attempt_count"), Value(1));
  EXPECT_EQ(at(recorded, "last_error_hash"), Value(timed_out));
  EXPECT_GE(at(recorded, "last_attempt_at_unix_ms").as_u64(), at(marked, "last_attempt_at_unix_ms").as_u64());
  EXPECT_EQ(fixture.requests().size(), 1u);
}

// A second pass, even one that ignores the backoff, never posts an entry
// another pass has in flight; a pass killed mid-exchange leaves one failed
// attempt, which is posted again once its mark has lapsed.
TEST(PeerRpcOutboxE2E, AnEntryInFlightIsPostedByOnePassAtATime) {
  LoopbackHttpFixture fixture("", LoopbackHttpFixture::Mode::Silent);
  Pair pair(fixture.origin());
  ASSERT_EQ(*pair.enqueue(pair.envelope()).find("queued"), Value(true));
  auto passer = pair.another_server();
  passer->send(qv::testing::tool_call_line("quorvalent_mesh_peer_rpc_outbox_dispatch_once",
                                           json::Object{{"user_approved", true}, {"timeout_ms", 60000}}));
  ASSERT_TRUE(wait_for_requests(fixture, 1));

  const Value eager = json::Object{{"user_approved", true}, {"ignore_retry_backoff", true}, {"timeout_ms", 300}};
  EXPECT_EQ(at(pair.a.call("quorvalent_mesh_peer_rpc_outbox_dispatch_once", eager), "no_queued_match"), Value(true));
  const Value worker = pair.a.call(
      "quorvalent_mesh_peer_rpc_worker_run_once",
      json::Object{{"user_approved", true}, {"ignore_retry_backoff", true}, {"include_plan_after", false}});
  ASSERT_EQ(worker.find("error"), nullptr) << json::to_compact(worker);
  EXPECT_EQ(at(at(worker, "worker"), "selected_dispatch_count"), Value(0));

  passer->kill_now();
  const Value left = single_entry(pair.outbox_file());
  EXPECT_EQ(at(left, "status"), Value("queued"));
  EXPECT_EQ(at(left, "attempt_count"), Value(1));
  EXPECT_EQ(at(left, "last_error_hash"), Value(sha256_hex("dispatch_in_flight")));
  // The plan has it waiting for the mark to lapse, not ready at once.
  const Value plan = pair.a.call("quorvalent_mesh_peer_rpc_worker_plan", json::Object{});
  EXPECT_EQ(at(at(plan, "worker"), "ready_dispatch_count"), Value(0));
  EXPECT_EQ(at(at(plan, "worker"), "next_dispatch_after_unix_ms"),
            Value(at(left, "last_attempt_at_unix_ms").as_u64().value_or(0) + 90000));
  // Within the mark's lease nothing posts it, nor expires it.
  edit_single_entry(pair.outbox_file(), [](Value& e) { e["expires_at_unix_ms"] = static_cast<std::uint64_t>(unix_ms_now() - 1); });
  EXPECT_EQ(at(pair.a.call("quorvalent_mesh_peer_rpc_outbox_dispatch_once", eager), "no_queued_match"), Value(true));
  EXPECT_EQ(at(single_entry(pair.outbox_file()), "status"), Value("queued"));
  EXPECT_EQ(fixture.requests().size(), 1u);

  // Once the lease has passed the entry is due like any failed attempt.
  const auto lapsed = static_cast<std::uint64_t>(unix_ms_now() - 90001);
  edit_single_entry(pair.outbox_file(), [&](Value& e) {
    e["expires_at_unix_ms"] = static_cast<std::uint64_t>(unix_ms_now() + 3600000);
    e["last_attempt_at_unix_ms"] = lapsed;
  });
  const Value again = pair.a.call("quorvalent_mesh_peer_rpc_outbox_dispatch_once", eager);
  ASSERT_EQ(again.find("error"), nullptr) << json::to_compact(again);
  EXPECT_EQ(at(again, "network_io_performed"), Value(true));
  EXPECT_EQ(at(at(again, "entry"), "attempt_count"), Value(2));
  EXPECT_EQ(at(single_entry(pair.outbox_file()), "attempt_count"), Value(2));
}

// A mark more than one lease ahead of the clock (made while the clock was far
// ahead, then corrected) holds its entry one lease from the first dispatch
// pass, worker pass, sweep or enqueue that finds it, which stamps it again
// with the present time; it then lapses like any mark, and the next pass
// posts the entry, or expires it once past its expiry. Before it is stamped
// the views change nothing and show the entry due, so that the worker plan
// calls for the pass that stamps it; the retention plan keeps it, as the
// sweep does. A mark at most one lease ahead keeps its time. Another entry,
// marked 10 s ago, keeps the sweep's allowance for finished entries at 0.
TEST(PeerRpcOutboxE2E, AMarkFarAheadHoldsItsEntryOneLeaseFromTheCallThatFindsIt) {
  enum Finder { kDispatch, kWorker, kSweep, kEnqueue };
  struct Case {
    const char* name;
    std::int64_t ahead_ms;  // the mark's time minus now
    bool expired;
    Finder finder;
  };
  constexpr std::int64_t kTenYears = 10LL * 365 * 86400000;
  const Case cases[] = {
      {"10 years ahead, found by a dispatch pass", kTenYears, false, kDispatch},
      {"10 years ahead, found by a worker pass", kTenYears, false, kWorker},
      {"10 years ahead, found by a sweep", kTenYears, false, kSweep},
      {"10 years ahead, found by enqueueing the envelope again", kTenYears, false, kEnqueue},
      {"200 s ahead, past its expiry, found by a dispatch pass", 200000, true, kDispatch},
      {"a day ahead, past its expiry, found by a sweep", 86400000, true, kSweep},
      {"30 s ahead, kept by a dispatch pass", 30000, false, kDispatch},
      {"30 s ahead, kept by a worker pass", 30000, false, kWorker},
      {"30 s ahead, kept by a sweep", 30000, false, kSweep},
  };
  const Value response = peer_response_envelope('d');
  const Value in_flight = Value(sha256_hex("dispatch_in_flight"));
  for (const Case& c : cases) {
    // One case's failed assertion ends that case only.
    [&] {
      SCOPED_TRACE(c.name);
      const bool set_back = c.ahead_ms > 90000;
      LoopbackHttpFixture fixture("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n" +
                                  handoff_reply_body(response));
      Pair pair(fixture.origin());
      const Value envelope = pair.envelope();
      const Value queued = pair.enqueue(envelope);
      ASSERT_EQ(at(queued, "queued"), Value(true)) << json::to_compact(queued);
      const Value id = at(at(queued, "entry"), "id");
      Value other = pair.envelope();
      other["ciphertext"] = "YW5vdGhlci1jaXBoZXJ0ZXh0";
      const Value other_id = at(at(pair.enqueue(other), "entry"), "id");
      const u128 now = unix_ms_now();
      const auto mark = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.ahead_ms);
      edit_entry(pair.outbox_file(), id, [&](Value& e) {
        e["attempt_count"] = 1;
        e["last_attempt_at_unix_ms"] = mark;
        e["last_error_hash"] = in_flight;
        if (c.expired) e["expires_at_unix_ms"] = static_cast<std::uint64_t>(now - 1);
      });
      edit_entry(pair.outbox_file(), other_id, [&](Value& e) {
        e["attempt_count"] = 1;
        e["last_attempt_at_unix_ms"] = static_cast<std::uint64_t>(now - 10000);
        e["last_error_hash"] = in_flight;
      });
      const std::string written = read_text(pair.outbox_file());

      // The views write nothing; the entry reads as due until it is stamped.
      const std::uint64_t view_from = unix_ms_now();
      const Value status = pair.a.call("quorvalent_mesh_peer_rpc_outbox_status", json::Object{});
      const Value plan = pair.a.call("quorvalent_mesh_peer_rpc_worker_plan", json::Object{});
      const Value retention =
          pair.a.call("quorvalent_mesh_peer_rpc_receipt_retention_plan", json::Object{{"max_outbox_entries", 1}});
      const std::uint64_t view_to = unix_ms_now();
      EXPECT_EQ(read_text(pair.outbox_file()), written);
      const Value views = at(status, "entries");
      ASSERT_TRUE(views.is_array()) << json::to_compact(status);
      const Value* view = nullptr;
      for (const Value& e : *views.as_array()) {
        if (at(e, "id") == id) view = &e;
      }
      ASSERT_NE(view, nullptr) << json::to_compact(status);
      EXPECT_EQ(at(*view, "dispatch_ready"), Value(set_back && !c.expired));
      const std::uint64_t next = at(*view, "next_dispatch_after_unix_ms").as_u64().value_or(0);
      if (set_back) {
        EXPECT_TRUE(next >= view_from && next <= view_to) << next;
      } else {
        EXPECT_EQ(next, mark + 90000);
      }
      EXPECT_EQ(at(at(plan, "worker"), "ready_dispatch_count"), Value(set_back && !c.expired ? 1 : 0));
      EXPECT_EQ(at(at(plan, "scheduler"), "recommended_next_action"),
                Value(set_back && !c.expired ? "dispatch_ready" : "wait_retry_backoff"));
      EXPECT_EQ(at(at(retention, "outbox"), "retention_candidate_count"), Value(0));

      // The call that finds it.
      const Value eager = json::Object{
          {"user_approved", true}, {"ignore_retry_backoff", true}, {"entry_id", id}, {"timeout_ms", 5000}};
      const std::uint64_t found_from = unix_ms_now();
      switch (c.finder) {
        case kDispatch:
          EXPECT_EQ(at(pair.a.call("quorvalent_mesh_peer_rpc_outbox_dispatch_once", eager), "no_queued_match"),
                    Value(true));
          break;
        case kWorker: {
          const Value pass = pair.a.call(
              "quorvalent_mesh_peer_rpc_worker_run_once",
              json::Object{{"user_approved", true}, {"ignore_retry_backoff", true}, {"timeout_ms", 5000}});
          ASSERT_EQ(pass.find("error"), nullptr) << json::to_compact(pass);
          EXPECT_EQ(at(at(pass, "worker"), "dispatch_attempt_count"), Value(set_back ? 1 : 0));
          EXPECT_EQ(at(at(pass, "worker"), "network_io_performed"), Value(false));
          EXPECT_EQ(at(at(pass, "scheduler_after"), "recommended_next_action"), Value("wait_retry_backoff"));
          break;
        }
        case kSweep: {
          const Value swept = pair.a.call("quorvalent_mesh_peer_rpc_receipt_retention_sweep",
                                          json::Object{{"user_approved", true}, {"max_outbox_entries", 1}});
          EXPECT_EQ(at(at(swept, "outbox"), "removed_count"), Value(0)) << json::to_compact(swept);
          break;
        }
        case kEnqueue: {
          const Value again = pair.enqueue(envelope);
          EXPECT_EQ(at(again, "duplicate"), Value(true)) << json::to_compact(again);
          EXPECT_EQ(at(at(again, "entry"), "id"), id);
          EXPECT_EQ(at(at(again, "entry"), "dispatch_ready"), Value(false));
          break;
        }
      }
      const std::uint64_t found_to = unix_ms_now();
      EXPECT_TRUE(fixture.requests().empty());
      const Value found = entry_with_id(pair.outbox_file(), id);
      EXPECT_EQ(at(found, "status"), Value("queued"));
      EXPECT_EQ(at(found, "attempt_count"), Value(1));
      EXPECT_EQ(at(found, "last_error_hash"), in_flight);
      const std::uint64_t stamp = at(found, "last_attempt_at_unix_ms").as_u64().value_or(0);
      if (set_back) {
        EXPECT_TRUE(stamp >= found_from && stamp <= found_to) << stamp;
      } else {
        EXPECT_EQ(stamp, mark);
      }
      const Value after = pair.a.call("quorvalent_mesh_peer_rpc_worker_plan", json::Object{});
      EXPECT_EQ(at(at(after, "worker"), "ready_dispatch_count"), Value(0));

      // Held until the lease from the stamp is over: 10 s before, nothing
      // posts it, expires it or stamps it again.
      if (set_back) {
        edit_entry(pair.outbox_file(), id, [&](Value& e) { e["last_attempt_at_unix_ms"] = stamp - 80000; });
      }
      const std::string held = read_text(pair.outbox_file());
      const Value early = pair.a.call("quorvalent_mesh_peer_rpc_outbox_dispatch_once", eager);
      EXPECT_EQ(at(early, "no_queued_match"), Value(true));
      EXPECT_EQ(read_text(pair.outbox_file()), held);

      // Once it is over the mark has lapsed like any other.
      edit_entry(pair.outbox_file(), id, [&](Value& e) {
        e["last_attempt_at_unix_ms"] = std::min(stamp, static_cast<std::uint64_t>(unix_ms_now())) - 90001;
      });
      const Value last = pair.a.call("quorvalent_mesh_peer_rpc_outbox_dispatch_once", eager);
      ASSERT_EQ(last.find("error"), nullptr) << json::to_compact(last);
      if (c.expired) {
        EXPECT_EQ(at(last, "no_queued_match"), Value(true));
        EXPECT_EQ(at(entry_with_id(pair.outbox_file(), id), "status"), Value("expired"));
        EXPECT_TRUE(fixture.requests().empty());
      } else {
        EXPECT_EQ(at(last, "dispatched"), Value(true)) << json::to_compact(last);
        EXPECT_EQ(at(at(last, "entry"), "attempt_count"), Value(2));
        EXPECT_EQ(at(at(last, "encrypted_peer_response"), "peer_rpc_response_envelope"), response);
        EXPECT_EQ(fixture.requests().size(), 1u);
      }
    }();
  }
}

// A pass whose own mark comes to lie more than a lease ahead while it posts
// (the clock set back during the exchange; here the mark is moved instead)
// finds it stamped again by a sweep meanwhile: the mark is still the pass's,
// which records its outcome over it, so that the entry is not posted a
// second time once the stamp lapses.
TEST(PeerRpcOutboxE2E, APassRecordsItsOutcomeOverItsOwnMarkStampedAgain) {
  const Value response = peer_response_envelope('d');
  LoopbackHttpFixture fixture("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n" +
                                  handoff_reply_body(response),
                              LoopbackHttpFixture::Mode::Held);
  Pair pair(fixture.origin());
  ASSERT_EQ(*pair.enqueue(pair.envelope()).find("queued"), Value(true));
  auto passer = pair.another_server();
  passer->send(qv::testing::tool_call_line("quorvalent_mesh_peer_rpc_outbox_dispatch_once",
                                           json::Object{{"user_approved", true}, {"timeout_ms", 20000}}));
  ASSERT_TRUE(wait_for_requests(fixture, 1));
  // As if the clock had been set back ten years since the pass marked it.
  edit_single_entry(pair.outbox_file(), [](Value& e) {
    e["last_attempt_at_unix_ms"] = static_cast<std::uint64_t>(unix_ms_now() + 10LL * 365 * 86400000);
  });
  const Value swept =
      pair.a.call("quorvalent_mesh_peer_rpc_receipt_retention_sweep", json::Object{{"user_approved", true}});
  ASSERT_EQ(swept.find("error"), nullptr) << json::to_compact(swept);
  const Value stamped = single_entry(pair.outbox_file());
  EXPECT_LE(at(stamped, "last_attempt_at_unix_ms").as_u64().value_or(UINT64_MAX), unix_ms_now());
  EXPECT_EQ(at(stamped, "attempt_count"), Value(1));

  fixture.release_replies();
  const Value sent = next_answer(*passer);
  ASSERT_TRUE(sent.is_object() && sent.find("error") == nullptr) << json::to_compact(sent);
  EXPECT_EQ(at(sent, "dispatched"), Value(true));
  EXPECT_EQ(sent.find("outcome_recorded"), nullptr) << json::to_compact(sent);
  const Value recorded = single_entry(pair.outbox_file());
  EXPECT_EQ(at(recorded, "status"), Value("dispatched"));
  EXPECT_EQ(at(recorded, "attempt_count"), Value(1));
  EXPECT_EQ(fixture.requests().size(), 1u);
}

// An entry removed or changed while its post is in flight stays as the other
// writer left it; the pass's answer says its outcome was not recorded.
TEST(PeerRpcOutboxE2E, AnOutcomeIsNotWrittenOverAnotherWritersChange) {
  struct Case {
    const char* name;
    bool remove;
    const char* reason;
  };
  const Case cases[] = {
      {"removed", true, "entry_removed_while_in_flight"},
      {"changed", false, "entry_changed_while_in_flight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpFixture fixture("", LoopbackHttpFixture::Mode::Silent);
    Pair pair(fixture.origin());
    ASSERT_EQ(*pair.enqueue(pair.envelope()).find("queued"), Value(true));
    auto passer = pair.another_server();
    passer->send(qv::testing::tool_call_line("quorvalent_mesh_peer_rpc_outbox_dispatch_once",
                                             json::Object{{"user_approved", true}, {"timeout_ms", 1500}}));
    ASSERT_TRUE(wait_for_requests(fixture, 1));
    if (c.remove) {
      std::ofstream(pair.outbox_file(), std::ios::trunc) << R"({"entries":[],"version":1})";
    } else {
      edit_single_entry(pair.outbox_file(), [](Value& e) { e["status"] = "blocked"; });
    }
    const std::string left = read_text(pair.outbox_file());

    const Value sent = next_answer(*passer);
    ASSERT_TRUE(sent.is_object() && sent.find("error") == nullptr) << json::to_compact(sent);
    EXPECT_EQ(at(sent, "dispatched"), Value(false));
    EXPECT_EQ(at(sent, "network_io_performed"), Value(true));
    EXPECT_EQ(at(sent, "outcome_recorded"), Value(false));
    EXPECT_EQ(at(sent, "outcome_not_recorded_reason"), Value(c.reason));
    EXPECT_EQ(read_text(pair.outbox_file()), left);
  }
}

// A pass whose post ended (an answer, or no answer in time) while another
// process holds the store lock waits for the lock as long as its mark keeps
// other passes off, and then records the outcome as usual. When the lock is
// still held at the end of that wait (shortened here by the test variable),
// the pass answers what the peer sent without recording it, and the entry
// keeps its mark: no other pass posts it meanwhile. The worker pass answers
// the same, and stops dispatching once the store stayed locked.
TEST(PeerRpcOutboxE2E, AnOutcomeWaitsForABusyStoreAsLongAsTheMarkHolds) {
  struct Case {
    const char* name;
    bool worker;
    bool answered;
    bool held_past_window;
  };
  const Case cases[] = {
      {"answered, lock freed while the pass waits", false, true, false},
      {"answered, lock held past the window", false, true, true},
      {"no answer, lock freed while the pass waits", false, false, false},
      {"no answer, lock held past the window", false, false, true},
      {"worker, answered, lock freed while the pass waits", true, true, false},
      {"worker, answered, lock held past the window", true, true, true},
  };
  const Value response = peer_response_envelope('d');
  const std::string body = handoff_reply_body(response);
  const std::string timed_out = sha256_hex("failed to read peer RPC handoff response: no complete reply within 300 ms");
  for (const Case& c : cases) {
    // One case's failed assertion ends that case only.
    [&] {
      SCOPED_TRACE(c.name);
      LoopbackHttpFixture fixture("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n" + body,
                                  c.answered ? LoopbackHttpFixture::Mode::Held : LoopbackHttpFixture::Mode::Silent);
      Pair pair(fixture.origin());
      ASSERT_EQ(*pair.enqueue(pair.envelope()).find("queued"), Value(true));
      // A worker pass has a second entry due, which it leaves once the store
      // stayed locked.
      Value second = pair.envelope();
      second["ciphertext"] = "YW5vdGhlci1jaXBoZXJ0ZXh0";
      if (c.worker) {
        ASSERT_EQ(*pair.enqueue(second).find("queued"), Value(true));
      }
      const std::size_t entries = c.worker ? 2 : 1;

      Environment extra;
      if (c.held_past_window) extra["QUORVALENT_TEST_OUTBOX_RECORD_WAIT_MS"] = "1000";
      auto passer = pair.another_server(extra);
      const std::uint64_t timeout_ms = c.answered ? 20000 : 300;
      passer->send(c.worker ? qv::testing::tool_call_line("quorvalent_mesh_peer_rpc_worker_run_once",
                                                          json::Object{{"user_approved", true},
                                                                       {"max_dispatches", entries},
                                                                       {"timeout_ms", timeout_ms},
                                                                       {"include_plan_after", false}})
                            : qv::testing::tool_call_line("quorvalent_mesh_peer_rpc_outbox_dispatch_once",
                                                          json::Object{{"user_approved", true}, {"timeout_ms", timeout_ms}}));
      ASSERT_TRUE(wait_for_requests(fixture, 1));
      auto taken = lock_store(pair.a.store());
      ASSERT_TRUE(taken.ok());
      std::optional<StoreLock> lock(std::move(*taken));
      fixture.release_replies();
      if (!c.held_past_window) {
        ASSERT_TRUE(wait_until_waiting_for_lock(passer->pid(), pair.a.store() / "store.lock"));
        lock.reset();
      }
      const Value doc = next_answer(*passer);
      lock.reset();
      ASSERT_TRUE(doc.is_object() && doc.find("error") == nullptr) << json::to_compact(doc);
      Value sent = doc;
      if (c.worker) {
        const Value& worker = at(doc, "worker");
        const std::size_t attempts = c.held_past_window ? 1 : 2;
        EXPECT_EQ(at(worker, "selected_dispatch_count"), Value(2));
        EXPECT_EQ(at(worker, "dispatch_attempt_count"), Value(attempts));
        EXPECT_EQ(at(worker, "dispatched_count"), Value(attempts));
        EXPECT_EQ(at(worker, "encrypted_peer_response_count"), Value(attempts));
        EXPECT_EQ(fixture.requests().size(), attempts);
        ASSERT_EQ(at(doc, "dispatches").as_array()->size(), attempts);
        sent = (*doc.find("dispatches")->as_array())[0];
      } else {
        EXPECT_EQ(fixture.requests().size(), 1u);
      }

      EXPECT_EQ(at(sent, "dispatched"), Value(c.answered));
      EXPECT_EQ(at(sent, "network_io_performed") == Value(true) ||
                    at(at(sent, "handoff_contract"), "network_io_performed") == Value(true),
                true);
      if (c.answered) {
        EXPECT_EQ(at(at(sent, "encrypted_peer_response"), "returned"), Value(true));
        EXPECT_EQ(at(at(sent, "encrypted_peer_response"), "peer_rpc_response_envelope"), response);
        EXPECT_EQ(at(at(sent, "http"), "response_body_hash"), Value(sha256_hex(body)));
      } else {
        EXPECT_EQ(at(sent, "error_hash"), Value(timed_out));
      }
      auto parsed = json::parse(read_text(pair.outbox_file()));
      ASSERT_TRUE(parsed.ok());
      Value first;
      for (const Value& e : *parsed->find("entries")->as_array()) {
        if (at(e, "id") == at(at(sent, "entry"), "id")) first = e;
      }
      EXPECT_EQ(at(first, "attempt_count"), Value(1));
      if (c.held_past_window) {
        EXPECT_EQ(at(sent, "outcome_recorded"), Value(false));
        EXPECT_EQ(at(sent, "outcome_not_recorded_reason"), Value("store_lock_busy_past_in_flight_window"));
        EXPECT_EQ(at(first, "status"), Value("queued"));
        EXPECT_EQ(at(first, "last_error_hash"), Value(sha256_hex("dispatch_in_flight")));
      } else {
        EXPECT_EQ(sent.find("outcome_recorded"), nullptr);
        EXPECT_EQ(at(first, "status"), Value(c.answered ? "dispatched" : "queued"));
        EXPECT_EQ(at(first, "last_error_hash"), c.answered ? Value(nullptr) : Value(timed_out));
        EXPECT_EQ(at(first, "peer_response_hash"), c.answered ? Value(sha256_hex(body)) : Value(nullptr));
      }
      // Recorded or still marked, the entry is not posted again now.
      const Value eager = pair.a.call(
          "quorvalent_mesh_peer_rpc_outbox_dispatch_once",
          json::Object{{"user_approved", true}, {"entry_id", at(first, "id")}, {"ignore_retry_backoff", c.held_past_window}});
      EXPECT_EQ(at(eager, "no_queued_match"), Value(true)) << json::to_compact(eager);
      EXPECT_EQ(fixture.requests().size(), c.worker && !c.held_past_window ? 2u : 1u);
    }();
  }
}

// An entry whose expiry passes while its post is under way is the pass's to
// record: neither a retention sweep in another process (one entry allowed,
// another handoff still queued), nor a worker pass's sweep, nor a dispatch
// pass's expiry run touches it, and the pass then records its outcome on it.
TEST(PeerRpcOutboxE2E, NoSweepOrExpiryTouchesAnEntryInFlight) {
  struct Case {
    const char* name;
    const char* tool;
    Value arguments;
  };
  const Case cases[] = {
      {"retention sweep", "quorvalent_mesh_peer_rpc_receipt_retention_sweep",
       json::Object{{"user_approved", true}, {"max_outbox_entries", 1}}},
      {"worker pass with its sweep", "quorvalent_mesh_peer_rpc_worker_run_once",
       json::Object{{"user_approved", true},
                    {"peer_device_id", "dev-q"},
                    {"run_retention_sweep", true},
                    {"max_outbox_entries", 1},
                    {"include_plan_after", false}}},
      {"dispatch pass ignoring the backoff", "quorvalent_mesh_peer_rpc_outbox_dispatch_once",
       json::Object{{"user_approved", true}, {"ignore_retry_backoff", true}, {"entry_id", "<in flight>"}}},
  };
  for (const Case& c : cases) {
    // One case's failed assertion ends that case only.
    [&] {
      SCOPED_TRACE(c.name);
      LoopbackHttpFixture fixture("HTTP/1.1 200 OK\r\n\r\n{}", LoopbackHttpFixture::Mode::Held);
      Pair pair(fixture.origin());
      auto passer = pair.another_server();
      Value kept = pair.envelope();
      kept["ciphertext"] = "YW5vdGhlci1jaXBoZXJ0ZXh0";
      ASSERT_EQ(*pair.enqueue(kept).find("queued"), Value(true));
      Value brief = pair.envelope();
      const std::uint64_t expires = static_cast<std::uint64_t>(unix_ms_now() + 1500);
      brief["expires_at_unix_ms"] = expires;
      const Value queued = pair.enqueue(brief);
      ASSERT_EQ(at(queued, "queued"), Value(true)) << json::to_compact(queued);
      const Value id = at(at(queued, "entry"), "id");
      passer->send(qv::testing::tool_call_line(
          "quorvalent_mesh_peer_rpc_outbox_dispatch_once",
          json::Object{{"user_approved", true}, {"entry_id", id}, {"timeout_ms", 20000}}));
      ASSERT_TRUE(wait_for_requests(fixture, 1));
      // The expiry passes while the peer has not answered.
      while (unix_ms_now() <= expires) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto entry_of = [&](const Value& wanted) {
        auto parsed = json::parse(read_text(pair.outbox_file()));
        EXPECT_TRUE(parsed.ok());
        for (const Value& e : *parsed->find("entries")->as_array()) {
          if (at(e, "id") == wanted) return e;
        }
        return Value("<removed>");
      };
      const Value marked = entry_of(id);
      ASSERT_EQ(at(marked, "last_error_hash"), Value(sha256_hex("dispatch_in_flight")));

      Value arguments = c.arguments;
      if (arguments.find("entry_id")) arguments["entry_id"] = id;
      const Value swept = pair.a.call(c.tool, arguments);
      ASSERT_EQ(swept.find("error"), nullptr) << json::to_compact(swept);
      EXPECT_EQ(entry_of(id), marked);
      EXPECT_EQ(fixture.requests().size(), 1u);

      fixture.release_replies();
      const Value sent = next_answer(*passer);
      ASSERT_TRUE(sent.is_object() && sent.find("error") == nullptr) << json::to_compact(sent);
      EXPECT_EQ(at(sent, "dispatched"), Value(true));
      EXPECT_EQ(sent.find("outcome_recorded"), nullptr) << json::to_compact(sent);
      const Value recorded = entry_of(id);
      EXPECT_EQ(at(recorded, "status"), Value("dispatched"));
      EXPECT_EQ(at(recorded, "attempt_count"), Value(1));
    }();
  }
}

// A pass whose post ended but whose outbox cannot be written to record it
// answers what the peer sent, without an error, and says why the outcome is
// not recorded; the entry keeps its mark. A worker pass whose next dispatch
// then fails stops there and answers the dispatch that posted, naming the
// failure.
TEST(PeerRpcOutboxE2E, AnOutcomeTheOutboxCannotTakeIsAnsweredNotLost) {
  struct Case {
    const char* name;
    bool worker;
  };
  const Case cases[] = {{"dispatch pass", false}, {"worker pass", true}};
  const Value response = peer_response_envelope('e');
  const std::string body = handoff_reply_body(response);
  for (const Case& c : cases) {
    [&] {
      SCOPED_TRACE(c.name);
      LoopbackHttpFixture fixture("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n" + body,
                                  LoopbackHttpFixture::Mode::Held);
      Pair pair(fixture.origin());
      ASSERT_EQ(*pair.enqueue(pair.envelope()).find("queued"), Value(true));
      if (c.worker) {
        Value second = pair.envelope();
        second["ciphertext"] = "YW5vdGhlci1jaXBoZXJ0ZXh0";
        ASSERT_EQ(*pair.enqueue(second).find("queued"), Value(true));
      }
      auto passer = pair.another_server();
      passer->send(c.worker ? qv::testing::tool_call_line("quorvalent_mesh_peer_rpc_worker_run_once",
                                                          json::Object{{"user_approved", true},
                                                                       {"max_dispatches", 2},
                                                                       {"timeout_ms", 20000},
                                                                       {"include_plan_after", false}})
                            : qv::testing::tool_call_line("quorvalent_mesh_peer_rpc_outbox_dispatch_once",
                                                          json::Object{{"user_approved", true}, {"timeout_ms", 20000}}));
      ASSERT_TRUE(wait_for_requests(fixture, 1));
      // A directory where the outbox's temporary sibling goes: every save fails.
      const fs::path blocker = pair.outbox_file().string() + ".tmp";
      fs::create_directory(blocker);
      const std::string marked = read_text(pair.outbox_file());
      fixture.release_replies();
      const Value doc = next_answer(*passer);
      fs::remove(blocker);
      ASSERT_TRUE(doc.is_object() && doc.find("error") == nullptr) << json::to_compact(doc);
      Value sent = doc;
      if (c.worker) {
        const Value& worker = at(doc, "worker");
        EXPECT_EQ(at(worker, "dispatch_attempt_count"), Value(1));
        EXPECT_EQ(at(worker, "retention_sweep_performed"), Value(false));
        EXPECT_NE(at(worker, "dispatch_stopped_error").as_string(), nullptr) << json::to_compact(worker);
        ASSERT_EQ(at(doc, "dispatches").as_array()->size(), 1u);
        sent = (*doc.find("dispatches")->as_array())[0];
      } else {
        EXPECT_EQ(doc.find("dispatch_stopped_error"), nullptr);
      }
      EXPECT_EQ(fixture.requests().size(), 1u);
      EXPECT_EQ(at(sent, "dispatched"), Value(true));
      EXPECT_EQ(at(at(sent, "encrypted_peer_response"), "peer_rpc_response_envelope"), response);
      EXPECT_EQ(at(sent, "outcome_recorded"), Value(false));
      EXPECT_EQ(at(sent, "outcome_not_recorded_reason"), Value("outbox_not_written"));
      EXPECT_NE(at(sent, "outcome_not_recorded_error").as_string(), nullptr) << json::to_compact(sent);
      // The file still holds the mark, as it did during the post.
      EXPECT_EQ(read_text(pair.outbox_file()), marked);
    }();
  }
}

// A worker pass whose post has ended answers what the peer sent whatever
// fails after it: an outbox another writer damaged during the post (the
// sweep, the outbox status and the plan then fail), or a receipts file that
// no longer decodes (the sweep fails, and the plan when it takes in the
// retention plan). Each failure is named in its own member of `worker`, with
// the text the step's own tool answers, and the step's member of the answer
// is left empty. Before any post, such a failure is the call's error.
TEST(PeerRpcWorkerE2E, AStepThatFailsAfterThePostKeepsWhatThePeerSent) {
  enum Damaged { kOutbox, kReceipts };
  struct Case {
    const char* name;
    bool posts;  // an entry is due: the file is damaged during its post, else before the pass
    Damaged damaged;
    bool sweep;
    bool retention_plan_after;
    bool sweep_fails, status_fails, plan_fails;
  };
  const Case cases[] = {
      {"outbox damaged during the post, with a sweep", true, kOutbox, true, false, true, true, true},
      {"outbox damaged during the post, no sweep", true, kOutbox, false, false, false, true, true},
      {"receipts damaged during the post, with a sweep", true, kReceipts, true, false, true, false, false},
      {"receipts damaged during the post, sweep and retention plan", true, kReceipts, true, true, true, false, true},
      {"receipts damaged during the post, nothing reads them", true, kReceipts, false, false, false, false, false},
      {"no post, receipts damaged, with a sweep", false, kReceipts, true, false, true, false, false},
      {"no post, receipts damaged, retention plan", false, kReceipts, false, true, false, false, true},
  };
  const Value response = peer_response_envelope('d');
  const std::string reply = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n" + handoff_reply_body(response);
  for (const Case& c : cases) {
    // One case's failed assertion ends that case only.
    [&] {
      SCOPED_TRACE(c.name);
      LoopbackHttpFixture fixture(reply, LoopbackHttpFixture::Mode::Held);
      Pair pair(fixture.origin());
      if (c.posts) {
        ASSERT_EQ(*pair.enqueue(pair.envelope()).find("queued"), Value(true));
      }
      const fs::path damaged =
          c.damaged == kOutbox ? pair.outbox_file() : pair.a.store() / "mesh_peer_rpc_inbox_receipts.json";
      auto damage = [&] { std::ofstream(damaged, std::ios::trunc) << "{\"entries\":[{\"id\""; };
      const Value arguments = json::Object{{"user_approved", true},
                                           {"timeout_ms", 20000},
                                           {"run_retention_sweep", c.sweep},
                                           {"include_retention_plan_after", c.retention_plan_after}};

      Value doc;
      if (c.posts) {
        auto passer = pair.another_server();
        passer->send(qv::testing::tool_call_line("quorvalent_mesh_peer_rpc_worker_run_once", arguments));
        ASSERT_TRUE(wait_for_requests(fixture, 1));
        damage();
        fixture.release_replies();
        doc = next_answer(*passer);
        ASSERT_TRUE(doc.is_object() && doc.find("error") == nullptr) << json::to_compact(doc);
      } else {
        damage();
        doc = pair.a.call("quorvalent_mesh_peer_rpc_worker_run_once", arguments);
      }

      // The error each step's own tool answers on the home as it now stands.
      const auto error_of = [&](const char* tool, const Value& args) {
        return at(pair.a.call(tool, args), "error");
      };
      const Value sweep_error = error_of("quorvalent_mesh_peer_rpc_receipt_retention_sweep",
                                         json::Object{{"user_approved", true}, {"dry_run", true}});
      const Value status_error = error_of("quorvalent_mesh_peer_rpc_outbox_status", json::Object{});
      const Value plan_error = error_of("quorvalent_mesh_peer_rpc_worker_plan",
                                        json::Object{{"include_retention_plan", c.retention_plan_after}});
      if (!c.posts) {
        EXPECT_TRUE(fixture.requests().empty());
        EXPECT_EQ(doc, Value(json::Object{{"error", c.sweep_fails ? sweep_error : plan_error}}));
        return;
      }
      ASSERT_EQ(doc.find("error"), nullptr) << json::to_compact(doc);
      EXPECT_EQ(fixture.requests().size(), 1u);
      const Value& worker = at(doc, "worker");
      EXPECT_EQ(at(worker, "dispatch_attempt_count"), Value(1));
      EXPECT_EQ(at(worker, "dispatched_count"), Value(1));
      EXPECT_EQ(at(worker, "encrypted_peer_response_count"), Value(1));
      EXPECT_EQ(worker.find("dispatch_stopped_error"), nullptr);
      ASSERT_EQ(at(doc, "dispatches").as_array()->size(), 1u);
      const Value& sent = (*doc.find("dispatches")->as_array())[0];
      EXPECT_EQ(at(sent, "dispatched"), Value(true));
      EXPECT_EQ(at(at(sent, "encrypted_peer_response"), "peer_rpc_response_envelope"), response);

      const struct {
        const char* member;
        bool fails;
        const Value& error;
      } steps[] = {{"retention_sweep_error", c.sweep_fails, sweep_error},
                   {"outbox_status_error", c.status_fails, status_error},
                   {"plan_after_error", c.plan_fails, plan_error}};
      for (const auto& step : steps) {
        SCOPED_TRACE(step.member);
        if (step.fails) {
          ASSERT_NE(step.error, Value("<missing>"));
          EXPECT_EQ(at(worker, step.member), step.error);
        } else {
          EXPECT_EQ(worker.find(step.member), nullptr) << json::to_compact(worker);
        }
      }
      const bool swept = c.sweep && !c.sweep_fails;
      EXPECT_EQ(at(worker, "retention_sweep_performed"), Value(swept));
      EXPECT_EQ(at(at(doc, "retention_sweep"), "included"), swept ? Value("<missing>") : Value(false));
      EXPECT_EQ(at(doc, "outbox").is_null(), c.status_fails);
      EXPECT_EQ(at(doc, "plan_after").is_null(), c.plan_fails);
      EXPECT_EQ(at(doc, "scheduler_after").is_null(), c.plan_fails);
    }();
  }
}

// The environment token needs no peer filter: the worker plan's own pass
// action runs as given and posts with that token.
TEST(PeerRpcWorkerE2E, ThePlannedPassRunsWithTheEnvironmentToken) {
  LoopbackHttpFixture fixture;
  Pair pair(fixture.origin(), {{"QUORVALENT_TOKEN", " env-tok "}});
  const Value envelope = pair.envelope();
  ASSERT_EQ(*pair.enqueue(envelope).find("queued"), Value(true));
  const Value plan = pair.a.call("quorvalent_mesh_peer_rpc_worker_plan", json::Object{});
  const Value& action = (*plan.find("actions")->as_array())[0];
  ASSERT_EQ(at(action, "action"), Value("run_bounded_worker_pass"));
  EXPECT_EQ(at(action, "peer_device_id"), Value(nullptr));
  Value arguments = json::Object{{"user_approved", true}};
  for (const char* key : {"peer_device_id", "direction", "expected_peer_public_key_fingerprint", "max_dispatches",
                          "include_plan_after", "idle_poll_ms", "max_retry_wait_ms", "run_retention_sweep",
                          "include_retention_plan_after", "retention_window_ms", "max_outbox_entries",
                          "max_inbox_receipts"}) {
    arguments[key] = at(action, key);
  }
  const Value pass = pair.a.call("quorvalent_mesh_peer_rpc_worker_run_once", arguments);
  ASSERT_EQ(pass.find("error"), nullptr) << json::to_compact(pass);
  EXPECT_EQ(at(at(pass, "worker"), "dispatched_count"), Value(1));
  ASSERT_EQ(fixture.requests().size(), 1u);
  const std::string request = fixture.requests()[0];
  EXPECT_NE(request.find("\r\nauthorization: Bearer env-tok\r\n"), std::string::npos) << request;
  EXPECT_EQ(json::to_compact(pass).find("env-tok"), std::string::npos);
  EXPECT_EQ(read_text(pair.outbox_file()).find("env-tok"), std::string::npos);
}

// The deepest envelope the outbox file can hold is queued and read back by a
// fresh process; one level deeper, still within what a request may carry, is
// refused at the call with nothing written.
TEST(PeerRpcOutboxE2E, EnqueueRefusesAnEnvelopeTheOutboxCouldNotReadBack) {
  Pair pair("http://127.0.0.1:9");
  auto nested = [&](std::size_t levels) {
    Value padding = json::Array{};
    for (std::size_t i = 2; i < levels; ++i) padding = json::Array{std::move(padding)};
    Value envelope = pair.envelope();
    envelope["padding"] = std::move(padding);
    EXPECT_EQ(json::nesting_depth(envelope), levels);
    return envelope;
  };
  const Value too_deep = Value(json::Object{
      {"error", "peer_rpc_request_envelope must not nest arrays and objects more than 123 levels deep"}});
  const fs::path outbox = pair.a.store() / "mesh_peer_rpc_outbox.json";
  EXPECT_EQ(pair.enqueue(nested(124)), too_deep);
  EXPECT_FALSE(fs::exists(outbox));

  const Value queued = pair.enqueue(nested(123));
  ASSERT_EQ(queued.find("error"), nullptr) << json::to_compact(queued);
  EXPECT_EQ(*queued.find("queued"), Value(true));
  const std::string saved = read_text(outbox);
  EXPECT_EQ(pair.enqueue(nested(124)), too_deep);
  EXPECT_EQ(read_text(outbox), saved);

  pair.a.restart();
  const Value status = pair.a.call("quorvalent_mesh_peer_rpc_outbox_status", Value::object());
  ASSERT_EQ(status.find("error"), nullptr) << json::to_compact(status);
  EXPECT_EQ(*status.find("outbox")->find("queued_count"), Value(1));
  Value another = nested(123);
  another["ciphertext"] = "YW5vdGhlci1jaXBoZXJ0ZXh0";
  EXPECT_EQ(*pair.enqueue(another).find("queued"), Value(true));
}

// An Ed25519 signature by OpenSSL alone, as the source device would make it.
std::string openssl_sign(const char* seed_hex, const std::string& text) {
  auto seed = hex_decode_bytes(seed_hex, 32);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  const bool ok = key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? hex_encode(sig, len) : std::string();
}

TEST(PeerRpcPlannersE2E, ImportPlanForValidAndTamperedResults) {
  Pair pair("http://127.0.0.1:9");
  Value args = json::Object{{"source_device_id", " " + pair.b_id + " "},
                            {"result_count", 3},
                            {"privacy_class", "internal"},
                            {"verbatim_evidence", true},
                            {"source_public_key_fingerprint", pair.b_fingerprint},
                            {"result_envelope_hash", std::string(64, 'A')},
                            {"result_set_hash", std::string(64, 'b')},
                            {"import_idempotency_key", std::string(64, 'c')},
                            {"preflight_envelope_hash", std::string(64, 'd')},
                            {"user_approved_import", true}};
  const Value plan = pair.a.call("quorvalent_mesh_remote_result_import_plan", args);
  ASSERT_EQ(plan.find("error"), nullptr) << json::to_compact(plan);
  const Value& decision = *plan.find("policy_decision");
  EXPECT_EQ(*decision.find("blocked_reasons"), Value::array());
  EXPECT_EQ(*decision.find("future_engine_import_ready"), Value(true));
  EXPECT_EQ(*decision.find("can_import_now"), Value(false));
  EXPECT_EQ(*plan.find("source_peer")->find("device_id"), Value(pair.b_id));
  EXPECT_EQ(*plan.find("candidate")->find("result_envelope_hash"), Value(std::string(64, 'a')));
  EXPECT_EQ(json::to_compact(plan).find(std::string(64, 'c')), std::string::npos);  // key never echoed

  Value tampered = args;
  tampered["source_public_key_fingerprint"] = pair.a_fingerprint;  // not the pinned key of the source
  tampered["result_count"] = 9;
  tampered["privacy_class"] = "regulated";
  const Value blocked = pair.a.call("quorvalent_mesh_remote_result_import_plan", tampered);
  EXPECT_EQ(*blocked.find("policy_decision")->find("blocked_reasons"),
            Value(json::Array{"source_public_key_fingerprint_not_pinned_or_mismatched", "result_count_exceeds_budget",
                              "privacy_ceiling_exceeded"}));
  EXPECT_EQ(*blocked.find("policy_decision")->find("can_display_without_import"), Value(false));
  Value malformed = args;
  malformed["result_count"] = 51;
  EXPECT_EQ(pair.a.call("quorvalent_mesh_remote_result_import_plan", malformed),
            Value(json::Object{{"error", "result_count must be at most 50"}}));
}

TEST(PeerRpcPlannersE2E, ReplayPlanVerifiesTheSourceSignature) {
  Pair pair("http://127.0.0.1:9");
  const std::string manifest(64, 'e');
  const std::string bundle(64, 'f');
  const std::string text = "quorvalent-mesh-operation-replay-v1\nsource_device_id=" + pair.b_id +
                           "\nsource_public_key_fingerprint=" + pair.b_fingerprint + "\nmanifest_hash=" + manifest +
                           "\nencrypted_bundle_hash=" + bundle + "\noperation_count=5";
  const std::string signature = openssl_sign(kSeed2, text);
  ASSERT_EQ(signature.size(), 128u);
  Value args = json::Object{{"source_device_id", pair.b_id},
                            {"source_public_key_fingerprint", pair.b_fingerprint},
                            {"operation_count", 5},
                            {"operation_types", json::Array{" upsert_memory ", "graph_invalidate"}},
                            {"encrypted_bundle_hash", bundle},
                            {"manifest_hash", manifest},
                            {"operation_sequence_hash", std::string(64, '1')},
                            {"replay_idempotency_key", std::string(64, '2')},
                            {"preflight_envelope_hash", std::string(64, '3')},
                            {"privacy_class", "internal"},
                            {"content_encrypted", true},
                            {"plaintext_memory_content_included", false},
                            {"signature", signature},
                            {"require_signature", true},
                            {"user_approved_replay", true}};
  const Value plan = pair.a.call("quorvalent_mesh_operation_replay_plan", args);
  ASSERT_EQ(plan.find("error"), nullptr) << json::to_compact(plan);
  EXPECT_EQ(*plan.find("signature_verification")->find("signature_verified"), Value(true));
  EXPECT_EQ(*plan.find("signature_verification")->find("signing_payload_hash"), Value(sha256_hex(text)));
  EXPECT_EQ(*plan.find("policy_decision")->find("blocked_reasons"), Value::array());
  EXPECT_EQ(*plan.find("policy_decision")->find("future_engine_apply_ready"), Value(true));
  EXPECT_EQ(*plan.find("policy_decision")->find("can_apply_now"), Value(false));
  EXPECT_EQ(*plan.find("bundle")->find("includes_destructive_operations"), Value(true));
  EXPECT_EQ(*plan.find("bundle")->find("operation_types"), Value(json::Array{"upsert_memory", "graph_invalidate"}));

  Value tampered = args;
  tampered["operation_count"] = 6;  // the signature covers 5
  const Value blocked = pair.a.call("quorvalent_mesh_operation_replay_plan", tampered);
  EXPECT_EQ(*blocked.find("signature_verification")->find("signature_verified"), Value(false));
  EXPECT_EQ(*blocked.find("policy_decision")->find("blocked_reasons"), Value(json::Array{"signature_invalid"}));
  EXPECT_EQ(*blocked.find("policy_decision")->find("future_engine_apply_ready"), Value(false));
  EXPECT_EQ(*blocked.find("policy_decision")->find("eligible_for_future_explicit_replay"), Value(false));

  Value unknown = args;
  unknown["source_device_id"] = "dev-q";
  unknown["operation_types"] = json::Array{"Revocation"};
  EXPECT_EQ(*pair.a.call("quorvalent_mesh_operation_replay_plan", unknown).find("policy_decision")->find("blocked_reasons"),
            Value(json::Array{"unknown_source_peer", "source_public_key_missing",
                              "source_public_key_fingerprint_not_pinned_or_mismatched", "unsupported_operation_type",
                              "signature_invalid"}));
}

}  // namespace
}  // namespace qv
