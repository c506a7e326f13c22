// JSON forms of the record model: the pretty text form of the snapshot files.

#include <string>

#include "core/contracts.h"

namespace qv {

namespace {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Writes the members of one pretty object: each entry on its own line at
// depth + 1, entries separated by ",\n".
class PrettyObject {
 public:
  // The opening brace is written here, so close() must follow the last entry exactly once to
  // balance it.
  PrettyObject(std::string& out, int depth) : out_(out), depth_(depth) { out_.push_back('{'); }

  // Starts an entry and returns the buffer for its value.
  std::string& key(std::string_view name) {
    // A comma goes before every entry but the first. Each entry then starts a new line indented
    // (depth + 1) * 2 spaces, for example 2 spaces for a top-level object.
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('\n');
    indent(depth_ + 1);
    append_json_string(out_, name);
    out_ += ": ";
    // Returns the same buffer the object writes to, so a caller can append the value, even a
    // nested object, before the next key.
    return out_;
  }

  void text(std::string_view name, std::string_view value) { append_json_string(key(name), value); }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      text(name, *value);
    } else {
      key(name) += "null";
    }
  }
  void raw(std::string_view name, std::string_view literal) { key(name) += literal; }
  void unsigned_number(std::string_view name, uint64_t value) { raw(name, std::to_string(value)); }
  // Times are written as the full decimal text of the u128, so values above 64 bits stay exact.
  void optional_time(std::string_view name, const std::optional<u128>& value) {
    if (value) {
      raw(name, u128_to_string(*value));
    } else {
      raw(name, "null");
    }
  }

  // An object with no entries closes as {} on its opening line. Otherwise the brace goes on a line
  // of its own at the object's depth.
  void close() {
    if (!first_) {
      out_.push_back('\n');
      indent(depth_);
    }
    out_.push_back('}');
  }

  int depth() const { return depth_; }

  void indent(int depth) { out_.append(static_cast<std::size_t>(depth) * 2, ' '); }

 private:
  std::string& out_;
  int depth_;
  bool first_ = true;
};

// Keys follow LifecycleMetadata's field order, as the text form requires.
void write_lifecycle_pretty(std::string& out, const LifecycleMetadata& lifecycle, int depth) {
  PrettyObject obj(out, depth);
  obj.text("state", as_str(lifecycle.state));
  obj.unsigned_number("confidence_percent", lifecycle.confidence_percent);
  obj.unsigned_number("feedback_count", lifecycle.feedback_count);
  obj.unsigned_number("helped_count", lifecycle.helped_count);
  obj.unsigned_number("harmful_count", lifecycle.harmful_count);
  obj.unsigned_number("corrected_count", lifecycle.corrected_count);
  obj.unsigned_number("contradicted_count", lifecycle.contradicted_count);
  obj.optional_time("last_used_unix_ms", lifecycle.last_used_unix_ms);
  obj.optional_time("last_feedback_unix_ms", lifecycle.last_feedback_unix_ms);
  obj.optional_text("last_feedback_event", lifecycle.last_feedback_event);
  obj.close();
}

void write_asset_pretty(std::string& out, const MemoryAssetDescriptor& asset, int depth) {
  PrettyObject obj(out, depth);
  obj.text("uri", asset.uri);
  obj.text("modality", as_str(asset.modality));
  obj.optional_text("media_type", asset.media_type);
  obj.optional_text("sha256", asset.sha256);
  // No helper covers an optional number, so the null is written by hand.
  if (asset.bytes) {
    obj.unsigned_number("bytes", *asset.bytes);
  } else {
    obj.raw("bytes", "null");
  }
  obj.optional_text("extractor", asset.extractor);
  obj.text("extraction_status", as_str(asset.extraction_status));
  obj.optional_text("text_representation", asset.text_representation);
  obj.text("metadata_json", asset.metadata_json);
  obj.close();
}

}  // namespace

void write_memory_record_pretty(std::string& out, const MemoryRecord& record, int depth) {
  PrettyObject obj(out, depth);
  obj.text("id", record.id);
  obj.text("content", record.content);
  obj.text("wing", record.wing);
  obj.text("room", record.room);
  obj.optional_text("tenant_id", record.tenant_id);
  obj.optional_text("user_id", record.user_id);
  obj.optional_text("agent_id", record.agent_id);
  obj.text("privacy_class", as_str(record.privacy_class));
  // The lifecycle object is written one level deeper: its entries indent (depth + 2) * 2 spaces
  // and its closing brace (depth + 1) * 2, level with the record's own keys.
  write_lifecycle_pretty(obj.key("lifecycle"), record.lifecycle, depth + 1);
  obj.optional_text("source_uri", record.source_uri);
  obj.optional_text("source_hash", record.source_hash);
  // `assets` is the object's own buffer, so the array text lands right after its key and before
  // the next entry.
  std::string& assets = obj.key("assets");
  // An empty list is [] on the key's line. Otherwise each descriptor opens on its own line at
  // depth + 2, and the bracket closes at depth + 1. At depth 0 that means 4 spaces and 2 spaces.
  if (record.assets.empty()) {
    assets += "[]";
  } else {
    assets.push_back('[');
    for (std::size_t i = 0; i < record.assets.size(); ++i) {
      if (i > 0) assets.push_back(',');
      assets.push_back('\n');
      obj.indent(depth + 2);
      write_asset_pretty(assets, record.assets[i], depth + 2);
    }
    assets.push_back('\n');
    obj.indent(depth + 1);
    assets.push_back(']');
  }
  obj.text("metadata_json", record.metadata_json);
  obj.close();
}

}  // namespace qv
