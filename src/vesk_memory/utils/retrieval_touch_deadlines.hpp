// The process-wide thread that writes retrieval times left queued past their deadline: a host
// that runs its loop only inside its own calls (a command-line tool, a handler between
// requests) never runs a flush task that waits on that loop, so a search's ids would wait for
// the next call, or forever.
//
//   arm_retrieval_touch_deadline(std::chrono::steady_clock::now() + 500ms,
//                                [weak = batcher->weak_from_this()] { ... write what is left ... });
//
// The thread ("vesk-touch-late") starts with the first deadline and ends once none is left;
// each callback runs on it, once, at or after its deadline, in deadline order. A callback must
// not raise (what escapes is dropped) and should hold nothing strongly that the deadline must
// not keep alive.
#pragma once

#include <chrono>
#include <functional>

namespace vesk_memory::utils {

// Runs `callback` on the deadline thread at `deadline`. Returns false, running nothing, when the
// system refuses the thread (the caller's own road then stands alone). Thread-safe.
bool arm_retrieval_touch_deadline(std::chrono::steady_clock::time_point deadline, std::function<void()> callback);

}  // namespace vesk_memory::utils
