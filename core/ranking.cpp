/*
 * Orders ranked documents by score and id and cuts a list to its best `limit` entries.
 * ranks_before puts higher scores first, any NaN score after every number, and equal or both-NaN
 * scores by id bytes ascending. truncate_ranked_documents orders by RankingOrder.
 */
#include "core/ranking.h"

#include <algorithm>
#include <cmath>

namespace qv {

bool ranks_before(float score_a, std::string_view id_a, float score_b, std::string_view id_b) {
  const bool nan_a = std::isnan(score_a);
  const bool nan_b = std::isnan(score_b);
  // When exactly one score is NaN, that one ranks last: a comes first only when b is the NaN.
  if (nan_a != nan_b) return nan_b;
  if (!nan_a) {
    if (score_a > score_b) return true;
    if (score_a < score_b) return false;
  }
  // std::string_view compares through char_traits<char>, i.e. as unsigned bytes.
  return id_a < id_b;
}

std::vector<RankedDocument> truncate_ranked_documents(std::vector<RankedDocument> list,
                                                      std::size_t limit) {
  // nth_element gathers the first `limit` entries by RankingOrder at the front so resize drops
  // only worse ones; the stable sort then orders what is kept, and a list no longer than `limit`
  // is only sorted.
  if (list.size() > limit) {
    std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(limit), list.end(),
                     RankingOrder{});
    list.resize(limit);
  }
  std::stable_sort(list.begin(), list.end(), RankingOrder{});
  return list;
}

}  // namespace qv
