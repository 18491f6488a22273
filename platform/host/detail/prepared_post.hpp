// A call to post to a loop's io_context later, from any thread, whose memory is taken when it
// is prepared: posting it never allocates and never throws. For wake-ups that must not fail,
// such as a worker resuming the task that waits for its job, or a lock handed over while its
// holder unwinds; running out of memory then raises where the post is prepared, to the task
// about to wait, instead of leaving that task waiting for ever.
//
//   PreparedPost resume([weak] { if (auto w = weak.lock()) w->wake(); });   // may raise std::bad_alloc
//   ... later, on any thread ...
//   resume.post(context);                                                    // noexcept, once
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace host::detail {

struct PreparedPostBlock;

class PreparedPost {
 public:
  explicit PreparedPost(std::function<void()> fn);
  PreparedPost(PreparedPost&&) noexcept;
  PreparedPost& operator=(PreparedPost&&) noexcept;
  ~PreparedPost();

  // Posts the call to `context`. Does nothing after the first post (or a move).
  void post(boost::asio::io_context& context) noexcept;

 private:
  std::shared_ptr<PreparedPostBlock> _block;
};

}  // namespace host::detail
