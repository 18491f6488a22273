// A search's retrieval time reaches the embedded store file however the host lives after it: a
// process that closes its manager at once (a command-line tool) and one whose loop stays idle
// after the call (a handler between requests) both record it, so retention keeps what is
// searched.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/engine_roads.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/settle.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_retrieval_time_test {
namespace {

constexpr const char* SEARCHER = "searcher";
constexpr const char* SEARCH_AGENT = "desk";

class SearchRetrievalTime : public ::testing::Test {
 protected:
  MemoryManager::Options options() {
    return test_support::engine_road_options(servers, "memory", std::nullopt, store_path);
  }

  // The store file as this process sees it: the live store while a manager holds it, else the
  // file opened again.
  std::shared_ptr<mem0::MemoryVectorStore> store() const {
    return mem0::MemoryVectorStore::from_options(
        host::Value::map({{"collection_name", test_support::ENGINE_ROAD_COLLECTION},
                          {"embedding_model_dims", test_support::ENGINE_ROAD_DIMS},
                          {"path", store_path}}));
  }

  std::optional<std::string> retrieved_at(const std::string& id) const {
    const std::optional<mem0::OutputData> row = store()->get(id);
    if (!row || !row->payload->contains("retrieved_at")) return std::nullopt;
    return row->payload->at("retrieved_at").get<std::string>();
  }

  // One add and one search on a loop of their own, which ends with them: the id searched.
  std::string add_then_search(MemoryManager& manager, host::EventLoop& loop, bool close_at_once) {
    std::string id;
    loop.run_until_complete([&]() -> host::Task<void> {
      const std::vector<vesk_core::Chunk> added =
          co_await manager.add({.user_id = SEARCHER,
                                .agent_id = SEARCH_AGENT,
                                .messages = std::vector{vesk_inference::Message::user("Ana keeps bees on the roof")},
                                .infer = false});
      if (added.empty()) co_return;
      id = added.front().id;
      const std::vector<vesk_core::Chunk> found =
          co_await manager.search({.query = "bees", .user_id = SEARCHER, .agent_id = SEARCH_AGENT});
      EXPECT_EQ(found.size(), 1u);
      if (close_at_once) co_await manager.aclose();
    }());
    return id;
  }

  test_support::LoopbackManagerEnv env;
  test_support::EngineRoadServers servers;
  test_support::TempDir dir;
  std::string store_path = (dir.path() / "store.db").string();
};

TEST_F(SearchRetrievalTime, ASearchFollowedAtOnceByAcloseIsRecorded) {
  std::string id;
  {
    MemoryManager manager(options());
    host::EventLoop loop;
    id = add_then_search(manager, loop, /*close_at_once=*/true);
  }
  ASSERT_FALSE(id.empty());
  // The manager and its engine are gone: the file itself holds the time.
  EXPECT_TRUE(retrieved_at(id).has_value());
}

// The host's loop never runs again after the search: the time is still written, within the
// batcher's late bound, while the manager lives on unclosed.
TEST_F(SearchRetrievalTime, ASearchFollowedByAnIdleLoopIsRecorded) {
  MemoryManager manager(options());
  host::EventLoop loop;
  const std::string id = add_then_search(manager, loop, /*close_at_once=*/false);
  ASSERT_FALSE(id.empty());
  // No event announces the write to the test, so the store is asked until it holds it.
  std::optional<std::string> seen = retrieved_at(id);
  const auto give_up = std::chrono::steady_clock::now() + test_support::BACKGROUND_WORK_DEADLINE;
  while (!seen && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = retrieved_at(id);
  }
  EXPECT_TRUE(seen.has_value());
  loop.run_until_complete(manager.aclose());
}

}  // namespace
}  // namespace memory_manager_retrieval_time_test
}  // namespace vesk_memory
