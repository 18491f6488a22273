// The history's outbox: history rows written into a store's own file, in the same transaction as
// the store write they record, and moved to the history's file after. A process killed at any
// moment leaves each write with its rows (in the history, or still in the outbox, moved at the
// next open) or neither; never a memory without its history, nor a history row of a write the
// store did not commit.
//
//   std::vector<mem0::HistoryRecord> rows = {...};            // ids fresh, one per row
//   {
//     mem0::CarriedHistory carried(rows);                     // this thread's next store writes
//     store->insert(vectors, payloads, ids);                  // rows of the ids written ride along
//   }
//   history->add_history_rows(rows);                          // once each, however often replayed
//   outbox->history_moved(ids_of(rows));                      // dropped by the store's next write
//
// A store keeps its outbox in the table "history_outbox" of its file, made by the first write
// that carries rows (an open never writes it). Each row names the history file it is owed to, so
// stores of one file serving engines with different histories keep their rows apart, and the
// collection whose write it records, so a reset of one collection drops that collection's rows.
// Rows moved are dropped at once, in a transaction of their own (or, where the file refuses it,
// in the store's next write transaction): a row left in the outbox once moved would be inserted
// again at the next open, after the history's retention may have deleted it. A process killed
// between the move and the drop leaves the row in both; the replay's insert is then nothing, as
// the history's key (the row's id) is already there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/connection.hpp"

namespace mem0 {

// One row of the history, as its table holds it.
struct HistoryRecord {
  std::string id;  // unique per row: an insert of a row already there does nothing
  std::string memory_id;
  std::optional<std::string> old_memory;
  std::optional<std::string> new_memory;
  std::string event;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::int64_t is_deleted = 0;
  std::optional<std::string> actor_id;
  std::optional<std::string> role;

  bool operator==(const HistoryRecord&) const = default;
};

// The history table's columns of a record, in the table's order.
sqlite::Params history_params(const HistoryRecord& row);
// A record from the history table's columns in that order, starting at `first`.
HistoryRecord history_record(const sqlite::Row& row, std::size_t first = 0);

// Sets, while it lives, the history rows this thread's writes of a store with an outbox carry:
// each write puts the rows of the memories it writes (by memory_id) into its own transaction.
// Nests: an inner one replaces the outer until it goes.
class CarriedHistory {
 public:
  // `history`: the history file the rows are owed to (HistoryOutbox::history_key).
  CarriedHistory(const std::vector<HistoryRecord>& rows, std::string history);
  ~CarriedHistory();
  CarriedHistory(const CarriedHistory&) = delete;
  CarriedHistory& operator=(const CarriedHistory&) = delete;

  // The rows set on this thread now, or none.
  static const CarriedHistory* current() noexcept;
  const std::vector<HistoryRecord>& rows() const noexcept { return _rows; }
  const std::string& history() const noexcept { return _history; }

 private:
  const std::vector<HistoryRecord>& _rows;
  const std::string _history;
  const CarriedHistory* const _outer;
};

// A store that keeps an outbox of history rows in its file.
class HistoryOutbox {
 public:
  virtual ~HistoryOutbox() = default;
  // Whether writes carry history rows now (a store kept in a file).
  virtual bool keeps_outbox() const = 0;
  // The rows owed to `history` not yet moved, in the order they were written.
  virtual std::vector<HistoryRecord> owed_history(const std::string& history) = 0;
  // The rows of `row_ids` are in their history: dropped from the outbox now, or by the store's
  // next write where the file refuses a write now.
  virtual void history_moved(const std::vector<std::string>& row_ids) = 0;

  // The name rows owed to the history at `path` carry: the path made absolute and free of
  // links where it exists, so every spelling of one file names it alike.
  static std::string history_key(const std::string& path);

  // The store file's record `name` (vector_stores/store_records.hpp), or nothing where the file
  // has none.
  virtual std::optional<std::string> store_record(const std::string& name) = 0;
  // Sets the store file's record `name` to `value`, in a write of its own.
  virtual void set_store_record(const std::string& name, const std::string& value) = 0;
  // The store's file (as configured), the collection it serves, and up to `count` ids of its rows.
  virtual std::string store_file() const = 0;
  virtual std::string collection() const = 0;
  virtual std::vector<std::string> some_row_ids(std::size_t count) const = 0;
};

// The outbox table's statements, run inside a store's write transactions.
namespace history_outbox {

// Creates the table where the file has none yet.
void ensure_table(sqlite::Connection& db);
// Writes the rows of `memory_ids` among `carried` for `collection`.
void write_rows(sqlite::Connection& db, const std::string& collection, const CarriedHistory& carried,
                const std::vector<std::string>& memory_ids);
// Drops rows moved to their history.
void drop_rows(sqlite::Connection& db, const std::vector<std::string>& row_ids);
// Drops every row of `collection`.
void clear_collection(sqlite::Connection& db, const std::string& collection);
// The rows owed to `history`, oldest first; none when the file has no outbox.
std::vector<HistoryRecord> owed_rows(sqlite::Connection& db, const std::string& history);

}  // namespace history_outbox

}  // namespace mem0
