#pragma once
// What the steps of the peer-RPC handshake share: the initiator's arguments
// and terms, the local identity and its signing key, the reader of a
// received signed message, what a receiving step learns of the sending peer,
// and the save of a transport session. Error texts are the ones every step
// answers with.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"
#include "core/records/contracts.h"
#include "core/store/store_lock.h"
#include "mesh/peers.h"
#include "mesh/signing_key.h"
#include "mesh/transport_sessions.h"

namespace qv::mesh_tools {

inline constexpr const char* kWouldExpireAtOnce =
    "transport session would expire at or before the time it is stored; nothing was written";

std::string privacy_name(PrivacyClass c);

// `v` clamped to 1..50, or `fallback` when absent.
std::uint64_t clamp_limit(std::optional<std::uint64_t> v, std::uint64_t fallback);

// The reason codes joined by ", ".
std::string join_reasons(const std::vector<std::string>& reasons);

// ---- Arguments of the initiator's steps ----

// The required hash `key`: trimmed, ASCII lower-cased, 64 hex digits, else
// "<key> must be a 64-character SHA-256 hex string".
Result<std::string, std::string> hash_argument(const json::Value& arguments, std::string_view key);

// The required secret text `key` of 16 to 4096 characters after trimming.
Result<std::string, std::string> secret_text_argument(const json::Value& arguments, std::string_view key);

// The terms an initiator's signed message carries.
struct InitiatorTerms {
  std::string intent;
  std::uint64_t limit = 5;
  std::string ceiling;
  std::uint64_t lifetime_seconds = 300;
};

// The peer a message is for, with the SHA-256 of its public key text.
struct TargetPeer {
  mesh::MeshPeerRecord record;
  std::string fingerprint;
};

// ---- This device ----

// The identity document and its `id` and `public_key_fingerprint` when texts.
struct LocalIdentity {
  json::Value view;
  std::optional<std::string> id;
  std::optional<std::string> fingerprint;
};
LocalIdentity local_identity(const std::filesystem::path& store_dir);

// The signing key, when it is the one the identity advertises. Fails with
// `unavailable` when there is no key, else with "local signing key
// fingerprint does not match advertised device identity" when it is not the
// identity's.
Result<mesh::SigningKey, std::string> identity_signing_key(const std::filesystem::path& store_dir,
                                                           const LocalIdentity& identity,
                                                           const std::string& unavailable);

// The `source_device` view of an initiator's answer.
json::Value source_device_view(const LocalIdentity& identity);

// The `target_peer` view of an initiator's answer.
json::Value target_peer_view(const mesh::MeshPeerRecord& peer, const std::string& fingerprint);

// The SHA-256 of a message's canonical compact text.
std::string message_hash(const json::Value& message);

// What every initiator step reads after its own arguments, in this order:
// the terms `intent` (default query_without_copy), `limit` (default 5,
// clamped to 1..50), `privacy_ceiling` (default internal) and
// `expires_in_seconds` (default 300, 60..3600); then the peer `peer_id`,
// which must be pinned (see `pinned_peer`); then this device's identity.
// The first failure is the error.
struct InitiatorStep {
  InitiatorTerms terms;
  TargetPeer target;
  LocalIdentity identity;
};
Result<InitiatorStep, std::string> initiator_step(const std::filesystem::path& store_dir, const json::Value& arguments,
                                                  const std::string& peer_id);

// ---- Reading a received message ----

// Reads the fields of one received message in order; the first failure
// stays and every later read is skipped. `prefix` names the message in
// error texts ("transport_session_offer").
class MessageReader {
 public:
  MessageReader(const json::Value& message, std::string prefix) : m_(message), prefix_(std::move(prefix)) {}

  bool failed() const { return error_.has_value(); }
  std::string error() const { return *error_; }
  void fail(std::string text);

  void version();
  void kind(std::string_view expected);
  // Trimmed, not empty.
  std::string id(std::string_view key);
  // Trimmed, lower-cased, 64 hex digits; `what` ends the error text.
  std::string hex64(std::string_view key, std::string_view what = "a 64-character SHA-256 hex string");
  std::string intent();
  std::uint64_t result_limit();
  PrivacyClass privacy();
  // Issued and expiry times; the expiry must come after the issue.
  std::pair<u128, u128> times();
  void signature_algorithm();
  // Trimmed; `strict` refuses anything but 128 hex digits.
  std::string signature(bool strict);

 private:
  const json::Value& m_;
  std::string prefix_;
  std::optional<std::string> error_;
};

// The receiver's privacy ceiling: the `privacy_ceiling` argument, else
// regulated.
Result<PrivacyClass, std::string> receiver_ceiling(const json::Value& arguments);

// What the receiving steps learn of the sending peer.
struct SenderPeer {
  const mesh::MeshPeerRecord* record = nullptr;
  bool revoked = false;
  bool key_present = false;
  bool key_valid = false;
  std::optional<std::string> pinned_fingerprint;
  bool fingerprint_matches = false;
};

// REQUIRES: `peers` outlives the result, which points into it.
SenderPeer sender_peer(const std::vector<mesh::MeshPeerRecord>& peers, const std::string& id,
                       const std::string& claimed_fingerprint);

// Whether `signature` is the peer's Ed25519 signature of `text` under a
// valid pinned key whose fingerprint the message claimed.
bool signature_verifies(const SenderPeer& peer, const std::string& signature, const std::string& text);

// The peer reasons every receiving step starts with, under its own words
// for the sending side ("source" or "responder") and peer kind.
void peer_reasons(const SenderPeer& peer, std::string_view side, std::vector<std::string>& reasons);

// ---- Keys and stored state ----

// 32 bytes from 64 hex digits; `label` names the field in the error text.
Result<crypto::Bytes32, std::string> decode_key32(std::string_view text, std::string_view label);

// The store lock, its failure as text.
Result<StoreLock, std::string> lock_store_text(const std::filesystem::path& store_dir);

// The count of offers the offers file keeps when saved at `now`.
std::uint64_t kept_offer_count(const mesh::MeshTransportOffersSnapshot& offers, u128 now);

// Stores `session` under the store lock (already held): drops the stored
// sessions with its id or expiring at or before `now`, appends it and saves.
// Returns the count of sessions the file holds after the save.
Result<std::uint64_t, std::string> store_session(const std::filesystem::path& store_dir,
                                                 mesh::MeshTransportSessionsSnapshot sessions,
                                                 mesh::MeshTransportSessionRecord session, u128 now);

}  // namespace qv::mesh_tools
