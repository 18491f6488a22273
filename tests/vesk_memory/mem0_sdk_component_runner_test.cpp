/*
 * Checks how a language-model component is validated, called and given a response schema. A plain
 * component receives keyword arguments filtered by the parameters it declares, while a memory
 * component receives a single request object. Mem0ResponseSchemaScope puts a schema on the
 * component's invokers while it lives, so a call made inside it sends that schema, and takes it
 * off again on exit, also when an exception passes through. Because the schema sits on invokers
 * that components may share, scopes over one invoker wait for each other across threads but nest
 * freely on one thread. The fakes record what reaches them, and the tests compare those records.
 */
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_component_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "support/error_message.hpp"
#include "support/fake_lm_invoker.hpp"
#include "vesk_core/component.hpp"
#include "vesk_inference/component.hpp"
#include "vesk_memory/llm/memory_component.hpp"

namespace mem0_sdk_component_runner_test {
namespace {

using namespace vesk_memory::clients;
using host::Json;
using host::Value;
using test_support::FakeLMInvoker;
using vesk_core::ParameterKind;
using vesk_core::ParameterList;

using test_support::value_error_of;

// A component that declares the parameters of its run() and records what it got.
class DeclaringComponent : public vesk_core::Component {
 public:
  // An empty optional means the component does not say what it accepts, which differs from
  // declaring an empty list.
  explicit DeclaringComponent(std::optional<ParameterList> parameters) : _parameters(std::move(parameters)) {}
  Value seen;
  std::string type_name() const override { return "DeclaringComponent"; }
  std::optional<ParameterList> run_parameters() const override { return _parameters; }

 protected:
  host::Task<Value> _run(Value kwargs) override {
    // Keeps the arguments exactly as they arrived, after filtering, so a test can compare the
    // whole map and notice extra keys as well as missing ones.
    seen = kwargs;
    co_return Value("answer");
  }

 private:
  std::optional<ParameterList> _parameters;
};

// A memory component that records the request and answers synchronously-made values.
class RecordingMemoryComponent : public vesk_memory::llm::BaseMemoryLMComponent {
 public:
  using BaseMemoryLMComponent::BaseMemoryLMComponent;
  // Stays empty until run_memory is called, which lets a test tell a call that never came from a
  // request with default fields.
  std::optional<vesk_memory::llm::MemoryLLMRequest> request;
  std::function<void()> during;
  std::string type_name() const override { return "RecordingMemoryComponent"; }
  host::Task<Value> run_memory(vesk_memory::llm::MemoryLLMRequest r) override {
    request = r;
    if (during) during();
    co_return Value("memory answer");
  }
};

// A host object that fits in a Value but is no component, so only a check of its actual type can
// refuse it.
struct NotAComponent : host::Object {
  std::string type_name() const override { return "NotAComponent"; }
};

// The order of checks shows in the messages: giving both targets is reported as such even though
// the component is also a bad one, and the component is examined only when it stands alone.
TEST(Mem0ComponentConfig, ExactlyOneTarget) {
  auto invoker = Value(std::make_shared<FakeLMInvoker>());
  auto bad_component = Value(std::make_shared<NotAComponent>());
  EXPECT_EQ(value_error_of([&] { validate_registered_lm_config(invoker, bad_component); }),
            "Only one of `lm_invoker` or `lm_component` may be provided");
  EXPECT_EQ(value_error_of([&] { validate_registered_lm_config(Value(), Value()); }),
            "`lm_invoker` or `lm_component` parameter is required");
  EXPECT_EQ(value_error_of([&] { validate_registered_lm_config(Value(), bad_component); }),
            "lm_component must expose a callable 'run' method");
  // The same bad object passes as an invoker, because this validation looks only at whether one
  // was given.
  EXPECT_NO_THROW(validate_registered_lm_config(bad_component, Value()));
  // A component built without an invoker also passes: having a run method is enough here.
  EXPECT_NO_THROW(validate_lm_component(Value(std::make_shared<vesk_inference::LMComponent>(vesk_inference::LMComponent::Options{}))));
}

// tools is optional per case because it decides whether tool_choice is passed on; expected is the
// complete map the component must see.
struct FilterCase {
  const char* name;
  std::optional<ParameterList> parameters;
  std::optional<Json> tools;
  Value runtime_kwargs;
  Value expected;
};

class Mem0ComponentArguments : public ::testing::TestWithParam<FilterCase> {};

// Every case offers a response format and the tool choice "required", so a key missing from the
// expected map was filtered out. In only_messages_declared the seed, the format and the tools are
// all dropped, leaving just messages. Without tools the tool choice disappears even for a
// component that accepts everything.
TEST_P(Mem0ComponentArguments, PassesOnlyWhatRunAccepts) {
  const FilterCase& c = GetParam();
  auto component = std::make_shared<DeclaringComponent>(c.parameters);
  const Value answer = invoke_lm_component({.lm_component = Value(component),
                                            .messages = Json::array({{{"role", "user"}, {"content", "hi"}}}),
                                            .response_format = Json{{"type", "json_object"}},
                                            .tools = c.tools,
                                            .tool_choice = "required",
                                            .runtime_kwargs = c.runtime_kwargs});
  EXPECT_EQ(answer, Value("answer"));
  EXPECT_EQ(component->seen, c.expected);
}

// These are the Value forms of the JSON messages and response format written in the test body
// above, so the two must change together.
const Value MESSAGES = Value::list({Value::map({{"role", "user"}, {"content", "hi"}})});
const Value FORMAT = Value::map({{"type", "json_object"}});

// In the first case the caller's own "messages" entry loses to the real messages, while
// temperature passes through. A positional-only messages parameter cannot be filled by keyword, so
// that case leaves only seed. The last argument turns each name into a test name, so names must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Mem0ComponentArguments,
    ::testing::Values(
        FilterCase{"catch_all_gets_all_and_reserved_never_override",
                   ParameterList{{"kwargs", ParameterKind::var_keyword}}, std::nullopt,
                   Value::map({{"messages", "other"}, {"temperature", 0.2}}),
                   Value::map({{"temperature", 0.2}, {"messages", MESSAGES}, {"response_format", FORMAT}})},
        FilterCase{"undeclared_gets_all", std::nullopt, std::nullopt, Value::map({{"seed", 1}}),
                   Value::map({{"seed", 1}, {"messages", MESSAGES}, {"response_format", FORMAT}})},
        FilterCase{"only_messages_declared", ParameterList{{"messages", ParameterKind::keyword_only}},
                   Json::array({{{"name", "t"}}}), Value::map({{"seed", 1}}), Value::map({{"messages", MESSAGES}})},
        FilterCase{"positional_only_not_filled_by_name",
                   ParameterList{{"messages", ParameterKind::positional_only}, {"seed", ParameterKind::positional_or_keyword}},
                   std::nullopt, Value::map({{"seed", 1}}), Value::map({{"seed", 1}})},
        FilterCase{"tools_bring_tool_choice", std::nullopt, Json::array({{{"name", "t"}}}), Value(),
                   Value::map({{"messages", MESSAGES},
                               {"response_format", FORMAT},
                               {"tools", Value::list({Value::map({{"name", "t"}})})},
                               {"tool_choice", "required"}})}),
    [](const auto& info) { return std::string(info.param.name); });

// The bare string among the messages is dropped because it is not a message object. "tools" is a
// reserved name, so the runtime option is removed rather than becoming the request's tools, and
// only trace is left. Unlike a plain component, a memory component gets the tool choice even
// without tools.
TEST(Mem0ComponentRunner, MemoryComponentGetsARequestWithToolChoiceAndFilteredOptions) {
  auto component = std::make_shared<RecordingMemoryComponent>();
  const Value answer = invoke_lm_component({.lm_component = Value(component),
                                            .messages = Json::array({{{"role", "user"}, {"content", "hi"}}, "dropped"}),
                                            .tool_choice = "none",
                                            .runtime_kwargs = Value::map({{"tools", "x"}, {"trace", "t1"}})});
  EXPECT_EQ(answer, Value("memory answer"));
  ASSERT_TRUE(component->request);
  EXPECT_EQ(component->request->messages, Json::array({{{"role", "user"}, {"content", "hi"}}}));
  EXPECT_EQ(component->request->tools, std::nullopt);
  EXPECT_EQ(component->request->tool_choice, "none");
  EXPECT_EQ(Value(component->request->runtime_kwargs), Value::map({{"trace", "t1"}}));
}

// Invoking repeats the component check by itself, so a caller that skipped validation gets the
// same message. An error from the model comes out with its type and text intact, with no wrapping.
TEST(Mem0ComponentRunner, NonComponentIsRefusedAndErrorsPassThrough) {
  EXPECT_EQ(value_error_of([] { invoke_lm_component({.lm_component = Value(std::make_shared<NotAComponent>())}); }),
            "lm_component must expose a callable 'run' method");
  auto invoker = std::make_shared<FakeLMInvoker>();
  invoker->error = std::make_exception_ptr(host::ValueError("model down"));
  auto component = std::make_shared<vesk_memory::llm::MemoryLMComponent>(
      vesk_inference::LMComponent::Options{.lm_invoker = invoker});
  EXPECT_EQ(value_error_of([&] { invoke_lm_component({.lm_component = Value(component)}); }), "model down");
}

// ---- Response-schema scope ------------------------------------------------------------------

std::shared_ptr<RecordingMemoryComponent> memory_component(std::shared_ptr<FakeLMInvoker> primary, Value fallbacks = Value()) {
  // The fallbacks may be null, one invoker, a list or a map, and the tests below use each of these
  // forms.
  return std::make_shared<RecordingMemoryComponent>(
      vesk_inference::LMComponent::Options{.lm_invoker = std::move(primary), .fallback_lms = std::move(fallbacks)});
}

// Pins the strict parts of the schema: both top-level lists are required, every memory item needs
// all four fields, and unknown top-level keys are not allowed.
TEST(Mem0ResponseSchema, IsTheCombinedFactsAndMemorySchema) {
  const Json schema = mem0_response_schema();
  EXPECT_EQ(schema.at("title"), "Mem0MemoryResponse");
  EXPECT_EQ(schema.at("required"), Json::array({"facts", "memory"}));
  EXPECT_EQ(schema.at("properties").at("memory").at("items").at("required"),
            Json::array({"id", "text", "event", "old_memory"}));
  EXPECT_EQ(schema.at("additionalProperties"), false);
}

// Starts with the primary invoker and walks the fallbacks depth first: a, then b under x, then c,
// then d from the nested map. The second a is skipped as a repeat and the null entry is ignored,
// giving a, b, c, d.
TEST(Mem0ResponseSchemaScope, InvokersInFlatteningOrderWithoutRepeats) {
  auto a = std::make_shared<FakeLMInvoker>(), b = std::make_shared<FakeLMInvoker>(),
       c = std::make_shared<FakeLMInvoker>(), d = std::make_shared<FakeLMInvoker>();
  auto component = memory_component(
      a, Value::map({{"x", Value(b)}, {"y", Value::list({Value(c), Value::map({{"z", Value(d)}}), Value(a), Value()})}}));
  const auto invokers = _get_memory_component_invokers(Value(component));
  EXPECT_EQ(invokers, (std::vector<std::shared_ptr<vesk_inference::BaseLMInvoker>>{a, b, c, d}));
  auto plain = std::make_shared<vesk_inference::LMComponent>(vesk_inference::LMComponent::Options{.lm_invoker = a});
  // A component that is not a memory component yields no invokers, which leaves the scope nothing
  // to change.
  EXPECT_TRUE(_get_memory_component_invokers(Value(plain)).empty());
}

// An invoker that already has a schema keeps it during and after the scope, so an application's
// choice wins. The bare invoker is listed both as primary and as fallback, yet it must still end
// up without a schema.
TEST(Mem0ResponseSchemaScope, AppliesToSchemaLessInvokersOnlyAndRestores) {
  auto bare = std::make_shared<FakeLMInvoker>(), other = std::make_shared<FakeLMInvoker>();
  auto own = std::make_shared<FakeLMInvoker>();
  auto application_schema = std::make_shared<const Json>(Json{{"title", "App"}});
  own->set_response_schema(application_schema);
  auto component = memory_component(bare, Value::list({Value(own), Value(other), Value(bare)}));

  {
    Mem0ResponseSchemaScope scope{Value(component)};
    ASSERT_TRUE(bare->response_schema());
    ASSERT_TRUE(other->response_schema());
    EXPECT_EQ(*bare->response_schema(), mem0_response_schema());
    EXPECT_NE(bare->response_schema(), other->response_schema());  // each its own copy
    EXPECT_EQ(own->response_schema(), application_schema);
  }
  EXPECT_EQ(bare->response_schema(), nullptr);
  EXPECT_EQ(other->response_schema(), nullptr);
  EXPECT_EQ(own->response_schema(), application_schema);
}

// On exit the scope clears only what it set itself. Resetting without looking would wipe the
// schema that someone else installed in the meantime, while the untouched invoker must still be
// cleared.
TEST(Mem0ResponseSchemaScope, ReplacementMadeDuringTheScopeIsKept) {
  auto replaced = std::make_shared<FakeLMInvoker>(), kept = std::make_shared<FakeLMInvoker>();
  auto component = memory_component(replaced, Value(kept));
  auto replacement = std::make_shared<const Json>(Json{{"title", "Theirs"}});
  {
    Mem0ResponseSchemaScope scope{Value(component)};
    replaced->set_response_schema(replacement);
  }
  EXPECT_EQ(replaced->response_schema(), replacement);
  EXPECT_EQ(kept->response_schema(), nullptr);
}

// Covers both halves of a failing call: the schema was on the recorded request, and unwinding
// through the scope removed it from the invoker. The name sent to the model comes from the
// schema's title.
TEST(Mem0ResponseSchemaScope, TheInvokerSendsTheSchemaWhileScopedAndAFailingCallRestores) {
  auto invoker = std::make_shared<FakeLMInvoker>();
  invoker->error = std::make_exception_ptr(host::ValueError("model down"));
  auto component = std::make_shared<vesk_memory::llm::MemoryLMComponent>(
      vesk_inference::LMComponent::Options{.lm_invoker = invoker});
  EXPECT_THROW(
      {
        Mem0ResponseSchemaScope scope{Value(component)};
        invoke_lm_component({.lm_component = Value(component)});
      },
      host::ValueError);
  EXPECT_EQ(invoker->response_schema(), nullptr);
  const auto calls = invoker->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].options.response_format);
  EXPECT_EQ(calls[0].options.response_format->at("type"), "json_schema");
  EXPECT_EQ(calls[0].options.response_format->at("json_schema").at("name"), "Mem0MemoryResponse");
  EXPECT_EQ(calls[0].options.response_format->at("json_schema").at("schema"), mem0_response_schema());
}

// The inner scope finds the outer one's schema in place and leaves it there, so its end must not
// clear it. Comparing pointers shows it is the very same schema object, not an equal copy. A lock
// that one thread could not take twice would hang here.
TEST(Mem0ResponseSchemaScope, NestedScopeOnOneThreadDoesNotBlockOrRestoreEarly) {
  auto invoker = std::make_shared<FakeLMInvoker>();
  auto component = memory_component(invoker);
  Mem0ResponseSchemaScope outer{Value(component)};
  const auto applied = invoker->response_schema();
  {
    Mem0ResponseSchemaScope inner{Value(component)};
    EXPECT_EQ(invoker->response_schema(), applied);
  }
  EXPECT_EQ(invoker->response_schema(), applied);
}

// The two components differ and overlap only in the shared invoker, so the waiting has to be tied
// to the invoker and not to the component.
TEST(Mem0ResponseSchemaScope, TwoThreadsOnOneInvokerTakeTurns) {
  auto shared = std::make_shared<FakeLMInvoker>();
  auto first = memory_component(shared);
  auto second = memory_component(shared, Value(std::make_shared<FakeLMInvoker>()));

  // The first promise tells the main thread that the holder is inside its scope; the shared future
  // keeps it there until the main thread lets go. Starting the second thread only after that
  // signal fixes who enters first.
  std::promise<void> first_inside, release_first;
  std::shared_future<void> released = release_first.get_future().share();
  std::thread holder([&] {
    Mem0ResponseSchemaScope scope{Value(first)};
    first_inside.set_value();
    released.wait();
  });
  first_inside.get_future().wait();

  // Atomic because the main thread reads it while the waiter may be writing. The schema pointer
  // below needs no such care, since it is read only after the waiter has been joined.
  std::atomic<bool> second_entered{false};
  std::shared_ptr<const Json> seen_by_second;
  std::thread waiter([&] {
    Mem0ResponseSchemaScope scope{Value(second)};
    second_entered = true;
    seen_by_second = shared->response_schema();
  });
  // The second scope cannot get in while the first holds the shared invoker.
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  EXPECT_FALSE(second_entered);
  // Must come before the joins: the holder waits for this signal and the waiter waits for the
  // holder, so joining first would never return.
  release_first.set_value();
  holder.join();
  waiter.join();
  EXPECT_TRUE(second_entered);
  ASSERT_TRUE(seen_by_second);  // its own copy, applied after the first restored
  // Neither thread's exit may leave a schema behind, whichever scope was the last to end.
  EXPECT_EQ(shared->response_schema(), nullptr);
}

// The check runs while the scope is still alive, so it shows that no schema was ever applied, not
// merely that one was taken off again.
TEST(Mem0ResponseSchemaScope, PlainComponentIsNotTouched) {
  auto invoker = std::make_shared<FakeLMInvoker>();
  auto plain = std::make_shared<vesk_inference::LMComponent>(vesk_inference::LMComponent::Options{.lm_invoker = invoker});
  Mem0ResponseSchemaScope scope{Value(plain)};
  EXPECT_EQ(invoker->response_schema(), nullptr);
}

}  // namespace
}  // namespace mem0_sdk_component_runner_test
