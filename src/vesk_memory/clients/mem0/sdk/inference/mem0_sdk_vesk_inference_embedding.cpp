/*
 * Puts an embedding invoker behind the engine's embedder interface. The configuration settles the
 * model name and holds the invoker with its keyword arguments; the adapter copies both at
 * construction, and its calls read those copies, not the configuration. embed() blocks its caller
 * until the background loop has the answer, while embed_on_loop() hands back a task for the engine
 * to await. Answers become a generic value, pass the normaliser and end as floats, except that a
 * local invoker's plain number list skips the detour.
 */
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding.hpp"

#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "mem0/utils/factory.hpp"
#include "mem0/utils/kwargs.hpp"
#include "vesk_inference/base_em_invoker.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding_normalizer.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_runtime.hpp"

namespace vesk_memory::clients {

const std::vector<std::string>& vesk_inference_aware_embedder_providers() {
  static const std::vector<std::string> providers = {
      "openai", "ollama", "huggingface", "azure_openai", "gemini",    "vertexai",
      "together", "lmstudio", "langchain", "aws_bedrock", "fastembed", DEFAULT_EMBEDDING_PROVIDER};
  return providers;
}

// Model choice reads the invoker through options.em_invoker, so it must stay ahead of the move of
// that field further down. With model "" and an invoker named "m1" the result is "m1"; a null or
// foreign object gives no invoker here and leads to the default name rather than an error.
VeskInferenceEmbedderConfig::VeskInferenceEmbedderConfig(Options options) {
  if (options.model && !options.model->empty()) {
    model = std::move(options.model);
  } else if (const auto invoker = options.em_invoker.as_object<vesk_inference::BaseEMInvoker>();
             invoker && !invoker->model_name().empty()) {
    model = invoker->model_name();
  } else {
    model = DEFAULT_EMBEDDING_MODEL_NAME;
  }
  api_key = std::move(options.api_key);
  embedding_dims = options.embedding_dims;
  openai_base_url = std::move(options.openai_base_url);
  em_invoker = std::move(options.em_invoker);
  // Anything but a JSON object is dropped without an error, which leaves the member's empty object
  // in place. from_kwargs() rejects such values earlier, so this matters for callers that fill
  // Options by hand.
  if (options.invoke_kwargs && options.invoke_kwargs->is_object()) invoke_kwargs = std::move(*options.invoke_kwargs);
}

// Takes each known name from the reader and then calls finish(), which has to come last: a new
// setting needs its read above that call, or its name would count as unknown.
std::shared_ptr<VeskInferenceEmbedderConfig> VeskInferenceEmbedderConfig::from_kwargs(const host::Value::Map& kwargs) {
  mem0::KwargsReader reader("VeskInferenceEmbedderConfig", kwargs);
  Options options;
  if (auto value = reader.take("em_invoker")) options.em_invoker = *value;
  options.model = reader.text("model");
  options.api_key = reader.text("api_key");
  options.embedding_dims = reader.integer("embedding_dims");
  // A null invoke_kwargs is the same as leaving it out; any other value that is not a mapping
  // throws.
  if (auto value = reader.take("invoke_kwargs"); value && !value->is_null()) {
    if (!value->is_map()) throw host::in_own_words(host::TypeError("VeskInferenceEmbedderConfig: invoke_kwargs must be a mapping"));
    options.invoke_kwargs = value->to_json();
  }
  options.openai_base_url = reader.text("openai_base_url");
  reader.finish();
  return std::make_shared<VeskInferenceEmbedderConfig>(std::move(options));
}

Mem0VeskInferenceEmbedder::Mem0VeskInferenceEmbedder(std::shared_ptr<mem0::BaseEmbedderConfig> config)
    : EmbeddingBase(std::move(config)) {
  // The parameter has been moved into the base and also hides the method of the same name, so the
  // stored configuration is reached through this->config().
  if (const auto own = std::dynamic_pointer_cast<VeskInferenceEmbedderConfig>(this->config())) {
    _em_invoker = own->em_invoker;
    _invoke_kwargs = own->invoke_kwargs;
  }
  _validate_config();
}

// Checks for presence and not for type: a non-null object that is no embedding invoker passes here
// and raises at the first embed(). A configuration of another class has no invoker to offer and
// gets the same error as a null one.
void Mem0VeskInferenceEmbedder::_validate_config() const {
  const auto own = std::dynamic_pointer_cast<VeskInferenceEmbedderConfig>(config());
  if (!own || own->em_invoker.is_null()) throw host::in_own_words(host::ValueError("`em_invoker` parameter is required"));
}

// Empty text stands for an object that is not an embedding invoker, so asking for the endpoint
// doesn't throw where embed() would.
std::string Mem0VeskInferenceEmbedder::endpoint() const {
  const auto invoker = _em_invoker.as_object<vesk_inference::BaseEMInvoker>();
  return invoker ? invoker->endpoint() : "";
}

namespace {

// Returns a copy that the task can own. An empty object becomes nullopt, so the invoker is given
// no mapping instead of {}.
std::optional<host::Json> per_call_kwargs(const host::Json& invoke_kwargs) {
  if (invoke_kwargs.empty()) return std::nullopt;
  return invoke_kwargs;
}

host::Value answer_value(const std::vector<double>& vector) {
  host::Value::List items(vector.begin(), vector.end());
  return host::Value(std::move(items));
}

// Narrows double to float, so 0.1 comes out as the nearest float and loses digits.
std::vector<float> engine_vector(const host::Value& answer) {
  const std::vector<double> vector = normalize_single_embedding_output(answer);
  return std::vector<float>(vector.begin(), vector.end());
}

// Parameters by value: the task may outlive the call that made it.
host::Task<std::vector<float>> embed_with_local_invoker(std::shared_ptr<vesk_inference::BaseEMInvoker> invoker,
                                                        std::string text, std::optional<host::Json> per_call) {
  const std::vector<double> vector = co_await invoker->invoke(std::move(text), std::move(per_call));
  // A flat list of numbers normalises to itself: no detour through a host::Value per number.
  co_return std::vector<float>(vector.begin(), vector.end());
}

// The same call on the background loop, its answer read as embed() reads it.
host::Task<std::vector<float>> embed_on_background_loop(std::shared_ptr<vesk_inference::BaseEMInvoker> invoker,
                                                        std::string text, std::optional<host::Json> per_call) {
  co_return engine_vector(answer_value(co_await await_on_background_loop(invoker->invoke(std::move(text), std::move(per_call)))));
}

}  // namespace

// The type check comes before the invoker is touched. run_awaitable_sync() then holds the calling
// thread until the answer or the invoker's exception arrives.
host::Value _invoke_em_invoker(const host::Value& em_invoker, const std::string& content, const host::Json& invoke_kwargs) {
  const auto invoker = em_invoker.as_object<vesk_inference::BaseEMInvoker>();
  if (!invoker) throw host::in_own_words(host::ValueError("em_invoker must expose a callable 'invoke' method"));
  return answer_value(run_awaitable_sync(invoker->invoke(content, per_call_kwargs(invoke_kwargs))));
}

std::vector<float> Mem0VeskInferenceEmbedder::embed(const std::string& text, const std::optional<std::string>&) {
  return engine_vector(_invoke_em_invoker(_em_invoker, text, _invoke_kwargs));
}

// Not a coroutine itself: the invoker check and the choice of road happen during the call, and the
// returned task owns its invoker, text and keyword arguments. It therefore keeps no reference to
// this adapter.
std::optional<host::Task<std::vector<float>>> Mem0VeskInferenceEmbedder::embed_on_loop(std::string text,
                                                                                       std::optional<std::string>) {
  auto invoker = _em_invoker.as_object<vesk_inference::BaseEMInvoker>();
  if (!invoker) return std::nullopt;  // embed() raises
  if (invoker->computes_locally()) {
    return embed_with_local_invoker(std::move(invoker), std::move(text), per_call_kwargs(_invoke_kwargs));
  }
  // Anything else may wait on the network and keeps loop-bound connections: it runs on the
  // background loop, awaited from here without holding a thread.
  return embed_on_background_loop(std::move(invoker), std::move(text), per_call_kwargs(_invoke_kwargs));
}

void register_vesk_inference_embedder_class() {
  // The factory runs the adapter's constructor, so a configuration without an invoker throws when
  // the engine builds the embedder, not at registration.
  mem0::register_class(VESK_INFERENCE_EMBEDDER_CLASS_PATH,
                       mem0::EmbedderClass([](std::shared_ptr<mem0::BaseEmbedderConfig> config) {
                         return std::make_shared<Mem0VeskInferenceEmbedder>(std::move(config));
                       }));
}

}  // namespace vesk_memory::clients
