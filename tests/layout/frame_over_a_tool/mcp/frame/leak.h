#pragma once
// Fixture for the layer check inside mcp: the frame reaching up into a tool
// folder, which would put an arrow both ways between them.
#include "mcp/memory_tools/drawers.h"
