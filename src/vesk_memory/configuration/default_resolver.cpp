/*
 * Turns environment variables into default settings for the memory store, the embedder and the
 * language model. The integer readers build on the text readers, so for them an empty variable
 * counts as unset, and a single parser words every integer failure. The section builders call
 * these readers and let their host::ValueError pass through, so a caller gets a whole section or
 * an exception. Both OpenAI builders finish their environment reads before they construct an
 * invoker, then place it in the map beside the plain settings. Only the logger is kept between
 * calls.
 */
#include "vesk_memory/configuration/default_resolver.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/number_text.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_inference/openai_em_invoker.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"

namespace vesk_memory::builder::default_resolver {
namespace {

vesk_core::Logger& resolver_logger() {
  // Created on first use and kept for the life of the process, so the reference handed out stays
  // valid between calls.
  static const auto instance =
      vesk_core::LoggerManager().get_logger("vesk_memory.builder.default_resolver");
  return *instance;
}

}  // namespace

namespace detail {

long long parse_int_env_value(vesk_core::Logger& logger, std::string_view name,
                              std::string_view raw_value) {
  try {
    // Both kinds of failure, malformed text such as "12x" and a number too large for 64 bits,
    // arrive as host::Exception and leave as the same ValueError. An exception of another type
    // passes through unlogged.
    return host::py_int(raw_value);
  } catch (const host::Exception&) {
    // int() failed (ValueError) or the value does not fit 64 bits (OverflowError).
    std::exception_ptr cause = std::current_exception();
    logger.error("Environment variable for default memory config must be an integer: %s", name);
    host::ValueError error("Environment variable " + std::string(name) + " must be an integer");
    // The parse failure is attached before the throw, so a handler can still tell bad text from
    // overflow. The messages name only the variable, which keeps its value out of the logs.
    error.set_cause(std::move(cause));
    throw error;
  }
}

}  // namespace detail

std::optional<std::string> get_optional_env(std::string_view name) {
  auto value = host::getenv(name);
  // "NAME=" is treated like an unset variable, but a single space is a value and is returned as it
  // stands.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string get_required_env(std::string_view name) {
  if (auto value = get_optional_env(name)) return std::move(*value);
  resolver_logger().error("Missing required environment variable for default memory config: %s", name);
  throw host::ValueError("Missing required environment variable: " + std::string(name));
}

long long get_required_int_env(std::string_view name) {
  // Absence is settled first, with its own message; only non-empty text reaches the parser. " 9200
  // " therefore gives 9200, while a lone space is reported as no integer rather than as missing.
  return detail::parse_int_env_value(resolver_logger(), name, get_required_env(name));
}

std::optional<long long> get_optional_int_env(std::string_view name) {
  auto value = get_optional_env(name);
  // Optional covers absence only: a variable that is set to something unreadable still raises
  // instead of yielding nothing.
  if (!value) return std::nullopt;
  return detail::parse_int_env_value(resolver_logger(), name, *value);
}

host::Value build_default_backend_options() { return backends::build_default_mem0_backend_options(); }

host::Value build_default_elasticsearch_config() {
  host::Value::Map config;
  config.insert_or_assign("host", get_required_env(ELASTICSEARCH_HOST_ENV));
  // This settles only that the text is an integer, not its range: "0" gives the port 0.
  config.insert_or_assign("port", get_required_int_env(ELASTICSEARCH_PORT_ENV));
  config.insert_or_assign("collection_name", get_required_env(ELASTICSEARCH_COLLECTION_ENV));
  config.insert_or_assign("embedding_model_dims",
                          get_required_int_env(ELASTICSEARCH_EMBEDDING_DIMS_ENV));
  config.insert_or_assign("auto_create_index", DEFAULT_ELASTICSEARCH_AUTO_CREATE_INDEX);
  config.insert_or_assign("use_ssl", DEFAULT_ELASTICSEARCH_USE_SSL);
  config.insert_or_assign("verify_certs", DEFAULT_ELASTICSEARCH_VERIFY_CERTS);
  // Each credential travels on its own: a user without a password is the host's business.
  auto user = get_optional_env(ELASTICSEARCH_USER_ENV);
  auto password = get_optional_env(ELASTICSEARCH_PASSWORD_ENV);
  // An unset or empty credential leaves its key out altogether; no null or empty entry is written
  // in its place.
  if (user) config.insert_or_assign("user", std::move(*user));
  if (password) config.insert_or_assign("password", std::move(*password));
  return host::Value(std::move(config));
}

host::Value build_default_openai_embedding_config() {
  std::string api_key = get_required_env(OPENAI_API_KEY_ENV);
  const std::string model_name(DEFAULT_OPENAI_EMBEDDER_MODEL);
  // The store's vector width doubles as the embedding width, so both always agree.
  const std::optional<long long> dimensions = get_optional_int_env(ELASTICSEARCH_EMBEDDING_DIMS_ENV);

  vesk_inference::OpenAIEMInvoker::Options options{.model_name = model_name,
                                                   .api_key = std::move(api_key)};
  options.base_url = get_optional_env(OPENAI_BASE_URL_ENV);
  // With the variable at 1536 the invoker gets {"dimensions": 1536} and the section below gets
  // "embedding_dims" 1536. Unset, both are left out together; setting just one would let the
  // invoker and the section disagree.
  if (dimensions) options.default_hyperparameters = host::Json{{"dimensions", *dimensions}};
  // The options are moved from here on, which is why the map below takes the model from model_name
  // and the width from dimensions.
  auto invoker = std::make_shared<vesk_inference::OpenAIEMInvoker>(std::move(options));

  host::Value::Map config;
  config.insert_or_assign("em_invoker", host::Value(std::move(invoker)));
  config.insert_or_assign("model", model_name);
  if (dimensions) config.insert_or_assign("embedding_dims", *dimensions);
  return host::Value(std::move(config));
}

host::Value build_default_openai_llm_config() {
  // Unlike the other readers, a set-but-empty name is kept: only an unset one takes the default.
  const std::string model_name =
      host::getenv(OPENAI_MODEL_NAME_ENV).value_or(std::string(DEFAULT_OPENAI_LLM_MODEL));
  if (model_name.empty()) {
    // Kept as given, but no endpoint serves a model without a name: say so before the first call fails.
    resolver_logger().warning(
        "Environment variable %s is set but empty; the default language model gets an empty model name "
        "(unset it for the default '%s')",
        OPENAI_MODEL_NAME_ENV, DEFAULT_OPENAI_LLM_MODEL);
  }
  // Read after the model name, so the warning about an empty name is logged even when a missing
  // key then ends the call.
  std::string api_key = get_required_env(OPENAI_API_KEY_ENV);

  vesk_inference::OpenAILMInvoker::Options options{.model_name = model_name,
                                                   .api_key = std::move(api_key)};
  // Here empty does count as unset, unlike the model name above: an empty OPENAI_BASE_URL leaves
  // base_url without a value.
  options.base_url = get_optional_env(OPENAI_BASE_URL_ENV);
  auto invoker = std::make_shared<vesk_inference::OpenAILMInvoker>(std::move(options));

  host::Value::Map config;
  config.insert_or_assign("lm_invoker", host::Value(std::move(invoker)));
  config.insert_or_assign("model", model_name);
  config.insert_or_assign("temperature", 0.1);
  return host::Value(std::move(config));
}

}  // namespace vesk_memory::builder::default_resolver
