#include "mesh/signing_key.h"

#include <span>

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
    if (std::string* s = value->find(key) ? value->find(key)->as_string() : nullptr) {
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

}  // namespace

LocalKey local_signing_key_from_store_file(const std::filesystem::path& store_dir) {
  WipedDocument doc{read_json(store_dir / kSigningKeyFileName), "private_key_hex"};
  if (!doc.value || !doc.value->is_object()) return std::optional<SigningKey>();
  const json::Value* hex = doc.value->find("private_key_hex");
  if (hex == nullptr || !hex->is_string()) return std::optional<SigningKey>();
  auto key = signing_key_from_hex(*hex->as_string(), "private_key_hex");
  if (!key) return err(std::move(key).error());
  return std::optional<SigningKey>(std::move(*key));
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
    if (std::string* s = it->second.as_string()) crypto::cleanse(s->data(), s->size());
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
const std::string* legacy_seed(const json::Value& document) {
  const json::Value* legacy = document.find(kLegacySeedKey);
  return legacy != nullptr ? legacy->as_string() : nullptr;
}

}  // namespace

Result<SigningKey, std::string> ensure_identity_local_signing_key(
    const std::filesystem::path& store_dir, const std::filesystem::path& identity_path,
    json::Value& document) {
  const std::filesystem::path key_path = store_dir / kSigningKeyFileName;
  LocalKey from_file = local_signing_key_from_store_file(store_dir);
  if (!from_file) return err(std::move(from_file).error());
  if (from_file->has_value()) {
    SigningKey key = std::move(**from_file);
    if (const std::string* legacy = legacy_seed(document)) {
      // Dropping a seed that is not the key file's would lose key material
      // for good; leave both files for the user to settle.
      auto legacy_key = signing_key_from_hex(*legacy, kLegacySeedKey);
      if (!legacy_key || !(legacy_key->seed() == key.seed())) {
        return err(std::string(kLegacySeedConflict));
      }
    }
    return record_key(std::move(key), identity_path, document);
  }
  std::optional<SigningKey> key;
  if (const std::string* legacy = legacy_seed(document)) {
    auto migrated = signing_key_from_hex(*legacy, kLegacySeedKey);
    if (!migrated) return err(std::move(migrated).error());
    key.emplace(std::move(*migrated));
  } else {
    auto generated = SigningKey::generate();
    if (!generated) {
      return err("failed to generate local signing key: " + generated.error().text);
    }
    key.emplace(std::move(*generated));
  }
  if (auto written = write_device_signing_key_file(key_path, *key); !written) {
    return err(std::move(written).error());
  }
  return record_key(std::move(*key), identity_path, document);
}

bool identity_has_legacy_embedded_signing_key(const std::filesystem::path& identity_path) {
  WipedDocument doc{read_json(identity_path), kLegacySeedKey};
  return doc.value && legacy_seed(*doc.value) != nullptr;
}

}  // namespace qv::mesh
