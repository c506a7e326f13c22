/*
 * Builds the key custody status document for the local device. The main function samples the
 * identity and signing-key files before and after reading the device identity. It derives the
 * signing backend from that identity and the environment, and runs a local sign-and-verify probe.
 * The probe and the host's secure-storage capabilities are combined into a readiness block.
 * Backend and Probe carry these results into probe_block and readiness_block, and their values are
 * embedded, some several times, in one large object of mostly fixed flags.
 */
#include "mcp/mesh_tools/key_status.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/digest.h"
#include "base/files.h"
#include "core/host/secret_tool.h"
#include "mcp/documents/key_custody_documents.h"
#include "mcp/documents/secure_storage_documents.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mesh/device_identity.h"
#include "mesh/key_text.h"
#include "mesh/private_files.h"
#include "mesh/signing_key.h"

namespace qv {

namespace {

using json::Value;
using namespace mesh_tools;

// First line of the signed payload; probe_block repeats this text inside signing_payload_format,
// so the two must change together.
constexpr const char* kProbeTag = "quorvalent-mesh-key-status-signing-probe-v1";
// Only its SHA-256 hex goes into the payload and the output, as challenge_hash, and the same
// constant is hashed on every call.
constexpr const char* kProbeChallenge = "quorvalent-mesh-key-status-local-signing-probe-v1";
// Written into the payload for an identity lacking an id or fingerprint; the probe is then not
// performed, but the payload hash is still reported.
constexpr const char* kMissing = "<missing>";
// The signing_key_source value that marks a key kept in the bootstrap file; it is also reported as
// the backend name.
constexpr const char* kBootstrapBackend = "local_device_signing_key_file";

// True only for the JSON value true.
bool status_readable(const std::filesystem::path& path) { return file_metadata(path).ok(); }

// name is reported as storage_backend and current_backend; bootstrap_file adds a blocking reason
// and lets the bootstrap candidate store now.
struct Backend {
  std::string name;
  bool bootstrap_file = false;
};

// The identity's own source decides first, and the environment is asked only when the identity
// names neither known source. Example: source "environment_private_key" gives that name even with
// no variable set. With no source, a set public variable and an unset private one give
// "environment_public_key_only". Every other case gives "absent".
Backend current_backend(const Value& identity) {
  const std::optional<std::string> source = string_member(identity, "signing_key_source");
  // Comparing the optional with the literal is true only when a source is present and equal.
  if (source == kBootstrapBackend) return {kBootstrapBackend, true};
  if (source == "environment_private_key") return {"environment_private_key", false};
  // The private variable is asked only once the public one is known set.
  if (mesh::env_non_empty("QUORVALENT_DEVICE_PUBLIC_KEY") && !mesh::env_non_empty("QUORVALENT_DEVICE_PRIVATE_KEY")) {
    return {"environment_public_key_only", false};
  }
  return {"absent", false};
}

// The flags build on one another: performed needs key_available, fingerprint_matches needs
// performed, and verified needs fingerprint_matches. unavailable_reason stays null only when
// verified is true.
struct Probe {
  bool key_available = false;
  bool fingerprint_matches = false;
  bool performed = false;
  bool verified = false;
  const char* unavailable_reason = nullptr;
  std::string payload_hash;
};

// Signs a fixed payload with the local key and verifies it, keeping only the
// outcome: the key lives for this function alone and its seed is wiped when
// it goes out of scope.
Probe run_probe(const std::filesystem::path& store_dir, const Value& identity, const std::string& challenge_hash) {
  const std::optional<std::string> device_id = string_member(identity, "id");
  const std::optional<std::string> device_fingerprint = string_member(identity, "public_key_fingerprint");
  // Example for a device without a fingerprint: the tag, "source_device_id=<id>",
  // "source_public_key_fingerprint=<missing>" and "challenge_hash=<hash>", joined by newlines with
  // none at the end.
  std::string payload = kProbeTag;
  payload += "\nsource_device_id=" + device_id.value_or(kMissing);
  payload += "\nsource_public_key_fingerprint=" + device_fingerprint.value_or(kMissing);
  payload += "\nchallenge_hash=" + challenge_hash;

  Probe probe;
  // The payload is hashed whether or not a key exists, so signing_payload_hash is always reported.
  probe.payload_hash = sha256_hex(payload);
  mesh::LocalKey key = mesh::local_signing_key(store_dir);
  // The lookup must succeed and a key must be present; a failed lookup counts as no key rather
  // than as an error.
  probe.key_available = key && key->has_value();
  if (probe.key_available) {
    const mesh::SigningKey& signing_key = **key;
    const std::string public_hex = mesh::encode_hex(signing_key.public_key());
    probe.performed = device_id && device_fingerprint;
    // The device fingerprint is compared as the SHA-256 of the public key's hex text, the same
    // form that enrolment hashes; the comparison is skipped when identity fields are missing.
    probe.fingerprint_matches = probe.performed && sha256_hex(public_hex) == *device_fingerprint;
    if (probe.fingerprint_matches) {
      // The signature is checked against the same payload and public key and then dropped; only
      // the outcome is kept.
      const std::string signature = mesh::encode_hex(signing_key.sign(payload));
      probe.verified = mesh::verify_ed25519_hex_signature(public_hex, signature, payload).ok();
    }
  }
  if (!probe.verified) {
    // Names the first stage that failed. Example: a present key with an identity lacking an id
    // leaves performed and fingerprint_matches false, so the reason is the fingerprint mismatch.
    probe.unavailable_reason = !probe.key_available         ? "local_signing_key_unavailable"
                               : !probe.fingerprint_matches ? "local_signing_key_fingerprint_mismatch"
                                                            : "local_signature_verification_failed";
  }
  return probe;
}

Value probe_block(const Probe& probe, const std::string& challenge_hash, const Value& signing_key_source) {
  // signature_created mirrors fingerprint_matches, because run_probe signs only after the
  // fingerprint matches.
  return json::Object{
      {"backend_paths_returned", false},
      {"challenge_hash", challenge_hash},
      {"network_io_performed", false},
      {"private_key_material_returned", false},
      {"probe_performed", probe.performed},
      {"probe_scope", "local_sign_verify_without_key_export"},
      {"probe_version", 1},
      {"raw_challenge_returned", false},
      {"signature_created", probe.fingerprint_matches},
      {"signature_returned", false},
      {"signature_verified", probe.verified},
      {"signing_key_available", probe.key_available},
      {"signing_key_fingerprint_matches_device", probe.fingerprint_matches},
      {"signing_key_source", signing_key_source},
      {"signing_payload_format",
       "quorvalent-mesh-key-status-signing-probe-v1\\nsource_device_id=<source_device_id>\\n"
       "source_public_key_fingerprint=<source_public_key_fingerprint>\\nchallenge_hash=<challenge_hash>"},
      {"signing_payload_hash", probe.payload_hash},
      {"unavailable_reason", probe.unavailable_reason ? Value(probe.unavailable_reason) : Value(nullptr)},
      {"verification_public_key_returned", false},
      {"writes_key_material", false},
  };
}

// A candidate flag of the host document: true only for the JSON value true.
Value candidate(const Value& host, std::string_view key) {
  const Value* v = host.find(key);
  // A bool member passes through unchanged; any other type, or an absent key, gives false.
  return v != nullptr && v->is_bool() ? *v : Value(false);
}

// is_candidate is taken by value and moved into the object; the secure targets pass false for both
// write_path and can_store_now.
Value backend_candidate(const char* backend, const char* role, Value is_candidate, bool write_path,
                        bool can_store_now) {
  return json::Object{
      {"backend", backend},
      {"backend_write_path_implemented", write_path},
      {"can_sign_without_export_now", false},
      {"can_store_now", can_store_now},
      {"candidate", std::move(is_candidate)},
      {"secure_backend_write_path_implemented", false},
      {"selection_role", role},
  };
}

Value readiness_block(const Value& host, const Backend& backend, const Probe& probe) {
  const std::optional<std::string> host_recommended = string_member(host, "recommended_backend");
  // A host document without a string recommended_backend counts as recommending the bootstrap
  // file.
  const std::string recommended = host_recommended.value_or("bootstrap_file");
  // An unknown name is still reported as recommended_backend, with recommended_backend_valid false
  // and recommended_backend_is_secure_target false.
  const bool valid = recommended == "secure_enclave" || recommended == "os_keychain" || recommended == "bootstrap_file";
  const bool secure_target = recommended == "secure_enclave" || recommended == "os_keychain";

  // Three reasons are added unconditionally, so the list is never empty. Example: a host reporting
  // the write path, a verified probe and no bootstrap file give exactly those three. A failed
  // probe on a bootstrap-file key gives five, or six when the host does not report the write path
  // as implemented.
  json::Array blocking;
  if (!is_true(host, "backend_write_path_implemented")) blocking.push_back("secure_storage_backend_not_implemented");
  if (!probe.verified) blocking.push_back("local_sign_verify_probe_not_verified");
  blocking.push_back("operator_approval_required");
  blocking.push_back("secure_backend_verified_import_required");
  blocking.push_back("post_import_revocation_signature_required");
  if (backend.bootstrap_file) blocking.push_back("bootstrap_key_delete_requires_verified_secure_import");

  return json::Object{
      {"backend_paths_returned", false},
      {"blocking_reasons", std::move(blocking)},
      {"can_migrate_now", false},
      {"can_prepare_readiness_checklist_now", true},
      {"current_backend", backend.name},
      {"current_backend_uses_bootstrap_file", backend.bootstrap_file},
      {"delete_bootstrap_key_allowed_now", false},
      {"local_sign_verify_probe_verified", probe.verified},
      {"migration_performed", false},
      {"network_io_performed", false},
      {"operator_approval_required", true},
      {"private_key_material_returned", false},
      {"readiness_scope", "metadata_only_secure_storage_backend_preflight"},
      {"readiness_version", 1},
      {"recommended_backend", recommended},
      {"recommended_backend_is_secure_target", secure_target},
      {"recommended_backend_source", "read_only_host_capability_probe"},
      {"recommended_backend_valid", valid},
      {"requires_fingerprint_continuity", true},
      {"requires_local_sign_verify_probe", true},
      {"requires_post_import_sign_verify", true},
      {"requires_revocation_manifest_signature_after_import", true},
      {"requires_verified_secure_backend_import", true},
      {"target_backend_candidates",
       json::Array{
           backend_candidate("secure_enclave", "preferred_when_available", candidate(host, "secure_enclave_candidate"),
                             false, false),
           backend_candidate("os_keychain", "preferred_when_secure_enclave_unavailable",
                             candidate(host, "os_keychain_candidate"), false, false),
           backend_candidate("bootstrap_file", "fallback_only", Value(true), true, backend.bootstrap_file),
       }},
      {"target_backend_contract", secure_storage_backend_selection_contract_payload()},
      {"writes_key_material", false},
  };
}

}  // namespace

Value mesh_key_status_payload(const std::filesystem::path& store_dir) {
  const std::filesystem::path identity_path = store_dir / mesh::kIdentityFileName;
  const std::filesystem::path key_path = store_dir / mesh::kSigningKeyFileName;

  // The identity read between these queries may change both files.
  const bool legacy_before = mesh::identity_has_legacy_embedded_signing_key(identity_path);
  const bool key_file_before = status_readable(key_path);
  const Value identity = mesh::device_identity_payload(store_dir);
  const bool legacy_after = mesh::identity_has_legacy_embedded_signing_key(identity_path);
  const bool key_file_after = status_readable(key_path);

  // Backend and probe use the identity as read after any migration, so they describe the files as
  // they are now.
  const Backend backend = current_backend(identity);
  const Value host = secure_storage_host_capabilities_payload();
  // The challenge is fixed, so for an unchanged device the signing payload and its hash are the
  // same on every call.
  const std::string challenge_hash = sha256_hex(kProbeChallenge);
  const Probe probe = run_probe(store_dir, identity, challenge_hash);
  // This one value appears in the device, probe and revocation_signing blocks.
  const Value signing_key_source = member_or(identity, "signing_key_source", "absent");
  const Value probe_value = probe_block(probe, challenge_hash, signing_key_source);
  // Computed once and copied into key_storage, future_secure_storage and the migration plan, so
  // all three agree.
  const Value readiness = readiness_block(host, backend, probe);

  Value discovery = key_custody_discovery_surfaces_payload();
  // Only these identity fields are copied into the output; the identity document is not returned
  // whole.
  const Value device = json::Object{
      {"id", member_or(identity, "id", nullptr)},
      {"private_key_material_returned", false},
      {"public_key_configured", member_or(identity, "public_key_configured", false)},
      {"public_key_fingerprint", member_or(identity, "public_key_fingerprint", nullptr)},
      {"public_key_fingerprint_algorithm", member_or(identity, "public_key_fingerprint_algorithm", "sha256")},
      {"public_key_source", member_or(identity, "public_key_source", "absent")},
      {"signing_key_configured", member_or(identity, "signing_key_configured", false)},
      {"signing_key_source", signing_key_source},
      {"signing_key_valid", member_or(identity, "signing_key_valid", false)},
  };
  // Checked after the identity read, so a file created by that read counts as present.
  const bool identity_file_present = status_readable(identity_path);
  // The environment flags are reported on their own, apart from whichever backend current_backend
  // chose.
  const bool env_public = mesh::env_non_empty("QUORVALENT_DEVICE_PUBLIC_KEY").has_value();
  const bool env_private = mesh::env_non_empty("QUORVALENT_DEVICE_PRIVATE_KEY").has_value();
  Value identity_permissions = mesh::private_json_file_permissions_status(identity_path);
  Value key_permissions = mesh::private_json_file_permissions_status(key_path);

  // Unlike readiness's recommended_backend, this passes the host's value through unchanged, and
  // gives null when the host has none.
  const Value* host_recommended = host.find("recommended_backend");
  // The probe block appears twice, at the top level and under revocation_signing, and the host
  // document twice, as secure_storage_probe and host_capabilities.
  // manifest_export_signing_available is true only when signing_key_valid is the JSON value true.
  return Value(json::Object{
      {"cli_helper", "quorvalent mesh-key-status"},
      {"device", device},
      {"discovery_surfaces", std::move(discovery)},
      {"future_secure_storage",
       json::Object{
           {"backend_readiness", readiness},
           {"encrypted_operation_replay_implemented", false},
           {"encrypted_peer_rpc_implemented", false},
           {"host_probe_available", true},
           {"host_probe_scope", "read_only_local_host_capability_probe"},
           {"host_recommended_backend", host_recommended != nullptr ? *host_recommended : Value(nullptr)},
           {"os_keychain_planned", true},
           {"remote_revocation_propagation_implemented", false},
           {"secure_enclave_planned", true},
       }},
      {"http_route", "/mesh/key/status"},
      {"key_storage",
       json::Object{
           {"bootstrap_file_backend", backend.bootstrap_file},
           {"env_private_key_configured", env_private},
           {"env_public_key_configured", env_public},
           {"identity_file_name", mesh::kIdentityFileName},
           {"identity_file_permissions", std::move(identity_permissions)},
           {"identity_file_present", identity_file_present},
           {"os_keychain_backend_implemented", false},
           {"private_key_material_returned", false},
           {"raw_public_key_returned", false},
           {"secure_enclave_backend_implemented", false},
           {"secure_storage_backend_readiness", readiness},
           {"secure_storage_probe", host},
           {"signing_key_file_created_or_migrated_on_read", !key_file_before && key_file_after},
           {"signing_key_file_name", mesh::kSigningKeyFileName},
           {"signing_key_file_permissions", std::move(key_permissions)},
           {"signing_key_file_present", key_file_after},
           {"storage_backend", backend.name},
       }},
      {"local_sign_verify_probe", probe_value},
      {"migration_contract",
       json::Object{
           {"identity_file_keeps_metadata_only", true},
           {"legacy_embedded_private_key_migrated_on_read", legacy_before && !legacy_after},
           {"legacy_embedded_private_key_present_after_status_read", legacy_after},
           {"legacy_embedded_private_key_present_before_status_read", legacy_before},
           {"legacy_identity_private_key_field", mesh::kLegacySeedKey},
           {"signing_key_file_keeps_private_key_material", backend.bootstrap_file},
       }},
      {"mode", "local_mesh_key_custody_status"},
      {"privacy_contract",
       json::Object{
           {"cloud_plaintext_storage", false},
           {"local_first", true},
           {"local_sign_verify_raw_challenge_returned", false},
           {"local_sign_verify_signature_returned", false},
           {"memory_content_returned", false},
           {"private_key_material_returned", false},
           {"raw_public_key_returned", false},
       }},
      {"resource", "quorvalent://mesh/key-custody"},
      {"revocation_signing",
       json::Object{
           {"algorithm", "ed25519"},
           {"local_sign_verify_probe", probe_value},
           {"local_sign_verify_probe_required_for_migration", true},
           {"manifest_export_signing_available", candidate(identity, "signing_key_valid")},
           {"manifest_export_signing_supported", true},
           {"signature_import_verification_supported", true},
           {"signing_key_source", signing_key_source},
           {"signing_requires_fingerprint_match", true},
       }},
      {"runbook_prompt", "quorvalent_mesh_key_custody_runbook"},
      {"runbook_prompt_available", true},
      {"secure_storage_migration_plan",
       json::Object{
           {"acceptance_checks",
            json::Array{
                "pairing manifest still exposes only fingerprint metadata",
                "mesh_key_status returns no raw public key or private key material",
                "local_sign_verify_probe signs and verifies without returning signatures or key material",
                "revocation manifest can still be signed locally",
                "encrypted peer RPC and operation replay policies remain no-copy by default",
            }},
           {"backend_readiness", readiness},
           {"blocking_reason", "secure_storage_backend_not_implemented"},
           {"can_migrate_now", false},
           {"current_backend", backend.name},
           {"current_backend_uses_bootstrap_file", backend.bootstrap_file},
           {"delete_bootstrap_key_after_verified_import", true},
           {"host_capabilities", host},
           {"keeps_device_identity_file_metadata_only", true},
           {"migration_contract_deletes_bootstrap_key", false},
           {"migration_contract_is_read_only", true},
           {"migration_contract_moves_key_material", false},
           {"migration_contract_resource", "quorvalent://mesh/secure-storage-migration-contract"},
           {"migration_contract_tool", "quorvalent_mesh_secure_storage_migration_contract"},
           {"migration_contract_writes_key_material", false},
           {"migration_performed", false},
           {"os_keychain_backend_implemented", false},
           {"plan_implemented", true},
           {"planned_steps",
            json::Array{
                "verify current signing key fingerprint matches device_identity public_key_fingerprint",
                "create secure backend item with access control and non-exportable private key when supported",
                "sign and verify a local migration challenge before deleting bootstrap key material",
                "rewrite device_identity metadata with secure backend handle and no raw key fields",
                "remove bootstrap key file only after secure signing and revocation manifest signing pass",
            }},
           {"preferred_target_backend", "secure_enclave_then_os_keychain"},
           {"requires_backup_before_delete", true},
           {"requires_fingerprint_continuity", true},
           {"requires_restricted_temp_files", true},
           {"requires_revocation_signing_probe", true},
           {"requires_user_approved", true},
           {"secure_enclave_backend_implemented", false},
           {"target_backends", json::Array{"os_keychain", "secure_enclave"}},
       }},
      {"tool", "quorvalent_mesh_key_status"},
  });
}

}  // namespace qv
