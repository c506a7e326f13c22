// Route plan, dispatch pass and receipts rules, called in process on a
// temporary store with a peer registry written by the test.

#include "mcp/peer_rpc_tools/outbox.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/digest.h"
#include "mcp/peer_rpc_tools/outbox_dispatch.h"
#include "mcp/peer_rpc_tools/route_plan.h"
#include "mesh/peer_rpc_queue.h"
#include "mesh/peers.h"
#include "tests/mcp/tool_call.h"
#include "tests/mesh/loopback_http_fixture.h"
#include "tests/mesh/mesh_test_home.h"

namespace qv {
namespace {

using json::Value;
using mesh::testing::kPublic2;
using mesh::testing::TempDir;

// Builds a peer record with the label fixed to "box" and trust defaulting to the enrolled state.
// Key and endpoint are optional so a case can leave either unset, which the plan then reports as
// missing.
mesh::MeshPeerRecord peer(std::string id, std::optional<std::string> key, std::optional<std::string> endpoint,
                          std::string trust = mesh::kTrustEnrolled) {
  mesh::MeshPeerRecord p;
  p.id = std::move(id);
  p.public_key = std::move(key);
  p.endpoint = std::move(endpoint);
  p.trust_state = std::move(trust);
  p.label = "box";
  return p;
}

// The ASSERT returns only from this helper, so a failed save lets the calling test go on with
// whatever registry is on disk.
void write_peers(const std::filesystem::path& store, std::vector<mesh::MeshPeerRecord> peers) {
  mesh::MeshPeersSnapshot snapshot;
  snapshot.peers = std::move(peers);
  ASSERT_TRUE(mesh::save_mesh_peers(store, snapshot).ok());
}

// Folds a failed plan into {"error": text} so each expectation compares one Value, whether the
// call succeeded or not.
Value plan(const std::filesystem::path& store, Value args) {
  auto r = mesh_peer_rpc_route_plan_payload(store, args);
  return r.ok() ? *r : Value(json::Object{{"error", r.error()}});
}

TEST(PeerRpcRoutePlan, ReasonsAndArguments) {
  TempDir dir;
  // An uppercase hex key; the expectations below show it passes the key check, and its fingerprint
  // is the hash of the text exactly as stored rather than of a lower-cased form.
  const std::string upper = "3D4017C3E843895A92B70AA74D1B7EBC9C982CCF2EC4968CC0CD55F12AF4660C";
  // Trust stays enrolled and only the revocation time is set, yet the plan still reports the peer
  // as revoked.
  mesh::MeshPeerRecord revoked_at = peer("r2", std::string(kPublic2), "http://h:1");
  revoked_at.revoked_at_unix_ms = 5;
  // The "ok" endpoint has surrounding spaces and doubled trailing slashes. "bad" has a non-hex key
  // and an https endpoint. "blank" has no key and a whitespace-only endpoint, which counts as
  // missing.
  write_peers(dir.path(), {peer("ok", std::string(kPublic2), " http://host:8080// "), peer("rv", std::string(kPublic2), "http://h:1", "revoked"),
                           peer("Rv", std::string(kPublic2), "http://h:1", "Revoked"), revoked_at,
                           peer("up", upper, "http://h:1"), peer("bad", std::string("xyz"), "https://h"),
                           peer("blank", std::nullopt, "   ")});
  auto reasons = [&](Value args) { return *plan(dir.path(), args).find("policy_decision")->find("blocked_reasons"); };
  auto args = [](const char* id) { return Value(json::Object{{"peer_device_id", id}, {"direction", "request"}}); };
  EXPECT_EQ(reasons(args("ok")), Value::array());
  EXPECT_EQ(reasons(args("rv")), Value(json::Array{"peer_revoked"}));
  // Trust is compared case-sensitively: "Revoked" with a capital is not a revocation, so no reason
  // is reported.
  EXPECT_EQ(reasons(args("Rv")), Value::array());
  EXPECT_EQ(reasons(args("r2")), Value(json::Array{"peer_revoked"}));
  EXPECT_EQ(reasons(args("up")), Value::array());
  // Key reasons come before endpoint reasons, and an https endpoint is reported as an unsupported
  // scheme.
  EXPECT_EQ(reasons(args("bad")), Value(json::Array{"peer_public_key_not_32_byte_hex_ed25519", "unsupported_endpoint_scheme"}));
  EXPECT_EQ(reasons(args("blank")), Value(json::Array{"peer_public_key_missing", "peer_endpoint_missing"}));
  // A peer absent from the registry still gets a plan, listing unknown_peer and then the key and
  // endpoint it lacks.
  EXPECT_EQ(reasons(args("nobody")), Value(json::Array{"unknown_peer", "peer_public_key_missing", "peer_endpoint_missing"}));
  Value with_fp = args("nobody");
  with_fp["expected_peer_public_key_fingerprint"] = std::string(64, 'A');
  // The mismatch reason sits after the key reasons and before the endpoint one. Sixty-four
  // uppercase 'A's pass the format check and only fail the comparison.
  EXPECT_EQ(reasons(with_fp), Value(json::Array{"unknown_peer", "peer_public_key_missing",
                                                "expected_peer_public_key_fingerprint_mismatch", "peer_endpoint_missing"}));

  const Value ok = plan(dir.path(), args("ok"));
  EXPECT_EQ(*ok.find("route")->find("url"), Value("http://host:8080/mesh/peer-rpc/request"));
  EXPECT_EQ(*ok.find("route")->find("endpoint_hash"), Value(sha256_hex("http://host:8080//")));
  EXPECT_EQ(*ok.find("peer")->find("pinned_public_key_fingerprint"), Value(sha256_hex(kPublic2)));
  EXPECT_EQ(*plan(dir.path(), args("up")).find("peer")->find("pinned_public_key_fingerprint"), Value(sha256_hex(upper)));
  // A blocked peer still gets a fully built route; only can_post_now says not to use it.
  const Value revoked = plan(dir.path(), args("rv"));
  EXPECT_EQ(*revoked.find("route")->find("url"), Value("http://h:1/mesh/peer-rpc/request"));
  EXPECT_EQ(*revoked.find("policy_decision")->find("can_post_now"), Value(false));

  struct LimitCase {
    Value limit;
    int expected;
  };
  // 0 rises to 1 and 500 falls to 50. -3 and the string "7" are not clamped but replaced by the
  // default of 5. 5.0 also yields 5.
  const LimitCase limits[] = {{Value(0), 1}, {Value(500), 50}, {Value(-3), 5}, {Value(5.0), 5}, {Value("7"), 5}};
  for (const LimitCase& c : limits) {
    Value a = args("ok");
    a["limit"] = c.limit;
    EXPECT_EQ(*plan(dir.path(), a).find("request_budget")->find("limit"), Value(c.expected));
  }
  auto error = [](const std::string& text) { return Value(json::Object{{"error", text}}); };
  Value ceiling = args("ok");
  // privacy_ceiling is not trimmed, and the error quotes the value, hence two spaces after the
  // colon.
  ceiling["privacy_ceiling"] = " internal";
  EXPECT_EQ(plan(dir.path(), ceiling), error("unknown privacy class:  internal"));
  Value fp = args("ok");
  fp["expected_peer_public_key_fingerprint"] = std::string(63, 'a');
  EXPECT_EQ(plan(dir.path(), fp), error("expected_peer_public_key_fingerprint must be a 64-character SHA-256 hex string"));
  Value direction = args("ok");
  // The plan matches direction case-sensitively.
  direction["direction"] = "Request";
  EXPECT_EQ(plan(dir.path(), direction), error("direction must be request or response"));
  std::string long_id;
  // Each "é" is two bytes in UTF-8, so 128 characters make 256 bytes. The limit counts characters,
  // and the surrounding spaces are trimmed before counting and before the id is returned.
  for (int i = 0; i < 128; ++i) long_id += "é";
  EXPECT_EQ(*plan(dir.path(), json::Object{{"peer_device_id", " " + long_id + " "}, {"direction", "response"}})
                 .find("peer")->find("device_id"),
            Value(long_id));
  // One more character, 129 in all, is refused.
  EXPECT_EQ(plan(dir.path(), json::Object{{"peer_device_id", long_id + "x"}, {"direction", "response"}}),
            error("peer_device_id must be at most 128 characters"));
}

// Builds a queued request entry whose local_tool and cli_helper read "old" and whose route_url is
// given by the caller. A dispatch pass can then be seen rewriting them from a fresh plan.
mesh::MeshPeerRpcOutboxEntry queued(std::string id, std::string peer_id, u128 queued_at, u128 expires,
                                    std::string url) {
  mesh::MeshPeerRpcOutboxEntry e;
  e.id = std::move(id);
  e.direction = "request";
  e.peer_device_id = std::move(peer_id);
  e.peer_public_key_fingerprint = sha256_hex(kPublic2);
  e.envelope_kind = "quorvalent_mesh_peer_rpc_request_envelope";
  e.envelope_hash = std::string(64, 'b');
  e.ciphertext_hash = std::string(64, 'c');
  e.route_path = "/mesh/peer-rpc/request";
  e.route_url = std::move(url);
  e.argument_key = "peer_rpc_request_envelope";
  e.local_tool = "old";
  e.cli_helper = "old";
  e.status = mesh::kStatusQueued;
  e.queued_at_unix_ms = queued_at;
  e.expires_at_unix_ms = expires;
  e.arguments = json::Object{{"peer_rpc_request_envelope", json::Object{{"kind", "quorvalent_mesh_peer_rpc_request_envelope"}}}};
  return e;
}

// Takes the arguments by value and always sets user_approved to the boolean true, so each case
// reaches the checks past the approval gate.
Value dispatch(const std::filesystem::path& store, Value args) {
  args["user_approved"] = true;
  auto r = mesh_peer_rpc_outbox_dispatch_once_payload(store, args);
  return r.ok() ? *r : Value(json::Object{{"error", r.error()}});
}

TEST(PeerRpcDispatch, ExpiresBlocksAndHonoursTheBackoff) {
  // The loopback server answers 503, so a posted entry is not marked dispatched and stays queued
  // with a retry delay.
  qv::testing::LoopbackHttpFixture fixture("HTTP/1.1 503 Busy\r\n\r\nlater");
  TempDir dir;
  write_peers(dir.path(), {peer("a-peer", std::string(kPublic2), fixture.origin()),
                           peer("b-revoked", std::string(kPublic2), fixture.origin(), "revoked")});
  const u128 now = unix_ms_now();
  mesh::MeshPeerRpcOutboxSnapshot snapshot;
  // e-stale is already past its expiry and e-send carries a stale URL. e-revoked targets the
  // revoked peer, and e-forbidden below targets a peer absent from the registry with a URL of "x".
  snapshot.entries = {queued("e-stale", "a-peer", now - 10, now - 1, fixture.origin() + "/mesh/peer-rpc/request"),
                      queued("e-send", "a-peer", now - 5, now + 600000, "http://stale:1/mesh/peer-rpc/request"),
                      queued("e-revoked", "b-revoked", now - 5, now + 600000, fixture.origin() + "/mesh/peer-rpc/request")};
  snapshot.entries.push_back(queued("e-forbidden", "c-other", now - 5, now + 600000, "x"));
  // Plants a mixed-case field inside the queued envelope; the status check at the end shows its
  // value never reaches output.
  snapshot.entries.back().arguments["peer_rpc_request_envelope"]["Plaintext_Query"] = "leak";
  ASSERT_TRUE(mesh::save_mesh_peer_rpc_outbox(dir.path(), snapshot).ok());

  auto error = [](const std::string& text) { return Value(json::Object{{"error", text}}); };
  // The string "true" is refused: approval needs the JSON boolean.
  auto refused = mesh_peer_rpc_outbox_dispatch_once_payload(dir.path(), json::Object{{"user_approved", "true"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "quorvalent_mesh_peer_rpc_outbox_dispatch_once requires user_approved=true");
  // Direction is checked after approval and before any entry is touched, and unlike the trimmed "
  // request " below it is not case-folded.
  EXPECT_EQ(dispatch(dir.path(), json::Object{{"direction", "Request"}}), error("direction must be request or response"));

  // First pass: the stale entry expires, the first due entry in file order is posted.
  const Value first = dispatch(dir.path(), json::Object{{"timeout_ms", 5000}, {"direction", " request "}});
  ASSERT_EQ(first.find("error"), nullptr) << json::to_compact(first);
  EXPECT_EQ(*first.find("entry")->find("id"), Value("e-send"));
  // A 503 reply leaves dispatched false.
  EXPECT_EQ(*first.find("dispatched"), Value(false));
  auto loaded = mesh::load_mesh_peer_rpc_outbox(dir.path());
  ASSERT_TRUE(loaded.ok());
  const auto& entries = loaded->entries;
  // Entries keep their file order after the pass, so index 0 is still e-stale and index 1 is
  // e-send.
  EXPECT_EQ(entries[1].id, "e-send");
  EXPECT_EQ(entries[1].route_url, fixture.origin() + "/mesh/peer-rpc/request");  // refreshed from the plan
  // The pass also replaces the "old" local_tool from the plan.
  EXPECT_EQ(entries[1].local_tool, "quorvalent_mesh_peer_rpc_request_execute");
  EXPECT_EQ(entries[1].last_http_status, std::optional<std::uint16_t>(503));
  EXPECT_EQ(entries[1].status, "queued");
  EXPECT_EQ(entries[0].status, "expired");
  // The stale entry expires without any POST, so attempt_count stays 0 and the error hash is that
  // of a fixed text.
  EXPECT_EQ(entries[0].last_error_hash, std::optional<std::string>(sha256_hex("expired_before_dispatch")));
  EXPECT_EQ(entries[0].attempt_count, 0u);

  // e-send waits for its backoff, so the revoked peer's entry comes next and is blocked.
  const Value second = dispatch(dir.path(), Value::object());
  EXPECT_EQ(*second.find("entry")->find("id"), Value("e-revoked"));
  EXPECT_EQ(*second.find("blocked_reasons"), Value(json::Array{"peer_revoked"}));
  // For a blocked entry the stored error hash is the SHA-256 of the compact JSON array of its
  // reasons.
  EXPECT_EQ(*second.find("entry")->find("last_error_hash"), Value(sha256_hex("[\"peer_revoked\"]")));
  const Value third = dispatch(dir.path(), Value::object());
  EXPECT_EQ(*third.find("entry")->find("id"), Value("e-forbidden"));
  // c-other is not in the registry, yet only the forbidden-field reason is reported. The error
  // hash names the field as written in the payload.
  EXPECT_EQ(*third.find("blocked_reasons"),
            Value(json::Array{"queued_payload_contains_forbidden_plaintext_or_key_field"}));
  EXPECT_EQ(*third.find("entry")->find("last_error_hash"), Value(sha256_hex("forbidden_field:Plaintext_Query")));
  // e-send is still in backoff and nothing else is queued, so the filtered pass finds nothing and
  // echoes its filters.
  const Value none = dispatch(dir.path(), json::Object{{"entry_id", "e-send"}});
  EXPECT_EQ(*none.find("no_queued_match"), Value(true));
  EXPECT_EQ(*none.find("filters")->find("entry_id"), Value("e-send"));
  // Skipping the backoff posts e-send a second time. The expected delay doubles from 5000 ms after
  // one attempt to 10000 ms after two.
  const Value forced = dispatch(dir.path(), json::Object{{"entry_id", "e-send"}, {"ignore_retry_backoff", true}});
  EXPECT_EQ(*forced.find("entry")->find("attempt_count"), Value(2));
  EXPECT_EQ(*forced.find("entry")->find("retry_delay_ms"), Value(10000));
  // Only e-send reached the server, twice; the expired and blocked entries were never posted.
  EXPECT_EQ(fixture.requests().size(), 2u);

  const Value status = *mesh_peer_rpc_outbox_status_payload(dir.path());
  const Value& outbox = *status.find("outbox");
  // e-send counts both as queued and as waiting for retry. e-stale is the expired entry, and
  // e-revoked and e-forbidden are the two blocked ones.
  EXPECT_EQ(*outbox.find("entry_count"), Value(4));
  EXPECT_EQ(*outbox.find("queued_count"), Value(1));
  EXPECT_EQ(*outbox.find("waiting_retry_count"), Value(1));
  EXPECT_EQ(*outbox.find("expired_count"), Value(1));
  EXPECT_EQ(*outbox.find("blocked_count"), Value(2));
  // The status output must not carry the value planted in e-forbidden.
  EXPECT_EQ(json::to_compact(status).find("leak"), std::string::npos);

  auto receipts = [&](Value args) {
    auto r = mesh_peer_rpc_outbox_receipts_payload(dir.path(), args);
    return r.ok() ? *r : Value(json::Object{{"error", r.error()}});
  };
  EXPECT_EQ(*receipts(json::Object{{"status", "expired"}}).find("receipt_count"), Value(1));
  // A limit of 0 is raised to 1, so only one of the two blocked receipts comes back.
  EXPECT_EQ(*receipts(json::Object{{"status", "blocked"}, {"limit", 0}}).find("receipt_count"), Value(1));
  // A string limit is ignored and the receipts default, 50, is reported.
  EXPECT_EQ(*receipts(json::Object{{"limit", "9"}}).find("limit"), Value(50));
  // Receipt status values are matched case-sensitively.
  EXPECT_EQ(receipts(json::Object{{"status", "Queued"}}), error("status must be queued, dispatched, blocked, or expired"));
}

}  // namespace
}  // namespace qv
