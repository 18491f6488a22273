// What a failed comparison of JSON values shows: the compact JSON text, also for text that is
// not UTF-8 (which would throw from dump(), inside the failure message).
#include "support/json_print.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

TEST(JsonPrint, FailureMessagesShowTheCompactJsonText) {
  struct Case {
    std::string name;
    Json value;
    std::string printed;
  };
  const Case cases[] = {
      {"object in insertion order", Json{{"b", 1}, {"a", {true, nullptr}}}, R"({"b":1,"a":[true,null]})"},
      {"text", Json("tea"), R"("tea")"},
      {"invalid UTF-8 is replaced", Json(std::string("ab\xff")), "\"ab\xEF\xBF\xBD\""},
      {"invalid UTF-8 in a key", Json{{std::string("k\xc3"), 1}}, "{\"k\xEF\xBF\xBD\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(::testing::PrintToString(c.value), c.printed);
  }
  // Inside a container too, element by element.
  EXPECT_EQ(::testing::PrintToString(std::vector<Json>{Json(1), Json("x")}), R"({ 1, "x" })");
}

}  // namespace
}  // namespace host
