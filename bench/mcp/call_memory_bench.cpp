// Peak resident memory of quorvalent-mcp while it answers one large
// tools/call line, one row per tool and input shape. Each run starts a fresh
// process on a fresh home, makes the row's setup calls (a few drawers, a
// context pack), reads the process's peak (VmHWM) as its idle peak, sends the
// row's line and reads the answer line, then reads the peak again.
//
// Counters: the request line and the answer line in MB, the peak above the
// idle peak in MB, and that peak as a multiple of the request line (x_line)
// and of the larger of the request and answer lines (x_larger).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/mcp/peak_memory.h"
#include "tests/mcp/mcp_process.h"

namespace {

using qv::bench::peak_rss_bytes;
using qv::bench::reset_peak;
using qv::testing::McpSession;
using qv::testing::TempDir;

std::string tool_line(int id, std::string_view tool, std::string_view arguments) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")";
  line += tool;
  line += R"(","arguments":)";
  line += arguments;
  line += "}}";
  return line;
}

// A JSON array text of `count` copies of `element`.
std::string repeated_array(std::string_view element, std::size_t count) {
  std::string out = "[";
  out.reserve(count * (element.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += element;
  }
  out += ']';
  return out;
}

// About `bytes` of plain words with a running number, as a JSON string body
// (no quotes needed inside).
std::string query_text(std::size_t bytes) {
  static const char* const words[] = {"garden", "party", "note", "about", "the", "meeting", "project", "plan"};
  std::string out;
  out.reserve(bytes + 32);
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    out += words[n % 8];
    out += ' ';
    if (n % 5 == 4) {
      out += std::to_string(1000000 + n);
      out += ' ';
    }
  }
  return out;
}

constexpr const char* kDrawerTexts[] = {
    "the garden party is planned for the first of june",
    "meeting notes about the project plan and its budget",
    "a note about the garden: plant tomatoes in may",
    "project 1000004 meeting moved to thursday",
};

// Setup: a few drawers for the searches to find.
void add_drawers(McpSession& session) {
  int id = 100;
  for (int round = 0; round < 5; ++round) {
    for (const char* text : kDrawerTexts) {
      std::string arguments = R"({"content":")" + std::string(text) + " round " + std::to_string(round) +
                              R"(","wing":"w","room":"r","privacy_class":"public"})";
      session.request(tool_line(id++, "quorvalent_add_drawer", arguments));
    }
  }
}

struct Row {
  std::function<void(McpSession&)> setup;
  // Builds the measured line; may make more setup calls first.
  std::function<std::string(McpSession&)> line;
};

void no_setup(McpSession&) {}

// The structuredContent of a successful answer line.
qv::json::Value structured(const std::string& answer) {
  auto parsed = qv::json::parse(answer);
  if (!parsed.ok() || parsed->find("result") == nullptr) throw std::runtime_error("no result: " + answer.substr(0, 200));
  return *parsed->find("result")->find("structuredContent");
}

std::string big_content() { return query_text(10'000'000); }

void measure(benchmark::State& state, const Row& row) {
  double idle = 0, peak = 0, line_bytes = 0, answer_bytes = 0;
  for (auto _ : state) {
    TempDir temp;
    McpSession session({{"QUORVALENT_HOME", (temp.path() / "home").string()}});
    if (session.request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})").empty()) {
      state.SkipWithError("no answer");
      break;
    }
    row.setup(session);
    std::string line = row.line(session);
    reset_peak(session.pid());
    idle = peak_rss_bytes(session.pid());
    std::string answer = session.request(line);
    peak = peak_rss_bytes(session.pid());
    if (answer.rfind(R"({"id":1,"jsonrpc":"2.0","result":)", 0) != 0) {
      state.SkipWithError(("unexpected answer: " + answer.substr(0, 300)).c_str());
      break;
    }
    line_bytes = static_cast<double>(line.size());
    answer_bytes = static_cast<double>(answer.size());
    session.finish();
  }
  const double above = peak - idle;
  state.counters["line_MB"] = line_bytes / 1e6;
  state.counters["answer_MB"] = answer_bytes / 1e6;
  state.counters["peak_above_idle_MB"] = above / 1e6;
  state.counters["x_line"] = line_bytes > 0 ? above / line_bytes : 0;
  state.counters["x_larger"] = line_bytes > 0 ? above / std::max(line_bytes, answer_bytes) : 0;
}

#define MEMORY_ROW(name, ...)                                                    \
  void name(benchmark::State& state) { measure(state, Row{__VA_ARGS__}); }      \
  BENCHMARK(name)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()

// ---- The rows. ----

MEMORY_ROW(BM_ProposeSessionMemories100k, no_setup, [](McpSession&) {
  std::string memories = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i) memories += ',';
    memories += R"({"content":"memory )" + std::to_string(100000 + i) + R"(","wing":"w","room":"r"})";
  }
  memories += ']';
  return tool_line(1, "quorvalent_propose_session_memories",
                   R"({"session_id":"s1","created_at_unix_ms":1700000000000,"memories":)" + memories + "}");
});

MEMORY_ROW(BM_Search10MBQuery, add_drawers, [](McpSession&) {
  return tool_line(1, "quorvalent_search", R"({"query":")" + query_text(10'000'000) + R"(","limit":5})");
});

// Every word distinct: the search tokens and the graph's focus terms hold
// each one.
MEMORY_ROW(BM_Search10MBDistinctWords, add_drawers, [](McpSession&) {
  std::string query = "garden party ";
  for (std::uint64_t n = 10'000'000; query.size() < 10'000'000; ++n) query += "w" + std::to_string(n) + " ";
  return tool_line(1, "quorvalent_search", R"({"query":")" + query + R"(","limit":5})");
});

MEMORY_ROW(BM_ContextPack10MBQuery, add_drawers, [](McpSession&) {
  return tool_line(1, "quorvalent_context_pack", R"({"query":")" + query_text(10'000'000) + R"(","limit":5})");
});

MEMORY_ROW(BM_DiaryWriteMillionTags, no_setup, [](McpSession&) {
  return tool_line(1, "quorvalent_diary_write",
                   R"({"text":"a note","at_unix_ms":5,"tags":)" + repeated_array(R"("x")", 1'000'000) + "}");
});

// A valid context pack from the server itself, carrying a million empty
// objects under a key the finaliser does not read.
MEMORY_ROW(BM_AnswerFinalizeMillionHits, add_drawers, [](McpSession& session) {
  std::string answer = session.request(tool_line(2, "quorvalent_context_pack", R"({"query":"garden party"})"));
  auto parsed = qv::json::parse(answer);
  if (!parsed.ok()) throw std::runtime_error("context pack answer does not parse");
  std::string pack = qv::json::to_compact(*parsed->find("result")->find("structuredContent"));
  pack.pop_back();  // the closing brace
  pack += R"(,"hits":)" + repeated_array("{}", 1'000'000) + "}";
  return tool_line(1, "quorvalent_memory_answer_finalize",
                   R"({"question":"when is the garden party?","generated_answer":"on the first of june",)"
                   R"("latency_budget_ms":1000,"context_pack":)" +
                       pack + "}");
});

MEMORY_ROW(BM_AddDrawer10MBMetadataJson, no_setup, [](McpSession&) {
  // metadata_json is a JSON text inside a JSON string: its quotes are escaped.
  std::string metadata = R"({\"note\":\")" + std::string(10'000'000, 'm') + R"(\"})";
  return tool_line(1, "quorvalent_add_drawer",
                   R"({"content":"a drawer","wing":"w","room":"r","metadata_json":")" + metadata + R"("})");
});

MEMORY_ROW(BM_AddDrawer10MBContent, no_setup, [](McpSession&) {
  return tool_line(1, "quorvalent_add_drawer",
                   R"({"content":")" + query_text(10'000'000) + R"(","wing":"w","room":"r"})");
});

MEMORY_ROW(BM_SearchMillionGroupIds, add_drawers, [](McpSession&) {
  return tool_line(1, "quorvalent_search",
                   R"({"query":"garden party","group_ids":)" + repeated_array(R"("x")", 1'000'000) + "}");
});

MEMORY_ROW(BM_ListDrawersMillionGroupIds, add_drawers, [](McpSession&) {
  return tool_line(1, "quorvalent_list_drawers", R"({"group_ids":)" + repeated_array(R"("x")", 1'000'000) + "}");
});

// ---- Other tools, scanned for the same multipliers. ----

MEMORY_ROW(BM_UpdateDrawer10MBContent, no_setup, [](McpSession& session) {
  const qv::json::Value added = structured(
      session.request(tool_line(2, "quorvalent_add_drawer", R"({"content":"small","wing":"w","room":"r"})")));
  const std::string id(*added.find("drawer_id")->as_string());
  return tool_line(1, "quorvalent_update_drawer", R"({"id":")" + id + R"(","content":")" + big_content() + R"("})");
});

MEMORY_ROW(BM_ProposeMemory10MBContent, no_setup, [](McpSession&) {
  return tool_line(1, "quorvalent_propose_memory",
                   R"({"content":")" + big_content() + R"(","wing":"w","room":"r"})");
});

MEMORY_ROW(BM_CheckDuplicate10MBContent, add_drawers, [](McpSession&) {
  return tool_line(1, "quorvalent_check_duplicate", R"({"content":")" + big_content() + R"("})");
});

MEMORY_ROW(BM_KgAdd10MBObject, no_setup, [](McpSession&) {
  return tool_line(1, "quorvalent_kg_add",
                   R"({"subject":"garden","predicate":"has","object":")" + big_content() + R"("})");
});

MEMORY_ROW(BM_TenantExport10MBDrawer, no_setup, [](McpSession& session) {
  session.request(tool_line(2, "quorvalent_add_drawer",
                            R"({"content":")" + big_content() + R"(","wing":"w","room":"r","tenant_id":"t"})"));
  return tool_line(1, "quorvalent_tenant_export", R"({"tenant_id":"t"})");
});

MEMORY_ROW(BM_ListMemoryProposals100k, no_setup, [](McpSession& session) {
  std::string memories = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i) memories += ',';
    memories += R"({"content":"memory )" + std::to_string(100000 + i) + R"(","wing":"w","room":"r"})";
  }
  memories += ']';
  session.request(tool_line(2, "quorvalent_propose_session_memories", R"({"memories":)" + memories + "}"));
  return tool_line(1, "quorvalent_list_memory_proposals", "{}");
});

}  // namespace
