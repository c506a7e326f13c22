// Speed of the JSON layer over two ~10 MB documents: "records", shaped like
// the store's snapshot (records with prose content, escapes, nested lifecycle
// blocks, asset lists, numbers and nulls), and "dense", many small objects
// with short strings and numbers (the costliest shape per byte). Parsing
// builds a json::Value; "skip" only checks the text, as the typed readers do
// for unknown keys.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/json_reader.h"

namespace {

// Generators append whole records until this size is reached, so each document ends a little past
// 10,000,000 bytes.
constexpr std::size_t kTargetBytes = 10 * 1000 * 1000;

// A xorshift generator with a fixed seed. Both documents come out byte for byte the same on every
// run, so timings stay comparable.
struct Rng {
  std::uint64_t seed = 88172645463325252ULL;
  std::uint64_t next() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  }
  std::string hex(int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    // next()%16 picks one lower-case hex digit per call.
    for (int i = 0; i < digits; ++i) s.push_back(kHex[next() % 16]);
    return s;
  }
};

std::string records_document() {
  // Entries are raw JSON string content. Some already hold JSON escape sequences, so they are
  // spliced in as they are, without quoting.
  static const char* const kWords[] = {
      "the",     "meeting", "notes",   "said",     "deploy", "on",       "Friday", "after",
      "review",  "caf\xc3\xa9", "budget", "release", "owner",  "\\\"urgent\\\"", "ticket",
      "follow-up\\n", "agent",  "memory",   "search", "tab\\there", "\\u00e9t\\u00e9",
      "2024-05-01", "customer", "latency"};
  static const char* const kPrivacy[] = {"public", "internal", "pii_potential"};
  Rng rng;
  std::string s = "{\"records\":[";
  // The size is checked before each record, so the last record can carry the text past the target.
  for (int i = 0; s.size() < kTargetBytes; ++i) {
    if (i > 0) s += ',';
    s += "{\"id\":\"mem_" + rng.hex(16) + "\",\"content\":\"";
    // Each content has 20 to 79 words.
    const int words = 20 + static_cast<int>(rng.next() % 60);
    for (int w = 0; w < words; ++w) {
      if (w > 0) s += ' ';
      s += kWords[rng.next() % (sizeof kWords / sizeof kWords[0])];
    }
    s += ".\",\"wing\":\"project-" + std::to_string(i % 7) + "\",\"room\":\"room-" +
         std::to_string(i % 37) + "\",";
    // Two records in three have a tenant, and the rest have null.
    s += i % 3 ? "\"tenant_id\":\"acme\"," : "\"tenant_id\":null,";
    s += "\"user_id\":null,\"agent_id\":\"agent-" + std::to_string(i % 5) + "\",";
    s += "\"privacy_class\":\"" + std::string(kPrivacy[i % 3]) + "\",";
    // confidence_percent falls in 50 to 100, and last_used_unix_ms in a span of 10^11 above its
    // base.
    s += "\"lifecycle\":{\"state\":\"active\",\"confidence_percent\":" +
         std::to_string(50 + rng.next() % 51) + ",\"feedback_count\":" + std::to_string(i % 9) +
         ",\"helped_count\":" + std::to_string(i % 4) +
         ",\"harmful_count\":0,\"corrected_count\":0,\"contradicted_count\":0,"
         "\"last_used_unix_ms\":" +
         std::to_string(1700000000000ULL + rng.next() % 100000000000ULL) +
         ",\"last_feedback_unix_ms\":null,\"last_feedback_event\":null},";
    s += "\"source_uri\":\"file:///notes/" + std::to_string(i) + ".md\",\"source_hash\":\"" +
         rng.hex(64) + "\",\"assets\":[";
    // Every fourth record carries one image asset, and the rest have an empty list.
    if (i % 4 == 0) {
      s += "{\"uri\":\"file:///a/" + std::to_string(i) +
           ".png\",\"modality\":\"image\",\"media_type\":\"image/png\",\"sha256\":null,"
           "\"bytes\":" +
           std::to_string(rng.next() % 1000000) +
           ",\"extractor\":null,\"extraction_status\":\"pending_local_extractor\","
           "\"text_representation\":null,\"metadata_json\":\"{}\"}";
    }
    // metadata_json is a JSON document stored as an escaped string, so the parser meets
    // backslash-quote escapes. std::to_string of a double prints six decimals, for example
    // 12.345000.
    s += "],\"metadata_json\":\"{\\\"score\\\":" + std::to_string((rng.next() % 100000) / 1000.0) +
         ",\\\"tags\\\":[\\\"a\\\",\\\"b\\\"]}\",\"scores\":[" +
         std::to_string((rng.next() % 1000000) / 1e6) + ",1.5e-7,-3.25]}";
  }
  s += "]}";
  return s;
}

std::string dense_document() {
  Rng rng;
  std::string s = "{\"items\":[";
  for (int i = 0; s.size() < kTargetBytes; ++i) {
    if (i > 0) s += ',';
    // The minus sign is written literally, so v is never positive. A draw of 0 gives -0.
    s += "{\"id\":" + std::to_string(rng.next() % 100000) + ",\"name\":\"n" + std::to_string(i % 97) +
         "\",\"ok\":" + (i % 2 ? "true" : "false") + ",\"v\":-" + std::to_string(rng.next() % 5000) +
         ",\"w\":" + std::to_string((rng.next() % 1000000) / 1000.0) +
         ",\"tags\":[\"x\",\"y\\n\"],\"sub\":{\"a\":null,\"b\":" + std::to_string(i % 9) + "}}";
  }
  s += "]}";
  return s;
}

// Function-local statics build both documents on the first call. They are then shared by every
// benchmark and argument.
const std::string& document(int which) {
  static const std::string records = records_document();
  static const std::string dense = dense_document();
  // 0 selects records, and any other argument selects dense.
  return which == 0 ? records : dense;
}

const char* document_name(int which) { return which == 0 ? "records" : "dense"; }

// Building the value; freeing it is left out of the timing (see ParseAndFree).
void BM_JsonParse(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  state.SetLabel(document_name(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto v = qv::json::parse(text);
    if (!v) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(v);
    // Assigning an empty Value frees the parsed tree while timing is paused, so only parsing is
    // measured.
    state.PauseTiming();
    *v = qv::json::Value();
    state.ResumeTiming();
  }
  // Throughput is counted in input bytes, once per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Parsing and freeing the value, as a caller that drops it pays.
void BM_JsonParseAndFree(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  state.SetLabel(document_name(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto v = qv::json::parse(text);
    // Here the destructor of v runs inside the timed loop, so freeing is part of each iteration.
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseAndFree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_JsonSkip(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  state.SetLabel(document_name(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // A fresh Reader is made each iteration. The run counts as good only when skip_value and then
    // finish both succeed.
    qv::json::Reader r(text);
    auto st = r.skip_value();
    if (st) st = r.finish();
    if (!st) state.SkipWithError("skip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonSkip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Writes the parsed document with `write` once per iteration.
template <std::string (*write)(const qv::json::Value&)>
void write_document(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  state.SetLabel(document_name(static_cast<int>(state.range(0))));
  // Parsed once outside the loop, so only serialization is timed.
  const qv::json::Value v = *qv::json::parse(text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = write(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Throughput is counted in output bytes, which differ between the compact and pretty writers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The writer is a function-pointer template argument, so each style gets its own instantiation
// with a direct call.
void BM_JsonWriteCompact(benchmark::State& state) { write_document<qv::json::to_compact>(state); }
BENCHMARK(BM_JsonWriteCompact)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_JsonWritePretty(benchmark::State& state) { write_document<qv::json::to_pretty>(state); }
BENCHMARK(BM_JsonWritePretty)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
