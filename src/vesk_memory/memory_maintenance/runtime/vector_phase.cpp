/*
 * Runs the vector-store phase as one coroutine that either ends early with an empty result or
 * awaits a single maintenance job. The steps depend on their order: the index check comes before
 * anything is built, the graph support reaches the caller before the first step that could lose
 * it, and old retries are replayed before the job makes new changes. The graph coordinator is the
 * thread through it all: built from the configuration, possibly wrapped so that failures are
 * stored, then given to the job. The scanner serves three roles here, as index probe, retry store
 * and the job's source.
 */
#include "vesk_memory/memory_maintenance/runtime/vector_phase.hpp"

#include <variant>

#include "host/pyjson.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/configuration/shared.hpp"
#include "vesk_memory/knowledge/contracts/base.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"
#include "vesk_memory/maintenance_contracts/mutation.hpp"
#include "vesk_memory/memory_maintenance/job.hpp"
#include "vesk_memory/memory_maintenance/runtime/factories.hpp"
#include "vesk_memory/memory_maintenance/runtime/logger.hpp"
#include "vesk_memory/memory_maintenance/runtime/retry.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

// The static fallback lives until the program ends, so the returned reference holds for a null
// pointer too. For a non-null pointer it is valid only as long as the caller keeps the
// configuration alive.
const builder::MemoryConfigInput& config_or_none(const std::shared_ptr<const builder::MemoryConfigInput>& config) {
  static const builder::MemoryConfigInput none{std::monostate{}};
  return config ? *config : none;
}

}  // namespace

std::optional<detail::MemoryMaintenanceKnowledgeSupport> _build_memory_maintenance_knowledge_support(
    BuildMemoryMaintenanceKnowledgeSupportArgs args) {
  const builder::MemoryConfigInput& config = config_or_none(args.config);
  // Tested before the factories are fetched, so a configuration without a graph section never
  // meets the builders or their errors.
  if (!host::truthy(builder::extract_knowledge_graph_config(config))) return std::nullopt;
  const detail::MemoryMaintenanceRuntimeFactories factories = detail::memory_maintenance_runtime_factories();
  // The extractor first: when both are misconfigured, its error is the one reported.
  auto text_to_graph_extractor = factories.text_to_graph_extractor_builder(config);
  // The client ends up with two owners: the orchestrator's options take a copy of the pointer, and
  // the returned support takes the original.
  auto knowledge_client = factories.knowledge_client_builder(config);
  auto coordinator = std::make_shared<knowledge::MemoryKnowledgeOrchestrator>(
      knowledge::MemoryKnowledgeOrchestrator::Options{.memory_client = std::move(args.memory_client),
                                                      .text_to_graph_extractor = std::move(text_to_graph_extractor),
                                                      .knowledge_client = knowledge_client});
  return detail::MemoryMaintenanceKnowledgeSupport{.coordinator = std::move(coordinator),
                                                   .knowledge_client = std::move(knowledge_client)};
}

// The arguments are taken by value, so the coroutine's frame holds the client, scanner and
// configuration across every suspension.
host::Task<std::pair<MemoryMaintenanceRunResult, std::optional<detail::MemoryMaintenanceKnowledgeSupport>>>
_run_vector_memory_maintenance(RunVectorMemoryMaintenanceArgs args) {
  // A store made by its first write has nothing to maintain before it: a run would only fail,
  // phase by phase, on the missing index.
  if (auto* presence = dynamic_cast<MemoryIndexPresence*>(args.scanner.get())) {
    // A scanner that does not implement MemoryIndexPresence makes the cast null, and the run goes
    // on without this check.
    if (!co_await presence->memory_index_exists()) {
      runtime_logger().info("memory_maintenance_vector_run_skipped scanner=%s cause=the memory index does not exist "
                            "yet (no memory has been stored), so there is nothing to maintain",
                            args.scanner->class_name());
      // The adopt callback has not been called on this path, so the caller has no knowledge client
      // to release.
      co_return std::make_pair(MemoryMaintenanceRunResult::empty(),
                               std::optional<detail::MemoryMaintenanceKnowledgeSupport>{});
    }
  }
  std::optional<detail::MemoryMaintenanceKnowledgeSupport> support =
      _build_memory_maintenance_knowledge_support({.memory_client = args.memory_client, .config = args.config});
  if (support && args.adopt_knowledge_support) args.adopt_knowledge_support(*support);

  std::shared_ptr<MemoryMaintenanceMutationCoordinator> coordinator;
  if (support) coordinator = support->coordinator;
  // Looked up in every phase, graph or not.
  MemoryMaintenanceMutationRetryStore* retry_store = _resolve_maintenance_mutation_retry_store(*args.scanner);
  if (coordinator && retry_store != nullptr) {
    // Earlier runs' failures go first, through the plain orchestrator, before new work.
    co_await _replay_maintenance_mutation_retries({.coordinator = coordinator, .retry_store = retry_store});
    // The store is the run's scanner, which outlives the job.
    PersistMaintenanceMutationFailures persist_failures = [retry_store](MemoryMaintenanceMutationResult result) {
      return _persist_maintenance_mutation_failures({.retry_store = retry_store, .result = std::move(result)});
    };
    // The right-hand side is finished before the assignment, so the wrapper takes over the
    // orchestrator pointer and the variable then names the wrapper. The support still holds the
    // plain orchestrator.
    coordinator = std::make_shared<DurableMemoryMaintenanceMutationCoordinator>(
        DurableMemoryMaintenanceMutationCoordinator::Options{.coordinator = std::move(coordinator),
                                                             .persist_failures = std::move(persist_failures)});
  }

  // A null coordinator is passed on as it is when no graph is configured.
  MemoryMaintenanceJob job({.memory_client = args.memory_client,
                            .scanner = args.scanner,
                            .mutation_coordinator = std::move(coordinator)});
  MemoryMaintenanceRunArgs run_args{.similarity_threshold = args.settings.similarity_threshold,
                                    .max_candidates_per_anchor = args.settings.max_candidates_per_anchor,
                                    .max_target_memories = args.settings.max_target_memories,
                                    .lookback_days = args.settings.lookback_days,
                                    .retention_days = args.settings.retention_days,
                                    .retention_enabled = args.settings.retention_enabled,
                                    .dedupe_enabled = args.settings.dedupe_enabled,
                                    .renew_lease = args.renew_lease};
  MemoryMaintenanceRunResult result = co_await job.run(std::move(run_args));
  // The pair holds the same objects that the adopt callback received, not new ones.
  co_return std::make_pair(std::move(result), std::move(support));
}

}  // namespace vesk_memory::memory_maintenance
