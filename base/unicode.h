#pragma once
// Unicode helpers over UTF-8 text. Character properties come from ICU 72
// (Unicode 15.0); that is the Unicode version of the whole system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// ---- UTF-8 ---------------------------------------------------------------

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence at the end.
bool is_valid_utf8(std::string_view bytes);

// Length of the longest well-formed UTF-8 prefix of `bytes`; equals
// bytes.size() exactly when the whole text is valid.
std::size_t utf8_valid_prefix(std::string_view bytes);

// Decodes the character that starts at byte offset `pos` and advances `pos`
// past it. Invalid or truncated input yields U+FFFD and advances by one byte,
// so a loop over any bytes always terminates.
// REQUIRES: pos < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp`. A surrogate or a value above U+10FFFF is
// appended as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// Number of characters (Unicode scalar values) in `text`, decoded as by
// next_code_point.
std::size_t utf8_char_count(std::string_view text);

// ---- Character properties -------------------------------------------------

// The Unicode general categories.
enum class GeneralCategory {
  Lu, Ll, Lt, Lm, Lo,
  Mn, Mc, Me,
  Nd, Nl, No,
  Pc, Pd, Ps, Pe, Pi, Pf, Po,
  Sm, Sc, Sk, So,
  Zs, Zl, Zp,
  Cc, Cf, Cs, Co, Cn,
};

GeneralCategory general_category(char32_t cp);

// The system's one definition of an alphanumeric character: an ASCII letter
// or digit, or a character above U+007F with the Alphabetic property or of
// general category Nd, Nl or No.
bool is_alphanumeric(char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// The Unicode Grapheme_Extend property (combining marks and the like).
bool is_grapheme_extend(char32_t cp);

// ---- Case mapping -----------------------------------------------------------

// Appends the full lower-case mapping of one character, taken on its own:
// U+0130 gives "i" followed by U+0307, and a capital sigma always gives the
// ordinary small sigma (no final-sigma context, no locale tailoring).
void append_lower_full(std::string& out, char32_t cp);

// Lower-cases `text` character by character with append_lower_full.
// Invalid UTF-8 sequences become U+FFFD.
std::string to_lower_full(std::string_view text);

// Lowers only the ASCII letters A to Z; every other byte is kept as it is.
std::string to_lower_ascii(std::string_view text);
inline char32_t to_lower_ascii(char32_t cp) {
  return (cp >= U'A' && cp <= U'Z') ? cp + 32 : cp;
}

// ---- White space ------------------------------------------------------------

// `text` without its leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// True when nothing but White_Space characters is in `text` (the empty text
// included).
bool is_blank(std::string_view text);

}  // namespace qv
