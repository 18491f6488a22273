#include "vesk_memory/memory_maintenance/job.hpp"

#include <exception>

#include "host/errors.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_memory/maintenance_contracts/errors.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

vesk_core::Logger& job_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.job");
  return *instance;
}

}  // namespace

MemoryMaintenanceJob::MemoryMaintenanceJob(Options options)
    : _scanner(options.scanner),
      _retention_job({.scanner = options.scanner,
                      .mutation_coordinator = options.mutation_coordinator,
                      .clock = options.clock}),
      _dedupe_job({.memory_client = std::move(options.memory_client),
                   .scanner = options.scanner,
                   .mutation_coordinator = options.mutation_coordinator,
                   .clock = options.clock}) {}

host::Task<MemoryMaintenanceRunResult> MemoryMaintenanceJob::run(MemoryMaintenanceRunArgs args) {
  std::pair<MemoryRetentionRunResult, std::optional<std::string>> retention;
  if (args.retention_enabled) {
    retention = co_await _run_phase<MemoryRetentionRunResult>(
        "retention", MemoryRetentionRunResult{}, [this, &args] {
          return _retention_job.run({.retention_days = args.retention_days,
                                     .renew_lease = args.renew_lease});
        });
  }
  std::pair<dedupe::SemanticMemoryDedupeRunResult, std::optional<std::string>> dedupe;
  const auto* no_dedupe = dynamic_cast<const DedupeUnavailable*>(_scanner.get());
  if (args.dedupe_enabled && no_dedupe != nullptr) {
    // Said on every run: the host asked for dedupe and gets none on this store.
    job_logger().warning("memory_dedupe_skipped scanner=%s reason=%s cause=deduplication is not available on "
                         "this memory store",
                         _scanner->class_name(), no_dedupe->dedupe_unavailable_reason());
  } else if (args.dedupe_enabled) {
    dedupe = co_await _run_phase<dedupe::SemanticMemoryDedupeRunResult>(
        "dedupe", dedupe::SemanticMemoryDedupeRunResult{}, [this, &args] {
          return _dedupe_job.run({.similarity_threshold = args.similarity_threshold,
                                  .max_candidates_per_anchor = args.max_candidates_per_anchor,
                                  .max_target_memories = args.max_target_memories,
                                  .lookback_days = args.lookback_days,
                                  .renew_lease = args.renew_lease});
        });
  }
  co_return MemoryMaintenanceRunResult({.retention = std::move(retention.first),
                                        .dedupe = std::move(dedupe.first),
                                        .retention_error = std::move(retention.second),
                                        .dedupe_error = std::move(dedupe.second)});
}

template <class Result>
host::Task<std::pair<Result, std::optional<std::string>>> MemoryMaintenanceJob::_run_phase(
    std::string phase, Result default_result, std::function<host::Task<Result>()> run_phase) {
  std::string error_type;
  std::string cause;
  try {
    // Starting the phase is inside the isolation too: a failure to start is a phase failure.
    Result result = co_await run_phase();
    co_return std::pair<Result, std::optional<std::string>>{std::move(result), std::nullopt};
  } catch (const MemoryMaintenanceLeaseLostError&) {
    // Another process may be maintaining the store now: the whole run stops here.
    throw;
  } catch (const host::Exception& error) {
    // Cancellation is no host::Exception and passes through untouched.
    error_type = error.class_name();
    cause = vesk_core::failure_cause(error);
  }
  // The cause in the library's words (a file and what is wrong with it, SQLite's "database or
  // disk is full"): the class alone sends the host nowhere.
  job_logger().error("memory_maintenance_phase_failed phase=%s error_type=%s cause=%s fallback=empty_result", phase,
                     error_type, cause);
  co_return std::pair<Result, std::optional<std::string>>{std::move(default_result), error_type};
}

}  // namespace vesk_memory::memory_maintenance
