/*
 * Checks that durable_store_error_text writes DurableStoreError values, including wrapped
 * StoreError values, in a debug form. A variant without data is its bare name, a variant with text
 * puts that text in quotes inside parentheses, and a variant with named fields lists them in
 * braces. A wrapped error sits inside its wrapper's parentheses.
 */
#include "mcp/memory_tools/store_error_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// One error paired with the exact text it must produce.
struct Case {
  DurableStoreError error;
  std::string text;
};

TEST(DurableStoreErrorText, EveryVariantInItsDebugForm) {
  // The Wal case puts the inner error's own text in quotes, so its quotes appear as \". Ids
  // holding a quote, newline, tab or backslash come out as \", \n, \t and \\.
  const std::vector<Case> cases = {
      {DurableStoreError::io("No such file or directory (os error 2)"),
       R"x(Io("No such file or directory (os error 2)"))x"},
      {DurableStoreError::decode("EOF while parsing a value at line 1 column 0"),
       R"x(Decode("EOF while parsing a value at line 1 column 0"))x"},
      {DurableStoreError::wal(WalError{WalError::Kind::Decode, "expected value at line 1 column 1"}),
       R"x(Wal("Decode(\"expected value at line 1 column 1\")"))x"},
      {DurableStoreError::tombstone_not_found("mem_\"x\"\n"), R"(TombstoneNotFound { id: "mem_\"x\"\n" })"},
      {DurableStoreError::from_store(StoreError::empty_content()), "Store(EmptyContent)"},
      {DurableStoreError::from_store(StoreError::empty_wing()), "Store(EmptyWing)"},
      {DurableStoreError::from_store(StoreError::empty_room()), "Store(EmptyRoom)"},
      {DurableStoreError::from_store(StoreError::invalid_asset("asset uri must not be empty")),
       R"(Store(InvalidAsset { detail: "asset uri must not be empty" }))"},
      {DurableStoreError::from_store(StoreError::duplicate_content("mem_73e71122e90a3f12")),
       R"(Store(DuplicateContent { existing_id: "mem_73e71122e90a3f12" }))"},
      {DurableStoreError::from_store(StoreError::not_found("a\tb\\c")), R"(Store(NotFound { id: "a\tb\\c" }))"},
      {DurableStoreError::from_store(StoreError::invalid_snapshot("duplicate record id `x`")),
       R"(Store(InvalidSnapshot { detail: "duplicate record id `x`" }))"},
  };
  // EXPECT_EQ rather than ASSERT, so one mismatch still lets the remaining cases report.
  for (const Case& c : cases) EXPECT_EQ(durable_store_error_text(c.error), c.text);
}

}  // namespace
}  // namespace qv
