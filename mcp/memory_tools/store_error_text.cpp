/*
 * Turns durable store errors into client text through their debug form; the two not-found helpers
 * build the matching error and send it through the same formatting.
 */
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

std::string durable_store_error_text(const DurableStoreError& error) { return debug_form(error); }

std::string drawer_not_found_text(std::string_view id) {
  return durable_store_error_text(DurableStoreError::from_store(StoreError::not_found(std::string(id))));
}

std::string tombstone_not_found_text(std::string_view id) {
  return durable_store_error_text(DurableStoreError::tombstone_not_found(std::string(id)));
}

}  // namespace qv
