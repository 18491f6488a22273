// A write over Elasticsearch whose request ran out of its time limit after the server applied
// it (the answer comes, but only after the client stopped waiting) may have been applied: the
// call answers what the store holds, as a fresh manager lists it, or raises
// MemoryWriteUnconfirmedError naming the write; never "nothing deleted" or "not updated" for a
// write that stands. Every write road: delete by id, delete by query, delete of a scope, update.
// The stand-in applies the request, then holds its answer past the client's request timeout
// (elasticsearch::ClientOptions::request_timeout, 10 s by default, on each read of the answer).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "elasticsearch/client.hpp"
#include "host/task.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_roads.hpp"
#include "support/http_server.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_es_write_timed_out_test {
namespace {

using test_support::HttpReply;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* TIMED_OUT_USER = "alice";
constexpr const char* TIMED_OUT_AGENT = "concierge";
const std::vector<std::string> TIMED_OUT_SEEDED = {"Alice reads novels", "Alice swims at dawn"};
constexpr const char* TIMED_OUT_NEW_TEXT = "Alice reads poetry";

enum class TimedOutOp { delete_by_id, delete_by_query, delete_scope, update };

struct TimedOutCase {
  TimedOutOp op;
  const char* name;
  const char* write_api;  // the API of the request that times out
};

class ElasticsearchWriteTimedOut : public ::testing::TestWithParam<TimedOutCase> {
 protected:
  MemoryManager::Options options() { return test_support::engine_road_options(servers, "elasticsearch"); }

  std::map<std::string, std::string> listed() {
    return test_support::listed_by_fresh_manager(options(), TIMED_OUT_USER, TIMED_OUT_AGENT);
  }

  test_support::LoopbackManagerEnv env;
  test_support::EngineRoadServers servers;
};

TEST_P(ElasticsearchWriteTimedOut, AnswersWhatTheStoreHoldsOrUnconfirmedNeverNothingDone) {
  const TimedOutCase& c = GetParam();
  // The operation's own limit well past the request's: the request is what runs out.
  env.set("TIMEOUT_SEC", "60");
  MemoryManager manager(options());
  for (const std::string& text : TIMED_OUT_SEEDED)
    run_task(manager.add({.user_id = TIMED_OUT_USER,
                          .agent_id = TIMED_OUT_AGENT,
                          .messages = std::vector<Message>{Message::user(text)},
                          .infer = false}));
  const std::map<std::string, std::string> before = listed();
  ASSERT_EQ(before.size(), TIMED_OUT_SEEDED.size());
  std::string target;
  for (const auto& [id, text] : before)
    if (text == TIMED_OUT_SEEDED.front()) target = id;

  // Applied at once, answered only once the client has stopped waiting for it.
  const auto answer_after =
      std::chrono::steady_clock::now() + elasticsearch::ClientOptions{}.request_timeout + std::chrono::seconds(1);
  servers.elasticsearch.inject_fault(
      {.api = c.write_api,
       .reply = HttpReply::deferred([answer_after](HttpReply& filled) {
         if (std::chrono::steady_clock::now() < answer_after) return false;
         filled = HttpReply::close();
         return true;
       }),
       .after_applying = true});

  std::optional<std::vector<Chunk>> answered;
  std::optional<std::optional<Chunk>> updated;
  std::optional<MemoryWriteUnconfirmedError> unconfirmed;
  try {
    switch (c.op) {
      case TimedOutOp::delete_by_id:
        answered = run_task(manager.delete_(
            {.memory_ids = std::vector<std::string>{target}, .user_id = TIMED_OUT_USER, .agent_id = TIMED_OUT_AGENT}));
        break;
      case TimedOutOp::delete_by_query:
        answered = run_task(manager.delete_by_user_query({.query = TIMED_OUT_SEEDED.front(),
                                                          .user_id = TIMED_OUT_USER,
                                                          .agent_id = TIMED_OUT_AGENT,
                                                          .threshold = 0.99}));
        break;
      case TimedOutOp::delete_scope:
        answered = run_task(manager.delete_({.user_id = TIMED_OUT_USER, .agent_id = TIMED_OUT_AGENT}));
        break;
      case TimedOutOp::update:
        updated = run_task(manager.update({.memory_id = target,
                                           .new_content = TIMED_OUT_NEW_TEXT,
                                           .user_id = TIMED_OUT_USER,
                                           .agent_id = TIMED_OUT_AGENT}));
        break;
    }
  } catch (const MemoryWriteUnconfirmedError& error) {
    unconfirmed = error;
  }
  servers.elasticsearch.clear_faults();
  run_task(manager.aclose());
  const std::map<std::string, std::string> after = listed();

  // The stand-in applied the write: it stands.
  std::set<std::string> changed;
  if (c.op == TimedOutOp::update) {
    EXPECT_EQ(after.at(target), TIMED_OUT_NEW_TEXT);
    changed = {target};
  } else {
    for (const auto& [id, text] : before)
      if (!after.contains(id)) changed.insert(id);
    EXPECT_EQ(changed.size(), c.op == TimedOutOp::delete_scope ? TIMED_OUT_SEEDED.size() : 1u);
  }
  if (unconfirmed) {
    std::set<std::string> named;
    const host::Json& info = unconfirmed->debug_info();
    for (const char* kind : {"applied", "unconfirmed"})
      for (const host::Json& id : info.at(kind)) named.insert(id.get<std::string>());
    for (const std::string& id : changed) EXPECT_TRUE(named.contains(id)) << id << " " << info.dump();
    return;
  }
  if (answered) {
    std::set<std::string> ids;
    for (const Chunk& row : *answered) ids.insert(row.id);
    EXPECT_EQ(ids, changed) << "a delete that stands was answered as deleting less";
  }
  if (updated) {
    ASSERT_TRUE(updated->has_value()) << "an update that stands was answered as not made";
    EXPECT_EQ((*updated)->content, TIMED_OUT_NEW_TEXT);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ElasticsearchWriteTimedOut,
                         ::testing::Values(TimedOutCase{TimedOutOp::delete_by_id, "DeleteById", "delete"},
                                           TimedOutCase{TimedOutOp::delete_by_query, "DeleteByQuery", "delete"},
                                           TimedOutCase{TimedOutOp::delete_scope, "DeleteScope", "bulk"},
                                           TimedOutCase{TimedOutOp::update, "Update", "update"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_manager_es_write_timed_out_test
}  // namespace vesk_memory
