// The client factories: the memory client a manager talks to, built from its arguments, its
// configuration and the environment.
//
//   auto client = builder::build_from_env(std::nullopt, std::nullopt, std::nullopt, config);
//   auto http = builder::build_memory_client("mem0", {.api_key = "k", .host = "http://h:8000"});
//
// Environment variables are read on every call, never cached: MEMORY_PROVIDER (HTTP path),
// TIMEOUT_SEC (both paths), MEM0_API_KEY (HTTP path, only without an api_key argument).
// Every call builds a new client; nothing here logs, connects or takes a lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_memory/backends/resolver.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::builder {

// The named arguments build_memory_client hands, unchanged, to the registered client's
// constructor. For "mem0" (Mem0Client) `api_key` is required.
struct MemoryClientArgs {
  std::optional<std::string> api_key;
  std::optional<std::string> instruction;
  int timeout_sec = 30;
  std::optional<int> operation_timeout_sec;
  std::optional<std::string> host;
};

// The memory client for `config`, else the HTTP client.
//
// A present `config` (any MemoryManagerConfig; a payload that is truthy, e.g. a non-empty map)
// goes to backends::build_configured_memory_client with `instruction` and TIMEOUT_SEC;
// `api_key` and `host` are ignored there. Otherwise (nothing, an empty map) the provider is
// MEMORY_PROVIDER lower-cased ("mem0" when unset or empty), the timeout TIMEOUT_SEC, the key
// `api_key` or else MEM0_API_KEY, and the result build_memory_client(MEM0, ...).
//
// Raises, on the HTTP path in this order:
//   host::ValueError "TIMEOUT_SEC must be a whole number of seconds, got '<value>'" for a
//     TIMEOUT_SEC that is no integer (also on the configured path, first);
//   MemoryConfigurationError, default message, debug_info {"class_name", "operation":
//     "memory.build_from_env", "provider_source": "environment"} for a provider other than
//     "mem0";
//   MemoryConfigurationError, default message, debug_info {"class_name", "operation":
//     "memory.build_from_env", "missing_fields": ["api_key"]} when no key is found.
// Errors of the configured path (host::ValueError "No configured memory backend adapter can
// handle the provided config", an adapter's own) pass unchanged.
// NOTE: an empty api_key given by the caller is a key: MEM0_API_KEY is not read then (the
// service client reads it when it starts, and names the empty key if it is unset too).
std::shared_ptr<clients::BaseMemoryClient> build_from_env(
    std::optional<std::string> api_key = std::nullopt,
    std::optional<std::string> instruction = std::nullopt,
    std::optional<std::string> host = std::nullopt, MemoryConfigInput config = {});

// Raises MemoryConfigurationError "host is given beside a configuration: ..." (debug_info
// "invalid_fields": ["host", "config"]) when both are given: the configuration selects the
// in-process engine, and the host would be ignored. The manager's default client factory calls
// it before build_from_env, which itself ignores such a host (the maintenance runtime rebuilds
// clients through it).
void refuse_host_beside_config(const std::optional<std::string>& host, const MemoryConfigInput& config);

// A new client of the provider registered under `provider` lower-cased (no trimming), built
// from `args`. Raises MemoryConfigurationError "The configured memory provider is not
// supported. Choose a supported provider and try again." with debug_info {"class_name",
// "operation": "memory.build_client"} for an unknown name; a constructor's failure
// (host::TypeError for "mem0" without an api_key) propagates unchanged.
std::shared_ptr<clients::BaseMemoryClient> build_memory_client(std::string_view provider,
                                                               MemoryClientArgs args = {});
std::shared_ptr<clients::BaseMemoryClient> build_memory_client(MemoryProviderType provider,
                                                               MemoryClientArgs args = {});

namespace detail {

using ClientConstructor = std::function<std::shared_ptr<clients::BaseMemoryClient>(MemoryClientArgs)>;

// The provider registry: provider name to the constructor of its client class. One entry,
// "mem0" (Mem0Client); built once, never changed.
const std::map<std::string, ClientConstructor, std::less<>>& provider_registry();

// build_from_env() resolving the configured path among `adapters` instead of the built-in
// registry. Do not use directly.
std::shared_ptr<clients::BaseMemoryClient> build_from_env(std::optional<std::string> api_key,
                                                          std::optional<std::string> instruction,
                                                          std::optional<std::string> host,
                                                          MemoryConfigInput config,
                                                          backends::detail::AdapterList adapters);

// TIMEOUT_SEC read as Python's int() reads text, 30 when unset or empty; a value beyond the
// range of int is held at its end. Raises host::ValueError naming the variable and quoting the
// value (cut after 100 bytes) for text that is no integer; the parse error is its cause.
int read_timeout_sec();
// OPERATION_TIMEOUT_SEC read alike; nothing when unset or empty (the client's default, four
// times its request limit).
std::optional<int> read_operation_timeout_sec();
// The variable `name` read as TIMEOUT_SEC is; nothing when unset or empty.
std::optional<int> read_seconds_env(std::string_view name);

}  // namespace detail

}  // namespace vesk_memory::builder
