// A write whose answer is lost after the server applied it (the connection cut, or the answer
// replaced by a 500, 502 or 504), a write refused before it was applied (429 Too Many Requests,
// 503 Service Unavailable: statuses that say the request was not processed, RFC 9110 15.6.4,
// RFC 6585 4), and a server that never answers (the request swallowed, or applied and its
// answer held): on every road that speaks HTTP, for every write, what the call answers agrees
// with what a fresh manager lists afterwards, and the call ends within its deadline. A write
// answered with nothing (or failed) changed nothing; one that raised MemoryWriteUnconfirmedError
// may have done anything it was asked, and nothing else, and a refusal never raises it; nothing
// is ever stored twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/task.hpp"
#include "support/env.hpp"
#include "support/fault_proxy.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/proxied_road.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_http_roads_lost_or_refused_test {
namespace {

using test_support::Fault;
using test_support::FaultRule;
using test_support::OwnerRoadKind;
using test_support::run_task;
using test_support::WriteOutcome;
using vesk_inference::Message;
using Stored = std::map<std::string, std::string>;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
using test_support::ENDS_WITHIN;
const std::vector<std::string> SEEDS = {"seed note one", "seed note two", "seed note three"};
const std::vector<std::string> NEW_TEXTS = {"new note alpha", "new note beta"};
constexpr const char* REWRITTEN = "rewritten note";

enum class Write { add, update, delete_by_id, delete_scope, delete_by_query };

struct WriteCase {
  const char* name;
  Write write;
};

constexpr WriteCase WRITES[] = {
    {"Add", Write::add},
    {"Update", Write::update},
    {"DeleteById", Write::delete_by_id},
    {"DeleteScope", Write::delete_scope},
    {"DeleteByUserQuery", Write::delete_by_query},
};

struct FaultCase {
  const char* name;
  Fault fault;
  int status = 503;
  std::optional<int> retry_after;
};

const FaultCase FAULTS[] = {
    {"CutAfterApplied", Fault::cut_after_applied},
    {"Status500AfterApplied", Fault::replace_after_applied, 500},
    {"Status502AfterApplied", Fault::replace_after_applied, 502},
    {"Status504AfterApplied", Fault::replace_after_applied, 504},
    {"Status503Refused", Fault::refuse, 503},
    {"Status429Refused", Fault::refuse, 429, 1},
    {"Silent", Fault::silent},
    {"SilentAfterApplied", Fault::silent_after_applied},
};

// The requests that carry a road's write to its server.
struct RequestMatch {
  const char* method;
  const char* path;
  const char* body = "";
};

std::vector<RequestMatch> write_requests(OwnerRoadKind road, Write write) {
  switch (road) {
    case OwnerRoadKind::engine_elasticsearch:
      if (write == Write::add) return {{"POST", "_bulk", "\"index\""}};
      if (write == Write::update) return {{"POST", "/_update/"}};
      return {{"DELETE", "/_doc/"}, {"POST", "_bulk", "\"delete\""}};
    case OwnerRoadKind::http_self_hosted:
      if (write == Write::add) return {{"POST", "/memories"}};
      if (write == Write::update) return {{"PUT", "/memories/"}};
      return {{"DELETE", "/memories"}};
    case OwnerRoadKind::http_hosted_platform:
      if (write == Write::add) return {{"POST", "/v1/memories/"}};
      if (write == Write::update) return {{"PUT", "/v1/memories/"}};
      return {{"DELETE", "/v1/"}};
    case OwnerRoadKind::engine_memory_store:
      break;
  }
  return {};
}

std::set<std::string> ids_of(const std::vector<vesk_core::Chunk>& rows) {
  std::set<std::string> ids;
  for (const vesk_core::Chunk& row : rows) ids.insert(row.id);
  return ids;
}

// The write, on `manager`; `target` is the seeded memory an update or a delete by id names.
host::Task<std::set<std::string>> write_through(Write write, MemoryManager& manager, std::string target) {
  switch (write) {
    case Write::add: {
      std::vector<Message> messages;
      for (const std::string& text : NEW_TEXTS) messages.push_back(Message::user(text));
      clients::AddArgs args{.user_id = USER, .agent_id = AGENT, .messages = std::move(messages), .infer = false};
      co_return ids_of(co_await manager.add(std::move(args)));
    }
    case Write::update: {
      clients::UpdateArgs args{.memory_id = target, .new_content = REWRITTEN, .user_id = USER, .agent_id = AGENT};
      const std::optional<vesk_core::Chunk> row = co_await manager.update(std::move(args));
      co_return row ? std::set<std::string>{row->id} : std::set<std::string>{};
    }
    case Write::delete_by_id: {
      clients::DeleteArgs args{.memory_ids = std::vector<std::string>{target}, .user_id = USER, .agent_id = AGENT};
      co_return ids_of(co_await manager.delete_(std::move(args)));
    }
    case Write::delete_scope: {
      clients::DeleteArgs args{.user_id = USER, .agent_id = AGENT};
      co_return ids_of(co_await manager.delete_(std::move(args)));
    }
    case Write::delete_by_query: {
      clients::DeleteByUserQueryArgs args{.query = "seed note", .user_id = USER, .agent_id = AGENT, .threshold = std::nullopt};
      co_return ids_of(co_await manager.delete_by_user_query(std::move(args)));
    }
  }
  co_return std::set<std::string>{};
}

// Whether `after` is `before` with some of what `write` was asked done, and nothing else.
bool within_the_write(Write write, const Stored& before, const Stored& after, const std::string& target) {
  for (const auto& [id, text] : after) {
    const auto was = before.find(id);
    if (was == before.end()) {
      if (write != Write::add || std::find(NEW_TEXTS.begin(), NEW_TEXTS.end(), text) == NEW_TEXTS.end()) return false;
    } else if (was->second != text && !(write == Write::update && id == target && text == REWRITTEN)) {
      return false;
    }
  }
  for (const auto& [id, text] : before) {
    const bool deletes = write == Write::delete_scope || write == Write::delete_by_query ||
                         (write == Write::delete_by_id && id == target);
    if (!after.contains(id) && !deletes) return false;
  }
  return true;
}

// `before` with exactly what the answer names done.
Stored as_answered(Write write, const Stored& before, const Stored& after, const std::set<std::string>& named,
                   const std::string& target) {
  Stored expected = before;
  for (const std::string& id : named) {
    switch (write) {
      case Write::add:
        EXPECT_FALSE(before.contains(id)) << id;
        if (after.contains(id)) expected[id] = after.at(id);
        break;
      case Write::update:
        EXPECT_EQ(id, target);
        expected[id] = REWRITTEN;
        break;
      case Write::delete_by_id:
        EXPECT_EQ(id, target);
        [[fallthrough]];
      case Write::delete_scope:
      case Write::delete_by_query:
        EXPECT_TRUE(before.contains(id)) << id << " was not the owner's";
        expected.erase(id);
        break;
    }
  }
  return expected;
}

void expect_agrees(Write write, const WriteOutcome& outcome, const Stored& before, const Stored& after,
                   const std::string& target) {
  SCOPED_TRACE("the call: " + ::testing::PrintToString(outcome) + "; the store after it: " +
               ::testing::PrintToString(after));
  std::multiset<std::string> texts;
  for (const auto& [id, text] : after) texts.insert(text);
  for (const std::string& text : texts) EXPECT_EQ(texts.count(text), 1u) << "stored twice: " << text;
  switch (outcome.kind) {
    case WriteOutcome::Kind::unended:
      return;  // failed already
    case WriteOutcome::Kind::unconfirmed:
      EXPECT_TRUE(within_the_write(write, before, after, target)) << "the write changed what it was not asked to";
      return;
    case WriteOutcome::Kind::raised:
    case WriteOutcome::Kind::answered:
      if (outcome.answered_nothing()) {
        EXPECT_EQ(after, before) << "a write answered with nothing changed the store";
        return;
      }
      EXPECT_EQ(after, as_answered(write, before, after, outcome.named, target))
          << "the answer and the store part ways";
      if (write == Write::add) {
        for (const std::string& id : outcome.named) {
          EXPECT_TRUE(after.contains(id)) << "answered added, not stored: " << id;
        }
      }
      return;
  }
}

using LostAnswerParam = std::tuple<test_support::OwnerRoadCase, WriteCase, FaultCase>;

class HttpRoadLostOrRefusedAnswer : public ::testing::TestWithParam<LostAnswerParam> {};

TEST_P(HttpRoadLostOrRefusedAnswer, TheAnswerAgreesWithTheStoreAndTheCallEndsWithinItsDeadline) {
  const test_support::OwnerRoadCase& road_case = std::get<0>(GetParam());
  const WriteCase& write_case = std::get<1>(GetParam());
  const FaultCase& fault_case = std::get<2>(GetParam());
  test_support::LoopbackManagerEnv env;
  test_support::ShortOperationLimits limits;
  test_support::ProxiedRoad road(road_case.kind);
  road.direct([](MemoryManager& seeding) {
    std::vector<Message> messages;
    for (const std::string& text : SEEDS) messages.push_back(Message::user(text));
    clients::AddArgs args{.user_id = USER, .agent_id = AGENT, .messages = std::move(messages), .infer = false};
    return run_task(seeding.add(std::move(args)));
  });
  const Stored before = road.stored(USER, AGENT);
  ASSERT_EQ(before.size(), SEEDS.size());
  const std::string target = before.begin()->first;
  // The road works through the proxy before it fails: the client is made, the index known.
  clients::ListMemoriesArgs listing{.user_id = USER, .agent_id = AGENT};
  ASSERT_EQ(run_task(road.manager->list_memories(std::move(listing))).size(), SEEDS.size());

  std::vector<std::size_t> rules;
  for (const RequestMatch& match : write_requests(road_case.kind, write_case.write)) {
    rules.push_back(road.proxy.add_rule({.method = match.method,
                                         .path = match.path,
                                         .body = match.body,
                                         .fault = fault_case.fault,
                                         .status = fault_case.status,
                                         .retry_after = fault_case.retry_after,
                                         .times = FaultRule::ALWAYS}));
  }
  const WriteOutcome outcome = test_support::ends_within(ENDS_WITHIN, [&] {
    return test_support::outcome_of(write_through(write_case.write, *road.manager, target));
  });
  road.proxy.clear_rules();

  int fired = 0;
  for (std::size_t rule : rules) fired += road.proxy.fired(rule);
  EXPECT_GE(fired, 1) << "the write never met its fault";
  const Stored after = road.stored(USER, AGENT);
  expect_agrees(write_case.write, outcome, before, after, target);
  // Reads go through: an answer lost after the server applied the write is settled by reading
  // back, and a refusal applied nothing. Only a write held past the operation's limit,
  // unanswered, may or may not stand.
  const bool held = fault_case.fault == Fault::silent || fault_case.fault == Fault::silent_after_applied;
  EXPECT_EQ(outcome.kind == WriteOutcome::Kind::unconfirmed, held) << ::testing::PrintToString(outcome);
  if (fault_case.fault == Fault::refuse) EXPECT_EQ(after, before) << "a refusal changed the store";
}

INSTANTIATE_TEST_SUITE_P(Roads, HttpRoadLostOrRefusedAnswer,
                         ::testing::Combine(::testing::ValuesIn(test_support::HTTP_OWNER_ROADS),
                                            ::testing::ValuesIn(WRITES), ::testing::ValuesIn(FAULTS)),
                         [](const ::testing::TestParamInfo<LostAnswerParam>& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name +
                                  std::get<2>(info.param).name;
                         });

}  // namespace
}  // namespace memory_manager_http_roads_lost_or_refused_test
}  // namespace vesk_memory
