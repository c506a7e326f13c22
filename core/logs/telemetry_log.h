#pragma once
// The telemetry event log: `telemetry.json` in a store directory, one event
// per use of search, context pack, drawer feedback and the execution of a
// received peer request. It holds digests, never query texts or contents.
//
// The file is pretty JSON (keys in declaration order, no final line feed),
// read whole. An event that sorts last, or among the last 64, is written in
// place over the end of the file; anything else is written whole through a
// temporary sibling that replaces the file.
//
// An in-place write is preceded by a record beside the log, flushed before
// the log is touched, that lets a reader take the write back whatever a
// process or machine stop left of it:
// - `telemetry.json.append` for an event written at the end: the file,
//   the offset and the bytes written there. One file, overwritten in place
//   by each append and never removed (an append costs two data flushes);
//   voided once the event is flushed, so that it never explains a later cut
//   of an event already answered for.
// - `telemetry.json.undo` for a move: the bytes the move overwrites,
//   removed once the move is flushed.
// A log that does not parse and that no record explains is an error, and
// it is left as it is for the user to mend.
//
// Errors reading the log or a record name the file: its name (as in
// "telemetry.json: ") followed by the text of the file system
// ("<description> (os error N)") or of the JSON reader ("<message> at line
// L column C"), or the file system's text alone where it gives the path
// ("cannot read <path>: ..." for a symbolic link whose target is missing).
// Errors writing are the file system's text alone.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"

namespace qv {

inline constexpr std::string_view kTelemetryFileName = "telemetry.json";

// One logged event. Field order is the order of the keys in the file; do not
// reorder. The log gives no field but `id` a meaning of its own.
struct TelemetryEvent {
  std::string id;  // "tel_" + 16 hex digits, assigned by append_telemetry_event
  std::string kind;
  u128 at_unix_ms = 0;
  u128 latency_ms = 0;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> wing;
  std::optional<std::string> room;
  std::optional<std::string> privacy_ceiling;
  std::optional<std::string> query_hash;
  std::optional<std::string> record_hash;
  std::optional<std::string> target_record_id;
  std::optional<std::string> feedback_event;
  std::optional<uint64_t> limit;
  uint64_t result_count = 0;
  std::vector<std::string> result_record_ids;
  std::vector<std::string> result_record_hashes;
  // A score that is not finite is written as null and read back as NaN, so
  // that one bad score cannot make the whole log unreadable.
  std::vector<float> result_scores;
  std::vector<std::vector<std::string>> result_reasons;
};

// The content of `telemetry.json`.
struct TelemetrySnapshot {
  uint32_t version = 1;  // kept as read, never checked
  std::vector<TelemetryEvent> events;
};

// "tel_" + 16 hex digits of SipHash-1-3 (zero key) over kind, 0xFF, the time
// (16 bytes LE), `existing_events` (8 bytes LE) and query_hash, else
// target_record_id, else "event", followed by 0xFF.
std::string telemetry_event_id(const TelemetryEvent& event, uint64_t existing_events);

// Stable sort by at_unix_ms, then by id in byte order.
void sort_telemetry_events(std::vector<TelemetryEvent>& events);

// The file text of a snapshot: pretty JSON, every key written (absent values
// as null), scores in their shortest 32-bit form. Cannot fail.
std::string telemetry_snapshot_text(const TelemetrySnapshot& snapshot);

// Reads a whole file text (white space may surround the document). Unknown
// keys are skipped; a repeated key, a missing required field or a wrong type
// fails with the reader's message and position.
Result<TelemetrySnapshot, std::string> telemetry_snapshot_from_text(std::string_view text);

// The log of `store_dir`, events sorted. A missing file gives an empty log
// (version 1) and creates nothing; any other failure to look at or read the
// log or a record beside it is an error. A file left by an append in place
// that stopped before it was done (see below) reads as the log before that
// append; any other text that does not parse fails with the file's name and
// the reader's message, and the file is left as it is.
Result<TelemetrySnapshot, std::string> load_telemetry(const std::filesystem::path& store_dir);

// Loads the log, gives `event` its id (whatever `id` held is replaced), adds
// it, creates `store_dir` if needed and rewrites the file sorted. Returns the
// event as stored. On failure the file keeps its old content. Goes through
// open_telemetry_log, so the log kept by the process is used.
Result<TelemetryEvent, std::string> append_telemetry_event(const std::filesystem::path& store_dir,
                                                           TelemetryEvent event);

// The same onto a log the caller has already loaded with load_telemetry,
// always written whole: the plain form whose ids and bytes every append
// through open_telemetry_log gives.
Result<TelemetryEvent, std::string> append_telemetry_event(const std::filesystem::path& store_dir,
                                                           TelemetrySnapshot loaded,
                                                           TelemetryEvent event);

// What an append needs of the log of one store, checked to load: the order
// keys of its events and the text of each as the file holds it. The process
// keeps it while the file is unchanged (size, times and inode, as the open
// cache of the store stamps records.json), so that the next append neither
// reads, parses nor sorts the log again. Cheap to copy; never changed.
struct CachedTelemetryLog;
class TelemetryLogHandle {
 public:
  // Number of events in the log.
  std::uint64_t size() const;

 private:
  friend Result<TelemetryLogHandle, std::string> open_telemetry_log(const std::filesystem::path&);
  friend Result<TelemetryEvent, std::string> append_telemetry_event(const std::filesystem::path&,
                                                                    const TelemetryLogHandle&, TelemetryEvent);
  std::filesystem::path path_;
  std::shared_ptr<const CachedTelemetryLog> log_;
};

// The log of `store_dir` for an append: the one the process keeps while the
// file is unchanged, else read, parsed and sorted as load_telemetry does
// (same errors; a missing file is an empty log). The kept log is used only
// while nothing but a regular file, or nothing, stands at the records' names.
Result<TelemetryLogHandle, std::string> open_telemetry_log(const std::filesystem::path& store_dir);

// append_telemetry_event onto an opened log: the same id, the same file
// bytes. An event that sorts last onto a file that holds exactly the kept
// log replaces the file's closing text in place by itself and that text,
// after a flushed record of where and what it writes
// (`telemetry.json.append`), which it voids once the event is flushed; any
// other append writes the whole file from the kept texts. A log read beside
// a live record (its append stopped) is written whole. Returns the event
// only once the file holding it is flushed to stable storage.
// REQUIRES: the store lock is held since `log` was opened.
Result<TelemetryEvent, std::string> append_telemetry_event(const std::filesystem::path& store_dir,
                                                           const TelemetryLogHandle& log, TelemetryEvent event);

// Forgets every kept log (as a fresh process starts). For tests and benchmarks.
void forget_telemetry_logs();

// The JSON value form of an event (reports): the twenty keys in byte order,
// absent values null, scores widened to 64 bits (non-finite ones null).
// Fails when at_unix_ms or latency_ms does not fit in 64 bits.
Result<json::Value, std::string> to_json_value(const TelemetryEvent& event);

}  // namespace qv
