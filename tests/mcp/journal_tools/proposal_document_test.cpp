/*
 * Unit tests of the proposal document, calling the library directly with no server. They cover
 * loading the memory proposals file from a store directory, how the load orders and defaults
 * proposals, the version written on save, and parse errors passed through with the reader's text.
 * They also cover the stable proposal id and how the value form handles times past 64 bits. Each
 * test gets its own temporary root from mkdtemp, which is removed on teardown. put() creates
 * root/store and writes the proposals file into it.
 */
#include "mcp/journal_tools/proposal_document.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class ProposalDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-proposals-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place, so each test gets a fresh root.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    store_ = root_ / "store";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(root_, ec);
  }
  void put(const std::string& text) {
    ASSERT_TRUE(create_private_directories(store_).ok());
    ASSERT_TRUE(write_file_atomic(store_ / kMemoryProposalsFileName, text).ok());
  }

  fs::path root_;
  fs::path store_;
};

const char* const kDraft = R"({"content":"c","wing":"w","room":"r","privacy_class":"public","metadata_json":"{}"})";

// Builds a pending proposal with the fixed draft. extra is spliced in before the closing brace, so
// it must begin with a comma.
std::string proposal(const std::string& id, int created, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","created_at_unix_ms":)" + std::to_string(created) +
         R"(,"updated_at_unix_ms":1,"status":"pending","draft":)" + kDraft + extra + "}";
}

TEST_F(ProposalDocument, LoadsSortedWithAbsentOptionalsAndSavesVersionOne) {
  // Stored out of order, with version 7, a null review and an unknown key. The load sorts by
  // creation time, and "a" comes before "b" at the shared time 5, against their stored order.
  put(R"({"version":7,"proposals":[)" + proposal("b", 5) + "," + proposal("a", 5) + "," +
      proposal("z", 1, R"(,"review":null,"unknown":[1])") + "]}");
  auto loaded = load_memory_proposals(store_);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0].id, "z");
  EXPECT_EQ((*loaded)[1].id, "a");
  EXPECT_EQ((*loaded)[2].id, "b");
  EXPECT_FALSE((*loaded)[0].review.has_value());
  EXPECT_FALSE((*loaded)[0].session_id.has_value());
  EXPECT_EQ((*loaded)[0].draft.privacy_class, PrivacyClass::Public);

  // Saving writes version 1 and writes absent optionals such as session_id as explicit null, and
  // the saved text loads again.
  ASSERT_TRUE(save_memory_proposals(store_, *loaded).ok());
  const std::string text = *read_file(store_ / kMemoryProposalsFileName);
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"proposals\": [\n", 0), 0u);
  EXPECT_NE(text.find("\"session_id\": null"), std::string::npos);
  auto again = load_memory_proposals(store_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 3u);
}

TEST_F(ProposalDocument, UnreadableDocumentsFailWithTheReaderText) {
  // A bare object loads. Status is matched case-sensitively. Reader errors come back verbatim,
  // with line and column.
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"only braces", "{}", nullptr},
      {"one valid proposal", R"({"proposals":[)" + proposal("a", 1) + "]}", nullptr},
      {"status by case", R"({"proposals":[{"id":"a","created_at_unix_ms":1,"updated_at_unix_ms":1,"status":"Pending"}]})",
       "unknown variant `Pending`, expected one of `pending`, `approved`, `rejected`, `applied` at line 1 column 88"},
      {"missing draft", R"({"proposals":[{"id":"a","created_at_unix_ms":1,"updated_at_unix_ms":1,"status":"pending"}]})",
       "missing field `draft` at line 1 column 89"},
      {"negative version", R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    auto loaded = load_memory_proposals(store_);
    if (c.error == nullptr) {
      EXPECT_TRUE(loaded.ok()) << loaded.error();
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), c.error);
    }
  }
}

TEST_F(ProposalDocument, StableIdDependsOnTheIdentifyingFieldsOnly) {
  ProposedMemoryDraft draft;
  draft.content = "abc";
  draft.wing = "w";
  draft.room = "r";
  // The id is 21 characters, lowercase hex after the first five. It changes with the creation time
  // and with the third argument, but not with privacy class, user or metadata. An empty tenant
  // differs from an unset one.
  const std::string id = stable_proposal_id(draft, 1000, 0);
  EXPECT_EQ(id.size(), 21u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(stable_proposal_id(draft, 1000, 0), id);
  EXPECT_NE(stable_proposal_id(draft, 1000, 1), id);
  EXPECT_NE(stable_proposal_id(draft, 1001, 0), id);
  ProposedMemoryDraft other = draft;
  other.privacy_class = PrivacyClass::Regulated;
  other.user_id = "u";
  other.metadata_json = "[1]";
  EXPECT_EQ(stable_proposal_id(other, 1000, 0), id);
  ProposedMemoryDraft empty_tenant = draft;
  empty_tenant.tenant_id = "";
  EXPECT_NE(stable_proposal_id(empty_tenant, 1000, 0), id);
}

TEST_F(ProposalDocument, ValueFormRefusesTimesPastTheJsonRange) {
  MemoryProposal p;
  p.id = "prop_x";
  // 1 << 64 does not fit in 64 bits, so proposal_value gives nothing and encoded falls back to
  // JSON null. A review time of the same size has the same effect.
  p.created_at_unix_ms = static_cast<u128>(1) << 64;
  EXPECT_FALSE(proposal_value(p).has_value());
  EXPECT_EQ(encoded(p), json::Value(nullptr));
  p.created_at_unix_ms = 1;
  p.review = ProposalReview{ProposalStatus::Rejected, std::nullopt, "no", static_cast<u128>(1) << 64};
  EXPECT_FALSE(proposal_value(p).has_value());
  p.review->at_unix_ms = 2;
  ASSERT_TRUE(proposal_value(p).has_value());
  EXPECT_EQ(json::to_compact(*proposal_value(p)->find("review")),
            R"({"at_unix_ms":2,"decision":"rejected","reason":"no","reviewer":null})");
}

}  // namespace
}  // namespace qv
