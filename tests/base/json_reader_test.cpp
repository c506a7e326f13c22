/*
 * Tests two JSON readers that share one interface: Reader works straight over text and adds "at
 * line L column C" to its errors, while ValueReader reads a Value built by parse and reports the
 * same messages without a position. Record readers are templates over the reader type. They call
 * read_record with a RecordShape, and its callback gets a field reader and the field's index in
 * that shape. A record is accepted keyed, as an object in any key order with unknown keys skipped,
 * or positional, as an array in field order. After a text read, finish must be called to reject
 * anything left in the document.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::json {
namespace {

// A small record in the shape every file reader follows: a required text, an
// optional text and a field with a default.
struct Point {
  std::string name;
  std::optional<std::string> label;
  // Default value 7 lets the tests tell an absent Default field, which stays 7, from one that was
  // read.
  std::uint64_t x = 7;
  bool operator==(const Point&) const = default;
};

// This order fixes the index given to the read_point callback and the element order of the
// positional form: name is 0, label is 1, x is 2.
constexpr FieldSpec kPointFields[] = {
    {"name", FieldRule::Required},
    {"label", FieldRule::Optional},
    {"x", FieldRule::Default},
};
// "Point" is the name the messages use, as in "expected struct Point with 3 elements".
constexpr RecordShape kPoint{"Point", kPointFields};

template <typename R>
Status<Error> read_point(R& r, Point& out) {
  // Resetting first keeps values from an earlier read of a reused Point out of fields the document
  // leaves out. An absent label therefore stays none and an absent x stays 7.
  out = Point{};
  return r.read_record(kPoint, [&](R& f, std::size_t field) -> Status<Error> {
    switch (field) {
      case 0: return f.read_string(out.name);
      case 1: return f.read_optional_string(out.label);
      // The shape has three fields, so default handles only index 2.
      default: return f.read_u64(out.x);
    }
  });
}

// A record holding records: a required nested one, a list of them, and an
// enumeration.
enum class Color { Red, Green, Blue };
// The position of each name is the value read_variant returns, and it is cast straight to Color,
// so this order must match the enumerators.
constexpr std::string_view kColorNames[] = {"red", "green", "blue"};

struct Segment {
  Point from;
  std::vector<Point> via;
  Color color = Color::Red;
};

constexpr FieldSpec kSegmentFields[] = {
    {"from", FieldRule::Required},
    {"via", FieldRule::Default},
    {"color", FieldRule::Required},
};
constexpr RecordShape kSegment{"Segment", kSegmentFields};

template <typename R>
Status<Error> read_segment(R& r, Segment& out) {
  // The reset also empties via; without it, push_back would add to points from an earlier read.
  out = Segment{};
  return r.read_record(kSegment, [&](R& f, std::size_t field) -> Status<Error> {
    switch (field) {
      case 0: return read_point(f, out.from);
      case 1:
        // Each element gets its own reader e, and read_point resets p, so elements may mix the
        // keyed and positional forms.
        return f.read_list([&](R& e) -> Status<Error> {
          Point p;
          if (auto st = read_point(e, p); !st) return st;
          out.via.push_back(std::move(p));
          return Unit{};
        });
      default: {
        // The tests below show both accepted forms: a bare string such as "green" and a single-key
        // map such as {"blue":null}.
        auto index = f.read_variant(kColorNames);
        if (!index) return err(std::move(index).error());
        out.color = static_cast<Color>(*index);
        return Unit{};
      }
    }
  });
}

// Reads a whole document with the text reader; the error text or "".
template <typename T, typename F>
std::string read_text(std::string_view text, T& out, F read) {
  Reader r(text);
  auto st = read(r, out);
  // finish runs only after a successful read; it is what rejects the " x" in {"name":"a"} x.
  if (st) st = r.finish();
  // An empty string for success lets each test compare the full message with one EXPECT_EQ.
  return st ? "" : st.error().to_string();
}

// Parses first, then reads with the value reader.
template <typename T, typename F>
std::string read_parsed(std::string_view text, T& out, F read) {
  auto v = parse(text);
  // The "parse: " prefix keeps parse failures apart from value reader errors; no finish is needed
  // because parse has taken the whole text.
  if (!v) return "parse: " + v.error().to_string();
  ValueReader r(*v);
  auto st = read(r, out);
  return st ? "" : st.error().to_string();
}

template <typename F>
std::string read_one(std::string_view text, F read) {
  Reader r(text);
  auto st = read(r);
  if (st) st = r.finish();
  return st ? "" : st.error().to_string();
}

// Generic lambdas let one record reader be instantiated for both Reader and ValueReader.
auto point_reader = [](auto& r, Point& p) { return read_point(r, p); };
auto segment_reader = [](auto& r, Segment& s) { return read_segment(r, s); };

TEST(JsonRecord, ReadsKeyedFormInAnyOrder) {
  Point p;
  // Keys are given in reverse field order.
  EXPECT_EQ(read_text(R"({"x":3,"label":"l","name":"a"})", p, point_reader), "");
  EXPECT_EQ(p, (Point{"a", "l", 3}));
  EXPECT_EQ(read_parsed(R"({"x":3,"label":"l","name":"a"})", p, point_reader), "");
  EXPECT_EQ(p, (Point{"a", "l", 3}));
}

TEST(JsonRecord, AbsentOptionalIsNoneAndAbsentDefaultKeepsItsValue) {
  Point p;
  EXPECT_EQ(read_text(R"({"name":"a"})", p, point_reader), "");
  EXPECT_EQ(p, (Point{"a", std::nullopt, 7}));
  // An explicit null reads as none, the same as an absent key.
  EXPECT_EQ(read_text(R"({"name":"a","label":null})", p, point_reader), "");
  EXPECT_EQ(p.label, std::nullopt);
}

TEST(JsonRecord, SkipsUnknownKeysWithTheirWholeValue) {
  Point p;
  // Both "extra" and "Name" are skipped as unknown. Key matching is case-sensitive, or "Name":5
  // would fail as an integer where a string is expected.
  const char* text = R"({"extra":{"k":[1,{"z":null}],"s":"\u00e9"},"Name":5,"name":"a"})";
  EXPECT_EQ(read_text(text, p, point_reader), "");
  EXPECT_EQ(p.name, "a");
  EXPECT_EQ(read_parsed(text, p, point_reader), "");
  EXPECT_EQ(p.name, "a");
}

TEST(JsonRecord, DecodesEscapedKeys) {
  Point p;
  EXPECT_EQ(read_text(R"({"n\u0061me":"a"})", p, point_reader), "");
  EXPECT_EQ(p.name, "a");
}

TEST(JsonRecord, ReadsPositionalForm) {
  Point p;
  EXPECT_EQ(read_text(R"(["a",null,5])", p, point_reader), "");
  EXPECT_EQ(p, (Point{"a", std::nullopt, 5}));
  // Two elements are accepted and x keeps 7, while a single element fails in the fault table
  // below.
  EXPECT_EQ(read_text(R"(["a","l"])", p, point_reader), "");
  EXPECT_EQ(p, (Point{"a", "l", 7}));
  EXPECT_EQ(read_parsed(R"(["a","l"])", p, point_reader), "");
  EXPECT_EQ(p, (Point{"a", "l", 7}));
}

TEST(JsonRecord, ReadsNestedRecordsListsAndVariants) {
  Segment s;
  // The via elements mix both forms: positional ["b",null] and keyed {"name":"c","x":1}.
  const char* text = R"({"color":"green","via":[["b",null],{"name":"c","x":1}],"from":{"name":"a"}})";
  EXPECT_EQ(read_text(text, s, segment_reader), "");
  EXPECT_EQ(s.from.name, "a");
  ASSERT_EQ(s.via.size(), 2u);
  EXPECT_EQ(s.via[1], (Point{"c", std::nullopt, 1}));
  EXPECT_EQ(s.color, Color::Green);
  EXPECT_EQ(read_parsed(text, s, segment_reader), "");
  EXPECT_EQ(s.via[0].name, "b");
  // The whole Segment is positional here, with an empty via and the color in single-key map form.
  EXPECT_EQ(read_text(R"([["a",null],[],{"blue":null}])", s, segment_reader), "");
  EXPECT_EQ(s.color, Color::Blue);
}

struct RecordFault {
  const char* name;
  const char* text;
  const char* text_error;   // text reader, with position
  // A null value_error skips the value reader check for that case.
  const char* value_error;  // value reader over the parsed text
};

// positional_too_long shows how the readers differ: the text reader stops at the fourth element
// with "trailing characters", while the value reader counts 4 elements. A number above u64 max,
// and -0, are reported as floating point values.
const RecordFault kPointFaults[] = {
    {"missing_required", R"({"x":3})", "missing field `name` at line 1 column 7",
     "missing field `name`"},
    {"duplicate_key", R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18",
     nullptr},
    {"duplicate_optional_nulls", R"({"label":null,"label":null,"name":"a"})",
     "duplicate field `label` at line 1 column 21", nullptr},
    {"positional_too_short", R"(["a"])",
     "invalid length 1, expected struct Point with 3 elements at line 1 column 5",
     "invalid length 1, expected struct Point with 3 elements"},
    {"positional_empty", "[]", "invalid length 0, expected struct Point with 3 elements at line 1 column 2",
     "invalid length 0, expected struct Point with 3 elements"},
    {"positional_too_long", R"(["a",null,5,6])", "trailing characters at line 1 column 13",
     "invalid length 4, expected fewer elements in array"},
    {"positional_trailing_comma", R"(["a",null,5,])", "trailing comma at line 1 column 13", nullptr},
    {"record_is_null", "null", "invalid type: null, expected struct Point at line 1 column 4",
     "invalid type: null, expected struct Point"},
    {"record_is_integer", "5", "invalid type: integer `5`, expected struct Point at line 1 column 1",
     "invalid type: integer `5`, expected struct Point"},
    {"record_is_string", R"("s\t")",
     "invalid type: string \"s\\t\", expected struct Point at line 1 column 5",
     "invalid type: string \"s\\t\", expected struct Point"},
    {"record_is_bool", " true", "invalid type: boolean `true`, expected struct Point at line 1 column 5",
     "invalid type: boolean `true`, expected struct Point"},
    {"text_is_integer", R"({"name":5})",
     "invalid type: integer `5`, expected a string at line 1 column 9",
     "invalid type: integer `5`, expected a string"},
    {"text_is_sequence", R"({"name":[1]})",
     "invalid type: sequence, expected a string at line 1 column 9",
     "invalid type: sequence, expected a string"},
    {"text_is_map", R"({"name":{}})", "invalid type: map, expected a string at line 1 column 9",
     "invalid type: map, expected a string"},
    {"optional_text_is_bool", R"({"name":"a","label":false})",
     "invalid type: boolean `false`, expected a string at line 1 column 25",
     "invalid type: boolean `false`, expected a string"},
    {"count_negative", R"({"name":"a","x":-1})",
     "invalid value: integer `-1`, expected u64 at line 1 column 18",
     "invalid value: integer `-1`, expected u64"},
    {"count_float", R"({"name":"a","x":1.0})",
     "invalid type: floating point `1.0`, expected u64 at line 1 column 19",
     "invalid type: floating point `1.0`, expected u64"},
    {"count_above_u64", R"({"name":"a","x":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 36",
     "invalid type: floating point `1.8446744073709552e19`, expected u64"},
    {"count_minus_zero", R"({"name":"a","x":-0})",
     "invalid type: floating point `-0.0`, expected u64 at line 1 column 18",
     "invalid type: floating point `-0.0`, expected u64"},
    {"count_is_string", R"({"name":"a","x":"5"})",
     "invalid type: string \"5\", expected u64 at line 1 column 19",
     "invalid type: string \"5\", expected u64"},
    {"unknown_value_malformed", R"({"extra":[1,],"name":"a"})", "expected value at line 1 column 13",
     nullptr},
    {"unknown_object_trailing_comma", R"({"extra":{"a":1,},"name":"a"})",
     "key must be a string at line 1 column 17", nullptr},
    {"missing_colon_after_known_key", R"({"name" "a"})", "expected `:` at line 1 column 9",
     nullptr},
    {"missing_comma", R"({"name":"a" "x":1})", "expected `,` or `}` at line 1 column 13", nullptr},
    {"eof_in_record", R"({"name":"a",)", "EOF while parsing a value at line 1 column 12", nullptr},
    {"trailing_document", R"({"name":"a"} x)", "trailing characters at line 1 column 14", nullptr},
};

TEST(JsonRecord, ReportsEachFaultOfTheRecordRules) {
  for (const RecordFault& c : kPointFaults) {
    Point p;
    EXPECT_EQ(read_text(c.text, p, point_reader), c.text_error) << c.name;
    if (c.value_error) {
      EXPECT_EQ(read_parsed(c.text, p, point_reader), c.value_error) << c.name;
    }
  }
}

// When several required fields are missing, the error names from, the first in field order. For
// "{}" the text reader reports the closing brace at column 2.
TEST(JsonRecord, MissingFieldNamesTheFirstInFieldOrder) {
  Segment s;
  EXPECT_EQ(read_text("{}", s, segment_reader), "missing field `from` at line 1 column 2");
  EXPECT_EQ(read_parsed(R"({"via":[]})", s, segment_reader), "missing field `from`");
}

TEST(JsonRecord, NestedFaultsKeepTheirPosition) {
  Segment s;
  EXPECT_EQ(read_text("{\"from\":\n  {\"name\":\"a\",\"x\":256.5},\"color\":\"red\"}", s, segment_reader),
            "invalid type: floating point `256.5`, expected u64 at line 2 column 23");
  EXPECT_EQ(read_text(R"({"from":null,"color":"red"})", s, segment_reader),
            "invalid type: null, expected struct Point at line 1 column 12");
  EXPECT_EQ(read_text(R"({"from":{"name":"a"},"via":null,"color":"red"})", s, segment_reader),
            "invalid type: null, expected a sequence at line 1 column 31");
  EXPECT_EQ(read_parsed(R"({"from":{"name":"a"},"via":null,"color":"red"})", s, segment_reader),
            "invalid type: null, expected a sequence");
}

TEST(JsonRecord, VariantFaults) {
  struct Case {
    const char* name;
    const char* text;
    const char* text_error;
    const char* value_error;
  };
  // For a number, null, an empty map or a two-member map, the text reader fails with "expected
  // value". The value reader gives a type or value message for the same input.
  const Case cases[] = {
      {"unknown_name", R"("pink")",
       "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 6",
       "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {"case_matters", R"("Red")",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 5",
       "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {"number", "5", "expected value at line 1 column 1",
       "invalid type: integer `5`, expected string or map"},
      {"null", "null", "expected value at line 1 column 1",
       "invalid type: null, expected string or map"},
      {"map_with_value", R"({"red":1})", "invalid type: integer `1`, expected unit at line 1 column 8",
       "invalid type: integer `1`, expected unit"},
      {"map_with_two_members", R"({"red":null,"blue":null})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key"},
      {"empty_map", "{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
      {"map_unknown_name", R"({"pink":null})",
       "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 7",
       "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {"map_unclosed", R"({"red":null)", "EOF while parsing an object at line 1 column 11", nullptr},
  };
  auto color = [](auto& r) -> Status<Error> {
    auto index = r.read_variant(kColorNames);
    if (!index) return err(std::move(index).error());
    return Unit{};
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_one(c.text, color), c.text_error) << c.name;
    if (!c.value_error) continue;
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.name;
    ValueReader r(*v);
    EXPECT_EQ(color(r).error().to_string(), c.value_error) << c.name;
  }
  // 9 is not a valid color index, so the later checks prove that read set index.
  std::size_t index = 9;
  auto read = [&](auto& r) -> Status<Error> {
    auto i = r.read_variant(kColorNames);
    if (!i) return err(std::move(i).error());
    index = *i;
    return Unit{};
  };
  // Whitespace around the map's brace, key, colon and null is accepted.
  EXPECT_EQ(read_one(R"( { "blue" : null } )", read), "");
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(read_one(R"("green")", read), "");
  EXPECT_EQ(index, 1u);
}

TEST(JsonRecord, UnknownVariantAlwaysListsEveryName) {
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"a", "b"};
  EXPECT_EQ(unknown_variant_text("x", one), "unknown variant `x`, expected one of `a`");
  EXPECT_EQ(unknown_variant_text("x", two), "unknown variant `x`, expected one of `a`, `b`");
}

TEST(JsonRecord, SkippedValuesCountTowardsTheNestingLimit) {
  Point p;
  // The record itself is level 1: 126 more levels inside it are accepted.
  auto nested = [](int levels) {
    // The prefix {"name":"a","deep": is 19 bytes. With 127 levels the 127th '[' is at column 19 +
    // 127 = 146, which is where the limit error is reported.
    return R"({"name":"a","deep":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_EQ(read_text(nested(126), p, point_reader), "");
  EXPECT_EQ(read_text(nested(127), p, point_reader),
            "recursion limit exceeded at line 1 column 146");
}

// What a skipped value must be: whatever the parser accepts as that value,
// and nothing else, failing at the same byte with the same message.
struct SkipCase {
  const char* name;
  std::string value;
  const char* message;  // nullptr: accepted
};

// Skipping still checks the value. Doubles out of range are rejected, underflow to zero is
// accepted, and integers too big for u64 are accepted. Strings are checked for surrogate pairing
// and valid UTF-8, in keys as well as values.
const SkipCase kSkipCases[] = {
    {"largest_double", "1.7976931348623157e308", nullptr},
    {"large_exponent_in_range", "-1e308", nullptr},
    {"many_digits_in_range", std::string(308, '9'), nullptr},
    {"digits_and_exponent_in_range", "0.5e308", nullptr},
    {"underflow_is_zero", "1e-999", nullptr},
    {"zero_with_huge_exponent", "0e99999999999", nullptr},
    {"integer_beyond_u64", "123456789012345678901234567890", nullptr},
    {"surrogate_pair", R"("\ud83d\ude00")", nullptr},
    {"raw_utf8_around_escapes", "\"caf\xc3\xa9\\n\xf4\x8f\xbf\xbf\\u00e9\"", nullptr},
    {"nested_key_with_utf8", "[{\"k\xc3\xa9\\t\":[\"\xe2\x82\xac\"]}]", nullptr},
    {"exponent_overflows_double", "1e999", "number out of range"},
    {"negative_exponent_overflows_double", "-1e999", "number out of range"},
    {"just_above_the_largest_double", "1.8e308", "number out of range"},
    {"too_many_digits", std::string(309, '9'), "number out of range"},
    {"exponent_overflows_32_bits", "1e99999999999", "number out of range"},
    {"inside_an_array", "[1,2e400]", "number out of range"},
    {"lone_leading_surrogate", R"("\ud800")", "lone leading surrogate in hex escape"},
    {"leading_surrogate_then_letter", R"("\ud800x")", "lone leading surrogate in hex escape"},
    {"leading_surrogate_then_other_escape", R"("\ud800\u0041")", "lone leading surrogate in hex escape"},
    {"lone_trailing_surrogate", R"("\udc00")", "invalid unicode code point"},
    {"lone_surrogate_in_a_key", R"({"\udfff":1})", "invalid unicode code point"},
    {"encoded_surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point"},
    {"overlong_form", "\"\xc0\xaf\"", "invalid unicode code point"},
    {"beyond_u10ffff", "\"\xf4\x90\x80\x80\"", "invalid unicode code point"},
    {"not_utf8", "[\"a\xff\"]", "invalid unicode code point"},
    {"cut_before_escape", "\"\xc3\\n\"", "invalid unicode code point"},
    {"invalid_utf8_in_a_key", "{\"a\xff\":1}", "invalid unicode code point"},
};

TEST(JsonRecord, SkippedValuesAreCheckedAsParsedValuesAre) {
  for (const SkipCase& c : kSkipCases) {
    // The value is placed under the unknown key "extra", so the Point reader has to skip it.
    const std::string text = R"({"name":"a","extra":)" + c.value + "}";
    auto parsed = parse(text);
    const std::string parse_error = parsed ? "" : parsed.error().to_string();
    if (c.message == nullptr) {
      EXPECT_EQ(parse_error, "") << c.name;
    } else {
      // rfind with start 0 returning 0 tests that the parse error starts with the message plus a
      // position.
      EXPECT_EQ(parse_error.rfind(std::string(c.message) + " at line 1 column ", 0), 0u)
          << c.name << ": " << parse_error;
    }
    Point p;
    // The skip error must equal the parse error exactly, position included.
    EXPECT_EQ(read_text(text, p, point_reader), parse_error) << c.name;
    // The same value skipped whole, as the first thing of a document.
    Reader r(c.value);
    auto st = r.skip_value();
    if (st) st = r.finish();
    auto alone = parse(c.value);
    EXPECT_EQ(st ? "" : st.error().to_string(), alone ? "" : alone.error().to_string()) << c.name;
  }
}

// ---- Scalars ----

TEST(JsonScalar, U8Range) {
  std::uint8_t v = 0;
  auto u8 = [&](auto& r) { return r.read_u8(v); };
  EXPECT_EQ(read_one("255", u8), "");
  EXPECT_EQ(v, 255);
  EXPECT_EQ(read_one("200", u8), "");
  EXPECT_EQ(v, 200);
  EXPECT_EQ(read_one("256", u8), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(read_one("-1", u8), "invalid value: integer `-1`, expected u8 at line 1 column 2");
  EXPECT_EQ(read_one("1.0", u8), "invalid type: floating point `1.0`, expected u8 at line 1 column 3");
  // The exponent makes 1e2 a floating point value, shown as 100.0, so it fails as a type error
  // even though 100 fits in u8.
  EXPECT_EQ(read_one("1e2", u8), "invalid type: floating point `100.0`, expected u8 at line 1 column 3");
  // Empty input is reported at column 0.
  EXPECT_EQ(read_one("", u8), "EOF while parsing a value at line 1 column 0");

  Value big(256);
  ValueReader vr(big);
  EXPECT_EQ(vr.read_u8(v).error().to_string(), "invalid value: integer `256`, expected u8");
}

TEST(JsonScalar, U128FromText) {
  std::optional<u128> t;
  auto time = [&](auto& r) { return r.read_optional_u128(t); };
  // This is 2^128 - 1, the largest value read_optional_u128 accepts from text.
  EXPECT_EQ(read_one("340282366920938463463374607431768211455", time), "");
  EXPECT_EQ(t, kU128Max);
  EXPECT_EQ(read_one("0", time), "");
  EXPECT_EQ(t, u128{0});
  EXPECT_EQ(read_one("null", time), "");
  EXPECT_EQ(t, std::nullopt);
  EXPECT_EQ(read_one("340282366920938463463374607431768211456", time),
            "number out of range at line 1 column 39");
  // The text reader's u128 read rejects a minus sign as out of range, not as a negative value, at
  // column 1.
  EXPECT_EQ(read_one("-1", time), "number out of range at line 1 column 1");
  EXPECT_EQ(read_one(R"("17")", time), "invalid number at line 1 column 1");
  EXPECT_EQ(read_one("true", time), "invalid number at line 1 column 1");
  // A leading zero followed by more digits fails at the second digit, column 2.
  EXPECT_EQ(read_one("007", time), "invalid number at line 1 column 2");
  // The number ends at its digits; what follows is the caller's to judge.
  EXPECT_EQ(read_one("12.5", time), "trailing characters at line 1 column 3");
  EXPECT_EQ(t, u128{12});
}

// Through ValueReader, u128 is limited to what parse keeps as an integer: 2^64 - 1 passes, but
// 2^64 arrives as a float.
TEST(JsonScalar, U128FromValueHoldsAt64Bits) {
  auto read = [](const char* text) -> std::string {
    auto v = parse(text);
    ValueReader r(*v);
    std::optional<u128> t;
    auto st = r.read_optional_u128(t);
    if (!st) return st.error().to_string();
    return t ? u128_to_string(*t) : "none";
  };
  EXPECT_EQ(read("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(read("null"), "none");
  EXPECT_EQ(read("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u128");
  EXPECT_EQ(read("-1"), "invalid value: integer `-1`, expected u128");
}

constexpr FieldSpec kTimesFields[] = {{"t", FieldRule::Optional}, {"u", FieldRule::Optional}};
constexpr RecordShape kTimes{"Times", kTimesFields};

TEST(JsonScalar, TimeFieldFollowedByFractionFailsOnTheFraction) {
  // In a record the character after the digits is a syntax error.
  std::optional<u128> t, u;
  auto read = [&](auto& r) {
    return r.read_record(kTimes, [&](auto& f, std::size_t i) {
      // The callback picks t for field 0 and u for field 1.
      return f.read_optional_u128(i == 0 ? t : u);
    });
  };
  EXPECT_EQ(read_one(R"({"t":12.5})", read), "expected `,` or `}` at line 1 column 8");
  // In the positional form the u128 read stops before "e3", so the array reader fails at column 4.
  EXPECT_EQ(read_one(R"([12e3,null])", read), "expected `,` or `]` at line 1 column 4");
}

TEST(JsonScalar, OtherScalars) {
  bool b = false;
  EXPECT_EQ(read_one("true", [&](auto& r) { return r.read_bool(b); }), "");
  EXPECT_TRUE(b);
  EXPECT_EQ(read_one("1", [&](auto& r) { return r.read_bool(b); }),
            "invalid type: integer `1`, expected a boolean at line 1 column 1");
  std::int64_t i = 0;
  // INT64_MIN is accepted, while one above INT64_MAX is reported with its full text.
  EXPECT_EQ(read_one("-9223372036854775808", [&](auto& r) { return r.read_i64(i); }), "");
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_EQ(read_one("9223372036854775808", [&](auto& r) { return r.read_i64(i); }),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  double d = 0;
  EXPECT_EQ(read_one("3", [&](auto& r) { return r.read_f64(d); }), "");
  EXPECT_EQ(d, 3.0);
  float f = 0;
  EXPECT_EQ(read_one("0.1", [&](auto& r) { return r.read_f32(f); }), "");
  EXPECT_EQ(f, 0.1f);
  std::string s;
  EXPECT_EQ(read_one(R"("a\"b")", [&](auto& r) { return r.read_string(s); }), "");
  EXPECT_EQ(s, "a\"b");
  Value v;
  EXPECT_EQ(read_one(R"( {"b":[1,2.5],"a":null} )", [&](auto& r) { return r.read_value(v); }), "");
  // The compact output lists "a" before "b", not in the input's order.
  EXPECT_EQ(to_compact(v), R"({"a":null,"b":[1,2.5]})");
}

TEST(JsonScalar, StringFoundTextIsDebugQuoted) {
  std::uint64_t n = 0;
  EXPECT_EQ(read_one("\"a\\tb\\\"'\xcc\x81\xe2\x80\x8b\"", [&](auto& r) { return r.read_u64(n); }),
            "invalid type: string \"a\\tb\\\"'\\u{301}\\u{200b}\", expected u64 at line 1 column 14");
}

TEST(JsonMap, MembersInDocumentOrder) {
  std::vector<std::pair<std::string, std::uint64_t>> members;
  auto read = [&](auto& r) {
    members.clear();
    // read_map passes each key with a reader for its value. Unlike read_record, it keeps duplicate
    // keys, in document order.
    return r.read_map([&](std::string_view key, auto& m) -> Status<Error> {
      std::uint64_t v = 0;
      if (auto st = m.read_u64(v); !st) return st;
      members.emplace_back(std::string(key), v);
      return Unit{};
    });
  };
  EXPECT_EQ(read_one(R"({"b":1,"a":2,"b":3})", read), "");
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::uint64_t>>{{"b", 1}, {"a", 2}, {"b", 3}}));
  EXPECT_EQ(read_one("[]", read), "invalid type: sequence, expected a map at line 1 column 1");
}

TEST(JsonList, ReadsElementsAndRejectsOtherTypes) {
  std::vector<std::string> items;
  auto read = [&](auto& r) {
    items.clear();
    return r.read_list([&](auto& e) -> Status<Error> {
      std::string s;
      if (auto st = e.read_string(s); !st) return st;
      items.push_back(s);
      return Unit{};
    });
  };
  EXPECT_EQ(read_one(R"([ "a" , "b" ])", read), "");
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_one("[]", read), "");
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(read_one("null", read), "invalid type: null, expected a sequence at line 1 column 4");
  // A comma before ] fails at the bracket, column 6.
  EXPECT_EQ(read_one(R"(["a",])", read), "trailing comma at line 1 column 6");
  EXPECT_EQ(read_one(R"(["a" "b"])", read), "expected `,` or `]` at line 1 column 6");
  // An unclosed list fails at end of input, column 4.
  EXPECT_EQ(read_one(R"(["a")", read), "EOF while parsing a list at line 1 column 4");
}

}  // namespace
}  // namespace qv::json
