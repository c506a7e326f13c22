#pragma once
// Fixture for the layer check: a core header reaching up into the server.
#include "mcp/frame.h"
