#pragma once
// The structured debug form in which errors reach clients: a variant's name,
// then its one value in parentheses, or its named fields between "{ " and
// " }". Texts inside are quoted with debug_quote.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// `text` between double quotes, escaped: \\ and \" for a backslash and a
// double quote; \t \r \n \0 for tab, carriage return, line feed and NUL; every
// other character of general category Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs (but
// the plain space U+0020), and every Grapheme_Extend character, as \u{hex}
// with lower-case digits and no leading zeros. A single quote stays as it is,
// and so does every other character. Invalid UTF-8 bytes are shown as
// \u{fffd}.
std::string debug_quote(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

// "Name(inner)", where `inner` is already in debug form.
std::string debug_tuple(std::string_view name, std::string_view inner);

// "Name { field: value, other: value }", values already in debug form. With
// no fields it is the name alone.
std::string debug_struct(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string>> fields);

}  // namespace qv
