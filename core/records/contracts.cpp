/*
 * Maps the record enumerations to and from their text values and applies feedback events to a
 * lifecycle block. The name tables list values in variant order, so as_str indexes them by the
 * underlying value. The exact lookups scan them and cast the matching index back to the enum. Only
 * modality parsing also trims, lowers and accepts aliases. apply_feedback changes the block in
 * place for one event.
 */
#include "core/records/contracts.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"

namespace qv {

namespace {

constexpr const auto& kPrivacyNames = kPrivacyClassNames;
constexpr const auto& kStateNames = kMemoryLifecycleStateNames;
constexpr const auto& kModalityNames = kMemoryAssetModalityNames;
constexpr const auto& kExtractionNames = kMemoryAssetExtractionStatusNames;
constexpr const auto& kFeedbackNames = kMemoryFeedbackEventNames;

// Linear scan that returns the first equal name's index as E. Matching is case-sensitive and
// nothing is trimmed; no match gives nullopt.
template <typename E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The value must be a declared variant, since its underlying value is used directly as the table
// index.
std::string_view as_str(PrivacyClass value) { return kPrivacyNames[static_cast<uint32_t>(value)]; }
std::string_view as_str(MemoryLifecycleState value) {
  return kStateNames[static_cast<uint32_t>(value)];
}
std::string_view as_str(MemoryAssetModality value) {
  return kModalityNames[static_cast<uint32_t>(value)];
}
std::string_view as_str(MemoryAssetExtractionStatus value) {
  return kExtractionNames[static_cast<uint32_t>(value)];
}
std::string_view as_str(MemoryFeedbackEvent value) {
  return kFeedbackNames[static_cast<uint32_t>(value)];
}

std::optional<PrivacyClass> privacy_class_from_name(std::string_view name) {
  return find_name<PrivacyClass>(kPrivacyNames, name);
}
std::optional<MemoryLifecycleState> memory_lifecycle_state_from_name(std::string_view name) {
  return find_name<MemoryLifecycleState>(kStateNames, name);
}
std::optional<MemoryAssetModality> memory_asset_modality_from_name(std::string_view name) {
  return find_name<MemoryAssetModality>(kModalityNames, name);
}
std::optional<MemoryAssetExtractionStatus> memory_asset_extraction_status_from_name(
    std::string_view name) {
  return find_name<MemoryAssetExtractionStatus>(kExtractionNames, name);
}

Result<PrivacyClass, std::string> privacy_class_from_str(std::string_view text) {
  if (auto found = privacy_class_from_name(text)) return *found;
  // The error quotes the text exactly as given.
  return err("unknown privacy class: " + std::string(text));
}

Result<MemoryFeedbackEvent, std::string> memory_feedback_event_from_str(std::string_view text) {
  if (auto found = find_name<MemoryFeedbackEvent>(kFeedbackNames, text)) return *found;
  return err("unknown memory feedback event: " + std::string(text));
}

Result<MemoryAssetModality, std::string> memory_asset_modality_from_str(std::string_view text) {
  struct Alias {
    std::string_view text;
    MemoryAssetModality modality;
  };
  // Aliases are matched after trimming and lowering, so " PDF " maps to Document, while the error
  // still quotes the original text.
  static constexpr Alias kAliases[] = {
      {"text", MemoryAssetModality::Text},
      {"doc", MemoryAssetModality::Document},
      {"pdf", MemoryAssetModality::Document},
      {"document", MemoryAssetModality::Document},
      {"audio", MemoryAssetModality::Audio},
      {"transcript", MemoryAssetModality::Audio},
      {"image", MemoryAssetModality::Image},
      {"photo", MemoryAssetModality::Image},
      {"screenshot", MemoryAssetModality::Image},
      {"video", MemoryAssetModality::Video},
      {"binary", MemoryAssetModality::Binary},
      {"tool", MemoryAssetModality::Tool},
      {"tool_event", MemoryAssetModality::Tool},
      {"sensor", MemoryAssetModality::Sensor},
      {"multimodal", MemoryAssetModality::Multimodal},
      {"omnimodal", MemoryAssetModality::Multimodal},
      {"omni_modal", MemoryAssetModality::Multimodal},
  };
  // Only A-Z are lowered: other letters must match as written.
  const std::string key = to_lower_ascii(trim_white_space(text));
  for (const Alias& alias : kAliases) {
    if (alias.text == key) return alias.modality;
  }
  return err("unknown memory asset modality: " + std::string(text));
}

void LifecycleMetadata::apply_feedback(MemoryFeedbackEvent event, u128 now) {
  // Every event stamps the time and its own name, including those that change nothing else.
  last_feedback_unix_ms = now;
  last_feedback_event = std::string(as_str(event));
  // Confidence arithmetic in a wide type: no wrap-around, caps applied after.
  const int c = confidence_percent;
  switch (event) {
    // Retrieved and Ignored add nothing more; Used also stamps last_used. None of the three counts
    // toward feedback_count.
    case MemoryFeedbackEvent::Retrieved:
    case MemoryFeedbackEvent::Ignored:
      break;
    case MemoryFeedbackEvent::Used:
      last_used_unix_ms = now;
      break;
    case MemoryFeedbackEvent::Helped:
      ++feedback_count;
      ++helped_count;
      // Helped adds 5, capped at 100 (97 becomes 100), and turns a stale record active; other
      // states are kept.
      confidence_percent = static_cast<uint8_t>(std::min(c + 5, 100));
      if (state == MemoryLifecycleState::Stale) state = MemoryLifecycleState::Active;
      break;
    case MemoryFeedbackEvent::Harmful:
      ++feedback_count;
      ++harmful_count;
      // Harmful subtracts 20, floored at 0, and makes the record stale from any state once
      // confidence is 50 or less. So 70 becomes 50 and stale, while 90 becomes 70 and the state is
      // kept.
      confidence_percent = static_cast<uint8_t>(std::max(c - 20, 0));
      if (confidence_percent <= 50) state = MemoryLifecycleState::Stale;
      break;
    case MemoryFeedbackEvent::Corrected:
      ++feedback_count;
      ++corrected_count;
      confidence_percent = static_cast<uint8_t>(std::max(c - 10, 0));
      // Corrected subtracts 10 and makes the record active from any state, archived or
      // contradicted included.
      state = MemoryLifecycleState::Active;
      break;
    case MemoryFeedbackEvent::Contradicted:
      ++feedback_count;
      ++contradicted_count;
      // Contradicted caps confidence rather than lowering it: 80 becomes 30, and 20 stays 20.
      confidence_percent = static_cast<uint8_t>(std::min(c, 30));
      state = MemoryLifecycleState::Contradicted;
      break;
    case MemoryFeedbackEvent::Stale:
      ++feedback_count;
      // Stale subtracts 15, floored at 0, so 10 becomes 0.
      confidence_percent = static_cast<uint8_t>(std::max(c - 15, 0));
      state = MemoryLifecycleState::Stale;
      break;
    case MemoryFeedbackEvent::Archived:
      ++feedback_count;
      // Archived counts as feedback but leaves confidence as it was.
      state = MemoryLifecycleState::Archived;
      break;
  }
}

}  // namespace qv
