/*
 * Implements the local peer RPC outbox tools on the outbox file under store_dir. The route plan
 * reads the peer records and reports reason codes, with no network I/O. Enqueue checks an
 * already-encrypted envelope against the local identity and that plan, then appends a queued entry
 * under the store lock. Dispatch expires stale entries and picks the first due match. It marks
 * that entry in flight and saves, drops the lock for the HTTP post, then relocks and writes the
 * outcome only if the entry still holds its mark. Status and receipts only read the file and build
 * public views of its entries.
 */
#include "mcp/mesh_tools/peer_rpc_outbox.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/records/contracts.h"
#include "core/records/telemetry.h"
#include "core/store/store_lock.h"
#include "mcp/frame/arguments.h"
#include "mcp/frame/scope_arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mesh/device_identity.h"
#include "mesh/key_text.h"
#include "mesh/peer_rpc_http.h"
#include "mesh/peer_rpc_queue.h"
#include "mesh/peer_rpc_queue_rules.h"
#include "mesh/peers.h"

namespace qv {

namespace {

using json::Value;
using namespace mesh_tools;
using mesh::MeshPeerRpcOutboxEntry;
using mesh::MeshPeerRpcOutboxSnapshot;

// One text shared by the route plan, enqueue and dispatch, so a bad fingerprint reads the same
// whichever tool rejects it.
constexpr const char* kFingerprintError =
    "expected_peer_public_key_fingerprint must be a 64-character SHA-256 hex string";
// Enqueue requires an envelope's kind to equal this text exactly, with no trimming or case
// folding.
constexpr const char* kRequestKind = "quorvalent_mesh_peer_rpc_request_envelope";
// Also the only kind that acceptable_peer_response passes on from a peer's reply to a request
// handoff.
constexpr const char* kResponseKind = "quorvalent_mesh_peer_rpc_response_envelope";
// Every document the dispatch tool returns carries this mode: no match, blocked, transport failure
// and posted.
constexpr const char* kDispatchMode = "local_mesh_peer_rpc_outbox_dispatch_once";
// Only its hash is stored, as the entry's last_error_hash. The text itself is never returned.
constexpr const char* kJsonRpcErrorReason = "peer RPC handoff reply carries a JSON-RPC error";

// Fixed description of one direction. The path is appended to the peer's normalised origin to form
// the URL. argument_key names the envelope member both in the tool arguments and in the stored
// entry's arguments. envelope_kind is the kind enqueue requires.
struct Route {
  const char* path;
  const char* argument_key;
  const char* local_tool;
  const char* cli_helper;
  const char* envelope_kind;
};

constexpr Route kRequestRoute{"/mesh/peer-rpc/request", "peer_rpc_request_envelope",
                              "quorvalent_mesh_peer_rpc_request_execute", "quorvalent mesh-peer-rpc-post-request",
                              kRequestKind};
constexpr Route kResponseRoute{"/mesh/peer-rpc/response", "peer_rpc_response_envelope",
                               "quorvalent_mesh_peer_rpc_response_open", "quorvalent mesh-peer-rpc-post-response",
                               kResponseKind};

// Exact, case-sensitive match on text callers have already trimmed, so "Request" is rejected. The
// null return is how callers validate a direction.
const Route* route_of(std::string_view direction) {
  if (direction == "request") return &kRequestRoute;
  if (direction == "response") return &kResponseRoute;
  return nullptr;
}

// Used on fingerprints and ciphertext hashes after trimmed_lower, so upper-case input is accepted
// only because it was lowered first.
bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Applied only to the peer's stored public key, which is never lower-cased. 64 hex digits encode
// 32 bytes.
bool is_hex64_any_case(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// For example, "  AB12…  " becomes "ab12…". Trimming happens before lowering, so surrounding white
// space never reaches the hex check.
std::string trimmed_lower(std::string_view s) { return to_lower_ascii(trim_white_space(s)); }

// The trimmed peer id of an argument object, with its two length texts.
Result<std::string, std::string> peer_device_id_argument(const Value& arguments) {
  // required_string supplies its own error text when the member is missing or not a string.
  auto raw = required_string(arguments, "peer_device_id");
  if (!raw) return err(std::move(raw).error());
  std::string id = trimmed(*raw);
  if (id.empty()) return err(std::string("peer_device_id must not be empty"));
  // Counts UTF-8 characters, not bytes, so 128 multi-byte characters still pass.
  if (utf8_char_count(id) > 128) return err(std::string("peer_device_id must be at most 128 characters"));
  return id;
}

Result<std::string, std::string> direction_argument(const Value& arguments) {
  auto raw = required_string(arguments, "direction");
  if (!raw) return err(std::move(raw).error());
  std::string direction = trimmed(*raw);
  if (!route_of(direction)) return err(std::string("direction must be request or response"));
  return direction;
}

// Absent when not a string or blank; else the lower-cased text, which must
// be 64 hex digits.
Result<std::optional<std::string>, std::string> fingerprint_argument(const Value& arguments) {
  const auto raw = optional_string(arguments, "expected_peer_public_key_fingerprint");
  if (!raw || is_blank(*raw)) return std::optional<std::string>{};
  std::string fp = trimmed_lower(*raw);
  if (!is_lower_hex64(fp)) return err(std::string(kFingerprintError));
  return std::optional<std::string>(std::move(fp));
}

// Absent gives 5, 0 gives 1, 999 gives 50. Every other value inside 1–50 passes unchanged.
std::uint64_t clamp_limit(std::optional<std::uint64_t> limit) { return std::clamp<std::uint64_t>(limit.value_or(5), 1, 50); }

// A constant description with no input; it is returned inside every route plan.
Value handoff_contract_of_route_plan() {
  return json::Object{
      {"local_http_peer_rpc_handoff_implemented", true},
      {"direct_daemon_relay_implemented", false},
      {"encrypted_peer_rpc_transport_federation_implemented", false},
      {"requires_already_encrypted_envelope", true},
      {"plaintext_query_allowed", false},
      {"plaintext_result_allowed", false},
      {"copies_remote_memory_into_local_store", false},
      {"single_writer_scope", "per_device_local_store"},
      {"verbatim_evidence_required", true},
      {"raw_query_returned", false},
      {"plaintext_payload_returned", false},
      {"raw_public_key_returned", false},
      {"private_key_material_returned", false},
      {"memory_content_returned", false},
      {"retrieval_uses_llm", false},
      {"cloud_plaintext_storage", false},
  };
}

// The compact JSON text of a plan's blocked reasons ("null" when missing).
Value blocked_reasons_of(const Value& plan) {
  // Enqueue folds the result into its error text, and dispatch stores and returns it as the
  // blocked reasons.
  const Value* decision = plan.find("policy_decision");
  const Value* reasons = decision ? decision->find("blocked_reasons") : nullptr;
  return reasons ? *reasons : Value(nullptr);
}

// Only a literal boolean true counts. A missing decision, a missing member or a non-boolean all
// read as not postable.
bool can_post_now(const Value& plan) {
  const Value* decision = plan.find("policy_decision");
  const Value* can = decision ? decision->find("can_post_now") : nullptr;
  return can && can->as_bool() == std::optional<bool>(true);
}

struct PlanRoute {
  std::string path, url, local_tool, cli_helper;
};

// A missing route is looked up on a static empty value, so the first required_string reports a
// missing path rather than dereferencing null.
Result<PlanRoute, std::string> route_texts(const Value& plan) {
  static const Value kNone;
  const Value* route = plan.find("route");
  const Value& r = route ? *route : kNone;
  PlanRoute out;
  // Read in the order path, url, local_tool, cli_helper; the first one missing fails. Callers only
  // get here after can_post_now, which is when the plan's url is a string rather than null.
  for (auto [key, into] : {std::pair{"path", &out.path}, std::pair{"url", &out.url},
                           std::pair{"local_tool", &out.local_tool}, std::pair{"cli_helper", &out.cli_helper}}) {
    auto text = required_string(r, key);
    if (!text) return err(std::move(text).error());
    *into = std::string(*text);
  }
  return out;
}

// The privacy ceiling text of an envelope ("internal" unless a string),
// checked against the class names.
Result<std::string, std::string> envelope_privacy_ceiling(const Value& envelope) {
  const auto text = optional_string(envelope, "privacy_ceiling");
  // Defaults to "internal", the same default the route plan uses when privacy_ceiling is absent.
  std::string ceiling = text ? std::string(*text) : std::string("internal");
  if (auto parsed = privacy_class_from_str(ceiling); !parsed) return err(std::move(parsed).error());
  return ceiling;
}

// Lets enqueue and dispatch run the same route plan a tool caller would. The fingerprint is always
// passed, so the plan always compares it with the pinned key.
Value route_plan_arguments(std::string_view peer, std::string_view direction, std::string_view fingerprint,
                           std::uint64_t limit, std::string_view ceiling) {
  return json::Object{{"peer_device_id", peer},
                      {"direction", direction},
                      {"expected_peer_public_key_fingerprint", fingerprint},
                      {"limit", limit},
                      {"privacy_ceiling", ceiling}};
}

// The `outbox` member of the status document for the list as just saved,
// taken at a fresh time as a status call after the save would.
Value outbox_summary(const MeshPeerRpcOutboxSnapshot& saved) {
  return mesh::mesh_peer_rpc_outbox_summary(saved.entries, unix_ms_now());
}

// The envelope a 2xx request handoff returns: only a response envelope from
// the entry's peer addressed to this device is handed on.
bool acceptable_peer_response(const Value& envelope, const MeshPeerRpcOutboxEntry& entry,
                              const std::filesystem::path& store_dir) {
  // Checks run in order: object, response kind, source and target present, then the trimmed source
  // equals the entry's peer. The trimmed target must equal the local identity id, and an empty or
  // missing local id rejects every envelope.
  if (!envelope.is_object()) return false;
  const auto kind = optional_string(envelope, "kind");
  const auto source = optional_string(envelope, "source_device_id");
  const auto target = optional_string(envelope, "target_device_id");
  if (!kind || *kind != kResponseKind || !source || !target) return false;
  if (trim_white_space(*source) != entry.peer_device_id) return false;
  const Value identity = mesh::device_identity_payload(store_dir);
  const auto local_id = optional_string(identity, "id");
  return local_id && !local_id->empty() && trim_white_space(*target) == *local_id;
}

}  // namespace

// ---------------------------------------------------------------------------
// Route plan

Result<Value, std::string> mesh_peer_rpc_route_plan_payload(const std::filesystem::path& store_dir,
                                                            const Value& arguments) {
  // Arguments are checked in this order, so a call with several bad members reports the peer id
  // first, then direction, fingerprint and privacy ceiling.
  auto peer_id = peer_device_id_argument(arguments);
  if (!peer_id) return err(std::move(peer_id).error());
  auto direction = direction_argument(arguments);
  if (!direction) return err(std::move(direction).error());
  // direction_argument already rejected anything route_of does not know, so this dereference has a
  // route to point at.
  const Route& route = *route_of(*direction);
  auto expected = fingerprint_argument(arguments);
  if (!expected) return err(std::move(expected).error());
  const std::uint64_t limit = clamp_limit(optional_usize(arguments, "limit"));
  auto ceiling_text = privacy_ceiling_text(arguments);
  if (!ceiling_text) return err(std::move(ceiling_text).error());
  // A missing privacy_ceiling means "internal". Any text is parsed into a class, and an unknown
  // name fails the call.
  auto ceiling = privacy_class_from_str(ceiling_text->value_or(std::string_view("internal")));
  if (!ceiling) return err(std::move(ceiling).error());
  // Read without the store lock: the plan only reads peers and writes nothing.
  auto peers = mesh::load_mesh_peers(store_dir);
  if (!peers) return err(std::move(peers).error());

  const mesh::MeshPeerRecord* peer = nullptr;
  // The first record whose id equals the trimmed argument exactly is used. Later records with the
  // same id are ignored.
  for (const mesh::MeshPeerRecord& p : peers->peers) {
    if (p.id == *peer_id) {
      peer = &p;
      break;
    }
  }
  const bool revoked = peer && mesh::is_revoked(*peer);
  std::optional<std::string> pinned;
  bool key_well_formed = false;
  // The fingerprint is hashed even from a malformed key, so a caller's expected fingerprint can
  // still be compared against it.
  if (peer && peer->public_key) {
    key_well_formed = is_hex64_any_case(*peer->public_key);
    pinned = telemetry_hash(*peer->public_key);
  }
  // No expected fingerprint counts as a match. With one given, there must be a pinned key whose
  // hash equals it, so an unknown peer plus a fingerprint gives false.
  const bool matches = !*expected || (pinned && *pinned == **expected);
  std::optional<std::string> endpoint;  // trimmed, non-empty
  if (peer && peer->endpoint) {
    std::string t = trimmed(*peer->endpoint);
    if (!t.empty()) endpoint = std::move(t);
  }
  std::optional<std::string> origin;
  std::optional<std::string> endpoint_code;
  // A normalisation failure does not fail the plan. Its error text becomes a reason code and the
  // origin stays empty, so the URL is null.
  if (endpoint) {
    auto normal = mesh::normalize_peer_rpc_http_origin(*endpoint);
    if (normal) {
      origin = std::move(*normal);
    } else {
      endpoint_code = std::move(normal).error();
    }
  }

  // Reasons come in a fixed order. An unknown peer with an expected fingerprint yields
  // unknown_peer, peer_public_key_missing, expected_peer_public_key_fingerprint_mismatch and
  // peer_endpoint_missing. A known peer with a key that is not hex yields only the malformed-key
  // code and whatever endpoint codes apply.
  json::Array reasons;
  if (!peer) reasons.push_back("unknown_peer");
  if (revoked) reasons.push_back("peer_revoked");
  if (!peer || !peer->public_key) {
    reasons.push_back("peer_public_key_missing");
  } else if (!key_well_formed) {
    reasons.push_back("peer_public_key_not_32_byte_hex_ed25519");
  }
  if (*expected && !matches) reasons.push_back("expected_peer_public_key_fingerprint_mismatch");
  if (!endpoint) {
    reasons.push_back("peer_endpoint_missing");
  } else if (endpoint_code) {
    reasons.push_back(*endpoint_code);
  }
  // A peer is postable only with no reasons at all. Revocation alone, for instance, blocks it.
  const bool postable = reasons.empty();
  // The URL is the normalised origin followed by the route path, for example origin +
  // "/mesh/peer-rpc/request". It is null whenever the endpoint is missing or failed to normalise.
  const Value url = origin ? Value(*origin + route.path) : Value(nullptr);

  // The raw endpoint and raw key never appear in the plan; only their hashes do. Both policy flags
  // report that no network request was made.
  return Value(json::Object{
      {"mode", "local_mesh_peer_rpc_route_plan"},
      {"direction", *direction},
      {"peer",
       json::Object{
           {"device_id", *peer_id},
           {"known_local_peer", peer != nullptr},
           {"revoked", revoked},
           {"trust_state", peer ? Value(peer->trust_state) : Value(nullptr)},
           {"label", peer ? json::optional_text(peer->label) : Value(nullptr)},
           {"pinned_public_key_fingerprint", json::optional_text(pinned)},
           {"expected_public_key_fingerprint", json::optional_text(*expected)},
           {"expected_public_key_fingerprint_matches_pinned", matches},
           {"public_key_fingerprint_algorithm", "sha256"},
           {"raw_public_key_returned", false},
       }},
      {"route",
       json::Object{
           {"method", "POST"},
           {"endpoint_origin", json::optional_text(origin)},
           {"endpoint_hash", endpoint ? Value(telemetry_hash(*endpoint)) : Value(nullptr)},
           {"endpoint_returned", !url.is_null()},
           {"path", route.path},
           {"url", url},
           {"http_scheme", "http"},
           {"http_origin_only", true},
           {"accept", "application/json"},
           {"content_type", "application/json"},
           {"approval_header", "x-quorvalent-user-approved: true"},
           {"authorization", "Bearer QUORVALENT_TOKEN or --token"},
           {"argument_key", route.argument_key},
           {"local_tool", route.local_tool},
           {"cli_helper", route.cli_helper},
           {"body_must_be_encrypted_tool_arguments", true},
           {"user_approved_false_rejected", true},
       }},
      {"request_budget",
       json::Object{{"limit", limit}, {"privacy_ceiling", std::string(as_str(*ceiling))}, {"bounded", true}}},
      {"policy_decision",
       json::Object{
           {"can_post_now", postable},
           {"blocked_reasons", std::move(reasons)},
           {"network_io_performed", false},
           {"remote_query_executed", false},
           {"remote_result_imported", false},
       }},
      {"handoff_contract", handoff_contract_of_route_plan()},
  });
}

// ---------------------------------------------------------------------------
// Enqueue

Result<Value, std::string> mesh_peer_rpc_outbox_enqueue_payload(const std::filesystem::path& store_dir,
                                                                const Value& arguments) {
  // Approval is checked before any other argument, so an unapproved call fails with the approval
  // text even when everything else is also wrong.
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_peer_rpc_outbox_enqueue"); !approved) {
    return err(std::move(approved).error());
  }
  auto peer_id = peer_device_id_argument(arguments);
  if (!peer_id) return err(std::move(peer_id).error());
  auto direction = direction_argument(arguments);
  if (!direction) return err(std::move(direction).error());
  const Route& route = *route_of(*direction);
  // For example "peer_rpc_request_envelope". The same key names the envelope in the arguments and
  // in the stored entry.
  const std::string key = route.argument_key;
  const Value* envelope_ptr = arguments.find(key);
  if (!envelope_ptr) return err(key + " is required for direction=" + *direction);
  const Value& envelope = *envelope_ptr;
  const Value* kind = envelope.find("kind");
  // The kind must be a string equal to the route's kind. Neither trimming nor case folding is
  // applied.
  if (!kind || !kind->as_string() || *kind->as_string() != route.envelope_kind) {
    return err(key + ".kind must be " + route.envelope_kind);
  }
  // Depth is checked before the envelope is scanned for fields or read further.
  if (json::nesting_depth(envelope) > mesh::kOutboxEnvelopeMaxNesting) {
    return err(key + " must not nest arrays and objects more than " +
               std::to_string(mesh::kOutboxEnvelopeMaxNesting) + " levels deep");
  }
  // Runs before any member is read, so an envelope that carries plaintext or key material fails
  // with this text even if other members are bad too.
  if (auto field = mesh::mesh_peer_rpc_outbox_forbidden_payload_field(envelope)) {
    return err("peer RPC outbox accepts encrypted envelopes only; forbidden plaintext or key field `" + *field +
               "` is present");
  }
  auto ciphertext_raw = required_string(envelope, "ciphertext_hash");
  if (!ciphertext_raw) return err(std::move(ciphertext_raw).error());
  const std::string ciphertext_hash = trimmed_lower(*ciphertext_raw);
  if (!is_lower_hex64(ciphertext_hash)) return err(key + ".ciphertext_hash must be a 64-character SHA-256 hex string");
  auto expires = required_u128(envelope, "expires_at_unix_ms");
  if (!expires) return err(std::move(expires).error());
  // One timestamp serves the expiry check, the entry id, queued_at and the duplicate lookup, so
  // these all agree.
  const u128 now = unix_ms_now();
  // Expiry equal to now already counts as expired. For example, expires_at 1000 with now 1000 is
  // rejected.
  if (now >= *expires) return err(std::string("peer RPC envelope is expired"));
  auto source_raw = required_string(envelope, "source_device_id");
  if (!source_raw) return err(std::move(source_raw).error());
  const std::string source_id = trimmed(*source_raw);
  auto source_fp_raw = required_string(envelope, "source_public_key_fingerprint");
  if (!source_fp_raw) return err(std::move(source_fp_raw).error());
  const std::string source_fp = trimmed_lower(*source_fp_raw);
  if (!is_lower_hex64(source_fp)) {
    return err(key + ".source_public_key_fingerprint must be a 64-character SHA-256 hex string");
  }
  auto target_raw = required_string(envelope, "target_device_id");
  if (!target_raw) return err(std::move(target_raw).error());
  // The peer argument and the envelope's trimmed target must name the same device, so an envelope
  // cannot be queued to another peer.
  if (trimmed(*target_raw) != *peer_id) return err(std::string("peer_device_id must match the envelope target_device_id"));
  auto target_fp_raw = required_string(envelope, "target_public_key_fingerprint");
  if (!target_fp_raw) return err(std::move(target_fp_raw).error());
  const std::string target_fp = trimmed_lower(*target_fp_raw);
  if (!is_lower_hex64(target_fp)) {
    return err(key + ".target_public_key_fingerprint must be a 64-character SHA-256 hex string");
  }
  // The source id and source fingerprint are compared with the local identity, so only envelopes
  // from this device are queued.
  const Value identity = mesh::device_identity_payload(store_dir);
  const auto local_id = optional_string(identity, "id");
  if (std::string_view(local_id.value_or("")) != source_id) {
    return err(std::string("outgoing peer RPC envelope source_device_id must match local device"));
  }
  const auto local_fp = optional_string(identity, "public_key_fingerprint");
  // The identity fingerprint is compared as stored, without lower-casing, against the lowered
  // envelope value.
  if (!local_fp || local_fp->size() != 64 || *local_fp != source_fp) {
    return err(std::string("outgoing peer RPC envelope source_public_key_fingerprint must match local device"));
  }
  // Without a caller fingerprint the envelope's target fingerprint is used, so the checks below
  // fail only for a given value that is malformed or differs.
  std::string expected = target_fp;
  if (const auto given = optional_string(arguments, "expected_peer_public_key_fingerprint"); given && !is_blank(*given)) {
    expected = trimmed_lower(*given);
  }
  if (!is_lower_hex64(expected)) return err(std::string(kFingerprintError));
  if (expected != target_fp) {
    return err(std::string("expected_peer_public_key_fingerprint must match envelope target_public_key_fingerprint"));
  }
  // The envelope's result budget becomes the plan limit, and the route plan then clamps it to 1–50
  // like any other caller's.
  const std::uint64_t budget = mesh::mesh_peer_rpc_envelope_result_budget(envelope);
  auto ceiling = envelope_privacy_ceiling(envelope);
  if (!ceiling) return err(std::move(ceiling).error());
  // The plan runs with the target fingerprint as expected. A pinned key that hashes differently, a
  // revoked peer or a bad endpoint therefore makes the envelope unqueueable.
  auto plan = mesh_peer_rpc_route_plan_payload(store_dir,
                                               route_plan_arguments(*peer_id, *direction, expected, budget, *ceiling));
  if (!plan) return err(std::move(plan).error());
  if (!can_post_now(*plan)) {
    return err("peer RPC route is not queueable: " + json::to_compact(blocked_reasons_of(*plan)));
  }
  auto texts = route_texts(*plan);
  if (!texts) return err(std::move(texts).error());

  // Hashing the canonical form means two copies of an envelope that differ only in member order or
  // spacing get the same hash. The duplicate check relies on that.
  const std::string envelope_hash = telemetry_hash(json::to_canonical_compact(envelope));
  // Including now makes ids from different milliseconds differ even for the same envelope, peer
  // and direction.
  const std::string id_text = *direction + ":" + *peer_id + ":" + envelope_hash + ":" + u128_to_string(now);

  // The lock is taken only after all validation and the route plan. The load, duplicate check,
  // append and write then run under it, so a concurrent enqueue sees this entry.
  auto lock = lock_store(store_dir);
  if (!lock) return err(lock.error().text);
  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  // An already-queued entry with the same direction, peer and envelope hash is reported instead of
  // being added again, and the file is not written.
  if (const MeshPeerRpcOutboxEntry* existing =
          mesh::mesh_peer_rpc_outbox_duplicate_queued_entry(loaded->entries, *direction, *peer_id, envelope_hash, now)) {
    Value view = mesh::mesh_peer_rpc_outbox_entry_public_payload(*existing, now);
    return Value(json::Object{{"mode", "local_mesh_peer_rpc_outbox_enqueue"},
                              {"queued", false},
                              {"duplicate", true},
                              {"entry", std::move(view)},
                              {"outbox", outbox_summary(*loaded)}});
  }
  MeshPeerRpcOutboxEntry entry;
  // The id is the prefix followed by the first 16 hex characters of the id text's hash.
  entry.id = "mesh_rpc_out_" + telemetry_hash(id_text).substr(0, 16);
  entry.direction = *direction;
  entry.peer_device_id = *peer_id;
  entry.peer_public_key_fingerprint = target_fp;
  entry.envelope_kind = route.envelope_kind;
  entry.envelope_hash = envelope_hash;
  entry.ciphertext_hash = ciphertext_hash;
  entry.route_path = texts->path;
  entry.route_url = texts->url;
  entry.argument_key = key;
  entry.local_tool = texts->local_tool;
  entry.cli_helper = texts->cli_helper;
  entry.status = mesh::kStatusQueued;
  entry.queued_at_unix_ms = now;
  entry.expires_at_unix_ms = *expires;
  // Only the envelope is stored, under its argument key. Dispatch finds it again through
  // entry.argument_key.
  entry.arguments = json::Object{{key, envelope}};
  // The view is built before the entry is moved into the list.
  Value view = mesh::mesh_peer_rpc_outbox_entry_public_payload(entry, now);
  loaded->entries.push_back(std::move(entry));
  // write_mesh_peer_rpc_outbox leaves loaded intact, so the summary below describes the list just
  // saved.
  if (auto saved = mesh::write_mesh_peer_rpc_outbox(store_dir, *loaded); !saved) return err(std::move(saved).error());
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

// ---------------------------------------------------------------------------
// Dispatch pass

namespace {

// An unset member matches every entry. Set members must all match exactly.
struct DispatchFilters {
  std::optional<std::string> entry_id;
  std::optional<std::string> peer_device_id;
  std::optional<std::string> direction;
  std::optional<std::string> fingerprint;
  bool ignore_retry_backoff = false;
};

// A missing, non-string or blank argument reads as unset, so "  " filters nothing.
std::optional<std::string> filter_text(const Value& arguments, std::string_view key) {
  const auto raw = optional_string(arguments, key);
  if (!raw) return std::nullopt;
  std::string t = trimmed(*raw);
  if (t.empty()) return std::nullopt;
  return t;
}

// Exact comparisons only. The fingerprint filter was lowered before it got here, and stored
// fingerprints were lowered at enqueue.
bool matches(const MeshPeerRpcOutboxEntry& e, const DispatchFilters& f) {
  return (!f.entry_id || e.id == *f.entry_id) && (!f.peer_device_id || e.peer_device_id == *f.peer_device_id) &&
         (!f.direction || e.direction == *f.direction) &&
         (!f.fingerprint || e.peer_public_key_fingerprint == *f.fingerprint);
}

// Stops at the maximum instead of wrapping: 4294967295 stays 4294967295 rather than becoming 0.
std::uint32_t saturating_increment(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

// Used for both blocked paths. No post was made, and the receipt shows the blocked state the entry
// is saved with.
Value blocked_document(const MeshPeerRpcOutboxEntry& e, Value reasons, u128 now) {
  return json::Object{{"mode", kDispatchMode},
                      {"dispatched", false},
                      {"blocked", true},
                      {"blocked_reasons", std::move(reasons)},
                      {"entry", mesh::mesh_peer_rpc_outbox_entry_public_payload(e, now)},
                      {"delivery_receipt", mesh::mesh_peer_rpc_outbox_receipt_public_payload(e, now)},
                      {"network_io_performed", false}};
}

// The reply body itself is never returned and the bearer token is neither stored nor returned;
// only the status code varies.
Value http_flags(Value status_code) {
  return json::Object{{"status_code", std::move(status_code)},
                      {"response_body_returned", false},
                      {"peer_bearer_token_stored", false},
                      {"peer_bearer_token_returned", false}};
}

// True when a reply body is a JSON-RPC message carrying an error member.
bool carries_jsonrpc_error(const std::string& body) {
  // A body that is not JSON gives false, as does "error": null, so either one from a 2xx reply
  // counts as delivered.
  auto parsed = json::parse(body);
  if (!parsed) return false;
  const Value* error = parsed->find("error");
  return error && !error->is_null();
}

// True when `e` still stands as this pass marked it. The payload is left
// out: nothing changes it, and a save may spell its numbers differently.
bool holds_mark(const MeshPeerRpcOutboxEntry& e, const MeshPeerRpcOutboxEntry& marked) {
  // The route fields are compared because dispatch refreshed them just before marking, so the mark
  // includes them.
  return e.id == marked.id && e.direction == marked.direction && e.peer_device_id == marked.peer_device_id &&
         e.envelope_hash == marked.envelope_hash && e.status == marked.status &&
         e.queued_at_unix_ms == marked.queued_at_unix_ms && e.expires_at_unix_ms == marked.expires_at_unix_ms &&
         e.attempt_count == marked.attempt_count && e.last_attempt_at_unix_ms == marked.last_attempt_at_unix_ms &&
         e.last_error_hash == marked.last_error_hash && e.dispatched_at_unix_ms == marked.dispatched_at_unix_ms &&
         e.last_http_status == marked.last_http_status && e.peer_response_hash == marked.peer_response_hash &&
         e.route_url == marked.route_url && e.route_path == marked.route_path;
}

// Writes the outcome of a post over the mark it was made under, under the
// lock and on the file as it stands now, and returns `doc`. When another
// call removed or changed the entry meanwhile, the file keeps what that call
// left and `doc` says so. The wait for the lock is longer than a call's
// usual one (the lease allows for it): an outcome not written is lost.
Result<Value, std::string> record_dispatch_outcome(const std::filesystem::path& store_dir,
                                                   const MeshPeerRpcOutboxEntry& marked,
                                                   const MeshPeerRpcOutboxEntry& outcome, Value doc) {
  // The lock wait is set by kOutboxRecordLockWaitMs rather than the default, and the file is
  // reloaded so entries changed since the mark are kept.
  auto lock = lock_store(store_dir, std::chrono::milliseconds(mesh::kOutboxRecordLockWaitMs));
  if (!lock) return err(lock.error().text);
  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  // Distinguishes a removed entry from one whose id is still present but no longer holds the mark.
  bool id_found = false;
  for (MeshPeerRpcOutboxEntry& e : loaded->entries) {
    if (e.id != marked.id) continue;
    id_found = true;
    // An entry that no longer holds the mark is left as the other call wrote it; the loop goes on,
    // and the document reports a change.
    if (!holds_mark(e, marked)) continue;
    e.status = outcome.status;
    e.attempt_count = outcome.attempt_count;
    e.last_attempt_at_unix_ms = outcome.last_attempt_at_unix_ms;
    e.dispatched_at_unix_ms = outcome.dispatched_at_unix_ms;
    e.last_http_status = outcome.last_http_status;
    e.last_error_hash = outcome.last_error_hash;
    e.peer_response_hash = outcome.peer_response_hash;
    // The save takes the list by move, and the function returns at once, so the moved-from entries
    // are never touched again.
    if (auto saved = mesh::save_mesh_peer_rpc_outbox(store_dir, std::move(*loaded)); !saved) {
      return err(std::move(saved).error());
    }
    return doc;
  }
  doc["outcome_recorded"] = false;
  doc["outcome_not_recorded_reason"] = id_found ? "entry_changed_while_in_flight" : "entry_removed_while_in_flight";
  return doc;
}

}  // namespace

Result<Value, std::string> mesh_peer_rpc_outbox_dispatch_once_payload(const std::filesystem::path& store_dir,
                                                                      const Value& arguments) {
  // Approval comes first; filters and options are read only for an approved call.
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_peer_rpc_outbox_dispatch_once"); !approved) {
    return err(std::move(approved).error());
  }
  DispatchFilters filters;
  filters.entry_id = filter_text(arguments, "entry_id");
  filters.peer_device_id = filter_text(arguments, "peer_device_id");
  filters.direction = filter_text(arguments, "direction");
  // The same exact request/response check as the other tools, applied to the trimmed filter.
  if (filters.direction && !route_of(*filters.direction)) return err(std::string("direction must be request or response"));
  // Trimmed by filter_text and then lowered, so "  AB…  " matches a stored "ab…".
  if (auto fp = filter_text(arguments, "expected_peer_public_key_fingerprint")) {
    std::string lower = to_lower_ascii(*fp);
    if (!is_lower_hex64(lower)) return err(std::string(kFingerprintError));
    filters.fingerprint = std::move(lower);
  }
  // 10 seconds by default. A given value is clamped to 1–60000 ms, so 0 becomes 1 and 120000
  // becomes 60000.
  std::uint64_t timeout_ms = 10000;
  if (const auto t = optional_usize(arguments, "timeout_ms")) timeout_ms = std::clamp<std::uint64_t>(*t, 1, 60000);
  // Any value that is not a boolean leaves backoff respected.
  if (const Value* ignore = arguments.find("ignore_retry_backoff")) {
    filters.ignore_retry_backoff = ignore->as_bool().value_or(false);
  }
  // An explicit non-blank token takes precedence. Otherwise a non-empty QUORVALENT_TOKEN is used,
  // and with neither the post goes without one.
  std::optional<std::string> token = filter_text(arguments, "peer_bearer_token");
  if (!token) token = mesh::env_non_empty("QUORVALENT_TOKEN");

  // One timestamp serves the sweep, the choice, the blocked marks and the in-flight mark.
  const u128 now = unix_ms_now();
  // Held while the entry is chosen and marked, and given up for the exchange
  // with the peer, so that a slow peer never holds up another call's write.
  // The mark keeps every other pass off the entry meanwhile.
  auto taken = lock_store(store_dir);
  if (!taken) return err(taken.error().text);
  // Held in an optional so the lock can be released before the post while the snapshot stays
  // alive.
  std::optional<StoreLock> lock(std::move(*taken));
  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  MeshPeerRpcOutboxSnapshot& snapshot = *loaded;

  bool expired_any = false;
  // Only queued entries past expiry change, and each is stamped with the attempt time and the hash
  // of a fixed reason.
  for (MeshPeerRpcOutboxEntry& e : snapshot.entries) {
    // An entry in flight is its pass's to record, even past its expiry.
    if (e.status == mesh::kStatusQueued && e.expires_at_unix_ms <= now && !mesh::outbox_in_flight(e, now)) {
      e.status = mesh::kStatusExpired;
      e.last_attempt_at_unix_ms = now;
      e.last_error_hash = telemetry_hash("expired_before_dispatch");
      expired_any = true;
    }
  }
  // Entries are taken in file order. The first live, queued, not-in-flight, due and matching entry
  // wins, and ignore_retry_backoff skips only the due check.
  MeshPeerRpcOutboxEntry* chosen = nullptr;
  for (MeshPeerRpcOutboxEntry& e : snapshot.entries) {
    if (!mesh::outbox_live_queued(e, now) || mesh::outbox_in_flight(e, now)) continue;
    if (!filters.ignore_retry_backoff && !mesh::outbox_due(e, now)) continue;
    if (!matches(e, filters)) continue;
    chosen = &e;
    break;
  }

  // The file is written only if the sweep expired something; otherwise this path writes nothing.
  if (!chosen) {
    if (expired_any) {
      if (auto saved = mesh::write_mesh_peer_rpc_outbox(store_dir, snapshot); !saved) return err(std::move(saved).error());
    }
    Value outbox = outbox_summary(snapshot);
    return Value(json::Object{
        {"mode", kDispatchMode},
        {"dispatched", false},
        {"no_queued_match", true},
        {"network_io_performed", false},
        {"outbox", std::move(outbox)},
        {"filters",
         json::Object{{"entry_id", json::optional_text(filters.entry_id)},
                      {"peer_device_id", json::optional_text(filters.peer_device_id)},
                      {"direction", json::optional_text(filters.direction)},
                      {"expected_peer_public_key_fingerprint", json::optional_text(filters.fingerprint)},
                      {"ignore_retry_backoff", filters.ignore_retry_backoff}}},
        {"retry_policy", json::Object{{"base_delay_ms", 5000}, {"max_delay_ms", 60000}}},
    });
  }

  MeshPeerRpcOutboxEntry& entry = *chosen;
  // A missing envelope fails the call without saving, so this pass's sweep is not written either.
  const Value* envelope = entry.arguments.find(entry.argument_key);
  if (!envelope) return err(std::string("queued outbox entry is missing its encrypted envelope"));

  // The stored payload is scanned again before anything is sent. A hit blocks the entry and counts
  // the attempt, and no post is made.
  if (auto field = mesh::mesh_peer_rpc_outbox_forbidden_payload_field(*envelope)) {
    entry.status = mesh::kStatusBlocked;
    entry.last_attempt_at_unix_ms = now;
    entry.attempt_count = saturating_increment(entry.attempt_count);
    entry.last_error_hash = telemetry_hash("forbidden_field:" + *field);
    // The document is built before the save because entry points into snapshot, which
    // save_mesh_peer_rpc_outbox takes by move.
    Value doc = blocked_document(entry, json::Array{"queued_payload_contains_forbidden_plaintext_or_key_field"}, now);
    if (auto saved = mesh::save_mesh_peer_rpc_outbox(store_dir, std::move(snapshot)); !saved) {
      return err(std::move(saved).error());
    }
    return doc;
  }

  // The plan is rerun at dispatch time, so a revocation, key change or endpoint change since
  // enqueue blocks the entry here.
  const std::uint64_t budget = mesh::mesh_peer_rpc_envelope_result_budget(*envelope);
  auto ceiling = envelope_privacy_ceiling(*envelope);
  if (!ceiling) return err(std::move(ceiling).error());
  auto plan = mesh_peer_rpc_route_plan_payload(
      store_dir, route_plan_arguments(entry.peer_device_id, entry.direction, entry.peer_public_key_fingerprint, budget,
                                      *ceiling));
  if (!plan) return err(std::move(plan).error());
  if (!can_post_now(*plan)) {
    Value reasons = blocked_reasons_of(*plan);
    entry.status = mesh::kStatusBlocked;
    entry.last_attempt_at_unix_ms = now;
    entry.attempt_count = saturating_increment(entry.attempt_count);
    // The reasons are hashed in canonical form, so the same reasons always give the same error
    // hash.
    entry.last_error_hash = telemetry_hash(json::to_canonical_compact(reasons));
    Value doc = blocked_document(entry, std::move(reasons), now);
    if (auto saved = mesh::save_mesh_peer_rpc_outbox(store_dir, std::move(snapshot)); !saved) {
      return err(std::move(saved).error());
    }
    return doc;
  }
  auto texts = route_texts(*plan);
  if (!texts) return err(std::move(texts).error());
  // The stored route is replaced with the current plan's, so the post goes to the peer's present
  // endpoint.
  entry.route_path = texts->path;
  entry.route_url = texts->url;
  entry.local_tool = texts->local_tool;
  entry.cli_helper = texts->cli_helper;

  // Saved before anything is sent: a file that cannot be written stops the
  // pass here, and the refreshed route and expiry marks go with the mark.
  mesh::mark_outbox_in_flight(entry, now);
  if (auto saved = mesh::write_mesh_peer_rpc_outbox(store_dir, snapshot); !saved) return err(std::move(saved).error());
  // Copied after the save, so it equals the entry as the file now holds it.
  // record_dispatch_outcome compares the reloaded entry against this copy.
  const MeshPeerRpcOutboxEntry marked = entry;
  // The lock is released. entry stays valid because the snapshot was written by reference and is
  // still alive.
  lock.reset();

  // Runs without the lock. Other calls skip this entry because it is marked in flight.
  auto reply = mesh::send_mesh_peer_rpc_outbox_http_post(entry, token, timeout_ms);
  const u128 after = unix_ms_now();
  // The mark counted the attempt; the outcome replaces the mark.
  entry.last_attempt_at_unix_ms = after;

  // On a transport failure the status and attempt count stay as the mark set them. Only the time
  // and the hash of the error text change, and the text itself is not returned.
  if (!reply) {
    const std::string error_hash = telemetry_hash(reply.error());
    entry.last_error_hash = error_hash;
    Value doc = json::Object{{"mode", kDispatchMode},
                             {"dispatched", false},
                             {"entry", mesh::mesh_peer_rpc_outbox_entry_public_payload(entry, after)},
                             {"delivery_receipt", mesh::mesh_peer_rpc_outbox_receipt_public_payload(entry, after)},
                             {"http", http_flags(nullptr)},
                             {"network_io_performed", true},
                             {"error_hash", error_hash},
                             {"error_returned", false}};
    return record_dispatch_outcome(store_dir, marked, entry, std::move(doc));
  }

  const std::uint16_t code = reply->status_code;
  const std::string body_hash = telemetry_hash(reply->body);
  // For example, 200 and 204 count as success and 199 and 300 do not.
  const bool success_code = code >= 200 && code <= 299;
  // A 2xx reply that is a JSON-RPC error did not deliver anything: it is
  // retried like any failed post.
  const bool rpc_error = success_code && carries_jsonrpc_error(reply->body);
  const bool delivered = success_code && !rpc_error;
  entry.last_http_status = code;
  entry.peer_response_hash = body_hash;
  // The error hash is set only for a 2xx JSON-RPC error. Any other reply clears it, and its status
  // code stands as the record.
  entry.last_error_hash = rpc_error ? std::optional<std::string>(telemetry_hash(kJsonRpcErrorReason)) : std::nullopt;
  // Only a delivered post changes the status. Otherwise the status stays as the mark left it.
  if (delivered) {
    entry.status = mesh::kStatusDispatched;
    entry.dispatched_at_unix_ms = after;
  }

  Value response_envelope(nullptr);
  Value response_hash(nullptr);
  bool returned = false;
  // Only a delivered request handoff can carry a peer response back. A response handoff never
  // looks for one.
  if (delivered && entry.direction == "request") {
    if (auto body = json::parse(reply->body)) {
      const Value* result = body->find("result");
      const Value* content = result ? result->find("structuredContent") : nullptr;
      const Value* found = content ? content->find("peer_rpc_response_envelope") : nullptr;
      // The envelope must sit at result.structuredContent.peer_rpc_response_envelope and pass
      // acceptable_peer_response; anything else leaves returned false.
      if (found && acceptable_peer_response(*found, entry, store_dir)) {
        response_hash = telemetry_hash(json::to_canonical_compact(*found));
        response_envelope = *found;
        returned = true;
      }
    }
  }
  // Only the hash of the reply body is added; the body itself stays out of the document.
  Value http = http_flags(code);
  http["response_body_hash"] = body_hash;
  Value doc = json::Object{
      {"mode", kDispatchMode},
      {"dispatched", delivered},
      {"entry", mesh::mesh_peer_rpc_outbox_entry_public_payload(entry, after)},
      {"delivery_receipt", mesh::mesh_peer_rpc_outbox_receipt_public_payload(entry, after)},
      {"http", std::move(http)},
      {"encrypted_peer_response",
       json::Object{{"returned", returned},
                    {"peer_rpc_response_envelope", std::move(response_envelope)},
                    {"peer_rpc_response_envelope_hash", std::move(response_hash)},
                    {"only_returned_for_request_handoffs", true}}},
      {"handoff_contract",
       json::Object{{"network_io_performed", true},
                    {"posted_already_encrypted_envelope", true},
                    {"plaintext_query_returned", false},
                    {"plaintext_result_returned", false},
                    {"remote_result_imported", false},
                    {"copies_remote_memory_into_local_store", false},
                    {"raw_public_key_returned", false},
                    {"private_key_material_returned", false},
                    {"memory_content_returned", false}}},
  };
  // The file changes only if the entry still holds the mark. Otherwise the document gets
  // outcome_recorded=false with a reason.
  return record_dispatch_outcome(store_dir, marked, entry, std::move(doc));
}

// ---------------------------------------------------------------------------
// Status and delivery receipts

Result<Value, std::string> mesh_peer_rpc_outbox_status_payload(const std::filesystem::path& store_dir) {
  // A read without the store lock; nothing is written.
  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  const u128 now = unix_ms_now();
  // Every entry is listed, in file order, each through its public view at a single timestamp.
  json::Array views;
  views.reserve(loaded->entries.size());
  for (const MeshPeerRpcOutboxEntry& e : loaded->entries) {
    views.push_back(mesh::mesh_peer_rpc_outbox_entry_public_payload(e, now));
  }
  Value doc = json::Object{
      {"mode", "local_mesh_peer_rpc_outbox_status"},
      {"outbox", mesh::mesh_peer_rpc_outbox_summary(loaded->entries, now)},
      {"handoff_contract",
       json::Object{
           {"stores_already_encrypted_envelopes_only", true},
           {"single_writer_scope", "per_device_local_store"},
           {"plaintext_query_allowed", false},
           {"plaintext_result_allowed", false},
           {"remote_query_executed", false},
           {"remote_result_imported", false},
           {"copies_remote_memory_into_local_store", false},
           {"raw_public_key_returned", false},
           {"private_key_material_returned", false},
           {"memory_content_returned", false},
       }},
  };
  // Assigned, not listed above: a braced list would copy every view.
  doc["entries"] = std::move(views);
  return doc;
}

Result<Value, std::string> mesh_peer_rpc_outbox_receipts_payload(const std::filesystem::path& store_dir,
                                                                 const Value& arguments) {
  const std::optional<std::string> peer = filter_text(arguments, "peer_device_id");
  // Only the length is checked. An empty filter is already unset, and the id is matched exactly as
  // trimmed.
  if (peer && utf8_char_count(*peer) > 128) return err(std::string("peer_device_id must be at most 128 characters"));
  const std::optional<std::string> direction = filter_text(arguments, "direction");
  if (direction && !route_of(*direction)) return err(std::string("direction must be request or response"));
  const std::optional<std::string> status = filter_text(arguments, "status");
  // Only these four status names are accepted as a filter; any other text fails the call.
  if (status && *status != mesh::kStatusQueued && *status != mesh::kStatusDispatched &&
      *status != mesh::kStatusBlocked && *status != mesh::kStatusExpired) {
    return err(std::string("status must be queued, dispatched, blocked, or expired"));
  }
  const std::optional<std::uint64_t> since = optional_usize(arguments, "since_unix_ms");
  // 50 by default, clamped to 1–200.
  const std::uint64_t limit = std::clamp<std::uint64_t>(optional_usize(arguments, "limit").value_or(50), 1, 200);
  const Value* pending_arg = arguments.find("include_pending");
  // Any value that is not a boolean leaves pending entries out.
  const bool include_pending = pending_arg && pending_arg->as_bool().value_or(false);

  auto loaded = mesh::load_mesh_peer_rpc_outbox(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  const u128 now = unix_ms_now();
  // Pointers into loaded, which outlives the receipts built from them.
  std::vector<const MeshPeerRpcOutboxEntry*> kept;
  for (const MeshPeerRpcOutboxEntry& e : loaded->entries) {
    if (peer && e.peer_device_id != *peer) continue;
    if (direction && e.direction != *direction) continue;
    if (status) {
      // An expired filter asks outbox_expired at now, not the stored status. Other statuses
      // compare the stored status text.
      if (*status == mesh::kStatusExpired ? !mesh::outbox_expired(e, now) : e.status != *status) continue;
    }
    // Pending entries are skipped unless include_pending is true.
    if (!include_pending && mesh::outbox_pending(e)) continue;
    // An entry whose event time equals since is kept; only earlier ones are dropped.
    if (since && mesh::outbox_event_time(e) < *since) continue;
    kept.push_back(&e);
  }
  // Newest event first. The stable sort keeps file order between entries with equal times.
  std::stable_sort(kept.begin(), kept.end(), [](const MeshPeerRpcOutboxEntry* a, const MeshPeerRpcOutboxEntry* b) {
    return mesh::outbox_event_time(*a) > mesh::outbox_event_time(*b);
  });
  // The limit is applied after sorting, so the newest entries survive. For example, 300 matches
  // with limit 50 keep the 50 latest.
  if (kept.size() > limit) kept.resize(limit);
  json::Array receipts;
  receipts.reserve(kept.size());
  for (const MeshPeerRpcOutboxEntry* e : kept) receipts.push_back(mesh::mesh_peer_rpc_outbox_receipt_public_payload(*e, now));
  return Value(json::Object{
      {"mode", "local_mesh_peer_rpc_outbox_receipts"},
      {"receipt_count", receipts.size()},
      {"limit", limit},
      {"filters",
       json::Object{{"peer_device_id", json::optional_text(peer)},
                    {"direction", json::optional_text(direction)},
                    {"status", json::optional_text(status)},
                    {"since_unix_ms", since ? Value(*since) : Value(nullptr)},
                    {"include_pending", include_pending}}},
      {"receipts", std::move(receipts)},
      {"receipt_contract",
       json::Object{{"payloads_returned", false},
                    {"plaintext_query_returned", false},
                    {"plaintext_result_returned", false},
                    {"remote_result_imported", false},
                    {"copies_remote_memory_into_local_store", false},
                    {"raw_public_key_returned", false},
                    {"private_key_material_returned", false},
                    {"shared_secret_returned", false},
                    {"memory_content_returned", false}}},
  });
}

}  // namespace qv
