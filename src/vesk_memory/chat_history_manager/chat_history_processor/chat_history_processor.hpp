// BaseChatHistoryProcessor: the contract of a chat-history processor, which keeps the
// user-assistant pairs of a conversation's history that matter for the current user message.
//
//   class KeepLast : public BaseChatHistoryProcessor {
//    public:
//     std::string type_name() const override { return "KeepLast"; }
//     host::Task<std::vector<MessagePair>> process(std::vector<MessagePair> pairs,
//                                                  std::optional<std::string>) override {
//       if (pairs.size() > 1) pairs.erase(pairs.begin(), pairs.end() - 1);
//       co_return pairs;
//     }
//   };
//
// The manager flattens the returned pairs in the order given, without checking them; an empty
// result means nothing is relevant. Errors of process() reach the manager's caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "host/value.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/chat_history_manager/schema/schema.hpp"

namespace vesk_memory::chat_history_manager {

class BaseChatHistoryProcessor : public host::Object {
 public:
  // The pairs to keep. `message_pairs` come oldest first, each user then assistant;
  // `user_message` is the retrieval's user message, absent when it was given none.
  virtual host::Task<std::vector<MessagePair>> process(std::vector<MessagePair> message_pairs,
                                                       std::optional<std::string> user_message) = 0;
};

// The text a processor reads from a message: its text items, in order, joined with "\n";
// other items are skipped.
std::string message_text(const vesk_inference::Message& message);

}  // namespace vesk_memory::chat_history_manager
