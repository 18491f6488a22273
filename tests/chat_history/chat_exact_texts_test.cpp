// Texts holding a NUL character are stored exactly or refused, never cut short: SQLite keeps
// them whole; PostgreSQL text cannot hold NUL, so the store refuses the value, naming its
// column, before anything is written. Metadata is JSON text, where NUL is an escape: it comes
// back whole on both.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "host/errors.hpp"
#include "vesk_memory/errors.hpp"

namespace chat_exact_texts_test {
namespace {

using namespace chat_test;
using namespace std::string_literals;
using host::Json;
using vesk_memory::ChatHistoryInputError;
using test_support::run_task;

const std::string WITH_NUL = "before\0after"s;

ChatHistoryManager::StoreArgs plain_exchange() {
  return {.conversation_id = "c1",
          .organization_id = "o1",
          .user_message = "hello",
          .assistant_message = "hi",
          .user_message_id = "u1",
          .assistant_message_id = "a1"};
}

struct TextCase {
  const char* name;
  std::function<void(ChatHistoryManager::StoreArgs&)> put_nul;
  // Where the text lands.
  std::string row_id;
  const char* column;
};

const TextCase TEXT_CASES[] = {
    {"user message", [](auto& a) { a.user_message = WITH_NUL; }, "u1", "content"},
    {"assistant message", [](auto& a) { a.assistant_message = WITH_NUL; }, "a1", "content"},
    {"feedback", [](auto& a) { a.feedback = WITH_NUL; }, "a1", "feedback"},
    {"source", [](auto& a) { a.source = WITH_NUL; }, "a1", "source"},
    {"organization id", [](auto& a) { a.organization_id = WITH_NUL; }, "u1", "organization_id"},
    {"parent id", [](auto& a) { a.parent_id = WITH_NUL; }, "u1", "parent_id"},
    {"assistant message id", [](auto& a) { a.assistant_message_id = WITH_NUL; }, WITH_NUL, "id"},
};

class ChatExactTexts : public ::testing::TestWithParam<std::string> {};

TEST_P(ChatExactTexts, AStoredTextHoldingNulIsKeptWholeOrRefusedWithNothingWritten) {
  for (const TextCase& c : TEXT_CASES) {
    SCOPED_TRACE(c.name);
    ChatStore chat(GetParam());
    if (!chat.store) GTEST_SKIP() << chat.skip_reason;
    chat.add_conversation("c1");
    auto manager = chat.manager();
    ChatHistoryManager::StoreArgs args = plain_exchange();
    c.put_nul(args);
    if (GetParam() == "sqlite") {
      run_task(manager->store(args));
      EXPECT_EQ(chat.message(c.row_id).at(c.column), ColumnValue(WITH_NUL));
      continue;
    }
    try {
      run_task(manager->store(args));
      ADD_FAILURE() << "stored";
    } catch (const host::ValueError& error) {
      EXPECT_NE(error.message().find("column '" + std::string(c.column) + "' of table 'messages' holds a NUL"),
                std::string::npos)
          << error.message();
    }
    EXPECT_EQ(chat.messages().size(), 0u);
    EXPECT_EQ(chat.conversation("c1").at("updated_time"), ColumnValue(nullptr));
  }
}

TEST_P(ChatExactTexts, AnUpdateHoldingNulIsKeptWholeOrRefusedWithNothingChanged) {
  ChatStore chat(GetParam());
  if (!chat.store) GTEST_SKIP() << chat.skip_reason;
  auto manager = chat.manager();
  run_task(manager->store(plain_exchange()));
  const ChatHistoryManager::UpdateArgs update{.conversation_id = "c1", .message_id = "u1", .content = WITH_NUL};
  if (GetParam() == "sqlite") {
    run_task(manager->update(update));
    EXPECT_EQ(chat.message("u1").at("content"), ColumnValue(WITH_NUL));
    return;
  }
  EXPECT_THROW(run_task(manager->update(update)), host::ValueError);
  EXPECT_EQ(chat.message("u1").at("content"), ColumnValue(std::string("hello")));
}

TEST_P(ChatExactTexts, MetadataHoldingNulComesBackWhole) {
  ChatStore chat(GetParam());
  if (!chat.store) GTEST_SKIP() << chat.skip_reason;
  auto manager = chat.manager();
  ChatHistoryManager::StoreArgs args = plain_exchange();
  args.user_metadata = host::Json{{"note" + WITH_NUL, WITH_NUL}};
  run_task(manager->store(args));
  const auto history = run_task(manager->retrieve({.conversation_id = "c1", .organization_id = "o1"}));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history.front().metadata, *args.user_metadata);
}

// Each kind of ill-formed UTF-8 (RFC 3629 section 3: a stray continuation byte, a lead byte cut
// short, an overlong form, an encoded surrogate, a byte that never occurs, a code point past
// U+10FFFF), in a metadata key or value, on store and update: refused naming the place, with
// nothing written or changed; stored, the bytes would come back as other bytes.
TEST_P(ChatExactTexts, MetadataOfIllFormedUtf8IsRefusedNamingTheKeyWithNothingWritten) {
  const std::string ILL_FORMED[] = {"bad\x80"s, "bad\xc3"s, "bad\xc0\xaf"s, "bad\xed\xa0\x80"s, "bad\xff"s,
                                    "bad\xf4\x90\x80\x80"s};
  for (const std::string& bytes : ILL_FORMED) {
    for (const bool in_key : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(bytes) + (in_key ? " as a key" : " as a value"));
      const Json metadata = in_key ? Json{{"topic", "tea"}, {bytes, "v"}} : Json{{"note", {{"k", bytes}}}};
      const std::string place = in_key ? "key 1 of '" : "value of '";
      ChatStore chat(GetParam());
      if (!chat.store) GTEST_SKIP() << chat.skip_reason;
      chat.add_conversation("c1");
      auto manager = chat.manager();

      ChatHistoryManager::StoreArgs args = plain_exchange();
      args.assistant_metadata = metadata;
      try {
        run_task(manager->store(args));
        ADD_FAILURE() << "stored";
      } catch (const ChatHistoryInputError& error) {
        EXPECT_EQ(error.message(), place + (in_key ? "assistant_metadata" : "assistant_metadata.note.k") +
                                       "' is not valid UTF-8");
        EXPECT_EQ(error.debug_info().value("invalid_fields", Json()), Json::array({"assistant_metadata"}));
      }
      EXPECT_EQ(chat.messages().size(), 0u);

      run_task(manager->store(plain_exchange()));
      const ChatHistoryManager::UpdateArgs update{.conversation_id = "c1", .message_id = "u1", .metadata = metadata};
      EXPECT_THROW(run_task(manager->update(update)), ChatHistoryInputError);
      const auto history = run_task(manager->retrieve({.conversation_id = "c1", .organization_id = "o1"}));
      ASSERT_EQ(history.size(), 2u);
      for (const auto& message : history) EXPECT_EQ(message.metadata, Json::object());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ChatExactTexts, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace chat_exact_texts_test
