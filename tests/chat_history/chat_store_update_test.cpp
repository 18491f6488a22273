// Storing exchanges and updating single messages.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "host/uuid.hpp"
#include "support/log_capture.hpp"

namespace chat_store_update_test {
namespace {

using namespace chat_test;
using test_support::LogCapture;
using test_support::LogLine;
using test_support::run_task;
using vesk_core::LogLevel;

ColumnValue text(const std::string& value) { return value; }

class ChatStoreAndUpdate : public ::testing::Test {
 protected:
  ChatStore chat;
  std::shared_ptr<ChatHistoryManager> manager = chat.manager();
  LogCapture logs{"ChatHistoryManager"};
};

TEST_F(ChatStoreAndUpdate, StoreWritesTheUserRowAndItsReplyWithEveryColumn) {
  chat.add_conversation("c1");
  run_task(manager->store({.conversation_id = "c1",
                           .organization_id = "o1",
                           .user_message = "I like tea",
                           .assistant_message = "Noted",
                           .parent_id = "a0",
                           .feedback = "thumbs_up",
                           .source = "web",
                           .user_metadata = host::Json{{"lang", "caf\u00e9"}, {"n", 1}},
                           .assistant_metadata = host::Json{{"quote", "say \"hi\""}}}));
  // Clock readings: user row T0, assistant row T0+1s, conversation touch T0+2s.
  EXPECT_EQ(chat.message("id-1"), (Row{{"id", text("id-1")},
                                       {"conversation_id", text("c1")},
                                       {"organization_id", text("o1")},
                                       {"role", text("user")},
                                       {"content", text("I like tea")},
                                       {"parent_id", text("a0")},
                                       {"created_time", at(0)},
                                       {"is_active", true},
                                       {"feedback", nullptr},
                                       {"source", text("user")},
                                       {"metadata_", text(R"({"lang": "caf\u00e9", "n": 1})")},
                                       {"insertion_order", std::int64_t{1}}}));
  EXPECT_EQ(chat.message("id-2"), (Row{{"id", text("id-2")},
                                       {"conversation_id", text("c1")},
                                       {"organization_id", text("o1")},
                                       {"role", text("assistant")},
                                       {"content", text("Noted")},
                                       {"parent_id", text("id-1")},
                                       {"created_time", at(1)},
                                       {"is_active", true},
                                       {"feedback", text("thumbs_up")},
                                       {"source", text("web")},
                                       {"metadata_", text(R"({"quote": "say \"hi\""})")},
                                       {"insertion_order", std::int64_t{2}}}));
  EXPECT_EQ(chat.conversation("c1").at("updated_time"), ColumnValue(at(2)));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ChatStoreAndUpdate, StoreChoosesIdsParentsAndActiveFlags) {
  struct Case {
    const char* name;
    ChatHistoryManager::StoreArgs args;
    ColumnValue user_id, assistant_id, parent, active;
  };
  Case cases[] = {
      {"given ids", {.user_message_id = "mine-u", .assistant_message_id = "mine-a"},
       text("mine-u"), text("mine-a"), text("c1"), true},
      {"empty ids and parent", {.user_message_id = "", .assistant_message_id = "", .parent_id = ""},
       text("id-1"), text("id-2"), text("c1"), true},
      {"inactive", {.is_active = false}, text("id-1"), text("id-2"), text("c1"), false},
      {"null active", {.is_active = std::nullopt}, text("id-1"), text("id-2"), text("c1"), true},
      {"empty metadata", {.user_metadata = host::Json::object(), .assistant_metadata = host::Json::object()},
       text("id-1"), text("id-2"), text("c1"), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatStore fresh;
    auto m = fresh.manager();
    c.args.conversation_id = "c1";
    c.args.organization_id = "o1";
    c.args.user_message = "u";
    c.args.assistant_message = "a";
    run_task(m->store(c.args));
    const auto rows = fresh.messages();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("id"), c.user_id);
    EXPECT_EQ(rows[1].at("id"), c.assistant_id);
    EXPECT_EQ(rows[0].at("parent_id"), c.parent);
    EXPECT_EQ(rows[1].at("parent_id"), c.user_id);
    for (const Row& row : rows) {
      EXPECT_EQ(row.at("is_active"), c.active);
      EXPECT_EQ(row.at("metadata_"), text("{}"));
    }
  }
}

TEST_F(ChatStoreAndUpdate, GeneratedIdsAreDistinctCanonicalUuids) {
  ChatHistoryManager real({.data_store = chat.store});
  run_task(real.store({.conversation_id = "c1", .organization_id = "o1", .user_message = "u", .assistant_message = "a"}));
  const auto rows = chat.messages();
  ASSERT_EQ(rows.size(), 2u);
  const auto& user_id = std::get<std::string>(rows[0].at("id"));
  const auto& assistant_id = std::get<std::string>(rows[1].at("id"));
  EXPECT_NE(user_id, assistant_id);
  for (const std::string& id : {user_id, assistant_id}) {
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    EXPECT_EQ(id[14], '4') << id;
  }
  EXPECT_EQ(rows[1].at("parent_id"), ColumnValue(user_id));
}

TEST_F(ChatStoreAndUpdate, StoreForAConversationWithoutARowReportsNothing) {
  run_task(manager->store({.conversation_id = "nowhere", .organization_id = "o1", .user_message = "u", .assistant_message = "a"}));
  EXPECT_EQ(chat.messages().size(), 2u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ChatStoreAndUpdate, UpdateWritesOnlyTheGivenColumnsAndTouchesTheConversation) {
  chat.add_conversation("c1");
  chat.put({.id = "m1", .role = "assistant", .content = std::string("old")});
  struct Case {
    const char* name;
    ChatHistoryManager::UpdateArgs args;
    Row expected;  // the changed columns only
  };
  Case cases[] = {
      {"inactive only", {.is_active = false}, {{"is_active", false}, {"content", text("old")}}},
      {"every column",
       {.content = "new", .is_active = true, .feedback = "good", .source = "api", .metadata = host::Json{{"k", "\u00fc"}}},
       {{"content", text("new")}, {"is_active", true}, {"feedback", text("good")}, {"source", text("api")},
        {"metadata_", text(R"({"k": "\u00fc"})")}}},
      // Null metadata is no new metadata: what is stored stays.
      {"null metadata", {.source = "cli", .metadata = host::Json()},
       {{"source", text("cli")}, {"metadata_", text(R"({"k": "\u00fc"})")}}},
      {"empty values count", {.content = "", .metadata = host::Json::object()},
       {{"content", text("")}, {"metadata_", text("{}")}, {"feedback", text("good")}}},
  };
  int touch = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.args.conversation_id = "c1";
    c.args.message_id = "m1";
    run_task(manager->update(c.args));
    const Row row = chat.message("m1");
    for (const auto& [column, value] : c.expected) EXPECT_EQ(row.at(column), value) << column;
    EXPECT_EQ(chat.conversation("c1").at("updated_time"), ColumnValue(at(touch++)));
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ChatStoreAndUpdate, UpdateSkipsWithAWarningWhenNothingIsGivenOrNoMessageMatches) {
  chat.add_conversation("c1");
  chat.add_conversation("c2");
  chat.put({.id = "m1", .content = std::string("mine"), .conversation_id = "c1"});
  chat.put({.id = "other", .content = std::string("theirs"), .conversation_id = "c2"});

  run_task(manager->update({.conversation_id = "c1", .message_id = "m1"}));
  run_task(manager->update({.conversation_id = "c1", .message_id = "m1", .metadata = host::Json()}));
  run_task(manager->update({.conversation_id = "c1", .message_id = "missing", .content = "x"}));
  // A message of another conversation is not this conversation's to change.
  run_task(manager->update({.conversation_id = "c1", .message_id = "other", .content = "hijacked", .is_active = false}));

  EXPECT_EQ(logs.level_lines(), (std::vector<LogLine>{
                                    {LogLevel::warning, "chat_history_update_skipped reason=no_update_values"},
                                    {LogLevel::warning, "chat_history_update_skipped reason=no_update_values"},
                                    {LogLevel::warning, "chat_history_update_skipped reason=message_not_found"},
                                    {LogLevel::warning, "chat_history_update_skipped reason=message_not_found"},
                                }));
  EXPECT_EQ(chat.message("other").at("content"), text("theirs"));
  EXPECT_EQ(chat.message("other").at("is_active"), ColumnValue(true));
  EXPECT_EQ(chat.message("m1").at("content"), text("mine"));
  EXPECT_EQ(chat.conversation("c1").at("updated_time"), ColumnValue(nullptr));
  EXPECT_EQ(chat.conversation("c2").at("updated_time"), ColumnValue(nullptr));
}

// The conversation refuses its updated_time after the messages were written: the store or the
// update stands, answered without an error, and a warning names the step that failed.
TEST_F(ChatStoreAndUpdate, AConversationThatRefusesItsTouchLeavesTheWriteStanding) {
  chat.add_conversation("c1");
  chat.put({.id = "m1", .role = "assistant", .content = std::string("old")});
  chat.store->execute_script(
      "CREATE TRIGGER refuse_touch BEFORE UPDATE ON conversations BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  struct Case {
    const char* name;
    std::function<host::Task<void>()> write;
    std::function<void()> check;  // the write is in the store
    const char* warning;          // its start
    const char* ids;              // its end
  };
  const Case cases[] = {
      {"store",
       [&] {
         return manager->store({.conversation_id = "c1", .organization_id = "o1", .user_message = "I like tea",
                                .assistant_message = "Noted"});
       },
       [&] {
         EXPECT_EQ(chat.message("id-1").at("content"), text("I like tea"));
         EXPECT_EQ(chat.message("id-2").at("content"), text("Noted"));
       },
       "memory_write_stands change=STORE failed_step=conversation_updated_time error_type=",
       " message_count=2 message_ids=['id-1', 'id-2']"},
      {"update", [&] { return manager->update({.conversation_id = "c1", .message_id = "m1", .content = "new"}); },
       [&] { EXPECT_EQ(chat.message("m1").at("content"), text("new")); },
       "memory_write_stands change=UPDATE failed_step=conversation_updated_time error_type=",
       " message_count=1 message_ids=['m1']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    EXPECT_NO_THROW(run_task(c.write()));
    c.check();
    EXPECT_EQ(chat.conversation("c1").at("updated_time"), ColumnValue(nullptr));
    const std::vector<std::string> warnings = logs.texts(LogLevel::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(c.warning) && warnings[0].ends_with(c.ids)) << warnings[0];
  }
  EXPECT_EQ(chat.messages().size(), 3u);
}

TEST_F(ChatStoreAndUpdate, MetadataWithoutAJsonFormWritesNothing) {
  host::Json bad = host::Json::object();
  bad["blob"] = host::Json::binary({1, 2});
  EXPECT_THROW(run_task(manager->store({.conversation_id = "c1", .organization_id = "o1", .user_message = "u",
                                        .assistant_message = "a", .assistant_metadata = bad})),
               host::TypeError);
  EXPECT_TRUE(chat.messages().empty());
}

}  // namespace
}  // namespace chat_store_update_test
