// OpenAIEMInvoker: an embedding invoker for an OpenAI-compatible REST API (POST /embeddings).
//
//   auto em = std::make_shared<vesk_inference::OpenAIEMInvoker>(
//       vesk_inference::OpenAIEMInvoker::Options{.model_name = "text-embedding-3-small",
//                                                .api_key = key});
//   std::vector<double> v = co_await em->invoke("I like tea");
//
// Construction only stores the settings: it validates nothing, reads no environment variable
// and opens no connection. The HTTP client is made on the first invoke and kept.
// NOTE: calls may run at once on the event loops of several threads; the HTTP client it keeps
// gives each loop its own connections.
//
// Each invoke is one request {"model": ..., "input": [texts...], <hyperparameters>} with
// "Authorization: Bearer <api_key>" when a key is set (no such header otherwise). The answer's
// "data" items are put in input order by their "index". The API has no field for trace
// attributes: a call given some records them in the debug line
// "embedding_invoke model=<model> input_count=<n> trace_attributes=<mapping>" of the logger
// "OpenAIEMInvoker" instead, and sends them nowhere.
// The answer is read to at most embedding_answer_bound(texts, width) bytes (answer_bounds.hpp),
// `width` the call's "dimensions", else UNDECLARED_EMBEDDING_WIDTH; a long one is read on the
// computation pool, never on the loop that awaits it.
// Raises: the HTTP layer's errors unchanged (http::HTTPStatusError for an error status);
// EmbeddingAnswerError "Malformed /embeddings response: more than <n> bytes, the bound for <k>
// inputs of <w> numbers; it was not read" for a longer answer (its cause the HTTP layer's
// http::ResponseTooLargeError); host::ValueError "Malformed /embeddings response: ..." for an
// answer without one list of numbers per text; host::ValueError when a hyperparameter is named
// "model" or "input".
#pragma once

#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_inference/base_em_invoker.hpp"
#include "vesk_inference/openai_invoker_options.hpp"

namespace vesk_inference {

class OpenAIEMInvoker : public BaseEMInvoker, public detail::OpenAIInvokerSettings {
 public:
  // The settings; api_key(), base_url(), default_hyperparameters() and timeout() read them back.
  using Options = OpenAIInvokerOptions;

  explicit OpenAIEMInvoker(Options options);
  ~OpenAIEMInvoker() override;

  std::string type_name() const override { return "OpenAIEMInvoker"; }

  const std::string& model_name() const noexcept override { return _options.model_name; }
  // The base URL's identity, the public API's when none is set.
  std::string endpoint() const override;

 protected:
  host::Task<std::vector<std::vector<double>>> _invoke(std::vector<std::string> texts,
                                                       host::Json hyperparameters,
                                                       host::Json trace_attributes) override;
};

}  // namespace vesk_inference
