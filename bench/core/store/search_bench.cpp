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

#include "core/graph/crossmodal.h"
#include "core/store/search.h"

namespace qv {
namespace {

class NoIndexFiles : public PersistedSearchIndexProvider {
 public:
  SearchIndexCache::EnginePtr load_persisted_search_index(const SearchIndexKey&) const override {
    return nullptr;
  }
  void save_persisted_search_index(const SearchIndexKey&, const HybridSearchEngine&) const override {}
};

struct Fixture {
  MemoryStore store;
  std::vector<std::string> queries;
};

const Fixture& fixture(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  std::mt19937_64 rng(42);
  std::vector<std::string> vocabulary;
  for (std::size_t i = 0; i < 20000; ++i) {
    std::string word;
    for (std::size_t v = i;; v /= 26) {
      word.push_back(static_cast<char>('a' + v % 26));
      if (v < 26) break;
    }
    vocabulary.push_back(word + "word");
  }
  std::vector<double> weights;
  for (std::size_t i = 0; i < vocabulary.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(20, 60);

  std::vector<MemoryRecord> records;
  std::vector<std::vector<std::string>> words(n);
  for (std::size_t d = 0; d < n; ++d) {
    MemoryRecord r;
    r.id = "mem_" + std::to_string(1000000 + d);
    const int count = length(rng);
    for (int w = 0; w < count; ++w) {
      words[d].push_back(vocabulary[pick(rng)]);
      r.content += words[d].back() + " ";
    }
    r.content += "n" + std::to_string(d);  // unique content per drawer
    r.wing = d % 2 ? "work" : "home";
    r.room = "room" + std::to_string(d % 7);
    records.push_back(std::move(r));
  }
  auto store = MemoryStore::from_records(std::move(records));
  slot = std::make_unique<Fixture>(Fixture{std::move(store).value(), {}});
  std::uniform_int_distribution<std::size_t> doc(0, n - 1);
  for (int q = 0; q < 200; ++q) {
    const auto& w = words[doc(rng)];
    std::string query;
    for (std::size_t i = 0; i < static_cast<std::size_t>(2 + q % 3); ++i) query += (i ? " " : "") + w[(i * 7) % w.size()];
    slot->queries.push_back(query);
  }
  return *slot;
}

SearchRequest request_for(const std::string& query) {
  SearchRequest r;
  r.query = query;
  r.limit = 10;
  return r;
}

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p95_us"] = micros[std::min(micros.size() - 1, micros.size() * 95 / 100)];
}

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
  search_with_cache_and_provider(f.store, request_for(f.queries[0]), cache, files);
  const auto engine = cache.find(SearchIndexKey::from_request(request_for(f.queries[0])));
  const InteractionDocumentProvider prepare = [&](std::string_view id) -> std::shared_ptr<const InteractionDocument> {
    const MemoryRecord* record = f.store.get(id);
    if (record == nullptr) return nullptr;
    return std::make_shared<const InteractionDocument>(InteractionDocument::from_text(indexed_record_text(*record)));
  };
  time_queries(state, f, [&](const std::string& q) {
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
    SearchIndexCache cache;
    return search_with_cache_and_provider(f.store, request_for(q), cache, files);
  });
}

void BM_FingerprintComputed(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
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
