#pragma once
// The store status document: drawer and tombstone counts, the state of the
// write-ahead log, the search-index cache counters and the acceleration
// report, with the status discovery bundle. Never fails: a store that does
// not open gives a document of its error and the bundle only.

#include <filesystem>

#include "base/json.h"

namespace qv {

// quorvalent_status. Writes nothing (opening the store creates its directory).
json::Value status_payload(const std::filesystem::path& store_dir);

}  // namespace qv
