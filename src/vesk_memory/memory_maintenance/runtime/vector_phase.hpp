// The vector-store phase of a scheduled maintenance run, once the lease is held: the
// knowledge-graph pieces of the run, queued graph retries replayed, then the maintenance job
// (retention, then deduplication) with graph synchronisation.
//
//   auto [result, support] = co_await _run_vector_memory_maintenance(
//       {.memory_client = client, .scanner = scanner, .config = snapshot, .settings = settings,
//        .renew_lease = renew, .adopt_knowledge_support = keep});
//
// The job's coordinator: none without a knowledge-graph section; the plain orchestrator when
// the scanner is no retry store; otherwise, after replaying earlier runs' retries through the
// orchestrator, a durable wrapper that queues this run's failed synchronisations.
// Internal to the maintenance runtime.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "host/task.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"
#include "vesk_memory/memory_maintenance/run_result.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"

namespace vesk_memory::clients {
class BaseMemoryClient;
}

namespace vesk_memory::knowledge {
class BaseKnowledgeClient;
class MemoryKnowledgeOrchestrator;
}  // namespace vesk_memory::knowledge

namespace vesk_memory::memory_maintenance {

namespace detail {

// The knowledge-graph pieces one run builds and owns.
struct MemoryMaintenanceKnowledgeSupport {
  // Built around the run's memory client; synchronises maintenance changes with the graph.
  std::shared_ptr<knowledge::MemoryKnowledgeOrchestrator> coordinator;
  // Given to the orchestrator; the run's clean-up releases it.
  std::shared_ptr<knowledge::BaseKnowledgeClient> knowledge_client;
};

}  // namespace detail

struct BuildMemoryMaintenanceKnowledgeSupportArgs {
  std::shared_ptr<clients::BaseMemoryClient> memory_client;
  std::shared_ptr<const builder::MemoryConfigInput> config;  // null: no configuration
};

// Nothing when the configuration has no (or an empty) knowledge-graph section; else a new
// extractor (built first), a new knowledge client and an orchestrator over them and the memory
// client. The builders' errors propagate (ValueError for missing settings, RuntimeError when
// the knowledge-graph components are not linked in).
std::optional<detail::MemoryMaintenanceKnowledgeSupport> _build_memory_maintenance_knowledge_support(
    BuildMemoryMaintenanceKnowledgeSupportArgs args);

struct RunVectorMemoryMaintenanceArgs {
  std::shared_ptr<clients::BaseMemoryClient> memory_client;
  std::shared_ptr<BaseMemoryMaintenanceStoreScanner> scanner;
  std::shared_ptr<const builder::MemoryConfigInput> config;  // the configuration snapshot
  MemoryMaintenanceSettings settings;
  LeaseRenewer renew_lease;  // the acquired lease's renew()
  // Called with the knowledge support as soon as it is built, before anything else can fail,
  // so the caller releases its knowledge client whatever the phase's outcome.
  std::function<void(const detail::MemoryMaintenanceKnowledgeSupport&)> adopt_knowledge_support;
};

// The job's result (no history outcome yet) and the knowledge support, when one was built.
// Errors of the knowledge builders, of the job's construction and MemoryMaintenanceLeaseLostError
// propagate; the job absorbs other phase errors into the result.
host::Task<std::pair<MemoryMaintenanceRunResult, std::optional<detail::MemoryMaintenanceKnowledgeSupport>>>
_run_vector_memory_maintenance(RunVectorMemoryMaintenanceArgs args);

}  // namespace vesk_memory::memory_maintenance
