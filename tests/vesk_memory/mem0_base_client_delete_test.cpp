// Mem0BaseClient::delete_ and delete_by_user_query: the two delete roads, target resolution,
// per-id failures reported by the provider, and the nested delete of a query.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <memory>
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
namespace {

using host::Json;
using test_support::chunk_ids;
using test_support::ClientLogLine;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;

// A row of user u with agent a, as the provider lists it.
Json stored_row(const std::string& id) {
  return {{"id", id}, {"memory", "memory " + id}, {"user_id", "u"}, {"metadata", {{"source", "u"}, {"target", "a"}}}};
}

// A search hit of user u.
Json hit(const std::string& id, const std::string& memory, double score) {
  return {{"id", id}, {"memory", memory}, {"score", score}, {"user_id", "u"}};
}

Json batch(std::initializer_list<const char*> memory_ids) {
  Json payload = Json::array();
  for (const char* id : memory_ids) payload.push_back({{"memory_id", id}});
  return payload;
}

// Starts the client's provider the way any earlier operation does (a search of nothing).
void start(test_support::FakeMem0Client& client) {
  run_task(client.search({.query = "warm up", .user_id = "someone"}));
}

class Mem0BaseClientDeleteTest : public test_support::FakeMem0ClientTest {
 protected:
  void SetUp() override {
    // The caller's scopes hold m1, m2, m3 (one short page).
    provider->respond_with("get_all", [](const Json&) {
      return Json{{"results", Json::array({stored_row("m1"), stored_row("m2"), stored_row("m3")})}};
    });
  }
  std::vector<Chunk> delete_(DeleteArgs args) { return run_task(client.delete_(std::move(args))); }
  std::vector<Chunk> delete_by_query(DeleteByUserQueryArgs args) {
    return run_task(client.delete_by_user_query(std::move(args)));
  }
  std::vector<ClientLogLine> lines_after_start() const {
    std::vector<ClientLogLine> lines = client_lines();
    std::erase(lines, ClientLogLine{LogLevel::debug, "Initializing Mem0 client"});
    return lines;
  }
};

TEST_F(Mem0BaseClientDeleteTest, NothingToDeleteWithoutAnIdentity) {
  EXPECT_TRUE(delete_({}).empty());
  EXPECT_TRUE(delete_({.memory_ids = std::vector<std::string>{"m1"}}).empty());
  EXPECT_EQ(provider->start_count(), 0);
  EXPECT_TRUE(provider->calls().empty());
  EXPECT_EQ(client_lines(), (std::vector<ClientLogLine>{test_support::no_owner_line("delete"),
                                                        test_support::no_owner_line("delete")}));
}

// A provider's delete-all by identifiers would reach the owner whose identifiers mirror the
// caller's: every delete resolves its targets and removes them by id, started or not.
TEST_F(Mem0BaseClientDeleteTest, ADeleteByIdentityResolvesItsTargetsEvenWhenTheProviderOffersDeleteAll) {
  provider->offers_delete_all = true;
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "started" : "fresh");
    logs.clear();
    const std::size_t batches = provider->calls("batch_delete").size();
    const std::vector<Chunk> deleted = delete_({.user_id = "u"});
    ASSERT_EQ(provider->calls("batch_delete").size(), batches + 1);
    EXPECT_EQ(provider->calls("batch_delete").back().args, batch({"m1", "m2", "m3"}));
    ASSERT_EQ(deleted.size(), 3u);
    EXPECT_EQ(deleted[0], (Chunk{.id = "m1",
                                 .content = "memory m1",
                                 .metadata = {{"message", "Memory deleted successfully"}, {"event", "DELETE"}}}));
    EXPECT_EQ(lines_after_start(),
              (std::vector<ClientLogLine>{
                  {LogLevel::debug, "[delete] Starting with: user_id=u, scopes={'USER', 'ASSISTANT'}"},
                  {LogLevel::info, "[delete] Completed successfully"}}));
  }
  EXPECT_TRUE(provider->calls("delete_all").empty());
}

TEST_F(Mem0BaseClientDeleteTest, ResolveRoadNarrowsToTheGivenIdsInEnumerationOrder) {
  provider->offers_delete_all = true;  // never used
  start(client);
  struct Case {
    const char* name;
    DeleteArgs args;
    Json payload;
  };
  const Case cases[] = {
      {"ids with one unknown", {.memory_ids = std::vector<std::string>{"m1", "zz"}, .user_id = "u"},
       batch({"m1"})},
      {"ids out of order", {.memory_ids = std::vector<std::string>{"m3", "m1", "m3"}, .user_id = "u"},
       batch({"m1", "m3"})},
      {"an empty scope set means both scopes", {.user_id = "u", .scopes = std::set<MemoryScope>{}},
       batch({"m1", "m2", "m3"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = provider->calls("batch_delete").size();
    const std::vector<Chunk> rows = delete_(c.args);
    ASSERT_EQ(provider->calls("batch_delete").size(), before + 1);
    EXPECT_EQ(provider->calls("batch_delete").back().args, c.payload);
    EXPECT_EQ(rows.size(), c.payload.size());
  }
  EXPECT_TRUE(provider->calls("delete_all").empty());

  logs.clear();
  EXPECT_TRUE(delete_({.memory_ids = std::vector<std::string>{"zz"}, .user_id = "u"}).empty());
  EXPECT_EQ(client_lines(),  // no targets: no batch call, no success line, and the caller told so
            (std::vector<ClientLogLine>{
                {LogLevel::debug,
                 "[delete] Starting with: user_id=u, scopes={'USER', 'ASSISTANT'}, memory_ids=['zz']"},
                {LogLevel::warning,
                 "memory_delete_none_found memory_count=1 cause=none of the memory_ids names a memory of the "
                 "owner's scopes, so nothing is deleted"}}));

  // An empty id list names no memory: nothing listed or deleted, one warning, whatever the owner.
  const std::size_t listings = provider->calls("get_all").size();
  const std::size_t batches = provider->calls("batch_delete").size();
  for (const DeleteArgs& args : {DeleteArgs{.memory_ids = std::vector<std::string>{}, .user_id = "u"},
                                 DeleteArgs{.memory_ids = std::vector<std::string>{}}}) {
    logs.clear();
    EXPECT_TRUE(delete_(args).empty());
    EXPECT_EQ(client_lines(),
              (std::vector<ClientLogLine>{
                  {LogLevel::warning,
                   "memory_delete_empty_memory_ids: delete_ with an empty memory_ids list deletes nothing; leave "
                   "memory_ids absent to delete the owner's memories"}}));
  }
  EXPECT_EQ(provider->calls("get_all").size(), listings);
  EXPECT_EQ(provider->calls("batch_delete").size(), batches);
}

// A provider that reports ids it could not delete must not see them reported as deleted.
TEST_F(Mem0BaseClientDeleteTest, IdsTheProviderReportsAsFailedGetNoDeletedRow) {
  provider->push("batch_delete", Json{{"failed_ids", {"m2"}}});
  EXPECT_EQ(chunk_ids(delete_({.user_id = "u"})), (std::vector<std::string>{"m1", "m3"}));
  EXPECT_EQ(lines_after_start(),
            (std::vector<ClientLogLine>{
                {LogLevel::debug, "[delete] Starting with: user_id=u, scopes={'USER', 'ASSISTANT'}"},
                {LogLevel::warning, "memory_batch_delete_failed failed_count=1 memory_ids=['m2']"},
                {LogLevel::info, "[delete] Completed successfully"}}));

  logs.clear();
  provider->push("batch_delete", Json{{"failed_ids", {"m1", "m2", "m3", "other"}}});
  EXPECT_TRUE(delete_({.user_id = "u"}).empty());
  EXPECT_EQ(client_lines(),
            (std::vector<ClientLogLine>{
                {LogLevel::debug, "[delete] Starting with: user_id=u, scopes={'USER', 'ASSISTANT'}"},
                {LogLevel::warning,
                 "memory_batch_delete_failed failed_count=3 memory_ids=['m1', 'm2', 'm3']"}}));
}

// The warning names every failed id only while they are few: past that, the first ones and
// how many more.
TEST_F(Mem0BaseClientDeleteTest, ManyFailedIdsGiveOneShortWarning) {
  Json rows = Json::array(), failed = Json::array();
  for (int i = 0; i < 25; ++i) {
    rows.push_back(stored_row("m" + std::to_string(i)));
    failed.push_back("m" + std::to_string(i));
  }
  provider->respond_with("get_all", [rows](const Json&) { return Json{{"results", rows}}; });
  provider->push("batch_delete", Json{{"failed_ids", failed}});
  EXPECT_TRUE(delete_({.user_id = "u"}).empty());
  EXPECT_EQ(client_lines().back(),
            (ClientLogLine{LogLevel::warning,
                           "memory_batch_delete_failed failed_count=25 memory_ids=['m0', 'm1', 'm2', 'm3', 'm4', "
                           "'m5', 'm6', 'm7', 'm8', 'm9'] ... (+15 more)"}));
}

TEST_F(Mem0BaseClientDeleteTest, BatchFailuresFollowThePolicy) {
  provider->push_error("batch_delete", std::make_exception_ptr(http::WriteTimeout("slow")));
  try {
    delete_({.user_id = "u"});
    FAIL() << "expected Mem0TimeoutError";
  } catch (const Mem0TimeoutError& e) {
    EXPECT_EQ(e.debug_info()["operation"], "memory.delete");
  }
  provider->push_error("batch_delete", std::make_exception_ptr(host::KeyError("memory_id")));
  EXPECT_TRUE(delete_({.user_id = "u"}).empty());
  // The failure line, then the warning of its cause.
  {
    const std::vector<ClientLogLine> lines = client_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], (ClientLogLine{LogLevel::warning, "[delete] Failed with error_type=KeyError"}));
    EXPECT_EQ(lines[lines.size() - 2],
              (ClientLogLine{LogLevel::warning,
                             "memory_operation_failure_cause operation=memory.delete error_type=KeyError"}));
    EXPECT_EQ(lines.back(),
              (ClientLogLine{LogLevel::debug, "memory_operation_failure_detail operation=memory.delete message=memory_id"}));
  }
}

// ---- delete_by_user_query ------------------------------------------------------------------

TEST_F(Mem0BaseClientDeleteTest, QueryDeleteWithoutQueryOrIdentityStartsNothing) {
  // A blank query would delete whatever lies nearest to nothing: refused naming it.
  EXPECT_THROW(delete_by_query({.query = "   ", .user_id = "u"}), MemoryInputError);
  EXPECT_TRUE(delete_by_query({.query = "tea"}).empty());
  EXPECT_EQ(provider->start_count(), 0);
  EXPECT_EQ(client_lines(), std::vector<ClientLogLine>{test_support::no_owner_line("delete_by_user_query")});
}

TEST_F(Mem0BaseClientDeleteTest, QueryDeleteRemovesTheHitsFoundInTheScope) {
  provider->push("search", Json::array({hit("m2", "b", 0.9),
                                        hit("m1", "a", 0.5)}));

  EXPECT_EQ(chunk_ids(delete_by_query({.query = "tea", .user_id = "u"})),
            (std::vector<std::string>{"m1", "m2"}));  // enumeration order
  EXPECT_EQ(provider->calls("search")[0].args["top_k"], 10);
  EXPECT_EQ(provider->calls("batch_delete")[0].args, batch({"m1", "m2"}));
  EXPECT_EQ(lines_after_start(),
            (std::vector<ClientLogLine>{
                {LogLevel::debug,
                 "[delete_by_user_query] Starting with: query=tea, user_id=u, "
                 "scopes={'USER', 'ASSISTANT'}, threshold=0.3, top_k=10"},
                {LogLevel::debug,
                 "[search] Starting with: query=tea, user_id=u, scopes={'USER', 'ASSISTANT'}, "
                 "threshold=0.3, top_k=10, include_important=False, rerank=False"},
                {LogLevel::info, "[search] Completed successfully"},
                {LogLevel::debug,
                 "[delete] Starting with: user_id=u, scopes={'USER', 'ASSISTANT'}, "
                 "memory_ids=['m2', 'm1']"},
                {LogLevel::info, "[delete] Completed successfully"},
                {LogLevel::info, "[delete_by_user_query] Completed successfully"}}));
}

TEST_F(Mem0BaseClientDeleteTest, QueryDeleteEndsQuietlyWhenNothingIsFoundOrInScope) {
  provider->push("search", Json::array());
  EXPECT_TRUE(delete_by_query({.query = "tea", .user_id = "u"}).empty());
  EXPECT_TRUE(provider->calls("get_all").empty());
  EXPECT_FALSE(logs.contains("[delete_by_user_query] Completed successfully"));

  // Hits outside the enumerated scope: nothing deleted, but the query ran to its end.
  provider->push("search", Json::array({hit("elsewhere", "b", 0.9)}));
  EXPECT_TRUE(delete_by_query({.query = "tea", .user_id = "u"}).empty());
  EXPECT_TRUE(provider->calls("batch_delete").empty());
  EXPECT_EQ(client_lines().back(),
            (ClientLogLine{LogLevel::info, "[delete_by_user_query] Completed successfully"}));
}

TEST_F(Mem0BaseClientDeleteTest, FailedNestedDeleteIsNotReportedAsSuccess) {
  provider->push("search", Json::array({hit("m1", "a", 0.9)}));
  provider->push_error("batch_delete", std::make_exception_ptr(host::TypeError("bad payload")));

  EXPECT_TRUE(delete_by_query({.query = "tea", .user_id = "u"}).empty());
  // The failure line, then the warning of its cause.
  {
    const std::vector<ClientLogLine> lines = client_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], (ClientLogLine{LogLevel::warning, "[delete] Failed with error_type=TypeError"}));
    EXPECT_EQ(lines[lines.size() - 2],
              (ClientLogLine{LogLevel::warning,
                             "memory_operation_failure_cause operation=memory.delete error_type=TypeError"}));
    EXPECT_EQ(lines.back(),
              (ClientLogLine{LogLevel::debug, "memory_operation_failure_detail operation=memory.delete message=bad payload"}));
  }
  EXPECT_FALSE(logs.contains("[delete_by_user_query] Completed successfully"));

  // A nested delete that timed out after it was sent may still land: unconfirmed, naming its
  // memory, never answered as failed.
  provider->push("search", Json::array({hit("m1", "a", 0.9)}));
  provider->push_error("batch_delete", std::make_exception_ptr(http::ReadTimeout("slow")));
  try {
    delete_by_query({.query = "tea", .user_id = "u"});
    FAIL() << "expected MemoryWriteUnconfirmedError";
  } catch (const MemoryWriteUnconfirmedError& e) {
    EXPECT_EQ(e.debug_info()["operation"], "memory.delete");
    EXPECT_EQ(e.debug_info()["unconfirmed"], Json::array({"m1"}));
  }
}

// The provider refusing every target is a failed delete, even though nothing was raised.
TEST_F(Mem0BaseClientDeleteTest, QueryDeleteThatTheProviderRefusesEntirelyIsNoSuccess) {
  const Json hits = Json::array({hit("m1", "a", 0.9),
                                 hit("m2", "b", 0.8)});
  provider->push("search", hits);
  provider->push("batch_delete", Json{{"failed_ids", {"m1", "m2"}}});

  EXPECT_TRUE(delete_by_query({.query = "tea", .user_id = "u"}).empty());
  EXPECT_EQ(client_lines().back(),
            (ClientLogLine{LogLevel::warning,
                           "memory_batch_delete_failed failed_count=2 memory_ids=['m1', 'm2']"}));
  EXPECT_FALSE(logs.contains("[delete_by_user_query] Completed successfully"));

  // A partial refusal still removed something: the query delete succeeded.
  logs.clear();
  provider->push("search", hits);
  provider->push("batch_delete", Json{{"failed_ids", {"m2"}}});
  EXPECT_EQ(chunk_ids(delete_by_query({.query = "tea", .user_id = "u"})), std::vector<std::string>{"m1"});
  EXPECT_EQ(client_lines().back(),
            (ClientLogLine{LogLevel::info, "[delete_by_user_query] Completed successfully"}));
}

// ---- Lanes ---------------------------------------------------------------------------------

// Rows as adds by user u and agent a (and others) file them: a single USER add names the user
// only, a single ASSISTANT add the agent only, an add to both scopes names both, swapped in the
// assistant lane.
const Json LANE_ROWS = Json::parse(R"([
  {"id": "u-user", "memory": "x", "user_id": "u", "metadata": {"source": "u", "target": "a"}},
  {"id": "u-both-user", "memory": "x", "user_id": "u", "agent_id": "a", "metadata": {"source": "u", "target": "a"}},
  {"id": "u-both-assistant", "memory": "x", "user_id": "a", "agent_id": "u", "metadata": {"source": "a", "target": "u"}},
  {"id": "a-assistant", "memory": "x", "agent_id": "a", "metadata": {"source": "a", "target": "u"}},
  {"id": "v-user", "memory": "x", "user_id": "v", "metadata": {"source": "v", "target": "a"}},
  {"id": "v-both-assistant", "memory": "x", "user_id": "a", "agent_id": "v", "metadata": {"source": "a", "target": "v"}}
])");

// Whether `row` satisfies a filter tree of "AND"/"OR" groups, identity leaves and
// {"metadata": {K: V}} leaves.
bool satisfies(const Json& row, const Json& tree) {
  if (auto group = tree.find("AND"); group != tree.end())
    return std::all_of(group->begin(), group->end(), [&](const Json& clause) { return satisfies(row, clause); });
  if (auto group = tree.find("OR"); group != tree.end())
    return std::any_of(group->begin(), group->end(), [&](const Json& clause) { return satisfies(row, clause); });
  const auto leaf = tree.items().begin();
  if (leaf.key() == "metadata") {
    for (const auto& [key, value] : leaf.value().items())
      if (row.value("metadata", Json::object()).value(key, Json()) != value) return false;
    return true;
  }
  return row.value(leaf.key(), Json()) == leaf.value();
}

// Serves `rows` through `provider`: listing by filter tree (one page), batch delete by id.
std::shared_ptr<std::vector<Json>> serve(test_support::FakeMem0Provider& provider, const Json& rows) {
  auto store = std::make_shared<std::vector<Json>>(rows.begin(), rows.end());
  provider.respond_with("get_all", [store](const Json& args) {
    Json page = Json::array();
    for (const Json& row : *store)
      if (satisfies(row, args["filters"])) page.push_back(row);
    return Json{{"results", page}};
  });
  provider.respond_with("batch_delete", [store](const Json& memories) {
    for (const Json& memory : memories)
      std::erase_if(*store, [&](const Json& row) { return row["id"] == memory["memory_id"]; });
    return Json{{"message", "deleted"}};
  });
  return store;
}

// A delete by one identity removes the memories of both its lanes, whether it is the client's
// first operation or comes after start-up.
TEST(Mem0BaseClientDeleteLanes, OneIdentityRemovesBothLanesStartedOrNot) {
  struct Case {
    const char* name;
    DeleteArgs args;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"user alone", {.user_id = "u"}, {"a-assistant", "v-user", "v-both-assistant"}},
      {"agent alone", {.agent_id = "a"}, {"u-user", "v-user"}},
  };
  for (const Case& c : cases) {
    for (const bool started : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (started ? ", started client" : ", fresh client"));
      auto provider = std::make_shared<test_support::FakeMem0Provider>();
      provider->offers_delete_all = true;
      const auto store = serve(*provider, LANE_ROWS);
      test_support::FakeMem0Client client(provider);
      if (started) start(client);

      run_task(client.delete_(c.args));

      EXPECT_TRUE(provider->calls("delete_all").empty());
      std::vector<std::string> left;
      for (const Json& row : *store) left.push_back(row["id"].get<std::string>());
      EXPECT_EQ(left, c.left);
    }
  }
}

// Adds to both scopes by user u with agent a and by user a with agent u file each lane under
// the other owner's pair and direction; only the lane marker tells them apart. A delete of
// one owner, of either scope or both, started or not, leaves every memory of the other.
TEST(Mem0BaseClientDeleteLanes, ADeleteNeverReachesTheMirroredOwnersLanes) {
  const Json rows = Json::parse(R"([
    {"id": "ua-user", "memory": "x", "user_id": "u", "agent_id": "a",
     "metadata": {"source": "u", "target": "a", "role": "user"}},
    {"id": "ua-assistant", "memory": "x", "user_id": "a", "agent_id": "u",
     "metadata": {"source": "a", "target": "u", "role": "assistant"}},
    {"id": "au-user", "memory": "x", "user_id": "a", "agent_id": "u",
     "metadata": {"source": "a", "target": "u", "role": "user"}},
    {"id": "au-assistant", "memory": "x", "user_id": "u", "agent_id": "a",
     "metadata": {"source": "u", "target": "a", "role": "assistant"}}
  ])");
  struct Case {
    const char* name;
    std::optional<std::set<MemoryScope>> scopes;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"identity alone", std::nullopt, {"au-user", "au-assistant"}},
      {"user scope", std::set{MemoryScope::USER}, {"ua-assistant", "au-user", "au-assistant"}},
      {"assistant scope", std::set{MemoryScope::ASSISTANT}, {"ua-user", "au-user", "au-assistant"}},
  };
  for (const Case& c : cases) {
    for (const bool started : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (started ? ", started client" : ", fresh client"));
      auto provider = std::make_shared<test_support::FakeMem0Provider>();
      provider->offers_delete_all = true;
      const auto store = serve(*provider, rows);
      test_support::FakeMem0Client client(provider);
      if (started) start(client);

      run_task(client.delete_({.user_id = "u", .agent_id = "a", .scopes = c.scopes}));

      std::vector<std::string> left;
      for (const Json& row : *store) left.push_back(row["id"].get<std::string>());
      EXPECT_EQ(left, c.left);
    }
  }
}

}  // namespace
}  // namespace vesk_memory::clients
