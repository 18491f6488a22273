/*
 * Forwards text reads and default sections to default_resolver, and builds the integer readers by
 * fetching the text first and parsing it second. A variable the resolver refuses therefore never
 * reaches the parse, which is the one step given this file's own logger.
 */
#include "vesk_memory/configuration/shared/env.hpp"

#include "vesk_core/logging.hpp"

namespace vesk_memory::builder {
namespace {

// The static is set on the first call and lives until program exit, so the returned reference
// outlasts the call.
vesk_core::Logger& shared_env_logger() {
  static const auto instance =
      vesk_core::LoggerManager().get_logger("vesk_memory.builder.memory_manager.shared");
  return *instance;
}

}  // namespace

std::string get_required_env(std::string_view name) {
  return default_resolver::get_required_env(name);
}

std::optional<std::string> get_optional_env(std::string_view name) {
  return default_resolver::get_optional_env(name);
}

long long parse_int_env_value(std::string_view name, std::string_view raw_value) {
  return default_resolver::detail::parse_int_env_value(shared_env_logger(), name, raw_value);
}

long long get_required_int_env(std::string_view name) {
  return parse_int_env_value(name, get_required_env(name));
}

std::optional<long long> get_optional_int_env(std::string_view name) {
  auto value = get_optional_env(name);
  // No value is not an error here, but a value that does not parse still throws.
  if (!value) return std::nullopt;
  return parse_int_env_value(name, *value);
}

host::Value build_default_elasticsearch_config() {
  return default_resolver::build_default_elasticsearch_config();
}

host::Value build_default_openai_embedding_config() {
  return default_resolver::build_default_openai_embedding_config();
}

host::Value build_default_openai_llm_config() {
  return default_resolver::build_default_openai_llm_config();
}

}  // namespace vesk_memory::builder
