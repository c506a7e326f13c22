// Loading records: 100k drawers from their binary form and from their JSON
// file form (pretty text, keys in declaration order), reported as records/s.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/binary.h"
#include "base/json_reader.h"
#include "core/records/contracts.h"
#include "core/store/store.h"

namespace {

// Sets both how many records make_records builds and the item count the benchmarks report per
// iteration, so the records/s rate comes from this constant, not from what was loaded.
constexpr std::size_t kRecords = 100'000;

// Builds the same records on every run: each field cycles on its own period. For example, i = 30
// gives wing_6, room_30, tenant_0 (30 % 3 == 0), user_30 and, since 30 % 10 == 0, one image asset
// of 4126 bytes, but no feedback (30 % 4 == 2).
std::vector<qv::MemoryRecord> make_records() {
  std::vector<qv::MemoryRecord> records;
  records.reserve(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) {
    qv::MemoryRecord r;
    r.content = "Drawer " + std::to_string(i) +
                ": the team agreed to move the weekly planning call to Thursday at 10:00, "
                "and Mira will send the revised roadmap with the storage budget attached.";
    r.wing = "wing_" + std::to_string(i % 12);
    r.room = "room_" + std::to_string(i % 97);
    if (i % 3 == 0) r.tenant_id = "tenant_" + std::to_string(i % 5);
    r.user_id = "user_" + std::to_string(i % 40);
    r.agent_id = "agent";
    r.privacy_class = static_cast<qv::PrivacyClass>(i % qv::kPrivacyClassCount);
    // The id is derived from content, wing, room and tenant, so it must come after tenant_id is
    // set. The running number in the content keeps each id distinct.
    r.id = qv::memory_record_id(r.content, r.wing, r.room, r.tenant_id);
    if (i % 4 == 0) {
      r.lifecycle.apply_feedback(qv::MemoryFeedbackEvent::Helped, 1'700'000'000'000 + i);
    }
    r.source_uri = "file:///notes/" + std::to_string(i) + ".md";
    if (i % 10 == 0) {
      qv::MemoryAssetDescriptor asset;
      asset.uri = "file:///assets/" + std::to_string(i) + ".png";
      asset.modality = qv::MemoryAssetModality::Image;
      asset.media_type = "image/png";
      asset.bytes = 4096 + i;
      asset.text_representation = "whiteboard photo of the roadmap";
      asset.metadata_json = R"({"page":1})";
      r.assets.push_back(asset);
    }
    r.metadata_json = R"({"workspace_id":"ws1","groupIds":["g1","g2"],"groupShared":true})";
    records.push_back(std::move(r));
  }
  return records;
}

// Function-local static, built on the first call and then shared by every benchmark and by both
// encoded forms.
const std::vector<qv::MemoryRecord>& records() {
  static const std::vector<qv::MemoryRecord> kAll = make_records();
  return kAll;
}

// A record count followed by each record in order, the layout load_binary reads back.
const std::string& binary_form() {
  static const std::string kBytes = [] {
    std::string out;
    qv::BinaryWriter writer(out);
    writer.write_count(records().size());
    for (const auto& r : records()) qv::write_memory_record_binary(writer, r);
    return out;
  }();
  return kBytes;
}

// {"records": [ ...pretty records... ]}, as a snapshot file lays them out.
const std::string& json_file_form() {
  // For two records this yields {\n  "records": [\n    R0,\n    R1\n  ]\n}: `first` puts the comma
  // before every record but the first.
  static const std::string kText = [] {
    std::string out = "{\n  \"records\": [";
    bool first = true;
    for (const auto& r : records()) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      qv::write_memory_record_pretty(out, r, 2);
    }
    out += "\n  ]\n}";
    return out;
  }();
  return kText;
}

std::vector<qv::MemoryRecord> load_binary() {
  qv::BinaryReader reader(binary_form());
  // Reads the count first so the vector is reserved once, then decodes exactly that many records.
  const uint64_t count = *reader.read_count();
  std::vector<qv::MemoryRecord> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) out.push_back(*qv::read_memory_record_binary(reader));
  return out;
}

std::vector<qv::MemoryRecord> load_json() {
  qv::json::Reader reader(json_file_form());
  std::vector<qv::MemoryRecord> out;
  // The map callback ignores the key and reads its value as a list of records. A failed record
  // read is handed back to read_list as its status.
  auto st = reader.read_map([&](std::string_view, qv::json::Reader& r) {
    return r.read_list([&](qv::json::Reader& element) -> qv::Status<qv::json::Error> {
      qv::MemoryRecord record;
      if (auto read = qv::read_memory_record_json(element, record); !read) return read;
      out.push_back(std::move(record));
      return qv::Unit{};
    });
  });
  // Aborting keeps a failed parse from being timed as if it were a full load.
  if (!st) std::abort();
  return out;
}

void BM_LoadRecordsBinary(benchmark::State& state) {
  // Builds the records and the encoding before the timed loop, so the one-time setup does not land
  // in the first iteration.
  binary_form();
  for (auto _ : state) {
    auto loaded = load_binary();
    benchmark::DoNotOptimize(loaded.data());
  }
  // Items are iterations × kRecords, so 20 iterations report 2,000,000 records. Bytes use the
  // encoded size, which gives the input throughput.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * binary_form().size()));
}
BENCHMARK(BM_LoadRecordsBinary)->Unit(benchmark::kMillisecond);

void BM_LoadRecordsJsonFile(benchmark::State& state) {
  json_file_form();
  for (auto _ : state) {
    auto loaded = load_json();
    benchmark::DoNotOptimize(loaded.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json_file_form().size()));
}
BENCHMARK(BM_LoadRecordsJsonFile)->Unit(benchmark::kMillisecond);

// Decoding plus building the store (validation, content index).
void BM_LoadStoreFromBinary(benchmark::State& state) {
  binary_form();
  for (auto _ : state) {
    // The timed span covers both the decode and MemoryStore::from_records. A failed build aborts,
    // and no byte count is reported.
    auto store = qv::MemoryStore::from_records(load_binary());
    if (!store) std::abort();
    benchmark::DoNotOptimize(store->size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_LoadStoreFromBinary)->Unit(benchmark::kMillisecond);

void BM_WriteRecordsJsonFile(benchmark::State& state) {
  // Only the pretty writing is timed. Records are appended back to back, without the wrapper and
  // separators that json_file_form adds.
  records();
  for (auto _ : state) {
    std::string out;
    for (const auto& r : records()) qv::write_memory_record_pretty(out, r, 2);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_WriteRecordsJsonFile)->Unit(benchmark::kMillisecond);

}  // namespace
