// A backup put in place of a store file by restore_database_file: exactly the backup's rows,
// even beside the log a killed process left, which SQLite would otherwise replay over it; and
// only a backup that is what it replaces, from a file no process has open, onto a file no
// process has open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/memory_store_writer_child.hpp"
#include "mem0/vector_stores/file_restore.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "mem0/vector_stores/store_file.hpp"
#include "sqlite/connection.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace memory_store_restore_test {

namespace fs = std::filesystem;

// Opens the file as an ordinary store, so the open itself is part of what callers test, including
// the warnings it logs. The ids are sorted as text, which makes the result independent of listing
// order; "row-10" would come before "row-2", so the exact comparisons below use single-digit rows.
std::vector<std::string> restored_ids(const std::string& path, const std::string& collection = "mem0") {
  MemoryVectorStore store({.collection_name = collection, .embedding_model_dims = 2, .path = path});
  std::vector<std::string> ids;
  for (const OutputData& row : store.list({})) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Writes the half-open range from..to, one insert per row: add_rows(store, 2, 4) writes row-2 and
// row-3. The vector {1, i} has two elements to match the embedding_model_dims of 2 the stores here
// are opened with.
void add_rows(MemoryVectorStore& store, int from, int to) {
  for (int i = from; i < to; ++i) {
    store.insert({{1, static_cast<float>(i)}}, {{{"data", "row " + std::to_string(i)}, {"user_id", "u1"}}},
                 {"row-" + std::to_string(i)});
  }
}

// The store is a local, so it is closed before this returns. RestoreFiles relies on that: it
// copies the main file alone straight afterwards, and rows still in a "-wal" log would be absent
// from such a copy.
void write_store(const std::string& path, int from, int to, const std::string& collection = "mem0") {
  MemoryVectorStore store({.collection_name = collection, .embedding_model_dims = 2, .path = path});
  add_rows(store, from, to);
}

// Adds one "ADD" entry with no previous text, then closes the history on return, so that the file
// can be copied or restored by the next statement.
void write_history(const std::string& path, const std::string& memory_id) {
  SQLiteManager history(path);
  history.add_history(memory_id, std::nullopt, "text of " + memory_id, "ADD", {.created_at = "2026-01-01T00:00:00+00:00"});
}

// Reads in binary, with no translation or skipped whitespace. A file that cannot be opened gives
// an empty string and no error, so two missing files would compare equal.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file under `dir` and its bytes (SQLite's shared-memory indexes aside, which readers
// write): what a refused restore must leave exactly as it was.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    // Links are tested first because is_regular_file follows them: a link to a file would
    // otherwise be recorded as its target's contents, and a link replaced by a copy of that file
    // would go unnoticed. A dangling link is recorded too, by the target it names.
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file() && !name.ends_with("-shm")) {
      const std::string bytes = file_bytes(entry.path());
      // The size and hash stand for the contents, so a failed comparison prints a short line for a
      // file and not a whole database.
      files[name] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return files;
}

// A live store "vectors.db" (rows 0-3) with its history "history.db", their backups taken
// when the store held rows 0-1, and a backup of a store of another collection.
struct RestoreFiles {
  // Declared first because members are initialised in declaration order and the paths below are
  // built from it. It is also destroyed last.
  test_support::TempDir dir;
  std::string store = (dir.path() / "vectors.db").string();
  std::string history = (dir.path() / "history.db").string();
  std::string store_backup = (dir.path() / "backups" / "vectors.db").string();
  std::string history_backup = (dir.path() / "backups" / "history.db").string();
  std::string other_collection_backup = (dir.path() / "backups" / "other.db").string();

  // The order of steps makes the difference between live files and backups: rows 0-1 are written,
  // the copies taken, then rows 2-3 added. A restore that worked therefore shows two rows, and one
  // that did nothing shows four.
  RestoreFiles() {
    fs::create_directories(dir.path() / "backups");
    write_store(store, 0, 2);
    write_history(history, "row-0");
    fs::copy_file(store, store_backup);
    fs::copy_file(history, history_backup);
    write_store(store, 2, 4);
    write_history(history, "row-2");
    // Holds row-0 just as the store does, so the collection name is what sets this backup apart as
    // the wrong one.
    write_store(other_collection_backup, 0, 1, "other");
  }
};

// One case of the refusal table. The setup runs against a fresh RestoreFiles, and whatever must
// stay open during the call, a store, a history or a child process, goes into its second argument,
// which the test owns until the files have been compared.
struct RefusedRestore {
  const char* name;
  // Sets the case up; returns the call's backup, path and what the path is.
  std::function<std::tuple<std::string, std::string, RestoredFile>(RestoreFiles&, std::vector<std::shared_ptr<void>>&)> setup;
  // The words the refusal must hold, besides the file it names.
  std::vector<std::string> causes;
  // The file the refusal must name.
  std::function<std::string(const RestoreFiles&)> named;
};

// What a caller can state about the path being restored. Cases that pass {} state nothing, so
// there the refusal has to come from the files themselves.
const RestoredFile STORE{.kind = RestoredFile::Kind::store, .collection = "mem0"};
const RestoredFile HISTORY{.kind = RestoredFile::Kind::history};

// Builds the cases without running them: no file is touched until the test calls a setup. The
// lambdas capture nothing, which is why a path made in a setup is built again in the matching
// "named" function. A shared_ptr<void> keeps the deleter of the real type, so stores, histories
// and child processes can share one list.
std::vector<RefusedRestore> refused_restores() {
  using Held = std::vector<std::shared_ptr<void>>;
  using Call = std::tuple<std::string, std::string, RestoredFile>;
  return {
      {"a misspelt backup",
       [](RestoreFiles& f, Held&) { return Call{f.store_backup + "x", f.store, STORE}; },
       {"does not exist"},
       [](const RestoreFiles& f) { return f.store_backup + "x"; }},
      {"a backup in a folder that does not exist",
       [](RestoreFiles& f, Held&) { return Call{(f.dir.path() / "nowhere" / "vectors.db").string(), f.store, {}}; },
       {"does not exist"},
       [](const RestoreFiles& f) { return (f.dir.path() / "nowhere" / "vectors.db").string(); }},
      {"a file in a folder that does not exist",
       [](RestoreFiles& f, Held&) { return Call{f.store_backup, (f.dir.path() / "nowhere" / "vectors.db").string(), {}}; },
       {"folder", "does not exist"},
       [](const RestoreFiles& f) { return (f.dir.path() / "nowhere" / "vectors.db").string(); }},
      {"an empty backup",
       [](RestoreFiles& f, Held&) {
         const std::string empty = (f.dir.path() / "backups" / "empty.db").string();
         // The braces matter: with parentheses this would declare a variable called "empty" and
         // create no file. The temporary stream creates the file and closes it at once, leaving 0
         // bytes.
         std::ofstream{empty};
         return Call{empty, f.store, {}};
       },
       {"empty (0 bytes)"},
       [](const RestoreFiles& f) { return (f.dir.path() / "backups" / "empty.db").string(); }},
      {"a backup cut short",
       [](RestoreFiles& f, Held&) {
         const std::string cut = (f.dir.path() / "backups" / "cut.db").string();
         const std::string bytes = file_bytes(f.store_backup);
         // The first half keeps the start of the database, header included, so the file still
         // looks like SQLite at its beginning but lacks pages the header counts.
         std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
         return Call{cut, f.store, STORE};
       },
       {"damaged"},
       [](const RestoreFiles& f) { return (f.dir.path() / "backups" / "cut.db").string(); }},
      {"an SQLite database holding nothing of the library",
       [](RestoreFiles& f, Held&) {
         const std::string foreign = (f.dir.path() / "backups" / "foreign.db").string();
         // A valid database with a table of its own, so neither an unreadable format nor an empty
         // file can be the cause of the refusal. The connection is a temporary, released at the
         // end of the statement.
         sqlite::connect(foreign)->execute("CREATE TABLE customers (name TEXT)");
         return Call{foreign, f.store, {}};
       },
       {"no store or history file"},
       [](const RestoreFiles& f) { return (f.dir.path() / "backups" / "foreign.db").string(); }},
      {"a backup of another collection, told by the file it replaces",
       [](RestoreFiles& f, Held&) { return Call{f.other_collection_backup, f.store, {}}; },
       {"collection 'other'", "collection 'mem0'"},
       [](const RestoreFiles& f) { return f.other_collection_backup; }},
      {"a backup of another collection, told by the caller",
       [](RestoreFiles& f, Held&) {
         fs::remove(f.store);  // the file lost: only the caller knows its collection
         return Call{f.other_collection_backup, f.store, STORE};
       },
       {"collection 'other'", "collection 'mem0'"},
       [](const RestoreFiles& f) { return f.other_collection_backup; }},
      {"the history's backup onto the store",
       [](RestoreFiles& f, Held&) { return Call{f.history_backup, f.store, {}}; },
       {"is a history file", "is a store file"},
       [](const RestoreFiles& f) { return f.history_backup; }},
      {"the store's backup onto the history",
       [](RestoreFiles& f, Held&) { return Call{f.store_backup, f.history, {}}; },
       {"is a store file", "is a history file"},
       [](const RestoreFiles& f) { return f.store_backup; }},
      {"the store's backup onto a history file that is gone",
       [](RestoreFiles& f, Held&) {
         // With nothing left at the path to compare the backup with, only the HISTORY argument
         // tells that a history file belongs there.
         fs::remove(f.history);
         return Call{f.store_backup, f.history, HISTORY};
       },
       {"is a store file", "is a history file"},
       [](const RestoreFiles& f) { return f.store_backup; }},
      {"the arguments swapped while a process has the store open",
       [](RestoreFiles& f, Held& held) {
         held.push_back(std::make_shared<MemoryVectorStore>(
             MemoryVectorStore::Options{.embedding_model_dims = 2, .path = f.store}));
         // The live store is given as the backup and the real backup as the file to replace.
         // Carrying this out would overwrite the good copy with the live state, so the refusal
         // must name the store as the open file.
         return Call{f.store, f.store_backup, STORE};
       },
       {"open in this process", "as a live database"},
       [](const RestoreFiles& f) { return f.store; }},
      {"the store held by this process",
       [](RestoreFiles& f, Held& held) {
         // The same kind of hold as in the case before, but now the open file is the one to be
         // replaced, which gives a different cause in the message.
         held.push_back(std::make_shared<MemoryVectorStore>(
             MemoryVectorStore::Options{.embedding_model_dims = 2, .path = f.store}));
         return Call{f.store_backup, f.store, STORE};
       },
       {"in use by this process"},
       [](const RestoreFiles& f) { return f.store; }},
      {"the history held by this process",
       [](RestoreFiles& f, Held& held) {
         held.push_back(std::make_shared<SQLiteManager>(f.history));
         return Call{f.history_backup, f.history, HISTORY};
       },
       {"in use by this process"},
       [](const RestoreFiles& f) { return f.history; }},
      {"the history held by another process",
       [](RestoreFiles& f, Held& held) {
         auto holder = std::make_shared<KilledWriter>(f.history, 0, "hold-history");
         // Waiting for the report ensures that the child has the history open before the restore
         // is tried; without it the two processes would race. It throws because the fatal gtest
         // assertions cannot be used in a function that returns a value.
         if (holder->next_report() != 1) throw std::runtime_error("the holder did not open the history");
         held.push_back(holder);
         return Call{f.history_backup, f.history, HISTORY};
       },
       {"in use by another process (pid "},
       [](const RestoreFiles& f) { return f.history; }},
      {"the history's backup held by another process (the arguments swapped)",
       [](RestoreFiles& f, Held& held) {
         auto holder = std::make_shared<KilledWriter>(f.history, 0, "hold-history");
         if (holder->next_report() != 1) throw std::runtime_error("the holder did not open the history");
         held.push_back(holder);
         // The file held by the child is passed as the backup here, so the check across processes
         // is exercised on the source as well as on the target.
         return Call{f.history, f.history_backup, HISTORY};
       },
       {"open in another process (pid ", "as a live database"},
       [](const RestoreFiles& f) { return f.history; }},
      {"a symbolic link that points nowhere",
       [](RestoreFiles& f, Held&) {
         const std::string link = (f.dir.path() / "linked.db").string();
         // The link exists but its target's folder "gone" was not created, so following the link
         // leads to no place where a file could be put.
         fs::create_symlink(f.dir.path() / "gone" / "vectors.db", link);
         return Call{f.store_backup, link, STORE};
       },
       {"symbolic link", "cannot be reached"},
       [](const RestoreFiles& f) { return (f.dir.path() / "linked.db").string(); }},
  };
}

// Runs each case on its own files: set up, take a snapshot, attempt the restore, check the
// message, compare the snapshot, then reopen the store. The expectations are non-fatal, so a
// failing case does not hide the ones after it.
TEST(MemoryStoreRestore, ARefusedRestoreChangesNoFileAndNamesItsFileAndCause) {
  for (const RefusedRestore& refused : refused_restores()) {
    SCOPED_TRACE(refused.name);
    RestoreFiles files;
    // Declared after the files so that it is destroyed before them: stores and child processes let
    // go before the temporary folder is removed.
    std::vector<std::shared_ptr<void>> held;
    const auto [backup, path, expected] = refused.setup(files, held);
    // One setup deletes the store to stand for a lost file, and then there are no rows to check at
    // the end.
    const bool store_there = fs::exists(files.store);
    // Taken after the setup, so the files, links and logs the setup made count as the state to be
    // preserved.
    const std::map<std::string, std::string> before = files_under(files.dir.path());
    try {
      restore_database_file(backup, path, expected);
      // Reached only if the restore did not throw. An exception of a type outside host::Exception
      // is not caught below and fails the test as well.
      ADD_FAILURE() << "restored";
    } catch (const host::Exception& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(refused.named(files)), std::string::npos) << message;
      for (const std::string& cause : refused.causes) EXPECT_NE(message.find(cause), std::string::npos) << message;
    }
    // Compared while the holders are still open. Closing the last connection to an SQLite file can
    // move its log into the main file and delete the log, which would look like a change made by
    // the restore.
    EXPECT_EQ(files_under(files.dir.path()), before);
    // Lets go of the open stores and processes before the store is opened again for the check of
    // its rows.
    held.clear();
    // The live store is still whole and its own.
    if (store_there) EXPECT_EQ(restored_ids(files.store), (std::vector<std::string>{"row-0", "row-1", "row-2", "row-3"}));
  }
}

TEST(MemoryStoreRestore, ARestoreOfTheStoreAndItsHistoryLeavesExactlyTheBackups) {
  RestoreFiles files;
  restore_database_file(files.store_backup, files.store, STORE);
  restore_database_file(files.history_backup, files.history, HISTORY);
  // The bytes are compared before either file is opened, since opening a database may itself write
  // to it.
  EXPECT_EQ(file_bytes(files.store), file_bytes(files.store_backup));
  EXPECT_EQ(file_bytes(files.history), file_bytes(files.history_backup));
  EXPECT_EQ(restored_ids(files.store), (std::vector<std::string>{"row-0", "row-1"}));
  SQLiteManager history(files.history);
  EXPECT_EQ(history.get_history("row-0").size(), 1u);
  // The entry for row-2 was added after the backup was taken, so its absence shows that the later
  // history is gone and not merged in.
  EXPECT_TRUE(history.get_history("row-2").empty());
  // Without being told, each file is taken as what it replaces.
  EXPECT_NO_THROW(restore_database_file(files.store_backup, files.store));
}

TEST(MemoryStoreRestore, AStoreBehindASymbolicLinkIsRestoredThroughIt) {
  RestoreFiles files;
  const fs::path link = files.dir.path() / "linked.db";
  fs::create_symlink(files.store, link);
  restore_database_file(files.store_backup, link.string(), STORE);
  // A rename onto the link's own path would have replaced the link with a regular file and left
  // the real store as it was. This check and the next one together rule that out.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(file_bytes(files.store), file_bytes(files.store_backup));
  EXPECT_EQ(restored_ids(link.string()), (std::vector<std::string>{"row-0", "row-1"}));
}

TEST(MemoryStoreRestore, TheCopyAStoppedRestoreLeftIsReplacedByTheNextOne) {
  RestoreFiles files;
  // What a kill during the copy leaves: part of the backup beside the file, the file as it was.
  const std::string bytes = file_bytes(files.store_backup);
  std::ofstream(files.store + ".restoring", std::ios::binary) << bytes.substr(0, bytes.size() / 3);
  // Counts the warnings that name the leftover copy, so the checks below tell one warning from
  // none and from repeated ones.
  const auto named_leftover = [&](const test_support::LogCapture& logs) {
    const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
    return std::count_if(warnings.begin(), warnings.end(), [&](const std::string& line) {
      return line.find(files.store + ".restoring") != std::string::npos;
    });
  };
  {
    // The next open says the file is not the backup's.
    test_support::LogCapture logs;
    EXPECT_EQ(restored_ids(files.store), (std::vector<std::string>{"row-0", "row-1", "row-2", "row-3"}));
    EXPECT_EQ(named_leftover(logs), 1);
  }
  {
    test_support::LogCapture logs;
    restore_database_file(files.store_backup, files.store, STORE);
    // The open above warned about the leftover but did not remove it, so the restore meets it
    // again and gives its own warning before replacing it.
    EXPECT_EQ(named_leftover(logs), 1);
  }
  EXPECT_FALSE(fs::exists(files.store + ".restoring"));
  test_support::LogCapture logs;
  EXPECT_EQ(restored_ids(files.store), (std::vector<std::string>{"row-0", "row-1"}));
  EXPECT_EQ(named_leftover(logs), 0);
}

// A real process killed while it writes the copy: the store is its old state, whole; the next open
// names the leftover, and the next restore replaces it and puts the whole backup in place.
TEST(MemoryStoreRestore, ARestoreKilledWhileWritingItsCopyLeavesTheOldStoreAndTheNextRestoreEndsIt) {
  RestoreFiles files;
  // A backup of several parts of the copy: the kill lands with part of it written.
  const std::string large_backup = (files.dir.path() / "backups" / "large.db").string();
  // Starts with row-0 and row-1 from the small backup. The rows added below begin at 10, so no id
  // collides with these or with the live store's rows 2 and 3.
  fs::copy_file(files.store_backup, large_backup);
  {
    MemoryVectorStore store({.embedding_model_dims = 2, .path = large_backup});
    std::vector<std::vector<float>> vectors;
    std::vector<host::Json> payloads;
    std::vector<std::string> ids;
    for (int i = 10; i < 1010; ++i) {
      vectors.push_back({1, static_cast<float>(i)});
      payloads.push_back({{"data", std::string(3000, static_cast<char>('a' + i % 26))}, {"user_id", "u1"}});
      ids.push_back("row-" + std::to_string(i));
    }
    // One insert for all 1000 rows. The store closes at the end of this block, so the size checks
    // and the restore see a finished file.
    store.insert(vectors, payloads, ids);
  }
  // 1000 rows of 3000 bytes of text come to about 3,000,000 bytes, above the 2,097,152 asked for
  // here. A small backup could be copied whole before a kill could land in the middle.
  ASSERT_GT(fs::file_size(large_backup), 2u * 1024 * 1024);
  const std::string store_before = file_bytes(files.store);
  const std::string copy = files.store + ".restoring";
  {
    KilledWriter restoring({files.store, large_backup, "restore"});
    const std::optional<std::int64_t> written = restoring.next_report();
    // The child reports how many bytes of the copy it has written. No value means that it ended
    // without reporting, and then there is no moment to kill it at.
    ASSERT_TRUE(written.has_value()) << "the restore ended before its copy was written";
    EXPECT_EQ(WTERMSIG(restoring.kill_now()), SIGKILL);
    EXPECT_LT(static_cast<std::uintmax_t>(*written), fs::file_size(large_backup));
    // The first check shows the copy was unfinished at the kill. This one shows that the file is
    // exactly as long as reported, so nothing was written between the report and the kill.
    EXPECT_EQ(fs::file_size(copy), static_cast<std::uintmax_t>(*written));
  }
  // Read before the store is opened again, so an open that writes to the file cannot blur the
  // comparison with the old bytes.
  EXPECT_EQ(file_bytes(files.store), store_before);
  const auto named_leftover = [&](const test_support::LogCapture& logs) {
    const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
    return std::count_if(warnings.begin(), warnings.end(),
                         [&](const std::string& line) { return line.find(copy) != std::string::npos; });
  };
  {
    test_support::LogCapture logs;
    EXPECT_EQ(restored_ids(files.store), (std::vector<std::string>{"row-0", "row-1", "row-2", "row-3"}));
    EXPECT_EQ(named_leftover(logs), 1);
  }
  // Called with the partial copy still in place: no cleaning up by hand is needed between a killed
  // restore and the next.
  restore_database_file(large_backup, files.store, STORE);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(file_bytes(files.store), file_bytes(large_backup));
  test_support::LogCapture logs;
  // Two rows from the small backup plus the 1000 added make 1002. The live store's row-2 and row-3
  // must not be among them, or the count would be 1004.
  EXPECT_EQ(restored_ids(files.store).size(), 1002u);
  EXPECT_EQ(named_leftover(logs), 0);
}

TEST(MemoryStoreRestore, ARestoreVoidsTheStoresPutBackRecordsAndKeepsItsOtherRecords) {
  RestoreFiles files;
  const std::string side_file = files.store + STORE_MAINTENANCE_SIDE_FILE_SUFFIX;
  {
    const std::shared_ptr<sqlite::Connection> side = sqlite::connect(side_file);
    side->execute(std::string("CREATE TABLE ") + STORE_PUT_BACK_RECORDS_TABLE + " (collection TEXT, duplicate_id TEXT)");
    // Names row-3, which the live store holds and the backup, with rows 0 and 1, does not. Once
    // the restore is done, this record would speak of a row the store no longer has.
    side->execute(std::string("INSERT INTO ") + STORE_PUT_BACK_RECORDS_TABLE + " VALUES ('mem0', 'row-3')");
    side->execute("CREATE TABLE vesk_memory_maintenance_retry (collection TEXT, record_id TEXT)");
    side->execute("INSERT INTO vesk_memory_maintenance_retry VALUES ('mem0', 'graph-1')");
  }
  restore_database_file(files.store_backup, files.store, STORE);
  const std::shared_ptr<sqlite::Connection> side = sqlite::connect(side_file);
  // Selecting from a missing table is an error, so this also requires that the table is still
  // there, emptied and not dropped.
  EXPECT_TRUE(side->execute(std::string("SELECT * FROM ") + STORE_PUT_BACK_RECORDS_TABLE).fetchall().empty());
  EXPECT_EQ(side->execute("SELECT * FROM vesk_memory_maintenance_retry").fetchall().size(), 1u);
}

}  // namespace memory_store_restore_test

namespace {

namespace fs = std::filesystem;
using memory_store_restore_test::add_rows;
using memory_store_restore_test::restored_ids;

TEST(MemoryStoreRestore, ABackupRestoredBesideAKilledProcesssLogHoldsExactlyItsRows) {
  test_support::TempDir dir;
  // The crashed state is assembled in a folder of its own, so no process has those files open when
  // the restore runs, although the live store they are copied from was open during the copying.
  const fs::path live = dir.path() / "live";
  const fs::path crashed = dir.path() / "crashed";
  fs::create_directories(live);
  fs::create_directories(crashed);
  const std::string live_file = (live / "vectors.db").string();
  const std::string backup = (dir.path() / "backup.db").string();
  {
    MemoryVectorStore store({.embedding_model_dims = 2, .path = live_file});
    add_rows(store, 0, 5);
  }
  fs::copy_file(live_file, backup);  // taken while no process has the file open
  {
    // Five more rows, in the log: what a process killed now leaves is the file and its log.
    MemoryVectorStore store({.embedding_model_dims = 2, .path = live_file});
    add_rows(store, 5, 10);
    fs::copy_file(live_file, crashed / "vectors.db");
    // Copied while the store is still open: closing the last connection would normally move the
    // log into the main file and delete it, and rows 5-9 would no longer depend on the log.
    fs::copy_file(live_file + "-wal", crashed / "vectors.db-wal");
  }
  const std::string crashed_file = (crashed / "vectors.db").string();
  // An empty log would have nothing to replay, and the test would pass without exercising the case
  // it is for.
  ASSERT_GT(fs::file_size(crashed_file + "-wal"), 0u);

  restore_database_file(backup, crashed_file);
  EXPECT_FALSE(fs::exists(crashed_file + "-wal"));
  EXPECT_FALSE(fs::exists(crashed / "vectors.db.restoring"));
  // Rows 5-9 were in the killed state's files and not in the backup. Had the old log survived
  // beside the restored file, opening it could have brought them back.
  EXPECT_EQ(restored_ids(crashed_file), (std::vector<std::string>{"row-0", "row-1", "row-2", "row-3", "row-4"}));
}

TEST(MemoryStoreRestore, AStoreFileAProcessHoldsIsNotRestored) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  const std::string backup = (dir.path() / "backup.db").string();
  {
    MemoryVectorStore store({.embedding_model_dims = 2, .path = path});
    add_rows(store, 0, 1);
  }
  fs::copy_file(path, backup);
  MemoryVectorStore store({.embedding_model_dims = 2, .path = path});
  add_rows(store, 1, 2);
  // Checked by type, where the table of refusals checks the message. The store has the file open
  // and holds row-1, which the backup lacks, so a replacement would lose that row.
  EXPECT_THROW(restore_database_file(backup, path), StoreInUseError);
  EXPECT_EQ(store.size(), 2u);
  add_rows(store, 2, 3);  // the store's file is still its own
  EXPECT_EQ(store.size(), 3u);
}

}  // namespace
}  // namespace mem0
