// Mem0BaseClient::update: target resolution inside the caller's scope, the update payload,
// the subclass hook and the handling of the provider's answer.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "http/errors.hpp"
#include "support/fake_mem0_provider.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/clients/mem0/core/mem0_lost_answer.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using test_support::ClientLogLine;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;

const Json M1_METADATA = {{"source", "u"},
                          {"target", "a"},
                          {"is_important", false},
                          {"mark_important_at", nullptr},
                          {"retrieved_at", "2025-01-01T00:00:00Z"}};
const Json M3_METADATA = {{"is_important", true}, {"mark_important_at", "2024-01-01T00:00:00+00:00"}};

class Mem0BaseClientUpdateTest : public test_support::FakeMem0ClientTest {
 protected:
  void SetUp() override {
    // Rows of user u: m1 with the library's keys, m2 without metadata, m3 important.
    provider->respond_with("get_all", [](const Json&) {
      return Json{{"results", Json::array({{{"id", "m1"}, {"memory", "likes tea"}, {"user_id", "u"}, {"metadata", M1_METADATA}},
                                           {{"id", "m2"}, {"memory", "likes milk"}, {"user_id", "u"}},
                                           {{"id", "m3"}, {"memory", "allergic"}, {"user_id", "u"}, {"metadata", M3_METADATA}}})}};
    });
    provider->respond_with("update", [](const Json& args) {
      return Json{{"id", args["memory_id"]}, {"memory", args.value("text", "same")}, {"event", "ADD"}};
    });
  }
  std::optional<Chunk> update(UpdateArgs args) { return run_task(client.update(std::move(args))); }
};

// m1's metadata as a read answers it (its row's identifiers and its stored metadata, then the
// event) comes back with one key changed: the keys of the library's record are left out (the
// stored "retrieved_at" goes back as stored), the owner's keys repeat the memory's own, and the
// importance entries are stored as given unless the importance argument writes them. One
// warning names the keys left out.
TEST_F(Mem0BaseClientUpdateTest, AMemorysMetadataAsReadComesBackWithOneKeyChanged) {
  Json as_read = {{"user_id", "u"}, {"created_at", "2025-01-01T00:00:00Z"}, {"hash", "h"}};
  for (const auto& [key, value] : M1_METADATA.items()) as_read[key] = value;
  as_read["event"] = "RETRIEVE";
  as_read["topic"] = "t";
  as_read["retrieved_at"] = "2030-01-01T00:00:00Z";
  Json given_importance = M1_METADATA;
  given_importance["topic"] = "t";
  Json flag_importance = given_importance;
  flag_importance["is_important"] = true;
  flag_importance["mark_important_at"] = NOW_ISO;
  struct Case {
    const char* name;
    std::optional<bool> is_important;
    Json sent;
    const char* left_out;
  };
  const Case cases[] = {
      {"without the importance argument", std::nullopt, given_importance, "created_at, hash, retrieved_at, event"},
      {"with it", true, flag_importance,
       "created_at, hash, is_important, mark_important_at, retrieved_at, event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    const std::optional<Chunk> updated =
        update({.memory_id = "m1", .metadata = as_read, .user_id = "u", .is_important = c.is_important});
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(provider->calls("update").back().args, (Json{{"memory_id", "m1"}, {"metadata", c.sent}}));
    std::vector<ClientLogLine> warnings;
    for (const ClientLogLine& line : client_lines())
      if (line.level == LogLevel::warning) warnings.push_back(line);
    EXPECT_EQ(warnings, (std::vector<ClientLogLine>{
                            {LogLevel::warning, std::string("Metadata keys of the library's own left out of the "
                                                            "write: ") +
                                                    c.left_out + " (the library's values stand)"}}));
  }
}

// An owner's key whose value is not the stored memory's own would move it to another owner or
// lane: the update is refused with the key named (never its value), raised to the caller as add
// raises it, and the provider is asked to change nothing.
TEST_F(Mem0BaseClientUpdateTest, CallerOwnerKeysThatAreNotTheMemorysOwnAreRefusedAndNothingChanges) {
  const std::pair<const char*, Json> cases[] = {
      {"source", "mallory"}, {"target", "u"},         {"role", "assistant"},
      {"user_id", "a"},      {"agent_id", "mallory"}, {"run_id", "r1"},
      {"actor_id", "u"},     {"metadata", Json{{"source", "u"}}},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    try {
      update({.memory_id = "m1", .new_content = "moved", .metadata = Json{{"topic", "t"}, {key, value}},
              .user_id = "u"});
      ADD_FAILURE() << "expected MemoryInputError";
    } catch (const MemoryInputError& e) {
      EXPECT_EQ(e.message(), std::string("metadata key '") + key +
                                 "' differs from the memory's own; it would move the memory to another owner or lane");
    }
  }
  EXPECT_TRUE(provider->calls("update").empty());
}

// An empty new text was sent as no text: the memory was answered as updated, its text as it was.
TEST_F(Mem0BaseClientUpdateTest, AnEmptyNewTextIsRefusedAndNothingChanges) {
  try {
    update({.memory_id = "m2", .new_content = "", .user_id = "u"});
    ADD_FAILURE() << "expected MemoryInputError";
  } catch (const MemoryInputError& e) {
    EXPECT_NE(e.message().find("new_content is empty"), std::string::npos) << e.message();
  }
  EXPECT_TRUE(provider->calls("update").empty());
}

TEST_F(Mem0BaseClientUpdateTest, PayloadCarriesNewTextAndTheMergedStoredMetadata) {
  Json caller_wins = M1_METADATA;
  caller_wins["is_important"] = true;
  // The caller's entries win; a replaced key keeps its place, new keys follow the stored ones,
  // the owner's stay as stored.
  Json merged = M1_METADATA;
  merged["is_important"] = true;
  merged["topic"] = "t";
  struct Case {
    const char* name;
    UpdateArgs args;
    Json sent;
  };
  const Case cases[] = {
      {"identifiers only", {.memory_id = "m1", .user_id = "u"}, {{"memory_id", "m1"}, {"metadata", M1_METADATA}}},
      {"no stored metadata", {.memory_id = "m2", .user_id = "u"}, {{"memory_id", "m2"}}},
      {"new text", {.memory_id = "m2", .new_content = " likes coffee", .user_id = "u"},
       {{"memory_id", "m2"}, {"text", " likes coffee"}}},
      {"caller metadata merged over the stored one",
       {.memory_id = "m1", .metadata = Json{{"topic", "t"}, {"is_important", true}}, .user_id = "u"},
       {{"memory_id", "m1"}, {"metadata", merged}}},
      {"marking important renews the mark", {.memory_id = "m3", .user_id = "u", .is_important = true},
       {{"memory_id", "m3"}, {"metadata", {{"is_important", true}, {"mark_important_at", NOW_ISO}}}}},
      {"unmarking", {.memory_id = "m3", .user_id = "u", .is_important = false},
       {{"memory_id", "m3"}, {"metadata", {{"is_important", false}, {"mark_important_at", nullptr}}}}},
      {"caller metadata wins without a flag",
       {.memory_id = "m1", .metadata = Json{{"is_important", true}}, .user_id = "u"},
       {{"memory_id", "m1"}, {"metadata", caller_wins}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Chunk> updated = update(c.args);
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(updated->id, c.args.memory_id);
    EXPECT_EQ(updated->metadata["event"], "UPDATE");  // whatever event the provider sent
    EXPECT_EQ(provider->calls("update").back().args, c.sent);
  }
}

TEST_F(Mem0BaseClientUpdateTest, LogsEachStepOfAFullUpdate) {
  update({.memory_id = "m2", .new_content = "x", .metadata = Json{{"topic", "t"}}, .user_id = "u",
          .is_important = true});
  EXPECT_EQ(client_lines(),
            (std::vector<ClientLogLine>{
                {LogLevel::debug, "Initializing Mem0 client"},
                {LogLevel::debug, "[update] Starting with: memory_id=m2, user_id=u, scopes={'USER', 'ASSISTANT'}"},
                {LogLevel::debug, "[update] Updating content = x for memory m2"},
                {LogLevel::debug, "[update] Merging metadata = {'topic': 't'} for memory m2"},
                {LogLevel::debug, "[update] Setting is_important=True for memory m2"},
                {LogLevel::debug,
                 "[update] Update payload = {'text': 'x', 'metadata': {'topic': 't', 'is_important': True, "
                 "'mark_important_at': '2025-01-02T03:04:05+00:00'}} for memory m2"},
                {LogLevel::info,
                 "[update] Successfully updated memory m2: id='m2' content='x' "
                 "metadata={'event': 'UPDATE'} score=None"},
                {LogLevel::info, "[update] Completed successfully"}}));
}

class HookedClient : public test_support::FakeMem0Client {
 public:
  using FakeMem0Client::FakeMem0Client;

 protected:
  host::Task<void> _handle_update(std::string, Json& update_payload,
                                  std::optional<std::string> new_content) override {
    update_payload["text"] = new_content.value_or("from hook");
    co_return;
  }
};

TEST_F(Mem0BaseClientUpdateTest, TheHookAdjustsThePayloadBeforeItIsLoggedAndSent) {
  HookedClient hooked(provider, {.clock = &clock});
  UpdateArgs args{.memory_id = "m2", .user_id = "u"};
  run_task(hooked.update(std::move(args)));
  EXPECT_EQ(provider->calls("update")[0].args, (Json{{"memory_id", "m2"}, {"text", "from hook"}}));
  EXPECT_TRUE(logs.contains("[update] Update payload = {'text': 'from hook'} for memory m2"));
}

TEST_F(Mem0BaseClientUpdateTest, MemoryOutsideTheScopeIsNotUpdated) {
  struct Case {
    UpdateArgs args;
    std::string warning;
  };
  const Case cases[] = {
      {{.memory_id = "zz", .user_id = "u"},
       "[update] Memory zz not found in scope {'USER', 'ASSISTANT'} (user_id=u, agent_id=None)"},
      {{.memory_id = "m9", .agent_id = "a", .scopes = std::set<MemoryScope>{MemoryScope::ASSISTANT}},
       "[update] Memory m9 not found in scope {'ASSISTANT'} (user_id=None, agent_id=a)"},
  };
  for (const Case& c : cases) {
    logs.clear();
    EXPECT_EQ(update(c.args), std::nullopt);
    EXPECT_EQ(client_lines().back(), (ClientLogLine{LogLevel::warning, c.warning}));
  }
  EXPECT_TRUE(provider->calls("update").empty());
}

TEST_F(Mem0BaseClientUpdateTest, BlankOrSpacedIdIsRefusedAndNoIdentityGivesNothingWithoutStarting) {
  // No memory has such an id: the caller's mistake, named, not a memory not found.
  for (const char* memory_id : {"", "   ", " m1 ", "m1\n"}) {
    SCOPED_TRACE(memory_id);
    EXPECT_THROW(update({.memory_id = memory_id, .user_id = "u"}), MemoryInputError);
  }
  EXPECT_EQ(update({.memory_id = "m1", .user_id = std::nullopt, .agent_id = std::nullopt}), std::nullopt);
  EXPECT_EQ(provider->start_count(), 0);
  EXPECT_TRUE(client_lines().empty());
}

TEST_F(Mem0BaseClientUpdateTest, UnusableAnswersAndFailuresGiveNothingOrTheProviderError) {
  provider->push("update", Json::array({{{"id", "m1"}}}));
  EXPECT_EQ(update({.memory_id = "m2", .user_id = "u"}), std::nullopt);
  EXPECT_EQ(client_lines().back(),
            (ClientLogLine{LogLevel::warning, "memory_update_response_unexpected result_type=list"}));

  provider->push("update", Json{{"memory", "no id"}});
  EXPECT_EQ(update({.memory_id = "m2", .user_id = "u"}), std::nullopt);
  // The failure line, then the warning of its cause.
  {
    const std::vector<ClientLogLine> lines = client_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], (ClientLogLine{LogLevel::warning, "[update] Failed with error_type=ValueError"}));
    EXPECT_EQ(lines[lines.size() - 2],
              (ClientLogLine{LogLevel::warning,
                             "memory_operation_failure_cause operation=memory.update error_type=ValueError "
                             "cause=Response does not contain required memory fields"}));
    EXPECT_EQ(lines.back(), (ClientLogLine{LogLevel::debug, "memory_operation_failure_detail operation=memory.update "
                                                            "message=Response does not contain required memory fields"}));
  }
  EXPECT_FALSE(logs.contains("[update] Completed successfully"));

  provider->push_error("update", std::make_exception_ptr(http::HTTPStatusError("not found", 404)));
  try {
    update({.memory_id = "m2", .user_id = "u"});
    FAIL() << "expected Mem0ResponseError";
  } catch (const Mem0ResponseError& e) {
    EXPECT_EQ(e.debug_info()["operation"], "memory.update");
  }
}

// The answer is handed to the caller as their memory: one naming another id, no id, or another
// owner is not it. Nothing comes back, with a warning saying which; an answer showing only what
// the caller sent is the memory asked for.
TEST_F(Mem0BaseClientUpdateTest, AnAnswerThatIsNotTheMemoryAskedForIsNeverHandedBack) {
  struct AnswerCase {
    const char* name;
    Json answer;
    std::optional<std::string> cause;  // nothing: the row comes back
  };
  const AnswerCase cases[] = {
      {"the memory asked for", {{"id", "m2"}, {"memory", "x"}}, std::nullopt},
      {"the memory asked for, its owner shown", {{"id", "m2"}, {"memory", "x"}, {"user_id", "u"}}, std::nullopt},
      {"another memory", {{"id", "m9"}, {"memory", "x"}, {"user_id", "u"}}, "the answer names another memory"},
      {"an id of another kind", {{"id", Json::array({"m2"})}, {"memory", "x"}}, "the answer names another memory"},
      {"a null id", {{"id", nullptr}, {"memory", "x"}}, "the answer names no id"},
      {"another user's row", {{"id", "m2"}, {"memory", "x"}, {"user_id", "bob"}}, "the answer names another owner"},
      {"the other lane", {{"id", "m2"}, {"memory", "x"}, {"metadata", {{"role", "assistant"}}}},
       "the answer names another owner"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    provider->push("update", c.answer);
    logs.clear();
    const std::optional<Chunk> row =
        update({.memory_id = "m2", .new_content = "x", .user_id = "u", .scopes = std::set{MemoryScope::USER}});
    if (!c.cause) {
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(row->id, "m2");
      continue;
    }
    EXPECT_EQ(row, std::nullopt);
    EXPECT_EQ(client_lines().back(),
              (ClientLogLine{LogLevel::warning, "memory_update_answer_refused memory_id=m2 cause=" + *c.cause}));
    EXPECT_FALSE(logs.contains("[update] Completed successfully"));
  }
}

// An update the provider says stands although it could not read the row back, over a provider
// that reads no row by id (the owner's listing is read instead): never answered as not done.
// The row the listing shows after it is the answer; where the listing fails, the row as the
// update wrote it; only a listing without the memory (gone since) answers as the provider's
// failed read did.
TEST_F(Mem0BaseClientUpdateTest, AnUpdateThatStandsIsAnsweredWhateverItsReadBackMeets) {
  enum class After { shows_it, fails, lacks_it };
  struct Case {
    const char* name;
    After after;
    std::optional<std::string> content;  // the answer's; nothing: Mem0ResponseError
  };
  const Case cases[] = {
      {"the listing shows it", After::shows_it, "likes oolong (as listed)"},
      {"the listing fails", After::fails, "likes oolong"},
      {"the listing lacks it", After::lacks_it, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = std::make_shared<bool>(false);
    provider->respond_with("update", [updated](const Json&) -> Json {
      *updated = true;
      throw AppliedWriteRowUnreadError(std::make_exception_ptr(
          http::HTTPStatusError("not found", 404, {{"content-type", "application/json"}}, "", R"({"message":"no route"})")));
    });
    provider->respond_with("get_all", [updated, after = c.after](const Json&) -> Json {
      Json m1 = {{"id", "m1"}, {"memory", "likes tea"}, {"user_id", "u"}, {"metadata", M1_METADATA}};
      if (*updated) {
        if (after == After::fails) throw http::HTTPStatusError("bad gateway", 502);
        if (after == After::lacks_it) return Json{{"results", Json::array()}};
        m1["memory"] = "likes oolong (as listed)";
      }
      return Json{{"results", Json::array({m1})}};
    });
    std::optional<Chunk> answer;
    try {
      answer = update({.memory_id = "m1", .new_content = "likes oolong", .user_id = "u"});
      EXPECT_TRUE(c.content.has_value()) << "answered a memory gone";
    } catch (const Mem0ResponseError&) {
      EXPECT_FALSE(c.content.has_value()) << "an update that stands answered as failed";
    }
    EXPECT_TRUE(*updated);
    if (!c.content) continue;
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->id, "m1");
    EXPECT_EQ(answer->content, *c.content);
    // The owner's keys are the memory's own, as the update sent them back.
    EXPECT_EQ(answer->metadata.value("source", ""), "u");
    EXPECT_EQ(answer->metadata.value("target", ""), "a");
  }
}

}  // namespace
}  // namespace vesk_memory::clients
