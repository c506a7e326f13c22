/*
 * Pins how SearchIndexKey is derived from a request and how SearchIndexCache stores engines and
 * counts events. Keys are compared through storage_key, a sha256 hex digest of a labelled byte
 * stream, and through equality of the keys themselves. The tests show that scope fields and the
 * privacy ceiling enter the key, that group order and repeats are folded, that an unset field
 * differs from an empty one, and that query and limit stay out. The cache tests check lookup under
 * equal keys only, that reinserting a key keeps a single entry, and how the counters add up.
 */
#include "core/store/search_index.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/digest.h"

namespace qv {
namespace {

TEST(SearchIndexKey, EmptyKeyHasTheKnownStorageKey) {
  // Fixes the digest of an unscoped request, so any change to the framing or hashing shows up
  // here.
  EXPECT_EQ(SearchIndexKey::from_request(SearchRequest{}).storage_key(),
            "3914e4dcb46b40537c4dfbbab1d9777039e9fd616dda10728231e3bf56f5c068");
}

TEST(SearchIndexKey, StorageKeyFramesEachLabelledField) {
  SearchRequest request;
  request.scope.tenant_id = "t";
  request.privacy_ceiling = PrivacyClass::SecretsPossible;
  // The explicit lengths keep the embedded NUL bytes, which a plain C string would cut off. Only
  // tenant and privacy carry values; workspace and groups, left unset, add no bytes.
  const std::string stream = std::string("tenant\0\x01t\xFF", 10) + std::string("user\0\x02\xFF", 7) +
                             std::string("agent\0\x02\xFF", 8) + std::string("wing\0\x02\xFF", 7) +
                             std::string("room\0\x02\xFF", 7) +
                             std::string("privacy\0\x01" "3\xFF", 11);
  EXPECT_EQ(SearchIndexKey::from_request(request).storage_key(), sha256_hex(stream));
}

// Every request below must get its own storage key (and so its own cache
// entry and index file): each differs from the others in what it may see.
TEST(SearchIndexKey, RequestsThatSeeDifferentDocumentsGetDifferentStorageKeys) {
  // Builds a default request and applies one change to it, so each case differs from the baseline
  // in a single field.
  auto with = [](auto change) {
    SearchRequest request;
    change(request);
    return request;
  };
  // Unset and empty tenants are kept apart, as are unset and empty workspaces. "g1" as a workspace
  // and "g1" as a group must also differ, which shows that the field labels keep equal values in
  // different fields apart.
  const std::vector<std::pair<const char*, SearchRequest>> cases = {
      {"nothing", with([](SearchRequest&) {})},
      {"tenant", with([](SearchRequest& r) { r.scope.tenant_id = "t"; })},
      {"empty tenant", with([](SearchRequest& r) { r.scope.tenant_id = ""; })},
      {"user", with([](SearchRequest& r) { r.scope.user_id = "t"; })},
      {"agent", with([](SearchRequest& r) { r.scope.agent_id = "t"; })},
      {"wing", with([](SearchRequest& r) { r.scope.wing = "t"; })},
      {"room", with([](SearchRequest& r) { r.scope.room = "t"; })},
      {"ceiling public", with([](SearchRequest& r) { r.privacy_ceiling = PrivacyClass::Public; })},
      {"ceiling internal",
       with([](SearchRequest& r) { r.privacy_ceiling = PrivacyClass::Internal; })},
      {"workspace W1", with([](SearchRequest& r) { r.scope.workspace_id = "W1"; })},
      {"workspace W2", with([](SearchRequest& r) { r.scope.workspace_id = "W2"; })},
      {"empty workspace", with([](SearchRequest& r) { r.scope.workspace_id = ""; })},
      {"group g1", with([](SearchRequest& r) { r.scope.group_ids = {"g1"}; })},
      {"groups g1 g2", with([](SearchRequest& r) { r.scope.group_ids = {"g1", "g2"}; })},
      {"empty group", with([](SearchRequest& r) { r.scope.group_ids = {""}; })},
      {"workspace g1 as a value", with([](SearchRequest& r) { r.scope.workspace_id = "g1"; })},
  };
  std::set<std::string> seen;
  // insert returns false in .second for a repeated key, and the message names the colliding case.
  for (const auto& [what, request] : cases) {
    EXPECT_TRUE(seen.insert(SearchIndexKey::from_request(request).storage_key()).second) << what;
  }
}

TEST(SearchIndexKey, GroupOrderAndRepeatsDoNotMatter) {
  SearchRequest a;
  // {"g2","g1","g2"} must equal {"g1","g2"}, so the groups act as a set: sorted, with duplicates
  // dropped.
  a.scope.group_ids = {"g2", "g1", "g2"};
  SearchRequest b;
  b.scope.group_ids = {"g1", "g2"};
  EXPECT_EQ(SearchIndexKey::from_request(a), SearchIndexKey::from_request(b));
  EXPECT_EQ(SearchIndexKey::from_request(a).storage_key(),
            SearchIndexKey::from_request(b).storage_key());
}

TEST(SearchIndexKey, QueryAndLimitDoNotEnterTheKey) {
  SearchRequest a;
  a.query = "alpha";
  a.limit = 3;
  SearchRequest b;
  b.query = "beta";
  b.limit = 9;
  // Because query and limit are left out, one cached engine serves every query in the same scope.
  EXPECT_EQ(SearchIndexKey::from_request(a), SearchIndexKey::from_request(b));
}

TEST(SearchIndexCache, FindsWhatWasInsertedUnderAnEqualKeyOnly) {
  SearchIndexCache cache;
  SearchRequest request;
  request.scope.workspace_id = "W1";
  const SearchIndexKey w1 = SearchIndexKey::from_request(request);
  request.scope.workspace_id = "W2";
  const SearchIndexKey w2 = SearchIndexKey::from_request(request);

  // An engine built from no documents is enough to test lookup by key.
  auto engine = std::make_shared<const HybridSearchEngine>(HybridSearchEngine::from_documents({}));
  cache.insert(w1, engine);
  EXPECT_EQ(cache.find(w1), engine);
  EXPECT_EQ(cache.find(w2), nullptr);
  // Reinserting under the same key leaves one entry, not two.
  cache.insert(w1, engine);
  EXPECT_EQ(cache.stats().entries, 1u);
}

TEST(SearchIndexCache, CountersStartAtZeroAndGrow) {
  SearchIndexCache cache;
  // A new cache compares equal to default-constructed stats.
  EXPECT_EQ(cache.stats(), SearchIndexCacheStats{});
  cache.count_miss();
  cache.count_persisted_load(false, 5);
  cache.count_build(7);
  cache.count_save(11);
  cache.count_search(13);
  cache.count_hit();
  cache.count_persisted_load(true, 2);
  cache.count_search(1);
  // The two count_search calls, 13 and 1, show up as 14 in the last field, so that counter sums
  // its arguments. The 7 from count_build and the 11 from count_save also appear among the values.
  const SearchIndexCacheStats expected{0, 1, 1, 1, 1, 7, 1, 7, 1, 11, 14};
  EXPECT_EQ(cache.stats(), expected);
}

}  // namespace
}  // namespace qv
