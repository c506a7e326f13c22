/*
 * Tests the host acceleration settings. AccelerationMode and CoreMlComputeUnits parse loose
 * spellings via normalized_token. AccelerationConfig::from_env reads them, the model path and the
 * tensor names from an Environment, either a fixed map or the live process.
 * AccelerationStatus::from_config turns a config into the reported backends, readiness, reason and
 * model-path checks. The status tests expect the non-Apple outcome, where Core ML is requested at
 * most but never selected.
 */
#include "core/host/acceleration.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace qv {
namespace {

namespace fs = std::filesystem;

// ok decides whether expected is compared with the parsed mode's text or with the error string.
struct ModeCase {
  const char* name;
  std::string input;
  std::string expected;  // mode text, or the whole error text
  bool ok;
};

// Input is trimmed, A-Z are lowered and '_' and ' ' become '-' before matching. So "none" and
// "disabled" give off, and "ane", "neuralengine" and the spaced form give core-ml. The error
// quotes the raw input, white space included.
TEST(AccelerationMode, ParsesEverySpellingAndRefusesTheRest) {
  const ModeCase cases[] = {
      {"padded_underscore", " Core_ML ", "core-ml", true},
      {"upper_off", "OFF", "off", true},
      {"automatic", "Automatic", "auto", true},
      {"none_is_off", "none", "off", true},
      {"disabled", "DISABLED", "off", true},
      {"spaced_neural_engine", "Neural Engine", "core-ml", true},
      {"joined_neural_engine", "neuralengine", "core-ml", true},
      {"ane", "ane", "core-ml", true},
      {"unicode_white_space_trimmed", "\u00a0coreml\u3000", "core-ml", true},
      {"turbo", "turbo", "unsupported acceleration mode: turbo; expected auto, off, or coreml",
       false},
      // The message repeats the text as given, not its normalised form.
      {"error_keeps_given_text", " Turbo_X ",
       "unsupported acceleration mode:  Turbo_X ; expected auto, off, or coreml", false},
      // Only '_' and ' ' become hyphens: a tab inside stays a tab.
      {"inner_tab_not_a_hyphen", "core\tml",
       "unsupported acceleration mode: core\tml; expected auto, off, or coreml", false},
      // Only A-Z are lowered.
      {"non_ascii_not_lowered", "\u00c1uto",
       "unsupported acceleration mode: \u00c1uto; expected auto, off, or coreml", false},
      {"empty", "", "unsupported acceleration mode: ; expected auto, off, or coreml", false},
  };
  for (const ModeCase& c : cases) {
    auto mode = AccelerationMode::parse(c.input);
    ASSERT_EQ(mode.ok(), c.ok) << c.name;
    // The mode is dereferenced only on success; on failure the error string is compared instead.
    EXPECT_EQ(c.ok ? std::string(mode->text()) : mode.error(), c.expected) << c.name;
  }
}

struct UnitsCase {
  const char* name;
  std::string input;
  std::string expected_text;  // value text, or the whole error text
  // An empty label marks a case that must fail, and the loop derives the expected ok from it.
  std::string expected_label;
};

TEST(CoreMlComputeUnits, ParsesEverySpellingWithItsLabel) {
  // Each accepted spelling maps to one of four values, each with a fixed text and a display label;
  // "gpu" alone is refused.
  const UnitsCase cases[] = {
      {"spaced_cpu_and_gpu", "CPU and GPU", "cpu-and-gpu", "CPU + GPU"},
      {"all", "ALL", "all", "CPU + GPU + Neural Engine"},
      {"cpu_gpu_ane", "cpu_gpu_ane", "all", "CPU + GPU + Neural Engine"},
      {"cpu_ane", "CPU ANE", "cpu-and-neural-engine", "CPU + Neural Engine"},
      {"cpu_and_neural_engine", "cpu and neural engine", "cpu-and-neural-engine",
       "CPU + Neural Engine"},
      {"cpu", " cpu ", "cpu-only", "CPU only"},
      {"cpuonly", "CpuOnly", "cpu-only", "CPU only"},
      {"gpu", "gpu",
       "unsupported Core ML compute units: gpu; expected all, cpu-and-neural-engine, "
       "cpu-and-gpu, or cpu-only",
       ""},
  };
  for (const UnitsCase& c : cases) {
    auto units = CoreMlComputeUnits::parse(c.input);
    ASSERT_EQ(units.ok(), !c.expected_label.empty()) << c.name;
    if (units.ok()) {
      EXPECT_EQ(units->text(), c.expected_text) << c.name;
      EXPECT_EQ(units->label(), c.expected_label) << c.name;
    } else {
      EXPECT_EQ(units.error(), c.expected_text) << c.name;
    }
  }
}

TEST(NormalizedToken, TrimsLowersAsciiAndHyphenates) {
  // Only ' ' and '_' become hyphens and only ASCII letters are lowered. Non-ASCII white space is
  // trimmed from the ends, while a non-ASCII letter passes through unchanged.
  EXPECT_EQ(normalized_token(" Neural_Engine "), "neural-engine");
  EXPECT_EQ(normalized_token("neural engine"), "neural-engine");
  EXPECT_EQ(normalized_token("a\tb"), "a\tb");
  EXPECT_EQ(normalized_token("\u2003\u00c9_X\u2003"), "\u00c9-x");
}

TEST(AccelerationConfig, DefaultsWhenNothingIsSet) {
  // Without any variables, the config is Auto, CPU plus Neural Engine, tensor names "input" and
  // "output", and no model path.
  auto config = AccelerationConfig::from_env(Environment::fixed({}));
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->mode, AccelerationMode::Auto);
  EXPECT_EQ(config->coreml_compute_units, CoreMlComputeUnits::CpuAndNeuralEngine);
  EXPECT_EQ(config->coreml_input_name, "input");
  EXPECT_EQ(config->coreml_output_name, "output");
  EXPECT_FALSE(config->coreml_model_path.has_value());
}

TEST(AccelerationConfig, ReadsTrimmedValuesAndSkipsBlankOrNonUtf8Ones) {
  // A blank mode counts as unset and leaves Auto. The non-UTF-8 input name is skipped and falls
  // back to "input". The other values are trimmed, including the trailing newline of the path.
  auto config = AccelerationConfig::from_env(Environment::fixed({
      {"QUORVALENT_ACCELERATION", "   "},
      {"QUORVALENT_COREML_MODEL_PATH", "  /models/embed.mlmodelc \n"},
      {"QUORVALENT_COREML_INPUT_NAME", "\xff\xfe"},
      {"QUORVALENT_COREML_OUTPUT_NAME", " embedding "},
      {"QUORVALENT_COREML_COMPUTE_UNITS", "CPU and GPU"},
  }));
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->mode, AccelerationMode::Auto);
  EXPECT_EQ(config->coreml_model_path, "/models/embed.mlmodelc");
  EXPECT_EQ(config->coreml_input_name, "input");
  EXPECT_EQ(config->coreml_output_name, "embedding");
  EXPECT_EQ(config->coreml_compute_units, CoreMlComputeUnits::CpuAndGpu);
}

// The mode is parsed before compute units, so its error is the one returned, with the value
// trimmed.
TEST(AccelerationConfig, AnInvalidModeWinsOverInvalidComputeUnits) {
  auto config = AccelerationConfig::from_env(Environment::fixed({
      {"QUORVALENT_ACCELERATION", " turbo "},
      {"QUORVALENT_COREML_COMPUTE_UNITS", "gpu"},
  }));
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error(), "unsupported acceleration mode: turbo; expected auto, off, or coreml");
}

// The compute-units error quotes the trimmed value, not the padded one.
TEST(AccelerationConfig, InvalidComputeUnitsFailWithTheirTrimmedValue) {
  auto config = AccelerationConfig::from_env(Environment::fixed({
      {"QUORVALENT_ACCELERATION", "coreml"},
      {"QUORVALENT_COREML_COMPUTE_UNITS", "  gpu "},
  }));
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error(),
            "unsupported Core ML compute units: gpu; expected all, cpu-and-neural-engine, "
            "cpu-and-gpu, or cpu-only");
}

// Sets one process variable for the test's lifetime and puts back what was
// there before.
class ScopedVariable {
 public:
  // The old value is copied into a string before setenv, because the pointer getenv returns refers
  // to environment storage that setenv may change.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // Puts back the saved value, or removes the variable if there was none, so later tests see the
  // environment as it was.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not owned: the caller's string must outlive this object, which string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// from_env without an argument reads the live environment on each call, so the second block sees
// its own value, not the first.
TEST(AccelerationConfig, ReadsTheProcessEnvironmentAtEachCall) {
  {
    ScopedVariable mode("QUORVALENT_ACCELERATION", "OFF");
    auto config = AccelerationConfig::from_env();
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->mode, AccelerationMode::Off);
  }
  {
    ScopedVariable mode("QUORVALENT_ACCELERATION", "neural_engine");
    auto config = AccelerationConfig::from_env();
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->mode, AccelerationMode::CoreMl);
  }
}

// Only the two Linux targets have a fixed expectation; on any target the status must report
// kBuildPlatform.
TEST(AccelerationStatus, PlatformComesFromTheBuildTarget) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(kBuildPlatform, "linux-x86_64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(kBuildPlatform, "linux-aarch64");
#endif
  EXPECT_EQ(AccelerationStatus::from_config({}).platform, kBuildPlatform);
}

// serialize emits keys in byte order and compact form. With no model configured, every model flag
// is false and the path and error are null. Requested and selected backends are the same
// deterministic CPU one.
TEST(AccelerationStatus, DefaultReportIsTheNonAppleFormInByteOrder) {
  const AccelerationStatus status = AccelerationStatus::from_config({});
  EXPECT_EQ(status.requested_backend, status.selected_backend);
  EXPECT_TRUE(status.selected_backend.ends_with("-deterministic"));
  const std::string expected =
      R"({"apple_platform":false,"apple_silicon":false,"available_devices":["CPU"],)"
      R"("claim":"local-first retrieval can use an optional on-device Core ML/ANE model on )"
      R"(Apple Silicon Macs; no remote LLM is required",)"
      R"("coreml_compute_units":"cpu-and-neural-engine",)"
      R"("coreml_compute_units_label":"CPU + Neural Engine","coreml_feature_compiled":false,)"
      R"("coreml_input_name":"input","coreml_model_configured":false,)"
      R"("coreml_model_exists":false,"coreml_model_load_checked":false,)"
      R"("coreml_model_load_error":null,"coreml_model_load_ok":false,)"
      R"("coreml_model_path":null,"coreml_output_name":"output","local_first":true,)"
      R"("mode":"auto","neural_engine_available":false,"platform":")" +
      std::string(kBuildPlatform) +
      R"(","ready":false,"reason":"Core ML acceleration requires an Apple platform",)"
      R"("requested_backend":"cpu-hybrid-deterministic",)"
      R"("selected_backend":"cpu-hybrid-deterministic"})";
  EXPECT_EQ(json::to_compact(status.serialize()), expected);
}

// Core ML mode raises the requested backend to "coreml-ane", but selection falls back to
// kDeterministicBackend and ready stays false.
TEST(AccelerationStatus, CoreMlIsRequestedButNeverSelected) {
  AccelerationConfig config;
  config.mode = *AccelerationMode::parse(" Core_ML ");
  const AccelerationStatus status = AccelerationStatus::from_config(config);
  EXPECT_EQ(status.mode.text(), "core-ml");
  EXPECT_EQ(status.requested_backend, "coreml-ane");
  EXPECT_EQ(status.selected_backend, kDeterministicBackend);
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(status.reason, "Core ML acceleration requires an Apple platform");
}

TEST(AccelerationStatus, OffNamesTheDisablingVariable) {
  AccelerationConfig config;
  config.mode = AccelerationMode::Off;
  const AccelerationStatus status = AccelerationStatus::from_config(config);
  // Off requests the deterministic backend itself, and the reason names the variable that disabled
  // it.
  EXPECT_EQ(status.requested_backend, kDeterministicBackend);
  EXPECT_EQ(status.reason, "acceleration disabled by QUORVALENT_ACCELERATION=off");
}

class ModelPathTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the X's of the pattern in place, hence data(). If the ASSERT fails in SetUp,
  // the test body does not run.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-accel-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // The error_code overload keeps a failed cleanup from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Existence follows links, so a link to a directory counts and a dangling link does not. A path
// with an embedded NUL counts as missing. Any set path marks the model configured, and the path is
// reported unchanged. Loading is never checked here.
TEST_F(ModelPathTest, ExistsWhenTheStatusQuerySucceeds) {
  fs::create_directory(dir_ / "model.mlmodelc");
  fs::create_directory_symlink(dir_ / "model.mlmodelc", dir_ / "link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  struct Case {
    const char* name;
    std::string path;
    bool exists;
  } cases[] = {
      {"directory", (dir_ / "model.mlmodelc").string(), true},
      {"link_to_directory", (dir_ / "link").string(), true},
      {"missing", (dir_ / "absent.mlmodel").string(), false},
      {"dangling_link", (dir_ / "dangling").string(), false},
      {"embedded_nul", (dir_ / "model.mlmodelc").string() + std::string("\0x", 2), false},
  };
  for (const Case& c : cases) {
    AccelerationConfig config;
    config.coreml_model_path = c.path;
    const AccelerationStatus status = AccelerationStatus::from_config(config);
    EXPECT_TRUE(status.coreml_model_configured) << c.name;
    EXPECT_EQ(status.coreml_model_exists, c.exists) << c.name;
    EXPECT_EQ(status.coreml_model_path, c.path) << c.name;
    EXPECT_FALSE(status.coreml_model_load_checked) << c.name;
  }
}

}  // namespace
}  // namespace qv
