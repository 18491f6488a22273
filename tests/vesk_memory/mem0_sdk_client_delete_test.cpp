// Mem0SDKClient::delete_: targets resolved in the caller's scopes, the bulk path through the
// library's Elasticsearch store, the per-identifier path in waves of ten, and the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/memory/storage.hpp"
#include "support/ends_cancelled.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/mem0_sdk_client_fixture.hpp"
#include "vesk_memory/mem0_sdk_recording_store.hpp"

namespace vesk_memory::clients::testing {
namespace mem0_sdk_client_delete_test {
namespace {

using test_support::LogCapture;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;

// Takes its argument by value, so the caller's list keeps its order. Tests use it where the order
// of the returned rows is not part of what they check.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The rows of a delete and the history of `history_id`, read before the loop closes (closing it
// releases the engine).
host::Task<std::pair<std::vector<Chunk>, Json>> delete_and_read_history(Mem0SDKClient& client, DeleteArgs args,
                                                                        std::string history_id) {
  // The delete has to come first: the engine is built on the client's first call, and the history
  // row read below is written by this delete.
  std::vector<Chunk> rows = co_await client.delete_(std::move(args));
  co_return std::pair{std::move(rows), client.engine()->db()->get_history(history_id)};
}

// Three memories belong to user u1 with agent a1, m1 and m2 in the user lane and m3 in the
// assistant lane. The fourth, owned by u2, must survive every delete made here.
class SdkDeleteThroughElasticsearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only m1 carries an actor_id, so the history test can check that the value travels from the
    // stored payload into the DELETE row.
    env.seed("m1", "likes tea", SdkClientEnv::user_lane({{"actor_id", "actor-1"}}));
    env.seed("m2", "likes jazz", SdkClientEnv::user_lane());
    env.seed("m3", "tells jokes", SdkClientEnv::assistant_lane());
    env.seed("other", "someone else", SdkClientEnv::user_lane({{"user_id", "u2"}, {"source", "u2"}}));
  }

  std::vector<Chunk> delete_(DeleteArgs args) { return run_task(client->delete_(std::move(args))); }

  SdkClientEnv env;
  // Declared after env because its initialiser uses it. Members are destroyed in reverse order, so
  // the client also goes before the environment it was made from.
  std::unique_ptr<Mem0SDKClient> client = env.make_client();
  LogCapture logs{SDK_CLIENT_LOGGER};
};

// Each case is checked twice, by the identifiers in the returned rows and by what the store still
// holds, so a row without a real delete fails, and so does a delete without a row.
TEST(SdkDeleteTargets, Selection) {
  struct Case {
    const char* name;
    DeleteArgs args;
    std::vector<std::string> deleted;
  };
  // An unset memory_ids and an empty one mean opposite things: unset selects the whole scope,
  // empty selects nothing. Names outside the scope or not stored are dropped silently, so m3,
  // other, missing and m1 give just m1 and m3. The deleted lists are written in sorted order
  // because they are compared with sorted rows.
  const Case cases[] = {
      {"named memories of both lanes, others ignored",
       {.memory_ids = std::vector<std::string>{"m3", "other", "missing", "m1"}, .user_id = "u1", .agent_id = "a1"},
       {"m1", "m3"}},
      {"a repeated name deletes once", {.memory_ids = std::vector<std::string>{"m2", "m2"}, .user_id = "u1", .agent_id = "a1"}, {"m2"}},
      {"no names mean the whole scope", {.user_id = "u1", .agent_id = "a1"}, {"m1", "m2", "m3"}},
      {"an empty list of names deletes nothing",
       {.memory_ids = std::vector<std::string>{}, .user_id = "u1", .agent_id = "a1"},
       {}},
      {"the user lane only",
       {.user_id = "u1", .agent_id = "a1", .scopes = std::set<MemoryScope>{MemoryScope::USER}},
       {"m1", "m2"}},
      {"a memory of the other lane is not in scope",
       {.memory_ids = std::vector<std::string>{"m3"}, .user_id = "u1", .agent_id = "a1",
        .scopes = std::set<MemoryScope>{MemoryScope::USER}},
       {}},
      {"no identity deletes nothing", {.memory_ids = std::vector<std::string>{"m1"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs its own environment, since the deletes of one case would otherwise change
    // what the next can find.
    SdkClientEnv fresh;
    fresh.seed("m1", "likes tea", SdkClientEnv::user_lane());
    fresh.seed("m2", "likes jazz", SdkClientEnv::user_lane());
    fresh.seed("m3", "tells jokes", SdkClientEnv::assistant_lane());
    fresh.seed("other", "someone else", SdkClientEnv::user_lane({{"user_id", "u2"}, {"source", "u2"}}));
    auto fresh_client = fresh.make_client();
    const std::vector<Chunk> rows = run_task(fresh_client->delete_(c.args));
    EXPECT_EQ(sorted(ids_of(rows)), c.deleted);
    // Goes over all four seeded identifiers, not just the expected ones, so a delete that reaches
    // too far is caught as well.
    for (const char* id : {"m1", "m2", "m3", "other"}) {
      const bool expected_gone = std::find(c.deleted.begin(), c.deleted.end(), id) != c.deleted.end();
      EXPECT_EQ(fresh.stored(id), !expected_gone) << id;
    }
  }
}

// A single target takes the plain delete request and never the bulk one. Its row still carries the
// memory's text, although the memory itself is gone from the store by then.
TEST_F(SdkDeleteThroughElasticsearch, OneTargetGoesThroughTheEngineDelete) {
  const std::vector<Chunk> rows =
      delete_({.memory_ids = std::vector<std::string>{"m1"}, .user_id = "u1", .agent_id = "a1"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Chunk{.id = "m1",
                            .content = "likes tea",
                            .metadata = {{"message", "Memory deleted successfully"}, {"event", "DELETE"}}}));
  EXPECT_TRUE(env.es.requests("bulk").empty());
  EXPECT_EQ(env.es.requests("delete").size(), 1u);
  EXPECT_FALSE(env.stored("m1"));
  EXPECT_TRUE(logs.contains("[delete] Completed successfully"));
}

TEST_F(SdkDeleteThroughElasticsearch, SeveralTargetsGoInOneBulkCallWithDeleteHistoryRows) {
  // Drops the requests recorded so far, so the counts below cover this delete alone.
  env.es.clear_requests();
  const auto [rows, history] = run_task(delete_and_read_history(*client, {.user_id = "u1", .agent_id = "a1"}, "m1"));
  EXPECT_EQ(sorted(ids_of(rows)), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(env.es.requests("bulk").size(), 1u);
  EXPECT_TRUE(env.es.requests("delete").empty());
  EXPECT_TRUE(env.stored("other"));

  // m1 was seeded straight into the store rather than added through the client, so the row of its
  // deletion is its whole history.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["event"], "DELETE");
  EXPECT_EQ(history[0]["old_memory"], "likes tea");
  EXPECT_TRUE(history[0]["new_memory"].is_null());
  EXPECT_EQ(history[0]["created_at"], "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(history[0]["actor_id"], "actor-1");
  EXPECT_EQ(history[0]["role"], "user");
  EXPECT_EQ(history[0]["is_deleted"], 1);
  // The time of the delete differs from run to run, so only its UTC offset is checked.
  EXPECT_TRUE(history[0]["updated_at"].get<std::string>().ends_with("+00:00"));
  // With three of three targets done, the warning about incomplete deletes must stay out of the
  // log.
  EXPECT_FALSE(logs.contains("[delete] SDK delete did not complete all targets: completed_count=3 target_count=3 "
                             "incomplete_count=0"));
}

TEST_F(SdkDeleteThroughElasticsearch, AFailedListingGivesTheEmptyResultAndDeletesNothing) {
  // The fault hits the search that lists the scope, so the operation fails before it has a target
  // to delete. The caller gets an empty result, not an exception.
  env.es.inject_fault({.api = "search",
                       .reply = test_support::ElasticsearchServer::error_reply(500, "internal", "boom")});
  EXPECT_TRUE(delete_({.user_id = "u1", .agent_id = "a1"}).empty());
  EXPECT_TRUE(env.stored("m1"));
  // The failure line, then its cause: the status, the store's address, Elasticsearch's reason.
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{"[delete] Failed with error_type=ApiError",
                                      "memory_operation_failure_cause operation=memory.delete error_type=ApiError "
                                      "status=500 endpoint=" +
                                          env.es.base_url().substr(std::string_view("http://").size())}));
  // A failed delete is reported at warning level only.
  EXPECT_TRUE(logs.texts(LogLevel::error).empty());
}

// The library's Elasticsearch store walks its listing (a point in time and search_after), in
// pages of 1,000.
TEST(SdkScopeEnumeration, PagesUntilAShortOrEmptyPage) {
  struct Case {
    int rows;
    std::size_t fetches;
  };
  // A full page cannot show that it is the last one. 2,500 rows come as 1,000, 1,000 and 500, and
  // the short page ends the walk; 2,000 rows come as two full pages and need a third, empty fetch;
  // 40 rows end on the first.
  for (const Case& c : {Case{2'500, 3}, Case{2'000, 3}, Case{40, 1}}) {
    SCOPED_TRACE(c.rows);
    SdkClientEnv env;
    for (int i = 0; i < c.rows; ++i) env.seed("m" + std::to_string(i), "memory " + std::to_string(i), SdkClientEnv::user_lane());
    auto client = env.make_client();
    env.es.clear_requests();
    const std::vector<Chunk> rows =
        run_task(client->delete_({.user_id = "u1", .agent_id = "a1", .scopes = std::set{MemoryScope::USER}}));
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(c.rows));
    const auto searches = env.es.requests("search");
    ASSERT_EQ(searches.size(), c.fetches);
    // The first request has no position to continue from; each later one carries search_after.
    // None may use an offset.
    for (std::size_t i = 0; i < searches.size(); ++i) {
      EXPECT_EQ(searches[i].body["size"], 1'000);
      EXPECT_FALSE(searches[i].body.contains("from"));
      EXPECT_EQ(searches[i].body.contains("search_after"), i > 0);
    }
    // The walk has to close its point in time when it ends normally, on a short page as well as on
    // an empty one.
    EXPECT_EQ(env.es.open_point_in_time_count(), 0u);
  }
}

// ---- The per-identifier path, over a store without bulk delete --------------------------------------

// Seeds `count` user-lane memories into the engine's recording store, then deletes; in one loop
// run, since closing the loop releases the engine and its in-memory store.
host::Task<std::vector<Chunk>> seed_then_delete(Mem0SDKClient& client, std::shared_ptr<StoreRecorder> recorder,
                                                int count, DeleteArgs args) {
  co_await client.touch_retrieved_at({"start"}, "2025-01-01T00:00:00.000Z");  // builds the engine
  // The recorder does not keep the store alive, so lock() gives null if no store was built or it
  // is already gone. The pointer held here keeps the store alive until this coroutine ends.
  std::shared_ptr<mem0::MemoryVectorStore> store = recorder->store.lock();
  if (!store) throw host::RuntimeError("the recording store was not built");
  std::vector<std::vector<float>> vectors;
  std::vector<Json> payloads;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    const std::string text = "memory " + std::to_string(i);
    std::vector<float> vector;
    // The vector is made from the same text as the payload, with the dimension the recording store
    // was set up for.
    for (double x : test_support::OpenAIServer::embedding_for(text, SDK_DIMS)) vector.push_back(static_cast<float>(x));
    vectors.push_back(std::move(vector));
    Json payload = SdkClientEnv::user_lane();
    payload["data"] = text;
    payloads.push_back(payload);
    // Starting at 100 gives each identifier three digits, so sorting them as strings keeps their
    // numeric order. The second memory, i = 1, is m101.
    ids.push_back("m" + std::to_string(100 + i));
  }
  // Inserts directly into the store, so the client's own add path plays no part in these tests.
  store->insert(vectors, payloads, ids);
  co_return co_await client.delete_(std::move(args));
}

class SdkDeletePerIdentifier : public ::testing::Test {
 protected:
  std::vector<Chunk> seed_and_delete(int count, DeleteArgs args) {
    return run_task(seed_then_delete(*client, recorder, count, std::move(args)));
  }

  SdkClientEnv env;
  // The order of these members matters: the provider is given the recorder, and the client's
  // configuration selects that provider's store, so each must exist before the next and outlive
  // it.
  std::shared_ptr<StoreRecorder> recorder = std::make_shared<StoreRecorder>();
  RecordingStoreProvider provider{recorder, SDK_DIMS};
  std::unique_ptr<Mem0SDKClient> client = env.make_client(4, RecordingStoreProvider::section());
  LogCapture logs{SDK_CLIENT_LOGGER};
};

TEST_F(SdkDeletePerIdentifier, TwentyFiveTargetsAreDeletedInWavesOfTen) {
  const std::vector<Chunk> rows = seed_and_delete(25, {.user_id = "u1", .agent_id = "a1"});
  EXPECT_EQ(rows.size(), 25u);
  ASSERT_EQ(recorder->delete_starts.size(), 25u);
  // The second field is the number of deletes already finished when this one started. For i = 14
  // the bound is 14 / 10 * 10 = 10, so the whole first wave must be done; for i = 20 to 24 it is
  // 20.
  for (std::size_t i = 0; i < recorder->delete_starts.size(); ++i) {
    // The deletes of wave k start only once the ten of every earlier wave have finished.
    EXPECT_GE(recorder->delete_starts[i].second, static_cast<int>(i / 10) * 10) << i;
  }
  EXPECT_LE(recorder->max_in_flight.load(), 10);
  // Waves are cut from the targets in listing order (the order of the rows), whatever order
  // the deletes of one wave start or finish in.
  const std::vector<std::string> row_ids = ids_of(rows);
  // The waves cover rows 0 to 9, 10 to 19 and 20 to 24; the min stops the last one at 25. Sets are
  // compared because the order within a wave is free.
  for (std::size_t wave = 0; wave < 3; ++wave) {
    std::set<std::string> started, listed;
    for (std::size_t i = wave * 10; i < std::min<std::size_t>(25, wave * 10 + 10); ++i) {
      started.insert(recorder->delete_starts[i].first);
      listed.insert(row_ids[i]);
    }
    EXPECT_EQ(started, listed) << "wave " << wave;
  }
}

TEST_F(SdkDeletePerIdentifier, AFailedDeleteLeavesItsTargetOut) {
  // The middle one of m100, m101 and m102 fails, which shows that the targets on both sides of it
  // are still deleted.
  recorder->failing_deletes = {"m101"};
  const std::vector<Chunk> rows = seed_and_delete(3, {.user_id = "u1", .agent_id = "a1"});
  EXPECT_EQ(sorted(ids_of(rows)), (std::vector<std::string>{"m100", "m102"}));
  const std::vector<std::string> texts = logs.texts();
  const auto warning = std::find(texts.begin(), texts.end(),
                                 "[delete] SDK delete did not complete all targets: completed_count=2 target_count=3 "
                                 "incomplete_count=1");
  ASSERT_NE(warning, texts.end());
  // Searching from the warning onwards also checks the order: the completion line follows it, even
  // after a partial delete.
  EXPECT_NE(std::find(warning, texts.end(), "[delete] Completed successfully"), texts.end());
}

TEST_F(SdkDeletePerIdentifier, AStoreWithoutAWalkIsPagedByOffset) {
  // 250 rows are listed at offsets 0, 100 and 200, and the last page, with 50 rows, ends the
  // listing.
  EXPECT_EQ(seed_and_delete(250, {.user_id = "u1", .agent_id = "a1"}).size(), 250u);
  ASSERT_EQ(recorder->lists.size(), 3u);
  for (std::size_t i = 0; i < recorder->lists.size(); ++i) {
    EXPECT_EQ(recorder->lists[i].offset, static_cast<std::int64_t>(100 * i));
    // The page size may arrive as top_k or as limit. If neither is set, -1 makes the comparison
    // fail.
    EXPECT_EQ(recorder->lists[i].top_k.value_or(recorder->lists[i].limit.value_or(-1)), 100);
  }
}

// Polls on the loop until `done` holds; fails the test past a generous deadline.
host::Task<void> poll_until(std::function<bool()> done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw host::TimeoutError("condition never held");
    // Sleeping hands the loop back, so the work being waited for can go on between checks.
    co_await host::sleep(std::chrono::milliseconds(1));
  }
}

TEST_F(SdkDeletePerIdentifier, CancelledWhileAWaveIsInFlight) {
  std::promise<void> release;
  // A shared future lets all ten deletes of the wave wait on the same gate.
  recorder->delete_gate = release.get_future().share();
  bool cancelled = false;
  // The coroutine uses its captures by reference after it first suspends. That holds because the
  // lambda lives until the end of this full expression, and so until run_task has returned.
  run_task([&]() -> host::Task<void> {
    auto deleting = host::create_task(seed_then_delete(*client, recorder, 12, {.user_id = "u1", .agent_id = "a1"}));
    // Twelve targets make waves of ten and two. Ten in flight means the first wave has fully
    // started and is held at the gate, so the cancel lands in the middle of it.
    co_await poll_until([&] { return recorder->in_flight.load() == 10; });
    deleting.cancel();
    cancelled = co_await test_support::ends_cancelled(deleting);
    // The gate opens only once the cancellation has been seen; opened earlier, the first wave
    // could finish and let the second start.
    release.set_value();
    // The deletes already started outlive their cancelled caller, so the run waits for all ten
    // before its loop and engine go away.
    co_await poll_until([&] { return recorder->finished.load() == 10; });
  }());
  EXPECT_TRUE(cancelled);
  // The second wave never started, and nothing was reported, neither failure nor success.
  EXPECT_EQ(recorder->delete_starts.size(), 10u);
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty());
  for (const std::string& text : logs.texts()) EXPECT_FALSE(text.starts_with("[delete] Completed")) << text;
}

TEST_F(SdkDeletePerIdentifier, OneTargetIsOneEngineDelete) {
  const std::vector<Chunk> rows =
      seed_and_delete(2, {.memory_ids = std::vector<std::string>{"m101"}, .user_id = "u1", .agent_id = "a1"});
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"m101"}));
  // Two memories were seeded and one named, so a single start also shows that m100 was left alone.
  EXPECT_EQ(recorder->delete_starts.size(), 1u);
}

}  // namespace
}  // namespace mem0_sdk_client_delete_test
}  // namespace vesk_memory::clients::testing
