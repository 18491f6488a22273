// Mem0SDKClient::list_memories and the row shapes of the vector-store listing: page offsets,
// the slicing for stores without an offset, failures, shaping and metadata flattening.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cerrno>

#include "host/threads.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_memory_items.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/mem0_sdk_client_fixture.hpp"
#include "vesk_memory/mem0_sdk_recording_store.hpp"

namespace vesk_memory::clients::testing {
namespace {

using test_support::LogCapture;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;

// Maps a zero-based index to midnight UTC on a day of January 2025, so a higher index means a
// newer row. Indexes below 9 are padded: 8 gives 2025-01-09 and 9 gives 2025-01-10. Index 30 is
// the last that names a real day.
std::string created_at(int i) {
  return "2025-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "T00:00:00+00:00";
}

// Members are built in declaration order, so env has to stay above client, which is made from it,
// and is destroyed after it. gtest builds a new fixture for each test, so seeded rows do not carry
// over.
class SdkList : public ::testing::Test {
 protected:
  // Row i is dated by created_at(i), so a newest-first listing returns these rows with the highest
  // index first. Keep count at 31 or below, or the dates stop being valid.
  void seed_user_rows(int count) {
    for (int i = 0; i < count; ++i) {
      env.seed("m" + std::to_string(i), "memory " + std::to_string(i), SdkClientEnv::user_lane({{"created_at", created_at(i)}}));
    }
  }
  // An exception thrown by the listing comes out of this call, which the thread-start test relies
  // on.
  std::vector<Chunk> list(ListMemoriesArgs args) { return run_task(client->list_memories(std::move(args))); }

  SdkClientEnv env;
  std::unique_ptr<Mem0SDKClient> client = env.make_client();
  // Declared last, so the capture starts only after the client has been made, and the tests that
  // compare exact log lines see the operations alone.
  LogCapture logs{SDK_CLIENT_LOGGER};
};

// A thread the engine's start needs that the system refuses: every operation raises the library's
// error naming the thread and the system's reason, never an empty answer nor std::system_error;
// once threads can start again, the next operation starts the engine.
TEST_F(SdkList, AThreadThatCannotStartRaisesTheLibrarysErrorNamingIt) {
  seed_user_rows(1);
  // Each closure drops its result, because only the exception matters here.
  struct Case {
    const char* operation;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"list_memories", [&] { list({.user_id = "u1", .agent_id = "a1"}); }},
      {"search",
       [&] {
         SearchArgs args{.query = "memory", .user_id = "u1", .agent_id = "a1"};
         run_task(client->search(std::move(args)));
       }},
      {"delete_",
       [&] {
         DeleteArgs args{.memory_ids = std::vector<std::string>{"m0"}, .user_id = "u1", .agent_id = "a1"};
         run_task(client->delete_(std::move(args)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // Scoped to one loop pass: the refusal is lifted at the end of each case, so the listing after
    // the loop can start its threads. EAGAIN is the errno whose system text the message check
    // below expects.
    host::ScopedThreadStartFailure no_threads(EAGAIN);
    try {
      c.call();
      // Reached only when the call returns normally. The failure is non-fatal, so the remaining
      // operations are still tried.
      ADD_FAILURE() << "answered";
    } catch (const MemoryOperationError& error) {
      const std::string message = error.what();
      // The text is matched only up to the opening quote, so the thread's name is not fixed by
      // this test. The debug info check below requires just that a name is given.
      EXPECT_NE(message.find("could not start (thread '"), std::string::npos) << message;
      EXPECT_NE(message.find("Resource temporarily unavailable"), std::string::npos) << message;
      EXPECT_EQ(error.debug_info().at("constraint"), "thread_start");
      EXPECT_FALSE(error.debug_info().at("thread").get<std::string>().empty());
    }
  }
  // The same client is used again, so this shows that a failed start leaves nothing behind that
  // blocks a later one.
  EXPECT_EQ(list({.user_id = "u1", .agent_id = "a1"}).size(), 1u);
  // The delete case named m0, so finding it still stored shows that the refused delete did not
  // remove it.
  EXPECT_TRUE(env.stored("m0"));
}

TEST_F(SdkList, PageOffsets) {
  seed_user_rows(25);
  struct Case {
    int page, page_size;
    std::optional<int> from;  // absent: not sent (offset 0)
    std::size_t rows;
  };
  // With 25 rows, page 3 of 10 starts at (3 - 1) * 10 = 20 and holds the last 5, while page 4
  // starts at 30, past the end, and is empty. Pages 0 and -2 are answered as page 1. Page 3 of 20
  // starts at 40 and is empty too.
  const Case cases[] = {{1, 10, std::nullopt, 10}, {3, 10, 20, 5},  {0, 10, std::nullopt, 10},
                        {-2, 10, std::nullopt, 10}, {4, 10, 30, 0}, {3, 20, 40, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("page " + std::to_string(c.page) + " size " + std::to_string(c.page_size));
    env.es.clear_requests();
    EXPECT_EQ(list({.user_id = "u1", .agent_id = "a1", .page = c.page, .page_size = c.page_size}).size(), c.rows);
    const auto searches = env.es.requests("search");
    ASSERT_EQ(searches.size(), 1u);
    // The full page size is requested even when fewer rows are left, as on page 3 of 10.
    EXPECT_EQ(searches[0].body["size"], c.page_size);
    if (c.from) {
      EXPECT_EQ(searches[0].body["from"], *c.from);
    } else {
      EXPECT_FALSE(searches[0].body.contains("from"));
    }
  }
}

// Rows parsed on the loop, in one worker job, or in several batched jobs come out the same and
// in the same order (newest first).
TEST_F(SdkList, RowsAreTheSameWhereverTheyAreParsed) {
  constexpr int ROWS = 300;  // more rows than one worker job parses
  const auto two_digits = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  // Rows are one minute apart, so no two share a timestamp and the order is fully determined: row
  // 299 falls at 04:59, as 299 / 60 is 4 and 299 % 60 is 59.
  for (int i = 0; i < ROWS; ++i) {
    env.seed("m" + std::to_string(i), "memory " + std::to_string(i),
             SdkClientEnv::user_lane(
                 {{"created_at", "2025-02-01T" + two_digits(i / 60) + ":" + two_digits(i % 60) + ":00+00:00"}}));
  }
  const ListMemoriesArgs args{.user_id = "u1", .agent_id = "a1", .page_size = ROWS};
  // A threshold of 301 is above the 300 rows, which keeps the parsing on the loop. This result is
  // the reference for the other clients.
  const std::vector<Chunk> inline_rows =
      run_task(env.make_client(/*min_payloads_for_parallel_parse=*/ROWS + 1)->list_memories(args));
  ASSERT_EQ(inline_rows.size(), static_cast<std::size_t>(ROWS));
  EXPECT_EQ(inline_rows.front().id, "m299");
  EXPECT_EQ(inline_rows.back().id, "m0");
  // 1 and 4 lie far below the row count, while 300 equals it and so tests the boundary of the
  // threshold.
  for (int min_payloads : {1, 4, ROWS}) {
    SCOPED_TRACE(min_payloads);
    EXPECT_EQ(run_task(env.make_client(min_payloads)->list_memories(args)), inline_rows);
  }
}

TEST_F(SdkList, RowsAreShapedAndImportantOnesComeFirst) {
  seed_user_rows(2);
  // This row has the oldest created_at of the three, so it can come first only because of its
  // important flag, not its date.
  env.seed("imp", "allergic to peanuts",
           SdkClientEnv::user_lane({{"is_important", true}, {"mark_important_at", "2025-03-01T00:00:00+00:00"},
                                    {"hash", "h"}, {"created_at", "2024-01-01T00:00:00+00:00"}}));
  const std::vector<Chunk> rows = list({.user_id = "u1", .agent_id = "a1"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "imp");
  EXPECT_EQ(rows[0].content, "allergic to peanuts");
  // The seed above sets neither source nor target, so both values come from the defaults of
  // user_lane().
  EXPECT_EQ(rows[0].metadata["source"], "u1");
  EXPECT_EQ(rows[0].metadata["target"], "a1");
  EXPECT_EQ(rows[1].id, "m1");  // newest first after the important ones
  EXPECT_EQ(rows[2].id, "m0");
  EXPECT_TRUE(logs.contains("[list_memories] Completed successfully"));
}

TEST_F(SdkList, EmptyResultsWithoutAStoreCallOrForAnInvalidWindow) {
  seed_user_rows(2);
  env.es.clear_requests();
  // With no owner given, the call returns before reaching the store and logs the single line
  // checked below.
  EXPECT_TRUE(list({}).empty());
  EXPECT_TRUE(env.es.requests("search").empty());
  const std::vector<std::string> said = logs.texts();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with("memory_owner_missing operation=list_memories cause=")) << said[0];
  logs.clear();

  // Date-only bounds are widened to whole days: the start becomes 00:00:00 on 1 February and the
  // end 23:59:59 on 1 January. The start is still later, so the window is rejected.
  EXPECT_TRUE(list({.user_id = "u1",
                    .metadata = Json{{"start_time", "2025-02-01"}, {"end_time", "2025-01-01"}}})
                  .empty());
  EXPECT_EQ(logs.texts(LogLevel::error),
            std::vector<std::string>{"memory_filter_validation_failed error_type=ValueError cause=start_time cannot "
                                     "be greater than end_time. Time range would be invalid."});
  // The caller's own bounds are told at debug only.
  EXPECT_TRUE(logs.contains("memory_filter_validation_detail error_type=ValueError message=start_time "
                            "'2025-02-01' (2025-02-01T00:00:00Z) cannot be greater than end_time "
                            "'2025-01-01' (2025-01-01T23:59:59Z). Time range would be invalid."));
  // The requests were last cleared before the first call, so this covers both listings.
  EXPECT_TRUE(env.es.requests("search").empty());

}

// The store runs inside the client's engine: its failure is the listing's, answered with the
// empty page and the warning line, never an error for the caller.
TEST_F(SdkList, AFailingStoreGivesTheEmptyPageWithTheWarningLine) {
  seed_user_rows(2);
  env.es.inject_fault({.api = "search", .reply = test_support::ElasticsearchServer::error_reply(500, "internal", "x")});
  EXPECT_TRUE(list({.user_id = "u1"}).empty());
  // The failure line, then its cause: the status, the store's address, Elasticsearch's reason.
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{"[list_memories] Failed with error_type=ApiError",
                                      "memory_operation_failure_cause operation=memory.list "
                                      "error_type=ApiError status=500 endpoint=" +
                                          env.es.base_url().substr(std::string_view("http://").size())}));
  EXPECT_TRUE(logs.texts(LogLevel::error).empty());
}

// Seeds `count` user-lane rows into the engine's recording store and lists one page, in one
// loop run (closing the loop releases the engine and its in-memory store).
host::Task<std::vector<Chunk>> seed_then_list(Mem0SDKClient& client, std::shared_ptr<StoreRecorder> recorder,
                                              int count, ListMemoriesArgs args) {
  // The id need not match a row, but the list must not be empty, since an empty one returns
  // without building an engine.
  co_await client.touch_retrieved_at({"start"}, "2025-01-01T00:00:00.000Z");  // builds the engine
  // The recorder holds the store weakly, so lock() gives null if no store is alive. The local
  // pointer keeps the store alive during the insert.
  std::shared_ptr<mem0::MemoryVectorStore> store = recorder->store.lock();
  if (!store) throw host::RuntimeError("the recording store was not built");
  std::vector<std::vector<float>> vectors;
  std::vector<Json> payloads;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    // The vectors are all alike because the test looks only at how many rows come back.
    vectors.emplace_back(SDK_DIMS, 0.25F);
    Json payload = SdkClientEnv::user_lane();
    payload["data"] = "memory " + std::to_string(i);
    payloads.push_back(payload);
    ids.push_back("m" + std::to_string(i));
  }
  // The three lists are matched by position, so each pass of the loop above must add one entry to
  // each.
  store->insert(vectors, payloads, ids);
  co_return co_await client.list_memories(std::move(args));
}

TEST(SdkListWithoutStoreOffset, AsksForEverythingUpToThePageEndAndCutsThePage) {
  struct Case {
    int stored;
    std::size_t rows;
  };
  // Page 2 of 10 covers rows 10 to 19. With 25 stored, 20 are fetched and 10 remain after the cut;
  // with 14, 4 remain; with 8 or exactly 10, none do.
  for (const Case& c : {Case{25, 10}, Case{14, 4}, Case{8, 0}, Case{10, 0}}) {
    SCOPED_TRACE(c.stored);
    // Each case gets its own environment and recorder, so the recorded list calls start from zero.
    SdkClientEnv env;
    auto recorder = std::make_shared<StoreRecorder>();
    recorder->declare_offset = false;
    RecordingStoreProvider provider{recorder, SDK_DIMS};
    auto client = env.make_client(4, RecordingStoreProvider::section());
    const std::vector<Chunk> rows =
        run_task(seed_then_list(*client, recorder, c.stored, {.user_id = "u1", .agent_id = "a1", .page = 2, .page_size = 10}));
    EXPECT_EQ(rows.size(), c.rows);
    ASSERT_EQ(recorder->lists.size(), 1u);
    // The count may arrive as top_k or as limit, and -1 stands for neither, which fails the check.
    // The expected 20 is page 2 times page size 10.
    EXPECT_EQ(recorder->lists[0].top_k.value_or(recorder->lists[0].limit.value_or(-1)), 20);
    EXPECT_FALSE(recorder->lists[0].offset);
  }
}

// ---- Row shapes --------------------------------------------------------------------------------

TEST(SdkListRowShapes, PayloadKeysGoToTheirPlaces) {
  const std::vector<mem0::OutputData> rows = {
      {.id = "m1",
       .payload = {{"data", "likes tea"}, {"user_id", "u1"}, {"role", "user"}, {"source", "u1"}, {"target", "a1"},
                   {"hash", "abc"}, {"created_at", "2025-01-31T12:00:00+02:00"}, {"memory", "in metadata"}}},
      {.id = "m2", .payload = {{"user_id", "u1"}, {"run_id", nullptr}}},
  };
  const Json shaped = mem0_sdk_detail::_format_vector_store_list_results(rows);
  ASSERT_EQ(shaped.size(), 2u);
  EXPECT_EQ(shaped[0]["id"], "m1");
  // The text comes from the payload's "data" key. The payload's own "memory" key is ordinary
  // metadata and must not replace it.
  EXPECT_EQ(shaped[0]["memory"], "likes tea");
  EXPECT_EQ(shaped[0]["hash"], "abc");
  // Times are converted to UTC: 12:00 at +02:00 becomes 10:00 at +00:00.
  EXPECT_EQ(shaped[0]["created_at"], "2025-01-31T10:00:00+00:00");
  EXPECT_EQ(shaped[0]["user_id"], "u1");
  EXPECT_EQ(shaped[0]["role"], "user");
  // An identity key missing from the payload is left out, whereas one present with null, like
  // run_id in the second row, is kept as null.
  EXPECT_FALSE(shaped[0].contains("agent_id"));
  EXPECT_FALSE(shaped[0].contains("score"));
  EXPECT_EQ(shaped[0]["metadata"], (Json{{"source", "u1"}, {"target", "a1"}, {"memory", "in metadata"}}));
  EXPECT_EQ(shaped[1]["memory"], "");
  EXPECT_TRUE(shaped[1]["metadata"].is_null());  // only core and identity keys: the dumped value stays
  // The engine's item order, whatever order the payload held its keys in.
  EXPECT_EQ(shaped[0].dump(),
            R"({"id":"m1","memory":"likes tea","hash":"abc","metadata":{"source":"u1","target":"a1","memory":"in metadata"},)"
            R"("created_at":"2025-01-31T10:00:00+00:00","updated_at":null,"user_id":"u1","role":"user"})");
  EXPECT_EQ(shaped[1].dump(),
            R"({"id":"m2","memory":"","hash":null,"metadata":null,"created_at":null,"updated_at":null,"user_id":"u1","run_id":null})");

  // The second stage takes the shaped rows and renames id to memory_id and memory to content.
  const Json records = mem0_sdk_detail::_sdk_memory_records_from_results(shaped);
  EXPECT_EQ(records[0]["memory_id"], "m1");
  EXPECT_EQ(records[0]["content"], "likes tea");
  EXPECT_EQ(records[0]["metadata"], shaped[0]["metadata"]);
  EXPECT_EQ(records[0]["role"], "user");
  // The null metadata of the shaped row becomes an empty object at this stage.
  EXPECT_EQ(records[1]["metadata"], Json::object());
  // Checked first so that the null below is known to be a stored value and not a missing key.
  ASSERT_TRUE(records[1].contains("run_id"));
  EXPECT_TRUE(records[1]["run_id"].is_null());
  EXPECT_FALSE(records[1].contains("actor_id"));
}

TEST(SdkListRowShapes, FlattenMetadata) {
  struct Case {
    Json input;
    Json expected;
  };
  // Input that is not an object gives an empty object. Nested keys win over outer ones, so a
  // becomes 2, and a null "metadata" is dropped while a text one stays. Only one level is lifted:
  // a "metadata" inside "metadata" remains as a key.
  const Case cases[] = {
      {nullptr, Json::object()},
      {Json::array({1}), Json::object()},
      {{{"a", 1}, {"metadata", {{"a", 2}, {"b", 3}}}}, {{"a", 2}, {"b", 3}}},
      {{{"x", 1}, {"metadata", nullptr}}, {{"x", 1}}},
      {{{"metadata", "text"}}, {{"metadata", "text"}}},
      {{{"metadata", {{"metadata", {{"k", 1}}}}}}, {{"metadata", {{"k", 1}}}}},
  };
  for (const Case& c : cases) {
    // The copy lets the last check show that flattening leaves its input unchanged.
    const Json before = c.input;
    EXPECT_EQ(mem0_sdk_detail::_flatten_mem0_metadata(c.input), c.expected) << c.input.dump();
    EXPECT_EQ(c.input, before);
  }
}

}  // namespace
}  // namespace vesk_memory::clients::testing
