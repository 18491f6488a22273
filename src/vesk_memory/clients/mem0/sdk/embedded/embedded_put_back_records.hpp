// The dedupe job's put-back records beside the embedded "memory" store: one row per duplicate
// about to be deleted, in the table "dedupe_put_backs" (one row per collection and duplicate) of
// an SQLite database beside the store. A store kept in a file keeps them in its maintenance side
// file (maintenance_side_file.hpp), each commit flushed, so a record survives a kill of the
// process; a store in memory keeps them in memory, as long as the store lives.
//
//   auto records = EmbeddedPutBackRecords::of(store);           // made on first use
//   records->keep(document);                                     // put_back_fields' document
//   std::optional<EmbeddedPutBackRecords::Kept> now = records->load_one(id);
//   records->drop_if(id, now->version);                          // false: the owner reached it
//
// Every write of a record gives it a new version; drop_if forgets a record only at the version
// read, so a put-back lands only while its record stands. The owner's deletes reach the records
// through OwnerDeletesReachPutBacks (../put_back_records.hpp).
//
// The owner's scope delete holds the records of its scope before it lists its rows
// (OwnerDeletesReachPutBacks::owner_deleting): the store file is this process's alone, so a hold
// is kept here in memory (never in the file, whose rows an earlier version reads unchanged),
// beside a new version of its row, so that a put-back that read the record before fails its
// drop_if. A hold ends when released, when its record is written or dropped, when its bound
// passes, or with the process.
//
// One keeper per store object in a process (a store file is open once per process), shared by
// the maintenance scanner and the owner's deletes; it lives while its store does.
// A row read from the file is checked as the job's writes are: a document that is not a JSON
// mapping naming its duplicate is left in place and never answered.
//
// The side file is checked when opened and before each use (maintenance_side_file.hpp). The
// keeper holds a copy of the records it keeps in memory beside the file, so that a side file
// removed or emptied under a running process loses nothing: it is written anew from that copy,
// said in an error line naming each memory whose text a record holds, and the run's call is
// refused (the run stops; the next one finds the file again). A side file replaced or made
// read-only is left as it is, the records still held by this process named the same way. The
// owner's deletes never fail for the side file: they go on with the file open.
// NOTE: thread-safe; blocking (callers on an event loop run it on a worker thread).
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_memory/clients/mem0/sdk/embedded/maintenance_side_file.hpp"
#include "vesk_memory/clients/mem0/sdk/put_back_records.hpp"

namespace mem0 {
class MemoryVectorStore;
}
namespace sqlite {
class Connection;
}

namespace vesk_memory::memory_maintenance {

class EmbeddedPutBackRecords final : public OwnerDeletesReachPutBacks {
 public:
  // A record as kept now: its document, the owner's mark applied, and its version.
  struct Kept {
    host::Json document;
    std::int64_t version = 0;
    bool held = false;  // under a hold of the owner's scope delete whose bound has not passed
  };

  // The records of `store`, made on first use (for a store file, its side file too).
  static std::shared_ptr<EmbeddedPutBackRecords> of(const std::shared_ptr<mem0::MemoryVectorStore>& store);
  // The records of `store` already kept: opened by this process, or left in the side file by an
  // earlier one; nothing when there are none, and nothing is made.
  static std::shared_ptr<EmbeddedPutBackRecords> kept_for(const std::shared_ptr<mem0::MemoryVectorStore>& store);
  // Whether kept_for(store) may find records, decided without touching the disk or waiting: false
  // only when none can be there, for a store in memory without a keeper, or a store file whose
  // side file kept_for found missing since the store opened the file (a process makes records
  // only through a store that holds the file, and this one holds it while it lives).
  static bool may_be_kept_for(const std::shared_ptr<mem0::MemoryVectorStore>& store);
  // Use of(): `path` ":memory:" for a store in memory.
  EmbeddedPutBackRecords(std::weak_ptr<mem0::MemoryVectorStore> store, const std::string& path,
                         std::string collection);
  ~EmbeddedPutBackRecords() override;

  // Keeps `document` (put_back_fields: a DUPLICATE_ID text and KEPT_ID text at least) under its
  // duplicate's id, replacing an earlier record, unmarked. host::ValueError without those.
  void keep(const host::Json& document);
  // At most `limit` (at least 1) readable records, by duplicate id: those after `after` when it
  // is not empty (the next page).
  std::vector<host::Json> load(int limit, const std::string& after = {});
  std::optional<Kept> load_one(const std::string& duplicate_id);
  void drop(const std::string& duplicate_id);
  // Forgets the record of `duplicate_id` only at `version`: false when it changed or went since.
  bool drop_if(const std::string& duplicate_id, std::int64_t version);
  // Raises host::RuntimeError naming the side file and the cause when a record could not be
  // kept now (a store in memory always can).
  void check_usable();

 protected:
  void owner_deleted_by_id(const std::vector<std::string>& requested, const std::vector<std::string>& deleted) override;
  void owner_deleted_scope(const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id,
                           const std::set<MemoryScope>& scopes) override;
  void hold_scope(const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id,
                  const std::set<MemoryScope>& scopes, std::chrono::milliseconds bound,
                  std::vector<clients::HeldPutBack>& held) override;
  void release_holds(const std::vector<clients::HeldPutBack>& held) override;

 private:
  struct Hold {
    std::int64_t version = 0;  // the row's version the hold wrote
    std::chrono::steady_clock::time_point until;
  };
  // A record's row as the side file keeps it.
  struct MirroredRow {
    std::string kept_id;
    std::optional<std::string> user_id;
    std::optional<std::string> agent_id;
    std::string scopes;
    std::int64_t marked = 0;
    std::int64_t version = 0;
    std::string document;
  };

  // Reads the copy in memory again from the file when a transaction that changed it fails.
  // REQUIRES: _mutex held.
  class MirrorResync {
   public:
    explicit MirrorResync(EmbeddedPutBackRecords& records)
        : _records(records), _exceptions(std::uncaught_exceptions()) {}
    ~MirrorResync();

   private:
    EmbeddedPutBackRecords& _records;
    int _exceptions;
  };

  // The side file checked before a use; `refuse` raises what it found (a run's call), else
  // the use goes on with the file open (the owner's). REQUIRES: _mutex held.
  void _check_side_file(bool refuse);
  // Writes a side file anew at its path from the copy in memory. REQUIRES: _mutex held.
  void _rewrite_side_file();
  // The copy in memory of the records of `ids` made to match the file. REQUIRES: _mutex held.
  void _mirror(const std::vector<std::string>& ids);
  void _mirror_all();
  // A row of MIRRORED_ROW_COLUMNS as the copy keeps it.
  static MirroredRow _mirrored_row_of(const sqlite::Row& row);
  // A removal of records that may go to the disk with the next flushed commit.
  void _write_unflushed(const std::function<void()>& write);

  // REQUIRES: _mutex held.
  std::int64_t _take_version();
  void _delete_record(const std::string& duplicate_id);
  // The duplicate ids of the records of `user_id` and `agent_id` in one of `scopes`.
  std::vector<std::string> _records_in_scope(const std::optional<std::string>& user_id,
                                             const std::optional<std::string>& agent_id,
                                             const std::set<MemoryScope>& scopes);

  std::weak_ptr<mem0::MemoryVectorStore> _store;
  const std::string _collection;  // the store's, in a side file several collections may share
  std::string _store_file;        // "" for a store in memory
  std::mutex _mutex;
  std::optional<MaintenanceSideFile> _side;  // a store file's; guarded by _mutex
  std::shared_ptr<sqlite::Connection> _db;  // guarded by _mutex
  std::map<std::string, MirroredRow> _copy;  // a store file's records, by duplicate id; guarded by _mutex
  std::int64_t _next_version = 1;          // guarded by _mutex
  std::map<std::string, Hold> _holds;      // by duplicate id; guarded by _mutex
};

}  // namespace vesk_memory::memory_maintenance
