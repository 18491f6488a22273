// The child of the kill-and-reopen test: opens a file-backed "memory" store and runs the write
// stream (memory_store_write_stream.hpp) on it until killed, reporting on its standard output
// first the number of writes the file already holds, then the number of each write as soon as
// the store has acknowledged it (one 64-bit integer each, in the machine's byte order).
//
//   memory_store_writer <file> <writes already in the file>
//
// A program of its own, started with exec, so the test's process never forks with threads.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "memory_store_write_stream.hpp"

namespace {

bool report(std::int64_t number) {
  return write(STDOUT_FILENO, &number, sizeof(number)) == static_cast<ssize_t>(sizeof(number));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: memory_store_writer <file> <writes already in the file>\n";
    return 2;
  }
  try {
    const std::int64_t done = std::stoll(argv[2]);
    memory_store_stream::StoreWriteStream stream;
    while (stream.written() < done) stream.next();
    mem0::MemoryVectorStore store(
        {.collection_name = memory_store_stream::STREAM_COLLECTION,
         .embedding_model_dims = static_cast<std::int64_t>(memory_store_stream::STREAM_DIMS),
         .path = std::string(argv[1])});
    if (!report(done)) return 3;
    // Ends only when killed, or when the test has gone and the pipe with it.
    for (;;) {
      const auto write = stream.next();
      memory_store_stream::StoreWriteStream::apply_to(store, write);
      if (!report(write.number)) return 0;
    }
  } catch (const std::exception& error) {
    std::cerr << "memory_store_writer: " << error.what() << "\n";
    return 1;
  }
}
