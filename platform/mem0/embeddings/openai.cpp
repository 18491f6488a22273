/*
 * Turns one text into one vector through an invoker built once, in the constructor, from the
 * configured model, key, base URL and dimensions. Each embed() call starts a task on that invoker,
 * runs it on the provider loop and waits for the numbers.
 */
#include "mem0/embeddings/openai.hpp"

#include <utility>

#include "mem0/utils/provider_loop.hpp"
#include "mem0/utils/settings.hpp"
#include "vesk_inference/openai_em_invoker.hpp"

namespace mem0 {
namespace {

std::shared_ptr<vesk_inference::OpenAIEMInvoker> make_invoker(const BaseEmbedderConfig& config) {
  // Stays empty without a configured width, so no "dimensions" default is passed on.
  std::optional<host::Json> defaults;
  if (config.embedding_dims) defaults = host::Json{{"dimensions", *config.embedding_dims}};
  return std::make_shared<vesk_inference::OpenAIEMInvoker>(vesk_inference::OpenAIEMInvoker::Options{
      .model_name = host::is_set(config.model) ? *config.model : OpenAIEmbedding::DEFAULT_MODEL,
      .api_key = detail::setting_or_env(config.api_key, "OPENAI_API_KEY"),
      .base_url = detail::setting_or_env(config.openai_base_url, "OPENAI_BASE_URL"),
      .default_hyperparameters = std::move(defaults),
  });
}

}  // namespace

// The invoker reads the base's config(), since the parameter has already been moved from by then.
OpenAIEmbedding::OpenAIEmbedding(std::shared_ptr<BaseEmbedderConfig> config)
    : EmbeddingBase(std::move(config)), _invoker(make_invoker(*this->config())) {}

OpenAIEmbedding::~OpenAIEmbedding() = default;

std::vector<float> OpenAIEmbedding::embed(const std::string& text, const std::optional<std::string>&) {
  std::vector<double> vector = detail::run_on_provider_loop(_invoker->invoke(text));
  return std::vector<float>(vector.begin(), vector.end());
}

std::string OpenAIEmbedding::model_name() const { return _invoker->model_name(); }

std::string OpenAIEmbedding::endpoint() const { return _invoker->endpoint(); }

}  // namespace mem0
