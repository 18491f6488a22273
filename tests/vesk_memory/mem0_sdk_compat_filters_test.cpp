// Nested metadata filter processing: the shapes the Elasticsearch store reads, and merges
// that never drop a condition.
#include <gtest/gtest.h>

#include <string>

#include "host/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_filters.hpp"

namespace {

using namespace vesk_memory::clients;
using host::Json;

// Runs filter mappings written as JSON text through _compat_process_metadata_filters and compares
// the result, or the error message, with the expected text. The first two tests share
// expect_cases: one covers how single shapes are rewritten, the other what happens when two
// conditions meet on one key. The last test covers refusals with a loop of its own. In the three
// tests the input must be unchanged after the call.
struct Case {
  const char* label;
  const char* input;
  const char* expected;  // JSON text; key order counts
};

// The expected text is parsed and dumped like the result, so spacing in the table does not matter
// while the order of keys does. The input is compared with a fresh parse of its text.
void expect_cases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    const Json input = Json::parse(c->input);
    EXPECT_EQ(_compat_process_metadata_filters(input).dump(), Json::parse(c->expected).dump()) << c->label;
    EXPECT_EQ(input, Json::parse(c->input)) << c->label << ": the input changed";
  }
}

// Just the upper-case AND, OR and NOT at the top level are rewritten. A clause inside a branch or
// inside metadata passes as written: {"metadata": {"OR": [...]}} yields "OR", not "$or". Metadata
// inside a branch is still unpacked, so {"metadata": {"b": 2}} there becomes {"b": 2}.
TEST(Mem0SdkCompatFilters, ProcessesEachShapeTheStoreReads) {
  const Case cases[] = {
      {"scalar", R"({"user_id": "u1"})", R"({"user_id": "u1"})"},
      {"null value kept", R"({"k": null})", R"({"k": null})"},
      {"nested metadata without prefix", R"({"metadata": {"topic": "food", "score": {"gte": 3}}})",
       R"({"topic": "food", "score": {"gte": 3}})"},
      {"metadata in metadata", R"({"metadata": {"metadata": {"a": 1}}})", R"({"a": 1})"},
      {"metadata text passes", R"({"metadata": "x"})", R"({"metadata": "x"})"},
      {"metadata list passes", R"({"metadata": [1, 2]})", R"({"metadata": [1, 2]})"},
      {"star", R"({"tag": "*"})", R"({"tag": "*"})"},
      {"list condition", R"({"tag": ["a", "b"]})", R"({"tag": ["a", "b"]})"},
      {"operators in input order", R"({"price": {"lte": 20, "gte": 10}})", R"({"price": {"lte": 20, "gte": 10}})"},
      {"empty operator mapping vanishes", R"({"price": {}})", R"({})"},
      {"AND branches become entries", R"({"AND": [{"a": 1}, {"b": {"ne": 2}}]})", R"({"a": 1, "b": {"ne": 2}})"},
      {"empty AND", R"({"AND": []})", R"({})"},
      {"OR", R"({"OR": [{"a": 1}, {"metadata": {"b": 2}}]})", R"({"$or": [{"a": 1}, {"b": 2}]})"},
      {"NOT", R"({"NOT": [{"a": 1}]})", R"({"$not": [{"a": 1}]})"},
      {"empty OR branch", R"({"OR": [{}]})", R"({"$or": [{}]})"},
      {"nested clause passes", R"({"OR": [{"AND": [{"a": 1}]}]})", R"({"$or": [{"AND": [{"a": 1}]}]})"},
      {"lower-case and dollar keys are ordinary", R"({"or": [{"a": 1}], "$not": [{"b": 1}]})",
       R"({"or": [{"a": 1}], "$not": [{"b": 1}]})"},
      {"clause out of metadata is not rewritten", R"({"metadata": {"OR": [{"a": 1}]}})", R"({"OR": [{"a": 1}]})"},
      {"null filters", "null", "{}"},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// A later entry for a key already present must not replace it: the owner's identifiers and
// both bounds of a range have to hold together.
TEST(Mem0SdkCompatFilters, MergesKeepBothConditions) {
  // Operator mappings join while their operators differ: gte 1 and lte 5 become one range. When
  // both sides have gte, the first stays and the second moves into the "AND" list. An "AND" list
  // already there is extended, as with x 1 followed by k 2. Two "$or" lists must not be joined,
  // since a record matching one alternative of either would then pass; the second goes under "AND"
  // as a clause of its own. "$not" lists are simply appended.
  const Case cases[] = {
      {"caller metadata user_id cannot replace the owner",
       R"({"user_id": "u1", "metadata": {"user_id": "u2"}})",
       R"({"user_id": "u1", "AND": [{"user_id": "u2"}]})"},
      {"AND branch cannot replace source", R"({"source": "user", "AND": [{"source": "agent"}]})",
       R"({"source": "user", "AND": [{"source": "agent"}]})"},
      {"range bounds from two AND branches join", R"({"AND": [{"a": {"gte": 1}}, {"a": {"lte": 5}}]})",
       R"({"a": {"gte": 1, "lte": 5}})"},
      {"clashing operators go to AND", R"({"AND": [{"a": {"gte": 1}}, {"a": {"gte": 3}}]})",
       R"({"a": {"gte": 1}, "AND": [{"a": {"gte": 3}}]})"},
      {"scalar then operator mapping", R"({"target": "a1", "metadata": {"target": {"ne": "a1"}}})",
       R"({"target": "a1", "AND": [{"target": {"ne": "a1"}}]})"},
      {"equal conditions stay one", R"({"a": 1, "AND": [{"a": 1}]})", R"({"a": 1})"},
      {"conflict joins an AND list already present",
       R"({"metadata": {"AND": [{"x": 1}]}, "k": 1, "AND": [{"k": 2}]})",
       R"({"AND": [{"x": 1}, {"k": 2}], "k": 1})"},
      {"two OR clauses both hold", R"({"$or": [{"a": 1}], "OR": [{"b": 2}]})",
       R"({"$or": [{"a": 1}], "AND": [{"$or": [{"b": 2}]}]})"},
      {"two NOT lists join", R"({"$not": [{"a": 1}], "NOT": [{"b": 2}]})", R"({"$not": [{"a": 1}, {"b": 2}]})"},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// Here the expected field holds the error message and not JSON, which is why expect_cases is not
// used. An empty list is refused for OR and NOT, while an empty AND is accepted in the shapes
// above. The message names the operator at fault, so {"gte": 1, "GT": 2} reports GT, and operators
// inside a branch are checked as well.
TEST(Mem0SdkCompatFilters, RefusesBadClausesAndOperatorsWithTheExactMessages) {
  const Case cases[] = {
      {"AND not a list", R"({"AND": {"a": 1}})", "AND operator requires a list of conditions"},
      {"OR empty", R"({"OR": []})", "OR operator requires a non-empty list of conditions"},
      {"OR not a list", R"({"OR": {"a": 1}})", "OR operator requires a non-empty list of conditions"},
      {"NOT empty", R"({"NOT": []})", "NOT operator requires a non-empty list of conditions"},
      {"unknown operator", R"({"p": {"between": [1, 2]}})", "Unsupported metadata filter operator: between"},
      {"dollar operator", R"({"p": {"$gte": 1}})", "Unsupported metadata filter operator: $gte"},
      {"unknown after a known one", R"({"p": {"gte": 1, "GT": 2}})", "Unsupported metadata filter operator: GT"},
      {"operator inside an OR branch", R"({"OR": [{"p": {"like": 1}}]})", "Unsupported metadata filter operator: like"},
      {"branch not a mapping", R"({"OR": ["a"]})", "filter branches must be mappings"},
      {"filters not a mapping", R"(["a"])", "filters must be a mapping"},
  };
  for (const Case& c : cases) {
    const Json input = Json::parse(c.input);
    try {
      _compat_process_metadata_filters(input);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << c.label << ": no error";
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.message(), c.expected) << c.label;
    }
    // Runs after the error too, so a refusal halfway through must not leave a changed input
    // behind.
    EXPECT_EQ(input, Json::parse(c.input)) << c.label << ": the input changed";
  }
}

}  // namespace
