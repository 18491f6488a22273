#include "vesk_memory/utils/retrieval_touch_batcher.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <exception>
#include <utility>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/time.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/utils/retrieval_touch_deadlines.hpp"

namespace vesk_memory::utils {

namespace {

vesk_core::Logger& touch_batcher_logger() {
  // The batcher's historical module name, which hosts filter its lines by.
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.utils.retrieval");
  return *instance;
}

bool is_vector_memory_row(const vesk_core::Chunk& chunk) {
  if (chunk.id.empty() || !chunk.metadata.is_object()) return false;
  const auto role = chunk.metadata.find("role");
  if (role == chunk.metadata.end() || !role->is_string()) return false;
  const auto& text = role->get_ref<const std::string&>();
  return text == "user" || text == "assistant";
}

// One best-effort write of one batch: failures are logged, never raised; cancellation passes.
host::Task<void> _touch_retrieved_memories(std::shared_ptr<RetrievalTouchTarget> memory_client,
                                           std::vector<std::string> memory_ids,
                                           const host::Clock* clock) {
  if (memory_ids.empty()) co_return;
  const std::size_t memory_count = memory_ids.size();
  // One timestamp for the whole batch, taken as its write starts.
  std::string retrieved_at = host::format_iso_z(clock->now(), 3);
  try {
    co_await memory_client->touch_retrieved_at(std::move(memory_ids), std::move(retrieved_at));
  } catch (const host::TimeoutError&) {
    touch_batcher_logger().debug("memory_retrieval_touch_timed_out memory_count=%s", memory_count);
  } catch (const host::Exception& error) {
    touch_batcher_logger().warning("memory_retrieval_touch_failed memory_count=%s error_type=%s", memory_count,
                     error.class_name());
  }
}

// Waits for `task` to end and drops its outcome.
host::Task<void> wait_ignoring_outcome(host::TaskHandle<void> task) {
  try {
    co_await task.wait();
  } catch (...) {
    // The flush task's own end (normally its cancellation by close()) is no concern of aclose.
  }
}

// Waits for `task` to end, whatever its outcome, while the waiter itself may still be
// cancelled (aclose's limit must end the wait); shielded, so that leaves the task running.
host::Task<void> wait_for_task_end(host::TaskHandle<void> task) {
  try {
    co_await host::shield(task.wait());
  } catch (const host::CancelledError&) {
    if (!task.cancelled()) throw;  // the waiter's own cancellation
  } catch (...) {
    // What the task raised is no concern of the waiter.
  }
}

}  // namespace

std::vector<std::string> extract_vector_memory_ids(const std::vector<vesk_core::Chunk>& chunks) {
  std::vector<std::string> memory_ids;
  std::unordered_set<std::string> seen;
  for (const vesk_core::Chunk& chunk : chunks) {
    if (!is_vector_memory_row(chunk)) continue;
    if (seen.insert(chunk.id).second) memory_ids.push_back(chunk.id);
  }
  return memory_ids;
}

RetrievalTouchBatcher::RetrievalTouchBatcher(Options options)
    : _memory_client(std::move(options.memory_client)),
      _batch_delay_seconds(options.batch_delay_seconds),
      // A batch of zero ids would never empty the pending set: the flush would spin forever.
      _max_batch_size(std::max(1, options.max_batch_size)),
      _max_pending_memory_ids(options.max_pending_memory_ids),
      _clock(options.clock != nullptr ? options.clock : &host::system_clock()),
      _late_write_seconds(options.late_write_seconds),
      _close_limit(options.close_limit) {
  assert(_memory_client != nullptr);
}

void RetrievalTouchBatcher::enqueue(const std::vector<std::string>& memory_ids) {
  if (memory_ids.empty() || _closed) return;
  // Asked on the loop, where the client's engine lives; the writer is kept for the late write.
  RetrievalTouchWriter writer = _memory_client->retrieval_touch_writer();
  int dropped = 0;
  bool arm = false;
  {
    std::lock_guard lock(_mutex);
    dropped = _add_pending_memory_ids(memory_ids);
    if (writer) _writer = std::move(writer);
    if (_writer && !_late_armed && !_pending_order.empty()) arm = _late_armed = true;
  }
  if (dropped > 0) touch_batcher_logger().debug("memory_retrieval_touch_dropped memory_count=%s", dropped);
  if (arm) _arm_late_write();
  // Also when nothing was new: a task that ended meanwhile must be replaced.
  _schedule_flush();
}

int RetrievalTouchBatcher::_add_pending_memory_ids(const std::vector<std::string>& memory_ids) {
  int skipped = 0;
  for (const std::string& memory_id : memory_ids) {
    if (_pending_memory_ids.contains(memory_id)) continue;
    // When full, the newest ids lose; nothing waiting is evicted.
    if (static_cast<long long>(_pending_order.size()) >= _max_pending_memory_ids) {
      ++skipped;
      continue;
    }
    _pending_memory_ids.insert(memory_id);
    _pending_order.push_back(memory_id);
  }
  return skipped;
}

std::vector<std::string> RetrievalTouchBatcher::_take_pending(std::size_t limit) {
  std::lock_guard lock(_mutex);
  // The ids are forgotten before their write, so an id queued again meanwhile is written again
  // by a later batch.
  const std::size_t take = std::min(_pending_order.size(), limit);
  std::vector<std::string> batch(std::make_move_iterator(_pending_order.begin()),
                                 std::make_move_iterator(_pending_order.begin() + static_cast<std::ptrdiff_t>(take)));
  _pending_order.erase(_pending_order.begin(), _pending_order.begin() + static_cast<std::ptrdiff_t>(take));
  for (const std::string& memory_id : batch) _pending_memory_ids.erase(memory_id);
  return batch;
}

void RetrievalTouchBatcher::_arm_late_write() {
  const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(_late_write_seconds);
  const bool armed = arm_retrieval_touch_deadline(std::chrono::steady_clock::now() + delay,
                                                  [weak = weak_from_this()] {
                                                    if (auto self = weak.lock()) self->_write_late();
                                                  });
  if (armed) return;
  // No thread to be had: the loop's flush alone writes them, as it would have anyway.
  std::lock_guard lock(_mutex);
  _late_armed = false;
}

void RetrievalTouchBatcher::_write_late() {
  RetrievalTouchWriter writer;
  {
    std::lock_guard lock(_mutex);
    _late_armed = false;
    if (_closed || _pending_order.empty() || !_writer) return;
    writer = _writer;
    ++_late_writes;
  }
  for (std::vector<std::string> batch = _take_pending(static_cast<std::size_t>(_max_batch_size)); !batch.empty();
       batch = _take_pending(static_cast<std::size_t>(_max_batch_size))) {
    const std::size_t memory_count = batch.size();
    try {
      writer(batch, host::format_iso_z(_clock->now(), 3));
    } catch (const host::Exception& error) {
      touch_batcher_logger().warning("memory_retrieval_touch_failed memory_count=%s error_type=%s", memory_count,
                                     error.class_name());
    } catch (const std::exception&) {
      touch_batcher_logger().warning("memory_retrieval_touch_failed memory_count=%s error_type=%s", memory_count,
                                     "unknown");
    }
  }
  {
    std::lock_guard lock(_mutex);
    --_late_writes;
  }
  _late_writes_ended.notify_all();
}

void RetrievalTouchBatcher::_schedule_flush() {
  if (_closed || _closing) return;
  host::EventLoop* loop = host::current_loop();
  if (loop == nullptr) throw host::RuntimeError("no running event loop");
  if (_flush_task.valid() && !_flush_task.done() && _flush_task_loop.open()) {
    // The active task drains the shared pending set; one of another loop cannot be joined here.
    if (!_flush_task_loop.refers_to(*loop)) touch_batcher_logger().debug("memory_retrieval_touch_flush_already_active");
    return;
  }
  const std::uint64_t flush_id = ++_last_flush_id;
  _flush_task = loop->create_task(_flush(shared_from_this(), flush_id));
  _flush_task_loop = host::LoopRef(*loop);
  _flush_task_id = flush_id;
}

host::Task<void> RetrievalTouchBatcher::_flush(std::shared_ptr<RetrievalTouchBatcher> self,
                                               std::uint64_t flush_id) {
  std::exception_ptr outcome;
  try {
    // One fixed window per task: later enqueues join it without extending it.
    co_await host::sleep(self->_batch_delay_seconds);
    self->_flush_writing = true;
    for (std::vector<std::string> batch = self->_take_pending(static_cast<std::size_t>(self->_max_batch_size));
         !batch.empty(); batch = self->_take_pending(static_cast<std::size_t>(self->_max_batch_size))) {
      co_await _touch_retrieved_memories(self->_memory_client, std::move(batch), self->_clock);
    }
  } catch (...) {
    outcome = std::current_exception();
  }
  if (self->_flush_task_id == flush_id) {
    self->_flush_writing = false;
    self->_flush_task = {};
    self->_flush_task_loop = {};
    self->_flush_task_id = 0;
  }
  // Ids left behind by an error or a cancellation that was not close()'s get a fresh task.
  if (!self->pending_memory_ids().empty()) self->_schedule_flush();
  if (outcome) std::rethrow_exception(outcome);
}

void RetrievalTouchBatcher::close() {
  {
    std::lock_guard lock(_mutex);
    _closed = true;
    _pending_order.clear();
    _pending_memory_ids.clear();
    _writer = {};
  }
  host::TaskHandle<void> task = std::exchange(_flush_task, {});
  _flush_task_loop = {};
  _flush_task_id = 0;
  _flush_writing = false;
  if (task.valid() && !task.done()) task.cancel();
}

host::Task<void> RetrievalTouchBatcher::_drain(std::shared_ptr<RetrievalTouchBatcher> self) {
  host::TaskHandle<void> task = self->_flush_task;
  if (task.valid() && !task.done() && self->_flush_task_loop.open()) {
    // Under way, it writes the rest of the queue itself; still in its delay, the queue is
    // written now instead.
    if (!self->_flush_writing) task.cancel();
    co_await wait_for_task_end(task);
  }
  for (std::vector<std::string> batch = self->_take_pending(static_cast<std::size_t>(self->_max_batch_size));
       !batch.empty(); batch = self->_take_pending(static_cast<std::size_t>(self->_max_batch_size))) {
    co_await _touch_retrieved_memories(self->_memory_client, std::move(batch), self->_clock);
  }
  co_await _wait_late_writes(self);
}

host::Task<void> RetrievalTouchBatcher::_wait_late_writes(std::shared_ptr<RetrievalTouchBatcher> self) {
  {
    std::lock_guard lock(self->_mutex);
    if (self->_late_writes == 0) co_return;
  }
  // Bounded, so a wait left behind by aclose's limit ends on its own.
  const auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(self->_close_limit);
  co_await host::to_thread([self, bound] {
    std::unique_lock lock(self->_mutex);
    self->_late_writes_ended.wait_for(lock, bound, [&] { return self->_late_writes == 0; });
  });
}

host::Task<void> RetrievalTouchBatcher::aclose() {
  if (_closed) {
    // Closed already: a flush task of an open loop may still be ending its cancellation.
    host::TaskHandle<void> task = _flush_task;
    if (task.valid() && !task.done() && _flush_task_loop.open())
      co_await host::shield(wait_ignoring_outcome(std::move(task)));
    co_return;
  }
  _closing = true;
  std::shared_ptr<RetrievalTouchBatcher> self = shared_from_this();
  std::exception_ptr cancelled;
  try {
    co_await host::wait_for(_drain(self), _close_limit);
  } catch (const host::TimeoutError&) {
    touch_batcher_logger().debug("memory_retrieval_touch_close_timed_out memory_count=%s",
                                 pending_memory_ids().size());
  } catch (const host::CancelledError&) {
    cancelled = std::current_exception();
  }
  host::TaskHandle<void> task = _flush_task;
  const bool can_end = _flush_task_loop.open();
  close();
  _closing = false;
  if (cancelled) std::rethrow_exception(cancelled);
  if (!task.valid() || task.done() || !can_end) co_return;
  // Shielded: a cancelled caller stops waiting at once and its cancellation propagates, while
  // the wait itself never hands on what the flush task raised.
  co_await host::shield(wait_ignoring_outcome(std::move(task)));
}

std::vector<std::string> RetrievalTouchBatcher::pending_memory_ids() const {
  std::lock_guard lock(_mutex);
  return {_pending_order.begin(), _pending_order.end()};
}

}  // namespace vesk_memory::utils
