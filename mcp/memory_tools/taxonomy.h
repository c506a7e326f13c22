#pragma once
// Wing, room and taxonomy tools: read-only counts of the live drawers by wing
// and room, and the fixed document naming the taxonomy's levels. Names are
// compared and ordered byte for byte. A store that cannot be opened fails
// with durable_store_error_text.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_list_wings: {count, wings: [{name, records}]}.
Result<json::Value, std::string> list_wings_payload(const std::filesystem::path& store_dir);

// quorvalent_list_rooms: rooms of the drawers whose wing equals `wing` when it
// is a string (no filter otherwise); rooms of one name in several wings are
// one row. {count, rooms: [{name, records}], wing: filter or null}.
Result<json::Value, std::string> list_rooms_payload(const std::filesystem::path& store_dir,
                                                    const json::Value& arguments);

// quorvalent_get_taxonomy: {levels: ["wing","room","drawer"], wings: [{name,
// rooms: [{name, records}]}]}.
Result<json::Value, std::string> taxonomy_payload(const std::filesystem::path& store_dir);

// quorvalent_get_aaak_spec: the constant taxonomy document. Cannot fail.
json::Value aaak_spec_payload();

}  // namespace qv
