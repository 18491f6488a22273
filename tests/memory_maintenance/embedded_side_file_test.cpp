// The maintenance side file of a store file, damaged, removed, emptied, made read-only or
// replaced by another store's, while a put-back record stands in it: a run's use of it is refused
// with an error naming the file and the cause, and the duplicate's text is never lost without a
// line naming the memory. Cases "while open" hit the file of a running process (the keeper holds
// it open and a copy of its records); cases "at open" hit it between processes (the next process
// opens it).
#include <gtest/gtest.h>


#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_memory/clients/mem0/sdk/embedded/embedded_put_back_records.hpp"
#include "vesk_memory/clients/mem0/sdk/embedded/maintenance_side_file.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"
#include "vesk_memory/memory_maintenance/store/embedded.hpp"
#include "vesk_memory/memory_maintenance/store/put_back_document.hpp"

namespace vesk_memory::memory_maintenance::embedded_side_file_test {
namespace {

using host::Json;
using test_support::run_task;

const std::string DUPLICATE_ID = "dup-1";
const std::string KEPT_ID = "kept-1";
const std::string DUPLICATE_TEXT = "erin keeps bees on the roof";

DuplicatePutBack standing_record() {
  return DuplicatePutBack{
      .duplicate = {.id = DUPLICATE_ID,
                    .payload = Json{{"data", DUPLICATE_TEXT}, {"user_id", "erin"}, {"agent_id", "bot"}},
                    .vector = {1.0F, 0.0F}},
      .kept = {.id = KEPT_ID, .content = DUPLICATE_TEXT, .metadata = Json::object()}};
}

// The duplicates' texts a side file holds, read as a later process would (nothing when it
// cannot be read).
std::vector<std::string> texts_in(const std::string& side_file) {
  std::vector<std::string> texts;
  try {
    auto db = sqlite::connect(side_file);
    for (const sqlite::Row& row : db->execute("SELECT document FROM dedupe_put_backs")) {
      const std::optional<DuplicatePutBack> record =
          put_back_record_of(Json::parse(sqlite::as_text(row[0]), nullptr, false));
      if (record) texts.push_back(record->duplicate.payload.value("data", ""));
    }
    db->close();
  } catch (const host::Exception&) {
  }
  return texts;
}

bool holds_duplicate_text(const std::vector<std::string>& texts) {
  return std::find(texts.begin(), texts.end(), DUPLICATE_TEXT) != texts.end();
}

class SideFileFixture {
 public:
  SideFileFixture() { open_store(); }
  ~SideFileFixture() {
    // Writable again, so that the directory can go.
    std::error_code ignored;
    std::filesystem::permissions(side_file(), std::filesystem::perms::owner_all, ignored);
  }

  // The store (and the scanner over it) as a process opens it.
  void open_store() {
    store = std::make_shared<mem0::MemoryVectorStore>(mem0::MemoryVectorStore::Options{
        .collection_name = "memories", .embedding_model_dims = 2, .path = store_file()});
    scanner = std::make_shared<EmbeddedMemoryMaintenanceScanner>(EmbeddedMemoryMaintenanceScanner::Options{.store = store});
  }
  // The store let go as a process ending lets it go: its side file closed (and its log emptied
  // into it) once the keepers of this process are next looked at.
  void close_store() {
    scanner.reset();
    store.reset();
    release_closed_keepers();
  }
  static void release_closed_keepers() {
    (void)EmbeddedPutBackRecords::kept_for(std::make_shared<mem0::MemoryVectorStore>(
        mem0::MemoryVectorStore::Options{.collection_name = "memories", .embedding_model_dims = 2}));
  }
  std::string store_file() const { return (dir.path() / "memories.db").string(); }
  std::string side_file() const { return embedded_maintenance_side_file(store_file()); }

  // Another store file beside this one, with a put-back record of its own in its side file.
  std::string other_side_file() {
    const std::string other = (dir.path() / "other.db").string();
    auto other_store = std::make_shared<mem0::MemoryVectorStore>(
        mem0::MemoryVectorStore::Options{.collection_name = "memories", .embedding_model_dims = 2, .path = other});
    EmbeddedMemoryMaintenanceScanner other_scanner({.store = other_store});
    DuplicatePutBack record = standing_record();
    record.duplicate.id = "other-dup";
    record.duplicate.payload["data"] = "another store's memory";
    run_task(other_scanner.record_duplicate_put_back(record));
    return embedded_maintenance_side_file(other);
  }

  test_support::TempDir dir;
  std::shared_ptr<mem0::MemoryVectorStore> store;
  std::shared_ptr<EmbeddedMemoryMaintenanceScanner> scanner;
};

struct SideFileCase {
  const char* name;
  bool while_open;  // else between processes: the store is let go and opened again after the fault
  std::function<void(SideFileFixture&)> fault;
  std::string cause;               // in the refusal, after the file's name
  // The side file at its path holds the duplicate's text afterwards; not judged for a file moved
  // in under a running process, which a reader sees through the log the process keeps beside it.
  std::optional<bool> text_in_file_after;
  bool text_named_in_log;          // a line names the memory whose text the process alone holds
};

void PrintTo(const SideFileCase& c, std::ostream* out) { *out << c.name; }

void make_read_only(SideFileFixture& f) { std::filesystem::permissions(f.side_file(), std::filesystem::perms::owner_read); }
void empty_it(SideFileFixture& f) { std::filesystem::resize_file(f.side_file(), 0); }
void remove_it(SideFileFixture& f) { std::filesystem::remove(f.side_file()); }
void replace_by_another_stores(SideFileFixture& f) {
  const std::string other = f.other_side_file();
  // Moved over it: another file at the path, as a copy-in by rename makes it.
  std::filesystem::rename(other, f.side_file());
}
void copy_another_stores_in(SideFileFixture& f) {
  const std::string other = f.other_side_file();
  SideFileFixture::release_closed_keepers();  // its log emptied into it: the file whole
  std::filesystem::copy_file(other, f.side_file(), std::filesystem::copy_options::overwrite_existing);
}
void scribble_over(SideFileFixture& f) {
  std::ofstream out(f.side_file(), std::ios::binary | std::ios::trunc);
  out << std::string(8192, 'x');
}

const SideFileCase SIDE_FILE_CASES[] = {
    {"RemovedWhileOpen", true, remove_it, "was removed while in use", true, false},
    {"EmptiedWhileOpen", true, empty_it, "was truncated while in use", true, false},
    {"MadeReadOnlyWhileOpen", true, make_read_only, "was made read-only", true, true},
    {"ReplacedByAnotherStoresWhileOpen", true, replace_by_another_stores, "was replaced by another file while in use",
     std::nullopt, true},
    // Between processes, nothing but the file held the record: what the fault destroyed is gone,
    // and the run says why it stops.
    {"ReadOnlyAtOpen", false, make_read_only, "is read-only", true, false},
    {"EmptiedAtOpen", false, empty_it, "is empty (truncated)", false, false},
    {"AnotherStoresAtOpen", false, copy_another_stores_in, "belongs to another store file", false, false},
    {"DamagedAtOpen", false, scribble_over, "is damaged", false, false},
};

class EmbeddedSideFile : public ::testing::TestWithParam<SideFileCase> {
 protected:
  SideFileFixture f;
};

TEST_P(EmbeddedSideFile, ARunIsRefusedNamingTheFileAndNoTextGoesUnnamed) {
  const SideFileCase& c = GetParam();
  run_task(f.scanner->record_duplicate_put_back(standing_record()));
  if (!c.while_open) f.close_store();
  c.fault(f);
  if (!c.while_open) f.open_store();

  test_support::LogCapture logs("vesk_memory.memory_maintenance.embedded_store");
  // The run's first use of the records (settling what earlier runs left).
  try {
    (void)run_task(f.scanner->load_duplicate_put_backs(10));
    ADD_FAILURE() << "the run's use of the side file went through";
  } catch (const host::RuntimeError& error) {
    EXPECT_NE(error.message().find(f.side_file() + " " + c.cause), std::string::npos) << error.message();
  }
  if (c.text_in_file_after) EXPECT_EQ(holds_duplicate_text(texts_in(f.side_file())), *c.text_in_file_after);
  bool named = false;
  for (const std::string& line : logs.texts(vesk_core::LogLevel::error)) {
    if (line.starts_with("memory_maintenance_put_back_record_held_in_process memory_id=" + DUPLICATE_ID)) named = true;
  }
  EXPECT_EQ(named, c.text_named_in_log);

  // A file written anew from the records this process held serves the next run; any other is
  // refused again, before a group's kept memory is rewritten.
  const bool written_anew = c.while_open && c.text_in_file_after.value_or(false) && !c.text_named_in_log;
  if (written_anew) {
    EXPECT_NO_THROW(run_task(f.scanner->check_duplicate_put_backs()));
    const std::optional<DuplicatePutBack> record = run_task(f.scanner->load_duplicate_put_back(DUPLICATE_ID));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->duplicate.payload.value("data", ""), DUPLICATE_TEXT);
  } else {
    EXPECT_THROW(run_task(f.scanner->check_duplicate_put_backs()), host::RuntimeError);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, EmbeddedSideFile, ::testing::ValuesIn(SIDE_FILE_CASES),
                         [](const ::testing::TestParamInfo<SideFileCase>& info) { return std::string(info.param.name); });

// A side file an earlier version wrote (its tables alone, no stamp, in its rollback journal) is
// read as it is and its records put back; a later open finds it stamped for this store.
TEST(EmbeddedSideFileEarlierVersion, ItsRecordsAreReadAndTheFileIsTakenAsThisStores) {
  SideFileFixture f;
  f.scanner.reset();
  f.store.reset();
  {
    auto earlier = sqlite::connect(f.side_file());
    earlier->execute(
        "CREATE TABLE IF NOT EXISTS dedupe_put_backs (collection TEXT NOT NULL, duplicate_id TEXT NOT NULL, "
        "kept_id TEXT NOT NULL, user_id TEXT, agent_id TEXT, scopes TEXT NOT NULL, kept_deleted_while_standing "
        "INTEGER NOT NULL DEFAULT 0, version INTEGER NOT NULL, document TEXT NOT NULL, PRIMARY KEY (collection, "
        "duplicate_id))");
    earlier->execute("INSERT INTO dedupe_put_backs VALUES ('memories', ?, ?, 'erin', 'bot', '[\"USER\"]', 0, 1, ?)",
                     {DUPLICATE_ID, KEPT_ID,
                      put_back_document_of(standing_record()).dump()});
    earlier->close();
  }
  f.open_store();
  const std::vector<DuplicatePutBack> loaded = run_task(f.scanner->load_duplicate_put_backs(10));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].duplicate.id, DUPLICATE_ID);
  auto later = sqlite::connect(f.side_file());
  EXPECT_EQ(sqlite::as_text(later->execute("PRAGMA journal_mode").fetchone()->at(0)), "wal");
  later->close();
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance::embedded_side_file_test
