/*
 * Selects pairs by showing them to the model in batches and matching the ids it returns. process()
 * builds each batch's prompt text together with its id-to-pair map, then waits for
 * _get_selected_ids() before starting the next batch. That helper absorbs host::Exception
 * failures, so one failed request doesn't end the loop. The map lasts for one batch, so an answer
 * can select only from the pairs it was asked about.
 */
#include "vesk_memory/chat_history_manager/chat_history_processor/lm_based_chat_history_processor.hpp"

#include <utility>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/uuid.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_inference/lm_request_processor.hpp"

namespace vesk_memory::chat_history_manager {

LMBasedChatHistoryProcessor::LMBasedChatHistoryProcessor(Options options)
    : _options(std::move(options)) {
  // Filled in here because process() calls the formatter without checking it, and calling an empty
  // std::function throws.
  if (!_options.formatter_fn) _options.formatter_fn = &LMBasedChatHistoryProcessor::_format_message_pairs;
}

std::string LMBasedChatHistoryProcessor::_format_message_pairs(const std::string& id,
                                                               const MessagePair& pair) {
  return "<Pair>\nid: " + id + "\nuser: " + message_text(pair.first) +
         "\nassistant: " + message_text(pair.second) + "\n</Pair>";
}

host::Task<std::vector<MessagePair>> LMBasedChatHistoryProcessor::process(
    std::vector<MessagePair> message_pairs, std::optional<std::string> user_message) {
  const std::int64_t batch_size = _options.batch_size;
  if (batch_size == 0) throw host::ValueError("batch_size must not be zero");
  std::vector<MessagePair> kept;
  const auto count = static_cast<std::int64_t>(message_pairs.size());
  // Twelve pairs in batches of 5 give the ranges 0-5, 5-10 and 10-12. The batch_size > 0 test
  // stops a negative size from moving start backwards, where it would stay below count.
  for (std::int64_t start = 0; batch_size > 0 && start < count; start += batch_size) {
    const std::int64_t stop = std::min(count, start + batch_size);
    // The batch map: fresh ids in batch order.
    std::vector<std::pair<std::string, const MessagePair*>> batch;
    std::string context;
    for (std::int64_t i = start; i < stop; ++i) {
      // The batch points into message_pairs, which lives in the coroutine frame across the
      // co_await, so that vector must not be resized or moved from inside the loop.
      batch.emplace_back(host::uuid4(), &message_pairs[static_cast<std::size_t>(i)]);
      if (!context.empty()) context += "\n\n";
      context += _options.formatter_fn(batch.back().first, *batch.back().second);
    }
    // The context is rebuilt for each batch and can be moved; user_message is copied because later
    // batches need it again.
    const std::optional<std::vector<host::Json>> ids =
        co_await _get_selected_ids(std::move(context), user_message);
    if (!ids) continue;
    for (const host::Json& id : *ids) {
      if (!id.is_string()) continue;  // numbers, nulls, lists and mappings name no pair
      const std::string& text = id.get_ref<const std::string&>();
      for (const auto& [pair_id, pair] : batch) {
        if (pair_id == text) {
          // Copied rather than moved, since an id named twice must yield the full pair both times.
          kept.push_back(*pair);
          break;
        }
      }
    }
  }
  co_return kept;
}

host::Task<std::optional<std::vector<host::Json>>> LMBasedChatHistoryProcessor::_get_selected_ids(
    std::string message_pairs, std::optional<std::string> user_message) {
  const auto logger = vesk_core::LoggerManager().get_logger(type_name());
  try {
    if (!_options.lm_request_processor) {
      throw host::AttributeError("'NoneType' object has no attribute 'process'");
    }
    host::Json variables = host::Json::object();
    variables["message_pairs"] = std::move(message_pairs);
    variables["user_message"] = user_message ? host::Json(*user_message) : host::Json(nullptr);
    const host::Json output = co_await _options.lm_request_processor->process(std::move(variables));
    if (!output.is_object()) {
      logger->warning("Language model output is not a dictionary.");
      co_return std::nullopt;
    }
    const auto found = output.find(_options.lm_output_key);
    // A missing key becomes null, so it takes the same warning path as a value of the wrong type.
    const host::Json value = found == output.end() ? host::Json(nullptr) : *found;
    if (!value.is_array()) {
      logger->warning("chat_history_lm_output_invalid expected_key=%s actual_type=%s",
                      _options.lm_output_key, host::py_type_name(value));
      co_return std::nullopt;
    }
    co_return value.get<std::vector<host::Json>>();
  } catch (const host::Exception& error) {
    logger->error("chat_history_lm_processing_failed fallback=empty_selection error_type=%s",
                  error.class_name());
    co_return std::vector<host::Json>{};
  }
}

}  // namespace vesk_memory::chat_history_manager
