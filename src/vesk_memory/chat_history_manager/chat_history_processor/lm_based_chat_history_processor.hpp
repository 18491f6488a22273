// LMBasedChatHistoryProcessor: asks a language model which user-assistant pairs matter for the
// current user message.
//
//   auto selector = std::make_shared<vesk_inference::LMRequestProcessor>(prompt, lm_invoker);
//   auto processor = std::make_shared<LMBasedChatHistoryProcessor>(
//       LMBasedChatHistoryProcessor::Options{.lm_request_processor = selector});
//   auto kept = co_await processor->process(pairs, "What did I say about tea?");
//
// Pairs go to the model in batches of `batch_size`, one request per batch, one batch after
// another. Each pair of a batch is shown under a fresh 36-character UUID; the request's prompt
// variables are {"message_pairs": <the batch's pair texts joined with "\n\n">, "user_message":
// <the user message or null>}. The model answers a JSON object whose `lm_output_key` member
// lists the ids to keep: those of the batch are kept in the model's order (twice when named
// twice); any other item (another batch's id, a made-up text, a number, a list) is dropped.
// A batch whose request fails, or whose answer is unusable, keeps nothing and is logged;
// later batches are still sent.
// Raises host::ValueError "batch_size must not be zero" for a zero batch size (a negative one
// sends nothing and keeps nothing), and a formatter's errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "vesk_memory/chat_history_manager/chat_history_processor/chat_history_processor.hpp"

namespace vesk_inference {
class LMRequestProcessor;
}

namespace vesk_memory::chat_history_manager {

inline constexpr std::string_view DEFAULT_LM_OUTPUT_KEY = "relevant_pair_ids";

// Turns one pair and its id into prompt text.
using PairFormatter = std::function<std::string(const std::string& id, const MessagePair& pair)>;

class LMBasedChatHistoryProcessor : public BaseChatHistoryProcessor {
 public:
  struct Options {
    // Shared with the host, which configures its prompt and model.
    std::shared_ptr<vesk_inference::LMRequestProcessor> lm_request_processor;
    std::string lm_output_key = std::string(DEFAULT_LM_OUTPUT_KEY);
    std::int64_t batch_size = 5;
    // "<Pair>\nid: <id>\nuser: <text>\nassistant: <text>\n</Pair>" when empty.
    PairFormatter formatter_fn;
  };

  explicit LMBasedChatHistoryProcessor(Options options);

  std::string type_name() const override { return "LMBasedChatHistoryProcessor"; }

  host::Task<std::vector<MessagePair>> process(std::vector<MessagePair> message_pairs,
                                               std::optional<std::string> user_message) override;

  const std::string& lm_output_key() const noexcept { return _options.lm_output_key; }
  std::int64_t batch_size() const noexcept { return _options.batch_size; }

 protected:
  // The ids the model named for one batch; nothing when its answer was unusable, an empty list
  // when the request failed.
  host::Task<std::optional<std::vector<host::Json>>> _get_selected_ids(
      std::string message_pairs, std::optional<std::string> user_message);
  // The built-in formatter.
  static std::string _format_message_pairs(const std::string& id, const MessagePair& pair);

 private:
  Options _options;
};

}  // namespace vesk_memory::chat_history_manager
