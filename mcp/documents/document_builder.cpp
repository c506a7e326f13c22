/*
 * Assembles embedded JSON documents once per process and caches them under a mutex. Each data file
 * is read, and its placeholder objects are replaced recursively by the documents they name.
 * replace_placeholders and assembled call each other and share the chain of names being built,
 * which lets them refuse a cycle. constant_document returns a copy of the cached value.
 */
#include "mcp/documents/document_builder.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/frame/embedded_data.h"

namespace qv {

namespace {

constexpr std::string_view kPlaceholderKey = "$document";

std::string data_file(std::string_view name) { return "documents/" + std::string(name) + ".json"; }

class DocumentCache {
 public:
  json::Value get(std::string_view name) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> chain;
    return assembled(name, chain);
  }

 private:
  // The assembled document of `name`; `chain` holds the documents being
  // assembled around it, to refuse a cycle.
  const json::Value& assembled(std::string_view name, std::vector<std::string>& chain) {
    // A cached name returns before the cycle check, so a document embedded several times is
    // assembled only once.
    if (auto it = done_.find(name); it != done_.end()) return it->second;
    for (const std::string& outer : chain) {
      if (outer == name) data_fault(data_file(name), "embeds itself through " + chain.front());
    }
    chain.emplace_back(name);
    json::Value document = embedded_json(data_file(name));
    if (!document.is_object()) data_fault(data_file(name), "not an object");
    replace_placeholders(name, document, chain);
    chain.pop_back();
    // Only a finished document is cached; a data_fault above throws before anything is stored.
    return done_.emplace(std::string(name), std::move(document)).first->second;
  }

  void replace_placeholders(std::string_view name, json::Value& value, std::vector<std::string>& chain) {
    if (json::Array* array = value.as_array()) {
      for (json::Value& item : *array) replace_placeholders(name, item, chain);
      return;
    }
    json::Object* object = value.as_object();
    if (object == nullptr) return;
    if (const json::Value* target = value.find(kPlaceholderKey)) {
      if (object->size() != 1 || !target->is_string()) {
        data_fault(data_file(name), "a placeholder holds one string member " + std::string(kPlaceholderKey));
      }
      // The name is copied out first because the assignment below overwrites the object that
      // target points into.
      std::string embedded = *target->as_string();
      value = assembled(embedded, chain);
      return;
    }
    for (auto& [key, member] : *object) replace_placeholders(name, member, chain);
  }

  std::mutex mutex_;
  std::map<std::string, json::Value, json::KeyLess> done_;
};

}  // namespace

json::Value constant_document(std::string_view name) {
  static DocumentCache cache;
  return cache.get(name);
}

}  // namespace qv
