// Building a memory graph over one search's candidates and scoring them: the
// work a graph-assisted search adds.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/graph/answer_finalizer.h"
#include "core/graph/graph.h"

namespace {

// Builds count records of eight numbered turns each, rotating through the five turn lines so that
// neighbouring records share text. Each record has a date in its metadata and one image asset with
// two evidence spans.
std::vector<qv::MemoryRecord> candidate_records(std::size_t count) {
  static const char* kTurns[] = {
      "User: I like hiking, camping and coffee because it is fun",
      "Assistant: Noted. My favorite trail is the north ridge",
      "User: I'm allergic to peanuts and I live in Oslo",
      "User: I went swimming yesterday, then I cooked dinner",
      "Assistant: I am a planner; I prefer short answers",
  };
  std::vector<qv::MemoryRecord> records;
  for (std::size_t i = 0; i < count; ++i) {
    qv::MemoryRecord record;
    // Ids start at mem_1000000, so every id has the same length.
    record.id = "mem_" + std::to_string(1000000 + i);
    record.wing = "w";
    record.room = "r";
    for (std::size_t t = 0; t < 8; ++t) {
      record.content += std::to_string(t + 1) + ". " + kTurns[(i + t) % 5] + "\n";
    }
    // The day of the date cycles from 1 to 9.
    record.metadata_json = R"({"date": "2024-05-0)" + std::to_string(1 + i % 9) + R"(", "city": "Oslo"})";
    qv::MemoryAssetDescriptor asset;
    asset.uri = "photos/" + std::to_string(i) + ".png";
    asset.modality = qv::MemoryAssetModality::Image;
    asset.metadata_json =
        R"({"evidence_spans": [{"kind": "frame", "frame_index": 3, "timestamp_ms": 1500},
                               {"kind": "document_page", "page": 2}]})";
    record.assets.push_back(asset);
    records.push_back(std::move(record));
  }
  return records;
}

// Cues are parsed once outside the loop. Each iteration builds a fresh graph and indexes every
// record before scoring any, so the timing covers both phases.
void BM_GraphIndexAndScore(benchmark::State& state) {
  const auto records = candidate_records(static_cast<std::size_t>(state.range(0)));
  const qv::GraphQueryCues cues = qv::parse_graph_query_cues("What's my favorite photo from 2021 where I went hiking?");
  for (auto _ : state) {
    qv::MemoryGraph graph;
    for (const auto& record : records) graph.index_record(record);
    float total = 0;
    // The scores are summed into total and passed to DoNotOptimize, so the scoring calls cannot be
    // dropped.
    for (const auto& record : records) total += graph.candidate_features_for_record(cues, record).score;
    benchmark::DoNotOptimize(total);
  }
  // Items are records, so the reported rate is records indexed and scored per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GraphIndexAndScore)->Arg(16)->Arg(64);

void BM_ParseQueryCues(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::parse_graph_query_cues("What's my favorite photo from 2021 where Alice went hiking?"));
  }
}
BENCHMARK(BM_ParseQueryCues);

void BM_FinalizeAnswer(benchmark::State& state) {
  const std::vector<qv::MemoryAnswerEvidence> evidence = {
      {"[user]\nI also adopted a cat named Tom.", "2023-01-01", true, false},
      {"[user]\nI started keeping a dog named Rex too.", "2023-02-01", true, false}};
  for (auto _ : state) {
    // The question, draft answer and evidence are the same every time, so this times one fixed
    // finalization.
    benchmark::DoNotOptimize(qv::finalize_memory_answer(
        "What pets do I currently have?", "Tom and Rex. I do not know based on the provided evidence.", evidence));
  }
}
BENCHMARK(BM_FinalizeAnswer);

}  // namespace
