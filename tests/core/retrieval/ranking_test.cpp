/*
 * Checks RankingOrder and truncate_ranked_documents. The order puts higher scores first, breaks
 * ties by id compared as unsigned bytes, treats -0 and 0 as equal and puts NaN after every number.
 * Truncation returns the best limit entries, already sorted. A seeded random test compares
 * truncation with a full stable sort, and another applies the comparator to a separate struct with
 * id and score fields.
 */
#include "core/retrieval/ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

std::vector<std::string> ids_of(const std::vector<RankedDocument>& list) {
  std::vector<std::string> ids;
  for (const RankedDocument& d : list) ids.push_back(d.id);
  return ids;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(RankingOrder, HigherScoreFirstThenIdInUnsignedByteOrder) {
  struct Case {
    const char* name;
    std::vector<RankedDocument> input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"score descending", {{"a", 0.1f}, {"b", 0.9f}, {"c", 0.5f}}, {"b", "c", "a"}},
      {"ties by id, prefix first", {{"b", 1.0f}, {"ab", 1.0f}, {"a", 1.0f}}, {"a", "ab", "b"}},
      {"bytes above 0x7f after ASCII", {{"\xc3\xa9", 1.0f}, {"z", 1.0f}}, {"z", "\xc3\xa9"}},
      {"negative and positive zero tie", {{"b", 0.0f}, {"a", -0.0f}}, {"a", "b"}},
      {"NaN after every number", {{"a", kNaN}, {"b", -1e30f}, {"c", 2.0f}}, {"c", "b", "a"}},
      {"NaNs among themselves by id", {{"z", kNaN}, {"m", 1.0f}, {"b", kNaN}}, {"m", "b", "z"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(truncate_ranked_documents(c.input, 10)), c.expected) << c.name;
  }
}

// (i * 37) % 50 runs through 0..49 once each because 37 and 50 share no factor, so 49, 48 and 47
// are unique; the NaN sorts last and is dropped.
TEST(RankingOrder, TruncateKeepsTheBestAndSortsThem) {
  std::vector<RankedDocument> list;
  for (int i = 0; i < 50; ++i) {
    list.push_back({"d" + std::to_string(i), static_cast<float>((i * 37) % 50)});
  }
  list.push_back({"nan", kNaN});
  const auto kept = truncate_ranked_documents(list, 3);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].score, 49.0f);
  EXPECT_EQ(kept[1].score, 48.0f);
  EXPECT_EQ(kept[2].score, 47.0f);
}

TEST(RankingOrder, TruncateEqualsThePrefixOfAFullSort) {
  // Many ties, NaNs and limits around the list length.
  std::uint32_t seed = 12345;
  // Linear congruential generator with a fixed seed, so every run checks the same 200 lists.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int round = 0; round < 200; ++round) {
    std::vector<RankedDocument> list;
    const std::size_t size = next() % 40;
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned r = next();
      const float score = r % 7 == 0 ? kNaN : static_cast<float>(r % 5);
      // i * 31 % 97 differs for each i below 97, so ids are unique and the sorted prefix is fixed
      // despite frequent score ties.
      list.push_back({"id" + std::to_string(i * 31 % 97), score});
    }
    std::vector<RankedDocument> sorted = list;
    std::stable_sort(sorted.begin(), sorted.end(), RankingOrder{});
    // Limits up to 45 can exceed sizes below 40, so kept must shrink to the list size.
    const std::size_t limit = 1 + next() % 45;
    const auto kept = truncate_ranked_documents(list, limit);
    ASSERT_EQ(kept.size(), std::min(limit, size));
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].id, sorted[i].id) << round << " " << i;
    }
  }
}

TEST(RankingOrder, ShortListIsOnlySorted) {
  const std::vector<RankedDocument> list = {{"b", 1.0f}, {"a", 2.0f}};
  EXPECT_EQ(ids_of(truncate_ranked_documents(list, 5)), (std::vector<std::string>{"a", "b"}));
}

TEST(RankingOrder, EqualEntriesKeepTheirOrder) {
  struct Tagged {
    std::string id;
    float score;
    int tag;
  };
  // Tags 0, 1 and 3 tie exactly; stable_sort must keep them in input order, ahead of the
  // lower-scored tag 2.
  std::vector<Tagged> list = {{"x", 1.0f, 0}, {"x", 1.0f, 1}, {"a", 0.5f, 2}, {"x", 1.0f, 3}};
  std::stable_sort(list.begin(), list.end(), RankingOrder{});
  EXPECT_EQ(list[0].tag, 0);
  EXPECT_EQ(list[1].tag, 1);
  EXPECT_EQ(list[2].tag, 3);
  EXPECT_EQ(list[3].tag, 2);
}

}  // namespace
}  // namespace qv
