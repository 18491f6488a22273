// A configuration without a language model (builder.llm.no_model()): it builds with no model
// variable set, adds with inference off store each message as given on either store, and an
// add asking for inference is refused with MemoryInputError naming `infer` before anything is
// stored, whatever form the configuration was handed over in.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/value.hpp"
#include "support/engine_roads.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/llm/no_language_model.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_without_model_test {
namespace {

using test_support::run_task;
using test_support::sorted_contents;
using vesk_core::Chunk;
using vesk_inference::Message;

// Three plain tests examine the configuration payload and the NoLanguageModel object without a
// manager; a parameterised suite then drives a real MemoryManager over each store case. Both
// routes build their configuration through configure_without_model, and the manager calls share
// one user and agent, so the closing listing shows exactly what the earlier adds left. The manager
// steps are coroutines that a test runs to completion with run_task.
constexpr const char* NO_MODEL_USER = "no-model-user";
constexpr const char* NO_MODEL_AGENT = "no-model-agent";

// The memory-store section, the hashing embedder and no language model.
void configure_without_model(builder::MemoryManagerConfigBuilder& builder, test_support::EngineRoadServers& servers,
                             const std::string& store) {
  builder.memory_store.register_(store, test_support::engine_road_store_options(servers, store));
  // The same constant sizes the vectors the embedder makes and the dimension the section declares,
  // so the two cannot drift apart.
  builder.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                                  vesk_inference::HashingEMInvoker::Options{.dimensions = test_support::ENGINE_ROAD_DIMS}),
                              {.embedding_dims = test_support::ENGINE_ROAD_DIMS});
  builder.llm.no_model();
}

// The texts are taken by value so that the coroutine frame owns them across suspension. The
// manager is only referenced and must outlive the task. An empty list still sends a messages
// field, just with nothing in it.
host::Task<std::vector<Chunk>> add_messages(MemoryManager& manager, std::vector<std::string> texts, bool infer) {
  std::vector<Message> messages;
  for (std::string& text : texts) messages.push_back(Message::user(std::move(text)));
  co_return co_await manager.add(
      {.user_id = NO_MODEL_USER, .agent_id = NO_MODEL_AGENT, .messages = std::move(messages), .infer = infer});
}

// Sorting makes the comparison independent of the order in which the store lists its rows.
host::Task<std::vector<std::string>> stored_texts(MemoryManager& manager) {
  co_return sorted_contents(co_await manager.list_memories({.user_id = NO_MODEL_USER, .agent_id = NO_MODEL_AGENT}));
}

TEST(NoModelConfiguration, BuildsWithoutAnyModelVariableAndMarksTheSection) {
  // Every variable a default section would read is unset: only an explicit choice builds.
  test_support::ScopedEnv env{{"OPENAI_API_KEY", std::nullopt},
                              {"OPENAI_BASE_URL", std::nullopt},
                              {"OPENAI_MODEL_NAME", std::nullopt}};
  test_support::EngineRoadServers servers;
  builder::MemoryManagerConfigBuilder builder;
  configure_without_model(builder, servers, "memory");
  // The same builder is built again further down, so build() has to leave the registered sections
  // in place.
  const host::Value payload = builder.build().to_dict();

  const host::Value& section = payload.at("llm");
  EXPECT_EQ(section.at("provider"), host::Value("vesk_inference"));
  const auto invoker = section.at("config").at("lm_invoker").as_object<llm::NoLanguageModel>();
  // ASSERT rather than EXPECT: the next line dereferences the pointer, so a section holding some
  // other kind of invoker must end the test here.
  ASSERT_NE(invoker, nullptr);
  EXPECT_EQ(invoker->model_name(), "none");
  EXPECT_TRUE(llm::configures_no_language_model(payload));

  // The last call for the section wins: a model registered afterwards replaces the choice.
  builder.llm.register_(std::make_shared<llm::NoLanguageModel>());
  // Registering the object directly counts just as no_model() does, so the check goes by what the
  // section holds, not by which builder call put it there.
  EXPECT_TRUE(llm::configures_no_language_model(builder.build().to_dict()));
  builder.llm.register_(std::make_shared<vesk_inference::OpenAILMInvoker>(
      vesk_inference::OpenAILMInvoker::Options{.model_name = "gpt-test", .api_key = "sk-test"}));
  EXPECT_FALSE(llm::configures_no_language_model(builder.build().to_dict()));
}

// The cases go one level deeper each time, from a null payload to a full llm config, and each must
// give false rather than throw. The last holds a genuine no-model object under lm_component, which
// shows that the key matters as well as the object.
TEST(NoModelConfiguration, OnlyANoModelInvokerCountsAsNoModel) {
  const host::Value no_model = std::make_shared<llm::NoLanguageModel>();
  const struct {
    const char* name;
    host::Value payload;
  } cases[] = {
      {"no payload", host::Value()},
      {"payload without llm", host::Value::map({{"embedding", host::Value::map({})}})},
      {"llm not a map", host::Value::map({{"llm", "none"}})},
      {"llm without config", host::Value::map({{"llm", host::Value::map({{"provider", "vesk_inference"}})}})},
      {"config not a map", host::Value::map({{"llm", host::Value::map({{"config", 3}})}})},
      {"invoker given as text",
       host::Value::map({{"llm", host::Value::map({{"config", host::Value::map({{"lm_invoker", "none"}})}})}})},
      {"no-model object as a component",
       host::Value::map({{"llm", host::Value::map({{"config", host::Value::map({{"lm_component", no_model}})}})}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(llm::configures_no_language_model(c.payload)) << c.name;
}

TEST(NoModelConfiguration, TheSlotRefusesToAnswerWithTheSameError) {
  llm::NoLanguageModel model;
  // Calling and running both sit inside the try, so the error is caught whether it is raised at
  // once or when the task runs.
  try {
    (void)run_task(model.invoke("facts, please"));
    ADD_FAILURE() << "the slot answered";
  } catch (const MemoryInputError& e) {
    // The empty default turns a missing argument entry into a failed comparison instead of a
    // lookup error.
    EXPECT_EQ(e.debug_info().value("argument", ""), "infer");
    EXPECT_NE(e.message().find("infer=false"), std::string::npos) << e.message();
  }
}

struct NoModelStoreCase {
  // Used as the test name suffix, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  const char* store;
  bool plain_payload;  // the configuration handed over as its payload, not as the object
};

class NoModelManager : public ::testing::TestWithParam<NoModelStoreCase> {
 protected:
  MemoryManager::Options options() {
    builder::MemoryManagerConfigBuilder builder;
    configure_without_model(builder, servers, GetParam().store);
    builder::MemoryManagerConfig config = builder.build();
    if (GetParam().plain_payload) return {.config = config.to_dict()};
    return {.config = std::move(config)};
  }

  // Members are built in declaration order and destroyed in reverse, so the environment is in
  // place before the servers start and outlasts them.
  test_support::LoopbackManagerEnv env;
  test_support::EngineRoadServers servers;
};

host::Task<void> store_as_given_and_refuse_inference(MemoryManager& manager) {
  const std::vector<Chunk> added =
      co_await add_messages(manager, {"I drink green tea every morning.", "I play chess on Sundays."}, false);
  EXPECT_EQ(sorted_contents(added),
            (std::vector<std::string>{"I drink green tea every morning.", "I play chess on Sundays."}));
  // With top_k at 1 and two memories stored, the tea sentence must rank first, not merely be among
  // the results.
  const std::vector<Chunk> found = co_await manager.search(
      {.query = "green tea", .user_id = NO_MODEL_USER, .agent_id = NO_MODEL_AGENT, .threshold = 0.0, .top_k = 1});
  EXPECT_EQ(sorted_contents(found), std::vector<std::string>{"I drink green tea every morning."});

  // The default asks for inference: refused by name, and the store keeps what it held.
  for (const bool with_messages : {true, false}) {
    SCOPED_TRACE(with_messages ? "with messages" : "without messages");
    // Stays false when the add returns normally, so a missing refusal fails the check after the
    // try block instead of passing unnoticed.
    bool refused = false;
    try {
      (void)co_await add_messages(manager,
                                  with_messages ? std::vector<std::string>{"I moved to Bergen."}
                                                : std::vector<std::string>{},
                                  true);
    } catch (const MemoryInputError& e) {
      refused = true;
      EXPECT_EQ(e.debug_info().value("argument", ""), "infer");
      EXPECT_NE(e.message().find("no_model()"), std::string::npos) << e.message();
    }
    EXPECT_TRUE(refused);
  }
  // Still the two original sentences: the Bergen message from the refused add must not appear, and
  // neither earlier memory may be lost.
  EXPECT_EQ(co_await stored_texts(manager),
            (std::vector<std::string>{"I drink green tea every morning.", "I play chess on Sundays."}));
  co_await manager.aclose();
}

TEST_P(NoModelManager, StoresMessagesAsGivenAndRefusesInference) {
  // The manager lives in the test body, so it outlasts the coroutine that refers to it and is
  // destroyed before the fixture's servers.
  MemoryManager manager(options());
  run_task(store_as_given_and_refuse_inference(manager));
}

// The plain payload form runs on the memory store only; the other two cases hand over the
// configuration object.
INSTANTIATE_TEST_SUITE_P(Stores, NoModelManager,
                         ::testing::Values(NoModelStoreCase{"MemoryStore", "memory", false},
                                           NoModelStoreCase{"MemoryStorePlainPayload", "memory", true},
                                           NoModelStoreCase{"Elasticsearch", "elasticsearch", false}),
                         [](const ::testing::TestParamInfo<NoModelStoreCase>& info) { return info.param.name; });

}  // namespace
}  // namespace memory_manager_without_model_test
}  // namespace vesk_memory
