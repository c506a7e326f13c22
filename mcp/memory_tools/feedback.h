#pragma once
// quorvalent_memory_feedback: applies one feedback event to a drawer's
// lifecycle and logs the call as a telemetry event of kind "feedback".

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// Reads the drawer id (`id`, else `drawer_id`), `event` (an exact feedback
// event name, else "unknown memory feedback event: <text>") and `at_unix_ms`
// (default: now). The telemetry log is read and decoded before the store is
// changed, so an unreadable log fails the call with nothing changed. Then the
// store records the feedback and the event is appended to the log.
// Result: {feedback: {at_unix_ms, event, lifecycle, telemetry_event_id},
// record}.
Result<json::Value, std::string> memory_feedback_payload(const std::filesystem::path& store_dir,
                                                         const json::Value& arguments);

}  // namespace qv
