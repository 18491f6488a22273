#include "host/event_loop.hpp"

#include <atomic>
#include <cassert>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "host/detail/guarded.hpp"
#include "host/detail/prepared_post.hpp"
#include "host/descriptor_shortage.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"

namespace host {

namespace {
thread_local EventLoop* t_current_loop = nullptr;
}  // namespace

EventLoop* current_loop() noexcept { return t_current_loop; }

namespace detail {

// What outlives the loop for threads that post back to it (worker pool jobs, submit): the
// io_context is reachable only while the loop exists.
class LoopShared {
 public:
  explicit LoopShared(boost::asio::io_context* context) : context_(context) {}

  bool post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (context_ == nullptr) return false;
    boost::asio::post(*context_, std::move(fn));
    return true;
  }
  bool post(PreparedPost& prepared) noexcept {
    std::lock_guard lock(mutex_);
    if (context_ == nullptr) return false;
    prepared.post(*context_);
    return true;
  }
  void detach() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
    open_ = false;
  }
  void mark_closed() noexcept { open_ = false; }
  bool open() const noexcept { return open_; }

 private:
  std::mutex mutex_;
  boost::asio::io_context* context_;  // guarded by mutex_
  std::atomic<bool> open_{true};      // neither closed nor destroyed
};

bool post_if_alive(const std::shared_ptr<LoopShared>& shared, PreparedPost prepared) noexcept {
  return shared->post(prepared);
}

}  // namespace detail

LoopRef::LoopRef(const EventLoop& loop) : _shared(detail::shared_of(loop)) {}

bool LoopRef::refers_to(const EventLoop& loop) const {
  const std::shared_ptr<detail::LoopShared> shared = _shared.lock();
  return shared != nullptr && shared == detail::shared_of(loop);
}

bool LoopRef::open() const {
  const std::shared_ptr<detail::LoopShared> shared = _shared.lock();
  return shared != nullptr && shared->open();
}

namespace detail {

}  // namespace detail

struct EventLoop::Impl {
  // Set at construction.
  std::unique_ptr<boost::asio::io_context> context = std::make_unique<boost::asio::io_context>(1);
  std::shared_ptr<detail::LoopShared> shared = std::make_shared<detail::LoopShared>(context.get());
  // Readable from any thread.
  std::atomic<bool> running{false};
  std::atomic<bool> closed{false};
  // Loop owner only.
  CloseFn close_fn;
  std::map<std::string, std::any, std::less<>> attributes;
};

std::shared_ptr<detail::LoopShared> detail::shared_of(const EventLoop& loop) {
  return loop.impl_->shared;
}

namespace {

// One run of the loop on this thread: checks, marks the loop running and current, keeps the
// io_context from running out of work, and undoes all of it on every path.
class RunScope {
 public:
  RunScope(EventLoop& loop, std::atomic<bool>& running, boost::asio::io_context& context)
      : running_(running), context_(context) {
    if (loop.is_closed()) throw RuntimeError("Event loop is closed");
    if (t_current_loop != nullptr && t_current_loop != &loop)
      throw RuntimeError("Cannot run the event loop while another loop is running");
    if (running_.exchange(true)) throw RuntimeError("This event loop is already running");
    previous_ = std::exchange(t_current_loop, &loop);
    work_.emplace(context_.get_executor());
  }
  ~RunScope() {
    work_.reset();
    // A stop() ends this run only; the next run starts afresh.
    context_.restart();
    t_current_loop = previous_;
    running_ = false;
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  std::atomic<bool>& running_;
  boost::asio::io_context& context_;
  EventLoop* previous_ = nullptr;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace

namespace {

// Makes the loop's reactor (its epoll, eventfd and timerfd descriptors) now, which Asio would
// otherwise make with the loop's first timer or socket, anywhere on the loop's thread, and raise
// as its own error. No descriptor left: the library's error naming the limit.
void make_reactor(boost::asio::io_context& context) {
  try {
    boost::asio::steady_timer first(context);
  } catch (const boost::system::system_error& e) {
    const std::string message = "Cannot make an event loop: " + std::string(e.what());
    if (is_descriptor_shortage(e.code())) throw with_library_cause(OSError(message), descriptor_shortage_cause(e.code()));
    throw with_library_cause(OSError(message), "cannot make an event loop");
  }
}

}  // namespace

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  make_reactor(*impl_->context);
  impl_->close_fn = [this] { close_self(); };
}

EventLoop::~EventLoop() {
  assert(!is_running());
  // Pool jobs that end later find the loop gone; then the pending tasks are destroyed while
  // the attributes and close operation they may refer to still exist.
  impl_->shared->detach();
  impl_->context.reset();
}

void EventLoop::_check_open() const {
  if (is_closed()) throw RuntimeError("Event loop is closed");
}

void EventLoop::_run_until_complete(detail::TaskCore& task, Task<void> body) {
  RunScope scope(*this, impl_->running, *impl_->context);
  // The stop belongs to this run only; a later run must not be ended by it.
  auto active = std::make_shared<bool>(true);
  struct Deactivate {
    std::shared_ptr<bool> flag;
    ~Deactivate() { *flag = false; }
  } deactivate{active};
  auto* context = impl_->context.get();
  task.on_done([active, context] {
    if (*active) context->stop();
  });
  task.start(std::move(body));
  impl_->context->run();
  if (!task.done()) throw RuntimeError("Event loop stopped before Future completed.");
}

void EventLoop::run_forever() {
  RunScope scope(*this, impl_->running, *impl_->context);
  impl_->context->run();
}

void EventLoop::stop() { impl_->context->stop(); }

void EventLoop::_submit(Task<void> body) {
  _check_open();
  auto holder = std::make_shared<Task<void>>(std::move(body));
  auto* context = impl_->context.get();
  impl_->shared->post([holder, context] {
    // fulfil() keeps every outcome in the promise; nothing reaches this handler.
    boost::asio::co_spawn(*context, detail::guarded(std::move(*holder)), [](std::exception_ptr) {});
  });
}

bool EventLoop::is_running() const noexcept { return impl_->running; }

bool EventLoop::is_closed() const noexcept { return impl_->closed; }

void EventLoop::close() {
  // Copy first: a replaced close usually puts the saved one back while it runs.
  CloseFn close = impl_->close_fn;
  close();
}

void EventLoop::close_self() {
  if (is_running()) throw RuntimeError("Cannot close a running event loop");
  impl_->closed = true;
  impl_->shared->mark_closed();
}

EventLoop::CloseFn EventLoop::get_close() const { return impl_->close_fn; }

void EventLoop::set_close(CloseFn close) { impl_->close_fn = std::move(close); }

std::any* EventLoop::get_attribute(const std::string& name) {
  auto it = impl_->attributes.find(name);
  return it == impl_->attributes.end() ? nullptr : &it->second;
}

const std::any* EventLoop::get_attribute(const std::string& name) const {
  auto it = impl_->attributes.find(name);
  return it == impl_->attributes.end() ? nullptr : &it->second;
}

void EventLoop::set_attribute(std::string name, std::any value) {
  impl_->attributes.insert_or_assign(std::move(name), std::move(value));
}

void EventLoop::remove_attribute(const std::string& name) { impl_->attributes.erase(name); }

boost::asio::any_io_executor EventLoop::executor() const { return impl_->context->get_executor(); }

}  // namespace host
