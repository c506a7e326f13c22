#pragma once
// JSON values, the JSON text reader and the compact and pretty writers.
//
// A Value is what the server builds for responses and documents and what
// `parse` delivers: objects are ordered maps whose keys come out in unsigned
// byte order. Numbers keep the kind they were read or built in: an unsigned
// integer, a negative integer or a double, and an integer never equals a
// double (Value(1) != Value(1.0)).
//
// Building a tool result:
//   json::Value result = json::Object{{"ok", true}, {"count", 3}};
//   result["items"] = json::Array{"a", "b"};
//   std::string wire = json::to_compact(result);
//
// Records written field by field in declaration order use json::Writer
// (base/json_writer.h); typed records are read with json::Reader and
// json::ValueReader (base/json_reader.h).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"

namespace qv::json {

class Value;
using Array = std::vector<Value>;

// Unsigned byte order, the order of std::string's compare, inlined (objects
// are built key by key while parsing) and usable with string_view lookups.
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};
using Object = std::map<std::string, Value, KeyLess>;

enum class Kind { Null, Bool, UInt, NegInt, Double, String, Array, Object };

class Value {
 public:
  Value() noexcept = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Out of line: inlined into braced lists of values it trips GCC 12's
  // maybe-uninitialized analysis.
  ~Value();
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  // Integers of any width: a negative one becomes NegInt, any other UInt.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
             !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
  Value(T n) noexcept : v_(integer_storage(n)) {}
  // A float is widened to double (0.1f becomes 0.10000000149011612).
  Value(double d) noexcept : v_(d) {}
  Value(const char* s) : v_(std::in_place_index<5>, s) {}
  Value(std::string s) noexcept : v_(std::in_place_index<5>, std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_index<5>, s) {}
  Value(Array a) noexcept : v_(std::in_place_index<6>, std::move(a)) {}
  Value(Object o) noexcept : v_(std::in_place_index<7>, std::move(o)) {}
  // No implicit conversion of other pointers to bool.
  template <typename T>
  Value(const T*) = delete;

  static Value number_u64(std::uint64_t n) { return Value(n); }
  // Any i64: non-negative values become UInt, as the reader would read them.
  static Value number_i64(std::int64_t n) { return Value(n); }
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  // UInt: 0 to 2^64-1.
  bool is_u64() const noexcept { return kind() == Kind::UInt; }
  // NegInt: -2^63 to -1.
  bool is_neg_int() const noexcept { return kind() == Kind::NegInt; }
  bool is_integer() const noexcept { return is_u64() || is_neg_int(); }
  bool is_double() const noexcept { return kind() == Kind::Double; }
  bool is_number() const noexcept { return is_integer() || is_double(); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  std::optional<bool> as_bool() const noexcept;
  // Only an unsigned integer; a double or negative integer gives nothing.
  std::optional<std::uint64_t> as_u64() const noexcept;
  // An unsigned integer up to 2^63-1 or a negative integer.
  std::optional<std::int64_t> as_i64() const noexcept;
  // Any number, converted to double.
  std::optional<double> as_f64() const noexcept;
  const std::string* as_string() const noexcept { return std::get_if<5>(&v_); }
  std::string* as_string() noexcept { return std::get_if<5>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<6>(&v_); }
  Array* as_array() noexcept { return std::get_if<6>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<7>(&v_); }
  Object* as_object() noexcept { return std::get_if<7>(&v_); }

  // The member `key` of an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Member access for building: a null value first becomes an empty object;
  // a missing key is inserted as null. REQUIRES: the value is an object or null.
  Value& operator[](std::string_view key);
  // Appends to an array: a null value first becomes an empty array.
  // REQUIRES: the value is an array or null.
  void push_back(Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  // Alternative order follows Kind.
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;

  template <typename T>
  static Storage integer_storage(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) return Storage(std::in_place_index<3>, static_cast<std::int64_t>(n));
    }
    return Storage(std::in_place_index<2>, static_cast<std::uint64_t>(n));
  }

  Storage v_;
};

// The string, or null when there is none.
Value optional_text(const std::optional<std::string>& text);

// A fault found in JSON text or while reading a typed record. Errors from
// text carry the position of the byte where reading stopped; errors from a
// parsed Value carry none (line 0).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "<message> at line L column C", or the bare message without a position.
  std::string to_string() const;
  bool operator==(const Error&) const = default;
};
using ParseError = Error;

// Debug form: Error("<message>", line: L, column: C).
std::string debug_form(const Error& e);

// Reads one JSON value; white space may surround it, nothing else may follow.
// Lines count at LF from 1; the column is the 1-based byte offset within its
// line of the byte where the fault was found, or at end of input the number
// of bytes on the last line. Nesting is limited to 127 arrays/objects. A key
// repeated in an object keeps its last value. Floats are correctly rounded;
// -0 and integers beyond the 64-bit ranges read as doubles.
Result<Value, Error> parse(std::string_view text);

// No white space between tokens; keys in byte order; a non-finite double is
// written as null.
std::string to_compact(const Value& v);
void append_compact(std::string& out, const Value& v);
// The canonical text that hashes of JSON values cover: keys in unsigned byte
// order, no white space, integers in decimal, and in strings only the
// quotation mark and backslash escaped by a backslash and the characters
// below 0x20 escaped (\b \t \n \f \r, else \u00xx in lower-case hex); every
// other character, non-ASCII ones included, is written as it is. Kept as its
// own entry point so that the bytes under a hash never follow a change of the
// wire form.
std::string to_canonical_compact(const Value& v);

// Two spaces per level, ": " after keys, {} and [] when empty, no final line
// feed.
// `depth` lays the value out as if nested that many levels deep (for
// embedding it in text written around it).
std::string to_pretty(const Value& v);
void append_pretty(std::string& out, const Value& v, std::size_t depth = 0);

// A JSON string literal of `s` (with its quotes): \" \\ \b \t \n \f \r, other
// control characters as \u00xx in lower-case hex, everything else raw.
void append_quoted(std::string& out, std::string_view s);

// Shortest text that reads back to the same value, always with a fraction or
// an exponent: 1.0, 0.868475, 1e16, 1.5e-7, 0.00001, 1e300. Doubles use
// positional form for decimal exponents -5 < kk <= 16, floats for -6 < kk <= 13
// (value = 0.d1..dn x 10^kk). A non-finite value gives "null".
std::string format_f64(double v);
std::string format_f32(float v);
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

}  // namespace qv::json
