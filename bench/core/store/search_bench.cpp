// The store's search road over synthetic stores of 1k, 10k and 100k drawers:
// a search with its engine cached (prepared documents kept by the store, and,
// for comparison, prepared anew per search), a search that builds its engine,
// and the search fingerprint computed afresh and memoised. Query benchmarks
// report the median and 95th percentile per query (microseconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/core/store/zipf_corpus.h"
#include "core/graph/crossmodal.h"
#include "core/store/search.h"

namespace qv {
namespace {

// Returns nullptr for every load and discards every save, so these searches never read or write
// index files.
class NoIndexFiles : public PersistedSearchIndexProvider {
 public:
  SearchIndexCache::EnginePtr load_persisted_search_index(const SearchIndexKey&) const override {
    return nullptr;
  }
  void save_persisted_search_index(const SearchIndexKey&, const HybridSearchEngine&) const override {}
};

// The store built from the Zipf corpus's records, plus that corpus's 200 queries.
struct Fixture {
  MemoryStore store;
  std::vector<std::string> queries;
};

// Built once per size and cached for the process, so every benchmark of one size searches the same
// store and queries.
const Fixture& fixture(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  bench::ZipfCorpus corpus = bench::zipf_corpus(n, 200);
  auto store = MemoryStore::from_records(std::move(corpus.records));
  slot = std::make_unique<Fixture>(Fixture{std::move(store).value(), std::move(corpus.queries)});
  return *slot;
}

SearchRequest request_for(const std::string& query) {
  SearchRequest r;
  r.query = query;
  r.limit = 10;
  return r;
}

// Sorts the per-query times and picks by index: 1000 samples give the median at element 500 and
// p95 at element 950.
void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p95_us"] = micros[std::min(micros.size() - 1, micros.size() * 95 / 100)];
}

// Only the call to search is timed; choosing queries and recording samples fall outside the
// measured span.
template <typename Search>
void time_queries(benchmark::State& state, const Fixture& f, Search search) {
  std::vector<double> micros;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& query = f.queries[i++ % f.queries.size()];
    const auto start = std::chrono::steady_clock::now();
    auto hits = search(query);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(hits);
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
  }
  report(state, micros);
}

// The whole road with the engine in the cache and the documents kept.
void BM_StoreSearchWarm(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  SearchIndexCache cache;
  NoIndexFiles files;
  // An untimed pass over every query fills the cache before timing, so the timed searches start
  // warm.
  for (const std::string& q : f.queries) search_with_cache_and_provider(f.store, request_for(q), cache, files);
  time_queries(state, f, [&](const std::string& q) {
    return search_with_cache_and_provider(f.store, request_for(q), cache, files);
  });
}

// The same road, but every candidate's document prepared again per search.
void BM_StoreSearchWarmDocumentsPreparedPerSearch(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  SearchIndexCache cache;
  NoIndexFiles files;
  // One search fills the cache. The engine found under the first query's request key is then used
  // for every timed query.
  search_with_cache_and_provider(f.store, request_for(f.queries[0]), cache, files);
  const auto engine = cache.find(SearchIndexKey::from_request(request_for(f.queries[0])));
  // Looks the record up by id and returns nullptr for an unknown id. Otherwise it builds a
  // document from indexed_record_text on each call and keeps nothing.
  const InteractionDocumentProvider prepare = [&](std::string_view id) -> std::shared_ptr<const InteractionDocument> {
    const MemoryRecord* record = f.store.get(id);
    if (record == nullptr) return nullptr;
    return std::make_shared<const InteractionDocument>(InteractionDocument::from_text(indexed_record_text(*record)));
  };
  time_queries(state, f, [&](const std::string& q) {
    // Runs the engine search, cross-modal fusion and graph adjustments in that order, each taking
    // the previous list. It then builds hits by looking each id up in the store.
    auto list = engine->search_with_interaction_provider(q, 10, prepare);
    list = apply_cross_modal_candidate_fusion_with_native_query_embedding(f.store, q, std::move(list));
    list = apply_graph_candidate_adjustments(f.store, q, std::move(list));
    std::vector<SearchHit> hits;
    for (const auto& entry : list) hits.push_back({*f.store.get(entry.id), entry.score, entry.reasons});
    return hits;
  });
}

// A search whose engine is built from the records (no cache, no file).
void BM_StoreSearchCold(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  NoIndexFiles files;
  time_queries(state, f, [&](const std::string& q) {
    // A new, empty cache per query means each timed search builds its engine from the records,
    // which is why this benchmark reports milliseconds.
    SearchIndexCache cache;
    return search_with_cache_and_provider(f.store, request_for(q), cache, files);
  });
}

void BM_FingerprintComputed(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  // Recomputes over all records each iteration, to set against search_fingerprint on the store
  // below.
  for (auto _ : state) benchmark::DoNotOptimize(compute_search_fingerprint(f.store.records()));
}

void BM_FingerprintMemoised(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(search_fingerprint(f.store));
}

BENCHMARK(BM_StoreSearchWarm)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreSearchWarmDocumentsPreparedPerSearch)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreSearchCold)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FingerprintComputed)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FingerprintMemoised)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace qv
