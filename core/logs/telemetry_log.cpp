#include "core/logs/telemetry_log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace qv {

namespace {

constexpr json::FieldSpec kEventFields[] = {
    {"id", json::FieldRule::Required},
    {"kind", json::FieldRule::Required},
    {"at_unix_ms", json::FieldRule::Required},
    {"latency_ms", json::FieldRule::Required},
    {"tenant_id", json::FieldRule::Optional},
    {"user_id", json::FieldRule::Optional},
    {"agent_id", json::FieldRule::Optional},
    {"wing", json::FieldRule::Optional},
    {"room", json::FieldRule::Optional},
    {"privacy_ceiling", json::FieldRule::Optional},
    {"query_hash", json::FieldRule::Optional},
    {"record_hash", json::FieldRule::Optional},
    {"target_record_id", json::FieldRule::Optional},
    {"feedback_event", json::FieldRule::Optional},
    {"limit", json::FieldRule::Optional},
    {"result_count", json::FieldRule::Required},
    {"result_record_ids", json::FieldRule::Required},
    {"result_record_hashes", json::FieldRule::Required},
    {"result_scores", json::FieldRule::Required},
    {"result_reasons", json::FieldRule::Required},
};
constexpr json::RecordShape kEventShape{"TelemetryEvent", kEventFields};

constexpr json::FieldSpec kSnapshotFields[] = {
    {"version", json::FieldRule::Default},
    {"events", json::FieldRule::Default},
};
constexpr json::RecordShape kSnapshotShape{"TelemetrySnapshot", kSnapshotFields};

template <typename R>
Status<json::Error> read_strings(R& r, std::vector<std::string>& out) {
  out.clear();
  return r.read_list([&](R& item) { return item.read_string(out.emplace_back()); });
}

// A null score stands for one that was not finite when it was written.
template <typename R>
Status<json::Error> read_scores(R& r, std::vector<float>& out) {
  out.clear();
  return r.read_list([&](R& item) -> Status<json::Error> {
    auto null = item.read_null();
    if (!null) return err(std::move(null).error());
    if (*null) {
      out.push_back(std::numeric_limits<float>::quiet_NaN());
      return Unit{};
    }
    return item.read_f32(out.emplace_back());
  });
}

template <typename R>
Status<json::Error> read_event(R& r, TelemetryEvent& out) {
  out = TelemetryEvent{};
  return r.read_record(kEventShape, [&](R& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.id);
      case 1: return f.read_string(out.kind);
      case 2: return f.read_u128(out.at_unix_ms);
      case 3: return f.read_u128(out.latency_ms);
      case 4: return f.read_optional_string(out.tenant_id);
      case 5: return f.read_optional_string(out.user_id);
      case 6: return f.read_optional_string(out.agent_id);
      case 7: return f.read_optional_string(out.wing);
      case 8: return f.read_optional_string(out.room);
      case 9: return f.read_optional_string(out.privacy_ceiling);
      case 10: return f.read_optional_string(out.query_hash);
      case 11: return f.read_optional_string(out.record_hash);
      case 12: return f.read_optional_string(out.target_record_id);
      case 13: return f.read_optional_string(out.feedback_event);
      case 14: return f.read_optional_u64(out.limit);
      case 15: return f.read_u64(out.result_count);
      case 16: return read_strings(f, out.result_record_ids);
      case 17: return read_strings(f, out.result_record_hashes);
      case 18: return read_scores(f, out.result_scores);
      default:
        out.result_reasons.clear();
        return f.read_list([&](R& item) { return read_strings(item, out.result_reasons.emplace_back()); });
    }
  });
}

template <typename R>
Status<json::Error> read_snapshot(R& r, TelemetrySnapshot& out) {
  out = TelemetrySnapshot{};
  return r.read_record(kSnapshotShape, [&](R& f, std::size_t field) -> Status<json::Error> {
    if (field == 0) return f.read_u32(out.version);
    out.events.clear();
    return f.read_list([&](R& item) { return read_event(item, out.events.emplace_back()); });
  });
}

void write_strings(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const std::string& item : items) w.write_string(item);
  w.end_array();
}

void write_event(json::Writer& w, const TelemetryEvent& e) {
  w.begin_object();
  w.key("id").write_string(e.id);
  w.key("kind").write_string(e.kind);
  w.key("at_unix_ms").write_u128(e.at_unix_ms);
  w.key("latency_ms").write_u128(e.latency_ms);
  w.key("tenant_id").write_optional_string(e.tenant_id);
  w.key("user_id").write_optional_string(e.user_id);
  w.key("agent_id").write_optional_string(e.agent_id);
  w.key("wing").write_optional_string(e.wing);
  w.key("room").write_optional_string(e.room);
  w.key("privacy_ceiling").write_optional_string(e.privacy_ceiling);
  w.key("query_hash").write_optional_string(e.query_hash);
  w.key("record_hash").write_optional_string(e.record_hash);
  w.key("target_record_id").write_optional_string(e.target_record_id);
  w.key("feedback_event").write_optional_string(e.feedback_event);
  w.key("limit").write_optional_u64(e.limit);
  w.key("result_count").write_u64(e.result_count);
  w.key("result_record_ids");
  write_strings(w, e.result_record_ids);
  w.key("result_record_hashes");
  write_strings(w, e.result_record_hashes);
  w.key("result_scores").begin_array();
  for (float score : e.result_scores) w.write_f32(score);  // non-finite: null
  w.end_array();
  w.key("result_reasons").begin_array();
  for (const auto& reasons : e.result_reasons) write_strings(w, reasons);
  w.end_array();
  w.end_object();
}

Result<json::Value, std::string> time_value(u128 time, std::string_view field) {
  if (time > UINT64_MAX) {
    return err(std::string(field) + " does not fit in a 64-bit JSON integer: " + u128_to_string(time));
  }
  return json::Value(static_cast<uint64_t>(time));
}

json::Value strings_value(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

}  // namespace

namespace {
// After a whole-file write of the log (see below).
void forget_records(const std::filesystem::path& log_path);
}  // namespace

std::string telemetry_event_id(const TelemetryEvent& event, uint64_t existing_events) {
  StableIdHasher hasher;
  hasher.text(event.kind);
  hasher.u128(event.at_unix_ms);
  hasher.u64(existing_events);
  if (event.query_hash) {
    hasher.text(*event.query_hash);
  } else if (event.target_record_id) {
    hasher.text(*event.target_record_id);
  } else {
    hasher.text("event");
  }
  return stable_id("tel_", hasher.finish());
}

void sort_telemetry_events(std::vector<TelemetryEvent>& events) {
  std::stable_sort(events.begin(), events.end(), [](const TelemetryEvent& a, const TelemetryEvent& b) {
    if (a.at_unix_ms != b.at_unix_ms) return a.at_unix_ms < b.at_unix_ms;
    return a.id < b.id;  // std::string compares unsigned bytes
  });
}

std::string telemetry_snapshot_text(const TelemetrySnapshot& snapshot) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("version").write_u64(snapshot.version);
  w.key("events").begin_array();
  for (const TelemetryEvent& event : snapshot.events) write_event(w, event);
  w.end_array();
  w.end_object();
  return w.take();
}

Result<TelemetrySnapshot, std::string> telemetry_snapshot_from_text(std::string_view text) {
  json::Reader reader(text);
  TelemetrySnapshot snapshot;
  auto st = read_snapshot(reader, snapshot);
  if (st) st = reader.finish();
  if (!st) return err(st.error().to_string());
  return snapshot;
}

Result<TelemetryEvent, std::string> append_telemetry_event(const std::filesystem::path& store_dir,
                                                           TelemetryEvent event) {
  auto log = open_telemetry_log(store_dir);
  if (!log) return err(std::move(log).error());
  return append_telemetry_event(store_dir, *log, std::move(event));
}

Result<TelemetryEvent, std::string> append_telemetry_event(const std::filesystem::path& store_dir,
                                                           TelemetrySnapshot loaded,
                                                           TelemetryEvent event) {
  event.id = telemetry_event_id(event, loaded.events.size());
  loaded.events.push_back(event);
  if (auto made = create_private_directories(store_dir); !made) return err(std::move(made.error().text));
  sort_telemetry_events(loaded.events);
  auto written = write_file_atomic(store_dir / kTelemetryFileName, telemetry_snapshot_text(loaded));
  if (!written) return err(std::move(written.error().text));
  forget_records(store_dir / kTelemetryFileName);
  return event;
}

// ---------------------------------------------------------------------------
// The log kept between appends.

namespace {

struct LogEntry {
  u128 at_unix_ms = 0;
  std::string id;
  std::shared_ptr<const std::string> text;  // as the file holds it, without separators
};

// The entries of a log in file order, held in blocks that the logs before
// and after an append share: an append at the end copies one block and the
// list of blocks, not every entry, so its cost does not grow with the log.
class LogEntries {
 public:
  LogEntries() = default;
  explicit LogEntries(std::vector<LogEntry> entries) : size_(entries.size()) {
    for (std::size_t at = 0; at < entries.size(); at += kBlockSize) {
      const std::size_t end = std::min(entries.size(), at + kBlockSize);
      auto block = std::make_shared<std::vector<LogEntry>>();
      block->reserve(kBlockSize);
      std::move(entries.begin() + static_cast<std::ptrdiff_t>(at), entries.begin() + static_cast<std::ptrdiff_t>(end),
                std::back_inserter(*block));
      blocks_.push_back(std::move(block));
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const LogEntry& back() const { return blocks_.back()->back(); }
  // Every block but the last is full.
  const LogEntry& operator[](std::size_t i) const { return (*blocks_[i / kBlockSize])[i % kBlockSize]; }

  template <typename F>
  void for_each(F&& visit) const {
    for (const auto& block : blocks_) {
      for (const LogEntry& entry : *block) visit(entry);
    }
  }

  std::vector<LogEntry> to_vector() const {
    std::vector<LogEntry> out;
    out.reserve(size_);
    for_each([&](const LogEntry& entry) { out.push_back(entry); });
    return out;
  }

  // The first `count` entries; the blocks before the cut are shared.
  LogEntries truncated(std::size_t count) const {
    LogEntries out;
    const std::size_t whole = count / kBlockSize;
    out.blocks_.assign(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(whole));
    if (count % kBlockSize != 0) {
      const auto& cut = *blocks_[whole];
      auto block = std::make_shared<std::vector<LogEntry>>(cut.begin(),
                                                           cut.begin() + static_cast<std::ptrdiff_t>(count % kBlockSize));
      block->reserve(kBlockSize);
      out.blocks_.push_back(std::move(block));
    }
    out.size_ = count;
    return out;
  }

  LogEntries appended(LogEntry entry) const {
    LogEntries out = *this;
    if (out.blocks_.empty() || out.blocks_.back()->size() >= kBlockSize) {
      auto block = std::make_shared<std::vector<LogEntry>>();
      block->reserve(kBlockSize);
      block->push_back(std::move(entry));
      out.blocks_.push_back(std::move(block));
    } else {
      auto block = std::make_shared<std::vector<LogEntry>>(*out.blocks_.back());
      block->push_back(std::move(entry));
      out.blocks_.back() = std::move(block);
    }
    ++out.size_;
    return out;
  }

 private:
  static constexpr std::size_t kBlockSize = 256;
  std::vector<std::shared_ptr<const std::vector<LogEntry>>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace

struct CachedTelemetryLog {
  struct Stamp {
    std::uint64_t len = 0;
    FileTime modified;
    FileTime changed;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const Stamp&) const = default;
  };

  std::optional<Stamp> stamp;  // none: the file was not there
  std::uint32_t version = 1;
  LogEntries entries;  // in file order, which is sorted order
  // The file holds exactly the texts of `entries` in the pretty layout, so
  // an event can be written in place (see append_telemetry_event).
  bool exact = false;
};

namespace {

CachedTelemetryLog::Stamp stamp_of(const FileMetadata& metadata) {
  return {metadata.len, metadata.modified, metadata.changed, metadata.device, metadata.inode};
}

// The pretty file form around and between the events of a non-empty log.
std::string text_head(std::uint32_t version) {
  return "{\n  \"version\": " + std::to_string(version) + ",\n  \"events\": [\n    ";
}
constexpr std::string_view kTextSeparator = ",\n    ";
constexpr std::string_view kTextTail = "\n  ]\n}";

// The text of one event as the file holds it, cut from the file text of a
// log holding only that event; none if that text is not laid out as expected.
std::optional<std::string> event_text(std::uint32_t version, const TelemetryEvent& event) {
  TelemetrySnapshot one;
  one.version = version;
  one.events.push_back(event);
  std::string text = telemetry_snapshot_text(one);
  const std::string head = text_head(version);
  if (!std::string_view(text).starts_with(head) || !std::string_view(text).ends_with(kTextTail)) {
    return std::nullopt;
  }
  text.erase(text.size() - kTextTail.size());
  text.erase(0, head.size());
  return text;
}

// The whole text of a non-empty log laid out from its kept event texts.
std::string log_text(std::uint32_t version, const LogEntries& entries) {
  const std::string head = text_head(version);
  std::size_t size = head.size() + kTextTail.size();
  entries.for_each([&](const LogEntry& entry) { size += entry.text->size() + kTextSeparator.size(); });
  std::string text;
  text.reserve(size);
  text += head;
  bool first = true;
  entries.for_each([&](const LogEntry& entry) {
    if (!first) text += kTextSeparator;
    first = false;
    text += *entry.text;
  });
  text += kTextTail;
  return text;
}

// Whether `text` is exactly the layout of these entries.
bool is_log_text(std::string_view text, std::uint32_t version, const LogEntries& entries) {
  if (entries.empty()) return false;
  std::string_view rest = text;
  auto take = [&rest](std::string_view piece) {
    if (!rest.starts_with(piece)) return false;
    rest.remove_prefix(piece.size());
    return true;
  };
  if (!take(text_head(version))) return false;
  bool first = true;
  bool same = true;
  entries.for_each([&](const LogEntry& entry) {
    if (!same) return;
    if (!first && !take(kTextSeparator)) same = false;
    first = false;
    if (same && !take(*entry.text)) same = false;
  });
  return same && rest == kTextTail;
}

// An append moves at most this many events of the same millisecond in place.
constexpr std::size_t kMaxMovedInPlace = 64;

// Bytes of one file at one offset, kept beside the log while an append
// writes there in place: the file (device and inode, which tell it from a
// file written whole since), the offset, then the bytes. As text:
// "<device> <inode> <offset>\n" followed by the bytes.
struct TailRecord {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t offset = 0;
  std::string bytes;
};

std::string record_text(const TailRecord& record) {
  return std::to_string(record.device) + " " + std::to_string(record.inode) + " " + std::to_string(record.offset) +
         "\n" + record.bytes;
}

std::optional<TailRecord> parse_record(std::string_view text) {
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  TailRecord record;
  std::uint64_t* const fields[] = {&record.device, &record.inode, &record.offset};
  const char* p = text.data();
  const char* const end = text.data() + line_end;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i != 0) {
      if (p == end || *p != ' ') return std::nullopt;
      ++p;
    }
    const auto [next, ec] = std::from_chars(p, end, *fields[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  record.bytes = std::string(text.substr(line_end + 1));
  return record;
}

// An event that sorts last is written in place of the closing text: the
// separator, the event and the closing text again. A process or machine
// that stops in the middle leaves the text before that place as it was,
// then part of the new end, what is left of the old closing text, or
// (after a machine stop) zeros where blocks past the old end were not yet
// written. Nothing in such a text tells it from a log cut or damaged by
// other means, so the append first writes an append record beside the log
// (the offset of the closing text and the bytes it writes there) and
// flushes it, and only then writes the log. A text that does not parse
// reads as the log before the append only while a record for this file
// explains every byte from its offset on; any other is the reader's error.
//
// The record is one file, written over in place by each append and never
// removed, so that an append costs two data flushes and no directory flush
// (only the append that creates the file flushes the directory too). A stop
// while the record is written cannot matter: the log is not touched before
// the record's flush returns, and until then it parses as it was. Once the
// event is flushed the record is voided (its first byte overwritten, see
// kVoidMark) without a flush: it is needed no more, and a record left live
// could later explain a cut of an event already answered for. Should a stop
// keep the live record, the log parses and the record is never read; the
// next append writes its own record before it touches the log.
std::filesystem::path append_record_path_of(const std::filesystem::path& log_path) {
  return std::filesystem::path(log_path.string() + ".append");
}

// A live record begins with a digit; a voided one with this byte.
constexpr char kVoidMark = 'x';

// Voids the append record, if there is one; not flushed (see above). A
// failure leaves a record that the next append overwrites before it writes.
void void_append_record(const std::filesystem::path& log_path) {
  (void)overwrite_file_bytes(append_record_path_of(log_path), 0, std::string_view(&kVoidMark, 1));
}

// Whether `text` can be what the append of `record` left when it stopped.
bool is_cut_append(std::string_view text, const TailRecord& record) {
  const std::string_view written = record.bytes;
  if (!written.starts_with(kTextSeparator) || !written.ends_with(kTextTail)) return false;
  if (record.offset > text.size()) return false;
  const std::string_view end = text.substr(record.offset);
  // The append never shortens the file nor writes past its own bytes.
  if (end.size() < kTextTail.size() || end.size() > written.size()) return false;
  for (std::size_t i = 0; i < end.size(); ++i) {
    const char found = end[i];
    if (found == written[i]) continue;
    if (i < kTextTail.size() ? found != kTextTail[i] : found != '\0') return false;
  }
  return true;
}

// An event that ties in time with the last ones and sorts before them is
// written in place too, by rewriting the file from the first event it moves.
// That overwrites events already in the file, so before it the old bytes go
// to an undo record beside the log, flushed: the file and the offset they
// stood at, then the bytes. While the record is there the log reads as the
// file up to that offset followed by those bytes, whatever the move left;
// it is removed only once the move is flushed, and the append record is
// voided then as after any append. A record for another file (the log was
// since written whole) is stale and ignored.
std::filesystem::path undo_path_of(const std::filesystem::path& log_path) {
  return std::filesystem::path(log_path.string() + ".undo");
}

// A whole-file write gives the log another inode, which makes the records
// stale: the undo record goes and the append record is voided at once, so
// that they can never meet a later file that happens to get the old inode
// back. Only after the new file is in place: until then the old one may
// need them.
void forget_records(const std::filesystem::path& log_path) {
  (void)remove_file(undo_path_of(log_path));
  void_append_record(log_path);
}

// The text of the log as a reader should take it, with the metadata the
// file had before it was read.
struct LogRead {
  std::string text;
  FileMetadata metadata;
  bool undone = false;      // an undo record was applied
  bool stale_undo = false;  // an undo record for another file lies beside the log
  std::optional<TailRecord> append;  // an append record for this file
};

// Reads a record beside the log; none when there is none.
Result<std::optional<std::string>, std::string> read_record(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (is_not_found(bytes.error())) return std::optional<std::string>();
  return err(text_naming_file(path, bytes.error().text));
}

// Reads the log and the records beside it. The file's metadata is taken
// before and after, and the reads are repeated (a few times) while they
// differ, so that the records and the text come from one moment.
Result<std::optional<LogRead>, std::string> read_log(const std::filesystem::path& path) {
  const std::filesystem::path undo_path = undo_path_of(path);
  const std::filesystem::path append_path = append_record_path_of(path);
  for (int attempt = 0;; ++attempt) {
    auto before = file_metadata(path);
    if (!before) {
      if (is_not_found(before.error())) return std::optional<LogRead>();
      return err(text_naming_file(path, before.error().text));
    }
    auto text = read_file(path);
    if (!text) return err(text_naming_file(path, text.error().text));
    auto undo = read_record(undo_path);
    if (!undo) return err(std::move(undo).error());
    auto append = read_record(append_path);
    if (!append) return err(std::move(append).error());
    auto after = file_metadata(path);
    const bool steady = after && stamp_of(*after) == stamp_of(*before);
    if (!steady && attempt < 3) continue;
    LogRead read;
    read.text = std::move(*text);
    read.metadata = *before;
    auto for_this_file = [&](const std::optional<std::string>& bytes) -> std::optional<TailRecord> {
      if (!bytes) return std::nullopt;
      auto record = parse_record(*bytes);
      if (!record || record->device != before->device || record->inode != before->inode) return std::nullopt;
      return record;
    };
    if (*undo) {
      auto record = for_this_file(*undo);
      if (record && record->offset <= read.text.size()) {
        read.text.resize(record->offset);
        read.text += record->bytes;
        read.undone = true;
      } else {
        read.stale_undo = true;
      }
    }
    // A move in progress holds the store, so no append does: after an undo
    // the text is the log before the move.
    if (!read.undone) read.append = for_this_file(*append);
    return std::optional<LogRead>(std::move(read));
  }
}

struct ParsedLog {
  TelemetrySnapshot snapshot;  // events sorted
  bool repaired = false;       // read as the log before a cut append
};

// The log a read of `path` holds. A text that does not parse reads as the
// log before the append that cut it when the append record explains it
// (see is_cut_append); otherwise it fails with the reader's message for the
// text as it stands, after the file's name.
Result<ParsedLog, std::string> parse_log_text(const std::filesystem::path& path, const LogRead& read) {
  ParsedLog parsed;
  auto snapshot = telemetry_snapshot_from_text(read.text);
  if (!snapshot) {
    if (!read.append || !is_cut_append(read.text, *read.append)) return err(text_naming_file(path, snapshot.error()));
    std::string before = read.text.substr(0, read.append->offset);
    before += kTextTail;
    auto repaired = telemetry_snapshot_from_text(before);
    if (!repaired) return err(text_naming_file(path, snapshot.error()));
    snapshot = std::move(repaired);
    parsed.repaired = true;
  }
  parsed.snapshot = std::move(*snapshot);
  sort_telemetry_events(parsed.snapshot.events);
  return parsed;
}

struct TelemetryLogCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const CachedTelemetryLog>> by_path;
};

TelemetryLogCache& telemetry_log_cache() {
  static TelemetryLogCache cache;
  return cache;
}

void keep_log(const std::filesystem::path& path, std::shared_ptr<const CachedTelemetryLog> log) {
  TelemetryLogCache& cache = telemetry_log_cache();
  std::shared_ptr<const CachedTelemetryLog> released;  // freed after the lock is let go
  std::lock_guard lock(cache.mutex);
  auto& slot = cache.by_path[path.string()];
  released = std::exchange(slot, std::move(log));
}

void forget_log(const std::filesystem::path& path) {
  TelemetryLogCache& cache = telemetry_log_cache();
  std::shared_ptr<const CachedTelemetryLog> released;
  std::lock_guard lock(cache.mutex);
  const auto it = cache.by_path.find(path.string());
  if (it == cache.by_path.end()) return;
  released = std::move(it->second);
  cache.by_path.erase(it);
}

bool sorts_before(u128 at, const std::string& id, const LogEntry& entry) {
  if (at != entry.at_unix_ms) return at < entry.at_unix_ms;
  return id < entry.id;
}

}  // namespace

Result<TelemetrySnapshot, std::string> load_telemetry(const std::filesystem::path& store_dir) {
  const std::filesystem::path path = store_dir / kTelemetryFileName;
  auto read = read_log(path);
  if (!read) return err(std::move(read).error());
  if (!*read) return TelemetrySnapshot{};
  auto parsed = parse_log_text(path, **read);
  if (!parsed) return err(std::move(parsed).error());
  return std::move(parsed->snapshot);
}

std::uint64_t TelemetryLogHandle::size() const { return log_ ? log_->entries.size() : 0; }

Result<TelemetryLogHandle, std::string> open_telemetry_log(const std::filesystem::path& store_dir) {
  TelemetryLogHandle handle;
  handle.path_ = store_dir / kTelemetryFileName;
  const std::filesystem::path undo_path = undo_path_of(handle.path_);
  auto metadata = file_metadata(handle.path_);
  if (!metadata) {
    if (!is_not_found(metadata.error())) return err(text_naming_file(handle.path_, metadata.error().text));
    handle.log_ = std::make_shared<const CachedTelemetryLog>();
    return handle;
  }
  // The kept log holds while the file is unchanged, no move is pending and
  // the append record is absent or a regular file. Whatever else stands at
  // a record's name (a link whose target is missing, a FIFO) is read as a
  // fresh process reads it, and refused the same way, never replaced.
  const auto append_record = file_metadata(append_record_path_of(handle.path_));
  if (is_absent(undo_path) && (append_record ? append_record->is_regular : is_not_found(append_record.error()))) {
    TelemetryLogCache& cache = telemetry_log_cache();
    std::lock_guard lock(cache.mutex);
    const auto it = cache.by_path.find(handle.path_.string());
    if (it != cache.by_path.end() && it->second->stamp == stamp_of(*metadata)) {
      handle.log_ = it->second;
      return handle;
    }
  }
  // Stamped with the metadata taken before the read: a change made in
  // between gives the file other times or another inode, so a stale log is
  // never found under them.
  auto read = read_log(handle.path_);
  if (!read) return err(std::move(read).error());
  if (!*read) {
    handle.log_ = std::make_shared<const CachedTelemetryLog>();
    return handle;
  }
  if ((*read)->stale_undo) (void)remove_file(undo_path);
  const std::string& text = (*read)->text;
  auto parsed = parse_log_text(handle.path_, **read);
  if (!parsed) return err(std::move(parsed).error());
  const TelemetrySnapshot& snapshot = parsed->snapshot;
  auto log = std::make_shared<CachedTelemetryLog>();
  log->stamp = stamp_of((*read)->metadata);
  log->version = snapshot.version;
  std::vector<LogEntry> entries;
  entries.reserve(snapshot.events.size());
  for (const TelemetryEvent& event : snapshot.events) {
    auto piece = event_text(log->version, event);
    if (!piece) return err(std::string("telemetry event text is not laid out as expected"));
    entries.push_back({event.at_unix_ms, event.id, std::make_shared<const std::string>(std::move(*piece))});
  }
  log->entries = LogEntries(std::move(entries));
  // A repaired file, one read with an unfinished move undone, or one beside
  // a live append record (its writer stopped before the event was flushed,
  // so the disk may not hold the file as read) is rewritten whole by the
  // next append, which also drops the records.
  log->exact = !parsed->repaired && !(*read)->undone && !(*read)->append &&
               is_log_text(text, log->version, log->entries);
  keep_log(handle.path_, log);
  handle.log_ = std::move(log);
  return handle;
}

Result<TelemetryEvent, std::string> append_telemetry_event(const std::filesystem::path& store_dir,
                                                           const TelemetryLogHandle& log, TelemetryEvent event) {
  static const CachedTelemetryLog kEmpty;
  const CachedTelemetryLog& old = log.log_ ? *log.log_ : kEmpty;
  const std::filesystem::path path = store_dir / kTelemetryFileName;
  event.id = telemetry_event_id(event, old.entries.size());
  auto piece = event_text(old.version, event);
  if (!piece) return err(std::string("telemetry event text is not laid out as expected"));

  LogEntry added{event.at_unix_ms, event.id, std::make_shared<const std::string>(std::move(*piece))};
  // Where a stable sort of the log with the event added last puts it: before
  // the `moved` last events, those it sorts before. Events are stamped as
  // they happen, so that is at the end, or before the last few when they
  // share its millisecond; only a clock that went back moves many.
  std::size_t moved = 0;
  while (moved < old.entries.size() && moved <= kMaxMovedInPlace &&
         sorts_before(event.at_unix_ms, event.id, old.entries[old.entries.size() - 1 - moved])) {
    ++moved;
  }
  auto next = std::make_shared<CachedTelemetryLog>();
  next->version = old.version;
  if (moved <= kMaxMovedInPlace) {
    const std::size_t kept = old.entries.size() - moved;
    next->entries = old.entries.truncated(kept).appended(std::move(added));
    for (std::size_t i = kept; i < old.entries.size(); ++i) next->entries = next->entries.appended(old.entries[i]);
  } else {
    std::vector<LogEntry> entries = old.entries.to_vector();
    const auto position = std::upper_bound(entries.begin(), entries.end(), event,
                                           [](const TelemetryEvent& e, const LogEntry& entry) {
                                             return sorts_before(e.at_unix_ms, e.id, entry);
                                           });
    entries.insert(position, std::move(added));
    next->entries = LogEntries(std::move(entries));
  }

  if (auto made = create_private_directories(store_dir); !made) return err(std::move(made.error().text));

  // The usual append: the file is the kept log, so only its end is written,
  // from the first event the new one moves (none: only the closing text) to
  // the closing text. The file is never renamed, so the cost does not grow
  // with the log. An event written at the end is explained by an append
  // record, flushed before the write, until the event is flushed
  // (is_cut_append); moved events are kept in an undo record until the move
  // is flushed (read_log). Either way the append record is void after.
  if (old.exact && old.stamp && moved <= kMaxMovedInPlace && moved < old.entries.size()) {
    FileMetadata expected;
    expected.len = old.stamp->len;
    expected.modified = old.stamp->modified;
    expected.changed = old.stamp->changed;
    expected.device = old.stamp->device;
    expected.inode = old.stamp->inode;
    std::string old_tail;
    for (std::size_t i = old.entries.size() - moved; i < old.entries.size(); ++i) {
      old_tail += kTextSeparator;
      old_tail += *old.entries[i].text;
    }
    old_tail += kTextTail;
    std::string new_tail;
    new_tail.reserve(kTextSeparator.size() + next->entries[old.entries.size() - moved].text->size() + old_tail.size());
    new_tail += kTextSeparator;
    new_tail += *next->entries[old.entries.size() - moved].text;
    new_tail += old_tail;

    const std::filesystem::path record_path = moved > 0 ? undo_path_of(path) : append_record_path_of(path);
    if (old_tail.size() <= expected.len) {
      const std::uint64_t offset = expected.len - old_tail.size();
      auto saved = moved > 0
                       ? write_file_atomic(record_path,
                                           record_text({expected.device, expected.inode, offset, old_tail}))
                       : write_file_in_place(record_path,
                                             record_text({expected.device, expected.inode, offset, new_tail}));
      if (!saved) {
        forget_log(path);
        return err(std::move(saved.error().text));
      }
    }
    auto written = replace_file_tail(path, expected, old_tail, new_tail);
    if (written) {
      // Until the undo record is gone the log reads as before: only then
      // does the file hold the event.
      if (moved > 0) {
        if (auto removed = remove_file_and_sync(record_path); !removed) {
          forget_log(path);
          return err(std::move(removed.error().text));
        }
      }
      // The event is flushed: no append record may explain a cut of it now,
      // whether this append wrote the record or an earlier one left it.
      void_append_record(path);
      next->stamp = stamp_of(*written);
      next->exact = true;
      keep_log(path, std::move(next));
      return event;
    }
    // A file replaced or changed behind the kept log (nothing written) is
    // written whole below, as every other append is; any other failure is
    // the call's, and the record stays for the next read.
    const int code = written.error().code;
    if (code != ESTALE && code != ELOOP && code != ENOENT) {
      forget_log(path);
      return err(std::move(written.error().text));
    }
    forget_records(path);
  }

  if (auto written = write_file_atomic(path, log_text(next->version, next->entries)); !written) {
    forget_log(path);
    return err(std::move(written.error().text));
  }
  forget_records(path);
  if (auto metadata = file_metadata(path)) {
    next->stamp = stamp_of(*metadata);
    next->exact = true;
    keep_log(path, std::move(next));
  } else {
    forget_log(path);
  }
  return event;
}

void forget_telemetry_logs() {
  TelemetryLogCache& cache = telemetry_log_cache();
  std::map<std::string, std::shared_ptr<const CachedTelemetryLog>> released;
  std::lock_guard lock(cache.mutex);
  released.swap(cache.by_path);
}

Result<json::Value, std::string> to_json_value(const TelemetryEvent& event) {
  auto at = time_value(event.at_unix_ms, "at_unix_ms");
  if (!at) return at;
  auto latency = time_value(event.latency_ms, "latency_ms");
  if (!latency) return latency;
  json::Array scores;
  scores.reserve(event.result_scores.size());
  for (float score : event.result_scores) {
    scores.push_back(std::isfinite(score) ? json::Value(static_cast<double>(score)) : json::Value(nullptr));
  }
  json::Array reasons;
  reasons.reserve(event.result_reasons.size());
  for (const auto& list : event.result_reasons) reasons.push_back(strings_value(list));
  json::Object out;
  out.emplace("agent_id", json::optional_text(event.agent_id));
  out.emplace("at_unix_ms", std::move(at).value());
  out.emplace("feedback_event", json::optional_text(event.feedback_event));
  out.emplace("id", event.id);
  out.emplace("kind", event.kind);
  out.emplace("latency_ms", std::move(latency).value());
  out.emplace("limit", event.limit ? json::Value(*event.limit) : json::Value(nullptr));
  out.emplace("privacy_ceiling", json::optional_text(event.privacy_ceiling));
  out.emplace("query_hash", json::optional_text(event.query_hash));
  out.emplace("record_hash", json::optional_text(event.record_hash));
  out.emplace("result_count", event.result_count);
  out.emplace("result_reasons", std::move(reasons));
  out.emplace("result_record_hashes", strings_value(event.result_record_hashes));
  out.emplace("result_record_ids", strings_value(event.result_record_ids));
  out.emplace("result_scores", std::move(scores));
  out.emplace("room", json::optional_text(event.room));
  out.emplace("target_record_id", json::optional_text(event.target_record_id));
  out.emplace("tenant_id", json::optional_text(event.tenant_id));
  out.emplace("user_id", json::optional_text(event.user_id));
  out.emplace("wing", json::optional_text(event.wing));
  return json::Value(std::move(out));
}

}  // namespace qv
