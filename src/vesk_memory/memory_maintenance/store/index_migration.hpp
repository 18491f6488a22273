// The one call that moves a memory manager's Elasticsearch memory index of an earlier layout to
// this version's, online, under the store's maintenance lease (so it never runs beside another
// host's migration or maintenance run of the same store).
//
//   IndexMigrationReport report = co_await migrate_memory_store_index(config);
//   // report.copied, report.already_present, report.total
//
// The configuration is the manager's (public or native shape); its memory store must be
// Elasticsearch. The migration itself is ElasticsearchIndexMigration
// (clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_migration.hpp): run again after any failure or
// crash, it goes on from where the last run stood. An index already of this version's layout
// is left as it is, and the report counts its documents as already present.
//
// Raises host::ValueError for a configuration without an Elasticsearch memory store,
// host::ImportError when vesk_memory_maintenance_elasticsearch (which provides the lease) is not
// linked, MemoryMaintenanceLeaseLostError while another process holds the lease or once it is
// lost, and the migration's errors.
#pragma once

#include <cstddef>

#include "host/task.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_migration.hpp"
#include "vesk_memory/configuration/config.hpp"

namespace vesk_memory::memory_maintenance {

host::Task<clients::IndexMigrationReport> migrate_memory_store_index(
    builder::MemoryConfigInput config, clients::IndexMigrationObserver observer = {},
    std::size_t batch_size = clients::DEFAULT_MIGRATION_BATCH_SIZE);

}  // namespace vesk_memory::memory_maintenance
