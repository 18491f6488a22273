// The keys that record a memory's owner, through MemoryManager on every road
// (support/owner_roads.hpp):
//   - a memory's metadata as a read answers it comes back whole into an update (one key
//     changed) and into an add for the same owner and lane: the key changes, the owner stays;
//   - a caller can never move a memory with them: an add or update whose metadata gives one a
//     value that is not the memory's own is refused with MemoryInputError naming the key,
//     nothing is stored or changed, and the owner's memories are all found again;
//   - rows stored the way the previous version stored them (the engine's rows with their lane
//     marker among the caller's metadata, a memory service's rows without one) keep their owner:
//     listed, updated and deleted by it, never by another owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "support/engine_roads.hpp"
#include "support/input_refusal.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"
#include "vesk_memory/utils/metadata.hpp"

namespace vesk_memory {
namespace memory_manager_owner_keys_test {
namespace {

using host::Json;
using test_support::OwnerRoad;
using test_support::OwnerRoadKind;
using test_support::run_task;
using test_support::sorted_contents;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
const std::set<MemoryScope> BOTH{MemoryScope::USER, MemoryScope::ASSISTANT};

using RoadCase = test_support::OwnerRoadCase;
constexpr const auto& ROADS = test_support::OWNER_ROADS;

std::string road_name(const ::testing::TestParamInfo<RoadCase>& info) { return info.param.name; }

host::Task<std::vector<std::string>> listed(MemoryManager& manager, std::string user, std::string agent,
                                            std::set<MemoryScope> scopes = BOTH) {
  co_return sorted_contents(co_await manager.list_memories(
      {.user_id = std::move(user), .agent_id = std::move(agent), .scopes = std::move(scopes)}));
}

using test_support::input_refusal_of;

// ---- Caller metadata naming an owner key --------------------------------------------------------

class CallerOwnerKeys : public ::testing::TestWithParam<RoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

// A row's owner keys as a read shows them, with its content: what a write that changes only
// other keys must leave as it was.
std::string placement(const Chunk& row) {
  Json owner = Json::object();
  for (std::string_view key : utils::MEMORY_OWNER_METADATA_KEYS)
    if (row.metadata.contains(key)) owner[std::string(key)] = row.metadata[std::string(key)];
  return row.content.value_or("") + " " + owner.dump();
}

host::Task<std::vector<std::string>> placements(MemoryManager& manager) {
  std::vector<std::string> out;
  for (const Chunk& row : co_await manager.list_memories({.user_id = USER, .agent_id = AGENT, .scopes = BOTH}))
    out.push_back(placement(row) + " " + row.metadata.value("topic", Json()).dump());
  std::sort(out.begin(), out.end());
  co_return out;
}

host::Task<void> hand_metadata_back(MemoryManager& manager) {
  // One memory in each lane, each written by an add of that lane alone.
  for (const auto& [scope, message] : {std::pair{MemoryScope::USER, Message::user("alice likes tea")},
                                       std::pair{MemoryScope::ASSISTANT, Message::assistant("the concierge serves tea")}}) {
    const std::vector<Chunk> kept = co_await manager.add({.user_id = USER,
                                                          .agent_id = AGENT,
                                                          .messages = std::vector<Message>{message},
                                                          .scopes = std::set<MemoryScope>{scope},
                                                          .metadata = Json{{"topic", "drinks"}},
                                                          .infer = false});
    EXPECT_EQ(kept.size(), 1u);
  }
  const std::vector<Chunk> read = co_await manager.list_memories({.user_id = USER, .agent_id = AGENT, .scopes = BOTH});
  EXPECT_EQ(read.size(), 2u);

  for (const Chunk& row : read) {
    const std::string lane = row.metadata.value("role", "");
    SCOPED_TRACE(lane + " lane: " + row.metadata.dump());
    const std::set<MemoryScope> scopes{lane == "assistant" ? MemoryScope::ASSISTANT : MemoryScope::USER};

    // Another owner's identifier, or another lane's marker, moves nothing.
    const std::vector<std::string> before = co_await placements(manager);
    for (const auto& [key, value] : {std::pair<const char*, const char*>{"user_id", "mallory"},
                                     {"agent_id", lane == "user" ? USER : AGENT},
                                     {"role", lane == "user" ? "assistant" : "user"}}) {
      Json moving = row.metadata;
      moving["topic"] = "stolen";
      moving[key] = value;
      const std::string refusal = "metadata key '" + std::string(key) +
                                  "' differs from the memory's own; it would move the memory to another owner or lane";
      EXPECT_EQ(co_await input_refusal_of([&]() -> host::Task<void> {
                  co_await manager.update({.memory_id = row.id, .metadata = moving, .user_id = USER, .agent_id = AGENT});
                }),
                refusal)
          << key;
      EXPECT_EQ(co_await input_refusal_of([&]() -> host::Task<void> {
                  co_await manager.add({.user_id = USER,
                                        .agent_id = AGENT,
                                        .messages = std::vector<Message>{Message::user("alice hides coffee")},
                                        .scopes = scopes,
                                        .metadata = moving,
                                        .infer = false});
                }),
                refusal)
          << key;
      EXPECT_EQ(co_await placements(manager), before);
    }

    // The whole metadata back into update, one key changed: the key changes, the owner stays.
    Json edited = row.metadata;
    edited["topic"] = "coffee";
    const std::optional<Chunk> updated =
        co_await manager.update({.memory_id = row.id, .metadata = edited, .user_id = USER, .agent_id = AGENT});
    EXPECT_TRUE(updated.has_value());
    bool found = false;
    for (const Chunk& now : co_await manager.list_memories({.user_id = USER, .agent_id = AGENT, .scopes = scopes})) {
      if (now.id != row.id) continue;
      found = true;
      EXPECT_EQ(now.metadata.value("topic", Json()), "coffee") << now.metadata.dump();
      EXPECT_EQ(placement(now), placement(row));
    }
    EXPECT_TRUE(found);

    // And into an add for the same owner and lane: a new memory of that lane.
    Json copied = row.metadata;
    copied["topic"] = "juice";
    const Message juice = lane == "user" ? Message::user("alice likes juice") : Message::assistant("alice likes juice");
    const std::vector<Chunk> added = co_await manager.add({.user_id = USER,
                                                           .agent_id = AGENT,
                                                           .messages = std::vector<Message>{juice},
                                                           .scopes = scopes,
                                                           .metadata = copied,
                                                           .infer = false});
    EXPECT_EQ(added.size(), 1u);
    for (const Chunk& now : co_await manager.list_memories({.user_id = USER, .agent_id = AGENT, .scopes = scopes})) {
      if (now.content != "alice likes juice") continue;
      EXPECT_EQ(now.metadata.value("topic", Json()), "juice") << now.metadata.dump();
      std::string expected = placement(row);
      expected.replace(0, row.content.value_or("").size(), "alice likes juice");
      EXPECT_EQ(placement(now), expected);
      // Out of the way of the next lane's listing.
      (void)co_await manager.delete_(
          {.memory_ids = std::vector<std::string>{now.id}, .user_id = USER, .agent_id = AGENT, .scopes = scopes});
    }
  }
  // Nothing reached another owner.
  EXPECT_TRUE((co_await listed(manager, "mallory", AGENT)).empty());
  EXPECT_TRUE((co_await listed(manager, AGENT, USER)).empty());
  co_await manager.aclose();
}

TEST_P(CallerOwnerKeys, AMemorysMetadataAsReadComesBackIntoUpdateAndAddAndAnotherOwnersIsRefused) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(hand_metadata_back(manager));
}

host::Task<void> refuse_every_owner_key(MemoryManager& manager, bool filters_narrow) {
  const std::vector<Chunk> kept = co_await manager.add({.user_id = USER,
                                                        .agent_id = AGENT,
                                                        .messages = std::vector<Message>{Message::user("alice likes tea")},
                                                        .scopes = BOTH,
                                                        .infer = false});
  EXPECT_FALSE(kept.empty());
  if (kept.empty()) co_return;
  const std::vector<std::string> before = co_await listed(manager, USER, AGENT);
  EXPECT_FALSE(before.empty());

  for (std::string_view key : utils::MEMORY_OWNER_METADATA_KEYS) {
    SCOPED_TRACE(std::string(key));
    // A value no memory of the owner holds under the key.
    const Json metadata{{"topic", "drinks"}, {std::string(key), "mallory"}};
    const std::string expected =
        "metadata key '" + std::string(key) + "' differs from the memory's own; it would move the memory to another owner or lane";

    EXPECT_EQ(co_await input_refusal_of([&]() -> host::Task<void> {
                co_await manager.add({.user_id = USER,
                                      .agent_id = AGENT,
                                      .messages = std::vector<Message>{Message::user("alice hides coffee")},
                                      .scopes = BOTH,
                                      .metadata = metadata,
                                      .infer = false});
              }),
              expected);
    EXPECT_EQ(co_await input_refusal_of([&]() -> host::Task<void> {
                co_await manager.update(
                    {.memory_id = kept[0].id, .new_content = "alice moved", .metadata = metadata, .user_id = USER,
                     .agent_id = AGENT});
              }),
              expected);

    // Nothing stored or changed, and every memory of the owner is found again, on both sides.
    EXPECT_EQ(co_await listed(manager, USER, AGENT), before);
    EXPECT_TRUE((co_await listed(manager, AGENT, USER)).empty());
    EXPECT_FALSE((co_await manager.search({.query = "alice likes tea",
                                           .user_id = USER,
                                           .agent_id = AGENT,
                                           .threshold = 0.0}))
                     .empty());
  }
  // Filtering on an owner key only narrows the owner's own memories.
  const std::vector<std::string> narrowed = sorted_contents(co_await manager.list_memories(
      {.user_id = USER, .agent_id = AGENT, .scopes = BOTH, .metadata = Json{{"source", USER}}}));
  EXPECT_FALSE(narrowed.empty());
  for (const std::string& text : narrowed) EXPECT_NE(std::find(before.begin(), before.end(), text), before.end());
  // (The hosted platform's stand-in answers every row whatever a filter asks.)
  if (filters_narrow) {
    EXPECT_TRUE((co_await manager.list_memories(
                     {.user_id = USER, .agent_id = AGENT, .scopes = BOTH, .metadata = Json{{"source", "mallory"}}}))
                    .empty());
  }
  co_await manager.aclose();
}

TEST_P(CallerOwnerKeys, ThatWouldMoveAMemoryAreRefusedNamingTheKeyAndTheOwnersMemoriesStayFound) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(refuse_every_owner_key(manager, GetParam().kind != OwnerRoadKind::http_hosted_platform));
}

INSTANTIATE_TEST_SUITE_P(Roads, CallerOwnerKeys, ::testing::ValuesIn(ROADS), road_name);

// ---- Rows of the previous version ---------------------------------------------------------------

// One stored memory as the previous version wrote it: `user_id`/`agent_id` the identifiers of
// its lane, `source`/`target` its direction, `role` its lane marker where that road wrote one.
struct OldRow {
  std::string text;
  std::string user_id;
  std::optional<std::string> agent_id;
  std::string source;
  std::string target;
  std::string role;
};

// alice's two lanes with the agent, and bob's user lane with the same agent (written by a
// user-scope add, which sent no agent to a service).
const OldRow OLD_ROWS[] = {
    {"alice once asked for tea", USER, AGENT, USER, AGENT, "user"},
    {"the concierge once served alice tea", AGENT, USER, AGENT, USER, "assistant"},
    {"bob once asked for coffee", "bob", std::nullopt, "bob", AGENT, "user"},
};

// Writes the rows as that version did, around the library: through the engine itself (its add
// of the user lane named both identifiers, the assistant lane's agent reached the row through
// the metadata's "user_id"; the lane marker stood last in the metadata, after the caller's
// entries), or straight into the service's store (rows without a lane marker).
host::Task<void> store_old_rows(MemoryManager& manager, OwnerRoad& road, OwnerRoadKind kind) {
  if (kind == OwnerRoadKind::engine_memory_store || kind == OwnerRoadKind::engine_elasticsearch) {
    (void)co_await manager.list_memories({.user_id = USER, .agent_id = AGENT});  // starts the engine
    auto* client = dynamic_cast<clients::Mem0SDKClient*>(manager.memory_client().get());
    EXPECT_NE(client, nullptr);
    if (client == nullptr || !client->engine()) co_return;
    for (const OldRow& row : OLD_ROWS) {
      host::Value::Map metadata{{"source", row.source}, {"target", row.target}, {"topic", "drinks"},
                                {"role", row.role}};
      host::Value::Map params{{"messages", host::Value::List{host::Value::from_json(
                                               Json{{"role", row.role}, {"content", row.text}})}},
                              {"infer", false}};
      if (row.role == "user") {
        params.insert_or_assign("user_id", row.user_id);
        params.insert_or_assign("agent_id", row.target);
      } else {
        params.insert_or_assign("agent_id", *row.agent_id);
        metadata.insert_or_assign("user_id", row.user_id);
      }
      params.insert_or_assign("metadata", std::move(metadata));
      (void)co_await client->engine()->add(host::Value(std::move(params)));
    }
    co_return;
  }
  std::vector<Json> platform_rows;
  for (const OldRow& row : OLD_ROWS) {
    Json stored{{"memory", row.text},
                {"metadata", {{"source", row.source}, {"target", row.target}, {"topic", "drinks"}}},
                {"user_id", row.user_id},
                {"created_at", "2025-01-01T00:00:00Z"}};
    if (row.agent_id) stored["agent_id"] = *row.agent_id;
    if (kind == OwnerRoadKind::http_self_hosted) {
      road.servers.memory.seed(std::move(stored));
    } else {
      stored["id"] = "old-" + std::to_string(platform_rows.size());
      platform_rows.push_back(std::move(stored));
    }
  }
  if (kind == OwnerRoadKind::http_hosted_platform) road.platform.store_rows(std::move(platform_rows));
}

class PreviousVersionRows : public ::testing::TestWithParam<RoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> old_rows_keep_their_owner(MemoryManager& manager, OwnerRoad& road, OwnerRoadKind kind) {
  co_await store_old_rows(manager, road, kind);
  const std::vector<std::string> alices{"alice once asked for tea", "the concierge once served alice tea"};
  EXPECT_EQ(co_await listed(manager, USER, AGENT), alices);
  EXPECT_EQ(co_await listed(manager, USER, AGENT, {MemoryScope::USER}),
            std::vector<std::string>{"alice once asked for tea"});
  EXPECT_EQ(co_await listed(manager, USER, AGENT, {MemoryScope::ASSISTANT}),
            std::vector<std::string>{"the concierge once served alice tea"});
  EXPECT_EQ(co_await listed(manager, "bob", AGENT), std::vector<std::string>{"bob once asked for coffee"});

  std::optional<std::string> asked, served;
  for (const Chunk& row : co_await manager.list_memories({.user_id = USER, .agent_id = AGENT, .scopes = BOTH})) {
    if (row.content == alices[0]) asked = row.id;
    if (row.content == alices[1]) served = row.id;
  }
  EXPECT_TRUE(asked && served);
  if (!asked || !served) co_return;

  // bob reaches neither; alice updates one and deletes the other by id, then the rest.
  EXPECT_FALSE((co_await manager.update(
                    {.memory_id = *asked, .new_content = "bob was here", .user_id = "bob", .agent_id = AGENT}))
                   .has_value());
  const std::optional<Chunk> updated = co_await manager.update(
      {.memory_id = *asked, .new_content = "alice now asks for green tea", .user_id = USER, .agent_id = AGENT});
  EXPECT_TRUE(updated.has_value());
  EXPECT_EQ(co_await listed(manager, USER, AGENT, {MemoryScope::USER}),
            std::vector<std::string>{"alice now asks for green tea"});
  EXPECT_EQ(sorted_contents(co_await manager.delete_(
                {.memory_ids = std::vector<std::string>{*served}, .user_id = USER, .agent_id = AGENT})),
            std::vector<std::string>{"the concierge once served alice tea"});
  EXPECT_EQ(sorted_contents(co_await manager.delete_({.user_id = USER, .agent_id = AGENT})),
            std::vector<std::string>{"alice now asks for green tea"});
  EXPECT_TRUE((co_await listed(manager, USER, AGENT)).empty());
  EXPECT_EQ(co_await listed(manager, "bob", AGENT), std::vector<std::string>{"bob once asked for coffee"});
  co_await manager.aclose();
}

TEST_P(PreviousVersionRows, AreListedUpdatedAndDeletedByTheirOwnerOnly) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(old_rows_keep_their_owner(manager, road, GetParam().kind));
}

INSTANTIATE_TEST_SUITE_P(Roads, PreviousVersionRows, ::testing::ValuesIn(ROADS), road_name);

}  // namespace
}  // namespace memory_manager_owner_keys_test
}  // namespace vesk_memory
