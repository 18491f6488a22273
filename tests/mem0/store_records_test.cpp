// The store file's named records: read where there are none (no table is made by reading), set,
// set again, and kept apart by name; a store reopened reads what it wrote, and an open that only
// reads leaves the file without the table.
#include "mem0/vector_stores/store_records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace store_records_test {
namespace {

bool has_records_table(const std::string& path) {
  auto db = sqlite::connect(path, std::chrono::seconds(5));
  return db->execute("SELECT 1 FROM sqlite_master WHERE name = 'store_records'").fetchone().has_value();
}

TEST(StoreRecords, ReadWriteAndOverwriteByName) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "records.db").string();
  auto db = sqlite::connect(path, std::chrono::seconds(5));
  EXPECT_EQ(store_records::read(*db, "history_file"), std::nullopt);
  EXPECT_FALSE(has_records_table(path));
  store_records::write(*db, "history_file", "/a/history.db");
  store_records::write(*db, "other", "x");
  EXPECT_EQ(store_records::read(*db, "history_file"), "/a/history.db");
  store_records::write(*db, "history_file", "/b/history.db");
  EXPECT_EQ(store_records::read(*db, "history_file"), "/b/history.db");
  EXPECT_EQ(store_records::read(*db, "other"), "x");
  EXPECT_EQ(store_records::read(*db, "none"), std::nullopt);
}

TEST(StoreRecords, AStoreKeepsItsRecordsAcrossOpensAndAReadingOpenMakesNoTable) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "store.db").string();
  {
    MemoryVectorStore store({.collection_name = "c", .embedding_model_dims = 2, .path = path});
    EXPECT_EQ(store.store_record("history_file"), std::nullopt);
  }
  EXPECT_FALSE(has_records_table(path));
  {
    MemoryVectorStore store({.collection_name = "c", .embedding_model_dims = 2, .path = path});
    store.set_store_record("history_file", "{\"c\": \"/a/history.db\"}");
  }
  MemoryVectorStore reopened({.collection_name = "c", .embedding_model_dims = 2, .path = path});
  EXPECT_EQ(reopened.store_record("history_file"), "{\"c\": \"/a/history.db\"}");
}

}  // namespace
}  // namespace store_records_test
}  // namespace mem0
