#include "mesh/device_identity.h"

#include <unistd.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/unicode.h"
#include "core/store/store_lock.h"
#include "mesh/key_text.h"
#include "mesh/private_files.h"
#include "mesh/signing_key.h"

namespace qv::mesh {

namespace {

// What the environment says about the device key, read once per call.
struct EnvKeyState {
  std::optional<std::string> public_text;  // the public key text, as given or derived
  const char* public_source = "absent";
  bool private_configured = false;
  bool private_valid = false;
};

EnvKeyState env_key_state(const Environment& env) {
  EnvKeyState st;
  std::optional<std::string> seed = env_non_empty("QUORVALENT_DEVICE_PRIVATE_KEY", env);
  st.private_configured = seed.has_value();
  std::optional<SigningKey> derived;
  if (seed) {
    auto key = signing_key_from_hex(*seed, "QUORVALENT_DEVICE_PRIVATE_KEY");
    crypto::cleanse(seed->data(), seed->size());
    if (key) derived.emplace(std::move(*key));
  }
  st.private_valid = derived.has_value();
  if (auto given = env_non_empty("QUORVALENT_DEVICE_PUBLIC_KEY", env)) {
    st.public_text = std::move(*given);
    st.public_source = "environment_public_key";
  } else if (derived) {
    st.public_text = encode_hex(derived->public_key());
    st.public_source = "environment_private_key_derived_public_key";
  }
  return st;
}

// The outcome of the local key step, when it ran.
struct KeyStep {
  bool ran = false;
  std::optional<std::string> public_text;  // set when it returned a key
};

json::Value identity_view(const char* source, json::Value id, json::Value label,
                          json::Value created_at, json::Value fingerprint_algorithm,
                          const EnvKeyState& st, const KeyStep& step) {
  std::optional<std::string> resolved = st.public_text ? st.public_text : step.public_text;
  const char* key_source =
      st.public_text ? st.public_source : (step.public_text ? "local_device_identity_file" : "absent");
  return json::Object{
      {"available", true},
      {"id", std::move(id)},
      {"label", std::move(label)},
      {"source", source},
      {"created_at_unix_ms", std::move(created_at)},
      {"public_key_configured", resolved.has_value()},
      {"public_key_fingerprint",
       resolved ? json::Value(sha256_hex(*resolved)) : json::Value(nullptr)},
      {"public_key_fingerprint_algorithm", std::move(fingerprint_algorithm)},
      {"public_key_source", key_source},
      {"signing_key_configured", st.private_configured || step.ran},
      {"signing_key_valid", st.private_configured ? st.private_valid : step.public_text.has_value()},
      {"signing_key_source", st.private_configured ? "environment_private_key"
                             : step.ran            ? "local_device_signing_key_file"
                                                   : "absent"},
      {"private_key_material_returned", false},
  };
}

json::Value error_view(const std::string& error, const EnvKeyState& st) {
  return json::Object{
      {"available", false},
      {"error", error},
      {"source", "local_store_file"},
      {"public_key_configured", false},
      {"public_key_fingerprint", nullptr},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"public_key_source", "absent"},
      {"signing_key_configured", st.private_configured},
      {"signing_key_valid", st.private_valid},
      {"signing_key_source", st.private_configured ? "environment_private_key" : "absent"},
      {"private_key_material_returned", false},
  };
}

// The identity file as read: absent, present with its parsed document (none
// when it is not JSON), or the error of a file that cannot be read.
struct StoredIdentity {
  bool present = false;
  std::optional<json::Value> document;
  std::optional<std::string> read_error;
};

StoredIdentity read_identity(const std::filesystem::path& path) {
  StoredIdentity stored;
  auto read = read_private_file_if_present(path);
  if (!read) {
    stored.read_error = std::move(read).error();
    return stored;
  }
  std::optional<std::string>& text = *read;
  if (!text) return stored;
  stored.present = true;
  auto parsed = json::parse(*text);
  crypto::cleanse(text->data(), text->size());
  if (parsed) stored.document = std::move(*parsed);
  return stored;
}

bool usable(const std::optional<json::Value>& doc) {
  if (!doc) return false;
  const json::Value* id = doc->find("id");
  return id != nullptr && id->is_string();
}

json::Value member_or(const json::Value& doc, std::string_view key, json::Value fallback) {
  const json::Value* v = doc.find(key);
  return v != nullptr ? *v : fallback;
}

json::Value optional_label(const Environment& env) {
  auto label = env_non_empty("QUORVALENT_DEVICE_LABEL", env);
  return label ? json::Value(std::move(*label)) : json::Value(nullptr);
}

u128 now_ms() { return unix_ms_now(); }

// Times are JSON integers; a clock beyond 64 bits of milliseconds is not a
// case this system meets, so the value is saturated rather than wrapped.
json::Value ms_value(u128 ms) {
  return json::Value(ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms));
}

// Lower-case hex digits without padding ("0" for zero).
std::string hex_unpadded(u128 value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[static_cast<unsigned>(value & 0xF)]);
    value >>= 4;
  } while (value != 0);
  return out;
}

// Runs the local key step, unless `blocked` says why this call may write
// nothing, recording an error that blocks signing.
KeyStep run_key_step(const std::filesystem::path& store_dir, const std::filesystem::path& identity_path,
                     json::Value& document, const std::optional<std::string>& blocked,
                     std::optional<std::string>& key_files_error, std::optional<std::string>* error_out) {
  KeyStep step;
  step.ran = true;
  if (blocked) {
    if (error_out) *error_out = *blocked;
    return step;
  }
  auto key = ensure_identity_local_signing_key(store_dir, identity_path, document);
  if (key) {
    step.public_text = encode_hex(key->public_key());
  } else {
    if (key.error().blocks_signing) key_files_error = key.error().text;
    if (error_out) *error_out = key.error().text;
  }
  return step;
}

}  // namespace

std::string new_device_id(const std::filesystem::path& store_dir, u128 created_at_unix_ms,
                          std::uint32_t process_id) {
  const std::string raw = store_dir.string();
  std::string text;
  if (is_valid_utf8(raw)) {
    text = raw;
  } else {
    for (std::size_t pos = 0; pos < raw.size();) append_utf8(text, next_code_point(raw, pos));
  }
  StableIdHasher h;
  h.text(text);
  h.u128(created_at_unix_ms);
  h.u32(process_id);
  return "qvdev_" + hex_unpadded(created_at_unix_ms) + "_" + hex_u64(h.finish());
}

DeviceIdentity device_identity(const std::filesystem::path& store_dir, const Environment& env) {
  const EnvKeyState st = env_key_state(env);
  const std::filesystem::path identity_path = store_dir / kIdentityFileName;
  const std::optional<std::string> env_id = env_non_empty("QUORVALENT_DEVICE_ID", env);
  const bool key_step = !st.public_text;
  DeviceIdentity out;

  // An environment id with a usable environment key needs nothing from the
  // file and leaves it untouched.
  StoredIdentity stored;
  if (!env_id || key_step) stored = read_identity(identity_path);

  // Every write of this call happens under the store lock, with the file
  // read again once the lock is held. `blocked` says why nothing may be
  // written.
  std::optional<StoreLock> lock;
  std::optional<std::string> blocked;
  if (key_step || (!env_id && !usable(stored.document))) {
    auto held = lock_store(store_dir);
    if (held) {
      lock.emplace(std::move(*held));
      stored = read_identity(identity_path);
    } else {
      blocked = held.error().text;
    }
  }

  if (stored.read_error) {
    // Its content is unknown: it may hold the only copy of the id or of a
    // seed, so nothing replaces it.
    out.key_files_error = stored.read_error;
    if (!env_id) {
      out.view = error_view(*stored.read_error, st);
      return out;
    }
    blocked = stored.read_error;
  } else if (stored.present && (env_id ? !stored.document : !usable(stored.document)) && !blocked) {
    if (auto link = undecodable_link_error(identity_path)) {
      // The link names where the identity is kept; it stays, and so does
      // what it names.
      out.key_files_error = link;
      if (!env_id) {
        out.view = error_view(*link, st);
        return out;
      }
      blocked = std::move(link);
    } else if (auto moved = move_aside_undecodable_file(identity_path); !moved) {
      // A damaged file is kept under a name of its own before a new document
      // takes its name.
      blocked = std::move(moved).error();
    }
    stored.document.reset();
  }

  if (env_id) {
    json::Value doc = stored.document ? std::move(*stored.document)
                                      : json::Value(json::Object{
                                   {"id", *env_id},
                                   {"label", optional_label(env)},
                                   {"created_at_unix_ms", ms_value(now_ms())},
                                   {"public_key_configured", false},
                                   {"public_key_fingerprint", nullptr},
                                   {"public_key_fingerprint_algorithm", "sha256"},
                                   {"public_key_source", "absent"},
                               });
    KeyStep step;
    if (key_step) step = run_key_step(store_dir, identity_path, doc, blocked, out.key_files_error, nullptr);
    out.view = identity_view("environment", *env_id, optional_label(env), nullptr, "sha256", st, step);
    return out;
  }

  if (usable(stored.document)) {
    json::Value doc = std::move(*stored.document);
    KeyStep step;
    if (key_step) step = run_key_step(store_dir, identity_path, doc, blocked, out.key_files_error, nullptr);
    out.view = identity_view("local_store_file", *doc.find("id"), member_or(doc, "label", nullptr),
                             member_or(doc, "created_at_unix_ms", nullptr),
                             member_or(doc, "public_key_fingerprint_algorithm", "sha256"), st, step);
    return out;
  }

  const u128 created = now_ms();
  const std::string id = new_device_id(store_dir, created, static_cast<std::uint32_t>(::getpid()));
  json::Value doc = json::Object{
      {"id", id},
      {"label", optional_label(env)},
      {"created_at_unix_ms", ms_value(created)},
      {"public_key_configured", false},
      {"public_key_fingerprint", nullptr},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"public_key_source", "absent"},
      {"signing_key_configured", false},
      {"signing_key_valid", false},
      {"signing_key_source", "absent"},
      {"private_key_material_returned", false},
  };
  KeyStep step;
  bool saved = false;
  if (key_step) {
    std::optional<std::string> step_error;
    step = run_key_step(store_dir, identity_path, doc, blocked, out.key_files_error, &step_error);
    saved = !step_error.has_value();
  }
  if (!saved) {
    // A new id is reported only once it is on disk, even when the key step
    // failed before saving the document.
    Status<std::string> written =
        blocked ? Status<std::string>(err(*blocked)) : write_private_json_file(identity_path, doc);
    if (!written) {
      out.view = error_view(written.error(), st);
      return out;
    }
  }
  out.view = identity_view("created_local_store_file", id, member_or(doc, "label", nullptr),
                           ms_value(created), "sha256", st, step);
  return out;
}

json::Value device_identity_payload(const std::filesystem::path& store_dir, const Environment& env) {
  return device_identity(store_dir, env).view;
}

}  // namespace qv::mesh
