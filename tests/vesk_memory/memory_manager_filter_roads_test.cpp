// Metadata and keyword filters through MemoryManager on the in-process engine's two stores: the
// embedded "memory" store and the Elasticsearch store over the stand-in (and, as the
// "LiveElasticsearch" variant, over the cluster VESK_TEST_ELASTICSEARCH_URL names) select the
// same memories, and a filter either refuses leaves every memory in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/elasticsearch_target.hpp"
#include "support/engine_roads.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_filter_roads_test {
namespace {

using host::Json;
using test_support::ElasticsearchRoad;
using test_support::run_task;
using test_support::sorted_contents;
using vesk_core::Chunk;
using vesk_inference::Message;

// Runs the same three memories through MemoryManager for one store after another and compares what
// comes back from listing, searching and deleting. Each scenario is a coroutine that fills the
// store first, then awaits its calls in order and normally closes the manager as its last step,
// all inside one `run_task`. Filters travel as JSON through the small `listed` and `deleted`
// wrappers, which sort the answers so that the order a store returns rows in does not matter.
// Scenarios that need separate data use separate owner names in the same store. The last test is
// not parameterised, because it inspects the requests an Elasticsearch server recorded.
constexpr const char* AGENT = "concierge";

// The metadata differs on purpose: `category` is a text on all three memories, `n` is a number
// from 1 to 3, and `label` is absent from the last one, so filters also meet a missing key.
struct Memory {
  const char* text;
  Json metadata;
};

// Expected lists in the scenarios are written in this order, which is also alphabetical by text,
// as sorted answers need. The labels "Food Court" and "Food" share a prefix, so a filter on one
// has to compare the whole value.
const std::vector<Memory> MEMORIES = {
    {"drinks coffee at noon", {{"category", "drinks"}, {"n", 1}, {"label", "Food Court"}}},
    {"plays chess on sundays", {{"category", "games"}, {"n", 2}, {"label", "Food"}}},
    {"walks the dog", {{"category", "pets"}, {"n", 3}}},
};

std::vector<std::string> ids(const std::vector<Chunk>& rows) {
  std::vector<std::string> out;
  for (const Chunk& row : rows) out.push_back(row.id);
  return out;
}

// The memories, added for `user`; their ids.
host::Task<std::vector<std::string>> remember(MemoryManager& manager, std::string user) {
  std::vector<std::string> added;
  for (const Memory& memory : MEMORIES) {
    // With `infer` off, each add is expected to yield exactly one row for its one message. The
    // returned ids therefore follow the order of MEMORIES.
    const auto rows = co_await manager.add({.user_id = user,
                                            .agent_id = AGENT,
                                            .messages = std::vector<Message>{Message::user(memory.text)},
                                            .metadata = memory.metadata,
                                            .infer = false});
    // EXPECT is used rather than ASSERT because ASSERT expands to a plain `return`, which a
    // coroutine may not contain. A wrong count is reported and the loop carries on.
    EXPECT_EQ(rows.size(), 1u) << memory.text;
    for (const Chunk& row : rows) added.push_back(row.id);
  }
  co_return added;
}

// Called without filters, this lists everything the owner has under AGENT, which is how the
// scenarios prove that a delete left the memories in place.
host::Task<std::vector<std::string>> listed(MemoryManager& manager, std::string user,
                                            std::optional<Json> metadata = std::nullopt,
                                            std::optional<Json> keywords = std::nullopt) {
  co_return sorted_contents(co_await manager.list_memories(
      {.user_id = std::move(user), .agent_id = AGENT, .metadata = std::move(metadata), .keywords = std::move(keywords)}));
}

// Gives the texts of the rows `delete_` answers with. `metadata` has no default, so a caller has
// to write `std::nullopt` to delete without a filter. The ids, when given, narrow the delete
// within the same user and agent.
host::Task<std::vector<std::string>> deleted(MemoryManager& manager, std::string user, std::optional<Json> metadata,
                                             std::optional<std::vector<std::string>> memory_ids = std::nullopt) {
  co_return sorted_contents(co_await manager.delete_(
      {.memory_ids = std::move(memory_ids), .user_id = std::move(user), .agent_id = AGENT, .metadata = std::move(metadata)}));
}

// `name` becomes the suffix of the test name, so it may hold only letters, digits and underscores.
// `store` selects the engine's options, and `elasticsearch` decides which server the fixture sets
// up, even for the road that does not use it.
struct FilterRoad {
  const char* name;
  const char* store;
  ElasticsearchRoad elasticsearch = ElasticsearchRoad::stand_in;
};

// The last two rows use the same store and differ only in the server behind it. The longer name
// lets a test filter pick or leave out the live runs.
const FilterRoad FILTER_ROADS[] = {
    {"memory", "memory"},
    {"elasticsearch", "elasticsearch"},
    {"elasticsearch_LiveElasticsearch", "elasticsearch", ElasticsearchRoad::live},
};

// The engine lives as long as the event loop it was built on: each scenario runs on one loop.
class MemoryManagerFilterRoadsTest : public ::testing::TestWithParam<FilterRoad> {
 protected:
  // GTEST_SKIP returns from SetUp before the manager is built, and GoogleTest then leaves out the
  // test body. That is why the tests can dereference `manager` without checking it.
  void SetUp() override {
    if (const auto why = servers.elasticsearch_target.unavailable()) GTEST_SKIP() << *why;
    manager.emplace(test_support::engine_road_options(servers, GetParam().store));
  }

  // Members are destroyed in reverse order, so the manager goes before the servers it talks to and
  // before the environment. It is optional because its options need the servers and the skip check
  // has to come first.
  test_support::LoopbackManagerEnv env;
  test_support::EngineRoadServers servers{GetParam().elasticsearch};
  std::optional<MemoryManager> manager;
};

host::Task<void> keyword_lists(MemoryManager& manager) {
  co_await remember(manager, "alice");
  // One matching word is enough, since neither memory holds both, and "COFFEE" finds "coffee", so
  // case is ignored.
  EXPECT_EQ(co_await listed(manager, "alice", std::nullopt, Json::array({"COFFEE", "chess"})),
            (std::vector<std::string>{"drinks coffee at noon", "plays chess on sundays"}));
  EXPECT_EQ(co_await listed(manager, "alice", std::nullopt, Json::array({"dog"})),
            std::vector<std::string>{"walks the dog"});
  // A bare string is accepted in place of a list and also matches regardless of case.
  EXPECT_EQ(co_await listed(manager, "alice", std::nullopt, Json("Chess")),
            std::vector<std::string>{"plays chess on sundays"});
  // A word that no memory holds must give an empty list, not fall back to the unfiltered one.
  EXPECT_EQ(co_await listed(manager, "alice", std::nullopt, Json::array({"golf"})), std::vector<std::string>{});
  // Closing is awaited here, inside the scenario, because the engine belongs to the event loop
  // that `run_task` drives.
  co_await manager.aclose();
}

TEST_P(MemoryManagerFilterRoadsTest, KeywordListListsMemoriesHoldingAnyWord) { run_task(keyword_lists(*manager)); }

// Builds from the inside out, wrapping with "$or" on even steps and "$not" on odd ones. Three
// levels give {"$or": [{"$not": [{"$or": [{"category": "drinks"}]}]}]}.
Json nested_or(int levels) {
  Json filter = {{"category", "drinks"}};
  for (int i = 0; i < levels; ++i) filter = {{i % 2 == 0 ? "$or" : "$not", Json::array({std::move(filter)})}};
  return filter;
}

host::Task<void> refused_filters(MemoryManager& manager) {
  co_await remember(manager, "alice");
  // The baseline for every later comparison. Its size is checked first, as otherwise an empty
  // store would make all the "nothing was removed" checks pass.
  const std::vector<std::string> all = co_await listed(manager, "alice");
  EXPECT_EQ(all.size(), MEMORIES.size());
  // Each entry is malformed in its own way: an unknown operator, an empty condition, an operand of
  // the wrong kind, an empty "OR" or "NOT", or nesting 3000 levels deep.
  const Json refused[] = {
      {{"category", {{"regex", "work"}}}},
      {{"category", Json::object()}},
      {{"category", {{"contains", Json::array()}}}},
      {{"OR", Json::array()}},
      {{"NOT", Json::array()}},
      {{"category", {{"eq", {"drinks", "games"}}}}},
      {{"n", {{"gt", nullptr}}}},
      {{"n", {{"lt", {{"a", 1}}}}}},
      nested_or(3000),
  };
  for (const Json& metadata : refused) {
    // The text is cut because the nested filter alone dumps to more than 31,000 characters, which
    // would swamp a failure message.
    const std::string shown = metadata.dump().substr(0, 200);
    EXPECT_EQ(co_await listed(manager, "alice", metadata), std::vector<std::string>{}) << shown;
    EXPECT_EQ(co_await deleted(manager, "alice", metadata), std::vector<std::string>{}) << shown;
    // An empty answer from the delete does not prove that nothing was removed, so the whole scope
    // is listed again after each filter.
    EXPECT_EQ(co_await listed(manager, "alice"), all) << shown;
  }
  // Filters that select nothing delete nothing, however they are written.
  for (const Json& metadata : {Json{{"category", {{"contains", "?"}}}}, Json{{"NOT", {Json::object()}}},
                               Json{{"category", "Drinks"}}, Json{{"n", "1"}}}) {
    // Unlike the refused filters, these are well formed but match no memory: no category contains
    // "?", "Drinks" differs from "drinks" in case, and the text "1" is not the number 1.
    EXPECT_EQ(co_await deleted(manager, "alice", metadata), std::vector<std::string>{}) << metadata.dump();
  }
  EXPECT_EQ(co_await listed(manager, "alice"), all);
  co_await manager.aclose();
}

TEST_P(MemoryManagerFilterRoadsTest, RefusedFilterDeletesAndListsNothing) { run_task(refused_filters(*manager)); }

// A delete of named memories removes exactly those a delete of the whole scope removes with the
// same filter (two owners holding the same memories, one deleted each way).
host::Task<void> deletes_agree(MemoryManager& manager) {
  // Every filter here has to select at least one memory. For {"label": null} that can only be
  // "walks the dog": no memory stores a null, so a missing key has to count as one.
  const Json filters[] = {
      {{"category", "drinks"}},
      {{"n", {{"gte", 2}}}},
      {{"label", {{"nin", {"Food Court"}}}}},
      {{"NOT", {{{"category", "games"}}}}},
      {{"label", nullptr}},
  };
  int owner = 0;
  for (const Json& metadata : filters) {
    // Each filter gets a fresh pair of owners, such as "scope0" and "ids0", so what one round
    // deletes cannot change the next.
    const std::string by_scope = "scope" + std::to_string(owner), by_ids = "ids" + std::to_string(owner);
    ++owner;
    co_await remember(manager, by_scope);
    // All three ids are kept and passed to the delete, so the filter alone decides which of them
    // go.
    const std::vector<std::string> named = co_await remember(manager, by_ids);
    const auto scope_deleted = co_await deleted(manager, by_scope, metadata);
    const auto ids_deleted = co_await deleted(manager, by_ids, metadata, named);
    EXPECT_EQ(ids_deleted, scope_deleted) << metadata.dump();
    // Without this check, two deletes that both removed nothing would count as agreement.
    EXPECT_FALSE(scope_deleted.empty()) << metadata.dump();
    // The survivors are compared as well, which catches a delete that reports the right rows but
    // removes others.
    EXPECT_EQ(co_await listed(manager, by_ids), co_await listed(manager, by_scope)) << metadata.dump();
  }
  co_await manager.aclose();
}

TEST_P(MemoryManagerFilterRoadsTest, DeleteByIdsAndDeleteOfTheScopeAgree) { run_task(deletes_agree(*manager)); }

// What an operation answered: its rows' texts, or the kind of error it raised.
template <class Operation>
host::Task<std::string> bound_outcome(Operation operation) {
  // Both results and errors become text, so one string comparison covers them. `host::Exception`
  // is caught first, which leaves the "foreign error" label for standard exceptions of other
  // types. An answer with no rows gives just "rows:".
  try {
    const std::vector<std::string> rows = sorted_contents(co_await operation());
    std::string shown = "rows:";
    for (const std::string& row : rows) shown += " [" + row + "]";
    co_return shown;
  } catch (const host::Exception& error) {
    co_return std::string("error: ") + error.class_name();
  } catch (const std::exception& error) {
    co_return std::string("foreign error: ") + error.what();
  }
}

// Range bounds past every number a memory can hold, above and below: the listing and the
// search give the comparison's answer alike, never an exception from outside the filter's family.
host::Task<void> bounds_out_of_range(MemoryManager& manager) {
  co_await remember(manager, "alice");
  const std::string every = "rows: [drinks coffee at noon] [plays chess on sundays] [walks the dog]", none = "rows:";
  struct Bound {
    Json value;
    bool above;  // above every stored number, else below every one
  };
  // The bounds sit just outside the signed 64-bit range or far beyond it: 2^63 is one more than
  // its maximum, and -9223372036854775809 is one less than its minimum. The latter is parsed from
  // text because no standard 64-bit integer type can hold it.
  const Bound bounds[] = {
      {Json(std::numeric_limits<std::uint64_t>::max()), true},
      {Json(std::uint64_t{1} << 63), true},
      {Json(1e300), true},
      {Json::parse("-9223372036854775809"), false},
      {Json(-1e300), false},
  };
  for (const Bound& bound : bounds) {
    for (const char* op : {"lt", "lte", "gt", "gte", "eq", "ne"}) {
      const std::string name = op;
      // The prefix covers the strict and the inclusive operator together. For a bound above all
      // values "lt" and "lte" hold for every memory, for one below "gt" and "gte" do. "eq" holds
      // for none and "ne" for all, whichever side the bound is on.
      const bool holds = name == "ne" || (bound.above ? name.starts_with("lt") : name.starts_with("gt"));
      const Json metadata = {{"n", {{op, bound.value}}}};
      const std::string by_list = co_await bound_outcome(
          [&]() { return manager.list_memories({.user_id = "alice", .agent_id = AGENT, .metadata = metadata}); });
      // The query has one word from each memory and the threshold is 0.0, so that the filter, not
      // the score, decides which rows come back.
      const std::string by_search = co_await bound_outcome([&]() {
        return manager.search(
            {.query = "coffee chess dog", .user_id = "alice", .agent_id = AGENT, .metadata = metadata, .threshold = 0.0});
      });
      EXPECT_EQ(by_list, holds ? every : none) << metadata.dump();
      EXPECT_EQ(by_search, by_list) << metadata.dump();
    }
  }
  co_await manager.aclose();
}

TEST_P(MemoryManagerFilterRoadsTest, OutOfRangeBoundAnswersAlikeOnListAndSearch) {
  run_task(bounds_out_of_range(*manager));
}

// Reads that answer nothing for a cause the caller can mend say so: one warning each, naming
// the cause (the key, the kinds, the missing owner), never a value the caller gave.
// A case's id: `id` (by default `user`), left out when the case names no owner.
std::optional<std::string> owner_id(const std::string& user, std::optional<std::string> id = std::nullopt) {
  // An empty user drops whichever id is asked for. `owner_id("alice", AGENT)` gives "concierge",
  // while `owner_id("", AGENT)` gives nothing, so a case without an owner also names no agent.
  if (user.empty()) return std::nullopt;
  return id ? id : user;
}

host::Task<void> silent_empties(MemoryManager& manager) {
  co_await remember(manager, "alice");
  struct Empty {
    const char* name;
    bool search;
    std::string user;
    Json metadata;
    std::vector<std::string> said;  // in the one warning
  };
  // The cases rely on `category` and `label` holding only texts and `n` only numbers, which is
  // true until the add after the loop.
  const std::vector<Empty> empties = {
      {"a number range on a key of texts", false, "alice", {{"category", {{"gte", 3}}}},
       {"memory_filter_kind_unmet", "category (a number condition, its values are texts)"}},
      {"a number range on a key of texts, searched", true, "alice", {{"label", {{"lt", 7}}}},
       {"memory_filter_kind_unmet", "label (a number condition, its values are texts)"}},
      {"a text equality on a key of numbers", false, "alice", {{"n", "2"}},
       {"memory_filter_kind_unmet", "n (a text condition, its values are numbers)"}},
      {"a substring on a key of numbers, searched", true, "alice", {{"n", {{"contains", "2"}}}},
       {"memory_filter_kind_unmet", "n (a text condition, its values are numbers)"}},
      {"a listing naming no owner", false, "", Json(), {"memory_owner_missing operation=list_memories"}},
      {"a search naming no owner", true, "", Json(), {"memory_owner_missing operation=search"}},
  };
  for (const Empty& empty : empties) {
    SCOPED_TRACE(empty.name);
    // A new capture for each case keeps the count of warnings to this one read.
    test_support::LogCapture logs;
    // A null `metadata` marks a case without a filter, and is passed on as an absent option rather
    // than as a JSON null.
    const std::optional<Json> metadata = empty.metadata.is_null() ? std::nullopt : std::optional(empty.metadata);
    const std::vector<Chunk> rows =
        empty.search ? co_await manager.search({.query = "coffee chess dog", .user_id = owner_id(empty.user),
                                                .agent_id = owner_id(empty.user, AGENT), .metadata = metadata,
                                                .threshold = 0.0})
                     : co_await manager.list_memories({.user_id = owner_id(empty.user),
                                                       .agent_id = owner_id(empty.user, AGENT),
                                                       .metadata = metadata});
    EXPECT_TRUE(rows.empty());
    const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
    EXPECT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    // EXPECT does not stop the case, so this keeps `warnings[0]` from being read when there is
    // none.
    if (warnings.size() != 1) continue;
    for (const std::string& said : empty.said) EXPECT_NE(warnings[0].find(said), std::string::npos) << warnings[0];
    // The caller's operands are no part of the cause.
    EXPECT_EQ(warnings[0].find("\"2\""), std::string::npos) << warnings[0];
  }
  // A key holding both kinds meets the condition's kind: no warning, and the rows it selects.
  co_await manager.add({.user_id = "alice", .agent_id = AGENT,
                        .messages = std::vector<Message>{Message::user("reads the paper")},
                        .metadata = Json{{"n", "many"}}, .infer = false});
  // The capture starts after the add, so only the read is checked. `n` now holds 1, 2, 3 and
  // "many". The text is passed over by the range, and only the memory with 3 is selected.
  test_support::LogCapture logs;
  EXPECT_EQ(co_await listed(manager, "alice", Json{{"n", {{"gte", 3}}}}), std::vector<std::string>{"walks the dog"});
  EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning), std::vector<std::string>{});
  co_await manager.aclose();
}

TEST_P(MemoryManagerFilterRoadsTest, AReadThatCanMatchNothingSaysWhy) { run_task(silent_empties(*manager)); }

// Every TEST_P above runs once for each row of FILTER_ROADS, with the row's name at the end of the
// test name.
INSTANTIATE_TEST_SUITE_P(Stores, MemoryManagerFilterRoadsTest, ::testing::ValuesIn(FILTER_ROADS),
                         [](const ::testing::TestParamInfo<FilterRoad>& info) { return std::string(info.param.name); });

// Elasticsearch: a read by id carries the owner's clause, so another user's update or delete of
// a memory id never brings that memory out of the index.
host::Task<void> foreign_reads_by_id(MemoryManager& manager, test_support::ElasticsearchServer& elasticsearch) {
  const auto add = [&manager](std::string user, std::string text) {
    return manager.add({.user_id = std::move(user),
                        .agent_id = AGENT,
                        .messages = std::vector<Message>{Message::user(std::move(text))},
                        .infer = false});
  };
  const std::vector<std::string> alice = ids(co_await add("alice", "Alice keeps her diary in the drawer"));
  co_await add("bob", "Bob drinks tea");
  EXPECT_EQ(alice.size(), 1u);
  if (alice.size() != 1) co_return;

  // Drops the requests made by the two adds, so that the checks below see only bob's update and
  // delete.
  elasticsearch.clear_requests();
  EXPECT_FALSE((co_await manager.update(
                    {.memory_id = alice[0], .new_content = "Bob was here", .user_id = "bob", .agent_id = AGENT}))
                   .has_value());
  EXPECT_EQ(co_await deleted(manager, "bob", std::nullopt, alice), std::vector<std::string>{});

  // Counts the searches that select by id. A plain "get" is ruled out because it fetches a
  // document by id alone and has no room for an owner clause. The search for "Alice" is
  // case-sensitive, so the user id "alice" in a response would not trip it.
  int by_id = 0;
  for (const auto& request : elasticsearch.requests()) {
    EXPECT_NE(request.api, "get") << request.path;
    EXPECT_EQ(request.response.dump().find("Alice"), std::string::npos) << request.api << " " << request.path;
    if (request.api == "search" && request.text.find("\"ids\"") != std::string::npos) {
      ++by_id;
      EXPECT_NE(request.text.find("\"bob\""), std::string::npos) << request.text;
    }
  }
  // One search is expected from the update and one from the delete. Without this count the loop
  // would also pass if no read by id had been recorded.
  EXPECT_EQ(by_id, 2);
  // Asks the server directly rather than the manager, so the answer does not depend on the
  // filtering under test.
  EXPECT_TRUE(elasticsearch.stored(test_support::ENGINE_ROAD_COLLECTION, alice[0]).has_value());
  co_await manager.aclose();
}

TEST(MemoryManagerElasticsearchReadsById, AnotherOwnersMemoryNeverLeavesTheIndex) {
  test_support::LoopbackManagerEnv env;
  test_support::EngineRoadServers servers;
  MemoryManager manager(test_support::engine_road_options(servers, "elasticsearch"));
  run_task(foreign_reads_by_id(manager, servers.elasticsearch));
}

}  // namespace
}  // namespace memory_manager_filter_roads_test
}  // namespace vesk_memory
