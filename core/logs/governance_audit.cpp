/*
 * Writes and checks the governance audit chain. `append` takes the process-wide lock, reads and
 * decodes the whole file through `read_log`, numbers the new event after the events found, chains
 * it to the last stored `event_hash` and appends its compact line in one flushed write. `verify`
 * takes the same lock, re-reads the file and walks the events in order, stopping at the first
 * failed check. `event_line`, the field table, `decode_event_line` and `event_hash` each list the
 * fields separately, so a field added to one must be added to all, or stored lines stop decoding
 * or verifying.
 */
#include "core/logs/governance_audit.h"

#include <exception>
#include <mutex>

#include "base/clock.h"
#include "base/debug_form.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "core/records/telemetry.h"

namespace qv {
namespace {

using Error = GovernanceAuditError;

Error io_error(std::string message) { return Error{Error::Kind::Io, std::move(message)}; }
Error decode_error(std::string message) { return Error{Error::Kind::Decode, std::move(message)}; }

// The one lock of every log in the process. It becomes unusable when a holder
// leaves by an exception (a bug or out-of-memory): the file may then hold a
// half-done append, so every later append and verify refuses to proceed.
struct AuditLock {
  std::mutex mutex;
  // Only a guard's destructor sets this and nothing clears it, so from then on every append and
  // verify in the process fails with `kLockUnavailable`.
  bool poisoned = false;
};

AuditLock& audit_lock() {
  static AuditLock lock;
  return lock;
}

class AuditLockGuard {
 public:
  AuditLockGuard() : lock_(audit_lock()), guard_(lock_.mutex) {}
  ~AuditLockGuard() {
    // Comparing with the count taken at construction, not with zero, lets a guard made during
    // unwinding of an earlier exception poison the lock only when a new exception leaves its
    // scope. The destructor body runs before `guard_` unlocks, so the flag is set while the mutex
    // is still held.
    if (std::uncaught_exceptions() > exceptions_) lock_.poisoned = true;
  }
  bool usable() const { return !lock_.poisoned; }

 private:
  AuditLock& lock_;
  std::lock_guard<std::mutex> guard_;
  int exceptions_ = std::uncaught_exceptions();
};

constexpr std::string_view kLockUnavailable = "governance audit lock unavailable";

// The compact line of an event, keys in declaration order, no line feed.
std::string event_line(const GovernanceAuditEvent& event) {
  json::Writer writer(json::Writer::Style::Compact);
  writer.begin_object();
  writer.key("schema").write_string(event.schema);
  writer.key("seq").write_u64(event.seq);
  writer.key("action").write_string(governance_audit_action_text(event.action));
  writer.key("outcome").write_string(governance_audit_outcome_text(event.outcome));
  writer.key("actor_class").write_string(event.actor_class);
  writer.key("resource_class").write_string(event.resource_class);
  writer.key("tenant_scope_present").write_bool(event.tenant_scope_present);
  writer.key("affected_record_count").write_u64(event.affected_record_count);
  writer.key("affected_tombstone_count").write_u64(event.affected_tombstone_count);
  writer.key("timestamp_unix_ms").write_u128(event.timestamp_unix_ms);
  writer.key("previous_hash").write_string(event.previous_hash);
  writer.key("event_hash").write_string(event.event_hash);
  writer.end_object();
  return writer.take();
}

// The position of each entry is the field index that `decode_event_line` switches on, so this
// table and that switch must keep the same order.
constexpr json::FieldSpec kEventFields[] = {
    {"schema", json::FieldRule::Required},
    {"seq", json::FieldRule::Required},
    {"action", json::FieldRule::Required},
    {"outcome", json::FieldRule::Required},
    {"actor_class", json::FieldRule::Required},
    {"resource_class", json::FieldRule::Required},
    {"tenant_scope_present", json::FieldRule::Required},
    {"affected_record_count", json::FieldRule::Required},
    {"affected_tombstone_count", json::FieldRule::Required},
    {"timestamp_unix_ms", json::FieldRule::Required},
    {"previous_hash", json::FieldRule::Required},
    {"event_hash", json::FieldRule::Required},
};
constexpr json::RecordShape kEventShape{"GovernanceAuditEvent", kEventFields};

// Index order follows the enumerations.
constexpr std::string_view kActionNames[] = {"tenant_export", "tenant_delete"};
// `read_variant` yields an index into these arrays that is cast straight to the enum: "failed" is
// index 2, giving `GovernanceAuditOutcome::Failed`.
constexpr std::string_view kOutcomeNames[] = {"attempted", "succeeded", "failed"};

Result<GovernanceAuditEvent, json::Error> decode_event_line(std::string_view line) {
  GovernanceAuditEvent event;
  json::Reader reader(line);
  Status<json::Error> status = reader.read_record(
      kEventShape, [&](json::Reader& r, std::size_t field) -> Status<json::Error> {
        switch (field) {
          case 0: return r.read_string(event.schema);
          case 1: return r.read_u64(event.seq);
          case 2: {
            auto index = r.read_variant(kActionNames);
            if (!index) return err(std::move(index).error());
            event.action = static_cast<GovernanceAuditAction>(*index);
            return Unit{};
          }
          case 3: {
            auto index = r.read_variant(kOutcomeNames);
            if (!index) return err(std::move(index).error());
            event.outcome = static_cast<GovernanceAuditOutcome>(*index);
            return Unit{};
          }
          case 4: return r.read_string(event.actor_class);
          case 5: return r.read_string(event.resource_class);
          case 6: return r.read_bool(event.tenant_scope_present);
          case 7: return r.read_u64(event.affected_record_count);
          case 8: return r.read_u64(event.affected_tombstone_count);
          case 9: return r.read_u128(event.timestamp_unix_ms);
          case 10: return r.read_string(event.previous_hash);
          // Field 11, the last in the table, is `event_hash`.
          default: return r.read_string(event.event_hash);
        }
      });
  // `finish` runs only when the record itself decoded, so the first error is the one reported.
  if (status) status = reader.finish();
  if (!status) return err(std::move(status).error());
  return event;
}

struct LogContents {
  std::vector<GovernanceAuditEvent> events;
  // The file is non-empty and its last byte is not a line feed: the next
  // line must start on a line of its own.
  bool needs_line_feed = false;
};

Result<LogContents, Error> read_log(const std::filesystem::path& path) {
  LogContents contents;
  // Only a log that does not exist is empty. Any other failure to reach it
  // (a loop of links, a file where a directory should be, an I/O error) must
  // not pass for an empty log, or the next append would restart the chain.
  auto metadata = file_metadata(path);
  if (!metadata) {
    // A missing file gives no events and `needs_line_feed` false, so the next append starts at
    // `seq` 1 from `kGovernanceAuditGenesis`.
    if (is_not_found(metadata.error())) return contents;
    return err(io_error(metadata.error().text));
  }
  auto bytes = read_file(path);
  if (!bytes) return err(io_error(bytes.error().text));
  const std::string& text = *bytes;
  // Invalid UTF-8 anywhere fails the whole read as `Io`, not `Decode`.
  if (!is_valid_utf8(text)) return err(io_error("stream did not contain valid UTF-8"));
  contents.needs_line_feed = !text.empty() && text.back() != '\n';

  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const bool terminated = feed != std::string::npos;
    std::string_view line(text.data() + start, (terminated ? feed : text.size()) - start);
    start = terminated ? feed + 1 : text.size();
    // Only a terminated line loses its carriage return: "a\r\nb\r" yields the lines "a" and "b\r".
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    // Skipped blank lines do not count as events, so they shift no sequence number.
    if (is_blank(line)) continue;
    auto event = decode_event_line(line);
    // The first undecodable line fails the whole read; no events are returned.
    if (!event) return err(decode_error(event.error().to_string()));
    contents.events.push_back(std::move(event).value());
  }
  return contents;
}

}  // namespace

std::string_view governance_audit_action_text(GovernanceAuditAction action) {
  switch (action) {
    case GovernanceAuditAction::TenantExport: return "tenant_export";
    case GovernanceAuditAction::TenantDelete: return "tenant_delete";
  }
  // Reached only for a value outside the enumerators, which then reads as "tenant_export"; the
  // same holds below for "attempted".
  return "tenant_export";
}

std::string_view governance_audit_outcome_text(GovernanceAuditOutcome outcome) {
  switch (outcome) {
    case GovernanceAuditOutcome::Attempted: return "attempted";
    case GovernanceAuditOutcome::Succeeded: return "succeeded";
    case GovernanceAuditOutcome::Failed: return "failed";
  }
  return "attempted";
}

std::string debug_form(const GovernanceAuditError& error) {
  return debug_tuple(error.kind == GovernanceAuditError::Kind::Io ? "Io" : "Decode",
                     debug_quote(error.message));
}

// A first event hashes text such as
// "…_event_v1\n1\ntenant_export\nattempted\nlocal_operator\ntenant_memory_scope\ntrue\n0\n0\n<ms>\nGENESIS",
// with no line feed after the last value.
std::string event_hash(const GovernanceAuditEvent& event) {
  std::string text;
  text += event.schema;
  text += '\n';
  text += std::to_string(event.seq);
  text += '\n';
  text += governance_audit_action_text(event.action);
  text += '\n';
  text += governance_audit_outcome_text(event.outcome);
  text += '\n';
  text += event.actor_class;
  text += '\n';
  text += event.resource_class;
  text += '\n';
  text += event.tenant_scope_present ? "true" : "false";
  text += '\n';
  text += std::to_string(event.affected_record_count);
  text += '\n';
  text += std::to_string(event.affected_tombstone_count);
  text += '\n';
  text += u128_to_string(event.timestamp_unix_ms);
  text += '\n';
  text += event.previous_hash;
  return telemetry_hash(text);
}

Result<GovernanceAuditEvent, GovernanceAuditError> GovernanceAuditLog::append(
    GovernanceAuditAction action, GovernanceAuditOutcome outcome, uint64_t affected_record_count,
    uint64_t affected_tombstone_count) const {
  // The lock spans read, numbering and write, so two appends in this process cannot both read the
  // same last event and produce the same `seq` or `previous_hash`.
  AuditLockGuard guard;
  if (!guard.usable()) return err(io_error(std::string(kLockUnavailable)));

  // A bare file name has no parent path, so no directory is created for it.
  if (path_.has_parent_path()) {
    auto made = create_private_directories(path_.parent_path());
    if (!made) return err(io_error(made.error().text));
  }
  auto contents = read_log(path_);
  if (!contents) return err(std::move(contents).error());

  GovernanceAuditEvent event;
  event.schema = std::string(kGovernanceAuditSchema);
  // The number comes from the count of decoded events, not from the stored `seq` values: a file of
  // three events gets 4 even when its numbers are wrong; only `verify` checks them.
  event.seq = contents->events.size() + 1;
  event.action = action;
  event.outcome = outcome;
  event.actor_class = std::string(kGovernanceAuditActorClass);
  event.resource_class = std::string(kGovernanceAuditResourceClass);
  event.tenant_scope_present = true;
  event.affected_record_count = affected_record_count;
  event.affected_tombstone_count = affected_tombstone_count;
  event.timestamp_unix_ms = unix_ms_now();
  // Chain from the stored hash as it stands, not a recomputed one.
  event.previous_hash = contents->events.empty() ? std::string(kGovernanceAuditGenesis)
                                                 : contents->events.back().event_hash;
  // `event_hash` reads every other field, including `previous_hash`, so it must be the last field
  // filled.
  event.event_hash = event_hash(event);

  // One write keeps an interrupted append from gluing the next event onto a
  // half line.
  std::string line;
  // A file ending in "…}" with no line feed gets "\n" written first, so the new event does not
  // join the old last line.
  if (contents->needs_line_feed) line += '\n';
  line += event_line(event);
  line += '\n';
  auto appended = append_bytes(path_, line, /*sync=*/true);
  if (!appended) return err(io_error(appended.error().text));
  return event;
}

Result<GovernanceAuditVerification, GovernanceAuditError> GovernanceAuditLog::verify() const {
  AuditLockGuard guard;
  if (!guard.usable()) return err(io_error(std::string(kLockUnavailable)));

  // `read_events` takes no lock; `verify` must not call anything that builds another guard,
  // because `std::mutex` is not recursive and would deadlock.
  auto events = read_events();
  if (!events) return err(std::move(events).error());

  GovernanceAuditVerification verification;
  verification.events = events->size();
  // The chain starts at `kGovernanceAuditGenesis`, the same value `append` uses for a first event.
  std::string expected_previous(kGovernanceAuditGenesis);
  uint64_t position = 0;
  for (const GovernanceAuditEvent& event : *events) {
    ++position;
    const char* mismatch = nullptr;
    // Checks run in this order and only the first failure is reported: a second event stored with
    // `seq` 3 gives "sequence mismatch at event 2", even if its hashes are also wrong.
    if (event.seq != position) {
      mismatch = "sequence mismatch at event ";
    } else if (event.schema != kGovernanceAuditSchema) {
      mismatch = "schema mismatch at event ";
    } else if (event.actor_class != kGovernanceAuditActorClass) {
      mismatch = "actor class mismatch at event ";
    } else if (event.resource_class != kGovernanceAuditResourceClass) {
      mismatch = "resource class mismatch at event ";
    } else if (!event.tenant_scope_present) {
      mismatch = "tenant scope mismatch at event ";
    } else if (event.previous_hash != expected_previous) {
      mismatch = "previous hash mismatch at event ";
    } else if (event.event_hash != event_hash(event)) {
      mismatch = "event hash mismatch at event ";
    }
    if (mismatch != nullptr) {
      verification.valid = false;
      verification.first_error = mismatch + std::to_string(position);
      return verification;
    }

    // Counting happens only after every check passes, which is why the counts stop before the
    // first failing event.
    const bool is_export = event.action == GovernanceAuditAction::TenantExport;
    (is_export ? verification.tenant_export_events : verification.tenant_delete_events) += 1;
    switch (event.outcome) {
      case GovernanceAuditOutcome::Attempted:
        (is_export ? verification.attempted_tenant_export_events
                   : verification.attempted_tenant_delete_events) += 1;
        break;
      case GovernanceAuditOutcome::Succeeded:
        (is_export ? verification.successful_tenant_export_events
                   : verification.successful_tenant_delete_events) += 1;
        break;
      case GovernanceAuditOutcome::Failed:
        (is_export ? verification.failed_tenant_export_events
                   : verification.failed_tenant_delete_events) += 1;
        break;
    }
    // The next event must link to this stored hash, the same value `append` chains from.
    expected_previous = event.event_hash;
  }
  return verification;
}

Result<std::vector<GovernanceAuditEvent>, GovernanceAuditError> GovernanceAuditLog::read_events()
    const {
  // Errors from `read_log` pass through with their kind, `Io` or `Decode`, unchanged.
  auto contents = read_log(path_);
  if (!contents) return err(std::move(contents).error());
  return std::move(contents->events);
}

}  // namespace qv
