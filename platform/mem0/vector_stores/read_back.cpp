/*
 * Settles what stands of a store write that failed or was cut off, and puts the ids concerned into
 * the error that travels on. After a failed insert, stored_after_failure() reads the ids back with
 * retries; the store's own view of the failure then decides whether a missing row, or a read that
 * gave nothing, leaves the outcome open. For a cancelled job, the worker sets a flag through a
 * thread-local pointer that a Scope installs, and the waiting caller reads that flag. The rethrow
 * functions add the ids of earlier steps to those the error already carries.
 */
#include "mem0/vector_stores/read_back.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "host/async.hpp"
#include "host/errors.hpp"

namespace mem0 {

namespace {

// Answers by position, whatever order the bulk read returns its rows in, because each id is looked
// up in a set: ids {a, b, a} with only a found give {true, false, true}.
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

std::string class_of(const std::exception_ptr& raised) {
  const host::BaseException* known = host::as_base_exception(raised);
  return known != nullptr ? known->class_name() : std::string("an unknown error");
}

// The WriteSent of the job running on this thread, while a Scope holds it.
thread_local WriteSent* t_write_sent = nullptr;

}  // namespace

// Both casts must succeed: a store without the interface, or a failure that is no host exception,
// answers false, and stored_after_failure() then takes an unread insert as not stored.
bool write_may_stand(VectorStoreBase& store, const std::exception_ptr& failure) noexcept {
  const auto* lossy = dynamic_cast<const SupportsLostWriteAnswers*>(&store);
  const host::BaseException* error = host::as_base_exception(failure);
  return lossy != nullptr && error != nullptr && lossy->write_may_stand(*error);
}

bool write_may_still_land(VectorStoreBase& store, const std::exception_ptr& failure) noexcept {
  const auto* lossy = dynamic_cast<const SupportsLostWriteAnswers*>(&store);
  const host::BaseException* error = host::as_base_exception(failure);
  return lossy != nullptr && error != nullptr && lossy->write_may_still_land(*error);
}

// A store without the interface makes no marks, so its flag starts true and may_have_left()
// answers true from the start.
WriteSent::WriteSent(const VectorStoreBase& store) noexcept
    : _left(dynamic_cast<const SupportsLostWriteAnswers*>(&store) == nullptr) {}

bool WriteSent::may_have_left() const noexcept {
  // Pairs with the fence of mark_write_leaving(): the job's stop was asked before this caller
  // learnt of its cancellation, so either this read sees the mark or the transport's check after
  // the mark sees the stop request.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return _left.load(std::memory_order_seq_cst);
}

// The previous pointer is kept so that scopes can nest. A Scope must end on the thread that made
// it, since the pointer it puts back is that thread's own.
WriteSent::Scope::Scope(WriteSent& sent) noexcept : _outer(std::exchange(t_write_sent, &sent)) {}

// Without this the worker thread would go on pointing at a WriteSent that may be gone by its next
// job.
WriteSent::Scope::~Scope() { t_write_sent = _outer; }

void mark_write_leaving() noexcept {
  if (t_write_sent == nullptr) return;
  // The mark must be set before the transport looks at the stop request; set after, a caller could
  // read false for a write that is then sent.
  t_write_sent->_left.store(true, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void WriteProgress::merge(const WriteProgress& other) {
  applied.insert(applied.end(), other.applied.begin(), other.applied.end());
  unconfirmed.insert(unconfirmed.end(), other.unconfirmed.begin(), other.unconfirmed.end());
}

// The result points into the exception object, so it is valid only while that object lives. A null
// base fails both casts and gives nullptr.
const WriteProgress* write_progress_of(const std::exception_ptr& error) noexcept {
  const host::BaseException* base = host::as_base_exception(error);
  if (const auto* unknown = dynamic_cast<const WriteOutcomeUnknownError*>(base)) return &unknown->progress();
  if (const auto* interrupted = dynamic_cast<const WriteInterruptedError*>(base)) return &interrupted->progress();
  return nullptr;
}

// Earlier ids come first: done with applied {a}, and a failure carrying applied {b} and
// unconfirmed {c}, give applied {a, b} and unconfirmed {c}.
void rethrow_with_progress(const std::exception_ptr& failure, const WriteProgress& done) {
  WriteProgress progress = done;
  if (const WriteProgress* carried = write_progress_of(failure)) progress.merge(*carried);
  rethrow_naming(failure, std::move(progress));
}

void rethrow_naming(const std::exception_ptr& failure, WriteProgress progress) {
  const host::BaseException* base = host::as_base_exception(failure);
  if (const auto* unknown = dynamic_cast<const WriteOutcomeUnknownError*>(base)) {
    // A new error is built because the caught one is reached through a const pointer; message and
    // cause are carried over so the first failure stays traceable.
    WriteOutcomeUnknownError merged(unknown->message(), std::move(progress));
    merged.set_cause(unknown->cause());
    throw merged;
  }
  // WriteInterruptedError is itself a CancelledError, so this one test covers both. With no id to
  // name, the cancellation passes on unchanged.
  if (dynamic_cast<const host::CancelledError*>(base) != nullptr && !progress.empty())
    throw WriteInterruptedError(std::move(progress));
  std::rethrow_exception(failure);
}

namespace detail {

void pause_read_back(std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // The predicate stays false, so a spurious wakeup does not end the wait: only the elapsed pause
  // or the stop request does.
  never.wait_for(lock, host::current_job_stop_token(), pause, [] { return false; });
}

}  // namespace detail

// A retry repeats the whole read, not just the id that failed; three failing tries wait 100 ms and
// then 200 ms between them.
std::vector<bool> read_back_stored(VectorStoreBase& store, const std::vector<std::string>& ids) {
  return read_back([&] { return stored_now(store, ids); });
}

StoredAfterFailure stored_after_failure(VectorStoreBase& store, const std::vector<std::string>& ids,
                                        const std::exception_ptr& failure) {
  // Empty means that no read succeeded, which differs from a read that found no row.
  std::optional<std::vector<bool>> stored;
  std::exception_ptr read_failure;
  // A job whose caller gave up sends no request more, and nobody waits for what it would learn.
  if (!host::current_job_stop_token().stop_requested()) {
    try {
      stored = read_back_stored(store, ids);
    } catch (const host::Exception&) {
      read_failure = std::current_exception();
    }
  }
  if (stored) {
    WriteProgress missing;
    // With ids {a, b, c} and only b missing, unconfirmed becomes {b} and the message below says 1
    // of 3.
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (!(*stored)[i]) missing.unconfirmed.push_back(ids[i]);
    // A row not found is not stored, unless its request may be applied after this read.
    if (missing.unconfirmed.empty() || !write_may_still_land(store, failure)) return {std::move(*stored), nullptr};
    WriteOutcomeUnknownError unknown(std::to_string(missing.unconfirmed.size()) + " of " + std::to_string(ids.size()) +
                                         " new memories were not found after storing them failed with " +
                                         class_of(failure) + "; their request may still be applied",
                                     std::move(missing));
    unknown.set_cause(failure);
    return {std::move(*stored), std::make_exception_ptr(unknown)};
  }
  // Without a read every position is false. When unknown is set as well, false means not known
  // rather than not stored, so callers must look at unknown first.
  std::vector<bool> none(ids.size(), false);
  if (!write_may_stand(store, failure)) return {std::move(none), nullptr};
  WriteOutcomeUnknownError unknown("storing " + std::to_string(ids.size()) + " new memories failed with " +
                                       class_of(failure) + " and reading them back " +
                                       (read_failure ? "failed with " + class_of(read_failure) : "was not tried") +
                                       "; they may have been stored",
                                   {.unconfirmed = ids});
  unknown.set_cause(failure);
  return {std::move(none), std::make_exception_ptr(unknown)};
}

}  // namespace mem0
