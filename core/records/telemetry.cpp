/*
 * Computes telemetry digests by handing the bytes to the SHA-256 hex helper.
 */
#include "core/records/telemetry.h"

#include "base/digest.h"

namespace qv {

std::string telemetry_hash(std::string_view bytes) { return sha256_hex(bytes); }

}  // namespace qv
