// Mem0SDKClient: construction, engine start-up and the per-scope add, against the in-process
// engine with its add interceptor recording what the client sends.
#include "vesk_memory/clients/mem0/sdk/sdk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/surface.hpp"
#include "support/log_capture.hpp"
#include "support/mem0_engine.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat.hpp"
#include "vesk_memory/prompts/prompts.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using test_support::LogCapture;
using test_support::LogLine;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using vesk_inference::Message;
using vesk_memory::Mem0OperationError;

// Exercises Mem0SDKClient through a fixture whose harness supplies the engine configuration, while
// a recording hook answers the engine's add calls. A typical test installs the hook, builds a
// client, runs one add to completion, then compares the recorded keyword arguments, the returned
// chunks and the captured log lines. The add hook, the installed engine profile and the
// compatibility patches are process-wide state, so scoped objects hold them and put them back.
// Each such object has to exist before the operation it influences and outlive it.
const std::set<MemoryScope> USER_ONLY{MemoryScope::USER};
const std::set<MemoryScope> ASSISTANT_ONLY{MemoryScope::ASSISTANT};
const std::set<MemoryScope> BOTH{MemoryScope::USER, MemoryScope::ASSISTANT};

// Builds an engine answer holding one ADD result: stored("m1", "fact") gives {"results": [{"id":
// "m1", "memory": "fact", "event": "ADD"}]}. The results list matters, since the client treats
// other answer shapes differently.
Json stored(std::string id, std::string memory) {
  return Json{{"results", Json::array({{{"id", std::move(id)}, {"memory", std::move(memory)}, {"event", "ADD"}}})}};
}

// Replaces the engine's add interceptor while alive: records every add's keyword arguments and
// answers with `reply` (which may throw), then puts back the interceptor it found.
class RecordingAddHook {
 public:
  using Reply = std::function<Json(const Json& kwargs, int call_index)>;

  // The previous hook is read in the initialiser list, before the new one goes in; the other order
  // would save this object's own lambda. That lambda captures this, so the object must stay at its
  // address, uncopied, until the adds it serves have finished.
  explicit RecordingAddHook(Reply reply = {})
      : _saved(mem0::AsyncMemory::get_add_hook()), _reply(std::move(reply)) {
    mem0::AsyncMemory::set_add_hook(
        [this](mem0::AsyncMemory&, host::Value kwargs) { return answer(std::move(kwargs)); });
  }
  // Restores what the constructor found, so overlapping hooks must end in reverse order of
  // creation. Otherwise an older lambda that points at a destroyed object could be put back.
  ~RecordingAddHook() { mem0::AsyncMemory::set_add_hook(_saved); }

  const std::vector<Json>& calls() const { return _calls; }

 private:
  // Takes kwargs by value so that the coroutine frame owns them however late the task runs.
  host::Task<Json> answer(host::Value kwargs) {
    Json recorded = kwargs.to_json();
    // Recorded before the reply is computed, so a call whose reply throws still counts in calls().
    _calls.push_back(recorded);
    // The default ids count from 1 and the reply's index from 0: on the first call _calls.size()
    // is 1, which gives id "m1" here or index 0 below.
    if (!_reply) co_return stored("m" + std::to_string(_calls.size()), "fact");
    co_return _reply(recorded, static_cast<int>(_calls.size()) - 1);
  }

  mem0::AsyncMemory::AddHook _saved;
  // An empty function selects the default answer, one "fact" memory with a running id.
  Reply _reply;
  std::vector<Json> _calls;
};

// One turn per role, so a lane that forwards the wrong turns shows up in the recorded messages.
std::vector<Message> conversation() {
  return {Message::system("s"), Message::user("hi"), Message::assistant("hello")};
}

// These three are the JSON forms of the turns in conversation(). The expected calls are compared
// whole, so a change to either side must be made in both.
const Json SYSTEM_TURN{{"role", "system"}, {"content", "s"}};
const Json USER_TURN{{"role", "user"}, {"content", "hi"}};
const Json ASSISTANT_TURN{{"role", "assistant"}, {"content", "hello"}};

// The user lane runs from user u1 to agent a1. It has no user_id entry, because this lane passes
// the user as a keyword argument of the add. The null mark_important_at goes with is_important
// being false.
Json user_lane_metadata() {
  return Json{{"source", "u1"}, {"target", "a1"}, {"role", "user"}, {"is_important", false},
              {"mark_important_at", nullptr}};
}

// Source and target are swapped against the user lane, and the agent's id appears as user_id
// inside the metadata.
Json assistant_lane_metadata() {
  return Json{{"source", "a1"}, {"target", "u1"}, {"role", "assistant"}, {"is_important", false},
              {"mark_important_at", nullptr}, {"user_id", "a1"}};
}

class Mem0SDKClientTest : public ::testing::Test {
 protected:
  // Absent and empty instructions are different inputs: nullopt sends no prompt, while "" selects
  // the default one. Callers must therefore not turn one into the other.
  Mem0SDKClient make_client(std::optional<std::string> instruction = std::nullopt) {
    return Mem0SDKClient({.config = engine.config(), .instruction = std::move(instruction)});
  }

  // Runs one add as u1 with agent a1 and blocks until it has finished, so the hook's calls and the
  // log lines are complete when it returns. The expected metadata above relies on these two ids.
  std::vector<Chunk> add(Mem0SDKClient& client, std::set<MemoryScope> scopes,
                         std::vector<Message> messages = conversation(), bool is_important = false) {
    AddArgs args{.user_id = "u1", .agent_id = "a1", .messages = std::move(messages), .scopes = std::move(scopes),
                 .is_important = is_important};
    return run_task(client.add(std::move(args)));
  }

  // googletest builds a new fixture object for each test, so each one starts with its own harness.
  test_support::mem0_engine::EngineHarness engine;
};

// ---- Construction ---------------------------------------------------------------------------------

TEST_F(Mem0SDKClientTest, ConstructionChecksTheConfigurationFirstThenTheParseThreshold) {
  // An error text means that the constructor must throw exactly that; nullopt means that it must
  // succeed.
  struct Case {
    host::Value config;
    int min_payloads;
    std::optional<std::string> error;
  };
  const host::Value valid = engine.config();
  // A null value and an empty mapping count alike as a missing configuration. For the threshold, 0
  // and -3 lie below the bound and 1 is the smallest value accepted.
  const Case cases[] = {
      {host::Value(), 0, "config dict must be provided"},  // both wrong: the configuration wins
      {host::Value(host::Value::Map{}), 4, "config dict must be provided"},
      {valid, 0, "min_payloads_for_parallel_parse must be >= 1"},
      {valid, -3, "min_payloads_for_parallel_parse must be >= 1"},
      {valid, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_payloads);
    LogCapture logs;
    try {
      Mem0SDKClient client({.config = c.config, .min_payloads_for_parallel_parse = c.min_payloads});
      // Reached when the constructor did not throw, so a row that expects an error fails here.
      EXPECT_FALSE(c.error.has_value());
      EXPECT_EQ(client.min_payloads_for_parallel_parse, c.min_payloads);
      EXPECT_EQ(client.engine(), nullptr);  // nothing is built before the first operation
    } catch (const host::ValueError& e) {
      ASSERT_TRUE(c.error.has_value()) << e.what();
      EXPECT_EQ(std::string(e.what()), *c.error);
    }
    // Checked after both outcomes: neither a refused nor an accepted construction writes a log
    // line.
    EXPECT_TRUE(logs.lines().empty());
  }
  // Leaving the option out has to give the library's default threshold.
  EXPECT_EQ(Mem0SDKClient({.config = valid}).min_payloads_for_parallel_parse, DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE);
}

TEST_F(Mem0SDKClientTest, CustomInstructionsFollowTheInstructionAndTheEngineProfile) {
  struct Case {
    const mem0::EngineSurface* profile;
    std::optional<std::string> instruction;
    std::optional<std::string> expected;  // "custom_instructions" of the sanitised configuration
  };
  const std::string default_prompt(default_instruction_prompt);
  // The 2x surface takes the instruction into the configuration: absent adds nothing, "" adds the
  // default prompt, and "Keep drinks" is copied as it is. With the 1x surface the key is left out
  // for all three inputs.
  const Case cases[] = {
      {&mem0::engine_surface_2x(), std::nullopt, std::nullopt},
      {&mem0::engine_surface_2x(), "", default_prompt},
      {&mem0::engine_surface_2x(), "Keep drinks", "Keep drinks"},
      {&mem0::engine_surface_1x(), std::nullopt, std::nullopt},
      {&mem0::engine_surface_1x(), "", std::nullopt},
      {&mem0::engine_surface_1x(), "Keep drinks", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile->profile + " / " + c.instruction.value_or("<absent>"));
    // The profile must be in place before the client is built, since the sanitised configuration
    // is inspected straight after construction, with no operation in between.
    mem0::ScopedInstalledEngine installed(c.profile);
    const host::Value given = engine.config();
    Mem0SDKClient client({.config = given, .instruction = c.instruction});
    const host::Value* custom = client.config.find("custom_instructions");
    if (c.expected) {
      ASSERT_NE(custom, nullptr);
      EXPECT_EQ(custom->as_string(), *c.expected);
    } else {
      EXPECT_EQ(custom, nullptr);
    }
    EXPECT_EQ(client.raw_config, given);
    EXPECT_EQ(client.raw_config.find("custom_instructions"), nullptr);  // the caller's mapping is untouched
    // The instruction member cannot tell absent from empty, as both resolve to the default prompt.
    // With "" on the 1x surface, for instance, it holds that prompt while the configuration has no
    // custom_instructions.
    EXPECT_EQ(client.instruction, c.instruction && !c.instruction->empty() ? *c.instruction : default_prompt);
  }
}

// The presence of the key decides, not its content: an empty string from the caller still wins
// over "Keep drinks".
TEST_F(Mem0SDKClientTest, AnExistingCustomInstructionsEntryIsKeptEvenWhenEmpty) {
  host::Value given = engine.config();
  given["custom_instructions"] = "";
  Mem0SDKClient client({.config = given, .instruction = "Keep drinks"});
  EXPECT_EQ(client.config.at("custom_instructions").as_string(), "");
}

// The probe coroutine returns true when a loop is current where it runs, which shows that the
// runner supplies one. The engine pointer must still be null afterwards, so fetching and using the
// runner cannot count as a first operation.
TEST_F(Mem0SDKClientTest, TheRerankerRunnerRunsOnTheBackgroundLoopWithoutStartingTheEngine) {
  Mem0SDKClient client = make_client();
  std::shared_ptr<AwaitableRunner> runner = client.get_retrieval_reranker_awaitable_runner();
  ASSERT_NE(runner, nullptr);
  auto where = []() -> host::Task<bool> { co_return host::current_loop() != nullptr; };
  EXPECT_TRUE(runner->run(where()));
  EXPECT_EQ(client.engine(), nullptr);
}

// ---- Start-up ---------------------------------------------------------------------------------------

TEST_F(Mem0SDKClientTest, TenConcurrentFirstOperationsBuildOneEngine) {
  RecordingAddHook hook;
  Mem0SDKClient client = make_client();
  LogCapture logs("Mem0SDKClient");
  // The lambda borrows the client by reference, and both live until run_task returns below.
  auto ten_adds = [&client]() -> host::Task<std::vector<std::vector<Chunk>>> {
    std::vector<host::Task<std::vector<Chunk>>> adds;
    // The tasks are gathered together instead of being awaited one by one; a sequential loop would
    // let the first add finish the start-up before the second one began.
    for (int i = 0; i < 10; ++i) {
      AddArgs args{.user_id = "u1", .agent_id = "a1", .messages = conversation()};
      adds.push_back(client.add(std::move(args)));
    }
    co_return co_await host::gather(std::move(adds));
  };
  const std::vector<std::vector<Chunk>> results = run_task(ten_adds());

  EXPECT_EQ(results.size(), 10u);
  // One engine call per add: with no scopes named and these two ids, an add reaches the engine
  // once.
  EXPECT_EQ(hook.calls().size(), 10u);
  const std::vector<std::string> debug = logs.texts(LogLevel::debug);
  // Ten operations needed the engine, yet the success line appears once, so the other nine shared
  // the start-up of the first.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Mem0 SDK AsyncMemory client initialized successfully"), 1);
}

TEST_F(Mem0SDKClientTest, AFailedStartLogsOnceRaisesAndTheNextOperationStartsAgain) {
  RecordingAddHook hook;
  Mem0SDKClient client = make_client();
  LogCapture logs("Mem0SDKClient");
  {
    // Lives to the end of this block. Its destructor brings the engine back, which the second add
    // further down depends on.
    mem0::ScopedInstalledEngine none(nullptr);  // the patch check finds no engine
    try {
      add(client, USER_ONLY);
      FAIL() << "expected the start-up failure";
    } catch (const Mem0OperationError& e) {
      // The template normalises the very error the start-up raised again.
      EXPECT_EQ(e.debug_info().at("error_type"), "RuntimeError");
      // The error names the start-up step, although the caller asked for an add.
      EXPECT_EQ(e.debug_info().at("operation"), "memory.initialize");
    }
  }
  // The whole list is compared, so a repeated report of the same failure would break the test. The
  // first line comes from the start-up and the second from the operation around it.
  EXPECT_EQ(logs.texts(LogLevel::error),
            (std::vector<std::string>{
                "Failed to initialize Memory SDK (RuntimeError)",
                "memory_provider_operation_failed operation=memory.initialize "
                "error_code=VESK-MEM-MEM0-OPERATION-FAILED error_type=RuntimeError"}));
  // At debug level the class-only line is followed by the failure's text.
  const std::vector<std::string> debug = logs.texts(LogLevel::debug);
  // The length check rejects a line that ends right after the prefix, which would carry no failure
  // text.
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                          [](const std::string& line) {
                            return line.starts_with("Failed to initialize Memory SDK (RuntimeError): ") &&
                                   line.size() > std::string_view("Failed to initialize Memory SDK (RuntimeError): ").size();
                          }),
            1)
      << ::testing::PrintToString(debug);
  // The start-up failed before any add could be passed on to the engine.
  EXPECT_TRUE(hook.calls().empty());

  EXPECT_EQ(add(client, USER_ONLY).size(), 1u);  // the engine is back: this start succeeds
  EXPECT_EQ(hook.calls().size(), 1u);
  // Still the two lines of the failed start: the capture spans both operations and the successful
  // one adds no error.
  EXPECT_EQ(logs.texts(LogLevel::error).size(), 2u);
}

// Patches are shared by the clients in the process, so a failed start may give back its own hold
// but must not remove a layer that another holder still needs.
TEST_F(Mem0SDKClientTest, AFailedStartReleasesOnlyThePatchesItTook) {
  // An "elasticsearch" store needs the vector-store patch; the unknown root key makes the
  // engine refuse the configuration after the patches went in.
  host::Value broken = host::Value::map({{"vector_store", host::Value::map({{"provider", "elasticsearch"}})},
                                         {"no_such_engine_key", 1}});
  struct Case {
    bool other_holder;
    bool layer_left;
  };
  // A successful start elsewhere in this process leaves its patches in, as it should.
  uninstall_sdk_compat_patches();
  // Without another holder the vector-store layer must be gone after the failure; with one it must
  // remain.
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.other_holder);
    // Declared before the client, so it is destroyed after it. The hold thus covers the client's
    // whole life and is released at the end of the round.
    std::optional<ScopedSdkCompatPatches> other;
    if (c.other_holder) other.emplace(broken);  // another live client's hold
    Mem0SDKClient client({.config = broken});
    EXPECT_THROW(add(client, USER_ONLY), Mem0OperationError);
    const std::vector<SdkCompatLayer> layers = installed_sdk_compat_layers();
    EXPECT_EQ(std::find(layers.begin(), layers.end(), SdkCompatLayer::vector_store) != layers.end(), c.layer_left);
  }
  // The second round's holder is gone by now, so its layer must have left too. A leaked hold would
  // show up here.
  EXPECT_TRUE(installed_sdk_compat_layers().empty());
}

// ---- Per-scope add ------------------------------------------------------------------------------------

TEST_F(Mem0SDKClientTest, EachLaneSendsItsTurnsIdentifiersAndMetadata) {
  RecordingAddHook hook;
  Mem0SDKClient client = make_client();
  const std::vector<Chunk> rows = add(client, BOTH);

  ASSERT_EQ(hook.calls().size(), 2u);
  // The user lane runs first, with the system turn and the user's turn but not the assistant's.
  // The comparison covers the whole object, so an extra key such as prompt would fail it.
  EXPECT_EQ(hook.calls()[0], (Json{{"messages", Json::array({SYSTEM_TURN, USER_TURN})},
                                   {"user_id", "u1"},
                                   {"agent_id", "a1"},
                                   {"metadata", user_lane_metadata()},
                                   {"infer", true}}));
  // The assistant lane is filed under the swapped pair: the user as agent_id, the agent as
  // the metadata's user_id.
  EXPECT_EQ(hook.calls()[1], (Json{{"messages", Json::array({SYSTEM_TURN, ASSISTANT_TURN})},
                                   {"agent_id", "u1"},
                                   {"metadata", assistant_lane_metadata()},
                                   {"infer", true}}));
  ASSERT_EQ(rows.size(), 2u);
  // The hook numbers its answers in call order, so m1 before m2 shows that the rows keep the order
  // of the lanes.
  EXPECT_EQ(rows[0].id, "m1");
  EXPECT_EQ(rows[1].id, "m2");
}

// An empty instruction counts as given and sends the default prompt; an absent one leaves the key
// out. Both lanes must agree, hence the loop over the two calls.
TEST_F(Mem0SDKClientTest, ThePromptIsSentExactlyWhenAnInstructionWasGiven) {
  struct Case {
    std::optional<std::string> instruction;
    std::optional<std::string> prompt;
  };
  const Case cases[] = {{std::nullopt, std::nullopt},
                        {"", std::string(default_instruction_prompt)},
                        {"Keep drinks", "Keep drinks"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instruction.value_or("<absent>"));
    RecordingAddHook hook;
    Mem0SDKClient client = make_client(c.instruction);
    add(client, BOTH);
    ASSERT_EQ(hook.calls().size(), 2u);
    for (const Json& call : hook.calls()) {
      if (c.prompt)
        EXPECT_EQ(call.value("prompt", Json()), *c.prompt);
      else
        EXPECT_FALSE(call.contains("prompt"));
    }
  }
}

// Caller entries and lane entries end up in one mapping. The topic "tea" survives in both lanes,
// while source, role and user_id still differ from lane to lane.
TEST_F(Mem0SDKClientTest, CallerMetadataIsLayeredUnderTheLaneEntries) {
  RecordingAddHook hook;
  Mem0SDKClient client = make_client();
  AddArgs args{.user_id = "u1", .agent_id = "a1", .messages = conversation(), .scopes = BOTH,
               .metadata = Json{{"topic", "tea"}},
               .is_important = true};
  run_task(client.add(std::move(args)));

  ASSERT_EQ(hook.calls().size(), 2u);
  for (const Json& call : hook.calls()) {
    const Json& metadata = call.at("metadata");
    EXPECT_EQ(metadata.at("topic"), "tea");
    EXPECT_EQ(metadata.at("is_important"), true);
    const std::string marked = metadata.at("mark_important_at").get<std::string>();
    // The time is not fixed in this test, so the check settles for the UTC offset at the end of
    // the text.
    EXPECT_TRUE(marked.ends_with("+00:00")) << marked;
    EXPECT_FALSE(metadata.contains("retrieved_at"));
  }
  EXPECT_EQ(hook.calls()[0].at("metadata").at("source"), "u1");
  EXPECT_EQ(hook.calls()[0].at("metadata").at("role"), "user");
  // The user lane names the user beside the metadata, not in it; the assistant lane stores the
  // agent there instead.
  EXPECT_FALSE(hook.calls()[0].at("metadata").contains("user_id"));
  EXPECT_EQ(hook.calls()[1].at("metadata").at("source"), "a1");
  EXPECT_EQ(hook.calls()[1].at("metadata").at("role"), "assistant");
  EXPECT_EQ(hook.calls()[1].at("metadata").at("user_id"), "a1");
}

// A caller's owner key that is not each lane's own would move the memory out of its owner's
// reach: the add is refused naming the key, and the engine is never asked. The keys of the
// record and the importance entries never reach the engine: the library's values stand.
TEST_F(Mem0SDKClientTest, CallerMetadataKeysOfTheLibrarysNeverReachTheEngine) {
  // The value "u1" would even suit the user lane as source, but the assistant lane's source is a1,
  // so the add over both lanes is refused.
  for (const char* key : {"role", "source", "target", "user_id", "agent_id", "run_id", "actor_id", "metadata"}) {
    SCOPED_TRACE(key);
    RecordingAddHook hook;
    Mem0SDKClient client = make_client();
    AddArgs args{.user_id = "u1", .agent_id = "a1", .messages = conversation(), .scopes = BOTH,
                 .metadata = Json{{"topic", "tea"}, {key, "u1"}}};
    try {
      run_task(client.add(std::move(args)));
      // Records the failure without leaving the test, so the hook check and the remaining keys
      // still run.
      ADD_FAILURE() << "expected MemoryInputError";
    } catch (const MemoryInputError& e) {
      // Looks for the key in quotes, such as 'role', so that the same word elsewhere in the
      // message does not satisfy the check.
      EXPECT_NE(e.message().find(std::string("'") + key + "'"), std::string::npos) << e.message();
    }
    EXPECT_TRUE(hook.calls().empty());
  }

  // The second half covers keys that are dropped or replaced without an error, so here the add
  // must go through in both lanes.
  RecordingAddHook hook;
  Mem0SDKClient client = make_client();
  Json metadata{{"topic", "tea"}};
  for (const char* key : {"id", "data", "hash", "event", "created_at", "updated_at", "retrieved_at", "is_important",
                          "mark_important_at"})
    metadata[key] = "caller";
  run_task(client.add({.user_id = "u1", .agent_id = "a1", .messages = conversation(), .scopes = BOTH,
                       .metadata = metadata}));
  ASSERT_EQ(hook.calls().size(), 2u);
  for (const Json& call : hook.calls()) {
    Json stored = call.at("metadata");
    // The caller sent the text "caller" for both importance entries; what arrives are the values
    // that follow from the add's own flag, false and null.
    EXPECT_EQ(stored.at("is_important"), false);
    EXPECT_EQ(stored.at("mark_important_at"), nullptr);
    // Takes out what the lanes add themselves, so that the comparison below sees what is left of
    // the caller's mapping. The recorded call is copied first because calls() is read-only.
    for (const char* key : {"is_important", "mark_important_at", "source", "target", "role", "user_id"})
      stored.erase(key);
    EXPECT_EQ(stored, (Json{{"topic", "tea"}}));
  }
}

// A second, raw add follows when three things hold together: the lane is the assistant's, the
// answer has an empty results list, and the conversation contains an assistant turn. Each row
// after the first breaks one of these conditions and must stay at one call.
TEST_F(Mem0SDKClientTest, TheAssistantLaneStoresItsTurnsRawWhenInferenceKeptNothing) {
  const Json fallback_stored = stored("raw1", "hello");
  struct Case {
    std::string name;
    std::set<MemoryScope> scopes;
    Json first_answer;
    std::vector<Message> messages;
    std::size_t calls;
    std::vector<std::string> row_ids;
  };
  const std::vector<Message> without_assistant{Message::system("s"), Message::user("hi")};
  const Case cases[] = {
      {"empty results, assistant turns", ASSISTANT_ONLY, Json{{"results", Json::array()}}, conversation(), 2, {"raw1"}},
      {"empty results, no assistant turn", ASSISTANT_ONLY, Json{{"results", Json::array()}}, without_assistant, 1, {}},
      {"results present", ASSISTANT_ONLY, stored("m1", "fact"), conversation(), 1, {"m1"}},
      {"a list answer", ASSISTANT_ONLY, Json::array({{{"id", "l1"}, {"memory", "x"}}}), conversation(), 1, {}},
      {"no results key", ASSISTANT_ONLY, Json{{"message", "ok"}}, conversation(), 1, {}},
      {"user lane, empty results", USER_ONLY, Json{{"results", Json::array()}}, conversation(), 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 0 is the add with inference and gets the row's answer; a later call gets the fallback
    // memory. In the first row that yields an empty list, then "raw1", which becomes the returned
    // row.
    RecordingAddHook hook([&](const Json&, int index) { return index == 0 ? c.first_answer : fallback_stored; });
    // An instruction is set on purpose: without one, the missing prompt in the raw add would prove
    // nothing.
    Mem0SDKClient client = make_client("Keep drinks");
    const std::vector<Chunk> rows = add(client, c.scopes, c.messages);

    ASSERT_EQ(hook.calls().size(), c.calls);
    if (c.calls == 2) {
      // Only the assistant turns, without inference and without the prompt.
      EXPECT_EQ(hook.calls()[1], (Json{{"messages", Json::array({ASSISTANT_TURN})},
                                       {"infer", false},
                                       {"agent_id", "u1"},
                                       {"metadata", assistant_lane_metadata()}}));
    }
    std::vector<std::string> ids;
    for (const Chunk& row : rows) {
      // Compares the ids of ADD rows and ignores rows with another event or none.
      if (row.metadata.value("event", Json()) == "ADD") ids.push_back(row.id);
    }
    EXPECT_EQ(ids, c.row_ids);
  }
}

TEST_F(Mem0SDKClientTest, OneLaneFailingLeavesTheOtherStoredWithItsWarning) {
  // The lanes are told apart by the top-level user_id, so the user lane's add throws while the
  // assistant lane's add gets a stored memory.
  RecordingAddHook hook([](const Json& kwargs, int) -> Json {
    if (kwargs.contains("user_id")) throw host::ValueError("boom");  // only the user lane names user_id
    return stored("m-assistant", "fact");
  });
  Mem0SDKClient client = make_client();
  LogCapture logs("Mem0SDKClient");
  const std::vector<Chunk> rows = add(client, BOTH);

  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "m-assistant");
  // Two lines for the one failed lane: which scope was skipped, then the kind of error behind it.
  // Neither line carries the text "boom".
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{
                "[add] Mem0 SDK add failed for scope=USER (ValueError): the scope is skipped, the others still run",
                "memory_operation_failure_cause operation=memory.add error_type=ValueError"}));
}

// A lane that throws must not make the add itself throw, even if both do. Null and {} count as
// answers without rows.
TEST_F(Mem0SDKClientTest, AnAddWhereEveryLaneFailsOrAnswersNothingReturnsNoRows) {
  struct Case {
    std::string name;
    RecordingAddHook::Reply reply;
  };
  const Case cases[] = {
      {"every lane raises", [](const Json&, int) -> Json { throw host::RuntimeError("down"); }},
      {"null answers", [](const Json&, int) { return Json(); }},
      {"empty mappings", [](const Json&, int) { return Json::object(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingAddHook hook(c.reply);
    Mem0SDKClient client = make_client();
    LogCapture logs("Mem0SDKClient");
    EXPECT_TRUE(add(client, BOTH).empty());
    // An add that stored nothing must not be logged as completed.
    EXPECT_FALSE(logs.contains("[add] Completed successfully"));
  }
}

// The add hook reached directly, for base parameters the template never builds.
class AddHookClient : public Mem0SDKClient {
 public:
  using Mem0SDKClient::Mem0SDKClient;
  using Mem0SDKClient::_add_helper;
  // Opens the start-up step, which the test takes itself because it calls _add_helper directly
  // instead of going through add.
  host::Task<void> start() { co_await _ensure_initialized(); }
};

// The base parameters hold infer but no messages, so each lane fails while preparing its call and
// the hook records nothing.
TEST_F(Mem0SDKClientTest, BaseParametersWithoutMessagesFailEachScopeWithAKeyError) {
  RecordingAddHook hook;
  AddHookClient client({.config = engine.config()});
  LogCapture logs("Mem0SDKClient");
  auto run = [&client]() -> host::Task<std::vector<Json>> {
    // Start-up comes first, so that the failures seen afterwards belong to the lanes and not to a
    // missing engine.
    co_await client.start();
    co_return co_await client._add_helper(
        {.user_id = "u1", .agent_id = "a1", .base_params = Json{{"infer", true}}, .scopes = BOTH});
  };
  EXPECT_TRUE(run_task(run()).empty());
  EXPECT_TRUE(hook.calls().empty());
  // Both lanes fail alike: one warning names both, so a cause is told once.
  const std::vector<std::string> warnings = logs.texts(LogLevel::warning);
  // Two failed lanes give two lines, not four: one for the scopes together and one for their
  // common cause.
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
  EXPECT_TRUE(warnings[0].starts_with("[add] Mem0 SDK add failed for scope=USER, ASSISTANT (KeyError): "))
      << warnings[0];
  // The cause is the missing key itself, shown in quotes.
  EXPECT_EQ(warnings[1], "memory_operation_failure_cause operation=memory.add error_type=KeyError cause='messages'");
}

}  // namespace
}  // namespace vesk_memory::clients
