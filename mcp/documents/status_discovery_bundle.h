#pragma once
// The status discovery bundle: twelve discovery documents that every status
// document (the store status, and the mesh status, device list and mesh
// policy documents) embeds whole under the same fixed keys. One table, so
// every embedding document carries the same keys and contents.

#include <string_view>

#include "base/json.h"

namespace qv {

inline constexpr std::size_t kStatusDiscoveryBundleSize = 12;

// The keys in the order their documents are built.
extern const std::string_view kStatusDiscoveryBundleKeys[kStatusDiscoveryBundleSize];

// Builds each of the twelve documents afresh, in table order, and inserts it
// under its key into `out` (replacing a value already there). Only the
// secure-storage readiness document looks at anything outside the process:
// whether a regular file named secret-tool lies in a PATH directory.
void insert_status_discovery_bundle(json::Object& out);

}  // namespace qv
