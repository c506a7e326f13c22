#pragma once
// The one way a durable store failure reaches a client: its structured debug
// form, nothing added, e.g.
//   Store(DuplicateContent { existing_id: "mem_73e71122e90a3f12" })
//   TombstoneNotFound { id: "mem_x" }
//   Io("No such file or directory (os error 2)")

#include <string>

#include "core/store/durable.h"

namespace qv {

std::string durable_store_error_text(const DurableStoreError& error);

}  // namespace qv
