// build_default_text_to_graph_extractor: the extractor over a freshly made language-model
// graph transformer, its model taken from the section's invoker, else from a model id and
// credentials (section or environment). A bare model name with an API key gets an OpenAI
// invoker made here; any other model id is the transformer's to resolve.
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/configuration/shared.hpp"
#include "vesk_memory/knowledge/builders/default_builder.hpp"
#include "vesk_memory/knowledge/builders/detail/builder_settings.hpp"
#include "vesk_memory/knowledge/extractors/vesk_misc_text_to_graph_extractor.hpp"
#include "vesk_misc/components.hpp"

namespace vesk_memory::knowledge {

namespace {

using namespace detail;
using host::Json;
using host::Value;
using LMInvokerPtr = std::shared_ptr<vesk_inference::BaseLMInvoker>;

constexpr const char* MISSING_COMPONENT_ERROR =
    "Knowledge graph support requires the optional 'kg' dependencies. Install them with 'vesk-memory[kg]'.";
constexpr const char* MISSING_LLM_ERROR =
    "Knowledge graph requires one LLM configuration. Set config.knowledge_graph.text_to_graph.lm_invoker, "
    "config.knowledge_graph.text_to_graph.model_id, or KNOWLEDGE_GRAPH_LLM_MODEL_ID.";

const std::string_view BOOLEAN_WORDS[] = {"1", "true", "yes", "on"};

// The transformer's language-model settings; at most one of lm_invoker and model_id is set.
struct TransformerLLMConfig {
  LMInvokerPtr lm_invoker;
  std::optional<std::string> model_id;
  std::optional<Json> credentials;
  std::optional<Json> config;
};

Value entry_value(const Value& entry, std::string_view key) {
  const Value* value = entry.find(key);
  return value != nullptr ? *value : Value();
}

std::optional<Json> optional_json(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return value.to_json();
}

bool is_blank_text(const Json& value) { return value.is_string() && host::py_strip(value.get<std::string>()).empty(); }

// Credentials that can serve: blank text counts as not given, so the next source is tried
// rather than an invoker being made with a key that every call would have refused.
std::optional<Json> usable_credentials(std::optional<Json> credentials) {
  if (credentials && is_blank_text(*credentials)) return std::nullopt;
  return credentials;
}

// A model id that names something: blank text counts as not given, so a build never hands
// on an empty model that would fail every extraction.
std::optional<std::string> usable_model_id(std::optional<std::string> model_id) {
  if (model_id && host::py_strip(*model_id).empty()) return std::nullopt;
  return model_id;
}

LMInvokerPtr section_invoker(const Value& entry) {
  const Value value = entry_value(entry, "lm_invoker");
  if (value.is_null()) return nullptr;
  if (auto invoker = value.as_object<vesk_inference::BaseLMInvoker>()) return invoker;
  throw host::TypeError("knowledge_graph.text_to_graph.lm_invoker must be a language-model invoker, not " +
                        value.type_name());
}

// The first environment source that gives credentials.
std::optional<Json> _resolve_credentials_from_env() {
  if (auto from_json = usable_credentials(_parse_json_env(ENV_KG_LLM_CREDENTIALS_JSON))) return from_json;
  if (auto raw = host::getenv(ENV_KG_LLM_CREDENTIALS); raw && !host::py_strip(*raw).empty()) return Json(*raw);
  const std::optional<std::string> api_key = host::getenv(ENV_OPENAI_API_KEY);
  if (!host::is_set(api_key)) return std::nullopt;
  Json credentials = {{"api_key", *api_key}};
  if (auto base_url = host::getenv(ENV_OPENAI_BASE_URL); host::is_set(base_url)) credentials["base_url"] = *base_url;
  return credentials;
}

// An OpenAI invoker for a bare model name with credentials that carry an API key; null when
// the transformer should resolve the model id itself.
LMInvokerPtr _build_openai_lm_invoker(const std::string& model_id, const std::optional<Json>& credentials) {
  std::string name = host::py_strip(model_id);
  if (name.empty() || name.find('/') != std::string::npos) return nullptr;
  if (!credentials) return nullptr;
  if (credentials->is_string())
    return std::make_shared<vesk_inference::OpenAILMInvoker>(
        vesk_inference::OpenAILMInvoker::Options{.model_name = std::move(name), .api_key = credentials->get<std::string>()});
  if (!credentials->is_object()) return nullptr;
  const Json api_key = credentials->value("api_key", Json(nullptr));
  if (!api_key.is_string() || is_blank_text(api_key)) return nullptr;
  vesk_inference::OpenAILMInvoker::Options options{.model_name = std::move(name), .api_key = api_key.get<std::string>()};
  const Json base_url = credentials->value("base_url", Json(nullptr));
  if (base_url.is_string() && !is_blank_text(base_url)) options.base_url = base_url.get<std::string>();
  return std::make_shared<vesk_inference::OpenAILMInvoker>(std::move(options));
}

TransformerLLMConfig _resolve_transformer_llm_config(const Value& entry) {
  // The model and config variables are read before the invoker is looked at, so an invalid
  // config variable fails a build with an invoker too, when the entry has no config.
  std::optional<std::string> model_id;
  if (const Value section_model = entry_value(entry, "model_id"); host::truthy(section_model))
    model_id = usable_model_id(host::py_str(section_model));
  if (!model_id) model_id = usable_model_id(host::getenv(ENV_KG_LLM_MODEL_ID));
  LMInvokerPtr invoker = section_invoker(entry);
  const Value section_config = entry_value(entry, "config");
  std::optional<Json> config =
      host::truthy(section_config) ? optional_json(section_config) : _parse_json_env(ENV_KG_LLM_CONFIG_JSON);

  // A given invoker takes the entry's own values and nothing from the environment.
  if (invoker)
    return {.lm_invoker = std::move(invoker),
            .credentials = optional_json(entry_value(entry, "credentials")),
            .config = optional_json(section_config)};

  std::optional<Json> credentials = usable_credentials(optional_json(entry_value(entry, "credentials")));
  if (!credentials) credentials = _resolve_credentials_from_env();
  if (!model_id) return {.credentials = std::move(credentials), .config = std::move(config)};

  // The credentials went into the invoker; the transformer does not get them again.
  if (LMInvokerPtr openai = _build_openai_lm_invoker(*model_id, credentials))
    return {.lm_invoker = std::move(openai), .config = std::move(config)};
  return {.model_id = host::py_strip(*model_id), .credentials = std::move(credentials), .config = std::move(config)};
}

bool _coerce_bool(const Value& value, bool default_value) {
  if (value.is_null()) return default_value;
  if (value.is_bool()) return value.as_bool();
  if (value.is_string()) {
    const std::string word = host::lower(host::py_strip(value.as_string()));
    for (std::string_view accepted : BOOLEAN_WORDS)
      if (word == accepted) return true;
    return false;
  }
  return host::truthy(value);
}

// The section's value, or when it has none, the variable's JSON.
Value section_or_env_list(const Value& value, std::string_view variable) {
  if (!value.is_null()) return value;
  const std::optional<Json> from_env = _parse_json_env(variable);
  return from_env ? Value::from_json(*from_env) : Value();
}

// A list's items as text; an empty list stays empty. Anything else is no list.
std::optional<std::vector<std::string>> _coerce_optional_string_list(const Value& value) {
  const Value raw = section_or_env_list(value, ENV_KG_ALLOWED_NODES_JSON);
  if (!raw.is_list()) return std::nullopt;
  std::vector<std::string> items;
  for (const Value& item : raw.as_list()) items.push_back(host::py_str(item));
  return items;
}

// Text items and three-item lists, in order; other items are dropped. Nothing when none is
// left.
std::optional<std::vector<vesk_misc::AllowedRelationship>> _coerce_optional_relationship_list(const Value& value) {
  const Value raw = section_or_env_list(value, ENV_KG_ALLOWED_RELATIONSHIPS_JSON);
  if (!raw.is_list()) return std::nullopt;
  std::vector<vesk_misc::AllowedRelationship> relationships;
  for (const Value& item : raw.as_list()) {
    if (item.is_string()) {
      relationships.emplace_back(item.as_string());
    } else if (item.is_list() && item.size() == RELATIONSHIP_TRIPLE_LENGTH) {
      relationships.emplace_back(std::array<std::string, 3>{host::py_str(item.at(std::size_t{0})),
                                                            host::py_str(item.at(std::size_t{1})),
                                                            host::py_str(item.at(std::size_t{2}))});
    }
  }
  if (relationships.empty()) return std::nullopt;
  return relationships;
}

vesk_misc::GraphTransformerFactory load_transformer_factory() {
  try {
    return vesk_misc::load_graph_transformer(vesk_misc::LM_BASED_GRAPH_TRANSFORMER);
  } catch (const host::ImportError&) {
    host::RuntimeError error(MISSING_COMPONENT_ERROR);
    error.set_cause(std::current_exception());
    throw error;
  }
}

}  // namespace

std::shared_ptr<BaseTextToGraphExtractor> build_default_text_to_graph_extractor(
    const builder::MemoryConfigInput& config) {
  // Before anything is read: without the component no setting can help.
  const vesk_misc::GraphTransformerFactory make_transformer = load_transformer_factory();

  const Value section = _resolve_knowledge_graph_config(config);
  const Value entry = _mapping_entry(section, TEXT_TO_GRAPH_CONFIG_KEY, "knowledge_graph.text_to_graph");
  TransformerLLMConfig settings = _resolve_transformer_llm_config(entry);
  if (!settings.lm_invoker && !settings.model_id) throw host::ValueError(MISSING_LLM_ERROR);

  // In this order: it decides which JSON variable's error surfaces first.
  vesk_misc::LMBasedGraphTransformerOptions options{
      .lm_invoker = std::move(settings.lm_invoker),
      .model_id = std::move(settings.model_id),
      .credentials = std::move(settings.credentials),
      .config = std::move(settings.config),
  };
  options.allowed_nodes = _coerce_optional_string_list(entry_value(entry, "allowed_nodes"));
  options.allowed_relationships = _coerce_optional_relationship_list(entry_value(entry, "allowed_relationships"));
  options.strict_mode =
      _coerce_bool(entry_value(entry, "strict_mode"), builder::DEFAULTS.knowledge_graph_strict_mode);
  options.use_structured_output = _coerce_bool(entry_value(entry, "use_structured_output"),
                                               builder::DEFAULTS.knowledge_graph_use_structured_output);

  return std::make_shared<VeskMiscTextToGraphExtractor>(make_transformer(std::move(options)));
}

}  // namespace vesk_memory::knowledge
