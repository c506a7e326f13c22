#pragma once
// Binary encoding of a HybridSearchEngineSnapshot (version 1): the BM25 index
// then the vector index, fields in declaration order, maps as an entry count
// followed by key/value pairs in any order.

#include <string>

#include "base/binary.h"
#include "base/result.h"
#include "core/retrieval/hybrid_search.h"

namespace qv {

// Appends the snapshot's bytes. Map entries go out in the maps' iteration
// order, so equal engines need not encode to equal bytes.
void write_engine_snapshot(BinaryWriter& writer, const HybridSearchEngineSnapshot& snapshot);

// Appends the bytes of `engine.snapshot()` without copying the indexes.
void write_engine_snapshot(BinaryWriter& writer, const HybridSearchEngine& engine);

// Reads one snapshot from the reader's position. Fails with the reader's
// error text when a value or an announced text or element is cut short or a
// text is not UTF-8; a repeated map key keeps its later value. The version
// and the agreement of the lists are not checked here (see from_snapshot).
Result<HybridSearchEngineSnapshot, std::string> read_engine_snapshot(BinaryReader& reader);

}  // namespace qv
