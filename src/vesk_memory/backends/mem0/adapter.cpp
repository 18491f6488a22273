/*
 * Recognises configurations meant for the mem0 engine, brings them into the engine's native map
 * and builds the in-process client from it. Acceptance and compilation test the same two map
 * shapes separately, so a shape added to one must be added to the other.
 */
#include "vesk_memory/backends/mem0/adapter.hpp"

#include <utility>
#include <variant>

#include "host/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/configuration/config_checks.hpp"
#include "vesk_memory/configuration/mem0_config_compiler.hpp"
#include "vesk_memory/configuration/shared/clone.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::backends {

namespace {

bool holds_public_sections(const host::Value& config) {
  if (!config.is_map()) return false;
  // One missing section is enough to fail: a map with just "llm" and "embedding" does not count as
  // public.
  for (std::string_view section : PUBLIC_MEMORY_CONFIG_SECTIONS) {
    if (!config.contains(section)) return false;
  }
  return true;
}

}  // namespace

std::string_view Mem0BackendAdapter::backend_key() const noexcept {
  // The caller gets a view into this string, so it has to outlive the call.
  static const std::string key = str(MemoryProviderType::MEM0);
  return key;
}

bool Mem0BackendAdapter::can_handle_config(const builder::MemoryConfigInput& config) const {
  if (const auto* object = std::get_if<builder::MemoryManagerConfig>(&config))
    return object->get_backend_key() == backend_key();
  const auto* payload = std::get_if<host::Value>(&config);
  // An empty variant ends here too, since it holds no map to inspect.
  if (payload == nullptr || !payload->is_map()) return false;
  return looks_like_mem0_native_config(*payload) || holds_public_sections(*payload);
}

host::Value Mem0BackendAdapter::_compile_config(const builder::MemoryConfigInput& config) {
  // The object's backend key is not tested here; can_handle_config does that when an adapter is
  // chosen.
  if (const auto* object = std::get_if<builder::MemoryManagerConfig>(&config))
    return compile_public_payload_to_mem0_config(object->to_dict(), object->get_backend_options());
  if (const auto* payload = std::get_if<host::Value>(&config)) {
    // Must precede the native test: a full public map contains "llm", which is also a native root
    // key, and would otherwise be cloned without being compiled.
    if (holds_public_sections(*payload)) return compile_public_payload_to_mem0_config(*payload);
    if (looks_like_mem0_native_config(*payload)) return builder::clone_memory_config_payload(*payload);
  }
  throw host::ValueError("Unsupported configured memory payload for Mem0 backend");
}

std::unique_ptr<clients::BaseMemoryClient> Mem0BackendAdapter::build_configured_client(
    ConfiguredClientArgs args) const {
  // Before anything is built: a configuration that can only fail must not yield a client.
  builder::check_memory_config(args.config);
  host::Value native = _compile_config(args.config);
  return std::make_unique<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{
      .config = std::move(native), .instruction = std::move(args.instruction),
      .timeout_sec = args.timeout_sec,
      .operation_timeout_sec = args.operation_timeout_sec});
}

}  // namespace vesk_memory::backends
