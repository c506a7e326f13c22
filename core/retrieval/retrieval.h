#pragma once
// Entry header of the retrieval engine: tokens and prepared forms, the BM25
// and vector indexes, the hybrid engine with rank fusion, and its snapshot
// encoding.

#include "core/bm25.h"
#include "core/engine_snapshot.h"
#include "core/hybrid_search.h"
#include "core/ranking.h"
#include "core/tokenizer.h"
#include "core/vector_index.h"
