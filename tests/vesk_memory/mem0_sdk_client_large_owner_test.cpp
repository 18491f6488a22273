// Mem0SDKClient over the Elasticsearch stand-in for an owner with more memories than the store's
// result window (from + size at most 10,000): update, delete and listing still reach every one.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/mem0_sdk_client_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace mem0_sdk_client_large_owner_test {
namespace {

using test_support::LogCapture;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;

class SdkLargeOwner : public ::testing::Test {
 protected:
  static constexpr int COUNT = 10'050;

  // The rows are seeded once for the suite: writing ten thousand documents costs far more than
  // any test. A test that changes rows names them in `changed`, and they are written back as
  // seeded when it ends (in seeding order, so the owner's rows keep their relative order), so
  // every test, whichever runs first, starts from the seeded store.
  static void SetUpTestSuite() {
    shared = new Shared;
    // Creation days repeat, so most rows tie on the listing's sort fields.
    for (int i = 0; i < COUNT; ++i) {
      const std::string day = "2025-01-0" + std::to_string(1 + i % 7) + "T00:00:00+00:00";
      shared->rows.push_back({"m" + std::to_string(i), SdkClientEnv::document("memory " + std::to_string(i),
                                                                              SdkClientEnv::user_lane({{"created_at", day}}))});
    }
    // Other owners sharing the index: another user with the same agent, the same user with
    // another agent.
    shared->rows.push_back(
        {"u2-row", SdkClientEnv::document("someone else", SdkClientEnv::user_lane({{"user_id", "u2"}, {"source", "u2"}}))});
    shared->rows.push_back(
        {"a2-row", SdkClientEnv::document("another agent", SdkClientEnv::user_lane({{"agent_id", "a2"}, {"target", "a2"}}))});
    for (const auto& [id, document] : shared->rows) shared->env.es.put_document(SDK_INDEX, id, document);
  }

  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  void TearDown() override {
    for (const auto& [id, document] : shared->rows)
      if (changed.contains(id)) env.es.put_document(SDK_INDEX, id, document);
    env.es.clear_requests();
  }

  // The owner's ids in the order one walk over the whole listing gives.
  std::vector<std::string> walk_order() {
    std::vector<std::string> ids;
    const std::unique_ptr<mem0::ListCursor> cursor =
        env.index_creator.open_list_cursor({{"user_id", "u1"}, {"agent_id", "a1"}});
    for (const mem0::OutputData& row : cursor->next(COUNT + 1)) ids.push_back(row.id);
    return ids;
  }

  struct Shared {
    SdkClientEnv env;
    std::vector<std::pair<std::string, Json>> rows;  // id and document, in seeding order
  };
  static inline Shared* shared = nullptr;

  SdkClientEnv& env = shared->env;
  std::set<std::string> changed;
  std::unique_ptr<Mem0SDKClient> client = env.make_client();
  LogCapture logs{SDK_CLIENT_LOGGER};
};

TEST_F(SdkLargeOwner, UpdateAndDeleteReachMemoriesPastTheListingWindow) {
  changed = {"m7", "m10049"};
  const std::optional<Chunk> updated =
      run_task(client->update({.memory_id = "m10049", .new_content = "likes green tea", .user_id = "u1", .agent_id = "a1"}));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->content, "likes green tea");
  EXPECT_EQ(env.es.stored(SDK_INDEX, "m10049")->source["metadata"]["data"], "likes green tea");

  const std::vector<Chunk> deleted = run_task(client->delete_(
      {.memory_ids = std::vector<std::string>{"m7", "m10049"}, .user_id = "u1", .agent_id = "a1"}));
  EXPECT_EQ(deleted.size(), 2u);
  EXPECT_FALSE(env.stored("m7"));
  EXPECT_FALSE(env.stored("m10049"));
  EXPECT_TRUE(env.stored("m8"));
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty());
}

TEST_F(SdkLargeOwner, WholeScopeDeleteRemovesEveryRowOfTheOwnerAndNoOther) {
  for (int i = 0; i < COUNT; ++i) changed.insert("m" + std::to_string(i));
  env.es.clear_requests();
  const std::vector<Chunk> deleted = run_task(client->delete_({.user_id = "u1", .agent_id = "a1"}));
  const std::vector<std::string> deleted_ids = ids_of(deleted);
  EXPECT_EQ(std::set<std::string>(deleted_ids.begin(), deleted_ids.end()).size(), static_cast<std::size_t>(COUNT));
  const std::vector<std::string> left = env.es.document_ids(SDK_INDEX);
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), (std::set<std::string>{"u2-row", "a2-row"}));
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty());

  // The scope was walked: no offset, every page after the first continues from the one before,
  // the sort ends in a unique tiebreaker, and the walk's point in time is released.
  const auto searches = env.es.requests("search");
  ASSERT_EQ(searches.size(), static_cast<std::size_t>(COUNT / 1'000 + 1));
  for (std::size_t i = 0; i < searches.size(); ++i) {
    const Json& body = searches[i].body;
    ASSERT_FALSE(body.contains("from")) << i;
    ASSERT_TRUE(body.contains("pit")) << i;
    ASSERT_EQ(body.contains("search_after"), i > 0) << i;
    ASSERT_EQ(body["sort"].back(), (Json{{"_shard_doc", "asc"}})) << i;
  }
  EXPECT_EQ(env.es.open_point_in_time_count(), 0u);
}

TEST_F(SdkLargeOwner, ListingPagesPastTheWindowFollowTheWalk) {
  const std::vector<std::string> walk = walk_order();
  ASSERT_EQ(walk.size(), static_cast<std::size_t>(COUNT));
  struct Case {
    int page;
    std::size_t first;  // position in the walk of the page's first row
    std::size_t size;
    bool walked;        // read by walking rather than by offset
  };
  for (const Case& c : {Case{100, 9'900, 100, false}, Case{101, 10'000, 50, true}, Case{102, 0, 0, true}}) {
    SCOPED_TRACE(c.page);
    env.es.clear_requests();
    const std::vector<Chunk> rows =
        run_task(client->list_memories({.user_id = "u1", .agent_id = "a1", .page = c.page, .page_size = 100}));
    const auto begin = walk.begin() + static_cast<std::ptrdiff_t>(c.first);
    EXPECT_EQ(ids_of(rows), std::vector<std::string>(begin, begin + static_cast<std::ptrdiff_t>(c.size)));
    EXPECT_TRUE(logs.texts(LogLevel::warning).empty());

    const auto searches = env.es.requests("search");
    ASSERT_FALSE(searches.empty());
    if (!c.walked) {
      // A page inside the window is one search by offset, as always.
      ASSERT_EQ(searches.size(), 1u);
      EXPECT_EQ(searches[0].body["from"], c.first);
      EXPECT_FALSE(searches[0].body.contains("pit"));
      continue;
    }
    for (const auto& search : searches) {
      EXPECT_FALSE(search.body.contains("from"));
      EXPECT_LE(search.body["size"].get<int>(), 10'000);
    }
    // The rows before the page are passed by their sort keys alone.
    EXPECT_EQ(searches[0].body["_source"], false);
    EXPECT_EQ(env.es.open_point_in_time_count(), 0u);
  }
}

}  // namespace
}  // namespace mem0_sdk_client_large_owner_test
}  // namespace vesk_memory::clients::testing
