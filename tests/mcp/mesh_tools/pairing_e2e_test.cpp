// End-to-end tests of the pairing proof, token and token check: the real
// quorvalent-mcp on temporary homes, one per device (the RFC 8032 test-1 and
// test-2 keys), one home's outputs handed to the other.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/digest.h"
#include "base/hex.h"
#include "base/json.h"
#include "tests/mcp/mesh_tools/mesh_device.h"
#include "tests/mcp/tool_call.h"
#include "tests/mesh/device_id_shape.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qv::testing::at;
using qv::testing::mode_of;
using qv::testing::Environment;
using qv::testing::kFingerprint1;
using qv::testing::kPublic1;
using qv::testing::kSeed1;
using qv::testing::kSeed2;
using qv::testing::read_text;
constexpr const char* kChallenge = "0123456789abcdef";

// One device: a home and a server running on it. Every error these tools
// answer is a tool error.
class Device : public qv::testing::MeshDevice {
 public:
  using MeshDevice::MeshDevice;

  // The structured result, or {"error": message}.
  Value call(const std::string& tool, const Value& arguments) {
    // Any error code the server sets must be -32602, the JSON-RPC invalid-params code, so a
    // different code fails the test and names the tool; the answer is still returned so the
    // caller's own checks run.
    Value out = MeshDevice::call(tool, arguments);
    if (last_error_code()) {
      EXPECT_EQ(*last_error_code(), -32602) << tool;
    }
    return out;
  }
};

// Builds the exact shape Device::call gives for a refused call, so each refusal can be checked
// with whole-value equality against one message.
Value error(const std::string& text) { return json::Object{{"error", text}}; }

// Verification by OpenSSL alone, not through our wrapper.
bool openssl_verifies(const std::string& public_hex, const std::string& signature_hex, const std::string& text) {
  // Either decode failing returns false before any OpenSSL object is created, so nothing needs
  // freeing on that path.
  auto pk = hex_decode_bytes(public_hex, 32);
  auto sig = hex_decode_bytes(signature_hex, 64);
  if (!pk || !sig) return false;
  // Ed25519 keys are loaded from raw bytes; a null key makes the chained condition false without
  // calling the verify functions.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk->data(), pk->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 is a one-shot scheme in OpenSSL: the digest argument stays null and EVP_DigestVerify
  // takes the whole message, so the text is verified byte for byte.
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig->data(), sig->size(),
                                   reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  // Both free functions accept null, so they run on every path, including when creation failed.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// A missing or non-string value becomes a sentinel text, so the EXPECT_EQ fails with a readable
// message instead of dereferencing an empty result.
std::string text_at(const Value& v, std::initializer_list<const char*> path) {
  const Value& found = at(v, path);
  return found.is_string() ? *found.as_string() : std::string("<not a string>");
}

// Each device gets a fixed id and its key from the environment, so its fingerprint and signatures
// are known in advance.
Environment device_a() { return {{"QUORVALENT_DEVICE_ID", "dev-a"}, {"QUORVALENT_DEVICE_PRIVATE_KEY", kSeed1}}; }
Environment device_b() { return {{"QUORVALENT_DEVICE_ID", "dev-b"}, {"QUORVALENT_DEVICE_PRIVATE_KEY", kSeed2}}; }

TEST(PairingE2e, ProofWithEnvironmentKeySignsTheCanonicalTextAndWritesNothing) {
  Device a(device_a());
  Value proof = a.call("quorvalent_mesh_pairing_proof", json::Object{{"challenge", kChallenge}});
  EXPECT_EQ(text_at(proof, {"device", "public_key_fingerprint"}), kFingerprint1);
  EXPECT_EQ(text_at(proof, {"device", "id"}), "dev-a");
  EXPECT_EQ(at(proof, {"proof", "available"}), Value(true));
  // The challenge hash is the SHA-256 hex of the raw challenge text.
  const std::string challenge_hash = sha256_hex(kChallenge);
  EXPECT_EQ(text_at(proof, {"challenge", "hash"}), challenge_hash);
  // The canonical text is four lines joined by newlines, with no trailing newline; checking it
  // with OpenSSL directly pins every byte the signer uses.
  const std::string text = std::string("quorvalent-mesh-pairing-proof-v1\nsource_device_id=dev-a\n") +
                           "source_public_key_fingerprint=" + kFingerprint1 + "\nchallenge_hash=" + challenge_hash;
  EXPECT_TRUE(openssl_verifies(kPublic1, text_at(proof, {"proof", "signature"}), text));
  EXPECT_EQ(text_at(proof, {"proof", "signing_payload_hash"}), sha256_hex(text));
  EXPECT_EQ(at(proof, {"proof", "unavailable_reason"}), Value(nullptr));
  EXPECT_EQ(at(proof, {"pairing_contract", "proves_private_key_possession_for_local_device_fingerprint"}),
            Value(true));
  // With the key taken from the environment, the proof creates no home directory at all.
  EXPECT_FALSE(fs::exists(a.home()));
}

TEST(PairingE2e, TokenRoundTripBetweenTwoHomes) {
  Device a(device_a());
  Device b(device_b());
  Value issued = a.call("quorvalent_mesh_pairing_token", json::Object{{"challenge", kChallenge}});
  const Value& token = at(issued, {"pairing_token"});
  // If no token object came back, the test stops and prints the whole answer, since the following
  // lines index into it.
  ASSERT_TRUE(token.is_object()) << json::to_compact(issued);
  EXPECT_EQ(at(issued, {"token_contract", "signed"}), Value(true));
  // With no expires_in_seconds given, the lifetime is 600000 ms, i.e. 600 s or ten minutes.
  EXPECT_EQ(*at(token, {"expires_at_unix_ms"}).as_u64() - *at(token, {"issued_at_unix_ms"}).as_u64(), 600000u);
  // The token hash is SHA-256 over the compact JSON of the inner token object only.
  EXPECT_EQ(text_at(issued, {"pairing_token_hash"}), sha256_hex(json::to_compact(token)));

  // The whole issuing answer is passed as the token here, while later calls pass the bare token;
  // both forms are expected to be accepted.
  Value verified = b.call("quorvalent_mesh_pairing_token_verify",
                          json::Object{{"token", issued}, {"public_key", kPublic1}, {"challenge", kChallenge},
                                       {"expected_public_key_fingerprint", kFingerprint1}});
  EXPECT_EQ(at(verified, {"verified"}), Value(true)) << json::to_compact(verified);
  EXPECT_EQ(text_at(verified, {"source_device_id"}), "dev-a");
  // The hash matches even though the wrapper was passed, so the verifier hashes the inner token.
  EXPECT_EQ(text_at(verified, {"token_hash"}), text_at(issued, {"pairing_token_hash"}));
  EXPECT_EQ(at(verified, {"token_expired"}), Value(false));

  // The same key spelled in upper case is expected to fail the fingerprint comparison, so the key
  // text is not case-folded before fingerprinting.
  std::string upper(kPublic1);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(b.call("quorvalent_mesh_pairing_token_verify", json::Object{{"token", token}, {"public_key", upper}}),
            error("public_key fingerprint does not match token source fingerprint"));

  // Flipping one hex digit keeps the signature the right length and still valid hex, so the
  // refusal can only come from the signature check itself.
  Value changed = token;
  char* signature = changed["signature"].as_string()->data();
  signature[10] = signature[10] == '0' ? '1' : '0';
  EXPECT_EQ(b.call("quorvalent_mesh_pairing_token_verify", json::Object{{"token", changed}, {"public_key", kPublic1}}),
            error("signature does not verify manifest.revocations"));
}

// Each case is refused with its exact message and no state change is needed between cases, so one
// device serves them all.
TEST(PairingE2e, ArgumentRefusals) {
  Device a(device_a());
  struct Case {
    const char* tool;
    Value arguments;
    const char* error;
  } cases[] = {
      {"quorvalent_mesh_pairing_token", json::Object{{"challenge", kChallenge}, {"expires_in_seconds", 59}},
       "expires_in_seconds must be between 60 and 86400"},
      {"quorvalent_mesh_pairing_token", json::Object{{"challenge", "   short   "}},
       "challenge must be at least 16 characters"},
      {"quorvalent_mesh_pairing_proof", json::Object{{"challenge", "   short   "}},
       "challenge must be at least 16 characters"},
      {"quorvalent_mesh_pairing_proof", json::Object{{"challenge", 5}}, "missing string field: challenge"},
  };
  // The tool name and compact arguments are printed with a failure so the failing case can be
  // identified.
  for (const auto& c : cases) {
    EXPECT_EQ(a.call(c.tool, c.arguments), error(c.error)) << c.tool << " " << json::to_compact(c.arguments);
  }
}

// The return value of stat is ignored; on failure st stays zeroed, so the reported time is zero.
struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

TEST(PairingE2e, FreshHomeCreatesTheKeyFilesOnceAndKeepsTheIdentity) {
  // No environment is given, so the server must create the identity and key files in its store
  // itself.
  Device d;
  Value first = d.call("quorvalent_mesh_pairing_proof", json::Object{{"challenge", kChallenge}});
  const fs::path identity = d.store() / "device_identity.json";
  const fs::path key = d.store() / "device_signing_key.json";
  ASSERT_TRUE(fs::exists(identity) && fs::exists(key));
  // The modification time and text are taken before the restart so any later rewrite can be
  // detected.
  const auto stamp = mtime_of(identity);
  const std::string identity_text = read_text(identity);
  ::usleep(20000);
  // The server restarts on the same home, so the second call must read the files rather than
  // create new ones.
  d.restart();
  Value second = d.call("quorvalent_mesh_pairing_proof", json::Object{{"challenge", kChallenge}});

  const std::string id = text_at(first, {"device", "id"});
  EXPECT_TRUE(mesh::testing::is_device_id(id)) << id;
  EXPECT_EQ(text_at(second, {"device", "id"}), id);
  EXPECT_EQ(at(first, {"proof", "available"}), Value(true));
  // Ed25519 signatures are deterministic, so an identical signature over the same text shows the
  // same key was reused.
  EXPECT_EQ(at(second, {"proof", "signature"}), at(first, {"proof", "signature"}));
  EXPECT_EQ(read_text(identity), identity_text);
  EXPECT_EQ(mtime_of(identity).tv_sec, stamp.tv_sec);
  EXPECT_EQ(mtime_of(identity).tv_nsec, stamp.tv_nsec);

  // Both files must be owner-only (0600) and hold exactly the pretty JSON form of their own
  // content, with no trailing newline.
  for (const fs::path& file : {identity, key}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
    const std::string text = read_text(file);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.ok()) << file;
    EXPECT_EQ(text, json::to_pretty(*parsed)) << file;
    EXPECT_NE(text.back(), '\n') << file;
  }
  const std::string key_text = read_text(key);
  // The key file must carry exactly these six members; the expected list is alphabetical.
  EXPECT_EQ(qv::testing::member_names(key_text, 2), (std::vector<std::string>{"algorithm", "private_key_hex", "private_key_material_returned",
                                             "public_key_fingerprint", "public_key_fingerprint_algorithm",
                                             "version"}));
  // The fingerprint stored in the key file matches the one the proof reported.
  EXPECT_EQ(text_at(*json::parse(key_text), {"public_key_fingerprint"}), text_at(first, {"device", "public_key_fingerprint"}));
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the permissions change.
  std::ofstream(p, std::ios::binary) << text;
  // Files are set to owner read/write, the same mode the server gives its own files.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

// An identity file that holds the seed inline is written before the server ever reads the store.
TEST(PairingE2e, LegacySeedMigratesIntoTheKeyFileAndKeepsTheId) {
  Device d;
  write_file(d.store() / "device_identity.json",
             std::string(R"({"id":"dev-1","local_signing_key_private_hex":")") + kSeed1 + "\"}");
  Value proof = d.call("quorvalent_mesh_pairing_proof", json::Object{{"challenge", kChallenge}});
  EXPECT_EQ(text_at(proof, {"device", "id"}), "dev-1");
  EXPECT_EQ(text_at(proof, {"device", "public_key_fingerprint"}), kFingerprint1);
  EXPECT_EQ(at(proof, {"proof", "available"}), Value(true));
  auto key = json::parse(read_text(d.store() / "device_signing_key.json"));
  ASSERT_TRUE(key.ok());
  // After the first call, the seed from the identity file has been copied into the separate key
  // file.
  EXPECT_EQ(text_at(*key, {"private_key_hex"}), kSeed1);
  auto identity = json::parse(read_text(d.store() / "device_identity.json"));
  ASSERT_TRUE(identity.ok());
  // The inline seed is removed from the identity file, while the id is kept.
  EXPECT_EQ(identity->find("local_signing_key_private_hex"), nullptr);
  EXPECT_EQ(text_at(*identity, {"id"}), "dev-1");
}

// The identity file holds the test-1 seed and the key file the test-2 seed, so the two keys
// disagree.
TEST(PairingE2e, LegacySeedThatDiffersFromTheKeyFileFailsAndChangesNothing) {
  Device d;
  const fs::path identity = d.store() / "device_identity.json";
  const fs::path key = d.store() / "device_signing_key.json";
  const std::string identity_text =
      std::string(R"({"id":"dev-1","local_signing_key_private_hex":")") + kSeed1 + "\"}";
  const std::string key_text = std::string(R"({"private_key_hex":")") + kSeed2 + "\"}";
  write_file(identity, identity_text);
  write_file(key, key_text);
  const auto identity_stamp = mtime_of(identity);
  const auto key_stamp = mtime_of(key);
  ::usleep(20000);
  // The proof and the token tools both refuse with the same message.
  for (const char* tool : {"quorvalent_mesh_pairing_proof", "quorvalent_mesh_pairing_token"}) {
    EXPECT_EQ(d.call(tool, json::Object{{"challenge", kChallenge}}),
              error("local_signing_key_private_hex in device_identity.json differs from the key in "
                    "device_signing_key.json; both files were left unchanged"))
        << tool;
  }
  EXPECT_EQ(read_text(identity), identity_text);
  EXPECT_EQ(read_text(key), key_text);
  // Unchanged nanosecond modification times, together with unchanged text, show that neither file
  // was rewritten.
  EXPECT_EQ(mtime_of(identity).tv_nsec, identity_stamp.tv_nsec);
  EXPECT_EQ(mtime_of(key).tv_nsec, key_stamp.tv_nsec);
}

TEST(PairingE2e, TokenOfASmallOrderKeyFails) {
  Device b(device_b());
  const std::string identity_point = "01" + std::string(62, '0');
  // R = the identity point and S = 0 satisfy the cofactorless equation for
  // the identity key on every message.
  Value token = json::Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_pairing_token"},
      {"source_device_id", "mallory"},
      {"source_public_key_fingerprint", sha256_hex(identity_point)},
      {"challenge_hash", sha256_hex(kChallenge)},
      {"issued_at_unix_ms", 1},
      {"expires_at_unix_ms", 2},
      {"signature", identity_point + std::string(64, '0')},
  };
  // allow_expired is set because the token's times of 1 and 2 ms are long past; without it, the
  // expiry refusal could come before the key check.
  EXPECT_EQ(b.call("quorvalent_mesh_pairing_token_verify",
                   json::Object{{"token", token}, {"public_key", identity_point}, {"allow_expired", true}}),
            error("source public_key is not a valid Ed25519 verifying key"));
}

}  // namespace
}  // namespace qv
