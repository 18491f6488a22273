#include "vesk_inference/base_em_invoker.hpp"

#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "vesk_inference/detail/mapping.hpp"
#include "vesk_inference/embedding_answer_error.hpp"

namespace vesk_inference {

host::Task<std::vector<double>> BaseEMInvoker::invoke(std::string text,
                                                      std::optional<host::Json> hyperparameters,
                                                      std::optional<host::Json> trace_attributes) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  auto vectors =
      co_await invoke(std::move(texts), std::move(hyperparameters), std::move(trace_attributes));
  co_return std::move(vectors.front());
}

host::Task<std::vector<std::vector<double>>> BaseEMInvoker::invoke(
    std::vector<std::string> texts, std::optional<host::Json> hyperparameters,
    std::optional<host::Json> trace_attributes) {
  host::Json checked = detail::checked_mapping(std::move(hyperparameters), "hyperparameters")
                           .value_or(host::Json::object());
  host::Json traces = detail::checked_mapping(std::move(trace_attributes), "trace_attributes")
                          .value_or(host::Json::object());
  // Providers refuse an empty batch; its answer is known without asking.
  if (texts.empty()) co_return std::vector<std::vector<double>>{};
  const std::size_t count = texts.size();
  auto vectors = co_await _invoke(std::move(texts), std::move(checked), std::move(traces));
  if (vectors.size() != count) {
    throw host::with_library_cause(EmbeddingAnswerError("Expected " + std::to_string(count) + " embeddings, got " +
                                                    std::to_string(vectors.size())),
                                   "the embedder answered " + std::to_string(vectors.size()) + " vectors for " +
                                       std::to_string(count) + " inputs");
  }
  co_return vectors;
}

}  // namespace vesk_inference
