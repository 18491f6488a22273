// The vectors of an /embeddings answer read in one pass against the body's JSON tree: a body
// read in one pass gives exactly the tree's vectors; any body it does not know is left to the
// tree, which reports what is wrong with it.
#include "vesk_inference/detail/embedding_vectors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/pyjson.hpp"

namespace embedding_vectors_test {
namespace {

using host::Json;
using Vectors = std::vector<std::vector<double>>;

// The vectors the tree gives for a body of the usual shape, in input order.
Vectors read_through_the_tree(const std::string& body, std::size_t count) {
  // Meant for bodies the one-pass reader has accepted. It does not check for repeated keys or
  // indexes, and `at` throws when "data" or "embedding" is missing.
  const Json tree = host::json_loads(body);
  // One slot per input is made up front, so that an item can be stored by its index in whatever
  // order the items are listed.
  Vectors vectors(count);
  std::size_t position = 0;
  for (const Json& item : tree.at("data")) {
    // An item's own index wins over its place in the list. With index 1 holding [2.0] listed
    // before index 0 holding [1.0], the result is {{1.0}, {2.0}}; without indexes the listed order
    // stands.
    const std::size_t index = item.contains("index") ? item["index"].get<std::size_t>() : position;
    // `vectors.at` throws for an index not below `count` where plain indexing would write outside
    // the list. Numbers are appended, so two items with one index would run together in one slot.
    // Integers are taken as doubles: 2 becomes 2.0.
    for (const Json& number : item.at("embedding")) vectors.at(index).push_back(number.get<double>());
    // Advances for items with an index too, so that an item without one gets its true place in the
    // list.
    ++position;
  }
  return vectors;
}

TEST(EmbeddingVectorsInOnePass, GivesTheTreesVectorsOrLeavesTheBodyToIt) {
  struct Case {
    const char* name;
    std::string body;
    bool usual;  // read in one pass
  };
  // Every body is read as the answer to two inputs, so valid indexes are 0 and 1, and one item or
  // three is not usual. In the big-integer row, 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit integer holds, and -9223372036854775809 is one below the signed minimum; both
  // must come out as doubles and not be declined.
  const std::vector<Case> cases = {
      {"the usual answer", R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.5,-1e-05]},{"object":"embedding","index":1,"embedding":[2,3]}],"model":"m","usage":{"prompt_tokens":2,"total_tokens":2}})", true},
      {"listed in another order", R"({"data":[{"index":1,"embedding":[2.0]},{"index":0,"embedding":[1.0]}]})", true},
      {"without index: listed order", R"({"data":[{"embedding":[1.0]},{"embedding":[2.0]}]})", true},
      {"written one number a line",
       "{\n  \"data\": [\n    {\n      \"embedding\": [\n        -1.2345678901234567e-05,\n        1\n      ],\n"
       "      \"index\": 0\n    },\n    {\n      \"embedding\": [\n        NaN,\n        Infinity\n      ],\n"
       "      \"index\": 1\n    }\n  ]\n}\n",
       true},
      {"empty vectors", R"({"data":[{"embedding":[]},{"embedding":[]}]})", true},
      {"big integers become doubles", R"({"data":[{"embedding":[18446744073709551616,-9223372036854775809]},{"embedding":[0]}]})", true},
      {"fewer items than inputs", R"({"data":[{"embedding":[1.0]}]})", false},
      {"more items than inputs", R"({"data":[{"embedding":[1.0]},{"embedding":[1.0]},{"embedding":[1.0]}]})", false},
      {"an index twice", R"({"data":[{"index":1,"embedding":[1.0]},{"index":1,"embedding":[2.0]}]})", false},
      {"an index out of range", R"({"data":[{"index":0,"embedding":[1.0]},{"index":2,"embedding":[2.0]}]})", false},
      {"an index that is no integer", R"({"data":[{"index":0.0,"embedding":[1.0]},{"index":1,"embedding":[2.0]}]})", false},
      {"a negative index", R"({"data":[{"index":-1,"embedding":[1.0]},{"index":1,"embedding":[2.0]}]})", false},
      {"a text among the numbers", R"({"data":[{"embedding":[1.0,"2"]},{"embedding":[2.0]}]})", false},
      {"base64 instead of numbers", R"({"data":[{"embedding":"AAAA"},{"embedding":"AAAA"}]})", false},
      {"an item without embedding", R"({"data":[{"index":0},{"embedding":[2.0]}]})", false},
      {"embedding given twice", R"({"data":[{"embedding":[1.0],"embedding":[3.0]},{"embedding":[2.0]}]})", false},
      {"data given twice", R"({"data":[],"data":[{"embedding":[1.0]},{"embedding":[2.0]}]})", false},
      {"no data", R"({"object":"list"})", false},
      {"a list at the top", R"([{"embedding":[1.0]},{"embedding":[2.0]}])", false},
      {"text after the answer", R"({"data":[{"embedding":[1.0]},{"embedding":[2.0]}]} x)", false},
      {"cut short", R"({"data":[{"embedding":[1.0]},{"embedding":[2.0)", false},
      {"not JSON", "<html>busy</html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Vectors> read = vesk_inference::detail::embedding_vectors_in_one_pass(c.body, 2, 2);
    // Checked both ways: declining a usual body fails just as accepting a bad one does. A failure
    // here ends the whole test, so the cases after it are not run.
    ASSERT_EQ(read.has_value(), c.usual);
    // A declined body has no vectors to compare, and the tree helper is not written for such
    // bodies: one without "data" would make it throw.
    if (!read) continue;
    const Vectors expected = read_through_the_tree(c.body, 2);
    ASSERT_EQ(read->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Both lengths must agree before the inner loop, which indexes the two vectors without a
      // bounds check.
      ASSERT_EQ(read->at(i).size(), expected[i].size());
      for (std::size_t j = 0; j < expected[i].size(); ++j) {
        // NaN equals nothing: compare the bits the two readers made.
        EXPECT_EQ(host::json_dumps(Json(read->at(i)[j])), host::json_dumps(Json(expected[i][j])));
      }
    }
  }
}

}  // namespace
}  // namespace embedding_vectors_test
