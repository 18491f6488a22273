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
namespace mem0_base_client_search_test {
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

TEST_F(Mem0BaseClientSearchTest, BlankQueryIsRefusedAndNoIdentifierReturnsNothingWithoutStarting) {
  // A blank query means nothing to search by: refused naming it, on the client as on the manager.
  for (const SearchArgs& args : {SearchArgs{.query = "   ", .user_id = "u"}, SearchArgs{.query = "", .user_id = "u"}}) {
    try {
      (void)search(args);
      ADD_FAILURE() << "'" << args.query << "' was not refused";
    } catch (const MemoryInputError& e) {
      EXPECT_EQ(e.message(), "query must not be blank");
    }
  }
  const SearchArgs cases[] = {
      {.query = "tea"},
      {.query = "tea", .user_id = std::nullopt, .agent_id = std::nullopt},
  };
  for (const SearchArgs& args : cases) EXPECT_TRUE(search(args).empty());
  EXPECT_EQ(provider->start_count(), 0);
  // A search naming no owner says so, once each.
  EXPECT_EQ(client_lines(), (std::vector<ClientLogLine>{test_support::no_owner_line("search"),
                                                        test_support::no_owner_line("search")}));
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

// The agent alone in the user scope owns what users wrote to it ("agent_id"), never the rows of
// a user who shares its identifier, whatever the service answers for the tree it was sent.
TEST_F(Mem0BaseClientSearchTest, AgentAloneSearchesAndAResultsMappingIsRead) {
  Json written_to_agent = row("m2", 0.4);
  written_to_agent["agent_id"] = "a";
  provider->push("search", Json{{"results", Json::array({row("m1", 0.5, false, "", "a"), written_to_agent})}});
  const std::vector<Chunk> rows =
      search({.query = "tea", .agent_id = "a", .scopes = std::set<MemoryScope>{}});
  EXPECT_EQ(chunk_ids(rows), std::vector<std::string>{"m2"});
  const Json sent = provider->calls("search")[0].args;
  EXPECT_EQ(sent["filters"], (Json{{"AND", {{{"agent_id", "a"}}}}}));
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
  // The caller's value is told at debug only; the default-level line names the field and the rule.
  static constexpr const char* NOT_A_TIME =
      "Invalid start_time format: 'not a time'. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, YYYY-MM-DD";
  static constexpr const char* CAUSE =
      "Invalid start_time format. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, YYYY-MM-DD";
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
                 "error_type=ValueError cause=" + std::string(CAUSE)},
                {LogLevel::debug,
                 "memory_filter_validation_detail error_type=ValueError message=" + std::string(NOT_A_TIME)},
                {LogLevel::error,
                 "memory_filter_validation_failed context=Filter validation failed for "
                 "important memories error_type=ValueError cause=" + std::string(CAUSE)},
                {LogLevel::debug,
                 "memory_filter_validation_detail error_type=ValueError message=" + std::string(NOT_A_TIME)},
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
  // The failure line, then the warning of its cause.
  {
    const std::vector<ClientLogLine> lines = client_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], (ClientLogLine{LogLevel::warning, "[search] Failed with error_type=TypeError"}));
    EXPECT_EQ(lines[lines.size() - 2],
              (ClientLogLine{LogLevel::warning,
                             "memory_operation_failure_cause operation=memory.search error_type=TypeError"}));
    EXPECT_EQ(lines.back(),
              (ClientLogLine{LogLevel::debug, "memory_operation_failure_detail operation=memory.search message=bad"}));
  }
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

// An answer that is not rows fails the search: nothing of it becomes a memory, and the
// failure is said, not hidden as "no memories". More rows than asked for are cut.
// An answer that holds no rows fails the search; an entry of a page that is no row is dropped
// with its warning, the page's rows kept.
TEST_F(Mem0BaseClientSearchTest, MalformedAnswersFailTheSearchStrayEntriesAreDroppedAndLongOnesAreCut) {
  struct Case {
    const char* name;
    Json answer;
    std::vector<std::string> ids;       // the rows returned
    std::vector<std::string> warnings;  // the warnings written
  };
  const std::string dropped = "memory_row_dropped source=Mem0 retrieve answer ";
  const Case cases[] = {
      {"a text among the rows", Json::array({"unreadable", row("m1", 0.5)}), {"m1"},
       {dropped + "position=0 cause=str, not a mapping"}},
      {"numbers for rows", Json::array({1, 2}), {},
       {dropped + "position=0 cause=int, not a mapping", dropped + "position=1 cause=int, not a mapping"}},
      {"a row without its id", Json::array({row("m1", 0.9), Json{{"memory", "no id"}, {"score", 0.8}}}), {"m1"},
       {dropped + "position=1 cause=no 'id'"}},
      {"rows whose ids name nothing", Json::array({row("", 0.9), row(" \t", 0.8)}), {},
       {dropped + "position=0 cause='id' is empty", dropped + "position=1 cause='id' is blank"}},
      {"null results", Json{{"results", nullptr}}, {},
       {"[search] Failed with error_type=TypeError",
        "memory_operation_failure_cause operation=memory.search error_type=TypeError "
        "cause=Mem0 retrieve answer['results'] must be a list, not NoneType"}},
      {"text results", Json{{"results", "none"}}, {},
       {"[search] Failed with error_type=TypeError",
        "memory_operation_failure_cause operation=memory.search error_type=TypeError "
        "cause=Mem0 retrieve answer['results'] must be a list, not str"}},
      {"a text answer", Json("service down"), {},
       {"[search] Failed with error_type=TypeError",
        "memory_operation_failure_cause operation=memory.search error_type=TypeError "
        "cause=Mem0 retrieve answer must be a mapping, not str"}},
      {"three rows for top_k two", Json::array({row("m1", 0.9), row("m2", 0.8), row("m3", 0.7)}), {"m1", "m2"},
       {"memory_provider_answer_cut asked=2 answered=3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider->push("search", c.answer);
    logs.clear();
    EXPECT_EQ(chunk_ids(search({.query = "tea", .user_id = "u", .top_k = 2})), c.ids);
    EXPECT_EQ(logs.texts(LogLevel::warning), c.warnings);
  }
}

}  // namespace
}  // namespace mem0_base_client_search_test
}  // namespace vesk_memory::clients
