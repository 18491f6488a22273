/*
 * Runs the memory engine end to end against a scripted chat model. Replies are queued in the order
 * the engine will ask for them: an inferred add takes one for the extracted facts and, when
 * similar memories are shown, a second for the plan that adds, updates or deletes. A raw add takes
 * none. Tests then compare the add's answer with what get, get_all, search and history report, and
 * read the captured requests and log lines to see what the model was shown and why a change was
 * skipped.
 */
#include "mem0/memory/main.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "mem0/memory/detail.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/vector_stores/base.hpp"
#include "support/log_capture.hpp"
#include "support/mem0_engine.hpp"

namespace mem0 {
namespace {

using namespace test_support::mem0_engine;

// Takes the texts in the order of the answer. A missing "results" or "memory" key throws, so an
// answer of the wrong shape fails the test.
std::vector<std::string> memories_of(const host::Json& answer) {
  std::vector<std::string> texts;
  for (const host::Json& row : answer.at("results")) texts.push_back(row.at("memory").get<std::string>());
  return texts;
}

std::vector<std::string> events_of(const host::Json& answer) {
  std::vector<std::string> events;
  for (const host::Json& row : answer.at("results")) events.push_back(row.at("event").get<std::string>());
  return events;
}

// The owner goes inside the filters and not beside the query, which is where the engine looks for
// the identifier that reads require.
host::Value search_args(std::string query, std::string user_id, std::int64_t top_k = 10) {
  return host::Value::map({{"query", std::move(query)},
                           {"filters", host::Value::map({{"user_id", std::move(user_id)}})},
                           {"top_k", top_k}});
}

host::Value get_all_args(std::string user_id) {
  return host::Value::map({{"filters", host::Value::map({{"user_id", std::move(user_id)}})}});
}

// The harness is declared before the engine it makes, so it is ready when the engine's initialiser
// uses it and is destroyed after the engine pointer.
class AsyncMemoryInfer : public ::testing::Test {
 protected:
  EngineHarness h;
  std::shared_ptr<AsyncMemory> memory = h.engine();
  const host::Value two_turns = host::Value::list(
      {message("user", "I live in Lisbon and I drink green tea every morning"),
       message("assistant", "Noted, green tea in Lisbon mornings.")});
};

TEST_F(AsyncMemoryInfer, TwoTurnConversationStoresTheExtractedFacts) {
  // The reply must be queued before the add runs, as the model call happens inside it.
  h.openai.push_reply(R"({"facts": ["Lives in Lisbon", "Drinks green tea every morning"]})");

  const host::Json added = run(memory->add(add_args(two_turns, "u1")));

  EXPECT_EQ(events_of(added), (std::vector<std::string>{"ADD", "ADD"}));
  EXPECT_EQ(memories_of(added), (std::vector<std::string>{"Lives in Lisbon", "Drinks green tea every morning"}));
  const host::Json listed = run(memory->get_all(get_all_args("u1")));
  // Collected into a set because the order of the listing is not part of what is checked here.
  std::set<std::string> stored;
  for (const auto& text : memories_of(listed)) stored.insert(text);
  EXPECT_EQ(stored, (std::set<std::string>{"Lives in Lisbon", "Drinks green tea every morning"}));
  // One model call only: nothing similar was stored, so there was nothing to reconcile.
  ASSERT_EQ(h.openai.chat_request_bodies().size(), 1u);
  const host::Json request = h.openai.chat_request_bodies().at(0);
  // The extraction call asks the model for a JSON object.
  EXPECT_EQ(request.at("response_format"), (host::Json{{"type", "json_object"}}));
  // The second message of the request carries the conversation, with each turn written after its
  // role.
  const std::string conversation = request.at("messages").at(1).at("content");
  EXPECT_NE(conversation.find("user: I live in Lisbon"), std::string::npos);
  EXPECT_NE(conversation.find("assistant: Noted"), std::string::npos);
  // Every stored fact carries the owner and an ADD history row.
  for (const host::Json& row : added.at("results")) {
    const host::Json history = run(memory->history(row.at("id")));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.at(0).at("event"), "ADD");
    EXPECT_EQ(history.at(0).at("new_memory"), row.at("memory"));
    EXPECT_EQ(run(memory->get(row.at("id"))).at("user_id"), "u1");
  }
}

// The new fact finds the stored memory, so the second add makes two model calls. Over the whole
// test the requests are 0 for the first extraction, 1 for the second, and 2 for the plan, the one
// inspected at the end.
TEST_F(AsyncMemoryInfer, ContradictingFactUpdatesTheStoredMemoryAndWritesUpdateHistory) {
  h.openai.push_reply(R"({"facts": ["Lives in Lisbon"]})");
  const std::string id = run(memory->add(add_args(two_turns, "u1"))).at("results").at(0).at("id");

  h.openai.push_reply(R"({"facts": ["Lives in Porto now"]})");
  // The id "0" is the short one given to the shown memory; the engine maps it back to the real id
  // before writing.
  h.openai.push_reply(R"({"memory": [{"id": "0", "text": "Lives in Porto", "event": "UPDATE"}]})");
  const host::Json updated =
      run(memory->add(add_args(host::Value::list({message("user", "I moved, I live in Porto now")}), "u1")));

  ASSERT_EQ(updated.at("results").size(), 1u);
  // The answer names the real id and carries the text that was replaced, so a caller can see both
  // sides of the change.
  EXPECT_EQ(updated.at("results").at(0),
            (host::Json{{"id", id}, {"memory", "Lives in Porto"}, {"event", "UPDATE"},
                        {"previous_memory", "Lives in Lisbon"}}));
  EXPECT_EQ(run(memory->get(id)).at("memory"), "Lives in Porto");
  const host::Json history = run(memory->history(id));
  // The history grows and is listed oldest first: the ADD stands at 0 and the UPDATE at 1.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history.at(1).at("event"), "UPDATE");
  EXPECT_EQ(history.at(1).at("old_memory"), "Lives in Lisbon");
  EXPECT_EQ(history.at(1).at("new_memory"), "Lives in Porto");
  // The model was shown the stored memory under a short id, not its real one.
  const std::string shown = h.openai.chat_request_bodies().at(2).at("messages").at(1).at("content");
  EXPECT_NE(shown.find(R"({"id":"0","text":"Lives in Lisbon"})"), std::string::npos);
  EXPECT_EQ(shown.find(id), std::string::npos);
}

TEST_F(AsyncMemoryInfer, DeleteDecisionRemovesTheRowAndRecordsIt) {
  h.openai.push_reply(R"({"facts": ["Drinks green tea every morning"]})");
  const std::string id = run(memory->add(add_args(two_turns, "u1"))).at("results").at(0).at("id");

  h.openai.push_reply(R"({"facts": ["Stopped drinking green tea"]})");
  // A DELETE needs the short id but no text.
  h.openai.push_reply(R"({"memory": [{"id": "0", "event": "DELETE"}]})");
  const host::Json answer =
      run(memory->add(add_args(host::Value::list({message("user", "I stopped drinking green tea")}), "u1")));

  EXPECT_EQ(events_of(answer), std::vector<std::string>{"DELETE"});
  // Reading a deleted memory gives null, not an error.
  EXPECT_TRUE(run(memory->get(id)).is_null());
  EXPECT_TRUE(run(memory->get_all(get_all_args("u1"))).at("results").empty());
  // The history outlives the row, and its last entry is marked as deleted.
  const host::Json history = run(memory->history(id));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history.at(1).at("event"), "DELETE");
  EXPECT_EQ(history.at(1).at("is_deleted"), 1);
}

struct MalformedCase {
  const char* name;
  // Answers to the extraction call, then to the update call when there is one.
  std::vector<std::string> answers;
  // The one error line expected, compared in full, so that the reason and the words about nothing
  // being changed are both pinned.
  std::string logged;
};

class AsyncMemoryMalformedAnswer : public ::testing::TestWithParam<MalformedCase> {};

// One memory is stored first, so that there is something a badly read answer could damage. After
// the second add that memory, its text and its single history row must all be as before.
TEST_P(AsyncMemoryMalformedAnswer, ChangesNothingAndIsLogged) {
  EngineHarness h;
  auto memory = h.engine();
  h.openai.push_reply(R"({"facts": ["Lives in Lisbon"]})");
  const std::string id = run(memory->add(add_args(host::Value::list({message("user", "I live in Lisbon")}), "u1")))
                             .at("results").at(0).at("id");
  // Extraction cases queue one reply, since a failure there ends the add before any plan is asked
  // for. Update cases queue valid facts first so that the add gets as far as the second call.
  for (const std::string& answer : GetParam().answers) h.openai.push_reply(answer);
  // Capturing starts after the setup add, so the lines compared below belong to the add under
  // test.
  test_support::LogCapture logs("mem0.memory.main");

  const host::Json answer =
      run(memory->add(add_args(host::Value::list({message("user", "I live in Porto now")}), "u1")));

  EXPECT_TRUE(answer.at("results").empty());
  EXPECT_EQ(logs.texts(vesk_core::LogLevel::error), std::vector<std::string>{GetParam().logged});
  const host::Json listed = run(memory->get_all(get_all_args("u1")));
  EXPECT_EQ(memories_of(listed), std::vector<std::string>{"Lives in Lisbon"});
  EXPECT_EQ(run(memory->history(id)).size(), 1u);
}

// UpdateWithUnknownEvent and UpdateWithoutText are valid JSON with a proper "memory" list. One
// unusable action there refuses the whole plan, unlike an unknown id, which costs just its own
// action.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsyncMemoryMalformedAnswer,
    ::testing::Values(
        MalformedCase{"ExtractionNotJson",
                      {"Sure! Here are the facts: lives in Porto"},
                      "Fact extraction answer could not be read (the answer holds no JSON object); the add "
                      "changed nothing"},
        MalformedCase{"ExtractionWithoutFactsList",
                      {R"({"fact": "Lives in Porto"})"},
                      "Fact extraction answer could not be read (the answer has no \"facts\" list); the add "
                      "changed nothing"},
        MalformedCase{"UpdateNotJson",
                      {R"({"facts": ["Lives in Porto"]})", "UPDATE memory 0 please"},
                      "Memory update answer could not be read (the answer holds no JSON object); the add "
                      "changed nothing"},
        MalformedCase{"UpdateWithUnknownEvent",
                      {R"({"facts": ["Lives in Porto"]})",
                       R"({"memory": [{"id": "0", "text": "Lives in Porto", "event": "REPLACE"}]})"},
                      "Memory update answer could not be read (an action has an event other than ADD, "
                      "UPDATE, DELETE and NONE); the add changed nothing"},
        MalformedCase{"UpdateWithoutText",
                      {R"({"facts": ["Lives in Porto"]})", R"({"memory": [{"id": "0", "event": "UPDATE"}]})"},
                      "Memory update answer could not be read (UPDATE without a text); the add changed "
                      "nothing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncMemoryInfer, ActionNamingAnUnknownIdIsSkippedAndTheRestApplied) {
  h.openai.push_reply(R"({"facts": ["Lives in Lisbon"]})");
  run(memory->add(add_args(two_turns, "u1")));
  // One memory is stored and shown under "0", so the "7" in the plan below names nothing.
  h.openai.push_reply(R"({"facts": ["Lives in Porto", "Has a cat"]})");
  h.openai.push_reply(
      R"({"memory": [{"id": "7", "text": "Lives in Porto", "event": "UPDATE"}, {"text": "Has a cat", "event": "ADD"}]})");
  test_support::LogCapture logs("mem0.memory.main");

  const host::Json answer = run(memory->add(add_args(host::Value::list({message("user", "Porto, with my cat")}), "u1")));

  // The skipped update leaves no row in the answer, while the ADD that follows it in the same plan
  // is carried out.
  EXPECT_EQ(memories_of(answer), std::vector<std::string>{"Has a cat"});
  EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning),
            std::vector<std::string>{
                "Memory update answer names unknown memory ids (count 1, first 7); those actions are skipped"});
}

// An inferred add reconciles only with memories said on its own side of the conversation (the
// side keys its metadata names): a memory of the other side under the same identifiers is never
// shown to the model, so the model can change none.
TEST_F(AsyncMemoryInfer, TheLookupShowsOnlyMemoriesOfTheAddsSide) {
  // The raw add stores one memory per message, with the speaker as its role, and makes no model
  // call. The extraction is therefore request 0 and the plan request 1.
  const host::Json stored = run(memory->add(add_args(
      host::Value::list({message("user", "Lives in Lisbon"), message("assistant", "Lives in Lisbon old town")}), "u1",
      false)));
  const std::string users = stored.at("results").at(0).at("id");
  const std::string assistants = stored.at("results").at(1).at("id");
  h.openai.push_reply(R"({"facts": ["Lives in Lisbon since 2020"]})");
  // Tries to delete two memories although one is shown: "0" is the assistant's, and "1" must turn
  // out to be unknown.
  h.openai.push_reply(R"({"memory": [{"id": "0", "event": "DELETE"}, {"id": "1", "event": "DELETE"}]})");
  host::Value args = add_args(host::Value::list({message("assistant", "You live in Lisbon since 2020")}), "u1");
  // This role puts the add on the assistant's side, which leaves the user's memory out of the
  // lookup.
  args["metadata"] = host::Value::map({{"role", "assistant"}});
  test_support::LogCapture logs("mem0.memory.main");

  const host::Json answer = run(memory->add(std::move(args)));

  EXPECT_EQ(answer.at("results"), (host::Json::array({{{"id", assistants}, {"memory", "Lives in Lisbon old town"},
                                                       {"event", "DELETE"}}})));
  // The user's memory keeps its text and its single history row, so it was neither deleted nor
  // rewritten.
  EXPECT_EQ(run(memory->get(users)).at("memory"), "Lives in Lisbon");
  EXPECT_EQ(run(memory->history(users)).size(), 1u);
  const std::string shown = h.openai.chat_request_bodies().at(1).at("messages").at(1).at("content");
  EXPECT_NE(shown.find("Lives in Lisbon old town"), std::string::npos);
  // The quotes matter: the shown text "Lives in Lisbon old town" begins with the same words, and
  // just the closing quote tells the user's memory from it.
  EXPECT_EQ(shown.find(R"("Lives in Lisbon")"), std::string::npos) << shown;
  EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning),
            std::vector<std::string>{
                "Memory update answer names unknown memory ids (count 1, first 1); those actions are skipped"});
}

// A memory shown to the model that moves to another side before its change is written is no
// longer the adding owner's: the change is skipped with a warning, the memory left as it is.
TEST_F(AsyncMemoryInfer, AShownMemoryThatLeftTheAddsSideBeforeItsWriteIsNotChanged) {
  host::Value stored = add_args(host::Value::list({message("user", "Lives in Lisbon")}), "u1", false);
  // Here "source" is the key that sets the side. The later add uses the same value, so the memory
  // is found and shown at first.
  stored["metadata"] = host::Value::map({{"source", "u1"}});
  const std::string id = run(memory->add(std::move(stored))).at("results").at(0).at("id");
  h.openai.push_reply(R"({"facts": ["Lives in Porto"]})");
  h.openai.push_reply(R"({"memory": [{"id": "0", "text": "Lives in Porto", "event": "UPDATE"}]})");
  // The hold has to fall on the plan request. If the memory moved before the lookup it would not
  // be shown at all, and its id would be reported as unknown instead of belonging to another
  // owner.
  const std::shared_ptr<test_support::RequestHold> plan = h.openai.hold("chat/completions", 1);
  host::Value args = add_args(host::Value::list({message("user", "I moved to Porto")}), "u1");
  args["metadata"] = host::Value::map({{"source", "u1"}});
  test_support::LogCapture logs("mem0.memory.main");

  // The add runs on a thread of its own, because it stays blocked while its request is held and
  // this thread has to make the edit meanwhile.
  std::future<host::Json> adding = std::async(std::launch::async, [&] { return run(memory->add(std::move(args))); });
  // Waits until the plan request has been made, which places the edit below after the lookup and
  // before the write.
  ASSERT_TRUE(plan->wait_held());
  // The callback receives the current row and returns the edit. The text is kept and just the
  // source changes, so the memory leaves the side without looking any different.
  run(memory->update_with(id, [](const host::Json& row) {
    return MemoryEdit{row.value("memory", ""), host::Json{{"source", "someone else"}}};
  }));
  plan->release();
  // Waits for the add to end and passes on an exception thrown on its thread.
  const host::Json answer = adding.get();

  EXPECT_TRUE(answer.at("results").empty()) << answer.dump();
  EXPECT_EQ(run(memory->get(id)).at("memory"), "Lives in Lisbon");
  // The warning gives the real id and not the short "0", so the memory can be found in the store.
  EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning),
            std::vector<std::string>{"Memory update answer changes memories that are not the adding owner's (count 1, "
                                     "first id " + id + "); those actions are skipped"});
}

// An ADD of a text the owner already holds (a memory the prompt showed, or an earlier change of
// the same plan) changes nothing: an add retried after a partial first attempt, or a plan that
// names one fact twice, stores no second copy. Other ADDs of the plan are still applied.
struct HeldTextCase {
  const char* name;
  const char* plan;  // "0" is the stored "Lives in Lisbon"
  std::vector<std::string> answered;  // the events and texts of the add's answer
  // A multiset, as a plain set would hide a second copy of the same text.
  std::multiset<std::string> stored;
};

class AsyncMemoryHeldText : public ::testing::TestWithParam<HeldTextCase> {};

// The setup add leaves "Lives in Lisbon" stored. The second add extracts facts and then follows
// the plan of the case, and both its answer and the final listing are compared.
TEST_P(AsyncMemoryHeldText, AnAddOfAHeldTextChangesNothing) {
  EngineHarness h;
  auto memory = h.engine();
  h.openai.push_reply(R"({"facts": ["Lives in Lisbon"]})");
  run(memory->add(add_args(host::Value::list({message("user", "I live in Lisbon")}), "u1")));
  h.openai.push_reply(R"({"facts": ["Lives in Lisbon", "Has a cat"]})");
  h.openai.push_reply(GetParam().plan);

  const host::Json answer = run(memory->add(add_args(host::Value::list({message("user", "Lisbon, with my cat")}), "u1")));

  std::vector<std::string> answered;
  for (const host::Json& row : answer.at("results")) {
    // Joins event and text, for example "ADD Has a cat", so that one comparison covers both and
    // their order.
    answered.push_back(row.at("event").get<std::string>() + " " + row.at("memory").get<std::string>());
  }
  EXPECT_EQ(answered, GetParam().answered);
  const std::vector<std::string> listed = memories_of(run(memory->get_all(get_all_args("u1"))));
  EXPECT_EQ(std::multiset<std::string>(listed.begin(), listed.end()), GetParam().stored);
}

// TextOfAnEarlierUpdate shows that held texts follow the plan as it is applied: the update turns
// memory 0 into "Has a cat", so the ADD after it finds the text held and one row remains.
// OtherCaseIsAnotherText shows that the comparison is exact, without folding case.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsyncMemoryHeldText,
    ::testing::Values(
        HeldTextCase{"ShownMemory",
                     R"({"memory": [{"text": "Lives in Lisbon", "event": "ADD"}, {"text": "Has a cat", "event": "ADD"}]})",
                     {"ADD Has a cat"}, {"Lives in Lisbon", "Has a cat"}},
        HeldTextCase{"SameTextTwice",
                     R"({"memory": [{"text": "Has a cat", "event": "ADD"}, {"text": "Has a cat", "event": "ADD"}]})",
                     {"ADD Has a cat"}, {"Lives in Lisbon", "Has a cat"}},
        HeldTextCase{"TextOfAnEarlierUpdate",
                     R"({"memory": [{"id": "0", "text": "Has a cat", "event": "UPDATE"},
                                    {"text": "Has a cat", "event": "ADD"}]})",
                     {"UPDATE Has a cat"}, {"Has a cat"}},
        HeldTextCase{"OtherCaseIsAnotherText",
                     R"({"memory": [{"text": "lives in lisbon", "event": "ADD"}]})",
                     {"ADD lives in lisbon"}, {"Lives in Lisbon", "lives in lisbon"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncMemoryRawAdd, StoresEachMessageWithItsRoleAndSkipsSystemTurns) {
  EngineHarness h;
  auto memory = h.engine();
  const host::Value turns = host::Value::list({message("system", "be brief"), message("user", "I like tea"),
                                               message("assistant", "Tea is great")});

  // Three turns go in and two memories come out, because the system turn is not stored.
  const host::Json added = run(memory->add(add_args(turns, "u1", /*infer=*/false)));

  EXPECT_EQ(memories_of(added), (std::vector<std::string>{"I like tea", "Tea is great"}));
  // A raw add stores the messages word for word and never asks the chat model.
  EXPECT_TRUE(h.openai.chat_request_bodies().empty());
  for (const host::Json& row : added.at("results")) {
    const host::Json stored = run(memory->get(row.at("id")));
    // The role is the speaker's, set by the engine without any metadata from the caller.
    EXPECT_EQ(stored.at("role"), row.at("memory") == "I like tea" ? "user" : "assistant");
    EXPECT_EQ(stored.at("user_id"), "u1");
    EXPECT_EQ(run(memory->history(row.at("id"))).at(0).at("event"), "ADD");
  }
}

TEST(AsyncMemorySearch, ReturnsRowsAboveThresholdBestFirstAtMostTopK) {
  EngineHarness h;
  auto memory = h.engine();
  // Raw adds keep the four texts exactly as written, so one of them can equal the query.
  run(memory->add(add_args(host::Value::list({message("user", "green tea in the morning"),
                                              message("user", "green tea"),
                                              message("user", "black coffee at night"),
                                              message("user", "green tea and black coffee")}),
                           "u1", false)));

  // Returns the rows by value, which copies them out of the temporary answer before it is
  // destroyed.
  const auto search = [&](double threshold, std::int64_t top_k) {
    host::Value args = search_args("green tea", "u1", top_k);
    args["threshold"] = threshold;
    return run(memory->search(args)).at("results");
  };
  // A threshold of -1 cuts off none of the four rows, so this is the full ranking that the later
  // searches are measured against.
  const host::Json all = search(-1.0, 10);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.at(0).at("memory"), "green tea");
  // The query is the same text as this row, which gives the top score of 1 up to rounding.
  EXPECT_NEAR(all.at(0).at("score").get<double>(), 1.0, 1e-6);
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_GE(all.at(i - 1).at("score").get<double>(), all.at(i).at("score").get<double>());
  }
  // The threshold keeps exactly the rows scoring at or above it.
  const double cut = all.at(1).at("score").get<double>();
  // The cut is exactly the second row's score. Two rows coming back shows that the bound itself is
  // included and that the third row lies below it.
  const host::Json above = search(cut, 10);
  for (const host::Json& row : above) EXPECT_GE(row.at("score").get<double>(), cut);
  EXPECT_EQ(above.size(), 2u);
  // With the low threshold kept, the limit alone shortens the list, and the best row must still
  // come first.
  EXPECT_EQ(search(-1.0, 2).size(), 2u);
  EXPECT_EQ(search(-1.0, 2).at(0).at("memory"), "green tea");
}

// Each read and delete, run as user B, must not see or touch user A's memories.
TEST(AsyncMemoryOwnerIsolation, RowsOfOneUserNeverReachAnother) {
  EngineHarness h;
  auto memory = h.engine();
  run(memory->add(add_args(host::Value::list({message("user", "A likes green tea")}), "user-a", false)));
  run(memory->add(add_args(host::Value::list({message("user", "B likes black coffee")}), "user-b", false)));

  const host::Json b_search = run(memory->search(search_args("green tea", "user-b")));
  // The query fits user A's text far better, so a lookup that ignored the owner would return that
  // row.
  EXPECT_EQ(memories_of(b_search), std::vector<std::string>{"B likes black coffee"});
  EXPECT_EQ(memories_of(run(memory->get_all(get_all_args("user-b")))), std::vector<std::string>{"B likes black coffee"});
  const host::Json deleted = run(memory->delete_all(host::Value::map({{"user_id", "user-b"}})));
  // One row is counted and A's memory is still listed afterwards, so the delete kept to its owner.
  EXPECT_EQ(deleted.at("deleted_count"), 1);
  EXPECT_EQ(memories_of(run(memory->get_all(get_all_args("user-a")))), std::vector<std::string>{"A likes green tea"});
  EXPECT_TRUE(run(memory->get_all(get_all_args("user-b"))).at("results").empty());
  // A processed filter that says nothing about the owner cannot widen the read.
  host::Value wide = get_all_args("user-b");
  wide["filters"]["OR"] = host::Value::list({host::Value::map({{"user_id", "user-a"}})});
  // User B's rows were deleted above, so a row appearing here could come from user A alone.
  EXPECT_TRUE(run(memory->get_all(wide)).at("results").empty());
}

// Filters without an identifier, no filters at all, and no arguments are refused alike. A role is
// not an identifier, so it does not make a read acceptable.
TEST(AsyncMemoryOwnerIsolation, ReadsAndDeleteAllRequireAnIdentifier) {
  EngineHarness h;
  auto memory = h.engine();
  EXPECT_THROW(run(memory->get_all(host::Value::map({{"filters", host::Value::map({{"role", "user"}})}}))),
               host::ValueError);
  EXPECT_THROW(run(memory->search(host::Value::map({{"query", "tea"}}))), host::ValueError);
  EXPECT_THROW(run(memory->delete_all()), host::ValueError);
  // Messages without an owner are refused even for a raw add, which would otherwise store a memory
  // no owner could list.
  EXPECT_THROW(run(memory->add(host::Value::map({{"messages", "hi"}, {"infer", false}}))), host::ValueError);
}

// Keys the engine knows, such as the owner, agent and role, stand at the top of the row. The
// caller's own keys are gathered under "metadata" and not mixed in with them.
TEST(AsyncMemoryRows, RowCarriesIdentityAtTopAndOtherKeysUnderMetadata) {
  EngineHarness h;
  auto memory = h.engine();
  host::Value args = add_args(host::Value::list({message("user", "likes tea")}), "u1", false, "a1");
  args["metadata"] = host::Value::map({{"source", "u1"}, {"is_important", true}});
  const std::string id = run(memory->add(args)).at("results").at(0).at("id");

  const host::Json row = run(memory->get(id));
  EXPECT_EQ(row.at("memory"), "likes tea");
  EXPECT_EQ(row.at("user_id"), "u1");
  EXPECT_EQ(row.at("agent_id"), "a1");
  EXPECT_EQ(row.at("role"), "user");
  EXPECT_EQ(row.at("metadata"), (host::Json{{"source", "u1"}, {"is_important", true}}));
  // A score belongs to a search hit; a row read by its id has no such key, not even a null one.
  EXPECT_FALSE(row.contains("score"));
  EXPECT_TRUE(row.at("created_at").get<std::string>().ends_with("+00:00"));

  // The engine's item order; a search row carries its score right after the metadata.
  const auto keys_of = [](const host::Json& mapping) {
    // Reads the keys in iteration order, so the checks below pin the order of the mapping and not
    // just which keys it has.
    std::vector<std::string> keys;
    for (auto it = mapping.begin(); it != mapping.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"id", "memory", "hash", "metadata", "created_at", "updated_at",
                                                    "user_id", "agent_id", "role"}));
  const host::Json hit = run(memory->search(search_args("tea", "u1"))).at("results").at(0);
  EXPECT_EQ(keys_of(hit), (std::vector<std::string>{"id", "memory", "hash", "metadata", "score", "created_at",
                                                    "updated_at", "user_id", "agent_id", "role"}));
  // Both ways of reading give the same metadata; the score is added beside it, not inside.
  EXPECT_EQ(hit.at("metadata"), row.at("metadata"));
}

// A stored payload that is not a mapping (a store written behind the engine's back) reads as an
// empty one: the row keeps its id and a read never fails on it.
TEST(AsyncMemoryRows, PayloadThatIsNoMappingReadsAsAnEmptyRow) {
  // Null, a list, a text and a number stand for the kinds of payload that are not mappings.
  for (const host::Json& payload : {host::Json(nullptr), host::Json::array({1, 2}), host::Json("text"), host::Json(7)}) {
    // Called directly, because rows added through the engine carry mappings and would not reach
    // this case.
    const host::Json row = detail::memory_row("m1", payload, 0.5);
    // The memory is an empty text and not null, while the other payload fields are null; id and
    // score come from the arguments and survive.
    EXPECT_EQ(row.dump(),
              R"({"id":"m1","memory":"","hash":null,"metadata":null,"score":0.5,"created_at":null,"updated_at":null})")
        << payload.dump();
  }
}

TEST(AsyncMemoryUpdateDelete, UpdateKeepsIdentityReplacesMetadataAndDeleteRecords) {
  EngineHarness h;
  auto memory = h.engine();
  host::Value args = add_args(host::Value::list({message("user", "likes tea")}), "u1", false);
  args["metadata"] = host::Value::map({{"topic", "drinks"}});
  const std::string id = run(memory->add(args)).at("results").at(0).at("id");

  // The new metadata carries a user_id on purpose, to show that the caller's mapping cannot move
  // the memory to another owner.
  const host::Json updated = run(memory->update(id, "likes coffee", host::Json{{"topic", "coffee"}, {"user_id", "u2"}}));
  EXPECT_EQ(updated.at("id"), id);
  EXPECT_EQ(updated.at("memory"), "likes coffee");
  EXPECT_EQ(updated.at("user_id"), "u1");  // the owner cannot be rewritten through metadata
  // The user_id is dropped from the metadata too, and the earlier topic "drinks" is gone: the
  // mapping is replaced, not merged.
  EXPECT_EQ(updated.at("metadata"), (host::Json{{"topic", "coffee"}}));
  EXPECT_EQ(memories_of(run(memory->search(search_args("coffee", "u1")))), std::vector<std::string>{"likes coffee"});

  EXPECT_THROW(run(memory->update("missing", "x")), host::ValueError);
  // An empty text is refused and does not act as a way to delete.
  EXPECT_THROW(run(memory->update(id, "")), host::ValueError);
  run(memory->delete_(id));
  // A second delete of the same id is an error, so a caller can tell that nothing was there to
  // remove.
  EXPECT_THROW(run(memory->delete_(id)), host::ValueError);
  const host::Json history = run(memory->history(id));
  std::vector<std::string> events;
  for (const host::Json& entry : history) events.push_back(entry.at("event"));
  // Three entries for three successful changes: the refused update and the repeated delete left no
  // trace in the history.
  EXPECT_EQ(events, (std::vector<std::string>{"ADD", "UPDATE", "DELETE"}));
}

TEST(AsyncMemoryReset, EmptiesStoreAndHistory) {
  EngineHarness h;
  auto memory = h.engine();
  const std::string id =
      run(memory->add(add_args(host::Value::list({message("user", "likes tea")}), "u1", false))).at("results").at(0).at("id");
  run(memory->reset());
  EXPECT_TRUE(run(memory->get_all(get_all_args("u1"))).at("results").empty());
  // Unlike a delete, which keeps the history and adds to it, a reset clears the history along with
  // the rows.
  EXPECT_TRUE(run(memory->history(id)).empty());
}

}  // namespace
}  // namespace mem0
