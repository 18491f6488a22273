/*
 * Works out which maintenance targets a configuration can register and freezes a copy of that
 * configuration for the runs. The vector key and the history key are derived independently, and
 * either target alone is enough for a result. Only then is the configuration cloned into a shared
 * read-only snapshot.
 */
#include "vesk_memory/memory_maintenance/runtime/support.hpp"

#include <utility>
#include <variant>

#include "host/text.hpp"
#include "vesk_memory/configuration/shared.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/entry.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"

namespace vesk_memory::memory_maintenance {

std::optional<detail::MemoryMaintenanceRuntimeSupport> _resolve_memory_maintenance_runtime_support(
    const builder::MemoryConfigInput& config, const std::optional<EmbeddedInMemoryStore>& in_memory_store) {
  // Borrowed from the caller's optional for the calls below, with null standing for no store in
  // memory.
  const EmbeddedInMemoryStore* in_memory = in_memory_store ? &*in_memory_store : nullptr;
  if (std::holds_alternative<std::monostate>(config)) return std::nullopt;

  const std::optional<std::string> history_path = resolve_persistent_mem0_history_db_path(config);
  const std::optional<std::string> vector_scheduler_key =
      build_memory_maintenance_scheduler_key_from_manager_config(config, in_memory);
  const bool store_supported = supports_memory_maintenance_store_scanner_from_manager_config(config, in_memory);
  std::optional<std::string> normalized_vector_key = _normalize_scheduler_key(vector_scheduler_key);
  std::optional<std::string> sqlite_history_scheduler_key;
  // An empty path is treated like a missing one, so no history key is built from it.
  if (history_path && !history_path->empty())
    sqlite_history_scheduler_key = build_sqlite_history_scheduler_key(*history_path);

  // Evaluated before the key is moved into the result. A supported store whose key is only blanks
  // gives false, since normalising leaves no key.
  const bool vector_maintenance_supported = store_supported && normalized_vector_key.has_value();
  // An unsupported store with a history file still passes: the result then carries the history key
  // and a false vector flag, along with the vector key if there is one.
  if (!vector_maintenance_supported && !sqlite_history_scheduler_key) return std::nullopt;

  // Taken last, and only for a configuration that registers something.
  return detail::MemoryMaintenanceRuntimeSupport{
      .vector_scheduler_key = std::move(normalized_vector_key),
      .vector_maintenance_supported = vector_maintenance_supported,
      .sqlite_history_scheduler_key = std::move(sqlite_history_scheduler_key),
      .config_snapshot =
          std::make_shared<const builder::MemoryConfigInput>(_clone_memory_maintenance_runtime_config(config)),
      .in_memory_store = vector_maintenance_supported ? in_memory_store : std::nullopt,
  };
}

std::optional<std::string> _normalize_scheduler_key(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // Stripping comes before the emptiness test, so " a " becomes "a" while a key of blanks alone
  // becomes no key.
  std::string key = host::py_strip(*value);
  if (key.empty()) return std::nullopt;
  return key;
}

builder::MemoryConfigInput _clone_memory_maintenance_runtime_config(const builder::MemoryConfigInput& config) {
  // Rebuilt from its three parts, so a derived configuration becomes a plain one and nothing of
  // the caller's object is shared but the live invokers.
  if (const auto* manager_config = std::get_if<builder::MemoryManagerConfig>(&config)) {
    host::Value payload = manager_config->to_dict();
    const std::string& backend_key = manager_config->get_backend_key();
    host::Value backend_options = manager_config->get_backend_options();
    return builder::MemoryManagerConfig(payload, backend_key, backend_options);
  }
  if (const auto* payload = std::get_if<host::Value>(&config)) return builder::clone_memory_config_payload(*payload);
  // An absent configuration stays absent. The resolver above returns before cloning in that case,
  // so it does not reach this line.
  return std::monostate{};
}

}  // namespace vesk_memory::memory_maintenance
