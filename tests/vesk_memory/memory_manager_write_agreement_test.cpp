// Every write through MemoryManager answers what happened, on every road (support/owner_roads.hpp):
// the rows it answers are exactly the change the store shows afterwards. A step that fails after
// the store took the write (the engine's history database refusing rows) leaves the write done,
// answered, with a warning naming the step; a store write whose answer was lost is read again
// and answered as the store holds it; a failure before it (the store or service refusing, a
// memory changed since the caller read it) answers nothing, and nothing changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "sqlite/connection.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_roads.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_write_agreement_test {
namespace {

using host::Json;
using test_support::OwnerRoadKind;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
const std::set<MemoryScope> BOTH{MemoryScope::USER, MemoryScope::ASSISTANT};
const std::vector<std::string> SEEDED = {"Alice drinks green tea", "Alice hikes on sundays", "Alice bakes a lemon cake"};
constexpr const char* NEW_TEXT = "Alice drinks oolong tea";

enum class Op { add, update, update_as_read, delete_by_id, delete_by_ids, delete_by_owner, delete_by_query, delete_as_read };

enum class Fault {
  none,
  history_refuses,  // the engine's history database refuses every row: a step after the store's
  store_refuses,    // the store or service refuses the write itself
  read_is_stale,    // the caller's read no longer matches the memory
  answer_lost,      // the store applies a write, but its answer is lost on the way back
};

enum class Answer { done, failed };

struct Case {
  const char* name;
  Op op;
  Fault fault;
  Answer answer;
  const char* warning;  // the start of a warning the write logs
  std::set<OwnerRoadKind> roads;
};

const std::set<OwnerRoadKind> ENGINE{OwnerRoadKind::engine_memory_store, OwnerRoadKind::engine_elasticsearch};
const std::set<OwnerRoadKind> REFUSING{OwnerRoadKind::engine_elasticsearch, OwnerRoadKind::http_self_hosted,
                                       OwnerRoadKind::http_hosted_platform};
const std::set<OwnerRoadKind> ELASTICSEARCH{OwnerRoadKind::engine_elasticsearch};
const std::set<OwnerRoadKind> EVERY{OwnerRoadKind::engine_memory_store, OwnerRoadKind::engine_elasticsearch,
                                    OwnerRoadKind::http_self_hosted, OwnerRoadKind::http_hosted_platform};

constexpr const char* UPDATE_STANDS = "memory_write_stands change=UPDATE failed_step=history_row ";
constexpr const char* DELETE_STANDS = "memory_write_stands change=DELETE failed_step=history_row ";

const Case CASES[] = {
    // After the store step: done, with the warning.
    {"AddWithoutHistory", Op::add, Fault::history_refuses, Answer::done,
     "Add stopped part-way: writing the history row of memory ", ENGINE},
    {"UpdateWithoutHistory", Op::update, Fault::history_refuses, Answer::done, UPDATE_STANDS, ENGINE},
    {"UpdateAsReadWithoutHistory", Op::update_as_read, Fault::history_refuses, Answer::done, UPDATE_STANDS, ENGINE},
    {"DeleteByIdWithoutHistory", Op::delete_by_id, Fault::history_refuses, Answer::done, DELETE_STANDS, ENGINE},
    {"DeleteByIdsWithoutHistory", Op::delete_by_ids, Fault::history_refuses, Answer::done, DELETE_STANDS, ENGINE},
    {"DeleteByOwnerWithoutHistory", Op::delete_by_owner, Fault::history_refuses, Answer::done, DELETE_STANDS, ENGINE},
    {"DeleteByQueryWithoutHistory", Op::delete_by_query, Fault::history_refuses, Answer::done, DELETE_STANDS, ENGINE},
    {"DeleteAsReadWithoutHistory", Op::delete_as_read, Fault::history_refuses, Answer::done, DELETE_STANDS, ENGINE},
    // The store's answer lost: what the store holds is read again and answered.
    {"AddWithItsAnswerLost", Op::add, Fault::answer_lost, Answer::done,
     "Add stopped part-way: storing the new memories failed", ELASTICSEARCH},
    {"UpdateWithItsAnswerLost", Op::update, Fault::answer_lost, Answer::done, "", ELASTICSEARCH},
    {"DeleteByIdWithItsAnswerLost", Op::delete_by_id, Fault::answer_lost, Answer::done, "", ELASTICSEARCH},
    {"DeleteByIdsWithTheAnswerLost", Op::delete_by_ids, Fault::answer_lost, Answer::done, "", ELASTICSEARCH},
    {"DeleteByOwnerWithTheAnswerLost", Op::delete_by_owner, Fault::answer_lost, Answer::done, "", ELASTICSEARCH},
    // Before it: failed, nothing changed.
    {"AddRefused", Op::add, Fault::store_refuses, Answer::failed, "", REFUSING},
    {"UpdateRefused", Op::update, Fault::store_refuses, Answer::failed, "", REFUSING},
    {"DeleteByIdRefused", Op::delete_by_id, Fault::store_refuses, Answer::failed, "", REFUSING},
    {"DeleteByIdsRefused", Op::delete_by_ids, Fault::store_refuses, Answer::failed, "", REFUSING},
    {"DeleteByOwnerRefused", Op::delete_by_owner, Fault::store_refuses, Answer::failed, "", REFUSING},
    {"DeleteByQueryRefused", Op::delete_by_query, Fault::store_refuses, Answer::failed, "", REFUSING},
    // Nothing fails: a conditional write of a memory still as read is made.
    {"UpdateAsReadOfAnUnchangedMemory", Op::update_as_read, Fault::none, Answer::done, "", EVERY},
    {"DeleteAsReadOfAnUnchangedMemory", Op::delete_as_read, Fault::none, Answer::done, "", EVERY},
    {"UpdateAsReadOfAChangedMemory", Op::update_as_read, Fault::read_is_stale, Answer::failed,
     "memory_update_skipped_changed memory_id=", EVERY},
    {"DeleteAsReadOfAChangedMemory", Op::delete_as_read, Fault::read_is_stale, Answer::failed,
     "memory_delete_skipped_changed memory_id=", EVERY},
};

struct RoadAndCase {
  test_support::OwnerRoadCase road;
  Case c;
};

std::vector<RoadAndCase> road_cases() {
  std::vector<RoadAndCase> out;
  for (const Case& c : CASES)
    for (const test_support::OwnerRoadCase& road : test_support::OWNER_ROADS)
      if (c.roads.contains(road.kind)) out.push_back({road, c});
  return out;
}

void PrintTo(const RoadAndCase& rc, std::ostream* out) { *out << rc.road.name << "/" << rc.c.name; }

// The owner's memories, id to text.
host::Task<std::map<std::string, std::string>> stored(MemoryManager& manager) {
  std::map<std::string, std::string> out;
  for (const Chunk& row : co_await manager.list_memories({.user_id = USER, .agent_id = AGENT, .scopes = BOTH}))
    out[row.id] = row.content.value_or("");
  co_return out;
}

std::set<std::string> ids_of(const std::vector<Chunk>& rows) {
  std::set<std::string> out;
  for (const Chunk& row : rows) out.insert(row.id);
  return out;
}

// One road, its engine history in a file the test can make refuse rows.
class WriteAgreement : public ::testing::TestWithParam<RoadAndCase> {
 protected:
  MemoryManager::Options options() {
    switch (GetParam().road.kind) {
      case OwnerRoadKind::engine_memory_store:
        return test_support::engine_road_options(road.servers, "memory", history_path());
      case OwnerRoadKind::engine_elasticsearch:
        return test_support::engine_road_options(road.servers, "elasticsearch", history_path());
      default:
        return road.options();
    }
  }

  std::string history_path() const { return (dir.path() / "history.db").string(); }

  void refuse_history_rows() const {
    auto connection = sqlite::connect(history_path(), std::chrono::seconds(5));
    connection->execute(
        "CREATE TRIGGER refuse_every_row BEFORE INSERT ON history BEGIN SELECT RAISE(ABORT, 'history refuses rows'); END");
    connection->close();
  }

  // Every write request of the road's store or service is refused from now on.
  void refuse_store_writes() {
    if (GetParam().road.kind == OwnerRoadKind::engine_elasticsearch) {
      const test_support::HttpReply refused =
          test_support::ElasticsearchServer::error_reply(503, "unavailable_shards_exception", "the shard is not available");
      for (const char* api : {"index", "update", "delete", "bulk", "delete_by_query"})
        road.servers.elasticsearch.inject_fault({.api = api, .reply = refused, .times = 1000});
      return;
    }
    road.answer_first([](const test_support::HttpRequest& request) -> std::optional<test_support::HttpReply> {
      // The platform lists by POST /v2/memories/: a read, not a write.
      const bool write = request.method == "PUT" || request.method == "DELETE" ||
                         (request.method == "POST" && request.path.find("/memories") != std::string::npos &&
                          request.path.find("search") == std::string::npos && request.path != "/v2/memories/");
      if (!write) return std::nullopt;
      return test_support::HttpReply::json({{"detail", "the service is unavailable"}}, 503);
    });
  }

  void stop_refusing() {
    road.servers.elasticsearch.clear_faults();
    if (GetParam().road.kind != OwnerRoadKind::engine_memory_store &&
        GetParam().road.kind != OwnerRoadKind::engine_elasticsearch)
      road.answer_first(nullptr);
  }

  test_support::LoopbackManagerEnv env;
  test_support::TempDir dir;
  test_support::OwnerRoad road{GetParam().road.kind};
};

host::Task<std::vector<Chunk>> run_op(MemoryManager& manager, Op op, const std::vector<Chunk>& seeded, bool stale) {
  Chunk read = seeded[0];
  // A read from before another writer changed the memory.
  if (stale) read.content = "Alice drank green tea";
  switch (op) {
    case Op::add:
      co_return co_await manager.add({.user_id = USER,
                                      .agent_id = AGENT,
                                      .messages = std::vector<Message>{Message::user("Alice reads novels")},
                                      .infer = false});
    case Op::update:
    case Op::update_as_read: {
      std::optional<Chunk> updated = co_await manager.update(
          {.memory_id = seeded[0].id,
           .new_content = NEW_TEXT,
           .user_id = USER,
           .agent_id = AGENT,
           .as_read = op == Op::update_as_read ? std::optional<Chunk>(read) : std::nullopt});
      co_return updated ? std::vector<Chunk>{*updated} : std::vector<Chunk>{};
    }
    case Op::delete_by_id:
      co_return co_await manager.delete_({.memory_ids = std::vector{seeded[0].id}, .user_id = USER, .agent_id = AGENT});
    case Op::delete_by_ids:
      co_return co_await manager.delete_(
          {.memory_ids = std::vector{seeded[0].id, seeded[1].id}, .user_id = USER, .agent_id = AGENT});
    case Op::delete_by_owner:
      co_return co_await manager.delete_({.user_id = USER, .agent_id = AGENT});
    case Op::delete_by_query:
      co_return co_await manager.delete_by_user_query(
          {.query = SEEDED[2], .user_id = USER, .agent_id = AGENT, .threshold = 0.0, .top_k = 1});
    case Op::delete_as_read:
      co_return co_await manager.delete_({.memory_ids = std::vector{seeded[0].id},
                                          .user_id = USER,
                                          .agent_id = AGENT,
                                          .as_read = std::vector<Chunk>{read}});
  }
  co_return std::vector<Chunk>{};
}

// The answer and the store agree: what the answer names is what changed, and nothing else did.
void expect_answer_agrees(Op op, const std::vector<Chunk>& answer, const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after, Answer expected) {
  std::set<std::string> changed;
  for (const auto& [id, text] : after) {
    const auto was = before.find(id);
    if (was == before.end() || was->second != text) changed.insert(id);
  }
  std::set<std::string> removed;
  for (const auto& [id, text] : before)
    if (!after.contains(id)) removed.insert(id);

  switch (op) {
    case Op::add:
      EXPECT_TRUE(removed.empty());
      EXPECT_EQ(ids_of(answer), changed);
      for (const Chunk& row : answer) EXPECT_EQ(after.contains(row.id) ? after.at(row.id) : "<absent>", row.content);
      break;
    case Op::update:
    case Op::update_as_read:
      EXPECT_TRUE(removed.empty());
      EXPECT_EQ(ids_of(answer), changed);
      for (const Chunk& row : answer) {
        EXPECT_EQ(row.content, NEW_TEXT);
        EXPECT_EQ(after.contains(row.id) ? after.at(row.id) : "<absent>", NEW_TEXT);
      }
      break;
    default:
      EXPECT_TRUE(changed.empty());
      EXPECT_EQ(ids_of(answer), removed);
      break;
  }
  if (expected == Answer::done) {
    EXPECT_FALSE(answer.empty());
  } else {
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(after, before);
  }
}

TEST_P(WriteAgreement, TheAnswerAndTheStoreAgree) {
  const Case& c = GetParam().c;
  MemoryManager manager(options());
  run_task([&]() -> host::Task<void> {
    std::vector<Chunk> seeded;
    for (const std::string& text : SEEDED) {
      std::vector<Chunk> added = co_await manager.add(
          {.user_id = USER, .agent_id = AGENT, .messages = std::vector<Message>{Message::user(text)}, .infer = false});
      EXPECT_EQ(added.size(), 1u);
      seeded.insert(seeded.end(), added.begin(), added.end());
    }
    // The rows as a reader sees them (their update times among their metadata).
    const std::vector<Chunk> listed = co_await manager.list_memories({.user_id = USER, .agent_id = AGENT, .scopes = BOTH});
    for (Chunk& row : seeded) {
      const auto found = std::find_if(listed.begin(), listed.end(), [&](const Chunk& r) { return r.id == row.id; });
      if (found != listed.end()) row = *found;
    }
    EXPECT_EQ(seeded.size(), SEEDED.size());
    if (seeded.size() != SEEDED.size()) co_return;
    const std::map<std::string, std::string> before = co_await stored(manager);

    test_support::LogCapture logs;
    if (c.fault == Fault::history_refuses) refuse_history_rows();
    if (c.fault == Fault::store_refuses) refuse_store_writes();
    if (c.fault == Fault::answer_lost) {
      for (const char* api : {"index", "update", "delete", "bulk"}) {
        // A gateway's failure after the node applied the write (a 503 or 429 would say it was
        // not applied).
        road.servers.elasticsearch.inject_fault(
            {.api = api,
             .reply = test_support::HttpReply::text("<html>502 Bad Gateway</html>", 502, "text/html"),
             .times = 1000,
             .after_applying = true});
      }
    }
    const std::vector<Chunk> answer = co_await run_op(manager, c.op, seeded, c.fault == Fault::read_is_stale);
    stop_refusing();
    const std::map<std::string, std::string> after = co_await stored(manager);

    expect_answer_agrees(c.op, answer, before, after, c.answer);
    if (*c.warning != '\0') {
      const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                              [&](const std::string& line) { return line.starts_with(c.warning); }))
          << ::testing::PrintToString(warnings);
    }
    co_await manager.aclose();
  }());
}

INSTANTIATE_TEST_SUITE_P(RoadsAndWrites, WriteAgreement, ::testing::ValuesIn(road_cases()),
                         [](const auto& info) { return std::string(info.param.road.name) + "_" + info.param.c.name; });

}  // namespace
}  // namespace memory_manager_write_agreement_test
}  // namespace vesk_memory
