// The queue files (reading rules, file order, exact bytes), the timing rules
// and views of an outbox entry, the forbidden-field guard and the shared
// queue rules.

#include "mesh/peer_rpc_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "mesh/peer_rpc_queue_rules.h"
#include "tests/mesh/mesh_test_home.h"

namespace qv::mesh {
namespace {

using json::Value;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// Builds a queued request entry with the id, peer and queue time given, an expiry 1000000 ms after
// queueing, and a one-key envelope; tests then change single fields.
MeshPeerRpcOutboxEntry entry(std::string id, std::string peer, u128 queued) {
  MeshPeerRpcOutboxEntry e;
  e.id = std::move(id);
  e.direction = "request";
  e.peer_device_id = std::move(peer);
  e.peer_public_key_fingerprint = std::string(64, 'a');
  e.envelope_kind = "quorvalent_mesh_peer_rpc_request_envelope";
  e.envelope_hash = std::string(64, 'b');
  e.ciphertext_hash = std::string(64, 'c');
  e.route_path = "/mesh/peer-rpc/request";
  e.route_url = "http://127.0.0.1:1/mesh/peer-rpc/request";
  e.argument_key = "peer_rpc_request_envelope";
  e.local_tool = "quorvalent_mesh_peer_rpc_request_execute";
  e.cli_helper = "quorvalent mesh-peer-rpc-post-request";
  e.status = kStatusQueued;
  e.queued_at_unix_ms = queued;
  e.expires_at_unix_ms = queued + 1000000;
  e.arguments = json::Object{{"peer_rpc_request_envelope", json::Object{{"kind", "x"}}}};
  return e;
}

TEST(PeerRpcQueueFiles, MissingFileIsEmptyAndCreatesNothing) {
  TempDir dir;
  // A store with no outbox file is expected to load as version 1 with no entries, the inbox
  // likewise, and neither load creates the file.
  auto outbox = load_mesh_peer_rpc_outbox(dir.path());
  ASSERT_TRUE(outbox.ok());
  EXPECT_EQ(outbox->version, 1u);
  EXPECT_TRUE(outbox->entries.empty());
  auto inbox = load_mesh_peer_rpc_inbox(dir.path());
  ASSERT_TRUE(inbox.ok());
  EXPECT_TRUE(inbox->receipts.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kOutboxFileName));
}

TEST(PeerRpcQueueFiles, EmptyListsHaveExactBytesAndPrivateMode) {
  TempDir dir;
  ASSERT_TRUE(save_mesh_peer_rpc_outbox(dir.path(), {}).ok());
  ASSERT_TRUE(save_mesh_peer_rpc_inbox(dir.path(), {}).ok());
  // An empty snapshot saves as JSON with a two-space indent, keys in byte order and no trailing
  // newline.
  EXPECT_EQ(read_all(dir.path() / kOutboxFileName), "{\n  \"entries\": [],\n  \"version\": 1\n}");
  EXPECT_EQ(read_all(dir.path() / kInboxFileName), "{\n  \"receipts\": [],\n  \"version\": 1\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kOutboxFileName).c_str(), &st), 0);
  // Only the permission bits are compared; the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No .tmp sibling may be left behind after the save.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / (std::string(kOutboxFileName) + ".tmp")));
}

TEST(PeerRpcQueueFiles, LoadRulesAndErrors) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: loads
  };
  // minimal holds every required field except arguments and leaves the object open, so each case
  // appends its own tail.
  const std::string minimal =
      R"({"id":"x","direction":"request","peer_device_id":"p","peer_public_key_fingerprint":"f",)"
      R"("envelope_kind":"k","envelope_hash":"h","ciphertext_hash":"c","route_path":"/r","route_url":"u",)"
      R"("argument_key":"a","local_tool":"t","cli_helper":"c","status":"queued","queued_at_unix_ms":1,)"
      R"("expires_at_unix_ms":2)";
  // ok adds the unknown key note and sets arguments to null. Unknown keys load and are dropped on
  // save, and version 7 is read as written.
  const std::string ok = R"({"version":7,"entries":[)" + minimal + R"(,"arguments":null,"note":[1]}]})";
  // no_args closes the object with arguments absent, which is an error even though an explicit
  // null is accepted.
  const std::string no_args = R"({"entries":[)" + minimal + "}]}";
  // twice repeats status, and a repeated key is refused instead of the last value winning.
  const std::string twice = R"({"entries":[)" + minimal + R"(,"arguments":1,"status":"queued"}]})";
  const std::string bad_type = R"({"entries":[)" + minimal + R"(,"arguments":1,"last_error_hash":5}]})";
  // attempt_count may be absent, taking 0, but an explicit null is refused.
  const std::string null_count = R"({"entries":[)" + minimal + R"(,"arguments":1,"attempt_count":null}]})";
  // Errors are matched as substrings, because the loader's messages can carry extra position text.
  const Case cases[] = {
      {"{}", nullptr},
      {ok.c_str(), nullptr},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct MeshPeerRpcOutboxSnapshot"},
      {no_args.c_str(), "missing field `arguments`"},
      {twice.c_str(), "duplicate field `status`"},
      {bad_type.c_str(), "invalid type: integer `5`, expected a string"},
      {null_count.c_str(), "invalid type: null"},
      {R"({"entries":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"entries":[5]})", "invalid type: integer `5`, expected struct MeshPeerRpcOutboxEntry"},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory, so one case's file cannot carry over into the next.
    TempDir dir;
    write_all(dir.path() / kOutboxFileName, c.text);
    auto loaded = load_mesh_peer_rpc_outbox(dir.path());
    if (c.error == nullptr) {
      EXPECT_TRUE(loaded.ok()) << c.text << " -> " << loaded.error();
    } else {
      ASSERT_FALSE(loaded.ok()) << c.text;
      EXPECT_NE(loaded.error().find(c.error), std::string::npos) << c.text << " -> " << loaded.error();
    }
  }
  TempDir dir;
  write_all(dir.path() / kOutboxFileName, ok);
  auto loaded = load_mesh_peer_rpc_outbox(dir.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->version, 7u);
  ASSERT_EQ(loaded->entries.size(), 1u);
  // Fields missing from the file take defaults: attempt_count 0 and no last HTTP status.
  EXPECT_EQ(loaded->entries[0].attempt_count, 0u);
  EXPECT_FALSE(loaded->entries[0].last_http_status.has_value());
  // Saving again drops the unknown note, writes version 1 whatever was read, and writes absent
  // optionals as explicit nulls.
  ASSERT_TRUE(save_mesh_peer_rpc_outbox(dir.path(), std::move(*loaded)).ok());
  const std::string saved = read_all(dir.path() / kOutboxFileName);
  EXPECT_EQ(saved.find("note"), std::string::npos);
  EXPECT_NE(saved.find("\"version\": 1"), std::string::npos);
  EXPECT_NE(saved.find("\"attempt_count\": 0"), std::string::npos);
  EXPECT_NE(saved.find("\"last_http_status\": null"), std::string::npos);
  EXPECT_NE(saved.find("\"peer_response_hash\": null"), std::string::npos);
}

TEST(PeerRpcQueueFiles, ReceiptWithoutCeilingFails) {
  TempDir dir;
  write_all(dir.path() / kInboxFileName,
            R"({"receipts":[{"id":"i","direction":"request","peer_device_id":"p","peer_public_key_fingerprint":"f",)"
            R"("envelope_kind":"k","envelope_hash":"h","ciphertext_hash":"c","plaintext_payload_hash":"p",)"
            R"("request_id":"r","status":"request_executed","received_at_unix_ms":5}]})");
  auto loaded = load_mesh_peer_rpc_inbox(dir.path());
  ASSERT_FALSE(loaded.ok());
  // privacy_ceiling is required on receipts; the error starts with the missing-field message,
  // followed by its position.
  EXPECT_EQ(loaded.error().rfind("missing field `privacy_ceiling` at line 1 column", 0), 0u) << loaded.error();
}

TEST(PeerRpcQueueFiles, SavedAndLoadedInFileOrderRoundTrip) {
  TempDir dir;
  MeshPeerRpcOutboxSnapshot snapshot;
  // The load is expected to return x, w, y, z. x's peer B sorts before a in byte order, w has the
  // earliest time among the a entries, and y comes before z at equal peer and time.
  snapshot.entries = {entry("z", "a", 5), entry("y", "a", 5), entry("x", "B", 9), entry("w", "a", 1)};
  snapshot.entries[0].last_http_status = 503;
  snapshot.entries[0].attempt_count = 2;
  snapshot.entries[0].last_error_hash = std::string(64, 'e');
  ASSERT_TRUE(save_mesh_peer_rpc_outbox(dir.path(), snapshot).ok());
  auto loaded = load_mesh_peer_rpc_outbox(dir.path());
  ASSERT_TRUE(loaded.ok());
  std::vector<std::string> ids;
  for (const auto& e : loaded->entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "w", "y", "z"}));
  // z, now last, keeps its HTTP status, attempt count and error hash through the round trip.
  EXPECT_EQ(loaded->entries[3], snapshot.entries[0]);
  // Keys in byte order.
  const std::string text = read_all(dir.path() / kOutboxFileName);
  // Keys are written in byte order, so argument_key comes before arguments.
  EXPECT_LT(text.find("\"argument_key\""), text.find("\"arguments\""));
  EXPECT_LT(text.find("\"route_url\""), text.find("\"status\""));
}

TEST(PeerRpcQueueFiles, TimeBeyondSixtyFourBitsIsRefusedBeforeWriting) {
  TempDir dir;
  // An empty file is saved first, so the test can show that the refused save leaves it untouched.
  ASSERT_TRUE(save_mesh_peer_rpc_outbox(dir.path(), {}).ok());
  MeshPeerRpcOutboxSnapshot snapshot;
  // One past UINT64_MAX fits a u128 but not the file's 64-bit integers, so this save fails and the
  // file keeps its earlier bytes.
  snapshot.entries = {entry("x", "p", static_cast<u128>(UINT64_MAX) + 1)};
  EXPECT_FALSE(save_mesh_peer_rpc_outbox(dir.path(), snapshot).ok());
  EXPECT_EQ(read_all(dir.path() / kOutboxFileName), "{\n  \"entries\": [],\n  \"version\": 1\n}");
}

// The outbox file holds an envelope at its nesting limit, and the limit is
// exact: one level more is written but cannot be read back.
TEST(PeerRpcQueueFiles, EnvelopeAtTheNestingLimitReloadsAndOneDeeperDoesNot) {
  for (const std::size_t depth : {kOutboxEnvelopeMaxNesting, kOutboxEnvelopeMaxNesting + 1}) {
    Value padding = json::Array{};
    // The envelope object is one level and the innermost empty array another, so depth minus two
    // wrappings give exactly depth levels, as the assert below checks.
    for (std::size_t i = 2; i < depth; ++i) padding = json::Array{std::move(padding)};
    const Value envelope = json::Object{{"kind", "x"}, {"padding", std::move(padding)}};
    ASSERT_EQ(json::nesting_depth(envelope), depth);
    TempDir dir;
    MeshPeerRpcOutboxSnapshot snapshot;
    snapshot.entries = {entry("x", "p", 5)};
    snapshot.entries[0].arguments = json::Object{{"peer_rpc_request_envelope", envelope}};
    ASSERT_TRUE(save_mesh_peer_rpc_outbox(dir.path(), snapshot).ok());
    auto loaded = load_mesh_peer_rpc_outbox(dir.path());
    if (depth == kOutboxEnvelopeMaxNesting) {
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      EXPECT_EQ(loaded->entries, snapshot.entries);
    } else {
      ASSERT_FALSE(loaded.ok());
      // The deeper file fails while it is being parsed, and the error starts with the
      // recursion-limit message and its position.
      EXPECT_EQ(loaded.error().rfind("recursion limit exceeded at line", 0), 0u) << loaded.error();
    }
  }
}

// A second receipt builder that takes only the time; privacy_ceiling is set so the receipt both
// saves and loads.
MeshPeerRpcInboxReceipt receipt(u128 at) {
  MeshPeerRpcInboxReceipt r;
  r.id = "r";
  r.direction = "request";
  r.peer_device_id = "p";
  r.peer_public_key_fingerprint = std::string(64, 'a');
  r.envelope_kind = "quorvalent_mesh_peer_rpc_request_envelope";
  r.envelope_hash = std::string(64, 'b');
  r.ciphertext_hash = std::string(64, 'c');
  r.plaintext_payload_hash = std::string(64, 'd');
  r.request_id = "q";
  r.status = "request_executed";
  r.received_at_unix_ms = at;
  r.privacy_ceiling = "public";
  return r;
}

// Every time of both files at the largest value the writer can write loads
// and saves again; one more is the reader's error, naming the field.
TEST(PeerRpcQueueFiles, TimeBeyondWhatTheWriterWritesIsTheReadersError) {
  // kMax is UINT64_MAX held as a u128, the largest time the writer accepts.
  constexpr u128 kMax = UINT64_MAX;
  struct Case {
    const char* field;
    const char* file;
  };
  const Case cases[] = {
      {"queued_at_unix_ms", kOutboxFileName},       {"expires_at_unix_ms", kOutboxFileName},
      {"last_attempt_at_unix_ms", kOutboxFileName}, {"dispatched_at_unix_ms", kOutboxFileName},
      {"received_at_unix_ms", kInboxFileName},
  };
  for (const Case& c : cases) {
    const std::string field = c.field;
    TempDir dir;
    // load reads the file and, if that works, saves the result straight back. It returns the read
    // error, or nullopt on success, so the caller can compare the file bytes before and after.
    auto load = [&]() -> std::optional<std::string> {
      if (std::string_view(c.file) == kInboxFileName) {
        auto inbox = load_mesh_peer_rpc_inbox(dir.path());
        if (!inbox) return inbox.error();
        EXPECT_TRUE(save_mesh_peer_rpc_inbox(dir.path(), std::move(*inbox)).ok()) << field;
      } else {
        auto outbox = load_mesh_peer_rpc_outbox(dir.path());
        if (!outbox) return outbox.error();
        EXPECT_TRUE(save_mesh_peer_rpc_outbox(dir.path(), std::move(*outbox)).ok()) << field;
      }
      return std::nullopt;
    };
    if (std::string_view(c.file) == kInboxFileName) {
      MeshPeerRpcInboxSnapshot inbox;
      inbox.receipts = {receipt(kMax)};
      ASSERT_TRUE(save_mesh_peer_rpc_inbox(dir.path(), inbox).ok());
    } else {
      MeshPeerRpcOutboxSnapshot outbox;
      outbox.entries = {entry("x", "p", 5)};
      MeshPeerRpcOutboxEntry& e = outbox.entries[0];
      // Only the field under test is raised to kMax; the other times keep entry's small values.
      if (field == "queued_at_unix_ms") e.queued_at_unix_ms = kMax;
      if (field == "expires_at_unix_ms") e.expires_at_unix_ms = kMax;
      if (field == "last_attempt_at_unix_ms") e.last_attempt_at_unix_ms = kMax;
      if (field == "dispatched_at_unix_ms") e.dispatched_at_unix_ms = kMax;
      ASSERT_TRUE(save_mesh_peer_rpc_outbox(dir.path(), outbox).ok());
    }
    const std::string at_max = read_all(dir.path() / c.file);
    EXPECT_EQ(load(), std::nullopt) << field;
    // Reloading and resaving at the maximum leaves the file byte-identical.
    EXPECT_EQ(read_all(dir.path() / c.file), at_max) << field;

    std::string beyond = at_max;
    const std::size_t at = beyond.find("\"" + field + "\": 18446744073709551615");
    ASSERT_NE(at, std::string::npos) << field;
    // The field is written as "name": value, so the digits start at at plus the name length plus 4
    // (two quotes, a colon and a space). The 20 digits of UINT64_MAX are then replaced by the 20
    // digits of one more.
    beyond.replace(at + field.size() + 4, 20, "18446744073709551616");
    write_all(dir.path() / c.file, beyond);
    const auto error = load();
    ASSERT_TRUE(error.has_value()) << field;
    // The reader's error quotes the value, names the field and its bound, and then gives the
    // position.
    EXPECT_EQ(error->rfind("invalid value: integer `18446744073709551616`, expected " + field +
                               " of at most 18446744073709551615 at line ",
                           0),
              0u)
        << *error;
    // A failed load must leave the file as it was, with nothing saved over it.
    EXPECT_EQ(read_all(dir.path() / c.file), beyond) << field;
  }
}

TEST(PeerRpcQueueTiming, RetryScheduleAndViews) {
  const u128 t = 1'000'000;
  struct Case {
    std::uint32_t attempts;
    bool has_last;
    u128 next;
  };
  // The cases fit a delay of 5000 ms after one attempt, doubling with each attempt and capped at
  // 60000 (1 gives 5000, 2 gives 10000, 3 gives 20000, 5 and 9 give 60000), counted from the last
  // attempt. With no last attempt, the delay runs from t, which here is both the queue time and
  // now.
  const Case cases[] = {{0, false, t}, {1, true, t + 100 + 5000}, {3, true, t + 100 + 20000},
                        {5, true, t + 100 + 60000}, {9, true, t + 100 + 60000}, {2, false, t + 10000}};
  for (const Case& c : cases) {
    MeshPeerRpcOutboxEntry e = entry("x", "p", t);
    e.attempt_count = c.attempts;
    if (c.has_last) e.last_attempt_at_unix_ms = t + 100;
    EXPECT_EQ(outbox_next_attempt_at(e, t), c.next) << c.attempts;
    // Just before the next time, only an entry with no attempts may already be due; at that time
    // every case is due.
    EXPECT_FALSE(outbox_due(e, c.next - 1) && c.attempts > 0);
    EXPECT_TRUE(outbox_due(e, c.next));
  }
  MeshPeerRpcOutboxEntry sat = entry("x", "p", t);
  sat.attempt_count = 1;
  sat.last_attempt_at_unix_ms = kU128Max - 1;
  // A last attempt near the top of u128 saturates at kU128Max instead of wrapping past it.
  EXPECT_EQ(outbox_next_attempt_at(sat, t), kU128Max);

  MeshPeerRpcOutboxEntry e = entry("x", "p", t);
  e.status = kStatusDispatched;
  e.dispatched_at_unix_ms = t + 7;
  e.peer_response_hash = std::string(64, 'd');
  // At exactly expires_at the entry counts as expired.
  const u128 later = e.expires_at_unix_ms;
  const Value view = mesh_peer_rpc_outbox_entry_public_payload(e, later);
  // The view has 33 keys. A dispatched entry is not retryable and has no next dispatch time, and
  // the view leaves out the raw arguments.
  EXPECT_EQ(view.as_object()->size(), 33u);
  EXPECT_EQ(*view.find("expired"), Value(true));
  EXPECT_EQ(*view.find("retryable"), Value(false));
  EXPECT_TRUE(view.find("next_dispatch_after_unix_ms")->is_null());
  EXPECT_EQ(view.find("arguments"), nullptr);
  const Value receipt = mesh_peer_rpc_outbox_receipt_public_payload(e, later);
  EXPECT_EQ(receipt.as_object()->size(), 33u);
  EXPECT_EQ(*receipt.find("delivery_state"), Value("delivered_to_peer_route"));
  // The receipt's event time is the dispatch time, t + 7, and the presence of a response hash
  // makes encrypted_response_observed true.
  EXPECT_EQ(*receipt.find("event_unix_ms"), Value(static_cast<std::uint64_t>(t + 7)));
  EXPECT_EQ(*receipt.find("encrypted_response_observed"), Value(true));
  // The receipt text joins id, direction, peer, status, attempt count and dispatch time (0
  // attempts and 1000007 = t + 7 here), then three optionals written None or Some, with strings
  // quoted; the last of them is the response hash.
  const std::string text = "x:request:p:dispatched:0:1000007:None:None:Some(\"" + std::string(64, 'd') + "\")";
  EXPECT_EQ(mesh_peer_rpc_outbox_receipt_text(e), text);
  // The receipt id is mesh_rpc_receipt_ plus the first 16 hex characters of the SHA-256 of that
  // text.
  EXPECT_EQ(*receipt.find("receipt_id"), Value("mesh_rpc_receipt_" + sha256_hex(text).substr(0, 16)));
}

// A mark more than one lease ahead of the clock is set back: it holds its
// entry, reads as due at once, and is stamped again with the present time,
// from which it holds one lease. A mark at most one lease ahead, and a
// failed attempt however far ahead, keep their own times.
TEST(PeerRpcQueueTiming, AMarkMoreThanALeaseAheadIsStampedAgain) {
  const u128 now = 10'000'000;
  const u128 lease = kOutboxDispatchLeaseMs;
  struct Case {
    const char* name;
    bool marked;
    u128 at;  // the mark, or the failed attempt
    bool set_back;
  };
  // The cases straddle the boundary: a mark exactly one lease ahead is kept, and one millisecond
  // more is set back. A failed attempt uses the same time field but is never set back.
  const Case cases[] = {
      {"mark 30 s ahead", true, now + 30000, false},
      {"mark one lease ahead", true, now + lease, false},
      {"mark one lease and 1 ms ahead", true, now + lease + 1, true},
      {"mark at the largest time", true, kU128Max, true},
      {"failed attempt ten years ahead", false, now + 315'360'000'000ULL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshPeerRpcOutboxEntry e = entry("x", "p", now - 1000);
    if (c.marked) {
      // The mark lands in last_attempt_at_unix_ms with an attempt count of 1, as the checks on
      // after show.
      mark_outbox_in_flight(e, c.at);
    } else {
      e.attempt_count = 1;
      e.last_attempt_at_unix_ms = c.at;
      e.last_error_hash = std::string(64, 'e');
    }
    EXPECT_EQ(outbox_mark_set_back(e, now), c.set_back);
    // A mark that is set back still counts as in flight, yet it is also due at once.
    EXPECT_EQ(outbox_in_flight(e, now), c.marked);
    EXPECT_EQ(outbox_due(e, now), c.set_back);
    if (c.set_back) {
      EXPECT_EQ(outbox_next_attempt_at(e, now), now);
    }

    std::vector<MeshPeerRpcOutboxEntry> entries{e};
    // restamp works on a vector copy and reports whether it changed anything. Only
    // last_attempt_at_unix_ms moves, to now, while the attempt count and error hash stay the same.
    EXPECT_EQ(restamp_outbox_marks_set_back(entries, now), c.set_back);
    const MeshPeerRpcOutboxEntry& after = entries[0];
    EXPECT_EQ(after.last_attempt_at_unix_ms, std::optional<u128>(c.set_back ? now : c.at));
    EXPECT_EQ(after.attempt_count, 1u);
    EXPECT_EQ(after.last_error_hash, e.last_error_hash);
    if (!c.marked) continue;
    // Held for one lease from the stamp (or from its own time), then due.
    const u128 until = c.set_back ? now + lease : c.at + lease;
    // The hold lasts until one millisecond before until. At until it ends, and the next attempt
    // time equals until.
    EXPECT_TRUE(outbox_in_flight(after, until - 1));
    EXPECT_FALSE(outbox_in_flight(after, until));
    EXPECT_EQ(outbox_next_attempt_at(after, until), until);
    EXPECT_TRUE(outbox_due(after, until));
  }
}

TEST(PeerRpcQueueGuard, ForbiddenFieldsDepthFirstInKeyOrder) {
  struct Case {
    const char* json;
    const char* found;  // nullptr: none
  };
  // Exact hash and fingerprint key names pass. Matching ignores case and surrounding spaces and
  // reports the key as written, and keys inside arrays and nested objects are searched. A
  // forbidden word used as a value is not found. In the third case, a precedes content in key
  // order and the walk goes depth first, so the nested query is reported.
  const Case cases[] = {
      {R"({"ciphertext_hash":"x","public_key_fingerprint":"y","source_public_key_fingerprint":"z"})", nullptr},
      {R"({"a":[1,{"b":[{" Public_KEY ":1}]}]})", " Public_KEY "},
      {R"({"content":1,"a":{"query":2}})", "query"},
      {R"({"x":"query"})", nullptr},
      {R"([{"Shared_Secret":null}])", "Shared_Secret"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.ok());
    auto found = mesh_peer_rpc_outbox_forbidden_payload_field(*v);
    if (c.found == nullptr) {
      EXPECT_FALSE(found.has_value()) << c.json;
    } else {
      EXPECT_EQ(found, std::optional<std::string>(c.found)) << c.json;
    }
  }
}

TEST(PeerRpcQueueRules, SharedPredicates) {
  // The parse result is dereferenced unchecked, so each literal here must be valid JSON.
  auto budget = [](const char* text) { return mesh_peer_rpc_envelope_result_budget(*json::parse(text)); };
  // result_limit wins over result_count. A negative, fractional or string count falls back to 5, 0
  // is raised to 1, and 500 is cut to 50.
  EXPECT_EQ(budget(R"({"result_limit":7,"result_count":3})"), 7u);
  EXPECT_EQ(budget(R"({"result_count":3})"), 3u);
  EXPECT_EQ(budget(R"({"result_count":-1})"), 5u);
  EXPECT_EQ(budget(R"({"result_count":2.5})"), 5u);
  EXPECT_EQ(budget(R"({"result_count":"3"})"), 5u);
  EXPECT_EQ(budget(R"({"result_count":0})"), 1u);
  EXPECT_EQ(budget(R"({"result_limit":500})"), 50u);

  std::vector<MeshPeerRpcOutboxEntry> entries = {entry("a", "p", 1), entry("b", "p", 2)};
  const u128 now = entries[0].expires_at_unix_ms - 1;
  // The lookup returns the first entry that is still queued and unexpired and matches direction,
  // peer and envelope hash. Once a is dispatched, b is returned; at b's exact expiry time nothing
  // is returned, so that moment already counts as expired.
  EXPECT_EQ(mesh_peer_rpc_outbox_duplicate_queued_entry(entries, "request", "p", std::string(64, 'b'), now),
            &entries[0]);
  entries[0].status = kStatusDispatched;
  EXPECT_EQ(mesh_peer_rpc_outbox_duplicate_queued_entry(entries, "request", "p", std::string(64, 'b'), now),
            &entries[1]);
  EXPECT_EQ(mesh_peer_rpc_outbox_duplicate_queued_entry(entries, "request", "p", std::string(64, 'b'),
                                                        entries[1].expires_at_unix_ms),
            nullptr);

  // One destructive name is enough to make the replay destructive. Revocation with a capital R is
  // not counted, and an empty list is not destructive.
  EXPECT_TRUE(mesh_operation_replay_includes_destructive_operations({"upsert_memory", "graph_invalidate"}));
  EXPECT_FALSE(mesh_operation_replay_includes_destructive_operations({"Revocation"}));
  EXPECT_FALSE(mesh_operation_replay_includes_destructive_operations({}));
}

TEST(PeerRpcQueueRules, ReceiptCapRetentionAndWorkerOrders) {
  std::vector<MeshPeerRpcInboxReceipt> receipts;
  for (int i = 0; i < 500; ++i) {
    MeshPeerRpcInboxReceipt r;
    r.id = "r" + std::to_string(i);
    r.status = "request_executed";
    r.direction = "request";
    r.envelope_hash = "h" + std::to_string(i);
    r.received_at_unix_ms = 100 + i;
    receipts.push_back(r);
  }
  // old has a new envelope but the same time, 100, as the oldest of the full 500. A tie with the
  // oldest is dropped, and the list keeps its 500.
  MeshPeerRpcInboxReceipt old = receipts[0];
  old.id = "old";
  old.envelope_hash = "new";
  old.received_at_unix_ms = 100;
  replace_and_cap_inbox_receipts(receipts, old);
  EXPECT_EQ(receipts.size(), 500u);
  EXPECT_TRUE(std::none_of(receipts.begin(), receipts.end(), [](const auto& r) { return r.id == "old"; }));
  // replacing shares status, direction and envelope with receipts[10], so it replaces that receipt
  // even though its time is 1. It ends up last in the list instead of being capped away.
  MeshPeerRpcInboxReceipt replacing = receipts[10];
  replacing.id = "replacing";
  replacing.received_at_unix_ms = 1;
  replace_and_cap_inbox_receipts(receipts, replacing);
  EXPECT_EQ(receipts.size(), 500u);
  EXPECT_EQ(receipts.back().id, "replacing");

  std::vector<MeshPeerRpcOutboxEntry> entries = {entry("a", "p", 10), entry("b", "p", 20), entry("c", "q", 30)};
  entries[0].status = kStatusDispatched;
  entries[1].status = kStatusBlocked;
  const u128 now = 40;
  // With a limit of 1 at time 40, the keep limit for these entries is expected to be 0.
  EXPECT_EQ(outbox_keep_limit(entries, now, 1), 0u);
  // Candidates newest first: b (20), a (10); the live queued c never is one.
  const RetentionSelection kept_one = select_outbox_retention(entries, now, retention_cutoff(now, 25), 1);
  ASSERT_EQ(kept_one.selected.size(), 1u);
  EXPECT_EQ(kept_one.selected[0].id, "a");  // below the cutoff 15: old, not over the limit
  EXPECT_EQ(kept_one.old_count, 1u);
  EXPECT_EQ(kept_one.over_limit_count, 0u);
  // The cutoffs are 40 - 25 = 15 and 40 - 20 = 20. With a limit of 0, both candidates are
  // selected, one counted as old and one as over the limit.
  const RetentionSelection kept_none = select_outbox_retention(entries, now, retention_cutoff(now, 20), 0);
  ASSERT_EQ(kept_none.selected.size(), 2u);
  EXPECT_EQ(kept_none.over_limit_count, 1u);  // b at the cutoff 20 is not old
  EXPECT_EQ(kept_none.old_count, 1u);

  // An empty second argument still yields two rows here: one for peer p, with a and b, and one for
  // peer q; the first row counts p's 2.
  const Value rows = retention_peer_breakdown(entries, {});
  ASSERT_EQ(rows.as_array()->size(), 2u);
  EXPECT_EQ(*(*rows.as_array())[0].find("outbox_count"), Value(2));

  MeshPeerRpcOutboxEntry w1 = entry("w1", "p", 5);
  w1.attempt_count = 1;
  w1.last_attempt_at_unix_ms = kU128Max - 1;
  MeshPeerRpcOutboxEntry w2 = entry("w2", "p", 5);
  w2.attempt_count = 1;
  w2.last_attempt_at_unix_ms = 7;
  std::vector<const MeshPeerRpcOutboxEntry*> waiting = {&w1, &w2};
  // w1's next time saturates near the top of u128, so w2, last tried at 7, sorts first.
  sort_waiting_order(waiting, 0);
  EXPECT_EQ(waiting[0]->id, "w2");
  // ready is given in reverse order. After sorting, a limit of 1 picks a, and a limit of 10 takes
  // all three.
  std::vector<const MeshPeerRpcOutboxEntry*> ready = {&entries[2], &entries[1], &entries[0]};
  sort_ready_order(ready);
  EXPECT_EQ(dispatch_picks(ready, 10).size(), 3u);
  EXPECT_EQ(dispatch_picks(ready, 1)[0].id, "a");
  EXPECT_EQ(*retention_sweep_placeholder().find("included"), Value(false));
}

}  // namespace
}  // namespace qv::mesh
