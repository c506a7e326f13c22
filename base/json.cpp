#include "base/json.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/debug_form.h"
#include "base/json_bytes.h"
#include "base/json_reader.h"

namespace qv::json {

// ---- Value ----

Value::~Value() = default;

std::optional<bool> Value::as_bool() const noexcept {
  if (const bool* b = std::get_if<1>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (const std::uint64_t* u = std::get_if<2>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (const std::uint64_t* u = std::get_if<2>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (const std::int64_t* i = std::get_if<3>(&v_)) return *i;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(std::get<2>(v_));
    case Kind::NegInt: return static_cast<double>(std::get<3>(v_));
    case Kind::Double: return std::get<4>(v_);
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
  if (is_null()) v_.emplace<7>();
  Object* obj = as_object();
  assert(obj && "operator[] on a value that is neither an object nor null");
  auto it = obj->find(key);
  if (it == obj->end()) it = obj->emplace(std::string(key), Value()).first;
  return it->second;
}

void Value::push_back(Value v) {
  if (is_null()) v_.emplace<6>();
  Array* arr = as_array();
  assert(arr && "push_back on a value that is neither an array nor null");
  arr->push_back(std::move(v));
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}

// ---- Errors ----

std::string Error::to_string() const {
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
  out.append(depth * 2, ' ');
}

void write_value(std::string& out, const Value& v, bool pretty, std::size_t depth) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case Kind::UInt: append_u64(out, *v.as_u64()); return;
    case Kind::NegInt: append_i64(out, *v.as_i64()); return;
    case Kind::Double: append_f64(out, *v.as_f64()); return;
    case Kind::String: append_quoted(out, *v.as_string()); return;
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
  const char* run = p;
  for (; p != end; ++p) {
    // Plain runs, 8 bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (bytes::has_string_stop(w)) break;
      p += 8;
    }
    if (p == end) break;
    const char e = kEscape[static_cast<unsigned char>(*p)];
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
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.n++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
  d.kk = exp + 1;
  return d;
}

void layout(std::string& out, const Decimal& d, int max_kk, int min_kk) {
  if (d.negative) out.push_back('-');
  const int n = d.n;
  const int kk = d.kk;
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
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  layout(out, shortest_decimal(v), 16, -5);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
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
