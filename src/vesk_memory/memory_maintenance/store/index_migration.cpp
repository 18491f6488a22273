/*
 * Runs the Elasticsearch index migration for the memory store of a manager configuration while
 * holding that store's maintenance lease. The configuration is resolved twice: into a store object
 * that the migration works on, and into a scanner that also hands out leases. An adapter turns the
 * lease's yes-or-no answers into exceptions, which is how a refused or lost lease stops the
 * migration. The scanner has to outlive the lease, so it is closed last, whether the migration
 * succeeded or failed.
 */
#include "vesk_memory/memory_maintenance/store/index_migration.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "host/errors.hpp"
#include "host/text.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/maintenance_contracts/errors.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

// The store's construction options from the section; it creates nothing when constructed.
host::Value::Map store_options(const host::Value& section) {
  const host::Value* provider = section.find("provider");
  const host::Value* config = section.find("config");
  if (provider == nullptr || !provider->is_string() ||
      host::lower(host::py_strip(provider->as_string())) != "elasticsearch" || config == nullptr ||
      !config->is_map()) {
    throw host::ValueError("The memory index migration needs an Elasticsearch memory store with a config mapping");
  }
  host::Value::Map options = config->as_map();
  // Overrides whatever the section says, so that building the store does not make an index under
  // the name being migrated.
  options.insert_or_assign("auto_create_index", host::Value(false));
  return options;
}

// The store's maintenance lease as the migration holds it: refused or lost, it ends the
// migration with MemoryMaintenanceLeaseLostError.
class MigrationMaintenanceLease final : public clients::IndexMigrationLease {
 public:
  explicit MigrationMaintenanceLease(std::shared_ptr<MemoryMaintenanceLease> lease) : _lease(std::move(lease)) {}

  host::Task<void> acquire() override {
    // The lease reports a refusal as false. Without the throw, the migration would go on beside
    // the holder.
    if (!co_await _lease->acquire()) {
      throw MemoryMaintenanceLeaseLostError(
          {.message = "Another process holds the maintenance lease of this store; run the index migration again "
                      "once it is released."});
    }
  }

  host::Task<void> renew() override {
    // A false answer means the lease is no longer held, so the migration must not go on as if it
    // were.
    if (!co_await _lease->renew()) throw MemoryMaintenanceLeaseLostError();
  }

  host::Task<void> release() override { co_await _lease->release(); }

 private:
  const std::shared_ptr<MemoryMaintenanceLease> _lease;
};

}  // namespace

host::Task<clients::IndexMigrationReport> migrate_memory_store_index(builder::MemoryConfigInput config,
                                                                     clients::IndexMigrationObserver observer,
                                                                     std::size_t batch_size) {
  const std::optional<host::Value> section = resolve_memory_store_section(config);
  if (!section) throw host::ValueError("The memory index migration needs a memory store section");
  auto store = std::make_shared<clients::ElasticsearchDB>(store_options(*section));
  // The lease is taken under the store's scheduler key, so hosts configured for the same store
  // compete for the same lease.
  const std::optional<std::string> key = build_memory_maintenance_scheduler_key_from_manager_config(config);
  const auto scanner = build_memory_maintenance_store_scanner_from_manager_config(config);
  // The scanner is asked whether it can also create leases. A null scanner casts to null too, and
  // both cases are refused below.
  const auto leases = std::dynamic_pointer_cast<MaintenanceLeaseFactory>(scanner);
  if (!key || !leases) throw host::ValueError("The memory store of this configuration has no maintenance lease");
  // A coroutine cannot co_await inside a catch handler, so the error is carried out of it and
  // thrown again after the close.
  std::exception_ptr failure;
  clients::IndexMigrationReport report;
  try {
    // Created inside the try, so that a failure here still leads to the scanner being closed.
    auto lease = std::make_shared<MigrationMaintenanceLease>(leases->create_maintenance_lease(*key));
    report = co_await clients::migrate_memory_index(store, std::move(lease), std::move(observer), batch_size);
  } catch (...) {
    failure = std::current_exception();
  }
  // The lease borrowed the scanner's client: closed only now.
  if (const auto closable = std::dynamic_pointer_cast<AsyncClosable>(scanner)) {
    try {
      co_await closable->close();
    } catch (...) {
      // The migration's own error wins over one from the close. A close that fails after a
      // successful migration is raised in place of the report.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return report;
}

}  // namespace vesk_memory::memory_maintenance
