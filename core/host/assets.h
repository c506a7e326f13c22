#pragma once
// Local asset adapters: for each asset modality, the local programs that can
// turn an attached asset into text and the local native embedding provider,
// and whether the operator configured each one and it can be found on disk.
//
// Adapters are configured through environment variables only. Nothing here
// starts a process, opens or reads an adapter file, or calls a model: a
// configured adapter is checked only by a file-status query (following
// links) on the configured path or on the name inside a `PATH` directory.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/records/contracts.h"
#include "core/host/environment.h"

namespace qv {

// One local extraction step of a modality; a constant.
struct LocalAssetAdapterBoundary {
  std::string_view slot;
  std::string_view adapter_kind;
  std::string_view runtime_requirement;
  std::string_view input;
  std::string_view output;
  bool llm_required = false;
  bool llm_allowed = false;

  // The boundary document (keys in byte order, contract
  // "local_asset_adapter_boundary_v1").
  json::Value metadata_value() const;
};

// The state of one boundary's adapter.
struct LocalAssetAdapterRuntimeProbe {
  std::string slot;
  std::string adapter_kind;
  std::string runtime_requirement;
  std::optional<std::string> provider;
  std::optional<std::string> resolved_path;
  bool configured = false;
  bool available = false;
  std::string status;  // "built-in", "available", "missing" or "unconfigured"
  std::string reason;
  bool local_only = true;
  bool llm_required = false;
  bool llm_allowed = false;

  // The probe document (contract "local_asset_adapter_runtime_probe_v1"),
  // `provider` and `resolved_path` included (null when absent).
  json::Value metadata_value() const;
};

// The native embedding provider slot of a modality; a constant.
struct LocalAssetNativeEmbeddingSlot {
  MemoryAssetModality modality = MemoryAssetModality::Text;
  std::optional<std::string_view> provider_slot;
  std::optional<std::string_view> acceleration_hint;
};

// The state of a modality's native embedding provider.
struct LocalAssetNativeEmbeddingRuntimeProbe {
  std::string slot_id;  // the modality's text form followed by "_native"
  MemoryAssetModality modality = MemoryAssetModality::Text;
  std::string runtime_requirement;
  std::optional<std::string> provider;
  std::optional<std::string> resolved_path;
  std::optional<std::string> acceleration_hint;
  bool configured = false;
  bool available = false;
  std::string status;  // "available", "missing" or "unconfigured"
  std::string reason;
  bool local_only = true;
  bool llm_required = false;
  bool llm_allowed = false;

  // The probe document (contract
  // "local_asset_native_embedding_runtime_probe_v1").
  json::Value metadata_value() const;
};

// The adapters that the environment configures and the directories in which
// a bare program name is looked up. Built for one document and only read.
struct LocalAssetAdapterRuntimeRegistry {
  // The pieces of PATH split at every ':', empty pieces kept; empty when
  // PATH is unset or not valid UTF-8.
  std::vector<std::string> path_entries;
  // Each slot: the first of QUORVALENT_LOCAL_<X>_ADAPTER and
  // QUORVALENT_<X>_ADAPTER that is set, valid UTF-8 and not blank, trimmed.
  std::optional<std::string> ocr;
  std::optional<std::string> stt;
  std::optional<std::string> image_caption;
  std::optional<std::string> video_frame_ocr;
  std::optional<std::string> document_embedding;
  std::optional<std::string> audio_embedding;
  std::optional<std::string> image_embedding;
  std::optional<std::string> video_embedding;
  std::optional<std::string> sensor_embedding;
  std::optional<std::string> multimodal_embedding;
  std::optional<std::string> embedding;

  // Reads PATH and the 22 adapter variables. Never fails.
  static LocalAssetAdapterRuntimeRegistry from_env(const Environment& env = Environment::process());

  // The state of a boundary's adapter; resolves the configured value afresh.
  LocalAssetAdapterRuntimeProbe probe_boundary(const LocalAssetAdapterBoundary& boundary) const;

  // The state of a native embedding slot; nothing when the slot has no
  // provider slot (text, binary, tool).
  std::optional<LocalAssetNativeEmbeddingRuntimeProbe> probe_native_embedding_slot(
      const LocalAssetNativeEmbeddingSlot& slot) const;

  // Where a configured value is found. A value holding '/' or '\' is a path
  // (relative ones against the working directory) and PATH is not used;
  // otherwise it is a program name joined to each PATH entry in order. Found
  // means the status query succeeded, whatever the kind of entry or its
  // permissions; any failure means not found.
  std::optional<std::string> resolve_provider(std::string_view value) const;
};

// The boundaries of a modality in list order (audio 1, image 3, video 2,
// every other modality none).
std::span<const LocalAssetAdapterBoundary> local_asset_adapter_boundaries(
    MemoryAssetModality modality);

// The native embedding slot of a modality.
LocalAssetNativeEmbeddingSlot local_asset_native_embedding_slot(MemoryAssetModality modality);

// The boundary documents of a modality, in list order. Reads nothing.
std::vector<json::Value> local_asset_adapter_boundary_metadata_for_modality(
    MemoryAssetModality modality);

// One adapter probe document per boundary of the modality, in list order.
std::vector<json::Value> local_asset_adapter_runtime_metadata_for_modality(
    MemoryAssetModality modality, const LocalAssetAdapterRuntimeRegistry& registry);

// The native embedding probe document of the modality, or an empty list when
// it has none.
std::vector<json::Value> local_asset_native_embedding_runtime_metadata_for_modality(
    MemoryAssetModality modality, const LocalAssetAdapterRuntimeRegistry& registry);

}  // namespace qv
