#pragma once
// Per-query score accumulation over document numbers. A query that touches a
// small share of the documents keys its scores by a small open-addressing
// table, so rare terms cost nothing in proportion to the document count; one
// that touches a large share uses a dense index, whose O(N) set-up is then no
// more than the work of the query itself. Either way the scores, and the order
// in which documents were first touched, are the same.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/retrieval/ranking.h"

namespace qv {

template <std::size_t K>
class ScoreAccumulator {
 public:
  struct Slot {
    std::uint32_t document;
    std::array<float, K> scores;
  };

  // Dense when the touches may reach a quarter of the documents.
  static bool prefers_dense(std::size_t document_count, std::size_t max_touches) {
    return max_touches >= document_count / 4;
  }

  // `max_touches` bounds the number of distinct documents that will be touched
  // (for instance the total length of the posting lists to be walked).
  ScoreAccumulator(std::size_t document_count, std::size_t max_touches)
      : ScoreAccumulator(document_count, max_touches,
                         prefers_dense(document_count, max_touches)) {}

  ScoreAccumulator(std::size_t document_count, std::size_t max_touches, bool dense)
      : dense_mode_(dense) {
    if (max_touches > document_count) max_touches = document_count;
    slots_.reserve(max_touches);
    if (dense) {
      dense_.assign(document_count, kEmpty);
    } else {
      std::size_t capacity = 16;
      int bits = 4;
      while (capacity < max_touches * 2) {
        capacity *= 2;
        ++bits;
      }
      table_.assign(capacity, Entry{0, kEmpty});
      mask_ = capacity - 1;
      shift_ = 64 - bits;
    }
  }

  // The scores of `document`, all 0 on its first touch, which also appends it
  // to the touch order. REQUIRES: document < document_count, and no more
  // distinct documents than max_touches in sparse mode.
  std::array<float, K>& at(std::uint32_t document) {
    std::uint32_t* slot_index;
    if (dense_mode_) {
      slot_index = &dense_[document];
    } else {
      // Fibonacci hashing: the high bits of the product spread consecutive numbers.
      std::size_t i = static_cast<std::size_t>(
          (static_cast<std::uint64_t>(document) * 0x9E3779B97F4A7C15ull) >> shift_);
      while (table_[i].slot != kEmpty && table_[i].document != document) i = (i + 1) & mask_;
      table_[i].document = document;
      slot_index = &table_[i].slot;
    }
    if (*slot_index == kEmpty) {
      *slot_index = static_cast<std::uint32_t>(slots_.size());
      slots_.push_back(Slot{document, {}});
    }
    return slots_[*slot_index].scores;
  }

  // Touched documents in first-touch order, with their scores.
  const std::vector<Slot>& slots() const { return slots_; }
  bool dense() const { return dense_mode_; }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Entry {
    std::uint32_t document;
    std::uint32_t slot;
  };

  bool dense_mode_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> dense_;
  std::vector<Entry> table_;
  std::size_t mask_ = 0;
  int shift_ = 60;
};

// A document number with one score.
struct ScoredDocumentNumber {
  std::uint32_t document;
  float score;
};

// truncate_ranked_documents over document numbers: the kept entries are chosen
// and sorted by (score, ids[document]) before any id is copied, so a query
// that touches many documents copies only `limit` ids.
// REQUIRES: every document < ids.size().
inline std::vector<RankedDocument> top_ranked_documents(std::span<const std::string> ids,
                                                        std::vector<ScoredDocumentNumber> scored,
                                                        std::size_t limit) {
  auto before = [ids](const ScoredDocumentNumber& a, const ScoredDocumentNumber& b) {
    return ranks_before(a.score, ids[a.document], b.score, ids[b.document]);
  };
  keep_best(scored, limit, before);
  std::stable_sort(scored.begin(), scored.end(), before);
  std::vector<RankedDocument> ranked;
  ranked.reserve(scored.size());
  for (const ScoredDocumentNumber& entry : scored) {
    ranked.push_back(RankedDocument{ids[entry.document], entry.score});
  }
  return ranked;
}

}  // namespace qv
