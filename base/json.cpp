/*
 * Implements the JSON value tree, its reader entry point and its writers. Strings, arrays and
 * objects keep their contents in malloc'd blocks described by a storage::Raw record, and elements
 * move between or within blocks by their bytes rather than through constructors. Objects keep
 * members sorted by KeyLess with unique keys, so lookup is a binary search and insertion shifts
 * the tail; members appended with append_unordered are put in that order later by
 * order_keeping_last. parse runs a Reader over the text and refuses anything after the value.
 * Writing walks the tree recursively, escapes strings through a table and lays floats out from
 * their shortest round-trip digits.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>

#include "base/debug_form.h"
#include "base/json_bytes.h"
#include "base/json_reader.h"

namespace qv::json {

// ---- Storage ----

namespace {

using storage::Raw;

template <typename T>
T* block_of(const Raw& r) {
  // The record's word holds the block address; a word of 0 means no block.
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(r.word));
}

std::uint64_t word_of(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Values and members hold no pointer into themselves: a block of them moves
// by its bytes.
void* reallocate(void* block, std::size_t bytes) {
  void* grown = std::realloc(block, bytes);
  // A failed realloc leaves the old block in place, so the Raw that owns it stays valid when this
  // throws.
  if (grown == nullptr) throw std::bad_alloc();
  return grown;
}

std::size_t capacity_of(const Raw& r) {
  // With kExact the block holds exactly size elements; otherwise it has room for 1 << shift, as 8
  // for shift 3.
  return r.shift == storage::kExact ? r.size : std::size_t{1} << r.shift;
}

// Grows the block of `r` (elements of `unit` bytes) to hold at least
// `min_capacity`, doubling.
template <typename T>
void grow_block(Raw& r, std::size_t min_capacity) {
  if (min_capacity <= capacity_of(r)) return;
  // Sizes are kept in 32 bits, so a larger count cannot be represented.
  if (min_capacity > UINT32_MAX) throw std::length_error("json: too many elements");
  // The smallest growth is 4 slots; the shift then rises to the first power of two that fits, as 8
  // slots for a minimum of 5.
  std::uint8_t shift = 2;
  while ((std::size_t{1} << shift) < min_capacity) ++shift;
  r.word = word_of(reallocate(block_of<T>(r), (std::size_t{1} << shift) * sizeof(T)));
  r.shift = shift;
}

template <typename T>
void shrink_block(Raw& r) {
  if (r.shift == storage::kExact) return;
  if (r.size == 0) {
    // An empty exact block is no block at all: word 0, which destroy_block can free harmlessly.
    std::free(block_of<T>(r));
    r.word = 0;
  } else {
    // Trims the block to exactly size elements, so capacity_of reports size from here on.
    r.word = word_of(reallocate(block_of<T>(r), r.size * sizeof(T)));
  }
  r.shift = storage::kExact;
}

template <typename T>
void destroy_block(Raw& r) noexcept {
  T* items = block_of<T>(r);
  // Only the first size slots hold live elements; the slots beyond them are raw bytes.
  for (std::uint32_t i = 0; i < r.size; ++i) items[i].~T();
  std::free(items);
}

// A copy of `n` items into a block of exactly that size.
template <typename T>
std::uint64_t copy_block(const T* items, std::size_t n) {
  // A word of 0 stands for an empty block.
  if (n == 0) return 0;
  T* out = static_cast<T*>(reallocate(nullptr, n * sizeof(T)));
  std::size_t done = 0;
  try {
    for (; done < n; ++done) new (out + done) T(items[done]);
  } catch (...) {
    // When a copy throws, the copies already made are destroyed and the block freed, so nothing
    // leaks and the source is untouched.
    for (std::size_t i = 0; i < done; ++i) out[i].~T();
    std::free(out);
    throw;
  }
  return word_of(out);
}

}  // namespace

// Moves `n` items into a new block of exactly that size by their bytes and
// leaves the sources all zero bytes: a null value, a string that owns nothing.
template <typename T>
std::uint64_t relocate_block(T* items, std::size_t n) {
  if (n == 0) return 0;
  void* out = reallocate(nullptr, n * sizeof(T));
  std::memcpy(out, static_cast<const void*>(items), n * sizeof(T));
  // The zeroed sources can still be destroyed or assigned by their owner without touching the
  // moved contents.
  std::memset(static_cast<void*>(items), 0, n * sizeof(T));
  return word_of(out);
}

// ---- String ----

void String::set(std::string_view s) {
  // Short strings live in the bytes of the record itself, their length kept in the tag as
  // kShortString plus the size.
  if (s.size() <= storage::kShortMax) {
    raw = Raw{0, 0, 0, 0, static_cast<std::uint8_t>(storage::kShortString + s.size())};
    // The characters are written from the first byte of the record, over the word.
    if (!s.empty()) std::memcpy(reinterpret_cast<char*>(&raw), s.data(), s.size());
    return;
  }
  char* chars = static_cast<char*>(reallocate(nullptr, s.size() + 1));
  std::memcpy(chars, s.data(), s.size());
  chars[s.size()] = '\0';
  // A long string keeps a heap copy with a trailing NUL; its length is split between size (low 32
  // bits) and the next field (the 16 bits above).
  raw = Raw{word_of(chars), static_cast<std::uint32_t>(s.size()),
            static_cast<std::uint16_t>(static_cast<std::uint64_t>(s.size()) >> 32), 0,
            storage::kLongString};
}

void String::release() noexcept {
  if (raw.tag == storage::kLongString) std::free(block_of<char>(raw));
}

String& String::operator=(const String& o) {
  // Copying goes through the string_view assignment, which builds the new string before the old
  // one is released.
  if (this != &o) *this = o.view();
  return *this;
}

String& String::operator=(String&& o) noexcept {
  if (this != &o) {
    release();
    raw = o.raw;
    // The source is left as an empty String, so its destructor frees nothing.
    o.raw = String().raw;
  }
  return *this;
}

String& String::operator=(std::string_view s) {
  String copy(s);  // `s` may view this string
  return *this = std::move(copy);
}

std::ostream& operator<<(std::ostream& out, const String& s) { return out << s.view(); }

// ---- Array ----

Array::Array(std::initializer_list<Value> items) : Array() {
  // Elements of an initializer list are const, so they are copied into an exact-size block.
  raw.word = copy_block(items.begin(), items.size());
  raw.size = static_cast<std::uint32_t>(items.size());
}

Array::Array(std::size_t n, const Value& v) : Array() {
  reserve(n);
  for (std::size_t i = 0; i < n; ++i) push_back(v);
}

Array::Array(std::vector<Value>&& items) : Array() {
  reserve(items.size());
  for (Value& v : items) push_back(std::move(v));
}

Array::Array(const std::vector<Value>& items) : Array() {
  raw.word = copy_block(items.data(), items.size());
  raw.size = static_cast<std::uint32_t>(items.size());
}

Array::Array(const Array& o) : Array() {
  raw.word = copy_block(o.data(), o.size());
  raw.size = o.raw.size;
}

Array& Array::operator=(const Array& o) {
  // The copy is made first, so a throwing copy leaves this array unchanged.
  if (this != &o) *this = Array(o);
  return *this;
}

Array& Array::operator=(Array&& o) noexcept {
  if (this != &o) {
    // The old elements are destroyed before taking over the source's block; the source is left
    // empty.
    destroy_block<Value>(raw);
    raw = o.raw;
    o.raw = Array().raw;
  }
  return *this;
}

Array::~Array() { destroy_block<Value>(raw); }

std::size_t Array::capacity() const noexcept { return capacity_of(raw); }

Value& Array::at(std::size_t i) {
  if (i >= size()) throw std::out_of_range("json::Array::at");
  return data()[i];
}

const Value& Array::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("json::Array::at");
  return data()[i];
}

void Array::grow(std::size_t min_capacity) { grow_block<Value>(raw, min_capacity); }

Array Array::relocate(Value* items, std::size_t n) {
  // The zeroed slots that relocate_block leaves behind must read as null values, which holds only
  // while kNull is 0.
  static_assert(storage::kNull == 0);
  Array out;
  out.raw.word = relocate_block(items, n);
  out.raw.size = static_cast<std::uint32_t>(n);
  return out;
}

void Array::reserve(std::size_t n) { grow(n); }

void Array::shrink_to_fit() { shrink_block<Value>(raw); }

void Array::clear() noexcept {
  Value* items = data();
  for (std::uint32_t i = 0; i < raw.size; ++i) items[i].~Value();
  raw.size = 0;
}

void Array::resize(std::size_t n) {
  while (size() > n) pop_back();
  if (n > size()) {
    grow(n);
    for (std::size_t i = size(); i < n; ++i) new (data() + i) Value();
    raw.size = static_cast<std::uint32_t>(n);
  }
}

void Array::push_back(const Value& v) {
  Value copy(v);  // `v` may be an element of this array
  push_back(std::move(copy));
}

void Array::push_back(Value&& v) {
  if (raw.size == capacity()) {
    Value moved(std::move(v));  // `v` may be an element of this array
    // Growing may move the block, which would leave `v` dangling if it were an element, so it was
    // moved out first.
    grow(std::size_t{raw.size} + 1);
    new (data() + raw.size) Value(std::move(moved));
  } else {
    new (data() + raw.size) Value(std::move(v));
  }
  ++raw.size;
}

void Array::pop_back() noexcept {
  data()[raw.size - 1].~Value();
  --raw.size;
}

Array::iterator Array::insert(const_iterator pos, Value v) {
  // The position becomes an index before growing, because a moved block would invalidate the
  // iterator.
  const std::size_t at = static_cast<std::size_t>(pos - begin());
  grow(std::size_t{raw.size} + 1);
  Value* items = data();
  // The tail is shifted by its bytes, which leaves slot `at` as raw memory to construct into.
  std::memmove(static_cast<void*>(items + at + 1), static_cast<const void*>(items + at),
               (raw.size - at) * sizeof(Value));
  new (items + at) Value(std::move(v));
  ++raw.size;
  return items + at;
}

// Takes every element of `items` by its bytes at index `at`; `at` must be no more than size().
Array::iterator Array::insert_moved(std::size_t at, Array& items) {
  const std::size_t n = items.size();
  grow(std::size_t{raw.size} + n);
  Value* own = data();
  std::memmove(static_cast<void*>(own + at + n), static_cast<const void*>(own + at),
               (raw.size - at) * sizeof(Value));
  if (n > 0) std::memcpy(static_cast<void*>(own + at), static_cast<const void*>(items.data()), n * sizeof(Value));
  raw.size += static_cast<std::uint32_t>(n);
  // With its size at 0, the destructor of `items` only frees its block and does not destroy the
  // values now owned here.
  items.raw.size = 0;  // relocated
  return own + at;
}

Array::iterator Array::erase(const_iterator pos) { return erase(pos, pos + 1); }

Array::iterator Array::erase(const_iterator first, const_iterator last) {
  Value* items = data();
  const std::size_t from = static_cast<std::size_t>(first - items);
  const std::size_t to = static_cast<std::size_t>(last - items);
  // Destroyed values are then covered by shifting the tail down by its bytes.
  for (std::size_t i = from; i < to; ++i) items[i].~Value();
  std::memmove(static_cast<void*>(items + from), static_cast<const void*>(items + to),
               (raw.size - to) * sizeof(Value));
  raw.size -= static_cast<std::uint32_t>(to - from);
  return items + from;
}

bool operator==(const Array& a, const Array& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// ---- Object ----

Object::Object(std::initializer_list<MemberInit> members) : Object() {
  // Goes through emplace, so for a repeated key the first value stays: {{"a", 1}, {"a", 2}} keeps
  // 1. The members are const, so the values are copied.
  for (const MemberInit& m : members) emplace(m.first.view(), std::move(m.second));
}

Object::Object(const Object& o) : Object() {
  raw.word = copy_block(o.data(), o.size());
  raw.size = o.raw.size;
}

Object& Object::operator=(const Object& o) {
  if (this != &o) *this = Object(o);
  return *this;
}

Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    destroy_block<Member>(raw);
    raw = o.raw;
    o.raw = Object().raw;
  }
  return *this;
}

Object::~Object() { destroy_block<Member>(raw); }

void Object::grow(std::size_t min_capacity) { grow_block<Member>(raw, min_capacity); }

void Object::shrink() { shrink_block<Member>(raw); }

Object Object::relocate(Member* items, std::size_t n) {
  Object out;
  out.raw.word = relocate_block(items, n);
  out.raw.size = static_cast<std::uint32_t>(n);
  return out;
}

Object::iterator Object::lower_bound(std::string_view key) noexcept {
  return const_cast<iterator>(std::as_const(*this).lower_bound(key));
}

Object::const_iterator Object::lower_bound(std::string_view key) const noexcept {
  const Member* first = data();
  std::size_t n = size();
  // Binary search for the first member whose key is not less than `key`. Keys a, c, e searched for
  // "d": half 1 gives c < d, so the search moves to e; then e is not less, so it returns e.
  while (n > 0) {
    const std::size_t half = n / 2;
    if (KeyLess()(first[half].first.view(), key)) {
      first += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return first;
}

Object::iterator Object::find(std::string_view key) noexcept {
  return const_cast<iterator>(std::as_const(*this).find(key));
}

Object::const_iterator Object::find(std::string_view key) const noexcept {
  const Member* it = lower_bound(key);
  // Keys are unique, so the first member not below `key` either matches it or none does.
  if (it != end() && it->first.view() == key) return it;
  return end();
}

Value& Object::at(std::string_view key) {
  iterator it = find(key);
  if (it == end()) throw std::out_of_range("json::Object::at");
  return it->second;
}

const Value& Object::at(std::string_view key) const {
  const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("json::Object::at");
  return it->second;
}

// `at` must come from lower_bound so that the members stay in key order; the pointer is taken only
// after growing, since the block may move.
Object::iterator Object::insert_at(std::size_t at, String key, Value v) {
  grow(std::size_t{raw.size} + 1);
  Member* members = data();
  std::memmove(static_cast<void*>(members + at + 1), static_cast<const void*>(members + at),
               (raw.size - at) * sizeof(Member));
  new (members + at) Member(std::move(key), std::move(v));
  ++raw.size;
  return members + at;
}

Value& Object::operator[](std::string_view key) { return try_emplace(key).first->second; }

std::pair<Object::iterator, bool> Object::try_emplace(std::string_view key) {
  return try_emplace(key, Value());
}

std::pair<Object::iterator, bool> Object::try_emplace(std::string_view key, Value v) {
  iterator it = lower_bound(key);
  // An existing key keeps its value; the new value is dropped.
  if (it != end() && it->first.view() == key) return {it, false};
  const std::size_t at = static_cast<std::size_t>(it - data());
  String k(key);  // `key` may view a member moved by the insertion
  return {insert_at(at, std::move(k), std::move(v)), true};
}

std::pair<Object::iterator, bool> Object::emplace(std::string_view key, Value v) {
  return try_emplace(key, std::move(v));
}

std::pair<Object::iterator, bool> Object::insert(Member m) {
  iterator it = lower_bound(m.first.view());
  // Like try_emplace: an existing key is left as it is and `m` is dropped.
  if (it != end() && it->first.view() == m.first.view()) return {it, false};
  return {insert_at(static_cast<std::size_t>(it - data()), std::move(m.first), std::move(m.second)), true};
}

std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view key, Value v) {
  iterator it = lower_bound(key);
  if (it != end() && it->first.view() == key) {
    // An existing key has its value replaced in place, keeping its position.
    it->second = std::move(v);
    return {it, false};
  }
  String k(key);
  return {insert_at(static_cast<std::size_t>(it - data()), std::move(k), std::move(v)), true};
}

std::size_t Object::erase(std::string_view key) {
  const_iterator it = find(key);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

Object::iterator Object::erase(const_iterator pos) {
  Member* members = data();
  const std::size_t at = static_cast<std::size_t>(pos - members);
  members[at].~Member();
  // The gap is closed by moving the tail down by its bytes.
  std::memmove(static_cast<void*>(members + at), static_cast<const void*>(members + at + 1),
               (raw.size - at - 1) * sizeof(Member));
  --raw.size;
  return members + at;
}

void Object::clear() noexcept {
  Member* members = data();
  for (std::uint32_t i = 0; i < raw.size; ++i) members[i].~Member();
  raw.size = 0;
}

void Object::append_unordered(Member&& m) {
  // No key check or ordering here; lookups are only valid after order_keeping_last.
  if (raw.size == capacity_of(raw)) grow(std::size_t{raw.size} + 1);
  new (data() + raw.size) Member(std::move(m));
  ++raw.size;
}

void Object::order_keeping_last() {
  Member* members = data();
  const std::size_t n = raw.size;
  auto less = [](const Member& a, const Member& b) { return KeyLess()(a.first.view(), b.first.view()); };
  // For 32 members or fewer, an insertion sort; above that, std::stable_sort.
  if (n <= 32) {
    // Small objects (the usual case): a stable insertion sort that moves
    // members by their bytes.
    alignas(Member) unsigned char held[sizeof(Member)];
    for (std::size_t i = 1; i < n; ++i) {
      std::size_t j = i;
      while (j > 0 && less(members[i], members[j - 1])) --j;
      if (j == i) continue;
      std::memcpy(held, static_cast<const void*>(members + i), sizeof(Member));
      std::memmove(static_cast<void*>(members + j + 1), static_cast<const void*>(members + j),
                   (i - j) * sizeof(Member));
      std::memcpy(static_cast<void*>(members + j), held, sizeof(Member));
    }
  } else {
    std::stable_sort(members, members + n, less);
  }
  // Of a run of equal keys (in document order) the last one stays.
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // After the stable sort equal keys are adjacent in document order, so only the last of each
    // run is kept. Keys b, a, b with values 1, 2, 3 sort to a:2, b:1, b:3, and the result is a:2,
    // b:3.
    if (i + 1 < n && members[i + 1].first.view() == members[i].first.view()) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  // The slots past the kept members were left in a moved-from state and are destroyed here.
  for (std::size_t i = out; i < n; ++i) members[i].~Member();
  raw.size = static_cast<std::uint32_t>(out);
}

// Position-by-position comparison is enough because both objects are sorted and hold no duplicate
// keys.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Member& x = *(a.begin() + i);
    const Member& y = *(b.begin() + i);
    if (x.first != y.first || !(x.second == y.second)) return false;
  }
  return true;
}

// ---- Value ----

Value::Value(double d) noexcept : Value() {
  // The bit pattern of the double is kept in the word.
  std::memcpy(&plain_.raw.word, &d, sizeof d);
  plain_.raw.tag = storage::kDouble;
}

Value::Value(const Value& o) : Value() {
  switch (o.tag()) {
    // Long strings, arrays and objects own blocks and are deep-copied; short strings and scalars
    // are plain bytes.
    case storage::kLongString: new (&str_) String(o.str_); break;
    case storage::kArray: new (&arr_) Array(o.arr_); break;
    case storage::kObject: new (&obj_) Object(o.obj_); break;
    default: plain_ = o.plain_; break;
  }
}

Value& Value::operator=(const Value& o) {
  // The copy is made first, so a throwing copy leaves this value unchanged.
  if (this != &o) *this = Value(o);
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // `o` may live inside this value: take it before releasing.
    const storage::Plain taken = o.plain_;
    // The source is emptied before anything is released, so that a source living inside this value
    // is not destroyed with it.
    o.plain_ = Value().plain_;
    // Only tags from kLongString to kObject own a block; the other tags need no release.
    if (tag() >= storage::kLongString && tag() <= storage::kObject) release();
    plain_ = taken;
  }
  return *this;
}

void Value::release() noexcept {
  switch (tag()) {
    case storage::kLongString: str_.~String(); break;
    case storage::kArray: arr_.~Array(); break;
    case storage::kObject: obj_.~Object(); break;
    default: break;
  }
  // Leaves the value null.
  plain_ = Value().plain_;
}

std::optional<bool> Value::as_bool() const noexcept {
  if (is_bool()) return plain_.raw.word != 0;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (is_u64()) return plain_.raw.word;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (is_u64()) {
    // An unsigned value above INT64_MAX has no int64 form.
    if (plain_.raw.word <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(plain_.raw.word);
    return std::nullopt;
  }
  // A negative integer is kept in the word as its two's-complement bits.
  if (is_neg_int()) return static_cast<std::int64_t>(plain_.raw.word);
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  switch (tag()) {
    // An integer above 2^53 may round on conversion to double.
    case storage::kUInt: return static_cast<double>(plain_.raw.word);
    case storage::kNegInt: return static_cast<double>(static_cast<std::int64_t>(plain_.raw.word));
    case storage::kDouble: {
      double d;
      std::memcpy(&d, &plain_.raw.word, sizeof d);
      return d;
    }
    default: return std::nullopt;
  }
}

const Value* Value::find(std::string_view key) const {
  const Object* obj = as_object();
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  Object* obj = as_object();
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  // A null value owns nothing, so an empty object can be built over it in place without releasing
  // it first.
  if (is_null()) new (&obj_) Object();
  Object* obj = as_object();
  assert(obj && "operator[] on a value that is neither an object nor null");
  return (*obj)[key];
}

void Value::push_back(Value v) {
  // As with operator[], a null value becomes an empty array in place.
  if (is_null()) new (&arr_) Array();
  Array* arr = as_array();
  assert(arr && "push_back on a value that is neither an array nor null");
  arr->push_back(std::move(v));
}

bool operator==(const Value& a, const Value& b) {
  const Kind k = a.kind();
  if (k != b.kind()) return false;
  switch (k) {
    case Kind::Null: return true;
    case Kind::Bool:
    case Kind::UInt:
    case Kind::NegInt: return a.plain_.raw.word == b.plain_.raw.word;
    // Doubles compare by value, so NaN never equals itself and 0.0 equals -0.0; a UInt and a
    // Double of the same number differ, since their kinds differ.
    case Kind::Double: return *a.as_f64() == *b.as_f64();
    case Kind::String: return a.str_.view() == b.str_.view();
    case Kind::Array: return a.arr_ == b.arr_;
    case Kind::Object: return a.obj_ == b.obj_;
  }
  return false;
}

Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}

// Scalars have depth 0, an array or object one more than its deepest element: [] gives 1, [[1]]
// gives 2.
std::size_t nesting_depth(const Value& v) {
  std::size_t inner = 0;
  if (const Array* array = v.as_array()) {
    for (const Value& item : *array) inner = std::max(inner, nesting_depth(item));
  } else if (const Object* object = v.as_object()) {
    for (const Member& member : *object) inner = std::max(inner, nesting_depth(member.second));
  } else {
    return 0;
  }
  return inner + 1;
}

// ---- Errors ----

std::string Error::to_string() const {
  // Without a position only the message is given.
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string debug_form(const Error& e) {
  std::string out = "Error(";
  append_debug_quoted(out, e.message);
  out += ", line: " + std::to_string(e.line) + ", column: " + std::to_string(e.column) + ")";
  return out;
}

// ---- Reading ----

Result<Value, Error> parse(std::string_view text) {
  Reader r(text);
  Value v;
  if (!r.parse_value(v)) return err(r.take_error());
  r.skip_ws();
  // After the value and trailing whitespace the text must be used up; "1 2" fails at the "2".
  if (r.p_ != r.end_) {
    r.fail(r.p_, "trailing characters");
    return err(r.take_error());
  }
  return v;
}

// ---- Writing ----

namespace {

// 0: written raw; otherwise the character after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

void append_u64(std::string& out, std::uint64_t n) {
  // 24 bytes hold the longest 64-bit value, 20 digits plus a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_indent(std::string& out, std::size_t depth) {
  out.push_back('\n');
  // Two spaces of indent per nesting level, on a new line.
  out.append(depth * 2, ' ');
}

void write_value(std::string& out, const Value& v, bool pretty, std::size_t depth) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case Kind::UInt: append_u64(out, *v.as_u64()); return;
    case Kind::NegInt: append_i64(out, *v.as_i64()); return;
    case Kind::Double: append_f64(out, *v.as_f64()); return;
    case Kind::String: append_quoted(out, v.as_string()->view()); return;
    case Kind::Array: {
      const Array& arr = *v.as_array();
      out.push_back('[');
      bool first = true;
      for (const Value& item : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) append_indent(out, depth + 1);
        write_value(out, item, pretty, depth + 1);
      }
      // An empty array is written as "[]", with no line break inside.
      if (pretty && !arr.empty()) append_indent(out, depth);
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      const Object& obj = *v.as_object();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : obj) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) append_indent(out, depth + 1);
        append_quoted(out, key);
        // Pretty output puts a space after the colon; compact output does not.
        out += pretty ? ": " : ":";
        write_value(out, item, pretty, depth + 1);
      }
      if (pretty && !obj.empty()) append_indent(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  // `run` marks the start of bytes not yet copied, so plain text is appended in one piece.
  const char* run = p;
  for (; p != end; ++p) {
    // Plain runs, 8 bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // Skips whole 8-byte words in which bytes::has_string_stop finds nothing; the word with a
      // stop is then scanned byte by byte.
      if (bytes::has_string_stop(w)) break;
      p += 8;
    }
    if (p == end) break;
    const char e = kEscape[static_cast<unsigned char>(*p)];
    // A byte with no table entry stays in the current run.
    if (e == 0) continue;
    out.append(run, p);
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      const unsigned char c = static_cast<unsigned char>(*p);
      out += "00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

void append_compact(std::string& out, const Value& v) { write_value(out, v, false, 0); }

std::string to_compact(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

std::string to_canonical_compact(const Value& v) {
  std::string out;
  // Objects are already sorted by key, so the compact form is also the canonical one.
  write_value(out, v, false, 0);
  return out;
}

void append_pretty(std::string& out, const Value& v, std::size_t depth) {
  write_value(out, v, true, depth);
}

std::string to_pretty(const Value& v) {
  std::string out;
  append_pretty(out, v);
  return out;
}

// ---- Floats ----

namespace {

// Shortest round-trip digits d1..dn of a finite value and kk such that
// |value| = 0.d1..dn x 10^kk.
struct Decimal {
  bool negative = false;
  char digits[32];
  int n = 0;
  int kk = 0;
};

template <typename F>
Decimal shortest_decimal(F v) {
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back to the same
  // value: 1234.5 gives "1.2345e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p != r.ptr && *p != 'e'; ++p) {
    // The decimal point is dropped, leaving only digits: 1.2345e+03 gives 12345 with n = 5.
    if (*p != '.') d.digits[d.n++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
  // The exponent of d.ddd form plus one is kk of 0.ddd form: exponent 3 gives kk 4.
  d.kk = exp + 1;
  return d;
}

void layout(std::string& out, const Decimal& d, int max_kk, int min_kk) {
  if (d.negative) out.push_back('-');
  const int n = d.n;
  const int kk = d.kk;
  // Integers up to max_kk digits get zeros and ".0": 100 (digits 1, kk 3) gives "100.0".
  if (n <= kk && kk <= max_kk) {
    out.append(d.digits, n);
    out.append(kk - n, '0');
    out += ".0";
  } else if (0 < kk && kk <= max_kk) {
    out.append(d.digits, kk);
    out.push_back('.');
    out.append(d.digits + kk, n - kk);
  } else if (min_kk < kk && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out.append(d.digits, n);
  } else {
    // Anything else is in exponent form with one digit before the point: 1e21 (kk 22) gives
    // "1e21".
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.digits + 1, n - 1);
    }
    out.push_back('e');
    append_i64(out, kk - 1);
  }
}

}  // namespace

void append_f64(std::string& out, double v) {
  // JSON has no form for NaN or infinity, so such values are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Doubles are written without an exponent from 1e-5 up to below 1e16: 1e-5 gives "0.00001", 1e-6
  // gives "1e-6".
  layout(out, shortest_decimal(v), 16, -5);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Floats have narrower plain ranges: up to kk 13 and down to kk -5.
  layout(out, shortest_decimal(v), 13, -6);
}

std::string format_f64(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

std::string format_f32(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

}  // namespace qv::json
