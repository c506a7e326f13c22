#pragma once
// The server frame as tool handlers see it: argument readers, scope and
// metadata helpers, answer envelopes and the dispatch table.

#include "mcp/lib/arguments.h"        // IWYU pragma: export
#include "mcp/lib/envelopes.h"        // IWYU pragma: export
#include "mcp/lib/scope_arguments.h"  // IWYU pragma: export
#include "mcp/lib/tool_table.h"       // IWYU pragma: export
