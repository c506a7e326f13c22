/*
 * Tests MemoryStore: how content hashes and record ids are derived, how add, restore, update,
 * remove and record_feedback validate input and keep the content index in step with the records
 * map, and how a store is built from records or preindexed maps. The content index maps a hash of
 * content and tenant to a record id; expect_consistent checks after changes that it covers every
 * record and nothing else. A seeded random walk checks that the kept id order and cached encoded
 * forms follow each change and survive copies and moves, re-encoding only changed records. Asset
 * fingerprints and freshness annotation are tested on their own and through update.
 */
#include "core/store/store.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv {
namespace {

// Wing "w" and room "r" by default, and "{}" metadata, which add keeps as given.
NewMemoryRecord drawer(std::string content, std::string wing = "w", std::string room = "r",
                       std::optional<std::string> tenant = std::nullopt) {
  NewMemoryRecord r;
  r.content = std::move(content);
  r.wing = std::move(wing);
  r.room = std::move(room);
  r.tenant_id = std::move(tenant);
  r.metadata_json = "{}";
  return r;
}

MemoryAssetDescriptor asset(std::string uri, std::string metadata = "") {
  MemoryAssetDescriptor a;
  a.uri = std::move(uri);
  a.metadata_json = std::move(metadata);
  return a;
}

// Ids in list() order, which the store keeps sorted by id bytes.
std::vector<std::string> ids(const MemoryStore& store) {
  std::vector<std::string> out;
  for (const MemoryRecord* r : store.list()) out.push_back(r->id);
  return out;
}

// The content index must point at every record and at nothing else.
void expect_consistent(const MemoryStore& store) {
  // With one entry found below for each record, equal sizes leave no room for stray entries.
  ASSERT_EQ(store.content_index().size(), store.records().size());
  for (const auto& [id, record] : store.records()) {
    EXPECT_EQ(id, record.id);
    // The index key hashes content and tenant only, not wing or room.
    auto found = store.content_index().find(content_hash(record.content, record.tenant_id));
    ASSERT_NE(found, store.content_index().end()) << id;
    EXPECT_EQ(found->second, id);
  }
}

TEST(StableIds, ContentHashAndRecordIds) {
  // Fixed values pin the hashing: a change to it alters every derived id, and these checks fail
  // first.
  EXPECT_EQ(content_hash("abc", std::nullopt), 0x55f5729fabebe13fULL);
  EXPECT_EQ(memory_record_id("abc", "w", "r", std::nullopt), "mem_73e71122e90a3f12");
  // A tenant changes the id for the same content, wing and room.
  EXPECT_EQ(memory_record_id("abc", "w", "r", std::string("t")), "mem_74125bb9fb1c7d0e");
  // Untrimmed: blanks are part of the hash.
  EXPECT_NE(memory_record_id(" abc", "w", "r", std::nullopt), "mem_73e71122e90a3f12");
  // An empty tenant differs from no tenant.
  EXPECT_NE(content_hash("abc", std::string()), content_hash("abc", std::nullopt));
}

TEST(StoreAdd, AssignsIdAndInitialLifecycleAndRefusesDuplicateContent) {
  MemoryStore store;
  auto first = store.add(drawer("abc"));
  ASSERT_TRUE(first.ok());
  // add derives the id from content, wing, room and tenant, giving the value pinned in StableIds.
  EXPECT_EQ(first->id, "mem_73e71122e90a3f12");
  EXPECT_EQ(first->lifecycle, LifecycleMetadata::initial());
  EXPECT_EQ(first->metadata_json, "{}");

  // Same content and tenant in any wing and room.
  auto again = store.add(drawer("abc", "other", "place"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), StoreError::duplicate_content("mem_73e71122e90a3f12"));
  EXPECT_EQ(debug_form(again.error()), R"(DuplicateContent { existing_id: "mem_73e71122e90a3f12" })");

  // A tenant makes a different hash, so the same content is accepted.
  auto tenant = store.add(drawer("abc", "w", "r", "t"));
  ASSERT_TRUE(tenant.ok());
  EXPECT_EQ(tenant->id, "mem_74125bb9fb1c7d0e");

  // Content is kept untrimmed, so surrounding blanks make distinct content.
  auto spaced = store.add(drawer("  abc "));
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->content, "  abc ");
  EXPECT_EQ(store.size(), 3u);
  expect_consistent(store);
}

TEST(StoreAdd, KeepsAGivenLifecycle) {
  MemoryStore store;
  NewMemoryRecord input = drawer("x");
  LifecycleMetadata lifecycle;
  lifecycle.state = MemoryLifecycleState::Archived;
  lifecycle.confidence_percent = 7;
  input.lifecycle = lifecycle;
  auto added = store.add(input);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->lifecycle, lifecycle);
}

TEST(StoreAdd, ValidationOrderAndTexts) {
  struct Case {
    const char* name;
    NewMemoryRecord input;
    StoreError error;
  };
  // Content, wing and room all blank: the content error is reported first.
  NewMemoryRecord blank_all = drawer("   ", " ", "\t");
  // Wing is U+3000 and room empty: wing is checked before room, and Unicode blanks count as blank.
  NewMemoryRecord blank_wing = drawer("x", "\u3000", "");
  NewMemoryRecord blank_room = drawer("x", "w", "\n");
  NewMemoryRecord blank_uri = drawer("x");
  blank_uri.assets = {asset("  ")};
  NewMemoryRecord bad_metadata = drawer("x");
  // The first asset's blank metadata passes; the second's "{" does not, and the error names its
  // uri with the leading space kept.
  bad_metadata.assets = {asset("file:///a", "   "), asset(" file:///b", "{")};
  NewMemoryRecord two_values = drawer("x");
  // Two JSON values in one string are refused rather than read as the first.
  two_values.assets = {asset("u", "{} {}")};
  const Case cases[] = {
      {"blank_content_first", blank_all, StoreError::empty_content()},
      {"blank_wing_unicode_space", blank_wing, StoreError::empty_wing()},
      {"blank_room", blank_room, StoreError::empty_room()},
      {"blank_asset_uri", blank_uri, StoreError::invalid_asset("asset uri must not be empty")},
      {"asset_metadata_not_json_names_untrimmed_uri", bad_metadata,
       StoreError::invalid_asset("asset metadata_json must be valid JSON for  file:///b")},
      {"asset_metadata_two_values", two_values,
       StoreError::invalid_asset("asset metadata_json must be valid JSON for u")},
  };
  for (const auto& c : cases) {
    MemoryStore store;
    auto added = store.add(c.input);
    ASSERT_FALSE(added.ok()) << c.name;
    EXPECT_EQ(added.error(), c.error) << c.name;
    // A refused add leaves the store empty.
    EXPECT_TRUE(store.empty()) << c.name;
  }
}

TEST(StoreErrorDebugForm, VariantsAndQuoting) {
  struct Case {
    StoreError error;
    const char* text;
  };
  const Case cases[] = {
      {StoreError::empty_content(), "EmptyContent"},
      {StoreError::empty_wing(), "EmptyWing"},
      {StoreError::empty_room(), "EmptyRoom"},
      {StoreError::not_found("mem_1"), R"(NotFound { id: "mem_1" })"},
      {StoreError::invalid_asset("a\"b\\c\td"), R"(InvalidAsset { detail: "a\"b\\c\td" })"},
      {StoreError::invalid_snapshot("x\ny"), R"(InvalidSnapshot { detail: "x\ny" })"},
  };
  // Details are quoted, with quotes, backslashes, tabs and line feeds escaped.
  for (const auto& c : cases) EXPECT_EQ(debug_form(c.error), c.text);
}

// add "abc"/w/r, change its content to "xyz", add "abc"/w/r again: the new
// record derives the id the first one still holds.
TEST(StoreAdd, RefusesAnIdThatAnUpdatedRecordStillHolds) {
  MemoryStore store;
  ASSERT_TRUE(store.add(drawer("abc")).ok());
  UpdateMemoryRecord change;
  change.content = "xyz";
  // update keeps the id although the content it was derived from has changed.
  ASSERT_TRUE(store.update("mem_73e71122e90a3f12", change).ok());

  auto again = store.add(drawer("abc"));
  ASSERT_FALSE(again.ok());
  // The new record's derived id is already held, so add refuses it as a duplicate of that record,
  // though their content differs.
  EXPECT_EQ(again.error(), StoreError::duplicate_content("mem_73e71122e90a3f12"));
  ASSERT_NE(store.get("mem_73e71122e90a3f12"), nullptr);
  EXPECT_EQ(store.get("mem_73e71122e90a3f12")->content, "xyz");
  EXPECT_EQ(store.size(), 1u);
  // The refused add left one record, still holding "xyz", and a consistent index.
  expect_consistent(store);
}

TEST(StoreFromRecords, RefusesTwoRecordsWithOneId) {
  MemoryStore store;
  ASSERT_TRUE(store.add(drawer("abc")).ok());
  UpdateMemoryRecord change;
  change.content = "xyz";
  MemoryRecord updated = *store.update("mem_73e71122e90a3f12", change);
  MemoryStore other;
  MemoryRecord fresh = *other.add(drawer("abc"));
  // Two records with one id but different content, the state the test above keeps add from
  // reaching.
  ASSERT_EQ(updated.id, fresh.id);

  auto built = MemoryStore::from_records({updated, fresh});
  ASSERT_FALSE(built.ok());
  // from_records reports the id clash as an invalid snapshot, not as duplicate content.
  EXPECT_EQ(built.error(),
            StoreError::invalid_snapshot("duplicate record id mem_73e71122e90a3f12"));
}

TEST(StoreFromRecords, KeepsIdsAndChecksLikeAdd) {
  MemoryRecord a;
  a.id = "any-id";
  a.content = "one";
  a.wing = "w";
  a.room = "r";
  MemoryRecord b = a;
  b.id = "other";
  // from_records keeps the given ids rather than deriving them.
  auto built = MemoryStore::from_records({a});
  ASSERT_TRUE(built.ok());
  ASSERT_NE(built->get("any-id"), nullptr);
  expect_consistent(*built);

  auto duplicate = MemoryStore::from_records({a, b});
  ASSERT_FALSE(duplicate.ok());
  // a and b share content and tenant, so the second is refused as a duplicate of the first.
  EXPECT_EQ(duplicate.error(), StoreError::duplicate_content("any-id"));

  MemoryRecord blank = a;
  blank.room = " ";
  auto refused = MemoryStore::from_records({blank});
  ASSERT_FALSE(refused.ok());
  // Blank fields are refused as in add.
  EXPECT_EQ(refused.error(), StoreError::empty_room());
}

TEST(StoreFromPreindexed, ChecksAgreementOfTheMaps) {
  MemoryRecord a;
  a.id = "mem_a";
  a.content = "one";
  a.wing = "w";
  a.room = "r";
  MemoryRecord b = a;
  b.id = "mem_b";
  b.content = "two";
  // Index keys are the hashes of each record's content with no tenant, as expect_consistent
  // checks.
  const uint64_t ha = content_hash("one", std::nullopt);
  const uint64_t hb = content_hash("two", std::nullopt);

  struct Case {
    const char* name;
    MemoryStore::RecordMap records;
    MemoryStore::ContentIndex index;
    std::optional<StoreError> error;
  };
  // Each failing case breaks one agreement: map sizes, map key against record id, a hash present
  // for each record, and that hash pointing back at the record.
  const Case cases[] = {
      {"agreeing_maps", {{"mem_a", a}, {"mem_b", b}}, {{ha, "mem_a"}, {hb, "mem_b"}}, {}},
      {"count_mismatch", {{"mem_a", a}}, {},
       StoreError::invalid_snapshot("content index does not cover every record id")},
      {"key_differs_from_id", {{"mem_x", a}}, {{ha, "mem_x"}},
       StoreError::invalid_snapshot("records map key mem_x does not match record payload id mem_a")},
      {"hash_missing", {{"mem_a", a}}, {{hb, "mem_a"}},
       StoreError::invalid_snapshot("content index missing hash for record id mem_a")},
      {"hash_points_elsewhere", {{"mem_a", a}}, {{ha, "mem_b"}},
       StoreError::invalid_snapshot("content index hash for record id mem_a points to mem_b")},
  };
  for (const auto& c : cases) {
    auto built = MemoryStore::from_preindexed(c.records, c.index);
    if (!c.error) {
      ASSERT_TRUE(built.ok()) << c.name;
      // A successful build lists the records in id order.
      EXPECT_EQ(ids(*built), (std::vector<std::string>{"mem_a", "mem_b"}));
    } else {
      ASSERT_FALSE(built.ok()) << c.name;
      EXPECT_EQ(built.error(), *c.error) << c.name;
    }
  }
}

TEST(StoreList, OrdersIdsBytewise) {
  std::vector<MemoryRecord> records;
  for (const char* id : {"b", "a", "ab", "\xc3\xa9", "B"}) {
    MemoryRecord r;
    r.id = id;
    r.content = std::string("content ") + id;
    r.wing = "w";
    r.room = "r";
    records.push_back(r);
  }
  auto store = MemoryStore::from_records(records);
  ASSERT_TRUE(store.ok());
  // Comparison is by unsigned bytes: "B" (0x42) before lower case, a prefix before its extensions,
  // and 0xc3 after all ASCII.
  EXPECT_EQ(ids(*store), (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
}

// A stand-in for the snapshot forms that counts its calls, so that kept
// forms show as calls not made.
int g_encodings = 0;
// The json form changes with id, content or confidence and the binary form with wing, so a stale
// cached form shows as a mismatch.
MemoryStore::EncodedRecord counted_forms(const MemoryRecord& record) {
  ++g_encodings;
  return {record.id + "|" + record.content + "|" + std::to_string(record.lifecycle.confidence_percent),
          "bin:" + record.wing};
}

// The kept order and forms must be what a fresh sort and a fresh encoding
// give, for the store and for copies of it taken along the way.
void expect_listed_as_fresh(const MemoryStore& store, int max_encodings) {
  std::vector<std::string> sorted;
  for (const auto& [id, record] : store.records()) sorted.push_back(id);
  std::sort(sorted.begin(), sorted.end());
  const std::vector<const MemoryRecord*> listed = store.list();
  ASSERT_EQ(ids(store), sorted);
  // list() points at the records held in the map, not at copies of them.
  for (const MemoryRecord* record : listed) EXPECT_EQ(record, &store.records().at(record->id));
  const int before = g_encodings;
  const std::vector<const MemoryStore::EncodedRecord*> forms = store.encoded_records(counted_forms);
  // Only records changed since the last call may be encoded anew; the others come from kept forms.
  EXPECT_LE(g_encodings - before, max_encodings);
  ASSERT_EQ(forms.size(), listed.size());
  for (std::size_t i = 0; i < forms.size(); ++i) {
    // A fresh encoding for comparison, made after the count was taken.
    const MemoryStore::EncodedRecord fresh = counted_forms(*listed[i]);
    EXPECT_EQ(forms[i]->json, fresh.json);
    EXPECT_EQ(forms[i]->binary, fresh.binary);
  }
}

TEST(StoreList, KeptOrderAndFormsFollowEveryChangeAndCopy) {
  std::uint64_t state = 3;
  auto next = [&](std::uint64_t bound) {
    // A fixed-seed linear congruential step, so every run makes the same 160 choices; the high
    // bits pick the value.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((state >> 33) % bound);
  };
  // Restored records bring ids that are prefixes of others and bytes above
  // 0x7f, which added ones (all "mem_" and hex digits) never have.
  const char* const odd_ids[] = {"b", "a", "ab", "\xc3\xa9", "B", "mem_", "mem_\xff", "a\x01"};
  MemoryStore store;
  std::vector<std::pair<MemoryStore, std::vector<std::string>>> copies;
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE(step);
    std::vector<std::string> live = ids(store);
    // An empty store always gets an add, so the other kinds have a live id to work on.
    const std::size_t kind = live.empty() ? 0 : next(7);
    // The default: the step changes one record, which may then be encoded once.
    int changed = 1;
    if (kind == 0) {
      ASSERT_TRUE(store.add(drawer("drawer " + std::to_string(step), "w" + std::to_string(step % 3))).ok());
    } else if (kind == 1) {
      MemoryRecord record;
      // Odd ids repeat, and restore then refuses the taken id.
      record.id = odd_ids[next(std::size(odd_ids))];
      record.content = "odd " + std::to_string(step);
      record.wing = "w";
      record.room = "r";
      if (!store.restore(record).ok()) changed = 0;  // the id may be taken
    } else if (kind == 2) {
      // A removal needs no new encoding, so none is allowed.
      ASSERT_TRUE(store.remove(live[next(live.size())]).ok());
      changed = 0;
    } else if (kind == 3) {
      UpdateMemoryRecord change;
      change.content = "changed " + std::to_string(step);
      // Even steps also move the record to another wing, changing its binary form.
      if (step % 2 == 0) change.wing = "w" + std::to_string(step % 5);
      ASSERT_TRUE(store.update(live[next(live.size())], std::move(change)).ok());
    } else if (kind == 4) {
      // Feedback changes the record's lifecycle, so one encoding is allowed.
      ASSERT_TRUE(store.record_feedback(live[next(live.size())], MemoryFeedbackEvent::Helped, step).ok());
    } else if (kind == 5) {
      // The copy is stored with the ids it held then, so later changes to store must not show in
      // it.
      copies.emplace_back(store, live);  // a copy keeps this state
      changed = 0;
    } else {
      // Moved and assigned copies keep their order and forms too.
      MemoryStore moved(std::move(store));
      // The moved-from store lists nothing.
      EXPECT_TRUE(store.list().empty());
      MemoryStore assigned;
      assigned = moved;
      // The store ends as a move of a copy of a move, and must still need no encoding.
      store = std::move(assigned);
      changed = 0;
    }
    expect_listed_as_fresh(store, changed);
    for (const auto& [copy, copy_ids] : copies) {
      EXPECT_EQ(ids(copy), copy_ids);
      // Copies never encode: the forms they were taken with still serve them.
      expect_listed_as_fresh(copy, 0);
    }
  }
}

TEST(StoreRemove, RemovesRecordAndIndexEntry) {
  MemoryStore store;
  ASSERT_TRUE(store.add(drawer("abc")).ok());
  // The id pinned for "abc" in w/r.
  auto removed = store.remove("mem_73e71122e90a3f12");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->content, "abc");
  EXPECT_TRUE(store.empty());
  expect_consistent(store);
  // The content can be filed again.
  EXPECT_TRUE(store.add(drawer("abc")).ok());
  auto missing = store.remove("mem_nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), StoreError::not_found("mem_nope"));
}

TEST(StoreUpdate, AppliesEveryKindOfChange) {
  MemoryStore store;
  NewMemoryRecord input = drawer("abc");
  input.user_id = "u";
  input.source_uri = "s";
  const std::string id = store.add(input)->id;

  UpdateMemoryRecord change;
  change.wing = "w2";
  change.tenant_id = std::optional<std::string>("t");  // set
  change.user_id = std::optional<std::string>();       // clear
  change.privacy_class = PrivacyClass::Regulated;
  change.metadata_json = R"({"k":1})";
  // Fields the change leaves unset keep their values, as source_uri shows below.
  auto updated = store.update(id, change);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->id, id);
  EXPECT_EQ(updated->wing, "w2");
  EXPECT_EQ(updated->tenant_id, std::optional<std::string>("t"));
  EXPECT_EQ(updated->user_id, std::nullopt);
  EXPECT_EQ(updated->source_uri, std::optional<std::string>("s"));  // kept
  EXPECT_EQ(updated->privacy_class, PrivacyClass::Regulated);
  EXPECT_EQ(updated->metadata_json, R"({"k":1})");
  EXPECT_EQ(*store.get(id), *updated);
  expect_consistent(store);
  // The tenant moved: the old content/tenant pair is free again (in another
  // wing, as the derived id of "abc"/w/r is still held by the updated record).
  EXPECT_TRUE(store.add(drawer("abc", "w3")).ok());
}

TEST(StoreUpdate, DuplicateContentAndFailuresChangeNothing) {
  MemoryStore store;
  const std::string a = store.add(drawer("one"))->id;
  const std::string b = store.add(drawer("two"))->id;
  // Taken to compare the size with after the refused updates.
  const MemoryStore before = store;

  UpdateMemoryRecord same;
  same.room = "elsewhere";
  // Only the room changes; the unchanged content does not clash with the record's own index entry.
  EXPECT_TRUE(store.update(a, same).ok());  // content unchanged: not a duplicate of itself

  UpdateMemoryRecord clash;
  clash.content = "two";
  clash.room = "changed";
  // The clash with b is found and none of the change is applied: the room keeps the value from the
  // earlier update.
  auto refused = store.update(a, clash);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), StoreError::duplicate_content(b));
  EXPECT_EQ(store.get(a)->content, "one");
  EXPECT_EQ(store.get(a)->room, "elsewhere");

  UpdateMemoryRecord blank;
  blank.content = " ";
  auto blank_refused = store.update(a, blank);
  ASSERT_FALSE(blank_refused.ok());
  // Blank content is refused as in add.
  EXPECT_EQ(blank_refused.error(), StoreError::empty_content());

  auto missing = store.update("mem_none", same);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), StoreError::not_found("mem_none"));
  expect_consistent(store);
  // No failed update added or removed a record.
  EXPECT_EQ(before.size(), store.size());
}

TEST(AssetFreshness, FingerprintAndFreshnessBlocks) {
  MemoryAssetDescriptor plain = asset("u");
  // The fingerprint joins modality, media type, digest, byte count, extractor and text; the uri is
  // not in it.
  EXPECT_EQ(asset_fingerprint(plain), "modality:text|media_type:|sha256:|bytes:0|extractor:|text:");
  MemoryAssetDescriptor full = plain;
  full.modality = MemoryAssetModality::Image;
  full.media_type = "image/png";
  full.sha256 = "ab";
  full.bytes = 12;
  full.extractor = "ocr";
  full.text_representation = "a cat";
  // metadata_json is left out of the fingerprint, so this value never shows.
  full.metadata_json = "ignored";
  EXPECT_EQ(asset_fingerprint(full),
            "modality:image|media_type:image/png|sha256:ab|bytes:12|extractor:ocr|text:a cat");

  // Existing metadata with a stale flag and another key, to show which parts of it survive.
  MemoryAssetDescriptor png = asset("u", R"({"z":1,"asset_freshness":{"stale":true}})");
  png.media_type = "image/png";
  MemoryAssetDescriptor jpeg = asset("u");
  jpeg.media_type = "image/jpeg";

  struct Case {
    const char* name;
    MemoryAssetDescriptor asset;
    const MemoryAssetDescriptor* previous;
    std::string metadata;
  };
  // A fingerprint differing from the previous asset's sets source_changed and records the previous
  // fingerprint; the existing stale flag and "z" key are kept, keys come out in byte order, and
  // metadata that is not a JSON object is replaced by the freshness block alone.
  const Case cases[] = {
      {"source_changed_with_both_fingerprints_keeps_stale_flag", png, &jpeg,
       R"({"asset_freshness":{"content_fingerprint":"modality:text|media_type:image/png|sha256:|bytes:0|extractor:|text:","contract":"memory_asset_freshness_v1","previous_content_fingerprint":"modality:text|media_type:image/jpeg|sha256:|bytes:0|extractor:|text:","source_changed":true,"stale":true},"z":1})"},
      {"unchanged_asset", jpeg, &jpeg,
       R"({"asset_freshness":{"content_fingerprint":"modality:text|media_type:image/jpeg|sha256:|bytes:0|extractor:|text:","contract":"memory_asset_freshness_v1","source_changed":false,"stale":false}})"},
      {"new_uri_and_non_object_metadata_dropped", asset("v", "[1,2]"), nullptr,
       R"({"asset_freshness":{"content_fingerprint":"modality:text|media_type:|sha256:|bytes:0|extractor:|text:","contract":"memory_asset_freshness_v1","source_changed":false,"stale":false}})"},
  };
  for (const auto& c : cases) {
    const MemoryAssetDescriptor annotated = annotate_asset_freshness(c.asset, c.previous);
    EXPECT_EQ(annotated.metadata_json, c.metadata) << c.name;
    // Apart from metadata_json the annotated asset equals the input.
    MemoryAssetDescriptor rest = annotated;
    rest.metadata_json = c.asset.metadata_json;
    EXPECT_EQ(rest, c.asset) << c.name;
  }
}

TEST(StoreUpdate, NewAssetsPairWithTheLastCurrentAssetOfTheirUri) {
  MemoryStore store;
  NewMemoryRecord input = drawer("abc");
  MemoryAssetDescriptor first = asset("u");
  first.media_type = "a/first";
  MemoryAssetDescriptor last = asset("u");
  last.media_type = "a/last";
  input.assets = {first, last};
  const std::string id = store.add(input)->id;

  UpdateMemoryRecord change;
  // The first asset matches the last stored "u" exactly; the second has a new uri and metadata
  // that is not JSON.
  change.assets = std::vector<MemoryAssetDescriptor>{last, asset("new", "not json")};
  auto updated = store.update(id, change);
  ASSERT_TRUE(updated.ok());
  ASSERT_EQ(updated->assets.size(), 2u);
  // Paired with the last "u": unchanged, so no previous fingerprint.
  EXPECT_NE(updated->assets[0].metadata_json.find(R"("source_changed":false)"), std::string::npos);
  EXPECT_EQ(updated->assets[0].metadata_json.find("previous_content_fingerprint"),
            std::string::npos);
  // The non-JSON metadata is replaced by a freshness block, and the update still succeeds.
  EXPECT_EQ(updated->assets[1].metadata_json.rfind(R"({"asset_freshness":)", 0), 0u);
}

TEST(StoreFeedback, ChangesOnlyTheLifecycle) {
  MemoryStore store;
  const std::string id = store.add(drawer("abc"))->id;
  const auto index_before = store.content_index();
  auto after = store.record_feedback(id, MemoryFeedbackEvent::Contradicted, 42);
  ASSERT_TRUE(after.ok());
  // Contradicted feedback sets confidence to 30 and the state to Contradicted.
  EXPECT_EQ(after->lifecycle.confidence_percent, 30);
  EXPECT_EQ(after->lifecycle.state, MemoryLifecycleState::Contradicted);
  EXPECT_EQ(*store.get(id), *after);
  // Feedback leaves the content index as it was.
  EXPECT_EQ(store.content_index(), index_before);

  auto missing = store.record_feedback("mem_x", MemoryFeedbackEvent::Used, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), StoreError::not_found("mem_x"));
}

TEST(StoreCopy, CopiesAreIndependent) {
  MemoryStore store;
  const std::string id = store.add(drawer("abc"))->id;
  MemoryStore copy = store;
  // Removing from the copy leaves the original's record in place.
  ASSERT_TRUE(copy.remove(id).ok());
  EXPECT_NE(store.get(id), nullptr);
  EXPECT_EQ(copy.get(id), nullptr);
}

}  // namespace
}  // namespace qv
