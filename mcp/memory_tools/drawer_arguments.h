#pragma once
// Argument readers that the drawer tools share beyond the frame's own: the
// drawer id of get and feedback, a privacy class and the drawer id of the
// tombstone tools. Failures are the texts the client sees.

#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/records/contracts.h"

namespace qv {

// `id` when it is a string, else `drawer_id` when that is a string; with
// neither, "missing string field: id or drawer_id". Untrimmed; the view
// points into `arguments`.
Result<std::string_view, std::string> drawer_id_argument(const json::Value& arguments);

// The class named by the string under `key`; nothing when the key is absent
// or holds another type. A string that names no class fails with "unknown
// privacy class: <text>".
Result<std::optional<PrivacyClass>, std::string> optional_privacy_class(const json::Value& arguments,
                                                                        std::string_view key);

}  // namespace qv
