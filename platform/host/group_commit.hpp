// GroupCommit: callers that each bring one entry to write, and writes (commits) that can carry
// several. One caller at a time writes every entry queued by then; the others wait for their
// answer meanwhile, so the entries that arrive while a commit runs share the next one.
//
//   struct Row { const Params* params; std::exception_ptr failure; bool answered = false; };
//   host::GroupCommit<Row> rows;
//   Row mine{.params = &params};
//   rows.submit(mine, [&] {
//     std::lock_guard lock(connection_mutex);
//     std::vector<Row*> batch = rows.take();
//     ... write them all, setting the failure of each row that failed ...
//     rows.answer(batch);
//   });
//
// NOTE: thread-safe.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

namespace host {

// `Entry` has members `std::exception_ptr failure` and `bool answered` (false when submitted).
template <class Entry>
class GroupCommit {
 public:
  // Queues `entry` and returns once a write has carried it, raising the failure it was answered
  // with. While `entry` is unanswered and no other caller is writing, this caller runs `write`,
  // which takes the queue with take(), writes it and gives the answers with answer(). Only what
  // write() raises before take() may escape it: `entry` then leaves the queue and that is raised.
  // `entry` must live until submit() returns.
  template <class Write>
  void submit(Entry& entry, Write&& write) {
    std::unique_lock queue(_mutex);
    _queued.push_back(&entry);
    while (!entry.answered) {
      if (_writing) {
        _answered.wait(queue);
        continue;
      }
      _writing = true;
      queue.unlock();
      try {
        write();
      } catch (...) {
        queue.lock();
        std::erase(_queued, &entry);
        _writing = false;
        _answered.notify_all();
        throw;
      }
      queue.lock();
      _writing = false;
      _answered.notify_all();
    }
    queue.unlock();
    if (entry.failure) std::rethrow_exception(entry.failure);
  }

  // Every entry queued by now, taken out of the queue. REQUIRES: called from submit()'s write.
  std::vector<Entry*> take() {
    std::vector<Entry*> batch;
    std::lock_guard queue(_mutex);
    batch.swap(_queued);
    return batch;
  }

  // Answers every entry of `batch`, each with the failure set on it, if any.
  void answer(const std::vector<Entry*>& batch) {
    std::lock_guard queue(_mutex);
    for (Entry* entry : batch) entry->answered = true;
  }

  // Entries waiting for a write, not yet taken up by one.
  std::size_t queued() const {
    std::lock_guard queue(_mutex);
    return _queued.size();
  }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _answered;
  std::vector<Entry*> _queued;  // guarded by _mutex
  bool _writing = false;        // guarded by _mutex: a caller is running its write
};

}  // namespace host
