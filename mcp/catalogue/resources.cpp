/*
 * Builds the resource catalogue once from the embedded resources.json, then serves resource
 * descriptors and resource reads from it. Each row is checked for unknown members and turned into
 * a Resource. A Markdown row names an embedded text file, and a JSON row is paired by URI with a
 * builder from kDocumentBuilders, which turns a store directory into the document. load_catalogue
 * also checks that every builder entry matches a JSON row and that no URI repeats.
 * resource_read_payload looks up the URI and returns either the text file or the builder's output,
 * pretty-printed.
 */
#include "mcp/catalogue/resources.h"

#include <utility>
#include <vector>

#include "mcp/documents/benchmark_documents.h"
#include "mcp/documents/daemon_documents.h"
#include "mcp/documents/import_replay_documents.h"
#include "mcp/documents/model_vendor_documents.h"
#include "mcp/documents/omni_modal_documents.h"
#include "mcp/documents/pairing_documents.h"
#include "mcp/documents/peer_rpc_contract_documents.h"
#include "mcp/documents/peer_rpc_stage_contracts.h"
#include "mcp/documents/production_documents.h"
#include "mcp/documents/secure_storage_documents.h"
#include "mcp/frame/arguments.h"
#include "mcp/frame/embedded_data.h"
#include "mcp/mesh_tools/key_status.h"
#include "mcp/mesh_tools/mesh_documents.h"

namespace qv {

namespace {

constexpr std::string_view kCatalogueFile = "resources.json";
constexpr std::string_view kMarkdown = "text/markdown";
constexpr std::string_view kJson = "application/json";

using DocumentBuilder = json::Value (*)(const std::filesystem::path& store_dir);

// A builder that takes no input, in the table's shape.
template <auto Builder>
json::Value ignores_store_dir(const std::filesystem::path&) {
  // The path is dropped, so each of these documents is the same for every store directory.
  return Builder();
}

// The builder of every JSON resource; a builder that takes no input is put in
// as ignores_store_dir<name_payload>. A JSON resource without one is a fault
// of the data, found when the catalogue is first read.
constexpr std::pair<std::string_view, DocumentBuilder> kDocumentBuilders[] = {
    {"quorvalent://agent-memory/model-vendor-adapter-contract", ignores_store_dir<model_vendor_adapter_contract_payload>},
    {"quorvalent://benchmarks/current-gates", ignores_store_dir<benchmark_current_gates_resource>},
    {"quorvalent://benchmarks/judged-qa-contract", ignores_store_dir<benchmark_judged_qa_contract_payload>},
    {"quorvalent://production/readiness", ignores_store_dir<production_readiness_payload>},
    {"quorvalent://production/enterprise-readiness-contract", ignores_store_dir<enterprise_readiness_contract_payload>},
    {"quorvalent://production/enterprise-operations-contract", ignores_store_dir<enterprise_operations_contract_payload>},
    {"quorvalent://production/enterprise-identity-access-contract", ignores_store_dir<enterprise_identity_access_contract_payload>},
    {"quorvalent://production/enterprise-audit-retention-contract", ignores_store_dir<enterprise_audit_retention_contract_payload>},
    {"quorvalent://production/enterprise-observability-slo-contract", ignores_store_dir<enterprise_observability_slo_contract_payload>},
    {"quorvalent://production/enterprise-incident-change-contract", ignores_store_dir<enterprise_incident_change_contract_payload>},
    {"quorvalent://production/smoke-contract", ignores_store_dir<production_smoke_contract_payload>},
    {"quorvalent://mesh/daemon-loop", ignores_store_dir<mesh_peer_rpc_daemon_loop_manifest_payload>},
    {"quorvalent://mesh/peer-rpc-preflight-contract", ignores_store_dir<mesh_peer_rpc_preflight_contract_payload>},
    {"quorvalent://mesh/transport-session-contract", ignores_store_dir<mesh_transport_session_contract_payload>},
    {"quorvalent://mesh/peer-rpc-envelope-contract", ignores_store_dir<mesh_peer_rpc_envelope_contract_payload>},
    {"quorvalent://mesh/peer-rpc-request-envelope-contract", ignores_store_dir<mesh_peer_rpc_request_envelope_contract_payload>},
    {"quorvalent://mesh/peer-rpc-request-execute-contract", ignores_store_dir<mesh_peer_rpc_request_execute_contract_payload>},
    {"quorvalent://mesh/peer-rpc-response-open-contract", ignores_store_dir<mesh_peer_rpc_response_open_contract_payload>},
    {"quorvalent://mesh/peer-rpc-local-execution-contract", ignores_store_dir<mesh_peer_rpc_local_execution_contract_payload>},
    {"quorvalent://mesh/peer-rpc-route-plan-contract", ignores_store_dir<mesh_peer_rpc_route_plan_contract_payload>},
    {"quorvalent://mesh/peer-rpc-handoff-contract", ignores_store_dir<mesh_peer_rpc_handoff_contract_payload>},
    {"quorvalent://mesh/peer-rpc-worker-contract", ignores_store_dir<mesh_peer_rpc_worker_contract_payload>},
    {"quorvalent://mesh/peer-rpc-receipt-retention-contract", ignores_store_dir<mesh_peer_rpc_receipt_retention_contract_payload>},
    {"quorvalent://mesh/peer-rpc-observability-contract", ignores_store_dir<mesh_peer_rpc_observability_contract_payload>},
    {"quorvalent://mesh/import-replay-decision", ignores_store_dir<import_replay_policy_decision_discovery_payload>},
    {"quorvalent://mesh/import-replay-policy", ignores_store_dir<mesh_import_replay_policy_resource>},
    {"quorvalent://mesh/remote-result-import-contract", ignores_store_dir<remote_result_import_engine_contract_payload>},
    {"quorvalent://mesh/operation-replay-apply-contract", ignores_store_dir<encrypted_operation_replay_apply_engine_contract_payload>},
    {"quorvalent://mesh/key-custody", mesh_key_status_payload},
    {"quorvalent://mesh/secure-storage-readiness", ignores_store_dir<secure_storage_readiness_discovery_payload>},
    {"quorvalent://mesh/secure-storage-backend-contract", ignores_store_dir<secure_storage_backend_contract_payload>},
    {"quorvalent://mesh/secure-storage-migration-contract", ignores_store_dir<secure_storage_migration_contract_payload>},
    {"quorvalent://mesh/pairing-proof-token-contract", ignores_store_dir<mesh_pairing_proof_token_contract_payload>},
    {"quorvalent://mesh/device-revoke-contract", ignores_store_dir<mesh_device_revoke_contract_payload>},
    {"quorvalent://mesh/pairing-enrollment-contract", ignores_store_dir<mesh_pairing_enrollment_contract_payload>},
    {"quorvalent://mesh/revocation-sync-contract", ignores_store_dir<mesh_revocation_sync_contract_payload>},
    {"quorvalent://mesh/revocation-manifest-contract", ignores_store_dir<mesh_revocation_manifest_contract_payload>},
    {"quorvalent://mesh/revocation-import-contract", ignores_store_dir<mesh_revocation_import_contract_payload>},
    {"quorvalent://mesh/status", mesh_status_payload},
    {"quorvalent://mesh/worker-retention-sweep", ignores_store_dir<daemon_worker_retention_sweep_discovery_payload>},
    {"quorvalent://omni-modal/discovery", ignores_store_dir<omni_modal_contract_discovery_payload>},
    {"quorvalent://omni-modal/extraction-readiness", ignores_store_dir<omni_modal_extraction_readiness_payload>},
};

// The mime_type decides which field is used: text_file for Markdown, builder for JSON;
// load_resource sets only that one.
struct Resource {
  std::string uri;
  std::string mime_type;
  json::Value descriptor;
  std::string text_file;             // Markdown resources
  DocumentBuilder builder = nullptr;  // JSON resources
};

struct Catalogue {
  std::vector<Resource> resources;
  // load_catalogue fills these views only after every resource has been pushed, so no later
  // reallocation of resources can move the strings they point into.
  std::vector<std::string_view> uris;  // into `resources`
};

Resource load_resource(const json::Value& row) {
  constexpr std::string_view file = kCatalogueFile;
  // Any member outside this list is a fault, so a misspelt key such as "mimetype" is caught
  // instead of being ignored.
  static constexpr std::string_view kMembers[] = {"audience", "description", "mimeType", "name",
                                                  "priority", "text",        "title",    "uri"};
  // as_object is dereferenced without a check; load_catalogue calls this function only for rows
  // that passed is_object.
  for (const auto& [key, value] : *row.as_object()) {
    bool known = false;
    for (std::string_view member : kMembers) known = known || key == member;
    if (!known) data_fault(file, "unexpected member " + key);
  }
  Resource resource;
  resource.uri = data_string(file, row, "uri");
  resource.mime_type = data_string(file, row, "mimeType");
  const json::Value& priority = data_member(file, row, "priority");
  // Only a value held as a double passes, and it is copied into the descriptor unchanged.
  if (!priority.is_double()) data_fault(file, resource.uri + ": priority is not a floating-point number");
  json::Array audience;
  for (const json::Value& entry : data_array(file, row, "audience")) {
    if (!entry.is_string()) data_fault(file, resource.uri + ": audience holds a non-string");
    // The audience entries are copied as given, in their order.
    audience.push_back(entry);
  }
  resource.descriptor = json::Object{
      {"annotations", json::Object{{"audience", std::move(audience)}, {"priority", priority}}},
      {"description", data_string(file, row, "description")},
      {"mimeType", resource.mime_type},
      {"name", data_string(file, row, "name")},
      {"title", data_string(file, row, "title")},
      {"uri", resource.uri},
  };

  // A Markdown row must name its text file; data_string reports the row if it does not.
  if (resource.mime_type == kMarkdown) {
    resource.text_file = data_string(file, row, "text");
    (void)embedded_text(resource.text_file);  // fails now rather than on the first read
  } else if (resource.mime_type == kJson) {
    // A JSON row must not carry "text", because its content comes only from its builder.
    if (row.find("text") != nullptr) data_fault(file, resource.uri + ": a JSON document has no text file");
    bool has_builder_row = false;
    // The loop does not stop at the first match, so if a URI were listed twice in the table, the
    // later builder would be used.
    for (const auto& [uri, builder] : kDocumentBuilders) {
      if (uri != resource.uri) continue;
      has_builder_row = true;
      resource.builder = builder;
    }
    // has_builder_row is false when no entry matches; the null test covers an entry whose function
    // pointer is null.
    if (!has_builder_row || resource.builder == nullptr) {
      data_fault(file, resource.uri + ": no builder in the builder table");
    }
  } else {
    // Only the two MIME types above are accepted, so every stored Resource is either Markdown or
    // JSON.
    data_fault(file, resource.uri + ": unknown mimeType " + resource.mime_type);
  }
  return resource;
}

Catalogue load_catalogue() {
  json::Value rows = embedded_json(kCatalogueFile);
  if (!rows.is_array()) data_fault(kCatalogueFile, "not an array");
  Catalogue catalogue;
  // The JSON rows are counted so the total can be compared with the builder table.
  size_t json_documents = 0;
  for (const json::Value& row : *rows.as_array()) {
    if (!row.is_object()) data_fault(kCatalogueFile, "a row is not an object");
    catalogue.resources.push_back(load_resource(row));
    if (catalogue.resources.back().mime_type == kJson) ++json_documents;
  }
  // Every JSON row has already found its builder, so when the counts match, no table entry is left
  // unused; once the URI check below has passed, no row can be counted twice. For example, a table
  // of 3 entries against 2 JSON rows means one entry names a Markdown URI or one the file lacks.
  if (json_documents != std::size(kDocumentBuilders)) {
    data_fault(kCatalogueFile, "the builder table names a URI that is not a JSON resource");
  }
  for (const Resource& resource : catalogue.resources) {
    // Each URI is compared with every earlier one, and a repeat is a data fault.
    for (std::string_view seen : catalogue.uris) {
      if (seen == resource.uri) data_fault(kCatalogueFile, "duplicate uri " + resource.uri);
    }
    catalogue.uris.push_back(resource.uri);
  }
  return catalogue;
}

// Built once: the table never changes while the server runs.
const Catalogue& catalogue() {
  // Every check in load_resource and load_catalogue runs here, on the first call; the static's
  // initialisation is thread-safe.
  static const Catalogue instance = load_catalogue();
  return instance;
}

// This is a linear search in file order; unknown URIs give nullptr.
const Resource* find_resource(std::string_view uri) {
  for (const Resource& resource : catalogue().resources) {
    if (resource.uri == uri) return &resource;
  }
  return nullptr;
}

}  // namespace

// The span covers the static catalogue's views, which stay valid for the rest of the program.
std::span<const std::string_view> resource_uris() { return catalogue().uris; }

json::Value resource_descriptor(std::string_view uri) {
  const Resource* resource = find_resource(uri);
  // An unknown URI gives a null value.
  return resource == nullptr ? json::Value() : resource->descriptor;
}

json::Value resource_text(std::string_view uri, std::string_view mime_type, std::string text) {
  // The response holds exactly one content entry, which echoes the URI as the caller passed it.
  json::Object content{{"mimeType", mime_type}, {"text", std::move(text)}, {"uri", uri}};
  return json::Object{{"contents", json::Array{std::move(content)}}};
}

Result<json::Value, std::string> resource_read_payload(const std::filesystem::path& store_dir,
                                                       const json::Value& params) {
  auto uri = required_string(params, "uri");
  if (!uri.ok()) return err(std::move(uri.error()));
  const Resource* resource = find_resource(*uri);
  // The error text is "resource not found: " followed by the requested URI.
  if (resource == nullptr) return err("resource not found: " + std::string(*uri));
  if (resource->mime_type == kMarkdown) {
    // On every read, the Markdown text is copied from the embedded file into a new string.
    return resource_text(*uri, kMarkdown, std::string(embedded_text(resource->text_file)));
  }
  // Anything that is not Markdown is JSON here, because load_resource accepts no other MIME type
  // and gives every JSON row a non-null builder. The builder runs on each read, so a document that
  // uses store_dir shows the store as it is at that moment.
  return resource_text(*uri, kJson, json::to_pretty(resource->builder(store_dir)));
}

}  // namespace qv
