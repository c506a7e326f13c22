// Engines carried across a change of one record must search exactly as
// engines built from scratch over the new records: random mutation sequences
// over several scopes, every result compared id by id, score bit by bit and
// reason by reason.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/durable.h"
#include "core/store/process_caches.h"
#include "core/store/search.h"
#include "tests/base/test_random.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using ::qv::testing::Random;

// Builds every engine from the records and saves nothing.
class NoPersistedIndexes final : public PersistedSearchIndexProvider {
 public:
  SearchIndexCache::EnginePtr load_persisted_search_index(const SearchIndexKey&) const override {
    return nullptr;
  }
  void save_persisted_search_index(const SearchIndexKey&, const HybridSearchEngine&) const override {}
};

const char* const kWords[] = {"budget", "river",  "lantern", "orbit", "maple",   "quartz", "harbor",
                              "violet", "cinder", "meadow",  "pixel", "thunder", "walnut", "ember",
                              "falcon", "glacier", "2024",   "v2",    "alpha",   "beta"};

// Joins count draws from kWords with single spaces, repeats allowed, so a record can hold the same
// word twice; a count of zero gives an empty string.
std::string words(Random& random, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += kWords[random.next(std::size(kWords))];
  }
  return text;
}

// Picks one of four metadata shapes with equal odds. The second and third shapes carry workspace
// ws1, which the workspace request in scoped_requests asks for. The third and fourth shapes carry
// group g1, which the group request asks for. The fourth shape lists g2 before g1.
std::string metadata(Random& random) {
  switch (random.next(4)) {
    case 0: return "{}";
    case 1: return R"({"workspaceId":"ws1"})";
    case 2: return R"({"workspaceId":"ws1","groupShared":true,"groupIds":["g1"]})";
    default: return R"({"groupShared":true,"groupIds":["g2","g1"]})";
  }
}

// Gives no value one time in three, so records vary between having the field unset and having it
// set to either value.
std::optional<std::string> maybe(Random& random, const char* a, const char* b) {
  switch (random.next(3)) {
    case 0: return std::nullopt;
    case 1: return std::string(a);
    default: return std::string(b);
  }
}

// Slot 0 is left unscoped as the baseline. The other five requests each narrow by one field, and
// the last combines groups with a user. Two of them also set a privacy ceiling, so that filter is
// exercised alongside scope.
std::vector<SearchRequest> scoped_requests() {
  std::vector<SearchRequest> out(6);
  out[1].scope.wing = "w1";
  out[2].scope.tenant_id = "t1";
  out[2].privacy_ceiling = PrivacyClass::Internal;
  out[3].scope.user_id = "u1";
  out[4].scope.workspace_id = "ws1";
  out[5].scope.group_ids = {"g1"};
  out[5].scope.user_id = "u2";
  out[5].privacy_ceiling = PrivacyClass::PiiPotential;
  for (SearchRequest& request : out) request.limit = 8;
  return out;
}

// Scores are compared as raw bits, so a one-ulp difference fails, and 0.0 against -0.0 also fails.
// A size mismatch stops only this call, through ASSERT, and lets the caller go on.
void expect_same_list(const std::vector<RankedDocument>& carried, const std::vector<RankedDocument>& built,
                      const std::string& context) {
  ASSERT_EQ(carried.size(), built.size()) << context;
  for (std::size_t i = 0; i < carried.size(); ++i) {
    EXPECT_EQ(carried[i].id, built[i].id) << context << " rank " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(carried[i].score), std::bit_cast<std::uint32_t>(built[i].score))
        << context << " rank " << i;
  }
}

// The engines' own lists, before fusion and rerank hide small differences.
void expect_same_engine_lists(const HybridSearchEngine& carried, const HybridSearchEngine& built,
                              std::string_view query, const std::string& context) {
  // The ids are copied and sorted because a carried index may hold the same documents in a
  // different order. Only the set of ids has to match here, while rank order is checked through
  // the search lists below.
  std::vector<std::string> carried_ids = carried.bm25_index().document_ids;
  std::vector<std::string> built_ids = built.bm25_index().document_ids;
  std::sort(carried_ids.begin(), carried_ids.end());
  std::sort(built_ids.begin(), built_ids.end());
  EXPECT_EQ(carried_ids, built_ids) << context;
  // BM25 scores depend on the average document length, so a drift here would change scores even
  // when every document matches.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(carried.bm25_index().average_document_length),
            std::bit_cast<std::uint32_t>(built.bm25_index().average_document_length))
      << context;
  std::vector<std::string> tokens;
  tokenize_into(query, tokens);
  // A depth of 64, well past the request limit of 8, compares entries that the final hits would
  // cut off.
  const auto [carried_lexical, carried_bm25] = carried.bm25_index().lexical_and_bm25_search_tokens(tokens, 64);
  const auto [built_lexical, built_bm25] = built.bm25_index().lexical_and_bm25_search_tokens(tokens, 64);
  expect_same_list(carried_lexical, built_lexical, context + " lexical");
  expect_same_list(carried_bm25, built_bm25, context + " bm25");
  // Both vector indexes are queried with one vector from the built engine's embedder, so any
  // mismatch comes from the index and not from embedding.
  const std::vector<float> vector = built.embedder().embed_tokens(tokens);
  expect_same_list(carried.vector_index().search_with_query_vector(vector, 64),
                   built.vector_index().search_with_query_vector(vector, 64), context + " vector");
}

// Also compares reasons, which expect_same_list has no field for.
void expect_same_hits(const std::vector<SearchHit>& carried, const std::vector<SearchHit>& built,
                      const std::string& context) {
  ASSERT_EQ(carried.size(), built.size()) << context;
  for (std::size_t i = 0; i < carried.size(); ++i) {
    EXPECT_EQ(carried[i].record.id, built[i].record.id) << context << " rank " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(carried[i].score), std::bit_cast<std::uint32_t>(built[i].score))
        << context << " rank " << i;
    EXPECT_EQ(carried[i].reasons, built[i].reasons) << context << " rank " << i;
  }
}

class SearchCarryTest : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
    // Clears process-wide caches so engines from an earlier test or seed cannot be found under the
    // same key.
    reset_process_caches();
    std::string pattern = (fs::temp_directory_path() / "qv-carry-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the string's own buffer and returns null on failure, so dir_
    // is set from the rewritten pattern.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    reset_process_caches();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(dir_, ec);
  }

  // Every scope and query searched through `store`'s caches and through a
  // fresh engine over a fresh copy of the records (nothing prepared for an
  // earlier state); the two must agree.
  void compare_all(const LocalMemoryStore& store, const std::string& context) {
    NoPersistedIndexes none;
    std::vector<MemoryRecord> records;
    // The records are copied so that the fresh store owns its own set and the store under test
    // stays untouched.
    for (const MemoryRecord* record : store.list()) records.push_back(*record);
    auto fresh_store = MemoryStore::from_records(std::move(records));
    ASSERT_TRUE(fresh_store.ok()) << context;
    for (SearchRequest request : scoped_requests()) {
      // "glaciers" is not in kWords, so that query mixes a token no record holds with one that
      // records may hold.
      for (const char* query : {"budget river", "lantern 2024 orbit", "glaciers v2", "alpha beta maple"}) {
        request.query = query;
        // A new cache for each query makes the reference engine a build from the fresh records
        // alone.
        SearchIndexCache fresh;
        const std::vector<SearchHit> built = search_with_cache_and_provider(*fresh_store, request, fresh, none);
        expect_same_hits(store.search(request), built, context + " query '" + query + "'");
        const SearchIndexKey key = SearchIndexKey::from_request(request);
        // The lookup comes after store.search, which has just used the store's process cache for
        // this key, so a missing entry fails the ASSERT below.
        const auto carried_engine = process_search_cache_for(store.search_cache_key())->find(key);
        const auto built_engine = fresh.find(key);
        ASSERT_TRUE(carried_engine && built_engine) << context;
        expect_same_engine_lists(*carried_engine, *built_engine, query, context + " query '" + query + "'");
      }
    }
  }

  fs::path dir_;
};

TEST_P(SearchCarryTest, CarriedEnginesSearchAsEnginesBuiltFromScratch) {
  // Each seed replays one fixed sequence of records and operations.
  Random random(GetParam());
  std::vector<std::string> live;
  std::vector<std::string> buried;

  auto new_record = [&] {
    NewMemoryRecord record;
    // The trailing random number adds a token that most records do not share.
    record.content = words(random, 3 + random.next(8)) + " n" + std::to_string(random.next(1000000));
    record.wing = "w" + std::to_string(random.next(3));
    record.room = "r";
    record.tenant_id = maybe(random, "t1", "t2");
    record.user_id = maybe(random, "u1", "u2");
    record.privacy_class = static_cast<PrivacyClass>(random.next(kPrivacyClassCount));
    record.metadata_json = metadata(random);
    return record;
  };

  {
    // The block scope ends this store's lifetime before the first step opens its own.
    auto store = LocalMemoryStore::open(dir_);
    ASSERT_TRUE(store.ok());
    for (int i = 0; i < 12; ++i) {
      auto added = store->add(new_record());
      ASSERT_TRUE(added.ok());
      live.push_back(added->id);
    }
    compare_all(*store, "seeded");
  }

  for (int step = 0; step < 60; ++step) {
    // Each step mutates through a newly opened store, and the comparison uses a second one opened
    // after it, so changes must reach the reopened store through the process caches.
    auto store = LocalMemoryStore::open(dir_);
    ASSERT_TRUE(store.ok());
    const std::uint64_t op = random.next(6);
    std::string what;
    // An empty live list forces an add, so every later branch has a live id to pick. Ops 3 and 4
    // with nothing buried fall through to feedback.
    if (op == 0 || live.empty()) {
      auto added = store->add(new_record());
      // A failed add is tolerated, and only a returned id is tracked.
      if (added.ok()) live.push_back(added->id);
      what = "add";
    } else if (op == 1) {
      const std::string id = live[random.next(live.size())];
      UpdateMemoryRecord change;
      switch (random.next(4)) {
        case 0: change.content = words(random, 2 + random.next(9)) + " u" + std::to_string(step); break;
        case 1: change.wing = "w" + std::to_string(random.next(3)); break;
        case 2: change.metadata_json = metadata(random); break;
        default: change.privacy_class = static_cast<PrivacyClass>(random.next(kPrivacyClassCount)); break;
      }
      (void)store->update(id, std::move(change));
      what = "update";
    } else if (op == 2) {
      const std::size_t at = random.next(live.size());
      ASSERT_TRUE(store->tombstone(live[at]).ok());
      buried.push_back(live[at]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      what = "tombstone";
    } else if (op == 3 && !buried.empty()) {
      const std::size_t at = random.next(buried.size());
      // The id leaves buried whether or not the restore succeeds, so a failed restore is no longer
      // tracked in either list.
      if (store->restore_tombstone(buried[at]).ok()) live.push_back(buried[at]);
      buried.erase(buried.begin() + static_cast<std::ptrdiff_t>(at));
      what = "restore";
    } else if (op == 4 && !buried.empty()) {
      const std::size_t at = random.next(buried.size());
      ASSERT_TRUE(store->purge_tombstone(buried[at]).ok());
      buried.erase(buried.begin() + static_cast<std::ptrdiff_t>(at));
      what = "purge";
    } else {
      ASSERT_TRUE(store->record_feedback(live[random.next(live.size())], MemoryFeedbackEvent::Helped, 1).ok());
      what = "feedback";
    }
    auto reopened = LocalMemoryStore::open(dir_);
    ASSERT_TRUE(reopened.ok());
    // The build count is read after opening and before any search, so only builds done by
    // compare_all's store.search calls would raise it.
    const std::uint64_t builds_before = reopened->search_cache_stats().builds;
    compare_all(*reopened, "step " + std::to_string(step) + " (" + what + ")");
    // Every engine the searches used was carried (or kept), none built again.
    EXPECT_EQ(reopened->search_cache_stats().builds, builds_before) << "step " << step << " (" << what << ")";
  }

  // A fresh process finds no index file of an earlier state: it builds.
  reset_process_caches();
  auto restarted = LocalMemoryStore::open(dir_);
  ASSERT_TRUE(restarted.ok());
  compare_all(*restarted, "restarted");
  EXPECT_EQ(restarted->search_cache_stats().persisted_hits, 0u);
}

// Four seeds give four independent mutation sequences.
INSTANTIATE_TEST_SUITE_P(Seeds, SearchCarryTest, ::testing::Values(1u, 2u, 3u, 42u));

}  // namespace
}  // namespace qv
