/*
 * Builds and maintains an inverted index over tokenized documents and scores queries against it.
 * count_terms turns one document's tokens into distinct (term, count) pairs. The bulk builder and
 * the incremental insert and erase paths all feed those pairs into `postings` and
 * `document_frequencies`, keeping every posting list in ascending document number. After each
 * document change the average length is recomputed from `document_lengths`. On the query side,
 * tokens are widened with indexed one-character-deletion variants. Each matching posting then adds
 * to a lexical and a BM25 score, and the two sets of scores are cut into separate ranked lists.
 */
#include "core/retrieval/bm25.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "base/unicode.h"
#include "core/retrieval/score_accumulator.h"

namespace qv {
namespace {

// Documents up to this many tokens count term frequencies by a linear scan.
constexpr std::size_t kLinearCountLimit = 64;

// Query tokens longer than this are checked against the longest indexed term
// before their one-character deletions are tried.
constexpr std::size_t kLongTokenBytes = 64;

// `term` views the caller's token string, so a TermCount is only valid while the token span it
// came from is alive.
struct TermCount {
  std::string_view term;
  std::uint32_t count;
};

// Distinct terms of a document with their frequencies, in first-seen order.
void count_terms(std::span<const std::string> tokens, std::vector<TermCount>& counts) {
  // The buffer is reused across documents by the builder, so it must start empty each call.
  counts.clear();
  // Short documents skip hashing and search the few distinct terms seen so far; for example "a",
  // "b", "a" gives {a:2}, {b:1}.
  if (tokens.size() <= kLinearCountLimit) {
    for (const std::string& token : tokens) {
      auto it = std::find_if(counts.begin(), counts.end(),
                             [&](const TermCount& c) { return c.term == token; });
      if (it == counts.end()) {
        counts.push_back(TermCount{token, 1});
      } else {
        ++it->count;
      }
    }
    return;
  }
  // Maps each term to its slot in `counts`, so the hashed path yields the same first-seen order as
  // the linear one.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(tokens.size());
  for (const std::string& token : tokens) {
    // The slot index is taken before the push_back, so it is the position the new entry will
    // occupy.
    auto [it, inserted] = index.emplace(token, counts.size());
    if (inserted) {
      counts.push_back(TermCount{token, 1});
    } else {
      ++counts[it->second].count;
    }
  }
}

}  // namespace

// The refs borrow from `documents`, which lives until the call returns; the built index copies ids
// and terms into its own strings.
Bm25Index Bm25Index::from_tokenized_documents(std::vector<TokenizedDocument> documents) {
  std::vector<TokenizedDocumentRef> refs;
  refs.reserve(documents.size());
  for (const TokenizedDocument& document : documents) {
    refs.push_back(TokenizedDocumentRef{document.id, document.tokens});
  }
  return from_tokenized_document_refs(refs);
}

Bm25Index Bm25Index::from_tokenized_document_refs(std::span<const TokenizedDocumentRef> documents) {
  Bm25Index index;
  index.document_ids.reserve(documents.size());
  index.document_lengths.reserve(documents.size());
  std::uint64_t total_tokens = 0;
  std::vector<TermCount> counts;
  for (const TokenizedDocumentRef& document : documents) {
    // The number is the document's position in document_ids. Documents are visited in order, so
    // every posting list is appended in ascending number.
    const auto number = static_cast<std::uint32_t>(index.document_ids.size());
    index.document_ids.emplace_back(document.id);
    index.document_lengths.push_back(static_cast<std::uint32_t>(document.tokens.size()));
    total_tokens += document.tokens.size();
    count_terms(document.tokens, counts);
    for (const TermCount& count : counts) {
      auto posting = index.postings.find(count.term);
      if (posting == index.postings.end()) {
        // A new term gets an empty list and a zero frequency placeholder; the real frequency is
        // filled in after all documents.
        posting = index.postings.emplace(std::string(count.term), std::vector<TermPosting>{}).first;
        index.document_frequencies.emplace(posting->first, 0);
      }
      posting->second.push_back(TermPosting{number, count.count});
    }
  }
  // Each term occurs once per document in `counts`, so a list's length is the number of documents
  // holding that term.
  for (const auto& [term, list] : index.postings) {
    index.document_frequencies.find(term)->second = static_cast<std::uint32_t>(list.size());
  }
  // With no documents the average stays 0.0 rather than dividing by zero.
  if (!documents.empty()) {
    index.average_document_length =
        static_cast<float>(total_tokens) / static_cast<float>(index.document_ids.size());
  }
  return index;
}

// Adds one document's postings under `number` and updates each touched term's frequency to its
// list length.
void Bm25Index::insert_postings(std::uint32_t number, std::span<const std::string> tokens) {
  std::vector<TermCount> counts;
  count_terms(tokens, counts);
  for (const TermCount& count : counts) {
    auto posting = postings.find(count.term);
    if (posting == postings.end()) {
      posting = postings.emplace(std::string(count.term), std::vector<TermPosting>{}).first;
      document_frequencies.emplace(posting->first, 0);
    }
    std::vector<TermPosting>& list = posting->second;
    // The posting is inserted at its sorted place rather than appended, because replace_document
    // reuses a number that may lie below others in the list.
    const auto at = std::lower_bound(list.begin(), list.end(), number,
                                     [](const TermPosting& p, std::uint32_t n) { return p.document < n; });
    list.insert(at, TermPosting{number, count.count});
    document_frequencies.find(count.term)->second = static_cast<std::uint32_t>(list.size());
  }
}

// Removes one document's postings under `number`. Terms not in the index are skipped, and a list
// that does not hold `number` is left as it is.
void Bm25Index::erase_postings(std::uint32_t number, std::span<const std::string> tokens) {
  std::vector<TermCount> counts;
  count_terms(tokens, counts);
  for (const TermCount& count : counts) {
    auto posting = postings.find(count.term);
    if (posting == postings.end()) continue;
    std::vector<TermPosting>& list = posting->second;
    const auto at = std::lower_bound(list.begin(), list.end(), number,
                                     [](const TermPosting& p, std::uint32_t n) { return p.document < n; });
    if (at != list.end() && at->document == number) list.erase(at);
    auto frequency = document_frequencies.find(count.term);
    // An emptied list drops both the posting and the frequency entry, matching an index built from
    // scratch, which never holds such terms.
    if (list.empty()) {
      if (frequency != document_frequencies.end()) document_frequencies.erase(frequency);
      postings.erase(posting);
    } else if (frequency != document_frequencies.end()) {
      frequency->second = static_cast<std::uint32_t>(list.size());
    }
  }
}

// Sums the lengths afresh, in the same order as the builder, instead of adjusting the old float,
// so repeated changes cannot drift from a fresh build.
void Bm25Index::recompute_average_document_length() {
  std::uint64_t total_tokens = 0;
  for (std::uint32_t length : document_lengths) total_tokens += length;
  average_document_length =
      document_ids.empty()
          ? 0.0f
          : static_cast<float>(total_tokens) / static_cast<float>(document_ids.size());
}

// The new number is one past every existing number, so insert_postings places it at the end of
// each list.
void Bm25Index::append_document(std::string_view id, std::span<const std::string> tokens) {
  const auto number = static_cast<std::uint32_t>(document_ids.size());
  document_ids.emplace_back(id);
  document_lengths.push_back(static_cast<std::uint32_t>(tokens.size()));
  insert_postings(number, tokens);
  recompute_average_document_length();
}

// Requires number < document_ids.size(). After its postings are gone, every posting above `number`
// in every list moves down by one. This keeps all lists sorted, but visits every posting in the
// index.
void Bm25Index::remove_document(std::uint32_t number, std::span<const std::string> tokens) {
  erase_postings(number, tokens);
  for (auto& [term, list] : postings) {
    for (TermPosting& posting : list) {
      if (posting.document > number) --posting.document;
    }
  }
  document_ids.erase(document_ids.begin() + number);
  document_lengths.erase(document_lengths.begin() + number);
  recompute_average_document_length();
}

// The document keeps its number; only its postings and length change.
void Bm25Index::replace_document(std::uint32_t number, std::span<const std::string> old_tokens,
                                 std::span<const std::string> new_tokens) {
  erase_postings(number, old_tokens);
  insert_postings(number, new_tokens);
  document_lengths[number] = static_cast<std::uint32_t>(new_tokens.size());
  recompute_average_document_length();
}

// Example with N = 3: a term in one document gives ln(2.5 / 1.5 + 1) ≈ 0.98, and an unindexed term
// (df = 0) gives ln(3.5 / 0.5 + 1) = ln 8 ≈ 2.08.
float Bm25Index::idf(std::string_view term) const {
  const float n = static_cast<float>(document_ids.size());
  auto it = document_frequencies.find(term);
  const float df = it == document_frequencies.end() ? 0.0f : static_cast<float>(it->second);
  return std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f);
}

float Bm25Index::normalized_idf_weight(std::string_view term) const {
  if (document_ids.empty()) return 1.0f;
  // The result lies in (0.2, 3.0] for an idf above zero; for example an idf of 0.98 gives 1.18.
  return std::min(idf(term), 2.8f) + 0.2f;
}

namespace {

// Up to 3 one-character deletions of `token` that `postings` holds, the
// first distinct ones by position; none for a token under 6 bytes, held
// itself or of one character. `longest_term` is found once, for the first
// long token.
template <typename Postings>
std::vector<std::string> indexed_deletion_variants(const std::string& token, const Postings& postings,
                                                   std::optional<std::size_t>& longest_term) {
  std::vector<std::string> found;
  // The size check is in bytes, while the character count rules out a single multibyte character
  // of 6 bytes or more.
  if (token.size() < 6 || postings.contains(token) || utf8_char_count(token) < 2) return found;
  // Deleting one character (at most 4 bytes) from a token far longer than
  // every indexed term never gives a term.
  if (token.size() > kLongTokenBytes) {
    // The scan over every term happens at most once per call chain, because the caller passes the
    // same optional for all its tokens.
    if (!longest_term) {
      longest_term = 0;
      for (const auto& [term, list] : postings) longest_term = std::max(*longest_term, term.size());
    }
    // For example, if the longest indexed term is 20 bytes, a 70-byte token is refused, since 70 >
    // 24.
    if (token.size() > *longest_term + 4) return found;
  }
  // Character boundaries of the token.
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < token.size();) {
    starts.push_back(pos);
    next_code_point(token, pos);
  }
  // The trailing sentinel lets starts[i + 1] close the last character.
  starts.push_back(token.size());
  std::string variant;
  for (std::size_t i = 0; i + 1 < starts.size() && found.size() < 3; ++i) {
    // Variant i is the token with bytes [starts[i], starts[i + 1]) removed; for example "searchx"
    // with its last character removed gives "search".
    variant.assign(token, 0, starts[i]);
    variant.append(token, starts[i + 1]);
    if (variant.empty() || !postings.contains(variant)) continue;
    // Deleting either of two equal neighbours yields the same string, as "leters" from "letters",
    // so duplicates are dropped.
    if (std::find(found.begin(), found.end(), variant) == found.end()) found.push_back(variant);
  }
  return found;
}

}  // namespace

// Empty tokens and repeated tokens are left out of the result. Each token, repeated or not, still
// has its variants looked up.
std::vector<std::string> Bm25Index::expand_search_query_tokens(
    std::span<const std::string> tokens) const {
  std::vector<std::string> result;
  // What result holds, found through sets rather than a scan of it: views of
  // the given tokens, and the few variants added.
  std::unordered_set<std::string_view> listed_tokens;
  TextSet listed_variants;
  auto listed = [&](std::string_view text) {
    return listed_tokens.contains(text) || listed_variants.contains(text);
  };
  std::optional<std::size_t> longest_term;
  for (const std::string& token : tokens) {
    if (!token.empty() && !listed(token)) {
      listed_tokens.insert(token);
      result.push_back(token);
    }
    // A variant already listed, whether as a given token or an earlier variant, is not added
    // again.
    for (std::string& variant : indexed_deletion_variants(token, postings, longest_term)) {
      if (listed(variant)) continue;
      listed_variants.insert(variant);
      result.push_back(std::move(variant));
    }
  }
  return result;
}

// The check loop computes variants only to see whether any exist. If one does, the full expansion
// recomputes them from the start.
std::vector<std::string> Bm25Index::expand_distinct_search_query_tokens(std::vector<std::string> tokens) const {
  std::optional<std::size_t> longest_term;
  for (const std::string& token : tokens) {
    if (!indexed_deletion_variants(token, postings, longest_term).empty()) return expand_search_query_tokens(tokens);
  }
  // The vector moved in is returned as it is.
  return tokens;
}

std::pair<std::vector<RankedDocument>, std::vector<RankedDocument>>
Bm25Index::lexical_and_bm25_search_tokens(std::span<const std::string> search_tokens,
                                          std::size_t limit) const {
  // An empty query or empty index yields two empty lists.
  if (search_tokens.empty() || document_ids.empty()) return {};
  return lexical_and_bm25_expanded(expand_search_query_tokens(search_tokens), limit);
}

std::pair<std::vector<RankedDocument>, std::vector<RankedDocument>>
Bm25Index::lexical_and_bm25_expanded(std::span<const std::string> expanded_tokens,
                                     std::size_t limit) const {
  // Documents are numbered 0..n-1; postings outside that range are skipped below.
  if (expanded_tokens.empty() || document_ids.empty()) return {};
  const std::size_t n = document_ids.size();
  float avgdl = average_document_length;
  // Clamping to at least 1 keeps the length ratio finite when every document is empty.
  if (!(avgdl >= 1.0f)) avgdl = 1.0f;  // also catches NaN

  std::vector<const std::vector<TermPosting>*> lists;
  lists.reserve(expanded_tokens.size());
  // The sum of the matched list lengths bounds how many postings add to the accumulator.
  std::size_t max_touches = 0;
  for (const std::string& term : expanded_tokens) {
    auto it = postings.find(term);
    lists.push_back(it == postings.end() ? nullptr : &it->second);
    if (it != postings.end()) max_touches += it->second.size();
  }

  // Slot scores: [0] lexical, [1] bm25.
  ScoreAccumulator<2> scores(n, max_touches);
  for (std::size_t t = 0; t < expanded_tokens.size(); ++t) {
    if (lists[t] == nullptr) continue;
    const float term_idf = idf(expanded_tokens[t]);
    const float weight = normalized_idf_weight(expanded_tokens[t]);
    for (const TermPosting& posting : *lists[t]) {
      if (posting.document >= n) continue;
      std::array<float, 2>& s = scores.at(posting.document);
      const float tf = static_cast<float>(posting.term_frequency);
      const float repeats =
          static_cast<float>(posting.term_frequency > 0 ? posting.term_frequency - 1 : 0);
      // A lexical example: a weight of 1.18 and a term frequency of 3 add 1.18 × (2 / 4 + 1) =
      // 1.77.
      s[0] = s[0] + weight * (repeats / 4.0f + 1.0f);
      const float length = posting.document < document_lengths.size()
                               ? static_cast<float>(document_lengths[posting.document])
                               : 0.0f;
      // This is idf · tf · (k1 + 1) / (tf + k1 · (1 − b + b · len / avgdl)). For tf = 1 and len =
      // avgdl it reduces to idf × 2.2 / 2.2 = idf.
      s[1] = s[1] + term_idf * (tf * 2.2f / ((length / avgdl * 0.75f + 0.25f) * 1.2f + tf));
    }
  }

  std::vector<ScoredDocumentNumber> lexical;
  std::vector<ScoredDocumentNumber> bm25;
  lexical.reserve(scores.slots().size());
  bm25.reserve(scores.slots().size());
  // Both lists hold the same documents with their own scores; each is ranked and cut to `limit` on
  // its own.
  for (const auto& slot : scores.slots()) {
    lexical.push_back(ScoredDocumentNumber{slot.document, slot.scores[0]});
    bm25.push_back(ScoredDocumentNumber{slot.document, slot.scores[1]});
  }
  return {top_ranked_documents(document_ids, std::move(lexical), limit),
          top_ranked_documents(document_ids, std::move(bm25), limit)};
}

}  // namespace qv
