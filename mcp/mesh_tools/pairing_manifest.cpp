/*
 * Assembles the pairing manifest by starting from a constant document and overwriting its live
 * members with copies from the mesh status and device list of the store. copied walks a path of
 * object keys and yields null at any missing step, so a status lacking a member puts null in the
 * manifest rather than failing. The "pairing" and "mesh" members are written into in place, so the
 * constant document is expected to already hold them as objects.
 */
#include "mcp/mesh_tools/pairing_manifest.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "mcp/documents/document_builder.h"
#include "mcp/documents/pairing_documents.h"
#include "mcp/mesh_tools/mesh_documents.h"

namespace qv {

namespace {

// A whole copy of the value at `path` under `document`; null when a step is
// missing or not an object.
json::Value copied(const json::Value& document, std::initializer_list<std::string_view> path) {
  const json::Value* at = &document;
  for (std::string_view key : path) {
    // A step that is missing ends the walk at once with null.
    at = at->find(key);
    if (at == nullptr) return json::Value();
  }
  // Returns a whole copy, so later edits to the manifest never touch the status document.
  return *at;
}

}  // namespace

json::Value mesh_pairing_manifest_payload(const std::filesystem::path& store_dir) {
  // Both source payloads are built before the document, and every live value below is read from
  // these two.
  const json::Value status = mesh_status_payload(store_dir);
  const json::Value devices = mesh_list_devices_payload(store_dir);

  // Install, the constant pairing and mesh flags, the implemented flags and
  // the not-yet list are data; the live values are put in below.
  json::Value document = constant_document("mesh_pairing_manifest_constants");
  json::Object& out = *document.as_object();

  json::Object store;
  // Only these three store members are copied; any other store member of the status is left out.
  for (std::string_view key : {"ready", "records", "wal_valid"}) {
    store[std::string(key)] = copied(status, {"store", key});
  }
  out["store"] = std::move(store);
  // These members are taken whole from the status and replace whatever the constant document holds
  // under the same names.
  for (std::string_view key : {"device", "daemon_runtime", "mcp", "agent_memory_contract", "local_store_topology",
                               "privacy_contract"}) {
    out[std::string(key)] = copied(status, {key});
  }

  json::Object& pairing = *out["pairing"].as_object();
  pairing["local_public_key_configured"] = copied(status, {"device", "public_key_configured"});
  pairing["local_public_key_fingerprint"] = copied(status, {"device", "public_key_fingerprint"});
  pairing["local_public_key_fingerprint_algorithm"] = copied(status, {"device", "public_key_fingerprint_algorithm"});
  pairing["local_signing_key_configured"] = copied(status, {"device", "signing_key_configured"});
  pairing["local_signing_key_valid"] = copied(status, {"device", "signing_key_valid"});
  pairing["mesh_configured"] = copied(status, {"mesh", "configured"});
  pairing["relay_configured"] = copied(status, {"mesh", "relay_configured"});
  pairing["peer_count_configured"] = copied(status, {"mesh", "peer_count_configured"});

  json::Object& mesh = *out["mesh"].as_object();
  mesh["configured_devices"] = copied(devices, {"count"});
  // Filled from the same status member as pairing's peer_count_configured, so the two always
  // agree.
  mesh["configured_peer_placeholders"] = copied(status, {"mesh", "peer_count_configured"});
  mesh["copy_policy"] = copied(status, {"mesh", "copy_policy"});
  mesh["cloud_role"] = copied(status, {"mesh", "cloud_role"});

  out["discovery_surfaces"] = mesh_pairing_manifest_discovery_surfaces_payload();
  return document;
}

}  // namespace qv
