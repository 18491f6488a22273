// The retrieval time on the embedded "memory" store, which the memory client records after a
// search and retention reads: the later time is kept, and the write outdates a retention delete
// prepared before it, so a memory retrieved during a run is kept.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "host/json.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_memory/memory_maintenance/store/embedded.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using host::Json;

struct TouchCase {
  const char* name;
  std::optional<std::string> held;  // the row's retrieved_at before the touch
  std::string touched_with;
  std::string kept;
};

TEST(EmbeddedRetrievalTime, TheLaterTimeIsKeptAndAnUnreadableOneReplaced) {
  const TouchCase cases[] = {
      {"none yet", std::nullopt, "2026-06-01T10:00:00.000Z", "2026-06-01T10:00:00.000Z"},
      {"an earlier one", "2026-05-01T10:00:00.000Z", "2026-06-01T10:00:00.000Z", "2026-06-01T10:00:00.000Z"},
      {"a later one", "2026-07-01T10:00:00+00:00", "2026-06-01T10:00:00.000Z", "2026-07-01T10:00:00+00:00"},
      {"a later one in another offset", "2026-06-01T12:30:00+02:00", "2026-06-01T10:00:00.000Z",
       "2026-06-01T12:30:00+02:00"},
      {"an unreadable one", "last tuesday", "2026-06-01T10:00:00.000Z", "2026-06-01T10:00:00.000Z"},
      {"a naive one", "2026-09-01T10:00:00", "2026-06-01T10:00:00.000Z", "2026-06-01T10:00:00.000Z"},
  };
  for (const TouchCase& c : cases) {
    SCOPED_TRACE(c.name);
    mem0::MemoryVectorStore store({.embedding_model_dims = 2});
    Json payload{{"data", "Ana works at Acme"}, {"user_id", "alice"}};
    if (c.held) payload["retrieved_at"] = *c.held;
    store.insert({{1.0F, 0.0F}}, {payload}, {"m1"});
    EXPECT_EQ(store.touch_retrieved_at_many({"m1", "gone", "m1"}, c.touched_with), std::set<std::string>{"m1"});
    EXPECT_EQ(store.get("m1")->payload->at("retrieved_at"), c.kept);
    EXPECT_EQ(store.get("m1")->payload->at("data"), "Ana works at Acme");
  }
}

// Recorded in the file, and a retention delete prepared before the touch keeps the row.
TEST(EmbeddedRetrievalTime, ATouchIsKeptInTheFileAndOutdatesADeletePreparedBeforeIt) {
  test_support::TempDir dir;
  mem0::MemoryVectorStore::Options options{.collection_name = "memories", .embedding_model_dims = 2,
                                           .path = (dir.path() / "store.db").string()};
  {
    auto store = std::make_shared<mem0::MemoryVectorStore>(options);
    store->insert({{1.0F, 0.0F}}, {Json{{"data", "old"}}}, {"m1"});
    const mem0::RowVersion before = store->get_versioned("m1")->version;
    store->touch_retrieved_at_many({"m1"}, "2026-06-01T10:00:00.000Z");
    EXPECT_TRUE(store->delete_many_if({{"m1", before}}).empty());
  }
  mem0::MemoryVectorStore reopened(options);
  ASSERT_TRUE(reopened.get("m1"));
  EXPECT_EQ(reopened.get("m1")->payload->at("retrieved_at"), "2026-06-01T10:00:00.000Z");
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
