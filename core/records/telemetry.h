#pragma once
// The one digest function of the system.

#include <string>
#include <string_view>

namespace qv {

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters, digest bytes in
// order, most significant digit first. Texts are hashed by their UTF-8 bytes.
// Cannot fail.
std::string telemetry_hash(std::string_view bytes);

}  // namespace qv
