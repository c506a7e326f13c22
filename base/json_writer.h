#pragma once
// Streaming JSON writer for records written field by field: keys come out in
// the order they are written (declaration order), not in byte order.
// Compact (log lines) or pretty (files; the same layout as json::to_pretty).
//
//   json::Writer w(json::Writer::Style::Pretty);
//   w.begin_object();
//   w.key("id").write_string(rec.id);
//   w.key("tenant_id").write_optional_string(rec.tenant_id);  // null when none
//   w.key("created_at_unix_ms").write_u128(rec.created_at_unix_ms);
//   w.end_object();
//   std::string text = w.take();
//
// Misuse (a value without its key inside an object, unbalanced ends) is a bug
// and asserts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/u128.h"

namespace qv::json {

class Writer {
 public:
  enum class Style { Compact, Pretty };

  explicit Writer(Style style = Style::Compact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member. REQUIRES: directly inside an object.
  Writer& key(std::string_view k);

  Writer& write_null();
  Writer& write_bool(bool b);
  Writer& write_string(std::string_view s);
  Writer& write_optional_string(const std::optional<std::string>& s);
  Writer& write_u64(std::uint64_t n);
  Writer& write_i64(std::int64_t n);
  // Plain decimal digits, any size up to 2^128-1.
  Writer& write_u128(u128 n);
  Writer& write_optional_u64(const std::optional<std::uint64_t>& n);
  Writer& write_optional_u128(const std::optional<u128>& n);
  // Shortest round-trip forms (json::format_f64 / format_f32); non-finite as null.
  Writer& write_f64(double d);
  Writer& write_f32(float f);
  // An already built value, laid out at the current depth.
  Writer& write_value(const Value& v);

  const std::string& str() const { return out_; }
  // The text written so far; the writer is left empty.
  std::string take();

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  struct Frame {
    bool object;
    bool empty;
  };
  Style style_;
  std::string out_;
  std::vector<Frame> stack_;
  bool key_pending_ = false;
};

}  // namespace qv::json
