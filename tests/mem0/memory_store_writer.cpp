// The child of the kill-and-reopen test: opens a file-backed "memory" store and runs the write
// stream (memory_store_write_stream.hpp) on it until killed, reporting on its standard output
// first the number of writes the file already holds, then the number of each write as soon as
// the store has acknowledged it (one 64-bit integer each, in the machine's byte order). It starts
// a write only on a permit, one byte read from its standard input, so the test knows the last
// write the file can hold when the kill lands.
//
//   memory_store_writer <file> <writes already in the file>
//   memory_store_writer <file> <writes already in the file> delete-all
//
// With "delete-all" it deletes every row of the file in one bulk delete on the first permit
// instead, and dies (SIGKILL) inside that delete, its rows deleted but not yet committed.
// With "concurrent" it starts CONCURRENT_WRITERS threads on the first permit instead, each
// inserting rows "c<thread>-<n>" one at a time, n from 0, and reporting thread * 1,000,000 + n
// as each insert returns, until killed: inserts that meet share commits.
//
// With "hold-history" it opens <file> as the engine's history file instead, writes one history
// row, reports 1 and holds the file open until its standard input closes.
//
// With "restore" (`memory_store_writer <file> <backup> restore`) it restores the store file
// <file> from <backup> instead, reports the bytes of the copy written once its first part is
// written, and waits there, in the middle of the copy, until killed.
//
// A program of its own, started with exec, so the test's process never forks with threads.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "mem0/memory/storage.hpp"
#include "mem0/vector_stores/file_restore.hpp"
#include "memory_store_write_stream.hpp"

namespace {

bool report(std::int64_t number) {
  return write(STDOUT_FILENO, &number, sizeof(number)) == static_cast<ssize_t>(sizeof(number));
}

// Waits for the test to permit one more write; false once the test has gone.
bool permitted() {
  char permit = 0;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, &permit, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

// Inserts `thread`'s rows one after another, reporting each, until the process ends.
void insert_concurrently(mem0::MemoryVectorStore& store, std::int64_t thread) {
  for (std::int64_t n = 0;; ++n) {
    const std::string id = memory_store_stream::concurrent_row_id(thread, n);
    store.insert({memory_store_stream::stream_vector(id, 0)}, {memory_store_stream::stream_payload(id, 0)}, {id});
    if (!report(thread * memory_store_stream::CONCURRENT_REPORT_BASE + n)) return;
  }
}

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[3] : "";
  const bool delete_all = mode == "delete-all";
  const bool concurrent = mode == "concurrent";
  const bool hold_history = mode == "hold-history";
  const bool restore = mode == "restore";
  if (argc != 3 && !delete_all && !concurrent && !hold_history && !restore) {
    std::cerr << "usage: memory_store_writer <file> <writes already in the file> [delete-all|concurrent|hold-history]\n"
                 "       memory_store_writer <file> <backup> restore\n";
    return 2;
  }
  try {
    if (restore) {
      mem0::set_restore_copy_hook([](std::uintmax_t written) {
        if (!report(static_cast<std::int64_t>(written))) std::_Exit(3);
        while (permitted()) {
        }
        std::_Exit(0);  // the test has gone without killing: the copy stays part-written
      });
      mem0::restore_database_file(argv[2], argv[1], {.kind = mem0::RestoredFile::Kind::store});
      return 4;  // not reached: the hook waits for the kill
    }
    if (hold_history) {
      mem0::SQLiteManager history(argv[1]);
      history.add_history("held-1", std::nullopt, "held", "ADD", {.created_at = "2026-01-01T00:00:00+00:00"});
      if (!report(1)) return 3;
      while (permitted()) {
      }
      return 0;
    }
    const std::int64_t done = std::stoll(argv[2]);
    memory_store_stream::StoreWriteStream stream;
    while (stream.written() < done) stream.next();
    mem0::MemoryVectorStore store(
        {.collection_name = memory_store_stream::STREAM_COLLECTION,
         .embedding_model_dims = static_cast<std::int64_t>(memory_store_stream::STREAM_DIMS),
         .path = std::string(argv[1])});
    if (!report(done)) return 3;
    if (delete_all) {
      if (!permitted()) return 0;
      mem0::MemoryVectorStore::set_bulk_delete_hook([](const std::vector<std::string>&) { raise(SIGKILL); });
      std::vector<std::string> ids;
      for (const mem0::OutputData& row : store.list({})) ids.push_back(row.id);
      store.delete_many(ids);
      return 4;  // not reached: the hook kills the process
    }
    if (concurrent) {
      if (!permitted()) return 0;
      std::vector<std::thread> writers;
      for (std::int64_t thread = 0; thread < memory_store_stream::CONCURRENT_WRITERS; ++thread) {
        writers.emplace_back([&store, thread] { insert_concurrently(store, thread); });
      }
      for (std::thread& writer : writers) writer.join();
      return 0;
    }
    // Ends only when killed, or when the test has gone and the pipes with it.
    while (permitted()) {
      const auto write = stream.next();
      memory_store_stream::StoreWriteStream::apply_to(store, write);
      if (!report(write.number)) return 0;
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "memory_store_writer: " << error.what() << "\n";
    return 1;
  }
}
