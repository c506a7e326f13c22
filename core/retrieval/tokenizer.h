#pragma once
// Tokens and the prepared forms of queries and documents that the search
// engine ranks with. Pure computation on texts: no state, no failure.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv {

// Hash and equality that let maps keyed by std::string be probed with a
// std::string_view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
using TextEqual = std::equal_to<>;

template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, TextEqual>;
using TextSet = std::unordered_set<std::string, TextHash, TextEqual>;

// Appends the tokens of `text` to `tokens` in text order, never clearing it.
// A token is a maximal run of alphanumeric characters (ASCII letters and
// digits, and above U+007F the Alphabetic property or a Number category),
// each replaced by its full lower-case mapping. Everything else separates.
// Bytes that are not valid UTF-8 separate too.
void tokenize_into(std::string_view text, std::vector<std::string>& tokens);

// True when `token` is one of the 42 query stopwords (exact bytes).
bool is_query_stopword(std::string_view token);

// True when `token` holds an ASCII digit 0-9 anywhere.
bool is_digit_token(std::string_view token);

// Appends a copy of `text` unless it is empty or `list` already holds it.
void push_unique_token(std::vector<std::string>& list, std::string_view text);

// Appends the token's morphological aliases (plural, "ing", "ed", "ied" stems)
// with push_unique_token.
void push_morphological_aliases(std::string_view token, std::vector<std::string>& list);

// The token's aliases, duplicate-free: morphological ones first, then the
// group of the alias table that the token is a key of, in the group's order.
std::vector<std::string> search_aliases_for_token(std::string_view token);

// The search tokens of a query's raw tokens: each digit token, or token of at
// least 2 bytes that is not a stopword, followed by its aliases; duplicate-free
// in first-appearance order.
std::vector<std::string> search_query_tokens_from_tokens(std::span<const std::string> tokens);

// One weighted term of a prepared query.
struct InteractionQueryToken {
  std::string text;
  float weight = 0.0f;
  float importance = 0.0f;
  bool has_digit = false;

  bool operator==(const InteractionQueryToken&) const = default;
};

// The prepared query that candidates are reranked against.
struct InteractionQuery {
  std::vector<std::string> tokens;
  std::vector<InteractionQueryToken> features;  // one per entry of tokens, then aliases
  std::vector<std::string> digit_tokens;        // texts of the query's own digit features

  // Keeps digit tokens and non-stopword tokens of at least 3 bytes, drops
  // adjacent repetitions, and weighs each kept token by its kind.
  static InteractionQuery from_tokens(std::span<const std::string> raw_tokens);

  // A copy with one feature (importance 0.3) per new alias of the query's
  // tokens; tokens and digit_tokens are unchanged.
  InteractionQuery with_alias_features() const;

  bool operator==(const InteractionQuery&) const = default;
};

// The prepared form of one document text.
struct InteractionDocument {
  std::vector<std::string> tokens;                     // every token, in text order
  TextSet token_set;                                   // the distinct tokens
  TextMap<std::vector<std::uint64_t>> positions;       // ascending 0-based positions

  static InteractionDocument from_text(std::string_view text);

  bool operator==(const InteractionDocument&) const = default;
};

}  // namespace qv
