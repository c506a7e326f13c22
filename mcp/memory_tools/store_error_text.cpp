#include "mcp/memory_tools/store_error_text.h"

namespace qv {

std::string durable_store_error_text(const DurableStoreError& error) { return debug_form(error); }

}  // namespace qv
