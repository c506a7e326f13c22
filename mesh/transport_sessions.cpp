/*
 * Keeps pending X25519 transport offers and sessions in two JSON files in the store directory, and
 * derives session keys from the stored records. Loading reads each file against the field tables
 * below and then sorts the records by peer, issue time and id. Saving first drops consumed or
 * expired records, sorts them the same way and writes pretty JSON with keys in byte order through
 * write_file_atomic. The key helpers create a random secret, derive its public key, fingerprint a
 * shared secret and derive an AEAD key with HKDF, salted with the session's hashes.
 * select_active_transport_session picks the newest unconsumed session that matches a filter.
 */
#include "mesh/transport_sessions.h"

#include <algorithm>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "mesh/key_text.h"

namespace qv::mesh {

namespace {

using json::FieldRule;
using json::FieldSpec;

// Each entry's position is the field index that read_offer switches on, so reordering or inserting
// here without changing that switch stores values in the wrong members. consumed_at_unix_ms is
// last, is the only optional field, and is read by the switch's default case.
constexpr FieldSpec kOfferFields[] = {
    {"offer_id", FieldRule::Required},
    {"peer_device_id", FieldRule::Required},
    {"peer_public_key_fingerprint", FieldRule::Required},
    {"local_ephemeral_public_key", FieldRule::Required},
    {"local_ephemeral_private_key", FieldRule::Required},
    {"local_ephemeral_public_key_fingerprint", FieldRule::Required},
    {"transport_session_plan_hash", FieldRule::Required},
    {"preflight_envelope_hash", FieldRule::Required},
    {"session_nonce_hash", FieldRule::Required},
    {"intent", FieldRule::Required},
    {"result_limit", FieldRule::Required},
    {"privacy_ceiling", FieldRule::Required},
    {"issued_at_unix_ms", FieldRule::Required},
    {"expires_at_unix_ms", FieldRule::Required},
    {"consumed_at_unix_ms", FieldRule::Optional},
};
constexpr json::RecordShape kOfferShape{"MeshTransportOfferRecord", kOfferFields};

// Index 0 is version and index 1 is the list. The offers loader tests only for index 0 and treats
// every other index as the list.
constexpr FieldSpec kOffersFields[] = {
    {"version", FieldRule::Default},
    {"offers", FieldRule::Default},
};
constexpr json::RecordShape kOffersShape{"MeshTransportOffersSnapshot", kOffersFields};

// The twenty positions must match the cases of read_session one for one, as with the offer table.
// consumed_at_unix_ms is again last and optional.
constexpr FieldSpec kSessionFields[] = {
    {"session_id", FieldRule::Required},
    {"role", FieldRule::Required},
    {"peer_device_id", FieldRule::Required},
    {"peer_public_key_fingerprint", FieldRule::Required},
    {"transport_session_offer_hash", FieldRule::Required},
    {"transport_session_plan_hash", FieldRule::Required},
    {"preflight_envelope_hash", FieldRule::Required},
    {"session_nonce_hash", FieldRule::Required},
    {"local_ephemeral_public_key", FieldRule::Required},
    {"local_ephemeral_private_key", FieldRule::Required},
    {"local_ephemeral_public_key_fingerprint", FieldRule::Required},
    {"peer_ephemeral_public_key", FieldRule::Required},
    {"peer_ephemeral_public_key_fingerprint", FieldRule::Required},
    {"shared_secret_fingerprint", FieldRule::Required},
    {"intent", FieldRule::Required},
    {"result_limit", FieldRule::Required},
    {"privacy_ceiling", FieldRule::Required},
    {"issued_at_unix_ms", FieldRule::Required},
    {"expires_at_unix_ms", FieldRule::Required},
    {"consumed_at_unix_ms", FieldRule::Optional},
};
constexpr json::RecordShape kSessionShape{"MeshTransportSessionRecord", kSessionFields};

constexpr FieldSpec kSessionsFields[] = {
    {"version", FieldRule::Default},
    {"sessions", FieldRule::Default},
};
constexpr json::RecordShape kSessionsShape{"MeshTransportSessionsSnapshot", kSessionsFields};

// The record is reset first, so an optional field the text omits stays empty instead of keeping a
// value from the object's previous contents.
Status<json::Error> read_offer(json::Reader& r, MeshTransportOfferRecord& o) {
  o = MeshTransportOfferRecord{};
  // The callback runs once for each field found, with that field's index in kOfferShape. Any error
  // it returns ends the read.
  return r.read_record(kOfferShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(o.offer_id);
      case 1: return f.read_string(o.peer_device_id);
      case 2: return f.read_string(o.peer_public_key_fingerprint);
      case 3: return f.read_string(o.local_ephemeral_public_key);
      case 4: return f.read_string(o.local_ephemeral_private_key);
      case 5: return f.read_string(o.local_ephemeral_public_key_fingerprint);
      case 6: return f.read_string(o.transport_session_plan_hash);
      case 7: return f.read_string(o.preflight_envelope_hash);
      case 8: return f.read_string(o.session_nonce_hash);
      case 9: return f.read_string(o.intent);
      case 10: return f.read_u64(o.result_limit);
      case 11: return f.read_string(o.privacy_ceiling);
      case 12: return f.read_u128(o.issued_at_unix_ms);
      case 13: return f.read_u128(o.expires_at_unix_ms);
      // Index 14, consumed_at_unix_ms, may be absent.
      default: return f.read_optional_u128(o.consumed_at_unix_ms);
    }
  });
}

// Mirrors read_offer for the twenty session fields. The record is reset first, and the default
// case reads index 19.
Status<json::Error> read_session(json::Reader& r, MeshTransportSessionRecord& s) {
  s = MeshTransportSessionRecord{};
  return r.read_record(kSessionShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(s.session_id);
      case 1: return f.read_string(s.role);
      case 2: return f.read_string(s.peer_device_id);
      case 3: return f.read_string(s.peer_public_key_fingerprint);
      case 4: return f.read_string(s.transport_session_offer_hash);
      case 5: return f.read_string(s.transport_session_plan_hash);
      case 6: return f.read_string(s.preflight_envelope_hash);
      case 7: return f.read_string(s.session_nonce_hash);
      case 8: return f.read_string(s.local_ephemeral_public_key);
      case 9: return f.read_string(s.local_ephemeral_private_key);
      case 10: return f.read_string(s.local_ephemeral_public_key_fingerprint);
      case 11: return f.read_string(s.peer_ephemeral_public_key);
      case 12: return f.read_string(s.peer_ephemeral_public_key_fingerprint);
      case 13: return f.read_string(s.shared_secret_fingerprint);
      case 14: return f.read_string(s.intent);
      case 15: return f.read_u64(s.result_limit);
      case 16: return f.read_string(s.privacy_ceiling);
      case 17: return f.read_u128(s.issued_at_unix_ms);
      case 18: return f.read_u128(s.expires_at_unix_ms);
      default: return f.read_optional_u128(s.consumed_at_unix_ms);
    }
  });
}

// Sorts by peer_device_id, then by issued_at ascending, then by the id member that `id` points to.
// Example: two offers for one peer issued at 5 and 3 put the one issued at 3 first. stable_sort
// keeps records that tie on all three keys in their input order.
template <typename R>
void sort_records(std::vector<R>& records, std::string R::*id) {
  std::stable_sort(records.begin(), records.end(), [id](const R& a, const R& b) {
    if (int c = a.peer_device_id.compare(b.peer_device_id); c != 0) return c < 0;
    if (a.issued_at_unix_ms != b.issued_at_unix_ms) return a.issued_at_unix_ms < b.issued_at_unix_ms;
    return (a.*id).compare(b.*id) < 0;
  });
}

// A whole file read by `read_document`; missing file: `empty`.
template <typename Snapshot, typename F>
Result<Snapshot, std::string> load_file(const std::filesystem::path& path, F&& read_document) {
  // A missing file loads as an empty snapshot, not as an error.
  if (is_absent(path)) return Snapshot{};
  auto text = read_file(path);
  if (!text) return err(text.error().text);
  json::Reader reader(*text);
  Snapshot snapshot;
  auto st = read_document(reader, snapshot);
  // finish runs only after the document reads without error, so it cannot hide the first failure.
  if (st) st = reader.finish();
  if (!st) return err(st.error().to_string());
  return snapshot;
}

// The directory is created before the write, so saving into a new store directory works.
Status<std::string> write_file(const std::filesystem::path& store_dir, const char* name, const std::string& text) {
  if (auto made = create_private_directories(store_dir); !made) return err(made.error().text);
  if (auto written = write_file_atomic(store_dir / name, text); !written) return err(written.error().text);
  return Unit{};
}

// Builds the tag followed by five hashes, each after a ':'
// (tag:offer:plan:preflight:nonce:shared). Changing this order or the tag changes every derived
// session key.
std::string salt_text(const MeshTransportSessionRecord& s) {
  std::string out = "quorvalent-mesh-transport-session-v1";
  for (const std::string* v : {&s.transport_session_offer_hash, &s.transport_session_plan_hash,
                               &s.preflight_envelope_hash, &s.session_nonce_hash, &s.shared_secret_fingerprint}) {
    out.push_back(':');
    out.append(*v);
  }
  return out;
}

// Only text that decodes to exactly 32 bytes is accepted. The temporary byte buffer is wiped after
// it is copied into the fixed array.
Result<crypto::Bytes32, std::string> decode32(std::string_view text, std::string_view label) {
  auto bytes = decode_hex_array(text, label, 32);
  if (!bytes) return err(std::move(bytes).error());
  crypto::Bytes32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  crypto::cleanse(bytes->data(), bytes->size());
  return out;
}

}  // namespace

// A record is kept only while it is unconsumed and now is strictly before its expiry. Example:
// with expires_at 1000, now 999 keeps the record and now 1000 drops it. A consumed record is
// dropped whatever its expiry.
bool transport_record_kept_at(const std::optional<u128>& consumed_at, u128 expires_at, u128 now) {
  return !consumed_at.has_value() && now < expires_at;
}

Result<MeshTransportOffersSnapshot, std::string> load_mesh_transport_offers(const std::filesystem::path& store_dir) {
  auto loaded = load_file<MeshTransportOffersSnapshot>(
      store_dir / kTransportOffersFileName, [](json::Reader& r, MeshTransportOffersSnapshot& out) {
        return r.read_record(kOffersShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
          // Index 0 is version and any other index is the offers list.
          if (field == 0) return f.read_u32(out.version);
          // Clearing before the list read means the snapshot holds only what this list yields. An
          // item that fails is not appended, and its error ends the load.
          out.offers.clear();
          return f.read_list([&](json::Reader& item) -> Status<json::Error> {
            MeshTransportOfferRecord o;
            auto st = read_offer(item, o);
            if (st) out.offers.push_back(std::move(o));
            return st;
          });
        });
      });
  // Sorting on load gives callers the same order as a saved file, even when the file was written
  // in another order.
  if (loaded) sort_records(loaded->offers, &MeshTransportOfferRecord::offer_id);
  return loaded;
}

Result<MeshTransportSessionsSnapshot, std::string> load_mesh_transport_sessions(
    const std::filesystem::path& store_dir) {
  auto loaded = load_file<MeshTransportSessionsSnapshot>(
      store_dir / kTransportSessionsFileName, [](json::Reader& r, MeshTransportSessionsSnapshot& out) {
        return r.read_record(kSessionsShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
          if (field == 0) return f.read_u32(out.version);
          out.sessions.clear();
          return f.read_list([&](json::Reader& item) -> Status<json::Error> {
            MeshTransportSessionRecord s;
            auto st = read_session(item, s);
            if (st) out.sessions.push_back(std::move(s));
            return st;
          });
        });
      });
  if (loaded) sort_records(loaded->sessions, &MeshTransportSessionRecord::session_id);
  return loaded;
}

// Keys are written in byte order, as every JSON object of the system.
std::string mesh_transport_offers_file_text(const MeshTransportOffersSnapshot& snapshot) {
  // Keys are listed in byte order by hand. A new field must go in its sorted place here, in
  // kOfferFields and in read_offer.
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("offers").begin_array();
  for (const MeshTransportOfferRecord& o : snapshot.offers) {
    w.begin_object();
    w.key("consumed_at_unix_ms").write_optional_u128(o.consumed_at_unix_ms);
    w.key("expires_at_unix_ms").write_u128(o.expires_at_unix_ms);
    w.key("intent").write_string(o.intent);
    w.key("issued_at_unix_ms").write_u128(o.issued_at_unix_ms);
    w.key("local_ephemeral_private_key").write_string(o.local_ephemeral_private_key);
    w.key("local_ephemeral_public_key").write_string(o.local_ephemeral_public_key);
    w.key("local_ephemeral_public_key_fingerprint").write_string(o.local_ephemeral_public_key_fingerprint);
    w.key("offer_id").write_string(o.offer_id);
    w.key("peer_device_id").write_string(o.peer_device_id);
    w.key("peer_public_key_fingerprint").write_string(o.peer_public_key_fingerprint);
    w.key("preflight_envelope_hash").write_string(o.preflight_envelope_hash);
    w.key("privacy_ceiling").write_string(o.privacy_ceiling);
    w.key("result_limit").write_u64(o.result_limit);
    w.key("session_nonce_hash").write_string(o.session_nonce_hash);
    w.key("transport_session_plan_hash").write_string(o.transport_session_plan_hash);
    w.end_object();
  }
  w.end_array();
  // The version is always written as 1, whatever snapshot.version holds.
  w.key("version").write_u64(1);
  w.end_object();
  return w.take();
}

std::string mesh_transport_sessions_file_text(const MeshTransportSessionsSnapshot& snapshot) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("sessions").begin_array();
  for (const MeshTransportSessionRecord& s : snapshot.sessions) {
    w.begin_object();
    w.key("consumed_at_unix_ms").write_optional_u128(s.consumed_at_unix_ms);
    w.key("expires_at_unix_ms").write_u128(s.expires_at_unix_ms);
    w.key("intent").write_string(s.intent);
    w.key("issued_at_unix_ms").write_u128(s.issued_at_unix_ms);
    w.key("local_ephemeral_private_key").write_string(s.local_ephemeral_private_key);
    w.key("local_ephemeral_public_key").write_string(s.local_ephemeral_public_key);
    w.key("local_ephemeral_public_key_fingerprint").write_string(s.local_ephemeral_public_key_fingerprint);
    w.key("peer_device_id").write_string(s.peer_device_id);
    w.key("peer_ephemeral_public_key").write_string(s.peer_ephemeral_public_key);
    w.key("peer_ephemeral_public_key_fingerprint").write_string(s.peer_ephemeral_public_key_fingerprint);
    w.key("peer_public_key_fingerprint").write_string(s.peer_public_key_fingerprint);
    w.key("preflight_envelope_hash").write_string(s.preflight_envelope_hash);
    w.key("privacy_ceiling").write_string(s.privacy_ceiling);
    w.key("result_limit").write_u64(s.result_limit);
    w.key("role").write_string(s.role);
    w.key("session_id").write_string(s.session_id);
    w.key("session_nonce_hash").write_string(s.session_nonce_hash);
    w.key("shared_secret_fingerprint").write_string(s.shared_secret_fingerprint);
    w.key("transport_session_offer_hash").write_string(s.transport_session_offer_hash);
    w.key("transport_session_plan_hash").write_string(s.transport_session_plan_hash);
    w.end_object();
  }
  w.end_array();
  w.key("version").write_u64(1);
  w.end_object();
  return w.take();
}

// The snapshot is taken by value, so pruning and sorting do not touch the caller's copy. Records
// are judged against the `now` passed in, not against the clock.
Status<std::string> save_mesh_transport_offers(const std::filesystem::path& store_dir,
                                               MeshTransportOffersSnapshot snapshot, u128 now) {
  std::erase_if(snapshot.offers, [now](const MeshTransportOfferRecord& o) {
    return !transport_record_kept_at(o.consumed_at_unix_ms, o.expires_at_unix_ms, now);
  });
  sort_records(snapshot.offers, &MeshTransportOfferRecord::offer_id);
  snapshot.version = 1;
  return write_file(store_dir, kTransportOffersFileName, mesh_transport_offers_file_text(snapshot));
}

// Same steps as save_mesh_transport_offers, applied to the sessions file.
Status<std::string> save_mesh_transport_sessions(const std::filesystem::path& store_dir,
                                                 MeshTransportSessionsSnapshot snapshot, u128 now) {
  std::erase_if(snapshot.sessions, [now](const MeshTransportSessionRecord& s) {
    return !transport_record_kept_at(s.consumed_at_unix_ms, s.expires_at_unix_ms, now);
  });
  sort_records(snapshot.sessions, &MeshTransportSessionRecord::session_id);
  snapshot.version = 1;
  return write_file(store_dir, kTransportSessionsFileName, mesh_transport_sessions_file_text(snapshot));
}

Result<crypto::Secret32, std::string> generate_x25519_static_secret() {
  crypto::Secret32 secret;
  // Any 32 random bytes serve as the secret. Only a failure of the random source produces an
  // error.
  if (auto st = crypto::random_bytes(std::span<std::uint8_t>(secret.data(), 32)); !st) {
    return err("failed to generate local X25519 key agreement offer: " + st.error().text);
  }
  return secret;
}

std::string x25519_public_key_hex(const crypto::Secret32& secret) {
  auto pub = crypto::x25519_public_key(secret);
  // Any 32 bytes are a valid X25519 scalar; only a broken library fails.
  if (!pub) std::abort();
  return encode_hex(*pub);
}

Result<std::string, std::string> x25519_shared_secret_fingerprint(const crypto::Secret32& secret,
                                                                  const crypto::Bytes32& peer_public_key) {
  // A failed agreement is reported as a small-order peer key, the case in which the shared secret
  // is all zero.
  auto shared = crypto::x25519_shared_secret(secret, peer_public_key);
  if (!shared) {
    return err(std::string("transport session peer ephemeral public key is of small order (all-zero shared secret)"));
  }
  // The fingerprint is SHA-256 of the hex text of the shared secret, not of its raw bytes.
  // mesh_transport_session_aead_key computes it the same way, so the two results can be compared.
  // The hex copy is wiped after hashing.
  std::string hex = encode_hex(shared->data(), 32);
  std::string fingerprint = sha256_hex(hex);
  crypto::cleanse(hex.data(), hex.size());
  return fingerprint;
}

Result<TransportSessionKey, std::string> mesh_transport_session_aead_key(const MeshTransportSessionRecord& session,
                                                                         std::string_view info) {
  // The private key is decoded, moved into a Secret32, and its decoded buffer wiped before the
  // peer key is decoded. A decoding failure returns the error of decode_hex_array.
  auto local = decode32(session.local_ephemeral_private_key, "session.local_ephemeral_private_key");
  if (!local) return err(std::move(local).error());
  crypto::Secret32 scalar(std::span<const std::uint8_t, 32>(local->data(), 32));
  crypto::cleanse(local->data(), local->size());
  auto peer = decode32(session.peer_ephemeral_public_key, "session.peer_ephemeral_public_key");
  if (!peer) return err(std::move(peer).error());
  auto shared = crypto::x25519_shared_secret(scalar, *peer);
  if (!shared) {
    return err(std::string("transport session peer ephemeral public key is of small order (all-zero shared secret)"));
  }
  std::string hex = encode_hex(shared->data(), 32);
  TransportSessionKey out;
  // The fingerprint is returned next to the key. A caller can compare it with
  // session.shared_secret_fingerprint to confirm that the stored keys still agree.
  out.shared_secret_fingerprint = sha256_hex(hex);
  crypto::cleanse(hex.data(), hex.size());
  // The salt is the raw 32-byte digest of salt_text, not its hex, so the key is bound to the
  // session's offer, plan, preflight, nonce and shared-secret hashes. `info` separates different
  // keys derived from the same session.
  const Sha256Digest salt = sha256(salt_text(session));
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  if (auto st = crypto::hkdf_sha256(salt_bytes, shared->span(), info, std::span<std::uint8_t>(out.key.data(), 32));
      !st) {
    return err(std::string("failed to derive transport session AEAD key"));
  }
  return out;
}

// A session qualifies only when role, peer id and peer fingerprint all equal the filter's. Each
// optional hash or id filter applies only when it is set. Expiry is checked only when check_expiry
// is set. Consumed sessions are always skipped. The result is a copy of the chosen record, or
// nullopt when no session qualifies.
std::optional<MeshTransportSessionRecord> select_active_transport_session(
    const std::vector<MeshTransportSessionRecord>& sessions, const TransportSessionFilter& filter, u128 now) {
  const MeshTransportSessionRecord* best = nullptr;
  auto differs = [](const std::optional<std::string>& want, const std::string& have) {
    return want.has_value() && *want != have;
  };
  for (const MeshTransportSessionRecord& s : sessions) {
    if (s.role != filter.role || s.peer_device_id != filter.peer_device_id ||
        s.peer_public_key_fingerprint != filter.peer_public_key_fingerprint) {
      continue;
    }
    if (differs(filter.transport_session_offer_hash, s.transport_session_offer_hash) ||
        differs(filter.transport_session_plan_hash, s.transport_session_plan_hash) ||
        differs(filter.preflight_envelope_hash, s.preflight_envelope_hash) ||
        differs(filter.session_nonce_hash, s.session_nonce_hash) ||
        differs(filter.shared_secret_fingerprint, s.shared_secret_fingerprint) ||
        differs(filter.session_id, s.session_id)) {
      continue;
    }
    // now equal to expires_at counts as expired, as in transport_record_kept_at.
    if (filter.check_expiry && !(now < s.expires_at_unix_ms)) continue;
    if (s.consumed_at_unix_ms.has_value()) continue;
    // The newest issued_at wins, and ties go to the greater session_id. Example: sessions ("a",
    // 10), ("b", 10) and ("c", 9) give "b". The result does not depend on the order of the input.
    if (best == nullptr || s.issued_at_unix_ms > best->issued_at_unix_ms ||
        (s.issued_at_unix_ms == best->issued_at_unix_ms && s.session_id.compare(best->session_id) > 0)) {
      best = &s;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace qv::mesh
