// input_refusal_of: runs a write of the memory library and answers the message of the
// MemoryInputError it raised, or nothing when it raised none; any other error leaves it.
//
//   EXPECT_EQ(co_await test_support::input_refusal_of([&]() -> host::Task<void> {
//               co_await manager.add(args);
//             }), "metadata must be a mapping ...");
//
// Header-only: include it only in test binaries that link the memory library.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/task.hpp"
#include "vesk_memory/errors.hpp"

namespace test_support {

inline host::Task<std::optional<std::string>> input_refusal_of(std::function<host::Task<void>()> write) {
  try {
    co_await write();
  } catch (const vesk_memory::MemoryInputError& e) {
    co_return e.message();
  }
  co_return std::nullopt;
}

}  // namespace test_support
