/*
 * Reads a search query into GraphQueryCues by matching its lower-cased alphanumeric runs against
 * fixed sorted word lists. parse_graph_query_cues makes two passes over the query. The first sets
 * intent flags, gathers temporal and focus terms and records modality cues in order of first
 * mention. The second picks capitalised runs as subject terms. Term lists go through SortedTexts,
 * which keeps them sorted and unique so callers can binary-search them; intents are decided only
 * after the first pass, since Object and Temporal depend on flags or terms gathered across the
 * whole query.
 */
#include "core/graph/graph_cues.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/graph/graph_extract.h"
#include "core/graph/graph_text.h"

namespace qv {

namespace {

// Every list is sorted for binary search; the static_asserts keep it so.
constexpr std::array<std::string_view, 21> kPreferenceWords{
    "advice", "avoid", "dislike", "dislikes", "enjoy", "enjoys", "favorite",
    "favorites", "hate", "hates", "like", "likes", "prefer", "preference",
    "preferences", "recommend", "recommendation", "recommendations", "suggest", "suggestion",
    "suggestions"};
constexpr std::array<std::string_view, 15> kProfileWords{
    "allergic", "allergy", "degree", "fact", "facts", "job", "major", "name",
    "occupation", "profile", "role", "trait", "traits", "work", "works"};
constexpr std::array<std::string_view, 16> kPlaceWords{
    "city", "country", "from", "live", "lived", "lives", "location", "moved",
    "place", "region", "travel", "trip", "venue", "visit", "visited", "where"};
constexpr std::array<std::string_view, 8> kActivityWords{
    "activities", "activity", "did", "do", "does", "done", "hobbies", "hobby"};
constexpr std::array<std::string_view, 14> kObjectWords{
    "favorite", "item", "items", "object", "objects", "own", "owns",
    "thing", "things", "tool", "tools", "use", "uses", "which"};
constexpr std::array<std::string_view, 15> kChangeWords{
    "anymore", "changed", "current", "currently", "former", "latest", "new", "now",
    "old", "previous", "previously", "replaced", "stale", "still", "updated"};
// Months, weekdays and relative time words; a four-digit token is also temporal, but
// is_temporal_token checks that separately.
constexpr std::array<std::string_view, 48> kTemporalWords{
    "after", "ago", "april", "august", "before", "current", "currently", "date",
    "day", "december", "earlier", "february", "first", "friday", "january", "july",
    "june", "last", "later", "latest", "march", "may", "monday", "month",
    "new", "next", "november", "now", "october", "old", "previous", "previously",
    "recent", "recently", "saturday", "september", "since", "sunday", "then", "thursday",
    "today", "tomorrow", "tuesday", "wednesday", "week", "when", "year", "yesterday"};
// Tokens kept out of focus terms and subject terms; several question words are here too, so a
// capitalised "Who" never becomes a subject.
constexpr std::array<std::string_view, 48> kQueryStopwords{
    "a", "about", "an", "and", "any", "are", "can", "could", "did", "do", "does", "find",
    "for", "from", "have", "help", "how", "i", "in", "is", "it", "me", "memory", "my",
    "of", "on", "or", "our", "please", "remember", "s", "show", "that", "the", "their", "this",
    "to", "was", "we", "were", "what", "when", "where", "which", "who", "with", "would", "you"};
// Only the subject pass uses this list, to reject capitalised question words the stopwords lack,
// such as "Whom", "Whose" or "Why".
constexpr std::array<std::string_view, 9> kQuestionWords{
    "how", "what", "when", "where", "which", "who", "whom", "whose", "why"};

static_assert(std::ranges::is_sorted(kPreferenceWords));
static_assert(std::ranges::is_sorted(kProfileWords));
static_assert(std::ranges::is_sorted(kPlaceWords));
static_assert(std::ranges::is_sorted(kActivityWords));
static_assert(std::ranges::is_sorted(kObjectWords));
static_assert(std::ranges::is_sorted(kChangeWords));
static_assert(std::ranges::is_sorted(kTemporalWords));
static_assert(std::ranges::is_sorted(kQueryStopwords));
static_assert(std::ranges::is_sorted(kQuestionWords));

// Indexed by GraphModalityCue value.
constexpr std::array<std::array<std::string_view, 8>, 7> kModalityWords{{
    {"doc", "docs", "document", "documents", "file", "pdf", "spreadsheet", "slide"},
    {"audio", "transcript", "voice", "voicemail"},
    {"diagram", "image", "ocr", "photo", "picture", "screenshot", "whiteboard"},
    {"clip", "movie", "video", "webcam"},
    {"api", "command", "tool", "tooling", "tools"},
    {"sensor", "sensors", "telemetry"},
    {"multimodal", "omnimodal", "omni"},
}};

// Exact, case-sensitive membership; callers pass tokens already lowered, and binary_search finds
// words only because each list is sorted.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view token) {
  return std::binary_search(words.begin(), words.end(), token);
}

}  // namespace

// Linear scan over the seven rows, where the row index is the cue's enum value. Rows with fewer
// than eight words are padded with empty views, and the empty check keeps an empty token from
// matching a padding slot.
std::optional<GraphModalityCue> graph_modality_cue_for_word(std::string_view token) {
  for (std::size_t cue = 0; cue < kModalityWords.size(); ++cue) {
    for (std::string_view word : kModalityWords[cue]) {
      if (!word.empty() && word == token) return static_cast<GraphModalityCue>(cue);
    }
  }
  return std::nullopt;
}

namespace {

// Exactly four ASCII digits count as temporal ("2021"), so "999" or "20210" do not; any other
// token must be in kTemporalWords.
bool is_temporal_token(std::string_view token) {
  if (token.size() == 4 && std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return contains(kTemporalWords, token);
}

}  // namespace

std::string_view as_str(GraphQueryIntent intent) {
  switch (intent) {
    case GraphQueryIntent::Preference: return "preference";
    case GraphQueryIntent::Profile: return "profile";
    case GraphQueryIntent::Place: return "place";
    case GraphQueryIntent::Activity: return "activity";
    case GraphQueryIntent::Object: return "object";
    case GraphQueryIntent::Temporal: return "temporal";
    case GraphQueryIntent::Change: return "change";
    case GraphQueryIntent::Modality: return "modality";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an integer.
  return "";
}

std::string_view as_str(GraphModalityCue cue) {
  switch (cue) {
    case GraphModalityCue::Document: return "document";
    case GraphModalityCue::Audio: return "audio";
    case GraphModalityCue::Image: return "image";
    case GraphModalityCue::Video: return "video";
    case GraphModalityCue::Tool: return "tool";
    case GraphModalityCue::Sensor: return "sensor";
    case GraphModalityCue::Multimodal: return "multimodal";
  }
  return "";
}

bool graph::is_query_stopword(std::string_view token) { return contains(kQueryStopwords, token); }

std::vector<std::string> graph_query_tokens(std::string_view query) { return graph_words(query); }

namespace {

// A sorted, duplicate-free list gathered one text at a time. Repeats are
// dropped whenever the list has doubled since they were last dropped, so it
// holds at most about twice its distinct texts however often a long query
// repeats them, and no more than one string each.
class SortedTexts {
 public:
  // Compaction runs once the buffer reaches twice the last distinct count plus 64: before any
  // compaction that is 64 entries, and if those held 10 distinct texts the next one runs at 84.
  void add(std::string text) {
    texts_.push_back(std::move(text));
    if (texts_.size() >= 2 * distinct_ + 64) compact();
  }
  // Compacts once more so the caller gets a sorted, duplicate-free list, and leaves texts_ in a
  // moved-from state.
  std::vector<std::string> take() {
    compact();
    return std::move(texts_);
  }

 private:
  // distinct_ changes only here, so between compactions it is the count from the last sort, not a
  // live count.
  void compact() {
    std::sort(texts_.begin(), texts_.end());
    texts_.erase(std::unique(texts_.begin(), texts_.end()), texts_.end());
    distinct_ = texts_.size();
  }

  std::vector<std::string> texts_;
  std::size_t distinct_ = 0;
};

}  // namespace

// Flags are only ever set, never cleared, so a matching word anywhere in the query turns its
// intent on.
GraphQueryCues parse_graph_query_cues(std::string_view query) {
  GraphQueryCues cues;
  cues.query = std::string(query);

  // One pass over the graph's query tokens; none is kept beyond what the
  // cues hold.
  bool has_preference = false, has_profile = false, has_place = false, has_activity = false;
  bool has_what = false, has_object_word = false, has_change = false;
  SortedTexts temporal_terms, focus_terms, subject_terms;
  // Each run is lowered with ASCII rules before any lookup, because every word list is lower case.
  for_each_alphanumeric_run(query, [&](std::string_view piece) {
    std::string token = to_lower_ascii(piece);
    has_preference = has_preference || contains(kPreferenceWords, token);
    has_profile = has_profile || contains(kProfileWords, token);
    has_place = has_place || contains(kPlaceWords, token);
    // Activity also fires for any word in the activity table of graph_extract, such as "hike" or
    // "bought".
    has_activity = has_activity || contains(kActivityWords, token) || known_activity_label(token).has_value();
    has_what = has_what || token == "what";
    has_object_word = has_object_word || contains(kObjectWords, token);
    has_change = has_change || contains(kChangeWords, token);
    // A temporal token also becomes a focus term unless it is a stopword; "when" is both, so it is
    // kept as a temporal term only.
    if (is_temporal_token(token)) temporal_terms.add(token);
    // The word lists share no word, so walking the tokens in order yields the
    // cues by first mention.
    if (auto cue = graph_modality_cue_for_word(token)) {
      // A linear find suffices: duplicates are refused, so the list never holds more than the
      // seven cues.
      if (std::find(cues.modality_cues.begin(), cues.modality_cues.end(), *cue) == cues.modality_cues.end()) {
        cues.modality_cues.push_back(*cue);
      }
    }
    // token is moved only here, after its last use in this iteration.
    if (!graph::is_query_stopword(token)) focus_terms.add(std::move(token));
  });

  if (has_preference) cues.intents.insert(GraphQueryIntent::Preference);
  if (has_profile) cues.intents.insert(GraphQueryIntent::Profile);
  if (has_place) cues.intents.insert(GraphQueryIntent::Place);
  if (has_activity) cues.intents.insert(GraphQueryIntent::Activity);
  if (has_object_word || (has_preference && has_what)) cues.intents.insert(GraphQueryIntent::Object);
  if (has_change) cues.intents.insert(GraphQueryIntent::Change);
  cues.temporal_terms = temporal_terms.take();
  // Temporal comes from the gathered terms rather than a flag, so it is present exactly when
  // temporal_terms is non-empty.
  if (!cues.temporal_terms.empty()) cues.intents.insert(GraphQueryIntent::Temporal);
  if (!cues.modality_cues.empty()) cues.intents.insert(GraphQueryIntent::Modality);
  cues.focus_terms = focus_terms.take();

  // The second pass reads the raw runs, because title case is lost once a token is lowered. "Where
  // did Alice hike?" gives the subject "alice"; "Where" is title case too but lowers to a stopword
  // and is dropped, and "NASA" fails the title-case test.
  for_each_alphanumeric_run(query, [&](std::string_view piece) {
    if (!is_titlecase_subject_term(piece)) return;
    std::string term = canonical_label(piece);
    if (term.empty() || graph::is_query_stopword(term) || contains(kQuestionWords, term)) return;
    subject_terms.add(std::move(term));
  });
  cues.subject_terms = subject_terms.take();
  return cues;
}

}  // namespace qv
