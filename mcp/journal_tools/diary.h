#pragma once
// The diary: dated notes an agent keeps beside its drawers, in `diary.json`
// of the store directory. Writing touches neither the drawers nor the
// write-ahead log. The file: {"version": 1, "entries": [...]}, pretty, entry
// keys in declaration order, sorted by at_unix_ms then id (bytes) when
// saved; read back in file order.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"

namespace qv {

inline constexpr std::string_view kDiaryFileName = "diary.json";

// One entry. Field order is the file's key order.
struct DiaryEntry {
  std::string id;  // "diary_" + 16 hex digits
  std::string text;
  u128 at_unix_ms = 0;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::vector<std::string> tags;
};

// The entries of `store_dir`'s diary in file order; empty when the file does
// not exist. Errors: the file system's text, or the JSON reader's message
// (type errors name "struct DiarySnapshot" or "struct DiaryEntry").
Result<std::vector<DiaryEntry>, std::string> load_diary_entries(const std::filesystem::path& store_dir);

// "diary_" + 16 hex digits of SipHash-1-3 (zero key) over the note, the time
// (16 bytes LE) and the optional tenant, user and agent ids.
std::string diary_entry_id(const DiaryEntry& entry);

// quorvalent_diary_write: the note is the first string among `text`,
// `entry`, `content`; `at_unix_ms` (else now), the scope's ids and `tags`.
// Appends under the store lock and rewrites the file.
// Result: {count, entry, written}.
Result<json::Value, std::string> diary_write_payload(const std::filesystem::path& store_dir,
                                                     const json::Value& arguments);

// quorvalent_diary_read: entries from `since_unix_ms` on, newest first, at
// most `limit` (default 20), of every scope. Result: {count, entries}, with
// entries null when one of them has a time beyond 2^64 - 1.
Result<json::Value, std::string> diary_read_payload(const std::filesystem::path& store_dir,
                                                    const json::Value& arguments);

}  // namespace qv
