// End-to-end tests of the live extraction readiness document: the real
// quorvalent-mcp under an exact environment, answers checked for the state of
// each probe and for the absence of every configured name and path.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::TempDir;

// Every test sends this one request with no arguments, so answers differ only by the environment
// the session is started with.
constexpr const char* kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quorvalent_omni_modal_extraction_readiness"}})";

// Each test gets its own TempDir; answer() must run before probe() or text_of(), since both read
// the document_ it stores.
class ExtractionReadiness : public ::testing::Test {
 protected:
  // The home folder lies inside the test's temporary directory; tests copy this map and add the
  // variables they need.
  Environment env() const { return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}}; }

  // The whole answer line and the document it carries.
  std::string answer(const Environment& environment) {
    McpSession session(environment);
    line_ = session.request(kCall);
    auto parsed = json::parse(line_);
    EXPECT_TRUE(parsed.ok()) << line_;
    // find("result") is checked before the chained call, and nothing is looked up after a failed
    // parse; in either case structured stays null.
    const json::Value* structured =
        parsed.ok() && parsed->find("result") ? parsed->find("result")->find("structuredContent") : nullptr;
    EXPECT_NE(structured, nullptr) << line_;
    // With no structuredContent, document_ is reset to a default Value, so lookups never read an
    // earlier test's answer.
    document_ = structured ? *structured : json::Value();
    // The raw line is returned so tests can search the whole answer text for names and paths that
    // must not appear.
    return line_;
  }

  // modalities[row].<list>[index]
  const json::Value& probe(size_t row, const char* list, size_t index) const {
    // rows.at() and at(index) throw std::out_of_range on a bad row or index, which fails the test
    // with an exception instead of reading past the end.
    const json::Array& rows = *document_.find("modalities")->as_array();
    return (*rows.at(row).find(list)->as_array()).at(index);
  }
  std::string text_of(size_t row, const char* list, size_t index, const char* key) const {
    const json::Value* value = probe(row, list, index).find(key);
    // A missing or non-string member gives a marker such as "<state is not a string>" for key
    // "state", so EXPECT_EQ fails showing that marker.
    return value && value->is_string() ? *value->as_string() : "<" + std::string(key) + " is not a string>";
  }

  TempDir temp_;
  std::string line_;
  json::Value document_;
};

TEST_F(ExtractionReadiness, CleanEnvironmentLeavesEverySlotUnconfiguredButTheBuiltInParser) {
  // Only the home variable is set, so no adapter or native embedding slot has a configured value.
  std::string line = answer(env());
  EXPECT_EQ(text_of(1, "adapter_runtime_probes", 1, "reason"),
            "set QUORVALENT_LOCAL_OCR_ADAPTER to enable this local adapter slot");
  EXPECT_EQ(text_of(1, "adapter_runtime_probes", 0, "state"), "built-in");
  EXPECT_EQ(text_of(1, "adapter_runtime_probes", 2, "state"), "unconfigured");
  EXPECT_EQ(text_of(4, "native_embedding_runtime_probes", 0, "state"), "unconfigured");
  // The member must be present, since find is dereferenced, and equal a default-constructed Value.
  EXPECT_EQ(*probe(4, "native_embedding_runtime_probes", 0).find("acceleration_hint"), json::Value());
  // Each search includes the quote and colon, so it matches only a member name and not the same
  // word inside a text value.
  EXPECT_EQ(line.find(R"("provider":)"), std::string::npos);
  EXPECT_EQ(line.find(R"("resolved_path":)"), std::string::npos);
  EXPECT_EQ(line.find(R"("status":)"), std::string::npos);
  const json::Value& text_row = (*document_.find("modalities")->as_array())[0];
  // to_compact pins the exact serialization: "[]" means an empty array, not null and not a missing
  // member.
  EXPECT_EQ(json::to_compact(*text_row.find("adapter_runtime_probes")), "[]");
  EXPECT_EQ(json::to_compact(*text_row.find("native_embedding_runtime_probes")), "[]");
  EXPECT_EQ(json::to_compact(*text_row.find("extractor_slots")), R"(["native_text_utf8"])");
}

TEST_F(ExtractionReadiness, AnAdapterFoundOnPathIsAvailableAndNeitherItsNameNorFolderIsShown) {
  const fs::path first = temp_.path() / "bin-first";
  const fs::path second = temp_.path() / "bin-second";
  fs::create_directories(first);
  fs::create_directories(second);
  // Only the second PATH folder holds the adapter file, so finding it needs a search past the
  // first folder.
  std::ofstream(second / "qv-local-ocr-probe") << "not run\n";
  Environment environment = env();
  // Folders are joined with ':', the separator of POSIX PATH lists.
  environment["PATH"] = first.string() + ":" + second.string();
  environment["QUORVALENT_LOCAL_OCR_ADAPTER"] = "qv-local-ocr-probe";

  std::string line = answer(environment);
  // The image OCR probe and, with its own slot unset, the video frame OCR probe.
  for (auto [row, index] : {std::pair<size_t, size_t>{1, 1}, {3, 1}}) {
    SCOPED_TRACE(row);
    EXPECT_EQ(text_of(row, "adapter_runtime_probes", index, "state"), "available");
    EXPECT_EQ(text_of(row, "adapter_runtime_probes", index, "reason"), "configured local adapter was found");
    EXPECT_EQ(*probe(row, "adapter_runtime_probes", index).find("provider_value_returned"), json::Value(false));
  }
  // The configured file name, the full folder path and the folder's last component are all
  // searched for separately, since the answer could carry any one of them alone.
  EXPECT_EQ(line.find("qv-local-ocr-probe"), std::string::npos);
  EXPECT_EQ(line.find(second.string()), std::string::npos);
  EXPECT_EQ(line.find("bin-second"), std::string::npos);
}

TEST_F(ExtractionReadiness, AMissingSpeechAdapterIsReportedWithoutItsPath) {
  Environment environment = env();
  // An absolute path that does not exist, so the lookup has nothing to find whatever PATH holds.
  environment["QUORVALENT_STT_ADAPTER"] = "/nonexistent/stt";
  std::string line = answer(environment);
  // The audio transcription probe and the video transcription probe.
  for (size_t row : {2u, 3u}) {
    SCOPED_TRACE(row);
    EXPECT_EQ(text_of(row, "adapter_runtime_probes", 0, "state"), "missing");
    EXPECT_EQ(text_of(row, "adapter_runtime_probes", 0, "reason"), "configured local adapter was not found");
    EXPECT_EQ(*probe(row, "adapter_runtime_probes", 0).find("configured"), json::Value(true));
    EXPECT_EQ(*probe(row, "adapter_runtime_probes", 0).find("available"), json::Value(false));
  }
  // Only "nonexistent" is searched for, so the check fails if any part of the configured path
  // leaks.
  EXPECT_EQ(line.find("nonexistent"), std::string::npos);
}

}  // namespace
}  // namespace qv
