#include "mesh/signing_key.h"

#include <span>

#include "base/hex.h"
#include "mesh/private_files.h"

namespace qv::mesh {

namespace {

// Wipes the text of a file that may hold a seed.
struct WipedText {
  std::optional<std::string> text;
  ~WipedText() {
    if (text) crypto::cleanse(text->data(), text->size());
  }
};

// Wipes every string member of a parsed document that may hold a seed.
struct WipedDocument {
  std::optional<json::Value> value;
  const char* key;
  ~WipedDocument() {
    if (!value) return;
    if (json::String* s = value->find(key) ? value->find(key)->as_string() : nullptr) {
      crypto::cleanse(s->data(), s->size());
    }
  }
};

std::optional<json::Value> read_json(const std::filesystem::path& path) {
  WipedText file{read_private_file(path)};
  if (!file.text) return std::nullopt;
  auto parsed = json::parse(*file.text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// What device_signing_key.json holds: no file, a file that reads but does not
// decode (text that is not a JSON object, a private_key_hex that is missing
// or not a string, a well-formed stated public_key_fingerprint that is not
// its seed's), or a key.
struct KeyFile {
  bool undecodable = false;
  std::optional<SigningKey> key;
};

// Whether the file's own public_key_fingerprint, when it states a
// well-formed one, is that of `key`. A seed changed by damage still decodes
// to some key; only the stated fingerprint tells it from the key the file was
// written for. The field is informative: only 64 hex digits (either case)
// are compared; any other value, or none, is taken as no statement, so a
// hand-edited note never costs the device its key.
bool stated_fingerprint_matches(const json::Value& file, const SigningKey& key) {
  const json::Value* stated = file.find("public_key_fingerprint");
  const json::String* text = stated != nullptr ? stated->as_string() : nullptr;
  if (text == nullptr) return true;
  const std::optional<std::string> digest = hex_decode(*text, 32);
  if (!digest) return true;
  return hex_encode(*digest) == public_key_fingerprint(key.public_key());
}

// The key file, or the error of a malformed private_key_hex string, of a
// file that cannot be read, or of one that does not decode and is a
// symbolic link (the last two block signing: the key is unknown, and the
// file may be the only copy of it).
Result<KeyFile, KeyStepError> read_key_file(const std::filesystem::path& store_dir) {
  const std::filesystem::path path = store_dir / kSigningKeyFileName;
  auto read = read_private_file_if_present(path);
  if (!read) return err(KeyStepError{std::move(read).error(), true});
  WipedText file{std::move(*read)};
  if (!file.text) return KeyFile{};
  const auto undecodable = [&path]() -> Result<KeyFile, KeyStepError> {
    if (auto link = undecodable_link_error(path)) return err(KeyStepError{std::move(*link), true});
    return KeyFile{.undecodable = true, .key = std::nullopt};
  };
  auto parsed = json::parse(*file.text);
  if (!parsed) return undecodable();
  WipedDocument doc{std::move(*parsed), "private_key_hex"};
  const json::Value* hex = doc.value->find("private_key_hex");
  if (!doc.value->is_object() || hex == nullptr || !hex->is_string()) return undecodable();
  auto key = signing_key_from_hex(*hex->as_string(), "private_key_hex");
  if (!key) return err(KeyStepError{std::move(key).error()});
  if (!stated_fingerprint_matches(*doc.value, *key)) return undecodable();
  return KeyFile{.undecodable = false, .key = std::move(*key)};
}

}  // namespace

LocalKey local_signing_key_from_store_file(const std::filesystem::path& store_dir) {
  auto file = read_key_file(store_dir);
  if (!file) return err(std::move(file).error().text);
  return std::move(file->key);
}

LocalKey local_signing_key(const std::filesystem::path& store_dir, const Environment& env) {
  if (auto seed = env_non_empty("QUORVALENT_DEVICE_PRIVATE_KEY", env)) {
    auto key = signing_key_from_hex(*seed, "QUORVALENT_DEVICE_PRIVATE_KEY");
    crypto::cleanse(seed->data(), seed->size());
    if (!key) return err(std::move(key).error());
    return std::optional<SigningKey>(std::move(*key));
  }
  if (env_non_empty("QUORVALENT_DEVICE_PUBLIC_KEY", env)) return std::optional<SigningKey>();
  LocalKey from_file = local_signing_key_from_store_file(store_dir);
  if (!from_file || from_file->has_value()) return from_file;
  WipedDocument identity{read_json(store_dir / kIdentityFileName), kLegacySeedKey};
  if (identity.value) {
    const json::Value* legacy = identity.value->find(kLegacySeedKey);
    if (legacy != nullptr && legacy->is_string()) {
      auto key = signing_key_from_hex(*legacy->as_string(), kLegacySeedKey);
      if (!key) return err(std::move(key).error());
      return std::optional<SigningKey>(std::move(*key));
    }
  }
  return std::optional<SigningKey>();
}

void set_identity_local_signing_key_metadata(json::Value& document, const crypto::Bytes32& public_key) {
  json::Object* obj = document.as_object();
  if (obj == nullptr) return;
  if (auto it = obj->find(kLegacySeedKey); it != obj->end()) {
    if (json::String* s = it->second.as_string()) crypto::cleanse(s->data(), s->size());
    obj->erase(it);
  }
  (*obj)["public_key_configured"] = true;
  (*obj)["public_key_fingerprint"] = public_key_fingerprint(public_key);
  (*obj)["public_key_fingerprint_algorithm"] = "sha256";
  (*obj)["public_key_source"] = "local_device_identity_file";
  (*obj)["signing_key_configured"] = true;
  (*obj)["signing_key_valid"] = true;
  (*obj)["signing_key_source"] = "local_device_signing_key_file";
  (*obj)["private_key_material_returned"] = false;
}

Status<std::string> write_device_signing_key_file(const std::filesystem::path& path,
                                                  const SigningKey& key) {
  json::Value file = json::Object{
      {"algorithm", "ed25519"},
      {"private_key_hex", encode_hex(key.seed().data(), key.seed().size())},
      {"private_key_material_returned", false},
      {"public_key_fingerprint", public_key_fingerprint(key.public_key())},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"version", 1},
  };
  WipedDocument wiped{std::move(file), "private_key_hex"};
  return write_private_json_file(path, *wiped.value);
}

namespace {

// Records the key in the document and saves it.
Result<SigningKey, std::string> record_key(SigningKey key, const std::filesystem::path& identity_path,
                                           json::Value& document) {
  set_identity_local_signing_key_metadata(document, key.public_key());
  if (auto saved = write_private_json_file_if_changed(identity_path, document); !saved) {
    return err(std::move(saved).error());
  }
  return key;
}

// The legacy seed of the document, when it holds one as a string.
const json::String* legacy_seed(const json::Value& document) {
  const json::Value* legacy = document.find(kLegacySeedKey);
  return legacy != nullptr ? legacy->as_string() : nullptr;
}

}  // namespace

Result<SigningKey, KeyStepError> ensure_identity_local_signing_key(
    const std::filesystem::path& store_dir, const std::filesystem::path& identity_path,
    json::Value& document) {
  const auto failure = [](std::string text, bool blocks_signing = false) {
    return err(KeyStepError{std::move(text), blocks_signing});
  };
  const std::filesystem::path key_path = store_dir / kSigningKeyFileName;
  auto file = read_key_file(store_dir);
  if (!file) return err(std::move(file).error());
  if (file->key) {
    SigningKey key = std::move(*file->key);
    if (const json::String* legacy = legacy_seed(document)) {
      // Dropping a seed that is not the key file's would lose key material
      // for good; leave both files for the user to settle. A field that holds
      // no seed conflicts with nothing and goes with the metadata.
      auto legacy_key = signing_key_from_hex(*legacy, kLegacySeedKey);
      if (legacy_key && !(legacy_key->seed() == key.seed())) {
        return failure(kLegacySeedConflict, true);
      }
    }
    auto recorded = record_key(std::move(key), identity_path, document);
    if (!recorded) return failure(std::move(recorded).error());
    return std::move(*recorded);
  }
  std::optional<SigningKey> key;
  if (const json::String* legacy = legacy_seed(document)) {
    auto migrated = signing_key_from_hex(*legacy, kLegacySeedKey);
    if (!migrated) return failure(std::move(migrated).error());
    key.emplace(std::move(*migrated));
  } else {
    auto generated = SigningKey::generate();
    if (!generated) {
      return failure("failed to generate local signing key: " + generated.error().text);
    }
    key.emplace(std::move(*generated));
  }
  if (file->undecodable) {
    // The damaged file may still hold the only copy of a seed that peers
    // pinned: keep it beside the new one.
    if (auto moved = move_aside_undecodable_file(key_path); !moved) return failure(std::move(moved).error());
  }
  if (auto written = write_device_signing_key_file(key_path, *key); !written) {
    return failure(std::move(written).error());
  }
  auto recorded = record_key(std::move(*key), identity_path, document);
  if (!recorded) return failure(std::move(recorded).error());
  return std::move(*recorded);
}

bool identity_has_legacy_embedded_signing_key(const std::filesystem::path& identity_path) {
  WipedDocument doc{read_json(identity_path), kLegacySeedKey};
  return doc.value && legacy_seed(*doc.value) != nullptr;
}

}  // namespace qv::mesh
