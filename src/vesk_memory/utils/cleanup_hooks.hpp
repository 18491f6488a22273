// The clean-up hooks an object may offer to whoever built it and must release it: capability
// interfaces found by dynamic_cast, tried in this order by the maintenance run's clean-up.
//
//   if (auto* hook = dynamic_cast<utils::RuntimeResourcesCleanup*>(resource.get()))
//     co_await hook->_cleanup_runtime_resources();
//
//   RuntimeResourcesCleanup   "_cleanup_runtime_resources": a composite release that stands
//                             in for the object's generic close (the SDK memory client)
//   AsyncAclosable            "aclose" (the graph knowledge client)
//   close                     memory_maintenance::AsyncClosable (awaited; the maintenance
//                             scanner) or Closable (synchronous)
//
// NOTE: a class offers at most one of the two `close` forms (they share a signature).
#pragma once

#include "host/task.hpp"

namespace vesk_memory::utils {

// Capability: releases every runtime resource the object holds (connections, loop-bound
// state) in one call.
class RuntimeResourcesCleanup {
 public:
  virtual ~RuntimeResourcesCleanup() = default;

  virtual host::Task<void> _cleanup_runtime_resources() = 0;
};

// Capability: lets go at once, without waiting for any loop, of what the object holds in files
// (the in-process engine and its store file's lock), for an owner going away; what only a loop
// can release is left to that loop's close.
class ReleaseWithoutWaiting {
 public:
  virtual ~ReleaseWithoutWaiting() = default;

  virtual void _release_without_waiting() noexcept = 0;
};

// Capability: closes the object asynchronously.
class AsyncAclosable {
 public:
  virtual ~AsyncAclosable() = default;

  virtual host::Task<void> aclose() = 0;
};

// Capability: closes the object synchronously.
class Closable {
 public:
  virtual ~Closable() = default;

  virtual void close() = 0;
};

}  // namespace vesk_memory::utils
