// Mem0BaseClient::search: input checks, the provider request, the important-memories merge
// and the failure policy.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/sync.hpp"
#include "http/errors.hpp"
#include "support/fake_mem0_provider.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using test_support::chunk_ids;
using test_support::ClientLogLine;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;

// A row filed under `owner` as "user_id" (how a user's own rows, and an agent's alone, are found).
Json row(const std::string& id, std::optional<double> score, bool important = false,
         const char* marked = "2025-01-01T00:00:00+00:00", const char* owner = "u") {
  Json r = {{"id", id}, {"memory", "memory " + id}, {"user_id", owner}};
  if (score) r["score"] = *score;
  if (important) r["metadata"] = {{"is_important", true}, {"mark_important_at", marked}};
  return r;
}

class Mem0BaseClientSearchTest : public test_support::FakeMem0ClientTest {
 protected:
  std::vector<Chunk> search(SearchArgs args) { return run_task(client.search(std::move(args))); }
};

TEST_F(Mem0BaseClientSearchTest, BlankQueryOrNoIdentifierReturnsNothingWithoutStarting) {
  const SearchArgs cases[] = {
      {.query = "   ", .user_id = "u"},
      {.query = "", .user_id = "u"},
      {.query = "tea"},
      {.query = "tea", .user_id = "", .agent_id = ""},
  };
  for (const SearchArgs& args : cases) EXPECT_TRUE(search(args).empty());
  EXPECT_EQ(provider->start_count(), 0);
  EXPECT_TRUE(client_lines().empty());
}

TEST_F(Mem0BaseClientSearchTest, SendsOneRequestForAllScopesAndOrdersRowsByScore) {
  provider->push("search", Json::array({row("m1", 0.4), row("m2", 0.9), row("m1", 0.7)}));

  const std::vector<Chunk> rows = search(
      {.query = " tea ", .user_id = "u", .threshold = std::nullopt, .top_k = 5, .rerank = true});

  EXPECT_EQ(chunk_ids(rows), (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ(rows[1].score, 0.7);  // the higher score of one id wins
  EXPECT_EQ(provider->methods(), std::vector<std::string>{"search"});
  EXPECT_EQ(provider->calls("search")[0].args, (Json{{"query", " tea "},
                                                     {"version", "v2"},
                                                     {"top_k", 5},
                                                     {"threshold", nullptr},
                                                     {"filters", {{"AND", {{{"user_id", "u"}}}}}},
                                                     {"rerank", false}}));
  EXPECT_EQ(client_lines(),
            (std::vector<ClientLogLine>{
                {LogLevel::debug, "Initializing Mem0 client"},
                {LogLevel::debug,
                 "[search] Starting with: query= tea , user_id=u, scopes={'USER'}, top_k=5, "
                 "include_important=False, rerank=True"},
                {LogLevel::info, "[search] Completed successfully"}}));
}

TEST_F(Mem0BaseClientSearchTest, AgentAloneSearchesAndAResultsMappingIsRead) {
  provider->push("search", Json{{"results", Json::array({row("m1", 0.5, false, "", "a")})}});
  const std::vector<Chunk> rows =
      search({.query = "tea", .agent_id = "a", .scopes = std::set<MemoryScope>{}});
  EXPECT_EQ(chunk_ids(rows), std::vector<std::string>{"m1"});
  const Json sent = provider->calls("search")[0].args;
  EXPECT_EQ(sent["filters"], (Json{{"AND", {{{"user_id", "a"}}}}}));
  EXPECT_EQ(sent["threshold"], 0.3);
  EXPECT_EQ(sent["top_k"], 10);
}

TEST_F(Mem0BaseClientSearchTest, ImportantMemoriesAreListedAlongsideAndComeFirst) {
  Json query_rows = Json::array();
  for (int i = 0; i < 10; ++i) query_rows.push_back(row("q" + std::to_string(i), 0.9 - i * 0.01));
  Json important_rows = Json::array();
  for (int i = 0; i < 30; ++i) important_rows.push_back(row("i" + std::to_string(i), std::nullopt, true));
  provider->push("search", query_rows);
  provider->push("get_all", Json{{"results", important_rows}});
  SearchArgs args{.query = "tea", .user_id = "u", .metadata = Json{{"is_important", false}, {"topic", "x"}},
                  .include_important = true};
  const Json caller_metadata = *args.metadata;

  const std::vector<Chunk> rows = search(args);

  ASSERT_EQ(rows.size(), 40u);  // top_k bounds the query branch only
  for (int i = 0; i < 30; ++i) EXPECT_EQ(rows[i].id.front(), 'i') << i;
  for (int i = 30; i < 40; ++i) EXPECT_EQ(rows[i].id.front(), 'q') << i;
  EXPECT_EQ(*args.metadata, caller_metadata);
  EXPECT_EQ(provider->calls("get_all")[0].args,
            (Json{{"page", 1},
                  {"page_size", 100},
                  {"filters", {{"AND", {{{"user_id", "u"}},
                                        {{"metadata", {{"is_important", true}}}},
                                        {{"metadata", {{"topic", "x"}}}}}}}},
                  {"version", "v2"}}));
  EXPECT_EQ(provider->calls("search")[0].args["filters"],
            (Json{{"AND", {{{"user_id", "u"}},
                           {{"metadata", {{"is_important", false}}}},
                           {{"metadata", {{"topic", "x"}}}}}}}));
}

TEST_F(Mem0BaseClientSearchTest, ARowFoundByBothBranchesComesBackOnceAsTheQueryCopy) {
  provider->push("search", Json::array({row("m1", 0.5, true, "2025-01-01T00:00:00+00:00"), row("m3", 0.8)}));
  provider->push("get_all", Json::array({row("m1", std::nullopt, true, "2025-01-01T00:00:00+00:00"),
                                         row("m2", std::nullopt, true, "2025-02-01T00:00:00+00:00")}));

  const std::vector<Chunk> rows =
      search({.query = "tea", .user_id = "u", .include_important = true});

  EXPECT_EQ(chunk_ids(rows), (std::vector<std::string>{"m2", "m1", "m3"}));  // newest mark first
  EXPECT_EQ(rows[1].score, 0.5);
}

TEST_F(Mem0BaseClientSearchTest, UnreadableTimeWindowGivesAnEmptyResultPerBranchLine) {
  const std::vector<Chunk> rows = search({.query = "tea",
                                          .user_id = "u",
                                          .metadata = Json{{"start_time", "not a time"}},
                                          .include_important = true});
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(provider->calls().empty());
  EXPECT_EQ(client_lines(),
            (std::vector<ClientLogLine>{
                {LogLevel::debug, "Initializing Mem0 client"},
                {LogLevel::debug,
                 "[search] Starting with: query=tea, user_id=u, scopes={'USER'}, threshold=0.3, "
                 "top_k=10, include_important=True, rerank=False"},
                {LogLevel::error,
                 "memory_filter_validation_failed context=Filter validation failed "
                 "error_type=ValueError"},
                {LogLevel::error,
                 "memory_filter_validation_failed context=Filter validation failed for "
                 "important memories error_type=ValueError"},
                {LogLevel::info, "[search] Completed successfully"}}));
}

TEST_F(Mem0BaseClientSearchTest, ProviderFailuresFollowThePolicy) {
  provider->push_error("search", std::make_exception_ptr(http::ReadTimeout("slow")));
  try {
    search({.query = "tea", .user_id = "u"});
    FAIL() << "expected Mem0TimeoutError";
  } catch (const Mem0TimeoutError& e) {
    EXPECT_EQ(e.debug_info()["operation"], "memory.search");
  }
  EXPECT_TRUE(logs.contains(
      "memory_provider_operation_failed operation=memory.search error_code=VESK-MEM-MEM0-TIMEOUT "
      "error_type=ReadTimeout"));

  // An ordinary error in either branch ends the whole search with its warning.
  logs.clear();
  provider->push("search", Json::array({row("m1", 0.5)}));
  provider->push_error("get_all", std::make_exception_ptr(host::TypeError("bad")));
  EXPECT_TRUE(search({.query = "tea", .user_id = "u", .include_important = true}).empty());
  EXPECT_EQ(client_lines().back(),
            (ClientLogLine{LogLevel::warning, "[search] Failed with error_type=TypeError"}));
  EXPECT_FALSE(logs.contains("[search] Completed successfully"));
}

// Each of the two provider calls waits until the other has begun. Run one after the other,
// the first would wait out its bound and fail the search; run together, both answer at once.
// Only keeps a search that runs its branches one after the other from hanging.
constexpr std::chrono::seconds RENDEZVOUS_BOUND{30};

TEST_F(Mem0BaseClientSearchTest, QueryAndImportantListingRunConcurrently) {
  auto searching = std::make_shared<host::Event>();
  auto listing = std::make_shared<host::Event>();
  provider->respond_async("search", [searching, listing](Json) -> host::Task<Json> {
    searching->set();
    co_await host::wait_for(listing->wait(), RENDEZVOUS_BOUND);
    co_return Json::array({row("q1", 0.5)});
  });
  provider->respond_async("get_all", [searching, listing](Json) -> host::Task<Json> {
    listing->set();
    co_await host::wait_for(searching->wait(), RENDEZVOUS_BOUND);
    co_return Json::array({row("i1", std::nullopt, true)});
  });

  std::vector<Chunk> rows;
  try {
    rows = search({.query = "tea", .user_id = "u", .include_important = true});
  } catch (const host::TimeoutError&) {
    FAIL() << "a branch waited out its bound: the branches ran one after the other";
  }

  EXPECT_EQ(chunk_ids(rows), (std::vector<std::string>{"i1", "q1"}));
  EXPECT_EQ(client_lines().back(), (ClientLogLine{LogLevel::info, "[search] Completed successfully"}));
}

// A clock whose every reading fails with `error`.
class FailingClock : public host::Clock {
 public:
  explicit FailingClock(std::exception_ptr error) : _error(std::move(error)) {}
  host::UtcTime now() const override { std::rethrow_exception(_error); }

 private:
  std::exception_ptr _error;
};

// A text payload becomes an error row stamped with the client's clock, so a failing clock makes
// that payload's conversion fail. A handled failure drops the payload and keeps the other rows;
// any other failure ends the search.
TEST_F(Mem0BaseClientSearchTest, APayloadThatFailsToConvertIsDroppedUnlessTheFailureIsUnhandled) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool dropped;
  };
  const Case cases[] = {
      {"type error", std::make_exception_ptr(host::TypeError("clock")), true},
      {"key error", std::make_exception_ptr(host::KeyError("clock")), true},
      {"operating-system error", std::make_exception_ptr(host::OSError("clock")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingClock failing(c.failure);
    auto fresh = std::make_shared<test_support::FakeMem0Provider>();
    fresh->push("search", Json::array({"unreadable", row("m1", 0.5)}));
    test_support::FakeMem0Client one(fresh, {.clock = &failing});
    logs.clear();
    SearchArgs args{.query = "tea", .user_id = "u"};

    if (c.dropped) {
      EXPECT_EQ(chunk_ids(run_task(one.search(args))), std::vector<std::string>{"m1"});
      EXPECT_EQ(client_lines().back(), (ClientLogLine{LogLevel::info, "[search] Completed successfully"}));
    } else {
      EXPECT_THROW(run_task(one.search(args)), host::OSError);
      EXPECT_FALSE(logs.contains("[search] Completed successfully"));
    }
    EXPECT_TRUE(logs.texts(LogLevel::warning).empty());
  }
}

}  // namespace
}  // namespace vesk_memory::clients
