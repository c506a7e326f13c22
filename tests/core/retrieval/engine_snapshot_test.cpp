/*
 * Checks the binary engine snapshot codec. write_engine_snapshot turns an engine or its snapshot
 * into bytes through a BinaryWriter, and read_engine_snapshot parses them back from a
 * BinaryReader. HybridSearchEngine::from_snapshot builds a searchable engine only when the leading
 * u32 is 1. The tests pin the exact byte layout and show that decoding accepts any map order and
 * inconsistent lists but rejects truncated input, bad text and impossible counts. They also show
 * that a restored engine holds no prepared documents, so reranked search needs an external
 * provider.
 */
#include "core/retrieval/engine_snapshot.h"

#include <gtest/gtest.h>

#include <map>

namespace qv {
namespace {

using Tokens = std::vector<std::string>;

// Serializes into a fresh string so tests can compare, measure or corrupt the exact bytes.
std::string encode(const HybridSearchEngineSnapshot& snapshot) {
  std::string bytes;
  BinaryWriter writer(bytes);
  write_engine_snapshot(writer, snapshot);
  return bytes;
}

// Reads from the start of bytes; on failure the result carries an error string, which the
// assertions print.
Result<HybridSearchEngineSnapshot, std::string> decode(std::string_view bytes) {
  BinaryReader reader(bytes);
  return read_engine_snapshot(reader);
}

// The transparent comparator lets the provider look up a string_view id without building a
// std::string; the same texts feed both the index and the provider, so their ids match.
const std::map<std::string, std::string, std::less<>> kTexts = {
    {"m1", "Kayak trip to the lake in 2023"},
    {"m2", "kayak repair notes and paddles"},
    {"m3", "garden tools, rakes and a shovel"},
    {"m4", "Na\u00efve caf\u00e9 reviews"},
};

// The engine is built from tokens alone, without prepared interaction documents, so its reranked
// searches go through provider().
HybridSearchEngine store_engine() {
  std::vector<TokenizedDocument> docs;
  for (const auto& [id, text] : kTexts) {
    Tokens tokens;
    tokenize_into(text, tokens);
    docs.push_back({id, tokens});
  }
  std::vector<TokenizedDocumentRef> refs;
  for (const auto& d : docs) refs.push_back({d.id, d.tokens});
  return HybridSearchEngine::from_tokenized_documents_for_external_interaction_provider(refs);
}

// Prepares a fresh document from kTexts on each lookup and returns null for an id it does not
// know.
InteractionDocumentProvider provider() {
  return [](std::string_view id) -> std::shared_ptr<const InteractionDocument> {
    auto it = kTexts.find(id);
    if (it == kTexts.end()) return nullptr;
    return std::make_shared<const InteractionDocument>(InteractionDocument::from_text(it->second));
  };
}

// Layout for no documents: 4 header bytes, four empty 8-byte counts, a 4-byte zero f32 and two
// more empty counts, 4 + 32 + 4 + 16 = 56. Writing the engine directly must give the same bytes as
// writing its snapshot.
TEST(EngineSnapshot, EmptyEngineIs56Bytes) {
  const auto engine = HybridSearchEngine::from_documents({});
  const std::string bytes = encode(engine.snapshot());
  std::string expected("\x01\x00\x00\x00", 4);
  expected += std::string(32, '\0');  // ids, lengths, frequencies, postings
  expected += std::string(4, '\0');   // average length 0.0
  expected += std::string(16, '\0');  // vector ids, vector postings
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 56u);

  std::string direct;
  BinaryWriter writer(direct);
  write_engine_snapshot(writer, engine);
  EXPECT_EQ(direct, expected);
}

TEST(EngineSnapshot, OtherVersionDecodesButGivesNoEngine) {
  std::string bytes = encode(HybridSearchEngine::from_documents({}).snapshot());
  // Only the leading field changes; decoding still succeeds, but from_snapshot refuses both 2 and
  // 0.
  bytes[0] = 2;
  auto snapshot = decode(bytes);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(snapshot->version, 2u);
  EXPECT_FALSE(HybridSearchEngine::from_snapshot(std::move(*snapshot)).has_value());
  bytes[0] = 0;
  EXPECT_FALSE(HybridSearchEngine::from_snapshot(*decode(bytes)).has_value());
}

// Each text costs an 8-byte length plus its bytes, each count 8 bytes, each document length and df
// 4, each posting 8, each bucket key 8 and the average length 4.
TEST(EngineSnapshot, SizeFollowsTheLayout) {
  const HybridSearchEngineSnapshot snapshot = store_engine().snapshot();
  std::size_t size = 4;
  size += 8;
  for (const auto& id : snapshot.bm25_index.document_ids) size += 8 + id.size();
  size += 8 + 4 * snapshot.bm25_index.document_lengths.size();
  size += 8;
  for (const auto& [term, df] : snapshot.bm25_index.document_frequencies) size += 8 + term.size() + 4;
  size += 8;
  for (const auto& [term, list] : snapshot.bm25_index.postings) size += 8 + term.size() + 8 + 8 * list.size();
  size += 4 + 8;
  for (const auto& id : snapshot.vector_index.document_ids) size += 8 + id.size();
  size += 8;
  for (const auto& [bucket, list] : snapshot.vector_index.postings) size += 8 + 8 + 8 * list.size();
  EXPECT_EQ(encode(snapshot).size(), size);
}

// The decoded snapshot must equal the original's, and with the same provider both engines must
// return identical results for every query.
TEST(EngineSnapshot, RoundTripSearchesIdentically) {
  const HybridSearchEngine original = store_engine();
  const std::string bytes = encode(original.snapshot());
  auto decoded = decode(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, original.snapshot());
  auto restored = HybridSearchEngine::from_snapshot(std::move(*decoded));
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->embedder().dimensions, 256u);
  const char* queries[] = {"kayak", "kayak trip 2023", "garden rakes", "naive caf\u00e9", "paddle"};
  for (const char* q : queries) {
    const auto expected = original.search_with_interaction_provider(q, 5, provider());
    EXPECT_EQ(restored->search_with_interaction_provider(q, 5, provider()), expected) << q;
  }
  // Makes the comparison above meaningful: the provider path must actually find something.
  EXPECT_FALSE(original.search_with_interaction_provider("kayak", 5, provider()).empty());
  // Restored without a provider it has no prepared documents to rerank with.
  EXPECT_TRUE(restored->search("kayak", 5).empty());
}

// Even an engine built from raw texts, which can search on its own, comes back from a snapshot
// without interaction documents.
TEST(EngineSnapshot, FromDocumentsLosesItsPreparedDocuments) {
  const std::vector<std::pair<std::string, std::string>> docs = {{"a", "kayak trip"}};
  const auto engine = HybridSearchEngine::from_documents(docs);
  ASSERT_FALSE(engine.search("kayak", 5).empty());
  auto restored = HybridSearchEngine::from_snapshot(*decode(encode(engine.snapshot())));
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE(restored->interaction_documents().empty());
  EXPECT_TRUE(restored->search("kayak", 5).empty());
}

// Every cut from 0 bytes up to one byte short must fail, so no trailing field may be skipped.
TEST(EngineSnapshot, EveryProperPrefixFailsToDecode) {
  const std::string bytes = encode(store_engine().snapshot());
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(decode(std::string_view(bytes).substr(0, cut)).ok()) << cut;
  }
}

// Writes a snapshot by hand so that map entries can be put in any order.
std::string handmade(const std::vector<std::pair<std::string, std::uint32_t>>& frequencies,
                     const std::vector<std::pair<std::string, std::vector<TermPosting>>>& postings,
                     const std::vector<std::pair<std::uint64_t, std::vector<VectorPosting>>>& buckets,
                     std::string_view id = "a") {
  // Fixed parts: ids id and b with lengths 2 and 1 and average 1.5, then the same two ids for the
  // vector index; only the df, posting and bucket entries come from the arguments.
  std::string bytes;
  BinaryWriter w(bytes);
  w.write_u32(1);
  w.write_count(2);
  w.write_text(id);
  w.write_text("b");
  w.write_count(2);
  w.write_u32(2);
  w.write_u32(1);
  w.write_count(frequencies.size());
  for (const auto& [term, df] : frequencies) {
    w.write_text(term);
    w.write_u32(df);
  }
  w.write_count(postings.size());
  for (const auto& [term, list] : postings) {
    w.write_text(term);
    w.write_count(list.size());
    for (const auto& p : list) {
      w.write_u32(p.document);
      w.write_u32(p.term_frequency);
    }
  }
  w.write_f32(1.5f);
  w.write_count(2);
  w.write_text(id);
  w.write_text("b");
  w.write_count(buckets.size());
  for (const auto& [bucket, list] : buckets) {
    w.write_u64(bucket);
    w.write_count(list.size());
    for (const auto& p : list) {
      w.write_u32(p.document);
      w.write_f32(p.weight);
    }
  }
  return bytes;
}

TEST(EngineSnapshot, MapOrderDoesNotMatterAndLaterKeysWin) {
  const std::vector<std::pair<std::string, std::uint32_t>> f = {{"x", 1}, {"y", 2}};
  const std::vector<std::pair<std::string, std::vector<TermPosting>>> p = {
      {"x", {{0, 2}}}, {"y", {{0, 1}, {1, 1}}}};
  const std::vector<std::pair<std::uint64_t, std::vector<VectorPosting>>> v = {
      {3, {{0, 0.6f}}}, {9, {{0, 0.8f}, {1, 1.0f}}}};
  auto forward = decode(handmade(f, p, v));
  auto backward = decode(handmade({f[1], f[0]}, {p[1], p[0]}, {v[1], v[0]}));
  ASSERT_TRUE(forward.ok());
  ASSERT_TRUE(backward.ok());
  EXPECT_EQ(*forward, *backward);
  EXPECT_EQ(forward->bm25_index.average_document_length, 1.5f);

  // For a repeated key the entry read last replaces the earlier one, for dfs, postings and buckets
  // alike.
  auto repeated = decode(handmade({{"x", 7}, {"x", 1}}, {{"x", {{1, 9}}}, {"x", {{0, 2}}}},
                                  {{3, {{1, 0.1f}}}, {3, {{0, 0.6f}}}}));
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->bm25_index.document_frequencies.at("x"), 1u);
  EXPECT_EQ(repeated->bm25_index.postings.at("x"), (std::vector<TermPosting>{{0, 2}}));
  EXPECT_EQ(repeated->vector_index.postings.at(3), (std::vector<VectorPosting>{{0, 0.6f}}));
}

TEST(EngineSnapshot, InconsistentListsDecodeAndSearchWithoutFault) {
  // A posting past the documents, a df that disagrees with its postings.
  auto snapshot = decode(handmade({{"x", 5}}, {{"x", {{0, 1}, {9, 1}}}}, {{3, {{7, 1.0f}}}}));
  ASSERT_TRUE(snapshot.ok());
  auto engine = HybridSearchEngine::from_snapshot(std::move(*snapshot));
  ASSERT_TRUE(engine.has_value());
  // Document 9 lies past the two ids, so the lexical list holds only document 0, id a.
  const auto [lexical, bm25] = engine->bm25_index().lexical_and_bm25_search_tokens(Tokens{"x"}, 5);
  ASSERT_EQ(lexical.size(), 1u);
  EXPECT_EQ(lexical[0].id, "a");
}

TEST(EngineSnapshot, RefusesInvalidTextAndImpossibleCounts) {
  // A single-byte id that the reader refuses as text fails the whole decode.
  EXPECT_FALSE(decode(handmade({}, {}, {}, "\xff")).ok());
  std::string huge;
  BinaryWriter w(huge);
  w.write_u32(1);
  w.write_count(1ull << 60);  // ids the input cannot hold
  w.write_text("a");
  // Fails instead of trying to read 2^60 ids from the few bytes that follow.
  EXPECT_FALSE(decode(huge).ok());
}

// Reading starts after the 5 bytes of outer, takes exactly the snapshot and leaves the 4 bytes of
// tail, so a snapshot can sit inside a larger stream.
TEST(EngineSnapshot, DecodesFromTheReadersPositionAndStopsAtItsEnd) {
  std::string bytes = "outer";
  BinaryWriter writer(bytes);
  write_engine_snapshot(writer, store_engine());
  bytes += "tail";
  BinaryReader reader(bytes);
  ASSERT_TRUE(reader.read_raw(5).ok());
  auto snapshot = read_engine_snapshot(reader);
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(*snapshot, store_engine().snapshot());
  EXPECT_EQ(reader.remaining(), 4u);
}

}  // namespace
}  // namespace qv
