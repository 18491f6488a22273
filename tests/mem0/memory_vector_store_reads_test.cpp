// Reads of the "memory" store that share what the store keeps or reuse what an earlier read
// prepared: rows share payloads, searches reuse scratch memory per thread and compiled filters,
// and identity checks are skipped for columns every row meets. Each must give exactly what a
// read that prepared everything afresh would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "mem0/vector_stores/filters.hpp"
#include "mem0/vector_stores/memory.hpp"

namespace mem0 {
namespace {

std::vector<std::string> sorted_row_ids(const std::vector<OutputData>& rows) {
  std::vector<std::string> ids;
  for (const OutputData& row : rows) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> row_ids_in_order(const std::vector<OutputData>& rows) {
  std::vector<std::string> ids;
  for (const OutputData& row : rows) ids.push_back(row.id);
  return ids;
}

TEST(MemoryVectorStoreReads, RowsShareTheStoredPayloadAndTakingOneLeavesTheStoreAlone) {
  MemoryVectorStore store({});
  const host::Json payload = {{"user_id", "u1"}, {"data", "likes tea"}};
  store.insert({{1, 0}}, {payload}, {"a"});

  std::vector<OutputData> first = store.search({.vectors = {1, 0}, .filters = {{"user_id", "u1"}}});
  const std::vector<OutputData> second = store.list({.filters = {{"user_id", "u1"}}});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(&*first[0].payload, &*second[0].payload);  // one mapping, not a copy per read

  host::Json mine = std::move(first[0].payload).take();
  mine["data"] = "changed";
  EXPECT_EQ(*second[0].payload, payload);
  EXPECT_EQ(*store.get("a")->payload, payload);

  // A row read before a write keeps the payload it read.
  store.update("a", std::nullopt, host::Json{{"user_id", "u1"}, {"data", "likes coffee"}});
  EXPECT_EQ(*second[0].payload, payload);
  EXPECT_EQ(store.get("a")->payload->at("data"), "likes coffee");
}

// The store is rewritten step by step so that one owner holds every row, then not, then again;
// after each step every identity filter finds exactly the rows a check of each payload finds,
// in search and in list.
TEST(MemoryVectorStoreReads, IdentityChecksFollowWhoHoldsTheRowsThroughEveryWrite) {
  const host::Json u1a1 = {{"user_id", "u1"}, {"agent_id", "a1"}};
  const host::Json u2a1 = {{"user_id", "u2"}, {"agent_id", "a1"}};
  const host::Json listed = {{"user_id", {"u1"}}, {"agent_id", "a1"}};
  struct Step {
    const char* name;
    std::function<void(MemoryVectorStore&, std::map<std::string, host::Json>&)> apply;
  };
  const auto put = [](std::string id, host::Json payload) {
    return [id, payload](MemoryVectorStore& store, std::map<std::string, host::Json>& rows) {
      store.insert({{1, static_cast<float>(id.size())}}, {payload}, {id});
      rows[id] = payload;
    };
  };
  const auto update = [](std::string id, host::Json payload) {
    return [id, payload](MemoryVectorStore& store, std::map<std::string, host::Json>& rows) {
      store.update(id, std::nullopt, payload);
      rows[id] = payload;
    };
  };
  // A write the store refuses changes nothing.
  const auto refused = [](std::string id, host::Json payload) {
    return [id, payload](MemoryVectorStore& store, std::map<std::string, host::Json>&) {
      EXPECT_THROW(store.insert({{1, static_cast<float>(id.size())}}, {payload}, {id}), host::ValueError);
    };
  };
  const auto erase = [](std::string id) {
    return [id](MemoryVectorStore& store, std::map<std::string, host::Json>& rows) {
      store.delete_(id);
      rows.erase(id);
    };
  };
  const Step steps[] = {
      {"OneOwner", put("m0", u1a1)},
      {"OneOwnerTwoRows", put("m1", u1a1)},
      {"SecondOwnerArrives", put("m2", u2a1)},
      {"SecondOwnerLeavesByUpdate", update("m2", u1a1)},
      {"UpsertHandsARowToTheSecondOwner", put("m0", u2a1)},
      {"TheSecondOwnersRowIsDeleted", erase("m0")},
      {"AnOwnerThatIsNoTextIsRefused", refused("m3", listed)},
      {"ARowWithoutOwner", put("m4", {{"data", "x"}})},
      {"TheLastOneOfTheFirstOwnerGoes", erase("m1")},
  };
  const host::Json filters[] = {
      host::Json::object(),  {{"user_id", "u1"}}, {{"user_id", "u2"}}, {{"user_id", "u1"}, {"agent_id", "a1"}},
      {{"agent_id", "a1"}},  {{"run_id", "r1"}},  {{"AND", {{{"user_id", "u1"}}, {{"user_id", "u2"}}}}},
  };
  MemoryVectorStore store({});
  std::map<std::string, host::Json> rows;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply(store, rows);
    for (const host::Json& filter_json : filters) {
      SCOPED_TRACE(filter_json.dump());
      const Filter filter = Filter::compile(filter_json);
      std::vector<std::string> expected;
      for (const auto& [id, payload] : rows) {
        if (filter.matches(payload)) expected.push_back(id);
      }
      EXPECT_EQ(sorted_row_ids(store.search({.vectors = {1, 1}, .filters = filter_json, .top_k = 10})), expected);
      EXPECT_EQ(sorted_row_ids(store.list({.filters = filter_json})), expected);
    }
  }
  store.reset();
  put("m5", u2a1)(store, rows);
  EXPECT_TRUE(store.search({.vectors = {1, 1}, .filters = {{"user_id", "u1"}}}).empty());
  EXPECT_EQ(row_ids_in_order(store.search({.vectors = {1, 1}, .filters = {{"user_id", "u2"}}})),
            std::vector<std::string>{"m5"});
}

// A compiled filter is reused only for a filter written the same way: 1 and 1.0 are equal
// values but different texts to look for, and 0.0 and -0.0 likewise.
TEST(MemoryVectorStoreReads, AFilterWrittenDifferentlyIsNeverAnsweredWithAnotherOnesRows) {
  MemoryVectorStore store({});
  const std::vector<std::string> ids = {"negative", "point", "whole", "zero"};
  store.insert({{1, 0}, {1, 0}, {1, 0}, {1, 0}},
               {{{"data", "t-0.0"}}, {{"data", "v1.0"}}, {{"data", "v1 x"}}, {{"data", "s0.0"}}}, ids);
  struct Case {
    host::Json operand;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {1.0, {"point"}},
      {1, {"point", "whole"}},
      {1.0, {"point"}},
      {0.0, {"negative", "zero"}},
      {-0.0, {"negative"}},
      {0.0, {"negative", "zero"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operand.dump());
    const host::Json filters = {{"data", {{"contains", c.operand}}}};
    const Filter fresh = Filter::compile(filters);
    std::vector<std::string> expected;
    for (const std::string& id : ids) {
      if (fresh.matches(*store.get(id)->payload)) expected.push_back(id);
    }
    ASSERT_EQ(expected, c.ids) << "the filter language itself reads these apart";
    EXPECT_EQ(sorted_row_ids(store.search({.vectors = {1, 0}, .filters = filters, .top_k = 5})), c.ids);
    EXPECT_EQ(sorted_row_ids(store.list({.filters = filters})), c.ids);
  }
  // A refused filter is refused every time, not remembered as anything.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(store.search({.vectors = {1, 0}, .filters = {{"data", {{"like", "x"}}}}}), host::ValueError);
  }
}

// Several threads search one store at once, each with its own query and page size: each gets
// what the same search alone gets. Stores of different sizes searched in turn on one thread
// likewise.
TEST(MemoryVectorStoreReads, SearchesAtOnceAndInTurnAnswerAsSearchesAlone) {
  MemoryVectorStore large({});
  MemoryVectorStore small({});
  std::vector<std::vector<float>> vectors;
  std::vector<host::Json> payloads;
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    const float angle = 0.021f * static_cast<float>(i);
    vectors.push_back({std::cos(angle), std::sin(angle), static_cast<float>(i % 7)});
    payloads.push_back({{"user_id", i % 3 == 0 ? "u2" : "u1"}});
    ids.push_back("m" + std::to_string(i));
  }
  large.insert(vectors, payloads, ids);
  small.insert({vectors.begin(), vectors.begin() + 5}, {payloads.begin(), payloads.begin() + 5},
               {ids.begin(), ids.begin() + 5});

  const auto query = [](int thread, int i) {
    return std::vector<float>{static_cast<float>(thread + 1), static_cast<float>(i % 5), 0.5f};
  };
  constexpr int THREADS = 4;
  constexpr int SEARCHES = 40;
  std::vector<std::vector<std::vector<std::string>>> alone(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < SEARCHES; ++i) {
      MemoryVectorStore& store = i % 2 == 0 ? large : small;
      alone[t].push_back(row_ids_in_order(
          store.search({.vectors = query(t, i), .filters = {{"user_id", "u1"}}, .top_k = 1 + (t + i) % 9})));
    }
  }
  std::vector<std::vector<std::vector<std::string>>> together(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < SEARCHES; ++i) {
        MemoryVectorStore& store = i % 2 == 0 ? large : small;
        together[t].push_back(row_ids_in_order(
            store.search({.vectors = query(t, i), .filters = {{"user_id", "u1"}}, .top_k = 1 + (t + i) % 9})));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(together, alone);
}

}  // namespace
}  // namespace mem0
