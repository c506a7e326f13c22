#pragma once
// The knowledge graph: `knowledge_graph.json` in the store directory, a
// self-contained document of facts (subject, predicate, object, with a scope
// and a validity) and of the events that changed them. It knows nothing of
// drawers: a fact's evidence id is free text and never looked up.
//
// Facts and events are only appended; the one change to a stored fact is its
// single invalidation. Every tool call loads the whole document, works on it
// in memory and, when it changes something, saves it whole again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"
#include "core/records/contracts.h"
#include "core/store/side_document.h"

namespace qv {

inline constexpr std::string_view kKnowledgeGraphFileName = "knowledge_graph.json";

// Field order is the key order of the file; do not reorder.
struct KnowledgeGraphFact {
  std::string id;  // "kgf_" + 16 hex digits, see stable_kg_fact_id
  std::string subject;
  std::string predicate;
  std::string object;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> wing;
  std::optional<std::string> room;
  std::optional<std::string> evidence_record_id;  // never checked against the store
  std::string metadata_json = "{}";
  u128 created_at_unix_ms = 0;
  std::optional<u128> invalidated_at_unix_ms;  // set once; the fact is active while absent
  std::optional<std::string> invalidated_reason;

  bool is_active() const { return !invalidated_at_unix_ms.has_value(); }
  bool operator==(const KnowledgeGraphFact&) const = default;
};

// One change of one fact. Field order is the key order of the file.
struct KnowledgeGraphEvent {
  std::string id;  // "kge_" + 16 hex digits, see stable_kg_event_id
  std::string fact_id;
  std::string action;  // "add" or "invalidate"; not checked on reading
  u128 at_unix_ms = 0;
  std::optional<std::string> actor;
  std::optional<std::string> reason;

  bool operator==(const KnowledgeGraphEvent&) const = default;
};

struct KnowledgeGraphSnapshot {
  uint32_t version = 1;  // carried through unchanged; 1 only for a new document
  std::vector<KnowledgeGraphFact> facts;
  std::vector<KnowledgeGraphEvent> events;

  bool operator==(const KnowledgeGraphSnapshot&) const = default;
};

// "kgf_" + 16 hex digits of SipHash-1-3 (zero key) over subject, predicate
// and object (each followed by 0xFF), the time (16 bytes LE) and
// `existing_facts`, the number of facts in the document before this one
// (8 bytes LE).
std::string stable_kg_fact_id(std::string_view subject, std::string_view predicate, std::string_view object,
                              u128 created_at_unix_ms, uint64_t existing_facts);

// "kge_" + 16 hex digits over action and fact id (each followed by 0xFF), the
// time (16 bytes LE) and `event_count`, the number of events in the document
// before this one (8 bytes LE).
std::string stable_kg_event_id(std::string_view action, std::string_view fact_id, u128 at_unix_ms,
                               uint64_t event_count);

// Whether the fact lies inside `scope`: each of tenant, user, agent, wing and
// room that the scope holds must be held by the fact with exactly the same
// text. The scope's workspace and groups are not consulted.
bool scope_matches_kg_fact(const Scope& scope, const KnowledgeGraphFact& fact);

// Stable sorts: facts by creation time, then id; events by time, then id;
// ids in unsigned byte order.
void sort_knowledge_graph(KnowledgeGraphSnapshot& snapshot);

// The file text: pretty JSON, keys in declaration order, every key written
// (absent values as null), no final line feed. Sorts nothing. Cannot fail.
std::string knowledge_graph_text(const KnowledgeGraphSnapshot& snapshot);

// Reads a whole file text and sorts it. Every document key may be missing
// (version 1, empty lists); unknown keys are skipped; a repeated key, a
// missing required field, a wrong type, a negative or fractional time or a
// version beyond 32 bits fails with the reader's message and position.
Result<KnowledgeGraphSnapshot, std::string> knowledge_graph_from_text(std::string_view text);

// How `knowledge_graph.json` is read, written and ordered (the reading
// rules and text of knowledge_graph_from_text and knowledge_graph_text).
const SideDocumentFormat<KnowledgeGraphSnapshot>& knowledge_graph_format();

// The document of `store_dir`, sorted. Only a file that does not exist reads
// as an empty document (version 1) and creates nothing; any other failure to
// look at, read or parse the file is an error (the file system's text, or
// the reader's message and position), never an empty document.
Result<KnowledgeGraphSnapshot, std::string> load_knowledge_graph(const std::filesystem::path& store_dir);

// Sorts `snapshot` and replaces the whole file with its text (creating the
// store directory when missing) through the house write, so a failed write
// leaves the old file whole. Errors: the file system's text. Changing tools
// go through update_side_document instead, which holds the store lock from
// the load to this save.
Status<std::string> save_knowledge_graph(const std::filesystem::path& store_dir, KnowledgeGraphSnapshot snapshot);

// The fact as a tool result shows it: its fourteen keys in byte order,
// absent values null. Nothing when one of its times does not fit in 64 bits.
std::optional<json::Value> kg_fact_value(const KnowledgeGraphFact& fact);

// A time as a JSON integer, or nothing when it does not fit in 64 bits.
std::optional<json::Value> time_value(u128 unix_ms);

}  // namespace qv
