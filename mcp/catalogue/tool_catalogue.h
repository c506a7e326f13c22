#pragma once
// The tool catalogue as tools/list serves it: for every tool its name, a
// one-line description, the JSON Schema of its arguments and its annotations
// (a display title and four behaviour hints).
//
// The catalogue is data: mcp/data/tools.json holds one row per tool (hint
// class, core flag, schema class, fixed description or null for the fallback)
// and mcp/data/tool_schemas.json the explicit argument schemas. Both are read
// once per process; a fault in them is a build fault and throws
// std::logic_error on first use (the catalogue tests catch it).

#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qv {

// The display title of a tool name: every leading "quorvalent_" removed, the
// rest split at underscores with empty pieces dropped, the first character of
// each piece raised to upper case when it is an ASCII letter a-z (nothing else
// changes case), the pieces joined by single blanks. "quorvalent_kg_add" gives
// "Kg Add"; the bare prefix gives "".
std::string tool_title(std::string_view name);

// The input schema advertised for `name`: the tool's explicit schema, the
// no-argument schema {"additionalProperties":false,"properties":{},"type":"object"},
// or the plain schema {"type":"object"}, which is also what a name outside the
// catalogue gets.
json::Value tool_input_schema(std::string_view name);

// The descriptor of one tool name: {"annotations", "description",
// "inputSchema", "name"}. Pure: the same name always yields an equal object.
// A name outside the catalogue gets the read-only hints, the plain schema and
// the fallback description "<name> clean-room compatibility surface".
json::Value tool_descriptor(std::string_view name);

// tool_descriptor of each name, in the given order.
json::Array tool_descriptor_list(std::span<const std::string_view> names);

}  // namespace qv
