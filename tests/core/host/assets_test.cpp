/*
 * Tests the local asset adapter registry: how it reads adapter slot variables and PATH from an
 * environment, how it resolves a configured provider to a file, and which boundary and
 * native-embedding probe documents it reports for each modality. Every registry is built by
 * registry_of from an explicit map of variables, so results never depend on the real process
 * environment. File-based tests run in a fresh temporary directory from AdapterFilesTest. Its
 * adapters are shell scripts that touch a marker file, so a marker still absent at the end shows
 * that probing inspected the files without executing them.
 */
#include "core/host/assets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

using Vars = std::map<std::string, std::string>;

// Builds a registry from only the given variables, so an absent key behaves as unset and the
// test's own PATH cannot leak in.
LocalAssetAdapterRuntimeRegistry registry_of(Vars vars) {
  return LocalAssetAdapterRuntimeRegistry::from_env(Environment::fixed(std::move(vars)));
}

// Finds the modality's boundary whose slot name matches, so tests can probe one boundary by name
// instead of by list position.
const LocalAssetAdapterBoundary& boundary(MemoryAssetModality modality, std::string_view slot) {
  for (const auto& b : local_asset_adapter_boundaries(modality)) {
    if (b.slot == slot) return b;
  }
  // ADD_FAILURE instead of FAIL because this function must still return a reference; the test is
  // marked failed and carries on with the first Image boundary as a placeholder.
  ADD_FAILURE() << "no boundary " << slot;
  return local_asset_adapter_boundaries(MemoryAssetModality::Image)[0];
}

class AdapterFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place and creates a unique directory; pattern.data()
    // supplies the writable buffer it needs, and ASSERT_NE stops the test when creation fails.
    std::string pattern = (fs::temp_directory_path() / "qv-assets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a cleanup failure from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // An executable adapter that leaves a marker file behind if it is ever run.
  fs::path make_adapter(const fs::path& path) {
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions are changed.
    std::ofstream(path) << "#!/bin/sh\ntouch '" << marker().string() << "'\n";
    // owner_all is 0700, so the script could really run and would leave the marker if anything
    // executed it.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path marker() const { return dir_ / "adapter-was-run"; }
  fs::path dir_;
};

// Cases: "/usr/bin:/bin" gives two entries; "" gives one empty entry; ":/a::/b:" gives five, with
// empty entries at both ends and between the doubled colons; an unset PATH or a value that is not
// valid UTF-8 gives no entries.
TEST(LocalAssetAdapterRegistry, SplitsPathAtEveryColonKeepingEmptyEntries) {
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::vector<std::string> entries;
  } cases[] = {
      {"two_dirs", "/usr/bin:/bin", {"/usr/bin", "/bin"}},
      {"empty_value_is_one_empty_entry", "", {""}},
      {"colons_at_ends_and_doubled", ":/a::/b:", {"", "/a", "", "/b", ""}},
      {"unset", std::nullopt, {}},
      {"not_utf8", "/a:\xff", {}},
  };
  for (const auto& c : cases) {
    Vars vars;
    // PATH is set only when the case has a value, so the unset case is truly absent rather than
    // empty.
    if (c.path) vars["PATH"] = *c.path;
    EXPECT_EQ(registry_of(vars).path_entries, c.entries) << c.name;
  }
}

// For the OCR slot the LOCAL_ variable is tried before the plain one. A value that is blank after
// trimming, or not valid UTF-8, is skipped in favour of the next variable. Values are trimmed,
// including a no-break space and a newline. The generic QUORVALENT_LOCAL_ADAPTER never feeds this
// slot.
TEST(LocalAssetAdapterRegistry, FirstUsableVariableOfASlotWins) {
  struct Case {
    const char* name;
    Vars vars;
    std::optional<std::string> ocr;
  } cases[] = {
      {"local_first",
       {{"QUORVALENT_LOCAL_OCR_ADAPTER", "tess"}, {"QUORVALENT_OCR_ADAPTER", "other"}},
       "tess"},
      {"blank_local_falls_through",
       {{"QUORVALENT_LOCAL_OCR_ADAPTER", "  \t"}, {"QUORVALENT_OCR_ADAPTER", "other"}},
       "other"},
      {"non_utf8_local_falls_through",
       {{"QUORVALENT_LOCAL_OCR_ADAPTER", "\xc3("}, {"QUORVALENT_OCR_ADAPTER", "other"}},
       "other"},
      {"trimmed", {{"QUORVALENT_OCR_ADAPTER", "\u00a0 tess \n"}}, "tess"},
      {"generic_variable_not_read", {{"QUORVALENT_LOCAL_ADAPTER", "tess"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_of(c.vars).ocr, c.ocr) << c.name;
}

TEST(LocalAssetAdapterRegistry, ReadsEachOfTheElevenSlots) {
  // Some slots are set through their LOCAL_ spelling and others through the plain one, which shows
  // that both spellings reach a slot.
  const auto registry = registry_of({
      {"QUORVALENT_LOCAL_OCR_ADAPTER", "1"},
      {"QUORVALENT_STT_ADAPTER", "2"},
      {"QUORVALENT_LOCAL_IMAGE_CAPTION_ADAPTER", "3"},
      {"QUORVALENT_VIDEO_FRAME_OCR_ADAPTER", "4"},
      {"QUORVALENT_LOCAL_DOCUMENT_EMBEDDING_ADAPTER", "5"},
      {"QUORVALENT_AUDIO_EMBEDDING_ADAPTER", "6"},
      {"QUORVALENT_LOCAL_IMAGE_EMBEDDING_ADAPTER", "7"},
      {"QUORVALENT_VIDEO_EMBEDDING_ADAPTER", "8"},
      {"QUORVALENT_LOCAL_SENSOR_EMBEDDING_ADAPTER", "9"},
      {"QUORVALENT_MULTIMODAL_EMBEDDING_ADAPTER", "10"},
      {"QUORVALENT_LOCAL_EMBEDDING_ADAPTER", "11"},
  });
  // This order matches the variables above, so slot i must hold the text of i + 1, and a swapped
  // mapping shows up at a specific index.
  const std::optional<std::string> slots[] = {
      registry.ocr,
      registry.stt,
      registry.image_caption,
      registry.video_frame_ocr,
      registry.document_embedding,
      registry.audio_embedding,
      registry.image_embedding,
      registry.video_embedding,
      registry.sensor_embedding,
      registry.multimodal_embedding,
      registry.embedding,
  };
  for (int i = 0; i < 11; ++i) EXPECT_EQ(slots[i], std::to_string(i + 1)) << i;
}

// The expected counts are zero boundaries for Text, Binary and Tool, one for Audio, two for Video
// and three for Image. There is one native embedding slot each for Document, Audio, Image, Video,
// Sensor and Multimodal. Runtime metadata always has one document per boundary.
TEST(LocalAssetAdapters, ListSizesPerModality) {
  struct Case {
    MemoryAssetModality modality;
    std::size_t boundaries;
    std::size_t natives;
  } cases[] = {
      {MemoryAssetModality::Text, 0, 0},       {MemoryAssetModality::Document, 0, 1},
      {MemoryAssetModality::Audio, 1, 1},      {MemoryAssetModality::Image, 3, 1},
      {MemoryAssetModality::Video, 2, 1},      {MemoryAssetModality::Binary, 0, 0},
      {MemoryAssetModality::Tool, 0, 0},       {MemoryAssetModality::Sensor, 0, 1},
      {MemoryAssetModality::Multimodal, 0, 1},
  };
  // An empty registry is enough here because the list sizes do not depend on configuration.
  const auto registry = registry_of({});
  for (const auto& c : cases) {
    const std::string name(as_str(c.modality));
    EXPECT_EQ(local_asset_adapter_boundary_metadata_for_modality(c.modality).size(), c.boundaries)
        << name;
    EXPECT_EQ(local_asset_adapter_runtime_metadata_for_modality(c.modality, registry).size(),
              c.boundaries)
        << name;
    EXPECT_EQ(
        local_asset_native_embedding_runtime_metadata_for_modality(c.modality, registry).size(),
        c.natives)
        << name;
  }
}

// The compact JSON has its keys sorted by byte value, not in field order. documents[1] is Video's
// frame OCR boundary.
TEST(LocalAssetAdapters, BoundaryDocumentHasItsKeysInByteOrder) {
  const auto documents =
      local_asset_adapter_boundary_metadata_for_modality(MemoryAssetModality::Video);
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(json::to_compact(documents[1]),
            R"({"adapter_kind":"local_frame_ocr","contract":"local_asset_adapter_boundary_v1",)"
            R"("input":"video_frames","llm_allowed":false,"llm_required":false,)"
            R"("local_only":true,"output":"verbatim_frame_text",)"
            R"("runtime_requirement":"local_video_frame_ocr_adapter",)"
            R"("slot":"video_frame_ocr_sidecar"})");
}

// With no slot variables set, only the SVG text extractor is usable. It reports itself as
// built-in, configured and available, with a null resolved_path. Every other boundary is
// unconfigured.
TEST(LocalAssetAdapters, NothingConfiguredLeavesOnlyTheBuiltInSvgReader) {
  // PATH has directories to search, but no adapter variable is present.
  const auto registry = registry_of({{"PATH", "/usr/bin:/bin"}});
  const auto image =
      local_asset_adapter_runtime_metadata_for_modality(MemoryAssetModality::Image, registry);
  // image[0] is the built-in SVG reader; the other two Image entries are the OCR and caption
  // sidecars.
  ASSERT_EQ(image.size(), 3u);
  EXPECT_EQ(json::to_compact(image[0]),
            R"({"adapter_kind":"embedded_text","available":true,)"
            R"("boundary_contract":"local_asset_adapter_boundary_v1","configured":true,)"
            R"("contract":"local_asset_adapter_runtime_probe_v1","llm_allowed":false,)"
            R"("llm_required":false,"local_only":true,"provider":"built_in_xml_parser",)"
            R"("reason":"built-in local XML parser is available","resolved_path":null,)"
            R"("runtime_requirement":"built_in_xml_parser","slot":"svg_text_extractor",)"
            R"("status":"built-in"})");

  // Each reason names the LOCAL_ spelling of its variable, even though the plain spelling would
  // also be read.
  struct Case {
    MemoryAssetModality modality;
    std::string_view slot;
    std::string reason;
  } cases[] = {
      {MemoryAssetModality::Image, "image_ocr_sidecar",
       "set QUORVALENT_LOCAL_OCR_ADAPTER to enable this local adapter slot"},
      {MemoryAssetModality::Image, "image_caption_sidecar",
       "set QUORVALENT_LOCAL_IMAGE_CAPTION_ADAPTER to enable this local adapter slot"},
      {MemoryAssetModality::Audio, "audio_transcription_sidecar",
       "set QUORVALENT_LOCAL_STT_ADAPTER to enable this local adapter slot"},
      {MemoryAssetModality::Video, "video_frame_ocr_sidecar",
       "set QUORVALENT_LOCAL_VIDEO_FRAME_OCR_ADAPTER to enable this local adapter slot"},
  };
  for (const auto& c : cases) {
    const auto probe = registry.probe_boundary(boundary(c.modality, c.slot));
    EXPECT_EQ(probe.status, "unconfigured") << c.slot;
    EXPECT_FALSE(probe.configured) << c.slot;
    EXPECT_FALSE(probe.available) << c.slot;
    EXPECT_FALSE(probe.provider.has_value()) << c.slot;
    EXPECT_EQ(probe.reason, c.reason) << c.slot;
  }
}

// A configured value is trimmed before use. The trimmed value becomes the provider, the status is
// "missing", configured stays true and resolved_path stays empty.
TEST_F(AdapterFilesTest, ConfiguredMissingPathReportsMissing) {
  const std::string missing = (dir_ / "no-such-ocr").string();
  const auto registry = registry_of({{"QUORVALENT_LOCAL_OCR_ADAPTER", "  " + missing + " "}});
  const auto probe =
      registry.probe_boundary(boundary(MemoryAssetModality::Image, "image_ocr_sidecar"));
  EXPECT_EQ(probe.status, "missing");
  EXPECT_TRUE(probe.configured);
  EXPECT_FALSE(probe.available);
  EXPECT_EQ(probe.provider, missing);
  EXPECT_FALSE(probe.resolved_path.has_value());
  EXPECT_EQ(probe.reason, "configured local adapter was not found: " + missing);
}

// An existing absolute path resolves to itself, both for the image OCR slot and for the video
// frame OCR slot that falls back to it.
TEST_F(AdapterFilesTest, ConfiguredExistingFileIsFoundAndNeverRun) {
  const fs::path adapter = make_adapter(dir_ / "ocr-adapter");
  // Video frame OCR falls back to the OCR slot when its own is empty.
  const auto registry = registry_of({{"QUORVALENT_OCR_ADAPTER", adapter.string()}});
  for (const auto& [modality, slot] :
       {std::pair{MemoryAssetModality::Image, "image_ocr_sidecar"},
        std::pair{MemoryAssetModality::Video, "video_frame_ocr_sidecar"}}) {
    const auto probe = registry.probe_boundary(boundary(modality, slot));
    EXPECT_EQ(probe.status, "available") << slot;
    EXPECT_TRUE(probe.configured) << slot;
    EXPECT_TRUE(probe.available) << slot;
    EXPECT_EQ(probe.provider, adapter.string()) << slot;
    EXPECT_EQ(probe.resolved_path, adapter.string()) << slot;
    EXPECT_EQ(probe.reason, "configured local adapter was found") << slot;
  }
  // Both metadata builders are called for enum values 0 through 8 only for their side effects; the
  // results are discarded because the marker check below is the point.
  for (int m = 0; m < 9; ++m) {
    const auto modality = static_cast<MemoryAssetModality>(m);
    (void)local_asset_adapter_runtime_metadata_for_modality(modality, registry);
    (void)local_asset_native_embedding_runtime_metadata_for_modality(modality, registry);
  }
  // A missing marker means no probe executed the adapter script.
  EXPECT_FALSE(fs::exists(marker()));
}

// "first" is searched before "second" but lacks the file. The trailing slash on the second entry
// does not show up in the resolved path. Both the audio and video transcription slots read
// QUORVALENT_STT_ADAPTER.
TEST_F(AdapterFilesTest, BareNameIsLookedUpInPathOrder) {
  fs::create_directories(dir_ / "first");
  fs::create_directories(dir_ / "second");
  const fs::path adapter = make_adapter(dir_ / "second" / "whisper-cli");
  const auto registry = registry_of({
      {"PATH", (dir_ / "first").string() + ":" + (dir_ / "second").string() + "/"},
      {"QUORVALENT_STT_ADAPTER", "whisper-cli"},
  });
  for (const auto& [modality, slot] :
       {std::pair{MemoryAssetModality::Audio, "audio_transcription_sidecar"},
        std::pair{MemoryAssetModality::Video, "video_transcription_sidecar"}}) {
    const auto probe = registry.probe_boundary(boundary(modality, slot));
    EXPECT_EQ(probe.status, "available") << slot;
    EXPECT_EQ(probe.resolved_path, adapter.string()) << slot;
  }
  EXPECT_FALSE(fs::exists(marker()));
}

// A bare name counts as found whenever a status query on PATH entry plus name succeeds after
// following links, so a directory or a non-executable file qualifies, but a dangling link or an
// absent name does not. The nonexistent first PATH entry is simply passed over.
TEST_F(AdapterFilesTest, ResolveCountsOnlyTheSuccessOfTheStatusQuery) {
  fs::create_directories(dir_ / "bin" / "a-directory");
  std::ofstream(dir_ / "bin" / "not-executable") << "data";
  fs::permissions(dir_ / "bin" / "not-executable", fs::perms::owner_read);
  // The link named "dangling" points at "gone", which is never created.
  fs::create_symlink(dir_ / "bin" / "gone", dir_ / "bin" / "dangling");
  fs::create_symlink(dir_ / "bin" / "not-executable", dir_ / "bin" / "link");
  const std::string bin = (dir_ / "bin").string();
  const auto registry = registry_of({{"PATH", "/nonexistent-dir:" + bin}});
  // A value containing a slash or a backslash is a path: it is checked as given and never searched
  // on PATH. "bin/link" is relative to the working directory, which is not dir_, so it is not
  // found. The six-byte value "link", NUL, "x" also finds nothing.
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> found;
  } cases[] = {
      {"directory", "a-directory", bin + "/a-directory"},
      {"not_executable", "not-executable", bin + "/not-executable"},
      {"link_followed", "link", bin + "/link"},
      {"dangling_link", "dangling", std::nullopt},
      {"absent", "absent", std::nullopt},
      {"absolute_path_not_on_path", bin + "/link", bin + "/link"},
      // A value with a slash is a path: never looked up on PATH.
      {"relative_path_not_searched", "bin/link", std::nullopt},
      {"backslash_makes_a_path", "a\\b", std::nullopt},
      {"embedded_nul", std::string("link\0x", 6), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(registry.resolve_provider(c.value), c.found) << c.name;
}

// Runs the test body inside `dir` and goes back afterwards.
class ScopedWorkingDirectory {
 public:
  // The previous directory is saved before changing, so the destructor can restore it;
  // fs::current_path throws if either change fails.
  explicit ScopedWorkingDirectory(const fs::path& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedWorkingDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// An empty PATH entry stands for the working directory, and the result is the bare name "tool",
// not an absolute path. "./tool" contains a slash, so it is checked in the working directory
// whatever PATH holds.
TEST_F(AdapterFilesTest, EmptyPathEntryAndRelativePathsUseTheWorkingDirectory) {
  make_adapter(dir_ / "tool");
  ScopedWorkingDirectory cwd(dir_);
  EXPECT_EQ(registry_of({{"PATH", ""}}).resolve_provider("tool"), "tool");
  EXPECT_EQ(registry_of({{"PATH", "/nonexistent-dir"}}).resolve_provider("./tool"), "./tool");
  // Without PATH a bare name is never found, not even here.
  EXPECT_EQ(registry_of({}).resolve_provider("tool"), std::nullopt);
  EXPECT_FALSE(fs::exists(marker()));
}

// Each modality's own variable is tried before QUORVALENT_EMBEDDING_ADAPTER. The Image slot is
// configured with a missing file and reports "missing" instead of falling back, so a configured
// own slot always takes precedence. The "coreml_ane" hint appears only for Audio, Image, Video and
// Multimodal.
TEST_F(AdapterFilesTest, NativeEmbeddingUsesItsOwnSlotThenTheGenericOne) {
  const fs::path generic = make_adapter(dir_ / "embed");
  const auto registry = registry_of({
      {"QUORVALENT_EMBEDDING_ADAPTER", generic.string()},
      {"QUORVALENT_LOCAL_IMAGE_EMBEDDING_ADAPTER", (dir_ / "no-image-embed").string()},
  });
  struct Case {
    MemoryAssetModality modality;
    std::string status;
    std::optional<std::string> provider;
    std::optional<std::string> hint;
  } cases[] = {
      {MemoryAssetModality::Document, "available", generic.string(), std::nullopt},
      {MemoryAssetModality::Audio, "available", generic.string(), "coreml_ane"},
      {MemoryAssetModality::Image, "missing", (dir_ / "no-image-embed").string(), "coreml_ane"},
      {MemoryAssetModality::Video, "available", generic.string(), "coreml_ane"},
      {MemoryAssetModality::Sensor, "available", generic.string(), std::nullopt},
      {MemoryAssetModality::Multimodal, "available", generic.string(), "coreml_ane"},
  };
  for (const auto& c : cases) {
    const std::string name(as_str(c.modality));
    auto probe =
        registry.probe_native_embedding_slot(local_asset_native_embedding_slot(c.modality));
    ASSERT_TRUE(probe.has_value()) << name;
    // The slot_id is the modality name plus "_native", for example "sensor_native".
    EXPECT_EQ(probe->slot_id, name + "_native");
    EXPECT_EQ(probe->status, c.status) << name;
    EXPECT_EQ(probe->provider, c.provider) << name;
    EXPECT_EQ(probe->acceleration_hint, c.hint) << name;
    EXPECT_EQ(probe->reason,
              c.status == "available"
                  ? "configured local native embedding adapter was found"
                  : "configured local native embedding adapter was not found: " + *c.provider)
        << name;
  }
  // Text, Binary and Tool have no native slot, so probing yields no result at all rather than an
  // unconfigured one.
  for (auto modality :
       {MemoryAssetModality::Text, MemoryAssetModality::Binary, MemoryAssetModality::Tool}) {
    EXPECT_FALSE(registry.probe_native_embedding_slot(local_asset_native_embedding_slot(modality))
                     .has_value());
  }
  EXPECT_FALSE(fs::exists(marker()));
}

// The unconfigured document names the modality's own LOCAL_ variable, sorts its keys by byte value
// and writes null for hint, provider and resolved_path.
TEST(LocalAssetAdapters, UnconfiguredNativeProbeNamesTheModalitysOwnVariable) {
  const auto documents = local_asset_native_embedding_runtime_metadata_for_modality(
      MemoryAssetModality::Sensor, registry_of({}));
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(json::to_compact(documents[0]),
            R"({"acceleration_hint":null,"available":false,"configured":false,)"
            R"("contract":"local_asset_native_embedding_runtime_probe_v1",)"
            R"("embedding_contract":"local_asset_embedding_provider_slot_v1",)"
            R"("llm_allowed":false,"llm_required":false,"local_only":true,)"
            R"("modality":"sensor","provider":null,)"
            R"("reason":"set QUORVALENT_LOCAL_SENSOR_EMBEDDING_ADAPTER to enable this local )"
            R"(native embedding slot","resolved_path":null,)"
            R"("runtime_requirement":"local_sensor_embedding_provider",)"
            R"("slot_id":"sensor_native","status":"unconfigured"})");
}

}  // namespace
}  // namespace qv
