// Mem0BaseClient::add: the per-scope provider calls and the failure policy of the write path.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "http/errors.hpp"
#include "support/fake_mem0_provider.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {
namespace mem0_base_client_add_test {
namespace {

using host::Json;
using test_support::ClientLogLine;
using test_support::FakeMem0Client;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using vesk_inference::Message;

constexpr const char* INSTRUCTION = "Extract facts";

const std::set<MemoryScope> USER{MemoryScope::USER};
const std::set<MemoryScope> ASSISTANT{MemoryScope::ASSISTANT};
const std::set<MemoryScope> BOTH{MemoryScope::USER, MemoryScope::ASSISTANT};

// The shared part of every add call, then the scope's own entries in their order.
Json add_call(Json metadata, Json identifiers) {
  Json call = {{"messages", Json::array({{{"role", "user"}, {"content", "I like tea"}}})},
               {"version", "v2"},
               {"output_format", "v1.1"},
               {"infer", true},
               {"prompt", INSTRUCTION},
               {"async_mode", false},
               {"custom_instructions", INSTRUCTION},
               {"metadata", std::move(metadata)}};
  for (auto& [key, value] : identifiers.items()) call[key] = value;
  return call;
}

// The lane's owner entries (direction and lane marker), then the importance entries.
Json direction(const char* source, const char* target, const char* role) {
  return {{"source", source},
          {"target", target},
          {"role", role},
          {"is_important", false},
          {"mark_important_at", nullptr}};
}

Json stored(const char* id) {
  return {{"results", Json::array({{{"id", id}, {"memory", "likes tea"}, {"event", "ADD"}}})}};
}

class Mem0BaseClientAddTest : public test_support::FakeMem0ClientTest {
 protected:
  std::vector<Chunk> add(AddArgs args) { return run_task(writer.add(std::move(args))); }

  AddArgs tea(std::optional<std::set<MemoryScope>> scopes = std::nullopt) {
    return {.user_id = "u",
            .agent_id = "a",
            .messages = std::vector<Message>{Message::user("I like tea")},
            .scopes = scopes};
  }

  FakeMem0Client writer{provider, {.instruction = INSTRUCTION, .clock = &clock}};
};

TEST_F(Mem0BaseClientAddTest, EachScopeGetsItsIdentifiersAndDirection) {
  struct Case {
    const char* name;
    std::optional<std::set<MemoryScope>> scopes;
    std::vector<Json> calls;
    const char* scopes_text;
  };
  const Case cases[] = {
      {"no scopes", std::nullopt,
       {add_call(direction("u", "a", "user"), {{"user_id", "u"}})}, "{'USER'}"},
      {"empty scopes", std::set<MemoryScope>{},
       {add_call(direction("u", "a", "user"), {{"user_id", "u"}})}, "{'USER'}"},
      {"user", USER, {add_call(direction("u", "a", "user"), {{"user_id", "u"}})}, "{'USER'}"},
      {"assistant", ASSISTANT,
       {add_call(direction("a", "u", "assistant"), {{"user_id", "a"}, {"agent_id", "u"}})}, "{'ASSISTANT'}"},
      {"both, user first", BOTH,
       {add_call(direction("u", "a", "user"), {{"user_id", "u"}, {"agent_id", "a"}}),
        add_call(direction("a", "u", "assistant"), {{"user_id", "a"}, {"agent_id", "u"}})},
       "{'USER', 'ASSISTANT'}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<test_support::FakeMem0Provider>();
    fresh->respond_with("add", [](const Json&) { return stored("m1"); });
    FakeMem0Client one(fresh, {.instruction = INSTRUCTION, .clock = &clock});
    logs.clear();

    const std::vector<Chunk> rows = run_task(one.add(tea(c.scopes)));

    EXPECT_EQ(fresh->unmarked_adds(), c.calls);
    EXPECT_EQ(rows.size(), c.calls.size());
    EXPECT_EQ(client_lines(),
              (std::vector<ClientLogLine>{
                  {LogLevel::debug, "Initializing Mem0 client"},
                  {LogLevel::debug, std::string("[add] Starting with: user_id=u, agent_id=a, scopes=") +
                                        c.scopes_text + ", message_count=1"},
                  {LogLevel::info, "[add] Completed successfully"}}));
  }
}

TEST_F(Mem0BaseClientAddTest, AppIdIsSentOnlyWhenTheClientHasOne) {
  struct Case {
    std::optional<std::string> app_id;
    Json identifiers;
  };
  const Case cases[] = {{"app-1", {{"user_id", "u"}, {"app_id", "app-1"}}},
                        {"", {{"user_id", "u"}}},
                        {std::nullopt, {{"user_id", "u"}}}};
  for (const Case& c : cases) {
    auto fresh = std::make_shared<test_support::FakeMem0Provider>();
    FakeMem0Client one(fresh, {.instruction = INSTRUCTION, .app_id = c.app_id, .clock = &clock});
    run_task(one.add(tea()));
    ASSERT_EQ(fresh->calls("add").size(), 1u);
    EXPECT_EQ(fresh->unmarked_adds()[0], add_call(direction("u", "a", "user"), c.identifiers));
  }
}

// The stored metadata in three layers: the lane's owner (its direction and marker), the
// caller's entries, then the importance entries (a caller's key of the library's never gets
// this far: see below).
TEST_F(Mem0BaseClientAddTest, CallMetadataIsOwnerThenCallerThenImportance) {
  struct Case {
    const char* name;
    std::optional<std::set<MemoryScope>> scopes;
    std::optional<Json> metadata;
    bool is_important;
    std::vector<Json> sent;  // the metadata of each call, USER first
  };
  const Case cases[] = {
      {"no caller metadata", USER, std::nullopt, false,
       {{{"source", "u"}, {"target", "a"}, {"role", "user"}, {"is_important", false}, {"mark_important_at", nullptr}}}},
      {"caller keys follow the owner's", USER, Json{{"topic", "tea"}, {"mood", "calm"}}, false,
       {{{"source", "u"}, {"target", "a"}, {"role", "user"}, {"topic", "tea"}, {"mood", "calm"},
         {"is_important", false}, {"mark_important_at", nullptr}}}},
      {"each scope its own lane", BOTH, Json{{"topic", "tea"}}, true,
       {{{"source", "u"}, {"target", "a"}, {"role", "user"}, {"topic", "tea"}, {"is_important", true},
         {"mark_important_at", NOW_ISO}},
        {{"source", "a"}, {"target", "u"}, {"role", "assistant"}, {"topic", "tea"}, {"is_important", true},
         {"mark_important_at", NOW_ISO}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<test_support::FakeMem0Provider>();
    FakeMem0Client one(fresh, {.instruction = INSTRUCTION, .clock = &clock});
    AddArgs args = tea(c.scopes);
    args.metadata = c.metadata;
    args.is_important = c.is_important;

    run_task(one.add(args));

    std::vector<Json> sent;
    for (const Json& call : fresh->unmarked_adds()) sent.push_back(call["metadata"]);
    EXPECT_EQ(sent, c.sent);  // ordered: the key order is compared too
    EXPECT_EQ(args.metadata, c.metadata);  // the caller's mapping is left as it was
  }
}

// A row's metadata as a read answers it may come back into an add: the keys of the library's
// record and the importance entries (which the importance argument writes) are left out, named
// in one warning, and the owner's keys that are the lane's own are the library's to write, so
// each lane's call carries exactly what it carries without them.
TEST_F(Mem0BaseClientAddTest, CallerMetadataKeysOfTheLibrarysAreLeftToTheLibrary) {
  struct Case {
    const char* name;
    std::set<MemoryScope> scopes;
    Json owner;  // the lane's own owner keys, as a read of its row shows them
    Json sent;   // the lane's call metadata
  };
  const Case cases[] = {
      {"user lane", USER,
       {{"source", "u"}, {"target", "a"}, {"role", "user"}, {"user_id", "u"}, {"agent_id", "a"}},
       {{"source", "u"}, {"target", "a"}, {"role", "user"}, {"topic", "tea"}, {"is_important", true},
        {"mark_important_at", NOW_ISO}}},
      {"assistant lane", ASSISTANT,
       {{"source", "a"}, {"target", "u"}, {"role", "assistant"}, {"user_id", "a"}, {"agent_id", "u"},
        {"run_id", nullptr}},
       {{"source", "a"}, {"target", "u"}, {"role", "assistant"}, {"topic", "tea"}, {"is_important", true},
        {"mark_important_at", NOW_ISO}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<test_support::FakeMem0Provider>();
    FakeMem0Client one(fresh, {.instruction = INSTRUCTION, .clock = &clock});
    logs.clear();
    AddArgs args = tea(c.scopes);
    args.is_important = true;
    Json metadata{{"id", "m0"}, {"topic", "tea"}, {"hash", "h"}, {"is_important", false}};
    for (const auto& [key, value] : c.owner.items()) metadata[key] = value;
    for (const char* key : {"data", "event", "created_at", "updated_at", "retrieved_at", "mark_important_at"})
      metadata[key] = "2025-01-01T00:00:00Z";
    args.metadata = metadata;

    run_task(one.add(args));

    ASSERT_EQ(fresh->calls("add").size(), 1u);
    EXPECT_EQ(fresh->unmarked_adds()[0]["metadata"], c.sent);
    EXPECT_EQ(args.metadata, metadata);  // the caller's mapping is left as it was
    std::vector<ClientLogLine> warnings;
    for (const ClientLogLine& line : client_lines())
      if (line.level == LogLevel::warning) warnings.push_back(line);
    EXPECT_EQ(warnings, (std::vector<ClientLogLine>{
                            {LogLevel::warning,
                             "Metadata keys of the library's own left out of the write: id, hash, is_important, "
                             "data, event, created_at, updated_at, retrieved_at, mark_important_at (the library's "
                             "values stand)"}}));
  }
}

// An owner's key whose value is not the own of every lane the add writes would file a memory
// under another owner or lane, or under none that finds it again: the add is refused with the
// key named (never its value), before the provider is started or asked.
TEST_F(Mem0BaseClientAddTest, CallerOwnerKeysThatAreNotTheLanesOwnAreRefusedBeforeAnythingStarts) {
  struct Case {
    const char* key;
    Json value;
    std::set<MemoryScope> scopes;
  };
  const Case cases[] = {
      {"source", "mallory", USER},  {"target", "u", USER},         {"role", "assistant", USER},
      {"user_id", "a", USER},       {"agent_id", "mallory", USER}, {"run_id", "r1", USER},
      {"actor_id", "mallory", USER}, {"metadata", Json{{"user_id", "u"}}, USER},
      {"user_id", "u", ASSISTANT},  {"role", "user", BOTH},        {"source", "u", BOTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    auto fresh = std::make_shared<test_support::FakeMem0Provider>();
    FakeMem0Client one(fresh, {.instruction = INSTRUCTION, .clock = &clock});
    AddArgs args = tea(c.scopes);
    args.metadata = Json{{"topic", "tea"}, {c.key, c.value}};
    try {
      run_task(one.add(args));
      ADD_FAILURE() << "expected MemoryInputError";
    } catch (const MemoryInputError& e) {
      EXPECT_EQ(e.message(), "metadata key '" + std::string(c.key) +
                                 "' differs from the memory's own; it would move the memory to another owner or lane");
      EXPECT_EQ(e.debug_info().value("error_type", ""), "moves_memory");
    }
    EXPECT_EQ(fresh->start_count(), 0);
    EXPECT_TRUE(fresh->calls().empty());
  }
}

// A request that timed out after it was sent may still land: with none of its rows found when
// read back, the add is unconfirmed, naming its mark, and never answered as failed.
TEST_F(Mem0BaseClientAddTest, TimeoutInTheFirstScopeWithNothingReadBackIsUnconfirmed) {
  provider->push_error("add", std::make_exception_ptr(http::ReadTimeout("read timed out")));
  provider->push("add", stored("m2"));

  try {
    add(tea(BOTH));
    FAIL() << "expected MemoryWriteUnconfirmedError";
  } catch (const MemoryWriteUnconfirmedError& e) {
    EXPECT_EQ(e.debug_info()["operation"], "memory.add");
    EXPECT_EQ(e.debug_info()["lost_by"], "request_timeout");
    EXPECT_EQ(e.debug_info()["unconfirmed_count"], 1);
    const Json mark = provider->calls("add").at(0).args["metadata"]["memory_add_mark"];
    EXPECT_EQ(e.debug_info()["unconfirmed"], Json::array({mark}));
  }
  EXPECT_EQ(provider->calls("add").size(), 1u);  // the assistant scope is never called
}

TEST_F(Mem0BaseClientAddTest, InputErrorReachesTheCallerUnchanged) {
  AddArgs args = tea();
  args.messages.reset();
  EXPECT_THROW(add(args), MemoryInputError);
  EXPECT_EQ(provider->start_count(), 1);
  EXPECT_TRUE(provider->calls().empty());
  EXPECT_EQ(client_lines(),
            (std::vector<ClientLogLine>{
                {LogLevel::debug, "Initializing Mem0 client"},
                {LogLevel::debug,
                 "[add] Starting with: user_id=u, agent_id=a, scopes={'USER'}, message_count=0"}}));
}

TEST_F(Mem0BaseClientAddTest, OrdinaryErrorInOneScopeSkipsOnlyThatScopeWithAWarning) {
  provider->fail_when("add", [](const Json& args) { return args["metadata"]["source"] == "u"; },
                      std::make_exception_ptr(host::KeyError("'id'")));
  provider->respond_with("add", [](const Json&) { return stored("m2"); });

  const std::vector<Chunk> rows = add(tea(BOTH));

  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "m2");
  EXPECT_EQ(provider->calls("add").size(), 2u);
  EXPECT_EQ(client_lines(),
            (std::vector<ClientLogLine>{
                {LogLevel::debug, "Initializing Mem0 client"},
                {LogLevel::debug,
                 "[add] Starting with: user_id=u, agent_id=a, scopes={'USER', 'ASSISTANT'}, "
                 "message_count=1"},
                {LogLevel::warning, "memory_add_scope_skipped scope=USER error_type=KeyError"},
                {LogLevel::warning,
                 "memory_operation_failure_cause operation=memory.add error_type=KeyError"},
                {LogLevel::debug, "memory_operation_failure_detail operation=memory.add message='id'"},
                {LogLevel::info, "[add] Completed successfully"}}));
}

// Both lanes stopped by one cause: each skip is told, the cause once; another cause is told too.
TEST_F(Mem0BaseClientAddTest, ACauseStoppingBothScopesIsToldOnce) {
  struct Case {
    const char* name;
    const char* assistant_error;  // the user lane's is always KeyError('id')
    std::size_t causes;
  };
  const Case cases[] = {{"the same cause", "'id'", 1}, {"another cause", "'memory'", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<test_support::FakeMem0Provider>();
    fresh->fail_when("add", [](const Json& a) { return a["metadata"]["source"] == "u"; },
                     std::make_exception_ptr(host::KeyError("'id'")));
    fresh->fail_when("add", [](const Json& a) { return a["metadata"]["source"] == "a"; },
                     std::make_exception_ptr(host::KeyError(c.assistant_error)));
    FakeMem0Client one(fresh, {.instruction = INSTRUCTION, .clock = &clock});
    logs.clear();
    EXPECT_TRUE(run_task(one.add(tea(BOTH))).empty());
    std::size_t skips = 0, causes = 0;
    for (const ClientLogLine& line : client_lines()) {
      skips += line.text.starts_with("memory_add_scope_skipped ");
      causes += line.text.starts_with("memory_operation_failure_cause ");
    }
    EXPECT_EQ(skips, 2u);
    EXPECT_EQ(causes, c.causes);
  }
}

TEST_F(Mem0BaseClientAddTest, QuietEmptyResults) {
  struct Case {
    const char* name;
    AddArgs args;
    int starts;
    std::vector<ClientLogLine> lines;
  };
  AddArgs no_user = tea();
  no_user.user_id = "";
  AddArgs no_agent = tea();
  no_agent.agent_id = "";
  const Case cases[] = {
      {"empty user id", no_user, 0, {}},
      {"empty agent id", no_agent, 0, {}},
      // The provider stores nothing for any scope: no success line, no warning.
      {"nothing stored", tea(BOTH), 1,
       {{LogLevel::debug, "Initializing Mem0 client"},
        {LogLevel::debug,
         "[add] Starting with: user_id=u, agent_id=a, scopes={'USER', 'ASSISTANT'}, message_count=1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<test_support::FakeMem0Provider>();
    fresh->respond_with("add", [](const Json&) { return Json::object(); });
    FakeMem0Client one(fresh, {.instruction = INSTRUCTION, .clock = &clock});
    logs.clear();
    EXPECT_TRUE(run_task(one.add(c.args)).empty());
    EXPECT_EQ(fresh->start_count(), c.starts);
    EXPECT_EQ(client_lines(), c.lines);
  }
}

// Metadata that is not a mapping is the caller's mistake: refused naming it, before the provider
// starts, with no line of the operation.
TEST_F(Mem0BaseClientAddTest, MetadataThatIsNotAMappingIsRefusedNamingIt) {
  AddArgs bad_metadata = tea();
  bad_metadata.metadata = Json("not a mapping");
  EXPECT_THROW(
      {
        try {
          run_task(writer.add(bad_metadata));
        } catch (const MemoryInputError& e) {
          EXPECT_EQ(e.debug_info().value("argument", ""), "metadata");
          throw;
        }
      },
      MemoryInputError);
  EXPECT_EQ(provider->start_count(), 0);
  EXPECT_TRUE(client_lines().empty());
}

TEST_F(Mem0BaseClientAddTest, AnEmptyMessageListStillAddsAndAnUnreadableAnswerFailsTheAdd) {
  AddArgs args = tea();
  args.messages = std::vector<Message>{};
  provider->push("add", Json{{"unexpected", true}});

  const std::vector<Chunk> rows = add(args);

  ASSERT_EQ(provider->calls("add").size(), 1u);
  EXPECT_EQ(provider->calls("add")[0].args["messages"], Json::array());
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(logs.contains("[add] Failed with error_type=KeyError"));
  EXPECT_FALSE(logs.contains("[add] Completed successfully"));
}

}  // namespace
}  // namespace mem0_base_client_add_test
}  // namespace vesk_memory::clients
