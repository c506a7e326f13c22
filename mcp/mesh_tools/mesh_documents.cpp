/*
 * Builds the live mesh documents by starting from a constant document or a fresh object and
 * filling in live members from the store status, the device identity, the mesh settings and the
 * peer registry. mesh_status_payload is the base that sync_status_payload and mesh_policy_payload
 * each call and then copy selected members from, so a member dropped or renamed there turns null
 * in both of them. The device list and the query plan read the identity and the peer list
 * directly. Nothing is kept between calls.
 */
#include "mcp/mesh_tools/mesh_documents.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "core/records/telemetry.h"
#include "mcp/documents/document_builder.h"
#include "mcp/documents/status_discovery_bundle.h"
#include "mcp/frame/arguments.h"
#include "mcp/memory_tools/status.h"
#include "mcp/mesh_tools/mesh_settings.h"
#include "mesh/device_identity.h"
#include "mesh/peer_devices.h"
#include "mesh/peers.h"

namespace qv {

namespace {

// A whole copy of `key` of `document`; null when missing or not an object.
json::Value member_or_null(const json::Value& document, std::string_view key) {
  const json::Value* found = document.find(key);
  return found == nullptr ? json::Value() : *found;
}

// The member when it is a JSON boolean, else false.
bool boolean_or_false(const json::Value& document, std::string_view key) {
  const json::Value* found = document.find(key);
  return found != nullptr && found->as_bool().value_or(false);
}

// Reshapes the store status into the store section. ready is true exactly when the status has no
// error member. The four counters are copied as they are, or null. A store that failed to open
// therefore reads ready false with null counts, and the document is still built.
json::Value store_section(const json::Value& status) {
  json::Object store;
  store["ready"] = status.find("error") == nullptr;
  for (std::string_view key : {"records", "tombstones", "wal_events", "search_cache"}) {
    store[std::string(key)] = member_or_null(status, key);
  }
  const json::Value* wal_valid = status.find("wal_valid");
  // Unlike the counters, an absent wal_valid reads false rather than null.
  store["wal_valid"] = wal_valid == nullptr ? json::Value(false) : *wal_valid;
  return store;
}

// Fixed policy texts that the device list publishes as copy_policy and single_writer_scope.
constexpr std::string_view kQueryWithoutCopy = "query_without_copy_then_explicit_import";
constexpr std::string_view kSingleWriterScope = "per_device_local_store";

}  // namespace

json::Value mesh_status_payload(const std::filesystem::path& store_dir) {
  // The constant members (contracts, the 154 capabilities, the constant mesh
  // flags) are data; the live ones are put in below.
  json::Value document = constant_document("mesh_status_constants");
  // This status may carry an error instead of counts; store_section folds that into ready false.
  const json::Value status = status_payload(store_dir);
  // The two dereferences here and on the mesh member require the constant document to be an object
  // that already holds a mesh object. The live members below are written into it, replacing any
  // constant of the same name.
  json::Object& out = *document.as_object();
  out["store"] = store_section(status);
  out["device"] = mesh::device_identity_payload(store_dir);
  const MeshSettings settings = read_mesh_settings(store_dir);
  // local_endpoint follows the daemon address environment variables on every call. The protocol
  // version is a fixed literal.
  out["mcp"] = json::Object{{"http", true},
                            {"local_endpoint", settings.daemon_endpoint},
                            {"protocol_version", "2025-06-18"},
                            {"stdio", true}};
  json::Object& mesh = *out["mesh"].as_object();
  mesh["configured"] = settings.configured;
  mesh["mode"] = settings.mode();
  mesh["peer_count_configured"] = settings.configured_peer_count;
  mesh["env_peer_count_configured"] = settings.env_peer_count;
  mesh["enrolled_peer_count"] = settings.enrolled_peer_count;
  mesh["revoked_peer_count"] = settings.revoked_peer_count;
  mesh["relay_configured"] = settings.relay_configured;
  // Added last, after all live members are set. sync_status_payload copies these same members back
  // out by kStatusDiscoveryBundleKeys.
  insert_status_discovery_bundle(out);
  return document;
}

// Copies seven members of the full mesh status, plus the bundle keys; any that are missing become
// null. The sync section is constant: disabled, nothing pending, no conflicts and a null last sync
// time.
json::Value sync_status_payload(const std::filesystem::path& store_dir) {
  const json::Value status = mesh_status_payload(store_dir);
  json::Object out;
  out["mode"] = "local_first";
  for (std::string_view key : {"daemon_runtime", "device", "store", "local_store_topology", "mesh",
                               "agent_memory_contract", "privacy_contract"}) {
    out[std::string(key)] = member_or_null(status, key);
  }
  for (std::string_view key : kStatusDiscoveryBundleKeys) out[std::string(key)] = member_or_null(status, key);
  out["sync"] = json::Object{{"cloud_plaintext_storage", false},
                             {"conflicts", 0},
                             {"enabled", false},
                             {"encrypted_bundles_implemented", false},
                             {"last_sync_unix_ms", nullptr},
                             {"operation_log_replay_implemented", false},
                             {"pending_operations", 0}};
  return out;
}

// The local row comes first, built from the identity. A flag that is missing or not a boolean
// reads false, and a missing id, label or source reads null. Each peer row is appended as
// mesh_peer_devices returns it.
json::Value mesh_list_devices_payload(const std::filesystem::path& store_dir) {
  const json::Value identity = mesh::device_identity_payload(store_dir);
  json::Array devices;
  devices.push_back(json::Object{{"available", boolean_or_false(identity, "available")},
                                 {"can_query_without_copy", true},
                                 {"can_receive_sync_bundle", false},
                                 {"id", member_or_null(identity, "id")},
                                 {"label", member_or_null(identity, "label")},
                                 {"local", true},
                                 {"public_key_configured", boolean_or_false(identity, "public_key_configured")},
                                 {"source", member_or_null(identity, "source")},
                                 {"status", "local"}});
  for (json::Value& peer : mesh::mesh_peer_devices(store_dir)) devices.push_back(std::move(peer));
  // The pair's second element is the revoked count, the same order read_mesh_settings unpacks as
  // (enrolled, revoked).
  const std::uint64_t revoked = mesh::mesh_peer_counts(store_dir).second;

  json::Object out;
  // Counts the local row too, so two peer rows give a count of 3.
  out["count"] = static_cast<std::uint64_t>(devices.size());
  out["devices"] = std::move(devices);
  out["copy_policy"] = kQueryWithoutCopy;
  out["encrypted_sync_bundles_implemented"] = false;
  out["federated_query_without_copy_implemented"] = false;
  out["local_device_id"] = member_or_null(identity, "id");
  out["revoked_peer_count"] = revoked;
  out["single_writer_scope"] = kSingleWriterScope;
  insert_status_discovery_bundle(out);
  return out;
}

// Reads the endpoint from the environment directly rather than through read_mesh_settings; both
// use the same fallback chain.
json::Value mesh_query_plan_payload(const std::filesystem::path& store_dir, const json::Value& arguments) {
  const json::Value identity = mesh::device_identity_payload(store_dir);
  const json::Value local_device_id = member_or_null(identity, "id");
  const std::string endpoint = mesh_daemon_endpoint();

  std::optional<std::string_view> query;
  if (auto text = optional_string(arguments, "query")) {
    // A query that is blank after trimming counts as absent. Because the trimmed text is what gets
    // hashed, "  cats " and "cats" produce the same hash.
    const std::string_view trimmed = trim_white_space(*text);
    if (!trimmed.empty()) query = trimmed;
  }
  std::uint64_t limit = 5;
  // Clamps to 1..50. For example, 0 becomes 1, 80 becomes 50, 7 stays 7, and an absent limit stays
  // 5.
  if (auto given = optional_usize(arguments, "limit")) limit = *given == 0 ? 1 : (*given > 50 ? 50 : *given);

  const std::vector<json::Value> peers = mesh::mesh_peer_devices(store_dir);
  json::Array routes;
  routes.push_back(json::Object{{"can_query_without_copy", true},
                                {"copies_remote_memory_into_local_store", false},
                                {"device_id", local_device_id},
                                {"endpoint", endpoint},
                                {"local", true},
                                {"returns_verbatim_evidence", true},
                                {"status", "ready"},
                                {"transport", "loopback_mcp_http_or_stdio"}});
  // A peer's endpoint address never leaves this document, only whether one is
  // known; members are copied as they are, null included.
  auto copied = [](const json::Value& peer, std::string_view key, json::Value fallback) {
    const json::Value* found = peer.find(key);
    return found == nullptr ? fallback : *found;
  };
  for (const json::Value& peer : peers) {
    // A peer route always reports can_query_without_copy false with a pending transport. status
    // and trust_state fall back to their defaults only when the member is absent.
    routes.push_back(json::Object{{"can_query_without_copy", false},
                                  {"copies_remote_memory_into_local_store", false},
                                  {"device_id", copied(peer, "id", nullptr)},
                                  {"endpoint_configured", copied(peer, "endpoint_configured", false)},
                                  {"local", false},
                                  {"returns_verbatim_evidence", true},
                                  {"status", copied(peer, "status", "configured_not_connected")},
                                  {"transport", "pending_encrypted_peer_rpc"},
                                  {"trust_state", copied(peer, "trust_state", "configured")}});
  }

  json::Object out;
  out["context_budget"] = json::Object{{"bounded", true},
                                       {"full_history_replay_required", false},
                                       {"raw_memory_content_in_plan", false},
                                       {"remote_results_imported_by_default", false},
                                       {"result_limit", limit}};
  out["implemented"] = json::Object{{"encrypted_operation_replay", false},
                                    {"encrypted_peer_rpc", false},
                                    {"federated_query_without_copy", false},
                                    {"local_query_without_copy", true},
                                    {"remote_result_import", false}};
  out["local_device_id"] = local_device_id;
  out["mode"] = "local_first_mesh_query_plan";
  // Counts the peer rows only, one fewer than routes. It comes from the registry's rows, not from
  // the settings' env-plus-enrolled sum.
  out["peer_count_configured"] = static_cast<std::uint64_t>(peers.size());
  out["privacy_contract"] = json::Object{{"cloud_can_read_memory_content", false},
                                         {"cloud_plaintext_storage", false},
                                         {"local_first", true},
                                         {"raw_query_redacted_in_plan", true},
                                         {"remote_memory_copy_required", false},
                                         {"remote_results_imported_by_default", false},
                                         {"retrieval_uses_llm", false},
                                         {"verbatim_evidence", true}};
  // With no query, the hash is null and present is false. The raw text is never placed in the
  // document.
  out["query"] = json::Object{{"hash", query ? json::Value(telemetry_hash(*query)) : json::Value()},
                              {"limit", limit},
                              {"present", query.has_value()},
                              {"raw_query_returned", false}};
  out["result_contract"] = json::Object{{"copies_remote_memory_into_local_store", false},
                                        {"preserves_provenance", true},
                                        {"preserves_source_device_id", true},
                                        {"ranked_evidence_envelopes", true},
                                        {"verbatim_evidence_on_execution", true}};
  out["routes"] = std::move(routes);
  return out;
}

json::Value mesh_policy_payload(const std::filesystem::path& store_dir) {
  const json::Value status = mesh_status_payload(store_dir);
  const json::Value* found_mesh = status.find("mesh");
  // A status without an object-valued mesh leaves `mesh` null, so every member_or_null lookup on
  // it below yields null.
  const json::Value mesh = found_mesh != nullptr && found_mesh->is_object() ? *found_mesh : json::Value();

  // The policy, cloud, routing and implemented constants are data; the live
  // mesh values are copied in from the status document.
  json::Value document = constant_document("mesh_policy_constants");
  json::Object& out = *document.as_object();
  for (std::string_view key : {"agent_memory_contract", "device", "local_store_topology", "privacy_contract"}) {
    out[std::string(key)] = member_or_null(status, key);
  }
  (*out["cloud_policy"].as_object())["role"] = member_or_null(mesh, "cloud_role");
  json::Object& routing = *out["routing_policy"].as_object();
  routing["mesh_configured"] = member_or_null(mesh, "configured");
  routing["peer_count_configured"] = member_or_null(mesh, "peer_count_configured");
  routing["relay_configured"] = member_or_null(mesh, "relay_configured");
  insert_status_discovery_bundle(out);
  return document;
}

}  // namespace qv
