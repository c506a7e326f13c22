#pragma once
// A reproducible corpus for search benchmarks: drawers of 20-60 words drawn
// from a 20,000-word vocabulary with Zipf weights (a few words are common,
// most are rare, as in real notes), and queries of 2-4 words of one drawer.

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "core/records/contracts.h"

namespace qv::bench {

struct ZipfCorpus {
  std::vector<MemoryRecord> records;  // ids mem_1000000.., wings home/work, rooms room0..room6
  std::vector<std::string> queries;
};

inline ZipfCorpus zipf_corpus(std::size_t drawers, std::size_t query_count) {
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

  ZipfCorpus corpus;
  std::vector<std::vector<std::string>> words(drawers);
  for (std::size_t d = 0; d < drawers; ++d) {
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
    corpus.records.push_back(std::move(r));
  }
  std::uniform_int_distribution<std::size_t> doc(0, drawers - 1);
  for (std::size_t q = 0; q < query_count; ++q) {
    const auto& w = words[doc(rng)];
    std::string query;
    for (std::size_t i = 0; i < 2 + q % 3; ++i) query += (i ? " " : "") + w[(i * 7) % w.size()];
    corpus.queries.push_back(query);
  }
  return corpus;
}

}  // namespace qv::bench
