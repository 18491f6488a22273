// The maintenance store factory on the embedded "memory" store: a store file is told by its
// identity whatever the spelling of its path, a store in memory is the manager's own instance,
// and a run is handed a scanner over the live store, or one that does nothing where the store is
// not made yet or another process holds its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/memory_store_writer_child.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_memory/memory_maintenance/store/embedded.hpp"
#include "vesk_memory/memory_maintenance/store/embedded_out_of_reach.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using host::Value;
using test_support::run_task;

Value embedded_config(Value store_options) {
  return Value::map({{"memory_store", Value::map({{"provider", "memory"}, {"config", std::move(store_options)}})}});
}

Value file_config(const std::string& path, const std::string& collection = "mem0") {
  return embedded_config(Value::map({{"collection_name", collection}, {"path", path}, {"embedding_model_dims", 2}}));
}

std::string key_of(const Value& config, const EmbeddedInMemoryStore* in_memory = nullptr) {
  return build_memory_maintenance_scheduler_key_from_manager_config(builder::MemoryConfigInput(config), in_memory)
      .value_or("");
}

void store_one_row(const std::string& path) {
  auto store = mem0::MemoryVectorStore::from_options(
      Value::map({{"collection_name", "mem0"}, {"path", path}, {"embedding_model_dims", 2}}));
  store->insert({{1.0F, 0.0F}}, {host::Json{{"data", "kept"}}}, {"row-1"});
}

struct Spelling {
  const char* name;
  std::string path;
};

TEST(EmbeddedStoreFactory, AStoreFileIsKeyedByItsIdentityNotItsSpelling) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "data");
  const std::string real = (dir.path() / "data" / "vectors.db").string();
  store_one_row(real);
  std::filesystem::create_directory_symlink(dir.path() / "data", dir.path() / "linked");
  const std::string expected = key_of(file_config(real));
  ASSERT_TRUE(expected.starts_with("memory-maintenance:")) << expected;

  const Spelling same_file[] = {
      {"a dot-dot detour", (dir.path() / "data" / ".." / "data" / "vectors.db").string()},
      {"doubled slashes", dir.path().string() + "//data//vectors.db"},
      {"a linked folder", (dir.path() / "linked" / "vectors.db").string()},
  };
  for (const Spelling& spelling : same_file) {
    SCOPED_TRACE(spelling.name);
    EXPECT_EQ(key_of(file_config(spelling.path)), expected);
  }
  // Another file, or another collection of the same file, is another store.
  const std::string other = (dir.path() / "data" / "other.db").string();
  store_one_row(other);
  EXPECT_NE(key_of(file_config(other)), expected);
  EXPECT_NE(key_of(file_config(real, "notes")), expected);
}

TEST(EmbeddedStoreFactory, AStoreInMemoryIsTheManagersOwnInstance) {
  const Value config = embedded_config(Value::map({{"collection_name", "mem0"}}));
  const builder::MemoryConfigInput input(config);
  // Without the manager's store there is nothing a run could reach: a configuration alone is
  // not maintained, and no scanner is built over a new, empty store.
  EXPECT_FALSE(supports_memory_maintenance_store_scanner_from_manager_config(input));
  EXPECT_EQ(build_memory_maintenance_store_scanner_from_manager_config(input), nullptr);

  auto store = std::make_shared<mem0::MemoryVectorStore>(mem0::MemoryVectorStore::Options{.embedding_model_dims = 2});
  store->insert({{1.0F, 0.0F}}, {host::Json{{"data", "the manager's row"}}}, {"row-1"});
  const EmbeddedInMemoryStore first{.instance = 1, .store = [store] { return store; }};
  const EmbeddedInMemoryStore second{.instance = 2, .store = [store] { return store; }};
  EXPECT_TRUE(supports_memory_maintenance_store_scanner_from_manager_config(input, &first));
  // Two managers with equal settings hold two stores: two schedulers, not one.
  EXPECT_NE(key_of(config, &first), key_of(config, &second));
  EXPECT_EQ(key_of(config, &first), key_of(config, &first));

  auto scanner = build_memory_maintenance_store_scanner_from_manager_config(input, &first);
  ASSERT_NE(dynamic_cast<EmbeddedMemoryMaintenanceScanner*>(scanner.get()), nullptr);
  const std::vector<vesk_core::Chunk> page = run_task(scanner->scan_page({.page = 1, .page_size = 10}));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].content, "the manager's row");
}

struct OutOfReachCase {
  const char* name;
  EmbeddedStoreOutOfReach::Cause cause;
  bool lease_acquired;
};

TEST(EmbeddedStoreFactory, AStoreNotMadeYetOrHeldByAnotherProcessGetsAScannerThatDoesNothing) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  auto not_made_in_memory = EmbeddedInMemoryStore{.instance = 7, .store = [] { return nullptr; }};

  std::vector<std::shared_ptr<BaseMemoryMaintenanceStoreScanner>> scanners;
  scanners.push_back(build_memory_maintenance_store_scanner_from_manager_config(builder::MemoryConfigInput(file_config(path))));
  // Looking did not make the file.
  EXPECT_FALSE(std::filesystem::exists(path));
  scanners.push_back(build_memory_maintenance_store_scanner_from_manager_config(
      builder::MemoryConfigInput(embedded_config(Value::map({}))), &not_made_in_memory));
  {
    mem0::KilledWriter holder(path, 0);
    ASSERT_EQ(holder.next_report(), std::optional<std::int64_t>(0)) << "the child did not open the file";
    scanners.push_back(build_memory_maintenance_store_scanner_from_manager_config(builder::MemoryConfigInput(file_config(path))));
  }
  const OutOfReachCase cases[] = {
      {"no file yet", EmbeddedStoreOutOfReach::Cause::not_made, true},
      {"no store in memory yet", EmbeddedStoreOutOfReach::Cause::not_made, true},
      {"the file held by another process", EmbeddedStoreOutOfReach::Cause::held_elsewhere, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto* scanner = dynamic_cast<EmbeddedStoreOutOfReach*>(scanners[i].get());
    ASSERT_NE(scanner, nullptr);
    EXPECT_EQ(scanner->cause(), cases[i].cause);
    EXPECT_FALSE(run_task(scanner->memory_index_exists()));
    EXPECT_TRUE(run_task(scanner->scan_page({.page = 1})).empty());
    EXPECT_EQ(run_task(scanner->create_maintenance_lease("key")->acquire()), cases[i].lease_acquired);
  }
}

TEST(EmbeddedStoreFactory, ARunOnAFileThisProcessHasOpenSharesTheLiveStore) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  auto open = mem0::MemoryVectorStore::from_options(
      Value::map({{"collection_name", "mem0"}, {"path", path}, {"embedding_model_dims", 2}}));
  auto scanner = build_memory_maintenance_store_scanner_from_manager_config(builder::MemoryConfigInput(file_config(path)));
  ASSERT_NE(dynamic_cast<EmbeddedMemoryMaintenanceScanner*>(scanner.get()), nullptr);
  // A row the owner writes after the scanner was built is one the scanner reads.
  open->insert({{1.0F, 0.0F}}, {host::Json{{"data", "written later"}}}, {"row-1"});
  const std::vector<vesk_core::Chunk> page = run_task(scanner->scan_page({.page = 1, .page_size = 10}));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].id, "row-1");
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
