#include "mcp/frame/scope_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

json::Value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed.value()) : json::Value();
}

json::Object filter(std::string_view text) {
  json::Value value = parse(text);
  return value.is_object() ? *value.as_object() : json::Object{};
}

TEST(ScopeFromArguments, CopiesStringFieldsVerbatimAndDropsOtherTypes) {
  Scope scope = scope_from_arguments(parse(
      R"({"tenant_id":42,"user_id":"","agent_id":" a ","wing":null,"room":"r","workspace_id":["w"],"group_ids":["g"]})"));
  EXPECT_EQ(scope.tenant_id, std::nullopt);
  EXPECT_EQ(scope.user_id, std::optional<std::string>(""));
  EXPECT_EQ(scope.agent_id, std::optional<std::string>(" a "));
  EXPECT_EQ(scope.wing, std::nullopt);
  EXPECT_EQ(scope.room, std::optional<std::string>("r"));
  EXPECT_EQ(scope.workspace_id, std::nullopt);
  EXPECT_EQ(scope.group_ids, std::vector<std::string>{"g"});
  EXPECT_EQ(operation_scope(parse(R"({"tenant_id":"t","group_ids":["b","a"]})")),
            scope_from_arguments(parse(R"({"tenant_id":"t","group_ids":["a","b"]})")));
}

TEST(ScopeFromArguments, NonObjectArgumentsGiveTheEmptyScope) {
  for (const char* arguments : {"null", R"(["tenant_id","t"])", R"("tenant_id")", "7"}) {
    EXPECT_EQ(scope_from_arguments(parse(arguments)), Scope{}) << arguments;
  }
}

TEST(StringArray, TrimsSortsAndRemovesRepeats) {
  struct Case {
    const char* value;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {R"({"group_ids":["b","a"," b ","","   ",3]})", {"a", "b"}},
      {R"({"group_ids":"a"})", {}},
      {R"({"group_ids":null})", {}},
      {R"({})", {}},
      {R"({"group_ids":["ab","a","\u3000a\u3000","b\t"]})", {"a", "ab", "b"}},
      // Byte order: upper case before lower case, a prefix first, UTF-8 last.
      {R"({"group_ids":["é","z","Z","zz"]})", {"Z", "z", "zz", "é"}},
  };
  for (const Case& c : cases) EXPECT_EQ(string_array(parse(c.value)), c.texts) << c.value;
}

TEST(GovernanceRoot, IsTheStoreDirectory) {
  EXPECT_EQ(governance_root("/home/ana/.quorvalent/store"), std::filesystem::path("/home/ana/.quorvalent/store"));
}

TEST(MetadataFilter, ComparesTypedJsonValues) {
  struct Case {
    const char* what;
    const char* metadata;
    const char* filter;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"empty filter matches text that is not JSON", "not json", "{}", true},
      {"empty filter matches an array", "[1]", "{}", true},
      {"filter never matches text that is not JSON", "not json", R"({"a":1})", false},
      {"filter never matches an array", R"([{"a":1}])", R"({"a":1})", false},
      {"integer matches integer", R"({"a":1})", R"({"a":1})", true},
      {"integer never matches float", R"({"a":1.0})", R"({"a":1})", false},
      {"float never matches integer", R"({"a":1})", R"({"a":1.0})", false},
      {"floats compare as numbers", R"({"a":1.0})", R"({"a":1e0})", true},
      {"negative integers", R"({"a":-3})", R"({"a":-3})", true},
      {"huge integer reads as float", R"({"a":18446744073709551616})", R"({"a":18446744073709551616.0})", true},
      {"string never matches number", R"({"a":"5"})", R"({"a":5})", false},
      {"null matches null", R"({"a":null})", R"({"a":null})", true},
      {"null never matches false", R"({"a":false})", R"({"a":null})", false},
      {"missing key never matches null", R"({})", R"({"a":null})", false},
      {"keys are case-sensitive", R"({"A":1})", R"({"a":1})", false},
      {"booleans", R"({"a":true})", R"({"a":true})", true},
      {"array order matters", R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {"arrays in order", R"({"a":[1,"x",[null]]})", R"({"a":[1,"x",[null]]})", true},
      {"objects compare whole", R"({"a":{"x":1,"y":2}})", R"({"a":{"x":1}})", false},
      {"objects with the same members", R"({"a":{"y":2,"x":1}})", R"({"a":{"x":1,"y":2}})", true},
      {"extra metadata members play no part", R"({"a":1,"b":2})", R"({"a":1})", true},
      {"every member must match", R"({"a":1,"b":2})", R"({"a":1,"b":3})", false},
      {"nested integer never matches float", R"({"a":{"n":[2]}})", R"({"a":{"n":[2.0]}})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_metadata_matches_filter(c.metadata, filter(c.filter)), c.matches) << c.what;
  }
}

TEST(UpdateMetadata, PrefersValidMetadataJsonTextAsGiven) {
  struct Case {
    const char* arguments;
    const char* outcome;  // the text, "<absent>", or the error
  };
  const std::vector<Case> cases = {
      {R"({"metadata_json":"  {\"b\": 1, \"a\": 2}  "})", R"(  {"b": 1, "a": 2}  )"},
      {R"({"metadata_json":"[1, 2]","metadata":{"x":1}})", "[1, 2]"},
      {R"({"metadata_json":"\"s\""})", R"("s")"},
      {R"({"metadata_json":""})", "metadata_json must be valid JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"metadata_json":"{\"a\":"})", "metadata_json must be valid JSON: EOF while parsing a value at line 1 column 5"},
      {R"({"metadata_json":5,"metadata":{"z":1,"a":[true]}})", R"({"a":[true],"z":1})"},
      {R"({"metadata":null})", "null"},
      {R"({"metadata":"x"})", R"("x")"},
      {R"({})", "<absent>"},
      {R"({"metadata_json":null})", "<absent>"},
      {R"(null)", "<absent>"},
  };
  for (const Case& c : cases) {
    auto outcome = update_metadata_json_for_scope(parse(c.arguments));
    std::string shown = !outcome.ok() ? outcome.error() : outcome->value_or("<absent>");
    EXPECT_EQ(shown, c.outcome) << c.arguments;
  }
}


TEST(AssetDescriptors, ReadsCheckedDescriptorsAsGiven) {
  struct Case {
    const char* what;
    const char* arguments;
    const char* outcome;  // the uris read, "<absent>", or the error
  };
  const char* kPrefix = "assets must be an array of memory asset descriptors: ";
  const std::vector<Case> cases = {
      {"no assets key", R"({"metadata":{}})", "<absent>"},
      {"empty array", R"({"assets":[]})", ""},
      {"kept untrimmed", R"({"assets":[{"uri":" file:///a ","modality":"image","metadata_json":"  "}]})", " file:///a ;"},
      {"null is not an array", R"({"assets":null})", "invalid type: null, expected a sequence"},
      {"object is not an array", R"({"assets":{"uri":"u","modality":"text"}})", "invalid type: map, expected a sequence"},
      {"missing modality", R"({"assets":[{"uri":"u"}]})", "missing field `modality`"},
      {"unknown modality", R"({"assets":[{"uri":"u","modality":"pdf"}]})",
       "unknown variant `pdf`, expected one of `text`, `document`, `audio`, `image`, `video`, `binary`, `tool`, "
       "`sensor`, `multimodal`"},
      {"blank uri after a valid one", R"({"assets":[{"uri":"a","modality":"text"},{"uri":" \t","modality":"text"}]})",
       "asset uri must not be empty"},
      {"reader faults come before checks", R"({"assets":[{"uri":"","modality":"text"},{"uri":"b"}]})",
       "missing field `modality`"},
      {"metadata that is not JSON", R"({"assets":[{"uri":"a","modality":"text","metadata_json":"{x"}]})",
       "asset metadata_json must be valid JSON: key must be a string at line 1 column 2"},
      {"metadata JSON with blanks", R"({"assets":[{"uri":"a","modality":"text","metadata_json":" [1] "}]})", "a;"},
  };
  for (const Case& c : cases) {
    auto assets = optional_asset_descriptors(parse(c.arguments));
    std::string shown;
    if (!assets.ok()) {
      shown = assets.error();
      ASSERT_TRUE(shown.starts_with(kPrefix) || shown.starts_with("asset ")) << c.what << ": " << shown;
      if (shown.starts_with(kPrefix)) shown = shown.substr(std::string_view(kPrefix).size());
    } else if (!*assets) {
      shown = "<absent>";
    } else {
      for (const MemoryAssetDescriptor& asset : **assets) shown += asset.uri + ";";
    }
    EXPECT_EQ(shown, c.outcome) << c.what;
  }
}

TEST(AssetDescriptors, KeepsEveryFieldAsRead) {
  auto assets = optional_asset_descriptors(parse(
      R"({"assets":[{"uri":"file:///a.png","modality":"image","media_type":"image/png","bytes":12,"metadata_json":" {\"k\": 1} "}]})"));
  ASSERT_TRUE(assets.ok() && *assets && (*assets)->size() == 1);
  const MemoryAssetDescriptor& asset = (**assets)[0];
  EXPECT_EQ(asset.modality, MemoryAssetModality::Image);
  EXPECT_EQ(asset.media_type, std::optional<std::string>("image/png"));
  EXPECT_EQ(asset.bytes, std::optional<uint64_t>(12));
  EXPECT_EQ(asset.extraction_status, MemoryAssetExtractionStatus::PendingLocalExtractor);
  EXPECT_EQ(asset.metadata_json, R"( {"k": 1} )");
}

}  // namespace
}  // namespace qv
