// OpenAILMInvoker: a language-model invoker for an OpenAI-compatible REST API
// (POST /chat/completions).
//
//   auto lm = std::make_shared<vesk_inference::OpenAILMInvoker>(
//       vesk_inference::OpenAILMInvoker::Options{.model_name = "gpt-5-nano", .api_key = key});
//   LMOutput out = co_await lm->invoke("Say hi", {.hyperparameters = host::Json{{"temperature", 0}}});
//
// Construction only stores the settings: it validates nothing, reads no environment variable
// and opens no connection. The HTTP client is made on the first invoke and kept.
// NOTE: calls may run at once on the event loops of several threads; the HTTP client it keeps
// gives each loop its own connections.
//
// Each invoke is one request {"model": ..., "messages": [...], <hyperparameters>,
// "response_format": ...} with "Authorization: Bearer <api_key>" when a key is set (no such
// header otherwise). A message with one text item is sent as {"role", "content": text};
// otherwise its content is a list of parts: {"type": "text", "text": ...} for text items,
// other items as they are. The answer is the first choice's message content; with a
// "json_object" or "json_schema" response format it is also parsed into structured_output.
// release_resources() closes the idle pooled connections (ReleaseResourcesCapability).
// The answer is read to at most MAX_CHAT_ANSWER_BYTES (answer_bounds.hpp); a long one on the
// computation pool, never on the loop that awaits it.
// Raises: the HTTP layer's errors unchanged (http::HTTPStatusError for an error status);
// host::ValueError "Malformed /chat/completions response: more than <n> bytes, the bound for a
// chat answer (MAX_CHAT_ANSWER_BYTES); it was not read" for a longer answer (its cause the HTTP
// layer's http::ResponseTooLargeError);
// host::ValueError "Malformed /chat/completions response: ..." for an answer without a first
// choice's message; host::ValueError when a hyperparameter is named "model" or "messages".
#pragma once

#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_inference/openai_invoker_options.hpp"

namespace vesk_inference {

class OpenAILMInvoker : public BaseLMInvoker,
                        public ReleaseResourcesCapability,
                        public detail::OpenAIInvokerSettings {
 public:
  // The settings; api_key(), base_url(), default_hyperparameters() and timeout() read them back.
  // NOTE: `timeout` bounds each step of a request and the whole of it, so a completion ends
  // within it however slowly its answer arrives.
  using Options = OpenAIInvokerOptions;

  explicit OpenAILMInvoker(Options options);
  ~OpenAILMInvoker() override;

  std::string type_name() const override { return "OpenAILMInvoker"; }

  const std::string& model_name() const noexcept override { return _options.model_name; }

  // Closes the pooled idle connections; the next call connects anew.
  void release_resources() override;

 protected:
  host::Task<LMOutput> _invoke(std::vector<Message> messages, LMInvokeOptions options) override;

 private:
  // How every request body begins (the model named); set at construction.
  const std::string _request_head;
};

}  // namespace vesk_inference
