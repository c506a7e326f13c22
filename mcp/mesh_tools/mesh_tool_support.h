#pragma once
// Small pieces the mesh tools and the peer-RPC tools read arguments,
// documents, envelopes and the peer registry with, so that all of them apply
// one rule and one error text.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"
#include "core/records/contracts.h"
#include "mesh/peers.h"

namespace qv::mesh_tools {

// A time in milliseconds as a JSON integer, capped at the 64-bit range.
json::Value ms_value(u128 ms);

// `n` hexadecimal digits of either case.
bool is_hex_of_length(std::string_view s, std::size_t n);

std::string trimmed(std::string_view s);

json::Value optional_text_value(const std::optional<std::string>& s);

// The member `key` of `doc`, or `fallback` when it is absent.
json::Value member_or(const json::Value& doc, std::string_view key, json::Value fallback);

// The member `key` of `doc` when it is a text.
std::optional<std::string> string_member(const json::Value& doc, std::string_view key);

// The member `key` of `doc` when it is a text, else empty.
std::string string_member_or_empty(const json::Value& doc, std::string_view key);

// Whether the member `key` is the boolean true.
bool is_true(const json::Value& arguments, std::string_view key);

// The member `key` when it is a boolean, else `fallback`.
bool bool_or(const json::Value& arguments, std::string_view key, bool fallback);

// The member `key` trimmed, when it is a text that is not blank; else none.
std::optional<std::string> trimmed_text_argument(const json::Value& arguments, std::string_view key);

// A time as a JSON integer, or null when there is none.
json::Value optional_time(const std::optional<u128>& t);

// A tool that changes local state or reaches a peer runs only when the
// caller passed `user_approved` as the boolean true: else the error
// "<tool> requires user_approved=true".
Status<std::string> require_user_approved(const json::Value& arguments, std::string_view tool);

// Whether class `c` lies above `ceiling`.
bool privacy_above(PrivacyClass c, PrivacyClass ceiling);

// The first peer with this id in registry order, enrolled, not revoked and
// with a pinned 32-byte Ed25519 key. The errors name the id as `id_name`
// ("peer_device_id") and the key's owner as `key_owner` ("peer").
Result<mesh::MeshPeerRecord, std::string> pinned_peer(const std::filesystem::path& store_dir, const std::string& id,
                                                std::string_view id_name, std::string_view key_owner);

}  // namespace qv::mesh_tools
