/*
 * Keeps per-tenant quality gate settings in a JSON side document and answers the tool call that
 * reads or changes them. The record shapes and the read and write functions define the file
 * format, and quality_gate_config_format bundles them with the tenant sort for the side-document
 * store. Each call is first parsed into a GateRequest without touching the file. A request that
 * changes nothing, or that carries an out-of-range threshold, only loads the file. A changing
 * request runs inside update_side_document, where the tenant's entry is replaced or removed, and
 * gate_answer turns the tenant's resulting config into the reply.
 */
#include "mcp/quality_tools/quality_gate_config.h"

#include <array>
#include <tuple>
#include <utility>

#include "base/clock.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace qv {

namespace {

// Entry i here is the `field` number that read_config's switch receives, so this table must stay
// in step with those cases and with QualityGateConfig's field order.
constexpr json::FieldSpec kConfigFields[] = {
    {"tenant_id", json::FieldRule::Optional},
    {"hit_at_1_min", json::FieldRule::Required},
    {"hit_at_k_min", json::FieldRule::Required},
    {"mean_reciprocal_rank_min", json::FieldRule::Required},
    {"require_wal_valid", json::FieldRule::Required},
    {"require_telemetry_redaction", json::FieldRule::Required},
    {"updated_at_unix_ms", json::FieldRule::Required},
};
constexpr json::RecordShape kConfigShape{"QualityGateConfig", kConfigFields};

// Either key may be absent, in which case read_snapshot leaves the fresh snapshot's defaults:
// version 1 and no configs.
constexpr json::FieldSpec kSnapshotFields[] = {
    {"version", json::FieldRule::Default},
    {"configs", json::FieldRule::Default},
};
constexpr json::RecordShape kSnapshotShape{"QualityGateSnapshot", kSnapshotFields};

// The three thresholds in the order a call checks them.
constexpr std::array<std::string_view, 3> kThresholdKeys = {"hit_at_1_min", "hit_at_k_min",
                                                            "mean_reciprocal_rank_min"};

// Resets `out` first, so an absent tenant_id reads as the default tenant and never as a value left
// over in `out`.
Status<json::Error> read_config(json::Reader& r, QualityGateConfig& out) {
  out = QualityGateConfig{};
  return r.read_record(kConfigShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_optional_string(out.tenant_id);
      case 1: return f.read_f64(out.hit_at_1_min);
      case 2: return f.read_f64(out.hit_at_k_min);
      case 3: return f.read_f64(out.mean_reciprocal_rank_min);
      case 4: return f.read_bool(out.require_wal_valid);
      case 5: return f.read_bool(out.require_telemetry_redaction);
      // The default case takes field 6, updated_at_unix_ms, the last entry of kConfigFields.
      default: return f.read_u128(out.updated_at_unix_ms);
    }
  });
}

// Field 0 is `version`; any other index is `configs`, read as a list whose records read_config
// decodes, each into a newly appended element.
Status<json::Error> read_snapshot(json::Reader& r, QualityGateSnapshot& out) {
  out = QualityGateSnapshot{};
  return r.read_record(kSnapshotShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    if (field == 0) return f.read_u32(out.version);
    out.configs.clear();
    return f.read_list([&](json::Reader& item) { return read_config(item, out.configs.emplace_back()); });
  });
}

// Writes keys in kConfigFields order, the same order read_config numbers them, and widens
// `version` to 64 bits for the writer.
void write_snapshot(json::Writer& w, const QualityGateSnapshot& snapshot) {
  w.begin_object();
  w.key("version").write_u64(snapshot.version);
  w.key("configs").begin_array();
  for (const QualityGateConfig& c : snapshot.configs) {
    w.begin_object();
    w.key("tenant_id").write_optional_string(c.tenant_id);
    w.key("hit_at_1_min").write_f64(c.hit_at_1_min);
    w.key("hit_at_k_min").write_f64(c.hit_at_k_min);
    w.key("mean_reciprocal_rank_min").write_f64(c.mean_reciprocal_rank_min);
    w.key("require_wal_valid").write_bool(c.require_wal_valid);
    w.key("require_telemetry_redaction").write_bool(c.require_telemetry_redaction);
    w.key("updated_at_unix_ms").write_u128(c.updated_at_unix_ms);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// The default tenant sorts as the empty text; the sort is stable, so it and
// a tenant named "" keep their relative order.
void order_configs(QualityGateSnapshot& snapshot) {
  // The sort key is a one-element tuple of the tenant text, with a missing tenant_id mapped to an
  // empty view; for example, tenants none, "b", "a" sort to none, "a", "b".
  stable_sort_by(snapshot.configs, [](const QualityGateConfig& c) {
    return std::tuple<std::string_view>(c.tenant_id ? std::string_view(*c.tenant_id) : std::string_view());
  });
}

// What one call asks for, read before the file is touched.
struct GateRequest {
  // Set only when the argument is a JSON string; otherwise the call addresses the default tenant.
  std::optional<std::string> tenant_id;
  bool reset = false;
  std::array<std::optional<double>, 3> thresholds;  // in kThresholdKeys order
  std::optional<bool> require_wal_valid;
  std::optional<bool> require_telemetry_redaction;
  // Holds the message for the first threshold, in kThresholdKeys order, that falls outside [0, 1];
  // that threshold's value is left out of `thresholds`.
  std::optional<std::string> range_error;  // the first threshold out of range

  // True when any threshold or switch was given a usable value; `reset` does not count here.
  bool sets_values() const {
    for (const auto& threshold : thresholds) {
      if (threshold) return true;
    }
    return require_wal_valid.has_value() || require_telemetry_redaction.has_value();
  }
  // Only a changing request takes the update path and writes. A reset counts as a change even when
  // no values are given.
  bool changes() const { return reset || sets_values(); }
};

// Gives nothing when the key is missing, and whatever as_bool yields when it is present, so a
// non-boolean value is treated as not given.
std::optional<bool> bool_argument(const json::Value& arguments, std::string_view key) {
  const json::Value* value = arguments.find(key);
  return value ? value->as_bool() : std::nullopt;
}

// Example: {"tenant_id":"t1","reset":true,"hit_at_k_min":0.8} gives tenant t1, reset set,
// thresholds {none, 0.8, none} and no switches, so both changes() and sets_values() are true.
GateRequest read_request(const json::Value& arguments) {
  GateRequest request;
  if (const json::Value* tenant = arguments.find("tenant_id"); tenant && tenant->is_string()) {
    request.tenant_id = *tenant->as_string();
  }
  request.reset = bool_argument(arguments, "reset").value_or(false);
  for (size_t i = 0; i < kThresholdKeys.size(); ++i) {
    const json::Value* value = arguments.find(kThresholdKeys[i]);
    // A missing or non-numeric threshold is ignored rather than reported.
    if (value == nullptr || !value->is_number()) continue;
    const double threshold = *value->as_f64();
    // The test is written in negated form so that a NaN, which fails both comparisons, also counts
    // as out of range; 0.0 and 1.0 themselves pass.
    if (!(threshold >= 0.0 && threshold <= 1.0)) {
      // Only the first bad key is reported: hit_at_1_min 1.5 with hit_at_k_min -0.1 yields the
      // hit_at_1_min message, and later keys are still read.
      if (!request.range_error) request.range_error = std::string(kThresholdKeys[i]) + " must be between 0.0 and 1.0";
      continue;
    }
    request.thresholds[i] = threshold;
  }
  request.require_wal_valid = bool_argument(arguments, "require_wal_valid");
  request.require_telemetry_redaction = bool_argument(arguments, "require_telemetry_redaction");
  return request;
}

// Returns the struct's defaults (every threshold 1.0, both switches on, updated_at 0) under the
// given tenant.
QualityGateConfig defaults_for(const std::optional<std::string>& tenant_id) {
  QualityGateConfig config;
  config.tenant_id = tenant_id;
  return config;
}

// Returns the first entry whose tenant_id equals the request's, where none matches only none, or
// the defaults when the tenant has no entry.
QualityGateConfig stored_or_defaults(const QualityGateSnapshot& snapshot, const std::optional<std::string>& tenant_id) {
  for (const QualityGateConfig& config : snapshot.configs) {
    if (config.tenant_id == tenant_id) return config;
  }
  return defaults_for(tenant_id);
}

// Overlays only the values the request gave. The pointer table follows kThresholdKeys order, so
// index i names the same field in both.
void apply_values(const GateRequest& request, QualityGateConfig& config) {
  double* targets[] = {&config.hit_at_1_min, &config.hit_at_k_min, &config.mean_reciprocal_rank_min};
  for (size_t i = 0; i < kThresholdKeys.size(); ++i) {
    if (request.thresholds[i]) *targets[i] = *request.thresholds[i];
  }
  if (request.require_wal_valid) config.require_wal_valid = *request.require_wal_valid;
  if (request.require_telemetry_redaction) config.require_telemetry_redaction = *request.require_telemetry_redaction;
}

Result<json::Value, std::string> gate_answer(const QualityGateConfig& config, bool saved) {
  // The reply carries the time as a 64-bit JSON integer, so a larger stored value fails the call
  // instead of being cut short by the cast below.
  if (config.updated_at_unix_ms > UINT64_MAX) {
    return err("updated_at_unix_ms does not fit in a 64-bit JSON integer: " +
               u128_to_string(config.updated_at_unix_ms));
  }
  // Two checks are always present, and each switch that is on appends one more; with only
  // require_wal_valid on, the list has three entries.
  json::Array checks{std::string(kQualityGateTestCommand), "retrieval cleanroom smoke"};
  if (config.require_wal_valid) checks.emplace_back("wal verification");
  if (config.require_telemetry_redaction) checks.emplace_back("telemetry redaction");
  // Computed once and used in both `config` and `scope`, so the two always agree.
  const json::Value tenant = json::optional_text(config.tenant_id);
  return json::Value(json::Object{
      {"config",
       json::Object{
           {"hit_at_1_min", config.hit_at_1_min},
           {"hit_at_k_min", config.hit_at_k_min},
           {"mean_reciprocal_rank_min", config.mean_reciprocal_rank_min},
           {"require_telemetry_redaction", config.require_telemetry_redaction},
           {"require_wal_valid", config.require_wal_valid},
           {"tenant_id", tenant},
           {"updated_at_unix_ms", static_cast<uint64_t>(config.updated_at_unix_ms)},
       }},
      {"required_checks", std::move(checks)},
      {"saved", saved},
      {"scope", json::Object{{"tenant_id", tenant}}},
      {"suite", "cleanroom_smoke"},
      {"thresholds",
       json::Object{
           {"hit_at_1_min", config.hit_at_1_min},
           {"hit_at_k_min", config.hit_at_k_min},
           {"mean_reciprocal_rank_min", config.mean_reciprocal_rank_min},
       }},
  });
}

}  // namespace

const SideDocumentFormat<QualityGateSnapshot>& quality_gate_config_format() {
  // Built on first use and then shared by every caller.
  static const SideDocumentFormat<QualityGateSnapshot> format = [] {
    SideDocumentFormat<QualityGateSnapshot> f;
    f.file_name = std::string(kQualityGateConfigFileName);
    f.read = read_snapshot;
    f.write = write_snapshot;
    f.order = order_configs;
    return f;
  }();
  return format;
}

std::string quality_gate_config_text(QualityGateSnapshot snapshot) {
  // Sorts before writing so the text matches the entry order that loading produces.
  order_configs(snapshot);
  return side_document_text(quality_gate_config_format(), snapshot);
}

Result<json::Value, std::string> quality_gate_config_payload(const std::filesystem::path& store_dir,
                                                             const json::Value& arguments) {
  // Parsing reads only the arguments; an out-of-range threshold is held in range_error rather than
  // returned here.
  const GateRequest request = read_request(arguments);
  const SideDocumentFormat<QualityGateSnapshot>& format = quality_gate_config_format();

  // A call that will store nothing only reads: no lock, no directory, no
  // file. The file is still read first, so a broken file is reported before
  // an argument error.
  if (!request.changes() || request.range_error) {
    auto loaded = load_side_document(store_dir, format);
    if (!loaded) return err(std::move(loaded).error().text);
    if (request.range_error) return err(*request.range_error);
    // `saved` is false because nothing was written; a tenant with no stored entry answers with its
    // defaults.
    return gate_answer(stored_or_defaults(*loaded, request.tenant_id), false);
  }

  return update_side_document(
      store_dir, format,
      [&](QualityGateSnapshot& snapshot) -> Result<SideDocumentChange<json::Value>, std::string> {
        // With reset, the stored entry's values are discarded, so any values given now overlay the
        // defaults rather than the old entry.
        QualityGateConfig current =
            request.reset ? defaults_for(request.tenant_id) : stored_or_defaults(snapshot, request.tenant_id);
        // Removes every entry for this tenant, duplicates included, so at most one entry for the
        // tenant remains after the push below.
        std::erase_if(snapshot.configs,
                      [&](const QualityGateConfig& config) { return config.tenant_id == request.tenant_id; });
        // Reset alone leaves no entry: the tenant reads the defaults, which
        // is what `current` holds. Values given with or without reset are
        // stored, so the answer is always what the file now holds.
        if (request.sets_values()) {
          apply_values(request, current);
          // Only a stored entry gets a fresh time; a reset with no values answers the defaults
          // with updated_at_unix_ms 0.
          current.updated_at_unix_ms = unix_ms_now();
          snapshot.configs.push_back(current);
        }
        auto answer = gate_answer(current, true);
        // A time too large to report ends the update with that error instead of an answer.
        if (!answer) return err(std::move(answer).error());
        return SideDocumentChange<json::Value>{std::move(answer).value(), true};
      });
}

}  // namespace qv
