// A `metadata` argument that is not a mapping, through MemoryManager and through the memory
// client under it, on every road (support/owner_roads.hpp) and every operation that takes one:
// MemoryInputError naming "metadata" before anything is read, stored or deleted, never a
// foreign failure from deep inside a store, nor an empty answer that hides the mistake.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_metadata_shape_test {
namespace {

using host::Json;
using test_support::OwnerRoad;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

// Each road becomes one parameterised test: it stores a single valid memory, records the owner's
// ids, then sends malformed metadata through each operation, first on the manager and then on the
// memory client it holds. The templates take either target because both accept the same argument
// structs. A final listing must match the recorded ids, so a call that raised the right error
// after touching rows still fails.
constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";

using RoadCase = test_support::OwnerRoadCase;

// The name only labels failure traces; the metadata is passed on unchanged.
struct Shape {
  const char* name;
  Json metadata;
};

std::vector<Shape> refused_shapes() {
  // The outer braces initialise the optional, so the inner pair becomes the two-element list
  // ["topic", "food"] instead of an object with one key.
  const std::optional<Json> braced = {{"topic", "food"}};  // `.metadata = {{"topic", "food"}}`
  return {{"BracedPair", *braced},
          {"List", Json::array({"food", "tea"})},
          {"Text", Json("food")},
          {"Number", Json(42)},
          {"Boolean", Json(false)}};
}

// The operations that take metadata.
constexpr const char* OPERATIONS[] = {"add", "search", "list_memories", "delete", "delete_by_user_query", "update"};

// Operation `name` given `metadata`, on `target`: the manager or the memory client under it.
template <class Target>
host::Task<void> run_operation(const std::string& name, Target& target, const std::string& memory_id, const Json& metadata) {
  // Names are matched in turn and the last branch takes whatever is left, so a new entry in
  // OPERATIONS needs its own branch here or it silently runs as an update.
  if (name == "add") {
    co_await target.add({.user_id = USER,
                         .agent_id = AGENT,
                         .messages = std::vector<Message>{Message::user("alice eats rice")},
                         .metadata = metadata,
                         .infer = false});
  } else if (name == "search") {
    co_await target.search({.query = "tea", .user_id = USER, .agent_id = AGENT, .metadata = metadata});
  } else if (name == "list_memories") {
    co_await target.list_memories({.user_id = USER, .agent_id = AGENT, .metadata = metadata});
  } else if (name == "delete") {
    co_await target.delete_({.user_id = USER, .agent_id = AGENT, .metadata = metadata});
  } else if (name == "delete_by_user_query") {
    co_await target.delete_by_user_query({.query = "tea", .user_id = USER, .agent_id = AGENT, .metadata = metadata});
  } else {
    // The id belongs to a memory that exists, so the refusal cannot be mistaken for an unknown id.
    co_await target.update(
        {.memory_id = memory_id, .new_content = "alice moved", .metadata = metadata, .user_id = USER, .agent_id = AGENT});
  }
}

// The MemoryInputError's message of every operation on `target`, nothing where none was raised.
template <class Target>
host::Task<void> expect_every_operation_refuses(Target& target, const std::string& memory_id) {
  // Five shapes by six operations make 30 calls on each target.
  for (const Shape& shape : refused_shapes()) {
    for (const char* operation : OPERATIONS) {
      SCOPED_TRACE(std::string(operation) + " with metadata " + shape.name);
      // Starts empty for each call, so an operation that returns normally is reported as "not
      // refused" and a previous message cannot pass for this one.
      std::optional<std::string> refusal;
      try {
        // Only MemoryInputError is caught; an exception of another type leaves both loops and the
        // remaining combinations do not run.
        co_await run_operation(operation, target, memory_id, shape.metadata);
      } catch (const MemoryInputError& e) {
        refusal = e.message();
        // The empty default turns a missing key into a failed comparison instead of a second
        // exception.
        EXPECT_EQ(e.debug_info().value("argument", ""), "metadata");
      }
      EXPECT_TRUE(refusal && refusal->starts_with("metadata must be a mapping of keys to values"))
          << refusal.value_or("not refused");
    }
  }
}

host::Task<std::vector<std::string>> stored(MemoryManager& client) {
  std::vector<std::string> rows;
  for (const Chunk& row : co_await client.list_memories({.user_id = USER, .agent_id = AGENT})) rows.push_back(row.id);
  // Sorted so that two listings compare by content, whatever order the rows arrive in.
  std::sort(rows.begin(), rows.end());
  co_return rows;
}

host::Task<void> refuse_every_shape_everywhere(MemoryManager& manager) {
  // The one row gives update a real id and gives the deletes something to lose. Its metadata is a
  // proper mapping, which shows that the argument itself is accepted.
  const std::vector<Chunk> kept = co_await manager.add({.user_id = USER,
                                                        .agent_id = AGENT,
                                                        .messages = std::vector<Message>{Message::user("alice likes tea")},
                                                        .metadata = Json{{"topic", "drinks"}},
                                                        .infer = false});
  EXPECT_EQ(kept.size(), 1u);
  // ASSERT macros use a plain return, which a coroutine cannot contain, so the check is an EXPECT
  // followed by co_return. It also guards kept[0] below.
  if (kept.size() != 1) co_return;
  const std::vector<std::string> before = co_await stored(manager);

  {
    SCOPED_TRACE("through the manager");
    co_await expect_every_operation_refuses(manager, kept[0].id);
  }
  {
    SCOPED_TRACE("through its memory client");
    // Called directly, so a check made only in the manager would not be enough to pass.
    co_await expect_every_operation_refuses(*manager.memory_client(), kept[0].id);
  }
  // Nothing was stored, changed or deleted.
  EXPECT_EQ(co_await stored(manager), before);
  co_await manager.aclose();
}

class MetadataShape : public ::testing::TestWithParam<RoadCase> {
 protected:
  // A fixture member is built before the test body and destroyed after it, so it outlives the road
  // and the manager.
  test_support::LoopbackManagerEnv env;
};

TEST_P(MetadataShape, ANonMappingIsRefusedNamingMetadataOnEveryOperation) {
  // Declared before the manager, which is built from its options, and therefore destroyed after
  // it.
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(refuse_every_shape_everywhere(manager));
}

INSTANTIATE_TEST_SUITE_P(Roads, MetadataShape, ::testing::ValuesIn(test_support::OWNER_ROADS),
                         [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_manager_metadata_shape_test
}  // namespace vesk_memory
