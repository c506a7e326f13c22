#pragma once
// The governance audit log: an append-only, hash-chained file of JSON lines
// that records tenant export and delete operations and their outcomes. An
// event holds only fixed classes, the action, the outcome, two counts and a
// time: never a tenant id, a record id or memory content.
//
// File format: one event per line, compact JSON with the twelve keys in the
// declaration order of `GovernanceAuditEvent`, ending in a line feed. Readers
// split at line feeds, drop one carriage return before a line feed, skip
// blank lines, skip unknown keys and require all twelve keys.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/u128.h"

namespace qv {

inline constexpr std::string_view kGovernanceAuditSchema =
    "quorvalent_governance_operation_audit_event_v1";
inline constexpr std::string_view kGovernanceAuditActorClass = "local_operator";
inline constexpr std::string_view kGovernanceAuditResourceClass = "tenant_memory_scope";
inline constexpr std::string_view kGovernanceAuditGenesis = "GENESIS";

enum class GovernanceAuditAction { TenantExport, TenantDelete };
enum class GovernanceAuditOutcome { Attempted, Succeeded, Failed };

// "tenant_export", "tenant_delete".
std::string_view governance_audit_action_text(GovernanceAuditAction action);
// "attempted", "succeeded", "failed".
std::string_view governance_audit_outcome_text(GovernanceAuditOutcome outcome);

// One line of the log; fields in the order they are written.
struct GovernanceAuditEvent {
  std::string schema;
  uint64_t seq = 0;
  GovernanceAuditAction action = GovernanceAuditAction::TenantExport;
  GovernanceAuditOutcome outcome = GovernanceAuditOutcome::Attempted;
  std::string actor_class;
  std::string resource_class;
  bool tenant_scope_present = false;
  uint64_t affected_record_count = 0;
  uint64_t affected_tombstone_count = 0;
  u128 timestamp_unix_ms = 0;
  std::string previous_hash;
  std::string event_hash;

  bool operator==(const GovernanceAuditEvent&) const = default;
};

// The result of `GovernanceAuditLog::verify`. The counts cover only the
// events before the first failing one.
struct GovernanceAuditVerification {
  bool valid = true;
  uint64_t events = 0;  // every event read, also when a check failed
  std::optional<std::string> first_error;
  uint64_t tenant_export_events = 0;
  uint64_t tenant_delete_events = 0;
  uint64_t attempted_tenant_export_events = 0;
  uint64_t attempted_tenant_delete_events = 0;
  uint64_t successful_tenant_export_events = 0;
  uint64_t successful_tenant_delete_events = 0;
  uint64_t failed_tenant_export_events = 0;
  uint64_t failed_tenant_delete_events = 0;

  bool operator==(const GovernanceAuditVerification&) const = default;
};

struct GovernanceAuditError {
  enum class Kind { Io, Decode };
  Kind kind;
  std::string message;

  bool operator==(const GovernanceAuditError&) const = default;
};

// `Io("...")` or `Decode("...")`, the text quoted as debug forms quote it.
std::string debug_form(const GovernanceAuditError& error);

// The digest of an event: SHA-256 (64 lower-case hex digits) of its first
// eleven values joined by line feeds, texts as they are; the event's own
// `event_hash` is ignored.
std::string event_hash(const GovernanceAuditEvent& event);

// The log at one path. It holds no open file and no cached state. Append and
// verify of every log of the process run under one process-wide lock; nothing
// guards the file against other processes.
class GovernanceAuditLog {
 public:
  explicit GovernanceAuditLog(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // Appends one event chained to the last one in the file and returns it.
  // Creates the parent directories (0700) and the file (0600) when missing.
  // Reads and decodes the whole log first: an undecodable line fails with
  // `Decode` and nothing is written. The line and its line feed go out in a
  // single write on an append-only descriptor and the data is flushed to the
  // device before returning; when the file's last line lacks its line feed,
  // the write begins with one so the new event gets its own line.
  Result<GovernanceAuditEvent, GovernanceAuditError> append(
      GovernanceAuditAction action, GovernanceAuditOutcome outcome, uint64_t affected_record_count,
      uint64_t affected_tombstone_count) const;

  // Checks every event and the chain. A failed check is not an error: it
  // gives `valid` false and `first_error` "<check> mismatch at event N".
  // A file that cannot be read or decoded is an error.
  Result<GovernanceAuditVerification, GovernanceAuditError> verify() const;

  // Every event of the file in file order. A missing file has no events; any
  // other failure to reach it is `Io`. Takes no lock.
  Result<std::vector<GovernanceAuditEvent>, GovernanceAuditError> read_events() const;

 private:
  std::filesystem::path path_;
};

}  // namespace qv
