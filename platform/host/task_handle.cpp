#include "host/task_handle.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/cancellation.hpp"
#include "host/detail/guarded.hpp"
#include "host/detail/wakeup.hpp"
#include "host/errors.hpp"

namespace host::detail {

TaskCore::TaskCore(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

TaskCore::~TaskCore() = default;

// The completion handler of a task's co_spawn. Destroyed without being called when the loop
// is destroyed with the task still pending.
struct TaskCompletion {
  std::shared_ptr<TaskCore> self;

  TaskCompletion(std::shared_ptr<TaskCore> core) : self(std::move(core)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) noexcept = default;
  ~TaskCompletion() {
    if (self) self->abandon();
  }

  void operator()(std::exception_ptr error) {
    auto core = std::move(self);
    core->finish(std::move(error));
    // co_spawn is still unwinding the task and its cancellation slot lives in signal_: drop
    // what may be the last reference on a later turn, not inside this call.
    auto executor = core->executor_;
    boost::asio::post(executor, [keep = std::move(core)] {});
  }
};

void TaskCore::start(Task<void> body) {
  boost::asio::post(executor_, [self = shared_from_this(), body = std::move(body)]() mutable {
    if (self->cancel_requested_) {
      // Cancelled before its first step: the body never runs.
      self->finish(std::make_exception_ptr(CancelledError()));
      return;
    }
    self->started_ = true;
    auto slot = self->signal_.slot();
    auto executor = self->executor_;
    boost::asio::co_spawn(executor, guarded(std::move(body)),
                          boost::asio::bind_cancellation_slot(slot, TaskCompletion(std::move(self))));
  });
}

void TaskCore::abandon() {
  // The operation the task waited in is gone: nothing may be emitted into it any more.
  signal_.slot().clear();
  if (done_) return;
  done_ = true;
  error_ = std::make_exception_ptr(CancelledError());
  // Every waiter ran on the same loop and is being destroyed with it.
  waiters_.clear();
  done_callbacks_.clear();
}

bool TaskCore::cancel() {
  if (done_) return false;
  cancel_requested_ = true;
  if (started_) signal_.emit(boost::asio::cancellation_type::terminal);
  return true;
}

bool TaskCore::cancelled() const {
  if (!error_) return false;
  try {
    std::rethrow_exception(error_);
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

void TaskCore::rethrow_if_failed() const {
  if (!done_) throw RuntimeError("Result is not set.");
  if (error_) std::rethrow_exception(error_);
}

void TaskCore::on_done(std::function<void()> fn) {
  if (done_) {
    fn();
    return;
  }
  done_callbacks_.push_back(std::move(fn));
}

void TaskCore::finish(std::exception_ptr error) {
  if (done_) return;
  done_ = true;
  error_ = translate_cancellation(std::move(error));
  notify_all(waiters_);
  auto callbacks = std::move(done_callbacks_);
  done_callbacks_.clear();
  for (auto& callback : callbacks) callback();
}

Task<TaskCore::JoinResult> TaskCore::join(JoinMode mode, std::optional<TimePoint> deadline) {
  auto self = shared_from_this();
  JoinResult result;
  if (done_) {
    result.finished = true;
    co_return result;
  }
  co_await checkpoint();

  auto waiter = std::make_shared<Wakeup>(executor_);
  waiters_.push_back(waiter);
  // Leaves the list on every way out (a finished task has cleared it already).
  struct Forget {
    TaskCore* core;
    Wakeup* waiter;
    ~Forget() { forget_waiter(core->waiters_, waiter); }
  } forget{this, waiter.get()};
  for (;;) {
    auto reason = co_await waiter->wait(result.awaiter_cancelled ? std::nullopt : deadline);
    if (reason == WakeReason::notified) {
      result.finished = true;
      co_return result;
    }
    if (reason == WakeReason::timed_out) co_return result;
    if (mode == JoinMode::shield) throw CancelledError();
    // Like `await task` in asyncio: pass the cancellation on, then wait for the task's end
    // (ignoring the deadline: the task decides how it ends).
    result.awaiter_cancelled = true;
    cancel();
  }
}

}  // namespace host::detail
