/*
 * Carries out the five knowledge-graph tools, each turning a tool's JSON arguments into a JSON
 * result. Arguments are parsed and checked first. Add and invalidate then change the snapshot
 * inside an update_side_document callback, while query, timeline and stats load the document once
 * and then filter, sort and cut the lists in memory. Results show facts through kg_fact_value. A
 * time beyond 64 bits therefore turns one fact into null, or a whole list into null while its
 * count is kept.
 */
#include "mcp/graph_tools/kg_tools.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "core/store/side_document.h"
#include "mcp/frame.h"
#include "mcp/graph_tools/knowledge_graph.h"

namespace qv {

namespace {

// The first of two keys that holds a string.
std::optional<std::string_view> string_or_alternate(const json::Value& from, std::string_view key,
                                                    std::string_view alternate) {
  // The first key wins whenever it yields a string, so when both "subject" and "source" are
  // present the alternate is ignored.
  if (auto text = optional_string(from, key)) return text;
  return optional_string(from, alternate);
}

// Copies the view into an owned string, so the value outlives the arguments it came from and can
// be moved into an event.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Returns a reference to one of the two arguments, never a copy; when neither holds a value the
// result is the empty fallback.
const std::optional<std::string>& first_held(const std::optional<std::string>& preferred,
                                             const std::optional<std::string>& fallback) {
  return preferred ? preferred : fallback;
}

// A missing key, or a value that is not a boolean, reads as false.
bool flag(const json::Value& arguments, std::string_view key) {
  const json::Value* value = arguments.find(key);
  return value != nullptr && value->as_bool().value_or(false);
}

// Folds only the ASCII letters A to Z. Every other byte, including each byte of a multi-byte
// character, is appended unchanged, so "Alice É" becomes "alice É".
void append_folded(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// A fact whose created or invalidated time exceeds 64 bits has no JSON form and shows as null
// here.
json::Value fact_or_null(const KnowledgeGraphFact& fact) {
  auto value = kg_fact_value(fact);
  return value ? std::move(*value) : json::Value(nullptr);
}

}  // namespace

Result<json::Value, std::string> kg_add_payload(const std::filesystem::path& store_dir,
                                                const json::Value& arguments) {
  // When "fact" is present, statement, scope, metadata and evidence are read from its value. The
  // top level then serves as a fallback for scope, and takes precedence for time, actor and
  // reason.
  const json::Value* fact_key = arguments.find("fact");
  const json::Value& input = fact_key != nullptr ? *fact_key : arguments;

  // Checked in the order subject, predicate, object, so a call missing all three reports only the
  // subject.
  const auto subject = string_or_alternate(input, "subject", "source");
  if (!subject) return err(std::string("quorvalent_kg_add requires subject"));
  const auto predicate = string_or_alternate(input, "predicate", "relation");
  if (!predicate) return err(std::string("quorvalent_kg_add requires predicate (or relation)"));
  const auto object = string_or_alternate(input, "object", "target");
  if (!object) return err(std::string("quorvalent_kg_add requires object (or target)"));

  // The top-level time takes precedence over the one inside the fact input. Without either, the
  // clock is read once, and that same value stamps both the fact and its event.
  std::optional<uint64_t> given_at = optional_usize(arguments, "created_at_unix_ms");
  if (!given_at) given_at = optional_usize(input, "created_at_unix_ms");
  const u128 created_at = given_at ? static_cast<u128>(*given_at) : unix_ms_now();

  const Scope top = scope_from_arguments(arguments);
  const Scope inner = scope_from_arguments(input);

  // An error from the metadata check ends the call before update_side_document runs, so no lock is
  // taken and nothing is written.
  auto metadata = update_metadata_json_for_scope(input);
  if (!metadata) return err(std::move(metadata).error());

  auto actor = owned(optional_string(arguments, "actor"));
  if (!actor) actor = owned(optional_string(input, "actor"));
  auto reason = owned(optional_string(arguments, "reason"));
  if (!reason) reason = owned(optional_string(input, "reason"));

  KnowledgeGraphFact fact;
  fact.subject = std::string(*subject);
  fact.predicate = std::string(*predicate);
  fact.object = std::string(*object);
  fact.tenant_id = first_held(inner.tenant_id, top.tenant_id);
  fact.user_id = first_held(inner.user_id, top.user_id);
  fact.agent_id = first_held(inner.agent_id, top.agent_id);
  fact.wing = first_held(inner.wing, top.wing);
  fact.room = first_held(inner.room, top.room);
  fact.evidence_record_id = owned(optional_string(input, "evidence_record_id"));
  // Input with no metadata stores the text "{}".
  fact.metadata_json = metadata->has_value() ? std::move(**metadata) : std::string("{}");
  fact.created_at_unix_ms = created_at;

  using Change = Result<SideDocumentChange<json::Value>, std::string>;
  return update_side_document(store_dir, knowledge_graph_format(), [&](KnowledgeGraphSnapshot& snapshot) -> Change {
    // Wing, room, time, metadata and evidence do not make a statement new.
    for (const KnowledgeGraphFact& existing : snapshot.facts) {
      // The duplicate test compares only the statement and the tenant, user and agent, and only
      // against active facts. Adding an invalidated statement again therefore creates a new fact.
      if (existing.is_active() && existing.subject == fact.subject && existing.predicate == fact.predicate &&
          existing.object == fact.object && existing.tenant_id == fact.tenant_id &&
          existing.user_id == fact.user_id && existing.agent_id == fact.agent_id) {
        // Returns the stored fact with added false; the change's second field is set to false
        // here, unlike on the add path below.
        return SideDocumentChange<json::Value>{json::Object{{"added", false}, {"fact", fact_or_null(existing)}},
                                               false};
      }
    }
    // The number of facts already stored enters the id, so with two stored facts the new one
    // hashes with 2 and an equal statement at the same millisecond at another position differs.
    fact.id = stable_kg_fact_id(fact.subject, fact.predicate, fact.object, created_at, snapshot.facts.size());
    KnowledgeGraphEvent event;
    event.id = stable_kg_event_id("add", fact.id, created_at, snapshot.events.size());
    event.fact_id = fact.id;
    event.action = "add";
    event.at_unix_ms = created_at;
    event.actor = std::move(actor);
    event.reason = std::move(reason);
    // The result is built before the next line moves from fact.
    json::Value shown = fact_or_null(fact);
    snapshot.facts.push_back(std::move(fact));
    snapshot.events.push_back(std::move(event));
    return SideDocumentChange<json::Value>{json::Object{{"added", true}, {"fact", std::move(shown)}}};
  });
}

Result<json::Value, std::string> kg_query_payload(const std::filesystem::path& store_dir,
                                                  const json::Value& arguments) {
  // The query is folded once here and each fact's text is folded the same way below, so "Knows B"
  // matches "Alice knows Bob".
  std::optional<std::string> query;
  if (auto text = optional_string(arguments, "query")) {
    query.emplace();
    append_folded(*query, *text);
  }
  // Unlike add, subject has no "source" alternate here, while predicate and object keep theirs.
  const auto subject = optional_string(arguments, "subject");
  const auto predicate = string_or_alternate(arguments, "predicate", "relation");
  const auto object = string_or_alternate(arguments, "object", "target");
  const bool include_invalidated = flag(arguments, "include_invalidated");
  const uint64_t limit = optional_usize(arguments, "limit").value_or(20);
  const Scope scope = scope_from_arguments(arguments);

  auto loaded = load_knowledge_graph(store_dir);
  if (!loaded) return err(std::move(loaded).error());

  std::vector<const KnowledgeGraphFact*> kept;
  std::string statement;  // reused: one buffer for every fact's folded text
  for (const KnowledgeGraphFact& fact : loaded->facts) {
    if (!include_invalidated && !fact.is_active()) continue;
    if (subject && fact.subject != *subject) continue;
    if (predicate && fact.predicate != *predicate) continue;
    if (object && fact.object != *object) continue;
    // A scope field the arguments do not give matches any fact.
    if (!scope_matches_kg_fact(scope, fact)) continue;
    if (query) {
      statement.clear();
      append_folded(statement, fact.subject);
      statement.push_back(' ');
      append_folded(statement, fact.predicate);
      statement.push_back(' ');
      append_folded(statement, fact.object);
      // The joining spaces let a query span two parts, and an empty query string matches every
      // fact.
      if (statement.find(*query) == std::string::npos) continue;
    }
    kept.push_back(&fact);
  }
  // Newest first; facts created in the same millisecond order by id, highest first.
  stable_sort_by(
      kept,
      [](const KnowledgeGraphFact* fact) {
        return std::tuple<u128, std::string_view>(fact->created_at_unix_ms, fact->id);
      },
      SortDirection::Descending);
  // The cut comes after the sort, so it keeps the newest matches. The count reports the kept
  // number, not the number that matched; with limit 0 both are empty.
  if (kept.size() > limit) kept.resize(static_cast<size_t>(limit));

  json::Array facts;
  facts.reserve(kept.size());
  bool shown = true;
  for (const KnowledgeGraphFact* fact : kept) {
    auto value = kg_fact_value(*fact);
    if (!value) {
      shown = false;
      break;
    }
    facts.push_back(std::move(*value));
  }
  return json::Value(json::Object{
      {"count", static_cast<uint64_t>(kept.size())},
      {"facts", shown ? json::Value(std::move(facts)) : json::Value(nullptr)},
  });
}

Result<json::Value, std::string> kg_invalidate_payload(const std::filesystem::path& store_dir,
                                                       const json::Value& arguments) {
  // A missing id fails before the clock is read or any file is looked at.
  auto id = required_string(arguments, "id");
  if (!id) return err(std::move(id).error());
  const auto given_at = optional_usize(arguments, "at_unix_ms");
  const u128 at = given_at ? static_cast<u128>(*given_at) : unix_ms_now();
  auto reason = owned(optional_string(arguments, "reason"));
  auto actor = owned(optional_string(arguments, "actor"));
  // No document holds no fact: refused without the lock, creating nothing.
  if (side_document_absent(store_dir, knowledge_graph_format())) {
    return err("knowledge graph fact not found: " + std::string(*id));
  }

  using Change = Result<SideDocumentChange<json::Value>, std::string>;
  // The document exists here but may still lack the id; this lookup decides that under the lock.
  return update_side_document(store_dir, knowledge_graph_format(), [&](KnowledgeGraphSnapshot& snapshot) -> Change {
    auto found = std::find_if(snapshot.facts.begin(), snapshot.facts.end(),
                              [&](const KnowledgeGraphFact& fact) { return fact.id == *id; });
    if (found == snapshot.facts.end()) return err("knowledge graph fact not found: " + std::string(*id));
    // Only an active fact changes. An invalidated one keeps its first time and reason, and
    // invalidated false reports that.
    const bool invalidated = found->is_active();
    if (invalidated) {
      found->invalidated_at_unix_ms = at;
      // Copied rather than moved, because reason is moved into the event a few lines below and
      // must still hold its text here.
      found->invalidated_reason = reason;
      KnowledgeGraphEvent event;
      event.id = stable_kg_event_id("invalidate", found->id, at, snapshot.events.size());
      event.fact_id = found->id;
      event.action = "invalidate";
      event.at_unix_ms = at;
      event.actor = std::move(actor);
      event.reason = std::move(reason);
      snapshot.events.push_back(std::move(event));
    }
    // A second invalidation changes nothing but still rewrites the document.
    return SideDocumentChange<json::Value>{
        json::Object{{"fact", fact_or_null(*found)}, {"invalidated", invalidated}}};
  });
}

Result<json::Value, std::string> kg_timeline_payload(const std::filesystem::path& store_dir,
                                                     const json::Value& arguments) {
  // Timeline defaults to 50 entries, where query defaults to 20.
  const uint64_t limit = optional_usize(arguments, "limit").value_or(50);
  // An event at exactly since_unix_ms is kept; only earlier ones are skipped.
  const auto since = optional_usize(arguments, "since_unix_ms");
  const auto action = optional_string(arguments, "action");
  const auto fact_id = string_or_alternate(arguments, "fact_id", "id");
  const Scope scope = scope_from_arguments(arguments);

  // loaded owns the facts and events that facts_by_id and kept point into, so it must outlive
  // every use of them below.
  auto loaded = load_knowledge_graph(store_dir);
  if (!loaded) return err(std::move(loaded).error());

  // A hand-edited document may hold one id twice: the later fact wins.
  std::unordered_map<std::string_view, const KnowledgeGraphFact*> facts_by_id;
  facts_by_id.reserve(loaded->facts.size());
  for (const KnowledgeGraphFact& fact : loaded->facts) facts_by_id[fact.id] = &fact;

  struct Entry {
    const KnowledgeGraphEvent* event;
    const KnowledgeGraphFact* fact;
  };
  std::vector<Entry> kept;
  for (const KnowledgeGraphEvent& event : loaded->events) {
    if (since && event.at_unix_ms < *since) continue;
    if (action && event.action != *action) continue;
    if (fact_id && event.fact_id != *fact_id) continue;
    auto found = facts_by_id.find(event.fact_id);
    // An event whose fact is absent is dropped. Scope is judged on the joined fact, because events
    // hold no scope of their own.
    if (found == facts_by_id.end() || !scope_matches_kg_fact(scope, *found->second)) continue;
    kept.push_back({&event, found->second});
  }
  // Newest first with ties by event id descending; the limit applies after the sort.
  stable_sort_by(
      kept,
      [](const Entry& entry) { return std::tuple<u128, std::string_view>(entry.event->at_unix_ms, entry.event->id); },
      SortDirection::Descending);
  if (kept.size() > limit) kept.resize(static_cast<size_t>(limit));

  json::Array events;
  events.reserve(kept.size());
  // An unshowable event time or fact nulls the whole list while count stands.
  bool shown = true;
  for (const Entry& entry : kept) {
    auto at = time_value(entry.event->at_unix_ms);
    auto fact = kg_fact_value(*entry.fact);
    if (!at || !fact) {
      shown = false;
      break;
    }
    events.push_back(json::Object{
        {"action", entry.event->action},
        {"actor", json::optional_text(entry.event->actor)},
        {"at_unix_ms", std::move(*at)},
        {"fact", std::move(*fact)},
        {"fact_id", entry.event->fact_id},
        {"id", entry.event->id},
        {"reason", json::optional_text(entry.event->reason)},
    });
  }
  return json::Value(json::Object{
      {"count", static_cast<uint64_t>(kept.size())},
      {"events", shown ? json::Value(std::move(events)) : json::Value(nullptr)},
  });
}

Result<json::Value, std::string> kg_stats_payload(const std::filesystem::path& store_dir,
                                                  const json::Value& arguments) {
  const Scope scope = scope_from_arguments(arguments);
  auto loaded = load_knowledge_graph(store_dir);
  if (!loaded) return err(std::move(loaded).error());

  uint64_t total = 0;
  uint64_t active = 0;
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string_view> subjects;
  std::unordered_set<std::string_view> predicates;
  for (const KnowledgeGraphFact& fact : loaded->facts) {
    if (!scope_matches_kg_fact(scope, fact)) continue;
    // total counts every fact in scope, so a repeated id counts twice here but only once in ids.
    ++total;
    if (fact.is_active()) ++active;
    ids.insert(fact.id);
    subjects.insert(fact.subject);
    predicates.insert(fact.predicate);
  }
  uint64_t events = 0;
  for (const KnowledgeGraphEvent& event : loaded->events) {
    // An event counts only when its fact id belongs to a fact in scope; events of missing facts
    // are not counted.
    if (ids.count(event.fact_id) != 0) ++events;
  }
  // facts_invalidated cannot wrap, since active never exceeds total. Unique counts compare exact
  // text, so "Alice" and "alice" are two subjects.
  return json::Value(json::Object{
      {"events_total", events},
      {"facts_active", active},
      {"facts_invalidated", total - active},
      {"facts_total", total},
      {"unique_predicates", static_cast<uint64_t>(predicates.size())},
      {"unique_subjects", static_cast<uint64_t>(subjects.size())},
  });
}

}  // namespace qv
