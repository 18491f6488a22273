/*
 * Runs work through the history manager when there is one, else under this lock itself.
 */
#include <mutex>
#include <utility>

#include "mem0/memory/storage.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/constants.hpp"

namespace vesk_memory::memory_maintenance {

// The pointer is dereferenced here, so it must not be null.
SQLiteConnectionLock::SQLiteConnectionLock(std::shared_ptr<mem0::SQLiteManager> history)
    : _owner(history), _mutex(history->_lock()), _history(std::move(history)) {}

void SQLiteConnectionLock::run_holding_file(const std::function<void()>& work) {
  if (_history) {
    _history->holding_writes(work);
    return;
  }
  std::lock_guard guard(*this);
  work();
}

}  // namespace vesk_memory::memory_maintenance
