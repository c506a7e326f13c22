// MemoryGraph::index_record: the nodes and edges one record yields.

#include <algorithm>
#include <array>
#include <compare>
#include <set>
#include <stdexcept>

#include "base/json.h"
#include "core/graph/graph.h"
#include "core/graph/graph_text.h"

namespace qv {

namespace {

// Tried in this order, so a record carrying both "date" and "timestamp" takes its date from
// "date"; kPlaceKeys below works the same way.
constexpr std::array<std::string_view, 7> kDateKeys{
    "date", "datetime", "date_time", "session_date", "session_datetime", "created_at", "timestamp"};
constexpr std::array<std::string_view, 6> kPlaceKeys{"location", "place", "city", "venue", "region", "country"};

// One preference opener: `phrase` is searched in the lowered turn text, and `negative` selects a
// Dislikes edge and a "dislikes " stance label instead of Likes and "likes ".
struct PreferenceTrigger {
  std::string_view phrase;
  bool negative;
};
// Each phrase is searched on its own instead of stopping at the first hit, so one turn can yield
// both likes and dislikes.
constexpr std::array<PreferenceTrigger, 11> kPreferenceTriggers{{
    {"i do not like ", true},
    {"i don't like ", true},
    {"i dislike ", true},
    {"i hate ", true},
    {"i avoid ", true},
    {"i like ", false},
    {"i love ", false},
    {"i enjoy ", false},
    {"i prefer ", false},
    {"i am into ", false},
    {"i'm into ", false},
}};

// Used with kFavoriteVerb: "my favorite color is blue" yields a positive preference for "blue",
// and the words between the two phrases are dropped.
constexpr std::string_view kFavoritePhrase = "my favorite ";
constexpr std::string_view kFavoriteVerb = " is ";

// The trailing spaces keep "i am a " from firing inside "i am an "; each hit becomes a ProfileFact
// label with no prefix.
constexpr std::array<std::string_view, 11> kRoleTriggers{
    "i am a ",  "i am an ",     "i'm a ",      "i'm an ",      "i work as a ", "i work as an ",
    "my job is ", "my role is ", "my degree is ", "my major is ", "my name is "};
constexpr std::array<std::string_view, 2> kAllergyTriggers{"i am allergic to ", "i'm allergic to "};
constexpr std::array<std::string_view, 4> kResidenceTriggers{"i live in ", "i live at ", "i moved to ", "i work in "};
constexpr std::string_view kAllergyLabelPrefix = "allergic to ";

// Substrings of the lowered turn text that decide only whether the speaker gets a ParticipatedIn
// edge; the activities themselves come from known_activity_label.
constexpr std::array<std::string_view, 37> kActivityTriggers{
    "i went ",   "i go ",       "i started ", "i play ",   "i practice ", "i practiced ", "i research ",
    "i researched ", "i study ", "i studied ", "i attend ", "i attended ", "i visit ",   "i visited ",
    "i bought ", "i purchase ", "i purchased ", "i shop ", "i shopped ", "i watch ",   "i watched ",
    "i listen ", "i listened ", "i write ",  "i wrote ",   "i train ",    "i trained ", "i run ",
    "i hike ",   "i swim ",     "i read ",    "i paint ",  "i cook ",     "i volunteer ", "i dance ",
    "i cycle ",  "i bike "};

// One to four commas split the fragment into a list, so "tea, coffee, cocoa" (two commas) gives
// three labels; no commas, or five or more, keep the fragment as one label.
constexpr std::size_t kMaxListCommas = 4;

// Compared member by member (negative, label, kind), so the std::set in extract_preferences drops
// repeats: "i like tea" and "i love tea" in one turn give one entry.
struct ExtractedPreference {
  bool negative = false;
  std::string label;
  MemoryNodeKind target_kind = MemoryNodeKind::Object;

  auto operator<=>(const ExtractedPreference&) const = default;
};

struct ExtractedFact {
  std::string label;
  MemoryNodeKind node_kind = MemoryNodeKind::ProfileFact;
  MemoryEdgeKind edge_kind = MemoryEdgeKind::HasProfileFact;

  auto operator<=>(const ExtractedFact&) const = default;
};

// The fact labels in the text a trigger yields: its fragment split at commas
// when it holds 1 to 4 of them, else the whole fragment, each cleaned.
std::vector<std::string> list_rule(LoweredText text) {
  const std::string_view fragment = fact_fragment(text).text;
  std::vector<std::string> labels;
  const auto commas = static_cast<std::size_t>(std::count(fragment.begin(), fragment.end(), ','));
  if (commas >= 1 && commas <= kMaxListCommas) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = fragment.find(',', start);
      // For the last piece `comma` is npos, and npos - start still exceeds what is left, so substr
      // takes the rest of the fragment; pieces clean_fact_label rejects are skipped and the others
      // are kept.
      if (auto label = clean_fact_label(fragment.substr(start, comma - start))) labels.push_back(std::move(*label));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  } else if (auto label = clean_fact_label(fragment)) {
    labels.push_back(std::move(*label));
  }
  return labels;
}

MemoryNodeKind liked_thing_kind(std::string_view label) {
  // A label is an Activity only when every alphanumeric word in it is a known activity label; one
  // unknown word makes it an Object. After the first miss no more lookups run, though every word
  // is still visited.
  bool all_known = true;
  for_each_alphanumeric_run(label, [&](std::string_view word) {
    if (all_known && !known_activity_label(to_lower_ascii(word))) all_known = false;
  });
  return all_known ? MemoryNodeKind::Activity : MemoryNodeKind::Object;
}

void add_preferences(LoweredText text, bool negative, std::set<ExtractedPreference>& out) {
  for (std::string& label : list_rule(text)) {
    const MemoryNodeKind kind = liked_thing_kind(label);
    out.insert(ExtractedPreference{negative, std::move(label), kind});
  }
}

std::set<ExtractedPreference> extract_preferences(LoweredText text) {
  std::set<ExtractedPreference> preferences;
  for (const PreferenceTrigger& trigger : kPreferenceTriggers) {
    if (auto rest = raw_after_case_insensitive(text, trigger.phrase)) add_preferences(*rest, trigger.negative, preferences);
  }
  // Both phrases must appear in order: " is " is searched only in the text after "my favorite ",
  // and what follows it becomes a positive preference.
  if (auto after_favorite = raw_after_case_insensitive(text, kFavoritePhrase)) {
    if (auto rest = raw_after_case_insensitive(*after_favorite, kFavoriteVerb)) add_preferences(*rest, false, preferences);
  }
  return preferences;
}

template <std::size_t N>
void add_facts(LoweredText text, const std::array<std::string_view, N>& triggers, std::string_view label_prefix,
               MemoryNodeKind node_kind, MemoryEdgeKind edge_kind, std::set<ExtractedFact>& out) {
  for (std::string_view trigger : triggers) {
    auto rest = raw_after_case_insensitive(text, trigger);
    if (!rest) continue;
    for (std::string& label : list_rule(*rest)) {
      out.insert(ExtractedFact{std::string(label_prefix) + label, node_kind, edge_kind});
    }
  }
}

std::set<ExtractedFact> extract_facts(LoweredText text) {
  std::set<ExtractedFact> facts;
  add_facts(text, kRoleTriggers, "", MemoryNodeKind::ProfileFact, MemoryEdgeKind::HasProfileFact, facts);
  add_facts(text, kAllergyTriggers, kAllergyLabelPrefix, MemoryNodeKind::Trait, MemoryEdgeKind::HasTrait, facts);
  add_facts(text, kResidenceTriggers, "", MemoryNodeKind::Place, MemoryEdgeKind::LocatedAt, facts);
  return facts;
}

// The name on the first "Speaker: <name>" line of the turn's text, else the
// turn's own speaker.
std::string speaker_name(const TranscriptTurn& turn) {
  std::string_view text = turn.text;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the text before the first colon is tested, trimmed and lowered, so "SPEAKER : Ann"
    // counts and other "key: value" lines are passed over.
    if (to_lower_ascii(trim_white_space(line.substr(0, colon))) != "speaker") continue;
    std::string name = compact_whitespace(line.substr(colon + 1));
    // A "Speaker:" line with no name does not end the search; a later one can still supply the
    // name.
    if (!name.empty()) return name;
  }
  return turn.speaker;
}

struct RecordMetadata {
  std::optional<std::string> date;
  std::optional<std::string> place;
};

// The record date and place, from one parse of the metadata. The first key
// holding a string decides each; later keys are not consulted.
RecordMetadata read_record_metadata(std::string_view metadata_json) {
  RecordMetadata metadata;
  auto parsed = json::parse(metadata_json);
  // Metadata that does not parse, or is not an object, yields neither a date nor a place.
  if (!parsed || !parsed->is_object()) return metadata;
  for (std::string_view key : kDateKeys) {
    const json::Value* value = parsed->find(key);
    if (!value || !value->is_string()) continue;
    const std::string_view date = trim_white_space(*value->as_string());
    // A blank date leaves `date` unset, and the break still ends the search, so {"date": "  ",
    // "timestamp": "x"} gives no date.
    if (!date.empty()) metadata.date = std::string(date);
    break;
  }
  for (std::string_view key : kPlaceKeys) {
    const json::Value* value = parsed->find(key);
    if (!value || !value->is_string()) continue;
    // The first place key holding a string ends the search even when clean_fact_label yields
    // nothing for it.
    metadata.place = clean_fact_label(*value->as_string());
    break;
  }
  return metadata;
}

bool contains_activity_trigger(std::string_view lower) {
  for (std::string_view trigger : kActivityTriggers) {
    if (lower.find(trigger) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void MemoryGraph::index_record(const MemoryRecord& record) {
  // Every pointer of a record with a blank id is invalid, so nothing of it
  // could be added; such a record (only an edited store file holds one)
  // contributes nothing rather than ending the search.
  if (trim_white_space(record.id).empty()) return;

  // Percentages above 100 are clamped, so 250 gives 1.0 and 73 gives 0.73; only nodes made by
  // `add` use this float, while semantic nodes and edges receive the raw percent.
  const uint8_t percent = record.lifecycle.confidence_percent;
  const MemoryLifecycleState state = record.lifecycle.state;
  const float confidence = static_cast<float>(std::min<unsigned>(percent, 100u)) / 100.0f;
  const RecordMetadata metadata = read_record_metadata(record.metadata_json);
  const std::optional<std::string>& date = metadata.date;

  // Builds each node whose key comes from this record; `dated` copies the record date into
  // first_seen and last_seen, leaving both unset when the metadata has no date. If add_node yields
  // nothing, std::logic_error is thrown with the given invariant text and the node is not skipped.
  // Returns the added node's id string.
  const auto add = [&](MemoryNodeKind kind, std::string label, std::string key, const EvidencePointer& evidence,
                       bool dated, const char* invariant) {
    MemoryNode node = MemoryNode::evidence_backed(kind, std::move(label), std::move(key), evidence);
    node.confidence = confidence;
    if (dated) {
      node.first_seen = date;
      node.last_seen = date;
    }
    auto added = add_node(std::move(node));
    if (!added) throw std::logic_error(invariant);
    return std::move(added).value();
  };
  const auto semantic = [&](MemoryNodeKind kind, std::string_view label, const EvidencePointer& evidence) {
    return add_semantic_node(percent, kind, label, evidence, date);
  };
  // Every edge carries the record's lifecycle state, raw percent and date along with its evidence.
  const auto edge = [&](const std::string& source, const std::string& target, MemoryEdgeKind kind,
                        const EvidencePointer& evidence) {
    add_record_edge(state, percent, source, target, kind, evidence, date);
  };

  const EvidencePointer record_evidence{EvidenceKind::Record, record.id, std::nullopt, std::nullopt, record.source_uri};

  // Labelled by the source URI when there is one, else by the record id, and keyed by the id;
  // dates, places, turns and assets all attach to this node.
  const std::string session = add(MemoryNodeKind::Session, record.source_uri.value_or(record.id),
                                  "session:" + record.id, record_evidence, true, "session node is valid");

  if (date) {
    // Keyed by the date text itself and built with dated=false, so this node gets no first_seen or
    // last_seen here.
    const std::string anchor =
        add(MemoryNodeKind::TemporalAnchor, *date, "temporal:" + *date, record_evidence, false, "temporal node is valid");
    edge(session, anchor, MemoryEdgeKind::OccurredOn, record_evidence);
  }

  if (metadata.place) {
    const std::string place = semantic(MemoryNodeKind::Place, *metadata.place, record_evidence);
    edge(session, place, MemoryEdgeKind::LocatedAt, record_evidence);
  }

  for (const TranscriptTurn& turn : parse_transcript_turns(record.content)) {
    const EvidencePointer turn_evidence{EvidenceKind::Turn, record.id, turn.turn_index, std::nullopt,
                                        record.source_uri};
    // Lowered once per turn; every trigger searches this copy.
    const std::string lower = to_lower_ascii(turn.text);
    const LoweredText text{turn.text, lower};

    // The label joins the turn's own speaker and text; the key joins the record id and turn index,
    // which is the written "N." number when the line had one.
    const std::string turn_node =
        add(MemoryNodeKind::Turn, turn.speaker + ": " + turn.text,
            "turn:" + record.id + ":" + std::to_string(turn.turn_index), turn_evidence, true, "turn node is valid");
    edge(turn_node, session, MemoryEdgeKind::MentionedIn, turn_evidence);

    // A "Speaker:" line inside the turn overrides the speaker before the colon; the person key is
    // canonical_label of the name, so names that canonicalise alike share a key.
    const std::string name = speaker_name(turn);
    const std::string person =
        add(MemoryNodeKind::Person, name, "person:" + canonical_label(name), turn_evidence, false, "person node is valid");
    edge(turn_node, person, MemoryEdgeKind::SaidBy, turn_evidence);

    // Each preference makes two semantic nodes, the thing and a stance labelled "likes X" or
    // "dislikes X", linked person to stance by Likes or Dislikes and stance to thing by About; "i
    // love tea, hiking" gives two such pairs.
    for (const ExtractedPreference& preference : extract_preferences(text)) {
      const std::string liked = semantic(preference.target_kind, preference.label, turn_evidence);
      const std::string stance =
          semantic(MemoryNodeKind::Preference, (preference.negative ? "dislikes " : "likes ") + preference.label,
                   turn_evidence);
      edge(person, stance, preference.negative ? MemoryEdgeKind::Dislikes : MemoryEdgeKind::Likes, turn_evidence);
      edge(stance, liked, MemoryEdgeKind::About, turn_evidence);
    }

    for (const ExtractedFact& fact : extract_facts(text)) {
      const std::string node = semantic(fact.node_kind, fact.label, turn_evidence);
      edge(person, node, fact.edge_kind, turn_evidence);
    }

    // Words are taken from the turn's original text and each one is lowered; the set collapses
    // repeats, so an activity said twice gives one node and one edge per turn.
    std::set<std::string_view> activities;
    for_each_alphanumeric_run(turn.text, [&](std::string_view word) {
      if (auto label = known_activity_label(to_lower_ascii(word))) activities.insert(*label);
    });
    if (!activities.empty()) {
      // Decided once per turn: if any trigger appears anywhere in it, the speaker gets
      // ParticipatedIn to every activity found in the turn.
      const bool participated = contains_activity_trigger(lower);
      for (std::string_view activity : activities) {
        const std::string node = semantic(MemoryNodeKind::Activity, activity, turn_evidence);
        edge(turn_node, node, MemoryEdgeKind::About, turn_evidence);
        if (participated) edge(person, node, MemoryEdgeKind::ParticipatedIn, turn_evidence);
      }
    }
  }

  for (const MemoryAssetDescriptor& asset : record.assets) {
    const EvidencePointer asset_evidence = EvidencePointer::asset(record, asset);
    const std::string_view modality = as_str(asset.modality);
    // The label "modality uri" and the key "asset:modality:uri" both come from the descriptor, so
    // one URI under two modalities yields two distinct keys.
    const std::string asset_node =
        add(MemoryNodeKind::Asset, std::string(modality) + " " + asset.uri,
            "asset:" + std::string(modality) + ":" + asset.uri, asset_evidence, false, "asset node is valid");
    edge(session, asset_node, MemoryEdgeKind::HasAsset, asset_evidence);

    // One read of the asset's metadata serves both derivations.
    AssetEvidenceNodes spans = asset_evidence_nodes(asset);
    // Time spans read from the asset become dated TemporalAnchor nodes linked from the asset, not
    // from the session.
    for (AssetSpanNode& span : spans.temporal_spans) {
      const std::string node = add(MemoryNodeKind::TemporalAnchor, std::move(span.label), std::move(span.key),
                                   asset_evidence, true, "asset temporal node is valid");
      edge(asset_node, node, MemoryEdgeKind::OccurredOn, asset_evidence);
    }
    // Provenance views become dated Object nodes linked from the asset by HasAsset, the same edge
    // kind that links the session to the asset.
    for (AssetSpanNode& view : spans.provenance_views) {
      const std::string node = add(MemoryNodeKind::Object, std::move(view.label), std::move(view.key), asset_evidence,
                                   true, "asset provenance view node is valid");
      edge(asset_node, node, MemoryEdgeKind::HasAsset, asset_evidence);
    }
  }
}

}  // namespace qv
