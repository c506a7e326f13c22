// Engine build time and query latency over synthetic corpora of 1k, 10k and
// 100k documents. Query benchmarks time each query on its own and report the
// median and the 95th percentile per query as counters (microseconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/retrieval/retrieval.h"

namespace qv {
namespace {

// A fixed vocabulary drawn with a Zipf-like skew, so that a few words are in
// most documents and most words are rare.
struct Corpus {
  // The vocabulary is in weight order. ids, texts and tokens are parallel, with one entry per
  // document.
  std::vector<std::string> vocabulary;
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  std::vector<std::vector<std::string>> tokens;
};

// One corpus per size, built once per process from seed 42, so a given n yields the same documents
// on every run. unique_ptr keeps each returned reference fixed.
const Corpus& corpus(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Corpus>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Corpus>();
  Corpus& c = *slot;
  std::mt19937_64 rng(42);
  const std::size_t vocabulary_size = 20000;
  for (std::size_t i = 0; i < vocabulary_size; ++i) {
    std::string word;
    std::size_t v = i;
    // Spells i in base 26, least significant letter first. The do-while makes i = 0 give "aword",
    // and i = 27 gives "bbword" (27 % 26 = 1, then 1).
    do {
      word.push_back(static_cast<char>('a' + v % 26));
      v /= 26;
    } while (v > 0);
    word += "word";
    c.vocabulary.push_back(word);
  }
  std::vector<double> weights;
  // Weight 1/(i+1): word 0 has 1, word 1 has 1/2, word 19999 has 1/20000. Index order is therefore
  // frequency order, and BM_RareTermQuery takes its words from the end.
  for (std::size_t i = 0; i < vocabulary_size; ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(20, 60);
  for (std::size_t d = 0; d < n; ++d) {
    std::string text;
    const int words = length(rng);
    for (int w = 0; w < words; ++w) {
      if (w > 0) text += ' ';
      text += c.vocabulary[pick(rng)];
    }
    // Ids are "mem_" plus 1000000 + d; the providers parse this form back to the document index.
    c.ids.push_back("mem_" + std::to_string(1000000 + d));
    c.texts.push_back(text);
    std::vector<std::string> tokens;
    // Tokens are made once here by tokenize_into, so engine builds time only indexing; the texts
    // are kept for the providers.
    tokenize_into(text, tokens);
    c.tokens.push_back(std::move(tokens));
  }
  return c;
}

std::vector<TokenizedDocumentRef> refs_of(const Corpus& c) {
  std::vector<TokenizedDocumentRef> refs;
  for (std::size_t i = 0; i < c.ids.size(); ++i) refs.push_back({c.ids[i], c.tokens[i]});
  return refs;
}

// One engine per size, built on first use and shared by the query and snapshot benchmarks, so
// their timings exclude building.
const HybridSearchEngine& engine(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<HybridSearchEngine>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<HybridSearchEngine>(
        HybridSearchEngine::from_tokenized_documents_for_external_interaction_provider(
            refs_of(corpus(n))));
  }
  return *slot;
}

// The store's provider: prepares a candidate's text on each call.
InteractionDocumentProvider provider(const Corpus& c) {
  // Drops the four-character "mem_" prefix and subtracts 1000000, so "mem_1000042" maps to text
  // 42. It builds a new document on every call, so each query pays for preparation.
  return [&c](std::string_view id) -> std::shared_ptr<const InteractionDocument> {
    const std::size_t index = std::stoul(std::string(id.substr(4))) - 1000000;
    return std::make_shared<const InteractionDocument>(InteractionDocument::from_text(c.texts[index]));
  };
}

// A provider that keeps what it prepared: the engine's own share of a query.
InteractionDocumentProvider caching_provider(const Corpus& c) {
  // The map sits behind a shared_ptr so every copy of the returned function shares one store of
  // prepared documents, and it lives as long as the provider does.
  auto kept = std::make_shared<std::unordered_map<std::string, std::shared_ptr<const InteractionDocument>>>();
  return [&c, kept](std::string_view id) -> std::shared_ptr<const InteractionDocument> {
    auto it = kept->find(std::string(id));
    if (it != kept->end()) return it->second;
    const std::size_t index = std::stoul(std::string(id.substr(4))) - 1000000;
    auto document =
        std::make_shared<const InteractionDocument>(InteractionDocument::from_text(c.texts[index]));
    kept->emplace(std::string(id), document);
    return document;
  };
}

// Sorts in place and indexes the sorted samples: with 1000 samples the median is element 500 and
// p95 is element 950.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p95_us"] = micros[std::min(micros.size() - 1, micros.size() * 95 / 100)];
}

void BM_EngineBuild(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  // Refs are built outside the loop, so only the engine build is timed.
  const auto refs = refs_of(c);
  for (auto _ : state) {
    auto built =
        HybridSearchEngine::from_tokenized_documents_for_external_interaction_provider(refs);
    benchmark::DoNotOptimize(built);
  }
  state.counters["docs"] = static_cast<double>(refs.size());
}

void run_queries(benchmark::State& state, const std::vector<std::string>& queries,
                 bool cached = false) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Corpus& c = corpus(n);
  const HybridSearchEngine& e = engine(n);
  const InteractionDocumentProvider p = cached ? caching_provider(c) : provider(c);
  // An untimed pass over every query fills the caching provider with the documents these queries
  // ask for before the timed loop.
  if (cached) {
    for (const std::string& query : queries) benchmark::DoNotOptimize(e.search_with_interaction_provider(query, 10, p));
  }
  std::vector<double> micros;
  std::size_t i = 0;
  for (auto _ : state) {
    // Iteration i uses query i mod the query count, cycling through the list.
    const std::string& query = queries[i++ % queries.size()];
    const auto start = std::chrono::steady_clock::now();
    auto results = e.search_with_interaction_provider(query, 10, p);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(results);
    const double seconds = std::chrono::duration<double>(end - start).count();
    // Only the search call is timed; the benchmarks register UseManualTime, so this replaces each
    // iteration's wall time.
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
  }
  report_percentiles(state, micros);
}

// Queries of two to four words drawn like the documents' words.
std::vector<std::string> mixed_queries(const Corpus& c) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::size_t> doc(0, c.tokens.size() - 1);
  std::vector<std::string> queries;
  for (int q = 0; q < 200; ++q) {
    const auto& tokens = c.tokens[doc(rng)];
    std::string query;
    // Query q has 2 + q % 3 words (q = 0 → 2, q = 2 → 4), taken at token positions 0, 7 and 14
    // modulo the document's token count. The bound on tokens.size() stops short documents early.
    for (std::size_t w = 0; w < static_cast<std::size_t>(2 + q % 3) && w < tokens.size(); ++w) {
      if (w > 0) query += ' ';
      query += tokens[(w * 7) % tokens.size()];
    }
    queries.push_back(query);
  }
  return queries;
}

void BM_Query(benchmark::State& state) {
  run_queries(state, mixed_queries(corpus(static_cast<std::size_t>(state.range(0)))));
}

// The same queries with every candidate's prepared document already at hand.
void BM_QueryPreparedDocuments(benchmark::State& state) {
  run_queries(state, mixed_queries(corpus(static_cast<std::size_t>(state.range(0)))), true);
}

// One rare word per query: the lexical lists touch a handful of documents.
void BM_RareTermQuery(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> queries;
  // Steps back 13 places from the rarest word: q = 0 takes index 19999, q = 199 takes 17412.
  for (std::size_t q = 0; q < 200; ++q) queries.push_back(c.vocabulary[c.vocabulary.size() - 1 - q * 13]);
  run_queries(state, queries);
}

// Writes and reads the cached engine's snapshot each iteration. The bytes counter is overwritten
// each time, so the last size is reported.
void BM_SnapshotRoundTrip(benchmark::State& state) {
  const HybridSearchEngine& e = engine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string bytes;
    BinaryWriter writer(bytes);
    write_engine_snapshot(writer, e);
    BinaryReader reader(bytes);
    auto snapshot = read_engine_snapshot(reader);
    benchmark::DoNotOptimize(snapshot);
    state.counters["bytes"] = static_cast<double>(bytes.size());
  }
}

BENCHMARK(BM_EngineBuild)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryPreparedDocuments)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RareTermQuery)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotRoundTrip)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
