#pragma once
// Entry header of the retrieval engine: tokens and prepared forms, the BM25
// and vector indexes, the hybrid engine with rank fusion, and its snapshot
// encoding.

#include "core/retrieval/bm25.h"
#include "core/retrieval/engine_snapshot.h"
#include "core/retrieval/hybrid_search.h"
#include "core/retrieval/ranking.h"
#include "core/retrieval/tokenizer.h"
#include "core/retrieval/vector_index.h"
