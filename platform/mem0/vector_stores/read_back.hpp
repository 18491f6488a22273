// What a store holds after a write whose answer was lost, and the two errors that say a write's
// outcome is not known.
//
//   try { store->insert(vectors, payloads, ids); }
//   catch (const host::Exception&) { stored = mem0::stored_after_failure(*store, ids, std::current_exception()); }
//
//   try { co_await host::to_thread(std::move(write)); }
//   catch (const host::CancelledError&) { mem0::rethrow_with_progress(std::current_exception(), {.unconfirmed = ids}); }
//
// A write keyed by ids the writer made itself is known to stand exactly when its rows are found:
// nobody else writes under those ids. When neither the answer nor a read can tell, the write
// raises WriteOutcomeUnknownError; when the operation is cancelled (its limit passed) while a
// write is in flight, WriteInterruptedError, a CancelledError that still reads as one. Both
// carry the ids known applied and those unconfirmed, gathered as the error travels out through
// the operation's steps (rethrow_with_progress), so the caller learns what was done.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "mem0/vector_stores/base.hpp"

namespace mem0 {

// Tries of a read-back in all, and the pause before the second (doubled before each later
// one): a store that refused the write's answer (429, 503) often refuses the next request too.
inline constexpr int READ_BACK_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds READ_BACK_PAUSE{100};

// A store whose failed writes may still have been applied, its answer lost on the way back
// (found with dynamic_cast on the store). A store without it changes nothing when a write fails.
class SupportsLostWriteAnswers {
 public:
  virtual ~SupportsLostWriteAnswers() = default;
  // Whether a write that failed with `failure` may still have been applied: its answer cut, an
  // overload or server error status after the server may have acted, no answer in time, rather
  // than refused.
  virtual bool write_may_stand(const host::BaseException& failure) const noexcept = 0;
};

// Whether `store` says a write that failed with `failure` may still have been applied.
bool write_may_stand(VectorStoreBase& store, const std::exception_ptr& failure) noexcept;

// What an operation's writes did so far: the memory ids whose write stands, and those whose
// write may or may not have been applied.
struct WriteProgress {
  std::vector<std::string> applied;
  std::vector<std::string> unconfirmed;

  bool empty() const noexcept { return applied.empty() && unconfirmed.empty(); }
  // Adds `other`'s ids after this one's.
  void merge(const WriteProgress& other);
};

// A write whose answer was lost and whose outcome no read could learn: it may have been
// applied, in whole or in part. Repeat it only after reading the rows.
class WriteOutcomeUnknownError : public virtual host::Exception {
 public:
  WriteOutcomeUnknownError(std::string message, WriteProgress progress) : _progress(std::move(progress)) {
    set_message(std::move(message));
  }
  std::string class_name() const override { return "WriteOutcomeUnknownError"; }
  std::string module_name() const override { return "mem0.vector_stores.read_back"; }
  const WriteProgress& progress() const noexcept { return _progress; }

 private:
  WriteProgress _progress;
};

// The cancellation of an operation that had writes applied or in flight: still a
// CancelledError to everything that stops on one, and naming those writes.
class WriteInterruptedError : public virtual host::CancelledError {
 public:
  explicit WriteInterruptedError(WriteProgress progress) : _progress(std::move(progress)) {}
  std::string class_name() const override { return "CancelledError"; }
  const WriteProgress& progress() const noexcept { return _progress; }

 private:
  WriteProgress _progress;
};

// The progress `error` carries (either class above), or nothing.
const WriteProgress* write_progress_of(const std::exception_ptr& error) noexcept;

// Rethrows `failure` naming `progress` in place of what it carries: a WriteOutcomeUnknownError
// or WriteInterruptedError as one naming `progress`, a plain CancelledError as a
// WriteInterruptedError when `progress` names any id; anything else as it is.
[[noreturn]] void rethrow_naming(const std::exception_ptr& failure, WriteProgress progress);
// rethrow_naming with `done` added before what `failure` carries.
[[noreturn]] void rethrow_with_progress(const std::exception_ptr& failure, const WriteProgress& done);

// Runs `read`, tried READ_BACK_ATTEMPTS times in all while it raises an ordinary error, with a
// pause between tries that ends early when the running job is asked to stop; the last try's
// error passes. REQUIRES: runs on a worker thread.
template <class Read>
auto read_back(Read read) -> decltype(read());

// Whether each of `ids` is stored, by position (read_back: one multi-get where the store reads
// versioned rows in bulk, else one read per id).
std::vector<bool> read_back_stored(VectorStoreBase& store, const std::vector<std::string>& ids);

// Which of `ids` the store holds after their insert failed with `failure`. When they cannot be
// read back: a failure the store says may have left them stored (write_may_stand) raises
// WriteOutcomeUnknownError naming them all unconfirmed; any other means none is stored.
std::vector<bool> stored_after_failure(VectorStoreBase& store, const std::vector<std::string>& ids,
                                       const std::exception_ptr& failure);

// ---- Implementation ------------------------------------------------------------------------

namespace detail {
// Waits `pause`, or less when the running job is asked to stop.
void pause_read_back(std::chrono::milliseconds pause);
}  // namespace detail

template <class Read>
auto read_back(Read read) -> decltype(read()) {
  std::chrono::milliseconds pause = READ_BACK_PAUSE;
  for (int tried = 1;; ++tried) {
    try {
      return read();
    } catch (const host::Exception&) {
      if (tried >= READ_BACK_ATTEMPTS) throw;
    }
    detail::pause_read_back(pause);
    pause *= 2;
  }
}

}  // namespace mem0
