// Defaults from environment variables for the sections a host leaves unset: an Elasticsearch
// memory store, an OpenAI embedding invoker and an OpenAI language-model invoker, plus the
// default backend options and the readers they use.
//
//   namespace dr = vesk_memory::builder::default_resolver;
//   std::string host = dr::get_required_env(dr::ELASTICSEARCH_HOST_ENV);
//   host::Value store = dr::build_default_elasticsearch_config();
//   host::Value llm = dr::build_default_openai_llm_config();   // holds a live "lm_invoker"
//
// Every call reads the environment afresh and builds new maps and new invokers. Readers log one
// error line on the logger "vesk_memory.builder.default_resolver", naming the variable and never
// its value, before they raise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/value.hpp"
#include "vesk_memory/configuration/mem0_defaults.hpp"

namespace vesk_core {
class Logger;
}  // namespace vesk_core

namespace vesk_memory::builder::default_resolver {

inline constexpr std::string_view ELASTICSEARCH_HOST_ENV = "ELASTICSEARCH_HOST";
inline constexpr std::string_view ELASTICSEARCH_PORT_ENV = "ELASTICSEARCH_PORT";
inline constexpr std::string_view ELASTICSEARCH_USER_ENV = "ELASTICSEARCH_USER";
inline constexpr std::string_view ELASTICSEARCH_PASSWORD_ENV = "ELASTICSEARCH_PASSWORD";
inline constexpr std::string_view ELASTICSEARCH_COLLECTION_ENV = "ELASTICSEARCH_COLLECTION_NAME";
inline constexpr std::string_view ELASTICSEARCH_EMBEDDING_DIMS_ENV =
    "ELASTICSEARCH_EMBEDDING_MODEL_DIMS";
inline constexpr std::string_view OPENAI_API_KEY_ENV = "OPENAI_API_KEY";
inline constexpr std::string_view OPENAI_BASE_URL_ENV = "OPENAI_BASE_URL";
inline constexpr std::string_view OPENAI_MODEL_NAME_ENV = "OPENAI_MODEL_NAME";

inline constexpr std::string_view DEFAULT_OPENAI_EMBEDDER_MODEL = "text-embedding-3-small";
inline constexpr std::string_view DEFAULT_OPENAI_LLM_MODEL = "gpt-5-nano";
inline constexpr bool DEFAULT_ELASTICSEARCH_AUTO_CREATE_INDEX = true;
inline constexpr bool DEFAULT_ELASTICSEARCH_USE_SSL = false;
inline constexpr bool DEFAULT_ELASTICSEARCH_VERIFY_CERTS = false;

// The backend option that holds the conversation-store (history database) path.
inline constexpr std::string_view CONVERSATION_STORE_PATH_BACKEND_OPTION_KEY =
    backends::MEM0_HISTORY_DB_PATH_KEY;

// The variable's value exactly as stored (no trimming), or nothing when it is unset or empty.
std::optional<std::string> get_optional_env(std::string_view name);

// The variable's non-empty value exactly as stored.
// Throws ValueError "Missing required environment variable: <name>" after logging
// "Missing required environment variable for default memory config: <name>".
std::string get_required_env(std::string_view name);

// The variable read as Python's int() reads text: surrounding whitespace, one sign, decimal
// digits with single underscores between them.
// Throws as get_required_env() when unset or empty; for any other text that is no integer,
// ValueError "Environment variable <name> must be an integer" (the parse failure as its cause)
// after logging "Environment variable for default memory config must be an integer: <name>".
// NOTE: a value beyond 64 bits counts as no integer.
long long get_required_int_env(std::string_view name);

// Nothing when the variable is unset or empty (no log line); otherwise as
// get_required_int_env().
std::optional<long long> get_optional_int_env(std::string_view name);

// build_default_mem0_backend_options(): {"version": "v1.1", "history_db_path": ":memory:",
// "disable_graph": true}, a fresh map per call.
host::Value build_default_backend_options();

// The memory-store section's settings, keys in this order: "host", "port",
// "collection_name", "embedding_model_dims", "auto_create_index" (true), "use_ssl" (false),
// "verify_certs" (false), then "user" and "password", each only when its variable is set.
// Reads ELASTICSEARCH_HOST, _PORT, _COLLECTION_NAME, _EMBEDDING_MODEL_DIMS (all required),
// then _USER and _PASSWORD; the first failing read raises and nothing is returned.
host::Value build_default_elasticsearch_config();

// The embedding section's settings: "em_invoker" (a new OpenAIEMInvoker), "model"
// ("text-embedding-3-small"), then "embedding_dims" when ELASTICSEARCH_EMBEDDING_MODEL_DIMS is
// set. The invoker gets model_name, api_key (OPENAI_API_KEY, required), base_url
// (OPENAI_BASE_URL, when set) and default_hyperparameters {"dimensions": dims} (when set).
// No invoker is built unless every read succeeded.
host::Value build_default_openai_embedding_config();

// The language-model section's settings: "lm_invoker" (a new OpenAILMInvoker), "model",
// "temperature" (0.1, a section entry only). The model is OPENAI_MODEL_NAME as stored, or
// "gpt-5-nano" only when it is unset: set but empty gives the empty name, with a warning on
// "vesk_memory.builder.default_resolver" naming the variable. The invoker gets
// model_name, api_key (OPENAI_API_KEY, required) and base_url (OPENAI_BASE_URL, when set).
host::Value build_default_openai_llm_config();

namespace detail {

// The integer rule with its error line on `logger` and its ValueError; shared with the builder's
// own integer readers, which log on their module's logger. Do not use directly.
long long parse_int_env_value(vesk_core::Logger& logger, std::string_view name,
                              std::string_view raw_value);

}  // namespace detail

}  // namespace vesk_memory::builder::default_resolver
