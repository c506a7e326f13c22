/*
 * Describes, for each asset modality, its local adapter boundaries and its native embedding slot,
 * finds the adapter command the environment configures for each, and reports the results as JSON.
 * from_env builds a registry: it splits PATH into search entries and fills each optional slot from
 * a pair of variables. probe_boundary and probe_native_embedding_slot then read that registry
 * without changing it. They pick a slot through the fixed tables, with a fallback, and resolve the
 * provider either as a direct path or by searching the PATH entries with status queries. The
 * *_for_modality functions join the tables, probes and serialisers.
 */
#include "core/host/assets.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "base/unicode.h"

namespace qv {
namespace {

using Registry = LocalAssetAdapterRuntimeRegistry;
using SlotField = std::optional<std::string> Registry::*;

// Fixed contract names written into the metadata documents; the boundary contract also appears in
// runtime probes, under boundary_contract.
constexpr std::string_view kBoundaryContract = "local_asset_adapter_boundary_v1";
constexpr std::string_view kRuntimeProbeContract = "local_asset_adapter_runtime_probe_v1";
constexpr std::string_view kNativeProbeContract = "local_asset_native_embedding_runtime_probe_v1";
constexpr std::string_view kEmbeddingSlotContract = "local_asset_embedding_provider_slot_v1";
// A boundary with this runtime requirement needs no outside adapter, and probe_boundary reports it
// as built-in before any slot lookup.
constexpr std::string_view kBuiltInXmlParser = "built_in_xml_parser";

// One registry slot with its two variables. The second is read only when the first is absent or
// empty.
struct SlotVariables {
  SlotField field;
  const char* first;
  const char* second;
};

// The count must equal the number of entries. Example: if only QUORVALENT_OCR_ADAPTER is set to
// "ocr-tool", registry.ocr holds "ocr-tool". If QUORVALENT_LOCAL_OCR_ADAPTER is also non-empty,
// its value wins.
constexpr std::array<SlotVariables, 11> kSlots{{
    {&Registry::ocr, "QUORVALENT_LOCAL_OCR_ADAPTER", "QUORVALENT_OCR_ADAPTER"},
    {&Registry::stt, "QUORVALENT_LOCAL_STT_ADAPTER", "QUORVALENT_STT_ADAPTER"},
    {&Registry::image_caption, "QUORVALENT_LOCAL_IMAGE_CAPTION_ADAPTER",
     "QUORVALENT_IMAGE_CAPTION_ADAPTER"},
    {&Registry::video_frame_ocr, "QUORVALENT_LOCAL_VIDEO_FRAME_OCR_ADAPTER",
     "QUORVALENT_VIDEO_FRAME_OCR_ADAPTER"},
    {&Registry::document_embedding, "QUORVALENT_LOCAL_DOCUMENT_EMBEDDING_ADAPTER",
     "QUORVALENT_DOCUMENT_EMBEDDING_ADAPTER"},
    {&Registry::audio_embedding, "QUORVALENT_LOCAL_AUDIO_EMBEDDING_ADAPTER",
     "QUORVALENT_AUDIO_EMBEDDING_ADAPTER"},
    {&Registry::image_embedding, "QUORVALENT_LOCAL_IMAGE_EMBEDDING_ADAPTER",
     "QUORVALENT_IMAGE_EMBEDDING_ADAPTER"},
    {&Registry::video_embedding, "QUORVALENT_LOCAL_VIDEO_EMBEDDING_ADAPTER",
     "QUORVALENT_VIDEO_EMBEDDING_ADAPTER"},
    {&Registry::sensor_embedding, "QUORVALENT_LOCAL_SENSOR_EMBEDDING_ADAPTER",
     "QUORVALENT_SENSOR_EMBEDDING_ADAPTER"},
    {&Registry::multimodal_embedding, "QUORVALENT_LOCAL_MULTIMODAL_EMBEDDING_ADAPTER",
     "QUORVALENT_MULTIMODAL_EMBEDDING_ADAPTER"},
    {&Registry::embedding, "QUORVALENT_LOCAL_EMBEDDING_ADAPTER", "QUORVALENT_EMBEDDING_ADAPTER"},
}};

// What a boundary's runtime requirement reads: its own slot, a fallback slot,
// and the variable its "unconfigured" reason names.
struct Requirement {
  std::string_view runtime_requirement;
  SlotField slot;
  SlotField fallback;
  std::string_view variable;
};

// Keys are matched exactly against a boundary's runtime requirement. Only video frame OCR has a
// fallback: with its own slot empty it uses the OCR slot, while its unconfigured reason still
// names its own variable.
constexpr std::array<Requirement, 4> kRequirements{{
    {"local_stt_adapter", &Registry::stt, nullptr, "QUORVALENT_LOCAL_STT_ADAPTER"},
    {"local_vision_ocr_adapter", &Registry::ocr, nullptr, "QUORVALENT_LOCAL_OCR_ADAPTER"},
    {"local_image_caption_adapter", &Registry::image_caption, nullptr,
     "QUORVALENT_LOCAL_IMAGE_CAPTION_ADAPTER"},
    {"local_video_frame_ocr_adapter", &Registry::video_frame_ocr, &Registry::ocr,
     "QUORVALENT_LOCAL_VIDEO_FRAME_OCR_ADAPTER"},
}};

// A requirement outside the table has no slot of its own.
constexpr Requirement kGenericRequirement{"", nullptr, nullptr, "QUORVALENT_LOCAL_ADAPTER"};

// Each boundary's runtime requirement must equal a key of kRequirements or kBuiltInXmlParser. Any
// other text falls to the generic requirement and always reads as unconfigured. Audio and video
// transcription share the STT requirement, so one STT adapter serves both.
constexpr std::array<LocalAssetAdapterBoundary, 1> kAudioBoundaries{{
    {"audio_transcription_sidecar", "local_speech_to_text", "local_stt_adapter", "audio_bytes",
     "verbatim_transcript", false, false},
}};

constexpr std::array<LocalAssetAdapterBoundary, 3> kImageBoundaries{{
    {"svg_text_extractor", "embedded_text", "built_in_xml_parser", "svg_xml", "verbatim_text",
     false, false},
    {"image_ocr_sidecar", "local_ocr", "local_vision_ocr_adapter", "image_bytes", "verbatim_text",
     false, false},
    {"image_caption_sidecar", "local_captioner", "local_image_caption_adapter", "image_bytes",
     "short_caption_text", false, false},
}};

constexpr std::array<LocalAssetAdapterBoundary, 2> kVideoBoundaries{{
    {"video_transcription_sidecar", "local_speech_to_text", "local_stt_adapter",
     "video_audio_track", "verbatim_transcript", false, false},
    {"video_frame_ocr_sidecar", "local_frame_ocr", "local_video_frame_ocr_adapter", "video_frames",
     "verbatim_frame_text", false, false},
}};

// The native slot of each modality that has one: its own slot field and the
// variable its "unconfigured" reason names.
struct NativeSlot {
  MemoryAssetModality modality;
  std::string_view provider_slot;
  // Empty for the document and sensor slots. It is copied into the native slot and from there into
  // the probe.
  std::optional<std::string_view> acceleration_hint;
  SlotField field;
  std::string_view variable;
};

// A modality without an entry here gets a native slot with no provider slot, and
// probe_native_embedding_slot returns nullopt for it.
constexpr std::array<NativeSlot, 6> kNativeSlots{{
    {MemoryAssetModality::Document, "local_document_embedding_provider", std::nullopt,
     &Registry::document_embedding, "QUORVALENT_LOCAL_DOCUMENT_EMBEDDING_ADAPTER"},
    {MemoryAssetModality::Audio, "local_audio_embedding_provider", "coreml_ane",
     &Registry::audio_embedding, "QUORVALENT_LOCAL_AUDIO_EMBEDDING_ADAPTER"},
    {MemoryAssetModality::Image, "local_image_embedding_provider", "coreml_ane",
     &Registry::image_embedding, "QUORVALENT_LOCAL_IMAGE_EMBEDDING_ADAPTER"},
    {MemoryAssetModality::Video, "local_video_embedding_provider", "coreml_ane",
     &Registry::video_embedding, "QUORVALENT_LOCAL_VIDEO_EMBEDDING_ADAPTER"},
    {MemoryAssetModality::Sensor, "local_sensor_embedding_provider", std::nullopt,
     &Registry::sensor_embedding, "QUORVALENT_LOCAL_SENSOR_EMBEDDING_ADAPTER"},
    {MemoryAssetModality::Multimodal, "local_multimodal_embedding_provider", "coreml_ane",
     &Registry::multimodal_embedding, "QUORVALENT_LOCAL_MULTIMODAL_EMBEDDING_ADAPTER"},
}};

// Returns a pointer into the static table, which lasts for the program's life, or null when the
// modality has no entry.
const NativeSlot* find_native_slot(MemoryAssetModality modality) {
  for (const NativeSlot& slot : kNativeSlots) {
    if (slot.modality == modality) return &slot;
  }
  return nullptr;
}

// An unknown requirement yields kGenericRequirement, whose null slot and fallback leave the probe
// unconfigured.
const Requirement& find_requirement(std::string_view runtime_requirement) {
  for (const Requirement& requirement : kRequirements) {
    if (requirement.runtime_requirement == runtime_requirement) return requirement;
  }
  return kGenericRequirement;
}

// Fills a probe whose slot holds `provider`: "available" when it resolved to
// `resolved_path`, "missing" otherwise. `adapter` names it in the reason.
template <typename Probe>
void settle_configured_probe(Probe& probe, const std::string& provider,
                             std::optional<std::string> resolved_path, std::string_view adapter) {
  // Serves both probe types, which share these field names. configured is set even when nothing is
  // found, so a probe that is configured with status "missing" means a variable was set but
  // resolve_provider found no file.
  probe.configured = true;
  probe.provider = provider;
  probe.resolved_path = std::move(resolved_path);
  if (probe.resolved_path) {
    probe.available = true;
    probe.status = "available";
    probe.reason = "configured " + std::string(adapter) + " was found";
  } else {
    probe.status = "missing";
    probe.reason = "configured " + std::string(adapter) + " was not found: " + provider;
  }
}

// Only the success of the status query counts; nothing is opened.
bool status_readable(const std::string& path) {
  // c_str stops at the first NUL, so such a path would be queried as a shorter one; it counts as
  // unreadable instead. Any entry kind counts, a directory included.
  if (path.find('\0') != std::string::npos) return false;
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Copies a view into an owned JSON string, since the tables hold views over literals.
json::Value text(std::string_view value) { return json::Value(std::string(value)); }

}  // namespace

json::Value LocalAssetAdapterBoundary::metadata_value() const {
  json::Object object;
  object.emplace("adapter_kind", text(adapter_kind));
  object.emplace("contract", text(kBoundaryContract));
  object.emplace("input", text(input));
  object.emplace("llm_allowed", json::Value(llm_allowed));
  object.emplace("llm_required", json::Value(llm_required));
  // Derived, not stored: true only when an LLM is neither required nor allowed.
  object.emplace("local_only", json::Value(!llm_required && !llm_allowed));
  object.emplace("output", text(output));
  object.emplace("runtime_requirement", text(runtime_requirement));
  object.emplace("slot", text(slot));
  return json::Value(std::move(object));
}

json::Value LocalAssetAdapterRuntimeProbe::metadata_value() const {
  json::Object object;
  object.emplace("adapter_kind", text(adapter_kind));
  object.emplace("available", json::Value(available));
  object.emplace("boundary_contract", text(kBoundaryContract));
  object.emplace("configured", json::Value(configured));
  object.emplace("contract", text(kRuntimeProbeContract));
  object.emplace("llm_allowed", json::Value(llm_allowed));
  object.emplace("llm_required", json::Value(llm_required));
  // Unlike the boundary document, this local_only is the probe's stored field.
  object.emplace("local_only", json::Value(local_only));
  object.emplace("provider", json::optional_text(provider));
  object.emplace("reason", text(reason));
  object.emplace("resolved_path", json::optional_text(resolved_path));
  object.emplace("runtime_requirement", text(runtime_requirement));
  object.emplace("slot", text(slot));
  object.emplace("status", text(status));
  return json::Value(std::move(object));
}

json::Value LocalAssetNativeEmbeddingRuntimeProbe::metadata_value() const {
  json::Object object;
  object.emplace("acceleration_hint", json::optional_text(acceleration_hint));
  object.emplace("available", json::Value(available));
  object.emplace("configured", json::Value(configured));
  object.emplace("contract", text(kNativeProbeContract));
  object.emplace("embedding_contract", text(kEmbeddingSlotContract));
  object.emplace("llm_allowed", json::Value(llm_allowed));
  object.emplace("llm_required", json::Value(llm_required));
  object.emplace("local_only", json::Value(local_only));
  object.emplace("modality", text(as_str(modality)));
  object.emplace("provider", json::optional_text(provider));
  object.emplace("reason", text(reason));
  object.emplace("resolved_path", json::optional_text(resolved_path));
  object.emplace("runtime_requirement", text(runtime_requirement));
  object.emplace("slot_id", text(slot_id));
  object.emplace("status", text(status));
  return json::Value(std::move(object));
}

LocalAssetAdapterRuntimeRegistry LocalAssetAdapterRuntimeRegistry::from_env(
    const Environment& env) {
  Registry registry;
  std::optional<std::string> path = env.get("PATH");
  // A PATH that is not valid UTF-8 is ignored, which leaves no search entries; then only providers
  // given as a path can resolve.
  if (path && is_valid_utf8(*path)) {
    // Every ':' cuts, so an empty value or adjacent colons give empty entries.
    std::size_t start = 0;
    while (true) {
      std::size_t colon = path->find(':', start);
      if (colon == std::string::npos) {
        // Example: "/usr/bin::/bin" gives "/usr/bin", "" and "/bin". An empty entry makes
        // resolve_provider query the bare name relative to the working directory.
        registry.path_entries.push_back(path->substr(start));
        break;
      }
      registry.path_entries.push_back(path->substr(start, colon - start));
      start = colon + 1;
    }
  }
  for (const SlotVariables& slot : kSlots) {
    std::optional<std::string> value = non_empty_lookup(slot.first, env);
    // When neither variable holds a value, the assignment stores nullopt.
    if (!value) value = non_empty_lookup(slot.second, env);
    registry.*slot.field = std::move(value);
  }
  return registry;
}

LocalAssetAdapterRuntimeProbe LocalAssetAdapterRuntimeRegistry::probe_boundary(
    const LocalAssetAdapterBoundary& boundary) const {
  LocalAssetAdapterRuntimeProbe probe;
  probe.slot = std::string(boundary.slot);
  probe.adapter_kind = std::string(boundary.adapter_kind);
  probe.runtime_requirement = std::string(boundary.runtime_requirement);

  // Checked before the table lookup, so this boundary is available without any variable or file
  // query.
  if (boundary.runtime_requirement == kBuiltInXmlParser) {
    probe.configured = true;
    probe.available = true;
    probe.provider = std::string(kBuiltInXmlParser);
    probe.status = "built-in";
    probe.reason = "built-in local XML parser is available";
    return probe;
  }

  const Requirement& requirement = find_requirement(boundary.runtime_requirement);
  const std::optional<std::string>* value = nullptr;
  // The slot's own value wins whenever present; the fallback is read only otherwise. value points
  // into this registry.
  if (requirement.slot != nullptr && (this->*requirement.slot).has_value()) {
    value = &(this->*requirement.slot);
  } else if (requirement.fallback != nullptr && (this->*requirement.fallback).has_value()) {
    value = &(this->*requirement.fallback);
  }

  if (value == nullptr) {
    probe.status = "unconfigured";
    probe.reason =
        "set " + std::string(requirement.variable) + " to enable this local adapter slot";
    return probe;
  }
  // The provider is resolved on each call, so a file that appears later is found by the next
  // probe.
  settle_configured_probe(probe, **value, resolve_provider(**value), "local adapter");
  return probe;
}

std::optional<LocalAssetNativeEmbeddingRuntimeProbe>
LocalAssetAdapterRuntimeRegistry::probe_native_embedding_slot(
    const LocalAssetNativeEmbeddingSlot& slot) const {
  // A slot without a provider slot gives no probe at all, not an unconfigured one.
  if (!slot.provider_slot) return std::nullopt;
  const NativeSlot* native = find_native_slot(slot.modality);

  LocalAssetNativeEmbeddingRuntimeProbe probe;
  // slot_id is the modality's as_str text followed by "_native".
  probe.slot_id = std::string(as_str(slot.modality)) + "_native";
  probe.modality = slot.modality;
  probe.runtime_requirement = std::string(*slot.provider_slot);
  if (slot.acceleration_hint) probe.acceleration_hint = std::string(*slot.acceleration_hint);

  const std::optional<std::string>* value = nullptr;
  // The modality's own embedding slot takes precedence; otherwise the general embedding slot
  // serves. With no table entry, the reason names the general variable.
  if (native != nullptr && (this->*native->field).has_value()) {
    value = &(this->*native->field);
  } else if (embedding.has_value()) {
    value = &embedding;
  }

  if (value == nullptr) {
    const std::string_view variable = native != nullptr
                                          ? native->variable
                                          : std::string_view("QUORVALENT_LOCAL_EMBEDDING_ADAPTER");
    probe.status = "unconfigured";
    probe.reason = "set " + std::string(variable) + " to enable this local native embedding slot";
    return probe;
  }
  settle_configured_probe(probe, **value, resolve_provider(**value),
                          "local native embedding adapter");
  return probe;
}

std::optional<std::string> LocalAssetAdapterRuntimeRegistry::resolve_provider(
    std::string_view value) const {
  const std::string provider(value);
  // A value holding '/' or '\\' is taken as a path and checked only as given, never searched in
  // PATH.
  if (provider.find_first_of("/\\") != std::string::npos) {
    if (status_readable(provider)) return provider;
    return std::nullopt;
  }
  // Entries are tried in PATH order, and the first hit wins. Example: for entries "/usr/bin/" and
  // "/opt/x", provider "stt" tries "/usr/bin/stt" and then "/opt/x/stt".
  for (const std::string& entry : path_entries) {
    std::string joined = entry;
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += provider;
    if (status_readable(joined)) return joined;
  }
  return std::nullopt;
}

std::span<const LocalAssetAdapterBoundary> local_asset_adapter_boundaries(
    MemoryAssetModality modality) {
  // The spans view static arrays, so they stay valid; other modalities get an empty span.
  switch (modality) {
    case MemoryAssetModality::Audio: return kAudioBoundaries;
    case MemoryAssetModality::Image: return kImageBoundaries;
    case MemoryAssetModality::Video: return kVideoBoundaries;
    default: return {};
  }
}

// Starts with no provider slot or hint, and copies both only when the modality has a table entry.
LocalAssetNativeEmbeddingSlot local_asset_native_embedding_slot(MemoryAssetModality modality) {
  LocalAssetNativeEmbeddingSlot slot{modality, std::nullopt, std::nullopt};
  if (const NativeSlot* native = find_native_slot(modality)) {
    slot.provider_slot = native->provider_slot;
    slot.acceleration_hint = native->acceleration_hint;
  }
  return slot;
}

std::vector<json::Value> local_asset_adapter_boundary_metadata_for_modality(
    MemoryAssetModality modality) {
  std::vector<json::Value> documents;
  for (const LocalAssetAdapterBoundary& boundary : local_asset_adapter_boundaries(modality)) {
    documents.push_back(boundary.metadata_value());
  }
  return documents;
}

// Probes each boundary afresh, so every call repeats the status queries.
std::vector<json::Value> local_asset_adapter_runtime_metadata_for_modality(
    MemoryAssetModality modality, const LocalAssetAdapterRuntimeRegistry& registry) {
  std::vector<json::Value> documents;
  for (const LocalAssetAdapterBoundary& boundary : local_asset_adapter_boundaries(modality)) {
    documents.push_back(registry.probe_boundary(boundary).metadata_value());
  }
  return documents;
}

// Yields zero or one document: none when the modality has no native provider slot.
std::vector<json::Value> local_asset_native_embedding_runtime_metadata_for_modality(
    MemoryAssetModality modality, const LocalAssetAdapterRuntimeRegistry& registry) {
  std::vector<json::Value> documents;
  if (auto probe =
          registry.probe_native_embedding_slot(local_asset_native_embedding_slot(modality))) {
    documents.push_back(probe->metadata_value());
  }
  return documents;
}

}  // namespace qv
