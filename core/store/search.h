#pragma once
// The store's search: a SearchRequest becomes ranked SearchHit values. The
// engine of the request's key comes from the shared SearchIndexCache, else
// from a persisted index, else it is built from the records the request may
// see (and saved). Its ranked candidates then pass cross-modal fusion
// (core/crossmodal.h) and graph adjustments, and every hit is checked against
// the request's scope and privacy ceiling once more before it is returned.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/contracts.h"
#include "core/host/environment.h"
#include "core/retrieval/hybrid_search.h"
#include "core/store/search_index.h"
#include "core/store/store.h"

namespace qv {

// The 64-bit fingerprint of the searchable content of `records`, in any
// order: per record a SipHash-1-3 of id, content, wing, room, tenant, user and
// agent ids, privacy class and assets (uri, modality, media type, SHA-256,
// size, extractor, extraction status, text representation, metadata text);
// then the SipHash of the record count, the wrapping sum and the xor of those
// values. Lifecycle, record metadata, source URI and source hash take no
// part. A store without records gives f9003207cf9e4d4c.
std::uint64_t compute_search_fingerprint(const MemoryStore::RecordMap& records);

// The per-record value that fingerprint sums over.
std::uint64_t record_search_hash(const MemoryRecord& record);

// The same value, computed once per unchanged store (MemoryStore keeps it).
inline std::uint64_t search_fingerprint(const MemoryStore& store) {
  return store.search_fingerprint();
}

// The text a record is reranked against: wing, room, content and the assets'
// texts (modality, uri, extraction status, then extractor and text
// representation when present), joined by single spaces. A record without
// assets ends with one space.
std::string indexed_record_text(const MemoryRecord& record);

// Searches `store` for `request`. A blank query or a limit of 0 gives no hits
// and moves no counter. Otherwise the engine of the request's key is taken
// from `cache`, else loaded through `persisted`, else built from the records
// that the scope and ceiling admit and saved through `persisted`; the engine
// found or made is stored in `cache`. The engine's list then passes
// cross-modal fusion (weights read from `env`) and graph adjustments. A hit
// is returned only for a record the store still holds that lies inside the
// request's scope and under its ceiling, whatever engine produced it.
// Reasons carry the prefix "lane:". Never fails.
std::vector<SearchHit> search_with_cache_and_provider(
    const MemoryStore& store, const SearchRequest& request, SearchIndexCache& cache,
    const PersistedSearchIndexProvider& persisted,
    const Environment& env = Environment::process());

// The engine of `key` after one record of the store changed from `before` to
// `after` (null: absent; add, remove, update and restore alike), carried
// instead of built again: the same engine when the change touches none of
// the documents the key admits, else `engine` with the one document added,
// removed or re-tokenized: in place when nobody else holds it (REQUIRES: it
// was created non-const), else on a copy. The result searches exactly as an
// engine built from scratch over the new records. Null when the engine cannot
// be carried (it keeps prepared documents, or does not hold what the change
// says it held); the next search then builds one.
SearchIndexCache::EnginePtr carry_search_engine(const SearchIndexKey& key,
                                                SearchIndexCache::EnginePtr engine,
                                                const MemoryRecord* before,
                                                const MemoryRecord* after);

// When the query carries a graph intent, builds a memory graph over the
// listed records the store holds and adds each one's feature score (0 to
// 0.16, reason "graph" once) before re-sorting in the ranking order. Without
// an intent, or without known records, the list comes back untouched.
std::vector<FusedDocument> apply_graph_candidate_adjustments(const MemoryStore& store,
                                                             std::string_view query,
                                                             std::vector<FusedDocument> list);

}  // namespace qv
