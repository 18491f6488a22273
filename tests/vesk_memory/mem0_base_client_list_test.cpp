// Mem0BaseClient: the page listing and the whole-scope enumeration behind delete and update.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "http/errors.hpp"
#include "support/fake_mem0_provider.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {
namespace mem0_base_client_list_test {
namespace {

using host::Json;
using test_support::chunk_ids;
using test_support::ClientLogLine;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;

const std::set<MemoryScope> USER{MemoryScope::USER};
const std::set<MemoryScope> BOTH{MemoryScope::USER, MemoryScope::ASSISTANT};

// `count` rows of user u with agent a, with the ids m<first> ...
Json rows_from(int first, int count) {
  Json rows = Json::array();
  for (int i = first; i < first + count; ++i)
    rows.push_back({{"id", "m" + std::to_string(i)},
                    {"memory", "memory " + std::to_string(i)},
                    {"user_id", "u"},
                    {"metadata", {{"source", "u"}, {"target", "a"}}}});
  return rows;
}

// Rows of user "a" with agent "u" in its user lane: the identifiers and direction of the
// assistant lane of user "u" with agent "a", told apart by the lane marker alone.
Json mirrored_rows_from(int first, int count) {
  Json rows = Json::array();
  for (int i = first; i < first + count; ++i)
    rows.push_back({{"id", "m" + std::to_string(i)},
                    {"memory", "memory " + std::to_string(i)},
                    {"user_id", "a"},
                    {"agent_id", "u"},
                    {"metadata", {{"source", "a"}, {"target", "u"}, {"role", "user"}}}});
  return rows;
}

std::exception_ptr status(int code) {
  return std::make_exception_ptr(http::HTTPStatusError("status", code));
}

class Mem0BaseClientListTest : public test_support::FakeMem0ClientTest {
 protected:
  std::vector<Chunk> list(ListMemoriesArgs args) {
    return run_task(client.list_memories(std::move(args)));
  }
  // Enumerates the scopes of u and a the way a delete of them does: the batch payload names
  // every enumerated record, in order. Returns the batch payload (null when none was sent).
  Json enumerate(std::set<MemoryScope> scopes = BOTH, std::optional<Json> metadata = std::nullopt) {
    const std::size_t batches = provider->calls("batch_delete").size();
    run_task(client.delete_({.user_id = "u", .agent_id = "a", .scopes = scopes, .metadata = metadata}));
    const auto sent = provider->calls("batch_delete");
    return sent.size() > batches ? sent.back().args : Json(nullptr);
  }
  std::vector<int> pages_asked() const {
    std::vector<int> pages;
    for (const auto& call : provider->calls("get_all")) pages.push_back(call.args["page"].get<int>());
    return pages;
  }
};

// ---- list_memories -------------------------------------------------------------------------

TEST_F(Mem0BaseClientListTest, ListsOnePageWithTheDefaultRequest) {
  provider->push("get_all", Json{{"results", rows_from(1, 2)}});
  EXPECT_EQ(chunk_ids(list({.user_id = "u"})), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(provider->calls("get_all")[0].args,
            (Json{{"page", 1}, {"page_size", 100}, {"filters", {{"AND", {{{"user_id", "u"}}}}}}, {"version", "v2"}}));
  EXPECT_EQ(client_lines(),
            (std::vector<ClientLogLine>{
                {LogLevel::debug, "Initializing Mem0 client"},
                {LogLevel::debug,
                 "[list_memories] Starting with: user_id=u, scopes={'USER'}, page=1, page_size=100"},
                {LogLevel::info, "[list_memories] Completed successfully"}}));

  provider->push("get_all", Json::array());
  list({.agent_id = "a", .scopes = std::set<MemoryScope>{}, .keywords = "tea", .page = 0, .page_size = 0});
  const Json sent = provider->calls("get_all")[1].args;
  EXPECT_EQ(sent["page"], 0);
  EXPECT_EQ(sent["page_size"], 0);
  EXPECT_EQ(client_lines().back(),
            (ClientLogLine{LogLevel::debug,
                           "[list_memories] Starting with: agent_id=a, scopes={'USER'}, page=0, "
                           "page_size=0, keywords=tea"}));
}

// Page figures past 32 bits reach the provider whole: a wrapped page would be another page.
TEST_F(Mem0BaseClientListTest, PageFiguresPast32BitsReachTheProviderWhole) {
  constexpr std::int64_t PAGE = 42'949'674'000'000;
  constexpr std::int64_t PAGE_SIZE = 5'000'000'000;
  provider->push("get_all", Json::array());
  list({.user_id = "u", .page = PAGE, .page_size = PAGE_SIZE});
  const Json sent = provider->calls("get_all")[0].args;
  EXPECT_EQ(sent["page"], PAGE);
  EXPECT_EQ(sent["page_size"], PAGE_SIZE);
}

TEST_F(Mem0BaseClientListTest, ImportantRowsComeFirstWhateverTheProviderOrder) {
  provider->push("get_all", Json::array({
      {{"id", "plain"}, {"memory", "x"}, {"score", 0.9}, {"created_at", "2025-03-01T00:00:00Z"}, {"user_id", "u"}},
      {{"id", "old"}, {"memory", "y"}, {"score", 0.1}, {"user_id", "u"},
       {"metadata", {{"is_important", "TRUE"}, {"mark_important_at", "2025-01-01T00:00:00+00:00"}}}},
      {{"id", "new"}, {"memory", "z"}, {"user_id", "u"},
       {"metadata", {{"is_important", true}, {"mark_important_at", "2025-02-01T00:00:00+00:00"}}}},
  }));
  EXPECT_EQ(chunk_ids(list({.user_id = "u"})), (std::vector<std::string>{"new", "old", "plain"}));
}

TEST_F(Mem0BaseClientListTest, NothingToListGivesAnEmptyListWithoutSuccessLine) {
  const Json answers[] = {Json::array(), Json(nullptr), Json{{"memories", rows_from(1, 1)}}};
  for (const Json& answer : answers) {
    provider->push("get_all", answer);
    EXPECT_TRUE(list({.user_id = "u"}).empty());
  }
  EXPECT_FALSE(logs.contains("[list_memories] Completed successfully"));
}

TEST_F(Mem0BaseClientListTest, QuietAndAbsorbedFailures) {
  // Neither identifier: nothing started, and one warning says why.
  EXPECT_TRUE(list({}).empty());
  EXPECT_EQ(provider->start_count(), 0);
  EXPECT_EQ(client_lines(), std::vector<ClientLogLine>{test_support::no_owner_line("list_memories")});
  logs.clear();

  // A blank id names nobody (the identifier rule): refused, nothing started.
  EXPECT_THROW(list({.user_id = "  ", .keywords = "tea"}), MemoryInputError);
  EXPECT_THROW(list({.user_id = "\xe3\x80\x80", .agent_id = "\t"}), MemoryInputError);
  EXPECT_EQ(provider->start_count(), 0);
  EXPECT_TRUE(client_lines().empty());
  logs.clear();

  // A tree the builder refuses (its time window): no provider call.
  EXPECT_TRUE(list({.user_id = "u", .metadata = Json{{"start_time", "nope"}}}).empty());
  EXPECT_TRUE(provider->calls().empty());
  EXPECT_TRUE(logs.contains(
      "memory_filter_validation_failed context=Filter validation failed error_type=ValueError cause=Invalid "
      "start_time format. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, YYYY-MM-DD"));
}

TEST_F(Mem0BaseClientListTest, StatusErrorIsRaisedAsTheProviderErrorForList) {
  provider->push_error("get_all", status(503));
  try {
    list({.user_id = "u"});
    FAIL() << "expected Mem0UnavailableError";
  } catch (const Mem0UnavailableError& e) {
    EXPECT_EQ(e.debug_info()["operation"], "memory.list");
  }
}

// ---- Whole-scope enumeration (behind delete and update) ---------------------------------

TEST_F(Mem0BaseClientListTest, EnumerationPagesUntilTheScopeIsExhausted) {
  struct Case {
    const char* name;
    std::function<Json(int page)> answer;  // may throw
    std::size_t records;
    std::vector<int> pages;
  };
  const Case cases[] = {
      {"one short page", [](int) { return Json{{"results", rows_from(0, 37)}}; }, 37, {1}},
      {"a full page then an empty one",
       [](int page) { return Json{{"results", page == 1 ? rows_from(0, 100) : Json::array()}}; }, 100,
       {1, 2}},
      {"exactly two full pages",
       [](int page) { return Json{{"results", page < 3 ? rows_from((page - 1) * 100, 100) : Json::array()}}; },
       200, {1, 2, 3}},
      {"a bare list answer", [](int page) { return page == 1 ? rows_from(0, 3) : Json::array(); }, 3, {1}},
      {"a provider that ignores the page", [](int) { return Json{{"results", rows_from(0, 100)}}; }, 100,
       {1, 2}},
      {"a page that repeats part of the last",
       [](int page) {
         return Json{{"results", page == 1 ? rows_from(0, 100) : rows_from(50, 60)}};
       },
       110, {1, 2}},
      // The mirrored owner's user lane satisfies the tree the caller's assistant lane sends; a
      // page of nothing but such rows still leads on to the caller's next ones.
      {"a page holding only another owner's rows",
       [](int page) {
         if (page == 2) return Json{{"results", mirrored_rows_from(100, 100)}};
         return Json{{"results", page == 1 ? rows_from(0, 100) : page == 3 ? rows_from(200, 5) : Json::array()}};
       },
       105, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider = std::make_shared<test_support::FakeMem0Provider>();
    test_support::FakeMem0Client fresh(provider, {.clock = &clock});
    auto answer = c.answer;
    provider->respond_with("get_all", [answer](const Json& args) { return answer(args["page"].get<int>()); });

    run_task(fresh.delete_({.user_id = "u", .agent_id = "a"}));

    ASSERT_EQ(provider->calls("batch_delete").size(), 1u);
    const Json payload = provider->calls("batch_delete")[0].args;
    EXPECT_EQ(payload.size(), c.records);
    EXPECT_EQ(pages_asked(), c.pages);
    std::set<std::string> distinct;
    for (const Json& target : payload) distinct.insert(target["memory_id"].get<std::string>());
    EXPECT_EQ(distinct.size(), payload.size());
  }
}

TEST_F(Mem0BaseClientListTest, NotFoundAfterTheFirstPageEndsPagingElseStatusErrorsPropagate) {
  provider->push("get_all", Json{{"results", rows_from(0, 100)}});
  provider->push_error("get_all", status(404));
  EXPECT_EQ(enumerate().size(), 100u);
  EXPECT_TRUE(logs.contains("get_all returned HTTP 404 on page 2; end of paginated results."));

  // Not absorbed by the paging: the delete raises them as its provider error.
  provider->push_error("get_all", status(404));
  EXPECT_THROW(enumerate(), Mem0ResponseError);

  provider->push("get_all", Json{{"results", rows_from(0, 100)}});
  provider->push("get_all", Json{{"results", rows_from(100, 100)}});
  provider->push_error("get_all", status(500));
  EXPECT_THROW(enumerate(), Mem0UnavailableError);
  EXPECT_EQ(pages_asked(), (std::vector<int>{1, 2, 1, 1, 2, 3}));
}

TEST_F(Mem0BaseClientListTest, EnumerationSendsTheScopeTreeAndHonoursAFailedMetadataFilter) {
  provider->push("get_all", Json::array());
  enumerate(USER);
  EXPECT_EQ(provider->calls("get_all")[0].args["filters"],
            (Json{{"AND", Json::array({{{"user_id", "u"}}, {{"metadata", {{"source", "u"}}}},
                                       {{"metadata", {{"target", "a"}}}}})}}));
  EXPECT_EQ(enumerate(USER, Json{{"start_time", "nope"}}), Json(nullptr));
  EXPECT_EQ(provider->calls("get_all").size(), 1u);
}

// A record takes the row's "id" and "memory" as they stand; a row without an id is still a
// target, and a row that is no mapping fails the enumeration.
// A row without its id names no memory to delete: it is dropped with its warning, the others
// are taken as they stand.
TEST_F(Mem0BaseClientListTest, RecordsTakeIdAndMemoryAsTheyStand) {
  provider->push("get_all", Json::array({
      {{"id", "m1"}, {"memory", "likes tea"}, {"metadata", {{"topic", "tea"}}}, {"score", 0.5}, {"user_id", "u"}},
      {{"memory", "no id"}, {"user_id", "u"}},
      {{"id", "m3"}, {"user_id", "u"}},
  }));
  const std::vector<Chunk> deleted = run_task(client.delete_({.user_id = "u"}));
  EXPECT_EQ(provider->calls("batch_delete")[0].args, (Json::array({{{"memory_id", "m1"}}, {{"memory_id", "m3"}}})));
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0].id, "m1");
  EXPECT_EQ(deleted[0].content, "likes tea");
  EXPECT_EQ(deleted[1].id, "m3");
  EXPECT_EQ(deleted[1].content, std::nullopt);
  EXPECT_TRUE(logs.contains("memory_row_dropped source=Mem0 listing answer position=1 cause=no 'id'"));

  logs.clear();
  provider->push("get_all", Json::array({"text row"}));
  EXPECT_TRUE(run_task(client.delete_({.user_id = "u"})).empty());
  EXPECT_EQ(provider->calls("batch_delete").size(), 1u);
  EXPECT_TRUE(logs.contains("memory_row_dropped source=Mem0 listing answer position=0 cause=str, not a mapping"));
}

}  // namespace
}  // namespace mem0_base_client_list_test
}  // namespace vesk_memory::clients
