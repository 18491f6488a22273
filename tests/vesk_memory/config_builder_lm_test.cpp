/*
 * Covers the sections that need a model: llm, which holds either an invoker or a component, and
 * reranker, which holds a similarity setup, a language model reranker or a custom provider. Each
 * call checks its arguments, then replaces its section as a whole, and the tests read the result
 * back through build_config() or build(). Small component types defined here stand for the objects
 * a host might pass in, from one without a run method to a full memory component. Refused calls
 * must leave the section written before them intact.
 */
#include "vesk_memory/configuration/sections/lm_builders.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "support/env.hpp"
#include "support/keys.hpp"
#include "support/openai_invokers.hpp"
#include "vesk_core/component.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_component_runner.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/llm/memory_component.hpp"

namespace vesk_memory::builder {
namespace {

using host::Value;
using test_support::Keys;
using test_support::keys_of;
using test_support::em_invoker;
using test_support::lm_invoker;

// The kinds of object a host may offer as a component.
struct NotAComponent : host::Object {
  std::string type_name() const override { return "NotAComponent"; }
};
// Can be run, but neither derives from the memory component base nor carries a contract, so it
// passes the second check and fails the third.
struct RunOnly : vesk_core::Component {
  std::string type_name() const override { return "RunOnly"; }
  host::Task<Value> _run(Value kwargs) override { co_return kwargs; }
};
// Accepted without being a memory component: the contract names "run" as the main method, and the
// inherited _run supplies it.
struct ContractComponent : RunOnly, clients::ComponentContract {
  std::string type_name() const override { return "ContractComponent"; }
  std::string get_main() const override { return "run"; }
};
// Accepted through its base class alone; it carries no separate contract.
struct MemoryComponent : llm::BaseMemoryLMComponent {
  std::string type_name() const override { return "MemoryComponent"; }
  host::Task<Value> _run(Value kwargs) override { co_return kwargs; }
  host::Task<Value> run_memory(llm::MemoryLLMRequest) override { co_return Value(); }
};

// These three messages are listed in the order of the checks. An input that fails several of them
// reports the first.
constexpr const char* NOT_PROVIDED = "lm_component must be provided";
constexpr const char* NO_RUN = "lm_component must expose a callable 'run' method";
constexpr const char* NO_CONTRACT =
    "lm_component must be an LMComponent instance or expose a compatible component contract";

// A builder whose required sections are set by hand, so nothing comes from the environment.
class LMSections : public ::testing::Test {
 protected:
  LMSections() {
    builder.memory_store.register_("store").embedding.openai().llm.register_(first_invoker);
  }

  // Reads from build_config() afresh, so each call sees the latest state of the builder.
  Value section(const std::string& key) { return builder.build_config().at(key); }

  test_support::ScopedEnv env{{"ELASTICSEARCH_HOST", std::nullopt}, {"OPENAI_API_KEY", std::nullopt}};
  // Kept as a member so that tests can recognise the invoker registered at the start and prove by
  // identity that a failed call left it in place.
  std::shared_ptr<vesk_inference::OpenAILMInvoker> first_invoker = lm_invoker();
  MemoryManagerConfigBuilder builder;
};

TEST_F(LMSections, LLMRegisterWritesTheInvokerAndOnlyTheOptionsGiven) {
  auto invoker = lm_invoker();
  builder.llm.register_(invoker);
  // A temperature of 0.1 appears although none was passed, while model and invoke_kwargs have no
  // default and stay absent.
  EXPECT_EQ(section("llm"), Value::map({{"provider", "vesk_inference"},
                                        {"config", Value::map({{"lm_invoker", invoker}, {"temperature", 0.1}})}}));

  // An explicit nullopt differs from leaving the temperature out: it is stored as null instead of
  // falling back to 0.1. An empty invoke_kwargs is dropped here, whereas similarity_based keeps
  // one.
  builder.llm.register_(invoker, {.temperature = std::nullopt, .invoke_kwargs = Value::map({})});
  EXPECT_EQ(section("llm").at("config"), Value::map({{"lm_invoker", invoker}, {"temperature", Value()}}));

  Value kwargs = Value::map({{"max_tokens", 64}});
  builder.llm.register_(invoker, {.model = "override", .temperature = 0.7, .invoke_kwargs = kwargs});
  // Changing the caller's map afterwards must not reach the section, which still has to show 64.
  kwargs["max_tokens"] = 1;
  EXPECT_EQ(section("llm").at("config"), Value::map({{"lm_invoker", invoker},
                                                     {"temperature", 0.7},
                                                     {"model", "override"},
                                                     {"invoke_kwargs", Value::map({{"max_tokens", 64}})}}));
}

TEST_F(LMSections, LLMRegisterWithoutInvokerKeepsTheEarlierSection) {
  try {
    // A valid model is passed along with the null invoker, so a partial write would be visible in
    // the section.
    builder.llm.register_(nullptr, {.model = "m"});
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "lm_invoker must be provided");
  }
  EXPECT_EQ(section("llm").at("config").at("lm_invoker").as_object(), first_invoker);
}

TEST_F(LMSections, ComponentAndInvokerEachReplaceTheOtherWhole) {
  auto component = std::make_shared<MemoryComponent>();
  // The model "m" and the default temperature of the first call must both vanish: after
  // registering a component, config holds lm_component and nothing else.
  builder.llm.register_(lm_invoker(), {.model = "m"}).llm.register_component(component);
  Value llm = builder.build().to_dict().at("llm");
  EXPECT_EQ(llm, Value::map({{"provider", "vesk_inference"}, {"config", Value::map({{"lm_component", component}})}}));
  EXPECT_EQ(llm.at("config").at("lm_component").as_object(), component);

  auto invoker = lm_invoker();
  builder.llm.register_(invoker);
  // The way back is just as complete, with no lm_component left over beside the invoker.
  EXPECT_EQ(keys_of(section("llm").at("config")), (Keys{"temperature", "lm_invoker"}));
}

TEST_F(LMSections, RegisterComponentValidatesInOrderBeforeWriting) {
  struct Case {
    const char* name;
    Value component;
    const char* message;  // null: accepted
  };
  // The rows climb through the checks: null fails the first, a text and an object without run fail
  // the second, a bare runnable fails the third, and the last two pass.
  const Case cases[] = {
      {"null", Value(), NOT_PROVIDED},
      {"plain data", Value("component"), NO_RUN},
      {"live object without run", Value(std::make_shared<NotAComponent>()), NO_RUN},
      {"run only", Value(std::make_shared<RunOnly>()), NO_CONTRACT},
      {"component contract", Value(std::make_shared<ContractComponent>()), nullptr},
      {"memory component", Value(std::make_shared<MemoryComponent>()), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message == nullptr) {
      // The free function must agree with the builder call about what is acceptable, so accepted
      // components go through both.
      EXPECT_NO_THROW(clients::validate_lm_component(c.component));
      builder.llm.register_component(c.component);
      EXPECT_EQ(section("llm").at("config").at("lm_component"), c.component);
      // Puts the first invoker back, because a refused row expects to find it in the section
      // whatever row ran before.
      builder.llm.register_(first_invoker);
      continue;
    }
    try {
      builder.llm.register_component(c.component);
      FAIL() << "expected ValueError";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // The check comes before the write, so a refused component leaves the invoker where it was.
    EXPECT_EQ(section("llm").at("config").at("lm_invoker").as_object(), first_invoker);
  }
}

TEST_F(LMSections, SimilarityBasedKeepsAnEmptyInvokeKwargs) {
  auto invoker = em_invoker();
  // Zero and an empty map are both stored: a key is written when its option is given, not when its
  // value is non-zero or non-empty.
  builder.reranker.similarity_based(invoker, {.top_k = 0, .invoke_kwargs = Value::map({})});
  Value reranker = builder.build().to_dict().at("reranker");
  EXPECT_EQ(reranker.at("provider"), Value("vesk_retrieval_similarity"));
  EXPECT_EQ(reranker.at("config"),
            Value::map({{"em_invoker", invoker}, {"top_k", 0}, {"invoke_kwargs", Value::map({})}}));
  EXPECT_EQ(reranker.at("config").at("em_invoker").as_object(), invoker);

  builder.reranker.similarity_based(invoker);
  // The second call gives no options, and the earlier top_k and invoke_kwargs are gone, so the
  // section is replaced and not merged.
  EXPECT_EQ(section("reranker").at("config"), Value::map({{"em_invoker", invoker}}));

  try {
    builder.reranker.similarity_based(nullptr, {.top_k = 3});
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "em_invoker must be provided");
  }
}

TEST_F(LMSections, LLMRerankerDefaults) {
  builder.reranker.llm_reranker();
  const Value reranker = section("reranker");
  EXPECT_EQ(reranker.at("provider"), Value("llm_reranker"));
  // The same temperature and token limit are expected twice, once beside llm and once inside its
  // nested config.
  const Value nested = Value::map({{"temperature", 0.0}, {"max_tokens", 100}});
  EXPECT_EQ(reranker.at("config"),
            Value::map({{"llm", Value::map({{"provider", "openai"}, {"config", nested}})},
                        {"temperature", 0.0},
                        {"max_tokens", 100}}));
  // Checks the type apart from the value, so that the default stays a floating point zero and does
  // not turn into an integer.
  EXPECT_TRUE(reranker.at("config").at("temperature").is_float());
}

TEST_F(LMSections, LLMRerankerArgumentsOverrideTheNestedConfig) {
  // Holds one key that a named argument will override with a new number, one that no argument
  // touches and one model that must lose to the argument.
  Value llm_config = Value::map({{"temperature", 0.9}, {"base_url", "http://lm"}, {"model", "old"}});
  builder.reranker.llm_reranker({.llm_provider = "  Azure  ",
                                 .model = "new",
                                 .api_key = "sk",
                                 .top_k = 4,
                                 .temperature = 0.2,
                                 .max_tokens = 50,
                                 .scoring_prompt = "score it",
                                 .llm_config = llm_config});
  llm_config["base_url"] = "changed";
  const Value config = section("reranker").at("config");
  // The options top_k and scoring_prompt appear only on this outer level, while model and api_key
  // are written here and in the nested config.
  EXPECT_EQ(keys_of(config),
            (Keys{"llm", "temperature", "max_tokens", "model", "api_key", "top_k", "scoring_prompt"}));
  // The provider loses its outer spaces but keeps its capital letter.
  EXPECT_EQ(config.at("llm").at("provider"), Value("Azure"));
  const Value& nested = config.at("llm").at("config");
  // Replaced keys keep their place in the caller's order; new ones follow.
  EXPECT_EQ(keys_of(nested), (Keys{"temperature", "base_url", "model", "max_tokens", "api_key"}));
  // Temperature goes from 0.9 to 0.2 and model from "old" to "new", as arguments win over
  // llm_config. The untouched base_url passes through.
  EXPECT_EQ(nested, Value::map({{"temperature", 0.2},
                                {"base_url", "http://lm"},
                                {"model", "new"},
                                {"max_tokens", 50},
                                {"api_key", "sk"}}));
}

TEST_F(LMSections, RerankerProvidersMustNotBeBlank) {
  // Gives the failing calls a section they could damage; it is compared once after all of them.
  builder.reranker.register_("custom", Value::map({{"k", 1}}));
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // Null and blank providers are treated alike, and the two calls differ in their message, which
  // tells the caller which provider is missing.
  const Case cases[] = {
      {"llm_reranker empty", [&] { builder.reranker.llm_reranker({.llm_provider = ""}); },
       "reranker LLM provider must be provided"},
      {"llm_reranker blank", [&] { builder.reranker.llm_reranker({.llm_provider = " \t"}); },
       "reranker LLM provider must be provided"},
      {"register blank", [&] { builder.reranker.register_("  "); }, "reranker provider must be provided"},
      {"register null", [&] { builder.reranker.register_(Value()); }, "reranker provider must be provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      FAIL() << "expected ValueError";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(section("reranker"), Value::map({{"provider", "custom"}, {"config", Value::map({{"k", 1}})}}));
}

TEST_F(LMSections, RerankerRegisterAcceptsAnyProviderWithAnEmptyConfig) {
  // The name is the one similarity_based writes, yet no em_invoker is demanded: register_ trims
  // the name and stores it with an empty config without checking what that provider needs.
  builder.reranker.register_(" vesk_retrieval_similarity ");
  EXPECT_EQ(section("reranker"),
            Value::map({{"provider", "vesk_retrieval_similarity"}, {"config", Value::map({})}}));
}

}  // namespace
}  // namespace vesk_memory::builder
