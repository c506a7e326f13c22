/*
 * Builds two planning reports for the mesh: whether a batch of results from a remote device could
 * later be imported, and whether an encrypted operation bundle from a remote device could later be
 * replayed. Each payload validates its arguments in a fixed order and returns the first error. It
 * then loads the local peer list to find the source peer, derives a set of booleans, and collects
 * every failed check as a blocked reason. The result is a JSON object that also carries fixed
 * contract flags. The replay plan also rebuilds the canonical signing text and checks an Ed25519
 * signature against the peer's stored key. Both reports set can_import_now or can_apply_now to
 * false in every case.
 */
#include "mcp/mesh_tools/replay_plans.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "core/records/contracts.h"
#include "core/records/telemetry.h"
#include "mcp/frame/arguments.h"
#include "mcp/frame/scope_arguments.h"
#include "mesh/key_text.h"
#include "mesh/peer_rpc_queue_rules.h"
#include "mesh/peers.h"

namespace qv {

namespace {

using json::Value;

// Accepts only lower-case hex, so callers lower-case their input first; "AB" fails here but "ab"
// passes.
bool is_hex_digits(std::string_view s, std::size_t count) {
  return s.size() == count && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Used on the peer's stored public key, which is never lower-cased; 64 hex digits is a 32-byte
// key.
bool is_hex64_any_case(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Shared by optional_hash and required_hash so a malformed value gets the same message either way.
std::string hash_error(std::string_view key) { return std::string(key) + " must be a 64-character SHA-256 hex string"; }

// The id is trimmed before checks and before it is matched against peer ids, so " dev1 " finds
// peer "dev1". The limit counts UTF-8 characters, not bytes.
Result<std::string, std::string> source_device_id_argument(const Value& arguments) {
  auto raw = required_string(arguments, "source_device_id");
  if (!raw) return err(std::move(raw).error());
  std::string id(trim_white_space(*raw));
  if (id.empty()) return err(std::string("source_device_id must not be empty"));
  if (utf8_char_count(id) > 128) return err(std::string("source_device_id must be at most 128 characters"));
  return id;
}

// Optional hex hash: not a string or blank is absent; otherwise lower-cased
// and exactly 64 hex digits.
Result<std::optional<std::string>, std::string> optional_hash(const Value& arguments, std::string_view key) {
  const auto raw = optional_string(arguments, key);
  if (!raw || is_blank(*raw)) return std::optional<std::string>{};
  // Lower-casing before the check means upper-case input is accepted and stored as lower case.
  std::string h = to_lower_ascii(trim_white_space(*raw));
  if (!is_hex_digits(h, 64)) return err(hash_error(key));
  return std::optional<std::string>(std::move(h));
}

// Required hex hash: a blank value is malformed, not absent.
Result<std::string, std::string> required_hash(const Value& arguments, std::string_view key) {
  auto raw = required_string(arguments, key);
  if (!raw) return err(std::move(raw).error());
  // A blank value trims to an empty string, which fails the 64-digit check and returns hash_error
  // rather than a missing-key error.
  std::string h = to_lower_ascii(trim_white_space(*raw));
  if (!is_hex_digits(h, 64)) return err(hash_error(key));
  return h;
}

// There is no default class; the parse error from privacy_class_from_str is returned unchanged.
Result<PrivacyClass, std::string> required_class(const Value& arguments, std::string_view key) {
  auto raw = required_string(arguments, key);
  if (!raw) return err(std::move(raw).error());
  return privacy_class_from_str(*raw);
}

// The `privacy_ceiling` argument; "internal" when absent or null.
Result<PrivacyClass, std::string> ceiling_argument(const Value& arguments) {
  // A parse failure of the supplied text is still an error; only absence falls back to "internal".
  auto raw = privacy_ceiling_text(arguments);
  if (!raw) return err(std::move(raw).error());
  return privacy_class_from_str(raw->value_or(std::string_view("internal")));
}

// A missing key and a non-boolean value give the same error.
Result<bool, std::string> required_bool(const Value& arguments, std::string_view key) {
  const Value* v = arguments.find(key);
  const std::optional<bool> b = v ? v->as_bool() : std::nullopt;
  if (!b) return err(std::string(key) + " must be true or false");
  return *b;
}

// Unlike required_bool, a value that is not a boolean silently takes the fallback instead of
// failing.
bool optional_bool(const Value& arguments, std::string_view key, bool fallback) {
  const Value* v = arguments.find(key);
  return v ? v->as_bool().value_or(fallback) : fallback;
}

// record points into the snapshot the caller holds; it is null when no peer has the id. pinned is
// the telemetry_hash of the stored public key, or empty when the peer has no key.
struct SourcePeer {
  const mesh::MeshPeerRecord* record = nullptr;
  bool revoked = false;
  std::optional<std::string> pinned;
};

// An unknown id is not an error; only a failed load is. The caller must keep holder alive and
// unchanged while the result is used, because record points into holder.peers. With duplicate ids,
// the first match wins.
Result<SourcePeer, std::string> source_peer(const std::filesystem::path& store_dir, const std::string& id,
                                            mesh::MeshPeersSnapshot& holder) {
  auto loaded = mesh::load_mesh_peers(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  // The snapshot is moved into holder before any address is taken, so record points into the
  // caller's storage rather than into the local that goes out of scope.
  holder = std::move(*loaded);
  SourcePeer out;
  for (const mesh::MeshPeerRecord& p : holder.peers) {
    if (p.id == id) {
      out.record = &p;
      break;
    }
  }
  if (out.record) {
    out.revoked = mesh::is_revoked(*out.record);
    // This hash is what both payloads compare against the supplied fingerprint.
    if (out.record->public_key) out.pinned = telemetry_hash(*out.record->public_key);
  }
  return out;
}

// Only fingerprints and flags are reported; the raw key never enters the output.
Value source_peer_view(const std::string& id, const SourcePeer& peer, const std::optional<std::string>& supplied,
                       bool matches) {
  return json::Object{
      {"device_id", id},
      {"known_local_peer", peer.record != nullptr},
      {"revoked", peer.revoked},
      {"trust_state", peer.record ? Value(peer.record->trust_state) : Value(nullptr)},
      {"pinned_public_key_fingerprint", json::optional_text(peer.pinned)},
      {"supplied_public_key_fingerprint", json::optional_text(supplied)},
      {"source_fingerprint_matches_pinned", matches},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"raw_public_key_returned", false},
  };
}

Value text_list(std::initializer_list<const char*> items) {
  json::Array out;
  for (const char* item : items) out.push_back(item);
  return out;
}

// The canonical text a source device signs for an operation bundle.
std::string operation_replay_text(std::string_view source_device_id, std::string_view fingerprint,
                                  std::string_view manifest_hash, std::string_view bundle_hash, std::uint64_t count) {
  // Fields come in a fixed order, joined by newlines with no trailing newline. Changing the
  // prefix, order or spelling changes the signed bytes and makes existing signatures fail. For
  // example, a count of 3 ends the text with "operation_count=3".
  std::string text = "quorvalent-mesh-operation-replay-v1";
  text += "\nsource_device_id=" + std::string(source_device_id);
  text += "\nsource_public_key_fingerprint=" + std::string(fingerprint);
  text += "\nmanifest_hash=" + std::string(manifest_hash);
  text += "\nencrypted_bundle_hash=" + std::string(bundle_hash);
  text += "\noperation_count=" + std::to_string(count);
  return text;
}

}  // namespace

Result<Value, std::string> mesh_remote_result_import_plan_payload(const std::filesystem::path& store_dir,
                                                                  const Value& arguments) {
  // Argument errors are reported in this order, so a bad source_device_id hides every later
  // problem.
  auto source_id = source_device_id_argument(arguments);
  if (!source_id) return err(std::move(source_id).error());
  auto result_count = required_usize(arguments, "result_count");
  if (!result_count) return err(std::move(result_count).error());
  // Over 50 is a hard error; a count within 50 but above result_limit only becomes a blocked
  // reason.
  if (*result_count > 50) return err(std::string("result_count must be at most 50"));
  // Defaults to 5 and is clamped into 1..50, so 0 becomes 1 and 80 becomes 50. A result_count of 7
  // against the default limit of 5 sets within_budget false.
  const std::uint64_t result_limit = std::clamp<std::uint64_t>(optional_usize(arguments, "result_limit").value_or(5), 1, 50);
  auto privacy_class = required_class(arguments, "privacy_class");
  if (!privacy_class) return err(std::move(privacy_class).error());
  auto privacy_ceiling = ceiling_argument(arguments);
  if (!privacy_ceiling) return err(std::move(privacy_ceiling).error());
  auto verbatim = required_bool(arguments, "verbatim_evidence");
  if (!verbatim) return err(std::move(verbatim).error());
  const bool preserved = optional_bool(arguments, "source_device_id_preserved", true);
  // The five optional hashes are checked in the order of hash_keys, and the first malformed one
  // stops the call.
  std::optional<std::string> hashes[5];
  const char* hash_keys[5] = {"source_public_key_fingerprint", "result_envelope_hash", "result_set_hash",
                              "import_idempotency_key", "preflight_envelope_hash"};
  for (int i = 0; i < 5; ++i) {
    auto h = optional_hash(arguments, hash_keys[i]);
    if (!h) return err(std::move(h).error());
    hashes[i] = std::move(*h);
  }
  // The binding follows the element order of hashes, so reordering hash_keys would silently swap
  // which value each name holds.
  const auto& [supplied_fp, envelope_hash, set_hash, idempotency_key, preflight_hash] = hashes;
  const bool approved = optional_bool(arguments, "user_approved_import", false);

  mesh::MeshPeersSnapshot holder;
  auto peer = source_peer(store_dir, *source_id, holder);
  if (!peer) return err(std::move(peer).error());
  // A match needs a pinned key. When no fingerprint is supplied, any pinned key counts as a match.
  // An unknown peer, or one without a key, never matches.
  const bool matches = peer->pinned && (!supplied_fp || *supplied_fp == *peer->pinned);
  const bool within_budget = *result_count <= result_limit;
  // The class passes when its underlying enum value is at most the ceiling's, so this depends on
  // the enumerator order of PrivacyClass.
  const bool privacy_allowed = static_cast<std::uint32_t>(*privacy_class) <= static_cast<std::uint32_t>(*privacy_ceiling);

  // Reasons accumulate in a fixed order and can overlap; an unknown peer adds both
  // unknown_source_peer and the fingerprint reason.
  json::Array reasons;
  if (!peer->record) reasons.push_back("unknown_source_peer");
  if (peer->revoked) reasons.push_back("source_peer_revoked");
  if (!matches) reasons.push_back("source_public_key_fingerprint_not_pinned_or_mismatched");
  if (!within_budget) reasons.push_back("result_count_exceeds_budget");
  if (!privacy_allowed) reasons.push_back("privacy_ceiling_exceeded");
  if (!*verbatim) reasons.push_back("non_verbatim_evidence");
  if (!preserved) reasons.push_back("source_device_id_not_preserved");
  // clear ignores approval. eligible adds approval. ready also needs the four hashes, but not the
  // supplied fingerprint.
  const bool clear = reasons.empty();
  const bool eligible = clear && approved;
  const bool ready = eligible && envelope_hash && set_hash && idempotency_key && preflight_hash;

  // The report echoes the validated values and derived flags next to fixed flags; the idempotency
  // key itself is reported only as supplied or not.
  return Value(json::Object{
      {"mode", "local_mesh_remote_result_import_plan"},
      {"source_peer", source_peer_view(*source_id, *peer, supplied_fp, matches)},
      {"candidate",
       json::Object{
           {"result_count", *result_count},
           {"result_limit", result_limit},
           {"result_count_within_budget", within_budget},
           {"privacy_class", std::string(as_str(*privacy_class))},
           {"privacy_ceiling", std::string(as_str(*privacy_ceiling))},
           {"privacy_allowed", privacy_allowed},
           {"verbatim_evidence", *verbatim},
           {"source_device_id_preserved", preserved},
           {"result_envelope_hash", json::optional_text(envelope_hash)},
           {"result_set_hash", json::optional_text(set_hash)},
           {"preflight_envelope_hash", json::optional_text(preflight_hash)},
           {"raw_result_content_returned", false},
       }},
      {"import_preflight",
       json::Object{
           {"future_engine_import_ready", ready},
           {"result_envelope_hash_supplied", envelope_hash.has_value()},
           {"result_set_hash_supplied", set_hash.has_value()},
           {"import_idempotency_key_supplied", idempotency_key.has_value()},
           {"preflight_envelope_hash_supplied", preflight_hash.has_value()},
           {"future_import_requires_result_envelope_hash", true},
           {"future_import_requires_result_set_hash", true},
           {"future_import_requires_import_idempotency_key", true},
           {"future_import_requires_preflight_envelope_hash", true},
           {"import_idempotency_key_returned", false},
           {"dedupe_metadata_only", true},
           {"writes_local_state", false},
           {"raw_result_content_returned", false},
       }},
      {"future_import_audit",
       json::Object{
           {"audit_plan_version", 1},
           {"audit_record_written", false},
           {"audit_writes_implemented", false},
           {"pre_import_audit_required", true},
           {"post_import_audit_required", true},
           {"idempotency_record_required", true},
           {"rollback_plan_required", true},
           {"requires_verbatim_evidence_audit", true},
           {"requires_source_device_id_provenance_audit", true},
           {"memory_content_returned", false},
           {"raw_result_content_returned", false},
           {"writes_local_state", false},
           {"pre_import_fields",
            text_list({"source_device_id", "source_public_key_fingerprint", "result_count", "privacy_class",
                       "privacy_ceiling", "result_envelope_hash", "result_set_hash", "import_idempotency_key_supplied",
                       "preflight_envelope_hash"})},
           {"post_import_fields", text_list({"accepted_result_count", "local_store_before_hash",
                                             "local_store_after_hash", "wal_range", "proposal_ids",
                                             "rollback_plan_hash"})},
       }},
      {"policy_decision",
       json::Object{
           {"blocked_reasons", std::move(reasons)},
           {"can_display_without_import", clear},
           {"eligible_for_future_explicit_import", eligible},
           {"future_engine_import_ready", ready},
           {"user_approved_import", approved},
           {"can_import_now", false},
           {"remote_result_import_not_implemented", true},
       }},
      {"import_contract",
       json::Object{
           {"remote_results_imported_by_default", false},
           {"explicit_user_approval_required", true},
           {"remote_result_import_implemented", false},
           {"copies_remote_memory_into_local_store", false},
           {"single_writer_scope", "per_device_local_store"},
           {"requires_known_pinned_source_peer", true},
           {"requires_verbatim_evidence", true},
           {"requires_source_device_id_provenance", true},
           {"requires_privacy_ceiling", true},
           {"retrieval_uses_llm", false},
           {"cloud_plaintext_storage", false},
           {"memory_content_returned", false},
           {"raw_public_key_returned", false},
           {"raw_result_content_returned", false},
       }},
  });
}

Result<Value, std::string> mesh_operation_replay_plan_payload(const std::filesystem::path& store_dir,
                                                              const Value& arguments) {
  // Types outside this list are not argument errors; they are listed as unsupported and block the
  // plan.
  static constexpr std::array<std::string_view, 7> kSupported = {
      "upsert_memory", "update_metadata", "delete_tombstone", "retention_sweep",
      "revocation",    "drawer_update",   "graph_invalidate"};

  auto source_id = source_device_id_argument(arguments);
  if (!source_id) return err(std::move(source_id).error());
  auto fingerprint = required_hash(arguments, "source_public_key_fingerprint");
  if (!fingerprint) return err(std::move(fingerprint).error());
  auto count = required_usize(arguments, "operation_count");
  if (!count) return err(std::move(count).error());
  // Zero and anything above 1000 are rejected outright, not turned into blocked reasons.
  if (*count < 1 || *count > 1000) return err(std::string("operation_count must be between 1 and 1000"));
  const Value* types_value = arguments.find("operation_types");
  if (!types_value) return err(std::string("operation_types is required"));
  const json::Array* types_array = types_value->as_array();
  if (!types_array) return err(std::string("operation_types must be an array"));
  // An empty array and one with more than 32 items are both rejected.
  if (types_array->empty() || types_array->size() > 32) {
    return err(std::string("operation_types must contain between 1 and 32 items"));
  }
  std::vector<std::string> types;
  json::Array type_list;
  json::Array unsupported;
  for (const Value& item : *types_array) {
    const json::String* s = item.as_string();
    // One non-string or blank item rejects the whole call. Duplicate items are kept.
    if (!s || is_blank(*s)) return err(std::string("operation_types must contain non-empty strings"));
    std::string t(trim_white_space(*s));
    // Matching uses the trimmed text and is case-sensitive, so "Revocation" counts as unsupported.
    if (std::find(kSupported.begin(), kSupported.end(), t) == kSupported.end()) unsupported.push_back(t);
    type_list.push_back(t);
    // types feeds the destructive-operation check, while type_list is the copy reported in the
    // output.
    types.push_back(std::move(t));
  }
  // Unlike the import plan, the fingerprint and both bundle hashes are required here.
  auto bundle_hash = required_hash(arguments, "encrypted_bundle_hash");
  if (!bundle_hash) return err(std::move(bundle_hash).error());
  auto manifest_hash = required_hash(arguments, "manifest_hash");
  if (!manifest_hash) return err(std::move(manifest_hash).error());
  auto sequence_hash = optional_hash(arguments, "operation_sequence_hash");
  if (!sequence_hash) return err(std::move(sequence_hash).error());
  auto idempotency_key = optional_hash(arguments, "replay_idempotency_key");
  if (!idempotency_key) return err(std::move(idempotency_key).error());
  auto preflight_hash = optional_hash(arguments, "preflight_envelope_hash");
  if (!preflight_hash) return err(std::move(preflight_hash).error());
  auto privacy_class = required_class(arguments, "privacy_class");
  if (!privacy_class) return err(std::move(privacy_class).error());
  auto privacy_ceiling = ceiling_argument(arguments);
  if (!privacy_ceiling) return err(std::move(privacy_ceiling).error());
  auto encrypted = required_bool(arguments, "content_encrypted");
  if (!encrypted) return err(std::move(encrypted).error());
  auto plaintext = required_bool(arguments, "plaintext_memory_content_included");
  if (!plaintext) return err(std::move(plaintext).error());
  const bool preserved = optional_bool(arguments, "source_device_id_preserved", true);
  std::optional<std::string> signature;
  // A blank signature counts as absent. Otherwise it is lower-cased and must be 128 hex digits,
  // which is 64 bytes.
  if (const auto raw = optional_string(arguments, "signature"); raw && !is_blank(*raw)) {
    std::string s = to_lower_ascii(trim_white_space(*raw));
    if (!is_hex_digits(s, 128)) return err(std::string("signature must be a 128-character Ed25519 hex signature"));
    signature = std::move(s);
  }
  // Checked only when a string is present; the comparison is exact, so "Ed25519" is rejected.
  if (const auto algorithm = optional_string(arguments, "signature_algorithm"); algorithm && *algorithm != "ed25519") {
    return err(std::string("signature_algorithm must be ed25519"));
  }
  const bool require_signature = optional_bool(arguments, "require_signature", false);
  const bool approved = optional_bool(arguments, "user_approved_replay", false);

  mesh::MeshPeersSnapshot holder;
  auto peer = source_peer(store_dir, *source_id, holder);
  if (!peer) return err(std::move(peer).error());
  // has_key is false for an unknown peer, so that peer also gets source_public_key_missing later.
  const bool has_key = peer->record && peer->record->public_key;
  const bool key_well_formed = has_key && is_hex64_any_case(*peer->record->public_key);
  // The fingerprint here is required, so unlike the import plan there is no match by default.
  const bool matches = peer->pinned && *peer->pinned == *fingerprint;
  // The text is built from the trimmed id and lower-cased hashes, so a signer must use these same
  // normalized forms.
  const std::string text = operation_replay_text(*source_id, *fingerprint, *manifest_hash, *bundle_hash, *count);
  // Reported so a caller can check its own copy of the signing text without the text being
  // returned.
  const std::string signing_hash = telemetry_hash(text);
  bool verified = false;
  // Verification is tried only with a signature, a well-formed key and a matching fingerprint.
  // Otherwise verified stays false, and a supplied signature is then reported as invalid.
  if (signature && key_well_formed && matches) {
    // The stored key is passed as stored, in whatever case it has; only whether verification
    // succeeds is kept.
    verified = mesh::verify_ed25519_hex_signature(*peer->record->public_key, *signature, text).ok();
  }
  const bool destructive = mesh::mesh_operation_replay_includes_destructive_operations(types);
  const bool privacy_allowed = static_cast<std::uint32_t>(*privacy_class) <= static_cast<std::uint32_t>(*privacy_ceiling);

  json::Array reasons;
  if (!peer->record) reasons.push_back("unknown_source_peer");
  if (peer->revoked) reasons.push_back("source_peer_revoked");
  // A missing key and a malformed key give different reasons.
  if (has_key) {
    if (!key_well_formed) reasons.push_back("source_public_key_not_32_byte_hex_ed25519");
  } else {
    reasons.push_back("source_public_key_missing");
  }
  if (!matches) reasons.push_back("source_public_key_fingerprint_not_pinned_or_mismatched");
  if (!unsupported.empty()) reasons.push_back("unsupported_operation_type");
  if (!privacy_allowed) reasons.push_back("privacy_ceiling_exceeded");
  if (!*encrypted) reasons.push_back("operation_content_not_encrypted");
  if (*plaintext) reasons.push_back("plaintext_memory_content_included");
  if (!preserved) reasons.push_back("source_device_id_not_preserved");
  // A missing signature blocks only when require_signature is set. A supplied signature that fails
  // to verify always blocks, even when signatures are optional.
  if (!signature) {
    if (require_signature) reasons.push_back("signature_required");
  } else if (!verified) {
    reasons.push_back("signature_invalid");
  }
  const bool eligible = reasons.empty() && approved;
  // ready also needs a verified signature even when require_signature is false, so an unsigned
  // bundle can be eligible but never ready.
  const bool ready = eligible && *sequence_hash && *idempotency_key && *preflight_hash && verified;

  // signing_payload_format writes backslash-n as literal text to describe the layout built by
  // operation_replay_text.
  return Value(json::Object{
      {"mode", "local_mesh_operation_replay_plan"},
      {"source_peer", source_peer_view(*source_id, *peer, *fingerprint, matches)},
      {"bundle",
       json::Object{
           {"operation_count", *count},
           {"operation_count_limit", 1000},
           {"operation_types", std::move(type_list)},
           {"unsupported_operation_types", std::move(unsupported)},
           {"includes_destructive_operations", destructive},
           {"encrypted_bundle_hash", *bundle_hash},
           {"manifest_hash", *manifest_hash},
           {"operation_sequence_hash", json::optional_text(*sequence_hash)},
           {"preflight_envelope_hash", json::optional_text(*preflight_hash)},
           {"content_encrypted", *encrypted},
           {"plaintext_memory_content_included", *plaintext},
           {"privacy_class", std::string(as_str(*privacy_class))},
           {"privacy_ceiling", std::string(as_str(*privacy_ceiling))},
           {"privacy_allowed", privacy_allowed},
           {"source_device_id_preserved", preserved},
           {"plaintext_memory_content_returned", false},
           {"raw_bundle_content_returned", false},
       }},
      {"signature_verification",
       json::Object{
           {"signature_algorithm", "ed25519"},
           {"signature_required", require_signature},
           {"signature_supplied", signature.has_value()},
           {"signature_verified", verified},
           {"signing_payload_hash", signing_hash},
           {"raw_signature_returned", false},
           {"signing_payload_format",
            "quorvalent-mesh-operation-replay-v1\\nsource_device_id=<source_device_id>\\nsource_public_key_"
            "fingerprint=<source_public_key_fingerprint>\\nmanifest_hash=<manifest_hash>\\nencrypted_bundle_hash=<"
            "encrypted_bundle_hash>\\noperation_count=<operation_count>"},
       }},
      {"apply_preflight",
       json::Object{
           {"future_engine_apply_ready", ready},
           {"operation_sequence_hash_supplied", sequence_hash->has_value()},
           {"replay_idempotency_key_supplied", idempotency_key->has_value()},
           {"preflight_envelope_hash_supplied", preflight_hash->has_value()},
           {"verified_signature_supplied", verified},
           {"future_apply_requires_operation_sequence_hash", true},
           {"future_apply_requires_replay_idempotency_key", true},
           {"future_apply_requires_preflight_envelope_hash", true},
           {"future_apply_requires_verified_signature", true},
           {"replay_idempotency_key_returned", false},
           {"apply_engine_implemented", false},
           {"dedupe_metadata_only", true},
           {"raw_operation_content_returned", false},
           {"writes_local_state", false},
       }},
      {"future_apply_audit",
       json::Object{
           {"destructive_operations_require_separate_approval", destructive},
           {"audit_plan_version", 1},
           {"audit_record_written", false},
           {"audit_writes_implemented", false},
           {"pre_apply_audit_required", true},
           {"post_apply_audit_required", true},
           {"dry_run_diff_required", true},
           {"idempotency_record_required", true},
           {"rollback_manifest_required", true},
           {"plaintext_memory_content_returned", false},
           {"raw_operation_content_returned", false},
           {"writes_local_state", false},
           {"pre_apply_fields",
            text_list({"source_device_id", "source_public_key_fingerprint", "manifest_hash", "encrypted_bundle_hash",
                       "operation_sequence_hash", "replay_idempotency_key_supplied", "preflight_envelope_hash",
                       "signature_verified"})},
           {"post_apply_fields", text_list({"applied_operation_count", "local_store_before_hash",
                                            "local_store_after_hash", "wal_range", "rollback_manifest_hash",
                                            "post_apply_integrity_hash"})},
       }},
      {"policy_decision",
       json::Object{
           {"blocked_reasons", std::move(reasons)},
           {"eligible_for_future_explicit_replay", eligible},
           {"future_engine_apply_ready", ready},
           {"user_approved_replay", approved},
           {"can_apply_now", false},
           {"encrypted_operation_replay_not_implemented", true},
       }},
      {"replay_contract",
       json::Object{
           {"encrypted_operation_replay_implemented", false},
           {"explicit_user_approval_required", true},
           {"signed_manifest_required_for_unattended_replay", true},
           {"requires_encrypted_bundle_content", true},
           {"requires_known_pinned_source_peer", true},
           {"requires_privacy_ceiling", true},
           {"requires_source_device_id_provenance", true},
           {"copies_remote_memory_into_local_store", false},
           {"single_writer_scope", "per_device_local_store"},
           {"retrieval_uses_llm", false},
           {"cloud_plaintext_storage", false},
           {"plaintext_memory_content_returned", false},
           {"raw_bundle_content_returned", false},
           {"raw_public_key_returned", false},
       }},
  });
}

}  // namespace qv
