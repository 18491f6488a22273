/*
 * Keeps failed maintenance mutations until a later run resolves them, behind one Records interface
 * with a SQLite form for stores in a file and a map form for stores in memory. The public methods
 * check and tidy their input, then run the chosen form on a worker thread, where a mutex
 * serialises the calls. Both forms order records by a growing number: persisting gives a record a
 * new highest number, and loading renumbers the batch it returns, so loading changes state. A
 * loaded record stays kept until it is resolved.
 */
#include "vesk_memory/memory_maintenance/store/embedded_retry.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/no_destructor.hpp"
#include "sqlite/connection.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/sdk/embedded/maintenance_side_file.hpp"
#include "vesk_memory/memory_maintenance/store/retry_records.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

// The primary key is what makes INSERT OR REPLACE keep one row per collection and record. The
// retry_order column is not unique by constraint, so load breaks ties by record_id.
constexpr const char* EMBEDDED_RETRY_SCHEMA =
    "CREATE TABLE IF NOT EXISTS vesk_memory_maintenance_retry ("
    "collection TEXT NOT NULL, record_id TEXT NOT NULL, action TEXT NOT NULL, memory_id TEXT NOT NULL, "
    "content TEXT NOT NULL, metadata TEXT NOT NULL, retry_order INTEGER NOT NULL, "
    "PRIMARY KEY (collection, record_id))";

vesk_core::Logger& embedded_retry_logger() {
  static const auto instance =
      vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.embedded_store");
  return *instance;
}

// Drops empty and repeated ids and keeps the order of first appearance: "a", "", "b", "a" becomes
// "a", "b". The set takes its copy of an id before the id is moved into the result.
std::vector<std::string> distinct_record_ids(std::vector<std::string> record_ids) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (auto& id : record_ids) {
    if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  }
  return ids;
}

// Anything but an object is stored as an empty object. The file form's load skips rows whose
// metadata is not an object, so a null written as it stands would never be replayed.
host::Json stored_metadata(const vesk_core::Chunk& row) {
  return row.metadata.is_object() ? row.metadata : host::Json::object();
}

}  // namespace

// Where one store's records are kept; every call runs on a worker thread.
class EmbeddedMaintenanceRetryStore::Records {
 public:
  virtual ~Records() = default;
  virtual void persist(const std::vector<MemoryMaintenanceMutationRetry>& records) = 0;
  virtual std::vector<MemoryMaintenanceMutationRetry> load(int limit) = 0;
  virtual void resolve(const std::vector<std::string>& record_ids) = 0;
};

namespace {

// The records of a store file, in the file beside it.
class FileRetryRecords final : public EmbeddedMaintenanceRetryStore::Records {
 public:
  FileRetryRecords(std::string path, std::string store_file, std::string collection)
      : _path(std::move(path)), _store_file(std::move(store_file)), _collection(std::move(collection)) {}

  void persist(const std::vector<MemoryMaintenanceMutationRetry>& records) override {
    std::lock_guard lock(_mutex);
    sqlite::Connection& db = _open();
    // IMMEDIATE takes SQLite's write lock at the start rather than at the first insert. The batch
    // is kept whole or not at all, because any exception rolls it back and is passed on.
    db.execute("BEGIN IMMEDIATE");
    try {
      for (const auto& record : records) {
        // The new order is one above the highest in the whole table, across collections. With
        // orders 1, 2 and 3 present, a record that fails again moves from 1 to 4, behind the
        // others.
        db.execute(
            "INSERT OR REPLACE INTO vesk_memory_maintenance_retry "
            "(collection, record_id, action, memory_id, content, metadata, retry_order) VALUES (?, ?, ?, ?, ?, ?, "
            "(SELECT coalesce(max(retry_order), 0) + 1 FROM vesk_memory_maintenance_retry))",
            {_collection, record.record_id, record.action, record.memory.id, record.memory.content.value_or(""),
             stored_metadata(record.memory).dump()});
      }
      db.commit();
    } catch (...) {
      db.rollback();
      throw;
    }
  }

  std::vector<MemoryMaintenanceMutationRetry> load(int limit) override {
    std::lock_guard lock(_mutex);
    if (_never_written()) return {};
    sqlite::Connection& db = _open();
    std::vector<MemoryMaintenanceMutationRetry> records;
    std::vector<std::string> loaded_ids;
    std::size_t invalid = 0;
    // Selecting the batch and moving it back form one transaction, so no other writer can change
    // the orders in between. IMMEDIATE is used because this read is followed by updates.
    db.execute("BEGIN IMMEDIATE");
    try {
      for (const sqlite::Row& row : db.execute("SELECT record_id, action, memory_id, content, metadata FROM "
                                               "vesk_memory_maintenance_retry WHERE collection = ? "
                                               "ORDER BY retry_order, record_id LIMIT ?",
                                               {_collection, std::int64_t{limit}})) {
        const std::string& record_id = sqlite::as_text(row[0]);
        // The id is noted before the row is checked, so that unreadable rows move back too.
        // Otherwise they would stay at the front and fill every batch once there were as many of
        // them as the limit.
        loaded_ids.push_back(record_id);
        // What comes back from disk is checked as what went in: a record that does not read
        // is skipped (and moves back with the batch), never replayed half-understood.
        host::Json metadata = host::Json::parse(sqlite::as_text(row[4]), nullptr, false);
        const std::string& action = sqlite::as_text(row[1]);
        // Parsing was told not to throw, so malformed text arrives here as a value that is not an
        // object and fails the same check as metadata of the wrong kind.
        if (!metadata.is_object() ||
            (action != MAINTENANCE_MUTATION_ACTION_REPLACE && action != MAINTENANCE_MUTATION_ACTION_DELETE)) {
          ++invalid;
          continue;
        }
        records.push_back({.record_id = record_id,
                           .action = action,
                           .memory = {.id = sqlite::as_text(row[2]), .content = sqlite::as_text(row[3]),
                                      .metadata = std::move(metadata)}});
      }
      // Each update sees the one before it, so the batch keeps its own order at the back. With A,
      // B and C at 1, 2 and 3 and a limit of 2, A becomes 4 and B becomes 5, and the next load
      // starts with C.
      for (const std::string& id : loaded_ids) {
        db.execute("UPDATE vesk_memory_maintenance_retry SET retry_order = "
                   "(SELECT max(retry_order) + 1 FROM vesk_memory_maintenance_retry) "
                   "WHERE collection = ? AND record_id = ?",
                   {_collection, id});
      }
      db.commit();
    } catch (...) {
      db.rollback();
      throw;
    }
    // Logged only after the commit, so a batch that was rolled back is not reported as skipped.
    if (invalid != 0) embedded_retry_logger().warning("memory_maintenance_retry_invalid_records_skipped count=%s", invalid);
    return records;
  }

  void resolve(const std::vector<std::string>& record_ids) override {
    std::lock_guard lock(_mutex);
    if (_never_written()) return;
    sqlite::Connection& db = _open();
    db.execute("BEGIN IMMEDIATE");
    try {
      for (const std::string& id : record_ids) {
        // An id with no row deletes nothing and is no error. The collection is part of the match,
        // so equal ids of another collection in the same file stay.
        db.execute("DELETE FROM vesk_memory_maintenance_retry WHERE collection = ? AND record_id = ?", {_collection, id});
      }
      db.commit();
    } catch (...) {
      db.rollback();
      throw;
    }
  }

 private:
  // No record was ever kept: the file is made by the first one, not by a run that finds none.
  // REQUIRES: _mutex held.
  bool _never_written() const {
    std::error_code error;
    // An open side file answers first, so a file that has vanished since then is not taken for one
    // never written: the call goes on to _open, whose check can refuse it.
    return !_side && !std::filesystem::exists(_path, error);
  }

  // The side file, checked when opened and before each use: one no longer in place is let go
  // (opened and checked anew by the next use) and the use refused, naming it.
  // REQUIRES: _mutex held.
  sqlite::Connection& _open() {
    if (_side) {
      try {
        _side->check_in_place();
      } catch (const host::Exception&) {
        _side.reset();
        throw;
      }
    }
    if (!_side) {
      _side.emplace(open_embedded_maintenance_side_file(_path, _store_file));
      // Runs at each opening, for new and existing files alike; IF NOT EXISTS leaves a table that
      // is already there untouched.
      _side->db().execute(EMBEDDED_RETRY_SCHEMA);
    }
    return _side->db();
  }

  const std::string _path;
  const std::string _store_file;
  const std::string _collection;
  std::mutex _mutex;
  std::optional<MaintenanceSideFile> _side;  // guarded by _mutex
};

// The records of a store in memory, which live as long as the store: every run's retry store
// over one store object shares them.
class MemoryRetryRecords final : public EmbeddedMaintenanceRetryStore::Records {
 public:
  void persist(const std::vector<MemoryMaintenanceMutationRetry>& records) override {
    std::lock_guard lock(_mutex);
    for (const auto& record : records) {
      // A later failure of the same record overwrites the earlier one and takes a new order, which
      // puts it at the back as in the file form. The two lookups below always find the entry just
      // stored.
      _records.insert_or_assign(record.record_id, Entry{.record = record, .order = ++_last_order});
      _records.at(record.record_id).record.memory.metadata = stored_metadata(record.memory);
      // The file form has no column for the score, so it is cleared here and neither form gives
      // one back.
      _records.at(record.record_id).record.memory.score = std::nullopt;
    }
  }

  std::vector<MemoryMaintenanceMutationRetry> load(int limit) override {
    std::lock_guard lock(_mutex);
    // The map is sorted by id, so the entries are sorted by order here first. The pointers stay
    // valid because the mutex is held and nothing is added or erased meanwhile.
    std::multimap<std::uint64_t, Entry*> oldest;
    for (auto& [id, entry] : _records) oldest.emplace(entry.order, &entry);
    std::vector<MemoryMaintenanceMutationRetry> batch;
    for (auto& [order, entry] : oldest) {
      if (static_cast<int>(batch.size()) == limit) break;
      batch.push_back(entry->record);
    }
    // The batch already holds copies, so only the kept entries are renumbered, in batch order:
    // with a last order of 3, a batch of A and B moves to 4 and 5.
    for (const auto& record : batch) _records.at(record.record_id).order = ++_last_order;
    return batch;
  }

  void resolve(const std::vector<std::string>& record_ids) override {
    std::lock_guard lock(_mutex);
    for (const auto& id : record_ids) _records.erase(id);
  }

 private:
  struct Entry {
    MemoryMaintenanceMutationRetry record;
    std::uint64_t order = 0;
  };
  std::mutex _mutex;
  std::map<std::string, Entry> _records;  // guarded by _mutex
  std::uint64_t _last_order = 0;          // guarded by _mutex
};

// The records of each store in memory, by store object; a store gone takes its records along.
struct InMemoryRetryShelf {
  std::mutex mutex;
  // The weak keys do not keep a store alive. They are compared by ownership, not by address, so an
  // expired key keeps its place in the map and a new store at a reused address is not mistaken for
  // the old one.
  std::map<std::weak_ptr<mem0::MemoryVectorStore>, std::shared_ptr<MemoryRetryRecords>,
           std::owner_less<std::weak_ptr<mem0::MemoryVectorStore>>>
      by_store;  // guarded by mutex
};

std::shared_ptr<MemoryRetryRecords> in_memory_records_of(const std::shared_ptr<mem0::MemoryVectorStore>& store) {
  static host::NoDestructor<InMemoryRetryShelf> shelf;
  std::lock_guard lock(shelf->mutex);
  // Records of stores that are gone are cleared at the next lookup for any store, not at the
  // moment a store dies.
  std::erase_if(shelf->by_store, [](const auto& entry) { return entry.first.expired(); });
  auto& records = shelf->by_store[store];
  if (!records) records = std::make_shared<MemoryRetryRecords>();
  return records;
}

}  // namespace

std::string EmbeddedMaintenanceRetryStore::retry_file_of(const std::string& store_file) {
  return embedded_maintenance_side_file(store_file);
}

EmbeddedMaintenanceRetryStore::EmbeddedMaintenanceRetryStore(std::shared_ptr<mem0::MemoryVectorStore> store) {
  if (!store) throw host::ValueError("the embedded maintenance retry store needs a store");
  if (store->kept_in_file()) {
    // Each retry store over a file makes its own Records, with its own mutex and connection, so
    // between two of them it is the SQLite transactions that keep writes apart, not the mutex.
    _records = std::make_shared<FileRetryRecords>(retry_file_of(store->store_file()), store->store_file(),
                                                  store->collection());
  } else {
    _records = in_memory_records_of(store);
  }
}

EmbeddedMaintenanceRetryStore::~EmbeddedMaintenanceRetryStore() = default;

host::Task<void> EmbeddedMaintenanceRetryStore::persist_maintenance_mutation_failures(
    MemoryMaintenanceMutationResult result) {
  std::vector<MemoryMaintenanceMutationRetry> records = build_maintenance_mutation_retries(result);
  if (records.empty()) co_return;
  // The lambda shares ownership of the records, so they outlive this object if it goes away while
  // the worker thread is still busy.
  co_await host::to_thread([records_of = _records, records = std::move(records)] { records_of->persist(records); });
}

host::Task<std::vector<MemoryMaintenanceMutationRetry>>
EmbeddedMaintenanceRetryStore::load_maintenance_mutation_retries(int limit) {
  if (limit < 1) throw host::ValueError("limit must be at least 1");
  co_return co_await host::to_thread([records_of = _records, limit] { return records_of->load(limit); });
}

host::Task<void> EmbeddedMaintenanceRetryStore::resolve_maintenance_mutation_retries(
    std::vector<std::string> record_ids) {
  std::vector<std::string> ids = distinct_record_ids(std::move(record_ids));
  // With no usable id left, nothing is sent to the worker thread and no side file is opened.
  if (ids.empty()) co_return;
  co_await host::to_thread([records_of = _records, ids = std::move(ids)] { records_of->resolve(ids); });
}

}  // namespace vesk_memory::memory_maintenance
