#include "base/debug_form.h"

#include <cstdio>

#include "base/unicode.h"

namespace qv {

namespace {

// Printable ASCII returns before the category lookup. For example, U+00A0 is Zs and gets escaped,
// while U+00E9 is copied as it is.
bool needs_unicode_escape(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return false;  // printable ASCII, the space included
  switch (general_category(cp)) {
    case GeneralCategory::Cc:
    case GeneralCategory::Cf:
    case GeneralCategory::Cs:
    case GeneralCategory::Co:
    case GeneralCategory::Cn:
    case GeneralCategory::Zl:
    case GeneralCategory::Zp:
    case GeneralCategory::Zs:
      return true;
    default:
      return is_grapheme_extend(cp);
  }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    // A byte that starts no valid sequence decodes as a one-byte U+FFFD.
    const bool invalid_byte = cp == 0xFFFD && pos - start == 1;
    if (invalid_byte || needs_unicode_escape(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

std::string debug_tuple(std::string_view name, std::string_view inner) {
  std::string out(name);
  out.push_back('(');
  out.append(inner);
  out.push_back(')');
  return out;
}

std::string debug_struct(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  if (fields.size() == 0) return out;
  out += " { ";
  bool first = true;
  for (const auto& [field, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out.append(field);
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

}  // namespace qv
