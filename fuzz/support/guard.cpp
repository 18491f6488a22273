#include "support/guard.hpp"

#include <cstdio>
#include <cstdlib>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "support/answer_script.hpp"

namespace vesk_fuzz {

void report_finding(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "==vesk-fuzz== %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

void run_on_loop(host::Task<void> task) {
  // A loop of its own per input: tasks an input leaves behind go with it, and its close
  // hooks run, so no input sees what an earlier one left.
  host::EventLoop loop;
  try {
    loop.run_until_complete(std::move(task));
  } catch (...) {
    // The input's own failure is what matters; one of closing after it would hide it.
    try {
      loop.close();
    } catch (const host::Exception&) {
    }
    throw;
  }
  loop.close();
}

void initialise_target() {
  // Overwrite = 0: a VESK_LOG_LEVEL given on the command line wins.
  setenv("VESK_LOG_LEVEL", "error", 0);
  install_stand_in_network();
}

}  // namespace vesk_fuzz
