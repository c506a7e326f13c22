#pragma once
// On-device acceleration settings: read from the environment, validated and
// reported. Retrieval never consults them and always runs on the processor;
// the only outside contact is one file-status query for a configured Core ML
// model path. Nothing is cached: every call reads the environment afresh.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/host/environment.h"

namespace qv {

// The operating-system and processor names of the build target joined by a
// hyphen, e.g. "linux-x86_64" or "linux-aarch64".
extern const std::string_view kBuildPlatform;

// The built-in, non-accelerated retrieval backend as the report names it.
inline constexpr std::string_view kDeterministicBackend = "cpu-hybrid-deterministic";

class AccelerationMode {
 public:
  enum Value { Auto, Off, CoreMl };

  constexpr AccelerationMode(Value value = Auto) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // Accepts the spellings of each mode after `normalized_token`; otherwise
  // fails with "unsupported acceleration mode: <text as given>; expected
  // auto, off, or coreml".
  static Result<AccelerationMode, std::string> parse(std::string_view text);

  // "auto", "off" or "core-ml".
  std::string_view text() const;

 private:
  Value value_;
};

class CoreMlComputeUnits {
 public:
  enum Value { All, CpuAndNeuralEngine, CpuAndGpu, CpuOnly };

  constexpr CoreMlComputeUnits(Value value = CpuAndNeuralEngine) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // Accepts the spellings of each value after `normalized_token`; otherwise
  // fails with "unsupported Core ML compute units: <text as given>; expected
  // all, cpu-and-neural-engine, cpu-and-gpu, or cpu-only".
  static Result<CoreMlComputeUnits, std::string> parse(std::string_view text);

  // "all", "cpu-and-neural-engine", "cpu-and-gpu" or "cpu-only".
  std::string_view text() const;
  // "CPU + GPU + Neural Engine", "CPU + Neural Engine", "CPU + GPU" or "CPU only".
  std::string_view label() const;

 private:
  Value value_;
};

// A default-constructed config holds the defaults.
struct AccelerationConfig {
  AccelerationMode mode = AccelerationMode::Auto;
  std::optional<std::string> coreml_model_path;
  std::string coreml_input_name = "input";
  std::string coreml_output_name = "output";
  CoreMlComputeUnits coreml_compute_units = CoreMlComputeUnits::CpuAndNeuralEngine;

  // Reads QUORVALENT_ACCELERATION, QUORVALENT_COREML_MODEL_PATH,
  // QUORVALENT_COREML_INPUT_NAME, QUORVALENT_COREML_OUTPUT_NAME and
  // QUORVALENT_COREML_COMPUTE_UNITS in that order through `non_empty_lookup`;
  // (core/environment.h); an absent variable keeps its default. Fails with the parse error of the
  // first invalid value (an invalid mode stops before anything else is read).
  static Result<AccelerationConfig, std::string> from_env(
      const Environment& env = Environment::process());
};

// The acceleration report; fields in declaration order.
struct AccelerationStatus {
  bool local_first = true;
  AccelerationMode mode;
  std::string requested_backend;
  std::string selected_backend;
  std::string platform;
  bool coreml_feature_compiled = false;
  bool apple_platform = false;
  bool apple_silicon = false;
  bool neural_engine_available = false;
  bool coreml_model_configured = false;
  bool coreml_model_exists = false;
  bool coreml_model_load_checked = false;
  bool coreml_model_load_ok = false;
  std::optional<std::string> coreml_model_load_error;
  std::optional<std::string> coreml_model_path;
  std::string coreml_input_name;
  std::string coreml_output_name;
  CoreMlComputeUnits coreml_compute_units;
  std::string coreml_compute_units_label;
  std::vector<std::string> available_devices;
  bool ready = false;
  std::string reason;
  std::string claim;

  // The report for `config` on this (non-Apple) build. A configured model
  // path is only checked with a status query that follows links; the file is
  // never opened. Never fails.
  static AccelerationStatus from_config(const AccelerationConfig& config);

  // The report as a JSON object of its 23 fields (keys in byte order, absent
  // texts as null).
  json::Value serialize() const;
};

// The comparison form of a setting: trimmed of Unicode white space, ASCII
// letters lowered, every '_' and ' ' turned into '-'.
std::string normalized_token(std::string_view text);

}  // namespace qv
