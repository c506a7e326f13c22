/*
 * Writes and reads the engine snapshot as one flat binary stream: a version, the BM25 index, then
 * the vector index. The writers and readers walk the fields in exactly the same order, so any
 * change to one side must be mirrored on the other. Every count read is checked against the
 * remaining bytes before anything is reserved for it. QV_TRY_READ returns the first read error at
 * once, so a failed read yields no partial snapshot.
 */
#include "core/retrieval/engine_snapshot.h"

#include <cstdint>

namespace qv {
namespace {

// Smallest encoded sizes, used to refuse counts the remaining bytes cannot hold.
constexpr std::size_t kTextMinBytes = 8;
// Two 4-byte fields per posting.
constexpr std::size_t kPostingBytes = 8;
// A term's text followed by its 4-byte frequency.
constexpr std::size_t kFrequencyEntryMinBytes = 8 + 4;
// A term's text followed by its list's count.
constexpr std::size_t kPostingEntryMinBytes = 8 + 8;
// An 8-byte bucket key followed by its list's count.
constexpr std::size_t kBucketEntryMinBytes = 8 + 8;

// The field order here is the order read_bm25 expects.
void write_bm25(BinaryWriter& writer, const Bm25Index& index) {
  writer.write_count(index.document_ids.size());
  for (const std::string& id : index.document_ids) writer.write_text(id);
  writer.write_count(index.document_lengths.size());
  for (std::uint32_t length : index.document_lengths) writer.write_u32(length);
  writer.write_count(index.document_frequencies.size());
  for (const auto& [term, frequency] : index.document_frequencies) {
    writer.write_text(term);
    writer.write_u32(frequency);
  }
  writer.write_count(index.postings.size());
  for (const auto& [term, list] : index.postings) {
    writer.write_text(term);
    writer.write_count(list.size());
    for (const TermPosting& posting : list) {
      writer.write_u32(posting.document);
      writer.write_u32(posting.term_frequency);
    }
  }
  // The average is stored rather than recomputed on load, so a loaded index scores exactly like
  // the saved one.
  writer.write_f32(index.average_document_length);
}

void write_vectors(BinaryWriter& writer, const VectorIndex& index) {
  writer.write_count(index.document_ids.size());
  for (const std::string& id : index.document_ids) writer.write_text(id);
  writer.write_count(index.postings.size());
  for (const auto& [bucket, list] : index.postings) {
    writer.write_u64(bucket);
    writer.write_count(list.size());
    for (const VectorPosting& posting : list) {
      writer.write_u32(posting.document);
      writer.write_f32(posting.weight);
    }
  }
}

// The version is written first, ahead of both indexes.
void write_all(BinaryWriter& writer, std::uint32_t version, const Bm25Index& bm25,
               const VectorIndex& vectors) {
  writer.write_u32(version);
  write_bm25(writer, bm25);
  write_vectors(writer, vectors);
}

// A count whose elements of at least `min_bytes` each cannot fit in what is
// left fails now, before anything is reserved for it.
Result<std::uint64_t, std::string> read_bounded_count(BinaryReader& reader, std::size_t min_bytes) {
  auto count = reader.read_count();
  if (!count) return err(std::move(count.error()));
  // Dividing instead of multiplying avoids overflow. For example, with 100 bytes left and 8-byte
  // elements, up to 12 are accepted and 13 fails.
  if (*count > reader.remaining() / min_bytes) return err(std::string(kBinaryEndOfInput));
  return *count;
}

// Declares `var##_result` and `var`, so each use needs a name that is unique in its scope. On
// failure it returns the error from the enclosing function.
#define QV_TRY_READ(var, expr)                  \
  auto var##_result = (expr);                   \
  if (!var##_result) return err(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

Result<std::vector<std::string>, std::string> read_ids(BinaryReader& reader) {
  QV_TRY_READ(count, read_bounded_count(reader, kTextMinBytes));
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    QV_TRY_READ(id, reader.read_text());
    ids.push_back(std::move(id));
  }
  return ids;
}

Result<Bm25Index, std::string> read_bm25(BinaryReader& reader) {
  Bm25Index index;
  QV_TRY_READ(ids, read_ids(reader));
  index.document_ids = std::move(ids);

  // Each length is one 4-byte value.
  QV_TRY_READ(length_count, read_bounded_count(reader, 4));
  index.document_lengths.reserve(length_count);
  for (std::uint64_t i = 0; i < length_count; ++i) {
    QV_TRY_READ(length, reader.read_u32());
    index.document_lengths.push_back(length);
  }

  QV_TRY_READ(frequency_count, read_bounded_count(reader, kFrequencyEntryMinBytes));
  index.document_frequencies.reserve(frequency_count);
  for (std::uint64_t i = 0; i < frequency_count; ++i) {
    QV_TRY_READ(term, reader.read_text());
    QV_TRY_READ(frequency, reader.read_u32());
    index.document_frequencies.insert_or_assign(std::move(term), frequency);
  }

  QV_TRY_READ(term_count, read_bounded_count(reader, kPostingEntryMinBytes));
  index.postings.reserve(term_count);
  for (std::uint64_t i = 0; i < term_count; ++i) {
    QV_TRY_READ(term, reader.read_text());
    QV_TRY_READ(posting_count, read_bounded_count(reader, kPostingBytes));
    std::vector<TermPosting> list;
    list.reserve(posting_count);
    for (std::uint64_t j = 0; j < posting_count; ++j) {
      QV_TRY_READ(document, reader.read_u32());
      QV_TRY_READ(frequency, reader.read_u32());
      list.push_back(TermPosting{document, frequency});
    }
    index.postings.insert_or_assign(std::move(term), std::move(list));
  }

  // A stream that ends before the average fails here, even when every list was read.
  QV_TRY_READ(average, reader.read_f32());
  index.average_document_length = average;
  return index;
}

// Reads in the same field order as write_vectors.
Result<VectorIndex, std::string> read_vectors(BinaryReader& reader) {
  VectorIndex index;
  QV_TRY_READ(ids, read_ids(reader));
  index.document_ids = std::move(ids);
  QV_TRY_READ(bucket_count, read_bounded_count(reader, kBucketEntryMinBytes));
  index.postings.reserve(bucket_count);
  for (std::uint64_t i = 0; i < bucket_count; ++i) {
    QV_TRY_READ(bucket, reader.read_u64());
    QV_TRY_READ(posting_count, read_bounded_count(reader, kPostingBytes));
    std::vector<VectorPosting> list;
    list.reserve(posting_count);
    for (std::uint64_t j = 0; j < posting_count; ++j) {
      QV_TRY_READ(document, reader.read_u32());
      QV_TRY_READ(weight, reader.read_f32());
      list.push_back(VectorPosting{document, weight});
    }
    index.postings.insert_or_assign(bucket, std::move(list));
  }
  return index;
}

}  // namespace

void write_engine_snapshot(BinaryWriter& writer, const HybridSearchEngineSnapshot& snapshot) {
  write_all(writer, snapshot.version, snapshot.bm25_index, snapshot.vector_index);
}

// Writes the same version, 1, that snapshot() uses, taking the indexes by reference.
void write_engine_snapshot(BinaryWriter& writer, const HybridSearchEngine& engine) {
  write_all(writer, 1, engine.bm25_index(), engine.vector_index());
}

// The version is only read and stored here; from_snapshot is where a version other than 1 is
// refused.
Result<HybridSearchEngineSnapshot, std::string> read_engine_snapshot(BinaryReader& reader) {
  HybridSearchEngineSnapshot snapshot;
  QV_TRY_READ(version, reader.read_u32());
  snapshot.version = version;
  QV_TRY_READ(bm25, read_bm25(reader));
  snapshot.bm25_index = std::move(bm25);
  QV_TRY_READ(vectors, read_vectors(reader));
  snapshot.vector_index = std::move(vectors);
  return snapshot;
}

}  // namespace qv

#undef QV_TRY_READ
