/*
 * Tests loading, saving and locked updating of side documents, JSON files kept in a store
 * directory, using a notes.json list of Note records. notes_format ties together the file name,
 * the snapshot type and array names, the field reader and writer, and the ordering rule, and every
 * load, save and update call takes it. Loading treats only a missing file as an empty version-1
 * document and turns every other lookup, read or decode fault into an error. Saving goes through
 * notes.json.tmp and sorts the items first, and update_side_document loads, runs a callback and
 * saves only when the callback succeeds and asks to, while holding the store lock.
 */
#include "core/store/side_document.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A small record of the kind side documents hold.
struct Note {
  std::string id;
  u128 at_unix_ms = 0;
  std::optional<std::string> tag;
};

// read_record passes the callback each field's index in this array, so the cases in read_note must
// stay in step with its order; a Required field that is absent gives a missing field error.
constexpr json::FieldSpec kNoteFields[] = {
    {"id", json::FieldRule::Required},
    {"at_unix_ms", json::FieldRule::Required},
    {"tag", json::FieldRule::Optional},
};
constexpr json::RecordShape kNoteShape{"Note", kNoteFields};

Status<json::Error> read_note(json::Reader& r, Note& out) {
  return r.read_record(kNoteShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.id);
      case 1: return f.read_u128(out.at_unix_ms);
      // The default case reads index 2, the tag, which may be null or absent.
      default: return f.read_optional_string(out.tag);
    }
  });
}

void write_note(json::Writer& w, const Note& note) {
  w.begin_object();
  w.key("id").write_string(note.id);
  w.key("at_unix_ms").write_u128(note.at_unix_ms);
  // Writes tag even when empty, as null, and keeps declaration order, which the save test compares
  // byte for byte.
  w.key("tag").write_optional_string(note.tag);
  w.end_object();
}

void order_notes(std::vector<Note>& notes) {
  // Orders by time, then by id; for example notes b and a both at time 2 are saved as a, then b.
  stable_sort_by(notes, [](const Note& n) { return std::tuple<u128, std::string_view>(n.at_unix_ms, n.id); });
}

SideDocumentFormat<ListDocument<Note>> notes_format() {
  return list_document_format<Note>("notes.json", "NoteSnapshot", "notes", read_note, write_note, order_notes);
}

class SideDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in the buffer, leaving a fresh directory path there; store_
    // itself is not created.
    std::string pattern = (fs::temp_directory_path() / "qv-side-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    store_ = root_ / "home" / "store";
  }
  void TearDown() override {
    std::error_code ec;
    // Grants the owner access first so remove_all can descend into the private directories the
    // tests create.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  void put(const std::string& text) {
    // Creates the store directories before writing, since put may be the first thing a test does.
    ASSERT_TRUE(create_private_directories(store_).ok());
    ASSERT_TRUE(write_file_atomic(store_ / "notes.json", text).ok());
  }
  std::string file() { return *read_file(store_ / "notes.json"); }

  fs::path root_;
  fs::path store_;
};

TEST_F(SideDocumentTest, MissingFileIsAnEmptyDocumentAndCreatesNothing) {
  auto doc = load_side_document(store_, notes_format());
  ASSERT_TRUE(doc.ok()) << doc.error().text;
  EXPECT_EQ(doc->version, 1u);
  EXPECT_TRUE(doc->items.empty());
  // Loading a missing document must not create any directory.
  EXPECT_FALSE(fs::exists(root_ / "home"));
}

// Only "does not exist" means empty: a failure to look the file up or to
// read it must never pass for an empty document that a save would then
// write over the real one.
TEST_F(SideDocumentTest, OtherLookUpOrReadFailuresAreIoErrors) {
  ASSERT_TRUE(create_private_directories(root_ / "home").ok());
  // A file at the store path makes any lookup beneath it fail with ENOTDIR, which must surface as
  // an Io error.
  ASSERT_TRUE(write_file_atomic(store_, "a file where the store directory should be").ok());
  auto under_file = load_side_document(store_, notes_format());
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error(), (SideDocumentError{SideDocumentError::Kind::Io, os_error_text(ENOTDIR)}));

  fs::remove(store_);
  // A directory named notes.json must be reported as not a regular file rather than read as empty.
  ASSERT_TRUE(create_private_directories(store_ / "notes.json").ok());
  auto directory = load_side_document(store_, notes_format());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), (SideDocumentError{SideDocumentError::Kind::Io,
                                                   (store_ / "notes.json").string() + " is not a regular file"}));
}

TEST_F(SideDocumentTest, StrictReaderFaultsCarryLineAndColumn) {
  const struct {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"repeated key", "{\"version\": 1, \"version\": 1}", "duplicate field `version` at line 1 column 24"},
      {"missing required field", "{\"notes\": [{\"id\": \"a\"}]}", "missing field `at_unix_ms` at line 1 column 22"},
      {"wrong record type", "{\"notes\": [5]}", "invalid type: integer `5`, expected struct Note at line 1 column 12"},
      {"document not an object", "\"x\"", "invalid type: string \"x\", expected struct NoteSnapshot at line 1 column 3"},
      {"negative time", "{\"notes\": [{\"id\": \"a\", \"at_unix_ms\": -1}]}",
       "number out of range at line 1 column 38"},
      {"version beyond 32 bits", "{\"version\": 4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
  };
  // Each case rewrites notes.json through put and expects a Decode error carrying the exact
  // message with line and column.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    auto doc = load_side_document(store_, notes_format());
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().kind, SideDocumentError::Kind::Decode);
    EXPECT_EQ(doc.error().text, c.error);
  }
}

TEST_F(SideDocumentTest, ReaderTakesU128TimesUnknownKeysNullOptionalsAndAnyVersion) {
  // Version 7 is kept as read, unknown keys at any depth are skipped, a null tag counts as absent,
  // and times up to the u128 maximum are read.
  put("{\"version\": 7, \"extra\": {\"deep\": [1]}, \"notes\": [\n"
      "  {\"id\": \"b\", \"at_unix_ms\": 340282366920938463463374607431768211455, \"tag\": null, \"x\": 1},\n"
      "  {\"id\": \"a\", \"at_unix_ms\": 18446744073709551616}\n]}");
  auto doc = load_side_document(store_, notes_format());
  ASSERT_TRUE(doc.ok()) << doc.error().text;
  EXPECT_EQ(doc->version, 7u);
  ASSERT_EQ(doc->items.size(), 2u);
  // Loaded in the fixed order, not the file's.
  EXPECT_EQ(doc->items[0].id, "a");
  EXPECT_EQ(doc->items[0].at_unix_ms, static_cast<u128>(1) << 64);
  EXPECT_EQ(doc->items[1].at_unix_ms, kU128Max);
  EXPECT_FALSE(doc->items[1].tag.has_value());
}

TEST_F(SideDocumentTest, SaveWritesDeclarationOrderPrettyPrivateAndWithoutFinalLineFeed) {
  auto format = notes_format();
  ListDocument<Note> doc;
  doc.version = 9;
  // Version 9 and the given order are not kept: the save writes version 1 and, both notes being at
  // time 2, sorts a before b by id.
  doc.items = {{"b", 2, "t"}, {"a", 2, std::nullopt}};
  ASSERT_TRUE(save_side_document(store_, format, doc).ok());
  EXPECT_EQ(file(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"notes\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"at_unix_ms\": 2,\n"
            "      \"tag\": null\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"b\",\n"
            "      \"at_unix_ms\": 2,\n"
            "      \"tag\": \"t\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // The store directory must be 0700 and the file 0600.
  EXPECT_EQ(fs::status(store_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(store_ / "notes.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left behind after a successful save.
  EXPECT_FALSE(fs::exists(store_ / "notes.json.tmp"));

  ListDocument<Note> empty;
  ASSERT_TRUE(save_side_document(store_, format, empty).ok());
  EXPECT_EQ(file(), "{\n  \"version\": 1,\n  \"notes\": []\n}");
}

TEST_F(SideDocumentTest, StableSortUsesUnsignedBytesAndKeepsEqualKeysInOrder) {
  struct Item {
    std::string id;
    std::uint64_t at;
    int seen;
  };
  // "\xc3\xa9" (a byte above 0x7f) sorts after "z"; a prefix before its
  // extensions; equal keys keep the order they came in.
  std::vector<Item> items = {
      {"\xc3\xa9", 1, 0}, {"z", 1, 1}, {"ab", 1, 2}, {"a", 1, 3}, {"a", 1, 4}, {"a", 0, 5},
  };
  auto key = [](const Item& i) { return std::tuple<std::uint64_t, std::string_view>(i.at, i.id); };
  auto ascending = items;
  stable_sort_by(ascending, key);
  std::vector<int> order;
  for (const Item& i : ascending) order.push_back(i.seen);
  // Ascending: item 5 at time 0 first, then the two a items in arrival order 3, 4, then ab, z, and
  // the bytes above 0x7f last.
  EXPECT_EQ(order, (std::vector<int>{5, 3, 4, 2, 1, 0}));

  auto descending = items;
  stable_sort_by(descending, key, SortDirection::Descending);
  order.clear();
  for (const Item& i : descending) order.push_back(i.seen);
  // Descending reverses key order, yet the equal a items still keep arrival order 3 before 4.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(SideDocumentTest, UpdateHoldsTheStoreLockFromLoadToSave) {
  auto format = notes_format();
  auto result = update_side_document(store_, format, [&](ListDocument<Note>& doc) {
    // Another thread (as another process would) cannot take the lock now.
    bool other_got_lock = true;
    // Tries the lock from another thread for 50 ms while the callback runs inside the update.
    std::thread other([&] { other_got_lock = lock_store(store_, 50ms).ok(); });
    other.join();
    EXPECT_FALSE(other_got_lock);
    doc.items.push_back({"n1", 5, std::nullopt});
    // The value in the change becomes the update's result, here the item count 1.
    return Result<SideDocumentChange<std::size_t>, std::string>(SideDocumentChange<std::size_t>{doc.items.size()});
  });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, 1u);
  EXPECT_NE(file().find("\"n1\""), std::string::npos);
  // The lock is free again once the update returns.
  EXPECT_TRUE(lock_store(store_, 50ms).ok());
}

TEST_F(SideDocumentTest, UpdateSavesOnlyWhenAskedAndNeverAfterAFailure) {
  auto format = notes_format();
  put("{\"notes\": []}");
  using Changed = Result<SideDocumentChange<int>, std::string>;
  auto kept = update_side_document(store_, format, [](ListDocument<Note>& doc) {
    doc.items.push_back({"x", 1, std::nullopt});
    // save set to false: the update succeeds but the file is left as it was.
    return Changed(SideDocumentChange<int>{1, /*save=*/false});
  });
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(file(), "{\"notes\": []}");

  auto refused = update_side_document(store_, format, [](ListDocument<Note>& doc) {
    doc.items.push_back({"x", 1, std::nullopt});
    // A failing callback gives its own error and nothing is saved.
    return Changed(err(std::string("refused")));
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refused");
  EXPECT_EQ(file(), "{\"notes\": []}");

  // A document that cannot be decoded is never replaced.
  put("{\"notes\": [1]}");
  bool called = false;
  // Decoding fails before the callback, so it never runs, and the decode message becomes the
  // update's error text.
  auto broken = update_side_document(store_, format, [&](ListDocument<Note>&) {
    called = true;
    return Changed(SideDocumentChange<int>{0});
  });
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(called);
  EXPECT_EQ(broken.error(), "invalid type: integer `1`, expected struct Note at line 1 column 12");
  EXPECT_EQ(file(), "{\"notes\": [1]}");
}

TEST_F(SideDocumentTest, FailedSaveKeepsTheOldFile) {
  auto format = notes_format();
  put("{\"notes\": []}");
  // A directory in the temporary file's place makes the write fail.
  ASSERT_TRUE(create_private_directories(store_ / "notes.json.tmp" / "x").ok());
  ListDocument<Note> doc;
  doc.items.push_back({"a", 1, std::nullopt});
  auto saved = save_side_document(store_, format, doc);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, SideDocumentError::Kind::Io);
  // The failed save leaves the old content in place.
  EXPECT_EQ(file(), "{\"notes\": []}");
}

}  // namespace
}  // namespace qv
