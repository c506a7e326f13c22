/*
 * Stores one already-encrypted peer-RPC envelope in the outbox as a queued entry. The checks run
 * in a fixed order: user approval, the peer and direction arguments, then the envelope's shape
 * (kind, nesting depth, forbidden plaintext or key fields, hashes, expiry). Next it confirms that
 * the source is this device and that the target matches both the peer and the expected
 * fingerprint, and asks the route plan whether the route can be posted now. Only then does it take
 * the store lock, load the outbox and restamp set-back marks. Finally it either reports an
 * existing duplicate queued entry or appends a new entry and writes the file. No network I/O
 * happens here.
 */
#include "mcp/peer_rpc_tools/outbox_enqueue.h"

#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/records/telemetry.h"
#include "core/store/store_lock.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/arguments.h"
#include "mcp/peer_rpc_tools/handoff.h"
#include "mcp/peer_rpc_tools/route_plan.h"
#include "mcp/peer_rpc_tools/sealed_envelope.h"
#include "mesh/device_identity.h"
#include "mesh/peer_rpc_queue.h"
#include "mesh/peer_rpc_queue_rules.h"

namespace qv {

namespace {

using json::Value;
using namespace mesh_tools;
using mesh::MeshPeerRpcOutboxEntry;

constexpr const char* kFingerprintError =
    "expected_peer_public_key_fingerprint must be a 64-character SHA-256 hex string";

// Accepts exactly 64 lowercase hex digits. Uppercase is rejected, which is why a given fingerprint
// is trimmed and lowercased first.
bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string trimmed_lower(std::string_view s) { return to_lower_ascii(trim_white_space(s)); }

}  // namespace

Result<Value, std::string> mesh_peer_rpc_outbox_enqueue_payload(const std::filesystem::path& store_dir,
                                                                const Value& arguments) {
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_peer_rpc_outbox_enqueue"); !approved) {
    return err(std::move(approved).error());
  }
  auto peer_id = peer_device_id_argument(arguments);
  if (!peer_id) return err(std::move(peer_id).error());
  auto direction = direction_argument(arguments);
  if (!direction) return err(std::move(direction).error());
  // Dereferenced without a check: this relies on direction_argument having accepted only a
  // direction that route_of knows.
  const Route& route = *route_of(*direction);
  const std::string key = route.argument_key;
  const Value* envelope_ptr = arguments.find(key);
  // The message names the route's argument key, for example "<key> is required for
  // direction=request".
  if (!envelope_ptr) return err(key + " is required for direction=" + *direction);
  const Value& envelope = *envelope_ptr;
  const Value* kind = envelope.find("kind");
  if (!kind || !kind->as_string() || *kind->as_string() != route.envelope_kind) {
    return err(key + ".kind must be " + route.envelope_kind);
  }
  // The depth bound caps how deeply nested the stored envelope may be. It is checked before the
  // forbidden-field scan walks the envelope.
  if (json::nesting_depth(envelope) > mesh::kOutboxEnvelopeMaxNesting) {
    return err(key + " must not nest arrays and objects more than " +
               std::to_string(mesh::kOutboxEnvelopeMaxNesting) + " levels deep");
  }
  // The first forbidden field found is named in the error. The dispatch pass repeats this scan
  // before it posts.
  if (auto field = mesh::mesh_peer_rpc_outbox_forbidden_payload_field(envelope)) {
    return err("peer RPC outbox accepts encrypted envelopes only; forbidden plaintext or key field `" + *field +
               "` is present");
  }
  auto ciphertext_hash = hex64_field(envelope, "ciphertext_hash", key + ".");
  if (!ciphertext_hash) return err(std::move(ciphertext_hash).error());
  auto expires = required_u128(envelope, "expires_at_unix_ms");
  if (!expires) return err(std::move(expires).error());
  const u128 now = unix_ms_now();
  // The boundary is exclusive: an envelope whose expiry equals `now` is already rejected.
  if (now >= *expires) return err(std::string("peer RPC envelope is expired"));
  auto source_raw = required_string(envelope, "source_device_id");
  if (!source_raw) return err(std::move(source_raw).error());
  // The source and target ids are trimmed before comparison, so surrounding white space in the
  // envelope never causes a mismatch.
  const std::string source_id = trimmed(*source_raw);
  auto source_fp = hex64_field(envelope, "source_public_key_fingerprint", key + ".");
  if (!source_fp) return err(std::move(source_fp).error());
  auto target_raw = required_string(envelope, "target_device_id");
  if (!target_raw) return err(std::move(target_raw).error());
  if (trimmed(*target_raw) != *peer_id) return err(std::string("peer_device_id must match the envelope target_device_id"));
  auto target_fp = hex64_field(envelope, "target_public_key_fingerprint", key + ".");
  if (!target_fp) return err(std::move(target_fp).error());
  const Value identity = mesh::device_identity_payload(store_dir);
  const auto local_id = optional_string(identity, "id");
  if (std::string_view(local_id.value_or("")) != source_id) {
    return err(std::string("outgoing peer RPC envelope source_device_id must match local device"));
  }
  const auto local_fp = optional_string(identity, "public_key_fingerprint");
  // The local fingerprint must be 64 characters long and equal the envelope's source fingerprint
  // exactly.
  if (!local_fp || local_fp->size() != 64 || *local_fp != *source_fp) {
    return err(std::string("outgoing peer RPC envelope source_public_key_fingerprint must match local device"));
  }
  std::string expected = *target_fp;
  if (const auto given = optional_string(arguments, "expected_peer_public_key_fingerprint"); given && !is_blank(*given)) {
    expected = trimmed_lower(*given);
  }
  if (!is_lower_hex64(expected)) return err(std::string(kFingerprintError));
  if (expected != *target_fp) {
    return err(std::string("expected_peer_public_key_fingerprint must match envelope target_public_key_fingerprint"));
  }
  // The envelope's result budget and privacy ceiling feed the route plan, so the route is judged
  // against what this envelope needs.
  const std::uint64_t budget = mesh::mesh_peer_rpc_envelope_result_budget(envelope);
  auto ceiling = envelope_privacy_ceiling(envelope);
  if (!ceiling) return err(std::move(ceiling).error());
  auto plan = mesh_peer_rpc_route_plan_payload(store_dir,
                                               route_plan_arguments(*peer_id, *direction, expected, budget, *ceiling));
  if (!plan) return err(std::move(plan).error());
  // A blocked route fails the call with the plan's reasons in compact JSON, and nothing is stored.
  if (!can_post_now(*plan)) {
    return err("peer RPC route is not queueable: " + json::to_compact(blocked_reasons_of(*plan)));
  }
  auto texts = route_texts(*plan);
  if (!texts) return err(std::move(texts).error());

  // The canonical form makes the hash independent of key order and spacing. Duplicate detection
  // below keys on this hash.
  const std::string envelope_hash = telemetry_hash(json::to_canonical_compact(envelope));
  // The id text includes `now`, so enqueuing the same envelope again once no queued duplicate
  // remains yields a different id.
  const std::string id_text = *direction + ":" + *peer_id + ":" + envelope_hash + ":" + u128_to_string(now);

  // Every check above runs before the lock is taken, which keeps the lock's hold short. The lock
  // is held until the function returns.
  auto lock = lock_store(store_dir);
  if (!lock) return err(lock.error().text);
  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  // A mark set back holds its entry one lease from this call, then lapses.
  const bool restamped = mesh::restamp_outbox_marks_set_back(loaded->entries, now);
  // A match on direction, peer and envelope hash that mesh_peer_rpc_outbox_duplicate_queued_entry
  // still counts as queued at `now` adds nothing. Only restamped marks are written in that case.
  if (const MeshPeerRpcOutboxEntry* existing =
          mesh::mesh_peer_rpc_outbox_duplicate_queued_entry(loaded->entries, *direction, *peer_id, envelope_hash, now)) {
    if (restamped) {
      auto saved = mesh::write_mesh_peer_rpc_outbox(store_dir, *loaded);
      if (!saved) return err(std::move(saved).error());
    }
    Value view = mesh::mesh_peer_rpc_outbox_entry_public_payload(*existing, now);
    return Value(json::Object{{"mode", "local_mesh_peer_rpc_outbox_enqueue"},
                              {"queued", false},
                              {"duplicate", true},
                              {"entry", std::move(view)},
                              {"outbox", outbox_summary(*loaded)}});
  }
  MeshPeerRpcOutboxEntry entry;
  // The id is the prefix "mesh_rpc_out_" followed by the first 16 characters of the hash of
  // `id_text`.
  entry.id = "mesh_rpc_out_" + telemetry_hash(id_text).substr(0, 16);
  entry.direction = *direction;
  entry.peer_device_id = *peer_id;
  entry.peer_public_key_fingerprint = *target_fp;
  entry.envelope_kind = route.envelope_kind;
  entry.envelope_hash = envelope_hash;
  entry.ciphertext_hash = *ciphertext_hash;
  entry.route_path = texts->path;
  entry.route_url = texts->url;
  entry.argument_key = key;
  entry.local_tool = texts->local_tool;
  entry.cli_helper = texts->cli_helper;
  entry.status = mesh::kStatusQueued;
  entry.queued_at_unix_ms = now;
  entry.expires_at_unix_ms = *expires;
  // The envelope is stored under the route's argument key, and the dispatch pass reads it back
  // through entry.argument_key.
  entry.arguments = json::Object{{key, envelope}};
  // The view is built before the entry is moved into the vector.
  Value view = mesh::mesh_peer_rpc_outbox_entry_public_payload(entry, now);
  loaded->entries.push_back(std::move(entry));
  // If the write fails, an error is returned and the new entry is not kept.
  if (auto saved = mesh::write_mesh_peer_rpc_outbox(store_dir, *loaded); !saved) return err(std::move(saved).error());
  // The summary is taken after the push, so its counts include the new entry.
  Value outbox = outbox_summary(*loaded);
  return Value(json::Object{
      {"mode", "local_mesh_peer_rpc_outbox_enqueue"},
      {"queued", true},
      {"duplicate", false},
      {"entry", std::move(view)},
      {"outbox", std::move(outbox)},
      {"handoff_contract",
       json::Object{
           {"payload_stored_locally", true},
           {"payload_returned", false},
           {"network_io_performed", false},
           {"remote_query_executed", false},
           {"remote_result_imported", false},
           {"stores_already_encrypted_envelopes_only", true},
           {"plaintext_query_allowed", false},
           {"plaintext_result_allowed", false},
           {"copies_remote_memory_into_local_store", false},
           {"raw_public_key_returned", false},
           {"private_key_material_returned", false},
           {"memory_content_returned", false},
       }},
  });
}

}  // namespace qv
