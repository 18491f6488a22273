#include "mem0/vector_stores/read_back.hpp"

#include <set>
#include <thread>

namespace mem0 {

namespace {

std::vector<bool> stored_now(VectorStoreBase& store, const std::vector<std::string>& ids) {
  std::vector<bool> stored(ids.size(), false);
  if (auto* many = dynamic_cast<SupportsConditionalDeleteMany*>(&store)) {
    std::set<std::string> found;
    for (const VersionedRow& row : many->get_many_versioned(ids)) found.insert(row.row.id);
    for (std::size_t i = 0; i < ids.size(); ++i) stored[i] = found.contains(ids[i]);
    return stored;
  }
  // The versioned read answers a missing row quietly, where a plain read may warn.
  auto* const versioned = dynamic_cast<SupportsConditionalWrites*>(&store);
  for (std::size_t i = 0; i < ids.size(); ++i)
    stored[i] = versioned != nullptr ? versioned->get_versioned(ids[i]).has_value() : store.get(ids[i]).has_value();
  return stored;
}

}  // namespace

std::vector<bool> read_back_stored(VectorStoreBase& store, const std::vector<std::string>& ids) {
  std::chrono::milliseconds pause = READ_BACK_PAUSE;
  for (int tried = 1;; ++tried) {
    try {
      return stored_now(store, ids);
    } catch (const host::Exception&) {
      if (tried >= READ_BACK_ATTEMPTS) throw;
    }
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

}  // namespace mem0
