// The chat-history processors a host picks from. A host writing its own derives from
// BaseChatHistoryProcessor in chat_history_processor.hpp.
#pragma once

#include "vesk_memory/chat_history_manager/chat_history_processor/lm_based_chat_history_processor.hpp"
#include "vesk_memory/chat_history_manager/chat_history_processor/similarity_based_chat_history_processor.hpp"
