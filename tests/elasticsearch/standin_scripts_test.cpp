// The two update scripts the stand-in carries out, and the refusal of any other.
#include <gtest/gtest.h>

#include <string>

#include "standin_fixture.hpp"
#include "support/elasticsearch_scripts.hpp"

namespace elasticsearch::testing {
namespace {

using test_support::es::METADATA_UPDATE_SCRIPT;
using test_support::es::RETRIEVED_AT_SCRIPT;

// Stored times that do not parse must be storable, so this index maps "retrieved_at" as a
// keyword (as older indexes did) rather than a date.
class Scripts : public StandInTest {
 protected:
  // Runs before each test body, so the keyword mapping is in place before a document could have
  // its time text detected as a date.
  Scripts() {
    server.create_index("stamps", {{"mappings", {{"properties", {{"metadata", {{"properties", {{"retrieved_at", {{"type", "keyword"}}}}}}}}}}}});
  }
};

Json script(std::string_view source, Json params) {
  return {{"script", {{"lang", "painless"}, {"source", std::string(source)}, {"params", std::move(params)}}}};
}

struct StampCase {
  const char* name;
  Json stored_metadata;  // null: a document whose metadata is null
  Json value;
  Json expected_metadata;
};

// The rule behind the rows: the stored time survives only if it parses and is later than the given
// one. 02:00+02:00 is the same instant as 00:00Z, and on a tie the given text is written.
// "2024-05-09T00:00:00" looks later than May 1, but without a zone it does not count as a time and
// is replaced.
const StampCase STAMP_CASES[] = {
    {"NoStoredTime", {{"role", "user"}}, "2024-05-01T10:00:00Z", {{"role", "user"}, {"retrieved_at", "2024-05-01T10:00:00Z"}}},
    {"StoredTimeNull", {{"retrieved_at", nullptr}}, "2024-05-01T10:00:00Z", {{"retrieved_at", "2024-05-01T10:00:00Z"}}},
    {"LaterStoredTimeStays", {{"retrieved_at", "2024-05-02T00:00:00Z"}}, "2024-05-01T00:00:00Z",
     {{"retrieved_at", "2024-05-02T00:00:00Z"}}},
    {"EarlierStoredTimeIsReplaced", {{"retrieved_at", "2024-05-01T00:00:00Z"}}, "2024-05-02T00:00:00Z",
     {{"retrieved_at", "2024-05-02T00:00:00Z"}}},
    {"EqualInstantWritesTheGivenText", {{"retrieved_at", "2024-05-01T02:00:00+02:00"}}, "2024-05-01T00:00:00Z",
     {{"retrieved_at", "2024-05-01T00:00:00Z"}}},
    {"UnparseableStoredTimeIsReplaced", {{"retrieved_at", "yesterday"}}, "2024-05-01T00:00:00Z",
     {{"retrieved_at", "2024-05-01T00:00:00Z"}}},
    {"StoredTimeWithoutZoneIsReplaced", {{"retrieved_at", "2024-05-09T00:00:00"}}, "2024-05-01T00:00:00Z",
     {{"retrieved_at", "2024-05-01T00:00:00Z"}}},
    {"NullMetadataIsCreated", nullptr, "2024-05-01T00:00:00Z", {{"retrieved_at", "2024-05-01T00:00:00Z"}}},
};

// Takes WithParamInterface and not TestWithParam, because Scripts already brings in the test base
// class and a second copy of it would be ambiguous.
class RetrievedAtScript : public Scripts, public ::testing::WithParamInterface<StampCase> {};

TEST_P(RetrievedAtScript, KeepsTheLaterTimeAndTouchesNothingElse) {
  const StampCase& c = GetParam();
  // The vector is there to show that the script leaves fields outside metadata alone.
  server.put_document("stamps", "m", {{"vector", {1.0, 0.0}}, {"metadata", c.stored_metadata}});
  const Json params = {{"key", "retrieved_at"}, {"value", c.value}};
  // One bulk item, as the store stamps many documents at once.
  const ApiResponse response = es.bulk({.operations = {{{"update", {{"_index", "stamps"}, {"_id", "m"}, {"retry_on_conflict", 3}}}},
                                                       script(RETRIEVED_AT_SCRIPT, params)},
                                        .refresh = false});
  // A bulk response carries a status for each item, so a failed script would show up here and not
  // as an exception.
  EXPECT_EQ(response.body["items"][0]["update"]["status"], 200);
  EXPECT_EQ(server.stored("stamps", "m")->source, (Json{{"vector", {1.0, 0.0}}, {"metadata", c.expected_metadata}}));
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(StandIn, RetrievedAtScript, ::testing::ValuesIn(STAMP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct UpdateCase {
  const char* name;
  Json params;  // beside "key": "retrieved_at"
  Json expected;
};

// Must stay above UPDATE_CASES, which copies from it while being initialised; objects at namespace
// scope in one file are initialised in order of definition.
const Json STORED = {{"vector", {1.0, 0.0}},
                     {"metadata", {{"user_id", "u1"}, {"data", "old"}, {"retrieved_at", "2024-05-02T00:00:00Z"}}}};

// The has_ flags decide what is replaced, and the value beside a false flag is ignored. A payload
// replaces metadata as a whole, so user_id disappears, but the retrieval time is merged: the
// stored May 2 beats a payload's May 1, loses to May 3, and on an equal instant gives way to the
// payload's text. A payload time without a zone loses even when its date is later.
const UpdateCase UPDATE_CASES[] = {
    {"VectorOnly", {{"has_vector", true}, {"vector", {0.0, 1.0}}, {"has_payload", false}, {"payload", Json::object()}},
     {{"vector", {0.0, 1.0}}, {"metadata", STORED["metadata"]}}},
    {"NeitherChangesNothing", {{"has_vector", false}, {"vector", nullptr}, {"has_payload", false}, {"payload", Json::object()}},
     STORED},
    {"PayloadReplacesMetadataKeepingTheStoredTime",
     {{"has_vector", false}, {"vector", nullptr}, {"has_payload", true}, {"payload", {{"data", "new"}}}},
     {{"vector", {1.0, 0.0}}, {"metadata", {{"data", "new"}, {"retrieved_at", "2024-05-02T00:00:00Z"}}}}},
    {"EmptyPayloadKeepsOnlyTheStoredTime",
     {{"has_vector", false}, {"vector", nullptr}, {"has_payload", true}, {"payload", Json::object()}},
     {{"vector", {1.0, 0.0}}, {"metadata", {{"retrieved_at", "2024-05-02T00:00:00Z"}}}}},
    {"LaterPayloadTimeWins",
     {{"has_vector", false}, {"vector", nullptr}, {"has_payload", true}, {"payload", {{"retrieved_at", "2024-05-03T00:00:00Z"}}}},
     {{"vector", {1.0, 0.0}}, {"metadata", {{"retrieved_at", "2024-05-03T00:00:00Z"}}}}},
    {"EarlierPayloadTimeLoses",
     {{"has_vector", false}, {"vector", nullptr}, {"has_payload", true}, {"payload", {{"retrieved_at", "2024-05-01T00:00:00Z"}}}},
     {{"vector", {1.0, 0.0}}, {"metadata", {{"retrieved_at", "2024-05-02T00:00:00Z"}}}}},
    {"EqualInstantKeepsThePayloadText",
     {{"has_vector", false}, {"vector", nullptr}, {"has_payload", true}, {"payload", {{"retrieved_at", "2024-05-02T00:00:00+00:00"}}}},
     {{"vector", {1.0, 0.0}}, {"metadata", {{"retrieved_at", "2024-05-02T00:00:00+00:00"}}}}},
    {"UnparseablePayloadTimeLoses",
     {{"has_vector", true}, {"vector", {0.0, 1.0}}, {"has_payload", true}, {"payload", {{"retrieved_at", "2024-05-09T00:00:00"}}}},
     {{"vector", {0.0, 1.0}}, {"metadata", {{"retrieved_at", "2024-05-02T00:00:00Z"}}}}},
};

class MetadataUpdateScript : public Scripts, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(MetadataUpdateScript, ReplacesWhatItIsGivenAndNeverMovesTheRetrievalTimeBack) {
  const UpdateCase& c = GetParam();
  server.put_document("stamps", "m", STORED);
  // Copied because the table is const. The key is added here since it is the same for every row.
  Json params = c.params;
  params["key"] = "retrieved_at";
  const ApiResponse response = es.update({.index = "stamps", .id = "m", .body = script(METADATA_UPDATE_SCRIPT, params),
                                          .refresh = "wait_for", .retry_on_conflict = 3});
  // Holds for NeitherChangesNothing too: running a script counts as an update even if the source
  // ends up the same, unlike the partial document in the last test, which is a no-op.
  EXPECT_EQ(response.body["result"], "updated");
  EXPECT_EQ(server.stored("stamps", "m")->source, c.expected);
}

INSTANTIATE_TEST_SUITE_P(StandIn, MetadataUpdateScript, ::testing::ValuesIn(UPDATE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The two scripts differ here: RETRIEVED_AT_SCRIPT overwrites a stored time that does not parse,
// while METADATA_UPDATE_SCRIPT keeps it.
TEST_F(Scripts, AStoredTimeThatDoesNotParseStaysWhateverThePayloadCarries) {
  server.put_document("stamps", "m", {{"metadata", {{"retrieved_at", "soon"}}}});
  const Json params = {{"has_vector", false}, {"vector", nullptr}, {"has_payload", true},
                       {"payload", {{"retrieved_at", "2024-05-01T00:00:00Z"}}}, {"key", "retrieved_at"}};
  es.update({.index = "stamps", .id = "m", .body = script(METADATA_UPDATE_SCRIPT, params)});
  // The script falls back to the stored value whenever either time fails to parse.
  EXPECT_EQ(server.stored("stamps", "m")->source["metadata"]["retrieved_at"], "soon");
}

TEST_F(Scripts, UnknownScriptsAndMissingDocumentsAreRefused) {
  server.put_document("stamps", "m", STORED);
  try {
    // Any source other than the two known texts is refused, even one that would be valid Painless.
    es.update({.index = "stamps", .id = "m", .body = script("ctx._source.metadata.clear()", Json::object())});
    ADD_FAILURE() << "no error raised";
  } catch (const BadRequestError& e) {
    EXPECT_EQ(e.body()["error"]["type"], "script_exception");
  }
  EXPECT_EQ(server.stored("stamps", "m")->source, STORED);
  // Sequence numbers start at 0, so 0 means that the first put is still the only write and the
  // refused script left no trace.
  EXPECT_EQ(server.stored("stamps", "m")->seq_no, 0);
  try {
    // The value "x" is no time either, but the missing document is what gets reported.
    es.update({.index = "stamps", .id = "nope", .body = script(RETRIEVED_AT_SCRIPT, {{"key", "retrieved_at"}, {"value", "x"}})});
    ADD_FAILURE() << "no error raised";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.body()["error"]["type"], "document_missing_exception");
    EXPECT_EQ(e.body()["error"]["reason"], "[nope]: document missing");
  }
  // A partial document that changes nothing is a no-op.
  const ApiResponse noop = es.update({.index = "stamps", .id = "m", .body = {{"doc", {{"metadata", {{"data", "old"}}}}}}});
  // "data" is already "old" in STORED, and a partial document is merged, so the absent user_id and
  // retrieved_at do not count as changes.
  EXPECT_EQ(noop.body["result"], "noop");
  // A no-op uses up no sequence number.
  EXPECT_EQ(server.stored("stamps", "m")->seq_no, 0);
}

}  // namespace
}  // namespace elasticsearch::testing
