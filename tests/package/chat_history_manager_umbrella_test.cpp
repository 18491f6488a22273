// The chat-history manager header alone gives the manager; this file includes nothing else of
// the library.
#include "vesk_memory/chat_history_manager/chat_history_manager.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(ChatHistoryManagerHeader, DeclaresTheManager) {
  using namespace vesk_memory::chat_history_manager;
  static_assert(std::is_base_of_v<vesk_core::Component, ChatHistoryManager>);
  static_assert(std::is_constructible_v<ChatHistoryManager, ChatHistoryManager::Options>);
}

}  // namespace
