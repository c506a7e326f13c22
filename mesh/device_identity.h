#pragma once
// The device identity: a stable device id, an optional label and the state
// of the device's Ed25519 key, from the environment or from
// device_identity.json in the store directory. Reading it may create the
// identity and signing key files (see device_identity_payload).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/u128.h"
#include "core/host/environment.h"

namespace qv::mesh {

// "qvdev_", the creation time in lower-case hex without padding, "_", and 16
// hex digits of SipHash-1-3 over the store path text (invalid UTF-8 replaced
// by U+FFFD) and 0xFF, the time as 16 bytes and the process id as 4 bytes,
// both little-endian.
std::string new_device_id(const std::filesystem::path& store_dir, u128 created_at_unix_ms,
                          std::uint32_t process_id);

// The identity and, apart from it, a state of the key files that a signing
// call must not pass over.
struct DeviceIdentity {
  // The 13-key identity view, or the 11-key error view (`available` false)
  // when a new identity could not be saved or the identity file cannot be
  // read.
  json::Value view;
  // Set, with the files left as they were, when the identity file still holds
  // a legacy seed that is another valid seed than the key file's, when the
  // identity or key file exists but cannot be read ("cannot read <path>: ..."),
  // or when one of them is a symbolic link to a file that does not decode.
  std::optional<std::string> key_files_error;
};

// Resolves the identity:
//   - QUORVALENT_DEVICE_ID set: that id; the file (or a fresh seven-key
//     document) gets the key metadata when no environment key is usable.
//   - else a file with a string `id`: that id, never replaced.
//   - else a new identity, saved before it is reported.
// An identity file that exists but cannot be read is never written: the
// error view (or, with QUORVALENT_DEVICE_ID, the environment view without
// the key step) and key_files_error. One that reads but is not an identity
// (not JSON or without a string `id`; with QUORVALENT_DEVICE_ID, only text
// that is not JSON) is moved aside (move_aside_undecodable_file) before a new
// document is written over its name, unless it is a symbolic link: that is
// never moved or written over, and gives the error view (or the environment
// view without the key step) and key_files_error, as a file that cannot be
// read does.
// The signing key step runs when no environment public key is usable; its
// failures show in the signing fields of the view. Every write is a house
// write under the store lock, and the identity file is rewritten only when
// its content changes. Never fails.
DeviceIdentity device_identity(const std::filesystem::path& store_dir,
                               const Environment& env = Environment::process());

// device_identity(...).view: what callers read `id`, `public_key_fingerprint`
// and the key-state members from.
json::Value device_identity_payload(const std::filesystem::path& store_dir,
                                    const Environment& env = Environment::process());

}  // namespace qv::mesh
