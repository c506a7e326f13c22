#include "core/store/wal.h"

#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/debug_form.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "core/records/telemetry.h"

namespace qv {

namespace {

constexpr json::FieldSpec kWalEventFields[] = {
    {"seq", json::FieldRule::Required},
    {"action", json::FieldRule::Required},
    {"record_id", json::FieldRule::Required},
    {"timestamp_unix_ms", json::FieldRule::Required},
    {"previous_hash", json::FieldRule::Required},
    {"event_hash", json::FieldRule::Required},
};
constexpr json::RecordShape kWalEventShape{"WalEvent", kWalEventFields};

WalError io_error(std::string text) { return WalError{WalError::Kind::Io, std::move(text)}; }

Result<WalEvent, WalError> decode_line(std::string_view line) {
  WalEvent event;
  json::Reader reader(line);
  auto st = reader.read_record(kWalEventShape, [&](json::Reader& r, std::size_t field) {
    switch (field) {
      case 0: return r.read_u64(event.seq);
      case 1: return r.read_string(event.action);
      case 2: return r.read_string(event.record_id);
      case 3: return r.read_u128(event.timestamp_unix_ms);
      case 4: return r.read_string(event.previous_hash);
      default: return r.read_string(event.event_hash);
    }
  });
  if (st) st = reader.finish();
  if (!st) return err(WalError{WalError::Kind::Decode, st.error().to_string()});
  return event;
}

std::string encode_line(const WalEvent& event) {
  json::Writer writer(json::Writer::Style::Compact);
  writer.begin_object();
  writer.key("seq").write_u64(event.seq);
  writer.key("action").write_string(event.action);
  writer.key("record_id").write_string(event.record_id);
  writer.key("timestamp_unix_ms").write_u128(event.timestamp_unix_ms);
  writer.key("previous_hash").write_string(event.previous_hash);
  writer.key("event_hash").write_string(event.event_hash);
  writer.end_object();
  return writer.take();
}

// Every event of the file. A missing file holds none; any other failure to
// read it is an error, so that a log that cannot be examined is never taken
// for an empty one.
Result<std::vector<WalEvent>, WalError> read_log(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (is_not_found(bytes.error())) return std::vector<WalEvent>{};
    return err(io_error(bytes.error().text));
  }
  const std::string& text = *bytes;
  if (!is_valid_utf8(text)) return err(io_error("stream did not contain valid UTF-8"));

  std::vector<WalEvent> events;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) {
      end = text.size();
    } else if (end > start && text[end - 1] == '\r') {
      --end;
    }
    const std::string_view line(text.data() + start, end - start);
    start = next;
    if (is_blank(line)) continue;
    auto event = decode_line(line);
    if (!event) return err(std::move(event).error());
    events.push_back(std::move(*event));
  }
  return events;
}

// The tails this process last saw, per log path, with the identity, size and
// times the file had then. A file whose identity, size and times are
// unchanged holds the same lines, so its tail need not be read again, nor its
// chain hashed again when it was verified in that state.
struct RememberedTail {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t len = 0;
  FileTime modified;
  FileTime changed;
  WalTail tail;
  std::optional<WalVerification> verification;
};

std::mutex& tails_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, RememberedTail>& remembered_tails() {
  static std::map<std::string, RememberedTail> tails;
  return tails;
}

bool same_file_state(const RememberedTail& remembered, const FileMetadata& meta) {
  return remembered.device == meta.device && remembered.inode == meta.inode && remembered.len == meta.len &&
         remembered.modified == meta.modified && remembered.changed == meta.changed;
}

void remember_tail(const std::filesystem::path& path, const FileMetadata& meta, WalTail tail,
                   std::optional<WalVerification> verification = std::nullopt) {
  std::lock_guard lock(tails_mutex());
  remembered_tails()[path.string()] = RememberedTail{meta.device,   meta.inode,      meta.len,
                                                     meta.modified, meta.changed,    std::move(tail),
                                                     std::move(verification)};
}

// The remembered entry of `path` when the file is still in the state it was
// remembered in.
std::optional<RememberedTail> remembered_if_unchanged(const std::filesystem::path& path,
                                                      const FileMetadata& meta) {
  std::lock_guard lock(tails_mutex());
  const auto& tails = remembered_tails();
  if (const auto it = tails.find(path.string()); it != tails.end() && same_file_state(it->second, meta)) {
    return it->second;
  }
  return std::nullopt;
}

void forget_tail(const std::filesystem::path& path) {
  std::lock_guard lock(tails_mutex());
  remembered_tails().erase(path.string());
}

}  // namespace

std::string event_hash(const WalEvent& event) {
  std::string text = std::to_string(event.seq);
  text += '\n';
  text += event.action;
  text += '\n';
  text += event.record_id;
  text += '\n';
  text += u128_to_string(event.timestamp_unix_ms);
  text += '\n';
  text += event.previous_hash;
  return telemetry_hash(text);
}

Result<json::Value, std::string> to_json_value(const WalEvent& event) {
  if (event.timestamp_unix_ms > std::numeric_limits<std::uint64_t>::max()) {
    return err(std::string("timestamp_unix_ms does not fit a JSON value: ") +
               u128_to_string(event.timestamp_unix_ms));
  }
  return json::Value(json::Object{
      {"action", event.action},
      {"event_hash", event.event_hash},
      {"previous_hash", event.previous_hash},
      {"record_id", event.record_id},
      {"seq", event.seq},
      {"timestamp_unix_ms", static_cast<std::uint64_t>(event.timestamp_unix_ms)},
  });
}

std::string debug_form(const WalError& error) {
  return debug_tuple(error.kind == WalError::Kind::Io ? "Io" : "Decode", debug_quote(error.text));
}

Result<std::vector<WalEvent>, WalError> WriteAheadLog::read_events() const {
  return read_log(path_);
}

Result<WalVerification, WalError> WriteAheadLog::verify() const {
  // The metadata is taken before the read, as in read_tail.
  auto meta = file_metadata(path_);
  if (meta) {
    if (auto remembered = remembered_if_unchanged(path_, *meta); remembered && remembered->verification) {
      return *remembered->verification;
    }
  }
  auto events = read_log(path_);
  if (!events) return err(std::move(events).error());
  WalVerification result;
  result.events = events->size();
  std::string expected_previous(kWalGenesis);
  std::uint64_t i = 0;
  for (const WalEvent& event : *events) {
    ++i;
    const std::string n = std::to_string(i);
    if (event.seq != i) {
      result.first_error = "sequence mismatch at event " + n + ": expected " + n + ", got " +
                           std::to_string(event.seq);
    } else if (event.previous_hash != expected_previous) {
      result.first_error = "previous hash mismatch at event " + n;
    } else if (event_hash(event) != event.event_hash) {
      result.first_error = "event hash mismatch at event " + n;
    }
    if (result.first_error) {
      result.valid = false;
      break;
    }
    expected_previous = event.event_hash;
  }
  if (meta) {
    WalTail tail;
    tail.events = events->size();
    if (!events->empty()) tail.last_hash = events->back().event_hash;
    remember_tail(path_, *meta, std::move(tail), result);
  }
  return result;
}

Result<WalTail, WalError> WriteAheadLog::read_tail() const {
  auto meta = file_metadata(path_);
  if (!meta) {
    if (is_not_found(meta.error())) return WalTail{};
    return err(io_error(meta.error().text));
  }
  if (auto remembered = remembered_if_unchanged(path_, *meta)) return remembered->tail;
  // The metadata was taken before the read: a change made in between gives
  // the file other times, so a stale tail is never found under them.
  auto events = read_log(path_);
  if (!events) return err(std::move(events).error());
  WalTail tail;
  tail.events = events->size();
  if (!events->empty()) tail.last_hash = events->back().event_hash;
  remember_tail(path_, *meta, tail);
  return tail;
}

Result<WalEvent, WalError> WriteAheadLog::append_after(const WalTail& tail, std::string_view action,
                                                       std::string_view record_id) const {
  if (path_.has_parent_path()) {
    if (auto st = create_private_directories(path_.parent_path()); !st) {
      return err(io_error(st.error().text));
    }
  }
  WalEvent event;
  event.seq = tail.events + 1;
  event.action = action;
  event.record_id = record_id;
  event.timestamp_unix_ms = unix_ms_now();
  event.previous_hash = tail.last_hash;
  event.event_hash = event_hash(event);

  auto appended = append_own_line(path_, encode_line(event));
  if (!appended) {
    forget_tail(path_);
    return err(io_error(appended.error().text));
  }
  // What is remembered now must be the file's bytes: those this process read
  // (the file as it was when `tail` was taken from it, unchanged since) and
  // the ones it just wrote, nothing else. A log verified whole up to `tail`
  // stays verified with the one event more that this process chained itself.
  const auto remembered = remembered_if_unchanged(path_, appended->before);
  const bool known_before = appended->before.len == 0 ? tail == WalTail{} : remembered && remembered->tail == tail;
  const bool only_ours = appended->after.len == appended->before.len + appended->written;
  if (known_before && only_ours) {
    std::optional<WalVerification> verification;
    const bool verified_before =
        appended->before.len == 0 || (remembered->verification && remembered->verification->valid);
    if (verified_before) verification = WalVerification{true, event.seq, std::nullopt};
    remember_tail(path_, appended->after, WalTail{event.seq, event.event_hash}, std::move(verification));
  } else {
    forget_tail(path_);
  }
  return event;
}

Result<WalEvent, WalError> WriteAheadLog::append(std::string_view action,
                                                 std::string_view record_id) const {
  auto tail = read_tail();
  if (!tail) return err(std::move(tail).error());
  return append_after(*tail, action, record_id);
}

void forget_wal_tails() {
  std::lock_guard lock(tails_mutex());
  remembered_tails().clear();
}

}  // namespace qv
