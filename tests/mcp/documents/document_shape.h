#pragma once
// What the document tests count: keys of an object by the kind of their
// value, as the document tables state them.

#include <cstddef>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qv::testing {

struct Shape {
  size_t keys = 0;
  size_t true_flags = 0;
  size_t false_flags = 0;
  size_t texts = 0;
  size_t numbers = 0;
  size_t nulls = 0;
  size_t lists = 0;
  size_t objects = 0;
  bool operator==(const Shape&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Shape& s) {
  return out << "{keys " << s.keys << ", true " << s.true_flags << ", false " << s.false_flags << ", texts "
             << s.texts << ", numbers " << s.numbers << ", nulls " << s.nulls << ", lists " << s.lists
             << ", objects " << s.objects << "}";
}

inline Shape shape_of(const json::Value& document) {
  Shape shape;
  const json::Object* object = document.as_object();
  if (object == nullptr) throw std::invalid_argument("not an object");
  for (const auto& [key, value] : *object) {
    ++shape.keys;
    if (value.as_bool()) {
      ++(*value.as_bool() ? shape.true_flags : shape.false_flags);
    } else if (value.is_string()) {
      ++shape.texts;
    } else if (value.is_u64()) {
      ++shape.numbers;
    } else if (value.is_null()) {
      ++shape.nulls;
    } else if (value.is_array()) {
      ++shape.lists;
    } else if (value.is_object()) {
      ++shape.objects;
    } else {
      throw std::invalid_argument(key + " holds a number that is not a non-negative integer");
    }
  }
  return shape;
}

// The member `key`; throws when it is absent.
inline const json::Value& member(const json::Value& document, std::string_view key) {
  const json::Value* value = document.find(key);
  if (value == nullptr) throw std::out_of_range("no key " + std::string(key));
  return *value;
}

// The keys that begin with `prefix`, in byte order.
inline std::vector<std::string> keys_with_prefix(const json::Value& document, std::string_view prefix) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : *document.as_object()) {
    if (std::string_view(key).starts_with(prefix)) keys.push_back(key);
  }
  return keys;
}

// The members whose keys begin with `prefix`, as an object.
inline json::Value members_with_prefix(const json::Value& document, std::string_view prefix) {
  json::Object out;
  for (const auto& [key, value] : *document.as_object()) {
    if (std::string_view(key).starts_with(prefix)) out.emplace(key, value);
  }
  return out;
}

// The list of texts of `value` (a JSON array of strings).
inline std::vector<std::string> texts_of(const json::Value& value) {
  std::vector<std::string> out;
  for (const json::Value& item : *value.as_array()) out.push_back(*item.as_string());
  return out;
}

}  // namespace qv::testing
