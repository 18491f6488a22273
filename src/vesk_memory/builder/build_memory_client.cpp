/*
 * Chooses between two kinds of memory client and builds one. A present configuration goes to the
 * backend adapters, which build a client of an in-process engine; without one, provider, timeouts
 * and key are gathered from arguments and environment and passed through the provider registry to
 * the HTTP client's constructor. The public build_from_env only adds the built-in adapter list;
 * its detail overload does the branching. Both paths read their timeouts through one parser, and
 * has_config alone decides whether a configuration counts, also for the check that refuses a host
 * beside one.
 */
#include "vesk_memory/builder/build_memory_client.hpp"

#include <climits>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/number_text.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_memory/backends/resolver.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/configuration/default_resolver.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::builder {

namespace {

constexpr std::string_view MEMORY_PROVIDER_ENV = "MEMORY_PROVIDER";
constexpr std::string_view MEM0_API_KEY_ENV = "MEM0_API_KEY";
constexpr std::string_view TIMEOUT_SEC_ENV = "TIMEOUT_SEC";
// Equals the timeout_sec default of MemoryClientArgs and ConfiguredClientArgs; changing it here
// alone would give direct callers and environment callers different limits.
constexpr int DEFAULT_TIMEOUT_SEC = 30;
constexpr std::string_view OPERATION_TIMEOUT_SEC_ENV = "OPERATION_TIMEOUT_SEC";
// How much of a malformed value the error quotes: enough to recognise it, never a whole file.
constexpr std::size_t QUOTED_VALUE_LIMIT = 100;

constexpr std::string_view UNSUPPORTED_PROVIDER_MESSAGE =
    "The configured memory provider is not supported. Choose a supported provider and try again.";

std::shared_ptr<clients::BaseMemoryClient> make_mem0_client(MemoryClientArgs args) {
  // Mirrors a missing required keyword argument: the key is the one thing the caller must name.
  if (!args.api_key)
    throw host::TypeError("Mem0Client.__init__() missing 1 required keyword-only argument: 'api_key'");
  // The dereference relies on the presence test above. Only an absent key is refused there; an
  // empty string counts as present and reaches the client.
  return std::make_shared<clients::Mem0Client>(clients::Mem0Client::Options{
      .api_key = std::move(*args.api_key),
      .instruction = std::move(args.instruction),
      .timeout_sec = args.timeout_sec,
      .operation_timeout_sec = args.operation_timeout_sec,
      .host = std::move(args.host),
  });
}

// Whether `config` selects the configured path: every configuration object, and a payload
// that is truthy (a non-empty map; any other truthy value is refused by the resolver).
bool has_config(const MemoryConfigInput& config) {
  if (std::holds_alternative<std::monostate>(config)) return false;
  if (std::holds_alternative<MemoryManagerConfig>(config)) return true;
  // std::get throws std::bad_variant_access for any alternative but a Value, so the empty variant
  // and the configuration object must be ruled out first.
  return host::truthy(std::get<host::Value>(config));
}

// `what_to_change` first, the class's sentence after it.
[[noreturn]] void raise_env_configuration_error(const std::string& what_to_change, host::Json detail) {
  host::Json debug_info = {{"class_name", "MemoryConfigurationError"},
                           {"operation", "memory.build_from_env"}};
  // Entries of detail are laid over the two fixed ones, so a detail key named "operation" would
  // replace the value set above.
  for (auto& [key, value] : detail.items()) debug_info[key] = std::move(value);
  throw MemoryConfigurationError({.message = what_to_change + " " + std::string(MemoryConfigurationError::DEFAULT_MESSAGE),
                                  .debug_info = std::move(debug_info)});
}

// `raw` quoted for an error message, cut at a character boundary past QUOTED_VALUE_LIMIT bytes.
std::string quoted_env_value(std::string_view raw) {
  if (raw.size() <= QUOTED_VALUE_LIMIT) return host::py_repr_text(raw);
  // UTF-8 continuation bytes have the form 10xxxxxx, so the loop steps back until the cut falls on
  // the start of a character. If a three-byte character starts at byte 99, raw[100] is a
  // continuation byte and the cut moves to 99, dropping that character whole. Reading raw[cut] is
  // in range because the text is longer than the limit.
  std::size_t cut = QUOTED_VALUE_LIMIT;
  while (cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80) --cut;
  return host::py_repr_text(raw.substr(0, cut)) + "...";
}

}  // namespace

namespace detail {

// A new entry needs a lower-case key, because build_memory_client lower-cases the name before
// looking it up. An entry alone does not open the environment path, which compares the provider
// with MEM0 itself.
const std::map<std::string, ClientConstructor, std::less<>>& provider_registry() {
  static const std::map<std::string, ClientConstructor, std::less<>> PROVIDER_REGISTRY{
      {std::string(str(MemoryProviderType::MEM0)), &make_mem0_client},
  };
  return PROVIDER_REGISTRY;
}

int read_timeout_sec() { return read_seconds_env(TIMEOUT_SEC_ENV).value_or(DEFAULT_TIMEOUT_SEC); }

std::optional<int> read_operation_timeout_sec() { return read_seconds_env(OPERATION_TIMEOUT_SEC_ENV); }

std::optional<int> read_seconds_env(std::string_view name) {
  const std::optional<std::string> raw = default_resolver::get_optional_env(name);
  if (!raw) return std::nullopt;
  long long value = 0;
  try {
    // Parses into 64 bits first, so that values too large for int can be clamped below instead of
    // failing.
    value = host::py_int(*raw);
  } catch (const host::OverflowError&) {
    // A valid integer beyond 64 bits: as good as unbounded in either direction.
    value = host::py_strip(*raw).starts_with("-") ? LLONG_MIN : LLONG_MAX;
  } catch (const host::ValueError&) {
    // The parser's own text names neither the variable nor what it should hold.
    host::ValueError error(std::string(name) + " must be a whole number of seconds, got " +
                           quoted_env_value(*raw));
    // current_exception() yields the parse error only while this handler is running, so the cause
    // has to be attached before the new error is thrown.
    error.set_cause(std::current_exception());
    throw error;
  }
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace detail

void refuse_host_beside_config(const std::optional<std::string>& server_host, const MemoryConfigInput& config) {
  // An empty host string still counts as given, since only its presence is tested, whereas an
  // empty configuration map does not count as a configuration.
  if (!server_host || !has_config(config)) return;
  // The host is never shown: it may carry a password in its user part.
  throw MemoryConfigurationError(
      {.message = "host is given beside a configuration: a configuration runs the memory engine in process, "
                  "and the memory service at host would never be asked; pass host (with api_key) and no "
                  "config to use the service, or leave host out to use the configured store. " +
                  std::string(MemoryConfigurationError::DEFAULT_MESSAGE),
       .debug_info = {{"class_name", "MemoryConfigurationError"},
                      {"operation", "memory.build_from_env"},
                      {"invalid_fields", host::Json::array({"host", "config"})}}});
}

std::shared_ptr<clients::BaseMemoryClient> build_memory_client(std::string_view provider,
                                                               MemoryClientArgs args) {
  const auto& registry = detail::provider_registry();
  auto it = registry.find(host::lower(provider));
  // The rejected name appears neither in the message nor in the debug info.
  if (it == registry.end()) {
    throw MemoryConfigurationError(
        {.message = std::string(UNSUPPORTED_PROVIDER_MESSAGE),
         .debug_info = {{"class_name", "MemoryConfigurationError"},
                        {"operation", "memory.build_client"}}});
  }
  return it->second(std::move(args));
}

std::shared_ptr<clients::BaseMemoryClient> build_memory_client(MemoryProviderType provider,
                                                               MemoryClientArgs args) {
  // Goes through the name lookup, so an enum value without a registry entry raises the same error
  // as an unknown name.
  return build_memory_client(str(provider), std::move(args));
}

std::shared_ptr<clients::BaseMemoryClient> build_from_env(std::optional<std::string> api_key,
                                                          std::optional<std::string> instruction,
                                                          std::optional<std::string> server_host,
                                                          MemoryConfigInput config) {
  return detail::build_from_env(std::move(api_key), std::move(instruction), std::move(server_host),
                                std::move(config), backends::detail::config_backend_adapters());
}

std::shared_ptr<clients::BaseMemoryClient> detail::build_from_env(
    std::optional<std::string> api_key, std::optional<std::string> instruction,
    std::optional<std::string> server_host, MemoryConfigInput config,
    backends::detail::AdapterList adapters) {
  // This branch returns before MEMORY_PROVIDER and MEM0_API_KEY are read, so neither can affect a
  // configured client.
  if (has_config(config)) {
    // Both timeouts are read before any adapter is asked, so a malformed one is reported ahead of
    // an unsupported configuration.
    const int timeout_sec = detail::read_timeout_sec();
    return backends::detail::build_configured_memory_client(
        {.config = std::move(config),
         .instruction = std::move(instruction),
         .timeout_sec = timeout_sec,
         .operation_timeout_sec = detail::read_operation_timeout_sec()},
        adapters);
  }

  const std::string provider =
      host::lower(default_resolver::get_optional_env(MEMORY_PROVIDER_ENV).value_or("mem0"));
  // Parsed before the provider is checked, so a malformed timeout is reported first.
  const int timeout_sec = detail::read_timeout_sec();
  // Checked here, before the key, so that the error can say the name came from the environment;
  // build_memory_client would only report an unsupported provider.
  if (provider != str(MemoryProviderType::MEM0))
    raise_env_configuration_error(std::string(MEMORY_PROVIDER_ENV) + " names a memory provider this library has not: " +
                                      "leave it unset or set it to 'mem0'.",
                                  {{"provider_source", "environment"}});

  if (!api_key) {
    // The argument wins, and the variable is consulted only when no key was passed.
    api_key = default_resolver::get_optional_env(MEM0_API_KEY_ENV);
    if (!api_key)
      raise_env_configuration_error(
          "api_key is missing: pass api_key, set " + std::string(MEM0_API_KEY_ENV) +
              ", or pass a configuration to run the memory engine in process.",
          {{"missing_fields", host::Json::array({"api_key"})}});
  }
  // OPERATION_TIMEOUT_SEC is read only at this point, so on this path a malformed value surfaces
  // after a wrong provider or a missing key, unlike TIMEOUT_SEC, which is reported before both.
  return build_memory_client(MemoryProviderType::MEM0, {.api_key = std::move(api_key),
                                                        .instruction = std::move(instruction),
                                                        .timeout_sec = timeout_sec,
                                                        .operation_timeout_sec = detail::read_operation_timeout_sec(),
                                                        .host = std::move(server_host)});
}

}  // namespace vesk_memory::builder
