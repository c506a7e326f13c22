// The request-envelope tool in process, on a device pair that already holds
// a transport session: the bounds of its text arguments (counted in
// characters, not bytes), its clamps, and which stored session it seals
// with when several match.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "mesh/transport_sessions.h"
#include "tests/mcp/peer_rpc_tools/pair.h"

namespace qv {
namespace {

using json::Object;
using json::Value;
using testing::PeerRpcPair;

// Builds the text by plain concatenation, so `times` of 0 gives an empty string. The bounds cases
// rely on it: repeated("\xc3\xa9", 129) is 258 bytes but 129 characters.
std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Reads v[a][b] as text and falls back to an empty string when either key is missing or the inner
// value is not a string. A wrong shape then fails the comparison instead of dereferencing null.
std::string text_at(const Value& v, std::string_view a, std::string_view b) {
  const Value* outer = v.find(a);
  const Value* inner = outer != nullptr ? outer->find(b) : nullptr;
  return inner != nullptr && inner->is_string() ? inner->as_string()->str() : std::string();
}

// Every case runs against the same pair, one after another. A failing case is judged only by its
// exact error text. A passing case is judged by the limit and ceiling in the sealed envelope and
// in its decrypted payload.
TEST(PeerRpcRequestEnvelope, ArgumentBoundsAndClamps) {
  PeerRpcPair pair(Object{{"limit", 50}});
  ASSERT_TRUE(pair.ready());
  // A peer id that passes the length bound goes on to the enrollment lookup and fails there. That
  // error is how these cases show the bound was passed.
  const std::string not_enrolled = "peer_device_id is not enrolled locally";
  const std::string long_peer = "peer_device_id must be at most 128 characters";
  const std::string long_session = "session_id must be at most 128 characters";
  // An empty `error` means the request is expected to seal. `limit` and `ceiling` then hold the
  // values the sealed envelope must carry, 5 and "internal" unless a case sets them.
  struct Case {
    const char* name;
    Object arguments;
    std::string error;         // empty: sealed
    std::uint64_t limit = 5;   // the sealed envelope's result_limit
    const char* ceiling = "internal";
  };
  // The bounds count characters after trimming. 128 two-byte characters (256 bytes) pass, while
  // 129 (258 bytes) fail. A 128-character id padded with two spaces on each side is 132 characters
  // raw and still passes. A limit that is not a number falls back to 5. Limits of 0 and 80 are
  // clamped to 1 and 50. A blank or non-text session id behaves as if none was given.
  const Case cases[] = {
      {"peer id of 128 characters passes the bound", {{"peer_device_id", repeated("d", 128)}}, not_enrolled},
      {"peer id of 129 characters", {{"peer_device_id", repeated("d", 129)}}, long_peer},
      {"peer id of 128 two-byte characters passes", {{"peer_device_id", repeated("\xc3\xa9", 128)}}, not_enrolled},
      {"peer id of 129 two-byte characters", {{"peer_device_id", repeated("\xc3\xa9", 129)}}, long_peer},
      {"peer id bound counts after trimming", {{"peer_device_id", "  " + repeated("d", 128) + "  "}}, not_enrolled},
      {"session id of 129 characters", {{"session_id", repeated("s", 129)}}, long_session},
      {"session id of 129 two-byte characters", {{"session_id", repeated("\xc3\xa9", 129)}}, long_session},
      {"session id of 128 characters passes and matches nothing",
       {{"session_id", repeated("s", 128)}},
       "active finalized initiator transport session not found"},
      {"blank session id picks the newest session", {{"session_id", "   "}}, ""},
      {"non-text session id is ignored", {{"session_id", 7}}, ""},
      {"query of 4096 two-byte characters", {{"query", repeated("\xc3\xa9", 4096)}}, ""},
      {"query of 4097 characters", {{"query", repeated("q", 4097)}}, "query must be at most 4096 characters"},
      {"query of spaces", {{"query", "    "}}, "query must not be empty"},
      {"limit 0 is sent as 1", {{"limit", 0}}, "", 1},
      {"limit 80 is sent as 50", {{"limit", 80}}, "", 50},
      {"limit as text takes the default", {{"limit", "9"}}, "", 5},
      {"lifetime of 59 seconds", {{"expires_in_seconds", 59}}, "expires_in_seconds must be between 60 and 3600"},
      {"lifetime of 3601 seconds", {{"expires_in_seconds", 3601}}, "expires_in_seconds must be between 60 and 3600"},
      {"lifetime of 60 seconds", {{"expires_in_seconds", 60}}, ""},
      {"class name is case-sensitive", {{"privacy_ceiling", "Internal"}}, "unknown privacy class: Internal"},
      {"class above the session's",
       {{"privacy_ceiling", "regulated"}},
       "privacy_ceiling exceeds finalized transport session privacy ceiling"},
      {"class below the session's", {{"privacy_ceiling", "public"}}, "", 5, "public"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = pair.request(c.arguments);
    // Failing cases stop here, so the seal checks below run only for requests that sealed.
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.error);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error();
    const Value& envelope = PeerRpcPair::envelope_of(out);
    // The clear result_limit and the encrypted payload's limit are both compared with the same
    // expected value, so each case proves the two agree.
    EXPECT_EQ(*envelope.find("result_limit"), Value(c.limit));
    EXPECT_EQ(*envelope.find("privacy_ceiling"), Value(c.ceiling));
    // In these tests the flag is true for request envelopes and false for response envelopes.
    const Value payload = pair.payload_of(envelope, true);
    EXPECT_EQ(*payload.find("limit"), Value(c.limit));
  }
}

// Each of the five scope keys appears in the payload. Keys not given (agent_id, user_id) and the
// numeric tenant_id become null. An empty string still counts as text, so wing stays "".
TEST(PeerRpcRequestEnvelope, ScopeArgumentsThatAreNotTextAreSentAsNull) {
  PeerRpcPair pair;
  ASSERT_TRUE(pair.ready());
  auto out = pair.request(Object{{"tenant_id", 5}, {"wing", ""}, {"room", "ferries"}});
  ASSERT_TRUE(out.ok()) << out.error();
  const Value payload = pair.payload_of(PeerRpcPair::envelope_of(out), true);
  EXPECT_EQ(*payload.find("scope"),
            Value(Object{{"agent_id", nullptr}, {"room", "ferries"}, {"tenant_id", nullptr}, {"user_id", nullptr},
                         {"wing", ""}}));
}

TEST(PeerRpcRequestEnvelope, NewestMatchingSessionByTimeThenIdUnlessOneIsNamed) {
  PeerRpcPair pair;
  ASSERT_TRUE(pair.ready());
  // The pair starts with exactly one stored session on the requesting device a. Each case copies
  // it as a template so that the only differences are the fields a case sets.
  auto loaded = mesh::load_mesh_transport_sessions(pair.a);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->sessions.size(), 1u);
  const mesh::MeshTransportSessionRecord stored = loaded->sessions[0];

  // Defaults give a session the request can use; cases override intent or role to make one
  // unusable.
  struct Stored {
    const char* id;
    u128 issued_after;  // milliseconds after the real session's issue time
    const char* intent = "query_without_copy";
    const char* role = "initiator";
  };
  // `chosen` holds either the expected session id or, when it lacks the "mesh_session_" prefix,
  // the expected error text.
  struct Case {
    const char* name;
    std::vector<Stored> sessions;
    Value session_id;  // the argument; null: not given
    std::string chosen;  // the selected session id, or the error text
  };
  const std::string not_found = "active finalized initiator transport session not found";
  // Selection sorts by issue time first: b at +5 ms beats a at +0. With equal times the greater id
  // wins, so "mesh_session_b" beats "mesh_session_a" as strings. A named id is trimmed before
  // matching. The last case shows intent is checked only after the newest initiator session has
  // been picked, so an older session that fits is never tried.
  const Case cases[] = {
      {"later issue time wins", {{"mesh_session_a", 0}, {"mesh_session_b", 5}}, nullptr, "mesh_session_b"},
      {"later issue time beats a greater id",
       {{"mesh_session_a", 5}, {"mesh_session_b", 0}},
       nullptr,
       "mesh_session_a"},
      {"same millisecond: greater id wins", {{"mesh_session_b", 0}, {"mesh_session_a", 0}}, nullptr, "mesh_session_b"},
      {"blank session id: newest", {{"mesh_session_a", 0}, {"mesh_session_b", 5}}, "  ", "mesh_session_b"},
      {"named older session", {{"mesh_session_a", 0}, {"mesh_session_b", 5}}, " mesh_session_a ", "mesh_session_a"},
      {"named session that is not stored", {{"mesh_session_a", 0}}, "mesh_session_c", not_found},
      {"responder session is never used",
       {{"mesh_session_a", 0}, {"mesh_session_b", 5, "query_without_copy", "responder"}},
       nullptr,
       "mesh_session_a"},
      {"newest session of another intent hides an older fitting one",
       {{"mesh_session_a", 0}, {"mesh_session_b", 5, "revocation_sync"}},
       nullptr,
       "transport session intent must be query_without_copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case saves a fresh snapshot that replaces everything stored, including the original
    // record, so no session carries over from an earlier case.
    mesh::MeshTransportSessionsSnapshot snapshot;
    for (const Stored& s : c.sessions) {
      mesh::MeshTransportSessionRecord record = stored;
      record.session_id = s.id;
      record.issued_at_unix_ms = stored.issued_at_unix_ms + s.issued_after;
      record.intent = s.intent;
      record.role = s.role;
      snapshot.sessions.push_back(record);
    }
    ASSERT_TRUE(mesh::save_mesh_transport_sessions(pair.a, snapshot, stored.issued_at_unix_ms).ok());
    Object arguments;
    // A null `session_id` means the argument is omitted. The blank "  " case is passed as a real
    // string.
    if (!c.session_id.is_null()) arguments["session_id"] = c.session_id;
    auto out = pair.request(arguments);
    // rfind with position 0 is a starts-with test: any text without the session prefix is an
    // expected error.
    if (c.chosen.rfind("mesh_session_", 0) != 0) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.chosen);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error();
    // The tool reports the session it sealed with under transport_session.session_id.
    EXPECT_EQ(text_at(*out, "transport_session", "session_id"), c.chosen);
  }
}

}  // namespace
}  // namespace qv
