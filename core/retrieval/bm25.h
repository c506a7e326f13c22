#pragma once
// The lexical half of the search engine: an inverted index over tokenized
// documents that answers two ranked lists over the same matches, "lexical"
// (capped idf with a bonus for repetitions) and "bm25" (Okapi BM25, k1 = 1.2,
// b = 0.75). Built once, then read-only, except for the three document
// changes below that carry an index across one change of its document set.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/retrieval/ranking.h"
#include "core/retrieval/tokenizer.h"

namespace qv {

// A document as an id and its token list, owned or borrowed.
struct TokenizedDocument {
  std::string id;
  std::vector<std::string> tokens;
};
struct TokenizedDocumentRef {
  std::string_view id;
  std::span<const std::string> tokens;
};

struct TermPosting {
  std::uint32_t document = 0;        // document number
  std::uint32_t term_frequency = 0;  // occurrences in that document

  bool operator==(const TermPosting&) const = default;
};

struct Bm25Index {
  std::vector<std::string> document_ids;        // by document number; repeats allowed
  std::vector<std::uint32_t> document_lengths;  // tokens per document
  TextMap<std::uint32_t> document_frequencies;  // documents holding each term
  TextMap<std::vector<TermPosting>> postings;   // ascending document number
  float average_document_length = 0.0f;         // 0.0 without documents

  // Numbers the documents in the order given. A document without tokens is
  // numbered and counts in the average. REQUIRES: fewer than 2^32 documents
  // of fewer than 2^32 tokens each.
  static Bm25Index from_tokenized_documents(std::vector<TokenizedDocument> documents);
  static Bm25Index from_tokenized_document_refs(std::span<const TokenizedDocumentRef> documents);

  // Document changes. After each, every list the index answers equals the one
  // of an index built from scratch over the new document set (scores bit for
  // bit); only the numbering differs: a new document takes the next number,
  // and the documents after a removed one move down by one. Terms no document
  // holds any more are dropped, as a built index never holds them.
  // REQUIRES: for remove and replace, `number` is a document number and
  // `tokens` / `old_tokens` are the tokens it was indexed under.
  void append_document(std::string_view id, std::span<const std::string> tokens);
  void remove_document(std::uint32_t number, std::span<const std::string> tokens);
  void replace_document(std::uint32_t number, std::span<const std::string> old_tokens,
                        std::span<const std::string> new_tokens);

  // ln(((N - df) + 0.5) / (df + 0.5) + 1) in 32-bit floats.
  float idf(std::string_view term) const;

  // min(idf, 2.8) + 0.2, or 1.0 for an index without documents.
  float normalized_idf_weight(std::string_view term) const;

  // Each token once, each followed by up to 3 of its one-character-deletion
  // variants that the index holds, for tokens of 6 bytes or more that the
  // index does not hold itself.
  std::vector<std::string> expand_search_query_tokens(std::span<const std::string> tokens) const;

  // The same for distinct, non-empty tokens that the expansion may take
  // over: when none has an indexed variant (the usual case) they are the
  // result as they are, not copied.
  std::vector<std::string> expand_distinct_search_query_tokens(std::vector<std::string> tokens) const;

  // The ("lexical", "bm25") lists of the expanded tokens, each at most `limit`
  // long in the ranking order. Postings naming a document outside
  // document_ids are skipped. REQUIRES: limit >= 1.
  std::pair<std::vector<RankedDocument>, std::vector<RankedDocument>> lexical_and_bm25_search_tokens(
      std::span<const std::string> search_tokens, std::size_t limit) const;

  // As above, for tokens that are already the result of
  // expand_search_query_tokens.
  std::pair<std::vector<RankedDocument>, std::vector<RankedDocument>> lexical_and_bm25_expanded(
      std::span<const std::string> expanded_tokens, std::size_t limit) const;

  bool operator==(const Bm25Index&) const = default;

 private:
  void insert_postings(std::uint32_t number, std::span<const std::string> tokens);
  void erase_postings(std::uint32_t number, std::span<const std::string> tokens);
  // The average as a build computes it from the token total.
  void recompute_average_document_length();
};

}  // namespace qv
