// Mem0BackendAdapter: which configurations it accepts, the native configuration it hands the
// engine client, and the configured path of build_from_env end to end against the engine.
#include "vesk_memory/backends/mem0/adapter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "support/env.hpp"
#include "support/live_object.hpp"
#include "support/mem0_engine.hpp"
#include "vesk_memory/builder/build_memory_client.hpp"
#include "vesk_memory/clients/mem0/sdk/sdk.hpp"
#include "vesk_memory/prompts/prompts.hpp"

namespace vesk_memory::backends {
namespace {

using builder::MemoryConfigInput;
using builder::MemoryManagerConfig;
using clients::Mem0SDKClient;
using host::Json;
using host::Value;

// Keys come out in the map's own order, so comparing the result checks the order as well as the
// names.
std::vector<std::string> keys(const Value& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map.as_map()) out.push_back(key);
  return out;
}

// The public payload over the engine harness's sections: the "memory" store and the
// OpenAI-compatible stand-in.
Value public_payload(const Value& native) {
  // Only the section names change: vector_store becomes memory_store and embedder becomes
  // embedding, with their contents as they were. Both shapes thus describe the same stores and
  // models.
  return Value::map({{"memory_store", native.at("vector_store")},
                     {"embedding", native.at("embedder")},
                     {"llm", native.at("llm")}});
}

// Throws instead of asserting because GoogleTest's fatal assertions work only in functions
// returning void. The reference points into the client, so the caller must keep the unique_ptr
// alive while using it.
const Mem0SDKClient& as_sdk_client(const std::unique_ptr<clients::BaseMemoryClient>& client) {
  const auto* sdk = dynamic_cast<const Mem0SDKClient*>(client.get());
  if (sdk == nullptr) throw std::logic_error("not an engine client");
  return *sdk;
}

TEST(Mem0BackendAdapter, AcceptsEngineObjectsNativeMapsAndCompletePublicMaps) {
  struct Case {
    std::string name;
    MemoryConfigInput config;
    bool accepted;
  };
  // For maps only the keys count, which is why placeholder numbers suffice as sections. One native
  // key is enough, while the public shape needs all three of its sections. An object is judged by
  // its backend key alone, so an empty one is accepted although an empty map is not.
  const Case cases[] = {
      {"object of the engine backend", MemoryManagerConfig(Value(Value::Map{})), true},
      {"object of another backend", MemoryManagerConfig(Value(Value::Map{}), "other"), false},
      {"only vector_store", Value::map({{"vector_store", 1}}), true},
      {"only graph_store", Value::map({{"graph_store", 1}}), true},
      {"only the graph switch", Value::map({{"vesk_disable_mem0_graph", true}}), true},
      {"the three public sections", Value::map({{"memory_store", 1}, {"embedding", 2}, {"llm", 3}}), true},
      {"two public sections", Value::map({{"memory_store", 1}, {"embedding", 2}}), false},
      {"empty map", Value(Value::Map{}), false},
      {"list", Value::list({1}), false},
      {"text", Value("mem0"), false},
      {"null", Value(), false},
      {"nothing", std::monostate{}, false},
  };
  Mem0BackendAdapter adapter;
  EXPECT_EQ(adapter.backend_key(), "mem0");
  for (const Case& c : cases) EXPECT_EQ(adapter.can_handle_config(c.config), c.accepted) << c.name;
}

// GoogleTest builds a new fixture for each test, so no test sees another's engine. The harness is
// declared first and therefore outlives the adapter.
class Mem0BackendAdapterBuildTest : public ::testing::Test {
 protected:
  test_support::mem0_engine::EngineHarness engine;
  Mem0BackendAdapter adapter;
};

TEST_F(Mem0BackendAdapterBuildTest, ANativeMapIsHandedOnAsAClone) {
  // The keys stand in a different order from the compiled form, so a native map that was compiled
  // by mistake would fail the order check below.
  Value native = Value::map({{"llm", engine.config().at("llm")},
                             {"vesk_disable_mem0_graph", true},
                             {"vector_store", engine.config().at("vector_store")}});
  auto invoker = std::make_shared<test_support::LiveObject>();
  // The inference-library model is the one whose settings hold a live invoker.
  native["llm"] = Value::map({{"provider", "vesk_inference"}, {"config", Value::map({{"lm_invoker", invoker}})}});

  auto client = adapter.build_configured_client({.config = native});
  const Mem0SDKClient& sdk = as_sdk_client(client);
  EXPECT_EQ(sdk.raw_config, native);  // same keys, values and order; nothing added
  EXPECT_EQ(keys(sdk.raw_config), (std::vector<std::string>{"llm", "vesk_disable_mem0_graph", "vector_store"}));
  // Compares pointers: cloning the map must still leave the client with the caller's own invoker.
  EXPECT_EQ(sdk.raw_config.at("llm").at("config").at("lm_invoker").as_object(), invoker);  // shared, not copied
  // The call gave neither an instruction nor a timeout, so these are the defaults: the stock
  // prompt and 30 seconds.
  EXPECT_EQ(sdk.instruction, std::string(default_instruction_prompt));
  EXPECT_EQ(sdk.timeout_sec, 30);
}

TEST_F(Mem0BackendAdapterBuildTest, PublicMapsAndObjectsAreCompiled) {
  const Value payload = public_payload(engine.config());
  // The order is part of the check. The public names are gone, with memory_store now under
  // vector_store and embedding under embedder, and the other keys are added by compiling.
  const std::vector<std::string> compiled_keys{"version",         "history_db_path", "vesk_disable_mem0_graph",
                                               "vesk_memory_sdk", "vector_store",    "embedder",
                                               "llm"};
  // Only can_handle_config looks at an object's backend key.
  const MemoryConfigInput inputs[] = {payload, MemoryManagerConfig(payload), MemoryManagerConfig(payload, "other")};
  for (const MemoryConfigInput& input : inputs) {
    auto client = adapter.build_configured_client({.config = input, .instruction = "Keep drinks", .timeout_sec = 7});
    const Mem0SDKClient& sdk = as_sdk_client(client);
    EXPECT_EQ(keys(sdk.raw_config), compiled_keys);
    EXPECT_EQ(sdk.raw_config.at("version").as_string(), "v1.1");
    // Compiling renames the section but must not alter what is in it.
    EXPECT_EQ(sdk.raw_config.at("vector_store"), payload.at("memory_store"));
    EXPECT_EQ(sdk.instruction, "Keep drinks");
    EXPECT_EQ(sdk.timeout_sec, 7);
  }
}

TEST_F(Mem0BackendAdapterBuildTest, AnythingElseIsRefusedWithoutAClient) {
  struct Case {
    MemoryConfigInput input;
    const char* message;
  };
  // With only memory_store given, both embedding and llm are missing, and the message names
  // embedding, the first of them. Payloads with no recognised section get the general message.
  const Case cases[] = {
      {Value(Value::Map{}), "Unsupported configured memory payload for Mem0 backend"},
      // Meant as the public shape, not whole: the check names what it lacks.
      {Value::map({{"memory_store", 1}}),
       "embedding: missing section: a payload in the public shape holds memory_store, embedding and llm"},
      {Value::list({}), "Unsupported configured memory payload for Mem0 backend"},
      {std::monostate{}, "Unsupported configured memory payload for Mem0 backend"},
  };
  for (const Case& c : cases) {
    // FAIL returns from the test, so the first case that builds a client ends the loop. An
    // exception of another type is not caught here and fails the test too.
    try {
      adapter.build_configured_client({.config = c.input});
      FAIL() << "expected ValueError";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST_F(Mem0BackendAdapterBuildTest, TheConfiguredPathStoresThroughTheEngine) {
  // Set up before the client is built and held until the test ends, so a timeout from the
  // surrounding environment cannot influence the result.
  test_support::ScopedEnv env{{"TIMEOUT_SEC", std::nullopt}};
  std::shared_ptr<clients::BaseMemoryClient> client =
      builder::build_from_env(std::nullopt, std::nullopt, std::nullopt, MemoryManagerConfig(public_payload(engine.config())));
  // The cast shares ownership and gives null for any other client class; the assertion then stops
  // the test before the pointer is used.
  auto sdk = std::dynamic_pointer_cast<Mem0SDKClient>(client);
  ASSERT_NE(sdk, nullptr);

  // The client is a parameter, not a capture: a coroutine keeps its parameters in its own frame,
  // while captures live in the lambda object and can be gone when it resumes.
  auto add_then_read = [](std::shared_ptr<Mem0SDKClient> c) -> host::Task<std::pair<std::vector<vesk_core::Chunk>, Json>> {
    // With infer off the message is stored word for word, so the test can compare the exact text.
    clients::AddArgs args{.user_id = "u1", .agent_id = "a1",
                          .messages = std::vector{vesk_inference::Message::user("I like green tea")},
                          .infer = false};
    std::vector<vesk_core::Chunk> rows = co_await c->add(std::move(args));
    // Read back through the engine itself while it is still running.
    Json stored = co_await c->engine()->get_all(Value::map({{"filters", Value::map({{"user_id", "u1"}})}}));
    co_return std::pair{std::move(rows), std::move(stored)};
  };
  // The add and the read share one loop, and the loop is closed before the final check because
  // closing it is what releases the engine.
  host::EventLoop loop;
  auto [rows, stored] = loop.run_until_complete(add_then_read(sdk));
  loop.close();

  // Sizes are asserted, not just expected, because indexing the first element of an empty list
  // would be undefined.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content, "I like green tea");
  ASSERT_EQ(stored.at("results").size(), 1u);
  const Json& row = stored.at("results")[0];
  EXPECT_EQ(row.at("memory"), "I like green tea");
  EXPECT_EQ(row.at("user_id"), "u1");
  EXPECT_EQ(row.at("agent_id"), "a1");
  // The test passes no metadata: source and target are filled in from the user and agent ids on
  // the way to the store.
  EXPECT_EQ(row.at("metadata").at("source"), "u1");
  EXPECT_EQ(row.at("metadata").at("target"), "a1");
  EXPECT_EQ(sdk->engine(), nullptr);  // released when its loop closed
}

}  // namespace
}  // namespace vesk_memory::backends
