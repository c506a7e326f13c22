/*
 * Validates the drawer id, event name and time, takes the store for change, checks the telemetry
 * log, records the feedback and then appends a matching telemetry event built from the updated
 * drawer. The returned object pairs the feedback summary with the encoded drawer.
 */
#include "mcp/memory_tools/feedback.h"

#include <optional>
#include <utility>

#include "base/clock.h"
#include "core/store/durable.h"
#include "core/records/telemetry.h"
#include "core/logs/telemetry_log.h"
#include "mcp/frame.h"
#include "mcp/memory_tools/drawer_arguments.h"
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

Result<json::Value, std::string> memory_feedback_payload(const std::filesystem::path& store_dir,
                                                         const json::Value& arguments) {
  // Taken before argument parsing, so latency_ms covers parsing, opening and recording but not the
  // log append.
  const uint64_t started_ns = monotonic_ns();
  auto id = drawer_id_argument(arguments);
  if (!id) return err(std::move(id).error());
  auto event_name = required_string(arguments, "event");
  if (!event_name) return err(std::move(event_name).error());
  auto event = memory_feedback_event_from_str(*event_name);
  if (!event) return err(std::move(event).error());
  const std::optional<uint64_t> given_at = optional_usize(arguments, "at_unix_ms");
  const u128 at = given_at ? static_cast<u128>(*given_at) : unix_ms_now();

  // Checked before opening, so a missing store gives the not-found text.
  if (store_directory_absent(store_dir)) return err(drawer_not_found_text(*id));
  // Locked from the read of the log to its rewrite.
  auto change = open_store_for_change(store_dir);
  if (!change) return err(durable_store_error_text(change.error()));
  // Points into `change`, which holds the lock and lives to the end of the call.
  LocalMemoryStore* store = &change->store;
  // A log that cannot be read would fail the append after the feedback is
  // stored, and a retry would count the feedback twice: check it first.
  auto telemetry = open_telemetry_log(store_dir);
  if (!telemetry) return err(std::move(telemetry).error());

  auto record = store->record_feedback(*id, *event, at);
  if (!record) return err(durable_store_error_text(record.error()));
  // Integer division truncates: 2,999,999 ns gives 2 ms.
  const uint64_t latency_ms = (monotonic_ns() - started_ns) / 1'000'000;

  TelemetryEvent logged;
  logged.kind = "feedback";
  logged.at_unix_ms = at;
  logged.latency_ms = latency_ms;
  logged.tenant_id = record->tenant_id;
  logged.user_id = record->user_id;
  logged.agent_id = record->agent_id;
  logged.wing = record->wing;
  logged.room = record->room;
  // The log gets telemetry_hash of the content rather than the content itself.
  logged.record_hash = telemetry_hash(record->content);
  logged.target_record_id = record->id;
  logged.feedback_event = std::string(as_str(*event));
  auto stored = append_telemetry_event(store_dir, *telemetry, std::move(logged));
  // An append failure is returned after the store has already recorded the feedback.
  if (!stored) return err(std::move(stored).error());

  auto lifecycle = to_json_value(record->lifecycle);
  json::Object feedback;
  // The clock and the argument reader both give times within 64 bits.
  feedback.emplace("at_unix_ms", static_cast<uint64_t>(at));
  feedback.emplace("event", as_str(*event));
  // A lifecycle that cannot be encoded is shown as null rather than failing the call.
  feedback.emplace("lifecycle", lifecycle.ok() ? std::move(lifecycle).value() : json::Value(nullptr));
  feedback.emplace("telemetry_event_id", stored->id);
  json::Object result;
  result.emplace("feedback", std::move(feedback));
  result.emplace("record", encoded(*record));
  return json::Value(std::move(result));
}

}  // namespace qv
