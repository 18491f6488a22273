// read_back_stored: which rows of a write whose answer was lost a store holds, read by id.
//
//   try { store->insert(vectors, payloads, ids); }
//   catch (const host::Exception&) { std::vector<bool> stored = mem0::read_back_stored(*store, ids); }
//
// A write keyed by ids the writer made itself is known to stand exactly when its rows are found:
// nobody else writes under those ids. One multi-get where the store reads versioned rows, else
// one read per id.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "mem0/vector_stores/base.hpp"

namespace mem0 {

// Tries of the read-back in all, and the pause before the second (doubled before each later
// one): a store that refused the write's answer (429, 503) often refuses the next request too.
inline constexpr int READ_BACK_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds READ_BACK_PAUSE{100};

// A write whose answer was lost, and whose rows could not be read back either: it may have been
// applied, in whole or in part. Repeat it only after reading the rows (the ids are kept here).
class WriteOutcomeUnknownError : public virtual host::Exception {
 public:
  WriteOutcomeUnknownError(std::string message, std::vector<std::string> ids)
      : _ids(std::move(ids)) {
    set_message(std::move(message));
  }
  std::string class_name() const override { return "WriteOutcomeUnknownError"; }
  std::string module_name() const override { return "mem0.vector_stores.read_back"; }
  const std::vector<std::string>& ids() const noexcept { return _ids; }

 private:
  std::vector<std::string> _ids;
};

// Whether each of `ids` is stored, by position. A failed read is tried again, READ_BACK_ATTEMPTS
// in all (blocking the calling thread for the pauses); when every try fails, raises the last
// read's error. REQUIRES: runs on a worker thread.
std::vector<bool> read_back_stored(VectorStoreBase& store, const std::vector<std::string>& ids);

}  // namespace mem0
