#pragma once
// The one way a durable store failure reaches a client: its structured debug
// form, nothing added, e.g.
//   Store(DuplicateContent { existing_id: "mem_73e71122e90a3f12" })
//   TombstoneNotFound { id: "mem_x" }
//   Io("No such file or directory (os error 2)")

#include <string>
#include <string_view>

#include "core/store/durable.h"

namespace qv {

std::string durable_store_error_text(const DurableStoreError& error);

// The texts of a store that has no drawer, or no tombstone, with `id`.
std::string drawer_not_found_text(std::string_view id);
std::string tombstone_not_found_text(std::string_view id);

}  // namespace qv
