/*
 * Builds the secure-storage documents. The host capabilities start from their constant form with
 * five entries overwritten: os and architecture from compile-time target constants, and three from
 * whether secret_tool_on_path found the tool. The backend and migration contracts each embed a
 * fresh capabilities document under host_capability_probe, and readiness discovery embeds the
 * migration contract. Every build of any of these therefore runs the PATH lookup exactly once, and
 * no result is kept between calls.
 */
#include "mcp/documents/secure_storage_documents.h"

#include "core/host/secret_tool.h"
#include "mcp/documents/document_builder.h"

namespace qv {

namespace {

// The build target, fixed when the program is compiled, never read from the
// running host.
#if defined(__linux__)
constexpr std::string_view kTargetOs = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kTargetOs = "macos";
#elif defined(_WIN32)
constexpr std::string_view kTargetOs = "windows";
#else
constexpr std::string_view kTargetOs = "unknown";
#endif

#if defined(__aarch64__)
constexpr std::string_view kTargetArchitecture = "aarch64";
#elif defined(__x86_64__)
constexpr std::string_view kTargetArchitecture = "x86_64";
#else
constexpr std::string_view kTargetArchitecture = "unknown";
#endif

// A contract with the live host capabilities under `host_capability_probe`.
json::Value with_host_probe(std::string_view name) {
  // The probe is assigned after the constant document is loaded, so only this one member reflects
  // the running host.
  json::Value contract = constant_document(name);
  contract["host_capability_probe"] = secure_storage_host_capabilities_payload();
  return contract;
}

}  // namespace

json::Value secure_storage_host_capabilities_for(bool secret_tool_found) {
  json::Value capabilities = constant_document("secure_storage_host_capabilities");
  capabilities["os"] = kTargetOs;
  capabilities["architecture"] = kTargetArchitecture;
  // The three lookup-driven entries follow one boolean. False gives false, false and
  // "bootstrap_file"; true gives true, true and "os_keychain".
  capabilities["linux_secret_tool_available"] = secret_tool_found;
  capabilities["os_keychain_candidate"] = secret_tool_found;
  capabilities["recommended_backend"] = secret_tool_found ? "os_keychain" : "bootstrap_file";
  return capabilities;
}

json::Value secure_storage_host_capabilities_payload() {
  return secure_storage_host_capabilities_for(secret_tool_on_path());
}

json::Value secure_storage_backend_selection_contract_payload() {
  return constant_document("secure_storage_backend_selection_contract");
}

json::Value secure_storage_backend_contract_payload() { return with_host_probe("secure_storage_backend_contract"); }

json::Value secure_storage_migration_contract_payload() {
  return with_host_probe("secure_storage_migration_contract");
}

json::Value secure_storage_readiness_discovery_payload() {
  json::Value discovery = constant_document("secure_storage_readiness_discovery");
  // The migration contract is built afresh here, so this nested copy carries the readiness
  // document's only host lookup.
  discovery["migration_contract"] = secure_storage_migration_contract_payload();
  return discovery;
}

}  // namespace qv
