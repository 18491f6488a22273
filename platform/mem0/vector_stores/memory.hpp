// MemoryVectorStore: the engine's "memory" vector store, held in process, optionally kept in
// an SQLite file.
//
//   auto store = mem0::MemoryVectorStore::from_options(
//       host::Value::map({{"collection_name", "mem0"}, {"embedding_model_dims", 384},
//                         {"path", "/var/lib/app/vectors.db"}}));
//   store->insert({v}, {{{"data", "likes tea"}, {"user_id", "u1"}}}, {"id-1"});
//   auto hits = store->search({.vectors = q, .top_k = 5, .filters = {{"user_id", "u1"}}});
//
// Options (named): "collection_name" (default "mem0"), "embedding_model_dims" (default: the
// width of the first vector stored), "path" (an SQLite file that keeps the rows across
// restarts; absent, null or ":memory:" keep them in memory only), "search_threads" (threads
// sharing the scan of a large collection, the searching one included: an integer from 1 to
// MAX_CONFIGURED_SEARCH_THREADS, else host::ValueError naming it; default the processor's
// cores, at most MAX_SEARCH_THREADS). Unknown options, and values of the wrong kind, raise
// host::TypeError.
//
// One process per file: a file-backed store locks its file while open, and an open in another
// process meanwhile fails at once with StoreInUseError naming the file; a file with more than one
// hard link is refused with StoreFileLinkedError (vector_stores/store_file.hpp). The file is
// known by its device and inode, whatever name reaches it, and opened by its canonical path.
// Within a process, from_options hands every opener of a file's collection the same live store
// (the first opener's options hold; an embedding_model_dims other than the open store's width is
// a host::ValueError), so engines on one file all see each other's writes; constructing a second
// store of an open collection directly is a host::ValueError. The file is opened again once its
// last store has gone. The lock is the store's own, not SQLite's, so other programs may read a
// live store (the sqlite3 shell, SQLite's backup API). An open that only reads writes nothing
// to the file: the file and its modification time stay as they were.
//
// Kept in a file: an insert, update or delete returns once what it wrote is committed to the
// file's write-ahead log, so it survives the process being killed at any moment after that, and
// a write killed midway is wholly absent, never in part. Inserts that arrive while another write
// holds the file share the next commit (group commit): one transaction writes them all, each
// returns once it is made, and a commit that fails fails every insert it carried, none applied;
// an insert refused on its own (a width, a value) fails alone. The log is flushed to the disk at its
// checkpoints, not at each commit: a power loss or a crash of the system may lose the writes
// since the last checkpoint, never the file's consistency. Checkpoints run on a thread of the
// store's own ("vesk-checkpoint", sqlite/log_checkpoints.hpp), not inside the writes. A file that
// cannot keep a log stays in its rollback journal, each commit flushed. Opening reads the rows in the order
// the file keeps them (insertion order; a row written again keeps its place), without a sort,
// and holds them in as many bytes as the same rows inserted; a file of thousands of rows has
// its payloads parsed on a few short-lived threads ("vesk-store-open") while it is read. A file
// found damaged (a torn copy, say) is refused before anything is served or written, with
// DamagedDatabaseError (utils/files.hpp) naming the file, what is wrong and what to do: SQLite's
// quick check of every page, each smaller table's integrity check, and the rows read counted
// against the key index's count (what a torn copy breaks). Every row read is checked as a write
// checks its rows (vector_stores/stored_row_check.hpp): a row that fails (a vector of another
// width, not finite or not of length 1, a payload that is not a JSON mapping, an owner that is
// not a text, a "data" there that is not a text) is set aside, never served, left in the file,
// and named in a warning by the open and by every read that could have answered it
// (vector_stores/set_aside_rows.hpp); a delete of its id removes it from the file, a write of its
// id replaces it. A file whose vectors are all of another width than the configured one is
// refused whole (host::ValueError). A file removed, renamed away or replaced while open refuses
// every later write with StoreFileGoneError (vector_stores/store_file.hpp).
//
// Search is exact cosine similarity: vectors are stored normalised in one contiguous float
// matrix and scored by a dot product. A search whose filter names owners as a listing's does
// (below) scores those owners' rows alone, found in the owner index, when they are at most a
// quarter of the store; otherwise it scans every row, identity equalities ("user_id",
// "agent_id", "run_id") checked on interned columns before a row is scored. Either way each row
// scores alike and the order is the same. The rest of the filters (vector_stores/filters.hpp) is
// asked of the scored rows best first, until the page is full.
// Results come best first, ties newest first. The scan of a large matrix (PARALLEL_SCAN_MIN_FLOATS
// floats and more) is shared by the searching thread and a few of the store's own threads
// ("vesk-store-scan", Options::search_threads in all), started by the first such search and
// joined when the store is destroyed; each row scores as on one thread and each part ranks its
// own rows in the same total order, so the answer is the same. Listing order is newest first;
// a listing whose filter names an owner ("user_id", "agent_id" or "run_id" equal to a text, or
// "in" a list of texts), or several under "OR" (the lanes of a scope), reads those owners' rows
// alone, newest first, from an index kept beside the rows (vector_stores/owner_rows.hpp), until
// the page is full; a deep page of a filter that is owners alone passes the rows before it
// without reading them, and a page of another filter resumes where a recent read of the same
// listing passed by, while no row has changed since (vector_stores/listing_marks.hpp). A listing
// whose filter names no owner reads every row newest first from a list of them all, kept beside
// the rows the same way, until the page is full. A walk (open_list_cursor) resumes each page below
// the age of the last row read, so its pages cost the same however deep, whatever the filter: a
// walk over the whole store reads each row once. Rows handed out share the store's parsed payloads, read-only
// (vector_stores/row_payload.hpp).
//
// Conditional writes (SupportsConditionalWrites): every write of a row gives it a new version,
// unique within the store's life (versions start afresh when a file is reopened).
//
// Errors: host::ValueError for a vector of the wrong width ("Vector dimension mismatch:
// expected <d>, got <n>"; a file opened with another embedding_model_dims than its vectors',
// "Vector dimension mismatch: the memory store file '<path>' holds vectors of <n> dimensions,
// and embedding_model_dims is configured as <d>; ..."), an id that is not stored on
// update/delete ("Vector <id> not found"), a collection other than this store's, a non-cosine distance, and for malformed
// filters; sqlite's errors for a failing file. A failed write leaves the store unchanged. A
// search or listing that comes back short while a condition of its filter meets no value of the
// owners' rows for its kind (a number compared with a key holding texts only, say) logs one
// warning naming the key (vector_stores/filter_kinds.hpp).
//
// NOTE: thread-safe: reads run side by side, writes one at a time. Reads never touch the file
// and never wait for it: a write keeps its file work outside the readers' lock, so a read is a
// scan of memory that may run on an event loop's thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/group_commit.hpp"
#include "mem0/vector_stores/base.hpp"
#include "mem0/vector_stores/dot_product.hpp"
#include "mem0/vector_stores/embedder_record.hpp"
#include "mem0/vector_stores/filter_cache.hpp"
#include "mem0/vector_stores/history_outbox.hpp"
#include "mem0/vector_stores/listing_marks.hpp"
#include "mem0/vector_stores/owner_rows.hpp"
#include "mem0/vector_stores/ranked_rows.hpp"
#include "mem0/vector_stores/row_index.hpp"
#include "mem0/vector_stores/scan_pool.hpp"
#include "mem0/vector_stores/set_aside_rows.hpp"
#include "mem0/vector_stores/score_buffers.hpp"
#include "mem0/vector_stores/store_file.hpp"

namespace sqlite {
class Connection;
class LogCheckpoints;
}

namespace mem0 {

class MemoryVectorStore : public VectorStoreBase,
                          public SupportsConditionalWrites,
                          public SupportsDeleteMany,
                          public SupportsConditionalDeleteMany,
                          public SupportsListCursor,
                          public SupportsRowRestore,
                          public SupportsTouchRetrievedAt,
                          public SupportsEmbedderRecord,
                          public HistoryOutbox {
 public:
  // The most threads a search uses by default: a scan is bound by memory bandwidth, which a
  // few cores already fill.
  static constexpr unsigned MAX_SEARCH_THREADS = 4;
  // The most threads a configuration may ask for.
  static constexpr unsigned MAX_CONFIGURED_SEARCH_THREADS = 256;
  // A matrix of at least this many floats is scanned by the search threads together; a smaller
  // one scans faster than threads wake up. Measured (bench/memory_store_scan_bench.cpp,
  // BM_ScanCrossover, 256 dimensions, 8 cores busy with other work): at 2^20 floats one thread
  // took 77 us, two 85 us and four 174 us; at 2^22, 479, 437 and 496 us; at 2^24, 3.2, 3.5 and
  // 3.2 ms. On the same machine idle (load 1): at 2^20, 64, 64 and 70 us; at 2^21, 129, 110 and
  // 88 us; at 2^22, 291, 179 and 144 us. Sharing starts to gain at 2^21 on free cores but stops
  // costing only at 2^22 on a busy one, so the threshold is the busy machine's.
  static constexpr std::size_t PARALLEL_SCAN_MIN_FLOATS = std::size_t{1} << 22;

  struct Options {
    std::string collection_name = "mem0";
    std::optional<std::int64_t> embedding_model_dims;
    std::optional<std::string> path;
    // Threads that share the scan of a large collection, the searching thread included (1: the
    // searching thread alone), from 1 to MAX_CONFIGURED_SEARCH_THREADS. Absent: the processor's
    // cores, at most MAX_SEARCH_THREADS.
    std::optional<unsigned> search_threads;
    // The size of matrix (in floats) from which the search threads share a scan; benchmarks and
    // tests set it lower to share the scan of a small matrix.
    std::size_t parallel_scan_min_floats = PARALLEL_SCAN_MIN_FLOATS;
  };

  explicit MemoryVectorStore(Options options);
  // From the vector-store section's named options (a map, or null for the defaults).
  static std::shared_ptr<MemoryVectorStore> from_options(const host::Value& options);
  // Those options read, as from_options reads them (host::TypeError, host::ValueError).
  static Options options_from(const host::Value& options);
  ~MemoryVectorStore() override;

  std::string type_name() const override { return "MemoryVectorStore"; }

  void create_col(const std::string& name, std::int64_t vector_size, const std::string& distance) override;
  void insert(const std::vector<std::vector<float>>& vectors, const std::vector<host::Json>& payloads,
              const std::vector<std::string>& ids) override;
  std::vector<OutputData> search(const VectorSearchArgs& args) override;
  void delete_(const std::string& vector_id) override;
  void update(const std::string& vector_id, const std::optional<std::vector<float>>& vector,
              const std::optional<host::Json>& payload) override;
  std::optional<OutputData> get(const std::string& vector_id) override;
  std::optional<VersionedRow> get_versioned(const std::string& vector_id) override;
  void update_if(const std::string& vector_id, const RowVersion& expected, const std::optional<std::vector<float>>& vector,
                 const std::optional<host::Json>& payload) override;
  void delete_if(const std::string& vector_id, const RowVersion& expected) override;
  // The row's vector as stored: scaled to length 1.
  std::optional<VersionedWholeRow> get_whole(const std::string& vector_id) override;
  // An insert of one row (group commit, its history rows carried as an insert's) refused with
  // WriteConflictError when the id is stored, or an earlier insert of the same commit writes
  // it; the vector is stored as given (already scaled), so the row reads back bit for bit.
  void restore_row(const WholeRow& row) override;
  // Called as each delete of one row starts (delete_ and delete_if), before it takes the
  // store's write lock, with the row's id: a test lets another writer of the rows run there.
  // Process-wide; empty by default.
  using RowDeleteHook = std::function<void(const std::string& id)>;
  static void set_row_delete_hook(RowDeleteHook hook);
  // Records `retrieved_at` on each stored row of `vector_ids`, keeping a later time a row holds
  // already (an earlier, naive or unreadable one is replaced); a write of the row, so it gets a
  // new version and a conditional write made at the old one conflicts. Ids not stored are passed
  // over. Answers the ids stored. Rows are written one at a time under the writers' lock
  // (vector_stores/memory_retrieval_touch.cpp).
  std::set<std::string> touch_retrieved_at_many(const std::vector<std::string>& vector_ids,
                                                const std::string& retrieved_at) override;
  // Bulk deletes: the rows go in one transaction of the file, so a process killed during one
  // leaves every row of it in the file or none.
  std::set<std::string> delete_many(const std::vector<std::string>& vector_ids) override;
  std::vector<VersionedRow> get_many_versioned(const std::vector<std::string>& vector_ids) override;
  std::set<std::string> delete_many_if(const std::vector<std::pair<std::string, RowVersion>>& rows) override;
  // Called inside each bulk delete's transaction of a file, its rows deleted but not yet
  // committed, with their ids: a test stops the process there, or throws to have the
  // transaction rolled back. Process-wide; empty by default.
  using BulkDeleteHook = std::function<void(const std::vector<std::string>& ids)>;
  static void set_bulk_delete_hook(BulkDeleteHook hook);
  // Called inside each transaction of a file that writes inserts, its rows written but not yet
  // committed, with their ids and the count of inserts it carries: a test holds a commit there
  // while more inserts queue, stops the process, or throws to have the transaction rolled back.
  // Process-wide; empty by default.
  using InsertCommitHook = std::function<void(const std::vector<std::string>& ids, std::size_t inserts)>;
  static void set_insert_commit_hook(InsertCommitHook hook);
  // Inserts waiting for the writers' turn, not yet taken up by a commit (for tests).
  std::size_t queued_inserts() const;

  std::vector<std::string> list_cols() override;
  void delete_col() override;
  host::Json col_info(const std::string& name) override;
  std::vector<OutputData> list(const VectorListArgs& args) override;
  // A walk in list()'s order, each page taken up below the age of the last row answered: a
  // page costs the same however deep it is. A row written after the walk opened is newer than
  // any it can still answer, so the walk does not answer it.
  std::unique_ptr<ListCursor> open_list_cursor(const host::Json& filters) override;
  // A walk over every row owner by owner, for a pass that must meet each owner's rows together
  // (maintenance): a row's owner is the first of "user_id", "agent_id", "run_id" it holds as a
  // text, and rows holding none come last, as one owner. Owners come in a stable order (that of
  // their first appearance in the store), so a row written, rewritten or deleted during the walk
  // never moves another owner's step; a step holds one owner's rows, never the store. A step
  // reads under the readers' lock: an "agent_id" or "run_id" list is read whole to find its rows
  // with no "user_id", so a writer may wait for one read of the longest such list (an identity
  // check per row, no copy of the rows it passes). (vector_stores/memory_owner_steps.cpp)
  struct OwnerStepKey {
    std::size_t column = 0;     // 0 to 2 for the identity keys; 3 for rows with no owner
    std::uint32_t value = 0;    // the owner's interned value
    auto operator<=>(const OwnerStepKey&) const = default;
  };
  struct OwnerStep {
    OwnerStepKey key;
    std::vector<OutputData> rows;  // newest first
  };
  // The rows of the next owner after `after` (the first owner without it) that holds any; none
  // at the end of the walk.
  std::optional<OwnerStep> next_owner_rows(std::optional<OwnerStepKey> after) const;
  void reset() override;
  Signature list_signature() const override;
  // True while the matrix is small enough to scan in well under a millisecond; a larger store
  // is read on worker threads so an event loop keeps turning.
  bool reads_on_loop() const noexcept override;

  // The history's outbox (vector_stores/history_outbox.hpp), kept when the store is in a file: the
  // table is made by the first write; rows moved are dropped at once, in a transaction of their
  // own, or by the next write when that one fails.
  bool keeps_outbox() const override { return _db != nullptr; }
  std::vector<HistoryRecord> owed_history(const std::string& history) override;
  void history_moved(const std::vector<std::string>& row_ids) override;
  std::optional<std::string> store_record(const std::string& name) override;
  void set_store_record(const std::string& name, const std::string& value) override;
  std::string store_file() const override { return _options.path.value_or(""); }
  std::string collection() const override { return _options.collection_name; }
  std::vector<std::string> some_row_ids(std::size_t count) const override;

  // The embedder is recorded in the file's store_records table (vector_stores/store_records.hpp)
  // as "embedder.<collection>", by the transaction of the next write or, when `record_now`, of
  // its own; a store in memory alone records it at once.
  std::string embedder_store_name() const override { return _store_name(); }
  bool embedder_recorded(const EmbedderRecord& embedder) override;
  std::vector<WholeRow> sample_rows(std::size_t count) override;
  void use_embedder(const EmbedderRecord& embedder, bool record_now) override;

  // Rows stored now.
  std::size_t size() const;
  // The rows the open set aside (never served; see set_aside_rows.hpp).
  std::vector<SetAsideRows::Row> set_aside_rows() const;
  // Whether the rows are kept in a file (a "path" was given), not in memory alone.
  bool kept_in_file() const noexcept { return _db != nullptr; }
  // Threads that share the scan of a large collection, the searching one included.
  unsigned search_threads() const noexcept { return _scan_pool.threads(); }
  // Bytes the store holds for its rows in memory (vectors, ids, payloads, indexes), for
  // capacity planning. Spare capacity of the growing arrays is not counted: the system keeps
  // untouched pages out of memory.
  std::size_t memory_bytes() const;

 private:
  // Interned identity of one row: user_id, agent_id, run_id (0 for one the row lacks).
  using Identity = std::array<std::uint32_t, 3>;
  // (identity column, interned value) pairs a row must meet.
  using IdentityRequirement = std::vector<std::pair<std::size_t, std::uint32_t>>;
  // One row ready to be written: vector normalised, payload serialised for the file and read
  // back from that text, so the row holds exactly what a reload would.
  struct PreparedRow {
    std::string id;
    std::vector<float> vector;
    std::string payload_text;
    std::shared_ptr<const host::Json> payload;
    std::uint64_t seq;
  };

  // REQUIRES: _write_mutex held (they read what only writers change, and write the file).
  PreparedRow _prepare(std::string id, std::vector<float> vector, std::string payload_text, std::uint64_t seq) const;
  // The history rows one write carries into its transaction: those of `ids` among `carried`.
  struct OutboxWrite {
    const CarriedHistory* carried;
    const std::vector<std::string>* ids;
  };
  // One transaction of the file: the outbox's rows moved since the last one dropped, the rows of
  // `outbox` written, then `body`. REQUIRES: _db set.
  void _write_transaction(const std::vector<OutboxWrite>& outbox, const std::function<void()>& body);
  // `inserts`: how many inserts the rows carry (none for the other writes).
  void _write_rows(const std::vector<PreparedRow>& rows, const std::vector<OutboxWrite>& outbox,
                   std::size_t inserts = 0);
  // One caller's insert, waiting to be written; answered (and failure set when it failed) by
  // the caller that carried it.
  struct QueuedInsert {
    const std::vector<std::vector<float>>* vectors;
    const std::vector<host::Json>* payloads;
    const std::vector<std::string>* ids;
    const CarriedHistory* carried;  // the history rows it carries, set on the inserting thread
    // A row put back (restore_row): refused when its id is taken, its vector stored as given.
    bool restore = false;
    std::exception_ptr failure;
    bool answered = false;
  };
  // Takes the writers' turn, then writes every insert queued by then in one transaction of the
  // file, each insert's rows made and refused on their own, and answers each: a failure of the
  // transaction, or anything that stops the batch, fails every insert it carried, none applied.
  // REQUIRES: run as _inserts' write (one caller writes queued inserts at a time).
  void _write_queued();
  void _write_delete(const std::string& id);
  // Deletes the stored rows of `rows` (positions), file and memory, in one step.
  std::set<std::string> _delete_rows(std::vector<std::size_t> rows);
  // Counts a commit of the file towards its log's next checkpoint.
  void _committed();
  // The row of `id`: host::ValueError when there is none.
  std::size_t _stored_row(const std::string& id) const;
  // The row of `id` while it is at `expected`: WriteConflictError otherwise.
  std::size_t _row_at(const std::string& id, const RowVersion& expected) const;
  void _update_row(std::size_t row, const std::optional<std::vector<float>>& vector,
                   const std::optional<host::Json>& payload);
  void _delete_row(std::size_t row);
  // REQUIRES: _write_mutex held and _mutex held exclusively (they change what readers see);
  // `payload` passed the row check (stored_row_check::payload_fault), so its owners are texts.
  Identity _identity_of(const host::Json& payload);
  // Counts a row's interned identity values in _rows_holding in (added) or out.
  void _count_identity(const Identity& identity, bool added);
  // The owner index (_owner_rows): a row comes in, goes out, or moves to another position.
  void _index_row(const Identity& identity, std::uint64_t seq, std::size_t row);
  void _unindex_row(const Identity& identity, std::uint64_t seq, std::size_t row);
  void _reindex_row(const Identity& identity, std::uint64_t seq, std::size_t from, std::size_t to);
  // Takes in advance every allocation that applying `rows` in memory makes, so that once the
  // rows are in the file, applying them cannot fail part-way for want of memory: that would leave
  // the rows in memory disagreeing with the file (and with each other). Raises std::bad_alloc
  // before anything is written; what it took stays reserved, unused.
  void _reserve_for(std::vector<PreparedRow>& rows);
  // Allocates nothing for a row reserved by _reserve_for.
  void _apply(PreparedRow row);
  // Removes the rows at `rows`, highest position first: each removal moves the last row into
  // the gap, which is then never one still to remove.
  void _remove_rows(std::span<const std::size_t> rows);
  // REQUIRES: the row's id is out of _row_of already.
  void _remove_row(std::size_t row);
  void _clear_memory();
  // Whether the file holds the rows' table (a new file does not until its first write's
  // CREATE). REQUIRES: called from the constructor only.
  bool _has_rows_table();
  // Reads the file's rows and records; `path` is the file as configured, named when the rows
  // read disagree with the key index's count (DamagedDatabaseError). Writes nothing.
  // REQUIRES: called from the constructor only.
  void _load(const std::string& path);
  // REQUIRES: inside _load()'s read transaction.
  void _load_rows(const std::string& path);
  // The width of the file's vectors, from its first few rows: the one most of them hold (a
  // damaged row among them is outvoted). 0 when none holds a readable vector.
  std::size_t _sampled_width() const;
  // Sets aside a row of the file read at the open, its payload kept when its owners are readable.
  void _set_row_aside(std::string_view id, std::string fault, std::shared_ptr<const host::Json> payload);
  // Names the row of `id` in a warning when it is set aside. REQUIRES: _mutex held.
  void _name_if_set_aside(std::string_view operation, const std::string& id) const;
  // The store's name in messages: its file and collection, or its collection in memory.
  std::string _store_name() const;
  // Reads into SQLite's cache and compiles what a write needs, so the first write after the
  // open spends less on them; writes nothing. REQUIRES: called from the constructor, after _load().
  void _ready_for_writes();

  // REQUIRES: _mutex held (shared or exclusive).
  std::optional<IdentityRequirement> _required_columns(const Filter& filter) const;
  // Whether `row`, whose owners meet the filter's identity equalities, meets the rest of it.
  bool _row_matches(std::size_t row, const Filter& filter) const;
  // After a read that came back short: the warning of filter_kinds.hpp for the conditions no
  // row of the owners `required` names can meet for their kind.
  // host::ValueError for a file whose vectors are of `width` floats, where another width is
  // configured. Names the file and which width is whose.
  [[noreturn]] void _refuse_stored_width(std::size_t width) const;
  void _warn_unmet_kinds(const Filter& filter, const IdentityRequirement& required) const;
  // The indexed rows that hold every row meeting `required`, the shortest such list: none when
  // no column of the requirement can be answered from the index alone.
  const OwnerRows* _owner_candidates(const IdentityRequirement& required) const;
  // Where a listing finds its rows: owner lists whose rows together hold every row the filter
  // admits (`exact`: exactly those), or none when the filter bounds no owner the index answers.
  struct ListPlan {
    std::vector<const OwnerRows*> lists;
    bool exact = false;
  };
  std::optional<ListPlan> _owner_plan(const Filter& filter, const IdentityRequirement& required) const;
  std::optional<ListPlan> _node_plan(const FilterNode& node) const;
  // One page of the listing, newest first: past `skip` matching rows, at most `wanted`, older
  // than `before` when given. Also gives the seq of the last row it read (matching or passed),
  // and of the row where the skip ended.
  struct ListedPage {
    std::vector<OutputData> rows;
    std::size_t passed = 0;
    std::optional<std::uint64_t> last_seq;
    std::optional<std::uint64_t> skip_end_seq;
  };
  ListedPage _list_page(const Filter& filter, std::size_t skip, std::size_t wanted,
                        std::optional<std::uint64_t> before) const;
  class Cursor;
  OutputData _output(std::size_t row, std::optional<double> score) const;
  // Scores every row that meets `required` into scores[row], and RankedRows::UNSCORED the rest.
  // A scan the search threads share also ranks each part where it was scored, and gives back the
  // best `count` rows of the whole scan (for RankedRows::hand_out); a scan on one thread, none.
  std::optional<std::vector<RankedRow>> _score_rows(const std::vector<float>& query, const IdentityRequirement& required,
                                                    float* scores, std::size_t count) const;
  // The same for rows [begin, end) alone.
  // A search of the rows `candidates` alone (positions, ascending), which hold every row the
  // filter admits: the same hits, scores and order as the scan of every row.
  std::vector<OutputData> _search_rows(const std::vector<float>& query, const std::vector<std::size_t>& candidates,
                                       const Filter& filter, const IdentityRequirement& required,
                                       std::size_t limit) const;
  // The best `limit` rows of `ranked` (over `rows` entries; `positions[i]` the store's row of
  // entry i, or the entries are the rows) that meet the filter, asked best first. `first`: the
  // first batch, ranked already by a shared scan.
  std::vector<OutputData> _best_hits(RankedRows& ranked, std::optional<std::vector<RankedRow>> first, std::size_t rows,
                                     const std::vector<std::size_t>* positions, const Filter& filter,
                                     const IdentityRequirement& required, std::size_t limit) const;
  void _score_range(RowScorer score, const std::vector<float>& query, const IdentityRequirement& required,
                    std::size_t begin, std::size_t end, float* scores) const;

  const Options _options;
  // Set when persisting: this process's hold on the file and on the collection in it, given
  // back after the connection has closed.
  StoreFileClaim _file_claim;
  std::shared_ptr<sqlite::Connection> _db;  // set when persisting
  std::unique_ptr<sqlite::LogCheckpoints> _checkpoints;  // set when _db keeps a write-ahead log
  FilterCache _filters;  // the filters of recent reads, compiled
  ListingMarks _marks;   // where recent listings by offset reached
  // Shares the scans of a large matrix; its threads start with the first such scan.
  mutable ScanPool _scan_pool;
  mutable ScoreBuffers _score_buffers;  // the scores of searches, kept between them

  // One writer at a time: it reads the rows and writes the file under this lock alone, and
  // takes _mutex exclusively only to change the rows in memory.
  std::mutex _write_mutex;
  // Inserts waiting to be written (group commit): one caller at a time takes the writers' turn
  // and writes every insert queued by then in one transaction.
  host::GroupCommit<QueuedInsert> _inserts;
  // Whether the file has its outbox table (made by the first write). Guarded by _write_mutex.
  bool _outbox_ready = false;
  // The embedder the store records, or the one the next write of the file records.
  EmbedderRecordLife _embedder;
  // Outbox rows moved to their history since the last write transaction dropped some.
  std::mutex _moved_mutex;
  std::vector<std::string> _moved;

  // Guarded by _mutex; changed only by a writer holding _write_mutex too.
  mutable std::shared_mutex _mutex;
  std::size_t _dims = 0;
  // Row-major, _dims floats per row, each row normalised.
  std::vector<float, CacheLineAllocator<float>> _matrix;
  std::vector<std::string> _ids;
  // Parsed once when written and never changed after: filters read them without parsing,
  // and results share them instead of copying.
  std::vector<std::shared_ptr<const host::Json>> _payloads;
  std::vector<Identity> _identity;
  std::vector<std::uint64_t> _seq;  // insertion order, for listing and tie-breaking
  std::vector<std::int64_t> _version;  // a new one at each write of the row
  RowIndex _row_of;  // each id's position in the arrays above
  std::unordered_map<std::string, std::uint32_t> _interned;
  // Per identity column, how many rows hold each interned value (indexed by the value).
  std::array<std::vector<std::size_t>, 3> _rows_holding;
  // The owner index: per identity column, per interned value, the positions of the rows holding
  // it in insertion order (seq), so a listing reads the owner's newest rows and no others.
  std::array<std::unordered_map<std::uint32_t, OwnerRows>, 3> _owner_rows;
  // Every row in insertion order (seq), whatever its owners: a listing or walk whose filter
  // bounds no owner reads its rows newest first from here, a page at a time.
  OwnerRows _all_rows;
  std::uint64_t _next_seq = 1;
  std::int64_t _next_version = 1;
  // Changes to the rows so far: a listing mark (_marks) holds only while it is unchanged.
  std::uint64_t _writes = 0;
  // Rows of the file that failed the row check at the open: not served, named by the reads that
  // could have answered them. Changed by a writer holding both locks, like the rows.
  SetAsideRows _set_aside{_options.path.value_or(""), _options.collection_name};
  // Floats in _matrix, readable without _mutex (reads_on_loop).
  std::atomic<std::size_t> _matrix_floats{0};
};

}  // namespace mem0
