#pragma once
// Ranked lists shared by every retrieval list and by the store's re-scored
// lists: score descending, equal scores by id ascending (unsigned bytes).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One entry of a ranked list. Within one list an id occurs at most once.
struct RankedDocument {
  std::string id;
  float score = 0.0f;

  bool operator==(const RankedDocument&) const = default;
};

// True when (score_a, id_a) comes before (score_b, id_b) in the ranking order.
// A total order: a NaN score ranks after every number, NaNs among themselves
// by id; equal scores (0.0 and -0.0 included) by id in byte order, a proper
// prefix first.
inline bool ranks_before(float score_a, std::string_view id_a, float score_b,
                         std::string_view id_b) {
  const bool nan_a = std::isnan(score_a);
  const bool nan_b = std::isnan(score_b);
  if (nan_a != nan_b) return nan_b;
  if (!nan_a) {
    if (score_a > score_b) return true;
    if (score_a < score_b) return false;
  }
  // std::string_view compares through char_traits<char>, i.e. as unsigned bytes.
  return id_a < id_b;
}

// Orders any ranked entry with `id` and `score` members by `ranks_before`.
struct RankingOrder {
  template <typename T>
  bool operator()(const T& a, const T& b) const {
    return ranks_before(a.score, a.id, b.score, b.id);
  }
};

// Keeps the best `limit` entries of `list` under the strict total order
// `before` (in no particular order). One pass with a bounded heap whose top is
// the worst entry kept, so most entries of a long list cost one comparison.
template <typename T, typename Before>
void keep_best(std::vector<T>& list, std::size_t limit, Before before) {
  if (list.size() <= limit) return;
  if (limit == 0) {
    list.clear();
    return;
  }
  std::vector<T> heap;
  heap.reserve(limit);
  for (T& entry : list) {
    if (heap.size() < limit) {
      heap.push_back(std::move(entry));
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (before(entry, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = std::move(entry);
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  list = std::move(heap);
}

// The best `limit` entries of `list` in the ranking order, stably sorted.
// REQUIRES: limit >= 1 (a limit of 0 yields an empty list).
std::vector<RankedDocument> truncate_ranked_documents(std::vector<RankedDocument> list,
                                                      std::size_t limit);

}  // namespace qv
