// Managers whose first add meets a memory index nobody has created yet: each one's store checks
// that the index is missing and creates it, and all but one are answered by Elasticsearch that
// it exists already (400 resource_already_exists_exception). That answer means the index is
// there: every add is stored.
//
// The window is opened on purpose: the first create request is held until another writer (a
// store of another process, say) has made the index, and only then answered.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "host/task.hpp"
#include "support/engine_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory::first_writes_test {
namespace {

using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr int MANAGERS = 16;

host::Task<std::vector<std::vector<Chunk>>> first_adds(std::vector<std::unique_ptr<MemoryManager>>& managers) {
  std::vector<host::Task<std::vector<Chunk>>> adds;
  for (std::size_t i = 0; i < managers.size(); ++i) {
    adds.push_back(managers[i]->add({.user_id = "u" + std::to_string(i),
                                     .agent_id = "bot",
                                     .messages = std::vector<Message>{Message::user("fact number " + std::to_string(i))},
                                     .scopes = std::set<MemoryScope>{MemoryScope::USER},
                                     .infer = false}));
  }
  co_return co_await host::gather(std::move(adds));
}

TEST(FirstWritesOnANewIndex, EveryConcurrentFirstAddIsStoredWhenAnotherWriterCreatesTheIndexFirst) {
  test_support::EngineRoadServers servers;
  test_support::ElasticsearchServer& es = servers.elasticsearch;
  std::vector<std::unique_ptr<MemoryManager>> managers;
  for (int i = 0; i < MANAGERS; ++i) {
    managers.push_back(std::make_unique<MemoryManager>(test_support::engine_road_options(servers, "elasticsearch")));
  }

  const std::shared_ptr<test_support::ElasticsearchHold> first_create = es.hold("indices.create");
  std::exception_ptr other_writer_failure;
  std::jthread other_writer([&] {
    try {
      if (!first_create->wait_held()) throw std::runtime_error("no create request arrived");
      // Another process's store of the same deployment (its vectors as long as the managers')
      // makes the index while the first create waits.
      clients::ElasticsearchDB other(test_support::engine_road_store_options(servers, "elasticsearch"));
    } catch (...) {
      other_writer_failure = std::current_exception();
    }
    first_create->release();
  });
  const std::vector<std::vector<Chunk>> added = run_task(first_adds(managers));
  other_writer.join();
  if (other_writer_failure) std::rethrow_exception(other_writer_failure);

  // The held create was answered as a cluster answers it, and its writer went on.
  const auto creates = es.requests("indices.create");
  ASSERT_GE(creates.size(), 2u);
  EXPECT_EQ(creates[0].status, 400);
  EXPECT_EQ(creates[0].response["error"]["type"], "resource_already_exists_exception");
  std::set<std::string> ids;
  for (std::size_t i = 0; i < added.size(); ++i) {
    ASSERT_EQ(added[i].size(), 1u) << "manager " << i;
    ids.insert(added[i][0].id);
  }
  EXPECT_EQ(es.document_ids(test_support::ENGINE_ROAD_COLLECTION).size(), static_cast<std::size_t>(MANAGERS));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(MANAGERS));
}

}  // namespace
}  // namespace vesk_memory::first_writes_test
