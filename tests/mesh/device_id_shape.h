/*
 * Checks the device id shape: the prefix, a non-empty run of lower-case hex, an underscore, then
 * exactly 16 lower-case hex digits.
 */
#pragma once
// The shape of a device id: "qvdev_", lower-case hex digits, "_" and 16 more.

#include <string_view>

namespace qv::mesh::testing {

inline bool is_lower_hex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

inline bool is_device_id(std::string_view id) {
  constexpr std::string_view kPrefix = "qvdev_";
  if (!id.starts_with(kPrefix)) return false;
  id.remove_prefix(kPrefix.size());
  // Splits at the first underscore after the prefix, so any second underscore lands in the suffix
  // and fails its hex check.
  const std::size_t cut = id.find('_');
  if (cut == std::string_view::npos) return false;
  const std::string_view suffix = id.substr(cut + 1);
  return is_lower_hex(id.substr(0, cut)) && suffix.size() == 16 && is_lower_hex(suffix);
}

}  // namespace qv::mesh::testing
