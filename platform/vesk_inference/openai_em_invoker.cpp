/*
 * Sends texts to an embeddings endpoint and turns the answer into one vector per text, in input
 * order. _invoke merges the parameters, derives a byte bound from the text count and width, and
 * posts the request with that bound. The answer then goes to read_answer_vectors, which tries a
 * one-pass reader first and falls back to read_embeddings, where the shape is checked step by
 * step. The text count ties these steps together: it sets the bound, the number of items expected
 * and the range of a valid index.
 */
#include "vesk_inference/openai_em_invoker.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "http/errors.hpp"
#include "http/response.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_inference/answer_bounds.hpp"
#include "vesk_inference/detail/embedding_vectors.hpp"
#include "vesk_inference/detail/openai_rest_client.hpp"
#include "vesk_inference/embedding_answer_error.hpp"

namespace vesk_inference {
namespace {

constexpr std::string_view EMBEDDINGS_PATH = "/embeddings";

// `position` is the item's place in the answer's list and serves only the error messages; it can
// differ from the input the vector belongs to.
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
    // Integers pass the number check as well, so a 0 or 1 in the list becomes 0.0 or 1.0.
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
  // The count is checked before any item is read. With exactly `count` items and no repeated
  // index, no slot can stay empty, which the unchecked dereference at the end relies on.
  if (data->size() != count) raise_vector_count(count, data->size());
  // An empty optional means not yet filled, which tells a repeated index apart from a vector that
  // is itself empty. For two items with indexes 1 and 0, the first fills slot 1 and the second
  // slot 0.
  std::vector<std::optional<std::vector<double>>> slots(count);
  for (std::size_t position = 0; position < count; ++position) {
    const host::Json& item = (*data)[position];
    if (!item.is_object()) {
      detail::raise_malformed(EMBEDDINGS_PATH,
                              "item " + std::to_string(position) + " of 'data' is not an object");
    }
    std::size_t index = position;
    if (const auto given = item.find("index"); given != item.end()) {
      // The integer test comes first because the conversions after it need a number. For three
      // inputs, 0 to 2 pass, while -1, 3 and 1.0 are refused before they can index `slots`.
      if (!given->is_number_integer() || given->get<long long>() < 0 ||
          given->get<long long>() >= static_cast<long long>(count)) {
        detail::raise_malformed(EMBEDDINGS_PATH,
                                "'index' " + given->dump() + " is not an input position");
      }
      index = given->get<std::size_t>();
    }
    // This also catches a mix of items with and without an index: if the first names 1 and the
    // second names none, both claim slot 1.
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

// `width_hint`: the width asked, 0 when none was (the first vector then makes no room up front).
std::vector<std::vector<double>> read_answer_vectors(const http::Response& response, std::size_t count,
                                                     std::size_t width_hint) {
  // An empty result here is not an error by itself, only a body that the one-pass reader did not
  // take.
  if (auto vectors = detail::embedding_vectors_in_one_pass(response.text, count, width_hint)) return std::move(*vectors);
  // Any other body goes the general way, which reports what is wrong with it.
  return read_embeddings(detail::OpenAIRestClient::answer_json(std::string(EMBEDDINGS_PATH), response), count);
}

// The refusal of an answer past `bound`, the most `count` vectors of `width` numbers take.
[[noreturn]] void raise_embeddings_too_large(const std::exception_ptr& refused, std::uint64_t bound,
                                             std::size_t count, std::size_t width, bool width_declared) {
  // The same bound text goes into the error and its library cause. The note in parentheses tells
  // the reader that the width was assumed, not asked for.
  const std::string bound_text = "more than " + std::to_string(bound) + " bytes, the bound for " +
                                 std::to_string(count) + (count == 1 ? " input" : " inputs") + " of " +
                                 std::to_string(width) + " numbers" +
                                 (width_declared ? "" : " (no \"dimensions\" asked: the widest models')");
  EmbeddingAnswerError error("Malformed " + std::string(EMBEDDINGS_PATH) + " response: " + bound_text +
                             "; it was not read");
  // The cause is set before the error is handed on, so the HTTP layer's exception stays reachable
  // from the one thrown.
  error.set_cause(refused);
  throw host::with_library_cause(error, "the embedder answered " + bound_text);
}

}  // namespace

OpenAIEMInvoker::OpenAIEMInvoker(Options options) : OpenAIInvokerSettings(std::move(options)) {}

OpenAIEMInvoker::~OpenAIEMInvoker() = default;

host::Task<std::vector<std::vector<double>>> OpenAIEMInvoker::_invoke(std::vector<std::string> texts,
                                                                      host::Json hyperparameters,
                                                                      host::Json trace_attributes) {
  // Taken before `texts` is moved into the request, since the bound and the reader both need it
  // afterwards.
  const std::size_t count = texts.size();
  if (!trace_attributes.empty()) {
    // Static, so the logger is looked up once, on the first call that carries trace attributes.
    static const auto logger = vesk_core::LoggerManager().get_logger("OpenAIEMInvoker");
    logger->debug("embedding_invoke model=%s input_count=%s trace_attributes=%s",
                  _options.model_name, count, trace_attributes);
  }
  host::Json request = {{"model", _options.model_name}, {"input", std::move(texts)}};
  // "model" and "input" are reserved names, so the loop below cannot overwrite the two fields
  // already set.
  const host::Json parameters = detail::merge_hyperparameters(_options.default_hyperparameters,
                                                              hyperparameters, {"model", "input"});
  for (const auto& [key, value] : parameters.items()) request[key] = value;
  // The answer is read no further than the asked vectors can take, then read off this loop
  // when it is long: an endpoint answering far more holds neither memory nor a shared loop.
  const std::optional<std::size_t> declared = declared_embedding_width(parameters);
  // Without a declared width the bound uses the fallback, while the reader's hint further down
  // becomes 0: the fallback limits the bytes read but reserves no room.
  const std::size_t width = declared.value_or(UNDECLARED_EMBEDDING_WIDTH);
  const std::uint64_t bound = embedding_answer_bound(count, width);
  std::optional<http::Response> response;
  std::exception_ptr refused;
  // Only the too-large refusal is caught; other HTTP errors leave the coroutine unchanged.
  try {
    response = co_await _rest->post(std::string(EMBEDDINGS_PATH), std::move(request), bound);
  } catch (const http::ResponseTooLargeError&) {
    refused = std::current_exception();
  }
  // Past this line `response` holds a value: the post either assigned it, was refused or threw
  // something else.
  if (refused) raise_embeddings_too_large(refused, bound, count, width, declared.has_value());
  // The captures are copies, so the reader depends on no local of this coroutine when it runs
  // elsewhere.
  auto read = [count, hint = declared.value_or(0)](const http::Response& answer) {
    return read_answer_vectors(answer, count, hint);
  };
  co_return co_await detail::read_answer(std::move(*response), std::move(read));
}

std::string OpenAIEMInvoker::endpoint() const {
  return endpoint_identity(_options.base_url.value_or(std::string(detail::DEFAULT_OPENAI_BASE_URL)));
}

}  // namespace vesk_inference
