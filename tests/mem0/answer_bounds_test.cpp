// The bounds a memory service's answers and listings are read within, at their edges.
#include "mem0/answer_bounds.hpp"

#include <gtest/gtest.h>

#include <string>

#include "host/errors.hpp"

namespace mem0 {
namespace {

// `count` rows "{}" joined into a list.
std::string row_list(std::size_t count) {
  // Gives "[]" for zero and "[{},{}]" for two. No comma goes before the first row, so the text is
  // valid JSON at each count.
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]";
}

// The two broken texts show that counting goes from left to right: one passes the cap before its
// fault and is refused, the other stops at "!" after two rows and is left alone.
TEST(AnswerBounds, AnAnswerIsRefusedOnlyPastTheRowCapWhereverItsRowsStand) {
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"a list at the cap", row_list(MAX_ANSWER_ROWS), false},
      {"a list past the cap", row_list(MAX_ANSWER_ROWS + 1), true},
      {"results at the cap", R"({"total": 1, "results": )" + row_list(MAX_ANSWER_ROWS) + "}", false},
      {"results past the cap, after other entries",
       R"({"total": 1, "page": {"n": [1, 2]}, "results": )" + row_list(MAX_ANSWER_ROWS + 1) + "}", true},
      // Rows anywhere else are not rows of the answer; a text that is not JSON is its
      // decoder's to refuse.
      {"a long list under another key", R"({"other": )" + row_list(MAX_ANSWER_ROWS + 1) + "}", false},
      {"past the cap, then broken", row_list(MAX_ANSWER_ROWS + 1) + "]]", true},
      {"broken before the cap", "[{},{}!" + row_list(MAX_ANSWER_ROWS + 1), false},
      {"a short answer", R"({"results": [{"id": "m1"}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      check_answer_rows(c.text);
      EXPECT_FALSE(c.refused);
    } catch (const host::ValueError& e) {
      EXPECT_TRUE(c.refused);
      // The number is spelled out, so a change of the cap must be made here too.
      EXPECT_EQ(e.message(), "The memory service answered more than 10000 rows (MAX_ANSWER_ROWS)");
    }
  }
}

TEST(AnswerBounds, AListingWalkStopsPastItsPageAndRowCaps) {
  ListingWalk pages("get_all");
  // Uses up exactly the allowed pages without an error; the next call is the one that throws.
  for (long long page = 0; page < MAX_LISTING_PAGES; ++page) pages.next_page();
  EXPECT_EQ(pages.pages(), MAX_LISTING_PAGES);
  try {
    pages.next_page();
    ADD_FAILURE() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "get_all walk stopped after 1000 pages (MAX_LISTING_PAGES) without reaching the end of the listing");
  }

  // A fresh walk, so the pages counted above play no part.
  ListingWalk rows("list_all");
  // 49999 and 1 make 50000, which is still allowed; the row after that brings the total to the
  // 50001 named in the message.
  rows.add_rows(MAX_LISTING_ROWS - 1);
  rows.add_rows(1);
  try {
    rows.add_rows(1);
    ADD_FAILURE() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "list_all walk stopped after 50001 rows, past MAX_LISTING_ROWS (50000)");
  }
}

}  // namespace
}  // namespace mem0
