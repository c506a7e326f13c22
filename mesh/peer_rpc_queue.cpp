/*
 * Reads, writes, schedules and renders the peer RPC outbox and inbox files. Loading reads a whole
 * file with json::Reader against the record shapes, lets TimeFields hold each time to whole
 * milliseconds within 64 bits, and then sorts into file order. Saving checks those times again and
 * writes keys alphabetically with version 1. The schedule functions work from an entry's status,
 * attempt count and times, a mark being the in-flight error hash with a last-attempt time that
 * lapses after the dispatch lease. Public payloads and the summary render this state without the
 * stored arguments.
 */
#include "mesh/peer_rpc_queue.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "core/records/telemetry.h"

namespace qv::mesh {

namespace {

using json::Value;

// Position matters: read_entry's switch dispatches on each field's index in this array, so
// reordering or inserting a field needs the same change to its cases; "arguments", index 21, is
// the default case.
constexpr json::FieldSpec kEntryFields[] = {
    {"id", json::FieldRule::Required},
    {"direction", json::FieldRule::Required},
    {"peer_device_id", json::FieldRule::Required},
    {"peer_public_key_fingerprint", json::FieldRule::Required},
    {"envelope_kind", json::FieldRule::Required},
    {"envelope_hash", json::FieldRule::Required},
    {"ciphertext_hash", json::FieldRule::Required},
    {"route_path", json::FieldRule::Required},
    {"route_url", json::FieldRule::Required},
    {"argument_key", json::FieldRule::Required},
    {"local_tool", json::FieldRule::Required},
    {"cli_helper", json::FieldRule::Required},
    {"status", json::FieldRule::Required},
    {"queued_at_unix_ms", json::FieldRule::Required},
    {"expires_at_unix_ms", json::FieldRule::Required},
    {"attempt_count", json::FieldRule::Default},
    {"last_attempt_at_unix_ms", json::FieldRule::Optional},
    {"dispatched_at_unix_ms", json::FieldRule::Optional},
    {"last_http_status", json::FieldRule::Optional},
    {"last_error_hash", json::FieldRule::Optional},
    {"peer_response_hash", json::FieldRule::Optional},
    {"arguments", json::FieldRule::Required},
};
constexpr json::RecordShape kEntryShape{"MeshPeerRpcOutboxEntry", kEntryFields};

constexpr json::FieldSpec kOutboxFields[] = {
    {"version", json::FieldRule::Default},
    {"entries", json::FieldRule::Default},
};
constexpr json::RecordShape kOutboxShape{"MeshPeerRpcOutboxSnapshot", kOutboxFields};

// As with the entry shape, read_receipt's switch follows this order, and index 18,
// "returned_chars", is its default case.
constexpr json::FieldSpec kReceiptFields[] = {
    {"id", json::FieldRule::Required},
    {"direction", json::FieldRule::Required},
    {"peer_device_id", json::FieldRule::Required},
    {"peer_public_key_fingerprint", json::FieldRule::Required},
    {"envelope_kind", json::FieldRule::Required},
    {"envelope_hash", json::FieldRule::Required},
    {"ciphertext_hash", json::FieldRule::Required},
    {"plaintext_payload_hash", json::FieldRule::Required},
    {"request_id", json::FieldRule::Required},
    {"request_envelope_hash", json::FieldRule::Optional},
    {"response_id", json::FieldRule::Optional},
    {"response_envelope_hash", json::FieldRule::Optional},
    {"status", json::FieldRule::Required},
    {"received_at_unix_ms", json::FieldRule::Required},
    {"privacy_ceiling", json::FieldRule::Required},
    {"result_count", json::FieldRule::Optional},
    {"returned_result_count", json::FieldRule::Optional},
    {"used_chars", json::FieldRule::Optional},
    {"returned_chars", json::FieldRule::Optional},
};
constexpr json::RecordShape kReceiptShape{"MeshPeerRpcInboxReceipt", kReceiptFields};

constexpr json::FieldSpec kInboxFields[] = {
    {"version", json::FieldRule::Default},
    {"receipts", json::FieldRule::Default},
};
constexpr json::RecordShape kInboxShape{"MeshPeerRpcInboxSnapshot", kInboxFields};

// JSON null clears the value; anything else must read as a 16-bit unsigned number, and the field
// is set only when that read succeeds.
Status<json::Error> read_optional_u16(json::Reader& r, std::optional<std::uint16_t>& out) {
  auto null = r.read_null();
  if (!null) return err(std::move(null).error());
  if (*null) {
    out.reset();
    return Unit{};
  }
  std::uint16_t v = 0;
  auto st = r.read_u16(v);
  if (st) out = v;
  return st;
}

// The largest time a file may hold or a save may write; unix_ms_value clamps rendered times to it.
constexpr u128 kJsonTimeMax = UINT64_MAX;

// The time fields of a queue file: whole milliseconds. The text reader ends
// a number at its digits, so a fraction or an exponent would otherwise fail
// at the next character as a syntax error that names neither the field nor
// the rule.
class TimeFields {
 public:
  // Holds a view of the whole file text, which must outlive this object, so that whole() can look
  // past the point where the reader stopped.
  explicit TimeFields(std::string_view text) : text_(text) {}

  Status<json::Error> read(json::Reader& f, std::string_view key, u128& out) const {
    if (auto st = f.read_u128(out); !st) return st;
    if (auto st = whole(f, key); !st) return st;
    // The writer holds times to 64 bits, so a larger one in the file is the
    // reader's error, naming the field, and not a failure of every later save.
    if (out <= kJsonTimeMax) return Unit{};
    return err(f.error(json::invalid_value_text("integer `" + u128_to_string(out) + "`",
                                                std::string(key) + " of at most 18446744073709551615")));
  }

  // null clears the time; any other value goes through every check of read.
  Status<json::Error> read_optional(json::Reader& f, std::string_view key, std::optional<u128>& out) const {
    auto null = f.read_null();
    if (!null) return err(std::move(null).error());
    if (*null) {
      out.reset();
      return Unit{};
    }
    u128 v = 0;
    if (auto st = read(f, key, v); !st) return st;
    out = v;
    return Unit{};
  }

 private:
  // Just after a time's digits: a fraction or exponent there is this field's
  // error, naming the number as read whole.
  Status<json::Error> whole(json::Reader& f, std::string_view key) const {
    // Example: for "queued_at_unix_ms": 1700000000000.5 the reader stops at the '.', the scans
    // take "1700000000000.5" whole, and the error names that float and the field.
    const std::size_t end_of_digits = f.offset();
    if (end_of_digits >= text_.size()) return Unit{};
    const char next = text_[end_of_digits];
    if (next != '.' && next != 'e' && next != 'E') return Unit{};
    // The backward scan takes digits only, so a sign before them is not part of the reported
    // number.
    std::size_t start = end_of_digits;
    while (start > 0 && text_[start - 1] >= '0' && text_[start - 1] <= '9') --start;
    // The forward scan stops at the first character that is not a digit, '.', 'e', 'E', '+' or
    // '-'.
    std::size_t end = end_of_digits;
    while (end < text_.size() && std::string_view("0123456789.eE+-").find(text_[end]) != std::string_view::npos) ++end;
    auto number = json::parse(text_.substr(start, end - start));
    const std::optional<double> value = number ? number->as_f64() : std::nullopt;
    if (!value) return Unit{};  // not a number at all: the reader's own error follows
    return err(f.error(json::invalid_type_text(
        json::found_float_text(*value),
        "`" + std::string(key) + "` as whole milliseconds, an integer without fraction or exponent")));
  }

  std::string_view text_;
};

Status<json::Error> read_entry(json::Reader& r, const TimeFields& times, MeshPeerRpcOutboxEntry& out) {
  // Resetting first means a field the file omits keeps its default value rather than one left over
  // in out.
  out = MeshPeerRpcOutboxEntry{};
  return r.read_record(kEntryShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.id);
      case 1: return f.read_string(out.direction);
      case 2: return f.read_string(out.peer_device_id);
      case 3: return f.read_string(out.peer_public_key_fingerprint);
      case 4: return f.read_string(out.envelope_kind);
      case 5: return f.read_string(out.envelope_hash);
      case 6: return f.read_string(out.ciphertext_hash);
      case 7: return f.read_string(out.route_path);
      case 8: return f.read_string(out.route_url);
      case 9: return f.read_string(out.argument_key);
      case 10: return f.read_string(out.local_tool);
      case 11: return f.read_string(out.cli_helper);
      case 12: return f.read_string(out.status);
      // Times go through TimeFields so that a fraction, an exponent or a value beyond 64 bits is
      // reported under the field's name; attempt_count and the HTTP status use the reader's plain
      // integer reads.
      case 13: return times.read(f, "queued_at_unix_ms", out.queued_at_unix_ms);
      case 14: return times.read(f, "expires_at_unix_ms", out.expires_at_unix_ms);
      case 15: return f.read_u32(out.attempt_count);
      case 16: return times.read_optional(f, "last_attempt_at_unix_ms", out.last_attempt_at_unix_ms);
      case 17: return times.read_optional(f, "dispatched_at_unix_ms", out.dispatched_at_unix_ms);
      case 18: return read_optional_u16(f, out.last_http_status);
      case 19: return f.read_optional_string(out.last_error_hash);
      case 20: return f.read_optional_string(out.peer_response_hash);
      default: return f.read_value(out.arguments);
    }
  });
}

Status<json::Error> read_receipt(json::Reader& r, const TimeFields& times, MeshPeerRpcInboxReceipt& out) {
  out = MeshPeerRpcInboxReceipt{};
  return r.read_record(kReceiptShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.id);
      case 1: return f.read_string(out.direction);
      case 2: return f.read_string(out.peer_device_id);
      case 3: return f.read_string(out.peer_public_key_fingerprint);
      case 4: return f.read_string(out.envelope_kind);
      case 5: return f.read_string(out.envelope_hash);
      case 6: return f.read_string(out.ciphertext_hash);
      case 7: return f.read_string(out.plaintext_payload_hash);
      case 8: return f.read_string(out.request_id);
      case 9: return f.read_optional_string(out.request_envelope_hash);
      case 10: return f.read_optional_string(out.response_id);
      case 11: return f.read_optional_string(out.response_envelope_hash);
      case 12: return f.read_string(out.status);
      case 13: return times.read(f, "received_at_unix_ms", out.received_at_unix_ms);
      case 14: return f.read_string(out.privacy_ceiling);
      case 15: return f.read_optional_u64(out.result_count);
      case 16: return f.read_optional_u64(out.returned_result_count);
      case 17: return f.read_optional_u64(out.used_chars);
      default: return f.read_optional_u64(out.returned_chars);
    }
  });
}

// Reads both snapshot files: field 0 is the version, and any other field is the item list.
template <typename Snapshot, typename Item, typename ReadItem>
Status<json::Error> read_snapshot(json::Reader& r, const json::RecordShape& shape, Snapshot& out,
                                  std::vector<Item>& list, ReadItem read_item) {
  return r.read_record(shape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    if (field == 0) return f.read_u32(out.version);
    // The list is cleared before it is read, so it holds only the elements of this one key; an
    // element is appended only when it reads without error, and otherwise that error is returned.
    list.clear();
    return f.read_list([&](json::Reader& element) -> Status<json::Error> {
      Item item;
      auto st = read_item(element, item);
      if (st) list.push_back(std::move(item));
      return st;
    });
  });
}

// Missing file: nothing to read. Otherwise the whole text, or its error.
Result<std::optional<std::string>, std::string> read_queue_file(const std::filesystem::path& path) {
  // A missing file reads as no text, which the loaders turn into an empty snapshot; any other read
  // failure is an error.
  if (is_absent(path)) return std::optional<std::string>{};
  auto text = read_file(path);
  if (!text) return err(text.error().text);
  return std::optional<std::string>(std::move(*text));
}

// An absent optional time always fits.
bool fits(const std::optional<u128>& t) { return !t || *t <= kJsonTimeMax; }

Status<std::string> save_text(const std::filesystem::path& store_dir, const char* name, const std::string& text) {
  // The directories are created first so that the first save into a new store has somewhere to
  // write.
  if (auto made = create_private_directories(store_dir); !made) return err(made.error().text);
  if (auto written = write_file_atomic(store_dir / name, text); !written) return err(written.error().text);
  return Unit{};
}

// Byte-order key of the forbidden-field check: trimmed, ASCII lower-cased.
constexpr std::array<std::string_view, 24> kForbiddenFields = {
    "query",           "raw_query",          "plaintext_query",   "plaintext_request",   "request_payload",
    "content",         "memory_content",     "evidence",          "evidence_text",       "record",
    "records",         "result",             "results",           "raw_result",          "plaintext_result",
    "plaintext_response", "response_payload", "public_key",       "source_public_key",   "target_public_key",
    "identity_public_key", "private_key",    "ephemeral_private_key", "shared_secret",
};

// Example: " Query " and "QUERY" both normalise to "query" and match, while "query_id" does not,
// because the match is exact.
bool is_forbidden_key(std::string_view key) {
  const std::string normal = to_lower_ascii(trim_white_space(key));
  return std::find(kForbiddenFields.begin(), kForbiddenFields.end(), normal) != kForbiddenFields.end();
}

Value optional_u128_value(const std::optional<u128>& t) { return t ? unix_ms_value(*t) : Value(nullptr); }

}  // namespace

// Order: peer device id by bytes, then queue time, then id; stable_sort keeps entries that compare
// equal in their given order.
void sort_outbox_file_order(std::vector<MeshPeerRpcOutboxEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const MeshPeerRpcOutboxEntry& a, const MeshPeerRpcOutboxEntry& b) {
    if (const int c = a.peer_device_id.compare(b.peer_device_id); c != 0) return c < 0;
    if (a.queued_at_unix_ms != b.queued_at_unix_ms) return a.queued_at_unix_ms < b.queued_at_unix_ms;
    return a.id.compare(b.id) < 0;
  });
}

// The same order as the outbox, with receive time in place of queue time.
void sort_inbox_file_order(std::vector<MeshPeerRpcInboxReceipt>& receipts) {
  std::stable_sort(receipts.begin(), receipts.end(), [](const MeshPeerRpcInboxReceipt& a, const MeshPeerRpcInboxReceipt& b) {
    if (const int c = a.peer_device_id.compare(b.peer_device_id); c != 0) return c < 0;
    if (a.received_at_unix_ms != b.received_at_unix_ms) return a.received_at_unix_ms < b.received_at_unix_ms;
    return a.id.compare(b.id) < 0;
  });
}

Result<MeshPeerRpcOutboxSnapshot, std::string> load_mesh_peer_rpc_outbox(const std::filesystem::path& store_dir) {
  auto text = read_queue_file(store_dir / kOutboxFileName);
  if (!text) return err(std::move(text).error());
  MeshPeerRpcOutboxSnapshot snapshot;
  if (!*text) return snapshot;
  json::Reader reader(**text);
  const TimeFields times(**text);
  auto st = read_snapshot(reader, kOutboxShape, snapshot, snapshot.entries,
                          [&](json::Reader& r, MeshPeerRpcOutboxEntry& e) { return read_entry(r, times, e); });
  // finish runs only after a successful read, and its failure is reported in the same way.
  if (st) st = reader.finish();
  if (!st) return err(st.error().to_string());
  // Entries are sorted after loading so that callers see file order even when the file's entries
  // stand in another order.
  sort_outbox_file_order(snapshot.entries);
  return snapshot;
}

Result<MeshPeerRpcInboxSnapshot, std::string> load_mesh_peer_rpc_inbox(const std::filesystem::path& store_dir) {
  auto text = read_queue_file(store_dir / kInboxFileName);
  if (!text) return err(std::move(text).error());
  MeshPeerRpcInboxSnapshot snapshot;
  if (!*text) return snapshot;
  json::Reader reader(**text);
  const TimeFields times(**text);
  auto st = read_snapshot(reader, kInboxShape, snapshot, snapshot.receipts,
                          [&](json::Reader& r, MeshPeerRpcInboxReceipt& e) { return read_receipt(r, times, e); });
  if (st) st = reader.finish();
  if (!st) return err(st.error().to_string());
  sort_inbox_file_order(snapshot.receipts);
  return snapshot;
}

Result<std::string, std::string> mesh_peer_rpc_outbox_file_text(const MeshPeerRpcOutboxSnapshot& snapshot) {
  // File order over references: the entries (and their payloads) are not copied.
  std::vector<const MeshPeerRpcOutboxEntry*> order;
  order.reserve(snapshot.entries.size());
  for (const MeshPeerRpcOutboxEntry& e : snapshot.entries) order.push_back(&e);
  // The same three-key order as sort_outbox_file_order, applied here to pointers.
  std::stable_sort(order.begin(), order.end(), [](const MeshPeerRpcOutboxEntry* a, const MeshPeerRpcOutboxEntry* b) {
    if (const int c = a->peer_device_id.compare(b->peer_device_id); c != 0) return c < 0;
    if (a->queued_at_unix_ms != b->queued_at_unix_ms) return a->queued_at_unix_ms < b->queued_at_unix_ms;
    return a->id.compare(b->id) < 0;
  });
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("entries").begin_array();
  for (const MeshPeerRpcOutboxEntry* entry : order) {
    const MeshPeerRpcOutboxEntry& e = *entry;
    // Each entry's times are checked before that entry is written; one time out of range fails the
    // whole text, so no partial file is produced.
    if (!fits(e.queued_at_unix_ms) || !fits(e.expires_at_unix_ms) || !fits(e.last_attempt_at_unix_ms) ||
        !fits(e.dispatched_at_unix_ms)) {
      return err("outbox entry " + e.id + " holds a time beyond 18446744073709551615 ms and cannot be saved");
    }
    w.begin_object();
    // Keys are written in alphabetical order, independent of their order in kEntryFields.
    w.key("argument_key").write_string(e.argument_key);
    w.key("arguments").write_value(e.arguments);
    w.key("attempt_count").write_u64(e.attempt_count);
    w.key("ciphertext_hash").write_string(e.ciphertext_hash);
    w.key("cli_helper").write_string(e.cli_helper);
    w.key("direction").write_string(e.direction);
    w.key("dispatched_at_unix_ms").write_optional_u128(e.dispatched_at_unix_ms);
    w.key("envelope_hash").write_string(e.envelope_hash);
    w.key("envelope_kind").write_string(e.envelope_kind);
    w.key("expires_at_unix_ms").write_u128(e.expires_at_unix_ms);
    w.key("id").write_string(e.id);
    w.key("last_attempt_at_unix_ms").write_optional_u128(e.last_attempt_at_unix_ms);
    w.key("last_error_hash").write_optional_string(e.last_error_hash);
    w.key("last_http_status");
    if (e.last_http_status) {
      w.write_u64(*e.last_http_status);
    } else {
      w.write_null();
    }
    w.key("local_tool").write_string(e.local_tool);
    w.key("peer_device_id").write_string(e.peer_device_id);
    w.key("peer_public_key_fingerprint").write_string(e.peer_public_key_fingerprint);
    w.key("peer_response_hash").write_optional_string(e.peer_response_hash);
    w.key("queued_at_unix_ms").write_u128(e.queued_at_unix_ms);
    w.key("route_path").write_string(e.route_path);
    w.key("route_url").write_string(e.route_url);
    w.key("status").write_string(e.status);
    w.end_object();
  }
  w.end_array();
  // The version written is always 1, whatever snapshot.version holds.
  w.key("version").write_u64(1);
  w.end_object();
  return w.take();
}

// Taking the snapshot by value lets it be sorted without touching the caller's list.
Result<std::string, std::string> mesh_peer_rpc_inbox_file_text(MeshPeerRpcInboxSnapshot snapshot) {
  sort_inbox_file_order(snapshot.receipts);
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("receipts").begin_array();
  for (const MeshPeerRpcInboxReceipt& r : snapshot.receipts) {
    if (!fits(r.received_at_unix_ms)) {
      return err("inbox receipt " + r.id + " holds a time beyond 18446744073709551615 ms and cannot be saved");
    }
    w.begin_object();
    w.key("ciphertext_hash").write_string(r.ciphertext_hash);
    w.key("direction").write_string(r.direction);
    w.key("envelope_hash").write_string(r.envelope_hash);
    w.key("envelope_kind").write_string(r.envelope_kind);
    w.key("id").write_string(r.id);
    w.key("peer_device_id").write_string(r.peer_device_id);
    w.key("peer_public_key_fingerprint").write_string(r.peer_public_key_fingerprint);
    w.key("plaintext_payload_hash").write_string(r.plaintext_payload_hash);
    w.key("privacy_ceiling").write_string(r.privacy_ceiling);
    w.key("received_at_unix_ms").write_u128(r.received_at_unix_ms);
    w.key("request_envelope_hash").write_optional_string(r.request_envelope_hash);
    w.key("request_id").write_string(r.request_id);
    w.key("response_envelope_hash").write_optional_string(r.response_envelope_hash);
    w.key("response_id").write_optional_string(r.response_id);
    w.key("result_count").write_optional_u64(r.result_count);
    w.key("returned_chars").write_optional_u64(r.returned_chars);
    w.key("returned_result_count").write_optional_u64(r.returned_result_count);
    w.key("status").write_string(r.status);
    w.key("used_chars").write_optional_u64(r.used_chars);
    w.end_object();
  }
  w.end_array();
  w.key("version").write_u64(1);
  w.end_object();
  return w.take();
}

Status<std::string> save_mesh_peer_rpc_outbox(const std::filesystem::path& store_dir,
                                              MeshPeerRpcOutboxSnapshot snapshot) {
  sort_outbox_file_order(snapshot.entries);
  return write_mesh_peer_rpc_outbox(store_dir, snapshot);
}

Status<std::string> write_mesh_peer_rpc_outbox(const std::filesystem::path& store_dir,
                                               const MeshPeerRpcOutboxSnapshot& snapshot) {
  auto text = mesh_peer_rpc_outbox_file_text(snapshot);
  if (!text) return err(std::move(text).error());
  return save_text(store_dir, kOutboxFileName, *text);
}

Status<std::string> save_mesh_peer_rpc_inbox(const std::filesystem::path& store_dir,
                                             MeshPeerRpcInboxSnapshot snapshot) {
  // The version is set to 1 here, and mesh_peer_rpc_inbox_file_text also writes 1 whatever the
  // snapshot holds.
  snapshot.version = 1;
  auto text = mesh_peer_rpc_inbox_file_text(std::move(snapshot));
  if (!text) return err(std::move(text).error());
  return save_text(store_dir, kInboxFileName, *text);
}

// Live means queued and strictly before expiry: an entry expiring at 1000 is live at 999 but not
// at 1000.
bool outbox_live_queued(const MeshPeerRpcOutboxEntry& e, u128 now) {
  return e.status == kStatusQueued && now < e.expires_at_unix_ms;
}

// Expiry ignores status, so a dispatched or blocked entry past its expiry still counts as expired.
bool outbox_expired(const MeshPeerRpcOutboxEntry& e, u128 now) { return e.expires_at_unix_ms <= now; }

bool outbox_pending(const MeshPeerRpcOutboxEntry& e) { return e.status == kStatusQueued && e.attempt_count == 0; }

// Example: attempts 1, 2 and 3 wait kRetryBaseDelayMs times 1, 2 and 4; from attempt 6 on, the
// shift stays at 5, a factor of 32, and the result never exceeds kRetryMaxDelayMs.
u128 outbox_retry_delay_ms(std::uint32_t attempt_count) {
  if (attempt_count == 0) return 0;
  const u128 shift = std::min<std::uint32_t>(attempt_count - 1, 5);
  return std::min<u128>(kRetryBaseDelayMs << static_cast<unsigned>(shift), kRetryMaxDelayMs);
}

namespace {

// Marked means queued, with a last-attempt time and the in-flight hash as the last error, as
// mark_outbox_in_flight leaves it.
bool outbox_marked(const MeshPeerRpcOutboxEntry& e) {
  return e.status == kStatusQueued && e.last_attempt_at_unix_ms && e.last_error_hash == outbox_in_flight_error_hash();
}

}  // namespace

u128 outbox_next_attempt_at(const MeshPeerRpcOutboxEntry& e, u128 now) {
  // An entry never attempted is due from its queue time.
  if (e.attempt_count == 0) return e.queued_at_unix_ms;
  // A mark stamped more than a lease after now, as after the clock moved back, would otherwise
  // hold the entry for that long; the entry becomes due at once instead.
  if (outbox_mark_set_back(e, now)) return now;
  const u128 base = e.last_attempt_at_unix_ms.value_or(e.queued_at_unix_ms);
  // Example: a second attempt made at 10000 gives 10000 plus twice kRetryBaseDelayMs, capped by
  // kRetryMaxDelayMs.
  const u128 next = saturating_add(base, outbox_retry_delay_ms(e.attempt_count));
  // A marked entry is not due before its mark lapses, so that a worker loop
  // waits for the pass that has it instead of waking again and again.
  if (outbox_marked(e)) return std::max(next, saturating_add(*e.last_attempt_at_unix_ms, kOutboxDispatchLeaseMs));
  return next;
}

bool outbox_due(const MeshPeerRpcOutboxEntry& e, u128 now) { return now >= outbox_next_attempt_at(e, now); }

// The latest milestone the entry holds: dispatch, otherwise the last attempt, otherwise queueing.
u128 outbox_event_time(const MeshPeerRpcOutboxEntry& e) {
  if (e.dispatched_at_unix_ms) return *e.dispatched_at_unix_ms;
  if (e.last_attempt_at_unix_ms) return *e.last_attempt_at_unix_ms;
  return e.queued_at_unix_ms;
}

const std::string& outbox_in_flight_error_hash() {
  // A function-local static is initialised once, even with concurrent callers, so every comparison
  // uses the same text.
  static const std::string hash = telemetry_hash("dispatch_in_flight");
  return hash;
}

// A mark counts only within the lease: an entry marked at 1000 is in flight until, but not at,
// 1000 plus kOutboxDispatchLeaseMs.
bool outbox_in_flight(const MeshPeerRpcOutboxEntry& e, u128 now) {
  return outbox_marked(e) && now < saturating_add(*e.last_attempt_at_unix_ms, kOutboxDispatchLeaseMs);
}

bool outbox_mark_set_back(const MeshPeerRpcOutboxEntry& e, u128 now) {
  return outbox_marked(e) && *e.last_attempt_at_unix_ms > saturating_add(now, kOutboxDispatchLeaseMs);
}

// Returns whether any entry changed, so the caller knows whether there is anything to save;
// restamping to now makes each such mark lapse one lease after the present.
bool restamp_outbox_marks_set_back(std::vector<MeshPeerRpcOutboxEntry>& entries, u128 now) {
  bool any = false;
  for (MeshPeerRpcOutboxEntry& e : entries) {
    if (!outbox_mark_set_back(e, now)) continue;
    e.last_attempt_at_unix_ms = now;
    any = true;
  }
  return any;
}

// An in-flight entry counts as held even past its expiry, because outbox_in_flight does not look
// at expires_at_unix_ms.
bool outbox_held(const MeshPeerRpcOutboxEntry& e, u128 now) {
  return outbox_live_queued(e, now) || outbox_in_flight(e, now);
}

void mark_outbox_in_flight(MeshPeerRpcOutboxEntry& e, u128 now) {
  // The count stops at UINT32_MAX instead of wrapping to 0, which would make the entry look never
  // attempted.
  if (e.attempt_count != UINT32_MAX) ++e.attempt_count;
  e.last_attempt_at_unix_ms = now;
  e.last_error_hash = outbox_in_flight_error_hash();
}

// Times beyond 64 bits render as UINT64_MAX so the JSON number fits; the file writers refuse such
// times instead.
Value unix_ms_value(u128 t) { return Value(t > kJsonTimeMax ? UINT64_MAX : static_cast<std::uint64_t>(t)); }

namespace {

// An entry that is not queued has no wait (null); a due entry shows 0 rather than a negative
// number.
Value retry_wait_value(const MeshPeerRpcOutboxEntry& e, u128 now) {
  if (e.status != kStatusQueued) return nullptr;
  const u128 next = outbox_next_attempt_at(e, now);
  return unix_ms_value(next > now ? next - now : 0);
}

Value http_status_value(const std::optional<std::uint16_t>& s) { return s ? Value(*s) : Value(nullptr); }

// The checks run in priority order: a blocked or dispatched entry keeps its state even after
// expiry, and expiry outranks the attempt count, so an expired entry never attempted reads
// "expired_before_delivery". Anything else that is not due, including a status outside these
// three, ends as "retry_waiting".
const char* delivery_state(const MeshPeerRpcOutboxEntry& e, u128 now) {
  if (e.status == kStatusBlocked) return "blocked_by_local_policy";
  if (e.status == kStatusDispatched) return "delivered_to_peer_route";
  if (outbox_expired(e, now)) return "expired_before_delivery";
  if (e.attempt_count == 0) return "queued_not_attempted";
  if (e.status == kStatusQueued && outbox_due(e, now)) return "retry_ready";
  return "retry_waiting";
}

}  // namespace

Value mesh_peer_rpc_outbox_entry_public_payload(const MeshPeerRpcOutboxEntry& e, u128 now) {
  // dispatch_ready needs an entry both live and due, and retryable needs it live only, so an entry
  // waiting out its backoff is retryable but not ready.
  const bool live = outbox_live_queued(e, now);
  return json::Object{
      {"id", e.id},
      {"direction", e.direction},
      {"peer_device_id", e.peer_device_id},
      {"peer_public_key_fingerprint", e.peer_public_key_fingerprint},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"envelope_kind", e.envelope_kind},
      {"envelope_hash", e.envelope_hash},
      {"ciphertext_hash", e.ciphertext_hash},
      {"route_path", e.route_path},
      {"route_url", e.route_url},
      {"argument_key", e.argument_key},
      {"local_tool", e.local_tool},
      {"cli_helper", e.cli_helper},
      {"status", e.status},
      {"queued_at_unix_ms", unix_ms_value(e.queued_at_unix_ms)},
      {"expires_at_unix_ms", unix_ms_value(e.expires_at_unix_ms)},
      {"attempt_count", e.attempt_count},
      {"last_attempt_at_unix_ms", optional_u128_value(e.last_attempt_at_unix_ms)},
      {"dispatched_at_unix_ms", optional_u128_value(e.dispatched_at_unix_ms)},
      {"last_http_status", http_status_value(e.last_http_status)},
      {"last_error_hash", json::optional_text(e.last_error_hash)},
      {"peer_response_hash", json::optional_text(e.peer_response_hash)},
      {"dispatch_ready", live && outbox_due(e, now)},
      {"retryable", live},
      {"next_dispatch_after_unix_ms",
       e.status == kStatusQueued ? unix_ms_value(outbox_next_attempt_at(e, now)) : Value(nullptr)},
      {"retry_delay_ms", unix_ms_value(outbox_retry_delay_ms(e.attempt_count))},
      {"retry_wait_ms", retry_wait_value(e, now)},
      {"retry_backoff_respected_by_default", true},
      {"expired", outbox_expired(e, now)},
      {"payload_returned", false},
      {"raw_public_key_returned", false},
      {"private_key_material_returned", false},
      {"memory_content_returned", false},
  };
}

// Example: id "e1", direction "request", peer "p", status "queued", 2 attempts, last attempt at
// 5000 and nothing else set give "e1:request:p:queued:2:5000:None:None:None". Hash values are
// placed between quotes without escaping.
std::string mesh_peer_rpc_outbox_receipt_text(const MeshPeerRpcOutboxEntry& e) {
  std::string text = e.id + ":" + e.direction + ":" + e.peer_device_id + ":" + e.status + ":" +
                     std::to_string(e.attempt_count) + ":" + u128_to_string(outbox_event_time(e)) + ":";
  text += e.last_http_status ? "Some(" + std::to_string(*e.last_http_status) + ")" : std::string("None");
  text += ":";
  text += e.last_error_hash ? "Some(\"" + *e.last_error_hash + "\")" : std::string("None");
  text += ":";
  text += e.peer_response_hash ? "Some(\"" + *e.peer_response_hash + "\")" : std::string("None");
  return text;
}

Value mesh_peer_rpc_outbox_receipt_public_payload(const MeshPeerRpcOutboxEntry& e, u128 now) {
  // The hash covers status, attempt count and event time, so the receipt id changes with each
  // attempt or dispatch; the id is the first 16 characters of that hash.
  const std::string hash = telemetry_hash(mesh_peer_rpc_outbox_receipt_text(e));
  return json::Object{
      {"receipt_id", "mesh_rpc_receipt_" + hash.substr(0, 16)},
      {"receipt_hash", hash},
      {"entry_id", e.id},
      {"event_unix_ms", unix_ms_value(outbox_event_time(e))},
      {"direction", e.direction},
      {"peer_device_id", e.peer_device_id},
      {"peer_public_key_fingerprint", e.peer_public_key_fingerprint},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"envelope_kind", e.envelope_kind},
      {"envelope_hash", e.envelope_hash},
      {"ciphertext_hash", e.ciphertext_hash},
      {"status", e.status},
      {"delivery_state", delivery_state(e, now)},
      {"attempt_count", e.attempt_count},
      {"queued_at_unix_ms", unix_ms_value(e.queued_at_unix_ms)},
      {"expires_at_unix_ms", unix_ms_value(e.expires_at_unix_ms)},
      {"last_attempt_at_unix_ms", optional_u128_value(e.last_attempt_at_unix_ms)},
      {"dispatched_at_unix_ms", optional_u128_value(e.dispatched_at_unix_ms)},
      {"last_http_status", http_status_value(e.last_http_status)},
      {"last_error_hash", json::optional_text(e.last_error_hash)},
      {"peer_response_hash", json::optional_text(e.peer_response_hash)},
      {"dispatch_ready", outbox_live_queued(e, now) && outbox_due(e, now)},
      {"retry_wait_ms", retry_wait_value(e, now)},
      {"encrypted_response_observed", e.direction == "request" && e.peer_response_hash.has_value()},
      {"payload_returned", false},
      {"plaintext_query_returned", false},
      {"plaintext_result_returned", false},
      {"remote_result_imported", false},
      {"copies_remote_memory_into_local_store", false},
      {"raw_public_key_returned", false},
      {"private_key_material_returned", false},
      {"shared_secret_returned", false},
      {"memory_content_returned", false},
  };
}

// The search is depth-first, taking keys in byte order at each level: {"meta": {"Query": 1}}
// returns "Query" as written, not in its normalised form. Only object keys are checked; string
// values never match.
std::optional<std::string> mesh_peer_rpc_outbox_forbidden_payload_field(const Value& value) {
  if (const json::Object* object = value.as_object()) {
    for (const auto& [key, member] : *object) {  // the map holds keys in byte order
      if (is_forbidden_key(key)) return key;
      if (auto found = mesh_peer_rpc_outbox_forbidden_payload_field(member)) return found;
    }
  } else if (const json::Array* array = value.as_array()) {
    for (const Value& element : *array) {
      if (auto found = mesh_peer_rpc_outbox_forbidden_payload_field(element)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace qv::mesh

namespace qv::mesh {

// An entry can fall into several counts: expired is counted for every status, blocked and
// dispatched by status alone, and ready plus waiting always equals queued.
json::Value mesh_peer_rpc_outbox_summary(const std::vector<MeshPeerRpcOutboxEntry>& entries, u128 now) {
  std::uint64_t queued = 0, ready = 0, waiting = 0, expired = 0, blocked = 0, dispatched = 0;
  std::optional<u128> earliest;
  for (const MeshPeerRpcOutboxEntry& e : entries) {
    if (outbox_live_queued(e, now)) {
      ++queued;
      ++(outbox_due(e, now) ? ready : waiting);
      const u128 next = outbox_next_attempt_at(e, now);
      // The earliest next attempt is taken over live queued entries only, and is null when there
      // are none.
      if (!earliest || next < *earliest) earliest = next;
    }
    if (outbox_expired(e, now)) ++expired;
    if (e.status == kStatusBlocked) ++blocked;
    if (e.status == kStatusDispatched) ++dispatched;
  }
  return json::Object{
      {"file", kOutboxFileName},
      {"entry_count", entries.size()},
      {"queued_count", queued},
      {"retryable_count", queued},
      {"ready_count", ready},
      {"waiting_retry_count", waiting},
      {"expired_count", expired},
      {"dispatched_count", dispatched},
      {"blocked_count", blocked},
      {"next_dispatch_after_unix_ms", earliest ? unix_ms_value(*earliest) : json::Value(nullptr)},
      {"payloads_returned", false},
      {"transport_worker_implemented", true},
      {"network_io_performed", false},
      {"retry_policy",
       json::Object{{"base_delay_ms", 5000}, {"max_delay_ms", 60000}, {"manual_override_field", "ignore_retry_backoff"}}},
  };
}

}  // namespace qv::mesh
