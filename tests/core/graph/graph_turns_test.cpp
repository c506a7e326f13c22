/*
 * Tests parse_transcript_turns, which turns text into TranscriptTurn values of speaker, text and
 * line from "Speaker: text" lines. Lines count from 1, blank ones included, unless a numbering
 * prefix such as "12." gives the number. Lines that do not start a turn join the previous turn's
 * text, or are dropped before the first turn. Metadata labels never start a turn.
 */
#include "core/graph/graph_turns.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

using Turns = std::vector<TranscriptTurn>;

TEST(TranscriptTurns, NumbersTurnsByLineCountingBlankLines) {
  EXPECT_EQ(parse_transcript_turns("User: hi\n\nAssistant: hello"),
            (Turns{{"User", "hi", 1}, {"Assistant", "hello", 3}}));
}

TEST(TranscriptTurns, ContinuationLinesJoinTheTurnBefore) {
  const char* text =
      "Date: 2024-05-01\n"          // before any turn: dropped
      "Ana:  I went hiking \r\n"
      "  with my sister  \n"
      "\n"
      "Date: 2024-05-02\n"          // metadata label: kept as continuation
      "2. more text\n"              // keeps its own numbering prefix
      "User:\n"                     // nothing after the colon: continuation
      "Ben: ok\n";
  EXPECT_EQ(parse_transcript_turns(text),
            (Turns{{"Ana", "I went hiking\nwith my sister\nDate: 2024-05-02\n2. more text\nUser:", 2},
                   {"Ben", "ok", 8}}));
}

// A prefix is an optional '+', digits and a '.', and its value must fit in uint32. Failed prefixes
// stay in the speaker and the line falls back to 1: a '-' sign, 4294967296, or no digits. Leading
// zeros parse, so "007." gives 7.
TEST(TranscriptTurns, NumberingPrefixRules) {
  const struct {
    const char* line;
    TranscriptTurn expected;
  } cases[] = {
      {"12. User: hi", {"User", "hi", 12}},
      {"+7. User: hi", {"User", "hi", 7}},
      {"-7. User: hi", {"-7. User", "hi", 1}},
      {"4294967296. User: hi", {"4294967296. User", "hi", 1}},
      {"4294967295. User: hi", {"User", "hi", 4294967295u}},
      {". User: hi", {". User", "hi", 1}},
      {"+. User: hi", {"+. User", "hi", 1}},
      {"007. User: hi", {"User", "hi", 7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_transcript_turns(c.line), Turns{c.expected}) << c.line;
  }
}

// Labels match without regard to case and with runs of spaces collapsed. The underscored
// "session_date" is not one of them, so it starts a turn.
TEST(TranscriptTurns, MetadataLabelsNeverStartATurn) {
  EXPECT_EQ(parse_transcript_turns("Session Date: x"), Turns{});
  EXPECT_EQ(parse_transcript_turns("SESSION   DATE: x"), Turns{});
  EXPECT_EQ(parse_transcript_turns("source_uri: y\nimage_caption: z"), Turns{});
  EXPECT_EQ(parse_transcript_turns("session_date: x"), (Turns{{"session_date", "x", 1}}));
}

TEST(TranscriptTurns, TextWithoutColonGivesNoTurns) {
  EXPECT_EQ(parse_transcript_turns("just words\nand more"), Turns{});
  EXPECT_EQ(parse_transcript_turns(""), Turns{});
}

// A final line feed adds no line, and CRLF lines still count once each. Only the first colon
// splits speaker from text, so "y: z" stays text.
TEST(TranscriptTurns, FinalLineFeedAddsNoLine) {
  EXPECT_EQ(parse_transcript_turns("A: x\n"), (Turns{{"A", "x", 1}}));
  EXPECT_EQ(parse_transcript_turns("\nA: x\r\n\r\nB: y: z"), (Turns{{"A", "x", 2}, {"B", "y: z", 4}}));
}

}  // namespace
}  // namespace qv
