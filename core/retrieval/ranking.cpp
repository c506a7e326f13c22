/*
 * Picks the best `limit` entries with keep_best, which leaves them in heap order, then
 * stable-sorts them into the ranking order.
 */
#include "core/retrieval/ranking.h"

#include <algorithm>

namespace qv {

std::vector<RankedDocument> truncate_ranked_documents(std::vector<RankedDocument> list,
                                                      std::size_t limit) {
  keep_best(list, limit, RankingOrder{});
  std::stable_sort(list.begin(), list.end(), RankingOrder{});
  return list;
}

}  // namespace qv
