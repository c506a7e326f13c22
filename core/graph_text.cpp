/*
 * Decodes and classifies UTF-8 text one code point at a time. next_code_point is the one decoder
 * that the backward step, counting and trimming all move through, so a malformed byte always
 * advances by exactly one and reads as U+FFFD. Character classes use ASCII fast paths and ICU
 * properties above U+007F, and lowering appends UTF-8 to the caller's string.
 */
#include "core/graph_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace qv {

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // REQUIRES pos < text.size(); an ASCII byte returns at once.
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t extra = 0;
  char32_t c = 0;
  char32_t min = 0;
  // C0, C1, F5-FF and stray continuation bytes can never lead a sequence, so they fall through to
  // the one-byte U+FFFD branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, c = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // The whole sequence must fit: a three-byte lead two bytes before the end reads as U+FFFD and
  // advances one byte.
  if (pos + extra >= text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i <= extra; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms (below `min`), values past U+10FFFF and surrogates are rejected; E0 80 80
  // decodes to 0, which is below 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += extra + 1;
  return c;
}

char32_t previous_code_point(std::string_view text, std::size_t& pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t next = start;
  const char32_t c = next_code_point(text, next);
  if (next == pos) {
    pos = start;
    return c;
  }
  --pos;
  return 0xFFFD;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  // Invalid bytes count one each, matching how next_code_point steps.
  for (std::size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
  return count;
}

bool is_unicode_whitespace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const auto u = static_cast<UChar32>(c);
  // Above ASCII, Alphabetic characters and the Nd, Nl and No number categories count.
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_upper_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lower_char(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_control_char(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

void append_full_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  UBool unused = false;
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), unused);
  (void)unused;
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // Full lowercasing with the root locale ("") can yield more than one code point, as U+0130
  // becomes i plus a combining dot, hence the 8-unit buffer; on any ICU failure the character is
  // appended unchanged.
  const int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status)) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 lc;
    U16_NEXT(dst, i, len, lc);
    append_utf8(out, static_cast<char32_t>(lc));
  }
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    if (!is_unicode_whitespace(next_code_point(text, pos))) break;
    begin = pos;
  }
  // Scan forward and remember where the last non-white character ended.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    // `end` marks the byte after the last non-white character, so trailing whitespace is dropped
    // and all-white input gives an empty view.
    if (!is_unicode_whitespace(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> graph_words(std::string_view text) {
  std::vector<std::string> words;
  for_each_alphanumeric_run(text, [&](std::string_view piece) { words.push_back(ascii_lower(piece)); });
  return words;
}

}  // namespace qv
