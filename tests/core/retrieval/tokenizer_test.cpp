/*
 * Checks the query tokenizer and its helpers. tokenize_into splits UTF-8 text into lowercased runs
 * of letters and numbers. is_query_stopword and search_aliases_for_token filter and widen single
 * tokens, and search_query_tokens_from_tokens combines them into the token list a search uses.
 * prepare_search_query must agree with running those functions separately, InteractionQuery turns
 * tokens into weighted features with optional alias features, and InteractionDocument records
 * where each token occurs. Most tests are tables of input and exact expected output, so a change
 * in splitting, lowering or alias order shows up as a named failing case.
 */
#include "core/retrieval/tokenizer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qv {
namespace {

using Tokens = std::vector<std::string>;

// Wraps the appending API in a fresh vector so each case compares the whole result.
Tokens tokenize(std::string_view text) {
  Tokens tokens;
  tokenize_into(text, tokens);
  return tokens;
}

// Copies the float's four bytes into an integer, the well-defined way to read its bit pattern, so
// a test can pin the exact stored value.
std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST(Tokenizer, SplitsAtNonAlphanumericAndLowersFully) {
  struct Case {
    const char* name;
    std::string text;
    Tokens expected;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"separators only", " ,.-_'!? \t\n", {}},
      {"ASCII punctuation", "Don't e-mail 3.14!", {"don", "t", "e", "mail", "3", "14"}},
      {"underscore separates", "test_case", {"test", "case"}},
      {"accented letters", "Na\u00efve \u00dcBER caf\u00e9", {"na\u00efve", "\u00fcber", "caf\u00e9"}},
      {"dotted capital I lowers to two characters", "\u0130stanbul", {"i\u0307stanbul"}},
      {"number categories are token characters", "\u00bd \u216b x\u00b2", {"\u00bd", "\u217b", "x\u00b2"}},
      {"non-ASCII decimal digits", "\u0663\u0664 apples", {"\u0663\u0664", "apples"}},
      {"capital sigma without final form", "\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c3"}},
      {"ideograph run is one token", "\u6771\u4eac\u90fd \u5927\u962a", {"\u6771\u4eac\u90fd", "\u5927\u962a"}},
      {"emoji and symbols separate", "a\U0001F600b\u00a9c", {"a", "b", "c"}},
      {"invalid UTF-8 separates", "ab\xff" "cd\xc3", {"ab", "cd"}},
  };
  // The case name tags each failure, so one table covers every input.
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.expected) << c.name;
}

// tokenize_into only appends, so a caller that reuses a vector must clear it first; the second
// call also shows that lowering applies.
TEST(Tokenizer, AppendsWithoutClearing) {
  Tokens tokens = {"kept"};
  tokenize_into("one", tokens);
  tokenize_into("Two", tokens);
  EXPECT_EQ(tokens, (Tokens{"kept", "one", "two"}));
}

// The comparison is on exact bytes, so "The" is not a stopword until tokenize lowers it, as the
// last check shows. Two-letter words like "is" and the empty string are not stopwords, and near
// words such as "shouldn" or "thee" do not match.
TEST(Stopwords, ExactBytesOnly) {
  struct Case {
    const char* token;
    bool stop;
  };
  const Case cases[] = {{"the", true},     {"should", true}, {"shouldn", false}, {"The", false},
                        {"is", false},     {"there", true},  {"onto", true},     {"thee", false},
                        {"", false},       {"can", true},    {"here", true},     {"shall", true}};
  for (const Case& c : cases) EXPECT_EQ(is_query_stopword(c.token), c.stop) << c.token;
  EXPECT_TRUE(is_query_stopword(tokenize("Should")[0]));
}

// Suffix stripping comes first, then the table group reached from the token or its stem. The cases
// pin exact stems, including partial ones such as walke, studi and clas. A doubled consonant is
// dropped in running but kept single in rol, and ies becomes y. A group keeps table order and may
// include the token itself, as band shows. A token with neither a stem nor a group gives an empty
// list.
TEST(Aliases, MorphologicalThenTableGroup) {
  struct Case {
    const char* token;
    Tokens expected;
  };
  const Case cases[] = {
      {"helping", {"help", "support", "supported", "mentor", "mentoring"}},
      {"singing", {"s"}},
      {"parties", {"party"}},
      {"used", {}},
      {"sing", {}},
      {"cats", {"cat"}},
      {"cat", {}},
      {"kids", {"kid", "child", "children"}},
      {"running", {"run"}},
      {"rolling", {"rol"}},
      {"seeing", {"see"}},
      {"walked", {"walk", "walke"}},
      {"studied", {"study", "studi", "studie"}},
      {"boxes", {"box"}},
      {"notes", {"not"}},
      {"class", {"clas"}},
      {"band", {"concert", "violin", "song", "singer", "band", "music"}},
      {"preform", {"perform"}},
      {"researched", {"research", "researche"}},
      {"inging", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(search_aliases_for_token(c.token), c.expected) << c.token;
}

// Empty strings and values already present are ignored, and first-seen order is kept.
TEST(PushUniqueToken, SkipsEmptyAndRepeated) {
  Tokens list;
  push_unique_token(list, "a");
  push_unique_token(list, "");
  push_unique_token(list, "a");
  push_unique_token(list, "b");
  EXPECT_EQ(list, (Tokens{"a", "b"}));
}

// Each kept token is followed by its aliases not yet in the list. Single letters and stopwords are
// dropped, while two-letter non-stopwords and numbers stay, and a repeated token is kept once.
TEST(SearchTokens, KeepsTwoLetterWordsDropsStopwordsAddsAliases) {
  struct Case {
    const char* text;
    Tokens expected;
  };
  const Case cases[] = {
      {"The cats and the dogs", {"cats", "cat", "dogs", "dog"}},
      {"is it 42?", {"is", "it", "42"}},
      {"band", {"band", "concert", "violin", "song", "singer", "music"}},
      {"a b c", {}},
      {"the and should", {}},
      {"cats cats", {"cats", "cat"}},
      // children is listed first as an alias of kid; met as a token later,
      // its own aliases still follow.
      {"kid children", {"kid", "child", "children", "kids", "youth", "teen", "students"}},
      {"kids kid kids", {"kids", "kid", "child", "children"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_query_tokens_from_tokens(tokenize(c.text)), c.expected) << c.text;
  }
}

// The one-pass preparation of a query text gives what the two functions give
// over the text's tokens.
TEST(SearchTokens, PreparedQueryMatchesTheTokenFunctions) {
  const char* texts[] = {
      "",
      "The cats and the dogs",
      "kid children kids helping helping 42 42 x1",
      "Running runs RAN ran; the band's music, 2023-05-01 ab ab abc abc",
      // Split after \x9F, which would otherwise take the "e" as a hex digit.
      ("caf\xC3\xA9 STRASSE stra\xC3\x9F" "e tomorrow's tomorrow"),
  };
  // The prepared query must equal both the search token list and the InteractionQuery built from
  // the same tokens, covering repeats, digits, contractions and non-ASCII text.
  for (const char* text : texts) {
    const Tokens tokens = tokenize(text);
    const PreparedSearchQuery prepared = prepare_search_query(text);
    EXPECT_EQ(prepared.search_tokens, search_query_tokens_from_tokens(tokens)) << text;
    EXPECT_EQ(prepared.query, InteractionQuery::from_tokens(tokens)) << text;
  }
}

// Empty entries are kept. A list equals a vector of strings or another TokenList only when every
// element matches in order. The last pair shows that element boundaries matter, not only the
// joined bytes.
TEST(TokenList, HoldsTextsInOrderAsViews) {
  TokenList list;
  EXPECT_TRUE(list.empty());
  for (std::string_view text : {"alpha", "", "b", "alpha"}) list.push_back(text);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], "alpha");
  EXPECT_EQ(list[1], "");
  EXPECT_EQ(list.back(), "alpha");
  EXPECT_EQ(list, (Tokens{"alpha", "", "b", "alpha"}));
  EXPECT_FALSE(list == (Tokens{"alpha", "", "b"}));
  EXPECT_EQ(list, (TokenList{"alpha", "", "b", "alpha"}));
  EXPECT_FALSE(list == (TokenList{"alph", "a", "b", "alpha"}));
}

// Short words and stopwords are dropped, but any token with a digit stays, such as 42 or x1.
TEST(InteractionQuery, KeepsDigitAndLongTokensAndWeighsThem) {
  const InteractionQuery q = InteractionQuery::from_tokens(tokenize("The cats and the dogs"));
  EXPECT_EQ(q.tokens, (Tokens{"cats", "dogs"}));
  EXPECT_TRUE(q.digit_tokens().empty());

  const InteractionQuery digits = InteractionQuery::from_tokens(tokenize("is it 42?"));
  EXPECT_EQ(digits.tokens, (Tokens{"42"}));
  ASSERT_EQ(digits.features().size(), 1u);
  EXPECT_EQ(digits.features()[0], (InteractionQueryToken{"42", 1.1f, 1.0f, true}));
  EXPECT_EQ(digits.digit_tokens(), (Tokens{"42"}));

  const InteractionQuery repeats =
      InteractionQuery::from_tokens(Tokens{"cats", "cats", "dogs", "cats"});
  // Adjacent repeats collapse into one, while a later repeat of cats stays as its own token and
  // feature.
  EXPECT_EQ(repeats.tokens, (Tokens{"cats", "dogs", "cats"}));
  EXPECT_EQ(repeats.features().size(), 3u);

  struct Weight {
    const char* token;
    float weight;
  };
  // Weight grows with length: 0.45 for four characters, 0.65 for five to seven, 0.9 for eight. Any
  // token with a digit gets 1.1 whatever its length, and every query token has importance 1.0.
  const Weight weights[] = {{"four", 0.45f},    {"fiver", 0.65f},   {"sevenxx", 0.65f},
                            {"eightxxx", 0.9f}, {"2023", 1.1f},     {"covid19", 1.1f},
                            {"x1", 1.1f}};
  for (const Weight& w : weights) {
    const InteractionQuery one = InteractionQuery::from_tokens(Tokens{w.token});
    ASSERT_EQ(one.features().size(), 1u) << w.token;
    EXPECT_EQ(one.features()[0].weight, w.weight) << w.token;
    EXPECT_EQ(one.features()[0].importance, 1.0f);
  }
  // "ab" alone yields no tokens, and empty input yields no features.
  EXPECT_TRUE(InteractionQuery::from_tokens(Tokens{"ab"}).tokens.empty());
  EXPECT_TRUE(InteractionQuery::from_tokens(Tokens{}).features().empty());
}

// Alias weights are the published constants 0.2025 / 0.2925 / 0.405 / 0.495,
// not products computed at run time (0.45f * 0.45f differs in the last bit).
TEST(InteractionQuery, AliasFeaturesUsePublishedConstantWeights) {
  // Aliases follow the query token with importance 0.3. Each weight is 0.45 times the alias's own
  // length weight: help 0.45×0.45=0.2025, support 0.65×0.45=0.2925, supported 0.9×0.45=0.405,
  // covid19 1.1×0.45=0.495. q.tokens still holds only the query token.
  const InteractionQuery q = InteractionQuery::from_tokens(Tokens{"helping"}).with_alias_features();
  ASSERT_EQ(q.features().size(), 6u);
  EXPECT_EQ(q.tokens, (Tokens{"helping"}));
  const InteractionQueryToken expected[] = {
      {"helping", 0.65f, 1.0f, false},    {"help", 0.2025f, 0.3f, false},
      {"support", 0.2925f, 0.3f, false},  {"supported", 0.405f, 0.3f, false},
      {"mentor", 0.2925f, 0.3f, false},   {"mentoring", 0.405f, 0.3f, false},
  };
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(q.features()[i], expected[i]) << i;
  // The bit checks fix the exact stored patterns of the 0.2025 and 0.405 weights.
  EXPECT_EQ(bits(q.features()[1].weight), 0x3e4f5c29u);
  EXPECT_EQ(bits(q.features()[3].weight), 0x3ecf5c29u);

  const InteractionQuery digit =
      InteractionQuery::from_tokens(Tokens{"covid19s"}).with_alias_features();
  ASSERT_EQ(digit.features().size(), 2u);
  // The alias keeps its digit flag, but digit_tokens lists only the query token.
  EXPECT_EQ(digit.features()[1], (InteractionQueryToken{"covid19", 0.495f, 0.3f, true}));
  EXPECT_EQ(digit.digit_tokens(), (Tokens{"covid19s"}));
}

TEST(InteractionQuery, AliasFeaturesSkipSeenShortAndStopwordAliases) {
  // band's group holds band and music, both already query tokens.
  const InteractionQuery q =
      InteractionQuery::from_tokens(Tokens{"band", "music"}).with_alias_features();
  Tokens texts;
  for (const auto& f : q.features()) texts.push_back(f.text);
  // Only group members not yet seen are appended, in group order, after the query tokens.
  EXPECT_EQ(texts, (Tokens{"band", "music", "concert", "violin", "song", "singer"}));

  // "singing" gives the one-letter alias "s", which is never a feature.
  const InteractionQuery s = InteractionQuery::from_tokens(Tokens{"singing"}).with_alias_features();
  EXPECT_EQ(s.features().size(), 1u);
}

// Document tokens keep single letters, unlike query tokens. Positions map each token to its
// zero-based indexes in order, and token_set holds each distinct token once. Text made only of
// separators gives empty tokens and positions.
TEST(InteractionDocument, TokensSetAndPositions) {
  const InteractionDocument d = InteractionDocument::from_text("a b a");
  EXPECT_EQ(d.tokens, (Tokens{"a", "b", "a"}));
  EXPECT_EQ(d.token_set, (TextSet{"a", "b"}));
  EXPECT_EQ(d.positions.at("a"), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(d.positions.at("b"), (std::vector<std::uint64_t>{1}));
  const InteractionDocument empty = InteractionDocument::from_text("--");
  EXPECT_TRUE(empty.tokens.empty());
  EXPECT_TRUE(empty.positions.empty());
}

}  // namespace
}  // namespace qv
