// What the tests of the move to another embedder write into a store and read back, through a
// manager, for one user and agent; and the move itself, through the product's call.
//
//   std::vector<std::string> ids = run_task(test_support::reembed_add_then_close(writer, {"Alice keeps bees"}));
//   mem0::ReembedReport report = test_support::reembed_move(source_config, target_config);
//
// Header-only: include it only in test binaries that link the memory library.
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/task.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_maintenance/store/reembed.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace test_support {

inline constexpr const char* REEMBED_USER = "alice";
inline constexpr const char* REEMBED_AGENT = "concierge";

// The user's memories, text by id; then the manager is closed.
inline host::Task<std::map<std::string, std::string>> reembed_texts_then_close(vesk_memory::MemoryManager& manager) {
  std::map<std::string, std::string> texts;
  for (const vesk_core::Chunk& row : co_await manager.list_memories({.user_id = REEMBED_USER, .agent_id = REEMBED_AGENT}))
    texts[row.id] = row.content.value_or("");
  co_await manager.aclose();
  co_return texts;
}

// The id of the memory added (without inference), or "" when none was answered.
inline host::Task<std::string> reembed_add_one(vesk_memory::MemoryManager& manager, std::string text) {
  const std::vector<vesk_core::Chunk> added =
      co_await manager.add({.user_id = REEMBED_USER,
                            .agent_id = REEMBED_AGENT,
                            .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user(text)},
                            .infer = false});
  co_return added.empty() ? std::string() : added[0].id;
}

inline host::Task<std::vector<std::string>> reembed_add_then_close(vesk_memory::MemoryManager& manager,
                                                                    std::vector<std::string> texts) {
  std::vector<std::string> ids;
  for (std::string& text : texts) ids.push_back(co_await reembed_add_one(manager, std::move(text)));
  co_await manager.aclose();
  co_return ids;
}

// Moves `source` into a manager built from `target`, `batch_size` rows a batch; the manager is
// closed whatever the outcome, and the move's error raised.
inline mem0::ReembedReport reembed_move(const vesk_memory::builder::MemoryManagerConfig& source,
                                        const vesk_memory::builder::MemoryManagerConfig& target,
                                        mem0::ReembedObserver observer = {}, std::size_t batch_size = 2) {
  vesk_memory::MemoryManager moved({.config = target});
  std::exception_ptr failure;
  mem0::ReembedReport report;
  try {
    report = run_task(
        vesk_memory::memory_maintenance::reembed_memory_store(source, moved.memory_client(), std::move(observer), batch_size));
  } catch (...) {
    failure = std::current_exception();
  }
  run_task(moved.aclose());
  if (failure) std::rethrow_exception(failure);
  return report;
}

}  // namespace test_support
