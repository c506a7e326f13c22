/*
 * Reads JSON text in three ways: it builds a Value tree (parse_value with its array and object
 * helpers), it checks a value without keeping it (skip_any), or it lets a caller pull typed pieces
 * in its own order through read_* and the begin/next/end calls. ValueReader answers the same typed
 * calls from a Value that is already parsed, and ReaderSteps holds the conversions both readers
 * share. The text reader keeps a cursor p_, a mark_ at the last consumed character for positioned
 * errors, err_ set by fail, a depth budget, and colon_pending_, which next_key sets so that the
 * next read consumes the colon. The decoded_ and scratch_ buffers hold string text only until the
 * next string is read.
 */
#include "base/json_reader.h"

#include <cassert>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>

#include "base/debug_form.h"
#include "base/json_bytes.h"
#include "base/unicode.h"

namespace qv::json {

// ---- Error texts ----

std::size_t RecordShape::index_of(std::string_view key) const {
  // Linear search in field order: the first field whose key equals `key` wins, and a shape with no
  // fields gives npos at once.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
  }
  return npos;
}

std::string missing_field_text(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field_text(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// Names every variant in the order given, e.g. variant "x" with names {"a", "b"} gives "unknown
// variant `x`, expected one of `a`, `b`"; an empty list gets its own wording.
std::string unknown_variant_text(std::string_view variant,
                                 std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(variant) + "`, ";
  if (names.empty()) return out + "there are no variants";
  out += "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

// Combined with struct_length_expected_text this gives, e.g., "invalid length 2, expected struct P
// with 3 elements".
std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string struct_expected_text(const RecordShape& shape) {
  return "struct " + std::string(shape.name);
}

std::string struct_length_expected_text(const RecordShape& shape) {
  // The noun is singular only for exactly one field, e.g. a one-field shape P gives "struct P with
  // 1 element".
  return "struct " + std::string(shape.name) + " with " + std::to_string(shape.fields.size()) +
         (shape.fields.size() == 1 ? " element" : " elements");
}

std::string found_unsigned_text(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }

std::string found_signed_text(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }

std::string found_float_text(double d) {
  // Non-finite values never come out of the reader; name them plainly anyway.
  if (d != d) return "floating point `NaN`";
  // NaN is already excluded above (only NaN compares unequal to itself), so these equality tests
  // see only the two infinities; every finite value goes to format_f64.
  if (d == std::numeric_limits<double>::infinity()) return "floating point `inf`";
  if (d == -std::numeric_limits<double>::infinity()) return "floating point `-inf`";
  return "floating point `" + format_f64(d) + "`";
}

std::string found_string_text(std::string_view s) { return "string " + debug_quote(s); }

std::optional<std::string> missing_field_fault(const RecordShape& shape, std::uint64_t seen) {
  // Bit i of `seen` stands for fields[i] having been read, so this needs at most 64 fields, which
  // begin_record asserts. Only Required fields are reported, the first missing one in field order:
  // with a Required and b Default, seen 0b10 gives "missing field `a`", and seen 0b01 gives none.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && shape.fields[i].rule == FieldRule::Required) {
      return missing_field_text(shape.fields[i].key);
    }
  }
  return std::nullopt;
}

std::optional<std::string> short_record_fault(const RecordShape& shape, std::size_t index) {
  // `index` is both the field looked up and the length reported, and it must be below
  // fields.size(). For a three-field shape P with fields[2] Required, index 2 gives "invalid
  // length 2, expected struct P with 3 elements"; a Default field there gives no fault.
  if (shape.fields[index].rule == FieldRule::Default) return std::nullopt;
  return invalid_length_text(index, struct_length_expected_text(shape));
}

std::string found_text(const Value& v) {
  // Describes a parsed Value for error texts in the same words the text reader uses for the same
  // input, so both readers report alike. The return after the switch is reached only for a kind
  // outside the enumerators.
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return found_unsigned_text(*v.as_u64());
    case Kind::NegInt: return found_signed_text(*v.as_i64());
    case Kind::Double: return found_float_text(*v.as_f64());
    case Kind::String: return found_string_text(*v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

// ---- Scanner ----

namespace {

// ASCII digits only; locale-dependent classification is not wanted for JSON.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a non-hex character, which parse_hex4 turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using bytes::has_string_stop;
using bytes::is_string_stop;
using bytes::kHighs;

// The length of the UTF-8 character at `p`, whose first byte is 0x80 or
// more; 0 when the bytes there are not a whole character of at most U+10FFFF
// in its shortest form and outside the surrogates.
int utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  int len;
  std::uint32_t cp;
  // C0 and C1 can only start overlong two-byte forms, and F5 and above would exceed U+10FFFF, so
  // they are refused along with stray continuation bytes (80 to BF).
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // The length is checked before any continuation byte is read, so p[i] stays inside [p, end).
  if (end - p < len) return 0;
  for (int i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong three- and four-byte forms and surrogates: E0 80 80 decodes to 0 (below
  // 0x800), ED A0 80 to 0xD800, and F4 90 80 80 to 0x110000; each gives 0.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool valid_utf8(const unsigned char* p, const unsigned char* end) {
  // ASCII bytes advance one at a time, anything else by a whole character; an empty range counts
  // as valid.
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const int len = utf8_length(p, end);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

Error positioned(const char* begin, const char* end, const char* at, std::string message) {
  std::size_t line = 1;
  const char* line_start = begin;
  for (const char* q = begin; q < at;) {
    // The search stops at `at`, so newlines at or after the fault position do not count.
    q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(at - q)));
    if (!q) break;
    ++line;
    line_start = ++q;
  }
  const std::size_t column = static_cast<std::size_t>(at - line_start) + (at == end ? 0 : 1);
  return Error{std::move(message), line, column};
}

constexpr std::string_view kEofValue = "EOF while parsing a value";

// skip_number: numbers whose digits before the point plus their exponent stay
// at or below this are finite doubles; larger ones go through parse_number.
// Exponents are summed only up to the cap (beyond it the sum is large anyway).
constexpr std::uint64_t kSafeMagnitude = 308;
// With the cap, the summed exponent stays below 10^7, so adding it to the digit count in
// skip_number cannot overflow.
constexpr std::uint64_t kExponentCap = 1000000;

}  // namespace

// All four pointers point into `text`, and string views handed out may too, so the text must
// outlive the reader and every view taken from it.
Reader::Reader(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), mark_(text.data()) {}

// Always returns false so that callers can write `return fail(...)`; the error waits in err_ until
// take_error.
bool Reader::fail(const char* at, std::string_view message) {
  return fail_text(at, std::string(message));
}

bool Reader::fail_text(const char* at, std::string message) {
  // A later failure overwrites err_; mark_ moves to the fault so that a following error() also
  // points there.
  err_ = positioned(begin_, end_, at, std::move(message));
  mark_ = at;
  return false;
}

// Meaningful only after a fail; it moves the stored error out.
Error Reader::take_error() { return std::move(err_); }

Error Reader::error(std::string message) const {
  // Positions at mark_. Successful reads leave mark_ on the last character consumed, so a range or
  // type error raised after reading a number points at its last digit.
  return positioned(begin_, end_, mark_, std::move(message));
}

void Reader::skip_ws() {
  // Only the four JSON whitespace characters are skipped; anything else, including other control
  // bytes, stops here.
  while (p_ != end_) {
    const char c = *p_;
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
    ++p_;
  }
}

bool Reader::prepare(bool& eof) {
  // Runs at the start of every typed read. After next_key the colon has not yet been consumed, so
  // it is checked here before the member's value. `eof` only reports that nothing but whitespace
  // remains: read_null treats that as "not null", and the others report it.
  if (colon_pending_) {
    colon_pending_ = false;
    skip_ws();
    if (p_ == end_) return fail(end_, "EOF while parsing an object");
    if (*p_ != ':') return fail(p_, "expected `:`");
    ++p_;
  }
  skip_ws();
  eof = p_ == end_;
  if (eof) mark_ = end_;
  return true;
}

bool Reader::enter(const char* at) {
  // Each container takes one unit of the budget and leave returns it when the container closes;
  // the failure is reported at the opening bracket.
  if (--depth_left_ == 0) return fail(at, "recursion limit exceeded");
  return true;
}

bool Reader::parse_ident(const char* rest) {
  // Matches the rest of null, true or false after the first letter has been consumed. Text such as
  // "nul" at the end gives the EOF message at the end, and "nulx" gives "expected ident" at 'x'.
  // Characters after the word are left for the caller's next check.
  for (; *rest; ++rest, ++p_) {
    if (p_ == end_) return fail(end_, kEofValue);
    if (*p_ != *rest) return fail(p_, "expected ident");
  }
  return true;
}

bool Reader::parse_value(Value& out) {
  skip_ws();
  if (p_ == end_) return fail(end_, kEofValue);
  switch (*p_) {
    // null writes nothing: `out` is already null.
    case 'n':
      ++p_;
      return parse_ident("ull");
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      // As with the integer cases below, the payload goes in the first slot and the kind tag in
      // the last.
      out.plain_.raw = storage::Raw{1, 0, 0, 0, storage::kBool};
      return true;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      out.plain_.raw = storage::Raw{0, 0, 0, 0, storage::kBool};
      return true;
    case '"': {
      ++p_;
      std::string_view s;
      if (!parse_string_view(s)) return false;
      // Copied into a String because `s` may view decoded_, which the next escaped string
      // overwrites.
      new (&out.str_) String(s);
      return true;
    }
    case '[': return parse_array(out);
    case '{': return parse_object(out);
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!parse_number(n)) return false;
      switch (n.kind) {
        case NumKind::UInt: out.plain_.raw = storage::Raw{n.u, 0, 0, 0, storage::kUInt}; break;
        case NumKind::NegInt:
          // A negative integer is stored as the bit pattern of its int64 value.
          out.plain_.raw = storage::Raw{static_cast<std::uint64_t>(n.i), 0, 0, 0, storage::kNegInt};
          break;
        // A double goes through the Value(double) constructor instead of raw slots.
        case NumKind::Double: new (&out) Value(n.d); break;
      }
      return true;
    }
    default: return fail(p_, "expected value");
  }
}

// parse_value, parse_array and parse_object fill `out`, a null value, in
// place.

// Elements of small arrays gather on a stack shared by all levels and move
// into a block of the exact size at the end, so reading many small arrays
// costs one allocation each. An array that outgrows kSpill elements moves to
// its own block, grown in place: a huge array never exists twice.
bool Reader::parse_array(Value& out) {
  if (!enter(p_)) return false;
  ++p_;
  skip_ws();
  if (p_ == end_) return fail(end_, "EOF while parsing a list");
  // An empty array touches no stack and allocates through Array() alone.
  if (*p_ == ']') {
    ++p_;
    leave();
    new (&out.arr_) Array();
    return true;
  }
  // Nested arrays push above `base` and cut the stack back to their own base before returning, so
  // elements_.size() - base counts only this level's elements.
  const std::size_t base = elements_.size();
  Array own;
  bool spilled = false;
  for (;;) {
    // A fresh null for each element, as parse_value requires.
    Value item;
    if (!parse_value(item)) return false;
    if (spilled) {
      own.push_back(std::move(item));
    } else {
      elements_.push_back(std::move(item));
      // When this level reaches kSpill elements they move into `own`, with room for twice that,
      // and the stack is cut back; from then on each element goes straight to `own`.
      if (elements_.size() - base == kSpill) {
        own.reserve(2 * kSpill);
        for (std::size_t i = base; i < elements_.size(); ++i) own.push_back(std::move(elements_[i]));
        elements_.resize(base);
        spilled = true;
      }
    }
    skip_ws();
    if (p_ == end_) return fail(end_, "EOF while parsing a list");
    const char c = *p_;
    // After a comma, end of text is reported as a missing value and a ']' as a trailing comma,
    // e.g. "[1,]".
    if (c == ',') {
      ++p_;
      skip_ws();
      if (p_ == end_) return fail(end_, kEofValue);
      if (*p_ == ']') return fail(p_, "trailing comma");
      continue;
    }
    if (c == ']') {
      ++p_;
      leave();
      // A spilled array is trimmed to its size; an unspilled one is copied once from the stack
      // into a block of exactly its count.
      if (spilled) {
        own.shrink_to_fit();
      } else {
        own = Array::relocate(elements_.data() + base, elements_.size() - base);
        elements_.resize(base);
      }
      new (&out.arr_) Array(std::move(own));
      return true;
    }
    return fail(p_, "expected `,` or `]`");
  }
}

// Members gather the same way as array elements. Keys usually arrive in order
// (our own writers sort them); otherwise the members are ordered once at the
// end, a repeated key keeping its last value.
bool Reader::parse_object(Value& out) {
  if (!enter(p_)) return false;
  ++p_;
  skip_ws();
  if (p_ == end_) return fail(end_, "EOF while parsing an object");
  if (*p_ == '}') {
    ++p_;
    leave();
    new (&out.obj_) Object();
    return true;
  }
  const std::size_t base = members_.size();
  Object own;
  bool spilled = false;
  bool ordered = true;
  for (;;) {
    // On the first pass p_ already sits past whitespace; later passes come from the comma branch,
    // which has skipped it.
    if (*p_ != '"') return fail(p_, "key must be a string");
    ++p_;
    std::string_view key_text;
    if (!parse_string_view(key_text)) return false;
    // The key is copied before the value is parsed, because key_text may view decoded_ and a
    // string in the value would overwrite it.
    String key(key_text);
    skip_ws();
    if (p_ == end_) return fail(end_, "EOF while parsing an object");
    if (*p_ != ':') return fail(p_, "expected `:`");
    ++p_;
    Value item;
    if (!parse_value(item)) return false;
    // The key before this one is the last in `own` once spilled, else the last member on the stack
    // above base; the first member has none.
    const String* previous = spilled ? &(own.data() + own.size() - 1)->first
                             : members_.size() > base ? &members_.back().first
                                                      : nullptr;
    // The flag stays set only while each key is strictly greater under KeyLess. Equal keys clear
    // it too, so "a", "b", "a" clears it at the third key, and order_keeping_last then sorts once,
    // keeping the last value of "a".
    if (ordered && previous != nullptr && !KeyLess()(previous->view(), key.view())) ordered = false;
    if (spilled) {
      own.append_unordered(Member(std::move(key), std::move(item)));
    } else {
      members_.emplace_back(std::move(key), std::move(item));
      // The same spill as in parse_array: kSpill members move into `own`, with room for twice as
      // many, and the stack is cut back to base.
      if (members_.size() - base == kSpill) {
        own.grow(2 * kSpill);
        for (std::size_t i = base; i < members_.size(); ++i) own.append_unordered(std::move(members_[i]));
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
        spilled = true;
      }
    }
    skip_ws();
    if (p_ == end_) return fail(end_, "EOF while parsing an object");
    const char c = *p_;
    if (c == ',') {
      ++p_;
      skip_ws();
      if (p_ == end_) return fail(end_, kEofValue);
      if (*p_ == '}') return fail(p_, "trailing comma");
      continue;
    }
    if (c == '}') {
      ++p_;
      leave();
      // Members are moved off the stack before sorting, so order_keeping_last always works on the
      // object's own block.
      if (!spilled) {
        own = Object::relocate(members_.data() + base, members_.size() - base);
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
      }
      if (!ordered) own.order_keeping_last();
      if (spilled) own.shrink();
      new (&out.obj_) Object(std::move(own));
      return true;
    }
    return fail(p_, "expected `,` or `}`");
  }
}

// Advances p_ over bytes that need no attention in a string; ORs them into
// `seen` so the caller knows whether UTF-8 must be checked.
inline void Reader::scan_plain(std::uint64_t& seen) {
  // Whole words are copied with memcpy, so p_ needs no alignment. The first word holding a stop
  // ends this loop and the byte loop below finds the exact stop.
  while (end_ - p_ >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p_, 8);
    if (has_string_stop(w)) break;
    // Only the high bit of each byte in `seen` is read later: it tells whether any byte of 0x80 or
    // more went by.
    seen |= w;
    p_ += 8;
  }
  // Covers the fewer-than-8 bytes at the end and the word that held the stop.
  while (p_ != end_ && !is_string_stop(static_cast<unsigned char>(*p_))) {
    seen |= static_cast<unsigned char>(*p_);
    ++p_;
  }
}

bool Reader::parse_string(std::string& out) {
  std::string_view s;
  if (!parse_string_view(s)) return false;
  out.append(s);
  return true;
}

// After the opening quote; views the decoded string (in the text when it has
// no escape, else in decoded_, until the next string) and leaves p_ after the
// closing quote.
bool Reader::parse_string_view(std::string_view& out) {
  std::uint64_t seen = 0;
  const char* run = p_;
  scan_plain(seen);
  // Fast path, a string with no escape: the view points into the text itself. UTF-8 is checked
  // only if some byte had its high bit set, and a fault is reported at the closing quote.
  if (p_ != end_ && *p_ == '"') {
    if ((seen & kHighs) != 0 &&
        !valid_utf8(reinterpret_cast<const unsigned char*>(run),
                    reinterpret_cast<const unsigned char*>(p_))) {
      return fail(p_, "invalid unicode code point");
    }
    out = std::string_view(run, static_cast<std::size_t>(p_ - run));
    ++p_;
    return true;
  }
  // Escapes: decode into a buffer kept across strings.
  decoded_.assign(run, p_);
  for (;;) {
    if (p_ == end_) return fail(end_, "EOF while parsing a string");
    const char c = *p_;
    if (c == '"') {
      if ((seen & kHighs) != 0) {
        const auto* d = reinterpret_cast<const unsigned char*>(decoded_.data());
        if (!valid_utf8(d, d + decoded_.size())) return fail(p_, "invalid unicode code point");
      }
      // This view is valid only until the next escaped string is decoded.
      out = decoded_;
      ++p_;
      return true;
    }
    // scan_plain stops only at a quote, a backslash, a byte below 0x20 or the end; the first two
    // and the end are handled above, so this is a control character.
    if (c != '\\') return fail(p_, "control character (\\u0000-\\u001F) found while parsing a string");
    ++p_;
    if (p_ == end_) return fail(end_, "EOF while parsing a string");
    const char e = *p_++;
    switch (e) {
      case '"': decoded_.push_back('"'); break;
      case '\\': decoded_.push_back('\\'); break;
      case '/': decoded_.push_back('/'); break;
      case 'b': decoded_.push_back('\b'); break;
      case 'f': decoded_.push_back('\f'); break;
      case 'n': decoded_.push_back('\n'); break;
      case 'r': decoded_.push_back('\r'); break;
      case 't': decoded_.push_back('\t'); break;
      case 'u': {
        std::uint32_t n = 0;
        if (!parse_unicode_escape(n)) return false;
        // Never a surrogate nor above U+10FFFF here, so no replacement happens.
        qv::append_utf8(decoded_, n);
        break;
      }
      // Reported at the escape letter itself, one before p_.
      default: return fail(p_ - 1, "invalid escape");
    }
    // `seen` keeps collecting across runs, so the single check at the closing quote covers the
    // whole string.
    const char* next = p_;
    scan_plain(seen);
    decoded_.append(next, p_);
  }
}

// The four hex digits after "\u". A non-hex character is reported where it
// stands; an escape cut short by the end of the text is reported at the end
// with the same message, as it too has fewer than four digits.
bool Reader::parse_hex4(std::uint32_t& n) {
  // Digits build the value most significant first, e.g. "00e9" gives 0xE9.
  n = 0;
  for (int i = 0; i < 4; ++i, ++p_) {
    if (p_ == end_) return fail(end_, "unexpected end of hex escape");
    const int h = hex_value(*p_);
    if (h < 0) return fail(end_ - p_ < 4 - i ? end_ : p_, "unexpected end of hex escape");
    n = (n << 4) | static_cast<std::uint32_t>(h);
  }
  return true;
}

// After "\u": the code point of the escape. A trailing surrogate on its own
// yields no character; a leading one must be followed by the escape of its
// trailing half.
bool Reader::parse_unicode_escape(std::uint32_t& n) {
  if (!parse_hex4(n)) return false;
  // A trailing half with no leading half is reported at its last hex digit.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(p_ - 1, "invalid unicode code point");
  if (n >= 0xD800 && n <= 0xDBFF) {
    if (p_ == end_) return fail(end_, "EOF while parsing a string");
    if (*p_ != '\\') return fail(p_, "lone leading surrogate in hex escape");
    ++p_;
    if (p_ == end_) return fail(end_, "EOF while parsing a string");
    if (*p_ != 'u') return fail(p_, "lone leading surrogate in hex escape");
    ++p_;
    std::uint32_t low = 0;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(p_ - 1, "lone leading surrogate in hex escape");
    n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
  }
  return true;
}

// As scan_plain, for a string that is checked but not decoded: the
// characters of 0x80 and more are checked as UTF-8 on the way, and `utf8`
// becomes false at the first fault (escapes are ASCII and decode to whole
// characters, so the raw bytes are UTF-8 exactly when the decoded string is).
inline void Reader::skip_plain(bool& utf8) {
  const auto* end = reinterpret_cast<const unsigned char*>(end_);
  // The character at p_, whose first byte is 0x80 or more.
  auto skip_character = [&] {
    const int len = utf8_length(reinterpret_cast<const unsigned char*>(p_), end);
    // Once false, `utf8` stays false for the rest of the string.
    utf8 = utf8 && len != 0;
    // A faulty byte advances by one, so scanning goes on and structural faults later in the string
    // are still found first.
    p_ += len == 0 ? 1 : len;
  };
  while (end_ - p_ >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p_, 8);
    if (has_string_stop(w)) break;
    // A word with no byte of 0x80 or more is skipped whole.
    if ((w & kHighs) == 0) {
      p_ += 8;
      continue;
    }
    // The characters that begin in this word; the last may end in the next
    // (its bytes are 0x80 or more, never a stop).
    const char* word_end = p_ + 8;
    // A character that crosses the word boundary carries p_ past word_end; the outer loop resumes
    // from there.
    while (p_ < word_end) {
      if (static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      } else {
        skip_character();
      }
    }
  }
  while (p_ != end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c < 0x80) {
      // Among bytes below 0x80, the stops are the quote, the backslash and control characters; the
      // caller deals with each.
      if (is_string_stop(c)) return;
      ++p_;
    } else {
      skip_character();
    }
  }
}

// A string inside a skipped value, checked as parse_string_view checks it
// but not decoded. As there, a fault of the UTF-8 is reported at the closing
// quote, after any other fault of the string.
bool Reader::skip_string() {
  bool utf8 = true;
  for (;;) {
    // The UTF-8 result is kept across all runs of the string and checked only at the closing
    // quote.
    skip_plain(utf8);
    if (p_ == end_) return fail(end_, "EOF while parsing a string");
    const char c = *p_;
    if (c == '"') {
      if (!utf8) return fail(p_, "invalid unicode code point");
      ++p_;
      return true;
    }
    if (c != '\\') return fail(p_, "control character (\\u0000-\\u001F) found while parsing a string");
    ++p_;
    if (p_ == end_) return fail(end_, "EOF while parsing a string");
    const char e = *p_++;
    switch (e) {
      // Simple escapes need only to be recognised.
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        std::uint32_t n = 0;
        if (!parse_unicode_escape(n)) return false;
        break;
      }
      default: return fail(p_ - 1, "invalid escape");
    }
  }
}

bool Reader::parse_number(Number& out) {
  // `start` keeps the sign, because from_chars reads the whole number text, minus included.
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  // A lone "-" at the end of text counts as a missing value.
  if (p_ == end_) return fail(end_, kEofValue);
  const char* int_start = p_;
  std::uint64_t significand = 0;
  bool too_big = false;   // beyond u64: read as a double
  bool nonzero = false;   // some digit of the significand is not 0
  const char first = *p_;
  // A leading zero may not be followed by a digit: "01" fails at the '1'.
  if (first == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) return fail(p_, "invalid number");
  } else if (first >= '1' && first <= '9') {
    nonzero = true;
    significand = static_cast<std::uint64_t>(first - '0');
    ++p_;
    while (p_ != end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (!too_big) {
        // Accumulates only while significand * 10 + d still fits in 64 bits: 18446744073709551615
        // fits, and one more unit sets too_big. Later digits are still consumed, and such a number
        // is read as a double from the full text.
        if (significand > (UINT64_MAX - d) / 10) {
          too_big = true;
        } else {
          significand = significand * 10 + d;
        }
      }
      ++p_;
    }
  } else {
    return fail(p_, "invalid number");
  }
  const char* int_end = p_;
  bool is_float = too_big;
  // Counts zeros after the point only while no significant digit has appeared, i.e. when the
  // integer part is 0: "0.00012" gives 3, while in "5.0001" the zeros are not counted.
  std::size_t leading_fraction_zeros = 0;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    const char* frac = p_;
    while (p_ != end_ && is_digit(*p_)) {
      if (*p_ != '0') {
        nonzero = true;
      } else if (!nonzero) {
        ++leading_fraction_zeros;
      }
      ++p_;
    }
    // A point with no digit after it: "1." at the end of text is a missing value, and "1.x" fails
    // at 'x'.
    if (p_ == frac) return p_ == end_ ? fail(end_, kEofValue) : fail(p_, "invalid number");
    is_float = true;
  }
  std::int64_t exponent = 0;
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool exp_negative = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
      exp_negative = *p_ == '-';
      ++p_;
    }
    if (p_ == end_) return fail(end_, kEofValue);
    if (!is_digit(*p_)) return fail(p_, "invalid number");
    std::int32_t e = 0;
    while (p_ != end_ && is_digit(*p_)) {
      const int d = *p_ - '0';
      ++p_;
      // An exponent that does not fit in int32: with a significant digit and a positive exponent
      // the number is refused at the digit that overflowed. Otherwise it is zero with the number's
      // sign, e.g. "1e-99999999999" or "0e99999999999" gives 0.0 and "-0e99999999999" gives -0.0.
      if (e > (INT32_MAX - d) / 10) {
        // An exponent beyond 32 bits: infinity is refused, anything else is 0.
        if (nonzero && !exp_negative) return fail(p_ - 1, "number out of range");
        while (p_ != end_ && is_digit(*p_)) ++p_;
        out = Number{NumKind::Double, 0, 0, negative ? -0.0 : 0.0};
        return true;
      }
      e = e * 10 + d;
    }
    exponent = exp_negative ? -e : e;
    is_float = true;
  }
  // Integers stay integers when they fit: non-negative ones as UInt, "-0" as the double -0.0, and
  // negatives down to -2^63 as NegInt. 0 - significand wraps in unsigned arithmetic, so
  // -9223372036854775808 becomes INT64_MIN. More negative integers become doubles.
  if (!is_float) {
    if (!negative) {
      out = Number{NumKind::UInt, significand, 0, 0.0};
    } else if (significand == 0) {
      out = Number{NumKind::Double, 0, 0, -0.0};
    } else if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out = Number{NumKind::NegInt, 0, static_cast<std::int64_t>(0 - significand), 0.0};
    } else {
      out = Number{NumKind::Double, 0, 0, -static_cast<double>(significand)};
    }
    return true;
  }
  double d = 0.0;
  const auto r = std::from_chars(start, p_, d);
  // `magnitude` is the decimal exponent of the first significant digit plus one. "1e400" gives 400
  // + 1 = 401, above 0, so it is out of range; "0.0001e-400" gives -400 - 3 = -403 and "123e-500"
  // gives -500 + 3 = -497, both read as zero with their sign.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: which one follows from the decimal
    // exponent of the first significant digit.
    const bool int_part_zero = *int_start == '0';
    const std::int64_t magnitude =
        exponent + (int_part_zero ? -static_cast<std::int64_t>(leading_fraction_zeros)
                                  : static_cast<std::int64_t>(int_end - int_start));
    if (magnitude > 0) return fail(p_ - 1, "number out of range");
    d = negative ? -0.0 : 0.0;
  }
  out = Number{NumKind::Double, 0, 0, d};
  return true;
}

// A number inside a skipped value: its form is checked here; a number large
// enough to lie beyond the double range is read by parse_number, which
// refuses it as a parsed value would be refused.
bool Reader::skip_number() {
  const char* start = p_;
  // The form is checked as in parse_number; only the value is not computed.
  if (*p_ == '-') ++p_;
  if (p_ == end_) return fail(end_, "invalid number");
  const char* int_start = p_;
  const char first = *p_++;
  if (first == '0') {
    if (p_ != end_ && is_digit(*p_)) return fail(p_, "invalid number");
  } else if (first >= '1' && first <= '9') {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  } else {
    return fail(p_ - 1, "invalid number");
  }
  // An upper bound of the decimal exponent of the first digit, plus one.
  auto magnitude = static_cast<std::uint64_t>(p_ - int_start);
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail(p_, "invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool exp_negative = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
    if (p_ == end_) return fail(end_, "invalid number");
    if (!is_digit(*p_)) return fail(p_, "invalid number");
    std::uint64_t e = 0;
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      // Digits beyond the cap are consumed but no longer added.
      if (e < kExponentCap) e = e * 10 + static_cast<std::uint64_t>(*p_ - '0');
    }
    // A negative exponent only makes the number smaller (at worst 0).
    if (!exp_negative) magnitude += e;
  }
  // Below 10^308 every number is a finite double.
  if (magnitude <= kSafeMagnitude) return true;
  // Rewinds and parses fully, e.g. "12e307" (2 + 307 = 309) lets parse_number decide: 1.2e308 is
  // accepted, and "99e307" is refused as out of range. The Number itself is discarded.
  p_ = start;
  Number n;
  return parse_number(n);
}

// Checks one value without building it. After a comma, a closing bracket is
// "expected value" and a closing brace "key must be a string".
bool Reader::skip_any() {
  skip_ws();
  if (p_ == end_) return fail(end_, kEofValue);
  switch (*p_) {
    // Literals and strings are checked exactly as parse_value reads them.
    case 'n': ++p_; return parse_ident("ull");
    case 't': ++p_; return parse_ident("rue");
    case 'f': ++p_; return parse_ident("alse");
    case '"': ++p_; return skip_string();
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return skip_number();
    // Each array element is checked by a recursive call, and a ']' right after a comma reaches
    // that call's default branch.
    case '[': {
      if (!enter(p_)) return false;
      ++p_;
      skip_ws();
      if (p_ == end_) return fail(end_, "EOF while parsing a list");
      if (*p_ != ']') {
        for (;;) {
          if (!skip_any()) return false;
          skip_ws();
          if (p_ == end_) return fail(end_, "EOF while parsing a list");
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ == ']') break;
          return fail(p_, "expected `,` or `]`");
        }
      }
      ++p_;
      leave();
      return true;
    }
    case '{': {
      if (!enter(p_)) return false;
      ++p_;
      skip_ws();
      if (p_ == end_) return fail(end_, "EOF while parsing an object");
      if (*p_ != '}') {
        for (;;) {
          // After a comma the loop comes back here, so "{\"a\":1,}" fails with "key must be a
          // string" at the '}'.
          if (*p_ != '"') return fail(p_, "key must be a string");
          ++p_;
          if (!skip_string()) return false;
          skip_ws();
          if (p_ == end_) return fail(end_, "EOF while parsing an object");
          if (*p_ != ':') return fail(p_, "expected `:`");
          ++p_;
          if (!skip_any()) return false;
          skip_ws();
          if (p_ == end_) return fail(end_, "EOF while parsing an object");
          if (*p_ == ',') {
            ++p_;
            skip_ws();
            if (p_ == end_) return fail(end_, kEofValue);
            continue;
          }
          if (*p_ == '}') break;
          return fail(p_, "expected `,` or `}`");
        }
      }
      ++p_;
      leave();
      return true;
    }
    default: return fail(p_, "expected value");
  }
}

// ---- Steps both readers share ----

// Conversions, range checks and name matching that are the same whether the
// value comes from text or from a parsed Value. Each reader brings
// read_number (the number, or its own invalid-type error) and error (its own
// positioning); the text reader stays as fast as with its own copies, as all
// of this inlines into its methods.
struct ReaderSteps {
  template <typename R>
  static Status<Error> read_unsigned(R& r, std::uint64_t max, std::string_view expected,
                                     std::uint64_t& out) {
    // Fetches a number with the reader's own type error, then checks it against `max`. As u8, 300
    // gives "invalid value: integer `300`, expected u8", -1 gives "invalid value: integer `-1`,
    // expected u8", and any double is an invalid type.
    auto n = r.read_number(expected);
    if (!n) return err(std::move(n).error());
    switch (n->kind) {
      case NumKind::UInt:
        if (n->u > max) {
          return err(r.error(invalid_value_text(found_unsigned_text(n->u), expected)));
        }
        out = n->u;
        return Unit{};
      case NumKind::NegInt:
        return err(r.error(invalid_value_text(found_signed_text(n->i), expected)));
      case NumKind::Double:
        return err(r.error(invalid_type_text(found_float_text(n->d), expected)));
    }
    // Reached only for a kind outside the enumerators.
    return Unit{};
  }

  // u8, u16, u32: the unsigned reading bounded by T, narrowed.
  template <typename T, typename R>
  static Status<Error> read_narrow(R& r, std::string_view expected, T& out) {
    std::uint64_t v = 0;
    // The bound comes from T, e.g. 65535 for u16, so the cast below cannot lose bits.
    if (auto st = read_unsigned(r, std::numeric_limits<T>::max(), expected, v); !st) return st;
    out = static_cast<T>(v);
    return Unit{};
  }

  template <typename R>
  static Status<Error> read_i64(R& r, std::int64_t& out) {
    // A UInt above INT64_MAX, e.g. 9223372036854775808, is an invalid value. A NegInt always fits,
    // and doubles are an invalid type even when integral.
    auto n = r.read_number("i64");
    if (!n) return err(std::move(n).error());
    switch (n->kind) {
      case NumKind::UInt:
        if (n->u > static_cast<std::uint64_t>(INT64_MAX)) {
          return err(r.error(invalid_value_text(found_unsigned_text(n->u), "i64")));
        }
        out = static_cast<std::int64_t>(n->u);
        return Unit{};
      case NumKind::NegInt: out = n->i; return Unit{};
      case NumKind::Double:
        return err(r.error(invalid_type_text(found_float_text(n->d), "i64")));
    }
    return Unit{};
  }

  // f64 and f32: any number, each kind converted straight to F (an integer
  // is not rounded through double on its way to float).
  template <typename F, typename R>
  static Status<Error> read_float(R& r, std::string_view expected, F& out) {
    // No kind is refused: every number converts to F without a range check of its own.
    auto n = r.read_number(expected);
    if (!n) return err(std::move(n).error());
    switch (n->kind) {
      case NumKind::UInt: out = static_cast<F>(n->u); break;
      case NumKind::NegInt: out = static_cast<F>(n->i); break;
      case NumKind::Double: out = static_cast<F>(n->d); break;
    }
    return Unit{};
  }

  // null gives none; anything else is read by `Read`.
  template <auto Read, typename R, typename T>
  static Status<Error> read_or_null(R& r, std::optional<T>& out) {
    // read_null consumes the value only when it is null, so a non-null value is still there for
    // `Read`, called through the member pointer.
    auto null = r.read_null();
    if (!null) return err(std::move(null).error());
    if (*null) {
      out.reset();
      return Unit{};
    }
    // `out` is assigned only after `Read` succeeds, so it keeps its old contents on failure.
    T v{};
    if (auto st = (r.*Read)(v); !st) return st;
    out = std::move(v);
    return Unit{};
  }

  template <typename R>
  static Result<std::size_t, Error> match_variant(const R& r,
                                                  std::span<const std::string_view> names,
                                                  std::string_view name) {
    // Returns the index of the first matching name in the order given.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return err(r.error(unknown_variant_text(name, names)));
  }
};

// ---- Typed reading ----

Error Reader::invalid_type_here(std::string_view expected) {
  // Consumes the whole offending scalar so that the error can name it and mark_ can end on its
  // last character. Reading 42 where a string is wanted gives "invalid type: integer `42`,
  // expected a string". If the scalar itself is malformed, that fault is returned instead.
  std::string found;
  switch (*p_) {
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return take_error();
      found = "null";
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return take_error();
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return take_error();
      found = "boolean `false`";
      break;
    case '"':
      ++p_;
      scratch_.clear();
      if (!parse_string(scratch_)) return take_error();
      found = found_string_text(scratch_);
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!parse_number(n)) return take_error();
      found = n.kind == NumKind::UInt     ? found_unsigned_text(n.u)
              : n.kind == NumKind::NegInt ? found_signed_text(n.i)
                                          : found_float_text(n.d);
      break;
    }
    case '[':
      // Containers are not consumed; the error points at their opening bracket.
      mark_ = p_;
      return error(invalid_type_text("sequence", expected));
    case '{':
      mark_ = p_;
      return error(invalid_type_text("map", expected));
    default:
      mark_ = p_;
      return error("expected value");
  }
  mark_ = p_ - 1;
  return error(invalid_type_text(found, expected));
}

Status<Error> Reader::read_string(std::string& out) {
  bool eof;
  if (!prepare(eof)) return err(take_error());
  if (eof) return err(error(std::string(kEofValue)));
  if (*p_ != '"') return err(invalid_type_here("a string"));
  ++p_;
  // Cleared first so that `out` holds only this string.
  out.clear();
  if (!parse_string(out)) return err(take_error());
  mark_ = p_ - 1;
  return Unit{};
}

Result<std::string_view, Error> Reader::read_str() {
  // The view points into scratch_ and is valid until the next call that fills scratch_: read_str,
  // next_key, read_variant, or a type error on a string.
  if (auto st = read_string(scratch_); !st) return err(std::move(st).error());
  return std::string_view(scratch_);
}

Result<bool, Error> Reader::read_null() {
  bool eof;
  if (!prepare(eof)) return err(take_error());
  // Returns false without consuming anything, so the following read sees the value, or the end of
  // text and reports EOF.
  if (eof || *p_ != 'n') return false;
  ++p_;
  if (!parse_ident("ull")) return err(take_error());
  mark_ = p_ - 1;
  return true;
}

Status<Error> Reader::read_optional_string(std::optional<std::string>& out) {
  return ReaderSteps::read_or_null<&Reader::read_string>(*this, out);
}

Status<Error> Reader::read_bool(bool& out) {
  bool eof;
  if (!prepare(eof)) return err(take_error());
  if (eof) return err(error(std::string(kEofValue)));
  if (*p_ == 't' || *p_ == 'f') {
    const bool value = *p_ == 't';
    ++p_;
    if (!parse_ident(value ? "rue" : "alse")) return err(take_error());
    mark_ = p_ - 1;
    out = value;
    return Unit{};
  }
  return err(invalid_type_here("a boolean"));
}

Result<Number, Error> Reader::read_number(std::string_view expected) {
  bool eof;
  if (!prepare(eof)) return err(take_error());
  if (eof) return err(error(std::string(kEofValue)));
  // Only a minus sign or a digit can start a number; anything else is turned into the reader's
  // type error.
  if (*p_ == '-' || is_digit(*p_)) {
    Number n;
    if (!parse_number(n)) return err(take_error());
    mark_ = p_ - 1;
    return n;
  }
  return err(invalid_type_here(expected));
}

Status<Error> Reader::read_u8(std::uint8_t& out) {
  return ReaderSteps::read_narrow(*this, "u8", out);
}

Status<Error> Reader::read_u16(std::uint16_t& out) {
  return ReaderSteps::read_narrow(*this, "u16", out);
}

Status<Error> Reader::read_u32(std::uint32_t& out) {
  return ReaderSteps::read_narrow(*this, "u32", out);
}

Status<Error> Reader::read_u64(std::uint64_t& out) {
  return ReaderSteps::read_unsigned(*this, UINT64_MAX, "u64", out);
}

Status<Error> Reader::read_optional_u64(std::optional<std::uint64_t>& out) {
  return ReaderSteps::read_or_null<&Reader::read_u64>(*this, out);
}

Status<Error> Reader::read_i64(std::int64_t& out) { return ReaderSteps::read_i64(*this, out); }

Status<Error> Reader::read_f64(double& out) { return ReaderSteps::read_float(*this, "f64", out); }

Status<Error> Reader::read_f32(float& out) { return ReaderSteps::read_float(*this, "f32", out); }

Status<Error> Reader::read_u128(u128& out) {
  bool eof;
  if (!prepare(eof)) return err(take_error());
  if (eof) return err(error(std::string(kEofValue)));
  // A minus sign is refused at once, at the sign, without reading the digits.
  if (*p_ == '-') {
    mark_ = p_;
    return err(error("number out of range"));
  }
  // Read digit by digit here because Number holds at most 64 bits. Only an integer is taken: a
  // following ".5" or "e3" is left for the caller's next check. A first character that is not a
  // digit, a string included, is an invalid number.
  const char first = *p_++;
  u128 value = 0;
  bool overflow = false;
  if (first == '0') {
    if (p_ != end_ && is_digit(*p_)) {
      mark_ = p_;
      return err(error("invalid number"));
    }
  } else if (first >= '1' && first <= '9') {
    value = static_cast<u128>(first - '0');
    while (p_ != end_ && is_digit(*p_)) {
      const auto d = static_cast<u128>(*p_ - '0');
      if (!overflow) {
        // The same overflow test as in parse_number, against the 128-bit maximum; digits after an
        // overflow are still consumed so that the error covers the whole number.
        if (value > (kU128Max - d) / 10) {
          overflow = true;
        } else {
          value = value * 10 + d;
        }
      }
      ++p_;
    }
  } else {
    mark_ = p_ - 1;
    return err(error("invalid number"));
  }
  // mark_ lands on the last digit before any range error is reported.
  mark_ = p_ - 1;
  if (overflow) return err(error("number out of range"));
  out = value;
  return Unit{};
}

Status<Error> Reader::read_optional_u128(std::optional<u128>& out) {
  return ReaderSteps::read_or_null<&Reader::read_u128>(*this, out);
}

Result<std::size_t, Error> Reader::read_variant(std::span<const std::string_view> names) {
  bool eof;
  if (!prepare(eof)) return err(take_error());
  if (eof) return err(error(std::string(kEofValue)));
  // Reads a name string, sets mark_ on its closing quote and looks it up among `names`.
  auto identify = [&]() -> Result<std::size_t, Error> {
    ++p_;
    scratch_.clear();
    if (!parse_string(scratch_)) return err(take_error());
    mark_ = p_ - 1;
    return ReaderSteps::match_variant(*this, names, scratch_);
  };
  if (*p_ == '"') return identify();
  // Besides a bare name, only the one-member form {"name": null} is accepted.
  if (*p_ != '{') {
    fail(p_, "expected value");
    return err(take_error());
  }
  // {"name": null}
  if (!enter(p_)) return err(take_error());
  ++p_;
  skip_ws();
  if (p_ == end_) {
    fail(end_, kEofValue);
    return err(take_error());
  }
  // A '}' or any other non-string here goes through invalid_type_here, which reports "expected
  // value" for characters that start no value.
  if (*p_ != '"') return err(invalid_type_here("variant identifier"));
  auto index = identify();
  if (!index) return index;
  skip_ws();
  if (p_ == end_) {
    fail(end_, "EOF while parsing an object");
    return err(take_error());
  }
  if (*p_ != ':') {
    fail(p_, "expected `:`");
    return err(take_error());
  }
  ++p_;
  skip_ws();
  if (p_ == end_) {
    fail(end_, kEofValue);
    return err(take_error());
  }
  // The payload must be null; any other value is named in the type error against "unit".
  if (*p_ != 'n') return err(invalid_type_here("unit"));
  ++p_;
  if (!parse_ident("ull")) return err(take_error());
  skip_ws();
  if (p_ == end_) {
    fail(end_, "EOF while parsing an object");
    return err(take_error());
  }
  // Only one member is allowed, so anything but the closing brace, a comma included, is "expected
  // value".
  if (*p_ != '}') {
    fail(p_, "expected value");
    return err(take_error());
  }
  ++p_;
  // Balances the enter above.
  leave();
  mark_ = p_ - 1;
  return index;
}

Status<Error> Reader::read_value(Value& out) {
  bool eof;
  if (!prepare(eof)) return err(take_error());
  // Parsed into a local first so that `out` keeps its old contents on failure. If nothing remains,
  // parse_value reports the missing value.
  Value v;
  if (!parse_value(v)) return err(take_error());
  out = std::move(v);
  mark_ = p_ - 1;
  return Unit{};
}

Status<Error> Reader::skip_value() {
  bool eof;
  if (!prepare(eof)) return err(take_error());
  if (!skip_any()) return err(take_error());
  mark_ = p_ - 1;
  return Unit{};
}

Status<Error> Reader::finish() {
  // A key whose value was never read would leave its colon unchecked.
  assert(!colon_pending_);
  skip_ws();
  // Only whitespace may follow the last value.
  if (p_ != end_) {
    fail(p_, "trailing characters");
    return err(take_error());
  }
  mark_ = end_;
  return Unit{};
}

Result<Reader::Sequence, Error> Reader::begin_array(std::string_view expected) {
  bool eof;
  if (!prepare(eof)) return err(take_error());
  if (eof) return err(error(std::string(kEofValue)));
  if (*p_ != '[') return err(invalid_type_here(expected));
  if (!enter(p_)) return err(take_error());
  // mark_ points at the '[' and p_ moves past it; the caller then alternates next_element with a
  // read of one element.
  mark_ = p_++;
  return Sequence{};
}

Result<bool, Error> Reader::next_element(Sequence& seq) {
  // A key whose value was never read would leave its colon unchecked.
  assert(!colon_pending_);
  skip_ws();
  if (p_ == end_) {
    fail(end_, "EOF while parsing a list");
    return err(take_error());
  }
  // The ']' is left in place for end_array to consume.
  if (*p_ == ']') {
    mark_ = p_;
    return false;
  }
  // The first element needs no comma before it.
  if (seq.first) {
    seq.first = false;
    return true;
  }
  if (*p_ != ',') {
    fail(p_, "expected `,` or `]`");
    return err(take_error());
  }
  ++p_;
  skip_ws();
  if (p_ == end_) {
    fail(end_, kEofValue);
    return err(take_error());
  }
  // A ']' right after a comma is refused here, as in parse_array.
  if (*p_ == ']') {
    fail(p_, "trailing comma");
    return err(take_error());
  }
  return true;
}

Status<Error> Reader::end_array() {
  // Closes the array at ']'. If the caller stopped before the end, the next element is reported:
  // after reading two elements of [1,2,3], this fails with "trailing characters" at the '3', and
  // ",]" gives "trailing comma".
  skip_ws();
  if (p_ == end_) {
    fail(end_, "EOF while parsing a list");
    return err(take_error());
  }
  if (*p_ == ']') {
    mark_ = p_++;
    leave();
    return Unit{};
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      fail(p_, "trailing comma");
      return err(take_error());
    }
  }
  fail(p_, "trailing characters");
  return err(take_error());
}

Result<Reader::Members, Error> Reader::begin_object(std::string_view expected) {
  bool eof;
  if (!prepare(eof)) return err(take_error());
  if (eof) return err(error(std::string(kEofValue)));
  if (*p_ != '{') return err(invalid_type_here(expected));
  if (!enter(p_)) return err(take_error());
  // mark_ points at the '{'; the caller then alternates next_key with one read of each member's
  // value.
  mark_ = p_++;
  return Members{};
}

Result<std::optional<std::string_view>, Error> Reader::next_key(Members& members) {
  // The colon of the previous key is checked by the read of its value; skipping that read leaves
  // colon_pending_ set.
  assert(!colon_pending_ && "the previous member's value was not read");
  skip_ws();
  if (p_ == end_) {
    fail(end_, "EOF while parsing an object");
    return err(take_error());
  }
  char c = *p_;
  // The '}' is left in place for end_object to consume.
  if (c == '}') {
    mark_ = p_;
    return std::optional<std::string_view>();
  }
  if (!members.first) {
    if (c != ',') {
      fail(p_, "expected `,` or `}`");
      return err(take_error());
    }
    ++p_;
    skip_ws();
    if (p_ == end_) {
      fail(end_, kEofValue);
      return err(take_error());
    }
    c = *p_;
  }
  members.first = false;
  // The key views scratch_, so it must be used before the value is read if that value is a string
  // read through scratch_. The colon is left for prepare.
  if (c == '"') {
    ++p_;
    scratch_.clear();
    if (!parse_string(scratch_)) return err(take_error());
    mark_ = p_ - 1;
    colon_pending_ = true;
    return std::optional<std::string_view>(scratch_);
  }
  // A '}' can reach this point only after a comma.
  fail(p_, c == '}' ? "trailing comma" : "key must be a string");
  return err(take_error());
}

Status<Error> Reader::end_object() {
  skip_ws();
  if (p_ == end_) {
    fail(end_, "EOF while parsing an object");
    return err(take_error());
  }
  if (*p_ == '}') {
    mark_ = p_++;
    leave();
    return Unit{};
  }
  // Any other character means the caller stopped before the last member.
  fail(p_, *p_ == ',' ? "trailing comma" : "trailing characters");
  return err(take_error());
}

Result<bool, Error> Reader::begin_record(const RecordShape& shape) {
  // Bound by the 64-bit `seen` mask that missing_field_fault reads.
  assert(shape.fields.size() <= 64);
  bool eof;
  if (!prepare(eof)) return err(take_error());
  if (eof) return err(error(std::string(kEofValue)));
  const char c = *p_;
  // Both forms are accepted: the result is true for an object, whose fields come by key, and false
  // for an array, whose fields come by position.
  if (c != '{' && c != '[') return err(invalid_type_here(struct_expected_text(shape)));
  if (!enter(p_)) return err(take_error());
  mark_ = p_++;
  return c == '{';
}

// ---- ValueReader ----

Error ValueReader::invalid_type(std::string_view expected) const {
  // Names the held Value through found_text, so its messages match the text reader's for the same
  // input.
  return error(invalid_type_text(found_text(*v_), expected));
}

Status<Error> ValueReader::read_string(std::string& out) {
  const String* s = v_->as_string();
  if (!s) return err(invalid_type("a string"));
  out = *s;
  return Unit{};
}

Result<std::string_view, Error> ValueReader::read_str() {
  const String* s = v_->as_string();
  if (!s) return err(invalid_type("a string"));
  // The view points into the held Value's string and lasts as long as that Value.
  return s->view();
}

Status<Error> ValueReader::read_optional_string(std::optional<std::string>& out) {
  return ReaderSteps::read_or_null<&ValueReader::read_string>(*this, out);
}

Status<Error> ValueReader::read_bool(bool& out) {
  auto b = v_->as_bool();
  if (!b) return err(invalid_type("a boolean"));
  out = *b;
  return Unit{};
}

Result<Number, Error> ValueReader::read_number(std::string_view expected) const {
  // Only the three number kinds convert; anything else is a type error against `expected`.
  switch (v_->kind()) {
    case Kind::UInt: return Number{NumKind::UInt, *v_->as_u64(), 0, 0.0};
    case Kind::NegInt: return Number{NumKind::NegInt, 0, *v_->as_i64(), 0.0};
    case Kind::Double: return Number{NumKind::Double, 0, 0, *v_->as_f64()};
    default: return err(invalid_type(expected));
  }
}

Status<Error> ValueReader::read_u8(std::uint8_t& out) {
  return ReaderSteps::read_narrow(*this, "u8", out);
}

Status<Error> ValueReader::read_u16(std::uint16_t& out) {
  return ReaderSteps::read_narrow(*this, "u16", out);
}

Status<Error> ValueReader::read_u32(std::uint32_t& out) {
  return ReaderSteps::read_narrow(*this, "u32", out);
}

Status<Error> ValueReader::read_u64(std::uint64_t& out) {
  return ReaderSteps::read_unsigned(*this, UINT64_MAX, "u64", out);
}

Status<Error> ValueReader::read_optional_u64(std::optional<std::uint64_t>& out) {
  return ReaderSteps::read_or_null<&ValueReader::read_u64>(*this, out);
}

Status<Error> ValueReader::read_i64(std::int64_t& out) { return ReaderSteps::read_i64(*this, out); }

Status<Error> ValueReader::read_f64(double& out) {
  return ReaderSteps::read_float(*this, "f64", out);
}

Status<Error> ValueReader::read_f32(float& out) {
  return ReaderSteps::read_float(*this, "f32", out);
}

Status<Error> ValueReader::read_u128(u128& out) {
  std::uint64_t v = 0;
  // A Value holds at most a u64, so this range check alone covers u128 here; errors still name
  // u128.
  if (auto st = ReaderSteps::read_unsigned(*this, UINT64_MAX, "u128", v); !st) return st;
  out = v;
  return Unit{};
}

Status<Error> ValueReader::read_optional_u128(std::optional<u128>& out) {
  return ReaderSteps::read_or_null<&ValueReader::read_u128>(*this, out);
}

Result<std::size_t, Error> ValueReader::read_variant(std::span<const std::string_view> names) {
  auto identify = [&](std::string_view name) {
    return ReaderSteps::match_variant(*this, names, name);
  };
  if (const String* s = v_->as_string()) return identify(s->view());
  if (const Object* obj = v_->as_object()) {
    // A map with any other number of keys gives "invalid value: map, expected map with a single
    // key".
    if (obj->size() != 1) return err(error(invalid_value_text("map", "map with a single key")));
    const auto& [name, payload] = *obj->begin();
    auto index = identify(name);
    if (!index) return index;
    // The single member's value must be null, as in the text reader's {"name": null} form.
    if (!payload.is_null()) return err(error(invalid_type_text(found_text(payload), "unit")));
    return index;
  }
  return err(invalid_type("string or map"));
}

Status<Error> ValueReader::read_value(Value& out) {
  // Copies the held Value; nothing is consumed, as this reader has no cursor.
  out = *v_;
  return Unit{};
}

// Only reports; there is no cursor to advance.
Result<bool, Error> ValueReader::read_null() { return v_->is_null(); }

}  // namespace qv::json
