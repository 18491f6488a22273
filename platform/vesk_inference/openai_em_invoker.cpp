#include "vesk_inference/openai_em_invoker.hpp"

#include <optional>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_inference/detail/openai_rest_client.hpp"
#include "vesk_inference/embedding_answer_error.hpp"

namespace vesk_inference {
namespace {

constexpr std::string_view EMBEDDINGS_PATH = "/embeddings";

std::vector<double> read_vector(const host::Json& item, std::size_t position) {
  const auto found = item.find("embedding");
  if (found == item.end() || !found->is_array()) {
    detail::raise_malformed(EMBEDDINGS_PATH,
                            "item " + std::to_string(position) + " of 'data' has no 'embedding' list");
  }
  std::vector<double> vector;
  vector.reserve(found->size());
  for (const auto& number : *found) {
    if (!number.is_number()) {
      detail::raise_malformed(EMBEDDINGS_PATH, "item " + std::to_string(position) +
                                                   " of 'data' has a non-number in its 'embedding'");
    }
    vector.push_back(number.get<double>());
  }
  return vector;
}

// The vectors of `body` in input order. Servers may list them in any order, so each goes to
// the place its "index" names (or, without one, to its position in the list).
std::vector<std::vector<double>> read_embeddings(const host::Json& body, std::size_t count) {
  if (!body.is_object()) detail::raise_malformed(EMBEDDINGS_PATH, "the body is not a JSON object");
  const auto data = body.find("data");
  if (data == body.end() || !data->is_array()) {
    detail::raise_malformed(EMBEDDINGS_PATH, "'data' is not a list");
  }
  if (data->size() != count) raise_vector_count(count, data->size());
  std::vector<std::optional<std::vector<double>>> slots(count);
  for (std::size_t position = 0; position < count; ++position) {
    const host::Json& item = (*data)[position];
    if (!item.is_object()) {
      detail::raise_malformed(EMBEDDINGS_PATH,
                              "item " + std::to_string(position) + " of 'data' is not an object");
    }
    std::size_t index = position;
    if (const auto given = item.find("index"); given != item.end()) {
      if (!given->is_number_integer() || given->get<long long>() < 0 ||
          given->get<long long>() >= static_cast<long long>(count)) {
        detail::raise_malformed(EMBEDDINGS_PATH,
                                "'index' " + given->dump() + " is not an input position");
      }
      index = given->get<std::size_t>();
    }
    if (slots[index]) {
      detail::raise_malformed(EMBEDDINGS_PATH, "'index' " + std::to_string(index) + " appears twice");
    }
    slots[index] = read_vector(item, position);
  }
  std::vector<std::vector<double>> vectors;
  vectors.reserve(count);
  for (auto& slot : slots) vectors.push_back(std::move(*slot));  // every slot is filled: count items, no repeats
  return vectors;
}

}  // namespace

OpenAIEMInvoker::OpenAIEMInvoker(Options options) : OpenAIInvokerSettings(std::move(options)) {}

OpenAIEMInvoker::~OpenAIEMInvoker() = default;

host::Task<std::vector<std::vector<double>>> OpenAIEMInvoker::_invoke(std::vector<std::string> texts,
                                                                      host::Json hyperparameters,
                                                                      host::Json trace_attributes) {
  const std::size_t count = texts.size();
  if (!trace_attributes.empty()) {
    static const auto logger = vesk_core::LoggerManager().get_logger("OpenAIEMInvoker");
    logger->debug("embedding_invoke model=%s input_count=%s trace_attributes=%s",
                  _options.model_name, count, trace_attributes);
  }
  host::Json request = {{"model", _options.model_name}, {"input", std::move(texts)}};
  const host::Json parameters = detail::merge_hyperparameters(_options.default_hyperparameters,
                                                              hyperparameters, {"model", "input"});
  for (const auto& [key, value] : parameters.items()) request[key] = value;
  const host::Json body = co_await _rest->post(std::string(EMBEDDINGS_PATH), std::move(request));
  co_return read_embeddings(body, count);
}

std::string OpenAIEMInvoker::endpoint() const {
  return endpoint_identity(_options.base_url.value_or(std::string(detail::DEFAULT_OPENAI_BASE_URL)));
}

}  // namespace vesk_inference
