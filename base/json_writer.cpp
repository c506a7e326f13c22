/*
 * Builds JSON text into one string as calls arrive. Each begin pushes a frame that records whether
 * the container is an object and whether it is still empty, and each end pops it. Every value
 * first goes through before_value, which writes the comma and, in Pretty style, a newline and
 * indent. Inside an object, key() writes that separator instead and sets key_pending_, and the
 * value that follows clears it. take() hands the text out once every frame is closed.
 */
#include "base/json_writer.h"

#include <cassert>
#include <charconv>

namespace qv::json {

// Indents two spaces per level, where depth is the number of open containers. A member of the
// top-level object therefore gets 2 spaces.
void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Separator and indentation before a value; inside an object key() has
// already written them.
void Writer::before_value() {
  // A top-level value gets no separator and no indent.
  if (stack_.empty()) return;
  Frame& top = stack_.back();
  if (top.object) {
    assert(key_pending_ && "a value inside an object needs its key first");
    key_pending_ = false;
    return;
  }
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  // The depth counts this array's own frame, so elements sit one level deeper than its opening
  // bracket.
  if (style_ == Style::Pretty) newline_indent(stack_.size());
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(Frame{true, true});
  return *this;
}

Writer& Writer::end_object() {
  assert(!stack_.empty() && stack_.back().object && !key_pending_);
  // Read before the pop so that an empty object closes as {} on the same line. Otherwise the brace
  // goes on a new line at the parent's depth, which is the stack size after the pop.
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent(stack_.size());
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Frame{false, true});
  return *this;
}

Writer& Writer::end_array() {
  assert(!stack_.empty() && !stack_.back().object);
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent(stack_.size());
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  assert(!stack_.empty() && stack_.back().object && !key_pending_);
  Frame& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (style_ == Style::Pretty) newline_indent(stack_.size());
  append_quoted(out_, k);
  // Pretty style puts a space after the colon. Compact writes "k":v with no space.
  out_ += style_ == Style::Pretty ? ": " : ":";
  key_pending_ = true;
  return *this;
}

Writer& Writer::write_null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::write_bool(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::write_string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::write_optional_string(const std::optional<std::string>& s) {
  return s ? write_string(*s) : write_null();
}

Writer& Writer::write_u64(std::uint64_t n) {
  before_value();
  char buf[24];
  // 24 bytes hold the 20 digits of 2^64-1, or a sign and 19 digits, so to_chars cannot run out of
  // room here.
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::write_i64(std::int64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::write_u128(u128 n) {
  before_value();
  out_ += u128_to_string(n);
  return *this;
}

Writer& Writer::write_optional_u64(const std::optional<std::uint64_t>& n) {
  return n ? write_u64(*n) : write_null();
}

Writer& Writer::write_optional_u128(const std::optional<u128>& n) {
  return n ? write_u128(*n) : write_null();
}

Writer& Writer::write_f64(double d) {
  before_value();
  append_f64(out_, d);
  return *this;
}

Writer& Writer::write_f32(float f) {
  before_value();
  append_f32(out_, f);
  return *this;
}

Writer& Writer::write_value(const Value& v) {
  before_value();
  if (style_ == Style::Pretty) {
    // The value is laid out from the current depth, so its nested lines align with the members
    // around it.
    append_pretty(out_, v, stack_.size());
  } else {
    append_compact(out_, v);
  }
  return *this;
}

std::string Writer::take() {
  assert(stack_.empty() && !key_pending_);
  // The moved-from string is cleared so the writer starts over empty.
  std::string out = std::move(out_);
  out_.clear();
  return out;
}

}  // namespace qv::json
