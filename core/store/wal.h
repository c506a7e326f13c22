#pragma once
// The write-ahead log of a store directory: `audit.wal.jsonl`, one event per
// change, each line chained to the one before it by SHA-256 starting from
// "GENESIS". Nothing replays it; it is appended, read and verified.
//
// File format: one compact JSON object per line with the six keys of
// `WalEvent` in declaration order, then a line feed. Readers split at line
// feeds, drop one carriage return before a line feed, skip blank lines, take
// the keys in any order (unknown keys skipped, each known key once) or a JSON
// array of the six values in field order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"

namespace qv {

inline constexpr std::string_view kWalGenesis = "GENESIS";

struct WalEvent {
  std::uint64_t seq = 0;  // position in the file, from 1
  std::string action;     // "add", "update", "feedback", "tombstone", "restore", "purge"
  std::string record_id;
  u128 timestamp_unix_ms = 0;
  std::string previous_hash;  // event_hash of the line before, or "GENESIS"
  std::string event_hash;

  bool operator==(const WalEvent&) const = default;
};

// SHA-256 hex of "<seq>\n<action>\n<record_id>\n<timestamp>\n<previous_hash>":
// the texts as they are, numbers in decimal, no final line feed.
std::string event_hash(const WalEvent& event);

// The JSON value form of an event (keys in byte order). Fails only when the
// timestamp exceeds 2^64-1, the value form's integer range.
Result<json::Value, std::string> to_json_value(const WalEvent& event);

struct WalError {
  enum class Kind { Io, Decode };
  Kind kind = Kind::Io;
  std::string text;  // the I/O error's text, or the reader's message and position

  bool operator==(const WalError&) const = default;
};

// `Io("...")` or `Decode("...")`, the text quoted and escaped.
std::string debug_form(const WalError& error);

struct WalVerification {
  bool valid = true;
  std::uint64_t events = 0;  // every event read, also when a check failed
  std::optional<std::string> first_error;

  bool operator==(const WalVerification&) const = default;
};

// What an append chains to: the number of events in the file and the hash of
// the last one ("GENESIS" for an empty log).
struct WalTail {
  std::uint64_t events = 0;
  std::string last_hash = std::string(kWalGenesis);

  bool operator==(const WalTail&) const = default;
};

// A handle on one log file. Making it touches nothing; every operation works
// on the file as it is at that moment.
class WriteAheadLog {
 public:
  explicit WriteAheadLog(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // Every event in file order. A missing file gives none. Errors: Io when the
  // file exists but cannot be read or is not UTF-8 (a directory included);
  // Decode for the first non-blank line that is not an event (no events are
  // returned then). Sequence numbers and hashes are not checked here.
  Result<std::vector<WalEvent>, WalError> read_events() const;

  // Walks the chain and reports its first fault ("sequence mismatch at event
  // i: expected i, got s", "previous hash mismatch at event i", "event hash
  // mismatch at event i"). Errors of read_events are errors of the call.
  // The answer is remembered with the file's identity, size and times: while
  // they stay the same, or the file only grew by the bytes of events this
  // process appended after a valid verification, the chain is not read or
  // hashed again.
  Result<WalVerification, WalError> verify() const;

  // What the next append chains to. Reads and decodes the whole file, unless
  // this process already knows the tail of the file as it is now: the tail
  // recorded at the last read or append stays valid while the file's
  // identity, size and times are unchanged. Errors as read_events.
  Result<WalTail, WalError> read_tail() const;

  // Appends the event that follows `tail`: seq = tail.events + 1,
  // previous_hash = tail.last_hash, the wall clock as timestamp. The event
  // starts a line of its own: after a last line without a line feed (which
  // was read as a whole event), one is written first. Creates the parent
  // directories (0700) and the file (0600) when missing.
  // REQUIRES: `tail` came from read_tail on this file, and nothing appended
  // to the file since.
  Result<WalEvent, WalError> append_after(const WalTail& tail, std::string_view action,
                                          std::string_view record_id) const;

  // read_tail, then append_after. On any error nothing is written.
  Result<WalEvent, WalError> append(std::string_view action, std::string_view record_id) const;

 private:
  std::filesystem::path path_;
};

// Forgets every remembered log tail and verification of this process (as a fresh process
// starts). For tests and benchmarks.
void forget_wal_tails();

}  // namespace qv
