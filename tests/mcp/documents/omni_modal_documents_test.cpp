// The omni-modal discovery documents and the live extraction readiness
// document over a fixed environment, and the probe scrubber.

#include "mcp/documents/omni_modal_documents.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/host/environment.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

// Readiness is built from a registry read only from the given variables; an empty map gives the
// unconfigured document.
json::Value readiness(std::map<std::string, std::string> vars) {
  return omni_modal_extraction_readiness_for(LocalAssetAdapterRuntimeRegistry::from_env(Environment::fixed(vars)));
}

// The array under `key` in row `row` of "modalities"; rows are indexed in table order, so row 1 is
// image.
const json::Array& list(const json::Value& document, size_t row, const char* key) {
  return *(*document.find("modalities")->as_array())[row].find(key)->as_array();
}

// The extraction discovery embeds the surfaces document whole, and the contract discovery embeds
// the extraction discovery whole.
TEST(OmniModalDocuments, DiscoveriesCarryTheirPartsWholeAndHaveTheirKeyCounts) {
  json::Value surfaces = omni_modal_extraction_readiness_discovery_surfaces_payload();
  json::Value extraction = omni_modal_extraction_readiness_discovery_payload();
  json::Value discovery = omni_modal_contract_discovery_payload();
  EXPECT_EQ(surfaces.as_object()->size(), 23u);
  EXPECT_EQ(extraction.as_object()->size(), 17u);
  EXPECT_EQ(discovery.as_object()->size(), 29u);
  EXPECT_EQ(*extraction.find("discovery_surfaces"), surfaces);
  EXPECT_EQ(*discovery.find("extraction_readiness"), extraction);
  // The contract discovery's own surfaces object has 21 keys, which is not the 23-key surfaces
  // document above.
  EXPECT_EQ(discovery.find("discovery_surfaces")->as_object()->size(), 21u);
  // The dotted path that the discovery names resolves inside it.
  EXPECT_EQ(discovery.find("extraction_readiness")->find("readiness_probe_decision")->as_object()->size(), 15u);
  // The live readiness document carries the same surfaces as the constant discovery.
  EXPECT_EQ(*readiness({}).find("discovery_surfaces"), surfaces);
}

// Every row has 14 keys and one runtime probe per adapter boundary; a native embedding probe is
// either absent (text) or single, and the image row has 3 boundaries and 3 probes.
TEST(OmniModalDocuments, RowsFollowTheModalityTables) {
  json::Value document = readiness({});
  const json::Array& rows = *document.find("modalities")->as_array();
  ASSERT_EQ(rows.size(), 6u);
  struct Row {
    const char* modality;
    size_t extractors, sidecars, boundaries, natives;
    const char* acceleration;  // nullptr: null
  };
  const std::vector<Row> table = {
      {"text", 1, 0, 0, 0, nullptr},        {"image", 3, 4, 3, 1, "coreml_ane"},
      {"audio", 1, 3, 1, 1, "coreml_ane"},  {"video", 2, 4, 2, 1, "coreml_ane"},
      {"document", 5, 3, 0, 1, nullptr},    {"multimodal", 1, 4, 0, 1, "coreml_ane"},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    const Row& want = table[i];
    SCOPED_TRACE(want.modality);
    EXPECT_EQ(rows[i].as_object()->size(), 14u);
    EXPECT_EQ(*rows[i].find("modality"), json::Value(want.modality));
    EXPECT_EQ(list(document, i, "extractor_slots").size(), want.extractors);
    EXPECT_EQ(list(document, i, "text_sidecar_candidates").size(), want.sidecars);
    EXPECT_EQ(list(document, i, "adapter_boundaries").size(), want.boundaries);
    EXPECT_EQ(list(document, i, "adapter_runtime_probes").size(), want.boundaries);
    ASSERT_EQ(list(document, i, "native_embedding_runtime_probes").size(), want.natives);
    for (const json::Value& probe : list(document, i, "adapter_runtime_probes")) {
      EXPECT_EQ(probe.as_object()->size(), 14u);
    }
    // Only rows with a native probe carry an acceleration hint; for the document row it is null.
    if (want.natives == 1) {
      const json::Value& native = list(document, i, "native_embedding_runtime_probes")[0];
      EXPECT_EQ(native.as_object()->size(), 15u);
      EXPECT_EQ(*native.find("acceleration_hint"),
                want.acceleration ? json::Value(want.acceleration) : json::Value());
    }
  }
  // The image row's first sidecar candidate pairs the OCR extractor with the ".ocr.txt" suffix.
  EXPECT_EQ(json::to_compact(list(document, 1, "text_sidecar_candidates")[0]),
            R"({"extractor":"image_ocr_sidecar","suffix":".ocr.txt"})");
}

// A local variable holding only spaces and a tab is treated as unset, so the second OCR variable
// is used; its missing path is reported in a fixed reason and never appears in the output.
TEST(OmniModalDocuments, ABlankLocalVariableFallsBackToTheOtherOne) {
  json::Value document =
      readiness({{"QUORVALENT_LOCAL_OCR_ADAPTER", "  \t"}, {"QUORVALENT_OCR_ADAPTER", "/nonexistent/ocr"}});
  // The second adapter probe of the image row is the OCR one.
  const json::Value& ocr = list(document, 1, "adapter_runtime_probes")[1];
  EXPECT_EQ(*ocr.find("state"), json::Value("missing"));
  EXPECT_EQ(*ocr.find("reason"), json::Value("configured local adapter was not found"));
  EXPECT_EQ(json::to_compact(document).find("/nonexistent/ocr"), std::string::npos);
}

// One embedding variable configures the native probe of all five non-text rows; the text row has
// none.
TEST(OmniModalDocuments, TheGenericEmbeddingSlotServesEveryNativeProbe) {
  json::Value document = readiness({{"QUORVALENT_LOCAL_EMBEDDING_ADAPTER", "/nonexistent/embedder"}});
  EXPECT_TRUE(list(document, 0, "native_embedding_runtime_probes").empty());
  for (size_t row = 1; row < 6; ++row) {
    SCOPED_TRACE(row);
    const json::Value& native = list(document, row, "native_embedding_runtime_probes")[0];
    EXPECT_EQ(*native.find("state"), json::Value("missing"));
    EXPECT_EQ(*native.find("reason"), json::Value("configured local native embedding adapter was not found"));
    EXPECT_EQ(*native.find("resolved_path_returned"), json::Value(false));
  }
}

// Provider and resolved_path are removed and replaced by false "_returned" flags; the reason is
// replaced only when the probe is configured and unavailable, with a "contract" key choosing the
// native wording.
TEST(ScrubLocalAdapterProbe, TakesOutProviderValuesAndTheReasonThatNamesThem) {
  struct Case {
    const char* what;
    const char* probe;
    const char* scrubbed;
  };
  // The first case shows that a value which is not an object comes back unchanged; the last shows
  // that a non-boolean "configured" keeps the original reason.
  const std::vector<Case> cases = {
      {"not an object", R"([1,"x"])", R"([1,"x"])"},
      {"missing adapter", R"({"available":false,"configured":true,"provider":"p","reason":"not found: p","resolved_path":null})",
       R"({"available":false,"configured":true,"provider_value_returned":false,)"
       R"("reason":"configured local adapter was not found","resolved_path_returned":false})"},
      {"missing native adapter",
       R"({"available":false,"configured":true,"contract":"local_asset_native_embedding_runtime_probe_v1","reason":"p"})",
       R"({"available":false,"configured":true,"contract":"local_asset_native_embedding_runtime_probe_v1",)"
       R"("provider_value_returned":false,"reason":"configured local native embedding adapter was not found",)"
       R"("resolved_path_returned":false})"},
      {"found adapter keeps its reason",
       R"({"available":true,"configured":true,"provider":"p","reason":"found","resolved_path":"/x/p"})",
       R"({"available":true,"configured":true,"provider_value_returned":false,"reason":"found",)"
       R"("resolved_path_returned":false})"},
      {"a configured flag that is not a boolean counts as false",
       R"({"available":false,"configured":"yes","reason":"kept","provider_value_returned":true})",
       R"({"available":false,"configured":"yes","provider_value_returned":false,"reason":"kept",)"
       R"("resolved_path_returned":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each probe text is parsed and then dereferenced, so every case must be valid JSON.
    EXPECT_EQ(json::to_compact(scrub_local_adapter_probe(*json::parse(c.probe))), c.scrubbed);
  }
}

}  // namespace
}  // namespace qv
