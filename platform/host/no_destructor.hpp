// NoDestructor<T>: a T that is built in place and never destroyed, for process-wide singletons
// that must stay usable during exit (from exit hooks, other statics' destructors, threads
// that are still running).
//
//   Registry& registry() {
//     static host::NoDestructor<Registry> instance;   // built on first use, thread-safe
//     return *instance;
//   }
//
// NOTE: the object's destructor never runs and its memory is never freed; only use it for
// function-local statics (or other objects that live for the whole process).
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace host {

template <class T>
class NoDestructor {
 public:
  // Builds the T from `args`, as T(args...) would.
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(_storage)) T(std::forward<Args>(args)...);
  }
  // Never destroys the T: that is the point of the wrapper.
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() noexcept { return std::launder(reinterpret_cast<T*>(_storage)); }
  const T* get() const noexcept { return std::launder(reinterpret_cast<const T*>(_storage)); }
  T& operator*() noexcept { return *get(); }
  const T& operator*() const noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  const T* operator->() const noexcept { return get(); }

 private:
  alignas(T) unsigned char _storage[sizeof(T)];
};

}  // namespace host
