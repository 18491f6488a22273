// An add on a memory service (self-hosted and hosted, support/owner_roads.hpp) is either
// answered with every row the service stored or refused before anything is sent: one past
// mem0::MAX_ADD_MESSAGES messages or mem0::MAX_ADD_TEXT_BYTES bytes of content is refused with
// MemoryInputError naming `messages` and the limit, and one at both limits, written so its
// answer is as long as an answer can be (every byte a control character, which JSON writes
// as a six-character escape), comes back whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "mem0/answer_bounds.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_service_add_bounds_test {
namespace {

using test_support::OwnerRoad;
using test_support::OwnerRoadCase;
using test_support::OwnerRoadKind;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* BOUNDS_USER = "bounds-user";
constexpr const char* BOUNDS_AGENT = "bounds-agent";

constexpr OwnerRoadCase SERVICE_ROADS[] = {
    {"HttpSelfHosted", OwnerRoadKind::http_self_hosted},
    {"HttpHostedPlatform", OwnerRoadKind::http_hosted_platform},
};

std::string road_name(const ::testing::TestParamInfo<OwnerRoadCase>& info) { return info.param.name; }

// `count` messages of `bytes` bytes each.
std::vector<Message> messages_of(std::size_t count, std::size_t bytes, char fill = 'a') {
  std::vector<Message> messages;
  messages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) messages.push_back(Message::user(std::string(bytes, fill)));
  return messages;
}

host::Task<std::vector<Chunk>> add(MemoryManager& manager, std::vector<Message> messages) {
  co_return co_await manager.add(
      {.user_id = BOUNDS_USER, .agent_id = BOUNDS_AGENT, .messages = std::move(messages), .infer = false});
}

host::Task<std::size_t> listed(MemoryManager& manager) {
  co_return (co_await manager.list_memories({.user_id = BOUNDS_USER, .agent_id = BOUNDS_AGENT, .page_size = 2000}))
      .size();
}

class ServiceAddBounds : public ::testing::TestWithParam<OwnerRoadCase> {
 protected:
  ServiceAddBounds() : road(GetParam().kind) {
    // Counts the adds that reach the service (the requests carrying messages); the stand-in
    // answers them.
    road.answer_first([adds = adds](const test_support::HttpRequest& request) -> std::optional<test_support::HttpReply> {
      if (request.method == "POST" && request.body.find("\"messages\"") != std::string::npos) ++*adds;
      return std::nullopt;
    });
  }

  test_support::LoopbackManagerEnv env;
  OwnerRoad road;
  std::shared_ptr<std::atomic<int>> adds = std::make_shared<std::atomic<int>>(0);
};

// One add past a limit and the refusal it must get.
struct Oversized {
  std::string name;
  std::size_t count;
  std::size_t bytes_each;
  std::string message;
  std::uint64_t value;
  std::uint64_t limit;
};

std::vector<Oversized> oversized_adds() {
  const std::string messages_limit = " messages, more than the 1000 one add to a memory service takes "
                                     "(MAX_ADD_MESSAGES); add them in parts";
  const std::string bytes_limit = " bytes of content, more than the 4194304 one add to a memory service takes "
                                  "(MAX_ADD_TEXT_BYTES); add them in parts";
  return {
      {"a hundred thousand messages", 100'000, 1, "messages holds 100000" + messages_limit, 100'000,
       mem0::MAX_ADD_MESSAGES},
      {"one message too many", mem0::MAX_ADD_MESSAGES + 1, 1, "messages holds 1001" + messages_limit, 1001,
       mem0::MAX_ADD_MESSAGES},
      {"one message one byte too long", 1, mem0::MAX_ADD_TEXT_BYTES + 1, "messages holds 4194305" + bytes_limit,
       mem0::MAX_ADD_TEXT_BYTES + 1, mem0::MAX_ADD_TEXT_BYTES},
      {"many messages together too long", 2, mem0::MAX_ADD_TEXT_BYTES / 2 + 1, "messages holds 4194306" + bytes_limit,
       mem0::MAX_ADD_TEXT_BYTES + 2, mem0::MAX_ADD_TEXT_BYTES},
  };
}

host::Task<void> refuse_oversized_adds(MemoryManager& manager, const std::atomic<int>& adds) {
  for (const Oversized& c : oversized_adds()) {
    SCOPED_TRACE(c.name);
    bool refused = false;
    try {
      co_await add(manager, messages_of(c.count, c.bytes_each));
    } catch (const MemoryInputError& e) {
      refused = true;
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.debug_info().value("argument", ""), "messages");
      EXPECT_EQ(e.debug_info().value("value", std::uint64_t{0}), c.value);
      EXPECT_EQ(e.debug_info().value("limit", std::uint64_t{0}), c.limit);
    }
    EXPECT_TRUE(refused) << "expected MemoryInputError";
  }
  EXPECT_EQ(adds.load(), 0) << "a refused add reached the service";
  EXPECT_EQ(co_await listed(manager), 0u);
  co_await manager.aclose();
}

TEST_P(ServiceAddBounds, AnAddPastALimitIsRefusedBeforeAnythingIsSent) {
  MemoryManager manager(road.options());
  run_task(refuse_oversized_adds(manager, *adds));
}

host::Task<void> report_every_row_at_the_limits(MemoryManager& manager, const std::atomic<int>& adds) {
  const std::vector<Chunk> rows =
      co_await add(manager, messages_of(mem0::MAX_ADD_MESSAGES, mem0::MAX_ADD_TEXT_BYTES / mem0::MAX_ADD_MESSAGES, '\x01'));
  EXPECT_EQ(adds.load(), 1);
  std::set<std::string> ids;
  for (const Chunk& row : rows) ids.insert(row.id);
  EXPECT_EQ(ids.size(), mem0::MAX_ADD_MESSAGES);
  EXPECT_EQ(co_await listed(manager), mem0::MAX_ADD_MESSAGES);
  co_await manager.aclose();
}

TEST_P(ServiceAddBounds, AnAddAtTheLimitsReportsEveryStoredRow) {
  // Tens of megabytes each way: room for a busy machine.
  env.set("TIMEOUT_SEC", "120");
  MemoryManager manager(road.options());
  run_task(report_every_row_at_the_limits(manager, *adds));
}

INSTANTIATE_TEST_SUITE_P(Roads, ServiceAddBounds, ::testing::ValuesIn(SERVICE_ROADS), road_name);

}  // namespace
}  // namespace memory_manager_service_add_bounds_test
}  // namespace vesk_memory
