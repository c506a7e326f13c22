#pragma once
// What the exporter and the importer of a revocation manifest must agree
// on byte for byte: the entry of one revoked peer, the hash over the list of
// entries and the text the exporting device signs.

#include <string>
#include <string_view>

#include "base/json.h"
#include "mesh/peers.h"

namespace qv::mesh {

inline constexpr const char* kRevocationTag = "quorvalent-mesh-revocation-v1";

// The fourteen-key entry of a peer the caller knows to be revoked. It names
// the peer by id and carries its key, reason and approver only as SHA-256
// hex (null when absent).
json::Value mesh_peer_revocation_manifest_entry(const MeshPeerRecord& peer);

// SHA-256 hex of the canonical compact text of `values` as one JSON array
// ("[]" for none). Any JSON values are accepted, so an importer hashes the
// elements it received, whatever their white space or key order was.
std::string mesh_revocation_manifest_hash(const json::Array& values);

// The signed text: the tag line, then source_device_id,
// source_public_key_fingerprint and manifest_hash as "name=value" lines,
// joined by line feeds with none at the end; values inserted unchanged.
std::string mesh_revocation_signature_payload(std::string_view source_device_id,
                                              std::string_view source_public_key_fingerprint,
                                              std::string_view manifest_hash);

}  // namespace qv::mesh
