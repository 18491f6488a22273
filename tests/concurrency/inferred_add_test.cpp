// An add with inference whose model answer updates a memory that a delete removes while the
// model is still answering: on each of the engine's stores the update is skipped with a warning
// naming the memory, the rest of the answer is applied, the memory stays deleted and its
// history ends with the DELETE.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "concurrency/elasticsearch_engine.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/surface.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"

namespace inferred_add_test {
namespace {

using host::Json;
using test_support::run_task;

constexpr int DIMS = 16;

class InferredAddBesideADelete : public ::testing::TestWithParam<std::string> {
 protected:
  std::shared_ptr<mem0::AsyncMemory> make_engine() {
    host::Value config = test_support::engine_config(
        {.openai_base_url = openai.base_url(),
         .dims = DIMS,
         .vector_store = GetParam() == "memory"
                             ? test_support::memory_vector_store(DIMS)
                             : test_support::elasticsearch_vector_store(es.base_url(), "inferred", DIMS)});
    if (GetParam() == "memory") return mem0::AsyncMemory::from_config(config, mem0::engine_surface_2x());
    return concurrency_support::elasticsearch_engine(config);
  }

  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  test_support::ElasticsearchServer es;
  test_support::LogCapture logs{"mem0.memory.main"};
};

host::Task<void> add_while_the_target_is_deleted(mem0::AsyncMemory& engine, test_support::OpenAIServer& openai,
                                                 test_support::LogCapture& logs) {
  const Json stored =
      co_await engine.add(host::Value::map({{"messages", "likes green tea"}, {"user_id", "u1"}, {"infer", false}}));
  const std::string target = stored.at("results").at(0).at("id").get<std::string>();

  // The model extracts two facts, then updates the stored memory with one and adds the other.
  openai.push_reply(R"({"facts": ["likes black tea", "plays chess"]})");
  openai.push_reply(R"({"memory": [{"id": "0", "text": "likes black tea", "event": "UPDATE"},
                                   {"text": "plays chess", "event": "ADD"}]})");
  const std::shared_ptr<test_support::RequestHold> answer = openai.hold("chat/completions", 1);
  auto adding = host::create_task(
      engine.add(host::Value::map({{"messages", "I switched to black tea and I play chess"}, {"user_id", "u1"}})));
  EXPECT_TRUE(co_await host::to_thread([answer] { return answer->wait_held(); }));
  co_await engine.delete_(target);
  answer->release();
  Json added = co_await adding.wait();

  EXPECT_EQ(added["results"], (Json::array({{{"id", added["results"][0]["id"]}, {"memory", "plays chess"}, {"event", "ADD"}}})));
  EXPECT_TRUE((co_await engine.get(target)).is_null());
  Json history = co_await engine.history(target);
  EXPECT_EQ(history.size(), 2u);
  EXPECT_EQ(history.back()["event"], "DELETE");
  EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning),
            std::vector<std::string>{"Memory update answer updates memory " + target +
                                     ", which is no longer stored; that action is skipped"});
}

TEST_P(InferredAddBesideADelete, TheUpdateOfTheDeletedMemoryIsSkippedAndTheRestApplied) {
  const std::shared_ptr<mem0::AsyncMemory> engine = make_engine();
  run_task(add_while_the_target_is_deleted(*engine, openai, logs));
}

INSTANTIATE_TEST_SUITE_P(Stores, InferredAddBesideADelete, ::testing::Values("memory", "elasticsearch"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace inferred_add_test
