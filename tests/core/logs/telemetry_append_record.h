#pragma once
// The bytes of telemetry.json.append as the tests write and expect them.

#include <cstdint>
#include <string>

#include "base/files.h"

namespace qv::testing {

// The record an append in place keeps beside the log while it writes: the
// file (device and inode), the offset of the closing text, then the bytes
// written there.
inline std::string append_record(const FileMetadata& file, std::uint64_t offset, const std::string& written) {
  return std::to_string(file.device) + " " + std::to_string(file.inode) + " " + std::to_string(offset) + "\n" +
         written;
}

}  // namespace qv::testing
