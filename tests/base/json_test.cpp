/*
 * Exercises the JSON value library end to end: `parse` turns text into a `Value` or an `Error`
 * that carries a line and a column, and `to_compact`, `to_pretty`, `to_canonical_compact` and
 * `format_f64`/`format_f32` turn values back into text. Most tests round-trip text through both
 * directions, so they check reader and writer together. Values are built in two ways, by parsing
 * and in code through `Array`, `Object`, constructors and `operator[]`. Equality compares the kind
 * as well as the content. Object keys always come out sorted by unsigned byte, whatever order they
 * were given in.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace qv::json {
namespace {

// The compact text is reproduced exactly because its keys are already in byte order and every
// number is in the form the writer prints. The pretty text differs only in layout, so reading it
// back must give an equal value.
TEST(JsonParse, RoundTripsCompactText) {
  const std::string text = R"({"a":[1,-2,3.5,true,false,null],"b":{"c":"x\ny"},"e":{}})";
  auto v = parse(text);
  // gtest evaluates the streamed message only when the assertion fails, so `error()` is called
  // only on a value that holds an error.
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(to_compact(*v), text);
  auto again = parse(to_pretty(*v));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *v);
}

TEST(JsonParse, AcceptsWhiteSpaceAroundTokens) {
  // Space, tab, CR and LF are all accepted before the first token, between tokens and after the
  // last one.
  auto v = parse(" \t\r\n{ \"a\" : [ 1 , 2 ] }\n ");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(to_compact(*v), R"({"a":[1,2]})");
}

// Pairs an input with the complete message, including the "at line L column C" suffix.
struct FaultCase {
  const char* name;
  std::string text;
  const char* message;  // with its position
};

// Every message of the reader, each at the byte where it is found.
const FaultCase kFaults[] = {
    {"eof_in_list", "[1", "EOF while parsing a list at line 1 column 2"},
    {"eof_in_object", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
    {"eof_in_object_after_brace", "{", "EOF while parsing an object at line 1 column 1"},
    {"eof_in_string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
    {"eof_after_colon", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
    {"eof_in_empty_text", "", "EOF while parsing a value at line 1 column 0"},
    {"eof_after_comma", "[1,", "EOF while parsing a value at line 1 column 3"},
    {"eof_in_word", "nul", "EOF while parsing a value at line 1 column 3"},
    {"eof_after_minus", "-", "EOF while parsing a value at line 1 column 1"},
    {"missing_colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
    {"missing_list_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"missing_object_comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
    {"bad_word", "[nulL]", "expected ident at line 1 column 5"},
    {"bad_word_true", "tru", "EOF while parsing a value at line 1 column 3"},
    {"not_a_value", "[x]", "expected value at line 1 column 2"},
    {"comma_first_in_list", "[,1]", "expected value at line 1 column 2"},
    {"invalid_escape", R"("a\x")", "invalid escape at line 1 column 4"},
    {"invalid_hex_digit", R"("\u12x4")", "unexpected end of hex escape at line 1 column 6"},
    {"leading_zero", "[01]", "invalid number at line 1 column 3"},
    {"minus_without_digit", "-x", "invalid number at line 1 column 2"},
    {"fraction_without_digit", "1.x", "invalid number at line 1 column 3"},
    {"exponent_without_digit", "1e+x", "invalid number at line 1 column 4"},
    {"fraction_at_end", "1.", "EOF while parsing a value at line 1 column 2"},
    {"number_overflows_double", "[1e400]", "number out of range at line 1 column 6"},
    {"long_integer_overflows_double", std::string(400, '9'),
     "number out of range at line 1 column 400"},
    {"exponent_overflows_32_bits", "1e99999999999", "number out of range at line 1 column 12"},
    {"invalid_utf8", "\"a\xff\"", "invalid unicode code point at line 1 column 4"},
    {"control_character", "\"a\x01\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"key_not_a_string", "{1:2}", "key must be a string at line 1 column 2"},
    {"comma_first_in_object", "{,}", "key must be a string at line 1 column 2"},
    {"lone_trailing_surrogate", R"("\udc00")", "invalid unicode code point at line 1 column 7"},
    {"leading_surrogate_then_other_escape", R"("\ud800\u0041")",
     "lone leading surrogate in hex escape at line 1 column 13"},
    {"trailing_comma_in_list", "[1,]", "trailing comma at line 1 column 4"},
    {"trailing_comma_in_object", R"({"a":1,})", "trailing comma at line 1 column 8"},
    {"trailing_characters", "{}x", "trailing characters at line 1 column 3"},
    {"trailing_value", "1 2", "trailing characters at line 1 column 3"},
    {"leading_surrogate_alone", R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
    {"leading_surrogate_then_simple_escape", R"("\ud800\n")",
     "lone leading surrogate in hex escape at line 1 column 9"},
    {"short_hex_escape_at_end", R"("\u12)", "unexpected end of hex escape at line 1 column 5"},
    {"short_hex_escape_then_quote", R"(["\u1"])", "unexpected end of hex escape at line 1 column 7"},
    {"short_hex_escape_before_more_text", R"({"a":["\u1"]})", "unexpected end of hex escape at line 1 column 11"},
    {"short_low_surrogate", R"("\ud800\udc")", "unexpected end of hex escape at line 1 column 12"},
    {"recursion_limit", std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
    {"later_line", "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
    {"eof_on_empty_last_line", "[1,\n", "EOF while parsing a value at line 2 column 0"},
    {"eof_counts_bytes_of_last_line", "[\n  1", "EOF while parsing a list at line 2 column 3"},
};

TEST(JsonParse, ReportsEachFaultWithItsPosition) {
  for (const FaultCase& c : kFaults) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().to_string(), c.message) << c.name;
  }
}

// 127 is the deepest accepted nesting. The table's 128 brackets fail at column 128, the byte that
// opens the 128th level.
TEST(JsonParse, NestingOf127LevelsParses) {
  const std::string text = std::string(127, '[') + std::string(127, ']');
  auto v = parse(text);
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(to_compact(*v), text);
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 127; ++i) s += "{\"a\":";
    s += "1";
    for (int i = 0; i < 127; ++i) s += "}";
    return s;
  }();
  EXPECT_TRUE(parse(objects).ok());
  // Wrapping the 127 objects in one more reaches 128 levels, which must be refused exactly as
  // arrays are.
  EXPECT_FALSE(parse("{\"a\":" + objects + "}").ok());
}

// `nesting_depth` counts only array and object levels, so a scalar is 0, even a string whose
// characters are brackets.
TEST(JsonValue, NestingDepthCountsArraysAndObjects) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  // Tracing `[[1],{"a":[[]]},3]`: outer list 1, the object 2, its list 3, the innermost empty list
  // 4. The deepest branch decides the result.
  const Case cases[] = {
      {"5", 0},
      {R"("[[")", 0},
      {"[]", 1},
      {"{}", 1},
      {R"({"a":1,"b":[2]})", 2},
      {R"([[1],{"a":[[]]},3])", 4},
      {std::string(127, '[') + std::string(127, ']'), kMaxNesting},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(nesting_depth(*v), c.depth) << c.text;
  }
  // Deeper than any reader reads: a value built in code.
  Value deep = 1;
  // Each pass wraps the previous value in a new one-element array. Moving avoids copying the
  // growing tree, although `deep` is both the source and the target.
  for (int i = 0; i < 200; ++i) deep = Array{std::move(deep)};
  // A value built in code may exceed the reader's limit, and its depth is still reported in full.
  EXPECT_EQ(nesting_depth(deep), 200u);
}

// Plain integers become `UInt` when they fit in unsigned 64 bits and `NegInt` when they are
// negative and fit in int64. Anything beyond, anything with a fraction or exponent, and "-0"
// become `Double`. This way "-0" keeps its sign.
TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // 18446744073709551616 is one past the unsigned 64-bit maximum and -9223372036854775809 is one
  // below INT64_MIN, so each falls over to `Double`.
  const Case cases[] = {
      {"0", Kind::UInt},
      {"18446744073709551615", Kind::UInt},
      {"18446744073709551616", Kind::Double},
      {"-1", Kind::NegInt},
      {"-9223372036854775808", Kind::NegInt},
      {"-9223372036854775809", Kind::Double},
      {"-0", Kind::Double},
      {"5.0", Kind::Double},
      {"5e0", Kind::Double},
      {"5E+2", Kind::Double},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(*parse("18446744073709551615")->as_u64(), 18446744073709551615ULL);
  EXPECT_EQ(*parse("18446744073709551616")->as_f64(), 18446744073709551616.0);
  EXPECT_EQ(*parse("-9223372036854775808")->as_i64(), INT64_MIN);
  const double minus_zero = *parse("-0")->as_f64();
  // Equal to zero yet carrying the sign bit, which proves "-0" was not read as an integer.
  EXPECT_TRUE(minus_zero == 0.0 && std::signbit(minus_zero));
}

// Integer and double values never compare equal, even at the same number. Two doubles compare by
// value, whatever text they came from, and a value built in code matches a parsed one of the same
// kind.
TEST(JsonParse, IntegerNeverEqualsDouble) {
  EXPECT_NE(*parse("1"), *parse("1.0"));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(*parse("1.0"), *parse("1e0"));
  EXPECT_EQ(*parse("-5"), Value(-5));
}

// The reader must round to the nearest double. 9007199254740993 lies exactly halfway between two
// doubles and rounds to the even one, 9007199254740992. The other cases sit just below the
// smallest normal double, at the largest finite double, and at a 30-digit integer too long for any
// integer kind.
TEST(JsonParse, FloatsAreCorrectlyRounded) {
  EXPECT_EQ(*parse("0.1")->as_f64(), 0.1);
  EXPECT_EQ(*parse("9007199254740993.0")->as_f64(), 9007199254740992.0);
  EXPECT_EQ(*parse("2.2250738585072011e-308")->as_f64(), 2.2250738585072011e-308);
  EXPECT_EQ(*parse("1.7976931348623157e308")->as_f64(), 1.7976931348623157e308);
  EXPECT_EQ(*parse("123456789012345678901234567890")->as_f64(), 1.2345678901234568e29);
}

TEST(JsonParse, TinyOrHugelyNegativeExponentsReadAsZero) {
  // Underflow is not an error and gives a zero double, unlike "1e99999999999" in the table. A zero
  // mantissa gives zero whatever the exponent.
  for (const char* text : {"1e-400", "0.0000000001e-99999999999", "-1e-400", "0e99999999999"}) {
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << text;
    ASSERT_TRUE(v->is_double()) << text;
    EXPECT_EQ(*v->as_f64(), 0.0) << text;
    // The sign bit must be set exactly when the text starts with '-'.
    EXPECT_EQ(std::signbit(*v->as_f64()), text[0] == '-') << text;
  }
}

TEST(JsonParse, RepeatedKeyKeepsLastValue) {
  // For a repeated key the later value wins, and output keys are sorted, so "b" holds 3 and comes
  // after "a".
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_compact(*v), R"({"a":2,"b":3})");
}

TEST(JsonParse, DecodesEscapes) {
  auto v = parse(R"("\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00\u0000")");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  // The expected bytes are given with an explicit length of 17 (8 single-byte escapes plus
  // sequences of 2, 3 and 4 bytes). The NUL is appended separately, because a plain literal would
  // end the string at it.
  EXPECT_EQ(*v->as_string(), std::string("\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 17) +
                                 std::string(1, '\0'));
}

TEST(JsonParse, KeepsValidUtf8AndRejectsInvalid) {
  // Valid multi-byte sequences are kept byte for byte, including in the text after them.
  EXPECT_EQ(*parse("\"h\xc3\xa9llo \xf0\x9f\x98\x80 long enough to cross words\"")->as_string(),
            "h\xc3\xa9llo \xf0\x9f\x98\x80 long enough to cross words");
  // Overlong form, encoded surrogate, truncated sequence.
  for (const char* text : {"\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"ab\xe2\x82\""}) {
    auto v = parse(text);
    ASSERT_FALSE(v.ok()) << text;
    // Only the message is compared here, not the position.
    EXPECT_EQ(v.error().message, "invalid unicode code point");
  }
}

TEST(JsonParse, LargeArraysAndObjectsInAnyKeyOrder) {
  // Beyond the reader's shared stack (thousands of elements or members), in
  // reverse key order (ordered once at the end) with repeated keys.
  std::string array = "[";
  std::string object = "{";
  std::string expected_object = "{";
  // Each of the n iterations adds two array elements, a number and a string, so the array holds
  // 20000.
  const int n = 10000;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      array += ',';
      object += ',';
    }
    array += std::to_string(i) + ",\"s" + std::to_string(i) + "\"";
    char key[16];
    // Keys are zero-padded to five digits so that byte order equals numeric order, and they are
    // written in reverse: i = 0 gives "k09999".
    std::snprintf(key, sizeof key, "k%05d", n - 1 - i);
    object += "\"" + std::string(key) + "\":" + std::to_string(i);
  }
  // Two repeated keys at the end overwrite the first and last keys in sorted order with "last".
  object += ",\"k00000\":\"last\",\"k09999\":\"last\"}";
  array += "]";
  for (int i = 0; i < n; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%05d", i);
    if (i > 0) expected_object += ',';
    // In sorted order, key k_i holds n-1-i (the index it was written at), except the two
    // overwritten ends.
    expected_object += "\"" + std::string(key) + "\":" +
                       (i == 0 || i == n - 1 ? std::string("\"last\"") : std::to_string(n - 1 - i));
  }
  expected_object += "}";
  auto a = parse(array);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_EQ(a->as_array()->size(), 2u * n);
  EXPECT_EQ(to_compact(*a), array);
  auto o = parse(object);
  ASSERT_TRUE(o.ok()) << o.error().to_string();
  EXPECT_EQ(to_compact(*o), expected_object);
  // "k00001" was written at i = n-2 = 9998.
  EXPECT_EQ(*o->find("k00001")->as_u64(), static_cast<std::uint64_t>(n - 2));
  // Small objects out of order, repeated keys among them.
  auto small = parse(R"({"w":1,"b":2,"tags":[],"b":4,"a":{"z":0,"y":1}})");
  ASSERT_TRUE(small.ok());
  // Sorting also applies to nested objects, and the repeated "b" ends with its last value, 4.
  EXPECT_EQ(to_compact(*small), R"({"a":{"y":1,"z":0},"b":4,"tags":[],"w":1})");
}

TEST(JsonValue, StringsOfEveryLengthAroundTheInlineLimit) {
  // The lengths straddle the inline limit named by the test, with 0, 1 and 100 as the outer cases.
  for (std::size_t len : {0u, 1u, 14u, 15u, 16u, 17u, 100u}) {
    std::string text(len, 'x');
    // An embedded NUL at index 1 checks that the stored length, not a terminator, decides the
    // size.
    if (len > 2) text[1] = '\0';
    Value v(text);
    ASSERT_TRUE(v.is_string());
    EXPECT_EQ(v.as_string()->size(), len);
    EXPECT_EQ(std::string(*v.as_string()), text);
    Value copy = v;
    Value moved = std::move(v);
    EXPECT_EQ(copy, moved);
    EXPECT_TRUE(v.is_null());  // NOLINT: a moved-from value is null
    // Every length must also survive a round trip through text.
    auto back = parse(to_compact(copy));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, copy);
  }
  EXPECT_NE(Value("abc"), Value("abd"));
  EXPECT_NE(Value(1), Value(1.0));
  // +0.0 and -0.0 are equal as values, even though the writer prints them differently.
  EXPECT_EQ(Value(0.0), Value(-0.0));
}

// `Array` and `Object` accept the usual container operations, and each edit shows in the written
// text.
TEST(JsonValue, ArraysAndObjectsEditInPlace) {
  Array a{1, "two", 3};
  // The argument is a reference into `a` itself, and the expected text shows that "two" was still
  // copied correctly after the array grew.
  a.push_back(a[1]);  // an element of the array itself
  a.insert(a.begin() + 1, Value("one-and-a-half"));
  a.erase(a.begin());
  a.emplace_back(Object{{"k", 1}});
  // Trace: [1,"two",3], then push "two", then insert at index 1, then erase the first element,
  // then append the object.
  EXPECT_EQ(to_compact(Value(a)), R"(["one-and-a-half","two",3,"two",{"k":1}])");
  a.resize(2);
  EXPECT_EQ(to_compact(Value(a)), R"(["one-and-a-half","two"])");

  Object o{{"b", 1}, {"a", 2}, {"b", 9}};  // as a map: the first "b" is kept
  EXPECT_EQ(to_compact(Value(o)), R"({"a":2,"b":1})");
  // `emplace` on an existing key returns false and keeps the old 2. `insert_or_assign` returns
  // false for an existing key but still replaces the value with 7.
  EXPECT_FALSE(o.emplace("a", 5).second);
  EXPECT_TRUE(o.insert_or_assign("c", 3).second);
  EXPECT_FALSE(o.insert_or_assign("a", 7).second);
  // `erase` by key returns the number removed: 1 the first time, 0 once the key is gone.
  EXPECT_EQ(o.erase("b"), 1u);
  EXPECT_EQ(o.erase("b"), 0u);
  // `operator[]` creates the missing key "0", which sorts first because '0' is below 'a' in byte
  // order.
  o["0"] = Array{};
  EXPECT_EQ(to_compact(Value(o)), R"({"0":[],"a":7,"c":3})");
  EXPECT_TRUE(o.contains("c"));
  EXPECT_EQ(o.find("zz"), o.end());

  // A value replaced by one of its own members.
  Value v = Object{{"inner", Object{{"x", Array{1, 2}}}}};
  // Moving a member into the value that owns it must leave that former member as the whole value.
  v = std::move(*v.find("inner"));
  EXPECT_EQ(to_compact(v), R"({"x":[1,2]})");
  // The same holds when copying from one of its own members.
  v = *v.find("x");
  EXPECT_EQ(to_compact(v), "[1,2]");
}

// The kind follows the value, not the type. Non-negative integers of any integer type become u64,
// negative ones become NegInt, and float widens to double.
TEST(JsonValue, BuildsWithTheKindOfEachArgument) {
  EXPECT_TRUE(Value(std::uint8_t{7}).is_u64());
  EXPECT_TRUE(Value(-7).is_neg_int());
  EXPECT_TRUE(Value(7).is_u64());
  EXPECT_TRUE(Value(std::int64_t{0}).is_u64());
  EXPECT_TRUE(Value(true).is_bool());
  EXPECT_TRUE(Value("x").is_string());
  EXPECT_TRUE(Value(std::string_view("x")).is_string());
  EXPECT_TRUE(Value(0.5f).is_double());
  EXPECT_TRUE(Value(nullptr).is_null());

  Value v;
  // `operator[]` on the null default value turns it into an object. `push_back` on a missing
  // member turns that member into an array.
  v["z"] = 1;
  v["a"] = Array{"x", 2, nullptr};
  v["m"]["n"] = false;
  v["list"].push_back(1.5);
  EXPECT_EQ(to_compact(v), R"({"a":["x",2,null],"list":[1.5],"m":{"n":false},"z":1})");
  ASSERT_NE(v.find("m"), nullptr);
  EXPECT_EQ(v.find("m")->find("n")->as_bool(), false);
  EXPECT_EQ(v.find("nope"), nullptr);
  // `find` on anything that is not an object gives nullptr rather than failing.
  EXPECT_EQ(Value(1).find("a"), nullptr);
}

TEST(JsonValue, AccessorsAnswerOnlyForTheirKind) {
  // `as_u64` answers only for UInt and `as_i64` only for values that fit int64, so the unsigned
  // maximum gives nullopt. `as_f64` widens any integer but refuses strings.
  EXPECT_EQ(Value(5).as_u64(), 5u);
  EXPECT_EQ(Value(-5).as_u64(), std::nullopt);
  EXPECT_EQ(Value(5.0).as_u64(), std::nullopt);
  EXPECT_EQ(Value(-5).as_i64(), -5);
  EXPECT_EQ(Value(18446744073709551615ULL).as_i64(), std::nullopt);
  EXPECT_EQ(Value(5).as_f64(), 5.0);
  EXPECT_EQ(Value("5").as_f64(), std::nullopt);
  EXPECT_EQ(Value(1).as_bool(), std::nullopt);
  EXPECT_EQ(Value(1).as_string(), nullptr);
  EXPECT_EQ(Value(1).as_array(), nullptr);
  EXPECT_EQ(Value(1).as_object(), nullptr);
}

TEST(JsonWrite, ObjectKeysComeOutInUnsignedByteOrder) {
  // Unsigned byte order puts "" first, 'B' before 'a', and a key whose first byte is above 0x7F
  // last.
  Value v = Object{{"\xc3\xa9", 1}, {"b", 2}, {"B", 3}, {"a", 4}, {"", 5}};
  EXPECT_EQ(to_compact(v), "{\"\":5,\"B\":3,\"a\":4,\"b\":2,\"\xc3\xa9\":1}");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  const std::string s = std::string("\"\\\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9 ") + std::string(1, '\0');
  EXPECT_EQ(to_compact(Value(s)),
            "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xc3\xa9 \\u0000\"");
  auto back = parse(to_compact(Value(s)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back->as_string(), s);
}

TEST(JsonWrite, PrettyLayout) {
  Value v = Object{{"b", Array{1, Object{}, Object{{"k", "v"}}}}, {"a", Array{}}, {"c", Object{}}};
  // The pretty layout indents two spaces per level and puts one space after each colon. Empty
  // containers stay on one line, and keys are sorted here as well.
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {},\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {}\n"
            "}");
  // Top-level empty containers and scalars have no newlines at all.
  EXPECT_EQ(to_pretty(Value(Object{})), "{}");
  EXPECT_EQ(to_pretty(Value(Array{})), "[]");
  EXPECT_EQ(to_pretty(Value("x")), "\"x\"");
}

TEST(JsonWrite, NumbersInTheirKind) {
  Value v = Array{0, -1, 18446744073709551615ULL, INT64_MIN, 1.0, -0.0, 0.5f};
  // Integers print every digit. Doubles always carry ".0" or an exponent, so they read back as
  // Double, and -0.0 keeps its sign.
  EXPECT_EQ(to_compact(v),
            "[0,-1,18446744073709551615,-9223372036854775808,1.0,-0.0,0.5]");
}

TEST(JsonWrite, NonFiniteDoubleIsNull) {
  // NaN and both infinities have no JSON form and are written as null.
  Value v = Array{std::nan(""), HUGE_VAL, -HUGE_VAL};
  EXPECT_EQ(to_compact(v), "[null,null,null]");
}

// Pairs a double with its expected shortest text.
struct FloatCase {
  double value;
  const char* text;
};

// `format_f64` prints the shortest digits that read back to the same double. Integral values up to
// 1e15 print in decimal with ".0" and 1e16 upward in exponent form. Small values print in decimal
// down to 0.00001 and in exponent form from 1e-6 downward. Exponents have no '+' and no leading
// zeros. Each text must also reparse to its value.
TEST(JsonFloat, DoubleTable) {
  const FloatCase cases[] = {
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e300, "1e300"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.868475, "0.868475"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1234567890123456.8, "1234567890123456.8"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1.25e-10, "-1.25e-10"},
  };
  for (const FloatCase& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text) << c.text;
    auto back = parse(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back->as_f64(), c.value) << c.text;
  }
  // A non-finite double formats as "null", as in the writer.
  EXPECT_EQ(format_f64(std::nan("")), "null");
}

// `format_f32` picks the shortest text for a float, so 0.1f prints as 0.1. Its decimal range is
// 1e-6 to 1e12, one step narrower at the top than for double.
TEST(JsonFloat, FloatTableUsesItsOwnThresholds) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1e13f, "1e13"},
      {1e12f, "1000000000000.0"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.0f, "1.0"},
      {0.868475f, "0.868475"},
      {3.4028235e38f, "3.4028235e38"},
      {-0.0f, "-0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

TEST(JsonError, DebugForm) {
  Error e{"expected `:`", 1, 6};
  // The debug form spells out the message, line and column. An `Error` built from a message alone
  // prints just that message.
  EXPECT_EQ(debug_form(e), "Error(\"expected `:`\", line: 1, column: 6)");
  EXPECT_EQ(Error{"missing field `id`"}.to_string(), "missing field `id`");
}


TEST(JsonCanonical, ByteOrderKeysNoWhiteSpaceAndOnlyTheListedEscapes) {
  // Canonical compact output uses byte-ordered keys, including nested ones, and no white space. It
  // escapes only the quote, the backslash and control bytes, so multi-byte sequences, '/' and 0x7F
  // are copied unchanged.
  Value v = Object{
      {"z", Array{1, -2, true, nullptr}},
      {"\xc3\xa9", "caf\xc3\xa9 \xe2\x80\xa8 /"},
      {"B", Object{{"y", 1}, {"x", Value::object()}}},
      {"a", std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f", 12)},
  };
  EXPECT_EQ(to_canonical_compact(v),
            "{\"B\":{\"x\":{},\"y\":1},"
            "\"a\":\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\","
            "\"z\":[1,-2,true,null],"
            "\"\xc3\xa9\":\"caf\xc3\xa9 \xe2\x80\xa8 /\"}");
  // A top-level u64 at its maximum prints in full.
  EXPECT_EQ(to_canonical_compact(Value(std::uint64_t{18446744073709551615u})),
            "18446744073709551615");
}

}  // namespace
}  // namespace qv::json
