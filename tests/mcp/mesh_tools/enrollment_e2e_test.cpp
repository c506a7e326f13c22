// End-to-end tests of device enrolment and revocation through the real
// quorvalent-mcp on a temporary home.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::read_text;
using qv::testing::TempDir;

// The test expects the server to report kFingerprint1 as the fingerprint of kPublic1. kSeed2 is
// passed to the server as the local device's private key.
constexpr const char* kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kFingerprint1 = "4ebbe859de728e527bf2c053d3d7dabc7745b6c0c95cdf9dd7952317c3000b1f";
constexpr const char* kSeed2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

// Upper-cases letters to show that the server takes hex in either case. The cast to unsigned char
// keeps std::toupper defined for bytes above 127.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each test gets a fresh temporary home and a server started on it as local device dev-b.
class Enrollment : public ::testing::Test {
 protected:
  // temp_ is declared before session_, so it exists when this initialiser reads its path, and the
  // server is destroyed before the directory is. dev-b is the id that the "the local device"
  // refusal uses.
  Enrollment()
      : session_(std::make_unique<McpSession>(Environment{{"QUORVALENT_HOME", (temp_.path() / "home").string()},
                                                          {"QUORVALENT_DEVICE_ID", "dev-b"},
                                                          {"QUORVALENT_DEVICE_PRIVATE_KEY", kSeed2}})) {}

  // Where the server keeps its peer registry. Refusals must leave it absent.
  fs::path peers_file() const { return temp_.path() / "home" / "store" / "mesh_peers.json"; }

  // The structured result, or {"error": message}.
  Value call(const std::string& tool, const Value& arguments) {
    // The tool name is placed between quotes as given, so it must be a name that needs no JSON
    // escaping.
    const std::string line = session_->request(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                                               tool + R"(","arguments":)" + json::to_compact(arguments) + "}}");
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.ok()) << line;
    if (!parsed.ok()) return Value();
    // A JSON-RPC error becomes {"error": message}, the same shape error() builds, so tests can
    // compare whole values.
    if (const Value* error = parsed->find("error")) return json::Object{{"error", *error->find("message")}};
    return *parsed->find("result")->find("structuredContent");
  }

  TempDir temp_;
  std::unique_ptr<McpSession> session_;
};

Value error(const std::string& text) { return json::Object{{"error", text}}; }

// Shows that the id is trimmed and that the expected fingerprint matches regardless of case and is
// reported back in lower case. It also shows that a first enrolment is not an update.
TEST_F(Enrollment, EnrolsWithAVerifiedFingerprintAndWritesTheRegistry) {
  Value enrolled = call("quorvalent_mesh_device_enroll",
                        json::Object{{"device_id", " peer-a "}, {"user_approved", true}, {"public_key", kPublic1},
                                     {"expected_public_key_fingerprint", upper(kFingerprint1)}});
  EXPECT_EQ(*enrolled.find("enrolled"), Value(true)) << json::to_compact(enrolled);
  EXPECT_EQ(*enrolled.find("updated_existing"), Value(false));
  const Value& verification = *enrolled.find("pairing_verification");
  EXPECT_EQ(*verification.find("verified"), Value(true));
  EXPECT_EQ(*verification.find("expected_public_key_fingerprint"), Value(kFingerprint1));
  EXPECT_EQ(*verification.find("supplied_public_key_fingerprint"), Value(kFingerprint1));
  const Value& peer = *enrolled.find("peer");
  EXPECT_EQ(*peer.find("id"), Value("peer-a"));
  EXPECT_EQ(*peer.find("trust_state"), Value("enrolled_not_connected"));
  EXPECT_EQ(*peer.find("public_key_fingerprint"), Value(kFingerprint1));

  // The registry is read as text to check its layout: a space after each colon, version 1, and the
  // peer record's fields in the listed order.
  const std::string text = read_text(peers_file());
  EXPECT_NE(text.find("\"version\": 1,"), std::string::npos) << text;
  EXPECT_EQ(qv::testing::member_names(text, 6), (std::vector<std::string>{"id", "label", "endpoint", "public_key", "trust_state",
                                            "enrolled_at_unix_ms", "updated_at_unix_ms", "revoked_at_unix_ms",
                                            "approved_by", "revoke_reason"}));
}

// The key is sent upper-case, but the registry must hold the lower-case kPublic1.
TEST_F(Enrollment, UpperCaseKeyIsStoredLowerCase) {
  Value enrolled = call("quorvalent_mesh_device_enroll",
                        json::Object{{"device_id", "peer-a"}, {"user_approved", true}, {"public_key", upper(kPublic1)},
                                     {"expected_public_key_fingerprint", kFingerprint1}});
  EXPECT_EQ(*enrolled.find("enrolled"), Value(true)) << json::to_compact(enrolled);
  auto file = json::parse(read_text(peers_file()));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*(*file->find("peers")->as_array())[0].find("public_key"), Value(kPublic1));
}

// The cases also fix the order of checks. With no fields at all, the missing device_id is reported
// rather than the missing approval. Approval must be the boolean true, not the text "true".
TEST_F(Enrollment, Refusals) {
  // 64 hex digits, so the length check passes, yet the test expects it to be refused as no valid
  // Ed25519 key.
  const std::string not_a_point = "02" + std::string(62, '0');
  struct Case {
    const char* name;
    Value arguments;
    const char* error;
  } cases[] = {
      {"no approval", json::Object{{"device_id", "peer-a"}}, "quorvalent_mesh_device_enroll requires user_approved=true"},
      {"approval as text", json::Object{{"device_id", "peer-a"}, {"user_approved", "true"}},
       "quorvalent_mesh_device_enroll requires user_approved=true"},
      {"missing id before approval", json::Object{}, "missing string field: device_id"},
      {"blank id", json::Object{{"device_id", "  "}, {"user_approved", true}}, "device_id must not be empty"},
      {"the local device", json::Object{{"device_id", "dev-b"}, {"user_approved", true}},
       "cannot enroll the local device as its own peer"},
      {"key that is no curve point", json::Object{{"device_id", "p"}, {"user_approved", true}, {"public_key", not_a_point}},
       "public_key is not a valid Ed25519 verifying key"},
      {"key of the wrong length", json::Object{{"device_id", "p"}, {"user_approved", true}, {"public_key", "abc"}},
       "public_key must be a 64-character hex string"},
      {"fingerprint without key",
       json::Object{{"device_id", "p"}, {"user_approved", true}, {"expected_public_key_fingerprint", kFingerprint1}},
       "expected_public_key_fingerprint requires public_key"},
      {"other fingerprint",
       json::Object{{"device_id", "p"}, {"user_approved", true}, {"public_key", kPublic1},
                    {"expected_public_key_fingerprint", std::string(64, 'a')}},
       "public_key fingerprint does not match expected_public_key_fingerprint"},
  };
  // All cases share one server, so each refusal runs after the ones before it.
  for (const auto& c : cases) {
    EXPECT_EQ(call("quorvalent_mesh_device_enroll", c.arguments), error(c.error)) << c.name;
  }
  // No refusal may have created the registry.
  EXPECT_FALSE(fs::exists(peers_file()));
}

// Revoking an unknown peer names the trimmed id and writes nothing.
TEST_F(Enrollment, RevocationOfUnknownAndKnownPeers) {
  EXPECT_EQ(call("quorvalent_mesh_device_revoke", json::Object{{"device_id", " nobody "}}),
            error("unknown mesh peer: nobody"));
  EXPECT_FALSE(fs::exists(peers_file()));

  // Enrolment without a public key is accepted; its answer is not checked here.
  call("quorvalent_mesh_device_enroll",
       json::Object{{"device_id", "peer-x"}, {"user_approved", true}, {"approved_by", "me"}});
  // A blank reason is stored as unspecified, and the test expects approved_by to read null in the
  // revoked record.
  Value revoked = call("quorvalent_mesh_device_revoke", json::Object{{"device_id", "peer-x"}, {"reason", "   "}});
  EXPECT_EQ(*revoked.find("revoked"), Value(true)) << json::to_compact(revoked);
  const Value& peer = *revoked.find("peer");
  EXPECT_EQ(*peer.find("revoke_reason"), Value("unspecified"));
  EXPECT_EQ(*peer.find("trust_state"), Value("revoked"));
  EXPECT_EQ(*peer.find("approved_by"), Value(nullptr));
  // revoked_at_unix_ms holds a timestamp, so only its type is checked.
  EXPECT_TRUE(peer.find("revoked_at_unix_ms")->is_u64());

  // Enrolling a revoked peer again updates it in place. Revocation fields are cleared, trust
  // returns to enrolled_not_connected, and the first enrolment time is kept.
  Value again = call("quorvalent_mesh_device_enroll", json::Object{{"device_id", "peer-x"}, {"user_approved", true}});
  EXPECT_EQ(*again.find("updated_existing"), Value(true));
  EXPECT_EQ(*again.find("peer")->find("trust_state"), Value("enrolled_not_connected"));
  EXPECT_EQ(*again.find("peer")->find("revoked_at_unix_ms"), Value(nullptr));
  EXPECT_EQ(*again.find("peer")->find("revoke_reason"), Value(nullptr));
  EXPECT_EQ(*again.find("peer")->find("enrolled_at_unix_ms"), *peer.find("enrolled_at_unix_ms"));
}

}  // namespace
}  // namespace qv
