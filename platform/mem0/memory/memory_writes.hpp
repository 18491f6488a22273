// Internal to mem0; do not include directly.
//
// write_memory: the one read-modify-write of a stored memory, which update, delete, delete_all
// and an add's planned UPDATE and DELETE changes all go through.
//
//   detail::MemoryWritten done = co_await detail::write_memory(*engine, id, [&](const host::Json& fresh) {
//     return detail::MemoryWrite::update(new_text, payload_from(fresh));
//   });
//   if (!done.found) { /* the memory is gone: nothing was written */ }
//
// Inside the memory's write section (a process-wide keyed lock of the store's write domain and
// the memory id, so every engine of the process over the same rows takes turns), the memory is
// read afresh, `plan` decides from that payload what to write, the store write is made and then
// the history row, so the history holds exactly the acknowledged changes in their order and an
// UPDATE's old text is the text it replaced. A store with conditional writes
// (SupportsConditionalWrites) is written only while the row is as read: a writer of another
// process that changed it meanwhile makes the write start again from a fresh read, at most
// MAX_MEMORY_WRITE_ATTEMPTS times, then WriteConflictError naming the memory. A memory gone at the
// read (or at a retry's read) is not written: found is false and no history row is added.
// A store write that raises is read back: one the store applied all the same (its answer lost on
// the way back) stands, as if answered, with a warning naming the cause. It raises
// WriteOutcomeUnknownError naming the memory when it is not found applied while its request may
// still land (mem0/vector_stores/read_back.hpp), or when no read succeeds and the store says it
// may have been applied; cancelled in flight, WriteInterruptedError. A write that was never sent
// (refused first, or its job stopped before sending) is neither read back nor named. A history
// row that fails after the store took the write does not undo it: its error comes back in
// history_failure beside the write that stands (mem0/memory/write_stands.hpp).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "host/json.hpp"
#include "host/keyed_lock.hpp"
#include "host/task.hpp"

namespace mem0 {

class AsyncMemory;
struct WholeRow;

namespace detail {

// The process-wide lock of memory write sections.
host::KeyedLock& memory_write_lock();

// What one write of a memory does, decided from its fresh payload.
struct MemoryWrite {
  // restore: a deleted memory put back (restore_memory), never a plan's.
  enum class Kind { none, update, remove, restore };
  Kind kind = Kind::none;
  std::string text;   // update: the new text
  host::Json payload;  // update: the whole payload to store ("data", "hash", "updated_at" set)

  static MemoryWrite nothing() { return {}; }
  static MemoryWrite update(std::string text, host::Json payload) {
    return {Kind::update, std::move(text), std::move(payload)};
  }
  static MemoryWrite remove() { return {Kind::remove, {}, {}}; }
};

struct MemoryWritten {
  bool found = false;           // the memory was there when last read
  MemoryWrite::Kind kind = MemoryWrite::Kind::none;
  std::string old_text;         // the text replaced or deleted
  host::Json payload;           // the payload written (update) or removed (remove)
  // The history row's error, when the store took the write but the history did not take its
  // row: the write stands, and its caller answers it with a warning naming the history.
  std::exception_ptr history_failure;
};

// Decides the write from the fresh payload; called once per attempt. Its errors end the call
// with nothing written.
using MemoryPlan = std::function<MemoryWrite(const host::Json& fresh_payload)>;

// `whole`, when given: the memory is read with its vector (SupportsRowRestore::get_whole; a
// store that cannot raises host::NotImplementedError before anything is read or written), and
// `*whole` holds the row as last read, so after a remove the row exactly as the store held it
// when deleted (the delete conditional on that read).
host::Task<MemoryWritten> write_memory(const AsyncMemory& engine, std::string memory_id, MemoryPlan plan,
                                       WholeRow* whole = nullptr);

// The same inside a section already held (by the caller's guard of `memory_id`'s key).
host::Task<MemoryWritten> write_memory_held(const AsyncMemory& engine, std::string memory_id, MemoryPlan plan,
                                            WholeRow* whole = nullptr);

// Stores `row`, a memory deleted before, again under its own id as it was, inside the memory's
// write section: the store's restore_row (refused while any row holds the id) carrying the
// history row `history`. Whether it was written: false when a row holds the id (nothing
// written). A failed store write is read back and raises as write_memory's does; a history row
// that fails after the store took the row comes back in history_failure. REQUIRES: the store
// offers SupportsRowRestore.
struct MemoryRestored {
  bool written = false;
  std::exception_ptr history_failure;
};
host::Task<MemoryRestored> restore_memory(const AsyncMemory& engine, WholeRow row);

// The key of `memory_id` in memory_write_lock() for `engine`'s store.
std::string memory_write_key(const AsyncMemory& engine, const std::string& memory_id);

}  // namespace detail
}  // namespace mem0
