// The Elasticsearch maintenance store's read of memory rows by id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elasticsearch/errors.hpp"
#include "es_store_fixture.hpp"
#include "host/errors.hpp"

namespace vesk_memory::memory_maintenance::testing {
namespace {

using test_support::ElasticsearchServer;
using test_support::HttpReply;
using Ids = std::vector<std::string>;

// Checks how the scanner reads memory rows by id through a single Elasticsearch multi-get. The
// helper makes a new scanner for each read, and the tests compare the returned rows, the recorded
// request or the error raised. Some answers come from rows put on the test server, others are
// injected to give shapes a caller must not mistake for missing rows. A row is left out of the
// result only when the answer plainly says it was not found.
class EsRowReaderTest : public EsStoreTest {
 protected:
  std::vector<vesk_core::Chunk> read(Ids ids) {
    auto scanner = make_scanner();
    return run_task(scanner->get_memories(std::move(ids)));
  }
};

// Repeated and empty ids are dropped before the request and the first place of each id is kept:
// m2, gone, m1, m2 and "" are asked as m2, gone, m1. The id not found is then left out, which
// gives m2, m1.
TEST_F(EsRowReaderTest, AnswersTheRowsStillStoredInTheOrderAsked) {
  const Json first = user_row("u1", "a1", "2024-05-01T10:00:00Z");
  const Json second = user_row("u2", "a1", "2024-05-02T10:00:00Z", {{"is_important", true}});
  put_row("m1", first);
  put_row("m2", second);
  // Forgets the requests made while storing the rows, so that the count below covers the read
  // alone.
  server.clear_requests();

  const std::vector<vesk_core::Chunk> rows = read({"m2", "gone", "m1", "m2", ""});

  EXPECT_EQ(rows, (std::vector<vesk_core::Chunk>{{.id = "m2", .content = "memory of u2", .metadata = second},
                                                 {.id = "m1", .content = "memory of u1", .metadata = first}}));
  // One multi-get of the distinct ids, reading only what a scanned row carries.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].api, "mget");
  EXPECT_EQ(requests[0].path, "/" + MEMORY_INDEX + "/_mget");
  EXPECT_EQ(requests[0].body, (Json{{"ids", {"m2", "gone", "m1"}}}));
  EXPECT_EQ(requests[0].query, "_source_includes=metadata");
}

// A row must look the same whether it comes from a page scan or from a read by id, so that a
// caller can compare the two and notice a change in between.
TEST_F(EsRowReaderTest, ReadsTheSameRowAScanReads) {
  put_row("m1", user_row("u1", "a1", "2024-05-01T10:00:00Z"));
  auto scanner = make_scanner();
  std::vector<vesk_core::Chunk> scanned = run_task(scanner->scan_page({.page = 1, .page_size = 10}));
  std::vector<vesk_core::Chunk> read_rows = run_task(scanner->get_memories({"m1"}));
  ASSERT_EQ(scanned.size(), 1u);
  ASSERT_EQ(read_rows.size(), 1u);
  EXPECT_EQ(read_rows[0].id, scanned[0].id);
  EXPECT_EQ(read_rows[0].content, scanned[0].content);
  EXPECT_EQ(read_rows[0].metadata, scanned[0].metadata);
}

// An empty list, or one of empty ids only, is answered without asking Elasticsearch.
TEST_F(EsRowReaderTest, AsksNothingForNoIds) {
  EXPECT_TRUE(read({}).empty());
  EXPECT_TRUE(read({"", ""}).empty());
  EXPECT_TRUE(server.requests().empty());
}

struct UnreadableCase {
  const char* name;
  Json answer;
  std::string message;
};

// Adds the parameter to the plain fixture, so the cases can use its read helper and server.
class EsRowReaderUnreadable : public EsRowReaderTest, public ::testing::WithParamInterface<UnreadableCase> {};

// An answer that does not say for every id whether it is stored raises: a caller must never
// take a row it could not read for a row that is gone.
TEST_P(EsRowReaderUnreadable, Raises) {
  server.inject_fault({.api = "mget", .reply = HttpReply::json(GetParam().answer)});
  try {
    read({"m1", "m2"});
    // Reached only if the read returned normally, which would otherwise let the case pass without
    // checking a message.
    ADD_FAILURE() << "no error";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), GetParam().message);
  }
}

// Well-formed entries that the cases below combine with a broken one, so each case is refused for
// a single fault.
const Json FOUND_M1{{"_index", "memories"}, {"_id", "m1"}, {"found", true}, {"_source", {{"metadata", Json::object()}}}};
const Json MISSING_M2{{"_index", "memories"}, {"_id", "m2"}, {"found", false}};
const std::string INVALID = "Elasticsearch memory read returned an invalid mget response";

// Each case answers a request for m1 and m2. An entry must have an id that was asked, appear once
// and say whether it was found. Leaving out m2 gives the incomplete message, and an entry with an
// error gives the failed one.
INSTANTIATE_TEST_SUITE_P(
    Cases, EsRowReaderUnreadable,
    ::testing::Values(
        UnreadableCase{"NoDocumentList", Json{{"docs", "none"}}, INVALID},
        UnreadableCase{"DocumentWithoutId", Json{{"docs", {FOUND_M1, {{"found", false}}}}}, INVALID},
        UnreadableCase{"DocumentWithoutFound", Json{{"docs", {FOUND_M1, {{"_id", "m2"}}}}}, INVALID},
        UnreadableCase{"IdNotAsked", Json{{"docs", {FOUND_M1, {{"_id", "m3"}, {"found", false}}}}}, INVALID},
        UnreadableCase{"IdTwice", Json{{"docs", {FOUND_M1, FOUND_M1}}}, INVALID},
        UnreadableCase{"IdLeftOut", Json{{"docs", {FOUND_M1}}}, "Elasticsearch memory read returned an incomplete mget response"},
        UnreadableCase{"FailedDocument",
                       Json{{"docs", {FOUND_M1, {{"_id", "m2"}, {"error", {{"type", "shard_failure"}}}}}}},
                       "Elasticsearch memory read returned a failed document"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the refused cases: the same two ids with a proper entry for each are
// accepted, and found set to false simply leaves m2 out.
TEST_F(EsRowReaderTest, AWellFormedAnswerOfOneFoundAndOneMissingRowIsRead) {
  server.inject_fault({.api = "mget", .reply = HttpReply::json(Json{{"docs", {FOUND_M1, MISSING_M2}}})});
  const std::vector<vesk_core::Chunk> rows = read({"m1", "m2"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "m1");
}

// A multi-get on an index that does not exist reports an error for each document, not found set to
// false. It must raise, or a wrong collection name would look as if all the rows had been deleted.
TEST_F(EsRowReaderTest, AMissingIndexIsNoProofThatRowsAreGone) {
  auto scanner = std::make_unique<ElasticsearchMemoryMaintenanceScanner>(ElasticsearchMemoryMaintenanceScanner::Options{
      .vector_store = Value::map({{"provider", "elasticsearch"},
                                  {"config", Value::map({{"collection_name", "no-such-index"}, {"host", server.base_url()}})}})});
  try {
    run_task(scanner->get_memories({"m1"}));
    ADD_FAILURE() << "no error";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), "Elasticsearch memory read returned a failed document");
  }
}

// A failed request keeps its own error type and status, so a caller can tell an unavailable
// cluster from an answer that could not be read.
TEST_F(EsRowReaderTest, ClientErrorsPropagate) {
  server.inject_fault({.api = "mget", .reply = ElasticsearchServer::error_reply(503, "unavailable", "busy")});
  try {
    read({"m1"});
    ADD_FAILURE() << "no error";
  } catch (const elasticsearch::ApiError& error) {
    EXPECT_EQ(error.status_code(), 503);
  }
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance::testing
