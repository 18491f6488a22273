// Writes of memories over a memory service: two metadata updates of one memory at once in one
// process both keep their keys (the service replaces the metadata whole, so the second update
// must read what the first wrote); an owner with more memories than a listing walk reads still
// updates and deletes each of them, and a memory of another owner named by id stays refused.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "host/task_handle.hpp"
#include "support/http_server.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "support/settle.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace service_writes_test {
namespace {

using host::Json;
using test_support::OwnerRoad;
using test_support::OwnerRoadCase;
using test_support::OwnerRoadKind;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* WRITES_USER = "alice";
constexpr const char* WRITES_AGENT = "concierge";
// Every add, update, delete and listing below passes this same set, so all of them look for a
// memory in the scope it was stored in.
const std::set<MemoryScope> USER_LANE{MemoryScope::USER};

// The names end up as test-name suffixes, which GoogleTest requires to be unique and made of
// letters, digits or underscores.
const OwnerRoadCase SERVICE_ROADS[] = {
    {"HttpSelfHosted", OwnerRoadKind::http_self_hosted},
    {"HttpHostedPlatform", OwnerRoadKind::http_hosted_platform},
};

// Stores `text` as one memory of alice and returns its id. With `infer` off one message is
// expected to give exactly one row; any other count records a failure and returns nullopt, on
// which callers stop.
host::Task<std::optional<std::string>> add_one(MemoryManager& manager, const std::string& text) {
  const std::vector<Chunk> added = co_await manager.add({.user_id = WRITES_USER,
                                                         .agent_id = WRITES_AGENT,
                                                         .messages = std::vector<Message>{Message::user(text)},
                                                         .scopes = USER_LANE,
                                                         .infer = false});
  // EXPECT and a separate `co_return`, because the ASSERT macros expand to a plain `return`, which
  // a coroutine may not contain.
  EXPECT_EQ(added.size(), 1u) << text;
  if (added.size() != 1) co_return std::nullopt;
  co_return added[0].id;
}

// Leaves `new_content` unset, so the update carries metadata alone.
clients::UpdateArgs metadata_update(const std::string& memory_id, Json metadata) {
  return {.memory_id = memory_id, .metadata = std::move(metadata), .user_id = WRITES_USER,
          .agent_id = WRITES_AGENT, .scopes = USER_LANE};
}

// The stored metadata of `memory_id` as the owner lists it.
host::Task<Json> listed_metadata(MemoryManager& manager, const std::string& memory_id) {
  for (const Chunk& row : co_await manager.list_memories(
           {.user_id = WRITES_USER, .agent_id = WRITES_AGENT, .scopes = USER_LANE}))
    if (row.id == memory_id) co_return row.metadata;
  ADD_FAILURE() << "memory " << memory_id << " is not listed";
  // An empty object rather than null, so the caller's lookups with a default give "" and fail as
  // ordinary mismatches.
  co_return Json::object();
}

// Holds the PUT that an update sends, whose path differs between the two services. Call it before
// starting the update, and keep the handle: the caller waits on it and must release it.
std::shared_ptr<test_support::RequestHold> hold_update_write(OwnerRoad& road, OwnerRoadKind kind) {
  return kind == OwnerRoadKind::http_self_hosted ? road.servers.memory.hold("PUT", "/memories/{id}")
                                                 : road.platform.http().hold("PUT", "/v1/memories/{id}/");
}

class TwoMetadataUpdatesOfOneMemory : public ::testing::TestWithParam<OwnerRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

// Forces the overlap instead of hoping for it: the first update is stopped at its write, the
// second is started, and the write is let go only after the second has been seen waiting. Had the
// second read before that write, it would send only {"drink": "tea"} and "mood" would be lost.
host::Task<void> two_updates(OwnerRoad& road, OwnerRoadKind kind, MemoryManager& manager) {
  const std::optional<std::string> id = co_await add_one(manager, "alice likes tea");
  if (!id) co_return;
  // `update_waiters` is reached through this class, hence the cast. The pointer is borrowed from
  // the manager, so use it only while the manager lives.
  auto* client = dynamic_cast<clients::Mem0BaseClient*>(manager.memory_client().get());
  if (client == nullptr) {
    ADD_FAILURE() << "the road's client is not the memory-service template";
    co_return;
  }

  // The first update has read the memory and its write waits at the service.
  std::shared_ptr<test_support::RequestHold> write = hold_update_write(road, kind);
  auto first = host::create_task(manager.update(metadata_update(*id, {{"mood", "calm"}})));
  // `wait_held` blocks, so it runs on another thread: on this one it would stop the loop that has
  // to send the very request it waits for. The lambda's copy of the pointer keeps the hold alive
  // there.
  EXPECT_TRUE(co_await host::to_thread([write] { return write->wait_held(); }));
  auto second = host::create_task(manager.update(metadata_update(*id, {{"drink", "tea"}})));
  // Until the second waits for the first (or, unserialised, has written already).
  const auto deadline = std::chrono::steady_clock::now() + test_support::BACKGROUND_WORK_DEADLINE;
  // Ends when the second update queues, finishes or runs out of time. The sleep hands the loop
  // back, without which the second could not advance.
  while (client->update_waiters(*id) == 0 && !second.done() && std::chrono::steady_clock::now() < deadline)
    co_await host::sleep(std::chrono::milliseconds(1));
  // The first update holds its turn and is not counted, so 1 is the second alone. A failure here
  // does not stop the test, so the release below is still reached.
  EXPECT_EQ(client->update_waiters(*id), 1u) << "the second update did not wait for the first";
  // Must precede both waits: the first update cannot finish while its write is held.
  write->release();

  const std::optional<Chunk> first_row = co_await first.wait();
  const std::optional<Chunk> second_row = co_await second.wait();
  EXPECT_TRUE(first_row.has_value());
  EXPECT_TRUE(second_row.has_value());
  const Json stored = co_await listed_metadata(manager, *id);
  EXPECT_EQ(stored.value("mood", ""), "calm") << stored.dump();
  EXPECT_EQ(stored.value("drink", ""), "tea") << stored.dump();
  // Closed here, inside the coroutine, so that it happens on the loop the manager has been working
  // on.
  co_await manager.aclose();
}

TEST_P(TwoMetadataUpdatesOfOneMemory, BothKeepTheirKey) {
  const OwnerRoadKind kind = GetParam().kind;
  // Declared before the manager, which is built from its options, and so destroyed after it. The
  // coroutine takes both by reference; `run_task` finishes it before they go.
  OwnerRoad road(kind);
  MemoryManager manager(road.options());
  run_task(two_updates(road, kind, manager));
}

INSTANTIATE_TEST_SUITE_P(Roads, TwoMetadataUpdatesOfOneMemory, ::testing::ValuesIn(SERVICE_ROADS),
                         [](const ::testing::TestParamInfo<OwnerRoadCase>& info) { return std::string(info.param.name); });

// ---- An owner with many memories ---------------------------------------------------------------

// More than a listing walk of the owner's scope reads (50,000 rows).
constexpr int MANY_MEMORIES = 60000;

// The stored row of `id` on the road's service.
std::optional<Json> stored_row(OwnerRoad& road, OwnerRoadKind kind, const std::string& id) {
  // Reads the service directly, past the manager and its owner filter, so bob's row can be seen as
  // well as alice's.
  return kind == OwnerRoadKind::http_self_hosted ? road.servers.memory.memory(id) : road.platform.row(id);
}

// Stores `count` more memories of the owner of the row `like` (copies of it, fresh ids).
void store_copies(OwnerRoad& road, OwnerRoadKind kind, const Json& like, int count) {
  // Writes straight to the service, without an add through the manager for each row. Only `id` and
  // `memory` change, so each copy keeps the owner fields of `like`; a count of 60000 gives ids
  // copy-0 to copy-59999.
  if (kind == OwnerRoadKind::http_self_hosted) {
    for (int i = 0; i < count; ++i) {
      Json row = like;
      row["id"] = "copy-" + std::to_string(i);
      row["memory"] = "alice note " + std::to_string(i);
      road.servers.memory.seed(std::move(row));
    }
    return;
  }
  std::vector<Json> rows;
  rows.reserve(count);
  for (int i = 0; i < count; ++i) {
    Json row = like;
    row["id"] = "copy-" + std::to_string(i);
    row["memory"] = "alice note " + std::to_string(i);
    rows.push_back(std::move(row));
  }
  road.platform.add_rows(std::move(rows));
}

struct ManyMemoriesCase {
  const char* name;
  OwnerRoadKind road;
  bool own;  // the memory named is the caller's own (else another owner's)
};

const ManyMemoriesCase MANY_MEMORIES_CASES[] = {
    {"SelfHostedOwn", OwnerRoadKind::http_self_hosted, true},
    {"SelfHostedOtherOwners", OwnerRoadKind::http_self_hosted, false},
    {"HostedPlatformOwn", OwnerRoadKind::http_hosted_platform, true},
    {"HostedPlatformOtherOwners", OwnerRoadKind::http_hosted_platform, false},
};

class OwnerWithManyMemories : public ::testing::TestWithParam<ManyMemoriesCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

// The named memory is stored last: in alice's case 1 + 60,000 rows of hers precede it, more than
// the 50,000 a walk reads. Every call after that is made as alice, and `c.own` decides what each
// should give.
host::Task<void> change_one_of_many(OwnerRoad& road, const ManyMemoriesCase& c, MemoryManager& manager) {
  const std::optional<std::string> first = co_await add_one(manager, "alice likes tea");
  if (!first) co_return;
  const std::optional<Json> like = stored_row(road, c.road, *first);
  EXPECT_TRUE(like.has_value());
  if (!like) co_return;
  store_copies(road, c.road, *like, MANY_MEMORIES);
  // The memory named: alice's newest, or bob's.
  std::optional<std::string> named;
  if (c.own) {
    named = co_await add_one(manager, "alice likes jam");
  } else {
    // Same agent and scope as alice's memories, so the user id is the only owner field that
    // differs.
    const std::vector<Chunk> added = co_await manager.add({.user_id = "bob",
                                                           .agent_id = WRITES_AGENT,
                                                           .messages = std::vector<Message>{Message::user("bob likes chess")},
                                                           .scopes = USER_LANE,
                                                           .infer = false});
    if (added.size() == 1) named = added[0].id;
  }
  EXPECT_TRUE(named.has_value());
  if (!named) co_return;

  const std::optional<Chunk> updated = co_await manager.update(
      {.memory_id = *named, .new_content = "likes marmalade", .metadata = Json{{"jar", "big"}},
       .user_id = WRITES_USER, .agent_id = WRITES_AGENT, .scopes = USER_LANE});
  const std::optional<Json> after_update = stored_row(road, c.road, *named);
  EXPECT_TRUE(after_update.has_value());
  if (!after_update) co_return;
  // A refusal shows as an empty result, not as an exception.
  EXPECT_EQ(updated.has_value(), c.own);
  // The stored text is compared too, so a refused update that had still written would be caught.
  EXPECT_EQ(after_update->value("memory", ""), c.own ? "likes marmalade" : "bob likes chess");

  const std::vector<Chunk> deleted = co_await manager.delete_(
      {.memory_ids = std::vector<std::string>{*named}, .user_id = WRITES_USER, .agent_id = WRITES_AGENT,
       .scopes = USER_LANE});
  // Own memory: one row returned and the stored row gone. Bob's: no rows returned and his row
  // still there.
  EXPECT_EQ(deleted.size(), c.own ? 1u : 0u);
  EXPECT_EQ(stored_row(road, c.road, *named).has_value(), !c.own);
  // The other memories of the owner stay.
  EXPECT_TRUE(stored_row(road, c.road, *first).has_value());
  co_await manager.aclose();
}

TEST_P(OwnerWithManyMemories, UpdatesAndDeletesOnlyItsOwnMemoryNamedById) {
  OwnerRoad road(GetParam().road);
  MemoryManager manager(road.options());
  run_task(change_one_of_many(road, GetParam(), manager));
}

INSTANTIATE_TEST_SUITE_P(Roads, OwnerWithManyMemories, ::testing::ValuesIn(MANY_MEMORIES_CASES),
                         [](const ::testing::TestParamInfo<ManyMemoriesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace service_writes_test
}  // namespace vesk_memory
