#pragma once
// The five knowledge-graph tools over `knowledge_graph.json`. None of them
// opens the drawer store; only add and invalidate write, and they hold the
// store lock from their load of the document to their save. A document that
// cannot be read or parsed fails every one of them with its load error.
//
// A fact or event whose time does not fit in 64 bits (only a hand-edited file
// holds one) has no JSON form: where a tool returns one fact its key is null;
// where it returns a list the whole list is null while its count stands.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_kg_add: records subject, predicate and object (from `fact` when
// that key is present, else from the arguments; `source`, `relation`,
// `target` as alternates) unless an active fact with the same statement,
// tenant, user and agent exists; logs an "add" event. Time, actor and reason
// come from the top level first; scope fields from the fact input first;
// evidence and metadata from the fact input only. Argument errors come before
// the document is read.
Result<json::Value, std::string> kg_add_payload(const std::filesystem::path& store_dir, const json::Value& arguments);

// quorvalent_kg_query: facts by exact subject, predicate and object, scope,
// and a query matched as a substring of "subject predicate object" with
// ASCII letters folded to lower case; active ones only unless
// include_invalidated; newest first, at most `limit` (20).
Result<json::Value, std::string> kg_query_payload(const std::filesystem::path& store_dir,
                                                  const json::Value& arguments);

// quorvalent_kg_invalidate: marks the fact `id` invalidated at `at_unix_ms`
// (or now) with `reason`, once, logging an "invalidate" event; a second call
// changes nothing. Errors: "missing string field: id", "knowledge graph fact
// not found: <id>" (nothing written), load and save errors.
Result<json::Value, std::string> kg_invalidate_payload(const std::filesystem::path& store_dir,
                                                       const json::Value& arguments);

// quorvalent_kg_timeline: events joined with their facts, filtered by
// since_unix_ms (inclusive), action, fact_id (else id) and the facts' scope;
// newest first, at most `limit` (50).
Result<json::Value, std::string> kg_timeline_payload(const std::filesystem::path& store_dir,
                                                     const json::Value& arguments);

// quorvalent_kg_stats: counts of the facts in scope, their events and their
// distinct subjects and predicates.
Result<json::Value, std::string> kg_stats_payload(const std::filesystem::path& store_dir,
                                                  const json::Value& arguments);

}  // namespace qv
