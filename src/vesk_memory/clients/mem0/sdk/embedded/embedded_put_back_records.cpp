#include "vesk_memory/clients/mem0/sdk/embedded/embedded_put_back_records.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "host/errors.hpp"
#include "host/no_destructor.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/sdk/embedded/maintenance_side_file.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

namespace f = put_back_fields;

constexpr const char* IN_MEMORY_DATABASE = ":memory:";

constexpr const char* CREATE_PUT_BACKS =
    "CREATE TABLE IF NOT EXISTS dedupe_put_backs ("
    "collection TEXT NOT NULL, duplicate_id TEXT NOT NULL, kept_id TEXT NOT NULL, user_id TEXT, agent_id TEXT, "
    "scopes TEXT NOT NULL, kept_deleted_while_standing INTEGER NOT NULL DEFAULT 0, version INTEGER NOT NULL, "
    "document TEXT NOT NULL, PRIMARY KEY (collection, duplicate_id))";
constexpr const char* CREATE_PUT_BACKS_BY_KEPT =
    "CREATE INDEX IF NOT EXISTS dedupe_put_backs_by_kept ON dedupe_put_backs (collection, kept_id)";
constexpr const char* CREATE_PUT_BACKS_BY_OWNER =
    "CREATE INDEX IF NOT EXISTS dedupe_put_backs_by_owner ON dedupe_put_backs (collection, user_id, agent_id)";

vesk_core::Logger& put_back_side_file_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.embedded_store");
  return *instance;
}

// The keepers of this process, one per store object while it lives.
struct EmbeddedPutBackKeepers {
  struct Entry {
    const mem0::MemoryVectorStore* key;
    std::weak_ptr<mem0::MemoryVectorStore> store;
    // Null: the store's side file was found missing since the store opened its file. It holds
    // the file while it lives, and a process makes records only through a store holding it, so
    // until this process makes a keeper for it (of()), the side file stays missing.
    std::shared_ptr<EmbeddedPutBackRecords> records;
  };
  std::mutex mutex;
  std::vector<Entry> entries;  // guarded by mutex
};

EmbeddedPutBackKeepers& embedded_put_back_keepers() {
  static host::NoDestructor<EmbeddedPutBackKeepers> keepers;
  return *keepers;
}

// The keeper of `store`, made when `make` says so. REQUIRES: keepers.mutex held.
std::shared_ptr<EmbeddedPutBackRecords> embedded_put_back_keeper(EmbeddedPutBackKeepers& keepers,
                                                                 const std::shared_ptr<mem0::MemoryVectorStore>& store,
                                                                 bool make) {
  // A store gone takes its keeper along (another store may take its address later).
  std::erase_if(keepers.entries, [](const EmbeddedPutBackKeepers::Entry& entry) { return entry.store.expired(); });
  auto entry = std::find_if(keepers.entries.begin(), keepers.entries.end(),
                            [&](const EmbeddedPutBackKeepers::Entry& kept) { return kept.key == store.get(); });
  if (entry != keepers.entries.end() && (entry->records || !make)) return entry->records;
  std::string path = IN_MEMORY_DATABASE;
  if (store->kept_in_file()) {
    path = embedded_maintenance_side_file(store->store_file());
    std::error_code missing;
    if (!make && !std::filesystem::exists(path, missing)) {
      keepers.entries.push_back({.key = store.get(), .store = store, .records = nullptr});
      return nullptr;
    }
  } else if (!make) {
    return nullptr;
  }
  auto records = std::make_shared<EmbeddedPutBackRecords>(store, path, store->collection());
  if (entry != keepers.entries.end()) {
    entry->records = records;
  } else {
    keepers.entries.push_back({.key = store.get(), .store = store, .records = records});
  }
  return records;
}

std::optional<std::string> put_back_text_field(const host::Json& document, const char* field) {
  const auto found = document.find(field);
  if (found == document.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
  return found->get<std::string>();
}

sqlite::SqlValue put_back_nullable(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// The stored document of a row, the owner's mark applied; nothing for one that is not a record.
std::optional<host::Json> put_back_document_of_row(const std::string& document_text, bool marked) {
  host::Json document = host::Json::parse(document_text, nullptr, false);
  if (document.is_discarded() || !document.is_object() || !put_back_text_field(document, f::DUPLICATE_ID)) {
    return std::nullopt;
  }
  document[f::KEPT_DELETED_WHILE_STANDING] = marked;
  return document;
}

}  // namespace

std::shared_ptr<EmbeddedPutBackRecords> EmbeddedPutBackRecords::of(
    const std::shared_ptr<mem0::MemoryVectorStore>& store) {
  if (!store) throw host::ValueError("the embedded put-back records need a store");
  EmbeddedPutBackKeepers& keepers = embedded_put_back_keepers();
  std::lock_guard lock(keepers.mutex);
  return embedded_put_back_keeper(keepers, store, true);
}

std::shared_ptr<EmbeddedPutBackRecords> EmbeddedPutBackRecords::kept_for(
    const std::shared_ptr<mem0::MemoryVectorStore>& store) {
  if (!store) return nullptr;
  EmbeddedPutBackKeepers& keepers = embedded_put_back_keepers();
  std::lock_guard lock(keepers.mutex);
  return embedded_put_back_keeper(keepers, store, false);
}

bool EmbeddedPutBackRecords::may_be_kept_for(const std::shared_ptr<mem0::MemoryVectorStore>& store) {
  if (!store) return false;
  EmbeddedPutBackKeepers& keepers = embedded_put_back_keepers();
  // Never waits behind a keeper being made (a side file being opened and checked): "maybe".
  std::unique_lock lock(keepers.mutex, std::try_to_lock);
  if (!lock) return true;
  for (const EmbeddedPutBackKeepers::Entry& entry : keepers.entries) {
    if (entry.key == store.get() && !entry.store.expired()) return entry.records != nullptr;
  }
  // A store in memory has records only through a keeper of this process; a store file's side
  // file not looked for yet may hold an earlier process's.
  return store->kept_in_file();
}

EmbeddedPutBackRecords::EmbeddedPutBackRecords(std::weak_ptr<mem0::MemoryVectorStore> store, const std::string& path,
                                               std::string collection)
    : _store(std::move(store)), _collection(std::move(collection)) {
  if (path == IN_MEMORY_DATABASE) {
    _db = sqlite::connect(path);
  } else {
    const std::shared_ptr<mem0::MemoryVectorStore> owner = _store.lock();
    _store_file = owner ? owner->store_file() : std::string();
    _side.emplace(open_embedded_maintenance_side_file(path, _store_file));
    _db = _side->connection();
  }
  _db->execute(CREATE_PUT_BACKS);
  _db->execute(CREATE_PUT_BACKS_BY_KEPT);
  _db->execute(CREATE_PUT_BACKS_BY_OWNER);
  for (const sqlite::Row& row : _db->execute("SELECT max(version) FROM dedupe_put_backs WHERE collection = ?", {_collection})) {
    if (!sqlite::is_null(row[0])) _next_version = sqlite::as_int(row[0]) + 1;
  }
  _mirror_all();
}

EmbeddedPutBackRecords::~EmbeddedPutBackRecords() {
  try {
    _db->close();
  } catch (...) {
    // Closing a connection whose statements all ended does not fail; nothing to do if it did.
  }
}

namespace {

constexpr const char* MIRRORED_ROW_COLUMNS =
    "SELECT duplicate_id, kept_id, user_id, agent_id, scopes, kept_deleted_while_standing, version, document "
    "FROM dedupe_put_backs WHERE collection = ?";

std::optional<std::string> nullable_text(const sqlite::SqlValue& value) {
  if (sqlite::is_null(value)) return std::nullopt;
  return sqlite::as_text(value);
}

}  // namespace

EmbeddedPutBackRecords::MirroredRow EmbeddedPutBackRecords::_mirrored_row_of(const sqlite::Row& row) {
  return MirroredRow{.kept_id = sqlite::as_text(row[1]),
                     .user_id = nullable_text(row[2]),
                     .agent_id = nullable_text(row[3]),
                     .scopes = sqlite::as_text(row[4]),
                     .marked = sqlite::as_int(row[5]),
                     .version = sqlite::as_int(row[6]),
                     .document = sqlite::as_text(row[7])};
}

void EmbeddedPutBackRecords::_mirror_all() {
  if (!_side) return;
  _copy.clear();
  for (const sqlite::Row& row : _db->execute(MIRRORED_ROW_COLUMNS, {_collection})) {
    _copy[sqlite::as_text(row[0])] = _mirrored_row_of(row);
  }
}

void EmbeddedPutBackRecords::_mirror(const std::vector<std::string>& ids) {
  if (!_side) return;
  for (const std::string& id : ids) {
    _copy.erase(id);
    for (const sqlite::Row& row : _db->execute(std::string(MIRRORED_ROW_COLUMNS) + " AND duplicate_id = ?", {_collection, id})) {
      _copy[id] = _mirrored_row_of(row);
    }
  }
}

void EmbeddedPutBackRecords::_write_unflushed(const std::function<void()>& write) {
  if (_side) {
    _side->write_unflushed(write);
  } else {
    write();
  }
}

void EmbeddedPutBackRecords::_rewrite_side_file() {
  const std::string path = _side->path();
  try {
    _db->close();
  } catch (...) {
    // The file it held is gone; nothing of it is read again.
  }
  std::error_code ignored;
  // A log or shared-memory file left beside the path belongs to the file that went: a new file
  // must not replay it.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
  _side.emplace(open_embedded_maintenance_side_file(path, _store_file));
  _db = _side->connection();
  _db->execute(CREATE_PUT_BACKS);
  _db->execute(CREATE_PUT_BACKS_BY_KEPT);
  _db->execute(CREATE_PUT_BACKS_BY_OWNER);
  sqlite::in_transaction(*_db, "BEGIN IMMEDIATE", [&] {
    for (const auto& [duplicate_id, row] : _copy) {
      _db->execute(
          "INSERT OR REPLACE INTO dedupe_put_backs (collection, duplicate_id, kept_id, user_id, agent_id, scopes, "
          "kept_deleted_while_standing, version, document) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {_collection, duplicate_id, row.kept_id, put_back_nullable(row.user_id), put_back_nullable(row.agent_id),
           row.scopes, row.marked, row.version, row.document});
    }
  });
}

void EmbeddedPutBackRecords::check_usable() {
  std::lock_guard lock(_mutex);
  _check_side_file(true);
}

EmbeddedPutBackRecords::MirrorResync::~MirrorResync() {
  if (std::uncaught_exceptions() == _exceptions) return;
  try {
    _records._mirror_all();
  } catch (...) {
    // The copy stays as it was; the next write of each record sets it again.
  }
}

void EmbeddedPutBackRecords::_check_side_file(bool refuse) {
  if (!_side) return;
  try {
    _side->check_in_place();
    return;
  } catch (const host::Exception& found) {
    const std::string side_file = _side->path();
    bool rewritten = false;
    if (_side->lost_from_its_path()) {
      try {
        _rewrite_side_file();
        rewritten = true;
      } catch (const host::Exception& again) {
        put_back_side_file_logger().error("memory_maintenance_side_file_not_rewritten side_file=%s cause=%s",
                                          side_file, again.message());
      }
    }
    put_back_side_file_logger().error(
        "memory_maintenance_side_file_unusable side_file=%s cause=%s records=%s%s", side_file, found.message(),
        _copy.size(), rewritten ? " action=written anew from the records this process holds" : "");
    if (!rewritten) {
      // Each record whose text this process alone still holds, by the memory it would put back.
      for (const auto& [duplicate_id, row] : _copy) {
        put_back_side_file_logger().error(
            "memory_maintenance_put_back_record_held_in_process memory_id=%s kept_memory_id=%s side_file=%s: the "
            "record stands only in this process until the side file is mended",
            duplicate_id, row.kept_id, side_file);
      }
    }
    if (refuse) throw;
  }
}

std::int64_t EmbeddedPutBackRecords::_take_version() { return _next_version++; }

void EmbeddedPutBackRecords::keep(const host::Json& document) {
  const std::optional<std::string> duplicate_id =
      document.is_object() ? put_back_text_field(document, f::DUPLICATE_ID) : std::nullopt;
  const std::optional<std::string> kept_id =
      document.is_object() ? put_back_text_field(document, f::KEPT_ID) : std::nullopt;
  if (!duplicate_id || !kept_id) throw host::ValueError("a put-back record names its duplicate and its kept row");
  host::Json scopes = host::Json::array();
  if (const auto found = document.find(f::SCOPES); found != document.end() && found->is_array()) scopes = *found;
  host::Json unmarked = document;
  unmarked.erase(f::KEPT_DELETED_WHILE_STANDING);
  unmarked.erase(f::HELD_UNTIL);
  std::lock_guard lock(_mutex);
  _check_side_file(true);
  _holds.erase(*duplicate_id);  // a record kept anew is no longer the one held
  _db->execute(
      "INSERT OR REPLACE INTO dedupe_put_backs (collection, duplicate_id, kept_id, user_id, agent_id, scopes, "
      "kept_deleted_while_standing, version, document) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)",
      {_collection, *duplicate_id, *kept_id, put_back_nullable(put_back_text_field(document, f::USER_ID)),
       put_back_nullable(put_back_text_field(document, f::AGENT_ID)), scopes.dump(), _take_version(), unmarked.dump()});
  _mirror({*duplicate_id});
}

std::vector<host::Json> EmbeddedPutBackRecords::load(int limit, const std::string& after) {
  if (limit < 1) throw host::ValueError("limit must be at least 1");
  std::vector<host::Json> documents;
  std::lock_guard lock(_mutex);
  _check_side_file(true);
  // Read past rows that are no record, so that they never hide the records behind them.
  _db->each_row("SELECT document, kept_deleted_while_standing FROM dedupe_put_backs WHERE collection = ? "
                "AND duplicate_id > ? ORDER BY duplicate_id",
                {_collection, after},
                [&](const sqlite::RowView& row) {
                  if (documents.size() >= static_cast<std::size_t>(limit)) return;
                  if (std::optional<host::Json> document =
                          put_back_document_of_row(std::string(row.text(0)), row.integer(1) != 0)) {
                    documents.push_back(std::move(*document));
                  }
                });
  return documents;
}

std::optional<EmbeddedPutBackRecords::Kept> EmbeddedPutBackRecords::load_one(const std::string& duplicate_id) {
  std::lock_guard lock(_mutex);
  _check_side_file(true);
  for (const sqlite::Row& row :
       _db->execute("SELECT document, kept_deleted_while_standing, version FROM dedupe_put_backs "
                    "WHERE collection = ? AND duplicate_id = ?",
                    {_collection, duplicate_id})) {
    std::optional<host::Json> document = put_back_document_of_row(sqlite::as_text(row[0]), sqlite::as_int(row[1]) != 0);
    if (!document) return std::nullopt;
    const auto hold = _holds.find(duplicate_id);
    const bool held = hold != _holds.end() && hold->second.until > std::chrono::steady_clock::now();
    return Kept{.document = std::move(*document), .version = sqlite::as_int(row[2]), .held = held};
  }
  return std::nullopt;
}

void EmbeddedPutBackRecords::drop(const std::string& duplicate_id) {
  std::lock_guard lock(_mutex);
  _check_side_file(true);
  // A drop lost to a power cut leaves a record the next run settles, never a text lost.
  _write_unflushed([&] { _delete_record(duplicate_id); });
}

bool EmbeddedPutBackRecords::drop_if(const std::string& duplicate_id, std::int64_t version) {
  std::lock_guard lock(_mutex);
  _check_side_file(true);
  bool dropped = false;
  _write_unflushed([&] {
    dropped = _db->execute("DELETE FROM dedupe_put_backs WHERE collection = ? AND duplicate_id = ? AND version = ?",
                           {_collection, duplicate_id, version})
                  .rowcount() == 1;
  });
  if (dropped) {
    _holds.erase(duplicate_id);
    _copy.erase(duplicate_id);
  }
  return dropped;
}

void EmbeddedPutBackRecords::_delete_record(const std::string& duplicate_id) {
  _db->execute("DELETE FROM dedupe_put_backs WHERE collection = ? AND duplicate_id = ?", {_collection, duplicate_id});
  _holds.erase(duplicate_id);
  _copy.erase(duplicate_id);
}

void EmbeddedPutBackRecords::owner_deleted_by_id(const std::vector<std::string>& requested,
                                                 const std::vector<std::string>& deleted) {
  const std::set<std::string> named(requested.begin(), requested.end());
  const std::set<std::string> removed(deleted.begin(), deleted.end());
  // Stored now, by the store's own read; false when unknown (the record is then void).
  const std::shared_ptr<mem0::MemoryVectorStore> store = _store.lock();
  auto duplicate_stands = [&store](const std::string& id) {
    if (!store) return false;
    try {
      return store->get(id).has_value();
    } catch (const host::Exception&) {
      return false;
    }
  };
  std::lock_guard lock(_mutex);
  _check_side_file(false);
  std::vector<std::string> marked;
  const MirrorResync resync(*this);
  sqlite::in_transaction(*_db, "BEGIN IMMEDIATE", [&] {
    marked.clear();  // a transaction retried starts over
    // The owner deleted the duplicate itself: it stays deleted, whoever's delete came first.
    for (const std::string& id : named) _delete_record(id);
    for (const std::string& kept_id : removed) {
      std::vector<std::string> duplicates;
      for (const sqlite::Row& row :
           _db->execute("SELECT duplicate_id FROM dedupe_put_backs WHERE collection = ? AND kept_id = ?",
                        {_collection, kept_id})) {
        duplicates.push_back(sqlite::as_text(row[0]));
      }
      for (const std::string& duplicate_id : duplicates) {
        // The kept row is what the owner deleted. A duplicate still stored now was still there
        // to see: it comes back once gone. One gone may have gone first, when the owner saw one
        // memory and deleted it.
        if (duplicate_stands(duplicate_id)) {
          _db->execute(
              "UPDATE dedupe_put_backs SET kept_deleted_while_standing = 1, version = ? "
              "WHERE collection = ? AND duplicate_id = ?",
              {_take_version(), _collection, duplicate_id});
          marked.push_back(duplicate_id);
        } else {
          _delete_record(duplicate_id);
        }
      }
    }
  });
  _mirror(marked);
}

std::vector<std::string> EmbeddedPutBackRecords::_records_in_scope(const std::optional<std::string>& user_id,
                                                                   const std::optional<std::string>& agent_id,
                                                                   const std::set<MemoryScope>& scopes) {
  std::string sql = "SELECT duplicate_id, scopes FROM dedupe_put_backs WHERE collection = ?";
  sqlite::Params params{_collection};
  for (const auto& [column, value] : {std::pair{"user_id", &user_id}, std::pair{"agent_id", &agent_id}}) {
    if (!*value || (*value)->empty()) continue;
    sql += std::string(" AND ") + column + " = ?";
    params.emplace_back(**value);
  }
  // Never every record: owner_deleted and owner_deleting come here only for an owner and a scope.
  if (params.size() < 2 || scopes.empty()) throw host::ValueError("a scope delete's put-back records need an owner and a scope");
  std::set<std::string> scope_names;
  for (MemoryScope scope : scopes) scope_names.insert(str(scope));
  std::vector<std::string> found;
  for (const sqlite::Row& row : _db->execute(sql, params)) {
    const host::Json kept_scopes = host::Json::parse(sqlite::as_text(row[1]), nullptr, false);
    const bool in_scope = kept_scopes.is_array() && std::any_of(kept_scopes.begin(), kept_scopes.end(), [&](const host::Json& s) {
                            return s.is_string() && scope_names.contains(s.get<std::string>());
                          });
    if (in_scope) found.push_back(sqlite::as_text(row[0]));
  }
  return found;
}

void EmbeddedPutBackRecords::owner_deleted_scope(const std::optional<std::string>& user_id,
                                                 const std::optional<std::string>& agent_id,
                                                 const std::set<MemoryScope>& scopes) {
  std::lock_guard lock(_mutex);
  _check_side_file(false);
  const MirrorResync resync(*this);
  sqlite::in_transaction(*_db, "BEGIN IMMEDIATE", [&] {
    for (const std::string& id : _records_in_scope(user_id, agent_id, scopes)) _delete_record(id);
  });
}

void EmbeddedPutBackRecords::hold_scope(const std::optional<std::string>& user_id,
                                        const std::optional<std::string>& agent_id,
                                        const std::set<MemoryScope>& scopes, std::chrono::milliseconds bound,
                                        std::vector<clients::HeldPutBack>& held) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::lock_guard lock(_mutex);
  _check_side_file(false);
  std::vector<clients::HeldPutBack> placed;
  sqlite::in_transaction(*_db, "BEGIN IMMEDIATE", [&] {
    placed.clear();  // a transaction retried starts over
    for (const std::string& id : _records_in_scope(user_id, agent_id, scopes)) {
      const std::int64_t version = _take_version();
      _db->execute("UPDATE dedupe_put_backs SET version = ? WHERE collection = ? AND duplicate_id = ?",
                   {version, _collection, id});
      placed.push_back({.duplicate_id = id, .seq_no = version});
    }
  });
  std::vector<std::string> placed_ids;
  for (const clients::HeldPutBack& hold : placed) placed_ids.push_back(hold.duplicate_id);
  _mirror(placed_ids);
  // In memory once the new versions are committed: a put-back that read a record before fails
  // its drop, and one about to read it waits.
  for (const clients::HeldPutBack& hold : placed) {
    _holds[hold.duplicate_id] = Hold{.version = hold.seq_no, .until = until};
    held.push_back(hold);
  }
}

void EmbeddedPutBackRecords::release_holds(const std::vector<clients::HeldPutBack>& held) {
  std::lock_guard lock(_mutex);
  for (const clients::HeldPutBack& hold : held) {
    const auto found = _holds.find(hold.duplicate_id);
    if (found == _holds.end() || found->second.version != hold.seq_no) continue;
    // The row still at the version the hold wrote: a mark written since leaves the hold to its bound.
    for (const sqlite::Row& row : _db->execute(
             "SELECT version FROM dedupe_put_backs WHERE collection = ? AND duplicate_id = ?",
             {_collection, hold.duplicate_id})) {
      if (sqlite::as_int(row[0]) == hold.seq_no) _holds.erase(found);
    }
  }
}

}  // namespace vesk_memory::memory_maintenance
