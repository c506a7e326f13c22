/*
 * Implements the store's search path and the per-store memo behind it. Each record is hashed by
 * record_search_hash; the hashes are combined order-independently into sums and, with the record
 * count, into the search fingerprint, which MemoryStore memoises together with prepared
 * interaction documents in a shared SearchMemo. forget_search_memo replaces that memo after a
 * one-record change, carrying the adjusted sums and the unchanged documents forward.
 * search_with_cache_and_provider takes an engine from the cache, the persisted provider or
 * build_engine, passes its ranking through cross-modal fusion and graph adjustments, and
 * re-filters hits by scope. carry_search_engine updates a cached engine for one changed record
 * instead of rebuilding it.
 */
#include "core/store/search.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/digest.h"
#include "base/unicode.h"
#include "core/graph/crossmodal.h"
#include "core/graph/graph.h"
#include "core/retrieval/ranking.h"
#include "core/retrieval/tokenizer.h"

namespace qv {

namespace {

// How many prepared documents one store keeps. Results do not depend on it:
// past the bound the kept documents are dropped and prepared again on demand.
constexpr std::size_t kMaxKeptInteractionDocuments = 8192;

}  // namespace

std::uint64_t record_search_hash(const MemoryRecord& record) {
  StableIdHasher h;
  h.text(record.id);
  h.text(record.content);
  h.text(record.wing);
  h.text(record.room);
  h.optional_text(record.tenant_id);
  h.optional_text(record.user_id);
  h.optional_text(record.agent_id);
  h.u8(static_cast<std::uint8_t>(record.privacy_class));
  // The asset count goes in before the assets, so the asset list's length is part of the hash.
  h.u64(record.assets.size());
  for (const MemoryAssetDescriptor& asset : record.assets) {
    h.text(asset.uri);
    h.u64(static_cast<std::uint64_t>(asset.modality));
    h.optional_text(asset.media_type);
    h.optional_text(asset.sha256);
    // The presence tag precedes the size, so an absent size and a size of 0 hash differently.
    h.option_tag(asset.bytes.has_value());
    if (asset.bytes) h.u64(*asset.bytes);
    h.optional_text(asset.extractor);
    h.u64(static_cast<std::uint64_t>(asset.extraction_status));
    h.optional_text(asset.text_representation);
    h.text(asset.metadata_json);
  }
  return h.finish();
}

namespace {

// The tokens a record is indexed under: wing, room, content, then per asset
// its modality, uri, extraction status, extractor and text representation.
std::vector<std::string> indexed_record_tokens(const MemoryRecord& record) {
  // carry_search_engine compares these token lists to decide whether an engine must change, so
  // what is tokenized here decides which record changes reach a cached engine.
  std::vector<std::string> tokens;
  tokenize_into(record.wing, tokens);
  tokenize_into(record.room, tokens);
  tokenize_into(record.content, tokens);
  for (const MemoryAssetDescriptor& asset : record.assets) {
    tokenize_into(as_str(asset.modality), tokens);
    tokenize_into(asset.uri, tokens);
    tokenize_into(as_str(asset.extraction_status), tokens);
    if (asset.extractor) tokenize_into(*asset.extractor, tokens);
    if (asset.text_representation) tokenize_into(*asset.text_representation, tokens);
  }
  return tokens;
}

// A record must pass both the privacy ceiling and the scope; failing either excludes it.
bool request_admits(const SearchRequest& request, const MemoryRecord& record) {
  return privacy_admits(request.privacy_ceiling, record.privacy_class) &&
         request.scope.matches_record(record);
}

// Rebuilding a request from the key makes key-based admission use exactly the rule a request uses;
// the brace order must follow the declaration order of Scope's members.
bool key_admits(const SearchIndexKey& key, const MemoryRecord& record) {
  SearchRequest request;
  request.scope = Scope{key.group_ids, key.tenant_id, key.user_id,     key.agent_id,
                        key.wing,      key.room,      key.workspace_id};
  request.privacy_ceiling = key.privacy_ceiling;
  return request_admits(request, record);
}

// Only admitted records are tokenized; kept owns the token vectors the document refs are built
// from and lives until the engine is made.
SearchIndexCache::EnginePtr build_engine(const MemoryStore& store, const SearchRequest& request) {
  std::vector<const MemoryRecord*> records = store.list();
  std::vector<std::pair<const MemoryRecord*, std::vector<std::string>>> kept;
  kept.reserve(records.size());
  for (const MemoryRecord* record : records) {
    if (!request_admits(request, *record)) continue;
    kept.emplace_back(record, indexed_record_tokens(*record));
  }
  std::vector<TokenizedDocumentRef> documents;
  documents.reserve(kept.size());
  for (const auto& [record, tokens] : kept) documents.push_back({record->id, tokens});
  // Created non-const, so that a later change of one record can be applied
  // to it in place (carry_search_engine).
  return std::make_shared<HybridSearchEngine>(
      HybridSearchEngine::from_tokenized_documents_for_external_interaction_provider(documents));
}

}  // namespace

SearchHashSums search_hash_sums(const MemoryStore::RecordMap& records) {
  SearchHashSums sums;
  // Sum and xor do not depend on the order of iteration over the map.
  for (const auto& [id, record] : records) sums.add(record_search_hash(record));
  return sums;
}

// The count and the sum separate cases the xor alone cannot: two records with the same hash h xor
// to 0, as an empty store does, but give count 2 and sum 2h.
std::uint64_t search_fingerprint_of(std::uint64_t record_count, const SearchHashSums& sums) {
  StableIdHasher h;
  h.u64(record_count);
  h.u64(sums.sum);
  h.u64(sums.xored);
  return h.finish();
}

std::uint64_t compute_search_fingerprint(const MemoryStore::RecordMap& records) {
  return search_fingerprint_of(records.size(), search_hash_sums(records));
}

std::uint64_t MemoryStore::search_fingerprint() const {
  // Without a memo every call makes a full pass over the records.
  if (!search_memo_) return compute_search_fingerprint(records_);
  // The method is const, but it fills the shared memo lazily; this mutex serialises that fill.
  std::lock_guard lock(search_memo_->fingerprint_mutex);
  if (!search_memo_->fingerprint) {
    if (!search_memo_->sums) search_memo_->sums = search_hash_sums(records_);
    search_memo_->fingerprint = search_fingerprint_of(records_.size(), *search_memo_->sums);
  }
  return *search_memo_->fingerprint;
}

// removed is the changed record's old hash (absent on an add), added its new hash (absent on a
// remove).
void MemoryStore::forget_search_memo(const std::string& id, std::optional<std::uint64_t> removed,
                                     std::optional<std::uint64_t> added) {
  std::optional<SearchHashSums> sums;
  TextMap<std::shared_ptr<const InteractionDocument>> documents;
  if (search_memo_) {
    {
      std::lock_guard lock(search_memo_->fingerprint_mutex);
      // Only the sums are kept; the new memo starts without a fingerprint, so the next call
      // derives one from the adjusted sums.
      sums = search_memo_->sums;
    }
    // A document is made from its record alone, so those of the unchanged
    // records hold for the new state, and the first search after a change
    // does not prepare its candidates again. Only a memo no copy shares can
    // give them up: a copy still holds the old state.
    if (search_memo_.use_count() == 1) {
      std::lock_guard lock(search_memo_->documents_mutex);
      documents = std::move(search_memo_->documents);
      // The changed record's document is dropped, so it is prepared again from the record's new
      // content.
      documents.erase(id);
    }
  }
  // A fresh memo instead of an edited one: copies of the store sharing the old memo keep seeing
  // the old state.
  search_memo_ = std::make_shared<SearchMemo>();
  search_memo_->documents = std::move(documents);
  // The sums follow the one changed record, so the next fingerprint costs
  // no pass over the store.
  if (!sums) return;
  if (removed) sums->remove(*removed);
  if (added) sums->add(*added);
  search_memo_->sums = sums;
}

std::shared_ptr<const InteractionDocument> MemoryStore::interaction_document(
    std::string_view id) const {
  const MemoryRecord* record = get(id);
  // An unknown id yields null and leaves the memo untouched.
  if (record == nullptr) return nullptr;
  if (search_memo_) {
    std::lock_guard lock(search_memo_->documents_mutex);
    auto found = search_memo_->documents.find(id);
    if (found != search_memo_->documents.end()) return found->second;
  }
  // Prepared outside the lock; a concurrent search preparing the same record
  // makes an equal document, and the first one stored is kept.
  auto document = std::make_shared<const InteractionDocument>(
      InteractionDocument::from_text(indexed_record_text(*record)));
  if (!search_memo_) return document;
  std::lock_guard lock(search_memo_->documents_mutex);
  auto& documents = search_memo_->documents;
  // At the bound the whole map is cleared, not one entry evicted: the 8193rd distinct document
  // empties the map before it is stored.
  if (documents.size() >= kMaxKeptInteractionDocuments) documents.clear();
  // try_emplace keeps a document another thread stored first and returns that one, so both callers
  // get the same pointer.
  return documents.try_emplace(record->id, std::move(document)).first->second;
}

std::string indexed_record_text(const MemoryRecord& record) {
  std::string assets;
  for (const MemoryAssetDescriptor& asset : record.assets) {
    if (!assets.empty()) assets.push_back(' ');
    assets += as_str(asset.modality);
    assets.push_back(' ');
    assets += asset.uri;
    assets.push_back(' ');
    assets += as_str(asset.extraction_status);
    if (asset.extractor) {
      assets.push_back(' ');
      assets += *asset.extractor;
    }
    if (asset.text_representation) {
      assets.push_back(' ');
      assets += *asset.text_representation;
    }
  }
  std::string text;
  // The three extra bytes are the separators after wing, room and content.
  text.reserve(record.wing.size() + record.room.size() + record.content.size() + assets.size() + 3);
  text += record.wing;
  text.push_back(' ');
  text += record.room;
  text.push_back(' ');
  text += record.content;
  text.push_back(' ');
  // Example: wing w, room r, content c and one asset with modality m, uri u and status s, and no
  // extractor or text representation, give "w r c m u s".
  text += assets;
  return text;
}

std::vector<SearchHit> search_with_cache_and_provider(const MemoryStore& store,
                                                      const SearchRequest& request,
                                                      SearchIndexCache& cache,
                                                      const PersistedSearchIndexProvider& persisted,
                                                      const Environment& env) {
  // Returns before a key is made or any counter moves.
  if (request.limit == 0 || trim_white_space(request.query).empty()) return {};
  const SearchIndexKey key = SearchIndexKey::from_request(request);
  // Captures the store by reference; it is used only by the engine searches inside this call.
  const InteractionDocumentProvider documents = [&store](std::string_view id) {
    return store.interaction_document(id);
  };

  std::vector<FusedDocument> ranked;
  if (SearchIndexCache::EnginePtr engine = cache.find(key)) {
    const std::uint64_t started = monotonic_ns();
    ranked = engine->search_with_interaction_provider(request.query, request.limit, documents);
    cache.count_search(micros_since(started));
    cache.count_hit();
  } else {
    cache.count_miss();
    std::uint64_t started = monotonic_ns();
    // A load is attempted, and its time counted, on every cache miss whether or not it finds an
    // engine.
    engine = persisted.load_persisted_search_index(key);
    cache.count_persisted_load(engine != nullptr, micros_since(started));
    if (!engine) {
      started = monotonic_ns();
      engine = build_engine(store, request);
      cache.count_build(micros_since(started));
      started = monotonic_ns();
      // Saved right after the build and before the search; the provider swallows failures.
      persisted.save_persisted_search_index(key, *engine);
      cache.count_save(micros_since(started));
    }
    started = monotonic_ns();
    ranked = engine->search_with_interaction_provider(request.query, request.limit, documents);
    cache.count_search(micros_since(started));
    // Inserted after searching; concurrent misses on one key may each build, and the last insert
    // stays.
    cache.insert(key, std::move(engine));
  }

  ranked = apply_cross_modal_candidate_fusion_with_native_query_embedding(store, request.query,
                                                                          std::move(ranked), env);
  ranked = apply_graph_candidate_adjustments(store, request.query, std::move(ranked));

  std::vector<SearchHit> hits;
  hits.reserve(ranked.size());
  for (FusedDocument& entry : ranked) {
    const MemoryRecord* record = store.get(entry.id);
    // An engine is keyed by the whole scope and the ceiling, but a cached or
    // persisted one may still predate a change of the record's sharing facts:
    // the caller's scope decides here, on the record as it is now.
    if (record == nullptr || !request_admits(request, *record)) continue;
    SearchHit hit;
    // The hit carries a copy of the record, so it stays valid after the store changes.
    hit.record = *record;
    hit.score = entry.score;
    hit.reasons.reserve(entry.reasons.size());
    // Example: an engine reason "graph" becomes "lane:graph".
    for (const std::string& reason : entry.reasons) hit.reasons.push_back("lane:" + reason);
    hits.push_back(std::move(hit));
  }
  return hits;
}

SearchIndexCache::EnginePtr carry_search_engine(const SearchIndexKey& key,
                                                SearchIndexCache::EnginePtr engine,
                                                const MemoryRecord* before,
                                                const MemoryRecord* after) {
  if (!engine) return nullptr;
  const bool was_in = before != nullptr && key_admits(key, *before);
  const bool is_in = after != nullptr && key_admits(key, *after);
  // A record the key never admitted, before or after, cannot be in the engine, so the engine is
  // returned unchanged.
  if (!was_in && !is_in) return engine;
  const std::vector<std::string> old_tokens =
      was_in ? indexed_record_tokens(*before) : std::vector<std::string>{};
  const std::vector<std::string> new_tokens =
      is_in ? indexed_record_tokens(*after) : std::vector<std::string>{};
  // Same id and same tokens: the change touched only fields the engine does not index, or it kept
  // the record admitted.
  if (was_in && is_in && before->id == after->id && old_tokens == new_tokens) return engine;

  // Sole holder: no search can be reading it. Otherwise change a copy.
  std::shared_ptr<HybridSearchEngine> own =
      engine.use_count() == 1 ? std::const_pointer_cast<HybridSearchEngine>(std::move(engine))
                              : std::make_shared<HybridSearchEngine>(*engine);
  bool carried = true;
  // The same id on both sides is re-tokenized in place; otherwise the old document is removed and
  // the new one added.
  if (was_in && is_in && before->id == after->id) {
    carried = own->replace_document(after->id, old_tokens, new_tokens);
  } else {
    if (was_in) carried = own->remove_document(before->id, old_tokens);
    // The add runs only if the remove succeeded, so a failed step never leaves a half-carried
    // engine returned.
    if (carried && is_in) carried = own->add_document(after->id, new_tokens);
  }
  // Null makes the next search build an engine from scratch.
  if (!carried) return nullptr;
  return own;
}

std::vector<FusedDocument> apply_graph_candidate_adjustments(const MemoryStore& store,
                                                             std::string_view query,
                                                             std::vector<FusedDocument> list) {
  if (list.empty()) return list;
  const GraphQueryCues cues = parse_graph_query_cues(query);
  // Without a graph intent the scores and order are returned as given.
  if (cues.intents.empty()) return list;
  std::vector<const MemoryRecord*> records;
  records.reserve(list.size());
  // Parallel to list; ids the store no longer holds map to null and are skipped below.
  for (const FusedDocument& entry : list) records.push_back(store.get(entry.id));
  if (std::all_of(records.begin(), records.end(), [](const MemoryRecord* r) { return r == nullptr; })) {
    return list;
  }

  // The graph covers only the candidates, not the whole store.
  MemoryGraph graph;
  for (const MemoryRecord* record : records) {
    if (record != nullptr) graph.index_record(*record);
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (records[i] == nullptr) continue;
    const float score = graph.candidate_features_for_record(cues, *records[i]).score;
    // Only positive feature scores raise a candidate and add the reason.
    if (score > 0.0f) {
      list[i].score += score;
      if (std::find(list[i].reasons.begin(), list[i].reasons.end(), "graph") == list[i].reasons.end()) {
        list[i].reasons.emplace_back("graph");
      }
    }
  }
  // Stable, so candidates left with equal keys keep their earlier relative order.
  std::stable_sort(list.begin(), list.end(), RankingOrder{});
  return list;
}

}  // namespace qv
