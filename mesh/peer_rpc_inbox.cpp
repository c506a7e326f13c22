/*
 * Builds the public view and the hash text of an inbox receipt, and records a receipt into the
 * inbox file. The view and its receipt_hash come from the receipt as passed, its id included.
 * Recording fills in a missing id, then loads, replaces and saves under the store lock.
 */
#include "mesh/peer_rpc_inbox.h"

#include <optional>
#include <utility>

#include "base/u128.h"
#include "core/records/telemetry.h"
#include "core/store/store_lock.h"
#include "mesh/peer_rpc_queue_rules.h"

namespace qv::mesh {

namespace {

// An absent count shows as JSON null rather than 0, which keeps "not measured" apart from zero.
json::Value optional_count(const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(nullptr); }

// The quoted form of an optional text inside the hashed text.
std::string quoted_text(std::string_view s) {
  // Escaping quote and backslash keeps the closing quote unambiguous, so the text inside cannot
  // end the quoted part early.
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string mesh_peer_rpc_inbox_receipt_hash_text(const MeshPeerRpcInboxReceipt& r) {
  // Example: response hash "ab" and result count 3 end the text with ":Some(\"ab\"):Some(3)"; with
  // both absent it ends ":None:None". The other fields are joined with ':' and are not escaped.
  const std::string response_hash =
      r.response_envelope_hash ? "Some(" + quoted_text(*r.response_envelope_hash) + ")" : std::string("None");
  const std::string result_count = r.result_count ? "Some(" + std::to_string(*r.result_count) + ")" : std::string("None");
  return r.id + ":" + r.status + ":" + r.direction + ":" + r.peer_device_id + ":" + r.envelope_hash + ":" +
         response_hash + ":" + result_count;
}

json::Value mesh_peer_rpc_inbox_receipt_public_payload(const MeshPeerRpcInboxReceipt& r) {
  return json::Object{
      {"receipt_id", r.id},
      {"receipt_hash", telemetry_hash(mesh_peer_rpc_inbox_receipt_hash_text(r))},
      {"direction", r.direction},
      {"status", r.status},
      {"peer_device_id", r.peer_device_id},
      {"peer_public_key_fingerprint", r.peer_public_key_fingerprint},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"envelope_kind", r.envelope_kind},
      {"envelope_hash", r.envelope_hash},
      {"ciphertext_hash", r.ciphertext_hash},
      {"plaintext_payload_hash", r.plaintext_payload_hash},
      {"request_id", r.request_id},
      {"request_envelope_hash", json::optional_text(r.request_envelope_hash)},
      {"response_id", json::optional_text(r.response_id)},
      {"response_envelope_hash", json::optional_text(r.response_envelope_hash)},
      {"received_at_unix_ms", unix_ms_value(r.received_at_unix_ms)},
      {"privacy_ceiling", r.privacy_ceiling},
      {"result_count", optional_count(r.result_count)},
      {"returned_result_count", optional_count(r.returned_result_count)},
      {"used_chars", optional_count(r.used_chars)},
      {"returned_chars", optional_count(r.returned_chars)},
      {"payload_returned", false},
      {"ciphertext_returned", false},
      {"plaintext_query_returned", false},
      {"plaintext_result_returned", false},
      {"evidence_content_returned", false},
      {"remote_result_imported", false},
      {"copies_remote_memory_into_local_store", false},
      {"raw_public_key_returned", false},
      {"private_key_material_returned", false},
      {"shared_secret_returned", false},
      {"memory_content_returned", false},
  };
}

Result<json::Value, std::string> record_mesh_peer_rpc_inbox_receipt(const std::filesystem::path& store_dir,
                                                                    MeshPeerRpcInboxReceipt receipt) {
  // The id is derived from status, direction, envelope hash and receive time, so the same envelope
  // with the same outcome at the same millisecond gets the same id: "mesh_rpc_inbox_" plus the
  // first 16 characters of the hash.
  if (receipt.id.empty()) {
    const std::string seed = receipt.status + ":" + receipt.direction + ":" + receipt.envelope_hash + ":" +
                             u128_to_string(receipt.received_at_unix_ms);
    receipt.id = "mesh_rpc_inbox_" + telemetry_hash(seed).substr(0, 16);
  }
  // The view is built before the receipt is moved into the list below, after which the receipt
  // cannot be used.
  json::Value view = mesh_peer_rpc_inbox_receipt_public_payload(receipt);
  auto lock = lock_store(store_dir);
  if (!lock) return err(lock.error().text);
  auto loaded = load_mesh_peer_rpc_inbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  replace_and_cap_inbox_receipts(loaded->receipts, std::move(receipt));
  if (auto saved = save_mesh_peer_rpc_inbox(store_dir, std::move(*loaded)); !saved) return err(std::move(saved).error());
  return view;
}

}  // namespace qv::mesh
