#include "base/embedded.h"

namespace qv::detail {
// Defined by the generated source of the program that embeds data files; a
// weak empty table keeps libraries without data linkable.
extern const EmbeddedFile kEmbeddedFiles[] __attribute__((weak));
extern const std::size_t kEmbeddedFileCount __attribute__((weak));
}  // namespace qv::detail

namespace qv {

std::optional<std::string_view> embedded_file(std::string_view name) {
  if (&detail::kEmbeddedFileCount == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
    if (detail::kEmbeddedFiles[i].name == name) return detail::kEmbeddedFiles[i].bytes;
  }
  return std::nullopt;
}

}  // namespace qv
