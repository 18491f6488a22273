#include "mem0/vector_stores/memory.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "host/async.hpp"
#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/json_parse_sized.hpp"
#include "host/library_cause.hpp"
#include "host/no_destructor.hpp"
#include "host/threads.hpp"
#include "mem0/utils/files.hpp"
#include "mem0/utils/kwargs.hpp"
#include "mem0/vector_stores/dot_product.hpp"
#include "mem0/vector_stores/filter_kinds.hpp"
#include "mem0/vector_stores/filters.hpp"
#include "mem0/vector_stores/growth.hpp"
#include "mem0/vector_stores/ranked_rows.hpp"
#include "mem0/vector_stores/store_records.hpp"
#include "mem0/vector_stores/stored_row_check.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/errors.hpp"
#include "sqlite/log_checkpoints.hpp"

namespace mem0 {
namespace {

// An owner key the row lacks (or holds null): interned texts count from 1.
constexpr std::uint32_t ABSENT = 0;
constexpr std::array<const char*, 3> IDENTITY_COLUMNS{"user_id", "agent_id", "run_id"};
constexpr std::int64_t DEFAULT_SEARCH_LIMIT = 5;
// The largest matrix read on the caller's loop: 2 MB of floats scan in about 0.1 ms.
constexpr std::size_t LOOP_READ_MAX_FLOATS = std::size_t{1} << 19;

constexpr const char* CREATE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS vector_rows (collection TEXT NOT NULL, id TEXT NOT NULL, "
    "seq INTEGER NOT NULL, vector BLOB NOT NULL, payload TEXT NOT NULL, PRIMARY KEY (collection, id))";
// Rows in storage order: a scan of the table, without a sort and without the key's index, whose
// order would be the ids'. A write keeps storage order in insertion order (below), so rows open
// where rows added in process sit; reads order by age themselves, so an older file whose rows
// were rewritten out of that order answers the same.
constexpr const char* LOAD_SQL =
    "SELECT id, seq, vector, payload FROM vector_rows NOT INDEXED WHERE collection = ?";
// Counted on the key index, which holds a collection's rows together.
constexpr const char* COUNT_SQL = "SELECT count(*) FROM vector_rows WHERE collection = ?";
constexpr const char* LAST_ROW_SQL = "SELECT max(rowid) FROM vector_rows";
// SQLite's default page cache, in KiB; the store's adds room for its key index.
constexpr std::size_t DEFAULT_CACHE_KIB = 2000;
// Bytes of an entry of the key index beside its two texts: the record's header, the rowid, the
// cell's size and pointer.
constexpr std::size_t INDEX_ENTRY_OVERHEAD_BYTES = 16;
// A row written again keeps its place in the table: storage order stays insertion order.
constexpr const char* WRITE_SQL =
    "INSERT INTO vector_rows (collection, id, seq, vector, payload) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (collection, id) DO UPDATE SET seq = excluded.seq, vector = excluded.vector, "
    "payload = excluded.payload";
// A payload written alone: the row's vector, age and place stay as they are.
constexpr const char* PAYLOAD_SQL = "UPDATE vector_rows SET payload = ? WHERE collection = ? AND id = ?";
constexpr const char* DELETE_SQL = "DELETE FROM vector_rows WHERE collection = ? AND id = ?";
constexpr const char* CLEAR_SQL = "DELETE FROM vector_rows WHERE collection = ?";

// `vector` scaled to length 1 into `out` (a zero vector stays zero).
void normalise_into(const std::vector<float>& vector, std::vector<float>& out) {
  double sum = 0;
  for (float x : vector) sum += static_cast<double>(x) * x;
  // A float squared stays far inside a double's range, so the sum is finite exactly when every
  // value is: one check instead of one per value.
  if (!std::isfinite(sum)) throw host::in_own_words(host::ValueError("Vector holds a value that is not finite"));
  out.assign(vector.begin(), vector.end());
  if (sum > 0) {
    const double scale = 1.0 / std::sqrt(sum);
    for (float& x : out) x = static_cast<float>(x * scale);
  }
}

std::vector<float> normalised(const std::vector<float>& vector) {
  std::vector<float> out;
  normalise_into(vector, out);
  return out;
}

// A vector stored as given (scaled already), once it is one a read of the file would serve.
std::vector<float> as_stored(const std::vector<float>& vector) {
  if (const auto fault = stored_row_check::vector_fault(vector, vector.size())) {
    throw host::in_own_words(host::ValueError("A vector put back must be as stored: it is " + *fault));
  }
  return vector;
}

sqlite::Blob to_blob(const std::vector<float>& vector) {
  sqlite::Blob blob(vector.size() * sizeof(float));
  std::memcpy(blob.data(), vector.data(), blob.size());
  return blob;
}

std::string serialised(const host::Json& payload) {
  if (!payload.is_object()) throw host::in_own_words(host::ValueError("A payload must be a mapping"));
  try {
    return payload.dump();
  } catch (const host::Json::exception&) {
    // The only failure of dump(): a text that is not UTF-8, which the store refuses to keep.
    throw host::in_own_words(host::ValueError("A payload must hold UTF-8 texts only"));
  }
}

// A payload this store wrote; a file edited behind its back may hold anything.
host::Json parsed(std::string_view payload_text) {
  try {
    return host::parse_json_sized(payload_text);
  } catch (const host::Json::exception&) {
    throw host::in_own_words(host::ValueError("A stored payload is not JSON"));
  }
}

// The store's width once a vector of `width` floats is accepted: the first vector fixes it.
std::size_t checked_width(std::size_t dims, std::size_t width) {
  if (dims == 0) {
    if (width == 0) throw host::in_own_words(host::ValueError("A vector must not be empty"));
    return width;
  }
  if (width != dims) {
    throw host::in_own_words(host::ValueError("Vector dimension mismatch: expected " + std::to_string(dims) + ", got " +
                           std::to_string(width)));
  }
  return dims;
}

// The counts and the deleter's table ahead of a value in one block of std::make_shared.
constexpr std::size_t SHARED_BLOCK_HEADER_BYTES = sizeof(void*) + 2 * sizeof(int);

// Heap bytes of a parsed payload beyond the value itself, for capacity planning.
std::size_t heap_bytes(const host::Json& value) {
  const auto text_heap = [](const std::string& text) { return text.capacity() > 15 ? text.capacity() + 1 : 0; };
  if (value.is_string()) return sizeof(std::string) + text_heap(value.get_ref<const std::string&>());
  std::size_t bytes = 0;
  if (value.is_object()) {
    // An ordered mapping is one array of (key, value) pairs.
    bytes += sizeof(std::vector<int>) + value.size() * (sizeof(std::string) + sizeof(host::Json));
    for (const auto& [key, item] : value.items()) bytes += text_heap(key) + heap_bytes(item);
  } else if (value.is_array()) {
    bytes += sizeof(std::vector<int>) + value.size() * sizeof(host::Json);
    for (const host::Json& item : value) bytes += heap_bytes(item);
  }
  return bytes;
}

// A row identity requirement folded into one wanted value per column, so that a scan checks
// a row in a few comparisons. Two different values wanted in one column leave no row: a row's
// owner there is one text. A column whose wanted value every row holds is not checked at all: a
// store of one owner is scanned without a check.
class ScanIdentityMatch {
 public:
  // `rows_holding[c][v]`: how many of the store's `rows` hold the interned value v in column c.
  ScanIdentityMatch(const std::vector<std::pair<std::size_t, std::uint32_t>>& required,
                    const std::array<std::vector<std::size_t>, 3>& rows_holding, std::size_t rows) {
    for (const auto& [column, value] : required) {
      _none = _none || (_mask[column] != 0 && _wanted[column] != value);
      _wanted[column] = value;
      _mask[column] = ~std::uint32_t{0};
    }
    for (std::size_t column = 0; column < _mask.size(); ++column) {
      if (_mask[column] == 0) continue;
      const std::vector<std::size_t>& counts = rows_holding[column];
      if (_wanted[column] < counts.size() && counts[_wanted[column]] == rows) _mask[column] = 0;
    }
  }

  // Whether every row passes.
  bool passes_all() const { return !_none && _mask == std::array<std::uint32_t, 3>{0, 0, 0}; }

  bool passes(const std::array<std::uint32_t, 3>& stored) const {
    std::uint32_t differs = 0;
    for (std::size_t column = 0; column < stored.size(); ++column) {
      differs |= (stored[column] ^ _wanted[column]) & _mask[column];
    }
    return differs == 0 && !_none;
  }

 private:
  std::array<std::uint32_t, 3> _wanted{ABSENT, ABSENT, ABSENT};
  std::array<std::uint32_t, 3> _mask{0, 0, 0};  // all ones for a checked column
  bool _none = false;  // two different values wanted in one column
};

// The normalised query of this thread's searches, kept between searches so a search allocates
// nothing for it. (Scores are kept by the store: ScoreBuffers.)
std::vector<float>& thread_search_query() {
  thread_local std::vector<float> query;
  return query;
}

// Rows per batch handed to a thread: at most OPEN_BATCH_ROWS, and at most OPEN_BATCH_BYTES of
// vectors, however wide a file's vectors are.
constexpr std::size_t OPEN_BATCH_ROWS = 1024;
constexpr std::size_t OPEN_BATCH_BYTES = std::size_t{1} << 20;
// Files of fewer rows open in well under a tenth of a second on the opening thread alone.
constexpr std::size_t PARALLEL_OPEN_MIN_ROWS = 8 * OPEN_BATCH_ROWS;
constexpr unsigned MAX_OPEN_THREADS = 4;

// Consecutive rows being opened: their vectors and payload texts as read, until finish() puts
// the vectors in their place in the matrix and parses the payloads.
class RowBatch {
 public:
  // Room for rows_for(dims) rows, left unwritten until they are added. `destination`: where
  // the batch's first vector goes in the matrix, `dims` floats a row. `text_bytes`: the payload
  // texts expected, taken at once (a text grown by appends copies itself a dozen times a batch).
  RowBatch(float* destination, std::size_t dims, std::size_t text_bytes)
      : _destination(destination), _dims(dims), _capacity(rows_for(dims)), _vectors(new float[_capacity * dims]) {
    _texts.reserve(text_bytes);
  }

  static std::size_t rows_for(std::size_t dims) {
    return std::clamp<std::size_t>(OPEN_BATCH_BYTES / (dims * sizeof(float)), 1, OPEN_BATCH_ROWS);
  }

  // REQUIRES: `vector` holds `dims` floats; the batch is not full.
  void add(std::span<const std::uint8_t> vector, std::string_view payload_text) {
    std::memcpy(_vectors.get() + size() * _dims, vector.data(), vector.size());
    _texts.append(payload_text);
    _ends.push_back(_texts.size());
  }
  std::size_t size() const { return _ends.size(); }
  bool full() const { return size() == _capacity; }
  std::size_t text_bytes() const { return _texts.size(); }

  // Checks each row (stored_row_check.hpp), writes the vectors to the matrix and parses the
  // payloads in order. A row that fails the check is noted in `faults`, its payload there when it
  // parsed (else null), for the store to set aside. Never throws: a failure (out of memory) is
  // kept in `error`.
  void finish() noexcept {
    try {
      payloads.reserve(_ends.size());
      std::size_t begin = 0;
      for (std::size_t row = 0; row < _ends.size(); ++row) {
        const std::string_view text = std::string_view(_texts).substr(begin, _ends[row] - begin);
        begin = _ends[row];
        std::optional<std::string> fault =
            stored_row_check::vector_fault(std::span<const float>(_vectors.get() + row * _dims, _dims), _dims);
        std::shared_ptr<const host::Json> payload;
        try {
          payload = std::make_shared<const host::Json>(parsed(text));
        } catch (const host::ValueError&) {
          fault = "a payload that is not UTF-8 JSON (cut, or holding a byte no JSON text holds)";
        }
        if (payload && !fault) fault = stored_row_check::payload_fault(*payload);
        if (fault) faults.push_back({row, std::move(*fault)});
        payloads.push_back(std::move(payload));
      }
      std::copy_n(_vectors.get(), size() * _dims, _destination);
      _vectors.reset();
    } catch (...) {
      error = std::current_exception();
    }
    std::string().swap(_texts);
    std::vector<std::size_t>().swap(_ends);
  }

  struct Fault {
    std::size_t row;  // in the batch
    std::string fault;
  };
  std::vector<std::shared_ptr<const host::Json>> payloads;
  std::vector<Fault> faults;
  std::exception_ptr error;

 private:
  float* const _destination;
  const std::size_t _dims;
  const std::size_t _capacity;
  std::unique_ptr<float[]> _vectors;
  std::string _texts;
  std::vector<std::size_t> _ends;
};

// Rows an open makes room for when the file holds `rows`: twice as many (at least
// OPEN_SPARE_ROWS more), as an array grown row by row in process would hold at most.
constexpr std::size_t OPEN_SPARE_ROWS = 1024;
std::size_t open_capacity(std::size_t rows) { return rows + std::max(rows, OPEN_SPARE_ROWS); }

unsigned open_threads() { return std::clamp(std::thread::hardware_concurrency(), 1U, MAX_OPEN_THREADS); }

// A few threads that finish the batches handed to them, for the length of one open.
class RowBatchPool {
 public:
  explicit RowBatchPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      _threads.push_back(host::start_named_thread("vesk-store-open", [this](std::stop_token stop) { _work(stop); }));
    }
  }
  // Stops and joins the threads (std::jthread), also when the open failed before finish().
  ~RowBatchPool() {
    for (std::jthread& thread : _threads) thread.request_stop();
    _ready.notify_all();
  }
  RowBatchPool(const RowBatchPool&) = delete;
  RowBatchPool& operator=(const RowBatchPool&) = delete;

  void submit(std::unique_ptr<RowBatch> batch) {
    {
      std::lock_guard lock(_mutex);
      _waiting.push_back(batch.get());
      _batches.push_back(std::move(batch));
    }
    _ready.notify_one();
  }

  // Every batch submitted, finished, in the order submitted.
  std::vector<std::unique_ptr<RowBatch>> finish() {
    std::unique_lock lock(_mutex);
    _all_finished.wait(lock, [&] { return _finished == _batches.size(); });
    return std::move(_batches);
  }

 private:
  void _work(std::stop_token stop) {
    for (;;) {
      RowBatch* batch = nullptr;
      {
        std::unique_lock lock(_mutex);
        if (!_ready.wait(lock, stop, [&] { return !_waiting.empty(); })) return;
        batch = _waiting.front();
        _waiting.pop_front();
      }
      batch->finish();
      {
        std::lock_guard lock(_mutex);
        ++_finished;
      }
      _all_finished.notify_one();
    }
  }

  std::mutex _mutex;
  std::condition_variable_any _ready;
  std::condition_variable _all_finished;
  std::deque<RowBatch*> _waiting;
  std::vector<std::unique_ptr<RowBatch>> _batches;
  std::size_t _finished = 0;
  // Last: the threads stop and join first when the pool is destroyed.
  std::vector<std::jthread> _threads;
};

std::optional<std::string> persistent_path(const std::optional<std::string>& path) {
  if (!path || path->empty() || *path == ":memory:") return std::nullopt;
  return path;
}

// SQLite's words ("unable to open database file", "file is not a database") name no file: the
// host learns which one.
sqlite::OperationalError with_path(const sqlite::OperationalError& error, const std::string& path) {
  return sqlite::OperationalError(error.message() + ": memory store path '" + path + "'",
                                  error.sqlite_extended_errorcode());
}

// A configured thread count, checked: each thread is started, so a count far above any
// machine's cores is a mistake, not a wish.
unsigned checked_search_threads(std::int64_t threads) {
  if (threads < 1 || threads > MemoryVectorStore::MAX_CONFIGURED_SEARCH_THREADS) {
    throw host::in_own_words(host::ValueError("search_threads must be from 1 to " +
                           std::to_string(MemoryVectorStore::MAX_CONFIGURED_SEARCH_THREADS) + ", got " +
                           std::to_string(threads)));
  }
  return static_cast<unsigned>(threads);
}

unsigned search_threads_for(const std::optional<unsigned>& configured) {
  if (configured) return checked_search_threads(*configured);
  return std::clamp(std::thread::hardware_concurrency(), 1U, MemoryVectorStore::MAX_SEARCH_THREADS);
}

// Rows in one part of a shared scan are a multiple of this, so parts never share a cache line
// of scores.
constexpr std::size_t SCAN_PART_ROW_ALIGN = 16;
// Parts of a shared scan per thread sharing it.
constexpr std::size_t SCAN_PARTS_PER_THREAD = 4;

}  // namespace

MemoryVectorStore::MemoryVectorStore(Options options)
    : _options(std::move(options)), _scan_pool(search_threads_for(_options.search_threads)) {
  if (_options.embedding_model_dims) {
    if (*_options.embedding_model_dims <= 0)
      throw host::in_own_words(host::ValueError("embedding_model_dims must be positive"));
    _dims = static_cast<std::size_t>(*_options.embedding_model_dims);
  }
  if (const auto path = persistent_path(_options.path)) {
    detail::create_parent_directories(*path);
    const std::shared_ptr<StoreFile> file = StoreFile::open(*path);
    _file_claim = StoreFileClaim(file, _options.collection_name);
    try {
      // By the file's canonical path: SQLite names the log and the journal after the path, so
      // every name of the file reaches the same ones.
      _db = sqlite::connect(file->path(), std::chrono::seconds(10));
      // Before the first write (the log's switch writes the header): another program's data
      // stays as it was.
      detail::refuse_foreign_database(*_db, *path, "memory store path");
      // Every page read once; the rows' table against its key index is counted by the load,
      // which reads the table anyway, so no page of it is read twice.
      detail::refuse_damaged_pages(*_db, *path, "memory store path", "vector_rows");
      detail::warn_stopped_restore(file->path(), "memory store path");
    } catch (const sqlite::OperationalError& error) {
      throw with_path(error, *path);
    }
    // Before the first write (the log's switch writes the header): a file the load finds
    // damaged is left as it was.
    if (_has_rows_table()) _load(*path);
    try {
      // A new file's pages hold several rows each: an open reads a quarter of the pages it would
      // at SQLite's default size, and a write touches no more of them. A file that exists keeps
      // its size.
      _db->execute("PRAGMA page_size=16384");
      // A write is durable once it is in the log, which the system holds after the process dies;
      // the log reaches the disk at checkpoints, not at every commit.
      // Before the table's making: a new file's first commit is one the close copies in.
      if (sqlite::use_write_ahead_log(*_db) == "wal") {
        _checkpoints = std::make_unique<sqlite::LogCheckpoints>(*_db, file->path());
      }
      _db->execute(CREATE_TABLE_SQL);
    } catch (const sqlite::OperationalError& error) {
      throw with_path(error, *path);
    }
    _ready_for_writes();
  }
}

void MemoryVectorStore::_ready_for_writes() {
  // Each write looks its id up in the key index and adds it there: SQLite's cache is sized to
  // hold the collection's part of the index as opened (plus SQLite's default room), and the open
  // reads that part now (the rows' scan passed the index by), so a write reads no index page
  // from the file. The cache holds only pages read, so a small store's stays small. The
  // statements of a write are compiled now too.
  // Measured (bench/memory_store_file_bench.cpp, BM_FirstWriteAfterOpen): the first write
  // after an open of 100,000 rows spent 150-300 us more than a later one on those reads and
  // compiles.
  std::size_t id_bytes = 0;
  for (const std::string& id : _ids) id_bytes += id.size();
  const std::size_t index_bytes =
      (id_bytes + _ids.size() * (_options.collection_name.size() + INDEX_ENTRY_OVERHEAD_BYTES)) * 3 / 2;
  try {
    _db->execute("PRAGMA cache_size=-" + std::to_string(DEFAULT_CACHE_KIB + index_bytes / 1024));
    (void)_db->execute(COUNT_SQL, {_options.collection_name});
    // The table's newest pages, where an insert goes.
    (void)_db->execute(LAST_ROW_SQL);
    _db->prepare("BEGIN IMMEDIATE");
    _db->prepare(WRITE_SQL);
    _db->prepare("COMMIT");
  } catch (const sqlite::Error&) {
    // Only a warm-up: a file that fails these fails its writes with the same cause, named then.
  }
}

MemoryVectorStore::Options MemoryVectorStore::options_from(const host::Value& options) {
  Options parsed;
  if (!options.is_null()) {
    if (!options.is_map()) throw host::in_own_words(host::TypeError("MemoryVectorStore options must be a mapping"));
    KwargsReader reader("MemoryVectorStore", options.as_map());
    if (auto name = reader.text("collection_name")) parsed.collection_name = *name;
    parsed.embedding_model_dims = reader.integer("embedding_model_dims");
    parsed.path = reader.text("path");
    // "~" as every path setting reads it, never a folder named "~" in the working directory.
    if (parsed.path) parsed.path = host::expand_user(*parsed.path);
    if (const auto threads = reader.integer("search_threads")) parsed.search_threads = checked_search_threads(*threads);
    reader.finish();
  }
  return parsed;
}

std::shared_ptr<MemoryVectorStore> MemoryVectorStore::from_options(const host::Value& options) {
  Options parsed = options_from(options);
  const auto path = persistent_path(parsed.path);
  if (!path) return std::make_shared<MemoryVectorStore>(std::move(parsed));
  // Every opener of a file's collection in this process shares its one store: separate copies
  // of the same rows would each miss the others' writes.
  detail::create_parent_directories(*path);
  const std::shared_ptr<StoreFile> file = StoreFile::open(*path);
  const std::optional<std::int64_t> dims = parsed.embedding_model_dims;
  const std::string collection = parsed.collection_name;
  std::shared_ptr<MemoryVectorStore> store = file->shared_store<MemoryVectorStore>(
      collection, [&] { return std::make_shared<MemoryVectorStore>(std::move(parsed)); });
  std::shared_lock lock(store->_mutex);
  if (dims && store->_dims != 0 && static_cast<std::size_t>(*dims) != store->_dims) {
    throw host::in_own_words(host::ValueError("embedding_model_dims " + std::to_string(*dims) + " differs from the " +
                           std::to_string(store->_dims) + " of the open memory store " + *path));
  }
  return store;
}

MemoryVectorStore::~MemoryVectorStore() {
  _checkpoints.reset();  // first: the store's own connection is the last to close
  if (_db) _db->close();
}

namespace {

// The name of the embedder's record of `collection` in the file's store_records.
std::string embedder_record_name(const std::string& collection) { return "embedder." + collection; }

}  // namespace

bool MemoryVectorStore::_has_rows_table() {
  try {
    return !_db->execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vector_rows'").fetchall().empty();
  } catch (const sqlite::OperationalError& error) {
    throw with_path(error, _options.path.value_or(""));
  }
}

void MemoryVectorStore::_load(const std::string& path) {
  // One snapshot for the count and the rows, whatever another connection writes meanwhile.
  in_transaction(*_db, "BEGIN", [this, &path] {
    _load_rows(path);
    if (auto text = store_records::read(*_db, embedder_record_name(_options.collection_name))) {
      // A record that does not parse is kept as its text: it names no embedder, so none is taken.
      host::Json parsed = host::Json::parse(*text, nullptr, false);
      _embedder.loaded(parsed.is_discarded() ? host::Json(*text) : std::move(parsed));
    }
  });
}

std::string MemoryVectorStore::_store_name() const {
  if (_db) return "The memory store file '" + _options.path.value_or("") + "' (collection '" + _options.collection_name + "')";
  return "The memory store collection '" + _options.collection_name + "' (in memory)";
}

bool MemoryVectorStore::embedder_recorded(const EmbedderRecord& embedder) {
  return _embedder.recorded(_store_name(), embedder);
}

std::vector<WholeRow> MemoryVectorStore::sample_rows(std::size_t count) {
  std::vector<WholeRow> rows;
  for (const std::string& id : some_row_ids(count)) {
    if (auto whole = get_whole(id)) rows.push_back(std::move(whole->row));
  }
  return rows;
}

void MemoryVectorStore::use_embedder(const EmbedderRecord& embedder, bool record_now) {
  std::lock_guard write(_write_mutex);
  _embedder.claim(_store_name(), embedder);
  // A store in memory alone keeps its record as it is taken; a file writes it in a transaction.
  if (!_db) {
    if (auto record = _embedder.unwritten()) _embedder.written(*record);
  } else if (record_now) {
    _write_transaction({}, [] {});
  }
}

void MemoryVectorStore::_refuse_stored_width(std::size_t width) const {
  const std::string file = "the memory store file '" + _options.path.value_or("") + "'";
  throw host::in_own_words(host::ValueError("Vector dimension mismatch: " + file + " holds vectors of " +
                                            std::to_string(width) +
                                            " dimensions, and embedding_model_dims is configured as " +
                                            std::to_string(_dims) + "; configure " + std::to_string(width) +
                                            " for this file, or use another file"));
}

namespace {

// The first rows, whose widths decide the file's: five, so one or two damaged rows among them
// are outvoted.
constexpr const char* SAMPLE_WIDTHS_SQL =
    "SELECT vector FROM vector_rows NOT INDEXED WHERE collection = ? LIMIT 5";

// A row's vector as the file holds it, when it is a BLOB.
std::optional<std::span<const std::uint8_t>> vector_blob(const sqlite::RowView& row, int column) {
  try {
    return row.blob(column);
  } catch (const host::TypeError&) {
    return std::nullopt;
  }
}

}  // namespace

std::size_t MemoryVectorStore::_sampled_width() const {
  std::vector<std::pair<std::size_t, int>> widths;  // width, rows holding it, first seen first
  _db->each_row(SAMPLE_WIDTHS_SQL, {_options.collection_name}, [&](const sqlite::RowView& row) {
    const auto vector = vector_blob(row, 0);
    if (!vector || vector->empty() || vector->size() % sizeof(float) != 0) return;
    const std::size_t width = vector->size() / sizeof(float);
    const auto found = std::find_if(widths.begin(), widths.end(), [&](const auto& each) { return each.first == width; });
    if (found == widths.end()) {
      widths.emplace_back(width, 1);
    } else {
      ++found->second;
    }
  });
  std::size_t best = 0;
  int votes = 0;
  for (const auto& [width, rows] : widths) {
    // A tie keeps the configured width when it is one of them, else the first seen.
    if (rows > votes || (rows == votes && width == _dims)) {
      best = width;
      votes = rows;
    }
  }
  return best;
}

void MemoryVectorStore::_set_row_aside(std::string_view id, std::string fault,
                                       std::shared_ptr<const host::Json> payload) {
  if (payload && !stored_row_check::owners_readable(*payload)) payload.reset();
  _set_aside.add({.id = std::string(id), .fault = std::move(fault), .payload = std::move(payload)});
}

void MemoryVectorStore::_load_rows(const std::string& path) {
  const sqlite::Cursor counted = _db->execute(COUNT_SQL, {_options.collection_name});
  const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(sqlite::as_int(counted.begin()->at(0)), 0));
  // Room for every row at once, and as much again for the rows added after the open: no array
  // grows row by row while the file is read, and the first write after the open moves nothing.
  // The spare room is address space only: its pages are not touched until rows fill them.
  const std::size_t room = open_capacity(expected);
  _ids.reserve(room);
  _payloads.reserve(room);
  _identity.reserve(room);
  _seq.reserve(room);
  _version.reserve(room);
  _row_of.reserve(room);
  // The file's width is the one most of its first rows hold: a file of another width than the
  // configured one is refused whole; a row of another width than the file's is set aside alone.
  if (expected > 0) {
    const std::size_t width = _sampled_width();
    if (_dims != 0 && width != 0 && width != _dims) _refuse_stored_width(width);
    if (_dims == 0) _dims = width;
  }
  // Every row's vector is in the file: more rows of the file's width than the file could hold
  // means a count that is not the rows', refused before the matrix is sized from it.
  const auto pragma = [&](const char* sql) { return sqlite::as_int(_db->execute(sql).begin()->at(0)); };
  const auto file_bytes = static_cast<std::uint64_t>(pragma("PRAGMA page_count")) *
                          static_cast<std::uint64_t>(pragma("PRAGMA page_size"));
  // Putting the vectors in place and parsing the payloads is most of an open's work: a large
  // file's rows are finished on a few threads, a batch at a time, while the next are read here.
  std::optional<RowBatchPool> pool;
  if (expected >= PARALLEL_OPEN_MIN_ROWS) pool.emplace(open_threads());
  std::vector<std::unique_ptr<RowBatch>> finished;
  std::unique_ptr<RowBatch> batch;
  // A batch's payload texts, expected as long as the last full batch's, and an eighth more.
  std::size_t text_bytes = 0;
  const auto hand_on = [&] {
    if (!batch) return;
    if (batch->full()) text_bytes = batch->text_bytes() + batch->text_bytes() / 8;
    if (pool) return pool->submit(std::move(batch));
    batch->finish();
    finished.push_back(std::move(batch));
  };
  std::size_t read = 0;
  _db->each_row(LOAD_SQL, {_options.collection_name}, [&](const sqlite::RowView& row) {
    // Rows past the index's count are only counted: the open is refused once the table is read.
    if (read++ >= expected) return;
    const std::string_view id = row.text(0);
    const auto vector = vector_blob(row, 2);
    // A file opened without a width, whose first rows held none readable: the first readable row's.
    if (_dims == 0 && vector && !vector->empty() && vector->size() % sizeof(float) == 0) {
      _dims = vector->size() / sizeof(float);
    }
    // A row the check refuses before its floats are read is set aside here; one whose floats or
    // payload fail, once its batch is finished.
    std::optional<std::string> fault = vector ? stored_row_check::stored_width_fault(*vector, _dims)
                                              : std::optional<std::string>("a vector that is not a BLOB");
    std::string_view payload_text;
    try {
      payload_text = row.text(3);
    } catch (const host::TypeError&) {
      if (!fault) fault = "a payload that is not a TEXT";
    }
    std::int64_t stored_seq = 0;
    try {
      stored_seq = row.integer(1);
    } catch (const host::TypeError&) {
      if (!fault) fault = "an age (seq) that is not an INTEGER";
    }
    if (fault) {
      std::shared_ptr<const host::Json> payload;
      try {
        payload = std::make_shared<const host::Json>(parsed(payload_text));
      } catch (const host::ValueError&) {
      }
      return _set_row_aside(id, std::move(*fault), std::move(payload));
    }
    const std::size_t index = _ids.size();
    if (!batch) {
      // Sized once; its floats are written by the threads that finish the batches.
      if (_matrix.empty()) {
        if (static_cast<std::uint64_t>(expected) * vector->size() > file_bytes) {
          throw host::in_own_words(host::ValueError("The stored vectors are not all of one width"));
        }
        _matrix.reserve(room * _dims);
        _matrix.resize(expected * _dims);
      }
      batch = std::make_unique<RowBatch>(_matrix.data() + index * _dims, _dims, text_bytes);
    }
    // The key is unique in the file; a duplicate could only come from a file edited by hand.
    if (_row_of.contains(id, _ids))
      throw host::in_own_words(host::ValueError("A stored id appears twice: " + std::string(id)));
    _row_of.insert(id, index);
    _ids.emplace_back(id);
    const auto seq = static_cast<std::uint64_t>(stored_seq);
    _seq.push_back(seq);
    _version.push_back(_next_version++);
    _next_seq = std::max(_next_seq, seq + 1);
    batch->add(*vector, payload_text);
    if (batch->full()) hand_on();
  });
  hand_on();
  if (pool) finished = pool->finish();
  // What a torn copy breaks and SQLite's quick check leaves out: the key index holding more or
  // fewer of the collection's rows than the table.
  detail::refuse_miscounted_rows(path, "memory store path", "sqlite_autoindex_vector_rows_1",
                                 "rows of collection '" + _options.collection_name + "'", read, expected);
  std::vector<std::size_t> faulty;
  for (std::unique_ptr<RowBatch>& rows : finished) {
    if (rows->error) std::rethrow_exception(rows->error);
    std::size_t next_fault = 0;
    for (std::size_t i = 0; i < rows->payloads.size(); ++i) {
      std::shared_ptr<const host::Json>& payload = rows->payloads[i];
      _all_rows.append_unsorted(_seq[_identity.size()], _identity.size());
      if (next_fault < rows->faults.size() && rows->faults[next_fault].row == i) {
        // In place until every row is: then out, as a delete takes a row out.
        faulty.push_back(_identity.size());
        _set_row_aside(_ids[_identity.size()], std::move(rows->faults[next_fault++].fault), payload);
        _identity.push_back({ABSENT, ABSENT, ABSENT});
        _payloads.push_back(nullptr);
        continue;
      }
      const Identity identity = _identity_of(*payload);
      _count_identity(identity, true);
      for (std::size_t column = 0; column < identity.size(); ++column) {
        if (identity[column] == ABSENT) continue;
        const std::size_t index = _identity.size();
        _owner_rows[column][identity[column]].append_unsorted(_seq[index], index);
      }
      _identity.push_back(identity);
      _payloads.push_back(std::move(payload));
    }
  }
  for (auto& index : _owner_rows) {
    for (auto& [value, rows] : index) rows.sort_by_seq();
  }
  _all_rows.sort_by_seq();
  // Fewer rows than read: those set aside.
  _matrix.resize(_ids.size() * _dims);
  _matrix_floats.store(_matrix.size(), std::memory_order_relaxed);
  std::reverse(faulty.begin(), faulty.end());  // highest first
  _remove_rows(faulty);
  _set_aside.warn_opened();
}

MemoryVectorStore::PreparedRow MemoryVectorStore::_prepare(std::string id, std::vector<float> vector,
                                                           std::string payload_text, std::uint64_t seq) const {
  auto payload = std::make_shared<const host::Json>(parsed(payload_text));
  // The check a row read from the file meets: a row written is one an open serves.
  if (const auto fault = stored_row_check::payload_fault(*payload)) {
    throw host::in_own_words(
        host::ValueError("A payload must be a mapping with text owners and a text data: " + id + " holds " + *fault));
  }
  return {std::move(id), std::move(vector), std::move(payload_text), std::move(payload), seq};
}

MemoryVectorStore::Identity MemoryVectorStore::_identity_of(const host::Json& payload) {
  Identity identity{ABSENT, ABSENT, ABSENT};
  for (std::size_t column = 0; column < IDENTITY_COLUMNS.size(); ++column) {
    const auto found = payload.find(IDENTITY_COLUMNS[column]);
    // Null or absent. (An owner of another kind never gets here: a write refuses it and an open
    // sets its row aside, both by the row check.)
    if (found == payload.end() || !found->is_string()) continue;
    const auto [it, added] = _interned.try_emplace(found->get_ref<const std::string&>(),
                                                   static_cast<std::uint32_t>(_interned.size() + 1));
    identity[column] = it->second;
  }
  return identity;
}

namespace {

// A process-wide hook of the tests, set and read under a lock of its own; one per hook type.
template <class Hook>
class ProcessHook {
 public:
  static ProcessHook& instance() {
    // Never destroyed: a thread may still read it at exit.
    static host::NoDestructor<ProcessHook> hook;
    return *hook;
  }
  void set(Hook hook) {
    std::lock_guard lock(_mutex);
    _hook = std::move(hook);
  }
  Hook get() const {
    std::lock_guard lock(_mutex);
    return _hook;
  }

 private:
  mutable std::mutex _mutex;
  Hook _hook;
};

template <class Rows>
void run_insert_commit_hook(const Rows& rows, std::size_t inserts) {
  const auto hook = ProcessHook<MemoryVectorStore::InsertCommitHook>::instance().get();
  if (!hook) return;
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  hook(ids, inserts);
}

}  // namespace

void MemoryVectorStore::set_insert_commit_hook(InsertCommitHook hook) {
  ProcessHook<InsertCommitHook>::instance().set(std::move(hook));
}

void MemoryVectorStore::_write_transaction(const std::vector<OutboxWrite>& outbox, const std::function<void()>& body) {
  std::vector<std::string> dropping;
  {
    std::lock_guard moved(_moved_mutex);
    dropping.swap(_moved);
  }
  // The file records its embedder with the first write that follows its taking.
  const std::optional<host::Json> embedder_record = _embedder.unwritten();
  try {
    in_transaction(*_db, "BEGIN IMMEDIATE", [&] {
      // A file removed or replaced under the store would take this write with it: refused while
      // it can still be taken back.
      _file_claim.file()->require_in_place();
      // An older file gains its outbox with its first write, never at an open.
      if (!_outbox_ready) history_outbox::ensure_table(*_db);
      if (embedder_record) store_records::write(*_db, embedder_record_name(_options.collection_name), embedder_record->dump());
      history_outbox::drop_rows(*_db, dropping);
      for (const OutboxWrite& write : outbox) {
        if (write.carried != nullptr) history_outbox::write_rows(*_db, _options.collection_name, *write.carried, *write.ids);
      }
      body();
    });
  } catch (...) {
    // Still moved: the next write drops them.
    std::lock_guard moved(_moved_mutex);
    _moved.insert(_moved.end(), std::make_move_iterator(dropping.begin()), std::make_move_iterator(dropping.end()));
    throw;
  }
  _outbox_ready = true;
  if (embedder_record) _embedder.written(*embedder_record);
  _committed();
}

void MemoryVectorStore::_write_rows(const std::vector<PreparedRow>& rows, const std::vector<OutboxWrite>& outbox,
                                    std::size_t inserts) {
  if (!_db) return;
  std::vector<sqlite::Params> params;
  params.reserve(rows.size());
  for (const PreparedRow& row : rows) {
    params.push_back({_options.collection_name, row.id, static_cast<std::int64_t>(row.seq),
                      to_blob(row.vector), row.payload_text});
  }
  _write_transaction(outbox, [&] {
    _db->executemany(WRITE_SQL, params);
    if (inserts > 0) run_insert_commit_hook(rows, inserts);
  });
}

void MemoryVectorStore::_write_delete(const std::string& id) {
  if (!_db) return;
  const std::vector<std::string> ids{id};
  _write_transaction({{CarriedHistory::current(), &ids}},
                     [&] { _db->execute(DELETE_SQL, {_options.collection_name, id}); });
}

std::vector<HistoryRecord> MemoryVectorStore::owed_history(const std::string& history) {
  std::lock_guard write(_write_mutex);
  if (!_db) return {};
  return history_outbox::owed_rows(*_db, history);
}

void MemoryVectorStore::history_moved(const std::vector<std::string>& row_ids) {
  if (!_db || row_ids.empty()) return;
  {
    std::lock_guard moved(_moved_mutex);
    _moved.insert(_moved.end(), row_ids.begin(), row_ids.end());
  }
  // Forgotten now, in a transaction of their own: a row left in the outbox once moved would be
  // moved again at the next open, after the history's retention may have deleted it. Where the
  // file refuses the write now (held by a writer, read-only), the next write drops them.
  try {
    std::lock_guard write(_write_mutex);
    _write_transaction({}, [] {});
  } catch (const host::Exception&) {
  }
}

std::optional<std::string> MemoryVectorStore::store_record(const std::string& name) {
  std::lock_guard write(_write_mutex);
  if (!_db) return std::nullopt;
  return store_records::read(*_db, name);
}

void MemoryVectorStore::set_store_record(const std::string& name, const std::string& value) {
  std::lock_guard write(_write_mutex);
  if (!_db) return;
  _write_transaction({}, [&] { store_records::write(*_db, name, value); });
}

std::vector<std::string> MemoryVectorStore::some_row_ids(std::size_t count) const {
  std::shared_lock read(_mutex);
  return {_ids.begin(), _ids.begin() + static_cast<std::ptrdiff_t>(std::min(count, _ids.size()))};
}

void MemoryVectorStore::_committed() {
  if (_checkpoints) _checkpoints->committed();
}

void MemoryVectorStore::_count_identity(const Identity& identity, bool added) {
  for (std::size_t column = 0; column < identity.size(); ++column) {
    const std::uint32_t value = identity[column];
    if (value == ABSENT) continue;
    std::vector<std::size_t>& counts = _rows_holding[column];
    if (counts.size() <= value) counts.resize(value + 1, 0);
    counts[value] = added ? counts[value] + 1 : counts[value] - 1;
  }
}

void MemoryVectorStore::_index_row(const Identity& identity, std::uint64_t seq, std::size_t row) {
  for (std::size_t column = 0; column < identity.size(); ++column) {
    const std::uint32_t value = identity[column];
    if (value == ABSENT) continue;
    _owner_rows[column][value].add(seq, row);
  }
}

void MemoryVectorStore::_unindex_row(const Identity& identity, std::uint64_t seq, std::size_t row) {
  for (std::size_t column = 0; column < identity.size(); ++column) {
    const std::uint32_t value = identity[column];
    if (value == ABSENT) continue;
    const auto found = _owner_rows[column].find(value);
    if (found == _owner_rows[column].end()) continue;
    if (found->second.remove(seq, row) && found->second.live() == 0) _owner_rows[column].erase(found);
  }
}

void MemoryVectorStore::_reindex_row(const Identity& identity, std::uint64_t seq, std::size_t from, std::size_t to) {
  for (std::size_t column = 0; column < identity.size(); ++column) {
    const std::uint32_t value = identity[column];
    if (value == ABSENT) continue;
    const auto found = _owner_rows[column].find(value);
    if (found != _owner_rows[column].end()) found->second.move(seq, from, to);
  }
}

void MemoryVectorStore::_reserve_for(std::vector<PreparedRow>& rows) {
  std::size_t new_rows = 0;
  std::size_t new_floats = 0;
  for (PreparedRow& row : rows) {
    // Interned now, so that _apply's own _identity_of finds every value.
    const Identity identity = _identity_of(*row.payload);
    for (std::size_t column = 0; column < identity.size(); ++column) {
      const std::uint32_t value = identity[column];
      if (value == ABSENT) continue;
      if (_rows_holding[column].size() <= value) _rows_holding[column].resize(value + 1, 0);
      // An owner without rows yet reads as one without rows: an unused entry changes no answer.
      _owner_rows[column][value].reserve(rows.size());
    }
    if (_row_of.contains(row.id, _ids)) continue;
    ++new_rows;
    new_floats += row.vector.size();
  }
  _all_rows.reserve(rows.size());
  if (new_rows == 0) return;
  reserve_growing(_matrix, _matrix.size() + new_floats);
  reserve_growing(_ids, _ids.size() + new_rows);
  reserve_growing(_payloads, _payloads.size() + new_rows);
  reserve_growing(_identity, _identity.size() + new_rows);
  reserve_growing(_seq, _seq.size() + new_rows);
  reserve_growing(_version, _version.size() + new_rows);
  _row_of.reserve(_row_of.size() + new_rows);
}

void MemoryVectorStore::_apply(PreparedRow row) {
  ++_writes;
  const Identity identity = _identity_of(*row.payload);
  _count_identity(identity, true);
  if (const std::size_t index = _row_of.find(row.id, _ids); index != RowIndex::NONE) {
    std::copy(row.vector.begin(), row.vector.end(), _matrix.begin() + static_cast<std::ptrdiff_t>(index * _dims));
    _payloads[index] = std::move(row.payload);
    _count_identity(_identity[index], false);
    // An insert naming an id twice writes its row again with the later seq: the owner lists,
    // kept by seq, follow it as they follow a new owner.
    if (_identity[index] != identity || _seq[index] != row.seq) {
      _unindex_row(_identity[index], _seq[index], index);
      _index_row(identity, row.seq, index);
    }
    if (_seq[index] != row.seq) {
      _all_rows.remove(_seq[index], index);
      _all_rows.add(row.seq, index);
    }
    _identity[index] = identity;
    _seq[index] = row.seq;
    _version[index] = _next_version++;
    return;
  }
  // A row set aside is replaced in the file by a write of its id.
  if (!_set_aside.empty()) _set_aside.remove(row.id);
  _row_of.insert(row.id, _ids.size());
  _index_row(identity, row.seq, _ids.size());
  _all_rows.add(row.seq, _ids.size());
  _matrix.insert(_matrix.end(), row.vector.begin(), row.vector.end());
  _matrix_floats.store(_matrix.size(), std::memory_order_relaxed);
  _ids.push_back(std::move(row.id));
  _payloads.push_back(std::move(row.payload));
  _identity.push_back(identity);
  _seq.push_back(row.seq);
  _version.push_back(_next_version++);
}

void MemoryVectorStore::_remove_rows(std::span<const std::size_t> rows) {
  // The ids leave their index first, in a pass of their own: each is a probe of a large table,
  // which the processor overlaps with the next ones when nothing else sits between them.
  for (const std::size_t row : rows) _row_of.erase(_ids[row], row);
  for (const std::size_t row : rows) _remove_row(row);
}

void MemoryVectorStore::_remove_row(std::size_t row) {
  ++_writes;
  const std::size_t last = _ids.size() - 1;
  _count_identity(_identity[row], false);
  _unindex_row(_identity[row], _seq[row], row);
  _all_rows.remove(_seq[row], row);
  if (row != last) {
    _reindex_row(_identity[last], _seq[last], last, row);
    _all_rows.move(_seq[last], last, row);
    std::copy_n(_matrix.begin() + static_cast<std::ptrdiff_t>(last * _dims), _dims,
                _matrix.begin() + static_cast<std::ptrdiff_t>(row * _dims));
    _ids[row] = std::move(_ids[last]);
    _payloads[row] = std::move(_payloads[last]);
    _identity[row] = _identity[last];
    _seq[row] = _seq[last];
    _version[row] = _version[last];
    _row_of.move(_ids[row], last, row);
  }
  _matrix.resize(last * _dims);
  _matrix_floats.store(_matrix.size(), std::memory_order_relaxed);
  _ids.pop_back();
  _payloads.pop_back();
  _identity.pop_back();
  _seq.pop_back();
  _version.pop_back();
}

void MemoryVectorStore::_clear_memory() {
  ++_writes;
  _matrix.clear();
  _matrix_floats.store(_matrix.size(), std::memory_order_relaxed);
  _ids.clear();
  _payloads.clear();
  _identity.clear();
  _seq.clear();
  _version.clear();
  _row_of.clear();
  _interned.clear();
  for (std::vector<std::size_t>& counts : _rows_holding) counts.clear();
  for (auto& index : _owner_rows) index.clear();
  _all_rows = OwnerRows();
  _dims = _options.embedding_model_dims ? static_cast<std::size_t>(*_options.embedding_model_dims) : 0;
}

std::optional<MemoryVectorStore::IdentityRequirement> MemoryVectorStore::_required_columns(
    const Filter& filter) const {
  IdentityRequirement required;
  for (const auto& [key, value] : filter.required_identity()) {
    std::size_t column = 0;
    while (IDENTITY_COLUMNS[column] != key) ++column;
    const auto found = _interned.find(value);
    if (found == _interned.end()) return std::nullopt;  // no row holds that value
    required.emplace_back(column, found->second);
  }
  return required;
}

namespace {

// Unions of more owner lists than this are not walked newest first (each row of a walk costs a
// look at every list's head): their rows are gathered and sorted instead.
constexpr std::size_t MAX_WALKED_LISTS = 32;
// A search whose owners hold at most this share of the store's rows (1 / n) scores their rows
// alone; a larger share is scanned whole, which reads the matrix in order. Both score each row
// alike and rank in the same order, so the answer is the same either way.
constexpr std::size_t OWNER_SEARCH_MAX_SHARE = 4;

std::size_t live_rows(const std::vector<const OwnerRows*>& lists) {
  std::size_t rows = 0;
  for (const OwnerRows* list : lists) rows += list->live();
  return rows;
}

// The rows of `lists`, each once (a row may be in the lists of several of its owners), in
// position order: the order a scan of every row meets them in.
std::vector<std::size_t> rows_of_lists(const std::vector<const OwnerRows*>& lists) {
  std::vector<std::size_t> rows;
  rows.reserve(live_rows(lists));
  for (const OwnerRows* list : lists) {
    for (const OwnerEntry& entry : list->entries()) {
      if (entry.row != OwnerRows::GAP) rows.push_back(entry.row);
    }
  }
  std::sort(rows.begin(), rows.end());
  if (lists.size() > 1) rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

}  // namespace

void MemoryVectorStore::_warn_unmet_kinds(const Filter& filter, const IdentityRequirement& required) const {
  if (filter.identity_only()) return;
  KindSurvey survey(filter.root());
  const ScanIdentityMatch identity(required, _rows_holding, _ids.size());
  const auto look = [&](std::size_t row) {
    if (identity.passes(_identity[row])) survey.look(*_payloads[row]);
  };
  // The owners' rows alone where the index bounds them: a short answer for one owner reads
  // that owner's rows, not the store's.
  if (const std::optional<ListPlan> plan = _owner_plan(filter, required)) {
    for (const OwnerRows* list : plan->lists) {
      for (const OwnerEntry& entry : list->entries()) {
        if (survey.settled()) break;
        if (entry.row != OwnerRows::GAP) look(entry.row);
      }
    }
  } else {
    for (std::size_t row = 0; row < _ids.size() && !survey.settled(); ++row) look(row);
  }
  warn_unmet_kinds(survey.unmet());
}

bool MemoryVectorStore::_row_matches(std::size_t row, const Filter& filter) const {
  if (filter.is_empty()) return true;
  // The row meets the identity equalities already (its interned owners were checked): only the
  // rest of the filter reads its payload.
  return filter.identity_only() || filter.matches_beyond_identity(*_payloads[row]);
}

OutputData MemoryVectorStore::_output(std::size_t row, std::optional<double> score) const {
  return OutputData{_ids[row], score, RowPayload::shared(_payloads[row])};
}

void MemoryVectorStore::create_col(const std::string& name, std::int64_t vector_size, const std::string& distance) {
  if (name != _options.collection_name) {
    throw host::in_own_words(
        host::ValueError("This store holds the collection '" + _options.collection_name + "' only"));
  }
  if (distance != "cosine")
    throw host::in_own_words(host::ValueError("Only cosine distance is supported, not '" + distance + "'"));
  std::lock_guard write(_write_mutex);
  const std::size_t dims = checked_width(_dims, static_cast<std::size_t>(std::max<std::int64_t>(vector_size, 0)));
  std::unique_lock lock(_mutex);
  _dims = dims;
}

void MemoryVectorStore::insert(const std::vector<std::vector<float>>& vectors,
                               const std::vector<host::Json>& payloads, const std::vector<std::string>& ids) {
  if (vectors.size() != payloads.size() || vectors.size() != ids.size()) {
    throw host::in_own_words(host::ValueError("insert needs as many payloads and ids as vectors"));
  }
  // Inserts that arrive while a commit runs share the next one (group commit).
  QueuedInsert mine{.vectors = &vectors, .payloads = &payloads, .ids = &ids, .carried = CarriedHistory::current()};
  _inserts.submit(mine, [this] { _write_queued(); });
}

std::size_t MemoryVectorStore::queued_inserts() const { return _inserts.queued(); }

void MemoryVectorStore::_write_queued() {
  std::lock_guard write(_write_mutex);
  const std::vector<QueuedInsert*> batch = _inserts.take();
  // Failures are noted as they come; the answers are given together at the end.
  try {
    // Each insert's rows are made in turn, as if it came alone after the ones before it: one
    // that is refused (a width, a value) fails alone, and the width is taken up only once an
    // insert is accepted, so an empty store stays open to any width after a refused one.
    std::size_t dims = _dims;
    std::uint64_t next_seq = _next_seq;
    std::vector<PreparedRow> rows;
    std::vector<QueuedInsert*> carried;
    // The seq of each id new to the store as an earlier insert of the batch leaves it: a later
    // one writes the row again in its place, as it would once the earlier had been applied.
    std::unordered_map<std::string_view, std::uint64_t> batch_seq;
    for (QueuedInsert* queued : batch) {
      const std::vector<std::string>& ids = *queued->ids;
      const std::size_t first = rows.size();
      std::size_t its_dims = dims;
      try {
        for (std::size_t i = 0; i < ids.size(); ++i) {
          its_dims = checked_width(its_dims, (*queued->vectors)[i].size());
          std::uint64_t seq = next_seq + i;
          const std::size_t existing = _row_of.find(ids[i], _ids);
          const auto earlier = batch_seq.find(ids[i]);
          if (queued->restore &&
              (existing != RowIndex::NONE || earlier != batch_seq.end() || _set_aside.find(ids[i]) != nullptr)) {
            throw WriteConflictError("Vector " + ids[i] + " is stored already");
          }
          if (existing != RowIndex::NONE) {
            seq = _seq[existing];
          } else if (earlier != batch_seq.end()) {
            seq = earlier->second;
          }
          rows.push_back(_prepare(ids[i],
                                  queued->restore ? as_stored((*queued->vectors)[i]) : normalised((*queued->vectors)[i]),
                                  serialised((*queued->payloads)[i]), seq));
        }
      } catch (const host::Exception&) {
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end());
        queued->failure = std::current_exception();
        continue;
      }
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!_row_of.contains(ids[i], _ids)) batch_seq.insert_or_assign(ids[i], rows[first + i].seq);
      }
      dims = its_dims;
      next_seq += ids.size();
      carried.push_back(queued);
    }
    if (!carried.empty()) {
      {
        std::unique_lock lock(_mutex);
        _reserve_for(rows);
      }
      // One transaction for every insert carried, their history rows with them: a failure here
      // fails each of them.
      std::vector<OutboxWrite> outbox;
      outbox.reserve(carried.size());
      for (const QueuedInsert* queued : carried) outbox.push_back({queued->carried, queued->ids});
      _write_rows(rows, outbox, carried.size());
      std::unique_lock lock(_mutex);
      _dims = dims;
      _next_seq = next_seq;
      for (PreparedRow& row : rows) _apply(std::move(row));
    }
  } catch (...) {
    // Every insert not refused on its own fails with what stopped the batch, out of memory
    // included: none of them was applied.
    for (QueuedInsert* queued : batch) {
      if (!queued->failure) queued->failure = std::current_exception();
    }
  }
  _inserts.answer(batch);
}

std::vector<OutputData> MemoryVectorStore::search(const VectorSearchArgs& args) {
  const std::shared_ptr<const Filter> compiled = _filters.compiled(args.filters);
  const Filter& filter = *compiled;
  const std::int64_t k = args.top_k ? *args.top_k : (args.limit ? *args.limit : DEFAULT_SEARCH_LIMIT);
  std::shared_lock lock(_mutex);
  _set_aside.warn_read("search", filter);
  if (k <= 0 || _ids.empty()) return {};
  if (args.vectors.size() != _dims) {
    throw host::in_own_words(
        host::ValueError("Vector dimension mismatch: expected " + std::to_string(_dims) + ", got " +
                           std::to_string(args.vectors.size())));
  }
  const auto required = _required_columns(filter);
  if (!required) return {};
  std::vector<float>& query = thread_search_query();
  normalise_into(args.vectors, query);
  const auto limit = static_cast<std::size_t>(k);
  // Rows the owner index bounds the filter to, when they are few: only they are scored.
  if (const std::optional<ListPlan> plan = _owner_plan(filter, *required);
      plan && live_rows(plan->lists) <= _ids.size() / OWNER_SEARCH_MAX_SHARE) {
    return _search_rows(query, rows_of_lists(plan->lists), filter, *required, limit);
  }
  const std::size_t rows = _ids.size();
  const ScoreBuffers::Lease scores = _score_buffers.take(rows);

  // Every row of the owner is scored first; the full filter is then asked best first, only
  // until the page is complete. The rows are ranked a batch at a time, so a filter that reads
  // payloads costs about k evaluations however many rows tie with the k-th, and ranking costs
  // a pass over the scores per batch rather than a sort of every row. A shared scan ranks the
  // first batch in its parts, on the threads that scored them.
  const std::size_t batch = std::min(limit, rows);
  std::optional<std::vector<RankedRow>> first = _score_rows(query, *required, scores.data(), batch);
  RankedRows ranked({scores.data(), rows}, _seq);
  return _best_hits(ranked, std::move(first), rows, nullptr, filter, *required, limit);
}

std::vector<OutputData> MemoryVectorStore::_search_rows(const std::vector<float>& query,
                                                        const std::vector<std::size_t>& candidates,
                                                        const Filter& filter, const IdentityRequirement& required,
                                                        std::size_t limit) const {
  // Scored and ranked as the scan of every row would: each row by the same scorer, ties by
  // age and then by position, which the candidates' order (by position) keeps.
  const RowScorer score = row_scorer();
  const ScanIdentityMatch identity(required, _rows_holding, _ids.size());
  std::vector<float> scores(candidates.size());
  std::vector<std::uint64_t> seqs(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::size_t row = candidates[i];
    seqs[i] = _seq[row];
    if (!identity.passes(_identity[row])) {
      scores[i] = RankedRows::UNSCORED;
      continue;
    }
    score(_matrix.data() + row * _dims, 1, _dims, query.data(), &scores[i]);
  }
  RankedRows ranked(scores, seqs);
  return _best_hits(ranked, std::nullopt, candidates.size(), &candidates, filter, required, limit);
}

std::vector<OutputData> MemoryVectorStore::_best_hits(RankedRows& ranked, std::optional<std::vector<RankedRow>> first,
                                                      std::size_t rows, const std::vector<std::size_t>* positions,
                                                      const Filter& filter, const IdentityRequirement& required,
                                                      std::size_t limit) const {
  std::vector<OutputData> hits;
  hits.reserve(std::min(limit, rows));
  // Doubling batches: a filter that refuses many of the best rows costs O(log n) passes.
  for (std::size_t batch = std::min(limit, rows);; batch = std::min(2 * batch, rows)) {
    const std::vector<RankedRow>& best = first ? ranked.hand_out(*std::exchange(first, std::nullopt)) : ranked.next(batch);
    for (const RankedRow& candidate : best) {
      const std::size_t row = positions != nullptr ? (*positions)[candidate.row] : candidate.row;
      if (!_row_matches(row, filter)) continue;
      hits.push_back(_output(row, candidate.score));
      if (hits.size() == limit) return hits;
    }
    if (best.size() < batch || batch == 0) {
      _warn_unmet_kinds(filter, required);
      return hits;
    }
  }
}

std::optional<std::vector<RankedRow>> MemoryVectorStore::_score_rows(const std::vector<float>& query,
                                                                     const IdentityRequirement& required,
                                                                     float* scores, std::size_t count) const {
  const RowScorer score = row_scorer();  // one path for every part
  const std::size_t rows = _ids.size();
  const unsigned threads = _scan_pool.threads();
  if (threads == 1 || _matrix.size() < _options.parallel_scan_min_floats) {
    _score_range(score, query, required, 0, rows, scores);
    return std::nullopt;
  }
  // A few parts per thread, claimed as threads come free: a thread slowed by other work on the
  // machine holds up the scan by a small part, not by a quarter of it.
  const std::size_t wanted_parts = std::size_t{threads} * SCAN_PARTS_PER_THREAD;
  std::size_t part_rows = (rows + wanted_parts - 1) / wanted_parts;
  part_rows = (part_rows + SCAN_PART_ROW_ALIGN - 1) / SCAN_PART_ROW_ALIGN * SCAN_PART_ROW_ALIGN;
  const std::size_t parts = (rows + part_rows - 1) / part_rows;
  // Each row is scored exactly as a scan on one thread scores it, into its own place, and each
  // part ranks its rows while their scores are still in the thread's cache: the best `count` of
  // the whole scan are among the best `count` of their own parts.
  std::vector<std::vector<RankedRow>> part_best(parts);
  for (std::vector<RankedRow>& best : part_best) best.reserve(std::min(count, part_rows));  // the parts allocate nothing
  const std::span<const float> all_scores(scores, rows);
  _scan_pool.run(parts, [&](std::size_t part) {
    const std::size_t begin = part * part_rows;
    const std::size_t end = std::min(rows, begin + part_rows);
    _score_range(score, query, required, begin, end, scores);
    best_rows_between(all_scores, _seq, begin, end, count, part_best[part]);
  });
  return merge_best_rows(part_best, count);
}

void MemoryVectorStore::_score_range(RowScorer score, const std::vector<float>& query,
                                     const IdentityRequirement& required, std::size_t begin, std::size_t end,
                                     float* scores) const {
  const ScanIdentityMatch identity(required, _rows_holding, _ids.size());
  // Runs of consecutive rows that meet the identity go to the scorer in one call each: the
  // whole range, without a check, when one owner holds every row.
  if (identity.passes_all()) return score(_matrix.data() + begin * _dims, end - begin, _dims, query.data(), scores + begin);
  std::size_t row = begin;
  while (row < end) {
    if (!identity.passes(_identity[row])) {
      scores[row++] = RankedRows::UNSCORED;
      continue;
    }
    std::size_t stop = row + 1;
    while (stop < end && identity.passes(_identity[stop])) ++stop;
    score(_matrix.data() + row * _dims, stop - row, _dims, query.data(), scores + row);
    row = stop;
  }
}

std::size_t MemoryVectorStore::_stored_row(const std::string& id) const {
  const std::size_t found = _row_of.find(id, _ids);
  if (found == RowIndex::NONE) {
    if (const SetAsideRows::Row* aside = _set_aside.find(id)) {
      _set_aside.warn_asked("update", *aside);
      throw host::in_own_words(host::ValueError("Vector " + id + " is set aside, not served: the file holds " +
                                                aside->fault));
    }
    throw host::ValueError("Vector " + id + " not found");
  }
  return found;
}

std::size_t MemoryVectorStore::_row_at(const std::string& id, const RowVersion& expected) const {
  const std::size_t found = _row_of.find(id, _ids);
  if (found == RowIndex::NONE) throw WriteConflictError("Vector " + id + " is gone since it was read");
  if (_version[found] != expected.seq_no || expected.primary_term != 1) {
    throw WriteConflictError("Vector " + id + " changed since it was read");
  }
  return found;
}

void MemoryVectorStore::_delete_row(std::size_t row) {
  _write_delete(_ids[row]);
  std::unique_lock lock(_mutex);
  _remove_rows({&row, 1});
}

void MemoryVectorStore::_update_row(std::size_t row, const std::optional<std::vector<float>>& vector,
                                    const std::optional<host::Json>& payload) {
  const std::string& vector_id = _ids[row];
  std::vector<float> stored_vector;
  if (vector) {
    if (vector->size() != _dims) {
      throw host::in_own_words(
          host::ValueError("Vector dimension mismatch: expected " + std::to_string(_dims) + ", got " +
                             std::to_string(vector->size())));
    }
    stored_vector = normalised(*vector);
  } else {
    const auto begin = _matrix.begin() + static_cast<std::ptrdiff_t>(row * _dims);
    stored_vector.assign(begin, begin + static_cast<std::ptrdiff_t>(_dims));
  }
  std::vector<PreparedRow> prepared;
  prepared.push_back(payload ? _prepare(vector_id, std::move(stored_vector), serialised(*payload), _seq[row])
                             : PreparedRow{vector_id, std::move(stored_vector),
                                           _db ? _payloads[row]->dump() : std::string(), _payloads[row], _seq[row]});
  {
    std::unique_lock lock(_mutex);
    _reserve_for(prepared);
  }
  const std::vector<std::string> ids{vector_id};
  _write_rows(prepared, {{CarriedHistory::current(), &ids}});
  std::unique_lock lock(_mutex);
  _apply(std::move(prepared.front()));
}

void MemoryVectorStore::_rewrite_payloads(std::vector<std::pair<std::size_t, host::Json>> payloads) {
  if (payloads.empty()) return;
  std::vector<PreparedRow> rows;
  rows.reserve(payloads.size());
  for (auto& [row, payload] : payloads) rows.push_back(_prepare(_ids[row], {}, serialised(payload), _seq[row]));
  if (_db) {
    std::vector<sqlite::Params> params;
    params.reserve(rows.size());
    for (const PreparedRow& row : rows) params.push_back({row.payload_text, _options.collection_name, row.id});
    _write_transaction({}, [&] { _db->executemany(PAYLOAD_SQL, params); });
  }
  // The payloads replaced go after the lock is let go: a reader may still share them.
  std::vector<std::shared_ptr<const host::Json>> replaced;
  replaced.reserve(rows.size());
  std::unique_lock lock(_mutex);
  ++_writes;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t row = payloads[i].first;
    replaced.push_back(std::exchange(_payloads[row], std::move(rows[i].payload)));
    _version[row] = _next_version++;
  }
  lock.unlock();
}

namespace {

void run_bulk_delete_hook(const std::vector<std::string>& ids) {
  const auto hook = ProcessHook<MemoryVectorStore::BulkDeleteHook>::instance().get();
  if (hook) hook(ids);
}

// Batches of at least this many payloads are freed on a worker: below it, handing them over
// costs about what freeing them does.
constexpr std::size_t HANDED_OVER_PAYLOADS = 256;

// Lets go of the payloads of deleted rows. A large batch is freed on the shared worker pool: its
// blocks lie scattered over a large store's heap, and freeing them would cost the delete's caller
// about a microsecond a row in cache misses. A batch that cannot be handed over (out of memory)
// is freed here.
void release_payloads(std::vector<std::shared_ptr<const host::Json>>& payloads) noexcept {
  if (payloads.size() >= HANDED_OVER_PAYLOADS) {
    try {
      // A failed hand-over frees the batch here, as `held` goes.
      auto held = std::make_shared<std::vector<std::shared_ptr<const host::Json>>>(std::move(payloads));
      host::run_detached_in_thread([held] {
        // On a busy machine the worker may be woken on the caller's core and run first, the
        // caller waiting out the whole free: it steps aside once, so the caller returns first.
        std::this_thread::yield();
        held->clear();
      });
      return;
    } catch (...) {
    }
  }
  payloads.clear();
}

}  // namespace

void MemoryVectorStore::set_bulk_delete_hook(BulkDeleteHook hook) {
  ProcessHook<BulkDeleteHook>::instance().set(std::move(hook));
}

std::set<std::string> MemoryVectorStore::_delete_rows(std::vector<std::size_t> rows) {
  // Highest first, as _remove_rows takes them.
  std::sort(rows.begin(), rows.end(), std::greater<>());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const std::size_t row : rows) ids.push_back(_ids[row]);
  if (ids.empty()) return {};
  // The answer is made before the rows go: its allocations cannot fail once the file has
  // changed. Sorted first, each id goes in at the set's end, compared with no other.
  std::vector<std::string_view> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  std::set<std::string> deleted;
  for (const std::string_view id : sorted) deleted.emplace_hint(deleted.end(), id);
  // The rows' payloads are let go once the rows are out and the readers' lock is free: freeing
  // a large batch of parsed payloads holds up no reader, nor (on a worker) the caller.
  std::vector<std::shared_ptr<const host::Json>> released;
  released.reserve(rows.size());
  if (_db) {
    std::vector<sqlite::Params> params;
    params.reserve(ids.size());
    for (const std::string& id : ids) params.push_back({_options.collection_name, id});
    _write_transaction({{CarriedHistory::current(), &ids}}, [&] {
      _db->executemany(DELETE_SQL, params);
      run_bulk_delete_hook(ids);
    });
  }
  {
    std::unique_lock lock(_mutex);
    for (const std::size_t row : rows) released.push_back(std::move(_payloads[row]));
    _remove_rows(rows);
  }
  release_payloads(released);
  return deleted;
}

std::set<std::string> MemoryVectorStore::delete_many(const std::vector<std::string>& vector_ids) {
  std::lock_guard write(_write_mutex);
  std::vector<std::size_t> rows = _row_of.find_each(vector_ids, _ids);
  return _delete_rows(std::move(rows));
}

std::vector<VersionedRow> MemoryVectorStore::get_many_versioned(const std::vector<std::string>& vector_ids) {
  std::shared_lock lock(_mutex);
  std::vector<VersionedRow> found;
  std::set<std::string> seen;
  for (const std::string& id : vector_ids) {
    const std::size_t row = _row_of.find(id, _ids);
    if (row == RowIndex::NONE) _name_if_set_aside("get", id);
    if (row == RowIndex::NONE || !seen.insert(id).second) continue;
    found.push_back({_output(row, std::nullopt), RowVersion{_version[row], 1}});
  }
  return found;
}

std::set<std::string> MemoryVectorStore::delete_many_if(const std::vector<std::pair<std::string, RowVersion>>& rows) {
  std::lock_guard write(_write_mutex);
  std::vector<std::size_t> positions;
  for (const auto& [id, expected] : rows) {
    const std::size_t found = _row_of.find(id, _ids);
    if (found == RowIndex::NONE || _version[found] != expected.seq_no || expected.primary_term != 1) continue;
    positions.push_back(found);
  }
  return _delete_rows(std::move(positions));
}

void MemoryVectorStore::set_row_delete_hook(RowDeleteHook hook) {
  ProcessHook<RowDeleteHook>::instance().set(std::move(hook));
}

void MemoryVectorStore::delete_(const std::string& vector_id) {
  if (const auto hook = ProcessHook<RowDeleteHook>::instance().get()) hook(vector_id);
  std::lock_guard write(_write_mutex);
  // A row set aside is deleted from the file by its id: one way an operator repairs the store.
  if (!_row_of.contains(vector_id, _ids) && _set_aside.find(vector_id) != nullptr) {
    _write_delete(vector_id);
    std::unique_lock lock(_mutex);
    _set_aside.remove(vector_id);
    return;
  }
  _delete_row(_stored_row(vector_id));
}

void MemoryVectorStore::delete_if(const std::string& vector_id, const RowVersion& expected) {
  if (const auto hook = ProcessHook<RowDeleteHook>::instance().get()) hook(vector_id);
  std::lock_guard write(_write_mutex);
  _delete_row(_row_at(vector_id, expected));
}

std::optional<VersionedWholeRow> MemoryVectorStore::get_whole(const std::string& vector_id) {
  std::shared_lock lock(_mutex);
  const std::size_t found = _row_of.find(vector_id, _ids);
  if (found == RowIndex::NONE) {
    _name_if_set_aside("get", vector_id);
    return std::nullopt;
  }
  const auto begin = _matrix.begin() + static_cast<std::ptrdiff_t>(found * _dims);
  return VersionedWholeRow{
      .row = {.id = _ids[found], .vector = std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(_dims)),
              .payload = *_payloads[found]},
      .version = RowVersion{_version[found], 1}};
}

void MemoryVectorStore::restore_row(const WholeRow& row) {
  const std::vector<std::vector<float>> vectors{row.vector};
  const std::vector<host::Json> payloads{row.payload};
  const std::vector<std::string> ids{row.id};
  QueuedInsert mine{
      .vectors = &vectors, .payloads = &payloads, .ids = &ids, .carried = CarriedHistory::current(), .restore = true};
  _inserts.submit(mine, [this] { _write_queued(); });
}

void MemoryVectorStore::update(const std::string& vector_id, const std::optional<std::vector<float>>& vector,
                               const std::optional<host::Json>& payload) {
  std::lock_guard write(_write_mutex);
  _update_row(_stored_row(vector_id), vector, payload);
}

void MemoryVectorStore::update_if(const std::string& vector_id, const RowVersion& expected,
                                  const std::optional<std::vector<float>>& vector,
                                  const std::optional<host::Json>& payload) {
  std::lock_guard write(_write_mutex);
  _update_row(_row_at(vector_id, expected), vector, payload);
}

std::optional<OutputData> MemoryVectorStore::get(const std::string& vector_id) {
  std::shared_lock lock(_mutex);
  const std::size_t found = _row_of.find(vector_id, _ids);
  if (found == RowIndex::NONE) {
    _name_if_set_aside("get", vector_id);
    return std::nullopt;
  }
  return _output(found, std::nullopt);
}

std::optional<VersionedRow> MemoryVectorStore::get_versioned(const std::string& vector_id) {
  std::shared_lock lock(_mutex);
  const std::size_t found = _row_of.find(vector_id, _ids);
  if (found == RowIndex::NONE) {
    _name_if_set_aside("get", vector_id);
    return std::nullopt;
  }
  return VersionedRow{_output(found, std::nullopt), RowVersion{_version[found], 1}};
}

void MemoryVectorStore::_name_if_set_aside(std::string_view operation, const std::string& id) const {
  if (const SetAsideRows::Row* aside = _set_aside.find(id)) _set_aside.warn_asked(operation, *aside);
}

std::vector<std::string> MemoryVectorStore::list_cols() { return {_options.collection_name}; }

void MemoryVectorStore::delete_col() { reset(); }

host::Json MemoryVectorStore::col_info(const std::string& name) {
  if (name != _options.collection_name)
    throw host::in_own_words(host::ValueError("Collection '" + name + "' does not exist"));
  std::shared_lock lock(_mutex);
  return host::Json{{"name", _options.collection_name}, {"count", _ids.size()}, {"dimensions", _dims}};
}

std::vector<OutputData> MemoryVectorStore::list(const VectorListArgs& args) {
  const std::shared_ptr<const Filter> compiled = _filters.compiled(args.filters);
  const std::optional<std::int64_t> limit = args.top_k ? args.top_k : args.limit;
  if (limit && *limit <= 0) return {};
  const std::size_t offset = static_cast<std::size_t>(std::max<std::int64_t>(args.offset.value_or(0), 0));
  const std::size_t wanted = limit ? static_cast<std::size_t>(*limit) : std::numeric_limits<std::size_t>::max();
  std::shared_lock lock(_mutex);
  _set_aside.warn_read("list", *compiled);
  // A page of a listing read lately, or the page after it, starts where that read passed by.
  std::size_t skip = offset;
  std::optional<std::uint64_t> before;
  if (offset > 0) {
    if (const std::optional<ListingMarks::Mark> mark = _marks.find(compiled, _writes, offset)) {
      skip = offset - mark->matched;
      before = mark->seq;
    }
  }
  ListedPage page = _list_page(*compiled, skip, wanted, before);
  if (page.rows.size() < wanted) {
    if (const auto required = _required_columns(*compiled)) _warn_unmet_kinds(*compiled, *required);
  }
  if (page.skip_end_seq) _marks.note(compiled, _writes, {.matched = offset, .seq = *page.skip_end_seq});
  if (page.rows.size() == wanted && page.last_seq) {
    _marks.note(compiled, _writes, {.matched = offset + wanted, .seq = *page.last_seq});
  }
  return std::move(page.rows);
}

MemoryVectorStore::ListedPage MemoryVectorStore::_list_page(const Filter& filter, std::size_t skip, std::size_t wanted,
                                                            std::optional<std::uint64_t> before) const {
  ListedPage page;
  const auto required = _required_columns(filter);
  if (!required || (skip == 0 && wanted == 0)) return page;
  const ScanIdentityMatch identity(*required, _rows_holding, _ids.size());
  // Rows newest first; the full filter is asked only until the page is complete. Returns false
  // once it is. A row the plan admits `exactly` is not asked: its payload stays unread.
  const auto take = [&](std::size_t row, std::uint64_t seq, bool admitted) {
    page.last_seq = seq;
    if (!admitted && (!identity.passes(_identity[row]) || !_row_matches(row, filter))) return true;
    if (page.passed < skip) {
      if (++page.passed == skip) page.skip_end_seq = seq;
      return page.passed < skip || wanted > 0;
    }
    page.rows.push_back(_output(row, std::nullopt));
    return page.rows.size() < wanted;
  };
  const std::optional<ListPlan> owners = _owner_plan(filter, *required);
  if (const std::optional<ListPlan>& plan = owners; plan && plan->lists.size() <= MAX_WALKED_LISTS) {
    // The owners' rows alone, from the index. Rows the filter is known to admit are passed
    // without reading them, a block of the index at a time.
    OwnerWalk walk(plan->lists, before);
    // An exact plan's page holds the lists' rows up to `wanted`: its room at once. A page that a
    // filter thins out grows as it fills, so a selective filter over a large owner reserves nothing.
    if (plan->exact) page.rows.reserve(std::min(wanted, live_rows(plan->lists)));
    if (plan->exact && skip > 0) {
      page.passed = walk.skip(skip);
      page.last_seq = walk.last_seq();
      if (page.passed == skip) page.skip_end_seq = page.last_seq;
      if (page.passed < skip || wanted == 0) return page;
    }
    while (const std::optional<OwnerEntry> entry = walk.next()) {
      if (!take(entry->row, entry->seq, plan->exact)) break;
    }
    return page;
  }
  if (!owners) {
    // No owner the index answers: every row, newest first, from the list of them all. A page
    // reads from where the last one stopped until it is full, never the whole store: a walk
    // over a large store in pages costs its rows once, not once per page.
    OwnerWalk walk({&_all_rows}, before);
    while (const std::optional<OwnerEntry> entry = walk.next()) {
      if (!take(entry->row, entry->seq, false)) break;
    }
    return page;
  }
  // Too many owners to walk: their rows gathered from the index, then newest first (rows sit in
  // insertion order until a delete moves the last one into a gap).
  std::vector<std::size_t> candidates;
  for (const std::size_t row : rows_of_lists(owners->lists)) {
    if (identity.passes(_identity[row]) && (!before || _seq[row] < *before)) candidates.push_back(row);
  }
  const auto newer = [&](std::size_t a, std::size_t b) { return _seq[a] > _seq[b]; };
  std::reverse(candidates.begin(), candidates.end());
  if (!std::is_sorted(candidates.begin(), candidates.end(), newer)) {
    std::sort(candidates.begin(), candidates.end(), newer);
  }
  for (std::size_t row : candidates) {
    if (!take(row, _seq[row], false)) break;
  }
  return page;
}

const OwnerRows* MemoryVectorStore::_owner_candidates(const IdentityRequirement& required) const {
  const OwnerRows* best = nullptr;
  static const OwnerRows NO_ROWS;
  for (const auto& [column, value] : required) {
    const auto found = _owner_rows[column].find(value);
    if (found == _owner_rows[column].end()) return &NO_ROWS;
    const OwnerRows& rows = found->second;
    if (best == nullptr || rows.live() < best->live()) best = &rows;
  }
  return best;
}


std::optional<MemoryVectorStore::ListPlan> MemoryVectorStore::_owner_plan(const Filter& filter,
                                                                          const IdentityRequirement& required) const {
  if (const OwnerRows* owned = _owner_candidates(required)) {
    // One owner equality and nothing else: every row of its list is admitted.
    return ListPlan{{owned}, filter.identity_only() && required.size() == 1};
  }
  // Owners named under "OR" (a listing of several lanes): the union of their lists.
  return _node_plan(filter.root());
}

std::optional<MemoryVectorStore::ListPlan> MemoryVectorStore::_node_plan(const FilterNode& node) const {
  switch (node.kind) {
    case FilterNode::Kind::condition: {
      if (!is_identity_key(node.field) || (node.op != FilterOp::eq && node.op != FilterOp::in)) return std::nullopt;
      std::size_t column = 0;
      while (IDENTITY_COLUMNS[column] != node.field) ++column;
      const host::Json values = node.op == FilterOp::eq ? host::Json::array({node.operand}) : node.operand;
      ListPlan plan{.exact = true};
      for (const host::Json& value : values) {
        // null matches a row without the field, which no owner list holds.
        if (!value.is_string()) return std::nullopt;
        const auto interned = _interned.find(value.get_ref<const std::string&>());
        if (interned == _interned.end()) continue;  // no row holds it
        const auto found = _owner_rows[column].find(interned->second);
        if (found != _owner_rows[column].end()) plan.lists.push_back(&found->second);
      }
      return plan;
    }
    case FilterNode::Kind::all: {
      // Every child holds: the smallest set a child bounds holds every admitted row.
      std::optional<ListPlan> best;
      for (const FilterNode& child : node.children) {
        std::optional<ListPlan> plan = _node_plan(child);
        if (plan && (!best || live_rows(plan->lists) < live_rows(best->lists))) best = std::move(plan);
      }
      if (best) best->exact = best->exact && node.children.size() == 1;
      return best;
    }
    case FilterNode::Kind::any: {
      // One child holds: every child must bound its rows.
      ListPlan plan{.exact = true};
      for (const FilterNode& child : node.children) {
        std::optional<ListPlan> part = _node_plan(child);
        if (!part) return std::nullopt;
        for (const OwnerRows* list : part->lists) {
          if (std::find(plan.lists.begin(), plan.lists.end(), list) == plan.lists.end()) plan.lists.push_back(list);
        }
        plan.exact = plan.exact && part->exact;
      }
      return plan;
    }
    case FilterNode::Kind::none:
      return std::nullopt;
  }
  return std::nullopt;
}

// A walk of list()'s order: each page resumes below the age of the last row the walk read.
class MemoryVectorStore::Cursor : public ListCursor {
 public:
  Cursor(const MemoryVectorStore& store, std::shared_ptr<const Filter> filter)
      : _store(store), _filter(std::move(filter)) {}

  std::vector<OutputData> next(std::int64_t limit) override {
    if (_ended || limit <= 0) return {};
    ListedPage page = _read(0, static_cast<std::size_t>(limit));
    if (page.rows.size() < static_cast<std::size_t>(limit)) _ended = true;
    return std::move(page.rows);
  }

  std::int64_t skip(std::int64_t count) override {
    if (_ended || count <= 0) return 0;
    const ListedPage page = _read(static_cast<std::size_t>(count), 0);
    if (page.passed < static_cast<std::size_t>(count)) _ended = true;
    return static_cast<std::int64_t>(page.passed);
  }

  void close() noexcept override { _ended = true; }

 private:
  ListedPage _read(std::size_t skip, std::size_t wanted) {
    std::shared_lock lock(_store._mutex);
    // Once a walk: its pages together are one read.
    if (!std::exchange(_named_set_aside, true)) _store._set_aside.warn_read("list", *_filter);
    ListedPage page = _store._list_page(*_filter, skip, wanted, _before);
    if (page.last_seq) _before = page.last_seq;
    return page;
  }

  const MemoryVectorStore& _store;
  const std::shared_ptr<const Filter> _filter;
  // The age below which the next page starts; none before the first.
  std::optional<std::uint64_t> _before;
  bool _ended = false;
  bool _named_set_aside = false;
};

std::unique_ptr<ListCursor> MemoryVectorStore::open_list_cursor(const host::Json& filters) {
  return std::make_unique<Cursor>(*this, _filters.compiled(filters));
}

void MemoryVectorStore::reset() {
  std::lock_guard write(_write_mutex);
  if (_db) {
    // The collection's history rows not yet moved go with its rows: a history emptied with it
    // must not get them back at a replay.
    _write_transaction({}, [&] {
      _db->execute(CLEAR_SQL, {_options.collection_name});
      history_outbox::clear_collection(*_db, _options.collection_name);
    });
  }
  std::unique_lock lock(_mutex);
  _clear_memory();
  _set_aside.clear();
}

bool MemoryVectorStore::reads_on_loop() const noexcept {
  return _matrix_floats.load(std::memory_order_relaxed) <= LOOP_READ_MAX_FLOATS;
}

Signature MemoryVectorStore::list_signature() const {
  return {{"filters", ParameterKind::positional_or_keyword, true},
          {"limit", ParameterKind::positional_or_keyword, true},
          {"offset", ParameterKind::positional_or_keyword, true},
          {"top_k", ParameterKind::positional_or_keyword, true}};
}

std::size_t MemoryVectorStore::size() const {
  std::shared_lock lock(_mutex);
  return _ids.size();
}

std::vector<SetAsideRows::Row> MemoryVectorStore::set_aside_rows() const {
  std::shared_lock lock(_mutex);
  return _set_aside.rows();
}

std::size_t MemoryVectorStore::memory_bytes() const {
  std::shared_lock lock(_mutex);
  // Heap blocks of short texts live inside the string object; longer ones add their capacity.
  const auto text_bytes = [](const std::string& text) {
    return sizeof(std::string) + (text.capacity() > 15 ? text.capacity() + 1 : 0);
  };
  std::size_t bytes = _matrix.size() * sizeof(float) + _identity.size() * sizeof(Identity) +
                      _seq.size() * sizeof(std::uint64_t) + _version.size() * sizeof(std::int64_t);
  for (const std::string& id : _ids) bytes += text_bytes(id);
  // A payload is one block: the shared count and the value, then what the value holds.
  for (const auto& payload : _payloads) {
    bytes += sizeof(payload) + SHARED_BLOCK_HEADER_BYTES + sizeof(host::Json) + heap_bytes(*payload);
  }
  bytes += _row_of.heap_bytes() + _all_rows.heap_bytes();
  // Hash tables: one bucket pointer per bucket and one node (key, value, link) per entry.
  for (const std::vector<std::size_t>& counts : _rows_holding) bytes += counts.size() * sizeof(std::size_t);
  for (const auto& index : _owner_rows) {
    bytes += index.bucket_count() * sizeof(void*);
    for (const auto& [value, rows] : index) {
      bytes += sizeof(value) + sizeof(rows) + sizeof(void*) + rows.heap_bytes();
    }
  }
  bytes += _interned.bucket_count() * sizeof(void*);
  for (const auto& [value, id] : _interned) bytes += text_bytes(value) + sizeof(std::uint32_t) + sizeof(void*);
  return bytes;
}

}  // namespace mem0
