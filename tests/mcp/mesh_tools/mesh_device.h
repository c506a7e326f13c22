#pragma once
// One mesh device for end-to-end tests: a temporary home with a real
// quorvalent-mcp server running on it, and the RFC 8032 test-1 and test-2
// keys that the two-device tests give their devices.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv::testing {

// RFC 8032 test 1 and test 2.
inline constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr const char* kFingerprint1 = "4ebbe859de728e527bf2c053d3d7dabc7745b6c0c95cdf9dd7952317c3000b1f";
inline constexpr const char* kSeed2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
inline constexpr const char* kPublic2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// The device variables of a device with this id and private key.
inline Environment device_environment(const std::string& id, const std::string& seed) {
  return {{"QUORVALENT_DEVICE_ID", id}, {"QUORVALENT_DEVICE_PRIVATE_KEY", seed}};
}

// The tools/call line of `tool` with `arguments`.
inline std::string tool_call_line(const std::string& tool, const json::Value& arguments) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
         json::to_compact(arguments) + "}}";
}

class MeshDevice {
 public:
  // Starts the server with `env` and QUORVALENT_HOME set to the device's home.
  explicit MeshDevice(Environment env = {}) : env_(std::move(env)) {
    env_["QUORVALENT_HOME"] = home().string();
    start();
  }
  MeshDevice(const std::string& id, const std::string& seed) : MeshDevice(device_environment(id, seed)) {}

  std::filesystem::path home() const { return temp_.path() / "home"; }
  std::filesystem::path store() const { return home() / "store"; }

  void start() { session_ = std::make_unique<McpSession>(env_); }
  // Ends the server (expecting a clean exit) and starts another on the home.
  void restart() {
    auto end = session_->finish();
    EXPECT_EQ(end.exit_code, 0) << end.stderr_text;
    start();
  }

  // The structured result, or {"error": message}; the code of an error
  // answer is kept in last_error_code().
  json::Value call(const std::string& tool, const json::Value& arguments) {
    last_error_code_.reset();
    const std::string line = session_->request(tool_call_line(tool, arguments));
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.ok()) << line;
    if (!parsed.ok()) return json::Value();
    if (const json::Value* error = parsed->find("error")) {
      last_error_code_ = error->find("code") != nullptr ? error->find("code")->as_i64() : std::nullopt;
      return json::Object{{"error", *error->find("message")}};
    }
    return *parsed->find("result")->find("structuredContent");
  }
  std::optional<std::int64_t> last_error_code() const { return last_error_code_; }

  // A store file parsed, or null when it is missing or not JSON.
  json::Value file(const char* name) const {
    auto parsed = json::parse(read_text(store() / name));
    return parsed.ok() ? *parsed : json::Value();
  }

 private:
  TempDir temp_;
  Environment env_;
  std::unique_ptr<McpSession> session_;
  std::optional<std::int64_t> last_error_code_;
};

}  // namespace qv::testing
