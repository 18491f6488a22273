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
// caller's configuration never changes. Two providers (trimmed, any case) are supported:
// "elasticsearch", and the embedded "memory" store (embedded_factory.hpp) in a file, or in memory
// when the manager hands over its own store (`in_memory`; a store in memory is nobody else's).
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
#include "vesk_memory/memory_maintenance/store/embedded_factory.hpp"

namespace vesk_memory::memory_maintenance {

// Nothing without a vector-store section with a non-blank text provider; any provider gets a key.
// An embedded store's key tells its file by identity, or names the in-memory store handed over.
std::optional<std::string> build_memory_maintenance_scheduler_key_from_manager_config(
    const builder::MemoryConfigInput& config, const EmbeddedInMemoryStore* in_memory = nullptr);

// True for a vector-store section whose provider reads "elasticsearch", and for an embedded
// "memory" store in a file or handed over in memory.
bool supports_memory_maintenance_store_scanner_from_manager_config(const builder::MemoryConfigInput& config,
                                                                    const EmbeddedInMemoryStore* in_memory = nullptr);

// A copy of the vector-store section, or nothing when the configuration has none.
std::optional<host::Value> resolve_memory_store_section(const builder::MemoryConfigInput& config);

// A new scanner built from a new copy of the section, or null when the configuration is not
// supported.
std::shared_ptr<BaseMemoryMaintenanceStoreScanner> build_memory_maintenance_store_scanner_from_manager_config(
    const builder::MemoryConfigInput& config, const EmbeddedInMemoryStore* in_memory = nullptr);

// Builds the Elasticsearch scanner from a vector-store section (a private copy).
using ElasticsearchMaintenanceScannerBuilder =
    std::function<std::shared_ptr<BaseMemoryMaintenanceStoreScanner>(host::Value vector_store)>;

// Called by the adapter's registration at start-up; replaces an earlier builder. An empty
// function removes it.
void register_elasticsearch_maintenance_scanner_builder(ElasticsearchMaintenanceScannerBuilder builder);

}  // namespace vesk_memory::memory_maintenance
