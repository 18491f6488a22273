// RetrievalTouchBatcher: records, outside the search path, that vector memories were returned
// to a caller, by writing their `retrieved_at` through the memory client a moment later, in
// bounded batches.
//
//   auto batcher = std::make_shared<RetrievalTouchBatcher>(
//       RetrievalTouchBatcher::Options{.memory_client = client, .close_limit = 30s});
//   batcher->enqueue(extract_vector_memory_ids(rows));   // returns at once
//   co_await batcher->aclose();                           // writes what is queued, then stops
//
// Ids queued while the batcher is idle open a delay window; one background flush task then
// hands the pending ids, oldest first, to `touch_retrieved_at` in batches of at most
// `max_batch_size`, one UTC timestamp ("YYYY-MM-DDTHH:MM:SS.mmmZ") per batch. The write is
// best effort: a failing batch is logged and dropped, the next batch still goes.
// The flush task runs only while its loop runs. So when the client offers a writer that needs
// no loop (RetrievalTouchTarget::retrieval_touch_writer), ids still queued `late_write_seconds`
// after the enqueue that found the batcher without a pending deadline are written by the
// process's deadline thread (retrieval_touch_deadlines.hpp) instead, whatever the caller's
// loop does meanwhile. aclose() writes what is still queued before it returns, the flush's
// delay cut short, and waits for a late write under way; all of it within `close_limit`, after
// which the rest is dropped.
//
// NOTE: one event loop, one thread, but for the deadline thread's late writes (the pending ids
// are guarded for it). enqueue() must run on a loop; the flush task belongs to the loop of the
// enqueue() that started it, and aclose() belongs on that loop too. A flush task whose loop
// was closed before it ended can never run again: it is dropped, neither waited for by
// aclose() nor standing in the way of a new task on another loop.
// NOTE: held by shared_ptr: the flush task keeps the batcher alive until it ends; a late
// deadline holds it weakly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/clock.hpp"
#include "host/event_loop.hpp"
#include "host/task.hpp"
#include "host/task_handle.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/utils/retrieval_touch_target.hpp"

namespace vesk_memory::utils {

// Wait at the start of every flush task, so that nearby searches share one write.
inline constexpr std::chrono::duration<double> DEFAULT_RETRIEVAL_TOUCH_BATCH_DELAY_SECONDS{0.05};
// Most ids in one call of `touch_retrieved_at`.
inline constexpr int DEFAULT_RETRIEVAL_TOUCH_MAX_BATCH_SIZE = 100;
// Most distinct ids waiting for a write.
inline constexpr int DEFAULT_RETRIEVAL_TOUCH_MAX_PENDING_MEMORY_IDS = 1000;
// How long ids may stay queued before the deadline thread writes them, when the loop did not.
inline constexpr std::chrono::duration<double> DEFAULT_RETRIEVAL_TOUCH_LATE_WRITE_SECONDS{0.5};
// How long aclose() may take to write what is queued.
inline constexpr std::chrono::duration<double> DEFAULT_RETRIEVAL_TOUCH_CLOSE_LIMIT_SECONDS{30.0};

// The unique ids of the vector-memory rows among `chunks`, in order of first occurrence: rows
// with a non-empty id whose metadata is a mapping holding "role" exactly "user" or
// "assistant" (knowledge-graph fact rows carry no role; the scope name "USER" is no role).
std::vector<std::string> extract_vector_memory_ids(const std::vector<vesk_core::Chunk>& chunks);

class RetrievalTouchBatcher : public std::enable_shared_from_this<RetrievalTouchBatcher> {
 public:
  struct Options {
    // Receives the touches; shared, never closed here. REQUIRES: not null.
    std::shared_ptr<RetrievalTouchTarget> memory_client;
    std::chrono::duration<double> batch_delay_seconds = DEFAULT_RETRIEVAL_TOUCH_BATCH_DELAY_SECONDS;
    // A value below 1 counts as 1: every batch must take at least one id.
    int max_batch_size = DEFAULT_RETRIEVAL_TOUCH_MAX_BATCH_SIZE;
    // 0 or less skips every id.
    int max_pending_memory_ids = DEFAULT_RETRIEVAL_TOUCH_MAX_PENDING_MEMORY_IDS;
    // Where the batch timestamps are read from; must outlive the batcher, and be safe from
    // any thread when the client offers a writer.
    const host::Clock* clock = &host::system_clock();
    std::chrono::duration<double> late_write_seconds = DEFAULT_RETRIEVAL_TOUCH_LATE_WRITE_SECONDS;
    // The whole of aclose(): the memory client's operation limit, for a manager.
    std::chrono::duration<double> close_limit = DEFAULT_RETRIEVAL_TOUCH_CLOSE_LIMIT_SECONDS;
  };

  // Stores the options; starts nothing.
  explicit RetrievalTouchBatcher(Options options);
  RetrievalTouchBatcher(const RetrievalTouchBatcher&) = delete;
  RetrievalTouchBatcher& operator=(const RetrievalTouchBatcher&) = delete;

  // Queues `memory_ids` for a touch and makes sure a flush task runs (and, with a writer from
  // the client, a late deadline); never waits. An empty list, or any list after close(), is
  // ignored. Ids already pending are not added twice; ids
  // beyond the capacity are dropped and counted in the debug line
  // "memory_retrieval_touch_dropped memory_count=%s".
  // Raises RuntimeError "no running event loop" when no loop runs on this thread (the ids stay
  // pending for the next flush).
  void enqueue(const std::vector<std::string>& memory_ids);

  // Stops without waiting: marks the batcher closed, drops the pending ids and requests the
  // cancellation of an unfinished flush task. Repeatable; usable as a finaliser.
  // REQUIRES: not concurrently with the loop that runs the flush task (call it on that loop's
  // thread, or while that loop is not running).
  void close();

  // Writes the pending ids (the flush task's delay cut short, a write under way waited for,
  // a late write too), then close(); within `close_limit`, the ids still pending then being
  // dropped with the debug line "memory_retrieval_touch_close_timed_out memory_count=%s".
  // Nothing a write raised reaches the caller; a cancelled caller closes and stops waiting.
  host::Task<void> aclose();

  // Inspection, for the owner and tests.
  bool closed() const noexcept { return _closed; }
  // The pending ids, oldest first.
  std::vector<std::string> pending_memory_ids() const;
  // The flush task while one is active (empty once it has ended or close() took it).
  host::TaskHandle<void> flush_task() const { return _flush_task; }

 private:
  // Adds the unseen ids while there is room; returns how many were skipped for lack of room
  // (each occurrence counts).
  int _add_pending_memory_ids(const std::vector<std::string>& memory_ids);
  // Starts the flush task on the running loop when none is active.
  void _schedule_flush();
  // Takes up to `limit` of the oldest pending ids off the queue.
  std::vector<std::string> _take_pending(std::size_t limit);
  // Asks the deadline thread to write what is left after the late delay.
  void _arm_late_write();
  // The deadline thread's write of every pending id through the client's writer.
  void _write_late();
  // Writes what is pending on the caller's loop, after the active flush task (if any) ended.
  static host::Task<void> _drain(std::shared_ptr<RetrievalTouchBatcher> self);
  // Waits, on a worker thread, until no late write is under way.
  static host::Task<void> _wait_late_writes(std::shared_ptr<RetrievalTouchBatcher> self);
  // The flush task's body; `flush_id` tells it whether it is still the batcher's task.
  static host::Task<void> _flush(std::shared_ptr<RetrievalTouchBatcher> self,
                                 std::uint64_t flush_id);

  // Set at construction.
  const std::shared_ptr<RetrievalTouchTarget> _memory_client;
  const std::chrono::duration<double> _batch_delay_seconds;
  const int _max_batch_size;
  const int _max_pending_memory_ids;
  const host::Clock* const _clock;
  const std::chrono::duration<double> _late_write_seconds;
  const std::chrono::duration<double> _close_limit;

  // Shared with the deadline thread.
  mutable std::mutex _mutex;
  std::condition_variable _late_writes_ended;
  std::deque<std::string> _pending_order;               // oldest first; guarded by _mutex
  std::unordered_set<std::string> _pending_memory_ids;  // the same ids, for lookups; guarded by _mutex
  RetrievalTouchWriter _writer;                         // the client's latest; guarded by _mutex
  bool _late_armed = false;                             // a deadline is due; guarded by _mutex
  int _late_writes = 0;                                 // late writes under way; guarded by _mutex
  std::atomic<bool> _closed{false};

  // Loop thread only.
  bool _closing = false;                                // aclose() is writing what is left
  bool _flush_writing = false;                          // the flush task is past its delay
  host::TaskHandle<void> _flush_task;                   // empty when there is none
  host::LoopRef _flush_task_loop;                       // the loop _flush_task runs on
  std::uint64_t _flush_task_id = 0;                     // id of _flush_task; 0: none
  std::uint64_t _last_flush_id = 0;
};

}  // namespace vesk_memory::utils
