#pragma once
// JSON values, the JSON text reader and the compact and pretty writers.
//
// A Value is what the server builds for responses and documents and what
// `parse` delivers: objects are ordered maps whose keys come out in unsigned
// byte order. Numbers keep the kind they were read or built in: an unsigned
// integer, a negative integer or a double, and an integer never equals a
// double (Value(1) != Value(1.0)).
//
// Strings are json::String (std::string_view-like, converting to
// std::string), arrays json::Array (vector-like), objects json::Object
// (map-like, its members in one sorted block: adding or removing a member
// moves the others, so a reference to a member does not survive it).
//
// Building a tool result:
//   json::Value result = json::Object{{"ok", true}, {"count", 3}};
//   result["items"] = json::Array{"a", "b"};
//   std::string wire = json::to_compact(result);
//
// Records written field by field in declaration order use json::Writer
// (base/json_writer.h); typed records are read with json::Reader and
// json::ValueReader (base/json_reader.h).

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv::json {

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

enum class Kind { Null, Bool, UInt, NegInt, Double, String, Array, Object };

class Value;
struct Member;
struct MemberInit;
class Reader;

// Every value is 16 bytes: a number, a boolean and a string of up to 15
// bytes are held in place; a longer string, an array or an object owns one
// heap block (its characters, elements or members, contiguous). A 50 MB line
// of small values then costs a small multiple of its size while parsed.
// Values hold no pointer into themselves, so a block of values is moved by
// copying its bytes (arrays grow with realloc).
namespace storage {

struct Raw {
  std::uint64_t word;    // number bits, the boolean, or the heap block
  std::uint32_t size;    // elements, members, or a long string's length (low bits)
  std::uint16_t high;    // a long string's length, bits 32 to 47
  std::uint8_t shift;    // capacity of an array or object: 1 << shift, or kExact
  std::uint8_t tag;
};
static_assert(sizeof(Raw) == 16);

inline constexpr std::uint8_t kNull = 0;
inline constexpr std::uint8_t kBool = 1;
inline constexpr std::uint8_t kUInt = 2;
inline constexpr std::uint8_t kNegInt = 3;
inline constexpr std::uint8_t kDouble = 4;
inline constexpr std::uint8_t kLongString = 5;
inline constexpr std::uint8_t kArray = 6;
inline constexpr std::uint8_t kObject = 7;
// kShortString + n: n bytes (0 to 15) held in the first 15 bytes.
inline constexpr std::uint8_t kShortString = 0x10;
inline constexpr std::size_t kShortMax = 15;
// The capacity is the size (a block allocated to fit).
inline constexpr std::uint8_t kExact = 0xFF;

// The storage of a value that owns nothing: null, a boolean, a number or a
// short string.
struct Plain {
  Raw raw;
};

}  // namespace storage

// A JSON string: its bytes, not NUL-terminated, compared as unsigned bytes.
// Converts to std::string_view and std::string, so code written for a
// std::string reads it the same way.
class String {
 public:
  String() noexcept : raw{0, 0, 0, 0, storage::kShortString} {}
  String(std::string_view s) { set(s); }
  String(const char* s) : String(std::string_view(s)) {}
  String(const String& o) { set(o.view()); }
  String(String&& o) noexcept : raw(o.raw) { o.raw = storage::Raw{0, 0, 0, 0, storage::kShortString}; }
  String& operator=(const String& o);
  String& operator=(String&& o) noexcept;
  String& operator=(std::string_view s);
  String& operator=(const char* s) { return *this = std::string_view(s); }
  ~String() { release(); }

  std::size_t size() const noexcept {
    return raw.tag == storage::kLongString
               ? (static_cast<std::size_t>(raw.high) << 32 | raw.size)
               : static_cast<std::size_t>(raw.tag - storage::kShortString);
  }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept {
    return raw.tag == storage::kLongString ? reinterpret_cast<const char*>(static_cast<std::uintptr_t>(raw.word))
                                          : reinterpret_cast<const char*>(&raw);
  }
  // Writable bytes, for wiping a secret in place; the size cannot change.
  char* data() noexcept { return const_cast<char*>(std::as_const(*this).data()); }
  std::string_view view() const noexcept { return std::string_view(data(), size()); }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return str(); }

  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](std::size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }
  bool starts_with(std::string_view p) const noexcept { return view().starts_with(p); }
  bool ends_with(std::string_view p) const noexcept { return view().ends_with(p); }
  std::size_t find(std::string_view p, std::size_t pos = 0) const noexcept { return view().find(p, pos); }
  std::size_t find(char c, std::size_t pos = 0) const noexcept { return view().find(c, pos); }
  std::string substr(std::size_t pos, std::size_t n = std::string::npos) const {
    return std::string(view().substr(pos, n));
  }
  static constexpr std::size_t npos = std::string::npos;

  friend bool operator==(const String& a, const String& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const String& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const String& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator==(const String& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const String& a, const String& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const String& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::string operator+(const String& a, std::string_view b) {
    return std::string(a.view()).append(b);
  }
  friend std::string operator+(std::string_view a, const String& b) {
    return std::string(a).append(b.view());
  }
  friend std::string operator+(const std::string& a, const String& b) { return a + std::string(b.view()); }
  friend std::string operator+(const String& a, const std::string& b) { return std::string(a.view()) + b; }
  friend std::string operator+(const char* a, const String& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const String& a, const char* b) { return std::string(a.view()).append(b); }


 private:
  friend class Value;
  friend class Reader;
  storage::Raw raw;

  void set(std::string_view s);
  void release() noexcept;
};

std::ostream& operator<<(std::ostream& out, const String& s);

// An array: a vector of values in one heap block.
class Array {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Value&;
  using const_reference = const Value&;
  using pointer = Value*;
  using const_pointer = const Value*;
  using iterator = Value*;
  using const_iterator = const Value*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Array() noexcept : raw{0, 0, 0, storage::kExact, storage::kArray} {}
  Array(std::initializer_list<Value> items);
  Array(std::size_t n, const Value& v);
  template <std::input_iterator It>
  Array(It first, It last) : Array() {
    for (; first != last; ++first) emplace_back(*first);
  }
  Array(std::vector<Value>&& items);
  Array(const std::vector<Value>& items);
  Array(const Array& o);
  Array(Array&& o) noexcept : raw(o.raw) { o.raw = Array().raw; }
  Array& operator=(const Array& o);
  Array& operator=(Array&& o) noexcept;
  ~Array();

  std::size_t size() const noexcept { return raw.size; }
  bool empty() const noexcept { return raw.size == 0; }
  std::size_t capacity() const noexcept;
  Value* data() noexcept { return reinterpret_cast<Value*>(static_cast<std::uintptr_t>(raw.word)); }
  const Value* data() const noexcept {
    return reinterpret_cast<const Value*>(static_cast<std::uintptr_t>(raw.word));
  }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept;
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept;
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  Value& operator[](std::size_t i) noexcept;
  const Value& operator[](std::size_t i) const noexcept;
  Value& at(std::size_t i);
  const Value& at(std::size_t i) const;
  Value& front() noexcept { return *data(); }
  const Value& front() const noexcept { return *data(); }
  Value& back() noexcept;
  const Value& back() const noexcept;

  void reserve(std::size_t n);
  void shrink_to_fit();
  void clear() noexcept;
  void resize(std::size_t n);
  void push_back(const Value& v);
  void push_back(Value&& v);
  template <typename... Args>
  Value& emplace_back(Args&&... args);
  void pop_back() noexcept;
  iterator insert(const_iterator pos, Value v);
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    const std::size_t at = index_of(pos);
    Array tail;
    for (; first != last; ++first) tail.emplace_back(*first);
    return insert_moved(at, tail);
  }
  iterator erase(const_iterator pos);
  iterator erase(const_iterator first, const_iterator last);

  friend bool operator==(const Array& a, const Array& b);


 private:
  friend class Value;
  friend class Reader;
  storage::Raw raw;

  void grow(std::size_t min_capacity);
  iterator insert_moved(std::size_t at, Array& items);
  std::size_t index_of(const_iterator pos) const noexcept;
  // An array of exactly `n` values moved from `items` by their bytes; the
  // sources are left null.
  static Array relocate(Value* items, std::size_t n);
};

// An object: members in one heap block, kept in unsigned byte order of their
// keys (the order they are written in). Lookups are binary searches; an
// insertion moves the members after it, so references to members do not
// survive adding or removing another one.
class Object {
 public:
  using key_type = String;
  using mapped_type = Value;
  using value_type = Member;
  using size_type = std::size_t;
  using iterator = Member*;
  using const_iterator = const Member*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Object() noexcept : raw{0, 0, 0, storage::kExact, storage::kObject} {}
  // As a map would: of repeated keys the first is kept. Each value is moved
  // in, so a large array written in the list is not copied.
  Object(std::initializer_list<MemberInit> members);
  Object(const Object& o);
  Object(Object&& o) noexcept : raw(o.raw) { o.raw = Object().raw; }
  Object& operator=(const Object& o);
  Object& operator=(Object&& o) noexcept;
  ~Object();

  std::size_t size() const noexcept { return raw.size; }
  bool empty() const noexcept { return raw.size == 0; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept;
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept;
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  iterator find(std::string_view key) noexcept;
  const_iterator find(std::string_view key) const noexcept;
  iterator lower_bound(std::string_view key) noexcept;
  const_iterator lower_bound(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept;
  std::size_t count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  // A missing key is inserted as null.
  Value& operator[](std::string_view key);
  // Inserts when the key is missing; an existing member is left as it is.
  std::pair<iterator, bool> emplace(std::string_view key, Value v);
  std::pair<iterator, bool> try_emplace(std::string_view key, Value v);
  std::pair<iterator, bool> try_emplace(std::string_view key);
  std::pair<iterator, bool> insert(Member m);
  std::pair<iterator, bool> insert_or_assign(std::string_view key, Value v);
  std::size_t erase(std::string_view key);
  iterator erase(const_iterator pos);
  void clear() noexcept;

  friend bool operator==(const Object& a, const Object& b);


 private:
  friend class Value;
  friend class Reader;
  storage::Raw raw;

  Member* data() noexcept { return reinterpret_cast<Member*>(static_cast<std::uintptr_t>(raw.word)); }
  const Member* data() const noexcept {
    return reinterpret_cast<const Member*>(static_cast<std::uintptr_t>(raw.word));
  }
  void grow(std::size_t min_capacity);
  iterator insert_at(std::size_t at, String key, Value v);
  // For the reader: members appended in document order, then ordered once;
  // of repeated keys the last is kept.
  void append_unordered(Member&& m);
  void order_keeping_last();
  void shrink();
  // As Array::relocate; the sources are left as empty members.
  static Object relocate(Member* items, std::size_t n);
};

class Value {
 public:
  Value() noexcept : plain_{storage::Raw{0, 0, 0, 0, storage::kNull}} {}
  Value(const Value& o);
  Value(Value&& o) noexcept : plain_{o.plain_} { o.plain_ = Value().plain_; }
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() { if (tag() >= storage::kLongString && tag() <= storage::kObject) release(); }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : plain_{storage::Raw{b ? 1u : 0u, 0, 0, 0, storage::kBool}} {}
  // Integers of any width: a negative one becomes NegInt, any other UInt.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
             !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
  Value(T n) noexcept : Value() {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        plain_.raw.word = static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
        plain_.raw.tag = storage::kNegInt;
        return;
      }
    }
    plain_.raw.word = static_cast<std::uint64_t>(n);
    plain_.raw.tag = storage::kUInt;
  }
  // A float is widened to double (0.1f becomes 0.10000000149011612).
  Value(double d) noexcept;
  Value(const char* s) : str_(s) {}
  Value(const std::string& s) : str_(std::string_view(s)) {}
  Value(std::string_view s) : str_(s) {}
  Value(String s) noexcept : str_(std::move(s)) {}
  Value(Array a) noexcept : arr_(std::move(a)) {}
  Value(std::vector<Value> a) : arr_(std::move(a)) {}
  Value(Object o) noexcept : obj_(std::move(o)) {}
  // No implicit conversion of other pointers to bool.
  template <typename T>
  Value(const T*) = delete;

  static Value number_u64(std::uint64_t n) { return Value(n); }
  // Any i64: non-negative values become UInt, as the reader would read them.
  static Value number_i64(std::int64_t n) { return Value(n); }
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const noexcept {
    // Tags below the short strings are the Kind values (kLongString is String).
    const std::uint8_t t = tag();
    return t >= storage::kShortString ? Kind::String : static_cast<Kind>(t);
  }
  bool is_null() const noexcept { return tag() == storage::kNull; }
  bool is_bool() const noexcept { return tag() == storage::kBool; }
  // UInt: 0 to 2^64-1.
  bool is_u64() const noexcept { return tag() == storage::kUInt; }
  // NegInt: -2^63 to -1.
  bool is_neg_int() const noexcept { return tag() == storage::kNegInt; }
  bool is_integer() const noexcept { return is_u64() || is_neg_int(); }
  bool is_double() const noexcept { return tag() == storage::kDouble; }
  bool is_number() const noexcept { return is_integer() || is_double(); }
  bool is_string() const noexcept { return tag() >= storage::kShortString || tag() == storage::kLongString; }
  bool is_array() const noexcept { return tag() == storage::kArray; }
  bool is_object() const noexcept { return tag() == storage::kObject; }

  std::optional<bool> as_bool() const noexcept;
  // Only an unsigned integer; a double or negative integer gives nothing.
  std::optional<std::uint64_t> as_u64() const noexcept;
  // An unsigned integer up to 2^63-1 or a negative integer.
  std::optional<std::int64_t> as_i64() const noexcept;
  // Any number, converted to double.
  std::optional<double> as_f64() const noexcept;
  const String* as_string() const noexcept { return is_string() ? &str_ : nullptr; }
  String* as_string() noexcept { return is_string() ? &str_ : nullptr; }
  const Array* as_array() const noexcept { return is_array() ? &arr_ : nullptr; }
  Array* as_array() noexcept { return is_array() ? &arr_ : nullptr; }
  const Object* as_object() const noexcept { return is_object() ? &obj_ : nullptr; }
  Object* as_object() noexcept { return is_object() ? &obj_ : nullptr; }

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
  friend class Reader;
  std::uint8_t tag() const noexcept { return plain_.raw.tag; }
  void release() noexcept;

  // Every member begins with the same Raw, so the tag can be read whichever
  // is active.
  union {
    storage::Plain plain_;
    String str_;
    Array arr_;
    Object obj_;
  };
};
static_assert(sizeof(Value) == 16);

// One member of an object.
struct Member {
  String first;
  Value second;

  Member(std::string_view key, Value value) : first(key), second(std::move(value)) {}
  Member(String key, Value value) : first(std::move(key)), second(std::move(value)) {}
  Member(const char* key, Value value) : first(key), second(std::move(value)) {}
  Member(const std::string& key, Value value) : first(std::string_view(key)), second(std::move(value)) {}
  friend bool operator==(const Member& a, const Member& b) = default;
};

// One member written in a braced list for Object's constructor. The list's
// elements are temporaries made for that one call, so the constructor moves
// each value out (the value is mutable for that) instead of copying it.
struct MemberInit {
  String first;
  mutable Value second;

  MemberInit(std::string_view key, Value value) : first(key), second(std::move(value)) {}
  MemberInit(String key, Value value) : first(std::move(key)), second(std::move(value)) {}
  MemberInit(const char* key, Value value) : first(key), second(std::move(value)) {}
  MemberInit(const std::string& key, Value value) : first(std::string_view(key)), second(std::move(value)) {}
};

inline std::size_t Array::index_of(const_iterator pos) const noexcept {
  return static_cast<std::size_t>(pos - begin());
}
inline Array::iterator Array::end() noexcept { return data() + size(); }
inline Array::const_iterator Array::end() const noexcept { return data() + size(); }
inline Value& Array::operator[](std::size_t i) noexcept { return data()[i]; }
inline const Value& Array::operator[](std::size_t i) const noexcept { return data()[i]; }
inline Value& Array::back() noexcept { return data()[size() - 1]; }
inline const Value& Array::back() const noexcept { return data()[size() - 1]; }
inline Object::iterator Object::end() noexcept { return data() + size(); }
inline Object::const_iterator Object::end() const noexcept { return data() + size(); }
inline bool Object::contains(std::string_view key) const noexcept { return find(key) != end(); }

template <typename... Args>
Value& Array::emplace_back(Args&&... args) {
  Value v(std::forward<Args>(args)...);
  push_back(std::move(v));
  return back();
}

// The string, or null when there is none.
Value optional_text(const std::optional<std::string>& text);

// The readers read arrays and objects nested up to this many levels,
// counted from a document's outermost value; one more fails with
// "recursion limit exceeded".
inline constexpr std::size_t kMaxNesting = 127;

// The levels of arrays and objects in `v`: 0 for a scalar, 1 for [] or
// {"a":1}, 2 for [[]]. A value written inside a document under k levels of
// its own reads back only while k + nesting_depth(v) <= kMaxNesting.
std::size_t nesting_depth(const Value& v);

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
