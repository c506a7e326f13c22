/*
 * Turns environment settings for on-device acceleration into a checked config, then into a report
 * that can be written as JSON. Free text is put through normalized_token and matched against fixed
 * spelling tables to pick a mode or a compute-unit value. from_env fills an AccelerationConfig,
 * from_config derives an AccelerationStatus from it, and serialize writes that status out. The
 * build target's names are fixed at compile time from predefined macros, and the report always
 * selects the deterministic backend, whatever mode is requested.
 */
#include "core/host/acceleration.h"

#include <sys/stat.h>

#include <array>

#include "base/unicode.h"

namespace qv {
namespace {

#if defined(__linux__)
#define QV_TARGET_OS "linux"
#elif defined(__APPLE__)
#define QV_TARGET_OS "macos"
#elif defined(_WIN32)
#define QV_TARGET_OS "windows"
#elif defined(__FreeBSD__)
#define QV_TARGET_OS "freebsd"
#else
// An unmatched target reads "unknown", so kBuildPlatform always has two hyphen-joined parts, at
// worst "unknown-unknown".
#define QV_TARGET_OS "unknown"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define QV_TARGET_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define QV_TARGET_ARCH "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define QV_TARGET_ARCH "x86"
#elif defined(__arm__)
#define QV_TARGET_ARCH "arm"
#elif defined(__riscv) && __riscv_xlen == 64
// Only 64-bit RISC-V is named; a 32-bit RISC-V target falls through to "unknown", as does
// big-endian 64-bit PowerPC below.
#define QV_TARGET_ARCH "riscv64"
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define QV_TARGET_ARCH "powerpc64le"
#elif defined(__s390x__)
#define QV_TARGET_ARCH "s390x"
#else
#define QV_TARGET_ARCH "unknown"
#endif

constexpr std::string_view kCoreMlBackend = "coreml-ane";
constexpr std::string_view kNeedsApplePlatform = "Core ML acceleration requires an Apple platform";
constexpr std::string_view kDisabledByVariable =
    "acceleration disabled by QUORVALENT_ACCELERATION=off";
constexpr std::string_view kClaim =
    "local-first retrieval can use an optional on-device Core ML/ANE model on Apple Silicon "
    "Macs; no remote LLM is required";

// Pairs one accepted spelling with the enum value it selects. Tokens are stored already
// normalised, so they compare directly with the output of normalized_token.
template <typename T>
struct Spelling {
  std::string_view token;
  T value;
};

// The count in the type must equal the number of entries. A larger count would add
// value-initialised entries with an empty token, and that token would match any input that
// normalises to nothing. Example: " Core_ML " normalises to "core-ml" and selects CoreMl.
constexpr std::array<Spelling<AccelerationMode::Value>, 11> kModeSpellings{{
    {"auto", AccelerationMode::Auto},
    {"automatic", AccelerationMode::Auto},
    {"off", AccelerationMode::Off},
    {"none", AccelerationMode::Off},
    {"false", AccelerationMode::Off},
    {"disabled", AccelerationMode::Off},
    {"coreml", AccelerationMode::CoreMl},
    {"core-ml", AccelerationMode::CoreMl},
    {"ane", AccelerationMode::CoreMl},
    {"neuralengine", AccelerationMode::CoreMl},
    {"neural-engine", AccelerationMode::CoreMl},
}};

// "CPU and GPU" normalises to "cpu-and-gpu" and selects CpuAndGpu. Tokens must stay unique because
// find_spelling takes the first match.
constexpr std::array<Spelling<CoreMlComputeUnits::Value>, 17> kComputeUnitSpellings{{
    {"all", CoreMlComputeUnits::All},
    {"cpu-gpu-ane", CoreMlComputeUnits::All},
    {"cpu-gpu-neuralengine", CoreMlComputeUnits::All},
    {"cpuane", CoreMlComputeUnits::CpuAndNeuralEngine},
    {"cpu-ane", CoreMlComputeUnits::CpuAndNeuralEngine},
    {"cpu-and-ane", CoreMlComputeUnits::CpuAndNeuralEngine},
    {"cpu-neuralengine", CoreMlComputeUnits::CpuAndNeuralEngine},
    {"cpu-neural-engine", CoreMlComputeUnits::CpuAndNeuralEngine},
    {"cpuandneuralengine", CoreMlComputeUnits::CpuAndNeuralEngine},
    {"cpu-and-neural-engine", CoreMlComputeUnits::CpuAndNeuralEngine},
    {"cpugpu", CoreMlComputeUnits::CpuAndGpu},
    {"cpu-gpu", CoreMlComputeUnits::CpuAndGpu},
    {"cpuandgpu", CoreMlComputeUnits::CpuAndGpu},
    {"cpu-and-gpu", CoreMlComputeUnits::CpuAndGpu},
    {"cpu", CoreMlComputeUnits::CpuOnly},
    {"cpuonly", CoreMlComputeUnits::CpuOnly},
    {"cpu-only", CoreMlComputeUnits::CpuOnly},
}};

// Normalises the input once, then scans the table in order. It returns the value of the first
// equal token, or nullopt, which the parse functions turn into an error.
template <typename T, std::size_t N>
std::optional<T> find_spelling(const std::array<Spelling<T>, N>& table, std::string_view text) {
  const std::string token = normalized_token(text);
  for (const auto& spelling : table) {
    if (spelling.token == token) return spelling.value;
  }
  return std::nullopt;
}

}  // namespace

// Adjacent literals join at compile time, e.g. "linux" "-" "x86_64"; the view refers to a static
// literal, so it never dangles.
const std::string_view kBuildPlatform = QV_TARGET_OS "-" QV_TARGET_ARCH;

Result<AccelerationMode, std::string> AccelerationMode::parse(std::string_view text) {
  if (auto value = find_spelling(kModeSpellings, text)) return AccelerationMode(*value);
  // The message quotes the input as given, not its normalised form.
  return err("unsupported acceleration mode: " + std::string(text) +
             "; expected auto, off, or coreml");
}

std::string_view AccelerationMode::text() const {
  switch (value_) {
    case Auto: return "auto";
    case Off: return "off";
    case CoreMl: return "core-ml";
  }
  // Reached only if value_ holds a number outside the enum; it falls back to the text of the
  // default value, as the two switches below also do.
  return "auto";
}

Result<CoreMlComputeUnits, std::string> CoreMlComputeUnits::parse(std::string_view text) {
  if (auto value = find_spelling(kComputeUnitSpellings, text)) return CoreMlComputeUnits(*value);
  return err("unsupported Core ML compute units: " + std::string(text) +
             "; expected all, cpu-and-neural-engine, cpu-and-gpu, or cpu-only");
}

std::string_view CoreMlComputeUnits::text() const {
  switch (value_) {
    case All: return "all";
    case CpuAndNeuralEngine: return "cpu-and-neural-engine";
    case CpuAndGpu: return "cpu-and-gpu";
    case CpuOnly: return "cpu-only";
  }
  return "cpu-and-neural-engine";
}

std::string_view CoreMlComputeUnits::label() const {
  switch (value_) {
    case All: return "CPU + GPU + Neural Engine";
    case CpuAndNeuralEngine: return "CPU + Neural Engine";
    case CpuAndGpu: return "CPU + GPU";
    case CpuOnly: return "CPU only";
  }
  return "CPU + Neural Engine";
}

// Starts from the defaults and overwrites only the fields whose variable is set and non-empty. The
// model path is stored as given; from_config does the existence query.
Result<AccelerationConfig, std::string> AccelerationConfig::from_env(const Environment& env) {
  AccelerationConfig config;
  if (auto value = non_empty_lookup("QUORVALENT_ACCELERATION", env)) {
    auto mode = AccelerationMode::parse(*value);
    // Passes the parse message on unchanged and discards the partly filled config.
    if (!mode) return err(std::move(mode).error());
    config.mode = *mode;
  }
  if (auto value = non_empty_lookup("QUORVALENT_COREML_MODEL_PATH", env)) {
    config.coreml_model_path = std::move(*value);
  }
  if (auto value = non_empty_lookup("QUORVALENT_COREML_INPUT_NAME", env)) {
    config.coreml_input_name = std::move(*value);
  }
  if (auto value = non_empty_lookup("QUORVALENT_COREML_OUTPUT_NAME", env)) {
    config.coreml_output_name = std::move(*value);
  }
  if (auto value = non_empty_lookup("QUORVALENT_COREML_COMPUTE_UNITS", env)) {
    auto units = CoreMlComputeUnits::parse(*value);
    if (!units) return err(std::move(units).error());
    config.coreml_compute_units = *units;
  }
  return config;
}

AccelerationStatus AccelerationStatus::from_config(const AccelerationConfig& config) {
  AccelerationStatus status;
  status.mode = config.mode;
  // Only an explicit CoreMl mode requests the Core ML backend; Auto requests the deterministic
  // one. Fields not assigned here, such as ready and apple_platform, keep their declared false
  // defaults.
  status.requested_backend =
      std::string(config.mode == AccelerationMode::CoreMl ? kCoreMlBackend : kDeterministicBackend);
  status.selected_backend = std::string(kDeterministicBackend);
  status.platform = std::string(kBuildPlatform);
  status.coreml_model_configured = config.coreml_model_path.has_value();
  if (config.coreml_model_path) {
    // Existence only: any kind of entry counts, and a failed query (missing,
    // unreachable, an embedded NUL) just means "does not exist".
    const std::string& path = *config.coreml_model_path;
    struct stat info;
    // The NUL test is needed because c_str ends at the first NUL, so stat would otherwise query a
    // shorter path than the configured one. Without a path, coreml_model_exists stays false.
    status.coreml_model_exists =
        path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
  }
  status.coreml_model_path = config.coreml_model_path;
  status.coreml_input_name = config.coreml_input_name;
  status.coreml_output_name = config.coreml_output_name;
  status.coreml_compute_units = config.coreml_compute_units;
  status.coreml_compute_units_label = std::string(config.coreml_compute_units.label());
  status.available_devices = {"CPU"};
  // Off gets the variable as its reason; Auto and CoreMl both get the Apple-platform reason.
  status.reason =
      std::string(config.mode == AccelerationMode::Off ? kDisabledByVariable : kNeedsApplePlatform);
  status.claim = std::string(kClaim);
  return status;
}

// Copies the device names into a JSON array first. Mode and compute units go out through text(),
// so CoreMl appears as "core-ml", and the optional texts go through json::optional_text.
json::Value AccelerationStatus::serialize() const {
  json::Array devices;
  for (const std::string& device : available_devices) devices.push_back(json::Value(device));
  json::Object object;
  object.emplace("local_first", json::Value(local_first));
  object.emplace("mode", json::Value(std::string(mode.text())));
  object.emplace("requested_backend", json::Value(requested_backend));
  object.emplace("selected_backend", json::Value(selected_backend));
  object.emplace("platform", json::Value(platform));
  object.emplace("coreml_feature_compiled", json::Value(coreml_feature_compiled));
  object.emplace("apple_platform", json::Value(apple_platform));
  object.emplace("apple_silicon", json::Value(apple_silicon));
  object.emplace("neural_engine_available", json::Value(neural_engine_available));
  object.emplace("coreml_model_configured", json::Value(coreml_model_configured));
  object.emplace("coreml_model_exists", json::Value(coreml_model_exists));
  object.emplace("coreml_model_load_checked", json::Value(coreml_model_load_checked));
  object.emplace("coreml_model_load_ok", json::Value(coreml_model_load_ok));
  object.emplace("coreml_model_load_error", json::optional_text(coreml_model_load_error));
  object.emplace("coreml_model_path", json::optional_text(coreml_model_path));
  object.emplace("coreml_input_name", json::Value(coreml_input_name));
  object.emplace("coreml_output_name", json::Value(coreml_output_name));
  object.emplace("coreml_compute_units", json::Value(std::string(coreml_compute_units.text())));
  object.emplace("coreml_compute_units_label", json::Value(coreml_compute_units_label));
  object.emplace("available_devices", json::Value(std::move(devices)));
  object.emplace("ready", json::Value(ready));
  object.emplace("reason", json::Value(reason));
  object.emplace("claim", json::Value(claim));
  return json::Value(std::move(object));
}

// Lowers only the bytes A-Z, so UTF-8 sequences, whose bytes all lie above 0x7F, pass through
// unchanged. Example: "  Neural_Engine " becomes "neural-engine". Other punctuation is kept, so
// "cpu.gpu" matches no spelling.
std::string normalized_token(std::string_view text) {
  std::string token(trim_white_space(text));
  for (char& c : token) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '_' || c == ' ') {
      c = '-';
    }
  }
  return token;
}

}  // namespace qv
