// The chat-history manager's component entry: refusals, keyword kinds, defaults.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/log_capture.hpp"
#include "vesk_memory/errors.hpp"

namespace chat_entry_test {
namespace {

using namespace chat_test;
using test_support::run_task;

// An object that is no operation but reports the type name "str". It checks that an arbitrary
// object gets the same refusal as plain text.
struct NotAnOperation : host::Object {
  std::string type_name() const override { return "str"; }
};

host::Value retrieve_request() {
  return host::Value::map({{"operation", operation_value(OperationType::RETRIEVE)},
                           {"conversation_id", "c1"},
                           {"organization_id", "o1"}});
}

// A complete, valid request. The tests break one thing at a time in a copy of it, so a refusal can
// be traced to that change.
host::Value store_request() {
  return host::Value::map({{"operation", operation_value(OperationType::STORE)},
                           {"conversation_id", "c1"},
                           {"organization_id", "o1"},
                           {"user_message", "Hi"},
                           {"assistant_message", "Hello"}});
}

class ChatEntry : public ::testing::Test {
 protected:
  ChatStore chat;
  std::shared_ptr<ChatHistoryManager> manager = chat.manager();
};

// The checks stop at the first failing stage: an empty request lacks every keyword, yet only
// conversation_id is reported, and without organization and operation only the organization is.
// The two messages are checked together, so both can be named at once.
TEST_F(ChatEntry, RefusalsCarryExactDebugInfoAndTouchNothing) {
  struct Case {
    const char* name;
    // Edits a fresh store request in place; the first case replaces it altogether.
    std::function<void(host::Value&)> change;
    host::Json debug_info;
  };
  // For the messages, absent, null and empty all count as missing. A bad operation is listed as
  // invalid instead, even when it is absent.
  const Case cases[] = {
      {"no keywords", [](host::Value& r) { r = host::Value(host::Value::Map{}); },
       {{"class_name", "ChatHistoryInputError"}, {"missing_fields", {"conversation_id"}}}},
      {"no organization nor operation", [](host::Value& r) { r.erase("organization_id"); r.erase("operation"); },
       {{"class_name", "ChatHistoryInputError"}, {"missing_fields", {"organization_id"}}}},
      {"no operation", [](host::Value& r) { r.erase("operation"); },
       {{"class_name", "ChatHistoryInputError"}, {"invalid_fields", {"operation"}}}},
      {"operation as text", [](host::Value& r) { r["operation"] = "store"; },
       {{"class_name", "ChatHistoryInputError"}, {"invalid_fields", {"operation"}}}},
      {"operation null", [](host::Value& r) { r["operation"] = nullptr; },
       {{"class_name", "ChatHistoryInputError"}, {"invalid_fields", {"operation"}}}},
      {"operation another object", [](host::Value& r) { r["operation"] = std::make_shared<NotAnOperation>(); },
       {{"class_name", "ChatHistoryInputError"}, {"invalid_fields", {"operation"}}}},
      {"neither message", [](host::Value& r) { r.erase("user_message"); r["assistant_message"] = nullptr; },
       {{"class_name", "ChatHistoryInputError"}, {"missing_fields", {"user_message", "assistant_message"}}}},
      {"empty user message", [](host::Value& r) { r["user_message"] = ""; },
       {{"class_name", "ChatHistoryInputError"}, {"missing_fields", {"user_message"}}}},
      {"no assistant message", [](host::Value& r) { r.erase("assistant_message"); },
       {{"class_name", "ChatHistoryInputError"}, {"missing_fields", {"assistant_message"}}}},
  };
  test_support::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::Value request = store_request();
    c.change(request);
    try {
      run_task(manager->run(request));
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "not refused";
    } catch (const vesk_memory::ChatHistoryInputError& error) {
      EXPECT_EQ(error.debug_info(), c.debug_info);
      EXPECT_EQ(error.message(), "The chat history request is invalid. Correct the input and try again.");
      EXPECT_EQ(error.code(), "VESK-MEM-CHAT-HISTORY-INPUT-INVALID");
    }
  }
  // Checked once after the loop: a single row written by any of the cases would show here.
  EXPECT_TRUE(chat.messages().empty());
  // A refusal is reported through the exception alone and leaves no log line.
  EXPECT_TRUE(logs.lines().empty());
}

// A value of the wrong kind raises host::TypeError, not the input error used for missing or
// invalid fields.
TEST_F(ChatEntry, AKeywordOfTheWrongKindIsATypeErrorNamingIt) {
  struct Case {
    host::Value request;
    const char* key;
    host::Value value;
  };
  // A boolean does not pass as a number for pair_limit, and numeric text is not converted.
  const Case cases[] = {
      {retrieve_request(), "conversation_id", 7},
      {retrieve_request(), "pair_limit", "5"},
      {retrieve_request(), "pair_limit", true},
      {retrieve_request(), "last_message_id", host::Value::list({"a"})},
      {retrieve_request(), "user_message", 1.5},
      {store_request(), "is_active", "yes"},
      {store_request(), "user_metadata", "{}"},
      {store_request(), "parent_id", false},
      {store_request(), "user_message", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    host::Value request = c.request;
    request[c.key] = c.value;
    try {
      run_task(manager->run(request));
      ADD_FAILURE() << "accepted";
    } catch (const host::TypeError& error) {
      // Searching backwards from position 0 can only match at the start, so this tests that the
      // message begins with the keyword's name.
      EXPECT_EQ(error.message().rfind(std::string(c.key) + " must be ", 0), 0u) << error.message();
    }
  }
  EXPECT_TRUE(chat.messages().empty());
}

TEST_F(ChatEntry, StoringWithoutOptionalKeywordsStoresDefaultsAndReturnsNull) {
  host::Value request = store_request();
  // Retrieval refuses text for pair_limit, but storing does not look at the keyword, so its kind
  // does not matter here.
  request["pair_limit"] = "ignored for storing";
  EXPECT_TRUE(run_task(manager->run(request)).is_null());
  const auto rows = chat.messages();
  ASSERT_EQ(rows.size(), 2u);
  for (const Row& row : rows) {
    EXPECT_EQ(row.at("is_active"), ColumnValue(true));  // absent is_active: the column default
    // Missing metadata is stored as the text of an empty object, not as null.
    EXPECT_EQ(row.at("metadata_"), ColumnValue(std::string("{}")));
  }
  // Rows come sorted by created_time, so the first is the opening message. With no parent given,
  // it hangs on the conversation id.
  EXPECT_EQ(rows[0].at("parent_id"), ColumnValue(std::string("c1")));
  EXPECT_EQ(rows[1].at("feedback"), ColumnValue(nullptr));
}

// An id that is present but null is accepted, whereas an absent one is refused. Messages differ:
// there, null counts as missing.
TEST_F(ChatEntry, NullIdsPassTheEntryAsNull) {
  host::Value request = store_request();
  request["conversation_id"] = nullptr;
  request["organization_id"] = nullptr;
  run_task(manager->run(request));
  const auto rows = chat.messages();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("conversation_id"), ColumnValue(nullptr));
  // The default parent is the conversation id, so it is null as well.
  EXPECT_EQ(rows[0].at("parent_id"), ColumnValue(nullptr));

  host::Value retrieve = retrieve_request();
  retrieve["conversation_id"] = nullptr;
  retrieve["organization_id"] = nullptr;
  const host::Value out = run_task(manager->run(retrieve));
  // Both rows must be found by their null ids, which a plain SQL equality would never match.
  EXPECT_EQ(out.size(), 2u);
}

TEST_F(ChatEntry, RetrievalWithoutPairLimitKeepsTheDefaultFivePairs) {
  // Six exchanges make twelve messages. Five pairs keep the newest ten, so exchange 1 drops out
  // and the result starts at "user 2".
  chat.put_chain(6);
  host::Value request = retrieve_request();
  // Keywords that belong to storing are tolerated in a retrieval and change nothing in the result.
  request["assistant_message"] = "extra keys are ignored";
  request["parent_id"] = "x";
  const host::Value out = run_task(manager->run(request));
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out.at(0), host::Value::map({{"role", "user"},
                                        {"contents", host::Value::list({"user 2"})},
                                        {"metadata", host::Value(host::Value::Map{})}}));
  EXPECT_EQ(out.at(9).at("contents").at(0), host::Value("assistant 6"));
  // The typed method applies the same default limit as the component entry.
  EXPECT_EQ(texts(run_task(manager->retrieve({.conversation_id = "c1", .organization_id = "o1"}))).size(), 10u);
}

TEST_F(ChatEntry, AManagerBuiltWithOnlyAStoreHasTheStatedDefaults) {
  // Built directly, because the fixture's helper would fill in a clock and an id source.
  ChatHistoryManager plain({.data_store = chat.store});
  EXPECT_EQ(plain.order_by(), "created_time");
  EXPECT_EQ(plain.processor(), nullptr);
  EXPECT_TRUE(plain.fallback_to_original_history());
}

}  // namespace
}  // namespace chat_entry_test
