/*
 * Moves the memories of one configured store into the store of a running in-process engine client.
 * The source is opened and checked first, then the target is initialized, then an Elasticsearch
 * source is blocked for writes, and only then are rows copied. The block is lifted on success and
 * on failure before any error travels on. An embedded source needs no such step, since opening it
 * is what keeps other writers out. Blocking file and network work is sent to a thread, so the
 * coroutine does not stall its event loop.
 */
#include "vesk_memory/memory_maintenance/store/reembed.hpp"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/text.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "mem0/vector_stores/store_file.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/errors.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/backends/mem0/adapter.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/store/reembed_elasticsearch_source.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

vesk_core::Logger& reembed_store_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.store.reembed");
  return *instance;
}

// The text option `key` of `options`, or `fallback`.
std::string options_value_text(const host::Value& options, const char* key, const char* fallback) {
  const host::Value* value = options.is_map() ? options.find(key) : nullptr;
  return value != nullptr && value->is_string() ? value->as_string() : fallback;
}

// Refuses a source file that is missing, no memory store, or holds no memories of `collection`
// while it holds others' (a misspelt name): read-only, so nothing is made or written there.
void refuse_wrong_source_file(const std::string& path, const std::string& collection) {
  std::error_code missing;
  // The error_code overload does not throw: a path that cannot be examined counts as missing and
  // is refused the same way.
  if (!std::filesystem::exists(path, missing)) {
    throw host::in_own_words(host::FileNotFoundError("The source store file " + path +
                                                     " does not exist; nothing was moved or made"));
  }
  std::set<std::string> collections;
  bool rows_table = false;
  try {
    // Opened read-only, because an ordinary SQLite open could create the file or write to it
    // before it is known to be a store.
    const std::shared_ptr<sqlite::Connection> file = sqlite::connect_read_only(path);
    rows_table = !file->execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vector_rows'").fetchall().empty();
    if (rows_table) {
      for (const sqlite::Row& row : file->execute("SELECT DISTINCT collection FROM vector_rows")) {
        // A collection name that is not stored as text is skipped, so it neither matches nor
        // appears in the message.
        if (const auto* name = std::get_if<std::string>(&row[0])) collections.insert(*name);
      }
    }
    file->close();
  } catch (const sqlite::Error& error) {
    throw host::in_own_words(host::ValueError("The source store file " + path + " cannot be read (" + error.message() +
                                              "); nothing was moved"));
  }
  if (!rows_table) {
    throw host::in_own_words(host::ValueError("The source " + path + " is no memory store file (it has no rows' "
                                              "table); nothing was moved"));
  }
  // A store file with no rows at all passes; the move then finds nothing and logs a warning. A
  // file holding only 'a' and 'b' is refused when 'c' is asked for, and the message lists 'a',
  // 'b'.
  if (collections.empty() || collections.contains(collection)) return;
  std::string named;
  for (const std::string& held : collections) named += (named.empty() ? "'" : ", '") + held + "'";
  throw host::in_own_words(host::ValueError("The source store file " + path + " holds no memories of collection '" +
                                            collection + "' (it holds " + named + "); nothing was moved"));
}

// The embedded source opened for the move alone: a store of its own rather than the process's
// shared one, so no manager of this process can write the collection while it moves (opening
// it is refused meanwhile), and the file's lock keeps other processes out.
std::shared_ptr<mem0::VectorStoreBase> open_embedded_source(const host::Value& options) {
  mem0::MemoryVectorStore::Options parsed = mem0::MemoryVectorStore::options_from(options);
  // Checked before the file is looked at, since ":memory:" is SQLite's name for a database without
  // a file and would otherwise be reported as a missing path.
  if (!parsed.path || parsed.path->empty() || *parsed.path == ":memory:") {
    throw host::in_own_words(host::ValueError(
        "The source store keeps its memories in memory (no path): they live in the process that made them, and a "
        "configuration cannot reach them; give the source's path"));
  }
  // Copied out because `parsed` is moved into the store below, while the handlers still need the
  // path.
  const std::string path = *parsed.path;
  refuse_wrong_source_file(path, parsed.collection_name);
  try {
    return std::make_shared<mem0::MemoryVectorStore>(std::move(parsed));
  } catch (const mem0::StoreInUseError&) {
    // Caught ahead of the ValueError handler so that it reaches the caller with its own message.
    throw;
  } catch (const host::ValueError& error) {
    // Only a file held by this process gets the advice to close its managers; any other ValueError
    // passes unchanged.
    if (!mem0::StoreFile::held_in_this_process(path)) throw;
    throw host::in_own_words(host::ValueError(
        "The source store file " + path + " (collection '" + options_value_text(options, "collection_name", "mem0") +
        "') is open in this process, whose managers could write it while it moves: close them (aclose) first; "
        "nothing was moved (" + error.message() + ")"));
  }
}

// The store `source` configures, opened to be read: an index is never created by it. An
// Elasticsearch source comes with its check and its hold on the index's writers.
struct ReembedSource {
  std::shared_ptr<mem0::VectorStoreBase> store;
  std::shared_ptr<ReembedElasticsearchSource> elasticsearch;
};

// Blocks on file or network access, so the coroutine below runs it through to_thread.
ReembedSource open_reembed_source(const builder::MemoryConfigInput& source) {
  const host::Value native = backends::Mem0BackendAdapter::_compile_config(source);
  const host::Value* section = native.find("vector_store");
  const host::Value* provider = section != nullptr && section->is_map() ? section->find("provider") : nullptr;
  const host::Value* config = section != nullptr && section->is_map() ? section->find("config") : nullptr;
  // A missing or non-text provider becomes the empty name, which matches neither branch and ends
  // in the error at the bottom.
  const std::string name = provider != nullptr && provider->is_string() ? host::lower(host::py_strip(provider->as_string())) : "";
  // A missing config becomes an empty map, so an embedded source without one is refused for having
  // no path instead of failing on a null.
  const host::Value options = config != nullptr && config->is_map() ? *config : host::Value(host::Value::Map{});
  if (name == "memory") return {.store = open_embedded_source(options)};
  if (name == "elasticsearch") {
    auto checked = std::make_shared<ReembedElasticsearchSource>(options.as_map());
    // Both members refer to the same checked source: the store is what gets read, and the second
    // pointer is kept to hold and release its writers.
    return {.store = checked->store(), .elasticsearch = checked};
  }
  throw host::ValueError("A store moves to another embedder from the embedded (\"memory\") or Elasticsearch store, "
                         "not from '" + name + "'");
}

}  // namespace

host::Task<mem0::ReembedReport> reembed_memory_store(builder::MemoryConfigInput source,
                                                     std::shared_ptr<clients::BaseMemoryClient> target,
                                                     mem0::ReembedObserver observer, std::size_t batch_size) {
  // A null target fails this cast as well and gets the same refusal.
  auto engine_client = std::dynamic_pointer_cast<clients::Mem0SDKClient>(target);
  if (!engine_client)
    throw host::in_own_words(host::ValueError("A store moves to another embedder through a manager of the in-process engine"));
  // The source is checked first: a wrong one is refused before the target makes anything.
  const ReembedSource opened = co_await host::to_thread([source] { return open_reembed_source(source); });
  co_await engine_client->_ensure_initialized();
  // Outside the try below: if this throws, nothing has been copied, and hold_writes has already
  // tried to lift its own block when the refresh was what failed.
  if (opened.elasticsearch) co_await host::to_thread([held = opened.elasticsearch] { held->hold_writes(); });
  mem0::ReembedReport report;
  // Kept in a variable because the release below must be awaited, and co_await is not allowed
  // inside a catch handler.
  std::exception_ptr failure;
  try {
    report = co_await mem0::reembed_rows(opened.store, engine_client->engine(), std::move(observer), batch_size);
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs on both paths and before the rethrow; otherwise a failed move would leave the index
  // refusing its writers. release_writes is noexcept, so it cannot hide the original failure.
  if (opened.elasticsearch) co_await host::to_thread([held = opened.elasticsearch] { held->release_writes(); });
  if (failure) std::rethrow_exception(failure);
  // An empty source is not an error: the caller still gets a report, with a total of 0.
  if (report.total == 0) {
    reembed_store_logger().warning("memory_store_reembed_source_empty cause=the source store holds no memories; "
                                   "nothing was moved");
  }
  reembed_store_logger().info(
      "memory_store_reembedded copied=%s already_present=%s total=%s not_moved=%s second_run=a second run moves the "
      "memories the target lacks; an update or a delete made in the source after a memory moved is not carried",
      report.copied, report.already_present, report.total, static_cast<std::int64_t>(report.not_moved.size()));
  co_return report;
}

}  // namespace vesk_memory::memory_maintenance
