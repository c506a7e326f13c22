// Request execution and response opening in process, on a device pair that
// already holds a transport session: envelopes are edited and sealed again
// with the session key and the sender's device key, so that every check
// after the signature can be reached. Covers the opening checks and their
// order, the id bounds, expiry, the receiver's and requester's budgets, the
// evidence budget of the search, the sealed answer (its expiry, an empty
// one, a device that cannot sign) and the display rules of the opened
// evidence.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/unicode.h"
#include "mcp/frame/scope_arguments.h"
#include "mcp/peer_rpc_tools/inbox_receipts.h"
#include "mesh/peers.h"
#include "mesh/transport_sessions.h"
#include "tests/mcp/peer_rpc_tools/pair.h"

namespace qv {
namespace {

// Held as a std::string so it can sit in the cases' `error` fields and be compared exactly like
// the literal texts.
const std::string kCeilingTypeError(kPrivacyCeilingTypeError);

using json::Array;
using json::Object;
using json::Value;
using testing::PeerRpcPair;
using Change = std::function<void(Value& envelope, Value& payload)>;

// Plain concatenation; a count of 0 gives an empty string.
std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// "ferry <n> " followed by `filler` repeated, cut to `chars` characters.
std::string drawer_text(int n, std::size_t chars, std::string_view filler = "harbour ") {
  // The text is first grown by whole fillers until it has at least `chars` characters, which may
  // overshoot. It is then copied back one UTF-8 character at a time until exactly `chars` are
  // taken. Example: drawer_text(1, 46) grows "ferry 1 " (8) plus five "harbour " to 48 characters,
  // then cuts to 46. Multi-byte fillers are never split because the copy takes whole characters.
  std::string text = "ferry " + std::to_string(n) + " ";
  while (utf8_char_count(text) < chars) text += filler;
  std::string out;
  std::size_t count = 0;
  // `count` advances once per character while `i` advances by that character's byte length.
  for (std::size_t i = 0; i < text.size() && count < chars; ++count) {
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: 0xf0 and up is four bytes, 0xe0 and up three, 0xc0 and up
    // two, anything else one.
    if (lead >= 0xf0) len = 4;
    else if (lead >= 0xe0) len = 3;
    else if (lead >= 0xc0) len = 2;
    out.append(text, i, len);
    i += len;
  }
  return out;
}

std::uint64_t u64(const Value& v, std::string_view a, std::string_view b) {
  const Value* outer = v.find(a);
  const Value* inner = outer != nullptr ? outer->find(b) : nullptr;
  // A missing or non-integer field yields UINT64_MAX, so it fails any expected count instead of
  // reading as 0.
  return inner != nullptr ? inner->as_u64().value_or(UINT64_MAX) : UINT64_MAX;
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(unix_ms_now()); }

// Moves both times of an envelope so that it expired `ago_ms` ago.
Change expired_ago(std::uint64_t ago_ms) {
  // Expiry is placed `ago_ms` before now, and issue time 60000 ms before that, so the envelope
  // keeps a 60-second span that ended in the past.
  return [ago_ms](Value& envelope, Value&) {
    const std::uint64_t expires = now_ms() - ago_ms;
    envelope["issued_at_unix_ms"] = expires - 60000;
    envelope["expires_at_unix_ms"] = expires;
  };
}

Change set_text(const char* key, std::string value) {
  // The text is written to both the clear envelope and the payload so they still agree. The case
  // then reaches the id bound and not a mismatch check.
  return [key, value](Value& envelope, Value& payload) {
    envelope[key] = value;
    payload[key] = value;
  };
}

TEST(PeerRpcRequestExecute, IdBoundsExpiryAndReceiverBudget) {
  PeerRpcPair pair;
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(pair.add_drawer_to_b("The ferry leaves pier 3 at 07:30 every weekday").ok());
  // The request asks for 2 results while b holds one drawer, so every executed case expects
  // result_count 1.
  auto requested = pair.request(Object{{"limit", 2}});
  ASSERT_TRUE(requested.ok()) << requested.error();
  const Value request = PeerRpcPair::envelope_of(requested);

  const std::string id_bound = "peer_rpc_request_envelope.request_id must be 1 to 128 characters";
  const std::string expired = "peer_rpc_request_envelope is expired";
  const std::string over_budget = "request result_limit exceeds receiver budget";
  struct Case {
    const char* name;
    Change change;  // null: the envelope as sealed
    Object arguments;
    std::string error;  // empty: executed
  };
  // A receiver budget of 0 is raised to 1, and the request's limit of 2 then exceeds it. A budget
  // of 2 passes, so the check is limit > budget. A fractional budget falls back to a default that
  // admits 2. Expiry is waived only by boolean true. The receiver's privacy class is not trimmed,
  // so " internal" is unknown. Null takes the default, while any other non-text value is an error.
  // A request at "internal" exceeds a receiver ceiling of "public".
  const Case cases[] = {
      {"request id of 128 characters", set_text("request_id", repeated("r", 128)), {}, ""},
      {"request id of 128 two-byte characters", set_text("request_id", repeated("\xc3\xa9", 128)), {}, ""},
      {"request id of 129 characters", set_text("request_id", repeated("r", 129)), {}, id_bound},
      {"request id of spaces", set_text("request_id", "   "), {}, id_bound},
      {"expired a second ago", expired_ago(1000), {}, expired},
      {"expired a second ago, expiry allowed", expired_ago(1000), {{"allow_expired", true}}, ""},
      {"expiry allowed only by the boolean", expired_ago(1000), {{"allow_expired", "true"}}, expired},
      {"receiver budget 0 acts as 1", nullptr, {{"max_result_limit", 0}}, over_budget},
      {"receiver budget equal to the limit", nullptr, {{"max_result_limit", 2}}, ""},
      {"fractional receiver budget takes the default", nullptr, {{"max_result_limit", 1.5}}, ""},
      {"receiver class is not trimmed",
       nullptr,
       {{"privacy_ceiling", " internal"}},
       "unknown privacy class:  internal"},
      {"receiver class of another type is no default", nullptr, {{"privacy_ceiling", 1}}, kCeilingTypeError},
      {"receiver class null is the default", nullptr, {{"privacy_ceiling", nullptr}}, ""},
      {"request class above the receiver's",
       nullptr,
       {{"privacy_ceiling", "public"}},
       "request privacy_ceiling exceeds receiver privacy ceiling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only cases with a change are resealed; the rest send the envelope exactly as it was sealed.
    const Value envelope = c.change ? pair.reseal(request, true, c.change) : request;
    auto out = pair.execute(envelope, c.arguments);
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.error);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out->find("verified_request_envelope"), Value(true));
    // The receipt names the request id as it was sent, including the edited ids.
    EXPECT_EQ(*out->find("inbox_receipt")->find("request_id"), *envelope.find("request_id"));
    EXPECT_EQ(u64(*out, "execution", "result_count"), 1u);
  }
}

// Three limits meet here: each hit is cut to 1500 characters and the whole answer stops at 4000
// characters. Four hits of 1500 give 1500 + 1500 + 1000 = 4000, and the fourth is dropped without
// being counted as truncated. A hit of 1600 two-byte-heavy characters is cut at 1500 characters,
// not bytes.
TEST(PeerRpcRequestExecute, EvidenceStaysWithinFourThousandCharactersAndFifteenHundredPerHit) {
  struct Case {
    const char* name;
    std::vector<std::string> drawers;
    std::vector<std::uint64_t> shown_chars;  // per evidence item, largest first
    std::size_t truncated;                   // how many items were cut
  };
  const Case cases[] = {
      {"one hit of 5000 characters", {drawer_text(1, 5000)}, {1500}, 1},
      {"four hits of 1500: the third is cut, the fourth not looked at",
       {drawer_text(1, 1500), drawer_text(2, 1500), drawer_text(3, 1500), drawer_text(4, 1500)},
       {1500, 1500, 1000},
       1},
      {"two-byte characters count once", {drawer_text(1, 1600, "\xc3\xa9t\xc3\xa9 ")}, {1500}, 1},
      {"short hits are whole", {drawer_text(1, 46), drawer_text(2, 30)}, {46, 30}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case keeps drawers from earlier cases out of the search.
    PeerRpcPair pair(Object{{"limit", 10}});
    ASSERT_TRUE(pair.ready());
    for (const std::string& content : c.drawers) ASSERT_TRUE(pair.add_drawer_to_b(content).ok());
    auto requested = pair.request(Object{{"limit", 10}});
    ASSERT_TRUE(requested.ok()) << requested.error();
    auto executed = pair.execute(PeerRpcPair::envelope_of(requested));
    ASSERT_TRUE(executed.ok()) << executed.error();
    std::uint64_t total = 0;
    // The expected used_chars is the sum of the shown lengths, e.g. 1500 + 1500 + 1000 = 4000.
    for (std::uint64_t n : c.shown_chars) total += n;
    EXPECT_EQ(u64(*executed, "execution", "result_count"), c.shown_chars.size());
    EXPECT_EQ(u64(*executed, "execution", "used_chars"), total);

    const Value& response = *executed->find("peer_rpc_response_envelope");
    const Value payload = pair.payload_of(response, false);
    const Array& evidence = *payload.find("evidence")->as_array();
    ASSERT_EQ(evidence.size(), c.shown_chars.size());
    std::vector<std::uint64_t> chars;
    std::size_t truncated = 0;
    Array record_hashes;
    // For every item, content_chars must equal the excerpt's character count. The excerpt must be
    // a prefix of a stored drawer. `truncated` must be true exactly when the excerpt is shorter
    // than that drawer. Record hashes are taken over the full drawer, not the excerpt, in evidence
    // order.
    for (const Value& item : evidence) {
      const std::string content = *item.find("content")->as_string();
      chars.push_back(*item.find("content_chars")->as_u64());
      EXPECT_EQ(utf8_char_count(content), chars.back());
      if (*item.find("truncated") == Value(true)) ++truncated;
      // Verbatim: the excerpt begins the drawer it came from.
      auto from = std::find_if(c.drawers.begin(), c.drawers.end(),
                               [&](const std::string& d) { return d.rfind(content, 0) == 0; });
      ASSERT_NE(from, c.drawers.end());
      EXPECT_EQ(*item.find("truncated"), Value(content.size() < from->size()));
      record_hashes.emplace_back(sha256_hex(*from));
    }
    // Sorted in descending order so the comparison does not depend on the order the search
    // returned the hits in.
    std::sort(chars.rbegin(), chars.rend());
    EXPECT_EQ(chars, c.shown_chars);
    EXPECT_EQ(truncated, c.truncated);
    EXPECT_EQ(*response.find("result_record_hashes"), Value(record_hashes));
    EXPECT_EQ(*payload.find("used_chars"), Value(total));
  }
}

TEST(PeerRpcResponseOpen, DisplayBudgetsAndEvidenceChecks) {
  PeerRpcPair pair;
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(pair.add_drawer_to_b("The ferry leaves pier 3 at 07:30 every weekday").ok());
  ASSERT_TRUE(pair.add_drawer_to_b("The night ferry waits for the last train").ok());
  auto requested = pair.request(Object{{"limit", 5}});
  ASSERT_TRUE(requested.ok()) << requested.error();
  auto executed = pair.execute(PeerRpcPair::envelope_of(requested));
  ASSERT_TRUE(executed.ok()) << executed.error();
  const Value response = *executed->find("peer_rpc_response_envelope");
  ASSERT_EQ(*response.find("result_count"), Value(2));
  // `first` is the first item's full content; the display cases compare their cut or counted
  // output against it.
  const Value sealed_payload = pair.payload_of(response, false);
  const std::string first = *(*sealed_payload.find("evidence")->as_array())[0].find("content")->as_string();

  // Edits only the i-th evidence item inside the payload and leaves the clear envelope alone, so
  // any mismatch comes from the item itself.
  auto on_item = [](std::size_t i, std::function<void(Value&)> edit) -> Change {
    return [i, edit](Value&, Value& payload) { edit((*payload["evidence"].as_array())[i]); };
  };
  // Keeps the first n items and rewrites result_count and used_chars in both envelope and payload.
  // The shortened response is then consistent and only the display rules are tested. `n` must not
  // exceed the item count.
  auto keep_items = [](std::size_t n) -> Change {
    return [n](Value& envelope, Value& payload) {
      Array& items = *payload["evidence"].as_array();
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(n), items.end());
      std::uint64_t used = 0;
      for (const Value& item : items) used += *item.find("content_chars")->as_u64();
      for (Value* doc : {&envelope, &payload}) {
        (*doc)["result_count"] = static_cast<std::uint64_t>(n);
        (*doc)["used_chars"] = used;
      }
    };
  };
  auto shown = [](const Value& opened, std::size_t i) -> const Value& {
    return (*opened.find("decrypted_response")->find("evidence")->as_array())[i];
  };
  using Check = std::function<void(const Value& opened)>;
  // The opened response and the receipt it records must report the same returned counts.
  auto counts = [](std::uint64_t items, std::uint64_t chars) -> Check {
    return [=](const Value& opened) {
      EXPECT_EQ(u64(opened, "decrypted_response", "returned_result_count"), items);
      EXPECT_EQ(u64(opened, "decrypted_response", "returned_chars"), chars);
      EXPECT_EQ(u64(opened, "inbox_receipt", "returned_result_count"), items);
      EXPECT_EQ(u64(opened, "inbox_receipt", "returned_chars"), chars);
    };
  };
  const std::string not_verbatim = "response evidence must be marked verbatim";
  struct Case {
    const char* name;
    Change change;  // null: the envelope as sealed
    Object arguments;
    std::string error;  // empty: opened, then `check`
    Check check = nullptr;
  };
  // A display budget of 0 acts as 1, so two results are refused but a single kept item opens. Only
  // boolean true counts as verbatim. With max_chars 10 the first item is cut to 10 characters and
  // exhausts the budget, so the second item's bad verbatim flag is never read. An item without a
  // class shows the response's ceiling. An item without a device shows the responder, while an
  // explicit null stays null. A responder's own truncated flag survives even when the display does
  // not cut.
  const Case cases[] = {
      {"display budget 0 acts as 1",
       nullptr,
       {{"max_result_count", 0}},
       "response result_count exceeds requester display budget"},
      {"display budget 0 shows a single item",
       keep_items(1),
       {{"max_result_count", 0}},
       "",
       counts(1, utf8_char_count(first))},
      {"verbatim false", on_item(0, [](Value& item) { item["verbatim"] = false; }), {}, not_verbatim},
      {"verbatim missing", on_item(0, [](Value& item) { item.as_object()->erase("verbatim"); }), {}, not_verbatim},
      {"verbatim as text", on_item(0, [](Value& item) { item["verbatim"] = "true"; }), {}, not_verbatim},
      {"an item past the character budget is not tested",
       on_item(1, [](Value& item) { item["verbatim"] = false; }),
       {{"max_chars", 10}},
       "",
       [&](const Value& opened) {
         // One item of 10 characters: the budget was spent entirely on the first item.
         counts(1, 10)(opened);
         EXPECT_EQ(*shown(opened, 0).find("content"), Value(first.substr(0, 10)));
         EXPECT_EQ(*shown(opened, 0).find("display_truncated"), Value(true));
         EXPECT_EQ(*shown(opened, 0).find("truncated"), Value(true));
       }},
      {"missing content",
       on_item(0, [](Value& item) { item.as_object()->erase("content"); }),
       {},
       "missing string field: content"},
      {"item class above the requester's",
       on_item(0, [](Value& item) { item["privacy_class"] = "regulated"; }),
       {{"privacy_ceiling", "internal"}},
       "response evidence privacy_class exceeds requester ceiling"},
      {"unknown item class",
       on_item(0, [](Value& item) { item["privacy_class"] = "Internal"; }),
       {},
       "unknown privacy class: Internal"},
      {"item without class takes the response's",
       on_item(0, [](Value& item) { item.as_object()->erase("privacy_class"); }),
       {{"privacy_ceiling", "internal"}},
       "",
       [&](const Value& opened) { EXPECT_EQ(*shown(opened, 0).find("privacy_class"), Value("internal")); }},
      {"item without device shows the responder",
       on_item(0, [](Value& item) { item.as_object()->erase("source_device_id"); }),
       {},
       "",
       [&](const Value& opened) { EXPECT_EQ(*shown(opened, 0).find("source_device_id"), Value("dev-b")); }},
      {"item with a null device shows null",
       on_item(0, [](Value& item) { item["source_device_id"] = nullptr; }),
       {},
       "",
       [&](const Value& opened) { EXPECT_TRUE(shown(opened, 0).find("source_device_id")->is_null()); }},
      {"responder's cut kept when the item fits",
       on_item(0, [](Value& item) { item["truncated"] = true; }),
       {},
       "",
       [&](const Value& opened) {
         EXPECT_EQ(*shown(opened, 0).find("truncated"), Value(true));
         EXPECT_EQ(*shown(opened, 0).find("display_truncated"), Value(false));
       }},
      {"no evidence still records a receipt", keep_items(0), {}, "",
       [&](const Value& opened) {
         counts(0, 0)(opened);
         EXPECT_EQ(*opened.find("decrypted_response")->find("evidence"), Value(Array{}));
         EXPECT_EQ(*opened.find("inbox_receipt")->find("status"), Value("response_opened"));
       }},
      {"expired a second ago", expired_ago(1000), {}, "peer_rpc_response_envelope is expired"},
      {"expired a second ago, expiry allowed", expired_ago(1000), {{"allow_expired", true}}, ""},
      {"response id of 128 characters", set_text("response_id", repeated("p", 128)), {}, ""},
      {"response id of 129 characters",
       set_text("response_id", repeated("p", 129)),
       {},
       "peer_rpc_response_envelope.response_id must be 1 to 128 characters"},
      {"request id of 128 two-byte characters", set_text("request_id", repeated("\xc3\xa9", 128)), {}, ""},
      {"request id of 129 two-byte characters",
       set_text("request_id", repeated("\xc3\xa9", 129)),
       {},
       "peer_rpc_response_envelope.request_id must be 1 to 128 characters"},
  };
  // Response envelopes are resealed with the response flag false, matching payload_of above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value envelope = c.change ? pair.reseal(response, false, c.change) : response;
    auto out = pair.open(envelope, c.arguments);
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.error);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out->find("verified_response_envelope"), Value(true));
    EXPECT_EQ(*out->find("inbox_receipt")->find("response_id"), *envelope.find("response_id"));
    if (c.check) c.check(*out);
  }
  // Every opened envelope left one receipt of its own; failures left none.
  auto listed = pair.as_a(mesh_peer_rpc_inbox_receipts_payload, Object{{"limit", 200}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::size_t opened = 0;
  // Counts the cases expected to open, e.g. one receipt per passing case above.
  for (const Case& c : cases) opened += c.error.empty() ? 1 : 0;
  EXPECT_EQ(*listed->find("receipt_count")->as_u64(), opened);
}

// Upper-case hex with spaces around it, in every hex field of an envelope.
void shout_hex(Value& envelope) {
  // Fields absent from an envelope are skipped. Each field present is assumed to be a string.
  for (const char* key : {"source_public_key_fingerprint", "target_public_key_fingerprint",
                          "transport_session_offer_hash", "transport_session_plan_hash", "preflight_envelope_hash",
                          "session_nonce_hash", "shared_secret_fingerprint", "encryption_nonce", "ciphertext_hex",
                          "ciphertext_hash", "associated_data_hash", "plaintext_payload_hash", "signature",
                          "request_envelope_hash"}) {
    Value* field = envelope.find(key);
    if (field == nullptr) continue;
    std::string text = *field->as_string();
    // Upper-casing goes through unsigned char because std::toupper is undefined for negative char
    // values.
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    *field = Value(" " + text + " ");
  }
}

// One case of an opening check: the envelope as changed (with a fresh seal
// when `sealed`), the tool's arguments beside it, and the answer.
struct OpeningCase {
  const char* name;
  // Applied after any reseal, so its changes are not covered by the fresh seal; cases using it
  // show checks that run on the envelope as received.
  std::function<void(Value& envelope)> edit;  // on the envelope as received
  Change sealed;                             // resealed edit of envelope and payload
  Object arguments;
  std::string error;  // empty: accepted
};

TEST(PeerRpcRequestExecute, OpeningChecksAndTheirTexts) {
  PeerRpcPair pair;
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(pair.add_drawer_to_b("The ferry leaves pier 3 at 07:30 every weekday").ok());
  auto requested = pair.request();
  ASSERT_TRUE(requested.ok()) << requested.error();
  const Value request = PeerRpcPair::envelope_of(requested);
  const std::string pre = "peer_rpc_request_envelope.";
  auto set = [](const char* key, Value value) {
    return [key, value](Value& envelope) { envelope[key] = value; };
  };
  auto payload_set = [](const char* key, Value value) -> Change {
    return [key, value](Value&, Value& payload) { payload[key] = value; };
  };
  // Only a non-negative integer counts as a version, so 1.0 and -1 are reported as missing.
  // Neither kind nor class is trimmed. Ciphertext bounds: 131073 digits fail the size test, 131072
  // pass it and fail only at the hash, and 131071 fail the even-length test, whose text lacks the
  // field prefix. Upper-case padded hex is accepted. Payload cases are resealed so that the
  // signature holds and the payload rules are reached. A changed offer hash matches no responder
  // session on b.
  const OpeningCase cases[] = {
      {"version as a fraction", set("version", 1.0), nullptr, {}, "missing integer field: version"},
      {"negative version", set("version", -1), nullptr, {}, "missing integer field: version"},
      {"version 2", set("version", 2), nullptr, {}, pre + "version must be 1"},
      {"kind with a space",
       set("kind", " quorvalent_mesh_peer_rpc_request_envelope"),
       nullptr,
       {},
       pre + "kind must be quorvalent_mesh_peer_rpc_request_envelope"},
      {"limit above 50", set("result_limit", 51), nullptr, {}, pre + "result_limit must be between 1 and 50"},
      {"class with spaces", set("privacy_ceiling", " internal "), nullptr, {}, "unknown privacy class:  internal "},
      {"ciphertext of 131073 digits",
       set("ciphertext_hex", std::string(131073, 'a')),
       nullptr,
       {},
       pre + "ciphertext_hex must be non-empty and bounded"},
      {"ciphertext of 131072 digits passes the size test",
       set("ciphertext_hex", std::string(131072, 'a')),
       nullptr,
       {},
       pre + "ciphertext_hash does not match ciphertext"},
      {"ciphertext of odd length", set("ciphertext_hex", std::string(131071, 'a')), nullptr, {},
       "ciphertext_hex must be an even-length hex string"},
      {"upper-case hex with spaces is read in lower case", shout_hex, nullptr, {}, ""},
      {"payload without the copy flag",
       nullptr,
       [](Value&, Value& payload) { payload.as_object()->erase("copy_remote_memory_into_local_store"); },
       {},
       "request payload must not request copying remote memory"},
      {"payload not asking for verbatim evidence",
       nullptr,
       payload_set("verbatim_evidence_required", false),
       {},
       "request payload must require verbatim evidence"},
      {"payload query of 4097 characters",
       nullptr,
       payload_set("query", repeated("q", 4097)),
       {},
       "request payload query must be 1 to 4096 characters"},
      {"payload limit differs", nullptr, payload_set("limit", 4), {}, "request payload limit mismatch"},
      {"session of another offer",
       nullptr,
       [](Value& envelope, Value&) { envelope["transport_session_offer_hash"] = std::string(64, 'e'); },
       {},
       "active finalized responder transport session not found"},
  };
  for (const OpeningCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Reseal first, then apply the raw edit, so an edit is seen on the envelope as received.
    Value envelope = c.sealed ? pair.reseal(request, true, c.sealed) : request;
    if (c.edit) c.edit(envelope);
    auto out = pair.execute(envelope, c.arguments);
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.error);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error();
    // The hash covers the envelope as received; the response echoes the lower-case values.
    EXPECT_EQ(*out->find("inbox_receipt")->find("envelope_hash"),
              Value(sha256_hex(json::to_canonical_compact(envelope))));
    // Even when the request carried padded upper-case hex, the response echoes the original
    // lower-case fingerprint.
    EXPECT_EQ(*out->find("peer_rpc_response_envelope")->find("shared_secret_fingerprint"),
              *request.find("shared_secret_fingerprint"));
  }

  // A revoked sender is refused even with a valid key and signature.
  auto peers = mesh::load_mesh_peers(pair.b);
  ASSERT_TRUE(peers.ok());
  // The first peer in b's store is marked revoked. The unedited request, whose key and signature
  // are valid, must then be refused.
  peers->peers[0].trust_state = "revoked";
  ASSERT_TRUE(mesh::save_mesh_peers(pair.b, *peers).ok());
  auto refused = pair.execute(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "source_device_id is locally revoked");
}

TEST(PeerRpcResponseOpen, OpeningChecksAndTheirTexts) {
  PeerRpcPair pair;
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(pair.add_drawer_to_b("The ferry leaves pier 3 at 07:30 every weekday").ok());
  ASSERT_TRUE(pair.add_drawer_to_b("The night ferry waits for the last train").ok());
  auto requested = pair.request();
  ASSERT_TRUE(requested.ok()) << requested.error();
  auto executed = pair.execute(PeerRpcPair::envelope_of(requested));
  ASSERT_TRUE(executed.ok()) << executed.error();
  const Value response = *executed->find("peer_rpc_response_envelope");
  ASSERT_EQ(*response.find("result_count"), Value(2));
  const std::string pre = "peer_rpc_response_envelope.";
  auto set = [](const char* key, Value value) {
    return [key, value](Value& envelope) { envelope[key] = value; };
  };
  // A used_chars of 20001 fails the bound. 20000 passes it and fails only against the payload.
  // Ciphertext passes the size test at 262144 digits and fails at 262145. When both target and
  // sender are wrong, the target error is reported, which shows the target is checked first. An
  // extra top-level key is accepted and changes only the envelope hash.
  const OpeningCase cases[] = {
      {"more than 50 results", set("result_count", 51), nullptr, {}, pre + "result_count must be at most 50"},
      {"used_chars of 20001", set("used_chars", 20001), nullptr, {}, pre + "used_chars must be bounded"},
      {"used_chars of 20000 passes the bound, not the payload",
       set("used_chars", 20000),
       nullptr,
       {},
       "response payload used_chars mismatch"},
      {"ciphertext of 262145 digits",
       set("ciphertext_hex", std::string(262145, 'a')),
       nullptr,
       {},
       pre + "ciphertext_hex must be non-empty and bounded"},
      {"ciphertext of 262144 digits passes the size test",
       set("ciphertext_hex", std::string(262144, 'a')),
       nullptr,
       {},
       pre + "ciphertext_hash does not match ciphertext"},
      {"target is checked before the sender is looked up",
       [](Value& envelope) {
         envelope["target_device_id"] = "dev-c";
         envelope["source_device_id"] = "dev-z";
       },
       nullptr,
       {},
       "peer_rpc_response_envelope target is not the local device"},
      {"response class above the requester's",
       nullptr,
       nullptr,
       {{"privacy_ceiling", "public"}},
       "response privacy_ceiling exceeds requester privacy ceiling"},
      {"requester class of another type is no default",
       nullptr,
       nullptr,
       {{"privacy_ceiling", json::Array{"public"}}},
       kCeilingTypeError},
      {"upper-case hex with spaces is read in lower case", shout_hex, nullptr, {}, ""},
      {"an extra key changes only the hash", set("note", "extra"), nullptr, {}, ""},
      {"more items than results",
       nullptr,
       [](Value&, Value& payload) {
         Array& items = *payload["evidence"].as_array();
         items.push_back(items[0]);
       },
       {},
       "response payload evidence length does not match result_count"},
      {"payload names another response",
       nullptr,
       [](Value&, Value& payload) { payload["response_id"] = "mesh_rpc_resp_other"; },
       {},
       "response payload response_id mismatch"},
  };
  for (const OpeningCase& c : cases) {
    SCOPED_TRACE(c.name);
    Value envelope = c.sealed ? pair.reseal(response, false, c.sealed) : response;
    if (c.edit) c.edit(envelope);
    auto out = pair.open(envelope, c.arguments);
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.error);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error();
    // The hash is taken over the envelope as received, including any extra key or padded hex, and
    // must appear both in the result and in the receipt.
    const std::string hash = sha256_hex(json::to_canonical_compact(envelope));
    EXPECT_EQ(*out->find("peer_rpc_response_envelope_hash"), Value(hash));
    EXPECT_EQ(*out->find("inbox_receipt")->find("envelope_hash"), Value(hash));
    EXPECT_EQ(*out->find("transport_session")->find("shared_secret_fingerprint"),
              *response.find("shared_secret_fingerprint"));
  }
}

// The response takes the earlier of two expiries: the request's and the transport session's.
TEST(PeerRpcRequestExecute, ResponseExpiresWithTheRequestOrTheSessionWhicheverIsFirst) {
  PeerRpcPair pair;
  ASSERT_TRUE(pair.ready());
  auto sessions = mesh::load_mesh_transport_sessions(pair.b);
  ASSERT_TRUE(sessions.ok() && sessions->sessions.size() == 1);
  const auto session_expiry = static_cast<std::uint64_t>(sessions->sessions[0].expires_at_unix_ms);
  // A 60-second request ends before the stored session does (asserted next), so in the first case
  // the request's expiry wins.
  auto requested = pair.request(Object{{"expires_in_seconds", 60}});
  ASSERT_TRUE(requested.ok()) << requested.error();
  const Value request = PeerRpcPair::envelope_of(requested);
  const std::uint64_t request_expiry = *request.find("expires_at_unix_ms")->as_u64();
  ASSERT_LT(request_expiry, session_expiry);
  struct Case {
    const char* name;
    Change change;
    std::uint64_t expiry;
  };
  const Case cases[] = {
      {"the session lives longer", nullptr, request_expiry},
      {"the request outlives the session",
       [&](Value& envelope, Value&) { envelope["expires_at_unix_ms"] = session_expiry + 60000; },
       session_expiry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = pair.execute(c.change ? pair.reseal(request, true, c.change) : request);
    ASSERT_TRUE(out.ok()) << out.error();
    const Value& response = *out->find("peer_rpc_response_envelope");
    EXPECT_EQ(*response.find("expires_at_unix_ms"), Value(c.expiry));
    // The response is issued at the moment b recorded receiving the request.
    EXPECT_EQ(*response.find("issued_at_unix_ms"), *out->find("inbox_receipt")->find("received_at_unix_ms"));
  }
}

// A query that matches nothing still yields a signed, openable response with zero results, zero
// characters and an empty hash list.
TEST(PeerRpcRequestExecute, AnEmptySearchIsAFullSignedAnswer) {
  PeerRpcPair pair;
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(pair.add_drawer_to_b("The ferry leaves pier 3 at 07:30 every weekday").ok());
  auto requested = pair.request(Object{{"query", "zeppelin"}});
  ASSERT_TRUE(requested.ok()) << requested.error();
  auto executed = pair.execute(PeerRpcPair::envelope_of(requested));
  ASSERT_TRUE(executed.ok()) << executed.error();
  const Value& response = *executed->find("peer_rpc_response_envelope");
  EXPECT_EQ(*response.find("result_count"), Value(0));
  EXPECT_EQ(*response.find("used_chars"), Value(0));
  EXPECT_EQ(*response.find("result_record_hashes"), Value(Array{}));
  // The signature is present at full length (128 characters) even though the response has no
  // results.
  EXPECT_EQ(response.find("signature")->as_string()->size(), 128u);
  EXPECT_EQ(*pair.payload_of(response, false).find("evidence"), Value(Array{}));
  auto opened = pair.open(response);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(u64(*opened, "decrypted_response", "returned_result_count"), 0u);
  EXPECT_EQ(u64(*opened, "decrypted_response", "returned_chars"), 0u);
}

TEST(PeerRpcRequestExecute, ADeviceWithoutItsPrivateKeySearchesButCannotSign) {
  PeerRpcPair pair;
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(pair.add_drawer_to_b("The ferry leaves pier 3 at 07:30 every weekday").ok());
  auto requested = pair.request();
  ASSERT_TRUE(requested.ok()) << requested.error();
  ::setenv("QUORVALENT_DEVICE_ID", "dev-b", 1);
  ::unsetenv("QUORVALENT_DEVICE_PRIVATE_KEY");
  ::setenv("QUORVALENT_DEVICE_PUBLIC_KEY", mesh::testing::kPublic2, 1);
  // Calls the execute tool directly on b's directory, with approval given, so it runs under the
  // environment just set.
  auto out = mesh_peer_rpc_request_execute_payload(
      pair.b, Object{{"user_approved", true}, {"peer_rpc_request_envelope", PeerRpcPair::envelope_of(requested)}});
  ::unsetenv("QUORVALENT_DEVICE_PUBLIC_KEY");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "local signing key is unavailable for peer RPC response envelope");
  // The search was logged; no receipt was recorded.
  auto log = json::parse(mesh::testing::read_all(pair.b / "telemetry.json"));
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->find("events")->as_array()->size(), 1u);
  EXPECT_EQ(*(*log->find("events")->as_array())[0].find("kind"), Value("mesh_peer_rpc_request_execute"));
  EXPECT_FALSE(std::filesystem::exists(pair.b / "mesh_peer_rpc_inbox_receipts.json"));
}

}  // namespace
}  // namespace qv
