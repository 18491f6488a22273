#include "host/exit.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "host/errors.hpp"
#include "host/no_destructor.hpp"

namespace host {

namespace {

void report_hook_error(const char* what) {
  std::fprintf(stderr, "Exception ignored in exit hook: %s\n", what);
}

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const BaseException& e) {
    report_hook_error((e.class_name() + ": " + e.message()).c_str());
  } catch (const std::exception& e) {
    report_hook_error(e.what());
  } catch (...) {
    report_hook_error("unknown error");
  }
}

// The at_exit registry. Never destroyed: it must outlive every static that registers a hook.
struct ExitHooks {
  std::mutex mutex;
  std::vector<std::function<void()>> hooks;  // guarded by mutex
  bool installed = false;                    // guarded by mutex

  static ExitHooks& instance() {
    static NoDestructor<ExitHooks> hooks;
    return *hooks;
  }

  static void run_all() {
    auto& registry = instance();
    for (;;) {
      std::function<void()> hook;
      {
        std::lock_guard lock(registry.mutex);
        if (registry.hooks.empty()) return;
        hook = std::move(registry.hooks.back());
        registry.hooks.pop_back();
      }
      run_guarded(hook);
    }
  }
};

}  // namespace

void at_exit(std::function<void()> fn) {
  auto& registry = ExitHooks::instance();
  std::lock_guard lock(registry.mutex);
  registry.hooks.push_back(std::move(fn));
  if (!registry.installed) {
    registry.installed = true;
    std::atexit(&ExitHooks::run_all);
  }
}

// ---- Finalizer ---------------------------------------------------------------------------

struct Finalizer::State {
  std::mutex mutex;
  std::function<void()> fn;  // guarded by mutex; empty once dead
  std::uint64_t id = 0;      // set at construction; 0: not registered for exit
};

namespace {

// Finalisers still alive at exit, by creation order. Never destroyed, like ExitHooks.
struct LiveFinalizers {
  std::mutex mutex;
  std::map<std::uint64_t, std::weak_ptr<Finalizer::State>> live;  // guarded by mutex
  std::uint64_t next_id = 1;                                     // guarded by mutex

  static LiveFinalizers& instance() {
    static NoDestructor<LiveFinalizers> registry;
    return *registry;
  }

  std::uint64_t add(const std::shared_ptr<Finalizer::State>& state) {
    std::lock_guard lock(mutex);
    if (next_id == 1) at_exit(&LiveFinalizers::run_all);
    std::uint64_t id = next_id++;
    live.emplace(id, state);
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    live.erase(id);
  }

  static void run_all();
};

// Marks the state dead and returns its callable (empty when it was dead already).
std::function<void()> take(Finalizer::State& state) {
  std::function<void()> fn;
  {
    std::lock_guard lock(state.mutex);
    fn = std::move(state.fn);
    state.fn = nullptr;
  }
  if (state.id != 0) LiveFinalizers::instance().remove(state.id);
  return fn;
}

void LiveFinalizers::run_all() {
  auto& registry = instance();
  for (;;) {
    std::shared_ptr<Finalizer::State> state;
    {
      std::lock_guard lock(registry.mutex);
      if (registry.live.empty()) return;
      auto last = std::prev(registry.live.end());
      state = last->second.lock();
      registry.live.erase(last);
    }
    if (!state) continue;
    if (auto fn = take(*state)) run_guarded(fn);
  }
}

}  // namespace

Finalizer::Finalizer(std::function<void()> fn, bool run_at_exit)
    : state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
  if (run_at_exit) state_->id = LiveFinalizers::instance().add(state_);
}

Finalizer::~Finalizer() {
  if (!state_) return;
  try {
    call();
  } catch (...) {
    // A destructor cannot report; callers that care call() first.
  }
}

Finalizer& Finalizer::operator=(Finalizer&& other) noexcept {
  if (this != &other) {
    if (state_) {
      try {
        call();
      } catch (...) {
      }
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

void Finalizer::call() {
  if (!state_) return;
  if (auto fn = take(*state_)) fn();
}

bool Finalizer::alive() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return static_cast<bool>(state_->fn);
}

std::function<void()> Finalizer::detach() {
  if (!state_) return nullptr;
  return take(*state_);
}

}  // namespace host
