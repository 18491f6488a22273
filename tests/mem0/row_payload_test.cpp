#include "mem0/vector_stores/row_payload.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "host/json.hpp"

namespace mem0 {
namespace {

// Whoever takes a payload to change it gets a mapping of its own, however the payload was
// held: a row's own one alone, a row's own one that a copy of the row shares, or one a store
// keeps. No other holder sees the change.
TEST(RowPayload, TakeNeverHandsOutAMappingAnotherHolderReads) {
  const host::Json original = {{"data", "likes tea"}, {"user_id", "u1"}};
  struct Case {
    const char* name;
    bool kept_by_store;
    bool copied;
  };
  const Case cases[] = {{"OwnAlone", false, false}, {"OwnCopied", false, true}, {"KeptByStore", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto store_copy = std::make_shared<const host::Json>(original);
    RowPayload row = c.kept_by_store ? RowPayload::shared(store_copy) : RowPayload(original);
    const RowPayload other = c.copied ? row : RowPayload();

    host::Json mine = std::move(row).take();
    EXPECT_EQ(mine, original);
    mine["data"] = "changed";

    EXPECT_EQ(*store_copy, original);
    if (c.copied) EXPECT_EQ(*other, original);
  }
}

TEST(RowPayload, ReadsAsAMappingWrittenInBraces) {
  EXPECT_EQ(*RowPayload(), host::Json::object());
  EXPECT_EQ(std::move(RowPayload()).take(), host::Json::object());
  const RowPayload one_entry = {{"data", "x"}};
  EXPECT_EQ(*one_entry, (host::Json{{"data", "x"}}));
  const RowPayload two_entries = {{"data", "x"}, {"user_id", "u1"}};
  EXPECT_EQ(two_entries->size(), 2u);
  EXPECT_EQ(RowPayload::shared(std::make_shared<const host::Json>(*one_entry)), one_entry);
}

}  // namespace
}  // namespace mem0
