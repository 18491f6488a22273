/*
 * Turns a registration's inputs, settings and optional scanner builder into a runner that performs
 * one maintenance run per call. Each call enters run_once, which creates an ownership record, lets
 * run_steps fill it, and passes it to the clean-up whether the steps returned or threw. Within
 * run_steps the memory client comes first, then the scanner, then the lease, and only a held lease
 * opens the vector phase. The result so far then goes to the SQLite history phase, which returns
 * the final one.
 */
#include "vesk_memory/memory_maintenance/runtime/runner.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/knowledge/contracts/base.hpp"
#include "vesk_memory/memory_maintenance/runtime/cleanup.hpp"
#include "vesk_memory/memory_maintenance/runtime/factories.hpp"
#include "vesk_memory/memory_maintenance/runtime/lease.hpp"
#include "vesk_memory/memory_maintenance/runtime/sqlite_phase.hpp"
#include "vesk_memory/memory_maintenance/runtime/vector_phase.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

// Shared by the two places that can find no scanner: a builder returning null during a run, and a
// configuration that yields none.
constexpr const char* UNSUPPORTED_STORE_MESSAGE =
    "Memory maintenance requires a supported vector-store configuration.";

// A null snapshot becomes a default-constructed input. The result is a copy, so the snapshot
// shared with other runs is left alone.
builder::MemoryConfigInput config_of(const detail::MemoryMaintenanceRunnerInputs& inputs) {
  return inputs.config ? *inputs.config : builder::MemoryConfigInput{};
}

// Steps 1 to 5 of a run. Everything built goes into `owned` at once, so the clean-up reaches
// it whatever fails later.
host::Task<MemoryMaintenanceRunResult> run_steps(detail::MemoryMaintenanceRunnerInputs inputs,
                                                 MemoryMaintenanceSettings settings,
                                                 MemoryMaintenanceScannerBuilder scanner_builder,
                                                 std::shared_ptr<detail::MemoryMaintenanceRunResources> owned) {
  owned->memory_client = detail::memory_maintenance_runtime_factories().memory_client_factory(
      inputs.api_key, inputs.instruction, inputs.host, config_of(inputs));
  // Must come before the phases below, because they work through this same client object.
  _serve_manager_store(*owned->memory_client, inputs.in_memory_store);
  MemoryMaintenanceRunResult result = MemoryMaintenanceRunResult::empty();
  // An empty vector key counts as absent: with a vector key of "" and a scheduler key of "a", the
  // lease is taken under "a".
  const std::string vector_key =
      inputs.vector_scheduler_key && !inputs.vector_scheduler_key->empty() ? *inputs.vector_scheduler_key
                                                                           : inputs.scheduler_key;

  if (scanner_builder) {
    owned->scanner = scanner_builder();
    // The client already sits in the record at this point, so throwing here still gets it released
    // by run_once.
    if (owned->scanner == nullptr) throw host::ValueError(UNSUPPORTED_STORE_MESSAGE);
    std::shared_ptr<MemoryMaintenanceLease> lease = co_await _acquire_maintenance_lease(owned->scanner, vector_key);
    owned->lease = lease;
    if (lease) {
      // Not a coroutine lambda: the task must not refer to a closure that may be gone.
      LeaseRenewer renew_lease = [lease] { return lease->renew(); };
      // Puts the knowledge client into the record while the vector phase is still running, so a
      // phase that throws later leaves it within reach of the clean-up.
      auto adopt = [owned](const detail::MemoryMaintenanceKnowledgeSupport& support) {
        owned->knowledge_client = support.knowledge_client;
      };
      auto vector_outcome = co_await _run_vector_memory_maintenance({.memory_client = owned->memory_client,
                                                                     .scanner = owned->scanner,
                                                                     .config = inputs.config,
                                                                     .settings = settings,
                                                                     .renew_lease = std::move(renew_lease),
                                                                     .adopt_knowledge_support = std::move(adopt)});
      // The support came back through `adopt` already, as soon as it was built.
      result = std::move(vector_outcome.first);
    }
  }

  // Receives the vector phase's result, or the empty one when there was no builder or no lease. An
  // exception from any step above skips this phase altogether.
  co_return co_await _run_sqlite_history_maintenance({.memory_client = owned->memory_client,
                                                      .settings = settings,
                                                      .result = std::move(result),
                                                      .enabled = inputs.sqlite_history_enabled});
}

// One run: the steps, then the clean-up on every exit; the steps' outcome stands.
host::Task<MemoryMaintenanceRunResult> run_once(detail::MemoryMaintenanceRunnerInputs inputs,
                                                MemoryMaintenanceSettings settings,
                                                MemoryMaintenanceScannerBuilder scanner_builder) {
  auto owned = std::make_shared<detail::MemoryMaintenanceRunResources>();
  std::optional<MemoryMaintenanceRunResult> result;
  // C++ does not allow co_await inside a catch handler, so the exception is parked here and the
  // clean-up awaited after the try block.
  std::exception_ptr error;
  try {
    result.emplace(co_await run_steps(std::move(inputs), std::move(settings), std::move(scanner_builder), owned));
  } catch (...) {
    error = std::current_exception();
  }
  // The steps have ended by now, by return or by throw, so the record's contents can be moved out.
  co_await detail::_cleanup_memory_maintenance_run(std::move(*owned));
  // Rethrown only once the clean-up is done. With no error stored, the emplace above succeeded, so
  // the dereference below finds a value.
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

}  // namespace

// The closure keeps its captures and hands copies to run_once, which takes its parameters by value
// and moves from them. Repeated calls therefore start from the same inputs, and a running task
// does not refer back to the closure.
MemoryMaintenanceRunner _build_memory_maintenance_runner(BuildMemoryMaintenanceRunnerArgs args) {
  return MemoryMaintenanceRunner{
      .name = "_runner",
      .fn = [inputs = std::move(args.inputs), settings = std::move(args.settings),
             scanner_builder = std::move(args.scanner_builder)] { return run_once(inputs, settings, scanner_builder); }};
}

void _serve_manager_store(clients::BaseMemoryClient& memory_client,
                          const std::optional<EmbeddedInMemoryStore>& in_memory_store) {
  // Both the optional and the callable inside it can be empty, so both are tested before the call
  // below.
  if (!in_memory_store || !in_memory_store->store) return;
  auto* engine_client = dynamic_cast<clients::Mem0SDKClient*>(&memory_client);
  // The store callable is invoked only past this point, so a client of another type never triggers
  // it.
  if (engine_client == nullptr) return;
  engine_client->share_in_memory_store(in_memory_store->store());
}

std::shared_ptr<BaseMemoryMaintenanceStoreScanner> _require_memory_maintenance_store_scanner(
    const builder::MemoryConfigInput& config, const EmbeddedInMemoryStore* in_memory) {
  std::shared_ptr<BaseMemoryMaintenanceStoreScanner> scanner =
      build_memory_maintenance_store_scanner_from_manager_config(config, in_memory);
  // Turns the factory's null into an exception, so a caller that gets a scanner back need not test
  // it.
  if (scanner == nullptr) throw host::ValueError(UNSUPPORTED_STORE_MESSAGE);
  return scanner;
}

}  // namespace vesk_memory::memory_maintenance
