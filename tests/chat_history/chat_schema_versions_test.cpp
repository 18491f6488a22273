// Chat history on the tables a host set up from any of the migrations: 001 alone, 001 and 002,
// or all three. Storing, updating and retrieving work on each, on SQLite files and on
// PostgreSQL, and messages come back in the documented order: by created_time, and among the
// messages of one instant a message's parent is older than it, the rest by insertion order
// where 003 numbered the rows, else the greater id first.
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "vesk_memory/errors.hpp"

namespace chat_schema_versions_test {
namespace {

using namespace chat_test;
using test_support::run_task;
using Texts = std::vector<std::string>;

struct SchemaVersion {
  const char* name;
  bool with_index;  // 002
  bool numbered;    // 003
};

const SchemaVersion SCHEMA_VERSIONS[] = {
    {"001", false, false},
    {"001+002", true, false},
    {"001+002+003", true, true},
};

// One exchange stored through the manager: ids "u<n>"/"a<n>", texts "user <n>"/"assistant <n>".
struct StoredExchange {
  std::string n;
  std::optional<std::string> parent_id;
};

struct OrderCase {
  const char* name;
  bool one_instant;  // a fixed clock; otherwise one second between readings
  std::vector<StoredExchange> exchanges;
  std::int64_t pair_limit;
  Texts without_numbering;
  Texts with_numbering;
};

const Texts THREE_EXCHANGES = {"user 1", "assistant 1", "user 2", "assistant 2", "user 3", "assistant 3"};

// Two answers to one reply at one instant: the branch written last where rows are numbered,
// the one with the greater id where they are not.
const OrderCase TWO_BRANCHES_AT_ONE_INSTANT = {
    "one instant, two branches", true, {{"1"}, {"z", "a1"}, {"b", "a1"}}, 5,
    {"user 1", "assistant 1", "user z", "assistant z"}, {"user 1", "assistant 1", "user b", "assistant b"}};

const OrderCase ORDER_CASES[] = {
    {"distinct instants", false, {{"1"}, {"2", "a1"}, {"3", "a2"}}, 5, THREE_EXCHANGES, THREE_EXCHANGES},
    {"distinct instants, last two pairs", false, {{"1"}, {"2", "a1"}, {"3", "a2"}}, 2,
     {"user 2", "assistant 2", "user 3", "assistant 3"}, {"user 2", "assistant 2", "user 3", "assistant 3"}},
    // "u3" sorts after "a3": only the parent rule keeps the reply the newest message.
    {"one instant, a chain", true, {{"1"}, {"2", "a1"}, {"3", "a2"}}, 5, THREE_EXCHANGES, THREE_EXCHANGES},
    {"one instant, the last pair", true, {{"1"}, {"2", "a1"}, {"3", "a2"}}, 1, {"user 3", "assistant 3"},
     {"user 3", "assistant 3"}},
    TWO_BRANCHES_AT_ONE_INSTANT,
};

void store_exchanges(ChatHistoryManager& manager, const std::vector<StoredExchange>& exchanges) {
  for (const StoredExchange& e : exchanges) {
    run_task(manager.store({.conversation_id = "c1",
                            .organization_id = "o1",
                            .user_message = "user " + e.n,
                            .assistant_message = "assistant " + e.n,
                            .user_message_id = "u" + e.n,
                            .assistant_message_id = "a" + e.n,
                            .parent_id = e.parent_id}));
  }
}

Texts retrieved(ChatHistoryManager& manager, std::int64_t pair_limit = DEFAULT_PAIR_LIMIT) {
  return texts(run_task(manager.retrieve({.conversation_id = "c1", .organization_id = "o1", .pair_limit = pair_limit})));
}

class ChatSchemaVersions : public ::testing::TestWithParam<std::string> {
 protected:
  // A fresh database of this backend with the tables of `version`.
  std::unique_ptr<ChatStore> open(const SchemaVersion& version) {
    return std::make_unique<ChatStore>(GetParam(), version.with_index, version.numbered);
  }
};

TEST_P(ChatSchemaVersions, EveryVersionReturnsTheMessagesInTheDocumentedOrder) {
  for (const SchemaVersion& version : SCHEMA_VERSIONS) {
    for (const OrderCase& c : ORDER_CASES) {
      SCOPED_TRACE(std::string(version.name) + ": " + c.name);
      auto chat = open(version);
      if (!chat->store) GTEST_SKIP() << chat->skip_reason;
      std::shared_ptr<const host::Clock> clock;
      if (c.one_instant) clock = std::make_shared<host::FixedClock>(T0);
      auto manager = chat->manager({.clock = clock});
      store_exchanges(*manager, c.exchanges);
      EXPECT_EQ(retrieved(*manager, c.pair_limit), version.numbered ? c.with_numbering : c.without_numbering);
    }
  }
}

TEST_P(ChatSchemaVersions, StoringAndUpdatingWorkWithoutTheNumbering) {
  for (const SchemaVersion& version : SCHEMA_VERSIONS) {
    SCOPED_TRACE(version.name);
    auto chat = open(version);
    if (!chat->store) GTEST_SKIP() << chat->skip_reason;
    chat->add_conversation("c1");
    auto manager = chat->manager();
    store_exchanges(*manager, {{"1"}, {"2", "a1"}});
    run_task(manager->update({.conversation_id = "c1", .message_id = "a2", .content = "assistant 2, edited"}));
    run_task(manager->update({.conversation_id = "c1", .message_id = "u1", .is_active = false}));

    // u1 inactive ends the branch at a1, which then forms no pair with its user message.
    EXPECT_EQ(retrieved(*manager), (Texts{"user 2", "assistant 2, edited"}));
    const Row reply = chat->message("a2");
    EXPECT_EQ(reply.at("parent_id"), ColumnValue(std::string("u2")));
    EXPECT_EQ(reply.count("insertion_order"), version.numbered ? 1u : 0u);
    EXPECT_EQ(chat->messages().size(), 4u);
    EXPECT_NE(chat->conversation("c1").at("updated_time"), ColumnValue(nullptr));
  }
}

struct RepeatCase {
  const char* name;
  ChatHistoryManager::StoreArgs again;
  // The keyword a refusal names; none when the write is the same pair again.
  std::optional<std::string> refused_field;
};

ChatHistoryManager::StoreArgs first_pair() {
  return {.conversation_id = "c1", .organization_id = "o1", .user_message = "user 1",
          .assistant_message = "assistant 1", .user_message_id = "u1", .assistant_message_id = "a1"};
}

ChatHistoryManager::StoreArgs changed(std::function<void(ChatHistoryManager::StoreArgs&)> change) {
  ChatHistoryManager::StoreArgs args = first_pair();
  change(args);
  return args;
}

const RepeatCase REPEAT_CASES[] = {
    {"the same pair, metadata and flags changed", changed([](auto& a) {
       a.is_active = false;
       a.feedback = "late";
       a.user_metadata = host::Json{{"k", 1}};
     }),
     std::nullopt},
    {"another user text under the user id", changed([](auto& a) { a.user_message = "other"; }), "user_message_id"},
    {"another conversation under both ids", changed([](auto& a) { a.conversation_id = "c2"; }), "user_message_id"},
    {"a new user message over the stored reply's id", changed([](auto& a) { a.user_message_id = "u9"; }),
     "assistant_message_id"},
};

// A write repeated under the caller's ids (after an error that left its outcome unknown)
// stores nothing new, on tables of every version; an id that holds another message is refused
// before anything is written.
TEST_P(ChatSchemaVersions, StoringUnderStoredIdsStoresNothingNew) {
  for (const SchemaVersion& version : SCHEMA_VERSIONS) {
    for (const RepeatCase& c : REPEAT_CASES) {
      SCOPED_TRACE(std::string(version.name) + ": " + c.name);
      auto chat = open(version);
      if (!chat->store) GTEST_SKIP() << chat->skip_reason;
      auto manager = chat->manager();
      run_task(manager->store(first_pair()));
      const std::vector<Row> before = chat->messages();
      try {
        run_task(manager->store(c.again));
        EXPECT_FALSE(c.refused_field) << "stored";
      } catch (const vesk_memory::ChatHistoryInputError& error) {
        EXPECT_EQ(error.debug_info(), (host::Json{{"class_name", "ChatHistoryInputError"},
                                                  {"invalid_fields", {c.refused_field.value_or("")}}}));
      }
      EXPECT_EQ(chat->messages(), before);
    }
  }
}

TEST_P(ChatSchemaVersions, NumberingAppliedWhileTheStoreLivesIsUsedOnceTheRecheckIsDue) {
  ChatStore chat(GetParam(), /*with_index=*/true, /*numbered=*/false);
  if (!chat.store) GTEST_SKIP() << chat.skip_reason;
  const OrderCase& branches = TWO_BRANCHES_AT_ONE_INSTANT;
  auto manager = chat.manager({.clock = std::make_shared<host::FixedClock>(T0)});
  store_exchanges(*manager, branches.exchanges);
  ASSERT_EQ(retrieved(*manager), branches.without_numbering);

  // The host numbers the rows already stored (003) while the process runs.
  chat.store->execute_script(read_migration("003_messages_insertion_order." + GetParam() + ".sql"));
  EXPECT_EQ(retrieved(*manager), branches.without_numbering) << "within the recheck interval the table counts as unnumbered";
  chat.store->set_column_recheck_interval(std::chrono::milliseconds(0));
  EXPECT_EQ(retrieved(*manager), branches.with_numbering);

  // Rows written from then on are numbered by the database and come after the earlier ones.
  store_exchanges(*manager, {{"m", "a1"}});
  EXPECT_EQ(retrieved(*manager), (Texts{"user 1", "assistant 1", "user m", "assistant m"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, ChatSchemaVersions, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace chat_schema_versions_test
