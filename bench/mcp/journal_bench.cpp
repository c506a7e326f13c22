// Per-call latency of the journal tools that rewrite a whole side document:
// quorvalent_diary_write and quorvalent_propose_memory on a store whose
// document already holds 10k entries. Each call loads, decodes, appends,
// sorts and rewrites the document (house write with fsync) under the store
// lock; the handlers are called in process, without the JSON-RPC frame.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "core/store/side_document.h"
#include "mcp/journal_tools/diary.h"
#include "mcp/journal_tools/proposal_document.h"
#include "mcp/journal_tools/proposals.h"
#include "tests/mcp/mcp_process.h"

namespace {

using qv::testing::TempDir;

// The number of entries already in each document before the timed calls begin.
constexpr std::uint64_t kExisting = 10000;

// Each index gives distinct text, so every appended entry differs from those already present.
std::string note(std::uint64_t i) {
  return "note " + std::to_string(i) + " about the release checklist and the staging database migration";
}

// A diary file of `count` entries, written as the tool writes it.
std::string diary_text(std::uint64_t count) {
  // Fields go in the same order for every entry, and the tenant and user ids are null; each id is
  // derived from the filled-in entry by diary_entry_id.
  return qv::pretty_side_document([&](qv::json::Writer& w) {
    w.begin_object();
    w.key("version").write_u64(1);
    w.key("entries").begin_array();
    for (std::uint64_t i = 0; i < count; ++i) {
      qv::DiaryEntry e;
      e.text = note(i);
      e.at_unix_ms = 1700000000000 + i;
      e.agent_id = "agent-1";
      e.id = qv::diary_entry_id(e);
      w.begin_object();
      w.key("id").write_string(e.id);
      w.key("text").write_string(e.text);
      w.key("at_unix_ms").write_u128(e.at_unix_ms);
      w.key("tenant_id").write_null();
      w.key("user_id").write_null();
      w.key("agent_id").write_string(*e.agent_id);
      w.key("tags").begin_array().write_string("work").end_array();
      w.end_object();
    }
    w.end_array();
    w.end_object();
  });
}

void BM_DiaryWrite(benchmark::State& state) {
  TempDir temp;
  const auto store = temp.path() / "store";
  // The seed document is written outside the timed loop, so only the tool calls are measured.
  if (!qv::write_side_document(store / qv::kDiaryFileName, diary_text(kExisting))) {
    throw std::runtime_error("cannot write the diary");
  }
  // Numbering continues after the seeded entries, so the new texts and timestamps follow on from
  // them.
  std::uint64_t i = kExisting;
  for (auto _ : state) {
    qv::json::Value args = qv::json::Object{{"text", note(i)}, {"at_unix_ms", 1700000000000 + i}, {"tags", qv::json::Array{"work"}}};
    auto written = qv::diary_write_payload(store, args);
    if (!written) throw std::runtime_error(written.error());
    ++i;
  }
  // With 100 iterations this reads 10100, the entry count once the last call has returned.
  state.counters["entries_at_end"] = static_cast<double>(i);
}
// A fixed 100 iterations keeps growth small: the document goes from 10000 to 10100 entries.
BENCHMARK(BM_DiaryWrite)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_ProposeMemory(benchmark::State& state) {
  TempDir temp;
  const auto store = temp.path() / "store";
  std::vector<qv::MemoryProposal> proposals;
  proposals.reserve(kExisting);
  // Ten thousand proposals share one session, wing and room, and differ by text and timestamp.
  for (std::uint64_t i = 0; i < kExisting; ++i) {
    qv::MemoryProposal p;
    p.draft.content = note(i);
    p.draft.wing = "work";
    p.draft.room = "releases";
    p.created_at_unix_ms = 1700000000000 + i;
    p.updated_at_unix_ms = p.created_at_unix_ms;
    p.session_id = "session-1";
    // The index is passed along with the draft and the timestamp when the id is computed.
    p.id = qv::stable_proposal_id(p.draft, p.created_at_unix_ms, i);
    proposals.push_back(std::move(p));
  }
  // Saved through the same function the tool uses, so the timed calls read a document in the
  // tool's own format.
  if (!qv::save_memory_proposals(store, std::move(proposals))) throw std::runtime_error("cannot save proposals");
  std::uint64_t i = kExisting;
  for (auto _ : state) {
    qv::json::Value args = qv::json::Object{{"content", note(i)},
                                            {"wing", "work"},
                                            {"room", "releases"},
                                            {"created_at_unix_ms", 1700000000000 + i},
                                            {"session_id", "session-1"}};
    auto proposed = qv::propose_memory_payload(store, args);
    if (!proposed) throw std::runtime_error(proposed.error());
    ++i;
  }
  // As for the diary, 10000 seeded plus 100 proposed gives 10100.
  state.counters["proposals_at_end"] = static_cast<double>(i);
}
BENCHMARK(BM_ProposeMemory)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
