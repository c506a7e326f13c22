#pragma once
// Typed reading of JSON records: json::Reader pulls values from JSON text
// held in memory (its errors carry " at line L column C"), json::ValueReader
// reads the same way from an already parsed json::Value (errors carry no
// position). Both offer the same methods, so a record reader is written once
// as a template over the reader type:
//
//   struct Point { std::string name; std::optional<std::string> label; std::uint64_t x = 0; };
//
//   constexpr json::FieldSpec kPointFields[] = {
//       {"name", json::FieldRule::Required},
//       {"label", json::FieldRule::Optional},   // absent or null: none
//       {"x", json::FieldRule::Default},        // absent: keeps the value set below
//   };
//   constexpr json::RecordShape kPoint{"Point", kPointFields};
//
//   template <typename R>
//   Status<json::Error> read_point(R& r, Point& out) {
//     out = Point{};  // defaults first; read_record overwrites what it finds
//     return r.read_record(kPoint, [&](R& f, std::size_t field) -> Status<json::Error> {
//       switch (field) {
//         case 0: return f.read_string(out.name);
//         case 1: return f.read_optional_string(out.label);
//         default: return f.read_u64(out.x);
//       }
//     });
//   }
//
//   json::Reader r(text);                  // or json::ValueReader r(value);
//   Point p;
//   auto st = read_point(r, p);
//   if (st) st = r.finish();               // text reader: nothing but white space may follow
//   if (!st) return st.error().to_string(); // "missing field `name` at line 1 column 9"
//
// read_record accepts the keyed form (an object: keys in document order,
// unknown keys skipped but still checked for well-formedness, a repeated
// known key fails with "duplicate field `k`", a missing required field with
// "missing field `k`" naming the first in field order) and the positional
// form (an array of the field values in field order; only Default fields may
// be left off its end, else "invalid length i, expected struct Name with N
// elements"; extra elements fail with "trailing characters" in text and
// "invalid length n, expected fewer elements in array" in a Value). A nested
// record is read by calling another record reader from inside the callback.
//
// Every read either succeeds or reports the first fault; nothing is repaired.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"

namespace qv::json {

// What the readers do when a field's key is missing from the keyed form
// (Required: "missing field"; Optional, Default: the field keeps the value it
// had) and whether it may be left off the end of the positional form (Default
// only).
enum class FieldRule { Required, Optional, Default };

struct FieldSpec {
  std::string_view key;
  FieldRule rule;
};

// REQUIRES: at most 64 fields.
struct RecordShape {
  std::string_view name;  // "MemoryRecord" gives "struct MemoryRecord"
  std::span<const FieldSpec> fields;

  // Index of the field whose key equals `key` byte for byte, or npos.
  std::size_t index_of(std::string_view key) const;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

// ---- Standard error texts (without position). ----
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
// "unknown variant `v`, expected `a`", "... expected `a` or `b`",
// "... expected one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> names);
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);
// "struct Name" and "struct Name with N elements".
std::string struct_expected_text(const RecordShape& shape);
std::string struct_length_expected_text(const RecordShape& shape);

// What an invalid-type or invalid-value error says was found: null,
// boolean `true`, integer `5`, integer `-5`, floating point `1.0`,
// string "x", sequence, map.
std::string found_text(const Value& v);
std::string found_unsigned_text(std::uint64_t n);
std::string found_signed_text(std::int64_t n);
std::string found_float_text(double d);
std::string found_string_text(std::string_view s);

// Settling a record against its shape, the same for both readers. The
// "missing field" text for the first Required field whose bit is not in
// `seen`, or none.
std::optional<std::string> missing_field_fault(const RecordShape& shape, std::uint64_t seen);
// When the positional form ends before field `index`: the "invalid length"
// text unless that field is Default, else none.
std::optional<std::string> short_record_fault(const RecordShape& shape, std::size_t index);

// A number as both readers hand it to their conversions: the three kinds a
// json::Value keeps apart.
enum class NumKind { UInt, NegInt, Double };
struct Number {
  NumKind kind;
  std::uint64_t u;
  std::int64_t i;
  double d;
};

// The conversions and checks both readers share (json_reader.cpp).
struct ReaderSteps;

// Pull reader over JSON text held in memory. The text must outlive the reader.
// Nesting of arrays and objects (skipped values included) is limited to 127
// levels for the whole document.
class Reader {
 public:
  explicit Reader(std::string_view text);

  // ---- Whole values at the current position. ----
  Status<Error> read_string(std::string& out);
  // The decoded string; the view lives until the next read.
  Result<std::string_view, Error> read_str();
  // null gives none.
  Status<Error> read_optional_string(std::optional<std::string>& out);
  Status<Error> read_bool(bool& out);
  Status<Error> read_u8(std::uint8_t& out);
  Status<Error> read_u16(std::uint16_t& out);
  Status<Error> read_u32(std::uint32_t& out);
  Status<Error> read_u64(std::uint64_t& out);
  Status<Error> read_optional_u64(std::optional<std::uint64_t>& out);
  Status<Error> read_i64(std::int64_t& out);
  // Any number, converted; f32 reads the double and narrows it.
  Status<Error> read_f64(double& out);
  Status<Error> read_f32(float& out);
  // A plain run of decimal digits up to 2^128-1: a minus sign or a larger
  // value fails with "number out of range", a token not starting with a digit
  // with "invalid number"; a fraction or exponent ends the number at its
  // digits (the next read then fails on it).
  Status<Error> read_u128(u128& out);
  Status<Error> read_optional_u128(std::optional<u128>& out);
  // An enumeration: a string naming one of `names`, or an object with that
  // single key and the value null. Returns the index in `names`. Unknown name:
  // "unknown variant ..."; any other JSON type: "expected value".
  Result<std::size_t, Error> read_variant(std::span<const std::string_view> names);
  // Any JSON value, with the rules of json::parse.
  Status<Error> read_value(Value& out);
  // Checks and skips one value.
  Status<Error> skip_value();
  // When a null comes next, consumes it and returns true; otherwise consumes
  // nothing and returns false. For optional values of any type.
  Result<bool, Error> read_null();

  // A record in keyed or positional form (see the top of this file).
  // `field(Reader&, index)` reads the value of field `index`.
  template <typename F>
  Status<Error> read_record(const RecordShape& shape, F&& field);
  // An array, `element(Reader&)` called once per element. Anything else
  // fails with "invalid type: <found>, expected <expected>".
  template <typename F>
  Status<Error> read_list(F&& element, std::string_view expected = "a sequence");
  // An object, `member(std::string_view key, Reader&)` called per member in
  // document order; the caller decides about repeated keys.
  template <typename F>
  Status<Error> read_map(F&& member, std::string_view expected = "a map");

  // After the top-level value: only white space may follow, else
  // "trailing characters".
  Status<Error> finish();

  // An error positioned at the byte of the last token read (or looked at).
  Error error(std::string message) const;

  // ---- Building blocks for shapes read_record/read_list/read_map do not cover. ----
  struct Sequence {
    bool first = true;
  };
  // Consumes '['. Anything else: invalid type with `expected`.
  Result<Sequence, Error> begin_array(std::string_view expected);
  // True when an element follows (the caller reads it); false when the array
  // ends here (not yet consumed: call end_array).
  Result<bool, Error> next_element(Sequence& seq);
  // Consumes ']'; fails with "trailing characters" or "trailing comma" when
  // elements are left.
  Status<Error> end_array();
  struct Members {
    bool first = true;
  };
  Result<Members, Error> begin_object(std::string_view expected);
  // The next key, decoded (the view lives until the next read), or nothing at
  // the closing brace (not yet consumed: call end_object). The value that
  // follows is read by the next read call, which also checks the colon.
  Result<std::optional<std::string_view>, Error> next_key(Members& members);
  Status<Error> end_object();
  // Begins a record: true for the keyed form (after '{'), false for the
  // positional form (after '[').
  Result<bool, Error> begin_record(const RecordShape& shape);

  // Byte offset of the next unread byte.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  friend Result<Value, Error> parse(std::string_view text);
  friend struct ReaderSteps;

  template <typename F>
  Status<Error> read_keyed_record(const RecordShape& shape, F& field);
  template <typename F>
  Status<Error> read_positional_record(const RecordShape& shape, F& field);

  // Internal scanner: functions return false after storing the fault in err_.
  bool fail(const char* at, std::string_view message);
  bool fail_text(const char* at, std::string message);
  Error take_error();
  bool prepare(bool& eof);  // pending colon, white space; eof when nothing follows
  void skip_ws();
  bool parse_value(Value& out);
  bool parse_array(Value& out);
  bool parse_object(Value& out);
  void scan_plain(std::uint64_t& seen);
  void skip_plain(bool& utf8);
  bool parse_string(std::string& out);
  bool parse_string_view(std::string_view& out);
  bool parse_hex4(std::uint32_t& n);
  bool parse_unicode_escape(std::uint32_t& n);
  bool skip_string();
  bool parse_ident(const char* rest);
  bool parse_number(Number& out);
  bool skip_any();
  bool skip_number();
  bool enter(const char* at);
  void leave() { ++depth_left_; }
  // Reads the scalar at p_ (or looks at '['/'{') to describe it in an
  // invalid-type error.
  Error invalid_type_here(std::string_view expected);
  // The number at the current position; anything else is an invalid type
  // naming `expected`.
  Result<Number, Error> read_number(std::string_view expected);

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* mark_;
  int depth_left_ = static_cast<int>(kMaxNesting) + 1;
  bool colon_pending_ = false;
  std::string scratch_;
  std::string decoded_;  // a string with escapes, while it is decoded
  // Elements and members being read, all levels (see parse_array).
  static constexpr std::size_t kSpill = 4096;
  std::vector<Value> elements_;
  std::vector<Member> members_;
  Error err_;
};

// The same reading rules over a parsed Value. The value must outlive the reader.
class ValueReader {
 public:
  explicit ValueReader(const Value& v) : v_(&v) {}
  const Value& value() const { return *v_; }

  Status<Error> read_string(std::string& out);
  // A view into the value.
  Result<std::string_view, Error> read_str();
  Status<Error> read_optional_string(std::optional<std::string>& out);
  Status<Error> read_bool(bool& out);
  Status<Error> read_u8(std::uint8_t& out);
  Status<Error> read_u16(std::uint16_t& out);
  Status<Error> read_u32(std::uint32_t& out);
  Status<Error> read_u64(std::uint64_t& out);
  Status<Error> read_optional_u64(std::optional<std::uint64_t>& out);
  Status<Error> read_i64(std::int64_t& out);
  Status<Error> read_f64(double& out);
  Status<Error> read_f32(float& out);
  // A parsed value holds at most 64 bits: an unsigned integer, widened.
  Status<Error> read_u128(u128& out);
  Status<Error> read_optional_u128(std::optional<u128>& out);
  // A string naming one of `names`, or an object with exactly one member
  // whose key names one and whose value is null. Other objects fail with
  // "invalid value: map, expected map with a single key", other types with
  // "invalid type: <found>, expected string or map".
  Result<std::size_t, Error> read_variant(std::span<const std::string_view> names);
  Status<Error> read_value(Value& out);
  Status<Error> skip_value() { return Unit{}; }
  Result<bool, Error> read_null();

  template <typename F>
  Status<Error> read_record(const RecordShape& shape, F&& field);
  template <typename F>
  Status<Error> read_list(F&& element, std::string_view expected = "a sequence");
  template <typename F>
  Status<Error> read_map(F&& member, std::string_view expected = "a map");

  // Nothing to check after a value; there for symmetry with Reader.
  Status<Error> finish() { return Unit{}; }
  Error error(std::string message) const { return Error{std::move(message), 0, 0}; }

 private:
  friend struct ReaderSteps;

  // The value as a number; anything else is an invalid type naming `expected`.
  Result<Number, Error> read_number(std::string_view expected) const;
  Error invalid_type(std::string_view expected) const;

  const Value* v_;
};

// ---------------------------------------------------------------------------
// Template definitions.

template <typename F>
Status<Error> Reader::read_record(const RecordShape& shape, F&& field) {
  auto keyed = begin_record(shape);
  if (!keyed) return err(std::move(keyed).error());
  Status<Error> st = *keyed ? read_keyed_record(shape, field) : read_positional_record(shape, field);
  if (!st) return st;
  return *keyed ? end_object() : end_array();
}

template <typename F>
Status<Error> Reader::read_keyed_record(const RecordShape& shape, F& field) {
  Members members;
  std::uint64_t seen = 0;
  for (;;) {
    auto key = next_key(members);
    if (!key) return err(std::move(key).error());
    if (!*key) break;
    const std::size_t index = shape.index_of(**key);
    if (index == RecordShape::npos) {
      if (auto st = skip_value(); !st) return st;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return err(error(duplicate_field_text(shape.fields[index].key)));
    seen |= bit;
    if (auto st = field(*this, index); !st) return st;
  }
  // Positioned at the closing brace.
  if (auto fault = missing_field_fault(shape, seen)) return err(error(std::move(*fault)));
  return Unit{};
}

template <typename F>
Status<Error> Reader::read_positional_record(const RecordShape& shape, F& field) {
  Sequence seq;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    auto more = next_element(seq);
    if (!more) return err(std::move(more).error());
    if (!*more) {
      if (auto fault = short_record_fault(shape, i)) return err(error(std::move(*fault)));
      continue;
    }
    if (auto st = field(*this, i); !st) return st;
  }
  return Unit{};
}

template <typename F>
Status<Error> Reader::read_list(F&& element, std::string_view expected) {
  auto seq = begin_array(expected);
  if (!seq) return err(std::move(seq).error());
  for (;;) {
    auto more = next_element(*seq);
    if (!more) return err(std::move(more).error());
    if (!*more) break;
    if (auto st = element(*this); !st) return st;
  }
  return end_array();
}

template <typename F>
Status<Error> Reader::read_map(F&& member, std::string_view expected) {
  auto members = begin_object(expected);
  if (!members) return err(std::move(members).error());
  for (;;) {
    auto key = next_key(*members);
    if (!key) return err(std::move(key).error());
    if (!*key) break;
    // The key view dies at the next read: the callback gets its own copy.
    const std::string k(**key);
    if (auto st = member(std::string_view(k), *this); !st) return st;
  }
  return end_object();
}

template <typename F>
Status<Error> ValueReader::read_record(const RecordShape& shape, F&& field) {
  if (const Object* obj = v_->as_object()) {
    std::uint64_t seen = 0;
    for (const auto& [key, member] : *obj) {
      const std::size_t index = shape.index_of(key);
      if (index == RecordShape::npos) continue;
      seen |= std::uint64_t{1} << index;
      ValueReader sub(member);
      if (auto st = field(sub, index); !st) return st;
    }
    if (auto fault = missing_field_fault(shape, seen)) return err(error(std::move(*fault)));
    return Unit{};
  }
  if (const Array* arr = v_->as_array()) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (i >= arr->size()) {
        if (auto fault = short_record_fault(shape, i)) return err(error(std::move(*fault)));
        continue;
      }
      ValueReader sub((*arr)[i]);
      if (auto st = field(sub, i); !st) return st;
    }
    if (arr->size() > shape.fields.size()) {
      return err(error(invalid_length_text(arr->size(), "fewer elements in array")));
    }
    return Unit{};
  }
  return err(invalid_type(struct_expected_text(shape)));
}

template <typename F>
Status<Error> ValueReader::read_list(F&& element, std::string_view expected) {
  const Array* arr = v_->as_array();
  if (!arr) return err(invalid_type(expected));
  for (const Value& item : *arr) {
    ValueReader sub(item);
    if (auto st = element(sub); !st) return st;
  }
  return Unit{};
}

template <typename F>
Status<Error> ValueReader::read_map(F&& member, std::string_view expected) {
  const Object* obj = v_->as_object();
  if (!obj) return err(invalid_type(expected));
  for (const auto& [key, item] : *obj) {
    ValueReader sub(item);
    if (auto st = member(std::string_view(key), sub); !st) return st;
  }
  return Unit{};
}

}  // namespace qv::json
