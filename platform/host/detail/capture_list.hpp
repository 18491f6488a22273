// For the platform layers' test seams; not for the system's own code.
//
// CaptureList<T>: the process-wide list of captures (warning captures, usage-event captures,
// log sinks) that register themselves while they are alive and receive what is issued
// meanwhile. One list per kind, held never-destroyed so that a capture may still be reached
// from exit hooks:
//
//   CaptureList<WarningCapture*>& captures() {
//     static NoDestructor<CaptureList<WarningCapture*>> list;
//     return *list;
//   }
//   WarningCapture::WarningCapture() : _registration(captures(), this) {}
//   captures().for_each([&](WarningCapture* capture) { capture->_record(warning); });
//
// Thread-safe. What a capture records may be guarded by the list's own lock: record inside
// for_each() and read back inside locked().
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace host::detail {

template <class T>
class CaptureList {
 public:
  // Keeps one capture listed while it is alive; the capture's last member, so it is unlisted
  // before anything it records into goes away. Neither copyable nor movable, and so neither is
  // the capture holding it.
  class Registration {
   public:
    Registration(CaptureList& list, T capture) : _list(list), _capture(std::move(capture)) {
      _list.add(_capture);
    }
    ~Registration() { _list.remove(_capture); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    CaptureList& _list;
    T _capture;
  };

  // Adds `capture` at the end, unless it is listed already.
  void add(T capture) {
    std::lock_guard lock(_mutex);
    if (std::find(_captures.begin(), _captures.end(), capture) != _captures.end()) return;
    _captures.push_back(std::move(capture));
    _count.store(_captures.size(), std::memory_order_release);
  }

  // Removes `capture`; nothing happens when it is not listed.
  void remove(const T& capture) {
    std::lock_guard lock(_mutex);
    std::erase(_captures, capture);
    _count.store(_captures.size(), std::memory_order_release);
  }

  // Whether no capture is listed. Takes no lock: a hint for skipping work, which a capture
  // added at this very moment may miss.
  bool empty() const noexcept { return _count.load(std::memory_order_acquire) == 0; }

  // Calls fn(capture) for every listed capture, oldest first, under the list's lock; returns
  // how many were called. NOTE: `fn` must not add or remove captures.
  template <class F>
  std::size_t for_each(F&& fn) {
    std::lock_guard lock(_mutex);
    for (const T& capture : _captures) fn(capture);
    return _captures.size();
  }

  // Runs fn() under the list's lock and returns its result.
  template <class F>
  auto locked(F&& fn) const {
    std::lock_guard lock(_mutex);
    return fn();
  }

  // The listed captures, oldest first: for calling them outside the lock, where a capture may
  // in turn add or remove captures.
  std::vector<T> snapshot() const {
    std::lock_guard lock(_mutex);
    return _captures;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<T> _captures;               // guarded by _mutex
  std::atomic<std::size_t> _count{0};     // _captures.size(), read without the lock
};

}  // namespace host::detail
