// The tunnel document: ids, file text, reader and result forms.

#include "mcp/graph_tools/tunnels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace qv {
namespace {

// Like edge in the traversal tests, but also sets the creation time; the id is taken from the
// three texts before they are moved.
TunnelRecord tunnel(std::string from, std::string to, std::string relation, u128 at) {
  TunnelRecord t;
  t.id = stable_tunnel_id(from, to, relation);
  t.from_id = std::move(from);
  t.to_id = std::move(to);
  t.relation = std::move(relation);
  t.created_at_unix_ms = at;
  return t;
}

TEST(TunnelIds, DependOnTheThreeTextsAlone) {
  // One triple is pinned to a fixed id, so any change in hashing shows up; swapping ends, a
  // leading space, an empty relation or moving a character from to_id into from_id each give
  // another id, so the texts are not simply joined.
  EXPECT_EQ(stable_tunnel_id("a", "b", "related_to"), "tun_42938d2078ba743d");
  EXPECT_NE(stable_tunnel_id("b", "a", "related_to"), stable_tunnel_id("a", "b", "related_to"));
  EXPECT_NE(stable_tunnel_id("a", "b", " related_to"), stable_tunnel_id("a", "b", "related_to"));
  EXPECT_NE(stable_tunnel_id("a", "b", ""), stable_tunnel_id("a", "b", "related_to"));
  EXPECT_NE(stable_tunnel_id("ab", "", "x"), stable_tunnel_id("a", "b", "x"));
}

TEST(TunnelFile, WritesVersionOneAndKeysInDeclarationOrder) {
  // A list alone is written under version 1, tunnel keys follow declaration order with the id
  // first, and an empty list writes [] on one line.
  EXPECT_EQ(tunnels_text({tunnel("a", "b", "related_to", 5)}),
            "{\n  \"version\": 1,\n  \"tunnels\": [\n    {\n      \"id\": \"tun_42938d2078ba743d\",\n"
            "      \"from_id\": \"a\",\n      \"to_id\": \"b\",\n      \"relation\": \"related_to\",\n"
            "      \"created_at_unix_ms\": 5\n    }\n  ]\n}");
  EXPECT_EQ(tunnels_text({}), "{\n  \"version\": 1,\n  \"tunnels\": []\n}");
}

TEST(TunnelFile, ReadsIntoTunnelOrderKeepingEqualIdsInFileOrder) {
  // Reading drops version and unknown keys and returns only the tunnels, sorted by id with equal
  // ids in file order: tun_a (2) comes before tun_b (1, then 3); a time of 2^128 - 1 reads back as
  // the u128 maximum.
  auto read = tunnels_from_text(R"({"version":7,"x":1,"tunnels":[
      {"id":"tun_b","from_id":"1","to_id":"","relation":"","created_at_unix_ms":0,"note":"skipped"},
      {"id":"tun_a","from_id":"2","to_id":"","relation":"","created_at_unix_ms":0},
      {"id":"tun_b","from_id":"3","to_id":"","relation":"","created_at_unix_ms":340282366920938463463374607431768211455}]})");
  ASSERT_TRUE(read.ok()) << read.error();
  std::vector<std::string> order;
  for (const TunnelRecord& t : *read) order.push_back(t.from_id);
  EXPECT_EQ(order, (std::vector<std::string>{"2", "1", "3"}));
  EXPECT_EQ((*read)[2].created_at_unix_ms, kU128Max);
  auto empty = tunnels_from_text("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(TunnelFile, RefusesABadDocument) {
  struct Case {
    const char* name;
    const char* text;
    const char* fault;
  };
  const Case cases[] = {
      {"tunnel without relation", R"({"tunnels":[{"id":"t","from_id":"a","to_id":"b","created_at_unix_ms":1}]})",
       "missing field `relation`"},
      {"tunnel of the wrong type", R"({"tunnels":["t"]})", "struct TunnelRecord"},
      {"document of the wrong type", R"(true)", "struct TunnelsSnapshot"},
      {"repeated known key", R"({"tunnels":[],"tunnels":[]})", "duplicate field `tunnels`"},
      {"negative version", R"({"version":-1})", ""},
      {"version beyond 32 bits", R"({"version":4294967296})", ""},
      {"time as a string",
       R"({"tunnels":[{"id":"t","from_id":"a","to_id":"b","relation":"","created_at_unix_ms":"1"}]})", ""},
      {"fractional time",
       R"({"tunnels":[{"id":"t","from_id":"a","to_id":"b","relation":"","created_at_unix_ms":1.5}]})", ""},
      {"not JSON", "{", ""},
  };
  // Each failure must hold its fragment and a position; the version must be a non-negative value
  // that fits in 32 bits, times must be non-negative integers and not strings or fractions, and
  // even broken JSON such as "{" reports a line.
  for (const Case& c : cases) {
    auto read = tunnels_from_text(c.text);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_NE(read.error().find(c.fault), std::string::npos) << c.name << ": " << read.error();
    EXPECT_NE(read.error().find(" at line "), std::string::npos) << c.name << ": " << read.error();
  }
}

TEST(TunnelValue, ShowsKeysInByteOrderOrNullBeyondSixtyFourBits) {
  const TunnelRecord ab = tunnel("a", "b", "related_to", 5);
  // The value form sorts keys by bytes; a time of 2^64 gives null instead of a value, one such
  // tunnel makes the whole list null rather than being dropped, and an empty pointer list gives
  // [].
  EXPECT_EQ(json::to_compact(tunnel_value_or_null(ab)),
            R"({"created_at_unix_ms":5,"from_id":"a","id":"tun_42938d2078ba743d","relation":"related_to","to_id":"b"})");
  const TunnelRecord late = tunnel("a", "c", "", static_cast<u128>(1) << 64);
  EXPECT_TRUE(tunnel_value_or_null(late).is_null());
  EXPECT_TRUE(tunnel_list_value({&ab, &late}).is_null());
  EXPECT_EQ(tunnel_list_value({&ab}).as_array()->size(), 1u);
  EXPECT_EQ(json::to_compact(tunnel_list_value({})), "[]");
}

}  // namespace
}  // namespace qv
