// What a store holds after a write whose answer was lost, and the two errors that say a write's
// outcome is not known.
//
//   try { store->insert(vectors, payloads, ids); }
//   catch (const host::Exception&) { held = mem0::stored_after_failure(*store, ids, std::current_exception()); }
//
//   auto sent = std::make_shared<mem0::WriteSent>(*store);
//   job:    mem0::WriteSent::Scope marking(*sent); store->insert(...);
//   caller: try { co_await host::to_thread(std::move(job)); }
//           catch (const host::CancelledError&) {
//             if (sent->may_have_left()) mem0::rethrow_with_progress(std::current_exception(), {.unconfirmed = ids});
//             throw;
//           }
//
// A write keyed by ids the writer made itself is known to stand exactly when its rows are found:
// nobody else writes under those ids. A row not found is known not to stand only when its request
// is over: a write whose answer never came (cut, or not in time) may still be on its way, and
// may land after any read. When neither the answer nor a read can tell, the write raises
// WriteOutcomeUnknownError; when the operation is cancelled (its limit passed) while a write is
// in flight, WriteInterruptedError, a CancelledError that still reads as one. Both carry the ids
// known applied and those unconfirmed, gathered as the error travels out through the
// operation's steps (rethrow_with_progress), so the caller learns what was done. A write whose
// job was stopped before it sent anything is neither read back nor named: it was not made.
#pragma once

#include <atomic>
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
  // Whether a write that failed with `failure` may still have been applied: its answer cut, a
  // server error status after the server may have acted, no answer in time, rather than refused
  // (http/delivery.hpp).
  virtual bool write_may_stand(const host::BaseException& failure) const noexcept = 0;
  // Whether the write's request may not be over yet: no answer came (cut, or not in time), or a
  // gateway gave up waiting for one (504). A read that does not find such a write does not show
  // it will not be applied.
  virtual bool write_may_still_land(const host::BaseException& failure) const noexcept = 0;
};

// Whether `store` says a write that failed with `failure` may still have been applied.
bool write_may_stand(VectorStoreBase& store, const std::exception_ptr& failure) noexcept;
// Whether `store` says a write that failed with `failure` may be applied after a read.
bool write_may_still_land(VectorStoreBase& store, const std::exception_ptr& failure) noexcept;

// Whether a job's store write may have been sent, for the job's caller, which stops waiting for
// the job when its operation is cancelled (the job runs on, asked to stop) and must then say
// whether the write may stand. A store with SupportsLostWriteAnswers marks each write right
// before its request goes through the transport's own check of the job's stop request
// (mark_write_leaving()); a write of any other store counts as sent from the start, since its
// job writes whatever its caller does. The job's stop is asked before its caller learns of the
// cancellation, so a write the caller then finds unmarked is never sent.
// NOTE: the caller reads it on its thread while the job marks it on a worker.
class WriteSent {
 public:
  explicit WriteSent(const VectorStoreBase& store) noexcept;
  WriteSent(const WriteSent&) = delete;
  WriteSent& operator=(const WriteSent&) = delete;

  // Whether the write may have left for the store.
  bool may_have_left() const noexcept;

  // While it lives, the marks made on this thread go to `sent`.
  class Scope {
   public:
    explicit Scope(WriteSent& sent) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WriteSent* _outer;
  };

 private:
  friend void mark_write_leaving() noexcept;
  std::atomic<bool> _left{false};
};

// Marks the write of the running job (its WriteSent::Scope), if any, as sent: called by a store
// with SupportsLostWriteAnswers right before it sends a write's request, whose transport then
// refuses to send it when the job was asked to stop.
void mark_write_leaving() noexcept;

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

// What the store holds of an insert that failed: which of its ids are stored, by position, and
// `unknown`, a WriteOutcomeUnknownError naming as unconfirmed the ids whose rows may yet stand.
struct StoredAfterFailure {
  std::vector<bool> stored;
  std::exception_ptr unknown;
};

// Which of `ids` the store holds after their insert failed with `failure`, read back: the rows
// found stand; those not found may still land after a failure whose request may not be over
// (write_may_still_land), and are then unconfirmed. When nothing can be read: a failure the
// store says may have left them stored (write_may_stand) names them all unconfirmed; any other
// means none is stored. A job asked to stop reads nothing (its requests would not be sent).
StoredAfterFailure stored_after_failure(VectorStoreBase& store, const std::vector<std::string>& ids,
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
