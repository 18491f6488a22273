// read_store: runs one read of a vector store where it belongs, on the caller's loop when the
// store calls the read short (VectorStoreBase::reads_on_loop), else on a worker thread.
//
//   auto find = [store, args] { return store->search(args); };
//   std::vector<mem0::OutputData> hits = co_await mem0::read_store(store, std::move(find));
//
// Errors are the read's. The job holds what it captures: a cancelled caller returns while a
// worker's read runs on.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "host/async.hpp"
#include "host/task.hpp"
#include "mem0/vector_stores/base.hpp"

namespace mem0 {

template <class Read>
host::Task<std::invoke_result_t<Read&>> read_store(std::shared_ptr<VectorStoreBase> store, Read read) {
  if (store->reads_on_loop()) co_return read();
  co_return co_await host::to_thread(std::move(read));
}

}  // namespace mem0
