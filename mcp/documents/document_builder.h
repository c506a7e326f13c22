#pragma once
// The constant documents: JSON objects that a client reads through a resource,
// a tool, or inside another document, and that are the same on every call.
//
// Each one is a data file, mcp/data/documents/<name>.json, holding the
// document as it is served (keys come out in byte order whatever the order in
// the file; integers stay integers and 0.0 stays a decimal number). A
// document that carries another whole names it with a placeholder object in
// place of the value:
//
//   "judged_qa_contract": {"$document": "benchmark_judged_qa_contract_discovery"}
//
// The placeholder is replaced by that document's value, so an embedded copy
// always equals the stand-alone document and its data lives in one file only.
// Every file is read and assembled once per process; each call hands out a
// copy that the caller owns and may change.
//
// Adding a document:
//   1. Write mcp/data/documents/<name>.json (it is embedded by the build's
//      glob: re-run cmake after adding a file).
//   2. Give it a named builder in the header of its subsystem's documents,
//      e.g. mcp/documents/benchmark_documents.h:
//        json::Value benchmark_judged_qa_contract_payload();
//      whose body is `return constant_document("benchmark_judged_qa_contract");`.
//      Live documents (built from the environment or the store) are written
//      in code and call constant_document() for the constant parts they carry.
//   3. A tool serving it: its row in mcp/server/tool_table.cpp becomes
//        {"quorvalent_benchmark_judged_qa_contract",
//         takes_nothing<benchmark_judged_qa_contract_payload>, kToolError},
//      and tools/call answers the value (the compact text in `content`).
//   4. A resource serving it: its row in `kDocumentBuilders`
//      (mcp/catalogue/resources.cpp) becomes
//        {"quorvalent://benchmarks/judged-qa-contract",
//         ignores_store_dir<benchmark_judged_qa_contract_payload>},
//      and resources/read answers the pretty text of the same value.
//   So a document served both ways comes from one builder.

#include <string_view>

#include "base/json.h"

namespace qv {

// The document of mcp/data/documents/<name>.json with its placeholders
// replaced. A fresh copy on every call.
// REQUIRES: the file is embedded, holds valid JSON, and its placeholders name
// embedded documents without a cycle; anything else is a build fault and
// throws std::logic_error (as every reader of embedded data does).
json::Value constant_document(std::string_view name);

}  // namespace qv
