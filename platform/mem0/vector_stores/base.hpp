// VectorStoreBase: the contract between the engine and its vector stores, and OutputData,
// the row every read returns.
//
//   store->insert({vector}, {payload}, {id});
//   std::vector<mem0::OutputData> hits = store->search({.query = q, .vectors = v, .top_k = 5,
//                                                       .filters = {{"user_id", "u1"}}});
//   std::vector<mem0::OutputData> page = store->list({.filters = f, .limit = 100, .offset = 0});
//
// A payload is the stored memory as a JSON mapping: "data" (the text), "hash", "created_at",
// "updated_at", the identity keys ("user_id", "agent_id", "run_id", "actor_id", "role") and
// the caller's metadata keys, all at the top level.
//
// Filters are JSON mappings in one language (see vector_stores/filters.hpp for the rules).
// The engine calls every operation synchronously from worker threads, several at once:
// implementations synchronise themselves. A read the store calls short (reads_on_loop()) is
// called on the caller's event loop instead (vector_stores/store_reads.hpp). Errors are the implementation's; the engine passes
// them on unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/surface.hpp"
#include "mem0/vector_stores/row_payload.hpp"

namespace mem0 {

struct OutputData {
  std::string id;
  // The similarity for search hits; absent for listed and read rows.
  std::optional<double> score;
  // Read-only; may be shared with the store (see row_payload.hpp).
  RowPayload payload;

  bool operator==(const OutputData&) const = default;
};

// The named options of search(). An absent count means the store's default.
struct VectorSearchArgs {
  std::string query;
  std::vector<float> vectors;
  std::optional<std::int64_t> limit;
  host::Json filters;
  std::optional<std::int64_t> top_k;
};

// The named options of list(); an option the store does not declare (list_signature()) is
// left absent by callers that shape their calls by the declaration.
struct VectorListArgs {
  host::Json filters;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> top_k;
};

class VectorStoreBase : public host::Object {
 public:
  virtual void create_col(const std::string& name, std::int64_t vector_size, const std::string& distance) = 0;
  // Stores one row per id; an id already stored is replaced. REQUIRES: the three lists have
  // the same length.
  virtual void insert(const std::vector<std::vector<float>>& vectors, const std::vector<host::Json>& payloads,
                      const std::vector<std::string>& ids) = 0;
  // The rows closest to `vectors` that satisfy the filters, best first, at most top_k (else
  // limit) of them.
  virtual std::vector<OutputData> search(const VectorSearchArgs& args) = 0;
  virtual void delete_(const std::string& vector_id) = 0;
  // Replaces the vector and/or the payload of one row.
  virtual void update(const std::string& vector_id, const std::optional<std::vector<float>>& vector,
                      const std::optional<host::Json>& payload) = 0;
  // The row, or nothing when no row has that id.
  virtual std::optional<OutputData> get(const std::string& vector_id) = 0;
  virtual std::vector<std::string> list_cols() = 0;
  virtual void delete_col() = 0;
  virtual host::Json col_info(const std::string& name) = 0;
  // The rows that satisfy the filters, in the store's listing order, one page of them.
  virtual std::vector<OutputData> list(const VectorListArgs& args) = 0;
  // Removes every row and recreates the empty collection.
  virtual void reset() = 0;

  // The parameters list() declares (names and kinds), which callers shape their calls by.
  virtual Signature list_signature() const = 0;

  // Whether search, list and get are, right now, short scans of memory that never wait on a
  // file, a lock held across I/O or the network, so callers may run them on an event loop's
  // thread. False by default.
  virtual bool reads_on_loop() const noexcept { return false; }

  // Names the rows this store writes: two stores (in one process) with the same domain write
  // the same rows, so the engine serialises their writes of one row together. By default the
  // store's own rows.
  virtual std::string write_domain() const;
};

// Optional operations of a store, found with dynamic_cast on the store.

// A conditional write found the row changed or gone since it was read (its version differs).
class WriteConflictError : public virtual host::RuntimeError {
 public:
  explicit WriteConflictError(std::string message) { set_message(std::move(message)); }
  std::string class_name() const override { return "WriteConflictError"; }
  std::string module_name() const override { return "mem0.vector_stores.base"; }
};

// The state of one row as a store counts it: any write of the row gives it another version.
// Elasticsearch: the document's sequence number and primary term.
struct RowVersion {
  std::int64_t seq_no = 0;
  std::int64_t primary_term = 0;

  bool operator==(const RowVersion&) const = default;
};

struct VersionedRow {
  OutputData row;
  RowVersion version;
};

// Writes of a row that take effect only while the row is as it was read, so a writer never
// overwrites (nor brings back) a change it has not seen, whichever process made it.
class SupportsConditionalWrites {
 public:
  virtual ~SupportsConditionalWrites() = default;
  // The row with its version, or nothing when no row has that id.
  virtual std::optional<VersionedRow> get_versioned(const std::string& vector_id) = 0;
  // update() and delete_() while the row's version is still `expected`; WriteConflictError
  // when it changed or the row is gone, leaving the row as it is.
  virtual void update_if(const std::string& vector_id, const RowVersion& expected,
                         const std::optional<std::vector<float>>& vector, const std::optional<host::Json>& payload) = 0;
  virtual void delete_if(const std::string& vector_id, const RowVersion& expected) = 0;
};

// Deletes many rows in one call and reports the ids whose deletion the store acknowledged.
class SupportsDeleteMany {
 public:
  virtual ~SupportsDeleteMany() = default;
  virtual std::set<std::string> delete_many(const std::vector<std::string>& vector_ids) = 0;
  // The parameters delete_many declares: ("vector_ids") unless an implementation says otherwise.
  virtual Signature delete_many_signature() const {
    return {{"vector_ids", ParameterKind::positional_or_keyword, false}};
  }
};

// One walk over the rows that satisfy a filter, in a stable total order, each page taken up
// right after the last row of the page before. Unlike list() with an offset it reaches every
// row, also past a result window the store imposes on offsets. A walk's pages are read one
// after another, never concurrently.
class ListCursor {
 public:
  virtual ~ListCursor() = default;
  // The next rows in the walk's order, at most `limit`; fewer only at the end.
  virtual std::vector<OutputData> next(std::int64_t limit) = 0;
  // Moves past at most `count` rows without reading them; returns how many it passed, fewer
  // than `count` only at the end.
  virtual std::int64_t skip(std::int64_t count) = 0;
  // Releases what the walk holds in the store; never raises. The walk ends; later calls do
  // nothing. Blocking: call it from a worker thread.
  // NOTE: the destructor of an open walk sends nothing itself: it hands the release to a
  // worker thread, so dropping a walk never blocks the dropping thread (an event loop's).
  virtual void close() noexcept = 0;
};

// Lists by walking (see ListCursor) instead of by offset.
class SupportsListCursor {
 public:
  virtual ~SupportsListCursor() = default;
  // A walk over the rows that satisfy `filters`, in the order of list(). Sends nothing until
  // the first page is asked for. REQUIRES: the store outlives the walk.
  virtual std::unique_ptr<ListCursor> open_list_cursor(const host::Json& filters) = 0;
};

// Reads rows by id together with a filter, so a row the filter does not hold for (another
// owner's, say) never leaves the store; reaches any row, whatever a listing window.
class SupportsFilteredGet {
 public:
  virtual ~SupportsFilteredGet() = default;
  // The rows among `vector_ids` that exist and satisfy `filters`, each once, in the order of
  // their first mention. Raises the store's filter errors before reading anything.
  virtual std::vector<OutputData> get_many(const std::vector<std::string>& vector_ids, const host::Json& filters) = 0;
};

// Deletes many rows in one call, each only while it is at the version read (as delete_if),
// for a bulk writer that must not remove a change it has not seen.
class SupportsConditionalDeleteMany {
 public:
  virtual ~SupportsConditionalDeleteMany() = default;
  // The rows among `vector_ids` that exist, with their versions, each once, in the order of
  // their first mention.
  virtual std::vector<VersionedRow> get_many_versioned(const std::vector<std::string>& vector_ids) = 0;
  // The ids whose deletion the store acknowledged; a row changed or gone since its version was
  // read is left as it is and not among them.
  virtual std::set<std::string> delete_many_if(const std::vector<std::pair<std::string, RowVersion>>& rows) = 0;
};

// A row as a whole, its vector with it: what puts it back exactly as it was.
struct WholeRow {
  std::string id;
  std::vector<float> vector;  // as the store keeps it
  host::Json payload;
};

struct VersionedWholeRow {
  WholeRow row;
  RowVersion version;
};

// Reads a row whole and puts such a row back under its own id, for a writer that deleted a row
// and has to bring it back as it was (not as a new row under a new id). Put back only where no
// row holds the id now, so a row written meanwhile is never replaced.
class SupportsRowRestore {
 public:
  virtual ~SupportsRowRestore() = default;
  // The row with its vector and its version (as get_versioned's), or nothing when no row has
  // that id.
  virtual std::optional<VersionedWholeRow> get_whole(const std::string& vector_id) = 0;
  // Stores `row`, as get_whole answered it (its vector is stored as given), unless a row holds
  // its id now: WriteConflictError then, and that row is left as it is.
  virtual void restore_row(const WholeRow& row) = 0;
};

// Records when rows were last returned by a search, keeping the later time, and reports the
// ids it wrote.
class SupportsTouchRetrievedAt {
 public:
  virtual ~SupportsTouchRetrievedAt() = default;
  virtual std::set<std::string> touch_retrieved_at_many(const std::vector<std::string>& vector_ids,
                                                        const std::string& retrieved_at) = 0;
};

}  // namespace mem0
