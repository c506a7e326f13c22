#include "core/graph/graph_cues.h"

#include <algorithm>
#include <array>
#include <optional>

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
constexpr std::array<std::string_view, 48> kTemporalWords{
    "after", "ago", "april", "august", "before", "current", "currently", "date",
    "day", "december", "earlier", "february", "first", "friday", "january", "july",
    "june", "last", "later", "latest", "march", "may", "monday", "month",
    "new", "next", "november", "now", "october", "old", "previous", "previously",
    "recent", "recently", "saturday", "september", "since", "sunday", "then", "thursday",
    "today", "tomorrow", "tuesday", "wednesday", "week", "when", "year", "yesterday"};
constexpr std::array<std::string_view, 48> kQueryStopwords{
    "a", "about", "an", "and", "any", "are", "can", "could", "did", "do", "does", "find",
    "for", "from", "have", "help", "how", "i", "in", "is", "it", "me", "memory", "my",
    "of", "on", "or", "our", "please", "remember", "s", "show", "that", "the", "their", "this",
    "to", "was", "we", "were", "what", "when", "where", "which", "who", "with", "would", "you"};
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

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view token) {
  return std::binary_search(words.begin(), words.end(), token);
}

template <std::size_t N>
bool any_token_in(const std::vector<std::string>& tokens, const std::array<std::string_view, N>& words) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return contains(words, t); });
}

}  // namespace

std::optional<GraphModalityCue> graph_modality_cue_for_word(std::string_view token) {
  for (std::size_t cue = 0; cue < kModalityWords.size(); ++cue) {
    for (std::string_view word : kModalityWords[cue]) {
      if (!word.empty() && word == token) return static_cast<GraphModalityCue>(cue);
    }
  }
  return std::nullopt;
}

namespace {

bool is_temporal_token(std::string_view token) {
  if (token.size() == 4 && std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return contains(kTemporalWords, token);
}

void sort_unique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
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

GraphQueryCues parse_graph_query_cues(std::string_view query) {
  GraphQueryCues cues;
  cues.query = std::string(query);
  const std::vector<std::string> tokens = graph_query_tokens(query);

  const bool has_preference = any_token_in(tokens, kPreferenceWords);
  if (has_preference) cues.intents.insert(GraphQueryIntent::Preference);
  if (any_token_in(tokens, kProfileWords)) cues.intents.insert(GraphQueryIntent::Profile);
  if (any_token_in(tokens, kPlaceWords)) cues.intents.insert(GraphQueryIntent::Place);
  if (any_token_in(tokens, kActivityWords) ||
      std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return known_activity_label(t).has_value(); })) {
    cues.intents.insert(GraphQueryIntent::Activity);
  }
  const bool has_what = std::find(tokens.begin(), tokens.end(), "what") != tokens.end();
  if (any_token_in(tokens, kObjectWords) || (has_preference && has_what)) {
    cues.intents.insert(GraphQueryIntent::Object);
  }
  if (any_token_in(tokens, kChangeWords)) cues.intents.insert(GraphQueryIntent::Change);

  for (const std::string& token : tokens) {
    if (is_temporal_token(token)) cues.temporal_terms.push_back(token);
  }
  sort_unique(cues.temporal_terms);
  if (!cues.temporal_terms.empty()) cues.intents.insert(GraphQueryIntent::Temporal);

  // The word lists share no word, so walking the tokens in order yields the
  // cues by first mention.
  for (const std::string& token : tokens) {
    if (auto cue = graph_modality_cue_for_word(token)) {
      if (std::find(cues.modality_cues.begin(), cues.modality_cues.end(), *cue) == cues.modality_cues.end()) {
        cues.modality_cues.push_back(*cue);
      }
    }
  }
  if (!cues.modality_cues.empty()) cues.intents.insert(GraphQueryIntent::Modality);

  for (const std::string& token : tokens) {
    if (!graph::is_query_stopword(token)) cues.focus_terms.push_back(token);
  }
  sort_unique(cues.focus_terms);

  for_each_alphanumeric_run(query, [&](std::string_view piece) {
    if (!is_titlecase_subject_term(piece)) return;
    std::string term = canonical_label(piece);
    if (term.empty() || graph::is_query_stopword(term) || contains(kQuestionWords, term)) return;
    cues.subject_terms.push_back(std::move(term));
  });
  sort_unique(cues.subject_terms);
  return cues;
}

}  // namespace qv
