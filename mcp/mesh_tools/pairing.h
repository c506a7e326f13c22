#pragma once
// Pairing proofs and tokens: the local device proves that it holds the
// private half of the key whose fingerprint its identity advertises, by
// signing a text bound to a challenge chosen by the other side; another
// device checks a token against the public key it got out of band. None of
// them enrols a peer, copies memory or opens a connection.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_pairing_proof. Argument `challenge` (16 to 4096 characters
// after trimming). Signs the proof text when the local signing key's
// fingerprint is the identity's; otherwise returns the proof unsigned. Fails
// with the challenge texts, or with the identity's key_files_error (a legacy
// seed that is another valid seed than the key file's, a key or identity
// file that cannot be read).
Result<json::Value, std::string> mesh_pairing_proof_payload(const std::filesystem::path& store_dir,
                                                           const json::Value& arguments);

// quorvalent_mesh_pairing_token. Arguments `challenge` and
// `expires_in_seconds` (default 600, refused outside 60 to 86400). Issues a
// token signed under the proof's condition, with the SHA-256 of its
// canonical compact JSON.
Result<json::Value, std::string> mesh_pairing_token_payload(const std::filesystem::path& store_dir,
                                                           const json::Value& arguments);

// quorvalent_mesh_pairing_token_verify. Arguments `token` (or a whole token
// result holding `pairing_token`), `public_key`, and optionally
// `expected_public_key_fingerprint`, `challenge` and `allow_expired`. Runs
// its checks in a fixed order and fails with the first failure's text;
// reads and writes no file.
Result<json::Value, std::string> mesh_pairing_token_verify_payload(const json::Value& arguments);

}  // namespace qv
