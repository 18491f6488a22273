/*
 * Works out how long a whole memory operation may run and builds the error for one stopped at that
 * limit. The error reports an unconfirmed write when writes may be left half done, and a plain
 * timeout otherwise. The plain timeout carries its label and limit in debug_info, where
 * mem0_operation_limit_passed later finds them.
 */
#include "vesk_memory/clients/mem0/core/mem0_operation_limit.hpp"

#include <algorithm>
#include <climits>
#include <string>

#include "mem0/vector_stores/read_back.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {

std::chrono::seconds mem0_operation_limit(int timeout_sec, std::optional<int> operation_timeout_sec) {
  // Widened before multiplying, so a large timeout_sec cannot overflow int.
  const long long wanted = operation_timeout_sec ? static_cast<long long>(*operation_timeout_sec)
                                                 : static_cast<long long>(timeout_sec) * OPERATION_TIMEOUT_REQUESTS;
  // An explicit 0 or negative limit becomes 1 second, and anything above INT_MAX is cut to it.
  return std::chrono::seconds(std::clamp<long long>(wanted, 1, INT_MAX));
}

std::exception_ptr mem0_operation_timeout_error(std::string_view label, std::chrono::seconds limit,
                                                const std::exception_ptr& stopped, bool untracked_write) {
  // Checked before untracked_write, since the interrupted write knows which ids were applied and
  // which are in doubt.
  if (const auto* interrupted = dynamic_cast<const mem0::WriteInterruptedError*>(host::as_base_exception(stopped)))
    return mem0_write_unconfirmed_error(label, "operation_timeout", interrupted->progress().applied,
                                        interrupted->progress().unconfirmed);
  if (untracked_write) return mem0_write_unconfirmed_error(label, "operation_timeout", {}, {});
  host::Json debug_info = host::Json::object();
  debug_info["class_name"] = "Mem0TimeoutError";
  debug_info["operation"] = std::string(label);
  // Must stay an integer: mem0_operation_limit_passed ignores any other kind.
  debug_info["limit_seconds"] = limit.count();
  return std::make_exception_ptr(Mem0TimeoutError(
      {.message = std::string(label) + " did not end within its limit of " + std::to_string(limit.count()) +
                  " s and was stopped; the requests it had in flight may have been applied, none was answered",
       .debug_info = std::move(debug_info)}));
}

std::optional<std::chrono::seconds> mem0_operation_limit_passed(const std::exception_ptr& error,
                                                                std::string_view label) {
  const auto* timeout = dynamic_cast<const Mem0TimeoutError*>(host::as_base_exception(error));
  if (timeout == nullptr) return std::nullopt;
  const host::Json& info = timeout->debug_info();
  const auto limit = info.find("limit_seconds");
  // The label must match too: a "memory.add" timeout asked about as "memory.delete" gives nothing.
  if (limit == info.end() || !limit->is_number_integer() || info.value("operation", "") != label) return std::nullopt;
  return std::chrono::seconds(limit->get<long long>());
}

}  // namespace vesk_memory::clients
