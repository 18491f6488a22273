// OpenAILMInvoker: a language-model invoker for an OpenAI-compatible REST API
// (POST /chat/completions).
//
//   auto lm = std::make_shared<vesk_inference::OpenAILMInvoker>(
//       vesk_inference::OpenAILMInvoker::Options{.model_name = "gpt-5-nano", .api_key = key});
//   LMOutput out = co_await lm->invoke("Say hi", {.hyperparameters = host::Json{{"temperature", 0}}});
//
// Construction only stores the settings: it validates nothing, reads no environment variable
// and opens no connection. The HTTP client is made on the first invoke and kept.
// NOTE: calls may run on several event loops, but from one thread at a time: the HTTP client
// it keeps is not thread-safe.
//
// Each invoke is one request {"model": ..., "messages": [...], <hyperparameters>,
// "response_format": ...} with "Authorization: Bearer <api_key>" when a key is set (no such
// header otherwise). A message with one text item is sent as {"role", "content": text};
// otherwise its content is a list of parts: {"type": "text", "text": ...} for text items,
// other items as they are. The answer is the first choice's message content; with a
// "json_object" or "json_schema" response format it is also parsed into structured_output.
// Raises: the HTTP layer's errors unchanged (http::HTTPStatusError for an error status);
// host::ValueError "Malformed /chat/completions response: ..." for an answer without a first
// choice's message; host::ValueError when a hyperparameter is named "model" or "messages".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_inference/base_lm_invoker.hpp"

namespace vesk_inference {

namespace detail {
class OpenAIRestClient;
}

class OpenAILMInvoker : public BaseLMInvoker {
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
    // {"temperature": 0.2}.
    std::optional<host::Json> default_hyperparameters;
    // Limit for each I/O step of a request (connect, write, each read). A completion's answer
    // arrives in one piece, so the wait for it is one read step.
    std::chrono::milliseconds timeout = std::chrono::minutes(10);
  };

  explicit OpenAILMInvoker(Options options);
  ~OpenAILMInvoker() override;

  std::string type_name() const override { return "OpenAILMInvoker"; }

  const std::string& model_name() const noexcept override { return _options.model_name; }
  const std::optional<std::string>& api_key() const noexcept { return _options.api_key; }
  const std::optional<std::string>& base_url() const noexcept { return _options.base_url; }
  const std::optional<host::Json>& default_hyperparameters() const noexcept {
    return _options.default_hyperparameters;
  }
  std::chrono::milliseconds timeout() const noexcept { return _options.timeout; }

 protected:
  host::Task<LMOutput> _invoke(std::vector<Message> messages, LMInvokeOptions options) override;

 private:
  // Set at construction, never changed.
  const Options _options;
  const std::unique_ptr<detail::OpenAIRestClient> _rest;
};

}  // namespace vesk_inference
