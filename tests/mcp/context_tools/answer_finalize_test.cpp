// quorvalent_memory_answer_finalize in process, on packs built here in the
// shape quorvalent_context_pack gives.

#include "mcp/context_tools/answer_finalize.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "mcp/context_tools/context_pack.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

// The same id is used for the pack's local_device and every envelope's source_device_id, so the
// two always agree.
constexpr const char* kDevice = "qvdev_00000000000000aa";

// The parts of one evidence envelope that the tests vary; an unset event_time becomes a JSON null
// in the envelope.
struct Item {
  std::string content;
  std::optional<std::string> event_time;
  bool truncated = false;
};

// A pack that the adapter accepts, holding `items` as its envelopes.
json::Value pack_of(const std::vector<Item>& items) {
  // content_chars counts UTF-8 characters, not bytes, and used_chars is their sum, so
  // budget.used_chars matches the evidence it describes.
  json::Array evidence;
  uint64_t used = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const uint64_t chars = utf8_char_count(items[i].content);
    used += chars;
    evidence.push_back(json::Object{
        {"content", items[i].content},
        {"content_chars", chars},
        {"event_time", json::optional_text(items[i].event_time)},
        {"id", "mem_" + std::to_string(i)},
        {"local", true},
        {"score", 0.5},
        {"source_device_id", kDevice},
        {"source_hash", nullptr},
        {"truncated", items[i].truncated},
        {"verbatim", true},
    });
  }
  // The contract blocks below have the values a context pack carries; the finalizer checks them (a
  // false privacy_contract.local_first is rejected later in this file), so changing any of them
  // can turn every case here into a rejection.
  return json::Object{
      {"answerability_policy", context_pack_answerability_policy()},
      {"budget", json::Object{{"bounded", true}, {"full_history_replay_required", false}, {"hit_limit", 5},
                              {"max_chars_per_hit", 4000}, {"requested_max_chars", 4000},
                              {"summarization_used", false}, {"used_chars", used}}},
      {"evidence", std::move(evidence)},
      {"evidence_count", items.size()},
      {"local_device", json::Object{{"id", kDevice}}},
      {"mode", "bounded_local_context_pack"},
      {"privacy_contract", json::Object{{"cloud_plaintext_storage", false}, {"local_first", true},
                                        {"raw_query_returned", false}, {"remote_results_imported_by_default", false},
                                        {"retrieval_uses_llm", false}}},
      {"product_surface_contract", json::Object{{"local_first_no_llm_retrieval", true},
                                                {"schema", "quorvalent_context_pack_product_surface_contract_v1"}}},
      {"result_contract", json::Object{{"copies_remote_memory_into_local_store", false},
                                       {"preserves_event_time_from_record_metadata", true},
                                       {"preserves_source_device_id", true}, {"ranked_evidence_envelopes", true},
                                       {"raw_memory_history_replayed", false}, {"raw_metadata_json_returned", false},
                                       {"verbatim_evidence", true}}},
  };
}

// A first-person question; the grounded test expects it to require the user turn role.
const char* kQuestion = "What pets do I currently have?";
// The default generated answer ends with this sentence; a grounded finalization must drop it.
const std::string kAbstain = "I do not know based on the provided evidence.";

// Two user turns, each naming one pet, with two different event times; this is the shape the
// grounded prefix case needs.
std::vector<Item> pets() {
  return {{"[user]\nI also adopted a cat named Tom.", "2023-01-01"},
          {"[user]\nI started keeping a dog named Rex too.", "2023-02-01"}};
}

// Passing a null value for question or answer leaves that member out entirely, which is how the
// missing-field cases are built; the budget is passed on as given, even when it is not an integer.
json::Value arguments_for(json::Value pack, json::Value question = kQuestion,
                          json::Value answer = "Tom and Rex. " + kAbstain, json::Value budget = 100) {
  json::Object out{{"context_pack", std::move(pack)}, {"latency_budget_ms", std::move(budget)}};
  if (!question.is_null()) out["question"] = std::move(question);
  if (!answer.is_null()) out["generated_answer"] = std::move(answer);
  return out;
}

TEST(MemoryAnswerFinalize, GroundedListKeepsItsPrefix) {
  auto answer = memory_answer_finalize_payload(arguments_for(pack_of(pets())));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const json::Value& doc = *answer;
  // Exact member counts (10 here, 17 for the contract) catch any extra member, such as an echoed
  // question, slipping into the result.
  EXPECT_EQ(doc.as_object()->size(), 10u);
  EXPECT_EQ(*doc.find("schema"), json::Value("quorvalent_memory_answer_finalizer_v1"));
  EXPECT_EQ(*doc.find("mode"), json::Value("deterministic_memory_answer_finalizer"));
  EXPECT_EQ(*doc.find("surface"), json::Value("memory_answer_finalizer"));
  EXPECT_EQ(*doc.find("action"), json::Value("grounded_cumulative_prefix"));
  EXPECT_EQ(*doc.find("finalized_answer"), json::Value("Tom and Rex"));
  EXPECT_EQ(*doc.find("latency_budget_ms"), json::Value(100));
  const json::Value& contract = *doc.find("finalization_contract");
  EXPECT_EQ(contract.as_object()->size(), 17u);
  EXPECT_EQ(*contract.find("required_question_turn_role"), json::Value("user"));
  EXPECT_EQ(*contract.find("candidate_count"), json::Value(2));
  EXPECT_EQ(*contract.find("evidence_envelope_count"), json::Value(2));
  EXPECT_EQ(*contract.find("distinct_event_time_count"), json::Value(2));
  EXPECT_EQ(*contract.find("grounded_cumulative_prefix"), json::Value(true));
  EXPECT_EQ(*contract.find("retrieval_changed"), json::Value(false));
  EXPECT_EQ(*doc.find("privacy_contract"),
            json::parse(R"({"evidence_returned":false,"finalized_answer_returned":true,)"
                        R"("generated_answer_returned":false,"local_first":true,"model_call_performed":false,)"
                        R"("network_io_performed":false,"question_returned":false,"retrieval_uses_llm":false,)"
                        R"("writes_local_state":false})")
                .value());
  // The serialized result must hold no word from the question ("pets"), none from the evidence
  // ("adopted") and not the abstention, matching the privacy_contract flags above.
  const std::string text = json::to_compact(doc);
  EXPECT_EQ(text.find("pets"), std::string::npos);
  EXPECT_EQ(text.find("adopted"), std::string::npos);
  EXPECT_EQ(text.find(kAbstain), std::string::npos);
}

TEST(MemoryAnswerFinalize, EvidenceFieldsReachTheFinalizer) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    const char* action;
    uint64_t distinct_times;
  };
  // Each variant breaks one condition of the grounded prefix: a missing time, a truncated item, or
  // times that become equal once trimmed.
  std::vector<Item> untimed = pets();
  untimed[1].event_time.reset();
  std::vector<Item> truncated = pets();
  truncated[0].truncated = true;
  std::vector<Item> padded_same_time = pets();
  padded_same_time[1].event_time = " 2023-01-01 ";
  // Distinct time counts: a null time is not counted (1), " 2023-01-01 " trims to equal the first
  // item's time (1), and empty evidence gives 0.
  const Case cases[] = {
      {"both times", pets(), "grounded_cumulative_prefix", 2},
      {"a null event time is none", untimed, "mixed_fail_closed", 1},
      {"truncation is passed on", truncated, "mixed_fail_closed", 2},
      {"trimmed times compare equal", padded_same_time, "mixed_fail_closed", 1},
      {"no evidence", {}, "mixed_fail_closed", 0},
  };
  for (const Case& c : cases) {
    auto answer = memory_answer_finalize_payload(arguments_for(pack_of(c.items)));
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer->find("action"), json::Value(c.action)) << c.name;
    EXPECT_EQ(*answer->find("finalization_contract")->find("distinct_event_time_count"),
              json::Value(c.distinct_times))
        << c.name;
  }
}

TEST(MemoryAnswerFinalize, OtherAnswersComeBackUnchanged) {
  // "  Tom.  " does not end with the abstention, so it comes back byte for byte, its surrounding
  // spaces included.
  auto answer = memory_answer_finalize_payload(arguments_for(pack_of(pets()), kQuestion, "  Tom.  "));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer->find("action"), json::Value("unchanged"));
  EXPECT_EQ(*answer->find("finalized_answer"), json::Value("  Tom.  "));

  struct RoleCase {
    const char* question;
    json::Value role;
  };
  // A question aimed at the assistant requires the assistant role, and a question naming neither
  // side requires none, shown as null.
  const RoleCase roles[] = {{"What did you suggest?", "assistant"}, {"Which ferry left?", nullptr}};
  for (const RoleCase& c : roles) {
    auto other = memory_answer_finalize_payload(arguments_for(pack_of(pets()), c.question, "Tom."));
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_EQ(*other->find("finalization_contract")->find("required_question_turn_role"), c.role) << c.question;
  }
}

TEST(MemoryAnswerFinalize, BudgetIsClamped) {
  struct Case {
    json::Value given;
    uint64_t expected;
  };
  // The budget is clamped into 1..60000: 0 rises to 1 and a billion falls to 60000.
  const Case cases[] = {{0, 1}, {1, 1}, {60000, 60000}, {1000000000, 60000}};
  for (const Case& c : cases) {
    auto answer = memory_answer_finalize_payload(arguments_for(pack_of(pets()), kQuestion, "Tom.", c.given));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer->find("latency_budget_ms"), json::Value(c.expected));
  }
}

TEST(MemoryAnswerFinalize, QuestionBoundCountsCharacters) {
  std::string exact;
  // 20000 copies of a two-byte character make 40000 bytes but 20000 characters and are accepted;
  // one more ASCII character (20001) is rejected, so the limit is in characters.
  for (int i = 0; i < 20000; ++i) exact += "\xC3\xA9";
  EXPECT_TRUE(memory_answer_finalize_payload(arguments_for(pack_of(pets()), exact)).ok());
  EXPECT_EQ(memory_answer_finalize_payload(arguments_for(pack_of(pets()), exact + "a")).error(),
            "question must be bounded text");
}

TEST(MemoryAnswerFinalize, FirstFailedCheckIsReported) {
  // Two packs that fail validation in different places: a contract flag and an envelope's
  // event_time type.
  json::Value tampered = pack_of(pets());
  tampered["privacy_contract"]["local_first"] = false;
  json::Value numeric_time = pack_of(pets());
  (*numeric_time["evidence"].as_array())[0]["event_time"] = 5;
  struct Case {
    const char* name;
    json::Value arguments;
    std::string error;
  };
  // The cases fix the order of the checks: context_pack present, then question, then
  // generated_answer, then budget, and only then the pack's contents; so a missing question hides
  // a blank answer, and a float budget is reported even with a tampered pack.
  const Case cases[] = {
      {"no pack", json::Object{{"question", "q"}, {"generated_answer", "a"}, {"latency_budget_ms", 1}},
       "quorvalent_memory_answer_finalize requires context_pack"},
      {"no question, bad answer too", arguments_for(pack_of(pets()), nullptr, ""), "missing string field: question"},
      {"question a number", arguments_for(pack_of(pets()), 5), "missing string field: question"},
      {"blank question", arguments_for(pack_of(pets()), " \n "), "question must be bounded text"},
      {"question with NUL", arguments_for(pack_of(pets()), std::string("a\0b", 3)), "question must be bounded text"},
      {"no answer", arguments_for(pack_of(pets()), kQuestion, nullptr), "missing string field: generated_answer"},
      {"blank answer", arguments_for(pack_of(pets()), kQuestion, "\t"), "generated_answer must be bounded text"},
      {"budget as float before the pack is judged", arguments_for(tampered, kQuestion, "a", 5.0),
       "missing integer field: latency_budget_ms"},
      {"budget negative", arguments_for(pack_of(pets()), kQuestion, "a", -1),
       "missing integer field: latency_budget_ms"},
      {"null pack", arguments_for(nullptr),
       "answer finalizer rejected context_pack: context_pack must be structuredContent returned by "
       "quorvalent_context_pack"},
      {"tampered pack", arguments_for(tampered),
       "answer finalizer rejected context_pack: context_pack privacy_contract.local_first must be true"},
      {"numeric event time", arguments_for(numeric_time),
       "answer finalizer rejected context_pack: context_pack.evidence[0].event_time must be a string or null"},
  };
  for (const Case& c : cases) {
    auto answer = memory_answer_finalize_payload(c.arguments);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
}

TEST(BoundedMemoryAnswerFinalizerText, KeepsTheTextUntrimmed) {
  // The text is returned unchanged, not trimmed; trimming only decides whether it counts as blank.
  auto kept = bounded_memory_answer_finalizer_text("  why?  ", "question");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "  why?  ");
  // The bound is on the untrimmed text.
  EXPECT_FALSE(bounded_memory_answer_finalizer_text(" " + std::string(20000, 'q'), "question").ok());
}

}  // namespace
}  // namespace qv
