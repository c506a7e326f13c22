#pragma once
// Whether the host offers a secret-service command-line tool: a regular file
// named `secret-tool` in one of the directories of PATH. The tool is looked
// up only; nothing here opens, reads or starts it, and where it was found is
// never reported.

#include <optional>
#include <string>
#include <vector>

#include "core/host/environment.h"

namespace qv {

// The paths that the lookup examines, in order, for a PATH of `path_value`
// (raw bytes; nothing when PATH is unset). PATH is split at every colon, empty
// pieces included and nothing trimmed or merged; an empty piece gives the
// relative "secret-tool" (resolved against the working directory), any other
// piece the piece, one "/" unless it already ends with one, and
// "secret-tool". Unset PATH gives no path at all.
std::vector<std::string> secret_tool_candidates(const std::optional<std::string>& path_value);

// True when a candidate of `env`'s PATH is a regular file (its status read
// following symbolic links); examines candidates in order and none after the
// first hit. A status that cannot be read is no hit. Never fails.
bool secret_tool_on_path(const Environment& env = Environment::process());

}  // namespace qv
