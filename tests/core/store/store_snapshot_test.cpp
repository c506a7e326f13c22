/*
 * Exercises the snapshot layer of the memory store: JSON encoding and decoding of records and
 * tombstones, the binary copy records.bin with its digest file records.bin.sha256, and the load
 * that chooses between them. Each fixture test gets a fresh temporary directory, writes a sample
 * store with persist_sample, then alters one of the three files and calls load, which runs
 * load_store_snapshot with a stamp taken from records.json at that moment. The tests pin
 * records.json as the authority: whenever the binary copy is refused, the load reads the JSON and
 * writes the copy and its digest file anew.
 */
#include "core/store/store_snapshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Derives the id the same way the store does, from content, wing, room and the default tenant, so
// from_records accepts the record and ids match those add would assign.
MemoryRecord record(std::string content, std::string wing = "w", std::string room = "r") {
  MemoryRecord r;
  r.content = std::move(content);
  r.wing = std::move(wing);
  r.room = std::move(room);
  r.id = memory_record_id(r.content, r.wing, r.room, r.tenant_id);
  return r;
}

// The tombstone's id is its record's own id, the pairing validate_tombstones requires; braced
// initializers evaluate left to right, so the id is copied out before the record is moved in.
TombstoneRecord tombstone_of(MemoryRecord r, u128 at) {
  return TombstoneRecord{r.id, at, std::move(r)};
}

class StoreSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In memory when the system offers a tmpfs: some of these tests make
    // thousands of synced writes, and what they check does not depend on
    // the disk.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "qv-snapshot-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then names the directory it
    // created; a null return stops the test before root_ is set.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing if removal fails.
    fs::remove_all(root_, ec);
  }

  fs::path json_path() const { return root_ / "records.json"; }
  fs::path bin_path() const { return root_ / "records.bin"; }
  fs::path digest_path() const { return root_ / "records.bin.sha256"; }

  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  void write(const fs::path& path, const std::string& bytes) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // The stamp holds the current size and times of records.json; the binary copy carries one, and a
  // copy stamped for other values is refused, as the unusable-copy cases show.
  StoreOpenCacheKey stamp() const {
    auto key = StoreOpenCacheKey::from_path(root_, json_path());
    EXPECT_TRUE(key.ok());
    // On failure the EXPECT has already reported it; a default key lets the caller go on.
    return key.ok() ? *key : StoreOpenCacheKey{};
  }

  // Each load passes a stamp taken just before it, so the stamp matches records.json on disk
  // unless a test builds its own.
  Result<LoadedStore, DurableStoreError> load() const {
    return load_store_snapshot(root_, json_path(), stamp());
  }

  // A store of two records and one tombstone, persisted.
  void persist_sample() {
    auto store = MemoryStore::from_records({record("alpha"), record("beta")});
    ASSERT_TRUE(store.ok());
    store_ = std::move(*store);
    tombstones_.clear();
    TombstoneRecord gone = tombstone_of(record("gamma"), 1700000000000);
    tombstones_.emplace(gone.id, gone);
    // Afterwards root_ holds records.json, records.bin and records.bin.sha256, and store_ and
    // tombstones_ hold the state later loads are compared with.
    ASSERT_TRUE(persist_store_snapshot(root_, store_, tombstones_).ok());
  }

  fs::path root_;
  MemoryStore store_;
  TombstoneMap tombstones_;
};

TEST_F(StoreSnapshotTest, EmptyStoreIsWrittenWithEmptyLists) {
  // Pins the exact pretty layout: two-space indent, keys in the order version, records,
  // tombstones, and no trailing newline.
  EXPECT_EQ(encode_store_snapshot_json(MemoryStore{}, TombstoneMap{}),
            "{\n  \"version\": 1,\n  \"records\": [],\n  \"tombstones\": []\n}");
}

TEST_F(StoreSnapshotTest, RecordsAndTombstonesAreWrittenInIdOrder) {
  // Ids are derived hashes, so their order has no relation to the order the contents are given in.
  auto store = MemoryStore::from_records({record("b1"), record("a1"), record("c1")});
  ASSERT_TRUE(store.ok());
  TombstoneMap tombstones;
  for (const char* content : {"z1", "y1", "x1"}) {
    TombstoneRecord t = tombstone_of(record(content), 5);
    tombstones.emplace(t.id, t);
  }
  const std::string text = encode_store_snapshot_json(*store, tombstones);
  std::vector<std::string> ids;
  for (const MemoryRecord* r : store->list()) ids.push_back(r->id);
  for (const auto& [id, t] : tombstones) ids.push_back(id);
  ASSERT_EQ(ids.size(), 6u);
  std::size_t at = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A tombstone's id appears twice (its own and its record's): take the first.
    const std::size_t found = text.find("\"" + ids[i] + "\"", at);
    ASSERT_NE(found, std::string::npos) << ids[i];
    // Searching on from the last match means each id must appear after the one before it, so the
    // text follows list() order for records and map order for tombstones.
    at = found;
  }
  // These two checks show that order is ascending id order.
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[3], ids[4]);
  // Inside a tombstone the pretty form puts id first, then deleted_at_unix_ms, then the record,
  // unlike the compact to_json_value form, whose keys are in byte order.
  const std::string tombstone_start = "\"tombstones\": [\n    {\n      \"id\": \"" + ids[3] +
                                      "\",\n      \"deleted_at_unix_ms\": 5,\n      \"record\": {\n        \"id\"";
  EXPECT_NE(text.find(tombstone_start), std::string::npos) << text;
}

TEST_F(StoreSnapshotTest, ALargeTextPutTogetherInPartsEqualsTheRecordsWrittenOneByOne) {
  // Past a few MiB the text is filled by several threads, a part each.
  const std::string head = "{\n  \"version\": 1,\n  \"records\": [\n    ";
  const std::string tail = "\n  ],\n  \"tombstones\": []\n}";
  std::vector<MemoryRecord> records;
  for (int i = 0; i < 7; ++i) {
    // Seven records of about 1.5 MB each, over 10 MB in all, each with its own letter plus a quote
    // and a control byte to escape, so a part placed wrongly or escaped differently changes the
    // text.
    records.push_back(record(std::string(1500000 + 1000 * i, static_cast<char>('a' + i)) + " \"q\" \x01"));
  }
  auto store = MemoryStore::from_records(records);
  ASSERT_TRUE(store.ok());
  std::string expected = head;
  for (const MemoryRecord* r : store->list()) {
    auto alone = MemoryStore::from_records({*r});
    ASSERT_TRUE(alone.ok());
    const std::string text = encode_store_snapshot_json(*alone, TombstoneMap{});
    ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail));
    // No separator before the first record: at that point the text is still just the head.
    if (expected.size() > head.size()) expected += ",\n    ";
    // Stripping head and tail leaves that record's pretty form exactly as it sits inside the
    // records list.
    expected += text.substr(head.size(), text.size() - head.size() - tail.size());
  }
  expected += tail;
  // The whole store must encode to the joined one-by-one text, and persisting must write those
  // same bytes.
  EXPECT_EQ(encode_store_snapshot_json(*store, TombstoneMap{}), expected);
  ASSERT_TRUE(persist_store_snapshot(root_, *store, TombstoneMap{}).ok());
  EXPECT_EQ(read(json_path()), expected);
  auto snapshot = decode_store_snapshot_json(expected);
  ASSERT_TRUE(snapshot.ok());
  // Decoded records come back in id order, so the input is sorted the same way before comparing.
  std::sort(records.begin(), records.end(), [](const MemoryRecord& a, const MemoryRecord& b) { return a.id < b.id; });
  EXPECT_EQ(snapshot->records, records);
}

TEST_F(StoreSnapshotTest, ReadsEveryAcceptedFormAndRefusesTheRest) {
  const MemoryRecord a = record("alpha");
  const std::string a_json = [&] {
    std::string out;
    write_memory_record_pretty(out, a);
    return out;
  }();
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: reads with `records` records and `tombstones` tombstones
    std::size_t records = 0;
    std::size_t tombstones = 0;
  };
  // The positional form is an array of version, records and tombstones; the tombstone's time is
  // 2^128−1, the largest u128, and its unknown extra key is ignored; 4294967296 is one past the
  // u32 range; any version value within range decodes.
  const std::vector<Case> cases = {
      {"no tombstones key", R"({"version":1,"records":[)" + a_json + "]}", "", 1, 0},
      {"any version", R"({"records":[],"version":7,"tombstones":[]})", "", 0, 0},
      {"unknown keys", R"({"x":{"y":[1]},"version":1,"records":[]})", "", 0, 0},
      {"positional", "[1,[" + a_json + "],[]]", "", 1, 0},
      {"tombstone", R"({"version":1,"records":[],"tombstones":[{"record":)" + a_json +
                        R"(,"deleted_at_unix_ms":340282366920938463463374607431768211455,"extra":1,"id":")" +
                        a.id + "\"}]}",
       "", 0, 1},
      {"no version", R"({"records":[]})", "missing field `version`"},
      {"no records", R"({"version":1})", "missing field `records`"},
      {"records twice", R"({"version":1,"records":[],"records":[]})", "duplicate field `records`"},
      {"version too big", R"({"version":4294967296,"records":[]})", "invalid value"},
      {"tombstone without time", R"({"version":1,"records":[],"tombstones":[{"id":"x","record":)" + a_json + "}]}",
       "missing field `deleted_at_unix_ms`"},
      {"trailing text", R"({"version":1,"records":[]} x)", "trailing characters"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto snapshot = decode_store_snapshot_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(snapshot.ok()) << c.what << ": " << snapshot.error().to_string();
      EXPECT_EQ(snapshot->records.size(), c.records) << c.what;
      EXPECT_EQ(snapshot->tombstones.size(), c.tombstones) << c.what;
    } else {
      ASSERT_FALSE(snapshot.ok()) << c.what;
      // rfind at position 0 is a starts-with test, since the message goes on with a position.
      EXPECT_EQ(snapshot.error().to_string().rfind(c.error, 0), 0u)
          << c.what << ": " << snapshot.error().to_string();
      // Every decode error, missing and duplicate fields included, carries a line and column.
      EXPECT_TRUE(snapshot.error().has_position()) << c.what;
    }
  }
}

TEST_F(StoreSnapshotTest, BinaryCopyStartsWithVersionFourAndTheStamp) {
  persist_sample();
  const std::string bin = read(bin_path());
  const StoreOpenCacheKey key = stamp();
  std::string head;
  // Rebuilds the header the copy must start with, field by field: format version 4, the stamp, the
  // SHA-256 hex of records.json, then the record and tombstone counts of persist_sample, 2 and 1.
  BinaryWriter w(head);
  w.write_u32(4);
  w.write_u64(key.store_len);
  w.write_u128(key.modified_unix_ns);
  w.write_u128(key.changed_unix_ns);
  // The JSON's digest in the header ties the copy to the exact records.json text it was made from.
  w.write_text(sha256_hex(read(json_path())));
  w.write_u64(2);
  w.write_u64(1);
  ASSERT_GE(bin.size(), head.size());
  EXPECT_EQ(bin.substr(0, head.size()), head);
  // Pins the header length, so a change in any field's width shows here; the unusable-copy test
  // tampers with a count inside this header.
  EXPECT_EQ(head.size(), 132u);
  // The stamp's length is the byte size of records.json.
  EXPECT_EQ(key.store_len, read(json_path()).size());
}

TEST_F(StoreSnapshotTest, LoadsTheSameStateFromEitherFile) {
  persist_sample();
  // With the copy and a matching digest file in place, this load uses records.bin.
  auto from_bin = load();
  ASSERT_TRUE(from_bin.ok());
  // Without the copy the next load has to parse records.json.
  fs::remove(bin_path());
  auto from_json = load();
  ASSERT_TRUE(from_json.ok());
  for (const auto* loaded : {&*from_bin, &*from_json}) {
    EXPECT_EQ(loaded->memory_store->records(), store_.records());
    // The content index is compared too, so a load that restored records but not the index would
    // fail.
    EXPECT_EQ(loaded->memory_store->content_index(), store_.content_index());
    EXPECT_EQ(*loaded->tombstones, tombstones_);
  }
  // Loading from the JSON wrote a fresh binary copy.
  EXPECT_TRUE(fs::exists(bin_path()));
}

// A copy whose digest file names it is used without parsing records.json:
// it is the copy's content that comes back.
TEST_F(StoreSnapshotTest, BinaryCopyNamedByItsDigestFileIsUsedInsteadOfTheJson) {
  persist_sample();
  // Persist writes the digest file as the lowercase hex SHA-256 of records.bin's bytes, with
  // nothing after it.
  EXPECT_EQ(read(digest_path()), sha256_hex(read(bin_path())));
  MemoryStore altered = store_;
  // One helped feedback puts alpha's helped_count at 1, a value records.json does not hold, so the
  // result tells which file was read.
  ASSERT_TRUE(altered.record_feedback(record("alpha").id, MemoryFeedbackEvent::Helped, 42).ok());
  // The JSON digest argument is left empty here, and the load below still takes this copy, whose
  // bytes the digest file names.
  const std::string bytes = encode_binary_store_snapshot(stamp(), "", altered, tombstones_);
  write(bin_path(), bytes);
  write(digest_path(), sha256_hex(bytes));
  auto loaded = load();
  ASSERT_TRUE(loaded.ok());
  // helped_count 1 can only come from the altered copy.
  EXPECT_EQ(loaded->memory_store->get(record("alpha").id)->lifecycle.helped_count, 1u);
}

// records.json is the authority: a binary copy whose bytes are not the ones
// its digest file names is never used, whichever byte changed and however
// plausible the changed copy is, and the load writes the copy anew.
TEST_F(StoreSnapshotTest, EveryFlippedByteOfTheBinaryCopyIsCaughtAndTheCopyRebuilt) {
  persist_sample();
  const std::string good = read(bin_path());
  // One stamp serves the whole loop, as records.json is never rewritten; the check after the loop
  // confirms it.
  const StoreOpenCacheKey key = stamp();
  // The lowest bit: the change that most often still decodes (a counter, a
  // privacy class, a letter of a wing).
  for (std::size_t at = 0; at < good.size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string flipped = good;
    // Exactly one bit differs, so the flipped bytes no longer have the digest the file names.
    flipped[at] = static_cast<char>(static_cast<unsigned char>(flipped[at]) ^ 0x01);
    write(bin_path(), flipped);
    auto loaded = load_store_snapshot(root_, json_path(), key);
    // A refused copy never fails the load; the state comes from records.json.
    ASSERT_TRUE(loaded.ok()) << debug_form(loaded.error());
    ASSERT_EQ(loaded->memory_store->records(), store_.records());
    ASSERT_EQ(loaded->memory_store->content_index(), store_.content_index());
    ASSERT_EQ(*loaded->tombstones, tombstones_);
    // The rebuilt copy has the good copy's size and a digest file matching it.
    ASSERT_EQ(read(bin_path()).size(), good.size());
    ASSERT_EQ(read(digest_path()), sha256_hex(read(bin_path())));
  }
  // Rebuilding the copy on every pass left records.json untouched.
  EXPECT_EQ(stamp(), key);
  // The rebuilt copy is the one the next load uses.
  const auto inode = [&] {
    auto meta = file_metadata(bin_path());
    // A failed metadata read gives 0.
    return meta.ok() ? meta->inode : 0;
  };
  const auto before = inode();
  ASSERT_TRUE(load().ok());
  // An unchanged inode shows this load left records.bin as it was, taking the copy rebuilt on the
  // loop's last pass.
  EXPECT_EQ(inode(), before);
}

// A digest file that is missing (a home from before it existed), damaged or
// meant for other bytes leaves the copy unused; the load reads the JSON and
// writes the copy with its digest file again, records.bin byte for byte as
// before.
TEST_F(StoreSnapshotTest, MissingOrDamagedDigestFileSendsTheLoadToTheJson) {
  persist_sample();
  const std::string good = read(bin_path());
  const std::string digest = read(digest_path());
  std::string upper = digest;
  // The same digits in upper case: the digest file must match in case too.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string one_off = digest;
  // Sets the eleventh character to '0', or to '1' if it already was '0', so it always differs.
  one_off[10] = one_off[10] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::optional<std::string> digest_file;  // none: absent
  };
  // The last case is a well-formed digest, but of records.json rather than of the copy.
  const std::vector<Case> cases = {
      {"absent", std::nullopt},
      {"empty", ""},
      {"one digit changed", one_off},
      {"upper case", upper},
      {"with a line feed", digest + "\n"},
      {"cut short", digest.substr(0, 63)},
      {"digest of the JSON", sha256_hex(read(json_path()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first so the absent case keeps no digest file from the pass before.
    fs::remove(digest_path());
    if (c.digest_file) write(digest_path(), *c.digest_file);
    // The copy is altered too, so that using it would show.
    MemoryStore altered = store_;
    ASSERT_TRUE(altered.record_feedback(record("alpha").id, MemoryFeedbackEvent::Helped, 42).ok());
    // This copy carries the right stamp and JSON digest, so only the digest file decides whether
    // it is used.
    const std::string bytes = encode_binary_store_snapshot(stamp(), sha256_hex(read(json_path())), altered, tombstones_);
    write(bin_path(), bytes);
    auto loaded = load();
    ASSERT_TRUE(loaded.ok()) << debug_form(loaded.error());
    EXPECT_EQ(loaded->memory_store->records(), store_.records());
    EXPECT_EQ(*loaded->tombstones, tombstones_);
    // Rebuilt from the JSON: the good copy's size, with a digest file naming it again.
    EXPECT_EQ(read(bin_path()).size(), good.size());
    EXPECT_EQ(read(digest_path()), sha256_hex(read(bin_path())));
  }
}

// The digest file goes before records.json is replaced: a write cut short
// after that point never leaves the old copy vouched for.
TEST_F(StoreSnapshotTest, APersistCutShortLeavesNoCopyThatIsVouchedFor) {
  persist_sample();
  const std::string old_json = read(json_path());
  const std::string old_bin = read(bin_path());
  // records.json cannot be replaced: its temporary name is taken by a
  // directory that is not empty.
  fs::create_directories(root_ / "records.json.tmp" / "in the way");
  auto store = MemoryStore::from_records({record("alpha")});
  ASSERT_TRUE(store.ok());
  // Persist fails when records.json cannot be replaced.
  EXPECT_FALSE(persist_store_snapshot(root_, *store, TombstoneMap{}).ok());
  EXPECT_EQ(read(json_path()), old_json);
  EXPECT_EQ(read(bin_path()), old_bin);
  // The digest file is gone, so the old records.bin is no longer vouched for, though it still
  // matches the old JSON.
  EXPECT_FALSE(fs::exists(digest_path()));
  fs::remove_all(root_ / "records.json.tmp");

  // With the way cleared the load finds no digest file, reads records.json and writes a digest for
  // the copy again.
  auto loaded = load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->memory_store->records(), store_.records());
  EXPECT_EQ(read(digest_path()), sha256_hex(read(bin_path())));
}

TEST_F(StoreSnapshotTest, UnusableBinaryCopyFallsBackToTheJsonAndIsRewritten) {
  persist_sample();
  const std::string good = read(bin_path());
  const StoreOpenCacheKey key = stamp();
  auto with_store = [&](const StoreOpenCacheKey& k, const MemoryStore& s, const TombstoneMap& t) {
    // Builds a copy for a chosen stamp and state, for cases that decode but disagree with the
    // stamp or hold tombstones that fail validation.
    return encode_binary_store_snapshot(k, "", s, t);
  };
  StoreOpenCacheKey other_len = key;
  other_len.store_len += 1;
  StoreOpenCacheKey other_time = key;
  other_time.modified_unix_ns += 1;
  TombstoneMap bad_tombstones = tombstones_;
  // The tombstone's id no longer equals the key it is filed under.
  bad_tombstones.begin()->second.id = "mem_other";
  TombstoneMap blank_tombstone = tombstones_;
  // A blank room on the tombstoned record, which validate_tombstones refuses.
  blank_tombstone.begin()->second.record.room = " ";

  std::string version5 = good;
  // The version is the first byte of a little-endian u32, as the check below shows, so this makes
  // it 5.
  version5[0] = 5;
  std::string count_off = good;
  // 116 is the 132-byte header less its last 16 bytes, the two 8-byte counts, so this byte lies in
  // the record count.
  count_off[116] = static_cast<char>(count_off[116] + 1);  // record_count

  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"version 5", version5},
      {"truncated", good.substr(0, good.size() - 3)},
      {"empty", ""},
      {"garbage", "not a snapshot at all"},
      {"stamped for another length", with_store(other_len, store_, tombstones_)},
      {"stamped for another time", with_store(other_time, store_, tombstones_)},
      {"record count off", count_off},
      {"tombstone key differs from its id", with_store(key, store_, bad_tombstones)},
      {"tombstone record blank", with_store(key, store_, blank_tombstone)},
  };
  for (const Case& c : cases) {
    // The digest file names these bytes: the other checks refuse them.
    write(bin_path(), c.bytes);
    write(digest_path(), sha256_hex(c.bytes));
    auto loaded = load();
    // Every case still loads: the copy is refused and the state comes from records.json.
    ASSERT_TRUE(loaded.ok()) << c.what << ": " << debug_form(loaded.error());
    EXPECT_EQ(loaded->memory_store->records(), store_.records()) << c.what;
    EXPECT_EQ(*loaded->tombstones, tombstones_) << c.what;
    const std::string rewritten = read(bin_path());
    // The rewritten copy leads with version 4 as a little-endian u32.
    EXPECT_EQ(rewritten.substr(0, 4), std::string("\x04\x00\x00\x00", 4)) << c.what;
    EXPECT_EQ(rewritten.size(), good.size()) << c.what;
  }
}

TEST_F(StoreSnapshotTest, JsonFailuresAreReportedByKind) {
  struct Case {
    const char* what;
    std::string json;
    DurableStoreError::Kind kind;
    std::string debug_start;
  };
  // Parse failures are Decode errors carrying the decoder's message and position; a record that
  // parses but fails the store's checks is a Store error wrapping the StoreError.
  const std::vector<Case> cases = {
      {"empty file", "", DurableStoreError::Kind::Decode,
       "Decode(\"EOF while parsing a value at line 1 column 0\")"},
      {"no version", R"({"records":[]})", DurableStoreError::Kind::Decode,
       "Decode(\"missing field `version` at line 1 column "},
      {"blank content",
       R"({"version":1,"records":[{"id":"x","content":" ","wing":"w","room":"r","privacy_class":"public","metadata_json":""}]})",
       DurableStoreError::Kind::Store, "Store(EmptyContent)"},
  };
  for (const Case& c : cases) {
    write(json_path(), c.json);
    // Removing the copy makes the load parse the JSON just written.
    fs::remove(bin_path());
    auto loaded = load();
    ASSERT_FALSE(loaded.ok()) << c.what;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.what;
    // A starts-with check, as the debug form may go on with a column.
    EXPECT_EQ(debug_form(loaded.error()).rfind(c.debug_start, 0), 0u)
        << c.what << ": " << debug_form(loaded.error());
  }
}

TEST_F(StoreSnapshotTest, LaterOfTwoTombstonesWithOneIdIsKept) {
  std::string a_json;
  write_memory_record_pretty(a_json, record("alpha"));
  const std::string id = record("alpha").id;
  // Two tombstones with one id, times 1 and 2; the map keeps a single entry.
  write(json_path(), R"({"version":1,"records":[],"tombstones":[{"id":")" + id +
                         R"(","deleted_at_unix_ms":1,"record":)" + a_json + R"(},{"id":")" + id +
                         R"(","deleted_at_unix_ms":2,"record":)" + a_json + "}]}");
  auto loaded = load();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->tombstones->size(), 1u);
  // The entry kept is the second in the file, with time 2.
  EXPECT_EQ(loaded->tombstones->begin()->second.deleted_at_unix_ms, 2u);
}

TEST_F(StoreSnapshotTest, PersistedFilesArePrivate) {
  // Under 022 new files would be readable by group and others; the check below requires owner read
  // and write only.
  const mode_t old_mask = ::umask(022);
  persist_sample();
  ::umask(old_mask);
  for (const fs::path& path : {json_path(), bin_path(), digest_path()}) {
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << path;
  }
  // No temporary file or other name remains after a persist.
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_TRUE(entry.path() == json_path() || entry.path() == bin_path() || entry.path() == digest_path())
        << "left over: " << entry.path();
  }
}

TEST(ValidateTombstones, ChecksKeysIdsAndBlankFields) {
  // Files a tombstone under a key of the test's choosing, so a key differing from the id can be
  // built.
  auto map_of = [](TombstoneRecord t, std::string key) {
    TombstoneMap map;
    map.emplace(std::move(key), std::move(t));
    return map;
  };
  const TombstoneRecord good = tombstone_of(record("alpha"), 1);
  TombstoneRecord other_record_id = good;
  other_record_id.record.id = "mem_x";
  TombstoneRecord blank_wing = good;
  // U+3000, the ideographic space, counts as blank just as ASCII spaces do.
  blank_wing.record.wing = "\u3000";
  struct Case {
    const char* what;
    TombstoneMap map;
    bool valid;
  };
  // An empty map is valid; each failing case breaks one rule: the key must equal the tombstone's
  // id, the record's id must equal it too, and the wing must not be blank.
  const std::vector<Case> cases = {
      {"empty map", {}, true},
      {"consistent", map_of(good, good.id), true},
      {"key differs from id", map_of(good, "mem_x"), false},
      {"record id differs", map_of(other_record_id, good.id), false},
      {"blank wing", map_of(blank_wing, good.id), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_tombstones(c.map), c.valid) << c.what;
}

TEST(TombstoneRecordJson, KeysInByteOrder) {
  const TombstoneRecord t = tombstone_of(record("alpha"), 1700000000000);
  auto value = to_json_value(t);
  ASSERT_TRUE(value.ok());
  const std::string text = json::to_compact(*value);
  // Compact keys come in byte order: deleted_at_unix_ms, id, record.
  EXPECT_EQ(text.rfind("{\"deleted_at_unix_ms\":1700000000000,\"id\":\"" + t.id + "\",\"record\":{", 0), 0u)
      << text;
}

}  // namespace
}  // namespace qv
