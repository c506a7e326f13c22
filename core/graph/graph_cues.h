#pragma once
// Query cues of the memory graph: the kinds of question a search query asks,
// its focus words, capitalised names, time words and named media, read by
// fixed word lists.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class GraphQueryIntent : uint8_t {
  Preference = 0,
  Profile = 1,
  Place = 2,
  Activity = 3,
  Object = 4,
  Temporal = 5,
  Change = 6,
  Modality = 7,
};

enum class GraphModalityCue : uint8_t {
  Document = 0,
  Audio = 1,
  Image = 2,
  Video = 3,
  Tool = 4,
  Sensor = 5,
  Multimodal = 6,
};

// Text names ("preference", "profile", ...; "document", "audio", ...).
std::string_view as_str(GraphQueryIntent intent);
std::string_view as_str(GraphModalityCue cue);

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

// The cue whose word list holds `word` exactly ("screenshot" gives image),
// or nothing. Case-sensitive: the lists are lower case.
std::optional<GraphModalityCue> graph_modality_cue_for_word(std::string_view word);

// Reads the cues of a query. Any text is accepted; the empty text gives empty
// lists and no intents (and then the search makes no graph adjustment).
GraphQueryCues parse_graph_query_cues(std::string_view query);

namespace graph {
// True for one of the graph's 48 query stopwords (exact, lower-case). This
// list is the graph's own and differs from the retrieval tokenizer's
// qv::is_query_stopword, hence the namespace.
bool is_query_stopword(std::string_view token);
}  // namespace graph

}  // namespace qv
