/*
 * Splits text into lowercase alphanumeric tokens and builds the query and document forms that
 * ranking reads from them. for_each_token is the only splitter. prepare_search_query feeds each
 * token both to a SearchTokenList, which yields duplicate-free search tokens plus their aliases,
 * and to an InteractionQuery, which keeps only longer tokens that are not stopwords.
 * with_alias_features later adds weighted alias features to that query from
 * search_aliases_for_token, the same alias source the search tokens use.
 * InteractionDocument::from_text records where each document token occurs.
 */
#include "core/retrieval/tokenizer.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <unordered_map>

#include "base/unicode.h"

namespace qv {
namespace {

// Byte tests only; bytes of 0x80 and above never reach this and are decoded as code points
// instead.
bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Every word here is 3 to 6 bytes long, which is the length window is_query_stopword checks before
// scanning.
constexpr std::array<std::string_view, 42> kQueryStopwords = {
    "the",   "and",   "for",   "who",   "why",   "how",   "did",   "was",   "are",
    "you",   "has",   "had",   "can",   "that",  "this",  "with",  "what",  "when",
    "does",  "were",  "your",  "have",  "from",  "into",  "onto",  "over",  "been",
    "will",  "they",  "them",  "here",  "where", "could", "would", "about", "under",
    "being", "shall", "might", "their", "there", "should",
};

struct AliasGroup {
  std::vector<std::string_view> keys;
  std::vector<std::string_view> aliases;
};

// The fixed alias table; each group's alias order is significant.
const std::vector<AliasGroup>& alias_groups() {
  // A function-local static, so the table is built once on first use. Its keys and aliases are
  // views of string literals, so they never dangle.
  static const std::vector<AliasGroup> groups = {
      {{"kid", "kids"}, {"child", "children"}},
      {{"art"}, {"painting", "paintings", "pottery", "drawing", "mural", "creative"}},
      {{"edu", "education"}, {"school", "study", "career"}},
      {{"job", "jobs"}, {"career", "work", "profession", "field"}},
      {{"help", "helped", "helping"}, {"support", "supported", "mentor", "mentoring"}},
      {{"like", "likes"}, {"love", "loves", "enjoy", "enjoys", "stoked", "favorite"}},
      {{"kind", "type"}, {"painting", "drawing", "pottery", "style"}},
      {{"book", "books", "bookshelf"}, {"library", "reading", "stories", "educational"}},
      {{"band", "music", "bands", "artist", "musical", "artists"},
       {"concert", "violin", "song", "singer", "band", "music"}},
      {{"park", "national"}, {"outdoors", "nature", "camping", "hiking", "trail"}},
      {{"meat"}, {"chicken", "beef", "pork", "fish", "steak", "turkey"}},
      {{"child", "children"}, {"kid", "kids", "youth", "teen", "students"}},
      {{"group"}, {"community", "support", "system"}},
      {{"hobby", "hobbies"},
       {"photography", "painting", "pottery", "hiking", "reading", "gardening", "music", "travel"}},
      {{"trait", "traits", "attribute", "attributes", "personality"},
       {"kind", "caring", "supportive", "creative", "brave", "resilient", "patient",
        "adventurous"}},
      {{"field", "fields"}, {"career", "careers", "job", "jobs", "profession"}},
      {{"state"}, {"travel", "trip", "visited", "moved", "california", "connecticut"}},
      {{"broke", "broken"}, {"damaged"}},
      {{"friend", "friends"}, {"support", "system", "mentor", "mentors", "friendship"}},
      {{"symbol", "symbols"},
       {"flag", "mural", "necklace", "cross", "heart", "eagle", "rainbow", "pride"}},
      {{"career", "careers"}, {"job", "jobs", "work", "profession", "field", "fields"}},
      {{"status", "relationship"},
       {"single", "married", "husband", "wife", "breakup", "adoption", "parent"}},
      {{"picnic"}, {"park", "blanket", "family", "friends"}},
      {{"camped"}, {"camping", "campfire", "mountains", "beach", "nature"}},
      {{"damage", "damages", "damaged"}, {"broken", "broke"}},
      {{"support", "supports", "supported"},
       {"friend", "friends", "family", "mentor", "mentors", "husband", "kids"}},
      {{"finance", "financial"},
       {"money", "budget", "savings", "income", "rent", "debt", "expensive", "cost"}},
      {{"problem", "problems", "condition"},
       {"health", "stress", "pain", "fatigue", "allergy", "allergies", "symptoms"}},
      {{"allergy", "allergic", "allergies"},
       {"asthma", "reaction", "symptoms", "discomfort", "cat", "cats", "dog", "dogs"}},
      {{"partake", "activity", "activities"},
       {"running", "reading", "swimming", "pottery", "painting", "violin", "camping", "hiking",
        "picnic", "volunteer", "volunteering", "concert", "piano", "museum", "park", "dancing",
        "art"}},
      {{"martial"}, {"kickboxing"}},
      {{"console"}, {"nintendo", "switch", "playstation", "xbox", "gaming", "game"}},
      {{"pottery"}, {"class", "bowl", "clay", "creative", "art"}},
      {{"country"}, {"travel", "trip", "abroad", "passport", "home", "moved", "moving"}},
      {{"popular"}, {"followers", "social", "media", "famous", "attention"}},
      {{"promote", "promoted", "promotion"},
       {"marketing", "social", "media", "presentation", "video", "offers"}},
      {{"outdoor", "outdoors"}, {"camping", "hiking", "trail", "park", "nature"}},
      {{"preform"}, {"perform"}},
      {{"nickname"}, {"call", "called", "calls", "name", "named"}},
      {{"festival"}, {"fest", "parade", "event"}},
      {{"negative"}, {"bad", "upset", "bugged", "tough"}},
      {{"identity"}, {"transgender", "transition", "lgbtq", "community", "acceptance"}},
      {{"destress"}, {"stress", "relief", "escape", "relaxing", "dance", "dancing"}},
      {{"vacation"}, {"trip", "travel", "city", "camping", "outdoors", "tour", "tours"}},
      {{"research"}, {"researching", "researched"}},
      {{"educaton"}, {"education"}},
      {{"patriotic"}, {"flag", "country", "military", "veteran", "national", "pride"}},
      {{"encounter", "encountered"}, {"met", "ran", "group", "people"}},
      {{"profession", "professional"}, {"career", "job", "work", "field"}},
      {{"management"}, {"schedule", "planning", "timer", "pomodoro", "calendar"}},
      {{"smartwatch"}, {"smart", "watch", "tracker"}},
      {{"researched", "researching"}, {"research"}},
      {{"accomodate"}, {"accommodate"}},
  };
  return groups;
}

// Key token -> its alias group. Keys are 3 to 12 bytes, so any other length
// misses at once.
const AliasGroup* alias_group_for(std::string_view token) {
  if (token.size() < 3 || token.size() > 12) return nullptr;
  // Maps each key to the address of its group inside the static vector; that vector is never
  // changed, so the pointers stay valid. emplace keeps the first group if a key were listed twice.
  static const std::unordered_map<std::string_view, const AliasGroup*> by_key = [] {
    std::unordered_map<std::string_view, const AliasGroup*> map;
    for (const AliasGroup& group : alias_groups()) {
      for (std::string_view key : group.keys) map.emplace(key, &group);
    }
    return map;
  }();
  auto it = by_key.find(token);
  return it == by_key.end() ? nullptr : it->second;
}

// Weight of a prepared query token by its kind.
float query_token_weight(std::string_view token, bool has_digit) {
  // Bands by byte length: "mp3" gives 1.1 (it has a digit), "art" 0.45, "hiking" 0.65, "painting"
  // 0.9.
  if (has_digit) return 1.1f;
  if (token.size() <= 4) return 0.45f;
  if (token.size() <= 7) return 0.65f;
  return 0.9f;
}

// Weight of an alias feature. These are the published constants, each 0.45
// times the weight of a query token of that kind written out to four places;
// they are used as written (0.45f * 0.45f is one bit away from 0.2025f).
float alias_feature_weight(std::string_view alias, bool has_digit) {
  if (has_digit) return 0.495f;
  if (alias.size() <= 4) return 0.2025f;
  if (alias.size() <= 7) return 0.2925f;
  return 0.405f;
}

// Removes the last character of a UTF-8 text.
void pop_last_char(std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so bytes are popped until a lead or ASCII
  // byte has gone; for "café" both bytes of "é" are removed.
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xC0) != 0x80) return;
  }
}

// The last character of a UTF-8 text (empty for an empty text).
std::string_view last_char(std::string_view text) {
  std::size_t start = text.size();
  // Walks back over continuation bytes to the lead byte. For a text ending in a 2-byte character
  // the result is those 2 bytes.
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  return text.substr(start);
}

}  // namespace

void tokenize_into(std::string_view text, std::vector<std::string>& tokens) {
  for_each_token(text, [&](std::string& token) { tokens.push_back(std::move(token)); });
}

void for_each_token(std::string_view text, const std::function<void(std::string&)>& visit) {
  // A token is a maximal run of token characters; any other character, ASCII or not, ends it.
  // Example: "Kids' ART!" gives "kids" and "art".
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    bool token_char;
    if (byte < 0x80) {
      ++pos;
      token_char = is_ascii_alnum(byte);
      if (token_char) {
        // ASCII upper case is folded by adding 32, so the common case never decodes a code point.
        current.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte));
      }
    } else {
      const char32_t cp = next_code_point(text, pos);
      token_char = is_alphanumeric(cp);
      if (token_char) append_lower_full(current, cp);
    }
    if (!token_char && !current.empty()) {
      // The visitor may move the string out, as tokenize_into does, so current is cleared
      // afterwards to reuse it from an empty state.
      visit(current);
      current.clear();
    }
  }
  // Flushes a token that runs to the end of the text.
  if (!current.empty()) visit(current);
}

bool is_query_stopword(std::string_view token) {
  // Lengths outside 3..6 cannot match any stopword, so the linear scan is skipped for them.
  if (token.size() < 3 || token.size() > 6) return false;
  return std::find(kQueryStopwords.begin(), kQueryStopwords.end(), token) != kQueryStopwords.end();
}

bool is_digit_token(std::string_view token) {
  // True when the token holds any ASCII digit anywhere, as in "3rd" or "mp3"; such tokens escape
  // the length and stopword filters elsewhere.
  return std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void push_unique_token(std::vector<std::string>& list, std::string_view text) {
  // Linear scan: the lists here hold a few aliases, and the first-appearance order is kept.
  if (text.empty()) return;
  if (std::find(list.begin(), list.end(), text) != list.end()) return;
  list.emplace_back(text);
}

void push_morphological_aliases(std::string_view token, std::vector<std::string>& list) {
  const std::size_t length = token.size();
  // Tokens of 3 bytes or fewer get no morphological aliases. A 4-byte token only loses a final
  // "s", so "cats" gives "cat".
  if (length <= 3) return;
  if (length == 4) {
    if (ends_with(token, "s")) push_unique_token(list, token.substr(0, 3));
    return;
  }
  // Every trailing "ing" is stripped: "running" becomes "runn", the doubled n is undone to "run",
  // while "seeing" becomes "see" and keeps its doubled vowel.
  if (length >= 6 && ends_with(token, "ing")) {
    std::string_view stem = token;
    while (ends_with(stem, "ing")) stem.remove_suffix(3);
    std::string stem_text(stem);
    // A doubled final consonant is undone (running -> run); a doubled vowel stays.
    const std::string_view last = last_char(stem_text);
    const std::string_view before =
        last_char(std::string_view(stem_text).substr(0, stem_text.size() - last.size()));
    const bool vowel = last.size() == 1 && std::string_view("aeiou").find(last[0]) != std::string_view::npos;
    if (!before.empty() && before == last && !vowel) pop_last_char(stem_text);
    push_unique_token(list, stem_text);
  }
  // length >= 5 here.
  if (ends_with(token, "ied")) {
    push_unique_token(list, std::string(token.substr(0, length - 3)) + "y");
  }
  if (ends_with(token, "ed")) {
    const std::string_view stem = token.substr(0, length - 2);
    push_unique_token(list, stem);
    push_unique_token(list, std::string(stem) + "e");
  }
  // Only one plural rule applies: "stories" gives "story", "matches" gives "match", "paintings"
  // gives "painting".
  if (ends_with(token, "ies")) {
    push_unique_token(list, std::string(token.substr(0, length - 3)) + "y");
  } else if (ends_with(token, "es")) {
    push_unique_token(list, token.substr(0, length - 2));
  } else if (ends_with(token, "s")) {
    push_unique_token(list, token.substr(0, length - 1));
  }
}

std::vector<std::string> search_aliases_for_token(std::string_view token) {
  std::vector<std::string> aliases;
  // Morphological aliases come first, then the table aliases, with repeats dropped. "kids" gives
  // "kid", then "child" and "children".
  push_morphological_aliases(token, aliases);
  if (const AliasGroup* group = alias_group_for(token)) {
    for (std::string_view alias : group->aliases) push_unique_token(aliases, alias);
  }
  return aliases;
}

namespace {

// The search tokens of raw tokens offered one at a time: duplicate-free in
// first-appearance order, found through a hash of positions rather than a
// scan, and held once in one buffer, so a query of many distinct tokens costs
// one look-up and a few bytes beyond each token.
class SearchTokenList {
 public:
  SearchTokenList() = default;
  // index_ is built over this object's texts_ and is handed only positions, so a copy would look
  // up the wrong list.
  SearchTokenList(const SearchTokenList&) = delete;
  SearchTokenList& operator=(const SearchTokenList&) = delete;

  void offer(std::string_view token) {
    // Digit tokens are always kept, even "1". Other tokens need 2 or more bytes and must not be
    // stopwords. Aliases added below are not filtered this way.
    if (!is_digit_token(token) && (token.size() < 2 || is_query_stopword(token))) return;
    if (auto known = index_.find(token)) {
      // A token met before as a token has had its aliases added already.
      if (offered_[*known]) return;
      // A text first added as someone else's alias is now offered itself, so its own aliases are
      // added once. Offering "kids" then "kid" gives kids, kid, child, children.
      offered_[*known] = true;
    } else {
      add(token, true);
    }
    for (const std::string& alias : search_aliases_for_token(token)) {
      // Aliases are not expanded further unless they are later offered as tokens themselves.
      if (!alias.empty() && !index_.contains(alias)) add(alias, false);
    }
  }

  // The list; nothing may be offered afterwards.
  std::vector<std::string> take() {
    index_.clear();
    std::vector<std::string> out;
    out.reserve(texts_.size());
    // Copies the texts into owned strings in first-appearance order.
    for (std::string_view text : texts_) out.emplace_back(text);
    return out;
  }

 private:
  void add(std::string_view text, bool offered) {
    // The text is pushed before its position is inserted, because index_ reads the text through
    // texts_ at that position.
    texts_.push_back(text);
    offered_.push_back(offered);
    index_.insert(texts_.size() - 1);
  }

  TokenList texts_;
  std::vector<bool> offered_;  // per text: whether it was offered as a token
  // Members are initialised in declaration order, so texts_ already exists when index_ is bound to
  // it.
  TokenPositions index_{texts_};
};

bool is_interaction_token(std::string_view token) {
  // Stricter than SearchTokenList::offer: "go" becomes a search token but never an interaction
  // token.
  return is_digit_token(token) || (token.size() >= 3 && !is_query_stopword(token));
}

}  // namespace

std::vector<std::string> search_query_tokens_from_tokens(std::span<const std::string> tokens) {
  SearchTokenList result;
  for (const std::string& token : tokens) result.offer(token);
  return result.take();
}

float interaction_token_weight(std::string_view token) {
  return query_token_weight(token, is_digit_token(token));
}

void InteractionQuery::push_raw_token(std::string_view token) {
  if (!is_interaction_token(token)) return;
  // Only immediate repeats are collapsed: "art art show" keeps one "art", but "art show art" keeps
  // both.
  if (!tokens.empty() && tokens.back() == token) return;
  tokens.push_back(token);
}

InteractionQuery InteractionQuery::from_tokens(std::span<const std::string> raw_tokens) {
  InteractionQuery query;
  for (const std::string& token : raw_tokens) query.push_raw_token(token);
  return query;
}

std::vector<InteractionQueryToken> InteractionQuery::features() const {
  std::vector<InteractionQueryToken> all;
  // Query tokens come first, weighted by length and digits with a third field of 1.0, followed by
  // the stored alias features.
  all.reserve(feature_count());
  for (std::string_view token : tokens) {
    all.push_back(
        InteractionQueryToken{std::string(token), interaction_token_weight(token), 1.0f, is_digit_token(token)});
  }
  all.insert(all.end(), alias_features.begin(), alias_features.end());
  return all;
}

std::vector<std::string> InteractionQuery::digit_tokens() const {
  std::vector<std::string> digits;
  for (std::string_view token : tokens) {
    // Digit tokens in query order; non-adjacent repeats stay.
    if (is_digit_token(token)) digits.emplace_back(token);
  }
  return digits;
}

std::vector<InteractionQueryToken> InteractionQuery::new_alias_features() const {
  // The texts of the features so far: the tokens, by the position of each
  // one's first appearance (a repeated token gives the same aliases again,
  // so only its first appearance is looked at), and the alias features.
  TokenPositions own(tokens);
  TextSet added;
  for (const InteractionQueryToken& feature : alias_features) added.insert(feature.text);
  std::vector<InteractionQueryToken> extra;
  for (std::size_t i = 0; i < tokens.size(); ++i) own.insert(i);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    // Skips every later occurrence of a token, because it would only yield the same aliases again.
    if (*own.find(token) != i) continue;
    for (std::string& alias : search_aliases_for_token(token)) {
      const bool has_digit = is_digit_token(alias);
      // The same filter as is_interaction_token, applied to each alias.
      if (!has_digit && (alias.size() < 3 || is_query_stopword(alias))) continue;
      // An alias that is already a query token or an alias feature, whether stored or added
      // earlier in this pass, is skipped. A second with_alias_features therefore adds nothing.
      if (own.contains(alias) || !added.insert(alias).second) continue;
      const float weight = alias_feature_weight(alias, has_digit);
      // For tokens "kids art", "kid" gets 0.2025, "child" 0.2925, "children" 0.405, and "painting"
      // 0.405, each with 0.3 in the place where tokens carry 1.0.
      extra.push_back(InteractionQueryToken{std::move(alias), weight, 0.3f, has_digit});
    }
  }
  return extra;
}

InteractionQuery InteractionQuery::with_alias_features() const {
  InteractionQuery aliased = *this;
  std::vector<InteractionQueryToken> extra = new_alias_features();
  aliased.alias_features.insert(aliased.alias_features.end(), std::make_move_iterator(extra.begin()),
                                std::make_move_iterator(extra.end()));
  return aliased;
}

PreparedSearchQuery prepare_search_query(std::string_view text) {
  PreparedSearchQuery prepared;
  SearchTokenList search;
  // One split feeds both forms in the same token order. The returned query has no alias features
  // until with_alias_features is called.
  for_each_token(text, [&](std::string& token) {
    search.offer(token);
    prepared.query.push_raw_token(token);
  });
  prepared.search_tokens = search.take();
  return prepared;
}

InteractionDocument InteractionDocument::from_text(std::string_view text) {
  InteractionDocument document;
  tokenize_into(text, document.tokens);
  // The token count bounds the number of distinct tokens, so the map never rehashes while it is
  // filled.
  document.positions.reserve(document.tokens.size());
  for (std::size_t i = 0; i < document.tokens.size(); ++i) {
    // Positions are appended in increasing order: "art and art" gives art at [0, 2] and and at
    // [1]. Document tokens are not filtered for stopwords or length.
    document.positions[document.tokens[i]].push_back(i);
  }
  document.token_set.reserve(document.positions.size());
  // One entry per distinct token, taken from the keys of positions.
  for (const auto& entry : document.positions) document.token_set.insert(entry.first);
  return document;
}

}  // namespace qv
