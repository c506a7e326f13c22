/*
 * Exercises the search layer of the memory store: the fingerprint over searched record fields, the
 * text each record contributes to an index, cached and persisted index engines, scope and privacy
 * filtering, and graph-based reranking. Tests build a MemoryStore from drawer records and call
 * search_with_cache_and_provider with a SearchIndexCache and a MemoryIndexFiles provider, so each
 * run can read the cache counters and the saved snapshots. A second, fresh SearchIndexCache over
 * the same MemoryIndexFiles stands for a restarted process that finds indexes already on disk.
 * Cache entries are looked up by SearchIndexKey::from_request, so requests differing in privacy
 * ceiling, workspace or groups each get their own engine.
 */
#include "core/store/search.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/graph/graph.h"

namespace qv {
namespace {

// Persisted indexes held in memory, by storage key, as a restarted process
// would find them on disk.
class MemoryIndexFiles : public PersistedSearchIndexProvider {
 public:
  // Returns null both when nothing is stored under the key's storage string and when from_snapshot
  // rejects the stored snapshot, so the caller gets no engine in either case.
  SearchIndexCache::EnginePtr load_persisted_search_index(const SearchIndexKey& key) const override {
    auto found = files.find(key.storage_key());
    if (found == files.end()) return nullptr;
    std::optional<HybridSearchEngine> engine = HybridSearchEngine::from_snapshot(found->second);
    if (!engine) return nullptr;
    return std::make_shared<HybridSearchEngine>(std::move(*engine));
  }

  // insert_or_assign replaces any earlier snapshot under the same storage key, so files.size()
  // counts distinct keys, which the tests compare against cache entries.
  void save_persisted_search_index(const SearchIndexKey& key,
                                   const HybridSearchEngine& engine) const override {
    files.insert_or_assign(key.storage_key(), engine.snapshot());
  }

  // Mutable because the provider interface loads and saves through const methods; tests read this
  // map directly to count saved indexes.
  mutable std::map<std::string, HybridSearchEngineSnapshot> files;
};

// Every drawer lands in wing w and room r, so its indexed text begins with "w r ", as the
// interaction document test checks.
NewMemoryRecord drawer(std::string content, std::string metadata = "{}",
                       PrivacyClass privacy = PrivacyClass::Public) {
  NewMemoryRecord r;
  r.content = std::move(content);
  r.wing = "w";
  r.room = "r";
  r.metadata_json = std::move(metadata);
  r.privacy_class = privacy;
  return r;
}

// Adds the drawers in order and reports a failed add without stopping, so the store is returned
// with whatever did get in.
MemoryStore store_with(std::vector<NewMemoryRecord> drawers) {
  MemoryStore store;
  for (auto& d : drawers) {
    auto added = store.add(std::move(d));
    EXPECT_TRUE(added) << debug_form(added.error());
  }
  return store;
}

// By default the scope is empty and the ceiling unset, which the tests expect to match every
// record regardless of privacy; a limit of 10 is more than any store here holds.
SearchRequest request(std::string query, Scope scope = {},
                      std::optional<PrivacyClass> ceiling = std::nullopt, std::size_t limit = 10) {
  SearchRequest r;
  r.query = std::move(query);
  r.scope = std::move(scope);
  r.privacy_ceiling = ceiling;
  r.limit = limit;
  return r;
}

Scope workspace(std::string id) {
  Scope s;
  s.workspace_id = std::move(id);
  return s;
}

Scope groups(std::vector<std::string> ids) {
  Scope s;
  s.group_ids = std::move(ids);
  return s;
}

// Keeps hit order, so comparing against a vector also checks ranking.
std::vector<std::string> contents_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.record.content);
  return out;
}

// Fills every field the fingerprint cases touch, including one Image asset with all optional
// fields present, so each case can change or reset exactly one of them.
MemoryRecord full_record() {
  MemoryRecord r;
  r.id = "mem_1";
  r.content = "quarterly plan";
  r.wing = "work";
  r.room = "planning";
  r.tenant_id = "t";
  r.user_id = "u";
  r.agent_id = "a";
  r.privacy_class = PrivacyClass::Internal;
  r.source_uri = "file:///plan.md";
  r.source_hash = "abc";
  r.metadata_json = "{\"workspace_id\":\"W1\"}";
  MemoryAssetDescriptor asset;
  asset.uri = "file:///plan.png";
  asset.modality = MemoryAssetModality::Image;
  asset.media_type = "image/png";
  asset.sha256 = "00ff";
  asset.bytes = 12;
  asset.extractor = "ocr";
  asset.extraction_status = MemoryAssetExtractionStatus::Extracted;
  asset.text_representation = "slide one";
  asset.metadata_json = "{}";
  r.assets = {asset};
  return r;
}

std::uint64_t fingerprint_of(std::vector<MemoryRecord> records) {
  auto store = MemoryStore::from_records(std::move(records));
  EXPECT_TRUE(store) << debug_form(store.error());
  return search_fingerprint(*store);
}

// ---------------------------------------------------------------------------
// Fingerprint.

TEST(SearchFingerprint, EmptyStore) {
  // The store method and the free function must give the same fixed value for no records, so an
  // empty store still has a definite fingerprint.
  EXPECT_EQ(search_fingerprint(MemoryStore()), 0xf9003207cf9e4d4cULL);
  EXPECT_EQ(compute_search_fingerprint({}), 0xf9003207cf9e4d4cULL);
}

TEST(SearchFingerprint, IndependentOfRecordOrder) {
  MemoryRecord a = full_record();
  MemoryRecord b = full_record();
  b.id = "mem_2";
  b.content = "second";
  MemoryRecord c = full_record();
  c.id = "mem_3";
  c.content = "third";
  c.assets.clear();
  // Three orderings of the same records must agree while dropping c must not, so the fingerprint
  // follows the set of records, not their sequence.
  const std::uint64_t forward = fingerprint_of({a, b, c});
  EXPECT_EQ(fingerprint_of({c, a, b}), forward);
  EXPECT_EQ(fingerprint_of({b, c, a}), forward);
  EXPECT_NE(fingerprint_of({a, b}), forward);
}

TEST(SearchFingerprint, SearchedFieldsEnterAndOthersDoNot) {
  // Each case changes one field of full_record and states whether the fingerprint must move: id,
  // placement, owners, privacy and every asset field enter, while lifecycle feedback, record
  // metadata and source fields stay out.
  const struct {
    const char* field;
    std::function<void(MemoryRecord&)> change;
    bool enters;
  } cases[] = {
      {"id", [](MemoryRecord& r) { r.id = "mem_9"; }, true},
      {"content", [](MemoryRecord& r) { r.content = "other plan"; }, true},
      {"wing", [](MemoryRecord& r) { r.wing = "home"; }, true},
      {"room", [](MemoryRecord& r) { r.room = "desk"; }, true},
      {"tenant", [](MemoryRecord& r) { r.tenant_id.reset(); }, true},
      {"user", [](MemoryRecord& r) { r.user_id = "v"; }, true},
      {"agent", [](MemoryRecord& r) { r.agent_id.reset(); }, true},
      {"privacy", [](MemoryRecord& r) { r.privacy_class = PrivacyClass::Regulated; }, true},
      {"asset uri", [](MemoryRecord& r) { r.assets[0].uri = "file:///b.png"; }, true},
      {"asset modality", [](MemoryRecord& r) { r.assets[0].modality = MemoryAssetModality::Video; }, true},
      {"asset media type", [](MemoryRecord& r) { r.assets[0].media_type.reset(); }, true},
      {"asset sha256", [](MemoryRecord& r) { r.assets[0].sha256 = "11"; }, true},
      {"asset size absent", [](MemoryRecord& r) { r.assets[0].bytes.reset(); }, true},
      {"asset size", [](MemoryRecord& r) { r.assets[0].bytes = 13; }, true},
      {"asset extractor", [](MemoryRecord& r) { r.assets[0].extractor = "asr"; }, true},
      {"asset status", [](MemoryRecord& r) { r.assets[0].extraction_status = MemoryAssetExtractionStatus::Unsupported; }, true},
      {"asset text", [](MemoryRecord& r) { r.assets[0].text_representation.reset(); }, true},
      {"asset metadata", [](MemoryRecord& r) { r.assets[0].metadata_json = "{\"a\":1}"; }, true},
      {"asset added", [](MemoryRecord& r) { r.assets.push_back(r.assets[0]); }, true},
      {"lifecycle", [](MemoryRecord& r) { r.lifecycle.apply_feedback(MemoryFeedbackEvent::Helped, 5); }, false},
      {"record metadata", [](MemoryRecord& r) { r.metadata_json = "{\"workspace_id\":\"W2\"}"; }, false},
      {"source uri", [](MemoryRecord& r) { r.source_uri.reset(); }, false},
      {"source hash", [](MemoryRecord& r) { r.source_hash = "def"; }, false},
  };
  const std::uint64_t base = fingerprint_of({full_record()});
  for (const auto& c : cases) {
    MemoryRecord changed = full_record();
    c.change(changed);
    // Compares against the fingerprint of the unchanged one-record store; a mismatch is labelled
    // with the case's field name.
    EXPECT_EQ(fingerprint_of({changed}) != base, c.enters) << c.field;
  }
}

TEST(SearchFingerprint, KeptUntilTheStoreChanges) {
  MemoryStore store = store_with({drawer("abc")});
  const std::uint64_t before = store.search_fingerprint();
  const MemoryStore snapshot = store;  // shares what it derived until one side changes

  ASSERT_TRUE(store.add(drawer("def")));
  // After an add the kept value must change, equal a fresh computation over the current records,
  // and leave the earlier copy on its old value.
  EXPECT_NE(store.search_fingerprint(), before);
  EXPECT_EQ(store.search_fingerprint(), compute_search_fingerprint(store.records()));
  EXPECT_EQ(snapshot.search_fingerprint(), before);

  const std::uint64_t two = store.search_fingerprint();
  UpdateMemoryRecord change;
  change.content = "ghi";
  // mem_73e71122e90a3f12 is the id the store gave the abc drawer, as the interaction document test
  // below also shows; changing its content must move the fingerprint.
  ASSERT_TRUE(store.update("mem_73e71122e90a3f12", change));
  EXPECT_EQ(store.search_fingerprint(), compute_search_fingerprint(store.records()));
  EXPECT_NE(store.search_fingerprint(), two);

  const std::uint64_t updated = store.search_fingerprint();
  // Feedback touches only the lifecycle, which is outside the fingerprint, so the kept value stays
  // the same.
  ASSERT_TRUE(store.record_feedback("mem_73e71122e90a3f12", MemoryFeedbackEvent::Used, 7));
  EXPECT_EQ(store.search_fingerprint(), updated);

  ASSERT_TRUE(store.remove("mem_73e71122e90a3f12"));
  // Removal must again leave the kept value equal to a fresh computation.
  EXPECT_EQ(store.search_fingerprint(), compute_search_fingerprint(store.records()));
}

// ---------------------------------------------------------------------------
// Documents.

TEST(IndexedRecordText, WingRoomContentAndAssets) {
  MemoryRecord bare = full_record();
  bare.assets.clear();
  // Wing, room and content are joined by single spaces and followed by a space even when there are
  // no assets.
  EXPECT_EQ(indexed_record_text(bare), "work planning quarterly plan ");
  MemoryRecord with_asset = full_record();
  MemoryAssetDescriptor second;
  second.uri = "file:///memo.txt";
  with_asset.assets.push_back(second);
  // Each asset adds its modality, uri and extraction status, then its extractor and text when
  // present; the default second descriptor adds only text, its uri and pending_local_extractor,
  // and the whole string then ends without a trailing space.
  EXPECT_EQ(indexed_record_text(with_asset),
            "work planning quarterly plan image file:///plan.png extracted ocr slide one "
            "text file:///memo.txt pending_local_extractor");
}

TEST(InteractionDocuments, PreparedOncePerUnchangedStore) {
  MemoryStore store = store_with({drawer("abc")});
  auto first = store.interaction_document("mem_73e71122e90a3f12");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, InteractionDocument::from_text("w r abc "));
  // The same pointer comes back on the second call, so the document is prepared once and shared
  // while the store is unchanged.
  EXPECT_EQ(store.interaction_document("mem_73e71122e90a3f12"), first);
  // An unknown id gives null rather than an error.
  EXPECT_EQ(store.interaction_document("mem_unknown"), nullptr);

  UpdateMemoryRecord change;
  change.room = "kitchen";
  // Room is part of the indexed text, so the update must yield a new document with kitchen in it.
  ASSERT_TRUE(store.update("mem_73e71122e90a3f12", change));
  EXPECT_EQ(*store.interaction_document("mem_73e71122e90a3f12"),
            InteractionDocument::from_text("w kitchen abc "));
}

// ---------------------------------------------------------------------------
// Searching.

TEST(Search, FindsTheRecordThroughAllThreeLists) {
  const MemoryStore store = store_with({drawer("abc")});
  SearchIndexCache cache;
  MemoryIndexFiles files;
  const auto hits = search_with_cache_and_provider(store, request("abc"), cache, files);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].record.id, "mem_73e71122e90a3f12");
  EXPECT_EQ(hits[0].record, *store.get("mem_73e71122e90a3f12"));
  // The single record matches on all three lanes, each reported with a lane: prefix in this order.
  EXPECT_EQ(hits[0].reasons, (std::vector<std::string>{"lane:bm25", "lane:lexical", "lane:vector"}));
  EXPECT_GT(hits[0].score, 0.0f);
}

TEST(Search, CountersOfAMissThenAHit) {
  const MemoryStore store = store_with({drawer("abc"), drawer("abd")});
  SearchIndexCache cache;
  MemoryIndexFiles files;
  // The first search finds the engine neither in memory nor in the provider, so it builds one,
  // saves one snapshot and caches one entry.
  const auto first = search_with_cache_and_provider(store, request("abc"), cache, files);
  SearchIndexCacheStats stats = cache.stats();
  EXPECT_EQ(stats.entries, 1u);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.persisted_misses, 1u);
  EXPECT_EQ(stats.builds, 1u);
  EXPECT_EQ(stats.saves, 1u);
  EXPECT_EQ(stats.hits, 0u);
  EXPECT_EQ(files.files.size(), 1u);

  // The repeat is served from memory: only hits rises, and the results are identical.
  const auto second = search_with_cache_and_provider(store, request("abc"), cache, files);
  EXPECT_EQ(second, first);
  stats = cache.stats();
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.builds, 1u);
  EXPECT_EQ(stats.entries, 1u);
}

TEST(Search, BlankQueryOrZeroLimitMovesNothing) {
  const MemoryStore store = store_with({drawer("abc")});
  SearchIndexCache cache;
  MemoryIndexFiles files;
  // Whitespace, including the ideographic space U+3000, counts as a blank query.
  EXPECT_TRUE(search_with_cache_and_provider(store, request(" \t\u3000 "), cache, files).empty());
  EXPECT_TRUE(search_with_cache_and_provider(store, request("abc", {}, std::nullopt, 0), cache, files).empty());
  // Neither query reaches the cache or the provider: every counter stays zero and nothing is
  // saved.
  EXPECT_EQ(cache.stats(), SearchIndexCacheStats{});
  EXPECT_TRUE(files.files.empty());
}

TEST(Search, PersistedIndexServesAFreshCache) {
  const MemoryStore store = store_with({drawer("abc"), drawer("other words")});
  MemoryIndexFiles files;
  SearchIndexCache first_process;
  const auto built = search_with_cache_and_provider(store, request("abc"), first_process, files);

  SearchIndexCache second_process;
  // The second cache starts empty, so its engine must come from the saved snapshot; results match
  // and nothing is built or saved.
  const auto loaded = search_with_cache_and_provider(store, request("abc"), second_process, files);
  EXPECT_EQ(loaded, built);
  const SearchIndexCacheStats stats = second_process.stats();
  EXPECT_EQ(stats.persisted_hits, 1u);
  EXPECT_EQ(stats.persisted_misses, 0u);
  EXPECT_EQ(stats.builds, 0u);
  EXPECT_EQ(stats.saves, 0u);
}

TEST(Search, PrivacyCeilingChoosesItsOwnEngine) {
  const MemoryStore store = store_with({drawer("budget public"),
                                        drawer("budget secret", "{}", PrivacyClass::Regulated)});
  SearchIndexCache cache;
  MemoryIndexFiles files;
  // With an Internal ceiling the Regulated record is left out; without one both match, and the two
  // requests use separate cache entries and separate saved files.
  EXPECT_EQ(contents_of(search_with_cache_and_provider(store, request("budget", {}, PrivacyClass::Internal),
                                                       cache, files)),
            std::vector<std::string>{"budget public"});
  EXPECT_EQ(search_with_cache_and_provider(store, request("budget"), cache, files).size(), 2u);
  EXPECT_EQ(cache.stats().entries, 2u);
  EXPECT_EQ(files.files.size(), 2u);
}

// An engine found under a key is trusted to hold only what that key admits;
// a cached engine holding more (built before the ceiling or a sharing fact
// applied) still cannot hand out what the caller may not see.
TEST(Search, CachedEngineHoldingMoreIsCheckedAgainstTheCeiling) {
  const MemoryStore store = store_with({drawer("budget public"),
                                        drawer("budget secret", "{}", PrivacyClass::Regulated)});
  SearchIndexCache wide;
  MemoryIndexFiles files;
  ASSERT_EQ(search_with_cache_and_provider(store, request("budget"), wide, files).size(), 2u);

  SearchIndexCache cache;
  const SearchRequest internal = request("budget", {}, PrivacyClass::Internal);
  // Places the unrestricted engine under the Internal key, so the cache hit returns an engine
  // holding the Regulated record, which the search must still drop.
  cache.insert(SearchIndexKey::from_request(internal), wide.find(SearchIndexKey::from_request(request("budget"))));
  EXPECT_EQ(contents_of(search_with_cache_and_provider(store, internal, cache, files)),
            std::vector<std::string>{"budget public"});
  EXPECT_EQ(cache.stats().hits, 1u);
}

TEST(Search, CachedEngineOfAnotherWorkspaceYieldsNothing) {
  const MemoryStore store = store_with({drawer("roadmap one", "{\"workspace_id\":\"W1\"}")});
  SearchIndexCache cache;
  MemoryIndexFiles files;
  const SearchRequest w1 = request("roadmap", workspace("W1"));
  ASSERT_EQ(search_with_cache_and_provider(store, w1, cache, files).size(), 1u);
  const SearchRequest w2 = request("roadmap", workspace("W2"));
  // The W1 engine is placed under the W2 key; the W1 record must still yield no hit for a W2
  // request.
  cache.insert(SearchIndexKey::from_request(w2), cache.find(SearchIndexKey::from_request(w1)));
  EXPECT_TRUE(search_with_cache_and_provider(store, w2, cache, files).empty());
}

TEST(Search, WorkspacesStayApartInOneProcessAndAfterARestart) {
  // Workspace is read from either workspace_id or workspaceId; the third record names none and
  // appears only in the unscoped search.
  const MemoryStore store = store_with({drawer("roadmap one", "{\"workspace_id\":\"W1\"}"),
                                        drawer("roadmap two", "{\"workspaceId\":\"W2\"}"),
                                        drawer("roadmap shared")});
  MemoryIndexFiles files;
  SearchIndexCache cache;
  EXPECT_EQ(contents_of(search_with_cache_and_provider(store, request("roadmap", workspace("W1")), cache, files)),
            std::vector<std::string>{"roadmap one"});
  EXPECT_EQ(contents_of(search_with_cache_and_provider(store, request("roadmap", workspace("W2")), cache, files)),
            std::vector<std::string>{"roadmap two"});
  EXPECT_EQ(search_with_cache_and_provider(store, request("roadmap"), cache, files).size(), 3u);
  // Three distinct requests give three keys and so three saved snapshots.
  EXPECT_EQ(files.files.size(), 3u);

  // A restarted cache answers both workspace queries from the saved files, in reverse order, with
  // the same separation and two persisted hits.
  SearchIndexCache restarted;
  EXPECT_EQ(contents_of(search_with_cache_and_provider(store, request("roadmap", workspace("W2")), restarted, files)),
            std::vector<std::string>{"roadmap two"});
  EXPECT_EQ(contents_of(search_with_cache_and_provider(store, request("roadmap", workspace("W1")), restarted, files)),
            std::vector<std::string>{"roadmap one"});
  EXPECT_EQ(restarted.stats().persisted_hits, 2u);
}

TEST(Search, GroupsSeeOnlyWhatIsSharedWithThem) {
  // Groups come from a groupIds array or a group_scope split on |, and a record is visible only
  // when groupShared or group_shared is true; launch unshared lists g1 but is not shared.
  const MemoryStore store = store_with({
      drawer("launch g1", "{\"groupIds\":[\"g1\"],\"groupShared\":true}"),
      drawer("launch g2", "{\"group_scope\":\"g2|g3\",\"group_shared\":true}"),
      drawer("launch unshared", "{\"groupIds\":[\"g1\"]}"),
  });
  MemoryIndexFiles files;
  SearchIndexCache cache;
  EXPECT_EQ(contents_of(search_with_cache_and_provider(store, request("launch", groups({"g1"})), cache, files)),
            std::vector<std::string>{"launch g1"});
  // A repeated group id in the request still finds only launch g2, whose scope g2|g3 includes g3.
  EXPECT_EQ(contents_of(search_with_cache_and_provider(store, request("launch", groups({"g3", "g3"})), cache, files)),
            std::vector<std::string>{"launch g2"});
  EXPECT_EQ(search_with_cache_and_provider(store, request("launch", groups({"g1", "g2"})), cache, files).size(), 2u);
  // The groups g1, g3 twice, and g1 with g2 give three distinct keys, so three cache entries.
  EXPECT_EQ(cache.stats().entries, 3u);
}

// ---------------------------------------------------------------------------
// Graph adjustments.

TEST(GraphAdjustments, QueryWithoutIntentLeavesTheListAlone) {
  const MemoryStore store = store_with({drawer("Alice moved to Paris")});
  const std::vector<FusedDocument> list = {{"mem_x", {"bm25"}, 0.5f}};
  // "alice paris" has no question cue, so the list comes back unchanged; an empty list stays empty
  // even with an intent word.
  EXPECT_EQ(apply_graph_candidate_adjustments(store, "alice paris", list), list);
  EXPECT_TRUE(apply_graph_candidate_adjustments(store, "where", {}).empty());
}

TEST(GraphAdjustments, IntentRaisesTheRecordsTheGraphAnswers) {
  MemoryStore store = store_with({drawer("Alice: I moved to Paris last year."), drawer("grocery list")});
  // Store listing order is not relied on, so both ids are picked by content.
  const std::string alice = store.list()[0]->content == "grocery list" ? store.list()[1]->id : store.list()[0]->id;
  const std::string grocery = alice == store.list()[0]->id ? store.list()[1]->id : store.list()[0]->id;
  const std::string query = "Where did Alice move?";

  // What the graph over both candidates gives the record of Alice.
  MemoryGraph graph;
  // Indexes grocery then Alice, as in the list below, and scores Alice's record against the cues
  // parsed from the question to get the expected bonus.
  graph.index_record(*store.get(grocery));
  graph.index_record(*store.get(alice));
  const float bonus = graph.candidate_features_for_record(parse_graph_query_cues(query), *store.get(alice)).score;
  ASSERT_GT(bonus, 0.0f);

  // Grocery leads 0.10 to 0.09, so Alice moves first only because the bonus exceeds 0.01; her
  // score must be exactly 0.09 plus the bonus, with graph appended to her reasons, while grocery's
  // entry passes through unchanged.
  const std::vector<FusedDocument> list = {{grocery, {"bm25"}, 0.10f}, {alice, {"vector"}, 0.09f}};
  const auto adjusted = apply_graph_candidate_adjustments(store, query, list);
  ASSERT_EQ(adjusted.size(), 2u);
  EXPECT_EQ(adjusted[0].id, alice);
  EXPECT_EQ(adjusted[0].score, 0.09f + bonus);
  EXPECT_EQ(adjusted[0].reasons, (std::vector<std::string>{"vector", "graph"}));
  EXPECT_EQ(adjusted[1], list[0]);

  // Through the search the reason reads lane:graph, once.
  SearchIndexCache cache;
  MemoryIndexFiles files;
  const auto hits = search_with_cache_and_provider(store, request(query), cache, files);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].record.id, alice);
  // The full search must report the graph contribution as exactly one lane:graph reason on Alice's
  // hit.
  EXPECT_EQ(std::count(hits[0].reasons.begin(), hits[0].reasons.end(), "lane:graph"), 1);
}

}  // namespace
}  // namespace qv
