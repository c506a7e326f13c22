#pragma once
// The server frame as tool handlers see it: argument readers, scope and
// metadata helpers and answer envelopes.

#include "mcp/frame/arguments.h"        // IWYU pragma: export
#include "mcp/frame/envelopes.h"        // IWYU pragma: export
#include "mcp/frame/scope_arguments.h"  // IWYU pragma: export
