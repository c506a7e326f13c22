#pragma once
// The device signing key: the Ed25519 key with which this device signs
// pairing proofs and tokens, manifests, preflights and envelopes. It comes
// from QUORVALENT_DEVICE_PRIVATE_KEY or from device_signing_key.json in the
// store directory; an older layout kept the seed in the identity file under
// local_signing_key_private_hex, and ensure_identity_local_signing_key moves
// it into its own file.

#include <filesystem>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "base/result.h"
#include "core/host/environment.h"
#include "mesh/key_text.h"

namespace qv::mesh {

inline constexpr const char* kSigningKeyFileName = "device_signing_key.json";
inline constexpr const char* kIdentityFileName = "device_identity.json";
inline constexpr const char* kLegacySeedKey = "local_signing_key_private_hex";

// The error of ensure_identity_local_signing_key when the identity file still
// holds a legacy seed that is not the key file's seed.
inline constexpr const char* kLegacySeedConflict =
    "local_signing_key_private_hex in device_identity.json differs from the key in "
    "device_signing_key.json; both files were left unchanged";

// No key (absent), a key, or the text of a configured key that is unusable.
using LocalKey = Result<std::optional<SigningKey>, std::string>;

// The key of device_signing_key.json. A missing file, text that is not a
// JSON object, a private_key_hex that is missing or not a string, or a
// public_key_fingerprint that the file states as 64 hex digits (either case)
// and that is not its key's give absent (any other fingerprint value is
// ignored); a malformed string gives "private_key_hex must be a 64-character
// hex string"; a file that exists but cannot be read (a symbolic link whose
// target is missing among them) gives "cannot read <path>: <system text>",
// and a symbolic link to a file that does not decode undecodable_link_error.
// A file open to group or others is narrowed to 0600 when read.
LocalKey local_signing_key_from_store_file(const std::filesystem::path& store_dir);

// The key every signing operation uses, first match wins: the environment
// seed (or its error); absent when QUORVALENT_DEVICE_PUBLIC_KEY is set; the
// key file (key or error); the legacy seed in the identity file; absent.
// Writes nothing.
LocalKey local_signing_key(const std::filesystem::path& store_dir,
                           const Environment& env = Environment::process());

// Records the key's metadata in an identity document that is an object
// (eight keys set, the legacy seed removed); any other value is untouched.
void set_identity_local_signing_key_metadata(json::Value& document, const crypto::Bytes32& public_key);

// A failure of ensure_identity_local_signing_key: its text, and whether it is
// a state of the key files that a signing call must not pass over (a legacy
// seed that is not the key file's, a key file that cannot be read or that is
// a symbolic link to one that does not decode).
struct KeyStepError {
  std::string text;
  bool blocks_signing = false;
};

// Makes sure a key file exists, records its metadata in `document` and saves
// the document at `identity_path` (only when its content changed). Order:
//   1. The key file's key (or its error, nothing written; a file that cannot
//      be read blocks signing). A legacy field still in the document is
//      dropped when it holds that same seed or no seed at all (any text that
//      is not a 64-character hex seed); a different valid seed fails with
//      kLegacySeedConflict, blocking signing, and nothing is written.
//   2. Else the document's legacy seed (malformed: its error, nothing
//      written), which is written to the key file.
//   3. Else a fresh random seed ("failed to generate local signing key: ..."
//      when the random source fails), written to the key file.
// In steps 2 and 3 a key file that reads but does not decode (a well-formed
// stated fingerprint that is not its seed's included) is first moved aside
// (move_aside_undecodable_file), never overwritten; a failed move or
// key-file write returns before the document is touched. A key file that is
// a symbolic link is never moved or written over: one to a file that does
// not decode fails in step 1 as local_signing_key_from_store_file says,
// blocking signing.
// REQUIRES: the caller holds the store lock.
Result<SigningKey, KeyStepError> ensure_identity_local_signing_key(
    const std::filesystem::path& store_dir, const std::filesystem::path& identity_path,
    json::Value& document);

// Writes the six-key key file for `key`.
Status<std::string> write_device_signing_key_file(const std::filesystem::path& path,
                                                  const SigningKey& key);

// True when the file reads, parses and holds local_signing_key_private_hex
// as a string (any string).
bool identity_has_legacy_embedded_signing_key(const std::filesystem::path& identity_path);

}  // namespace qv::mesh
