#pragma once
// Data files compiled into the program (see cmake/Embed.cmake).

#include <cstddef>
#include <optional>
#include <string_view>

namespace qv {

namespace detail {
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};
}  // namespace detail

// Returns the bytes of the embedded data file at `name` (its path relative to
// the data directory, e.g. "tools.json"), or nothing when no such file exists.
std::optional<std::string_view> embedded_file(std::string_view name);

}  // namespace qv
