#pragma once
// quorvalent_quality_gate_config: per tenant, the thresholds a retrieval
// quality gate is meant to meet and two switches that add checks to it, kept
// in `quality_gate_config.json` in the store directory. The configuration is
// only stored and reported; no other tool or report reads it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"
#include "core/store/side_document.h"

namespace qv {

inline constexpr std::string_view kQualityGateConfigFileName = "quality_gate_config.json";

// The first required check: the command that runs the repository's tests.
inline constexpr std::string_view kQualityGateTestCommand = "scripts/test";

// One tenant's gate. Field order is the key order of the file; do not
// reorder. A default value is the default gate.
struct QualityGateConfig {
  std::optional<std::string> tenant_id;  // none: the default tenant
  double hit_at_1_min = 1.0;             // each threshold in [0, 1]
  double hit_at_k_min = 1.0;
  double mean_reciprocal_rank_min = 1.0;
  bool require_wal_valid = true;
  bool require_telemetry_redaction = true;
  u128 updated_at_unix_ms = 0;  // when this entry was last stored; 0 never

  bool operator==(const QualityGateConfig&) const = default;
};

// The content of the file: at most one entry per tenant once stored, ordered
// by tenant text in unsigned byte order (the default tenant counting as "").
struct QualityGateSnapshot {
  uint32_t version = 1;  // kept as read and written back
  std::vector<QualityGateConfig> configs;

  bool operator==(const QualityGateSnapshot&) const = default;
};

// The file's format: `version` and `configs` (both may be missing: 1 and
// none); in an entry every field but `tenant_id` is required; unknown keys
// are skipped, a repeated key fails; records may also be positional arrays.
// Pretty, keys in field order, thresholds as floats ("1.0"), no final line
// feed. Loading sorts the entries (stable).
const SideDocumentFormat<QualityGateSnapshot>& quality_gate_config_format();

// The file text of a snapshot as stored (after sorting it). Cannot fail.
std::string quality_gate_config_text(QualityGateSnapshot snapshot);

// quorvalent_quality_gate_config. Arguments, each only when of its JSON
// type: `tenant_id` (string; else the default tenant), `reset` (true removes
// the tenant's entry and starts from the defaults), the three thresholds
// (numbers in [0.0, 1.0]) and the two switches (booleans).
//
// Result (byte order): config (the tenant's seven fields after the call, as
// the file now holds them), required_checks (the test command, "retrieval
// cleanroom smoke", then "wal verification" and "telemetry redaction" when
// their switches are on), saved (the call changed and stored the file),
// scope {tenant_id}, suite "cleanroom_smoke", thresholds (the three values).
//
// A call that changes nothing reads the file without creating anything. A
// changing call holds the store lock from its read of the file to its write
// (house write). `reset` with values stores the defaults overlaid with those
// values; `reset` alone removes the entry, so the tenant reads the defaults.
//
// Errors, first one wins, nothing stored: the file cannot be read (OS text)
// or decoded (the reader's text with line and column); "<key> must be
// between 0.0 and 1.0"; the store lock, directory or write failure (OS text).
Result<json::Value, std::string> quality_gate_config_payload(const std::filesystem::path& store_dir,
                                                             const json::Value& arguments);

}  // namespace qv
