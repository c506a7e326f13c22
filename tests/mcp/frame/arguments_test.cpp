#include "mcp/frame/arguments.h"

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

// The readers look at the member `k` of these argument texts.
struct ReaderCase {
  const char* arguments;
  const char* string_result;    // required_string: the text, or the error
  const char* optional_result;  // optional_string: the text, or "<none>"
  const char* usize_result;     // required_usize: the number, or the error
};

TEST(ArgumentReaders, AcceptOnlyTheirOwnJsonType) {
  const char* kNoString = "missing string field: k";
  const char* kNoInteger = "missing integer field: k";
  const std::vector<ReaderCase> cases = {
      {R"({"k":"text"})", "text", "text", kNoInteger},
      {R"({"k":""})", "", "", kNoInteger},
      {R"({"k":" x "})", " x ", " x ", kNoInteger},
      {R"({"k":"5"})", "5", "5", kNoInteger},
      {R"({"k":5})", kNoString, "<none>", "5"},
      {R"({"k":0})", kNoString, "<none>", "0"},
      {R"({"k":18446744073709551615})", kNoString, "<none>", "18446744073709551615"},
      {R"({"k":18446744073709551616})", kNoString, "<none>", kNoInteger},
      {R"({"k":5.0})", kNoString, "<none>", kNoInteger},
      {R"({"k":5e0})", kNoString, "<none>", kNoInteger},
      {R"({"k":-1})", kNoString, "<none>", kNoInteger},
      {R"({"k":-0})", kNoString, "<none>", kNoInteger},
      {R"({"k":true})", kNoString, "<none>", kNoInteger},
      {R"({"k":null})", kNoString, "<none>", kNoInteger},
      {R"({"k":["x"]})", kNoString, "<none>", kNoInteger},
      {R"({"k":{"k":"x"}})", kNoString, "<none>", kNoInteger},
      {R"({"K":"x"})", kNoString, "<none>", kNoInteger},
      {R"({})", kNoString, "<none>", kNoInteger},
      {R"(null)", kNoString, "<none>", kNoInteger},
      {R"(["k","x"])", kNoString, "<none>", kNoInteger},
      {R"("k")", kNoString, "<none>", kNoInteger},
  };
  for (const ReaderCase& c : cases) {
    json::Value arguments = parse(c.arguments);
    auto text = required_string(arguments, "k");
    EXPECT_EQ(text.ok() ? std::string(*text) : text.error(), c.string_result) << c.arguments;
    auto optional = optional_string(arguments, "k");
    EXPECT_EQ(optional ? std::string(*optional) : "<none>", c.optional_result) << c.arguments;
    auto number = required_usize(arguments, "k");
    EXPECT_EQ(number.ok() ? std::to_string(*number) : number.error(), c.usize_result) << c.arguments;
    auto wide = required_u128(arguments, "k");
    EXPECT_EQ(wide.ok() ? u128_to_string(*wide) : wide.error(), c.usize_result) << c.arguments;
    auto maybe = optional_usize(arguments, "k");
    EXPECT_EQ(maybe ? std::to_string(*maybe) : kNoInteger, c.usize_result) << c.arguments;
  }
}

TEST(ArgumentReaders, RequiredStringIsAViewIntoTheArguments) {
  json::Value arguments = parse(R"({"name":"drawer"})");
  auto name = required_string(arguments, "name");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->data(), arguments.find("name")->as_string()->data());
}

TEST(ArgumentReaders, ErrorTextsNameTheKey) {
  json::Value numbers = parse(R"({"name":3})");
  EXPECT_EQ(required_string(json::Value(), "name").error(), "missing string field: name");
  EXPECT_EQ(required_string(numbers, "name").error(), "missing string field: name");
  EXPECT_EQ(required_usize(numbers, "limit").error(), "missing integer field: limit");
  EXPECT_EQ(required_u128(numbers, "since_unix_ms").error(), "missing integer field: since_unix_ms");
  EXPECT_EQ(*required_u128(parse(R"({"t":1700000000000})"), "t"), static_cast<u128>(1700000000000ULL));
}

TEST(ArgumentReaders, NullableStringKeepsItsThreeOutcomesApart) {
  using State = NullableString::State;
  struct Case {
    const char* arguments;
    State state;
    const char* text;
  };
  const std::vector<Case> cases = {
      {R"({})", State::Absent, ""},
      {R"(null)", State::Absent, ""},
      {R"({"title":null})", State::Null, ""},
      {R"({"title":""})", State::Text, ""},
      {R"({"title":"Plan"})", State::Text, "Plan"},
  };
  for (const Case& c : cases) {
    auto title = optional_nullable_string(parse(c.arguments), "title");
    ASSERT_TRUE(title.ok()) << c.arguments;
    EXPECT_EQ(title->state, c.state) << c.arguments;
    EXPECT_EQ(title->text, c.text) << c.arguments;
  }
  for (const char* wrong : {R"({"title":3})", R"({"title":false})", R"({"title":[]})", R"({"title":{}})"}) {
    auto title = optional_nullable_string(parse(wrong), "title");
    ASSERT_FALSE(title.ok()) << wrong;
    EXPECT_EQ(title.error(), "field title must be string or null") << wrong;
  }
}

}  // namespace
}  // namespace qv
