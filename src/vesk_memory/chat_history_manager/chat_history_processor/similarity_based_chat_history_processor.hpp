// SimilarityBasedChatHistoryProcessor: keeps the user-assistant pairs whose embedding is close
// enough to the current user message's.
//
//   auto processor = std::make_shared<SimilarityBasedChatHistoryProcessor>(em_invoker, 0.75);
//   auto kept = co_await processor->process(pairs, "What did I say about tea?");
//
// Each pair is embedded as "user: <text>\nassistant: <text>", all pairs of a call in one batch
// request, and scored against the user message's embedding with `similarity_func`; a pair
// scoring at least `threshold` is kept, in input order. The user message's embedding is
// cached (one entry, keyed by its exact text) to save requests; each call still scores against
// the embedding of its own message, so concurrent calls with different messages do not mix.
// Without a user message every pair is kept and nothing is requested.
// Raises ChatHistoryConfigurationError from the constructor for a threshold outside 0..1 (or
// NaN); host::ValueError from process() when the scores and the pairs differ in number; the
// invoker's and the similarity function's errors unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk_memory/chat_history_manager/chat_history_processor/chat_history_processor.hpp"

namespace vesk_inference {
class BaseEMInvoker;
}

namespace vesk_memory::chat_history_manager {

// Scores one vector against each of a list, in order.
using SimilarityFunc = std::function<std::vector<double>(const std::vector<double>& vector,
                                                         const std::vector<std::vector<double>>& vectors)>;

class SimilarityBasedChatHistoryProcessor : public BaseChatHistoryProcessor {
 public:
  // `similarity_func` defaults to cosine similarity.
  explicit SimilarityBasedChatHistoryProcessor(std::shared_ptr<vesk_inference::BaseEMInvoker> em_invoker,
                                               double threshold = 0.8,
                                               SimilarityFunc similarity_func = {});

  std::string type_name() const override { return "SimilarityBasedChatHistoryProcessor"; }

  host::Task<std::vector<MessagePair>> process(std::vector<MessagePair> message_pairs,
                                               std::optional<std::string> user_message) override;

  const std::shared_ptr<vesk_inference::BaseEMInvoker>& em_invoker() const noexcept { return _em_invoker; }
  double threshold() const noexcept { return _threshold; }

 protected:
  // The text embedded for one pair.
  static std::string _format_message_pairs(const MessagePair& pair);

 private:
  // Set at construction.
  std::shared_ptr<vesk_inference::BaseEMInvoker> _em_invoker;
  double _threshold;
  SimilarityFunc _similarity_func;
  // The cache entry: both set together, after a successful request.
  std::optional<std::string> _user_message;
  std::optional<std::vector<double>> _user_message_embedding;
};

}  // namespace vesk_memory::chat_history_manager
