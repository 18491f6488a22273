// Internal to platform/host; do not include directly.
#pragma once

#include "host/task.hpp"

namespace host::detail {

// The entry of every task the host layer spawns: switches off Asio's throw_if_cancelled for
// the task (cancellation is reported by the host primitives, see cancellation.hpp) and turns
// an escaping operation_aborted into CancelledError.
Task<void> guarded(Task<void> body);

}  // namespace host::detail
