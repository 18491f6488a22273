// vesk_memory::chat_history_manager (processors): LMBasedChatHistoryProcessor and
// SimilarityBasedChatHistoryProcessor, the chat-history processors a host picks from. A host
// writing its own derives from BaseChatHistoryProcessor in chat_history_processor.hpp.
//
//   #include "vesk_memory/chat_history_manager/chat_history_processor/processors.hpp"
//   auto processor = std::make_shared<SimilarityBasedChatHistoryProcessor>(em_invoker, 0.75);
#pragma once

#include "vesk_memory/chat_history_manager/chat_history_processor/lm_based_chat_history_processor.hpp"
#include "vesk_memory/chat_history_manager/chat_history_processor/similarity_based_chat_history_processor.hpp"
