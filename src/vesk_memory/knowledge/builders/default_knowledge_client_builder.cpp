// build_default_knowledge_client: the knowledge client over a Neo4j graph store, each
// connection setting from the section when it sets it, else from its variable.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/number_text.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_datastore/graph/neo4j_graph_data_store.hpp"
#include "vesk_memory/builder/build_memory_client.hpp"
#include "vesk_memory/clients/mem0/core/mem0_operation_limit.hpp"
#include "vesk_memory/configuration/shared.hpp"
#include "vesk_memory/knowledge/builders/default_builder.hpp"
#include "vesk_memory/knowledge/builders/detail/builder_settings.hpp"
#include "vesk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"

namespace vesk_memory::knowledge {

namespace {

using namespace detail;

constexpr const char* INTEGER_SETTING_ERROR = "Knowledge graph integer configuration must be a valid integer";
constexpr const char* CONNECTION_SETTINGS_ERROR =
    "Knowledge graph requires Neo4j connection settings. Set config.knowledge_graph.graph_data_store.config "
    "or NEO4J_URI/USER/PASSWORD.";

// The section's value under `key` when it is set (truthy), else the variable when it is set
// (non-empty), else ""; as text, trimmed. Trimming comes after the choice, so a blank section
// value hides the variable.
std::string section_or_env_text(const host::Value& section, std::string_view key, std::string_view variable) {
  const host::Value* value = section.find(key);
  if (value != nullptr && host::truthy(*value)) return host::py_strip(host::py_str(*value));
  const std::optional<std::string> raw = host::getenv(variable);
  return host::is_set(raw) ? host::py_strip(*raw) : std::string();
}

// Python's int() of an int, a float or a text, kept to the pool size's C int range.
int to_int(const host::Value& value) {
  auto in_range = [](long double number) {
    if (number < INT_MIN || number > INT_MAX) throw host::OverflowError("Python int too large to convert to C int");
    return static_cast<int>(number);
  };
  switch (value.kind()) {
    case host::Value::Kind::boolean:
      return value.as_bool() ? 1 : 0;
    case host::Value::Kind::integer:
      return in_range(static_cast<long double>(value.as_int()));
    case host::Value::Kind::floating: {
      const double number = value.as_float();
      if (std::isnan(number)) throw host::ValueError("cannot convert float NaN to integer");
      if (std::isinf(number)) throw host::OverflowError("cannot convert float infinity to integer");
      return in_range(std::trunc(static_cast<long double>(number)));
    }
    case host::Value::Kind::string:
      return in_range(static_cast<long double>(host::py_int(value.as_string())));
    default:
      throw host::TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                            value.type_name() + "'");
  }
}

// Null (absent) and the empty text give `default_value`; blanks are no integer. Every failure
// is the one ValueError, the reason attached as its cause.
int _coerce_int(const host::Value& value, int default_value) {
  if (value.is_null()) return default_value;
  if (value.is_string() && value.as_string().empty()) return default_value;
  try {
    return to_int(value);
  } catch (const host::Exception&) {
    host::ValueError error(INTEGER_SETTING_ERROR);
    error.set_cause(std::current_exception());
    throw error;
  }
}

}  // namespace

std::shared_ptr<BaseKnowledgeClient> build_default_knowledge_client(const builder::MemoryConfigInput& config) {
  const host::Value section = _resolve_knowledge_graph_config(config);
  const host::Value store_entry =
      _mapping_entry(section, GRAPH_DATA_STORE_CONFIG_KEY, "knowledge_graph.graph_data_store");

  std::string provider = section_or_env_text(store_entry, PROVIDER_CONFIG_KEY, ENV_KG_STORE_PROVIDER);
  if (provider.empty()) provider = DEFAULT_GRAPH_STORE_PROVIDER;
  // Exact spelling: the provider is the only setting a message may quote.
  if (provider != DEFAULT_GRAPH_STORE_PROVIDER)
    throw host::ValueError("Unsupported knowledge graph store provider: " + provider);

  const host::Value options =
      _mapping_entry(store_entry, PROVIDER_OPTIONS_KEY, "knowledge_graph.graph_data_store.config");
  std::string uri = section_or_env_text(options, "uri", ENV_NEO4J_URI);
  std::string user = section_or_env_text(options, "user", ENV_NEO4J_USER);
  std::string password = section_or_env_text(options, "password", ENV_NEO4J_PASSWORD);
  if (uri.empty() || user.empty() || password.empty()) throw host::ValueError(CONNECTION_SETTINGS_ERROR);

  // The section's value as it is, else the variable's text untrimmed (even when empty).
  host::Value pool_setting;
  const host::Value* section_pool = options.find("max_connection_pool_size");
  if (section_pool != nullptr && host::truthy(*section_pool)) {
    pool_setting = *section_pool;
  } else if (std::optional<std::string> raw = host::getenv(ENV_NEO4J_MAX_POOL)) {
    pool_setting = std::move(*raw);
  }
  const int pool_size =
      _coerce_int(pool_setting, builder::DEFAULTS.knowledge_graph_neo4j_max_connection_pool_size);

  // Each graph request ends within the operation limit the memory client keeps (read from the
  // same variables), as every other request of an operation does, and within its own default.
  const std::chrono::milliseconds limit = std::min<std::chrono::milliseconds>(
      vesk_datastore::Neo4jGraphDataStoreOptions{}.timeout,
      clients::mem0_operation_limit(builder::detail::read_timeout_sec(), builder::detail::read_operation_timeout_sec()));
  auto store = std::make_shared<vesk_datastore::Neo4jGraphDataStore>(vesk_datastore::Neo4jGraphDataStoreOptions{
      .uri = std::move(uri), .user = std::move(user), .password = std::move(password),
      .max_connection_pool_size = pool_size, .timeout = limit});
  return std::make_shared<GraphDataStoreKnowledgeClient>(std::move(store));
}

}  // namespace vesk_memory::knowledge
