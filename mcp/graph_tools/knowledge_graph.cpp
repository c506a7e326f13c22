/*
 * Defines how the knowledge-graph document is read, written and ordered, and how facts are scoped
 * and shown. The field tables list each record's keys in order. read_fact, read_event and
 * read_snapshot map a key's position in its table to a member, and the write functions emit the
 * same keys in the same order, so a written file reads back equal. knowledge_graph_format bundles
 * the snapshot reader, writer and sort for the side-document store, while load, save and from_text
 * turn its errors into plain text. Ids hash a record's content together with the length of its
 * list before it.
 */
#include "mcp/graph_tools/knowledge_graph.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <tuple>
#include <utility>

#include "base/digest.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace qv {

namespace {

// A field's index in this table is the number read_fact switches on; inserting or reordering an
// entry shifts every case after it.
constexpr json::FieldSpec kFactFields[] = {
    {"id", json::FieldRule::Required},
    {"subject", json::FieldRule::Required},
    {"predicate", json::FieldRule::Required},
    {"object", json::FieldRule::Required},
    {"tenant_id", json::FieldRule::Optional},
    {"user_id", json::FieldRule::Optional},
    {"agent_id", json::FieldRule::Optional},
    {"wing", json::FieldRule::Optional},
    {"room", json::FieldRule::Optional},
    {"evidence_record_id", json::FieldRule::Optional},
    {"metadata_json", json::FieldRule::Required},
    {"created_at_unix_ms", json::FieldRule::Required},
    {"invalidated_at_unix_ms", json::FieldRule::Optional},
    {"invalidated_reason", json::FieldRule::Optional},
};
constexpr json::RecordShape kFactShape{"KnowledgeGraphFact", kFactFields};

constexpr json::FieldSpec kEventFields[] = {
    {"id", json::FieldRule::Required},
    {"fact_id", json::FieldRule::Required},
    {"action", json::FieldRule::Required},
    {"at_unix_ms", json::FieldRule::Required},
    {"actor", json::FieldRule::Optional},
    {"reason", json::FieldRule::Optional},
};
constexpr json::RecordShape kEventShape{"KnowledgeGraphEvent", kEventFields};

// Default fields may be missing from the file, giving version 1 and empty lists.
constexpr json::FieldSpec kSnapshotFields[] = {
    {"version", json::FieldRule::Default},
    {"facts", json::FieldRule::Default},
    {"events", json::FieldRule::Default},
};
constexpr json::RecordShape kSnapshotShape{"KnowledgeGraphSnapshot", kSnapshotFields};

Status<json::Error> read_fact(json::Reader& r, KnowledgeGraphFact& out) {
  return r.read_record(kFactShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.id);
      case 1: return f.read_string(out.subject);
      case 2: return f.read_string(out.predicate);
      case 3: return f.read_string(out.object);
      case 4: return f.read_optional_string(out.tenant_id);
      case 5: return f.read_optional_string(out.user_id);
      case 6: return f.read_optional_string(out.agent_id);
      case 7: return f.read_optional_string(out.wing);
      case 8: return f.read_optional_string(out.room);
      case 9: return f.read_optional_string(out.evidence_record_id);
      case 10: return f.read_string(out.metadata_json);
      case 11: return f.read_u128(out.created_at_unix_ms);
      case 12: return f.read_optional_u128(out.invalidated_at_unix_ms);
      // Index 13, the last entry of kFactFields, is the only field that reaches the default case.
      default: return f.read_optional_string(out.invalidated_reason);
    }
  });
}

Status<json::Error> read_event(json::Reader& r, KnowledgeGraphEvent& out) {
  return r.read_record(kEventShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.id);
      case 1: return f.read_string(out.fact_id);
      case 2: return f.read_string(out.action);
      case 3: return f.read_u128(out.at_unix_ms);
      case 4: return f.read_optional_string(out.actor);
      // Index 5, reason, is the only field that reaches the default case.
      default: return f.read_optional_string(out.reason);
    }
  });
}

Status<json::Error> read_snapshot(json::Reader& r, KnowledgeGraphSnapshot& out) {
  return r.read_record(kSnapshotShape, [&](json::Reader& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_u32(out.version);
      case 1:
        // The list replaces whatever out held, so a reused snapshot keeps no old facts.
        out.facts.clear();
        return f.read_list([&](json::Reader& e) -> Status<json::Error> {
          // Each element is appended first and filled in place; an element that fails stays in the
          // list while the error is returned.
          out.facts.emplace_back();
          return read_fact(e, out.facts.back());
        });
      // Index 2, events, cleared for the same reason as facts.
      default:
        out.events.clear();
        return f.read_list([&](json::Reader& e) -> Status<json::Error> {
          out.events.emplace_back();
          return read_event(e, out.events.back());
        });
    }
  });
}

// Every key is written, absent optionals included, in the order of kFactFields.
void write_fact(json::Writer& w, const KnowledgeGraphFact& fact) {
  w.begin_object();
  w.key("id").write_string(fact.id);
  w.key("subject").write_string(fact.subject);
  w.key("predicate").write_string(fact.predicate);
  w.key("object").write_string(fact.object);
  w.key("tenant_id").write_optional_string(fact.tenant_id);
  w.key("user_id").write_optional_string(fact.user_id);
  w.key("agent_id").write_optional_string(fact.agent_id);
  w.key("wing").write_optional_string(fact.wing);
  w.key("room").write_optional_string(fact.room);
  w.key("evidence_record_id").write_optional_string(fact.evidence_record_id);
  w.key("metadata_json").write_string(fact.metadata_json);
  w.key("created_at_unix_ms").write_u128(fact.created_at_unix_ms);
  w.key("invalidated_at_unix_ms").write_optional_u128(fact.invalidated_at_unix_ms);
  w.key("invalidated_reason").write_optional_string(fact.invalidated_reason);
  w.end_object();
}

void write_event(json::Writer& w, const KnowledgeGraphEvent& event) {
  w.begin_object();
  w.key("id").write_string(event.id);
  w.key("fact_id").write_string(event.fact_id);
  w.key("action").write_string(event.action);
  w.key("at_unix_ms").write_u128(event.at_unix_ms);
  w.key("actor").write_optional_string(event.actor);
  w.key("reason").write_optional_string(event.reason);
  w.end_object();
}

void write_snapshot(json::Writer& w, const KnowledgeGraphSnapshot& snapshot) {
  w.begin_object();
  // The 32-bit version goes out through the 64-bit writer and comes back through read_u32.
  w.key("version").write_u64(snapshot.version);
  w.key("facts").begin_array();
  for (const KnowledgeGraphFact& fact : snapshot.facts) write_fact(w, fact);
  w.end_array();
  w.key("events").begin_array();
  for (const KnowledgeGraphEvent& event : snapshot.events) write_event(w, event);
  w.end_array();
  w.end_object();
}

// An absent wanted value passes any fact. A wanted value needs the fact to hold the same text, so
// a scope tenant "t1" rejects a fact with no tenant.
bool field_matches(const std::optional<std::string>& wanted, const std::optional<std::string>& held) {
  return !wanted || (held && *held == *wanted);
}

}  // namespace

// The number of earlier facts is hashed with the content, so the same statement and time give
// different ids at different list positions.
std::string stable_kg_fact_id(std::string_view subject, std::string_view predicate, std::string_view object,
                              u128 created_at_unix_ms, uint64_t existing_facts) {
  StableIdHasher hasher;
  hasher.text(subject);
  hasher.text(predicate);
  hasher.text(object);
  hasher.u128(created_at_unix_ms);
  hasher.u64(existing_facts);
  return stable_id("kgf_", hasher.finish());
}

// Hashed the same way as fact ids, with the event count in place of the fact count.
std::string stable_kg_event_id(std::string_view action, std::string_view fact_id, u128 at_unix_ms,
                               uint64_t event_count) {
  StableIdHasher hasher;
  hasher.text(action);
  hasher.text(fact_id);
  hasher.u128(at_unix_ms);
  hasher.u64(event_count);
  return stable_id("kge_", hasher.finish());
}

bool scope_matches_kg_fact(const Scope& scope, const KnowledgeGraphFact& fact) {
  return field_matches(scope.tenant_id, fact.tenant_id) && field_matches(scope.user_id, fact.user_id) &&
         field_matches(scope.agent_id, fact.agent_id) && field_matches(scope.wing, fact.wing) &&
         field_matches(scope.room, fact.room);
}

void sort_knowledge_graph(KnowledgeGraphSnapshot& snapshot) {
  stable_sort_by(snapshot.facts, [](const KnowledgeGraphFact& fact) {
    return std::tuple<u128, std::string_view>(fact.created_at_unix_ms, fact.id);
  });
  stable_sort_by(snapshot.events, [](const KnowledgeGraphEvent& event) {
    return std::tuple<u128, std::string_view>(event.at_unix_ms, event.id);
  });
}

const SideDocumentFormat<KnowledgeGraphSnapshot>& knowledge_graph_format() {
  // Built on the first call and then shared. C++ initialises a function-local static only once,
  // even when first calls run at the same time.
  static const SideDocumentFormat<KnowledgeGraphSnapshot> format = [] {
    SideDocumentFormat<KnowledgeGraphSnapshot> f;
    f.file_name = std::string(kKnowledgeGraphFileName);
    f.read = read_snapshot;
    f.write = write_snapshot;
    f.order = sort_knowledge_graph;
    return f;
  }();
  return format;
}

std::string knowledge_graph_text(const KnowledgeGraphSnapshot& snapshot) {
  return side_document_text(knowledge_graph_format(), snapshot);
}

Result<KnowledgeGraphSnapshot, std::string> knowledge_graph_from_text(std::string_view text) {
  // Decoding alone does not sort, so the sort is applied here to match what load returns.
  auto snapshot = decode_side_document<KnowledgeGraphSnapshot>(text, read_snapshot);
  if (!snapshot) return err(std::move(snapshot).error().text);
  sort_knowledge_graph(*snapshot);
  return std::move(snapshot).value();
}

Result<KnowledgeGraphSnapshot, std::string> load_knowledge_graph(const std::filesystem::path& store_dir) {
  auto snapshot = load_side_document(store_dir, knowledge_graph_format());
  if (!snapshot) return err(std::move(snapshot).error().text);
  return std::move(snapshot).value();
}

Status<std::string> save_knowledge_graph(const std::filesystem::path& store_dir, KnowledgeGraphSnapshot snapshot) {
  // The snapshot is taken by value and handed on; of the error only its text is kept.
  if (auto saved = save_side_document(store_dir, knowledge_graph_format(), snapshot); !saved) {
    return err(std::move(saved).error().text);
  }
  return Unit{};
}

std::optional<json::Value> time_value(u128 unix_ms) {
  // 2^64 - 1 still fits, while 2^64 and above give nothing.
  if (unix_ms > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return json::Value(static_cast<uint64_t>(unix_ms));
}

std::optional<json::Value> kg_fact_value(const KnowledgeGraphFact& fact) {
  auto created = time_value(fact.created_at_unix_ms);
  if (!created) return std::nullopt;
  // Left default-constructed while the fact is active.
  json::Value invalidated;
  if (fact.invalidated_at_unix_ms) {
    auto at = time_value(*fact.invalidated_at_unix_ms);
    if (!at) return std::nullopt;
    invalidated = std::move(*at);
  }
  // Keys listed in byte order of their names.
  return json::Value(json::Object{
      {"agent_id", json::optional_text(fact.agent_id)},
      {"created_at_unix_ms", std::move(*created)},
      {"evidence_record_id", json::optional_text(fact.evidence_record_id)},
      {"id", fact.id},
      {"invalidated_at_unix_ms", std::move(invalidated)},
      {"invalidated_reason", json::optional_text(fact.invalidated_reason)},
      {"metadata_json", fact.metadata_json},
      {"object", fact.object},
      {"predicate", fact.predicate},
      {"room", json::optional_text(fact.room)},
      {"subject", fact.subject},
      {"tenant_id", json::optional_text(fact.tenant_id)},
      {"user_id", json::optional_text(fact.user_id)},
      {"wing", json::optional_text(fact.wing)},
  });
}

}  // namespace qv
