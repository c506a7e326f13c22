#pragma once
// Tokens and the prepared forms of queries and documents that the search
// engine ranks with. Pure computation on texts: no state, no failure.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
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

// Calls `visit(std::string& token)` with each token of `text`, in the order
// tokenize_into appends them; `visit` may move the token away.
void for_each_token(std::string_view text, const std::function<void(std::string&)>& visit);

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

// Texts held end to end in one buffer: a long list of short tokens costs
// their bytes and one offset each rather than a string object each. Its
// elements are views, valid until the list is next changed.
class TokenList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const TokenList* list, std::size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    const TokenList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  using value_type = std::string_view;
  using iterator = const_iterator;

  TokenList() = default;
  TokenList(std::initializer_list<std::string_view> texts) {
    for (std::string_view text : texts) push_back(text);
  }

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  std::string_view back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  void push_back(std::string_view text) {
    bytes_.append(text);
    ends_.push_back(bytes_.size());
  }

  friend bool operator==(const TokenList& a, const TokenList& b) = default;
  friend bool operator==(const TokenList& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;
};

// The distinct texts of a TokenList, kept as positions hashed by their text:
// look-ups by text without a second copy of each text. The list must
// outlive the index and may grow; positions must be below 2^32.
class TokenPositions {
 public:
  explicit TokenPositions(const TokenList& texts)
      : positions_(0, Hash{&texts}, Equal{&texts}) {}
  TokenPositions(const TokenPositions&) = delete;
  TokenPositions& operator=(const TokenPositions&) = delete;

  // Adds `position` unless its text is there already; returns the position
  // that holds the text.
  std::size_t insert(std::size_t position) {
    return *positions_.insert(static_cast<std::uint32_t>(position)).first;
  }
  // The position holding `text`, or nothing.
  std::optional<std::size_t> find(std::string_view text) const {
    auto found = positions_.find(text);
    if (found == positions_.end()) return std::nullopt;
    return *found;
  }
  bool contains(std::string_view text) const { return positions_.find(text) != positions_.end(); }
  // Forgets every position and gives its memory back.
  void clear() {
    decltype(positions_) empty(0, positions_.hash_function(), positions_.key_eq());
    positions_.swap(empty);
  }

 private:
  struct Hash {
    using is_transparent = void;
    const TokenList* texts;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    std::size_t operator()(std::uint32_t i) const noexcept { return (*this)((*texts)[i]); }
  };
  struct Equal {
    using is_transparent = void;
    const TokenList* texts;
    bool operator()(std::uint32_t a, std::uint32_t b) const noexcept { return (*texts)[a] == (*texts)[b]; }
    bool operator()(std::string_view a, std::uint32_t b) const noexcept { return a == (*texts)[b]; }
    bool operator()(std::uint32_t a, std::string_view b) const noexcept { return (*texts)[a] == b; }
  };
  std::unordered_set<std::uint32_t, Hash, Equal> positions_;
};

// The weight of a query's own token as a feature: 1.1 for a digit token,
// else 0.45 up to 4 bytes, 0.65 up to 7 and 0.9 from 8.
float interaction_token_weight(std::string_view token);

// The prepared query that candidates are reranked against. Its features are
// one per entry of tokens (the token, its weight by kind, importance 1.0),
// then the alias features; the tokens' own are not stored a second time, so
// a long query is held once.
struct InteractionQuery {
  TokenList tokens;
  std::vector<InteractionQueryToken> alias_features;  // features after the tokens' own

  // Keeps digit tokens and non-stopword tokens of at least 3 bytes, drops
  // adjacent repetitions, and weighs each kept token by its kind.
  static InteractionQuery from_tokens(std::span<const std::string> raw_tokens);

  // Offers one raw token, as from_tokens does with each of its tokens.
  void push_raw_token(std::string_view token);

  std::size_t feature_count() const { return tokens.size() + alias_features.size(); }
  // Every feature, in order (built; for inspection).
  std::vector<InteractionQueryToken> features() const;
  // The texts of the tokens holding a digit, in order.
  std::vector<std::string> digit_tokens() const;

  // One feature (importance 0.3) per new alias of the query's tokens, in
  // order: what with_alias_features adds.
  std::vector<InteractionQueryToken> new_alias_features() const;
  // A copy with those alias features added; tokens are unchanged.
  InteractionQuery with_alias_features() const;

  bool operator==(const InteractionQuery&) const = default;
};

// What a search needs of a query text, read in one pass over its tokens
// without holding them all: search_query_tokens_from_tokens and
// InteractionQuery::from_tokens of the text's tokens.
struct PreparedSearchQuery {
  std::vector<std::string> search_tokens;
  InteractionQuery query;
};
PreparedSearchQuery prepare_search_query(std::string_view text);

// The prepared form of one document text.
struct InteractionDocument {
  std::vector<std::string> tokens;                     // every token, in text order
  TextSet token_set;                                   // the distinct tokens
  TextMap<std::vector<std::uint64_t>> positions;       // ascending 0-based positions

  static InteractionDocument from_text(std::string_view text);

  bool operator==(const InteractionDocument&) const = default;
};

}  // namespace qv
