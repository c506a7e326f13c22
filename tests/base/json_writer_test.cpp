/*
 * Checks the streaming `Writer`, which emits JSON in the exact order of its calls (begin/end of
 * containers, `key`, `write_*`), in a compact or pretty style. Each call returns the writer, so
 * calls chain. Keys stay in call order, which is why the sample writes its keys already sorted:
 * then its output can equal what the `Value` writers produce for `kSample`. `write_value` embeds a
 * whole `Value` at the current depth.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::json {
namespace {

// The same content through the streaming writer, keys in the order given.
void write_sample(Writer& w) {
  w.begin_object();
  // Keys go in sorted order, a to d, only so that the output can match the sorted `Value` layout.
  w.key("a").begin_array().end_array();
  w.key("b").begin_array();
  w.write_u64(1).begin_object().end_object();
  w.begin_object().key("k").write_string("v").end_object();
  w.end_array();
  w.key("c").begin_object().end_object();
  // The embedded value's own keys are sorted by the `Value` writer, whatever order they were built
  // in.
  w.key("d").write_value(Value(Object{{"x", Array{true, nullptr}}, {"y", Object{}}}));
  w.end_object();
}

const Value kSample = Object{
    {"a", Array{}},
    {"b", Array{1, Object{}, Object{{"k", "v"}}}},
    {"c", Object{}},
    {"d", Object{{"x", Array{true, nullptr}}, {"y", Object{}}}},
};

TEST(JsonWriter, PrettyMatchesValueLayout) {
  Writer w(Writer::Style::Pretty);
  write_sample(w);
  EXPECT_EQ(w.str(), to_pretty(kSample));
}

TEST(JsonWriter, CompactMatchesValueLayout) {
  Writer w;
  write_sample(w);
  // `take` hands over the text and leaves the writer empty, so `str` then returns "".
  EXPECT_EQ(w.take(), to_compact(kSample));
  EXPECT_EQ(w.str(), "");
}

TEST(JsonWriter, KeepsDeclarationOrder) {
  Writer w;
  w.begin_object();
  w.key("zeta").write_u64(1);
  w.key("alpha").write_null();
  w.end_object();
  // Unlike a `Value` object, the writer does not sort keys: "zeta" stays before "alpha".
  EXPECT_EQ(w.str(), R"({"zeta":1,"alpha":null})");
}

TEST(JsonWriter, WritesEveryScalarForm) {
  Writer w;
  w.begin_array();
  // u128 and u64 print all their digits. `write_f32` prints shortest float text while `write_f64`
  // of the widened float prints 17 digits. NaN and infinity become null, an empty optional becomes
  // null, and 1 shifted left by 64 prints as 18446744073709551616.
  w.write_u128(kU128Max).write_u128(0).write_u64(18446744073709551615ULL).write_i64(INT64_MIN);
  w.write_f64(0.868475).write_f64(1e16).write_f64(std::nan("")).write_f32(0.1f);
  w.write_f64(static_cast<double>(0.1f)).write_f32(HUGE_VALF);
  w.write_optional_string(std::nullopt).write_optional_string(std::string("a\"\n"));
  w.write_optional_u64(std::nullopt).write_optional_u64(3);
  w.write_optional_u128(std::nullopt).write_optional_u128(u128{1} << 64);
  w.write_bool(false);
  w.end_array();
  EXPECT_EQ(w.str(),
            "[340282366920938463463374607431768211455,0,18446744073709551615,"
            "-9223372036854775808,0.868475,1e16,null,0.1,0.10000000149011612,null,"
            "null,\"a\\\"\\n\",null,3,null,18446744073709551616,false]");
}

TEST(JsonWriter, EmbeddedValueIndentsAtItsDepth) {
  Writer w(Writer::Style::Pretty);
  w.begin_array().begin_object();
  w.key("v").write_value(Value(Array{1, 2}));
  w.end_object().end_array();
  // The embedded array sits at depth 3, so its elements are indented six spaces and its closing
  // bracket four.
  EXPECT_EQ(w.str(), "[\n  {\n    \"v\": [\n      1,\n      2\n    ]\n  }\n]");
}

}  // namespace
}  // namespace qv::json
