// Mem0SDKClient::update over the engine and the Elasticsearch stand-in: the target inside the
// caller's scopes, the text sent, the merged metadata, the UPDATE row.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/mem0_sdk_client_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace {

using test_support::LogCapture;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;

class SdkUpdate : public ::testing::Test {
 protected:
  // Gives m1 a fixed retrieval time and an importance of false, so that a test can see whether an
  // update carries both over.
  void SetUp() override {
    env.seed("m1", "likes tea",
             SdkClientEnv::user_lane({{"is_important", false}, {"retrieved_at", "2025-02-01T00:00:00.000Z"}}));
    env.seed("m3", "tells jokes", SdkClientEnv::assistant_lane());
  }

  std::optional<Chunk> update(UpdateArgs args) { return run_task(client->update(std::move(args))); }
  // Dereferences the lookup unchecked, so the id must belong to a stored memory.
  Json stored_metadata(const std::string& id) const { return env.es.stored(SDK_INDEX, id)->source["metadata"]; }

  SdkClientEnv env;
  std::unique_ptr<Mem0SDKClient> client = env.make_client();
  // Declared after the client, so lines written while the client is built are not captured.
  LogCapture logs{SDK_CLIENT_LOGGER};
};

// Merging means that the new key k joins the stored entries while source, target and is_important
// keep their seeded values. The text itself is stored under data in the same metadata.
TEST_F(SdkUpdate, NewTextAndMergedMetadataGiveAnUpdateRow) {
  const std::optional<Chunk> row = update({.memory_id = "m1",
                                           .new_content = "likes green tea",
                                           .metadata = Json{{"k", "v"}},
                                           .user_id = "u1"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, "m1");
  EXPECT_EQ(row->content, "likes green tea");
  EXPECT_EQ(row->metadata["event"], "UPDATE");

  const Json metadata = stored_metadata("m1");
  EXPECT_EQ(metadata["data"], "likes green tea");
  EXPECT_EQ(metadata["k"], "v");
  EXPECT_EQ(metadata["source"], "u1");
  EXPECT_EQ(metadata["target"], "a1");
  EXPECT_EQ(metadata["is_important"], false);
  // The stored retrieval time is sent back unchanged.
  EXPECT_EQ(metadata["retrieved_at"], "2025-02-01T00:00:00.000Z");
  EXPECT_TRUE(logs.contains("[update] Completed successfully"));
}

TEST_F(SdkUpdate, WithoutNewTextTheCurrentTextIsSentBack) {
  const std::optional<Chunk> row = update({.memory_id = "m1", .metadata = Json{{"k", "w"}}, .user_id = "u1"});
  ASSERT_TRUE(row);
  // The row carries the seeded text although the call named none, so a change of metadata alone
  // does not blank the memory.
  EXPECT_EQ(row->content, "likes tea");
  EXPECT_EQ(stored_metadata("m1")["k"], "w");
}

// An empty text was taken as none: the memory answered as updated, its text as it was.
TEST_F(SdkUpdate, AnEmptyNewTextIsRefusedAndNothingChanges) {
  // The whole metadata is compared with this copy, so the refusal must come before anything is
  // written, the new k included.
  const Json before = stored_metadata("m1");
  EXPECT_THROW(update({.memory_id = "m1", .new_content = "", .metadata = Json{{"k", "w"}}, .user_id = "u1"}),
               MemoryInputError);
  EXPECT_EQ(stored_metadata("m1"), before);
}

// The rows build on one another, as each updates the same m1. The last one gives no flag and
// expects false, the value that the row before it stored.
TEST_F(SdkUpdate, ImportanceFlag) {
  struct Case {
    std::optional<bool> flag;
    Json is_important;
    bool marked;
  };
  for (const Case& c : {Case{true, true, true}, Case{false, false, false}, Case{std::nullopt, false, false}}) {
    SCOPED_TRACE(c.flag ? (*c.flag ? "true" : "false") : "absent");
    ASSERT_TRUE(update({.memory_id = "m1", .new_content = "likes tea", .user_id = "u1", .is_important = c.flag}));
    const Json metadata = stored_metadata("m1");
    EXPECT_EQ(metadata["is_important"], c.is_important);
    if (c.marked) {
      EXPECT_TRUE(metadata["mark_important_at"].get<std::string>().ends_with("+00:00"));
    } else if (c.flag) {
      // Clearing the flag keeps the key with a null value instead of removing it. The contains
      // check comes first, so a missing key fails the test without being read.
      EXPECT_TRUE(metadata.contains("mark_important_at") && metadata["mark_important_at"].is_null());
    }
  }
}

// A target outside the scopes gives an empty result, not an exception. The warning lists the
// scopes searched, both when none were named, and prints an absent agent as None. Without a user
// or an agent the update ends with no line.
TEST_F(SdkUpdate, TargetsOutsideTheCallersScopesAreNotFound) {
  struct Case {
    const char* name;
    UpdateArgs args;
    const char* warning;  // nullptr: no line
  };
  const Case cases[] = {
      {"assistant-lane memory with the user scope only",
       {.memory_id = "m3", .new_content = "x", .user_id = "u1", .agent_id = "a1",
        .scopes = std::set<MemoryScope>{MemoryScope::USER}},
       "[update] Memory m3 not found in scope {'USER'} (user_id=u1, agent_id=a1)"},
      {"another owner's memory", {.memory_id = "m1", .new_content = "x", .user_id = "u2"},
       "[update] Memory m1 not found in scope {'USER', 'ASSISTANT'} (user_id=u2, agent_id=None)"},
      {"no identity", {.memory_id = "m1", .new_content = "x"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is shared by the rows, so it is emptied before each update to keep earlier
    // warnings out of the comparison.
    logs.clear();
    EXPECT_EQ(update(c.args), std::nullopt);
    if (c.warning != nullptr) {
      EXPECT_EQ(logs.texts(LogLevel::warning), std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(logs.texts().empty());
    }
  }
  // Neither memory may have taken the text "x" from the refused updates.
  EXPECT_EQ(stored_metadata("m1")["data"], "likes tea");
  EXPECT_EQ(stored_metadata("m3")["data"], "tells jokes");
}

TEST_F(SdkUpdate, BothLanesAreSearchedByDefault) {
  // No scopes are named, yet the assistant-lane memory m3 is found.
  const std::optional<Chunk> row = update({.memory_id = "m3", .new_content = "tells puns", .user_id = "u1", .agent_id = "a1"});
  ASSERT_TRUE(row);
  EXPECT_EQ(stored_metadata("m3")["data"], "tells puns");
  EXPECT_EQ(stored_metadata("m3")["user_id"], "a1");  // the lane's identity stays
}

// ---- Reading the engine's answer ---------------------------------------------------------------------

// Opens the answer reader, which callers reach only through update.
class AnswerReadingSdkClient : public Mem0SDKClient {
 public:
  using Mem0SDKClient::Mem0SDKClient;
  using Mem0SDKClient::_chunk_from_sdk_update_result;
};

// The id and the answer are taken by value, so the coroutine owns them across its suspensions; the
// client is borrowed and must outlive the task. The id "start" is not seeded, so m1 keeps its
// state.
host::Task<std::optional<Chunk>> read_answer(AnswerReadingSdkClient& client, std::string memory_id, Json answer) {
  co_await client.touch_retrieved_at({"start"}, "2025-01-01T00:00:00.000Z");  // builds the engine
  co_return co_await client._chunk_from_sdk_update_result(std::move(memory_id), std::move(answer));
}

TEST(SdkUpdateAnswer, RowFromTheAnswerOrFromARead) {
  struct Case {
    const char* name;
    const char* memory_id;
    Json answer;
    std::optional<std::string> content;  // absent: no row
    std::vector<std::string> warnings;
  };
  // An answer with an id is used as it stands: "as answered" wins over the stored "likes tea".
  // Without an id the memory is read back, and a list or a text gives a warning and no row.
  const Case cases[] = {
      {"full memory in the answer", "m1", {{"id", "m1"}, {"memory", "as answered"}}, "as answered", {}},
      {"answer without id: the memory is read", "m1", {{"message", "updated"}}, "likes tea", {}},
      {"answer without id for a missing memory", "nope", {{"message", "updated"}}, std::nullopt,
       {"[update] SDK update returned no id and get(nope) did not return a dict"}},
      {"a list", "m1", Json::array({1}), std::nullopt, {"memory_update_response_unexpected result_type=list"}},
      {"a text", "m1", "done", std::nullopt, {"memory_update_response_unexpected result_type=str"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each row, so no answer can depend on an earlier one.
    SdkClientEnv env;
    env.seed("m1", "likes tea", SdkClientEnv::user_lane());
    AnswerReadingSdkClient client(Mem0SDKClient::Options{.config = env.config()});
    // Opened before the engine is built, so the rows that expect no warnings also demand a
    // start-up without any.
    LogCapture logs{SDK_CLIENT_LOGGER};
    const std::optional<Chunk> row = run_task(read_answer(client, c.memory_id, c.answer));
    EXPECT_EQ(row ? row->content : std::nullopt, c.content);
    if (row) EXPECT_EQ(row->metadata["event"], "UPDATE");
    EXPECT_EQ(logs.texts(LogLevel::warning), c.warnings);
  }
}

}  // namespace
}  // namespace vesk_memory::clients::testing
