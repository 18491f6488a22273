// The retrieval time on the embedded "memory" store, which the memory client records after a
// search and retention reads: the later time is kept, and the write outdates a retention delete
// prepared before it, so a memory retrieved during a run is kept.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/errors.hpp"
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

namespace embedded_retrieval_time_test {

// A store file of `count` rows of three owners, oldest first; the store closed.
mem0::MemoryVectorStore::Options file_of_rows(const test_support::TempDir& dir, int count) {
  mem0::MemoryVectorStore::Options options{.collection_name = "memories", .embedding_model_dims = 2,
                                           .path = (dir.path() / "store.db").string()};
  mem0::MemoryVectorStore store(options);
  for (int i = 0; i < count; ++i) {
    const std::string owner = i % 3 == 0 ? "alice" : i % 3 == 1 ? "bob" : "carol";
    store.insert({{1.0F, static_cast<float>(i)}}, {Json{{"data", "fact " + std::to_string(i)}, {"user_id", owner}}},
                 {"m" + std::to_string(i)});
  }
  return options;
}

std::vector<std::string> ids_of(int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back("m" + std::to_string(i));
  return ids;
}

// Each row's id, age (seq), vector and payload as the file holds them, in storage order.
std::vector<std::string> file_rows(const std::string& path) {
  std::vector<std::string> rows;
  auto file = sqlite::connect(path);
  for (const sqlite::Row& row : file->execute("SELECT id, seq, hex(vector), payload FROM vector_rows ORDER BY rowid")) {
    rows.push_back(sqlite::as_text(row[0]) + "|" + std::to_string(sqlite::as_int(row[1])) + "|" +
                   sqlite::as_text(row[2]) + "|" + sqlite::as_text(row[3]));
  }
  file->close();
  return rows;
}

void run_on_file(const std::string& path, const std::string& sql) {
  auto file = sqlite::connect(path);
  file->execute(sql);
  file->close();
}

}  // namespace embedded_retrieval_time_test

namespace {

namespace touch_files = embedded_retrieval_time_test;

// A batch of retrievals is written as the payloads alone: a trigger refusing any write of a
// row's vector or age lets every touch through, each row keeps its vector, age and place, and
// the times are in the file for the next open.
TEST(EmbeddedRetrievalTime, ABatchWritesThePayloadsAloneAndTheNextOpenReadsThem) {
  test_support::TempDir dir;
  constexpr int ROWS = 60;
  const auto options = touch_files::file_of_rows(dir, ROWS);
  const std::vector<std::string> before = touch_files::file_rows(*options.path);
  std::vector<std::string> asked = touch_files::ids_of(ROWS);
  asked.push_back("gone");
  {
    mem0::MemoryVectorStore store(options);
    const auto listed_before = store.list({.filters = Json{{"user_id", "bob"}}, .top_k = 100});
    touch_files::run_on_file(*options.path,
                             "CREATE TRIGGER keep_vectors BEFORE UPDATE OF vector, seq ON vector_rows "
                             "BEGIN SELECT RAISE(ABORT, 'a vector or an age was written'); END");
    const std::vector<std::string> ids = touch_files::ids_of(ROWS);
    EXPECT_EQ(store.touch_retrieved_at_many(asked, "2026-06-01T10:00:00.000Z"),
              std::set<std::string>(ids.begin(), ids.end()));
    const auto listed_after = store.list({.filters = Json{{"user_id", "bob"}}, .top_k = 100});
    ASSERT_EQ(listed_after.size(), listed_before.size());
    for (std::size_t i = 0; i < listed_after.size(); ++i) {
      EXPECT_EQ(listed_after[i].id, listed_before[i].id) << "the listing's order changed";
      EXPECT_EQ(listed_after[i].payload->at("retrieved_at"), "2026-06-01T10:00:00.000Z");
    }
    touch_files::run_on_file(*options.path, "DROP TRIGGER keep_vectors");
  }
  const std::vector<std::string> after = touch_files::file_rows(*options.path);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Id, age and vector as they were; the payload gained the time.
    EXPECT_EQ(after[i].substr(0, after[i].rfind('|')), before[i].substr(0, before[i].rfind('|')));
    EXPECT_NE(after[i].find("\"retrieved_at\":\"2026-06-01T10:00:00.000Z\""), std::string::npos) << after[i];
  }
  mem0::MemoryVectorStore reopened(options);
  for (const std::string& id : touch_files::ids_of(ROWS)) {
    EXPECT_EQ(reopened.get(id)->payload->at("retrieved_at"), "2026-06-01T10:00:00.000Z") << id;
  }
}

// A batch is one write: when the file refuses one of its rows, no row of it changes, in the file
// or in memory, and a retention delete prepared before it still applies.
TEST(EmbeddedRetrievalTime, ABatchTheFileRefusesChangesNoRow) {
  test_support::TempDir dir;
  constexpr int ROWS = 60;
  const auto options = touch_files::file_of_rows(dir, ROWS);
  const std::vector<std::string> before = touch_files::file_rows(*options.path);
  mem0::MemoryVectorStore store(options);
  const mem0::RowVersion first_version = store.get_versioned("m0")->version;
  touch_files::run_on_file(*options.path,
                           "CREATE TRIGGER refuse_one BEFORE UPDATE ON vector_rows WHEN new.id = 'm30' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(store.touch_retrieved_at_many(touch_files::ids_of(ROWS), "2026-06-01T10:00:00.000Z"),
               sqlite::IntegrityError);
  touch_files::run_on_file(*options.path, "DROP TRIGGER refuse_one");
  EXPECT_EQ(touch_files::file_rows(*options.path), before);
  for (const std::string& id : touch_files::ids_of(ROWS)) {
    EXPECT_FALSE(store.get(id)->payload->contains("retrieved_at")) << id;
  }
  EXPECT_EQ(store.delete_many_if({{"m0", first_version}}), std::set<std::string>{"m0"});
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
