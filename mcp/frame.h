#pragma once
// The server frame as tool handlers see it: argument readers, scope and
// metadata helpers, answer envelopes and the dispatch table.

#include "mcp/frame/arguments.h"        // IWYU pragma: export
#include "mcp/frame/envelopes.h"        // IWYU pragma: export
#include "mcp/frame/scope_arguments.h"  // IWYU pragma: export
#include "mcp/frame/tool_table.h"       // IWYU pragma: export
