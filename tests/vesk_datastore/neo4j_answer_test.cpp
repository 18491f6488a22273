/*
 * Compares two ways of reading a traversal answer: a one-pass reader that works straight on the
 * text, and the general route that parses JSON first and then collects the records. Each answer in
 * the table goes through both with two seeds and two expected results. The one-pass reader may
 * decline an answer, but where it accepts one its result must equal the general one, and where it
 * declines it must leave the result it was given untouched. A second test spells out the records
 * of one answer by value, so that agreement between the readers is not the only evidence.
 */
#include "vesk_datastore/graph/neo4j_answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/pyjson.hpp"

namespace vesk_datastore::detail {
namespace {

// What the general reader makes of a successful answer's text: the records, or the error's
// kind and message; nothing when the answer reports errors (the store raises those before).
struct GeneralOutcome {
  // Empty when the answer was refused, in which case error says why.
  std::optional<SeedTraversals> found;
  std::string error;
};

// The number of seeds is carried by the lengths of these lists, so they are sized before reading.
// A seed that finds nothing keeps an empty list.
SeedTraversals empty_for(std::size_t seeds) {
  return {.nodes_of_seed = std::vector<std::vector<std::size_t>>(seeds),
          .relationships_of_seed = std::vector<std::vector<std::size_t>>(seeds)};
}

// Follows the general route step by step and turns an exception into text, so that a refused
// answer can be shown next to the one-pass verdict.
GeneralOutcome read_generally(const std::string& text, std::size_t seeds, std::size_t count) {
  GeneralOutcome outcome;
  try {
    host::Json answer = host::json_loads(text);
    // Reported errors are looked at before the results, since such an answer need not hold one
    // result per statement. A missing "errors", one that is no list, or an empty list passes on to
    // the results.
    if (answer.is_object() && answer.contains("errors") && answer["errors"].is_array() && !answer["errors"].empty())
      return {.error = "neo4j errors"};
    // Also checks the shape: with a count of 2, an answer holding one or three results throws
    // here.
    std::vector<host::Json> results = answer_results(answer, count);
    SeedTraversals found = empty_for(seeds);
    read_traversal_results(results, found);
    outcome.found = std::move(found);
  } catch (const host::Exception& e) {
    outcome.error = e.class_name() + ": " + e.message();
  }
  return outcome;
}

const std::string NODES_COLUMNS = R"("columns":["id","properties","seed_indexes"])";
const std::string RELATIONSHIPS_COLUMNS =
    R"("columns":["id","type","properties","start_node","end_node","seed_indexes"])";
const std::string NODE_ROW = R"({"row":["4:a",{"id":"a","name":"Ana"},[0]]})";
// Names the seeds 0 and 1, so an answer with this row needs at least two seeds to be valid.
const std::string RELATIONSHIP_ROW = R"({"row":["5:r","KNOWS",{"kg_user_id":"u","since":2021},"4:a","4:b",[0,1]]})";

// Puts the node result before the relationship result, the order in which the statements are sent.
// The rows are raw JSON text, joined by commas by the caller, and `more` goes in after "errors",
// so it has to bring its own leading comma.
std::string answer_of(const std::string& nodes_data, const std::string& relationships_data, const std::string& more = "") {
  return R"({"results":[{)" + NODES_COLUMNS + R"(,"data":[)" + nodes_data + R"(]},{)" + RELATIONSHIPS_COLUMNS +
         R"(,"data":[)" + relationships_data + R"(]}],"errors":[])" + more + "}";
}

// A plain answer without rows whose "errors" is `errors`.
std::string with_errors(const std::string& errors) {
  // The replacement relies on answer_of writing the empty errors list in exactly this spelling;
  // find would otherwise return npos and replace would throw.
  std::string text = answer_of("", "");
  const std::string empty = R"("errors":[])";
  return text.replace(text.find(empty), empty.size(), R"("errors":)" + errors);
}

// Every answer goes through the one-pass reader and the general one: where the one-pass reader
// reads an answer it finds exactly what the general reader finds, and any answer the general
// reader refuses, or that it reads by other rules (a key given twice: the last wins), the
// one-pass reader leaves to it. The plain answers are read in one pass.
TEST(Neo4jTraversalAnswer, TheOnePassReaderFindsWhatTheGeneralReaderFindsOrLeavesTheAnswerToIt) {
  struct Case {
    const char* name;
    std::string text;
    bool in_one_pass;
  };
  // The row value sits inside six containers, so this reaches a depth of 956. The case that is
  // nested too deep uses 996 brackets and reaches 1002, which puts the limit between the two.
  const std::string deep = std::string(950, '[') + std::string(950, ']');
  // The flag says whether the one-pass reader must take the answer, not whether the answer is
  // valid: "data before columns" is readable by the general route and still false. With two seeds
  // the valid indexes are 0 and 1, so [2] and [-1] are refused.
  const Case cases[] = {
      {"plain answer", answer_of(NODE_ROW + "," + R"({"row":["4:b",{"id":"b","name":"Bo"},[1]]})", RELATIONSHIP_ROW), true},
      {"no rows", answer_of("", ""), true},
      {"blanks everywhere", " \n{ \"results\" : [ { \"columns\" : [ \"id\" , \"properties\" , \"seed_indexes\" ] , \"data\" : "
                            "[ { \"row\" : [ 1 , { } , [ 0 ] ] } ] } , {" + RELATIONSHIPS_COLUMNS + ",\"data\":[]} ] ,"
                            " \"errors\" : [ ] }\r\n", true},
      {"errors first, meta and bookmarks", R"({"errors":[],"results":[{)" + NODES_COLUMNS +
                                               R"(,"data":[{"row":["4:a",{},[0]],"meta":[{"id":1}]}]},{)" +
                                               RELATIONSHIPS_COLUMNS + R"(,"data":[]}],"lastBookmarks":["b"]})", true},
      {"no errors list", R"({"results":[{)" + NODES_COLUMNS + R"(,"data":[]},{)" + RELATIONSHIPS_COLUMNS + R"(,"data":[]}]})", true},
      {"a record several seeds reach, a seed named twice", answer_of(R"({"row":["4:a",{},[1,0,1]]})", ""), true},
      {"a record no seed reaches", answer_of(R"({"row":["4:a",{},[]]})", ""), true},
      {"Python's numbers and escapes", answer_of(R"({"row":[12345678901234567890123,{"x":Infinity,"y":-Infinity,"z":1e400,"s":"\u00e9\"\\"},[0]]})", ""), true},
      {"escaped column name", R"({"results":[{"columns":["i\u0064","properties","seed_indexes"],"data":[{"row":[1,{},[0]]}]},{)" +
                                  RELATIONSHIPS_COLUMNS + R"(,"data":[]}],"errors":[]})", true},
      {"escaped keys", R"({"res\u0075lts":[{"columns":["id","properties","seed_indexes"],"d\u0061ta":[{"r\u006fw":[1,{},[0]]}]},{)" +
                           RELATIONSHIPS_COLUMNS + R"(,"data":[]}],"errors":[],"caf\u00e9":1,"\u00e9t\u00e9":2})", true},
      {"a key outside ASCII", answer_of("", "", R"(,"été":1)"), true},
      // Refused by the general reader.
      {"a control character in a key", answer_of("", "", ",\"a\tb\":1"), false},
      {"not JSON", "{\"results\": [", false},
      {"trailing text", answer_of("", "") + " x", false},
      {"neo4j errors", with_errors(R"([{"code":"Neo.ClientError.X","message":"m"}])"), false},
      {"no results", R"({"errors":[]})", false},
      {"results not a list", R"({"results":{},"errors":[]})", false},
      {"one result for two statements", R"({"results":[{)" + NODES_COLUMNS + R"(,"data":[]}],"errors":[]})", false},
      {"three results", R"({"results":[{)" + NODES_COLUMNS + R"(,"data":[]},{)" + NODES_COLUMNS + R"(,"data":[]},{)" +
                            NODES_COLUMNS + R"(,"data":[]}],"errors":[]})", false},
      {"a column name that is no text", R"({"results":[{"columns":["id",2,"seed_indexes"],"data":[]},{)" +
                                            RELATIONSHIPS_COLUMNS + R"(,"data":[]}],"errors":[]})", false},
      {"no columns", R"({"results":[{"data":[]},{)" + RELATIONSHIPS_COLUMNS + R"(,"data":[]}],"errors":[]})", false},
      {"no seed_indexes column", R"({"results":[{"columns":["id"],"data":[{"row":[1]}]},{)" + RELATIONSHIPS_COLUMNS +
                                     R"(,"data":[]}],"errors":[]})", false},
      {"a short row", answer_of(R"({"row":["4:a",[0]]})", ""), false},
      {"a long row", answer_of(R"({"row":["4:a",{},[0],1]})", ""), false},
      {"an entry without row", answer_of(R"({"meta":[]})", ""), false},
      {"an entry that is a list", answer_of(R"([1])", ""), false},
      {"a seed index out of range", answer_of(R"({"row":["4:a",{},[2]]})", ""), false},
      {"a negative seed index", answer_of(R"({"row":["4:a",{},[-1]]})", ""), false},
      {"a seed index that is text", answer_of(R"({"row":["4:a",{},["0"]]})", ""), false},
      {"a float seed index", answer_of(R"({"row":["4:a",{},[0.0]]})", ""), false},
      {"seed_indexes not a list", answer_of(R"({"row":["4:a",{},0]})", ""), false},
      {"a lone surrogate", answer_of(R"({"row":["\ud800",{},[0]]})", ""), true},
      {"nested too deep for the answer's reader", answer_of(R"({"row":["4:a",)" + std::string(996, '[') +
                                                                std::string(996, ']') + R"(,[0]]})", ""), false},
      // Read by the general reader's other rules: left to it.
      {"results given twice", R"({"results":[],"results":[{)" + NODES_COLUMNS + R"(,"data":[]},{)" + RELATIONSHIPS_COLUMNS +
                                  R"(,"data":[]}],"errors":[]})", false},
      {"row given twice", answer_of(R"({"row":["x",{},[0]],"row":["4:a",{},[0]]})", ""), false},
      {"a column named twice", R"({"results":[{"columns":["id","id","seed_indexes"],"data":[{"row":[1,2,[0]]}]},{)" +
                                   RELATIONSHIPS_COLUMNS + R"(,"data":[]}],"errors":[]})", false},
      {"data before columns", R"({"results":[{"data":[],)" + NODES_COLUMNS + R"(},{)" + RELATIONSHIPS_COLUMNS +
                                  R"(,"data":[]}],"errors":[]})", false},
      {"errors not a list", with_errors("null"), false},
      {"deep but within both readers", answer_of(R"({"row":["4:a",)" + deep + R"(,[0]]})", ""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GeneralOutcome general = read_generally(c.text, 2, 2);
    // Made anew for each case, so that records of an earlier answer cannot hide in the comparison.
    SeedTraversals found = empty_for(2);
    const bool read = read_traversal_answer_in_one_pass(c.text, found, 2);
    // Checked in both directions: declining a plain answer would still give right results through
    // the general reader, but would lose the single pass.
    EXPECT_EQ(read, c.in_one_pass) << general.error;
    if (read) {
      // An assertion that stops the test, because the next line dereferences the optional.
      ASSERT_TRUE(general.found.has_value()) << general.error;
      EXPECT_EQ(found, *general.found);
    } else {
      // Holds even when rows were read before the reader gave up, as with trailing text after a
      // complete answer. A caller can then pass the same object to the general reader without
      // duplicating records.
      EXPECT_EQ(found, empty_for(2));
    }
  }
}

// The records of a plain answer: each once, the seed columns left out, listed per seed.
TEST(Neo4jTraversalAnswer, ReadsEachRecordOnceUnderEverySeedThatReachesIt) {
  SeedTraversals found = empty_for(2);
  ASSERT_TRUE(read_traversal_answer_in_one_pass(
      answer_of(NODE_ROW + "," + R"({"row":["4:b",{"id":"b"},[1,0]]})", RELATIONSHIP_ROW), found, 2));
  EXPECT_EQ(found.nodes, (std::vector<host::Json>{{{"id", "4:a"}, {"properties", {{"id", "a"}, {"name", "Ana"}}}},
                                                  {{"id", "4:b"}, {"properties", {{"id", "b"}}}}}));
  // The entries are positions in found.nodes. Row 4:a names seed 0 and row 4:b names [1,0], so
  // seed 0 lists 0 and 1, while seed 1 lists only 1.
  EXPECT_EQ(found.nodes_of_seed, (std::vector<std::vector<std::size_t>>{{0, 1}, {1}}));
  ASSERT_EQ(found.relationships.size(), 1u);
  // Comparing the dumped text also pins the order of the keys, which follows the columns, and
  // shows that seed_indexes is gone.
  EXPECT_EQ(found.relationships[0].dump(),
            R"({"id":"5:r","type":"KNOWS","properties":{"kg_user_id":"u","since":2021},"start_node":"4:a","end_node":"4:b"})");
  // Both seeds reach the one relationship, so each lists position 0 and the record itself is
  // stored once.
  EXPECT_EQ(found.relationships_of_seed, (std::vector<std::vector<std::size_t>>{{0}, {0}}));
}

}  // namespace
}  // namespace vesk_datastore::detail
