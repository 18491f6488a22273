// BaseLMInvoker: the language-model invokers' common type, a live object that travels inside
// a configuration payload (host::Value) and is shared by every copy of it.
//
//   std::shared_ptr<BaseLMInvoker> lm = std::make_shared<OpenAILMInvoker>(options);
//   LMOutput out = co_await lm->invoke("Say hi");
//   out = co_await lm->invoke({Message::system("Answer in JSON"), Message::user("hi")},
//                             {.response_format = host::Json{{"type", "json_object"}}});
//
// Implementations name their model through model_name() and answer through _invoke().
// NOTE: the invoker must outlive every task its invoke() returns.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "vesk_inference/message.hpp"

namespace vesk_inference {

// Per-call settings of BaseLMInvoker::invoke.
struct LMInvokeOptions {
  // Request parameters for this call only (a mapping), each replacing the invoker's default
  // of the same name: {"temperature": 0}.
  std::optional<host::Json> hyperparameters;
  // The answer's format (a mapping): {"type": "json_object"} for JSON mode, or
  // {"type": "json_schema", "json_schema": {"name": ..., "schema": {...}}}.
  std::optional<host::Json> response_format;
};

// What a language model answered.
struct LMOutput {
  // The answer text; empty when the model gave no text.
  std::string text;
  // The answer parsed as JSON when a JSON response format was asked for and the text is JSON;
  // absent otherwise.
  std::optional<host::Json> structured_output;

  bool operator==(const LMOutput&) const = default;
};

class BaseLMInvoker : public host::Object {
 public:
  // The language model this invoker calls.
  virtual const std::string& model_name() const noexcept = 0;

  // The model's answer to `prompt`, sent as one user message.
  host::Task<LMOutput> invoke(std::string prompt, LMInvokeOptions options = {});
  // The model's answer to the conversation `messages`. Raises host::TypeError when
  // hyperparameters or response_format is given but not a mapping, and whatever the
  // implementation raises.
  host::Task<LMOutput> invoke(std::vector<Message> messages, LMInvokeOptions options = {});

  // The JSON schema (a mapping) answers follow when a call asks for no response format of its
  // own: such calls are sent {"type": "json_schema", "json_schema": {"name": <the schema's
  // "title", else "response">, "schema": <schema>}}. None by default. Callers that set one for
  // a while compare what they read with what they set by pointer. Thread-safe.
  std::shared_ptr<const host::Json> response_schema() const;
  void set_response_schema(std::shared_ptr<const host::Json> schema);

 protected:
  // Asks the model once. The options' mappings are checked; absent ones stay absent.
  virtual host::Task<LMOutput> _invoke(std::vector<Message> messages, LMInvokeOptions options) = 0;

 private:
  mutable std::mutex _schema_mutex;
  std::shared_ptr<const host::Json> _response_schema;
};

// An invoker that holds resources it can let go of before it is destroyed (pooled
// connections); callers find it by dynamic_cast:
//
//   if (auto* releasable = dynamic_cast<ReleaseResourcesCapability*>(lm.get()))
//     releasable->release_resources();
//
// The invoker stays usable: later calls acquire what they need again.
class ReleaseResourcesCapability {
 public:
  virtual ~ReleaseResourcesCapability() = default;

  // Releases what the invoker holds now. Raises nothing.
  // REQUIRES: no call of the invoker is running on another thread.
  virtual void release_resources() = 0;
};

}  // namespace vesk_inference
