#pragma once
// The tool catalogue as tools/list serves it.

#include <span>
#include <string_view>

#include "base/json.h"

namespace qv {

// The descriptor of one tool name. Pure: the same name always yields the same
// descriptor.
json::Value tool_descriptor(std::string_view name);

// tool_descriptor of each name, in the given order.
json::Array tool_descriptor_list(std::span<const std::string_view> names);

}  // namespace qv
