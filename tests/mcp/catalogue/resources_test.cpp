// The resource catalogue and resources/read, in process.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "mcp/catalogue/resources.h"
#include "tests/mcp/mcp_process.h"

namespace qv {
namespace {

// Parses a served text. A failure is recorded non-fatally together with the text, and a default
// value is returned instead.
json::Value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed.value()) : json::Value();
}

// Counts newline characters plus one, so a text without a trailing newline still counts its last
// line. For example, "a\nb" gives 2, and an empty string gives 1.
size_t count_lines(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

// store_dir names a "store" path under the test's TempDir. No test here creates or fills it before
// reading.
class Resources : public ::testing::Test {
 protected:
  std::filesystem::path store_dir() const { return temp_.path() / "store"; }
  testing::TempDir temp_;
};

TEST(ResourceCatalogue, ListsTheFortyFiveUrisWithTheFirstDescriptorWhole) {
  auto uris = resource_uris();
  // This is an ASSERT rather than an EXPECT because the indexing at 40 and 44 below would read
  // past the end of a shorter list.
  ASSERT_EQ(uris.size(), 45u);
  // The compact form prints members in sorted key order, so this string pins both the values of
  // the first descriptor and their order.
  EXPECT_EQ(json::to_compact(resource_descriptor(uris[0])),
            R"({"annotations":{"audience":["assistant","user"],"priority":1.0},)"
            R"("description":"Local-first, low-token Quorvalent memory contract for MCP clients.",)"
            R"("mimeType":"text/markdown","name":"agent-memory-contract","title":"Agent Memory Contract",)"
            R"("uri":"quorvalent://agent-memory/contract"})");
  // Index 40 is row 41, whose priority the next test expects to print as "0.9".
  EXPECT_EQ(uris[40], "quorvalent://mesh/status");
  EXPECT_EQ(uris[44], "quorvalent://omni-modal/extraction-readiness");
}

TEST(ResourceCatalogue, PrioritiesPrintAsShortestFloatingPointNumbers) {
  struct Case {
    size_t row;  // 1-based, as in the table
    const char* printed;
  };
  // Rows are 1-based, as in the table, and are converted with row - 1 below. Each printed form is
  // the shortest one that reads back to the same double, except 1.0, which keeps its ".0".
  const Case cases[] = {{1, "1.0"}, {20, "0.868475"}, {9, "0.89435"}, {41, "0.9"}, {43, "0.8"}, {15, "0.86905"}};
  auto uris = resource_uris();
  for (const Case& c : cases) {
    std::string compact = json::to_compact(resource_descriptor(uris[c.row - 1]));
    // The closing "}" in the pattern requires priority to be the last member of annotations. It
    // also rules out further digits, so "0.9" cannot match merely as the prefix of a longer
    // number.
    EXPECT_NE(compact.find(std::string(R"("priority":)") + c.printed + "}"), std::string::npos)
        << "row " << c.row << ": " << compact;
  }
}

TEST(ResourceCatalogue, EveryDescriptorHasTheSixMembersAndADistinctPriority) {
  // Rows 1, 5 and 43 (1-based) are the markdown resources. Every other row must be served as JSON.
  const std::set<size_t> markdown_rows = {1, 5, 43};
  const std::set<std::string> areas = {"agent-memory", "benchmarks", "production", "mesh", "omni-modal"};
  std::set<double> priorities;
  std::set<std::string_view> seen;
  auto uris = resource_uris();
  for (size_t i = 0; i < uris.size(); ++i) {
    std::string_view uri = uris[i];
    SCOPED_TRACE(std::string(uri));
    // The insert fails on a repeated URI, so each URI may appear only once in the catalogue.
    EXPECT_TRUE(seen.insert(uri).second);
    ASSERT_TRUE(uri.starts_with("quorvalent://"));
    std::string_view rest = uri.substr(13);
    EXPECT_EQ(areas.count(std::string(rest.substr(0, rest.find('/')))), 1u);

    json::Value descriptor = resource_descriptor(uri);
    ASSERT_TRUE(descriptor.is_object());
    // Exactly six members: uri, name, title, description, mimeType and annotations.
    EXPECT_EQ(descriptor.as_object()->size(), 6u);
    EXPECT_EQ(*descriptor.find("uri")->as_string(), uri);
    for (const char* key : {"name", "title", "description"}) {
      ASSERT_NE(descriptor.find(key), nullptr) << key;
      EXPECT_TRUE(descriptor.find(key)->is_string()) << key;
    }
    // i is 0-based while markdown_rows holds 1-based rows, hence i + 1.
    bool markdown = markdown_rows.count(i + 1) == 1;
    EXPECT_EQ(*descriptor.find("mimeType")->as_string(), markdown ? "text/markdown" : "application/json");
    const json::Value& annotations = *descriptor.find("annotations");
    EXPECT_EQ(annotations.as_object()->size(), 2u);
    EXPECT_EQ(*annotations.find("audience"),
              markdown ? json::Value(json::Array{"assistant", "user"}) : json::Value(json::Array{"assistant"}));
    const json::Value& priority = *annotations.find("priority");
    // is_double guards against 1.0 being held as an integer. The set insert below then fails if
    // any two resources share a priority.
    ASSERT_TRUE(priority.is_double());
    EXPECT_GE(*priority.as_f64(), 0.8);
    EXPECT_LE(*priority.as_f64(), 1.0);
    EXPECT_TRUE(priorities.insert(*priority.as_f64()).second);
  }
  // Lookup is by exact string, so a trailing slash yields a null descriptor rather than the
  // mesh/status one.
  EXPECT_TRUE(resource_descriptor("quorvalent://mesh/status/").is_null());
}

TEST_F(Resources, ReadsTheMarkdownTextsAtTheirSizes) {
  struct Case {
    const char* uri;
    size_t bytes;
    size_t lines;
    const char* starts_with;
    const char* ends_with;
  };
  const Case cases[] = {
      {"quorvalent://agent-memory/contract", 1119, 10, "# Quorvalent Agent Memory Contract\n\n- ",
       "without changing retrieval."},
      {"quorvalent://benchmarks/private-scorecard", 2602, 18, "# Quorvalent Private Scorecard Contract\n\n- ",
       "do not summarize it into benchmark artifacts."},
      {"quorvalent://omni-modal/contract", 1591, 12, "# Quorvalent Omni-Modal Memory Contract\n\n- ",
       "from metadata-only contract fields."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // Params are passed as a JSON object, the same shape a client sends in resources/read.
    auto read = resource_read_payload(store_dir(), json::Object{{"uri", c.uri}});
    ASSERT_TRUE(read.ok()) << read.error();
    const json::Value& result = *read;
    // The result holds only "contents": one item with exactly uri, mimeType and text.
    ASSERT_EQ(result.as_object()->size(), 1u);
    const json::Array& contents = *result.find("contents")->as_array();
    ASSERT_EQ(contents.size(), 1u);
    ASSERT_EQ(contents[0].as_object()->size(), 3u);
    EXPECT_EQ(*contents[0].find("uri")->as_string(), c.uri);
    EXPECT_EQ(*contents[0].find("mimeType")->as_string(), "text/markdown");
    const std::string& text = *contents[0].find("text")->as_string();
    EXPECT_EQ(text.size(), c.bytes);
    // Sizes and line counts are taken on the unescaped text, after the JSON layer.
    EXPECT_EQ(count_lines(text), c.lines);
    EXPECT_TRUE(text.starts_with(c.starts_with)) << text.substr(0, 60);
    EXPECT_TRUE(text.ends_with(c.ends_with)) << text.substr(text.size() - 60);
  }
}

TEST_F(Resources, ReadErrorsNameTheMissingFieldOrTheUriAsReceived) {
  struct Case {
    const char* what;
    json::Value params;
    std::string error;
  };
  // Anything other than an object with a string uri member gives the missing-field error. A string
  // uri is matched exactly as received, with no trimming, case folding or percent-decoding. It is
  // echoed as received in the not-found message, even when it is empty.
  const Case cases[] = {
      {"no params", json::Value(), "missing string field: uri"},
      {"params an array", json::Array{"quorvalent://mesh/status"}, "missing string field: uri"},
      {"no uri member", json::Object{{"url", "quorvalent://mesh/status"}}, "missing string field: uri"},
      {"numeric uri", json::Object{{"uri", 41}}, "missing string field: uri"},
      {"null uri", json::Object{{"uri", nullptr}}, "missing string field: uri"},
      {"trailing slash", json::Object{{"uri", "quorvalent://mesh/status/"}},
       "resource not found: quorvalent://mesh/status/"},
      {"trailing blank", json::Object{{"uri", "quorvalent://agent-memory/contract "}},
       "resource not found: quorvalent://agent-memory/contract "},
      {"capitals", json::Object{{"uri", "Quorvalent://Agent-Memory/Contract"}},
       "resource not found: Quorvalent://Agent-Memory/Contract"},
      {"percent-encoded", json::Object{{"uri", "quorvalent://agent%2Dmemory/contract"}},
       "resource not found: quorvalent://agent%2Dmemory/contract"},
      {"empty", json::Object{{"uri", ""}}, "resource not found: "},
  };
  for (const Case& c : cases) {
    auto read = resource_read_payload(store_dir(), c.params);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
  }
}

// Every JSON document is served pretty-printed; no table URI is ever
// "not found".
TEST_F(Resources, EveryJsonResourceIsServedPretty) {
  // Only descriptors whose mimeType is application/json are read here. The three markdown ones are
  // covered by the size test above.
  for (std::string_view uri : resource_uris()) {
    json::Value descriptor = resource_descriptor(uri);
    if (*descriptor.find("mimeType")->as_string() != "application/json") continue;
    SCOPED_TRACE(std::string(uri));
    auto read = resource_read_payload(store_dir(), json::Object{{"uri", uri}});
    ASSERT_TRUE(read.ok()) << read.error();
    const json::Value& item = (*read->find("contents")->as_array())[0];
    EXPECT_EQ(*item.find("mimeType")->as_string(), "application/json");
    const std::string& text = *item.find("text")->as_string();
    // The served text has no trailing newline.
    EXPECT_FALSE(text.ends_with('\n'));
    // Parsing the text and pretty-printing it again must reproduce it byte for byte, so the served
    // text is exactly json::to_pretty output.
    EXPECT_EQ(text, json::to_pretty(parse(text)));
  }
}

TEST_F(Resources, ExtraParamsChangeNothingAndReadsRepeatByteForByte) {
  // Params other than uri, here cursor and _meta, must not change the answer. A later plain read
  // must equal the first in compact form, so repeated reads give the same bytes.
  auto plain = resource_read_payload(store_dir(), json::Object{{"uri", "quorvalent://omni-modal/contract"}});
  auto extra = resource_read_payload(
      store_dir(), json::Object{{"uri", "quorvalent://omni-modal/contract"}, {"cursor", "x"}, {"_meta", json::Object{}}});
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(json::to_compact(*plain), json::to_compact(*extra));
  auto again = resource_read_payload(store_dir(), json::Object{{"uri", "quorvalent://omni-modal/contract"}});
  EXPECT_EQ(json::to_compact(*plain), json::to_compact(*again));
}

TEST(ResourceText, HoldsOneItemWithItsThreeMembersInByteOrder) {
  // Members sort as mimeType, text, uri, and the newline inside the text is escaped as \n.
  EXPECT_EQ(json::to_compact(resource_text("quorvalent://x/y", "text/markdown", "a\nb")),
            R"({"contents":[{"mimeType":"text/markdown","text":"a\nb","uri":"quorvalent://x/y"}]})");
}

}  // namespace
}  // namespace qv
