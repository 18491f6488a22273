// Exit hooks and finalisers.
//
//   host::at_exit([] { flush_caches(); });            // once, at normal process exit
//   host::Finalizer cleanup([conn] { conn->close(); }); // runs once: call, destruction or exit
//   cleanup();                                           // early; later triggers do nothing
//
// Hooks run when the process exits normally (return from main or std::exit), through
// std::atexit; not on std::quick_exit, _exit, a fatal signal or std::terminate.
#pragma once

#include <functional>
#include <memory>

namespace host {

// Registers `fn` to run once at normal process exit; hooks run in reverse registration order.
// A hook registered while the hooks run runs before the remaining ones. An error escaping a
// hook is reported on stderr and the next hook runs. Thread-safe.
void at_exit(std::function<void()> fn);

// Wraps a callable that runs at most once: at an explicit call, at destruction, or at normal
// process exit (finalisers still alive at exit run in reverse creation order, all within one
// at_exit hook registered when the first finaliser is made). Movable, not copyable; a
// moved-from or default-constructed Finalizer is dead. Thread-safe: concurrent triggers run
// the callable once.
class Finalizer {
 public:
  Finalizer() = default;
  // `run_at_exit` false: the callable runs only by call or destruction.
  explicit Finalizer(std::function<void()> fn, bool run_at_exit = true);
  // Runs the callable if still alive; an error it raises is dropped here.
  ~Finalizer();
  Finalizer(Finalizer&& other) noexcept = default;
  // Runs this finaliser's callable (if alive) before taking over `other`'s.
  Finalizer& operator=(Finalizer&& other) noexcept;

  // Runs the callable if alive and marks the finaliser dead; errors propagate.
  void call();
  void operator()() { call(); }
  // True until the callable has run or the finaliser was detached.
  bool alive() const;
  // Marks the finaliser dead without running the callable; returns the callable (empty when
  // it was already dead).
  std::function<void()> detach();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace host
