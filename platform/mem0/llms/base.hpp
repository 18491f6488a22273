// LLMBase: the engine's language models. The engine calls generate_response synchronously,
// from a worker thread, and reads the answer text; a model whose call waits on another loop
// offers generate_response_on_loop() instead, which the engine awaits on the caller's loop
// without holding a thread (see generate_text()).
//
//   std::string text = llm->generate_response(
//       host::Json::array({{{"role", "system"}, {"content", "..."}}}),
//       {.response_format = host::Json{{"type", "json_object"}}});
//   std::string same = co_await mem0::generate_text(llm, messages, {.response_format = format});
//
// NOTE: the engine may call generate_response from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "mem0/configs/llms.hpp"

namespace mem0 {

// The named options of generate_response.
struct GenerateOptions {
  // The answer's format hint, e.g. {"type": "json_object"}; absent for free text.
  std::optional<host::Json> response_format;
  std::optional<host::Json> tools;
  std::string tool_choice = "auto";
  // Further named options (a map, or null for none).
  host::Value kwargs;
};

class LLMBase : public host::Object {
 public:
  // A null configuration becomes a default BaseLlmConfig.
  explicit LLMBase(std::shared_ptr<BaseLlmConfig> config);

  // The answer's text to `messages` (a list of {"role", "content"} mappings).
  virtual std::string generate_response(host::Json messages, GenerateOptions options = {}) = 0;

  // The task that answers as generate_response() does, awaited on the caller's loop, for a
  // model whose call never blocks that loop (it waits on another loop); nothing (the default)
  // when generate_response() must run on a worker thread. REQUIRES: the model outlives the task.
  virtual std::optional<host::Task<std::string>> generate_response_on_loop(host::Json messages,
                                                                           GenerateOptions options);

  // Checks the configuration. A base constructor cannot reach an override, so LlmFactory
  // calls this on every language model it builds, right after construction.
  virtual void _validate_config() {}

  const std::shared_ptr<BaseLlmConfig>& config() const noexcept { return _config; }

 private:
  const std::shared_ptr<BaseLlmConfig> _config;
};

// The answer of `llm` to `messages`: on the caller's loop when the model offers
// generate_response_on_loop(), else generate_response() on a worker thread. Errors are the model's.
host::Task<std::string> generate_text(std::shared_ptr<LLMBase> llm, host::Json messages, GenerateOptions options);

}  // namespace mem0
