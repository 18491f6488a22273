#include "mem0/utils/provider_loop.hpp"

#include <future>
#include <mutex>
#include <thread>

#include "host/errors.hpp"
#include "host/exit.hpp"
#include "host/threads.hpp"

namespace mem0::detail {
namespace {

struct ProviderLoop {
  host::EventLoop loop;
  std::jthread thread;
};

ProviderLoop* start() {
  // Never destroyed: invokers living in static objects may still hold connections of this
  // loop when the process ends. The exit hook stops and joins the thread instead.
  auto* runtime = new ProviderLoop;
  std::promise<void> running;
  auto started = running.get_future();
  runtime->thread = host::start_named_thread("mem0-providers", [runtime, &running] {
    host::EventLoop& loop = runtime->loop;
    // The first turn of the loop tells the starter that submissions will be served.
    loop.submit([](std::promise<void>* ready) -> host::Task<void> {
      ready->set_value();
      co_return;
    }(&running));
    // Closed when the run ends, however it ends: a call submitted afterwards fails at once
    // instead of waiting on a loop nobody runs.
    host::run_then_close(loop, [&loop] { loop.run_forever(); });
  });
  started.wait();
  host::at_exit([runtime] {
    runtime->loop.stop();
    if (runtime->thread.joinable()) runtime->thread.join();
  });
  return runtime;
}

ProviderLoop& runtime() {
  static ProviderLoop* instance = start();
  return *instance;
}

}  // namespace

host::EventLoop& provider_loop() { return runtime().loop; }

void check_not_on_provider_loop() {
  if (host::current_loop() == &runtime().loop) {
    throw host::RuntimeError("A provider call cannot wait for itself on the mem0 provider loop");
  }
}

}  // namespace mem0::detail
