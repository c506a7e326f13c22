#pragma once
// Query cues of the memory graph: the kinds of question a search query asks,
// its focus words, capitalised names, time words and named media, read by
// fixed word lists.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class GraphQueryIntent : uint8_t {
  preference = 0,
  profile = 1,
  place = 2,
  activity = 3,
  object = 4,
  temporal = 5,
  change = 6,
  modality = 7,
};

enum class GraphModalityCue : uint8_t {
  document = 0,
  audio = 1,
  image = 2,
  video = 3,
  tool = 4,
  sensor = 5,
  multimodal = 6,
};

std::string_view graph_query_intent_name(GraphQueryIntent intent);
std::string_view graph_modality_cue_name(GraphModalityCue cue);

struct GraphQueryCues {
  std::string query;                          // the query as given
  std::vector<std::string> focus_terms;       // tokens that are not query stopwords; sorted, unique
  std::vector<std::string> subject_terms;     // capitalised names, lowered; sorted, unique
  std::vector<std::string> temporal_terms;    // temporal cue tokens; sorted, unique
  std::vector<GraphModalityCue> modality_cues;  // in order of first mention, each once
  std::set<GraphQueryIntent> intents;

  bool operator==(const GraphQueryCues&) const = default;
};

// The graph's query tokens: pieces between characters that are not
// alphanumeric, A-Z lowered, in order with repeats. "What's my favorite photo
// from 2021?" gives what, s, my, favorite, photo, from, 2021.
std::vector<std::string> graph_query_tokens(std::string_view query);

// Reads the cues of a query. Any text is accepted; the empty text gives empty
// lists and no intents (and then the search makes no graph adjustment).
GraphQueryCues parse_graph_query_cues(std::string_view query);

// True for one of the graph's 48 query stopwords (exact, lower-case). This
// list is the graph's own and differs from the retrieval tokenizer's.
bool is_query_stopword(std::string_view token);

}  // namespace qv
