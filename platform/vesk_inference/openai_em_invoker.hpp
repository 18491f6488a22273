// OpenAIEMInvoker: an embedding invoker for an OpenAI-compatible REST API (POST /embeddings).
//
//   auto em = std::make_shared<vesk_inference::OpenAIEMInvoker>(
//       vesk_inference::OpenAIEMInvoker::Options{.model_name = "text-embedding-3-small",
//                                                .api_key = key});
//   std::vector<double> v = co_await em->invoke("I like tea");
//
// Construction only stores the settings: it validates nothing, reads no environment variable
// and opens no connection. The HTTP client is made on the first invoke and kept.
// NOTE: calls may run on several event loops, but from one thread at a time: the HTTP client
// it keeps is not thread-safe.
//
// Each invoke is one request {"model": ..., "input": [texts...], <hyperparameters>} with
// "Authorization: Bearer <api_key>" when a key is set (no such header otherwise). The answer's
// "data" items are put in input order by their "index".
// Raises: the HTTP layer's errors unchanged (http::HTTPStatusError for an error status);
// host::ValueError "Malformed /embeddings response: ..." for an answer without one list of
// numbers per text; host::ValueError when a hyperparameter is named "model" or "input".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_inference/base_em_invoker.hpp"

namespace vesk_inference {

namespace detail {
class OpenAIRestClient;
}

class OpenAIEMInvoker : public BaseEMInvoker {
 public:
  // The constructor's keyword arguments. An absent setting stays absent (it is not the same
  // as an empty one).
  struct Options {
    std::string model_name;
    std::optional<std::string> api_key;
    // Base URL of the API; absent means the provider's public endpoint
    // ("https://api.openai.com/v1").
    std::optional<std::string> base_url;
    // Request parameters sent with every call unless a call overrides them, e.g.
    // {"dimensions": 1536}.
    std::optional<host::Json> default_hyperparameters;
    // Limit for each I/O step of a request (connect, write, each read).
    std::chrono::milliseconds timeout = std::chrono::minutes(10);
  };

  explicit OpenAIEMInvoker(Options options);
  ~OpenAIEMInvoker() override;

  std::string type_name() const override { return "OpenAIEMInvoker"; }

  const std::string& model_name() const noexcept override { return _options.model_name; }
  const std::optional<std::string>& api_key() const noexcept { return _options.api_key; }
  const std::optional<std::string>& base_url() const noexcept { return _options.base_url; }
  const std::optional<host::Json>& default_hyperparameters() const noexcept {
    return _options.default_hyperparameters;
  }
  std::chrono::milliseconds timeout() const noexcept { return _options.timeout; }

 protected:
  host::Task<std::vector<std::vector<double>>> _invoke(std::vector<std::string> texts,
                                                       host::Json hyperparameters) override;

 private:
  // Set at construction, never changed.
  const Options _options;
  const std::unique_ptr<detail::OpenAIRestClient> _rest;
};

}  // namespace vesk_inference
