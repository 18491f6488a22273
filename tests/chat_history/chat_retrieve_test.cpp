// Retrieving one branch of a conversation, and grouping it into user-assistant pairs.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "host/errors.hpp"
#include "support/log_capture.hpp"
#include "vesk_memory/chat_history_manager/chat_history_processor/chat_history_processor.hpp"

namespace chat_retrieve_test {
namespace {

using namespace chat_test;
using test_support::LogCapture;
using test_support::LogLine;
using test_support::run_task;
using vesk_core::LogLevel;

using Texts = std::vector<std::string>;

// The tests compare captured log lines with these strings whole, so a reworded message in the
// manager needs the same change here.
const std::string ORIGINAL = "No relevant message pairs found in history. Returning original history.";
const std::string EMPTY = "No relevant message pairs found in history. Returning empty history.";
const std::string SHORT = "History contains fewer than 2 messages. Cannot create pairs.";
const std::string ODD = "chat_history_pairing_skipped_last_message reason=odd_message_count";

LogLine warning(std::string text) { return {LogLevel::warning, std::move(text)}; }

// Returns what it is told and records what it was given.
class ScriptedProcessor : public BaseChatHistoryProcessor {
 public:
  std::string type_name() const override { return "ScriptedProcessor"; }
  host::Task<std::vector<MessagePair>> process(std::vector<MessagePair> pairs,
                                               std::optional<std::string> user_message) override {
    // The input is recorded before the failure check, and each call overwrites the last, so a test
    // sees what the latest call received even when that call throws.
    given = pairs;
    given_user_message = user_message;
    if (fail) throw host::RuntimeError("processor down");
    co_return answer ? *answer : pairs;
  }

  // Unset means the pairs are handed back unchanged. An empty vector is a real answer, "nothing
  // relevant", and sends the manager to its fallback.
  std::optional<std::vector<MessagePair>> answer;
  bool fail = false;
  std::vector<MessagePair> given;
  std::optional<std::string> given_user_message;
};

class ChatRetrieve : public ::testing::Test {
 protected:
  // Fills in "c1" and "o1" where a test leaves the ids unset, so retrieve({}) reads the default
  // conversation. Without a manager of its own, a test uses the fixture's.
  Texts retrieve(ChatHistoryManager::RetrieveArgs args, std::shared_ptr<ChatHistoryManager> m = nullptr) {
    if (!args.conversation_id) args.conversation_id = "c1";
    if (!args.organization_id) args.organization_id = "o1";
    return texts(run_task((m ? m : manager)->retrieve(args)));
  }

  // Members are initialised in declaration order, and manager is made from chat, so chat has to
  // stay above it.
  ChatStore chat;
  std::shared_ptr<ChatHistoryManager> manager = chat.manager();
  LogCapture logs{"ChatHistoryManager"};
};

TEST_F(ChatRetrieve, AChainIsCutToThePairLimitFromItsLastMessage) {
  chat.put_chain(3);
  struct Case {
    std::int64_t pair_limit;
    std::optional<std::string> last_message_id;
    Texts expected;
    std::vector<LogLine> lines;
  };
  // A limit of 2 ending at assistant 3 loads four messages, user 2 to assistant 3. The same limit
  // ending at user 3 loads five, user 1 to user 3; the unpaired user 3 is then dropped with the
  // odd-count warning, leaving two whole pairs. An empty last id counts as none given, while an
  // unknown id, or a limit of zero or less, gives an empty history without a warning.
  const Case cases[] = {
      {2, std::nullopt, {"user 2", "assistant 2", "user 3", "assistant 3"}, {}},
      {5, std::nullopt, {"user 1", "assistant 1", "user 2", "assistant 2", "user 3", "assistant 3"}, {}},
      {2, "", {"user 2", "assistant 2", "user 3", "assistant 3"}, {}},
      {1, std::nullopt, {"user 3", "assistant 3"}, {}},
      {5, "a2", {"user 1", "assistant 1", "user 2", "assistant 2"}, {}},
      // From a user message the walk takes one more message, so the oldest pair stays whole.
      {5, "u3", {"user 1", "assistant 1", "user 2", "assistant 2"}, {warning(ODD)}},
      {2, "u3", {"user 1", "assistant 1", "user 2", "assistant 2"}, {warning(ODD)}},
      {1, "u3", {"user 2", "assistant 2"}, {warning(ODD)}},
      {0, std::nullopt, {}, {}},
      {-1, std::nullopt, {}, {}},
      {5, "nope", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pair_limit " + std::to_string(c.pair_limit) + " last " + c.last_message_id.value_or("<none>"));
    // The capture is shared by all cases of this test, so a warning from the previous case would
    // otherwise be counted in this one.
    logs.clear();
    EXPECT_EQ(retrieve({.pair_limit = c.pair_limit, .last_message_id = c.last_message_id}), c.expected);
    EXPECT_EQ(logs.level_lines(), c.lines);
  }
}

TEST_F(ChatRetrieve, OnlyActiveRowsOfTheConversationAndOrganizationAreFollowed) {
  chat.put_chain(3);
  // This row and the next name a3 as parent but belong to another conversation or organization.
  // They must neither become the end of the c1 branch nor serve as a starting point for it.
  chat.put({.id = "elsewhere", .content = std::string("x"), .parent_id = std::string("a3"), .conversation_id = "c2", .created = 50});
  chat.put({.id = "other-org", .content = std::string("x"), .parent_id = std::string("a3"), .organization_id = "o2", .created = 51});
  run_task(manager->update({.conversation_id = "c1", .message_id = "a2", .is_active = false}));

  // An inactive ancestor ends the branch.
  EXPECT_EQ(retrieve({}), (Texts{"user 3", "assistant 3"}));
  // A starting message that is inactive or belongs elsewhere yields nothing; the walk does not go
  // on to its parent or fall back to the newest message.
  for (const char* last : {"a2", "elsewhere", "other-org"}) {
    SCOPED_TRACE(last);
    EXPECT_EQ(retrieve({.last_message_id = last}), Texts{});
  }
  EXPECT_EQ(retrieve({.organization_id = "o9"}), Texts{});
  EXPECT_EQ(retrieve({.conversation_id = "c9"}), Texts{});
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ChatRetrieve, ABranchLedByAReplyDropsItBeforePairing) {
  chat.put_chain(3);
  // With user 2 inactive, the walk from assistant 3 stops after assistant 2, leaving three
  // messages. Dropping the leading reply makes the count even again, which is why no odd-count
  // warning is expected below.
  run_task(manager->update({.conversation_id = "c1", .message_id = "u2", .is_active = false}));
  // The branch is assistant 2, user 3, assistant 3: paired from assistant 2 nothing would be left.
  EXPECT_EQ(retrieve({}), (Texts{"user 3", "assistant 3"}));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ChatRetrieve, ALoopOfParentLinksRepeatsNoMessage) {
  // A message that is its own parent must come back once. One message cannot form a pair, so the
  // short-history warning is followed by the one for the fallback.
  chat.put({.id = "self", .content = std::string("me"), .parent_id = std::string("self"), .conversation_id = "loop1"});
  chat.put({.id = "u", .role = "user", .content = std::string("q"), .parent_id = std::string("a"), .conversation_id = "loop2"});
  chat.put({.id = "a", .role = "assistant", .content = std::string("r"), .parent_id = std::string("u"), .conversation_id = "loop2", .created = 1});

  EXPECT_EQ(retrieve({.conversation_id = "loop1"}), (Texts{"me"}));
  EXPECT_EQ(logs.level_lines(), (std::vector<LogLine>{warning(SHORT), warning(ORIGINAL)}));
  // The walk goes from "a" to "u" and stops where the link leads back to "a", although a limit of
  // 5 leaves room for more messages.
  EXPECT_EQ(retrieve({.conversation_id = "loop2", .pair_limit = 5}), (Texts{"q", "r"}));
}

TEST_F(ChatRetrieve, UnreadableMetadataBecomesAnEmptyMappingWithOneWarningEach) {
  chat.put({.id = "u1", .role = "user", .parent_id = std::string("c1")});
  // A null written on insert would take the column default: null it afterwards.
  chat.store->update(MessageModel, {.conditions = {{"id", std::string("u1")}}}, {{"metadata_", nullptr}});
  chat.put({.id = "a1", .role = "assistant", .parent_id = std::string("u1"), .created = 1, .metadata = std::string("{not json")});
  chat.put({.id = "u2", .role = "user", .parent_id = std::string("a1"), .created = 2, .metadata = std::string("[1, \"x\"]")});
  // The raw string keeps the backslash, so the stored text holds a JSON escape that the parser has
  // to decode. In the expected value below, the compiler turns the same escape into the character.
  chat.put({.id = "a2", .role = "assistant", .parent_id = std::string("u2"), .created = 3,
            .metadata = std::string(R"({"k": "caf\u00e9"})")});
  // Calls the manager directly, because the fixture's retrieve reduces messages to their texts and
  // would hide metadata and roles.
  const auto history = run_task(manager->retrieve({.conversation_id = "c1", .organization_id = "o1"}));
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].metadata, host::Json::object());
  EXPECT_EQ(history[1].metadata, host::Json::object());
  EXPECT_EQ(history[2].metadata, (host::Json{1, "x"}));  // valid JSON is used whatever its kind
  EXPECT_EQ(history[3].metadata, (host::Json{{"k", "caf\u00e9"}}));
  // One warning is for the null and one for the text that does not parse. The array and the object
  // parse, so they add none.
  const LogLine bad = warning("chat_history_metadata_invalid_using_empty_metadata");
  EXPECT_EQ(logs.level_lines(), (std::vector<LogLine>{bad, bad}));
  EXPECT_EQ(history[3].role, MessageRole::ASSISTANT);
}

TEST_F(ChatRetrieve, AnUnknownRoleFailsTheRetrieval) {
  chat.put({.id = "x", .role = "tool", .parent_id = std::string("c1")});
  // One row with an unknown role fails the whole call; it is not skipped or given another role.
  EXPECT_THROW(retrieve({}), host::ValueError);
}

TEST_F(ChatRetrieve, WithoutPairsTheFallbackDecidesBetweenTheBranchAndNothing) {
  chat.put({.id = "u1", .role = "user", .content = std::string("alone"), .parent_id = std::string("c1")});
  EXPECT_EQ(retrieve({}), (Texts{"alone"}));
  // Grouping warns first that the history is too short, then the fallback reports what it returns.
  // Turning the fallback off changes the second line and the result, not the first line.
  EXPECT_EQ(logs.level_lines(), (std::vector<LogLine>{warning(SHORT), warning(ORIGINAL)}));

  logs.clear();
  auto strict = chat.manager({.fallback_to_original_history = false});
  EXPECT_EQ(retrieve({}, strict), Texts{});
  EXPECT_EQ(logs.level_lines(), (std::vector<LogLine>{warning(SHORT), warning(EMPTY)}));
}

TEST_F(ChatRetrieve, TheProcessorGetsThePairsAndTheUserMessageAndItsAnswerIsFlattened) {
  chat.put_chain(3);
  auto processor = std::make_shared<ScriptedProcessor>();
  auto m = chat.manager({.processor = processor});

  // No answer is scripted yet, so the processor returns its input and the flattened result equals
  // the whole chain.
  EXPECT_EQ(retrieve({.user_message = "now?", .pair_limit = 5}, m),
            (Texts{"user 1", "assistant 1", "user 2", "assistant 2", "user 3", "assistant 3"}));
  ASSERT_EQ(processor->given.size(), 3u);
  EXPECT_EQ(processor->given[1].first, Message::user("user 2"));
  EXPECT_EQ(processor->given[1].second, Message::assistant("assistant 2"));
  EXPECT_EQ(processor->given_user_message, "now?");

  // Reordered and repeated pairs come back exactly as returned.
  processor->answer = std::vector<MessagePair>{processor->given[2], processor->given[0], processor->given[2]};
  EXPECT_EQ(retrieve({.pair_limit = 5}, m),
            (Texts{"user 3", "assistant 3", "user 1", "assistant 1", "user 3", "assistant 3"}));
  // A call without a user message passes on an absent value, not an empty string or the "now?" of
  // the earlier call.
  EXPECT_EQ(processor->given_user_message, std::nullopt);

  // Nothing relevant: the whole loaded branch, unpaired messages included.
  processor->answer = std::vector<MessagePair>{};
  logs.clear();
  // Five messages are loaded and grouping sets user 3 aside with a warning. Since the processor
  // keeps no pair, the fallback returns the branch as it was before grouping, so user 3 is back in
  // the result.
  EXPECT_EQ(retrieve({.pair_limit = 5, .last_message_id = "u3"}, m),
            (Texts{"user 1", "assistant 1", "user 2", "assistant 2", "user 3"}));
  EXPECT_EQ(logs.level_lines(), (std::vector<LogLine>{warning(ODD), warning(ORIGINAL)}));
}

TEST_F(ChatRetrieve, AFailingProcessorFailsTheRetrievalWithoutFallback) {
  chat.put_chain(2);
  auto processor = std::make_shared<ScriptedProcessor>();
  processor->fail = true;
  // The fallback is on by default here, yet it covers an empty result and not an exception: the
  // processor's error reaches the caller, and no fallback warning is logged.
  EXPECT_THROW(retrieve({}, chat.manager({.processor = processor})), host::RuntimeError);
  EXPECT_TRUE(logs.lines().empty());
}

// Exposes the grouping step for a table of role sequences.
class GroupingProbe : public ChatHistoryManager {
 public:
  using ChatHistoryManager::ChatHistoryManager;
  using ChatHistoryManager::_group_message_pairs;
};

TEST(ChatGrouping, PairsUserThenAssistantWindowsAndReportsEachIrregularity) {
  const auto m = [](MessageRole role, int n) {
    // The position serves as the content, so two messages of the same role still compare as
    // different.
    return Message{.role = role, .contents = {std::to_string(n)}};
  };
  constexpr auto U = MessageRole::USER;
  constexpr auto A = MessageRole::ASSISTANT;
  constexpr auto S = MessageRole::SYSTEM;
  struct Case {
    const char* name;
    std::vector<MessageRole> roles;
    std::vector<std::pair<int, int>> pairs;  // positions
    std::vector<std::string> lines;
  };
  // Grouping takes fixed windows of two and does not slide. In "u u a" the last message is dropped
  // for the odd count, then the user-user window is skipped, so the user and assistant at
  // positions 1 and 2 are not paired. In "a u a u" both windows are skipped, because the leading
  // reply is not dropped at this step.
  const Case cases[] = {
      {"empty", {}, {}, {SHORT}},
      {"one", {U}, {}, {SHORT}},
      {"u a u", {U, A, U}, {{0, 1}}, {ODD}},
      {"u a u a u", {U, A, U, A, U}, {{0, 1}, {2, 3}}, {ODD}},
      {"u a a u", {U, A, A, U}, {{0, 1}}, {"Expected user-assistant pair but found assistant-user. Skipping."}},
      {"a u a u", {A, U, A, U}, {},
       {"Expected user-assistant pair but found assistant-user. Skipping.",
        "Expected user-assistant pair but found assistant-user. Skipping."}},
      {"u u a", {U, U, A}, {}, {ODD, "Expected user-assistant pair but found user-user. Skipping."}},
      {"s u", {S, U}, {}, {"Expected user-assistant pair but found system-user. Skipping."}},
  };
  ChatStore chat;
  GroupingProbe probe({.data_store = chat.store});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> history;
    for (std::size_t i = 0; i < c.roles.size(); ++i) history.push_back(m(c.roles[i], static_cast<int>(i)));
    // A new capture for each case keeps the warnings of one case out of the next.
    LogCapture logs("ChatHistoryManager");
    const std::vector<MessagePair> pairs = probe._group_message_pairs(history);
    std::vector<MessagePair> expected;
    for (auto [first, second] : c.pairs) expected.emplace_back(history[first], history[second]);
    EXPECT_EQ(pairs, expected);
    EXPECT_EQ(logs.texts(LogLevel::warning), c.lines);
    // The check above looks at warnings alone; comparing the total count also catches a line
    // logged at another level.
    EXPECT_EQ(logs.lines().size(), c.lines.size());
  }
}

}  // namespace
}  // namespace chat_retrieve_test
