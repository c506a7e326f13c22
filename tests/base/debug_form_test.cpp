/*
 * Checks debug_quote's escape rules against a table of inputs, then the text that debug_struct and
 * debug_tuple build, alone and nested inside each other.
 */
#include "base/debug_form.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(DebugQuote, EscapeTable) {
  // Each row's name is streamed on failure, so a mismatch names the escape rule it broke; inputs
  // are std::string so embedded NUL bytes keep their length.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "mem_73e71122e90a3f12", "\"mem_73e71122e90a3f12\""},
      {"tab, quote, combining acute, zero-width space", "a\t\"e\u0301\u200b",
       "\"a\\t\\\"e\\u{301}\\u{200b}\""},
      {"backslash and single quote", "it's a\\b", "\"it's a\\\\b\""},
      {"CR LF NUL", std::string("\r\n\0", 3), "\"\\r\\n\\0\""},
      {"other control", "\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"C1 control", "\u0085", "\"\\u{85}\""},
      {"space stays, other Zs escaped", "a b\u00a0c\u3000", "\"a b\\u{a0}c\\u{3000}\""},
      {"line and paragraph separators", "\u2028\u2029", "\"\\u{2028}\\u{2029}\""},
      {"BOM is a format character", "\ufeff", "\"\\u{feff}\""},
      {"private use", "\ue000", "\"\\u{e000}\""},
      {"unassigned", "\u0378", "\"\\u{378}\""},
      {"zero-width joiner extends", "\u200d", "\"\\u{200d}\""},
      {"printable non-ASCII raw", "caf\u00e9 \u4e2d \U0001F600", "\"caf\u00e9 \u4e2d \U0001F600\""},
      {"spacing mark raw", "\u093e", "\"\u093e\""},
      {"invalid byte", "a\xff", "\"a\\u{fffd}\""},
      {"empty", "", "\"\""},
  };
  // Every row is checked even after a failure, because EXPECT_EQ does not stop the loop.
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.in), c.out) << c.name;
  }
}

TEST(DebugForm, VariantShapes) {
  // A struct with no fields prints only its name, with no braces.
  EXPECT_EQ(debug_struct("EmptyContent", {}), "EmptyContent");
  EXPECT_EQ(debug_struct("DuplicateContent", {{"existing_id", debug_quote("mem_73e71122e90a3f12")}}),
            "DuplicateContent { existing_id: \"mem_73e71122e90a3f12\" }");
  EXPECT_EQ(debug_tuple("Store", debug_struct("NotFound", {{"id", debug_quote("x")}})),
            "Store(NotFound { id: \"x\" })");
  // Quoting an already formatted tuple escapes its quotes again, so the inner string shows
  // backslash-escaped quotes inside Wal's parentheses.
  EXPECT_EQ(debug_tuple("Wal", debug_quote(debug_tuple("Io", debug_quote("disk full")))),
            "Wal(\"Io(\\\"disk full\\\")\")");
  // Several fields are joined by a comma and a space, and values given unquoted stay unquoted.
  EXPECT_EQ(debug_struct("Pair", {{"a", "1"}, {"b", "2"}}), "Pair { a: 1, b: 2 }");
}

}  // namespace
}  // namespace qv
