// OpenAIEMInvoker: an embedding invoker for an OpenAI-compatible REST API.
//
//   auto em = std::make_shared<vesk_inference::OpenAIEMInvoker>(
//       vesk_inference::OpenAIEMInvoker::Options{.model_name = "text-embedding-3-small",
//                                                .api_key = key});
//   em->model_name();   // "text-embedding-3-small"
//
// Construction only stores the settings: it validates nothing, reads no environment variable
// and opens no connection.
#pragma once

#include <optional>
#include <string>

#include "host/json.hpp"
#include "vesk_inference/base_em_invoker.hpp"

namespace vesk_inference {

class OpenAIEMInvoker : public BaseEMInvoker {
 public:
  // The constructor's keyword arguments. An absent setting stays absent (it is not the same
  // as an empty one).
  struct Options {
    std::string model_name;
    std::optional<std::string> api_key;
    // Base URL of the API; absent means the provider's public endpoint.
    std::optional<std::string> base_url;
    // Request parameters sent with every call unless a call overrides them, e.g.
    // {"dimensions": 1536}.
    std::optional<host::Json> default_hyperparameters;
  };

  explicit OpenAIEMInvoker(Options options);

  std::string type_name() const override { return "OpenAIEMInvoker"; }

  const std::string& model_name() const noexcept override { return _options.model_name; }
  const std::optional<std::string>& api_key() const noexcept { return _options.api_key; }
  const std::optional<std::string>& base_url() const noexcept { return _options.base_url; }
  const std::optional<host::Json>& default_hyperparameters() const noexcept {
    return _options.default_hyperparameters;
  }

 private:
  // Set at construction, never changed.
  const Options _options;
};

}  // namespace vesk_inference
