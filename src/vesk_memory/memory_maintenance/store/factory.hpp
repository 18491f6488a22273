// What scheduled maintenance needs of a memory-manager configuration's vector store: its
// scheduler key, whether it can be maintained, and a store scanner for one run.
//
//   auto key = build_memory_maintenance_scheduler_key_from_manager_config(config);
//   if (key && supports_memory_maintenance_store_scanner_from_manager_config(config)) {
//     auto scanner = build_memory_maintenance_store_scanner_from_manager_config(config);
//   }
//
// The vector-store section is the first map among "memory_store" (public shape) and
// "vector_store" (native shape); every section handed on is a private deep copy, so the
// caller's configuration never changes. Only a provider reading "elasticsearch" (trimmed, any
// case) is supported.
//
// The Elasticsearch scanner lives in its own library target,
// vesk_memory_maintenance_elasticsearch, which registers its builder here when it is linked;
// keys and the support answer never need it.
// Raises only what the calls below raise: host::ImportError "the Elasticsearch maintenance
// store is not linked into this program" when building a scanner without the adapter, and
// the scanner constructor's ValueErrors.
// NOTE: thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/value.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"

namespace vesk_memory::memory_maintenance {

// Nothing without a vector-store section with a non-blank text provider; any provider gets a key.
std::optional<std::string> build_memory_maintenance_scheduler_key_from_manager_config(
    const builder::MemoryConfigInput& config);

// True for a vector-store section whose provider reads "elasticsearch".
bool supports_memory_maintenance_store_scanner_from_manager_config(const builder::MemoryConfigInput& config);

// A copy of the vector-store section, or nothing when the configuration has none.
std::optional<host::Value> resolve_memory_store_section(const builder::MemoryConfigInput& config);

// A new scanner built from a new copy of the section, or null when the configuration is not
// supported.
std::shared_ptr<BaseMemoryMaintenanceStoreScanner> build_memory_maintenance_store_scanner_from_manager_config(
    const builder::MemoryConfigInput& config);

// Builds the Elasticsearch scanner from a vector-store section (a private copy).
using ElasticsearchMaintenanceScannerBuilder =
    std::function<std::shared_ptr<BaseMemoryMaintenanceStoreScanner>(host::Value vector_store)>;

// Called by the adapter's registration at start-up; replaces an earlier builder. An empty
// function removes it.
void register_elasticsearch_maintenance_scanner_builder(ElasticsearchMaintenanceScannerBuilder builder);

}  // namespace vesk_memory::memory_maintenance
