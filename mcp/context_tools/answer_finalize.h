#pragma once
// quorvalent_memory_answer_finalize: runs a generated answer through the
// deterministic answer finaliser against the evidence of a context pack, after
// the model-vendor adapter's checks have accepted that pack. Returns the
// finalised answer, the action taken and the flags and counts behind it;
// never the question, the generated answer or the evidence.
//
// A pure function of its arguments and the clock: no store, no file, no
// model, no telemetry.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// Bound of the question and the answer, in characters of the untrimmed text.
inline constexpr std::size_t kAnswerFinalizerTextMaxChars = 20000;

// `text` unchanged when it is not blank, has at most 20,000 characters and
// holds no U+0000; otherwise "<field> must be bounded text".
Result<std::string_view, std::string> bounded_memory_answer_finalizer_text(std::string_view text,
                                                                          std::string_view field);

// The result for `arguments` (`context_pack`, `question`, `generated_answer`,
// `latency_budget_ms`), or the first failure's text: "quorvalent_memory_answer_
// finalize requires context_pack"; "missing string field: question";
// "question must be bounded text"; the same two for generated_answer;
// "missing integer field: latency_budget_ms"; "answer finalizer rejected
// context_pack: <adapter text>"; "answer finalizer rejected context_pack
// evidence".
Result<json::Value, std::string> memory_answer_finalize_payload(const json::Value& arguments);

}  // namespace qv
