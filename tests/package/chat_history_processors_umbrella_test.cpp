// The chat-history processors header alone gives both ready-made processors; this file
// includes nothing else of the library.
#include "vesk_memory/chat_history_manager/chat_history_processor/processors.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(ChatHistoryProcessorsHeader, DeclaresBothProcessors) {
  using namespace vesk_memory::chat_history_manager;
  static_assert(std::is_base_of_v<BaseChatHistoryProcessor, LMBasedChatHistoryProcessor>);
  static_assert(!std::is_abstract_v<LMBasedChatHistoryProcessor>);
  static_assert(std::is_base_of_v<BaseChatHistoryProcessor, SimilarityBasedChatHistoryProcessor>);
  static_assert(!std::is_abstract_v<SimilarityBasedChatHistoryProcessor>);
}

}  // namespace
