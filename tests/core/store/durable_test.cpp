/*
 * Exercises LocalMemoryStore in a real temporary directory. records.json holds records and
 * tombstones, and records.bin, checked by records.bin.sha256, is a binary copy read when valid.
 * audit.wal.jsonl is the event log, and search-indexes holds saved search engines. A process-wide
 * open cache shares one in-memory store among handles while the files are unchanged, and
 * reset_process_caches empties it and the search caches so a test can act as a new process. Tests
 * cover opening, write order under crashes, mutations and refusals, scopes, log verification,
 * error forms and reuse of search indexes.
 */
#include "core/store/durable.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json_reader.h"
#include "core/store/search.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Id the store gives drawer("abc") in wing w, room r. Re-adding abc with other metadata yields it
// again, while wing w2 yields a new id.
constexpr std::string_view kAbcId = "mem_73e71122e90a3f12";

// Defaults the wing and room that kAbcId depends on; optional fields stay unset.
NewMemoryRecord drawer(std::string content, std::string wing = "w", std::string room = "r",
                       std::string metadata = "") {
  NewMemoryRecord r;
  r.content = std::move(content);
  r.wing = std::move(wing);
  r.room = std::move(room);
  r.metadata_json = std::move(metadata);
  return r;
}

class DurableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts as a fresh process would.
    reset_process_caches();
    // mkdtemp replaces the six Xs and creates the directory, and the test fails if it cannot.
    std::string pattern = (fs::temp_directory_path() / "qv-durable-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // canonical resolves any link in the temp path, so root() comparisons against root_ match. The
    // store directory itself is left for open to create.
    dir_ = fs::canonical(pattern);
    root_ = dir_ / "store";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    // Resetting after removal keeps cached stores of this deleted directory out of the next test.
    reset_process_caches();
  }

  LocalMemoryStore open() const {
    auto store = LocalMemoryStore::open(root_);
    EXPECT_TRUE(store.ok()) << debug_form(store.error());
    // ASSERT cannot be used in a function that returns a value, so a failed open is reported and
    // then aborts instead of returning no store.
    if (!store.ok()) std::abort();
    return std::move(*store);
  }

  // What a new process finds in the directory.
  LocalMemoryStore reopen_as_new_process() const {
    reset_process_caches();
    return open();
  }

  MemoryRecord add(LocalMemoryStore& store, NewMemoryRecord record) {
    auto added = store.add(std::move(record));
    EXPECT_TRUE(added.ok()) << debug_form(added.error());
    // On failure the error is reported and an empty record returned, so the test still reaches its
    // later checks.
    return added.ok() ? *added : MemoryRecord{};
  }

  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  void write(const fs::path& path, const std::string& bytes) const {
    // The temporary stream truncates, writes and closes within this statement, so the bytes are on
    // disk before the next line.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::stringstream in(read(root_ / "audit.wal.jsonl"));
    // One log event per line.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Everything in the directory, by relative path, with its content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    // A missing root gives an empty map; comparing two maps shows any file added, removed or
    // changed.
    if (!fs::exists(root_)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file()) out[fs::relative(entry.path(), root_).string()] = read(entry.path());
    }
    return out;
  }

  fs::path dir_;
  fs::path root_;
};

// ---------------------------------------------------------------------------
// Opening.

TEST_F(DurableTest, OpeningANewDirectoryCreatesItPrivateAndWritesNothing) {
  // Under umask 022, group and others would keep read and execute bits; the open must still give
  // the owner only. The mask is restored at once.
  const mode_t old_mask = ::umask(022);
  LocalMemoryStore store = open();
  ::umask(old_mask);
  EXPECT_EQ(store.root(), root_);
  EXPECT_TRUE(store.list().empty());
  EXPECT_TRUE(store.list_tombstones().empty());
  // No records.json exists yet, so there is no file to key the open cache on.
  EXPECT_FALSE(store.open_cache_key().has_value());
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms::owner_all);
  // Opening creates the directory but writes no file until the first change.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(DurableTest, AddedDrawerIsFoundByAFreshHandleAndAFreshProcess) {
  LocalMemoryStore store = open();
  const MemoryRecord added = add(store, drawer("abc"));
  EXPECT_EQ(added.id, kAbcId);

  // A handle in the same process may come from the open cache; the new-process handle must read
  // the files.
  const LocalMemoryStore same_process = open();
  ASSERT_NE(same_process.get(kAbcId), nullptr);
  EXPECT_EQ(*same_process.get(kAbcId), added);

  const LocalMemoryStore new_process = reopen_as_new_process();
  ASSERT_NE(new_process.get(kAbcId), nullptr);
  EXPECT_EQ(*new_process.get(kAbcId), added);
}

TEST_F(DurableTest, FilesOfAnAddHaveTheirFixedLayout) {
  LocalMemoryStore store = open();
  add(store, drawer("abc"));

  const std::string json = read(root_ / "records.json");
  // Checks the pretty-printed prefix up to the first id, then that the record keys appear in this
  // order.
  EXPECT_EQ(json.rfind("{\n  \"version\": 1,\n  \"records\": [\n    {\n      \"id\": \"mem_73e71122e90a3f12\",", 0), 0u)
      << json;
  std::size_t at = 0;
  for (const char* key : {"id", "content", "wing", "room", "tenant_id", "user_id", "agent_id",
                          "privacy_class", "lifecycle", "source_uri", "source_hash", "assets",
                          "metadata_json"}) {
    const std::size_t found = json.find("\"" + std::string(key) + "\": ", at);
    ASSERT_NE(found, std::string::npos) << key;
    // Each search starts at the previous match, so an out-of-order key fails.
    at = found;
  }
  const std::string end = "\n  ],\n  \"tombstones\": []\n}";
  ASSERT_GE(json.size(), end.size());
  EXPECT_EQ(json.substr(json.size() - end.size()), end);

  // The binary copy begins with these four fixed bytes.
  EXPECT_EQ(read(root_ / "records.bin").substr(0, 4), std::string("\x04\x00\x00\x00", 4));

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  WalEvent event;
  auto events = store.wal_events();
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  event = events->front();
  const std::string ms = u128_to_string(event.timestamp_unix_ms);
  // The first event's hash is SHA-256 of its fields joined by newlines, with GENESIS as the last
  // field, and the log line carries the same hash.
  EXPECT_EQ(event.event_hash, sha256_hex("1\nadd\nmem_73e71122e90a3f12\n" + ms + "\nGENESIS"));
  EXPECT_NE(lines[0].find("\"event_hash\":\"" + event.event_hash + "\""), std::string::npos);
}

TEST_F(DurableTest, EveryFileAndDirectoryIsPrivateWhateverTheUmask) {
  // With umask 0, new files would be open to everyone unless the store sets their modes. The
  // search creates search-indexes, so its files are checked too.
  const mode_t old_mask = ::umask(0);
  LocalMemoryStore store = open();
  add(store, drawer("abc"));
  store.search(SearchRequest{"abc", {}, std::nullopt, 5});
  ::umask(old_mask);
  ASSERT_TRUE(fs::exists(root_ / "search-indexes"));
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    // Directories must have owner rwx only, files owner read and write only.
    const fs::perms want = entry.is_directory() ? fs::perms::owner_all
                                                : fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(entry.status().permissions() & fs::perms::all, want) << entry.path();
  }
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(DurableTest, CorruptedBinaryCopyFallsBackToTheJson) {
  LocalMemoryStore store = open();
  const MemoryRecord added = add(store, drawer("abc"));
  std::string bin = read(root_ / "records.bin");
  // Flipping a middle byte and dropping seven bytes makes the copy disagree with its digest.
  bin[bin.size() / 2] ^= 0x5a;
  bin.resize(bin.size() - 7);
  write(root_ / "records.bin", bin);

  const LocalMemoryStore reopened = reopen_as_new_process();
  ASSERT_NE(reopened.get(kAbcId), nullptr);
  EXPECT_EQ(*reopened.get(kAbcId), added);
  // The reopen loads records.json and writes a good binary copy again, as the restored prefix
  // shows.
  EXPECT_EQ(read(root_ / "records.bin").substr(0, 4), std::string("\x04\x00\x00\x00", 4));
}

// Only a records.json that is not there means an empty store: any other
// failure to look at it must not let the next write replace every drawer.
TEST_F(DurableTest, RecordsJsonThatCannotBeExaminedFailsTheOpen) {
  {
    LocalMemoryStore store = open();
    add(store, drawer("abc"));
  }
  // The real file is moved aside so the name can become a link to itself.
  fs::rename(root_ / "records.json", root_ / "records.json.real");
  fs::create_symlink("records.json", root_ / "records.json");  // a loop
  reset_process_caches();
  auto store = LocalMemoryStore::open(root_);
  ASSERT_FALSE(store.ok());
  // The open reports the I/O error from examining the file instead of treating the store as empty.
  EXPECT_EQ(debug_form(store.error()), "Io(\"Too many levels of symbolic links (os error 40)\")");
}

TEST_F(DurableTest, FileWhereTheDirectoryShouldBeFailsTheOpen) {
  // root_ is a regular file here, so the open fails with an Io error.
  write(root_, "not a directory");
  auto store = LocalMemoryStore::open(root_);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind, DurableStoreError::Kind::Io);
  EXPECT_EQ(debug_form(store.error()).rfind("Io(\"", 0), 0u);
}

TEST_F(DurableTest, LinkAndRealPathOpenTheSameRoot) {
  fs::create_directories(root_);
  fs::create_directory_symlink(root_, dir_ / "link");
  auto through_link = LocalMemoryStore::open(dir_ / "link");
  ASSERT_TRUE(through_link.ok());
  // Opening through a link reports the resolved path as its root.
  EXPECT_EQ(through_link->root(), root_);
}

TEST_F(DurableTest, UnchangedFilesAreSharedThroughTheOpenCache) {
  {
    LocalMemoryStore store = open();
    add(store, drawer("abc"));
  }
  reset_process_caches();
  const LocalMemoryStore first = open();
  const LocalMemoryStore second = open();
  // After a reset, the first open loads the files and the second reuses that entry, so both
  // handles share one store object.
  EXPECT_EQ(first.shared_memory_store(), second.shared_memory_store());
  // Pins the cache counters after these two opens.
  EXPECT_EQ(process_open_cache_stats(), (ProcessOpenCacheStats{1, 1, 1}));
  // No records.json: each open has its own store, outside the cache.
  fs::remove(root_ / "records.json");
  const LocalMemoryStore a = open();
  const LocalMemoryStore b = open();
  // Without records.json there is nothing to key on, so the two stores differ even though both are
  // empty.
  EXPECT_NE(a.shared_memory_store(), b.shared_memory_store());
  EXPECT_TRUE(a.list().empty());
}

TEST_F(DurableTest, OpenCacheKeepsOneEntryPerRoot) {
  LocalMemoryStore store = open();
  for (const char* content : {"one", "two", "three"}) add(store, drawer(content));
  // Each add rewrites records.json, yet the cache keeps a single entry for this root.
  EXPECT_EQ(process_open_cache_stats().entries, 1u);

  // Another process rewrites records.json: the next open loads it afresh and
  // the stale entry is released.
  const std::string json = read(root_ / "records.json");
  LocalMemoryStore other = open();
  ASSERT_TRUE(other.tombstone(other.list().front()->id).ok());
  write(root_ / "records.json", json);
  const LocalMemoryStore reopened = open();
  // The open sees the three drawers in the rewritten file, not the cached two-drawer state left by
  // the tombstone.
  EXPECT_EQ(reopened.list().size(), 3u);
  EXPECT_EQ(process_open_cache_stats().entries, 1u);
}

TEST_F(DurableTest, HandlesKeepTheirViewAndNewHandlesSeeTheChange) {
  {
    LocalMemoryStore store = open();
    add(store, drawer("abc"));
  }
  LocalMemoryStore before = open();
  LocalMemoryStore writer = open();
  add(writer, drawer("def"));
  // A handle keeps the state it opened with; only a new open sees def.
  EXPECT_EQ(before.list().size(), 1u);
  EXPECT_EQ(open().list().size(), 2u);
}

TEST_F(DurableTest, AHandleBehindAnotherWriterTakesItsStateBeforeChanging) {
  // Another handle of this process, or another process (nothing cached).
  for (const bool other_process : {false, true}) {
    SCOPED_TRACE(other_process ? "other process" : "same process");
    reset_process_caches();
    fs::remove_all(root_);
    LocalMemoryStore stale = open();
    add(stale, drawer("first"));
    const MemoryRecord kept = add(stale, drawer("kept"));
    {
      LocalMemoryStore other = open();
      add(other, drawer("second"));
      UpdateMemoryRecord change;
      change.content = "kept too";
      ASSERT_TRUE(other.update(kept.id, std::move(change)).ok());
    }
    // In the other-process case nothing cached links the stale handle to the writer's state, so it
    // must find the change in the files.
    if (other_process) reset_process_caches();
    // The stale handle must first take in second and the update; otherwise its rewrite of
    // records.json would drop them.
    add(stale, drawer("third"));
    const MemoryRecord* updated = stale.get(kept.id);
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->content, "kept too");

    const LocalMemoryStore fresh = reopen_as_new_process();
    std::vector<std::string> contents;
    for (const MemoryRecord* record : fresh.list()) contents.push_back(record->content);
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "kept too", "second", "third"}));
    auto verified = fresh.verify_wal();
    ASSERT_TRUE(verified.ok());
    // Five events: first, kept, second, the update and third, all verifying as one chain.
    EXPECT_EQ(*verified, (WalVerification{true, 5, std::nullopt}));
  }
}

// Runs 80 seeded random mutations of every kind. After each step it checks that the files equal a
// fresh encoding of the same records: records.json, records.bin, the search fingerprint, and a
// reload in a new process.
TEST_F(DurableTest, RewritesFromKeptFormsEqualAFreshEncodingAfterEveryKindOfChange) {
  LocalMemoryStore store = open();
  std::uint64_t state = 5;
  auto next = [&](std::uint64_t bound) {
    // A 64-bit linear congruential step; the high bits give the spread, and the fixed seed makes
    // every run take the same steps.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((state >> 33) % bound);
  };
  auto pick = [&](const std::vector<std::string>& ids) { return ids[next(ids.size())]; };
  for (int step = 0; step < 80; ++step) {
    SCOPED_TRACE(step);
    std::vector<std::string> live, dead;
    for (const MemoryRecord* record : store.list()) live.push_back(record->id);
    for (const TombstoneRecord* tombstone : store.list_tombstones()) dead.push_back(tombstone->id);
    // An empty store can only take an add.
    const std::size_t kind = live.empty() ? 0 : next(6);
    // Restore and purge need a tombstone, so with none they become an add too.
    if (kind == 0 || (kind >= 4 && dead.empty())) {
      NewMemoryRecord record = drawer("drawer " + std::to_string(step), "w" + std::to_string(step % 3));
      // Some records carry a tenant and wings vary, so encodings differ in more than content.
      if (step % 4 == 0) record.tenant_id = "t" + std::to_string(step % 8);
      add(store, std::move(record));
    } else if (kind == 1) {
      UpdateMemoryRecord change;
      if (step % 2 == 0) change.content = "changed " + std::to_string(step);
      if (step % 3 == 0) change.metadata_json = R"({"workspace_id":"ws)" + std::to_string(step % 2) + R"("})";
      if (step % 5 == 0) change.privacy_class = PrivacyClass::Regulated;
      ASSERT_TRUE(store.update(pick(live), std::move(change)).ok());
    } else if (kind == 2) {
      ASSERT_TRUE(store.record_feedback(pick(live), MemoryFeedbackEvent::Helped, 1000 + step).ok());
    } else if (kind == 3) {
      ASSERT_TRUE(store.tombstone(pick(live)).ok());
    } else if (kind == 4) {
      (void)store.restore_tombstone(pick(dead));  // may meet a duplicate
    } else {
      ASSERT_TRUE(store.purge_tombstone(pick(dead)).ok());
    }

    // A store built afresh from the same records has no kept forms.
    std::vector<MemoryRecord> records;
    for (const MemoryRecord* record : store.list()) records.push_back(*record);
    auto fresh = MemoryStore::from_records(records);
    ASSERT_TRUE(fresh.ok());
    const std::string json = read(root_ / "records.json");
    EXPECT_EQ(json, encode_store_snapshot_json(*fresh, store.tombstones()));
    // records.bin is put together from parts made beside the JSON write.
    auto stamp = StoreOpenCacheKey::from_path(root_, root_ / "records.json");
    ASSERT_TRUE(stamp.ok());
    EXPECT_EQ(read(root_ / "records.bin"),
              encode_binary_store_snapshot(*stamp, sha256_hex(json), store.memory_store(), store.tombstones()));
    EXPECT_EQ(store.memory_store().search_fingerprint(), compute_search_fingerprint(fresh->records()));
    // A new process reads records.bin, made from the kept binary forms.
    const LocalMemoryStore reopened = reopen_as_new_process();
    std::vector<MemoryRecord> loaded;
    for (const MemoryRecord* record : reopened.list()) loaded.push_back(*record);
    EXPECT_EQ(loaded, records);
    EXPECT_EQ(reopened.tombstones(), store.tombstones());
  }
}

// Rebuilds the directory as a crash would leave it at each step of the second add. Each state must
// open with a consistent drawer count and a log that verifies, and a further add must succeed and
// clean up.
TEST_F(DurableTest, ACrashBetweenTheStepsOfAnAddLeavesFilesThatLoad) {
  std::map<std::string, std::string> before, after;
  {
    LocalMemoryStore store = open();
    add(store, drawer("abc"));
    before = files();
    add(store, drawer("def"));
    after = files();
  }
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::size_t drawers;
    std::uint64_t events;
  };
  auto with = [](std::map<std::string, std::string> files, const std::string& name, const std::string& bytes) {
    files[name] = bytes;
    return files;
  };
  // The digest file of the old binary copy goes first.
  std::map<std::string, std::string> started = before;
  ASSERT_EQ(started.erase("records.bin.sha256"), 1u);
  // From here records.json holds two drawers while the log still records only the first add.
  const std::map<std::string, std::string> json_in_place = with(started, "records.json", after["records.json"]);
  // Every case expects one log event because the log is appended last; the drawer count follows
  // whichever records.json is in place.
  const std::vector<Case> cases{
      {"the new json half written to its temporary",
       with(started, "records.json.tmp", after["records.json"].substr(0, after["records.json"].size() / 2)), 1, 1},
      {"the new json in place, the binary copy in its temporary",
       with(json_in_place, "records.bin.tmp", after["records.bin"]), 2, 1},
      {"the new json and binary copy in place, the digest file in its temporary",
       with(with(json_in_place, "records.bin", after["records.bin"]), "records.bin.sha256.tmp",
            after["records.bin.sha256"]),
       2, 1},
      {"all three files in place, the log not yet appended",
       with(with(json_in_place, "records.bin", after["records.bin"]), "records.bin.sha256",
            after["records.bin.sha256"]),
       2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [name, bytes] : c.files) write(root_ / name, bytes);
    LocalMemoryStore store = reopen_as_new_process();
    EXPECT_EQ(store.list().size(), c.drawers);
    auto verified = store.verify_wal();
    ASSERT_TRUE(verified.ok());
    EXPECT_EQ(*verified, (WalVerification{true, c.events, std::nullopt}));

    add(store, drawer("ghi"));
    const LocalMemoryStore reopened = reopen_as_new_process();
    EXPECT_EQ(reopened.list().size(), c.drawers + 1);
    // The next add must leave no temporary file behind.
    for (const auto& [name, bytes] : files()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

TEST_F(DurableTest, ARefusedChangeKeepsTheOpenCacheAndAFailedOneIsNotBuiltOn) {
  LocalMemoryStore store = open();
  add(store, drawer("abc"));
  const std::string good_log = read(root_ / "audit.wal.jsonl");

  // Refused before anything changed: the next open still finds the state.
  ASSERT_FALSE(store.update("mem_unknown", UpdateMemoryRecord{}).ok());
  ASSERT_FALSE(store.restore_tombstone("mem_unknown").ok());
  const auto hits = process_open_cache_stats().hits;
  EXPECT_EQ(open().shared_memory_store(), store.shared_memory_store());
  EXPECT_EQ(process_open_cache_stats().hits, hits + 1);

  // Failed after the change in memory: the same handle's next change starts
  // from the files, not from the drawer that was never stored.
  write(root_ / "audit.wal.jsonl", good_log + "{oops\n");
  // The log append fails after the drawer was added in memory.
  ASSERT_FALSE(store.add(drawer("never stored")).ok());
  write(root_ / "audit.wal.jsonl", good_log);
  // With the good log back, this add succeeds, and the stored drawers must be abc and def only.
  add(store, drawer("def"));
  std::vector<std::string> contents;
  for (const MemoryRecord* record : reopen_as_new_process().list()) contents.push_back(record->content);
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"abc", "def"}));
}

TEST_F(DurableTest, RemovedRecordsJsonIsRecreatedByTheNextChange) {
  LocalMemoryStore store = open();
  add(store, drawer("abc"));
  fs::remove(root_ / "records.json");
  // Deleting records.json under an open handle must not stop its next write, which creates the
  // file again.
  add(store, drawer("def"));
  EXPECT_TRUE(fs::exists(root_ / "records.json"));
  const LocalMemoryStore reopened = open();
  EXPECT_EQ(reopened.list().size(), 2u);
  // The rewrite leaves the cache matching the file, so a new open shares the writer's store.
  EXPECT_EQ(reopened.shared_memory_store(), store.shared_memory_store());
}

// ---------------------------------------------------------------------------
// Mutations.

TEST_F(DurableTest, TombstoneRestoreAndPurgeWriteTheirEvents) {
  // Takes one drawer through feedback, tombstone, restore, a second tombstone and purge, checking
  // each result and a new process's view.
  LocalMemoryStore store = open();
  add(store, drawer("abc", "w", "r", R"({"note":1})"));
  ASSERT_TRUE(store.record_feedback(kAbcId, MemoryFeedbackEvent::Helped, 1234).ok());
  const MemoryRecord before = *store.get(kAbcId);

  auto tombstone = store.tombstone(kAbcId);
  ASSERT_TRUE(tombstone.ok());
  EXPECT_EQ(tombstone->id, kAbcId);
  // The tombstone keeps the whole record as it was, feedback included.
  EXPECT_EQ(tombstone->record, before);
  EXPECT_EQ(store.get(kAbcId), nullptr);
  EXPECT_EQ(reopen_as_new_process().list_tombstones().size(), 1u);

  auto restored = store.restore_tombstone(kAbcId);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored, before);
  EXPECT_TRUE(store.list_tombstones().empty());
  EXPECT_EQ(*reopen_as_new_process().get(kAbcId), before);

  ASSERT_TRUE(store.tombstone(kAbcId).ok());
  auto purged = store.purge_tombstone(kAbcId);
  ASSERT_TRUE(purged.ok());
  // Purge returns the tombstoned record and leaves neither a drawer nor a tombstone.
  EXPECT_EQ(purged->record, before);
  const LocalMemoryStore after = reopen_as_new_process();
  EXPECT_TRUE(after.list().empty());
  EXPECT_TRUE(after.list_tombstones().empty());

  auto events = store.wal_events();
  ASSERT_TRUE(events.ok());
  std::vector<std::string> actions;
  for (const WalEvent& e : *events) {
    actions.push_back(e.action);
    EXPECT_EQ(e.record_id, kAbcId);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"add", "feedback", "tombstone", "restore",
                                               "tombstone", "purge"}));
  auto verified = store.verify_wal();
  ASSERT_TRUE(verified.ok());
  // All six events verify.
  EXPECT_EQ(*verified, (WalVerification{true, 6, std::nullopt}));
}

TEST_F(DurableTest, TombstoningAnIdAgainReplacesItsTombstone) {
  LocalMemoryStore store = open();
  add(store, drawer("abc", "w", "r", "first"));
  ASSERT_TRUE(store.tombstone(kAbcId).ok());
  add(store, drawer("abc", "w", "r", "second"));  // the same id again
  // Tombstones are keyed by id, so this one replaces the first and keeps the newer metadata.
  ASSERT_TRUE(store.tombstone(kAbcId).ok());
  const LocalMemoryStore reopened = reopen_as_new_process();
  ASSERT_EQ(reopened.list_tombstones().size(), 1u);
  EXPECT_EQ(reopened.list_tombstones().front()->record.metadata_json, "second");
}

// Each refused call leaves every file as it was.
TEST_F(DurableTest, RefusedMutationsReportTheirErrorAndWriteNothing) {
  LocalMemoryStore store = open();
  add(store, drawer("abc"));
  ASSERT_TRUE(store.tombstone(kAbcId).ok());
  const MemoryRecord other = add(store, drawer("abc", "w2"));  // same content, new id

  struct Case {
    const char* what;
    std::function<std::optional<DurableStoreError>(LocalMemoryStore&)> call;
    std::string debug;
  };
  auto error_of = [](auto result) -> std::optional<DurableStoreError> {
    if (result.ok()) return std::nullopt;
    return result.error();
  };
  // abc is tombstoned while other holds the same content live. So restoring abc or adding abc
  // again meets other as a duplicate, and a second tombstone of abc finds no live drawer.
  const std::vector<Case> cases = {
      {"tombstone of an unknown id", [&](LocalMemoryStore& s) { return error_of(s.tombstone("mem_x")); },
       R"(Store(NotFound { id: "mem_x" }))"},
      {"tombstone twice", [&](LocalMemoryStore& s) { return error_of(s.tombstone(kAbcId)); },
       R"(Store(NotFound { id: "mem_73e71122e90a3f12" }))"},
      {"restore without tombstone", [&](LocalMemoryStore& s) { return error_of(s.restore_tombstone("mem_x")); },
       R"(TombstoneNotFound { id: "mem_x" })"},
      {"purge without tombstone", [&](LocalMemoryStore& s) { return error_of(s.purge_tombstone("mem_x")); },
       R"(TombstoneNotFound { id: "mem_x" })"},
      {"restore over a live duplicate", [&](LocalMemoryStore& s) { return error_of(s.restore_tombstone(kAbcId)); },
       "Store(DuplicateContent { existing_id: \"" + other.id + "\" })"},
      {"add of a duplicate", [&](LocalMemoryStore& s) { return error_of(s.add(drawer("abc", "w3"))); },
       "Store(DuplicateContent { existing_id: \"" + other.id + "\" })"},
      {"add of blank content", [&](LocalMemoryStore& s) { return error_of(s.add(drawer(" \t"))); },
       "Store(EmptyContent)"},
      {"update of an unknown id", [&](LocalMemoryStore& s) { return error_of(s.update("mem_x", {})); },
       R"(Store(NotFound { id: "mem_x" }))"},
      {"feedback of an unknown id",
       [&](LocalMemoryStore& s) { return error_of(s.record_feedback("mem_x", MemoryFeedbackEvent::Used, 1)); },
       R"(Store(NotFound { id: "mem_x" }))"},
  };
  const auto before = files();
  for (const Case& c : cases) {
    LocalMemoryStore handle = open();  // callers drop a handle after an error
    auto error = c.call(handle);
    ASSERT_TRUE(error.has_value()) << c.what;
    EXPECT_EQ(debug_form(*error), c.debug) << c.what;
    EXPECT_EQ(files(), before) << c.what;
  }
  // The original tombstone survives all the refusals.
  EXPECT_EQ(open().list_tombstones().size(), 1u);
}

// A scope of tenant t1 hides every t2 record. Scoped calls on them fail exactly as for an unknown
// id and write nothing, and scoped reads and lists leave them out.
TEST_F(DurableTest, ScopedOperationsTreatRecordsOutsideTheScopeAsMissing) {
  LocalMemoryStore store = open();
  NewMemoryRecord mine = drawer("mine");
  mine.tenant_id = "t1";
  NewMemoryRecord theirs = drawer("theirs");
  theirs.tenant_id = "t2";
  const MemoryRecord my_record = add(store, mine);
  const MemoryRecord their_record = add(store, theirs);
  ASSERT_TRUE(store.tombstone(their_record.id).ok());
  const MemoryRecord their_live = add(store, [] {
    NewMemoryRecord r = drawer("theirs live");
    r.tenant_id = "t2";
    return r;
  }());

  Scope scope;
  scope.tenant_id = "t1";
  const std::string not_found = "Store(NotFound { id: \"" + their_live.id + "\" })";
  const std::string no_tombstone = "TombstoneNotFound { id: \"" + their_record.id + "\" }";
  auto debug_of = [](auto result) { return result.ok() ? std::string("ok") : debug_form(result.error()); };

  const auto before = files();
  EXPECT_EQ(debug_of(store.update_scoped(their_live.id, {}, scope)), not_found);
  EXPECT_EQ(debug_of(store.record_feedback_scoped(their_live.id, MemoryFeedbackEvent::Used, 1, scope)),
            not_found);
  EXPECT_EQ(debug_of(store.tombstone_scoped(their_live.id, scope)), not_found);
  EXPECT_EQ(debug_of(store.restore_tombstone_scoped(their_record.id, scope)), no_tombstone);
  EXPECT_EQ(debug_of(store.purge_tombstone_scoped(their_record.id, scope)), no_tombstone);
  EXPECT_EQ(files(), before);

  EXPECT_EQ(store.get_scoped(their_live.id, scope), nullptr);
  ASSERT_NE(store.get_scoped(my_record.id, scope), nullptr);
  EXPECT_EQ(store.list_scoped(scope).size(), 1u);
  EXPECT_TRUE(store.list_tombstones_scoped(scope).empty());

  UpdateMemoryRecord change;
  change.room = "r2";
  auto updated = store.update_scoped(my_record.id, change, scope);
  ASSERT_TRUE(updated.ok());
  // An update inside the scope changes the room and keeps the id.
  EXPECT_EQ(updated->room, "r2");
  EXPECT_EQ(updated->id, my_record.id);
  ASSERT_TRUE(store.tombstone_scoped(my_record.id, scope).ok());
  EXPECT_EQ(store.list_tombstones_scoped(scope).size(), 1u);
  ASSERT_TRUE(store.restore_tombstone_scoped(my_record.id, scope).ok());
}

TEST_F(DurableTest, TombstonesAreListedInByteOrderOfId) {
  fs::create_directories(root_);
  auto tombstone = [](const char* id, const char* content) {
    return std::string(R"({"id":")") + id + R"(","deleted_at_unix_ms":1,"record":{"id":")" + id +
           R"(","content":")" + content + R"(","wing":"w","room":"r","privacy_class":"public","metadata_json":""}})";
  };
  // Tombstones are written in the order b, B, ab. Listing sorts by raw bytes, so uppercase B comes
  // before ab and b.
  write(root_ / "records.json", R"({"version":1,"records":[],"tombstones":[)" + tombstone("b", "1") + "," +
                                    tombstone("B", "2") + "," + tombstone("ab", "3") + "]}");
  const LocalMemoryStore store = open();
  std::vector<std::string> ids;
  for (const TombstoneRecord* t : store.list_tombstones()) ids.push_back(t->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "ab", "b"}));
}

TEST_F(DurableTest, VerifyReportsAnEditedEvent) {
  LocalMemoryStore store = open();
  add(store, drawer("abc"));
  add(store, drawer("def"));
  auto lines = log_lines();
  const std::size_t at = lines[0].find("\"add\"");
  // Renaming the first event's action keeps valid JSON but breaks its hash.
  lines[0].replace(at, 5, "\"put\"");
  write(root_ / "audit.wal.jsonl", lines[0] + "\n" + lines[1] + "\n");
  auto verified = open().verify_wal();
  ASSERT_TRUE(verified.ok());
  // The result counts both events and names the first one, counting from 1.
  EXPECT_EQ(*verified, (WalVerification{false, 2, "event hash mismatch at event 1"}));
}

// A log that cannot be appended to fails the call before anything is
// written, so that a retried call applies its change once.
TEST_F(DurableTest, UnreadableLogFailsTheMutationWithNothingChanged) {
  LocalMemoryStore store = open();
  add(store, drawer("abc"));
  const std::string good_log = read(root_ / "audit.wal.jsonl");

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string debug_start;
  };
  // A line that does not decode, or a directory at the log's path, makes the append impossible.
  const std::vector<Case> cases = {
      {"undecodable line", [&] { write(root_ / "audit.wal.jsonl", good_log + "{oops\n"); },
       "Wal(\"Decode(\\\""},
      {"log is a directory",
       [&] {
         fs::remove(root_ / "audit.wal.jsonl");
         fs::create_directory(root_ / "audit.wal.jsonl");
       },
       "Wal(\"Io(\\\"" + (root_ / "audit.wal.jsonl").string() + " is not a regular file\\\")\")"},
  };
  for (const Case& c : cases) {
    c.damage();
    const auto before = files();
    LocalMemoryStore handle = open();
    auto added = handle.add(drawer("def"));
    ASSERT_FALSE(added.ok()) << c.what;
    EXPECT_EQ(debug_form(added.error()).rfind(c.debug_start, 0), 0u)
        << c.what << ": " << debug_form(added.error());
    // Nothing was written, and both a cached and a fresh open still find one drawer.
    EXPECT_EQ(files(), before) << c.what;
    EXPECT_EQ(open().list().size(), 1u) << c.what;
    EXPECT_EQ(reopen_as_new_process().list().size(), 1u) << c.what;

    // Once the log is repaired, the retried call succeeds, once.
    std::error_code ec;
    fs::remove_all(root_ / "audit.wal.jsonl", ec);
    write(root_ / "audit.wal.jsonl", good_log);
    LocalMemoryStore retry = open();
    auto again = retry.add(drawer("def"));
    ASSERT_TRUE(again.ok()) << c.what << ": " << debug_form(again.error());
    // Tombstoning and purging the retried drawer and restoring the log lets the next case start
    // with one drawer and the good log.
    ASSERT_TRUE(retry.tombstone(again->id).ok());
    ASSERT_TRUE(retry.purge_tombstone(again->id).ok());
    write(root_ / "audit.wal.jsonl", good_log);
  }
}

TEST_F(DurableTest, DebugFormsOfEveryVariant) {
  // Each variant prints its kind and payload. Strings are quoted, with quotes and newlines
  // escaped. A wal error embeds the log error's own debug form, so its inner quotes are escaped
  // once more.
  const std::vector<std::pair<DurableStoreError, std::string>> cases = {
      {DurableStoreError::io("No such file or directory (os error 2)"),
       R"~(Io("No such file or directory (os error 2)"))~"},
      {DurableStoreError::decode("missing field `version` at line 1 column 14"),
       R"~(Decode("missing field `version` at line 1 column 14"))~"},
      {DurableStoreError::from_store(StoreError::duplicate_content("mem_73e71122e90a3f12")),
       R"~(Store(DuplicateContent { existing_id: "mem_73e71122e90a3f12" }))~"},
      {DurableStoreError::from_store(StoreError::empty_wing()), "Store(EmptyWing)"},
      {DurableStoreError::wal(WalError{WalError::Kind::Io, "Permission denied (os error 13)"}),
       R"~(Wal("Io(\"Permission denied (os error 13)\")"))~"},
      {DurableStoreError::tombstone_not_found("a\"b\n"), R"~(TombstoneNotFound { id: "a\"b\n" })~"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(debug_form(error), text);
}

// ---------------------------------------------------------------------------
// Search indexes.

SearchRequest request_for(std::string query, std::optional<std::string> workspace = std::nullopt,
                          std::vector<std::string> groups = {}) {
  // Builds a search of at most ten hits, scoped by workspace and group ids.
  SearchRequest request;
  request.query = std::move(query);
  request.limit = 10;
  request.scope.workspace_id = std::move(workspace);
  request.scope.group_ids = std::move(groups);
  return request;
}

std::vector<std::string> hit_ids(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const SearchHit& hit : hits) ids.push_back(hit.record.id);
  // Sorting lets comparisons ignore hit order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> index_files(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error-code form yields an empty list when search-indexes does not exist.
  for (const auto& entry : fs::directory_iterator(root / "search-indexes", ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(DurableTest, EmptyStoreIndexFileCarriesTheEmptyFingerprintAndKey) {
  const LocalMemoryStore store = open();
  // An empty store still has a search fingerprint, and searching it writes an index file named
  // from the format tag, the fingerprint in hex and a storage key.
  EXPECT_EQ(store.search_cache_key().search_fingerprint, 0xf9003207cf9e4d4cu);
  EXPECT_TRUE(store.search(request_for("anything")).empty());
  EXPECT_EQ(index_files(root_),
            (std::vector<std::string>{
                "v1-f9003207cf9e4d4c-3914e4dcb46b40537c4dfbbab1d9777039e9fd616dda10728231e3bf56f5c068.bin"}));
}

TEST_F(DurableTest, PersistedIndexIsReusedByAFreshProcess) {
  {
    LocalMemoryStore store = open();
    add(store, drawer("the roadmap moved to thursday"));
    EXPECT_EQ(hit_ids(store.search(request_for("roadmap"))).size(), 1u);
    const SearchIndexCacheStats stats = store.search_cache_stats();
    EXPECT_EQ(stats.builds, 1u);
    EXPECT_EQ(stats.saves, 1u);
  }
  // The first process built and saved the index. A new process misses its memory cache and loads
  // the saved file instead of building, and its second search hits memory.
  const LocalMemoryStore fresh = reopen_as_new_process();
  EXPECT_EQ(hit_ids(fresh.search(request_for("roadmap"))).size(), 1u);
  const SearchIndexCacheStats stats = fresh.search_cache_stats();
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.persisted_hits, 1u);
  EXPECT_EQ(stats.builds, 0u);
  EXPECT_EQ(fresh.search(request_for("roadmap")).size(), 1u);
  EXPECT_EQ(fresh.search_cache_stats().hits, 1u);
}

TEST_F(DurableTest, ChangesOfSearchedFieldsDropTheIndexesOthersKeepThem) {
  LocalMemoryStore store = open();
  const MemoryRecord first = add(store, drawer("alpha notes"));
  store.search(request_for("alpha"));
  const auto built = index_files(root_);
  ASSERT_EQ(built.size(), 1u);

  // Feedback and purge leave the index files and the cache as they were.
  ASSERT_TRUE(store.record_feedback(first.id, MemoryFeedbackEvent::Helped, 5).ok());
  const MemoryRecord second = add(store, drawer("beta notes"));
  // The add removes the old index file, whose fingerprint no longer matches the records.
  EXPECT_TRUE(index_files(root_).empty());
  // The engine is carried across the add: no build, and no file until a
  // process builds it afresh.
  store.search(request_for("alpha"));
  EXPECT_EQ(store.search_cache_stats().builds, 0u);
  EXPECT_TRUE(index_files(root_).empty());
  // A new process must build, and it saves under the new fingerprint.
  reopen_as_new_process().search(request_for("alpha"));
  const auto rebuilt = index_files(root_);
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_NE(rebuilt, built);
  // The name begins with v1-, sixteen hex digits of fingerprint and a dash: twenty characters.
  EXPECT_EQ(rebuilt[0].substr(0, 20), "v1-" + hex_u64(store.search_cache_key().search_fingerprint) + "-");

  ASSERT_TRUE(store.tombstone(second.id).ok());
  // A tombstone also removes the index file.
  EXPECT_TRUE(index_files(root_).empty());
  store.search(request_for("alpha"));
  const auto after_tombstone = index_files(root_);
  ASSERT_TRUE(store.purge_tombstone(second.id).ok());
  // Purging an already tombstoned drawer leaves the searched records as they were, so the file
  // stays.
  EXPECT_EQ(index_files(root_), after_tombstone);
  const LocalMemoryStore next = open();
  const SearchIndexCacheStats before = next.search_cache_stats();
  next.search(request_for("alpha"));
  // A new handle finds the engine in the process cache.
  EXPECT_EQ(next.search_cache_stats().hits, before.hits + 1);
}

TEST_F(DurableTest, MismatchingIndexFileIsIgnoredAndRewritten) {
  {
    LocalMemoryStore store = open();
    add(store, drawer("alpha notes"));
    store.search(request_for("alpha"));
  }
  const auto names = index_files(root_);
  ASSERT_EQ(names.size(), 1u);
  const fs::path file = root_ / "search-indexes" / names[0];
  const std::string good = read(file);

  std::string version2 = good;
  // As the case labels name them, byte 0 lies in the version, byte 4 in the fingerprint and byte
  // 20 in the storage key.
  version2[0] = 2;
  std::string other_fingerprint = good;
  other_fingerprint[4] ^= 1;
  std::string other_key = good;
  // Choosing between a and b guarantees the byte really changes.
  other_key[12 + 8] = other_key[12 + 8] == 'a' ? 'b' : 'a';
  for (const auto& [what, bytes] : std::vector<std::pair<const char*, std::string>>{
           {"version 2", version2},
           {"other fingerprint", other_fingerprint},
           {"other storage key", other_key},
           {"truncated", good.substr(0, good.size() / 2)}}) {
    write(file, bytes);
    const LocalMemoryStore store = reopen_as_new_process();
    EXPECT_EQ(store.search(request_for("alpha")).size(), 1u) << what;
    const SearchIndexCacheStats stats = store.search_cache_stats();
    EXPECT_EQ(stats.persisted_misses, 1u) << what;
    EXPECT_EQ(stats.builds, 1u) << what;
    EXPECT_EQ(read(file).substr(0, 4), std::string("\x01\x00\x00\x00", 4)) << what;
    EXPECT_EQ(read(file).size(), good.size()) << what;
  }
}

// A search scoped to one workspace or group never serves another scope's
// drawers, in one process or after a restart.
TEST_F(DurableTest, ScopesNeverShareIndexes) {
  LocalMemoryStore store = open();
  const MemoryRecord w1 = add(store, drawer("budget review for w1", "w", "r", R"({"workspace_id":"W1"})"));
  const MemoryRecord w2 = add(store, drawer("budget review for w2", "w", "r", R"({"workspace_id":"W2"})"));
  const MemoryRecord g1 = add(store, drawer("budget review for g1", "w", "r",
                                            R"({"group_ids":["g1"],"group_shared":true})"));

  // Each workspace sees only its own drawer, group g1 only its shared drawer, and an unknown group
  // nothing. This holds on the first build, from the cache, loaded from disk, and cached after
  // loading.
  auto check = [&](const LocalMemoryStore& s, const char* when) {
    EXPECT_EQ(hit_ids(s.search(request_for("budget review", "W1"))), (std::vector<std::string>{w1.id}))
        << when;
    EXPECT_EQ(hit_ids(s.search(request_for("budget review", "W2"))), (std::vector<std::string>{w2.id}))
        << when;
    EXPECT_EQ(hit_ids(s.search(request_for("budget review", std::nullopt, {"g1"}))),
              (std::vector<std::string>{g1.id}))
        << when;
    EXPECT_TRUE(s.search(request_for("budget review", std::nullopt, {"g2"})).empty()) << when;
  };
  check(store, "first searches");
  check(open(), "cached engines");
  check(reopen_as_new_process(), "persisted engines");
  check(open(), "persisted then cached");
}

// The metadata decides who sees a record but is not part of the search
// fingerprint: sharing a drawer into a workspace must reach searches at once.
TEST_F(DurableTest, MetadataChangeReachesSearchesAtOnce) {
  LocalMemoryStore store = open();
  const MemoryRecord moved = add(store, drawer("budget review", "w", "r", R"({"workspace_id":"W1"})"));
  EXPECT_TRUE(store.search(request_for("budget", "W2")).empty());
  EXPECT_TRUE(open().search(request_for("budget", "W2")).empty());
  const std::uint64_t fingerprint = store.search_cache_key().search_fingerprint;

  UpdateMemoryRecord change;
  change.metadata_json = R"({"workspace_id":"W2"})";
  ASSERT_TRUE(store.update(moved.id, change).ok());
  // The fingerprint is unchanged, yet W2's searches below, in this handle, a cached open and a new
  // process, all find the drawer, and W1's no longer does.
  EXPECT_EQ(store.search_cache_key().search_fingerprint, fingerprint);
  EXPECT_EQ(hit_ids(store.search(request_for("budget", "W2"))), (std::vector<std::string>{moved.id}));
  EXPECT_EQ(hit_ids(open().search(request_for("budget", "W2"))), (std::vector<std::string>{moved.id}));
  EXPECT_EQ(hit_ids(reopen_as_new_process().search(request_for("budget", "W2"))),
            (std::vector<std::string>{moved.id}));
  EXPECT_TRUE(open().search(request_for("budget", "W1")).empty());
}

}  // namespace
}  // namespace qv
