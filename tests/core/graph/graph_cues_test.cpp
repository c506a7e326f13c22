/*
 * Checks parse_graph_query_cues, which tokenises a query and derives its intents, temporal terms,
 * modality cues, focus terms and subject terms. Tokens are lowercased and split at
 * non-alphanumerics. Focus terms leave out stopwords and come out sorted.
 */
#include "core/graph/graph_cues.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Intent = GraphQueryIntent;
using Cue = GraphModalityCue;
using Texts = std::vector<std::string>;
using Intents = std::set<GraphQueryIntent>;

TEST(GraphQueryCues, FavoritePhotoQuery) {
  const GraphQueryCues cues = parse_graph_query_cues("What's my favorite photo from 2021?");
  // The apostrophe splits what's into what and s. The focus terms then leave out what, s, my and
  // from, and sorting puts 2021 first.
  EXPECT_EQ(graph_query_tokens(cues.query), (Texts{"what", "s", "my", "favorite", "photo", "from", "2021"}));
  EXPECT_EQ(cues.intents, (Intents{Intent::Preference, Intent::Place, Intent::Object, Intent::Temporal, Intent::Modality}));
  EXPECT_EQ(cues.temporal_terms, Texts{"2021"});
  EXPECT_EQ(cues.modality_cues, std::vector<Cue>{Cue::Image});
  EXPECT_EQ(cues.focus_terms, (Texts{"2021", "favorite", "photo"}));
  EXPECT_EQ(cues.subject_terms, Texts{});
  EXPECT_EQ(cues.query, "What's my favorite photo from 2021?");
}

TEST(GraphQueryCues, NamedPersonQuery) {
  const GraphQueryCues cues = parse_graph_query_cues("Where did Alice go?");
  EXPECT_EQ(cues.intents, (Intents{Intent::Place, Intent::Activity}));
  // The capitalised Alice becomes a subject term. Where and did are dropped, and go stays as a
  // focus term.
  EXPECT_EQ(cues.focus_terms, (Texts{"alice", "go"}));
  EXPECT_EQ(cues.subject_terms, Texts{"alice"});
  EXPECT_TRUE(cues.temporal_terms.empty());
  EXPECT_TRUE(cues.modality_cues.empty());
}

TEST(GraphQueryCues, EmptyAndPunctuationGiveNothing) {
  for (const char* query : {"", "?!  ...", "'-'"}) {
    const GraphQueryCues cues = parse_graph_query_cues(query);
    EXPECT_TRUE(cues.intents.empty()) << query;
    EXPECT_TRUE(cues.focus_terms.empty()) << query;
    EXPECT_TRUE(cues.subject_terms.empty()) << query;
    EXPECT_TRUE(cues.temporal_terms.empty()) << query;
    EXPECT_TRUE(cues.modality_cues.empty()) << query;
  }
}

TEST(GraphQueryCues, ModalityCuesByFirstMention) {
  const GraphQueryCues cues = parse_graph_query_cues("Show me the transcript and the video clip, then the PDF transcript");
  // Cues keep the order in which each modality is first named: transcript gives Audio, video clip
  // gives Video, PDF gives Document. The second transcript adds nothing.
  EXPECT_EQ(cues.modality_cues, (std::vector<Cue>{Cue::Audio, Cue::Video, Cue::Document}));
  EXPECT_TRUE(cues.intents.contains(Intent::Modality));
}

TEST(GraphQueryCues, CapitalisedMonthIsTemporalAndSubject) {
  const GraphQueryCues cues = parse_graph_query_cues("photos from May");
  // May is both a month and titlecase, so it lands in both lists, lowercased.
  EXPECT_EQ(cues.temporal_terms, Texts{"may"});
  EXPECT_EQ(cues.subject_terms, Texts{"may"});
}

TEST(GraphQueryCues, PreferenceWordWithWhatSignalsObject) {
  const GraphQueryCues cues = parse_graph_query_cues("I like it, what is it?");
  EXPECT_EQ(cues.intents, (Intents{Intent::Preference, Intent::Object}));
}

TEST(GraphQueryCues, FourDigitTokensOnly) {
  // Only tokens of exactly four ASCII digits count. 21st mixes in letters and 20215 has five
  // digits.
  EXPECT_EQ(parse_graph_query_cues("in 2021").temporal_terms, Texts{"2021"});
  EXPECT_TRUE(parse_graph_query_cues("the 21st").temporal_terms.empty());
  EXPECT_TRUE(parse_graph_query_cues("code 20215").temporal_terms.empty());
  // Arabic-Indic digits are alphanumeric but not ASCII digits.
  EXPECT_TRUE(parse_graph_query_cues("\u0662\u0660\u0662\u0661").temporal_terms.empty());
}

TEST(GraphQueryCues, NonAsciiCapitalsSurvive) {
  const GraphQueryCues cues = parse_graph_query_cues("Did Émile call Zoë?");
  // Lowercasing is ASCII-only, so Zoë becomes zoë while Émile keeps its É. Byte order then puts
  // zoë first, because z (0x7A) is below the UTF-8 lead byte 0xC3 of É.
  EXPECT_EQ(cues.subject_terms, (Texts{"zoë", "Émile"}));
  EXPECT_EQ(cues.focus_terms, (Texts{"call", "zoë", "Émile"}));
}

TEST(GraphQueryCues, ActivityLabelAndChangeWords) {
  EXPECT_EQ(parse_graph_query_cues("hiking trips").intents, (Intents{Intent::Activity}));
  EXPECT_EQ(parse_graph_query_cues("my current job").intents,
            (Intents{Intent::Profile, Intent::Temporal, Intent::Change}));
}

TEST(GraphQueryCues, StopwordsAreTheGraphsOwn) {
  // Stopword lookup is exact and case-sensitive: Remember misses, and be is not in the graph's
  // list.
  EXPECT_TRUE(graph::is_query_stopword("remember"));
  EXPECT_TRUE(graph::is_query_stopword("s"));
  EXPECT_FALSE(graph::is_query_stopword("Remember"));
  EXPECT_FALSE(graph::is_query_stopword("be"));
}

}  // namespace
}  // namespace qv
