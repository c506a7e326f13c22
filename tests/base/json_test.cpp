#include "base/json.h"

#include <gtest/gtest.h>

namespace qv::json {
namespace {

TEST(JsonParse, RoundTripsCompactText) {
  const std::string text = R"({"a":[1,-2,3.5,true,false,null],"b":{"c":"x\ny"}})";
  auto v = parse(text);
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(to_compact(*v), text);
}

TEST(JsonParse, ReportsPositionOfFault) {
  EXPECT_EQ(parse("{").error().to_string(), "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(parse("{}x").error().to_string(), "trailing characters at line 1 column 3");
  EXPECT_EQ(parse("01").error().to_string(), "invalid number at line 1 column 2");
  EXPECT_EQ(parse("").error().to_string(), "EOF while parsing a value at line 1 column 0");
}

TEST(JsonWrite, PrettyLayout) {
  Value v = Object{{"b", Array{1, Object{}}}, {"a", Array{}}};
  EXPECT_EQ(to_pretty(v), "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

}  // namespace
}  // namespace qv::json
