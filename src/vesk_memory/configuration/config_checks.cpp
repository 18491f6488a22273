#include "vesk_memory/configuration/config_checks.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "mem0/utils/factory.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/elasticsearch_node.hpp"
#include "vesk_memory/configuration/mem0_config_compiler.hpp"
#include "vesk_memory/configuration/shared/config_names.hpp"
#include "vesk_memory/configuration/shared/vocabulary.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::builder {
// A named home for the file's helpers: unity builds join this file with its neighbours.
namespace config_checks_internal {
namespace {

// ---- What each known provider reads ------------------------------------------------------------

// file_path: a text that is not blank (a blank one would silently keep the data in memory only).
// name: a text that is not blank (a collection every record of the store is named after).
enum class ValueKind { text, name, file_path, integer, number, boolean, mapping, list, any };

struct KeyRule {
  std::string_view key;
  ValueKind kind;
  std::optional<double> min = std::nullopt;
  std::optional<double> max = std::nullopt;
};

// The settings each reader takes (ElasticsearchConfig and the store's extension keys, the
// engine's in-memory store, BaseEmbedderConfig, BaseLlmConfig with OpenAI's base URL, and the
// inference-library adapters' configurations). A null value is "not given" to every reader.
constexpr KeyRule kElasticsearchStoreKeys[] = {
    {"collection_name", ValueKind::name},
    {"embedding_model_dims", ValueKind::integer, 1},
    {"host", ValueKind::text},
    {"port", ValueKind::integer, 1, 65535},
    {"cloud_id", ValueKind::text},
    {"api_key", ValueKind::text},
    {"user", ValueKind::text},
    {"password", ValueKind::text},
    {"verify_certs", ValueKind::boolean},
    {"use_ssl", ValueKind::boolean},
    {"headers", ValueKind::mapping},
    {"custom_search_query", ValueKind::any},
    {"auto_create_index", ValueKind::boolean},
    {"vesk_index_settings", ValueKind::mapping},
    {"vesk_secondary_index_settings", ValueKind::mapping},
    {"vesk_knn_search_defaults", ValueKind::mapping},
    {"vesk_list_sort", ValueKind::list},
};

constexpr KeyRule kInMemoryStoreKeys[] = {
    {"collection_name", ValueKind::name},
    {"embedding_model_dims", ValueKind::integer, 1},
    {"path", ValueKind::file_path},
    {"search_threads", ValueKind::integer, 1, mem0::MemoryVectorStore::MAX_CONFIGURED_SEARCH_THREADS},
};

constexpr KeyRule kOpenAIEmbedderKeys[] = {
    {"model", ValueKind::text},
    {"api_key", ValueKind::text},
    {"embedding_dims", ValueKind::integer, 1},
    {"openai_base_url", ValueKind::text},
};

constexpr KeyRule kInferenceEmbedderKeys[] = {
    {"em_invoker", ValueKind::any},
    {"model", ValueKind::text},
    {"api_key", ValueKind::text},
    {"embedding_dims", ValueKind::integer, 1},
    {"invoke_kwargs", ValueKind::mapping},
    {"openai_base_url", ValueKind::text},
};

#define VESK_STANDARD_LLM_KEYS                                                                    \
  {"model", ValueKind::any}, {"temperature", ValueKind::number, 0}, {"api_key", ValueKind::text}, \
      {"max_tokens", ValueKind::integer, 1}, {"top_p", ValueKind::number, 0, 1},                  \
      {"top_k", ValueKind::integer}, {"enable_vision", ValueKind::boolean},                       \
      {"vision_details", ValueKind::text}, {"http_client_proxies", ValueKind::any}

constexpr KeyRule kOpenAILlmKeys[] = {VESK_STANDARD_LLM_KEYS, {"openai_base_url", ValueKind::text}};

constexpr KeyRule kInferenceLlmKeys[] = {VESK_STANDARD_LLM_KEYS,
                                         {"lm_invoker", ValueKind::any},
                                         {"lm_component", ValueKind::any},
                                         {"invoke_kwargs", ValueKind::mapping},
                                         {"mem0_json_contract", ValueKind::any}};

#undef VESK_STANDARD_LLM_KEYS

struct ProviderRules {
  std::string_view provider;
  std::span<const KeyRule> keys;
};

// One section of the engine: what it is called in messages and which providers exist.
struct SectionRole {
  std::string_view label;  // "memory store"
  std::vector<std::string> (*providers)();
  std::span<const ProviderRules> rules;
};

void add_unique(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// The providers the engine can build now, and the library's own, which its start-up registers.
std::vector<std::string> store_providers() {
  std::vector<std::string> names = mem0::VectorStoreFactory::provider_to_class().providers();
  add_unique(names, PROVIDERS.elasticsearch);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> embedder_providers() {
  std::vector<std::string> names = mem0::EmbedderFactory::provider_to_class().providers();
  add_unique(names, PROVIDERS.vesk_inference);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> llm_providers() {
  std::vector<std::string> names = mem0::LlmFactory::provider_to_class().providers();
  add_unique(names, PROVIDERS.vesk_inference);
  std::sort(names.begin(), names.end());
  return names;
}

constexpr ProviderRules kStoreRules[] = {{"elasticsearch", kElasticsearchStoreKeys},
                                         {"memory", kInMemoryStoreKeys}};
constexpr ProviderRules kEmbedderRules[] = {{"openai", kOpenAIEmbedderKeys},
                                            {"vesk_inference", kInferenceEmbedderKeys}};
constexpr ProviderRules kLlmRules[] = {{"openai", kOpenAILlmKeys}, {"vesk_inference", kInferenceLlmKeys}};

const SectionRole kStoreRole{"memory store", &store_providers, kStoreRules};
const SectionRole kEmbedderRole{"embedder", &embedder_providers, kEmbedderRules};
const SectionRole kLlmRole{"language model", &llm_providers, kLlmRules};

// ---- Messages ----------------------------------------------------------------------------------

constexpr std::size_t kShownValueLimit = 80;

// Whether a setting's name speaks of a credential: "api_key", "password", "access_token",
// "headers" (which carry authorisation), but not "max_tokens".
bool is_secret_key(std::string_view key) {
  std::string lowered(key);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view marker : {"password", "passwd", "secret", "credential", "authorization"}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  for (std::string_view ending : {"key", "token", "headers", "auth"}) {
    if (lowered.ends_with(ending)) return true;
  }
  return false;
}

std::string shown_value(std::string_view key, const host::Value& value) {
  if (is_secret_key(key)) return "***";
  std::string text = value.is_object() ? "<" + value.type_name() + ">" : host::py_repr(value);
  if (text.size() > kShownValueLimit) text = text.substr(0, kShownValueLimit) + "...";
  return text;
}

std::string kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::text: return "a text";
    case ValueKind::name: return "a name";
    case ValueKind::file_path: return "a file path";
    case ValueKind::integer: return "an integer";
    case ValueKind::number: return "a number";
    case ValueKind::boolean: return "a boolean";
    case ValueKind::mapping: return "a mapping";
    case ValueKind::list: return "a list";
    case ValueKind::any: return "any value";
  }
  return "a value";
}

// How a value is spoken of: "text", "integer", ... as the Value calls it.
std::string found_kind(const host::Value& value) {
  if (value.is_string()) return "text";
  if (value.is_bool()) return "boolean";
  if (value.is_int()) return "integer";
  if (value.is_float()) return "number";
  if (value.is_map()) return "mapping";
  if (value.is_list()) return "list";
  return value.type_name();
}

// ---- Checks ------------------------------------------------------------------------------------

bool has_kind(const host::Value& value, ValueKind kind) {
  switch (kind) {
    case ValueKind::text:
    case ValueKind::name:
    case ValueKind::file_path: return value.is_string();
    case ValueKind::integer: return value.is_int();
    case ValueKind::number: return value.is_number();
    case ValueKind::boolean: return value.is_bool();
    case ValueKind::mapping: return value.is_map();
    case ValueKind::list: return value.is_list();
    case ValueKind::any: return true;
  }
  return true;
}

double as_double(const host::Value& value) {
  return value.is_int() ? static_cast<double>(value.as_int()) : value.as_float();
}

std::string bound_text(double bound) {
  return bound == std::floor(bound) ? std::to_string(static_cast<long long>(bound)) : host::py_repr(host::Value(bound));
}

// A file path written in a form the stores would not read as meant. SQLite's in-memory name in
// another letter case: SQLite would make a file of it, in the working folder, where memory was
// meant. White space at its ends: the file would be named with it (a space copied with the
// path), beside the file meant. An SQLite URI: the stores open plain file names, so a folder
// "file:" would be made in the working folder and written to.
void check_file_path_form(const std::string& path, const std::string& value) {
  if (reads_as_in_memory_name(value)) {
    refuse_configuration(path, "in_memory_name_case",
                         "got " + host::py_repr_text(value) + ", which is not SQLite's in-memory name: that is '" +
                             std::string(IN_MEMORY_CONVERSATION_STORE_PATH) +
                             "', in lower case; write it so to keep the data in memory, or give a file path");
  }
  if (value != host::py_strip(value)) {
    refuse_configuration(path, "white_space",
                         "got " + host::py_repr_text(value) +
                             ", which has white space at its ends, and the file would be named with it; give the "
                             "path without it (" + host::py_repr_text(host::py_strip(value)) + ")");
  }
  if (const std::optional<std::string> file = sqlite_uri_file_path(value)) {
    refuse_configuration(path, "sqlite_uri",
                         "got " + host::py_repr_text(value) +
                             ", an SQLite URI: the path is opened as a plain file name (read and written), so a "
                             "folder 'file:' would be made in the working directory; give the file's path (" +
                             host::py_repr_text(*file) + ")");
  }
}

void check_value(const std::string& path, const KeyRule& rule, const host::Value& value) {
  if (value.is_null()) return;  // not given, to every reader
  if (!has_kind(value, rule.kind)) {
    refuse_configuration(path, "wrong_type",
                         "must be " + kind_name(rule.kind) + ", got " + found_kind(value) + " " + shown_value(rule.key, value));
  }
  if (rule.kind == ValueKind::file_path && host::py_strip(value.as_string()).empty()) {
    refuse_configuration(path, "blank",
                         "must be a file path, got " + shown_value(rule.key, value) +
                             "; leave it out to keep the memories in memory only (gone when the process ends)");
  }
  if (rule.kind == ValueKind::name && host::py_strip(value.as_string()).empty()) {
    refuse_configuration(path, "blank",
                         "must name a collection, got " + shown_value(rule.key, value) +
                             "; leave it out for the store's default collection, or give a name");
  }
  if (rule.kind == ValueKind::file_path) check_file_path_form(path, value.as_string());
  if (!value.is_number()) return;
  const double number = as_double(value);
  const bool below = rule.min && !(number >= *rule.min);
  const bool above = rule.max && !(number <= *rule.max);
  if (!below && !above) return;
  std::string range = rule.min && rule.max ? "from " + bound_text(*rule.min) + " to " + bound_text(*rule.max)
                      : rule.min           ? "at least " + bound_text(*rule.min)
                                           : "at most " + bound_text(*rule.max);
  refuse_configuration(path, "out_of_range", "must be " + range + ", got " + shown_value(rule.key, value));
}

void check_settings(const std::string& path, std::span<const KeyRule> rules, const host::Value& settings) {
  if (settings.is_null()) return;
  if (!settings.is_map()) {
    refuse_configuration(path, "wrong_type", "must be a mapping, got " + found_kind(settings) + " " + shown_value(path, settings));
  }
  std::vector<std::string> known;
  for (const KeyRule& rule : rules) known.emplace_back(rule.key);
  for (const auto& [key, value] : settings.as_map()) {
    const std::string key_path = path + "." + key;
    const std::string_view name = key;
    const auto rule = std::find_if(rules.begin(), rules.end(), [name](const KeyRule& r) { return r.key == name; });
    if (rule == rules.end()) refuse_unknown_name(key_path, "unknown_key", "unknown key", key, known);
    check_value(key_path, *rule, value);
  }
}

// The node an Elasticsearch store's host and port name (its settings' kinds checked already):
// a host with a path keeps it, but a port written twice, differently, is no address.
void check_elasticsearch_node(const std::string& section_path, const host::Value& settings) {
  if (!settings.is_map()) return;
  const host::Value* cloud_id = settings.find("cloud_id");
  if (cloud_id != nullptr && host::truthy(*cloud_id)) return;  // the cloud id names the node
  const host::Value* address = settings.find("host");
  if (address == nullptr || !address->is_string()) return;
  const host::Value* port = settings.find("port");
  const host::Value* use_ssl = settings.find("use_ssl");
  try {
    clients::elasticsearch_node_url(
        address->as_string(), port != nullptr && port->is_int() ? std::optional(std::to_string(port->as_int())) : std::nullopt,
        use_ssl != nullptr && use_ssl->is_bool() && use_ssl->as_bool());
  } catch (const host::ValueError& error) {
    refuse_configuration(section_path + ".config.host", "unusable_host", error.message());
  }
}

// One section {"provider": name, "config": settings} under `section_path`.
void check_section(const std::string& section_path, const SectionRole& role, const host::Value& section) {
  if (section.is_null()) return;  // the engine's default provider
  if (!section.is_map()) {
    refuse_configuration(section_path, "wrong_type",
                         "must be a mapping with a provider and a config, got " + found_kind(section) + " " +
                             shown_value(section_path, section));
  }
  static const std::vector<std::string> section_keys = {"provider", "config"};
  for (const auto& [key, value] : section.as_map()) {
    if (key != "provider" && key != "config")
      refuse_unknown_name(section_path + "." + key, "unknown_key", "unknown key", key, section_keys);
  }
  const host::Value* provider = section.find("provider");
  if (provider == nullptr || provider->is_null()) return;  // the engine's default provider
  const std::string provider_path = section_path + ".provider";
  if (!provider->is_string()) {
    refuse_configuration(provider_path, "wrong_type", "must be a text, got " + found_kind(*provider) + " " + host::py_repr(*provider));
  }
  const std::string& name = provider->as_string();
  const std::vector<std::string> known = role.providers();
  if (std::find(known.begin(), known.end(), name) == known.end()) {
    refuse_unknown_name(provider_path, "unknown_provider",
                   "unknown " + std::string(role.label) + " provider " + host::py_repr(*provider), name, known);
  }
  const host::Value* settings = section.find("config");
  if (settings == nullptr) return;
  for (const ProviderRules& rules : role.rules) {
    if (rules.provider == name) check_settings(section_path + ".config", rules.keys, *settings);
  }
  if (&role == &kStoreRole && name == PROVIDERS.elasticsearch) check_elasticsearch_node(section_path, *settings);
}

struct SectionName {
  std::string_view key;
  const SectionRole* role;  // null: not checked beyond its name
};

// The "config" integer `key` of a section whose provider is one of the known ones, if any.
const host::Value* known_setting(const host::Value* section, std::span<const ProviderRules> rules, std::string_view key) {
  if (section == nullptr || !section->is_map()) return nullptr;
  const host::Value* provider = section->find("provider");
  const host::Value* settings = section->find("config");
  if (provider == nullptr || !provider->is_string() || settings == nullptr || !settings->is_map()) return nullptr;
  const bool known = std::any_of(rules.begin(), rules.end(),
                                 [&](const ProviderRules& r) { return r.provider == provider->as_string(); });
  const host::Value* value = known ? settings->find(key) : nullptr;
  return value != nullptr && value->is_int() ? value : nullptr;
}

// The embedder's vectors are what the store indexes: a width given on both sides must agree,
// or every write fails.
void check_vector_widths(const std::string& store_name, const host::Value* store, const std::string& embedder_name,
                         const host::Value* embedder) {
  const host::Value* store_dims = known_setting(store, kStoreRules, "embedding_model_dims");
  const host::Value* embedder_dims = known_setting(embedder, kEmbedderRules, "embedding_dims");
  if (store_dims == nullptr || embedder_dims == nullptr || store_dims->as_int() == embedder_dims->as_int()) return;
  refuse_configuration(embedder_name + ".config.embedding_dims", "out_of_range",
                       "must equal " + store_name + ".config.embedding_model_dims (" + std::to_string(store_dims->as_int()) +
                           "), got " + std::to_string(embedder_dims->as_int()));
}

void check_public_payload(const host::Value& payload) {
  const SectionName sections[] = {{CONFIG_KEYS.memory_store, &kStoreRole},
                                  {CONFIG_KEYS.embedding, &kEmbedderRole},
                                  {CONFIG_KEYS.llm, &kLlmRole},
                                  {CONFIG_KEYS.reranker, nullptr}};
  refuse_unknown_section_names(payload);
  for (const SectionName& section : sections) {
    const host::Value* value = payload.find(section.key);
    if (value != nullptr && section.role != nullptr) check_section(std::string(section.key), *section.role, *value);
  }
  check_vector_widths(CONFIG_KEYS.memory_store, payload.find(CONFIG_KEYS.memory_store), CONFIG_KEYS.embedding,
                      payload.find(CONFIG_KEYS.embedding));
}

// The history database's path, where one is given as a text.
void check_history_path(const host::Value* path, const std::string& name) {
  if (path != nullptr && path->is_string()) check_file_path_form(name, path->as_string());
}

void check_native_config(const host::Value& config) {
  // Root keys are the engine's to judge (they differ between its versions).
  const SectionName sections[] = {{backends::VECTOR_STORE_KEY, &kStoreRole},
                                  {backends::EMBEDDER_KEY, &kEmbedderRole},
                                  {backends::LLM_KEY, &kLlmRole}};
  for (const SectionName& section : sections) {
    if (const host::Value* value = config.find(section.key)) check_section(std::string(section.key), *section.role, *value);
  }
  check_history_path(config.find(backends::HISTORY_DB_PATH_KEY), std::string(backends::HISTORY_DB_PATH_KEY));
  check_vector_widths(std::string(backends::VECTOR_STORE_KEY), config.find(backends::VECTOR_STORE_KEY),
                      std::string(backends::EMBEDDER_KEY), config.find(backends::EMBEDDER_KEY));
}

// The backend options the library reads (the configuration compiler, the guardrail, the
// knowledge graph, history retention): any other name is a slip that would be ignored.
void check_backend_options(const host::Value& options) {
  if (!options.is_map()) return;
  const std::vector<std::string> known = {std::string(backends::MEM0_VERSION_KEY),
                                          std::string(backends::MEM0_HISTORY_DB_PATH_KEY),
                                          std::string(backends::MEM0_BACKEND_DISABLE_GRAPH_KEY),
                                          CONFIG_KEYS.memory_input_guardrail, CONFIG_KEYS.knowledge_graph};
  for (const auto& [key, value] : options.as_map()) {
    if (std::find(known.begin(), known.end(), key) == known.end())
      refuse_unknown_name(key, "unknown_backend_option", "unknown backend option", key, known);
  }
  check_history_path(options.find(backends::MEM0_HISTORY_DB_PATH_KEY), std::string(backends::MEM0_HISTORY_DB_PATH_KEY));
}

// Whether a payload that is not a complete public one was meant as one: it names a section only
// the public shape has ("memory_store", "embedding"), or a slip of one ("memory_stor"). Read as
// the engine's own shape, it would build and fail at its first operation.
bool meant_as_public(const host::Value& payload) {
  const std::vector<std::string> public_only = {CONFIG_KEYS.memory_store, CONFIG_KEYS.embedding};
  std::vector<std::string> every_name = public_section_names();
  for (std::string_view key : backends::MEM0_NATIVE_KEYS) every_name.emplace_back(key);
  for (const auto& [key, value] : payload.as_map()) {
    const bool known = std::find(every_name.begin(), every_name.end(), key) != every_name.end();
    const std::string named = known ? key : closest_known_name(key, every_name);
    if (std::find(public_only.begin(), public_only.end(), named) != public_only.end()) return true;
  }
  return false;
}

// A payload meant as public that is not whole: its names first, then the section it lacks.
void check_partial_public_payload(const host::Value& payload) {
  refuse_unknown_section_names(payload);
  for (std::string_view section : backends::PUBLIC_MEMORY_CONFIG_SECTIONS) {
    if (payload.contains(section)) continue;
    refuse_configuration(std::string(section), "missing_section",
                         "missing section: a payload in the public shape holds memory_store, embedding and llm");
  }
}

bool holds_public_sections(const host::Value& payload) {
  return std::all_of(backends::PUBLIC_MEMORY_CONFIG_SECTIONS.begin(), backends::PUBLIC_MEMORY_CONFIG_SECTIONS.end(),
                     [&](std::string_view section) { return payload.contains(section); });
}

}  // namespace
}  // namespace config_checks_internal

using config_checks_internal::check_backend_options;
using config_checks_internal::check_native_config;
using config_checks_internal::check_partial_public_payload;
using config_checks_internal::check_public_payload;
using config_checks_internal::meant_as_public;
using config_checks_internal::holds_public_sections;

void check_memory_config(const MemoryConfigInput& config) {
  if (const auto* object = std::get_if<MemoryManagerConfig>(&config)) {
    check_public_payload(object->to_dict());
    check_backend_options(object->get_backend_options());
    return;
  }
  const auto* payload = std::get_if<host::Value>(&config);
  if (payload == nullptr || !payload->is_map()) return;
  // The adapter's own order: a complete public payload first ("llm" is native too).
  if (holds_public_sections(*payload)) {
    check_public_payload(*payload);
  } else if (meant_as_public(*payload)) {
    check_partial_public_payload(*payload);
  } else if (backends::looks_like_mem0_native_config(*payload)) {
    check_native_config(*payload);
  }
}

}  // namespace vesk_memory::builder
