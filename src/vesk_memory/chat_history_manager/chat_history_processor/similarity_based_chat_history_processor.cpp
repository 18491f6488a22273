/*
 * Keeps the pairs whose embedded text scores at least the threshold against the embedded user
 * message, in their original order. Texts, embeddings and scores are matched to pairs by index
 * alone. The last user message and its embedding are cached on the instance, so a repeated message
 * costs only the embedding of the pairs.
 */
#include "vesk_memory/chat_history_manager/chat_history_processor/similarity_based_chat_history_processor.hpp"

#include <cmath>
#include <utility>

#include "host/errors.hpp"
#include "vesk_core/similarity.hpp"
#include "vesk_inference/base_em_invoker.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::chat_history_manager {

SimilarityBasedChatHistoryProcessor::SimilarityBasedChatHistoryProcessor(
    std::shared_ptr<vesk_inference::BaseEMInvoker> em_invoker, double threshold,
    SimilarityFunc similarity_func) {
  // Written so that NaN fails too: it would keep no pair whatever the scores.
  if (!(threshold >= 0.0 && threshold <= 1.0)) {
    throw ChatHistoryConfigurationError({.debug_info = {{"class_name", "ChatHistoryConfigurationError"},
                                                        {"invalid_fields", {"threshold"}},
                                                        {"constraint", "between 0 and 1"}}});
  }
  _em_invoker = std::move(em_invoker);
  _threshold = threshold;
  _similarity_func = similarity_func ? std::move(similarity_func) : SimilarityFunc(&vesk_core::cosine);
}

std::string SimilarityBasedChatHistoryProcessor::_format_message_pairs(const MessagePair& pair) {
  return "user: " + message_text(pair.first) + "\nassistant: " + message_text(pair.second);
}

host::Task<std::vector<MessagePair>> SimilarityBasedChatHistoryProcessor::process(
    std::vector<MessagePair> message_pairs, std::optional<std::string> user_message) {
  // Nothing to compare with: every pair stays.
  if (!user_message) co_return message_pairs;

  // This call's own vector: another call may replace the cache entry while this one waits.
  std::vector<double> user_embedding;
  // Only an exactly equal message reuses the cached vector.
  if (_user_message == user_message && _user_message_embedding) {
    user_embedding = *_user_message_embedding;
  } else {
    user_embedding = co_await _em_invoker->invoke(*user_message);
    // Both cache fields are set after the await with no suspension between them, so a failed
    // request leaves the old entry whole and interleaved calls can't mix one message with
    // another's vector.
    _user_message = *user_message;
    _user_message_embedding = user_embedding;
  }

  std::vector<std::string> messages;
  messages.reserve(message_pairs.size());
  for (const MessagePair& pair : message_pairs) messages.push_back(_format_message_pairs(pair));
  const std::vector<std::vector<double>> message_embeddings =
      co_await _em_invoker->invoke(std::move(messages));

  const std::vector<double> scores = _similarity_func(user_embedding, message_embeddings);
  // Extra scores would index past the end of message_pairs below, and too few would silently drop
  // the last pairs.
  if (scores.size() != message_pairs.size()) {
    throw host::ValueError("similarity scores (" + std::to_string(scores.size()) +
                           ") and message pairs (" + std::to_string(message_pairs.size()) +
                           ") differ in number");
  }
  std::vector<MessagePair> kept;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // The bound is inclusive: with a threshold of 0.75, a score of 0.75 stays and 0.74 goes. A NaN
    // score fails the comparison and drops its pair. Moving is fine because each index is visited
    // once.
    if (scores[i] >= _threshold) kept.push_back(std::move(message_pairs[i]));
  }
  co_return kept;
}

}  // namespace vesk_memory::chat_history_manager
