/*
 * Checks how Mem0ResponseProcessor turns the JSON answers of a memory service into Chunk rows, and
 * which log lines and errors come with them. Most checks are tables of JSON text run through
 * parameterized tests: a case is parsed, handed to the processor, and the outcome compared with
 * rows, exact log lines or an error's class and message. Adds, retrievals, delete acknowledgements
 * and update results each have their own section. The tests share one fixture holding a processor
 * and a log capture, and gtest builds it anew for each test, so no log line carries over between
 * cases.
 */
#include "vesk_memory/clients/mem0/core/mem0_response_processor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace vesk_memory::clients {
namespace mem0_response_processor_test {
namespace {

using host::Json;
using test_support::LogRecord;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using namespace std::chrono_literals;

// Part of each expected LogRecord, so a line written under another logger name fails the
// comparison even when its level and text match.
constexpr const char* LOGGER = "Mem0ResponseProcessor";

// debug() and info() build the expected records of the tables and tests below. Both must be
// defined ahead of RETRIEVE_CASES, which calls them while it is being initialized.
LogRecord debug(std::string text) { return {LOGGER, LogLevel::debug, std::move(text)}; }
LogRecord info(std::string text) { return {LOGGER, LogLevel::info, std::move(text)}; }

// One line per row: "<event> id=<id> <content>".
std::string describe(const Chunk& row) {
  // Content is optional: a null memory leaves it unset and prints as None, while a missing memory
  // gives an empty string. The row {"id": "m1"} therefore reads "RETRIEVE id=m1 " with a trailing
  // space. Content holding the text "None" looks the same here as content left unset.
  const std::string content = row.content ? *row.content : "None";
  // The event is read from the metadata, since Chunk has no field of its own for it. A row without
  // one falls back to a null Json value instead of raising an error for the missing key.
  return host::py_str(row.metadata.value("event", Json())) + " id=" + row.id + " " + content;
}

// Keeps the rows' order, so comparing two described lists also checks the order in which the
// processor gave them.
std::vector<std::string> describe(const std::vector<Chunk>& rows) {
  std::vector<std::string> out;
  for (const Chunk& row : rows) out.push_back(describe(row));
  return out;
}

// Base of the plain tests and of the parameterized suites, which add gtest's parameter interface
// to it.
class Mem0ResponseProcessorTest : public ::testing::Test {
 protected:
  Mem0ResponseProcessor processor;
  test_support::LogCapture logs;
};

// ------------------------------------------------------------------------- row conversion

struct ConversionCase {
  // Becomes the last part of the gtest test name, so within one table it must be unique and made
  // of ASCII letters, digits or underscores. The same holds for the other case tables.
  const char* name;
  // JSON text of one row. BuildsTheRow wraps it in a list, while
  // AppendingRowsMatchesProcessingTheAnswer passes it as the whole answer.
  const char* row;
  const char* id;
  // Unset for a memory that is null, empty text for one that is missing. A memory that is not text
  // is expected as text, so 42 becomes "42".
  std::optional<std::string> content;
  const char* metadata;  // exact, in key order
  // Unset when the score is missing, null or not a number: the text "0.9" is not converted.
  std::optional<double> score;
};

// Metadata is the row without id, memory and score, then the nested metadata's keys merged in. In
// the first case user_id keeps its leading place but takes the nested value u2, source follows,
// and the default event RETRIEVE comes last. An event on the row beats a nested one, even when it
// is null. A nested event without one on the row keeps only its place: {"event": "ADD", "b": 2}
// ends as "event": "RETRIEVE" before b.
const ConversionCase CONVERSION_CASES[] = {
    {"NestedMetadataWinsAndTopLevelKeysKeepTheirPlace",
     R"({"id": 7, "memory": "likes tea", "score": 0.82, "user_id": "u1",
         "metadata": {"source": "user", "user_id": "u2"}})",
     "7", "likes tea", R"({"user_id": "u2", "source": "user", "event": "RETRIEVE"})", 0.82},
    {"RowEventWinsAndKeepsItsPlaceBeforeNestedKeys",
     R"({"id": "m1", "memory": "x", "user_id": "u1", "metadata": {"a": 1}, "event": "UPDATE"})",
     "m1", "x", R"({"user_id": "u1", "event": "UPDATE", "a": 1})", std::nullopt},
    {"RowEventNullStaysNull", R"({"id": "m1", "memory": "x", "event": null})",
     "m1", "x", R"({"event": null})", std::nullopt},
    {"NestedEventGivesWayToTheDefaultAtTheNestedPlace",
     R"({"id": "m1", "memory": "x", "metadata": {"event": "ADD", "b": 2}, "user_id": "u"})",
     "m1", "x", R"({"user_id": "u", "event": "RETRIEVE", "b": 2})", std::nullopt},
    {"RowEventBeatsNestedEvent",
     R"({"id": "m1", "event": "UPDATE", "metadata": {"event": "ADD"}})",
     "m1", "", R"({"event": "UPDATE"})", std::nullopt},
    {"MissingIdMemoryAndScore", R"({"text": "x"})", "", "", R"({"text": "x", "event": "RETRIEVE"})",
     std::nullopt},
    {"NullIdMemoryAndScore", R"({"id": null, "memory": null, "score": null})", "", std::nullopt,
     R"({"event": "RETRIEVE"})", std::nullopt},
    {"NullNestedMetadataDisappears", R"({"id": "m1", "metadata": null, "a": 1})", "m1", "",
     R"({"a": 1, "event": "RETRIEVE"})", std::nullopt},
    {"NonMappingNestedMetadataStaysAsIs", R"({"id": "m1", "metadata": "x", "a": 1})", "m1", "",
     R"({"metadata": "x", "a": 1, "event": "RETRIEVE"})", std::nullopt},
    {"NestedIdMemoryAndScoreAreMergedLikeAnyKey",
     R"({"id": "m1", "memory": "x", "score": 1, "metadata": {"id": "inner", "memory": "m", "score": 2}})",
     "m1", "x", R"({"id": "inner", "memory": "m", "score": 2, "event": "RETRIEVE"})", 1.0},
    {"NestedMetadataLargerThanTheRowLandsAfterItWithTheOverlapInPlace",
     R"({"id": "m1", "a": 1, "metadata": {"b": 2, "c": {"deep": [1, 2]}, "d": 4, "a": 5, "e": 6}, "z": 0})",
     "m1", "", R"({"a": 5, "z": 0, "b": 2, "c": {"deep": [1, 2]}, "d": 4, "e": 6, "event": "RETRIEVE"})",
     std::nullopt},
    {"OnlyOneLevelIsFlattened", R"({"id": "m1", "metadata": {"metadata": {"z": 1}}})", "m1", "",
     R"({"metadata": {"z": 1}, "event": "RETRIEVE"})", std::nullopt},
    {"EmptyNestedMetadataLeavesNothing", R"({"id": "m1", "metadata": {}})", "m1", "",
     R"({"event": "RETRIEVE"})", std::nullopt},
    {"NonTextIdIsWrittenAsText", R"({"id": 7.5, "memory": "x"})", "7.5", "x",
     R"({"event": "RETRIEVE"})", std::nullopt},
    {"ScoreThatIsNotANumberIsNull", R"({"id": "m1", "score": "0.9"})", "m1", "",
     R"({"event": "RETRIEVE"})", std::nullopt},
    {"NonTextMemoryIsKeptAsText", R"({"id": "m1", "memory": 42})", "m1", "42",
     R"({"event": "RETRIEVE"})", std::nullopt},
};

class RowConversion : public Mem0ResponseProcessorTest,
                      public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(RowConversion, BuildsTheRow) {
  const ConversionCase& c = GetParam();
  const Json row = Json::parse(c.row);
  // A list accepts any mapping as a row, even one without id or memory, so each conversion case
  // yields a row. As a bare mapping, a row such as {"id": "m1"} would be reported as an unexpected
  // shape.
  const Json payload = Json::array({row});

  const std::vector<Chunk> rows = processor.process_retrieve_response(payload);

  // Fatal on purpose of the indexing below: without exactly one row, rows[0] might not exist.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, c.id);
  EXPECT_EQ(rows[0].content, c.content);
  // Comparing the dumped text makes key order count. The expected text is parsed and dumped as
  // well, so its spacing has no effect.
  EXPECT_EQ(rows[0].metadata.dump(), Json::parse(c.metadata).dump());
  EXPECT_EQ(rows[0].score, c.score);
  EXPECT_EQ(payload, Json::array({row})) << "the payload must not be modified";
}

// The lambda's info is gtest's parameter description and hides the info() helper inside the
// lambda. The other instantiations do the same.
INSTANTIATE_TEST_SUITE_P(Mem0ResponseProcessor, RowConversion, ::testing::ValuesIn(CONVERSION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------------------------------- add path

struct AddCase {
  const char* name;
  const char* input;
  std::vector<std::string> rows;  // as describe() writes them
  const char* info;               // the info line, or null when none is written
};

// An acknowledgement needs the exact status PENDING and an event_id that is text, though it may be
// empty; it then wins over any results beside it. It counts as one chunk and one item. In the last
// case two result rows and one acknowledgement give 3 chunks and 3 items from 2 responses. Without
// a message of its own, the acknowledgement gets the default queued text.
const AddCase ADD_CASES[] = {
    {"EmptyResultsList", R"({"results": []})", {},
     "Processed 0 chunks from 1 response(s); total items seen=0"},
    {"AcknowledgementWinsOverResults",
     R"({"status": "PENDING", "event_id": "e1", "results": [{"id": "m1", "memory": "x"}]})",
     {"ADD id=e1 Memory processing has been queued for background execution"},
     "Processed 1 chunks from 1 response(s); total items seen=1"},
    {"AcknowledgementWithEmptyEventId", R"({"status": "PENDING", "event_id": ""})",
     {"ADD id= Memory processing has been queued for background execution"},
     "Processed 1 chunks from 1 response(s); total items seen=1"},
    {"LowerCasePendingIsNoAcknowledgement", R"({"status": "pending", "event_id": "e1", "results": []})",
     {}, "Processed 0 chunks from 1 response(s); total items seen=0"},
    {"MissingStatusIsNoAcknowledgement", R"({"event_id": "e1", "results": [{"id": "m1"}]})",
     {"RETRIEVE id=m1 "}, "Processed 1 chunks from 1 response(s); total items seen=1"},
    {"PayloadsAreProcessedInOrder",
     R"([{"results": [{"id": "a", "memory": "x"}, {"id": "b", "memory": "y"}]},
         {"status": "PENDING", "event_id": "e2", "message": "queued"}])",
     {"RETRIEVE id=a x", "RETRIEVE id=b y", "ADD id=e2 queued"},
     "Processed 3 chunks from 2 response(s); total items seen=3"},
};

class AddResponse : public Mem0ResponseProcessorTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddResponse, GivesTheRowsAndCounts) {
  const AddCase& c = GetParam();
  const std::vector<Chunk> rows = processor.process_add_response(Json::parse(c.input));

  EXPECT_EQ(describe(rows), c.rows);
  std::vector<std::string> expected_info;
  // A null info leaves the expected list empty, which then demands that no info line is written at
  // all.
  if (c.info) expected_info.emplace_back(c.info);
  // Looks at info lines only. The debug lines of an add are checked in full by
  // AddLogsEveryPayloadAndItem.
  EXPECT_EQ(logs.texts(LogLevel::info), expected_info);
}

INSTANTIATE_TEST_SUITE_P(Mem0ResponseProcessor, AddResponse, ::testing::ValuesIn(ADD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// An answer that is not an add answer is an error of the add, never a row.
struct MalformedCase {
  // Shared by the malformed add answers here and the malformed delete acknowledgements further
  // down.
  const char* name;
  const char* input;
  // Compared with what the exception reports as its class, so a KeyError is told from a TypeError
  // although the tests catch their common base.
  const char* class_name;
  const char* message;
};

// A value of the wrong kind is a TypeError, a missing 'results' a KeyError, and kinds are named as
// Python names them: list, NoneType, dict. One bad payload or item refuses the whole answer, so
// the good row m1 ahead of the stray 3 is not returned either. An empty outer list is refused too,
// unlike {"results": []}, which is a valid answer with no rows.
const MalformedCase MALFORMED_ADD_CASES[] = {
    {"EmptyMappingLacksResults", "{}", "KeyError", "Mem0 add answer has no 'results'"},
    {"EmptyList", "[]", "TypeError", "Mem0 add answer must be a mapping, not list"},
    {"ListOfNumbers", "[1, 2]", "TypeError", "Mem0 add answer must be a mapping, not int"},
    {"String", R"("oops")", "TypeError", "Mem0 add answer must be a mapping, not str"},
    {"False", "false", "TypeError", "Mem0 add answer must be a mapping, not bool"},
    {"OneNonMappingSpoilsTheWholeList", R"([{"results": [{"id": "m1", "memory": "x"}]}, 3])", "TypeError",
     "Mem0 add answer must be a mapping, not int"},
    {"NullResults", R"({"results": null})", "TypeError", "Mem0 add answer['results'] must be a list, not NoneType"},
    {"MappingResults", R"({"results": {"a": 1}})", "TypeError", "Mem0 add answer['results'] must be a list, not dict"},
    {"NumericEventIdIsNoAcknowledgement", R"({"status": "PENDING", "event_id": 5})", "KeyError",
     "Mem0 add answer has no 'results'"},
    {"NonMappingItems", R"({"results": [1, "x"]})", "TypeError", "Mem0 add result must be a mapping, not int"},
    {"OneNonMappingItem", R"({"results": [{"id": "a", "memory": "x"}, 2]})", "TypeError",
     "Mem0 add result must be a mapping, not int"},
    {"BadPayloadBesideAGoodOne", R"([{"nothing": 1}, {"results": [{"id": "a", "memory": "x"}]}])", "KeyError",
     "Mem0 add answer has no 'results'"},
};

class MalformedAddResponse : public Mem0ResponseProcessorTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedAddResponse, RaisesAndGivesNoRow) {
  const MalformedCase& c = GetParam();
  try {
    processor.process_add_response(Json::parse(c.input));
    // ADD_FAILURE records the failure without leaving the test, so the log check after the handler
    // still runs.
    ADD_FAILURE() << "no error raised";
  } catch (const host::Exception& e) {
    EXPECT_EQ(e.class_name(), c.class_name);
    EXPECT_EQ(e.message(), c.message);
  }
  // The summary line belongs to a finished add. It must be absent even when a good payload came
  // before the bad one.
  EXPECT_TRUE(logs.texts(LogLevel::info).empty());
}

INSTANTIATE_TEST_SUITE_P(Mem0ResponseProcessor, MalformedAddResponse, ::testing::ValuesIn(MALFORMED_ADD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A null answer is the one add failure here that is checked for a log line: the same text is
// logged as an error and carried by the exception.
TEST_F(Mem0ResponseProcessorTest, AbsentAddResponseIsLoggedAndRaised) {
  try {
    processor.process_add_response(Json());
    FAIL() << "expected RuntimeError";
  } catch (const host::RuntimeError& e) {
    EXPECT_EQ(e.message(), "No response received from Mem0 add operation");
  }
  EXPECT_EQ(logs.lines(),
            (std::vector<LogRecord>{{LOGGER, LogLevel::error, "No response received from Mem0 add operation"}}));
}

// Payloads and items are numbered from 1. Item b has no memory but still becomes a chunk, and the
// acknowledgement gets a payload line in place of an item line. The total of 3 is two items plus
// that acknowledgement.
TEST_F(Mem0ResponseProcessorTest, AddLogsEveryPayloadAndItem) {
  const Json input = Json::parse(R"([
      {"results": [{"id": "a", "memory": "x"}, {"id": "b"}]},
      {"status": "PENDING", "event_id": "e2"}])");

  processor.process_add_response(input);

  EXPECT_EQ(logs.lines(),
            (std::vector<LogRecord>{
                debug("[process_add_response] item 1 -> chunk id=a"),
                debug("[process_add_response] item 2 -> chunk id=b"),
                debug("[process_add_response] payload #2 recognized as async add acknowledgement"),
                info("Processed 3 chunks from 2 response(s); total items seen=3"),
            }));
}

// The message becomes the content and is not repeated in the metadata, which holds just the event,
// status and event_id. Other keys, such as extra, are dropped, unlike the keys of an ordinary row,
// which are kept as metadata.
TEST_F(Mem0ResponseProcessorTest, AddAcknowledgementRow) {
  const std::vector<Chunk> rows = processor.process_add_response(
      Json::parse(R"({"status": "PENDING", "event_id": "e1", "message": "queued", "extra": 1})"));
  const Chunk expected{.id = "e1",
                       .content = "queued",
                       .metadata = Json::parse(R"({"event": "ADD", "status": "PENDING", "event_id": "e1"})"),
                       .score = std::nullopt};
  ASSERT_EQ(rows, std::vector<Chunk>{expected});
}

// --------------------------------------------------------------------------- retrieve path


struct RetrieveCase {
  const char* name;
  const char* input;
  std::vector<std::string> rows;  // as describe() writes them
  // The complete log in order, so an extra line fails the case as surely as a missing one.
  std::vector<LogRecord> lines;
};

// NOTHING and EMPTY must stay above RETRIEVE_CASES. Namespace-scope objects in one source file are
// initialized in order of definition, and the table copies both strings.
const std::string NOTHING = "No processable items extracted from retrieve response";
const std::string EMPTY = "Empty or None retrieve response";

// An empty value of any kind, false and 0 included, counts as an empty answer. In a mapping,
// results, data and memories are tried in that order and the first one that is a list decides,
// even if it is empty or holds no mapping; null, text or a mapping in that place is passed over.
// Without such a list, the mapping may itself be one row if it has both id and memory. Dropped
// items take no number: in [a, 3, b], b is logged as item 2.
const RetrieveCase RETRIEVE_CASES[] = {
    {"Null", "null", {}, {debug(EMPTY)}},
    {"EmptyString", R"("")", {}, {debug(EMPTY)}},
    {"EmptyList", "[]", {}, {debug(EMPTY)}},
    {"EmptyMapping", "{}", {}, {debug(EMPTY)}},
    {"False", "false", {}, {debug(EMPTY)}},
    {"Zero", "0", {}, {debug(EMPTY)}},
    {"ListDropsNonMappings", R"([{"id": "a", "memory": "x"}, 3, {"id": "b", "memory": "y"}])",
     {"RETRIEVE id=a x", "RETRIEVE id=b y"},
     {debug("Processed retrieve item 1 -> chunk id=a"), debug("Processed retrieve item 2 -> chunk id=b"),
      info("Successfully processed 2 memory chunks")}},
    {"ResultsComeFirst",
     R"({"memories": [{"id": "c"}], "data": [{"id": "b"}], "results": [{"id": "a", "memory": "x"}]})",
     {"RETRIEVE id=a x"},
     {debug("Processed retrieve item 1 -> chunk id=a"), info("Successfully processed 1 memory chunks")}},
    {"EmptyResultsListStopsTheSearch", R"({"results": [], "memories": [{"id": "c", "memory": "z"}]})",
     {}, {debug(NOTHING)}},
    {"ResultsWithoutMappingsStopsTheSearch", R"({"results": [1, "a"], "data": [{"id": "b"}]})", {},
     {debug(NOTHING)}},
    {"NullResultsFallsBackToData", R"({"results": null, "data": [{"id": "b", "memory": "y"}]})",
     {"RETRIEVE id=b y"},
     {debug("Processed retrieve item 1 -> chunk id=b"), info("Successfully processed 1 memory chunks")}},
    {"MappingResultsFallsBackToData",
     R"({"results": {"id": "r", "memory": "no"}, "data": [{"id": "b", "memory": "y"}]})",
     {"RETRIEVE id=b y"},
     {debug("Processed retrieve item 1 -> chunk id=b"), info("Successfully processed 1 memory chunks")}},
    {"MemoriesComeLast", R"({"results": "x", "data": {"k": 1}, "memories": [{"id": "c", "memory": "z"}]})",
     {"RETRIEVE id=c z"},
     {debug("Processed retrieve item 1 -> chunk id=c"), info("Successfully processed 1 memory chunks")}},
    {"SingleRow", R"({"id": "m1", "memory": "x", "event": "UPDATE"})", {"UPDATE id=m1 x"},
     {debug("Processed retrieve item 1 -> chunk id=m1"), info("Successfully processed 1 memory chunks")}},
    {"ContainerBeatsSingleRowShape", R"({"id": "z", "memory": "no", "results": [{"id": "a", "memory": "x"}]})",
     {"RETRIEVE id=a x"},
     {debug("Processed retrieve item 1 -> chunk id=a"), info("Successfully processed 1 memory chunks")}},
    {"OnlyId", R"({"id": "m1"})", {},
     {debug("Unexpected retrieve dict shape. Available keys: ['id']"), debug(NOTHING)}},
    {"OnlyMemory", R"({"memory": "x", "score": 1})", {},
     {debug("Unexpected retrieve dict shape. Available keys: ['memory', 'score']"), debug(NOTHING)}},
    {"Number", "5", {}, {debug(NOTHING)}},
    {"True", "true", {}, {debug(NOTHING)}},
};

class RetrieveResponse : public Mem0ResponseProcessorTest,
                         public ::testing::WithParamInterface<RetrieveCase> {};

// Text that is not empty is refused, so an error message sent as the answer can't pass for an
// empty result. Empty text gives no rows, as the EmptyString case shows.
TEST_F(Mem0ResponseProcessorTest, ARetrieveAnswerThatIsTextIsAnErrorNotARow) {
  try {
    processor.process_retrieve_response("service down");
    ADD_FAILURE() << "no error raised";
  } catch (const host::TypeError& e) {
    EXPECT_EQ(e.message(), "Mem0 retrieve answer must be a mapping, not str");
  }
}

TEST_P(RetrieveResponse, GivesTheRowsAndLines) {
  const RetrieveCase& c = GetParam();
  EXPECT_EQ(describe(processor.process_retrieve_response(Json::parse(c.input))), c.rows);
  EXPECT_EQ(logs.lines(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Mem0ResponseProcessor, RetrieveResponse, ::testing::ValuesIn(RETRIEVE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Appending an answer's rows gives, after the rows already there, exactly the rows and lines of
// process_retrieve_response(), for every answer shape above and every row shape converted.
TEST_F(Mem0ResponseProcessorTest, AppendingRowsMatchesProcessingTheAnswer) {
  std::vector<std::string> inputs;
  for (const RetrieveCase& c : RETRIEVE_CASES) inputs.emplace_back(c.input);
  // These rows go in bare, not inside a list, so they exercise the single-mapping path. Some of
  // them yield no row there; what counts is that both methods agree.
  for (const ConversionCase& c : CONVERSION_CASES) inputs.emplace_back(c.row);
  // Has the shape of a single row and a usable data list at once, with a null results in front, so
  // both methods must choose the same source.
  inputs.emplace_back(R"({"id": "m1", "memory": "x", "results": null, "data": [{"id": "d", "memory": "y"}]})");
  inputs.emplace_back(R"({"id": "m1", "content": "c", "metadata": {"user_id": "u"}})");
  // A row already in the vector shows that appending neither replaces nor reorders what the caller
  // holds.
  const Chunk before{.id = "earlier", .content = "kept", .metadata = Json::object(), .score = 0.5};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    logs.clear();
    const std::vector<Chunk> expected = processor.process_retrieve_response(Json::parse(input));
    const std::vector<LogRecord> expected_lines = logs.lines();
    // Cleared between the two calls so that each captured log covers one call; otherwise the
    // second would also hold the first one's lines.
    logs.clear();
    std::vector<Chunk> rows{before};
    processor.append_retrieve_rows(Json::parse(input), rows);
    // Fatal because the loop below indexes rows[i + 1], which needs one more row than expected
    // has.
    ASSERT_EQ(rows.size(), expected.size() + 1);
    EXPECT_EQ(rows.front(), before);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(rows[i + 1], expected[i]);
      EXPECT_EQ(rows[i + 1].metadata.dump(), expected[i].metadata.dump()) << "key order";
    }
    EXPECT_EQ(logs.lines(), expected_lines);
  }
  // A refused answer must leave the caller's vector as it was, here still empty.
  std::vector<Chunk> rows;
  EXPECT_THROW(processor.append_retrieve_rows(Json("service down"), rows), host::TypeError);
  EXPECT_TRUE(rows.empty());
}

// One processor and one payload are shared by eight threads, and each result must equal the rows
// computed beforehand on a single thread.
TEST_F(Mem0ResponseProcessorTest, RetrieveIsSafeFromSeveralThreadsAtOnce) {
  Json payload = Json::object();
  payload["results"] = Json::array();
  for (int i = 0; i < 200; ++i)
    payload["results"].push_back({{"id", std::to_string(i)}, {"memory", "m"}, {"metadata", {{"k", i}}}});
  const std::vector<Chunk> expected = processor.process_retrieve_response(payload);
  ASSERT_EQ(expected.size(), 200u);

  // Sized before the threads start and not resized later, so the reference each thread captures
  // stays valid and each writes to its own element.
  std::vector<std::vector<Chunk>> results(8);
  {
    // std::jthread joins in its destructor. The enclosing block therefore ends only after all
    // threads are done, and the comparison below reads finished results.
    std::vector<std::jthread> threads;
    for (auto& out : results)
      threads.emplace_back([&] { out = processor.process_retrieve_response(payload); });
  }
  for (const auto& rows : results) EXPECT_EQ(rows, expected);
}

// ----------------------------------------------------------------- delete acknowledgements

struct DeleteAckCase {
  const char* name;
  const char* input;
  std::vector<std::string> rows;  // as describe() writes them
};

// A null answer gives no row and no error. A missing message takes the default text, but a null
// one counts as given and is described as None.
const DeleteAckCase DELETE_ACK_CASES[] = {
    {"Null", "null", {}},
    {"DefaultMessage", R"({"event_id": "e1"})", {"DELETE id=e1 Delete in progress. This may take some time."}},
    {"OwnMessage", R"({"event_id": "e1", "message": "ok"})", {"DELETE id=e1 ok"}},
    {"NullMessageIsPrinted", R"({"event_id": "e1", "message": null})", {"DELETE id=e1 None"}},
};

// An answer that acknowledges no event reports nothing as deleted: it is an error of the call.
const MalformedCase MALFORMED_DELETE_ACK_CASES[] = {
    {"List", R"(["e1"])", "TypeError", "Mem0 delete answer must be a mapping, not list"},
    {"String", R"("done")", "TypeError", "Mem0 delete answer must be a mapping, not str"},
    {"NumericEventId", R"({"event_id": 5})", "TypeError", "Mem0 delete answer['event_id'] must be text, not int"},
    {"MissingEventId", R"({"message": "ok"})", "KeyError", "Mem0 delete answer has no 'event_id'"},
    {"EmptyMapping", "{}", "KeyError", "Mem0 delete answer has no 'event_id'"},
};

class MalformedDeleteAck : public Mem0ResponseProcessorTest, public ::testing::WithParamInterface<MalformedCase> {};

// The acknowledgement's event_id is required and must be text, so 5 is a TypeError and a missing
// one a KeyError. This is stricter than on the add path, where a numeric event_id merely means the
// answer is no acknowledgement.
TEST_P(MalformedDeleteAck, RaisesAndGivesNoRow) {
  const MalformedCase& c = GetParam();
  try {
    processor.process_delete_ack_response(Json::parse(c.input));
    ADD_FAILURE() << "no error raised";
  } catch (const host::Exception& e) {
    EXPECT_EQ(e.class_name(), c.class_name);
    EXPECT_EQ(e.message(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Mem0ResponseProcessor, MalformedDeleteAck, ::testing::ValuesIn(MALFORMED_DELETE_ACK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

class DeleteAck : public Mem0ResponseProcessorTest, public ::testing::WithParamInterface<DeleteAckCase> {};

// Unlike the add and retrieve paths, a delete acknowledgement writes no log line, not even for a
// null answer.
TEST_P(DeleteAck, GivesAtMostOneRowAndLogsNothing) {
  const DeleteAckCase& c = GetParam();
  EXPECT_EQ(describe(processor.process_delete_ack_response(Json::parse(c.input))), c.rows);
  EXPECT_TRUE(logs.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Mem0ResponseProcessor, DeleteAck, ::testing::ValuesIn(DELETE_ACK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Like the add acknowledgement, but without a status: the message becomes the content, event and
// event_id form the metadata, and the unknown key x is dropped.
TEST_F(Mem0ResponseProcessorTest, DeleteAcknowledgementRow) {
  const std::vector<Chunk> rows =
      processor.process_delete_ack_response(Json::parse(R"({"message": "ok", "event_id": "e1", "x": 1})"));
  const Chunk expected{.id = "e1",
                       .content = "ok",
                       .metadata = Json::parse(R"({"event": "DELETE", "event_id": "e1"})"),
                       .score = std::nullopt};
  ASSERT_EQ(rows, std::vector<Chunk>{expected});
}

// ------------------------------------------------------------------- update-result check

TEST_F(Mem0ResponseProcessorTest, UpdateResultIsConvertedWithItsEvent) {
  const Chunk row = processor.process_single_memory_response(
      Json::parse(R"({"id": "m1", "memory": "x", "user_id": "u1", "metadata": {"a": 1}, "event": "UPDATE"})"));
  EXPECT_EQ(row.id, "m1");
  EXPECT_EQ(row.content, "x");
  // The same merge as in the conversion table: the row's own user_id and event come first, the
  // nested key a after them. The literal has no spaces because dump() writes compact text.
  EXPECT_EQ(row.metadata.dump(), R"({"user_id":"u1","event":"UPDATE","a":1})");
  EXPECT_EQ(row.score, std::nullopt);
  EXPECT_TRUE(logs.lines().empty());
}

// The presence of the keys decides, not their values: id and the second key are both null here and
// the answer still passes.
TEST_F(Mem0ResponseProcessorTest, AnyIndicativeKeyBesideIdMakesAMemoryRow) {
  for (const char* key : {"text", "agent_id", "created_at", "memory", "user_id", "categories", "content"}) {
    Json response = {{"id", nullptr}, {key, nullptr}};
    EXPECT_NO_THROW(processor.process_single_memory_response(response)) << key;
  }
  const Chunk row = processor.process_single_memory_response(Json::parse(R"({"id": "m1", "text": "x"})"));
  EXPECT_EQ(row.id, "m1");
  // Text makes the answer recognizable as a memory but doesn't supply its content. Content comes
  // from memory, which is missing, so it is empty and text stays in the metadata.
  EXPECT_EQ(row.content, "");
  EXPECT_EQ(row.metadata.dump(), R"({"text":"x","event":"RETRIEVE"})");
}

// Covers id alone, memory fields without id, id with a score, which is not an indicative key, a
// valid row wrapped in a list, plain text and null. Each must log one error line and raise a
// ValueError whose text differs from the logged one.
TEST_F(Mem0ResponseProcessorTest, NonMemoryUpdateResultIsLoggedAndRejected) {
  for (const char* input : {R"({"id": "m1"})", R"({"memory": "x", "user_id": "u"})", R"({"id": "m1", "score": 1})",
                            R"([{"id": "m1", "memory": "x"}])", R"("m1")", "null"}) {
    // All inputs share one capture, so the lines of the previous input must go before the exact
    // comparison below.
    logs.clear();
    try {
      processor.process_single_memory_response(Json::parse(input));
      ADD_FAILURE() << "expected ValueError for " << input;
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "Response does not contain required memory fields") << input;
    }
    EXPECT_EQ(logs.lines(), (std::vector<LogRecord>{{LOGGER, LogLevel::error,
                                                     "Response does not appear to be a valid memory object"}}))
        << input;
  }
}

}  // namespace
}  // namespace mem0_response_processor_test
}  // namespace vesk_memory::clients
