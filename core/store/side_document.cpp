/*
 * Reads and writes the whole bytes of one side-document file. Reading looks up the metadata first,
 * so only a missing path becomes an empty optional. Writing creates the parent directory before
 * the atomic replace.
 */
#include "core/store/side_document.h"

namespace qv {

Result<std::optional<std::string>, SideDocumentError> read_side_document(const std::filesystem::path& path) {
  auto metadata = file_metadata(path);
  if (!metadata) {
    if (is_not_found(metadata.error())) return std::optional<std::string>{};
    return err(SideDocumentError::io(std::move(metadata).error()));
  }
  auto bytes = read_file(path);
  if (!bytes) return err(SideDocumentError::io(std::move(bytes).error()));
  return std::optional<std::string>(std::move(bytes).value());
}

Status<SideDocumentError> write_side_document(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, so no directory is made for it.
  if (!dir.empty()) {
    if (auto made = create_private_directories(dir); !made) return err(SideDocumentError::io(std::move(made).error()));
  }
  if (auto written = write_file_atomic(path, text); !written) {
    return err(SideDocumentError::io(std::move(written).error()));
  }
  return Unit{};
}

}  // namespace qv
