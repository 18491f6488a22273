// Mem0SDKClient's delete: the listed (or named) memories of the caller's scopes snapshotted as
// targets, deleted through the vector store's bulk path from two targets on (inside their write
// sections, from their rows read afresh), else one engine delete per memory in bounded waves;
// one DELETE row per memory whose deletion completed. Deleting is idempotent: a target another
// writer deleted after the lookup completes too (a debug line names it), without a history
// row of this call.
#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/cancellation.hpp"
#include "host/errors.hpp"
#include "host/keyed_lock.hpp"
#include "host/library_cause.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/memory/write_stands.hpp"
#include "mem0/vector_stores/base.hpp"
#include "mem0/vector_stores/read_back.hpp"
#include "mem0/vector_stores/store_file.hpp"
#include "mem0/vector_stores/store_reads.hpp"
#include "vesk_memory/clients/mem0/core/mem0_operation_limit.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client_detail.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_memory_items.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_errors.hpp"
#include "vesk_memory/clients/mem0/sdk/put_back_records.hpp"
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"
#include "vesk_memory/clients/owner_delete.hpp"
#include "vesk_memory/utils/ids_for_log.hpp"

namespace vesk_memory::clients {

using host::Json;

namespace {

// The least time the owner's scope delete holds the put-back records of its scope.
constexpr std::chrono::milliseconds MIN_PUT_BACK_HOLD = std::chrono::minutes(10);

}  // namespace

namespace mem0_sdk_detail {

namespace {

// How one engine delete ended.
struct EngineDeleteOutcome {
  std::exception_ptr error;
  bool already_gone = false;  // the engine found no such memory: nothing written
};

// Deletes one memory and keeps its outcome instead of raising it, so one failure neither
// stops nor cancels the other deletes of its wave.
host::Task<void> delete_one(std::shared_ptr<mem0::AsyncMemory> client, std::string memory_id,
                            std::shared_ptr<EngineDeleteOutcome> outcome) {
  try {
    (void)co_await client->delete_(std::move(memory_id));
  } catch (const mem0::MemoryNotFoundError&) {
    outcome->already_gone = true;
  } catch (...) {
    outcome->error = std::current_exception();
  }
}

// The targets still stored, rebuilt from their rows as they are now, in the targets' order,
// with the rows' versions when the store deletes in bulk conditionally.
struct FreshTargets {
  std::vector<SDKDeleteTarget> targets;
  std::map<std::string, mem0::RowVersion> versions;
};

host::Task<FreshTargets> refreshed_targets(std::shared_ptr<mem0::AsyncMemory> engine,
                                           std::vector<SDKDeleteTarget> targets) {
  std::vector<std::string> ids;
  ids.reserve(targets.size());
  for (const SDKDeleteTarget& target : targets) ids.push_back(target.memory_id);
  std::shared_ptr<mem0::VectorStoreBase> store = engine->vector_store();
  FreshTargets fresh;
  std::vector<mem0::OutputData> rows;
  if (auto* versioned = dynamic_cast<mem0::SupportsConditionalDeleteMany*>(store.get())) {
    auto read = [store, versioned, ids] { return versioned->get_many_versioned(ids); };
    for (mem0::VersionedRow& row : co_await host::to_thread(std::move(read))) {
      fresh.versions.insert_or_assign(row.row.id, row.version);
      rows.push_back(std::move(row.row));
    }
  } else if (auto* filtered = dynamic_cast<mem0::SupportsFilteredGet*>(store.get())) {
    auto read = [store, filtered, ids] { return filtered->get_many(ids, Json::object()); };
    rows = co_await host::to_thread(std::move(read));
  } else {
    auto read = [store, ids] {
      std::vector<mem0::OutputData> found;
      for (const std::string& id : ids) {
        if (std::optional<mem0::OutputData> row = store->get(id)) found.push_back(std::move(*row));
      }
      return found;
    };
    rows = co_await mem0::read_store(store, std::move(read));
  }
  const Json records = _sdk_memory_records_from_results(_format_vector_store_list_results(std::move(rows)));
  std::map<std::string, SDKDeleteTarget> by_id;
  for (SDKDeleteTarget& target : build_unique_sdk_delete_targets(std::vector<Json>(records.begin(), records.end()))) {
    std::string id = target.memory_id;
    by_id.emplace(std::move(id), std::move(target));
  }
  for (const SDKDeleteTarget& target : targets) {
    if (auto it = by_id.find(target.memory_id); it != by_id.end()) fresh.targets.push_back(std::move(it->second));
  }
  co_return fresh;
}

// The runtime's bulk delete made conditional on the versions read, where there are any.
SDKBulkDeleteRuntime conditional_on(const SDKBulkDeleteRuntime& runtime, const std::shared_ptr<mem0::AsyncMemory>& engine,
                                    std::map<std::string, mem0::RowVersion> versions) {
  std::shared_ptr<mem0::VectorStoreBase> store = engine->vector_store();
  auto* versioned = dynamic_cast<mem0::SupportsConditionalDeleteMany*>(store.get());
  if (versioned == nullptr) return runtime;
  SDKBulkDeleteRuntime conditional = runtime;
  conditional.delete_many = [store, versioned, versions = std::move(versions)](const std::vector<std::string>& ids) {
    std::vector<std::pair<std::string, mem0::RowVersion>> rows;
    rows.reserve(ids.size());
    for (const std::string& id : ids) {
      if (auto it = versions.find(id); it != versions.end()) rows.emplace_back(id, it->second);
    }
    return versioned->delete_many_if(rows);
  };
  return conditional;
}

// Replaces each target of `targets` read again in `fresh` by its fresh snapshot.
void take_fresh_snapshots(std::vector<SDKDeleteTarget>& targets, const std::vector<SDKDeleteTarget>& fresh) {
  // Indexed, not searched: a whole-scope delete reads tens of thousands of targets afresh.
  std::unordered_map<std::string_view, const SDKDeleteTarget*> by_id;
  by_id.reserve(fresh.size());
  for (const SDKDeleteTarget& target : fresh) by_id.insert_or_assign(target.memory_id, &target);
  for (SDKDeleteTarget& known : targets) {
    if (auto found = by_id.find(known.memory_id); found != by_id.end()) known = *found->second;
  }
}

// The ids of `targets` missing from `fresh`: gone from the store when read again.
std::set<std::string> missing_from(const std::vector<SDKDeleteTarget>& targets, const FreshTargets& fresh) {
  std::set<std::string> present;
  for (const SDKDeleteTarget& target : fresh.targets) present.insert(target.memory_id);
  std::set<std::string> missing;
  for (const SDKDeleteTarget& target : targets) {
    if (!present.contains(target.memory_id)) missing.insert(target.memory_id);
  }
  return missing;
}

// The targets of one bulk call whose answer said nothing trustworthy of them (neither
// acknowledged nor refused: a batch whose answer was lost, a call that failed with `failure`)
// may be deleted all the same. They are read again inside their write sections, which no other
// writer of this process can enter: one gone was deleted by that call, so it is finalised (its
// history row, its clean-up) and counted; one still stored was not deleted. When no read
// succeeds: after a failure the store says may have deleted them, WriteOutcomeUnknownError
// naming `completed` applied and them unconfirmed; after any other, they were not deleted
// (a warning names them).
host::Task<std::set<std::string>> settle_unanswered(std::shared_ptr<mem0::AsyncMemory> engine,
                                                    const SDKBulkDeleteRuntime& runtime,
                                                    const std::vector<SDKDeleteTarget>& pending,
                                                    const std::set<std::string>& completed,
                                                    const std::set<std::string>& refused,
                                                    const std::exception_ptr& bulk_failure, const host::Clock& clock,
                                                    vesk_core::Logger& logger) {
  std::vector<SDKDeleteTarget> unanswered;
  for (const SDKDeleteTarget& target : pending) {
    if (!completed.contains(target.memory_id) && !refused.contains(target.memory_id)) unanswered.push_back(target);
  }
  if (unanswered.empty()) co_return std::set<std::string>{};
  std::set<std::string> vanished;
  std::exception_ptr failure;
  // Tried again, with growing pauses, while the store refuses reads: one that refused the
  // delete's answer often refuses the next request too.
  std::chrono::milliseconds pause = mem0::READ_BACK_PAUSE;
  for (int tried = 1;; ++tried) {
    failure = nullptr;
    try {
      vanished = missing_from(unanswered, co_await refreshed_targets(engine, unanswered));
    } catch (const host::Exception&) {
      failure = std::current_exception();
    }
    if (!failure || tried == mem0::READ_BACK_ATTEMPTS) break;
    co_await host::sleep(pause);
    pause *= 2;
  }
  if (failure) {
    std::vector<std::string> ids;
    for (const SDKDeleteTarget& target : unanswered) ids.push_back(target.memory_id);
    if (mem0::write_may_stand(*engine->vector_store(), bulk_failure)) {
      const host::BaseException* cause = host::as_base_exception(bulk_failure);
      mem0::WriteOutcomeUnknownError unknown(
          "deleting " + std::to_string(ids.size()) + " memories failed with " + cause->class_name() +
              " and reading them back failed with " + error_type_name(failure) + "; they may have been deleted",
          {.applied = std::vector<std::string>(completed.begin(), completed.end()), .unconfirmed = std::move(ids)});
      unknown.set_cause(bulk_failure);
      throw unknown;
    }
    logger.warning("memory_delete_outcome_unknown memory_count=%s memory_ids=%s error_type=%s", ids.size(),
                            utils::ids_for_log(ids), error_type_name(failure));
    co_return std::set<std::string>{};
  }
  co_return co_await _finalize_deleted_targets(runtime, unanswered, std::move(vanished), clock);
}

// The bulk path inside the targets' write sections, so no other writer of this process runs
// meanwhile: the targets are read afresh (each DELETE history row holds the text it removed)
// and, where the store deletes in bulk conditionally, only what is still as read is deleted; a
// target another writer changed since (another process, a retrieval stamp) is read and tried
// again, at most MAX_MEMORY_WRITE_ATTEMPTS times in all. A target gone when read afresh, or
// refused by the store and then found gone, was deleted by another writer: it counts as
// completed, in `already_gone`, with no history row of this call. One the store's answer said
// nothing trustworthy of is settled by reading it again (settle_unanswered). Nothing when the store has
// no usable bulk path; else the completed ids, with `targets` holding each target as last read.
host::Task<std::optional<std::set<std::string>>> bulk_delete_fresh(std::shared_ptr<mem0::AsyncMemory> engine,
                                                                   const SDKBulkDeleteRuntime& runtime,
                                                                   std::vector<SDKDeleteTarget>& targets,
                                                                   std::set<std::string>& already_gone,
                                                                   const host::Clock& clock, vesk_core::Logger& logger,
                                                                   std::exception_ptr& failure) {
  std::vector<std::string> ids;
  ids.reserve(targets.size());
  for (const SDKDeleteTarget& target : targets) ids.push_back(target.memory_id);
  host::KeyedLock::Guard sections = co_await engine->hold_write_sections(std::move(ids));
  FreshTargets fresh = co_await refreshed_targets(engine, targets);
  std::set<std::string> gone = missing_from(targets, fresh);
  take_fresh_snapshots(targets, fresh.targets);
  std::vector<SDKDeleteTarget> pending = std::move(fresh.targets);
  std::map<std::string, mem0::RowVersion> versions = std::move(fresh.versions);
  std::set<std::string> completed;
  for (int attempt = 1; !pending.empty(); ++attempt) {
    const SDKBulkDeleteRuntime bulk = conditional_on(runtime, engine, versions);
    std::set<std::string> refused;
    std::optional<std::set<std::string>> done;
    try {
      done = co_await try_bulk_delete_sdk_targets(bulk, pending, clock, &refused, &failure);
    } catch (const host::CancelledError&) {
      // Cut short with this batch in flight: it may have been applied.
      mem0::WriteProgress progress{.applied = std::vector<std::string>(completed.begin(), completed.end())};
      for (const SDKDeleteTarget& target : pending) progress.unconfirmed.push_back(target.memory_id);
      mem0::rethrow_with_progress(std::current_exception(), progress);
    }
    if (!done) {
      if (attempt == 1) co_return std::nullopt;
      break;
    }
    completed.merge(*done);
    completed.merge(
        co_await settle_unanswered(engine, runtime, pending, completed, refused, failure, clock, logger));
    // Only what the store answered it did not delete is read again: an id it may have deleted
    // (in a batch without a trustworthy answer) is no other writer's delete.
    std::vector<SDKDeleteTarget> left;
    for (SDKDeleteTarget& target : pending) {
      if (refused.contains(target.memory_id)) left.push_back(std::move(target));
    }
    if (left.empty()) break;
    FreshTargets again = co_await refreshed_targets(engine, left);
    gone.merge(missing_from(left, again));
    if (versions.empty() || attempt == mem0::MAX_MEMORY_WRITE_ATTEMPTS) break;
    // A target still stored at another version was refused for a change and is tried again;
    // one still at the version read failed otherwise and stays as it is.
    pending.clear();
    std::map<std::string, mem0::RowVersion> changed;
    for (SDKDeleteTarget& target : again.targets) {
      const mem0::RowVersion now = again.versions.at(target.memory_id);
      if (now == versions.at(target.memory_id)) continue;
      changed.insert_or_assign(target.memory_id, now);
      take_fresh_snapshots(targets, {target});
      pending.push_back(std::move(target));
    }
    versions = std::move(changed);
  }
  completed.insert(gone.begin(), gone.end());
  already_gone = std::move(gone);
  co_return completed;
}

}  // namespace

host::Task<std::set<std::string>> _delete_sdk_memories_as_read(std::shared_ptr<mem0::AsyncMemory> engine,
                                                              std::vector<vesk_core::Chunk> as_read,
                                                              std::set<std::string>* already_gone,
                                                              vesk_core::Logger& logger,
                                                              std::vector<mem0::WholeRow>* removed) {
  std::set<std::string> done;
  std::vector<std::string> deleted;  // by this call, in order
  std::exception_ptr failure;
  try {
    for (const vesk_core::Chunk& row : as_read) {
      auto still = [&row](const Json& current) { return still_as_read(current, row); };
      mem0::WholeRow whole;
      switch (co_await engine->delete_while(row.id, std::move(still), removed != nullptr ? &whole : nullptr)) {
        case mem0::AsyncMemory::ConditionalDelete::deleted:
          done.insert(row.id);
          deleted.push_back(row.id);
          if (removed != nullptr) removed->push_back(std::move(whole));
          break;
        case mem0::AsyncMemory::ConditionalDelete::gone:
          done.insert(row.id);
          already_gone->insert(row.id);
          break;
        case mem0::AsyncMemory::ConditionalDelete::changed:
          logger.warning("memory_delete_skipped_changed memory_id=%s", row.id);
          break;
      }
    }
  } catch (const host::Exception&) {
    failure = std::current_exception();
  } catch (const host::CancelledError&) {
    mem0::rethrow_with_progress(std::current_exception(), {.applied = deleted});
  }
  if (failure) {
    // A delete of unknown outcome is raised naming those that stand; else with nothing deleted
    // yet the delete failed and changed nothing.
    if (mem0::write_progress_of(failure) != nullptr) mem0::rethrow_with_progress(failure, {.applied = deleted});
    if (deleted.empty()) std::rethrow_exception(failure);
    mem0::warn_write_stands(logger, deleted, "DELETE", mem0::LATER_STEP_DELETE, failure);
  }
  co_return done;
}

// The ids whose engine delete ended without an error, in waves of SDK_PER_ID_DELETE_BATCH_SIZE;
// a memory the engine found already gone counts, and is also put in `already_gone`. `failure`,
// when given, receives the error of a delete that failed.
host::Task<std::set<std::string>> _delete_sdk_memory_ids_in_bounded_batches(std::shared_ptr<mem0::AsyncMemory> client,
                                                                           std::vector<std::string> memory_ids,
                                                                           std::set<std::string>* already_gone,
                                                                           std::exception_ptr* failure) {
  std::set<std::string> done;
  for (std::size_t start = 0; start < memory_ids.size(); start += SDK_PER_ID_DELETE_BATCH_SIZE) {
    const std::size_t end = std::min(memory_ids.size(), start + SDK_PER_ID_DELETE_BATCH_SIZE);
    std::vector<std::shared_ptr<EngineDeleteOutcome>> outcomes;
    std::vector<host::Task<void>> wave;
    for (std::size_t i = start; i < end; ++i) {
      outcomes.push_back(std::make_shared<EngineDeleteOutcome>());
      wave.push_back(delete_one(client, memory_ids[i], outcomes.back()));
    }
    // Every delete of the wave ends before the next wave starts.
    std::exception_ptr ending;
    try {
      co_await host::gather(std::move(wave));
    } catch (const host::CancelledError&) {
      ending = std::current_exception();
    }
    // A cancellation, running out of memory or a delete of unknown outcome ends the delete,
    // naming every delete that stands or may; other failures stay the id's own.
    mem0::WriteProgress progress{.applied = {done.begin(), done.end()}};
    for (std::size_t i = start; i < end; ++i) {
      const std::exception_ptr& error = outcomes[i - start]->error;
      if (!error) progress.applied.push_back(memory_ids[i]);
      const mem0::WriteProgress* carried = mem0::write_progress_of(error);
      if (carried != nullptr) progress.merge(*carried);
      if (!host::must_propagate(error) && carried == nullptr) continue;
      if (!ending || (host::must_propagate(error) && !host::must_propagate(ending))) ending = error;
    }
    if (ending) mem0::rethrow_naming(ending, std::move(progress));
    for (std::size_t i = start; i < end; ++i) {
      const EngineDeleteOutcome& outcome = *outcomes[i - start];
      if (outcome.error) {
        if (failure != nullptr) *failure = outcome.error;
        continue;
      }
      // Deleting is idempotent: a memory another writer deleted first is gone as asked.
      done.insert(memory_ids[i]);
      if (outcome.already_gone && already_gone != nullptr) already_gone->insert(memory_ids[i]);
    }
  }
  co_return done;
}

}  // namespace mem0_sdk_detail

host::Task<DeletedMemoryRecords> Mem0SDKClient::delete_keeping_records(DeleteArgs args) {
  return _run_admitted(MEM0_OPERATION_DELETE, std::move(args), ADMIT_IDENTIFIERS,
                       [this](DeleteArgs admitted) -> host::Task<DeletedMemoryRecords> {
                         if (deletes_nothing(admitted, *_logger)) co_return DeletedMemoryRecords{};
                         std::vector<mem0::WholeRow> removed;
                         const DeleteOutcome outcome = co_await _delete_keeping(std::move(admitted), &removed);
                         DeletedMemoryRecords records;
                         std::set<std::string> kept;
                         for (mem0::WholeRow& row : removed) {
                           kept.insert(row.id);
                           records.deleted.push_back(StoredMemoryRecord{.id = std::move(row.id),
                                                                        .payload = std::move(row.payload),
                                                                        .vector = std::move(row.vector)});
                         }
                         for (const vesk_core::Chunk& row : outcome.rows) {
                           if (!kept.contains(row.id)) records.already_gone.push_back(row.id);
                         }
                         co_return records;
                       });
}

host::Task<MemoryRestore> Mem0SDKClient::restore_memory(StoredMemoryRecord record) {
  // The record's owner and metadata were admitted when the memory was first stored.
  return _run_admitted(MEM0_OPERATION_RESTORE, std::move(record), [](StoredMemoryRecord&) {},
                       [this](StoredMemoryRecord admitted) -> host::Task<MemoryRestore> {
                         co_await _ensure_initialized();
                         const std::shared_ptr<mem0::AsyncMemory> engine = _require_engine("restore");
                         mem0::WholeRow row{.id = std::move(admitted.id),
                                            .vector = std::move(admitted.vector),
                                            .payload = std::move(admitted.payload)};
                         const mem0::AsyncMemory::Restore done = co_await engine->restore(std::move(row));
                         _log_method_success("restore");
                         co_return done == mem0::AsyncMemory::Restore::restored ? MemoryRestore::restored
                                                                                : MemoryRestore::id_taken;
                       });
}

host::Task<std::optional<StoredMemoryRecord>> Mem0SDKClient::read_memory_record(std::string memory_id) {
  auto whole_read = [](Mem0SDKClient& self, std::string id) -> host::Task<std::optional<StoredMemoryRecord>> {
    co_await self._ensure_initialized();
    const std::shared_ptr<mem0::AsyncMemory> engine = self._require_engine("get");
    std::shared_ptr<mem0::VectorStoreBase> store = engine->vector_store();
    auto* restorer = dynamic_cast<mem0::SupportsRowRestore*>(store.get());
    if (restorer == nullptr)
      throw host::in_own_words(host::NotImplementedError("the " + store->type_name() + " store cannot read a memory whole"));
    std::optional<mem0::VersionedWholeRow> row =
        co_await host::to_thread([store, restorer, id] { return restorer->get_whole(id); });
    if (!row) co_return std::nullopt;
    co_return StoredMemoryRecord{
        .id = std::move(row->row.id), .payload = std::move(row->row.payload), .vector = std::move(row->row.vector)};
  };
  co_return co_await mem0_within_limit(MEM0_READ_BY_ID_LABEL, operation_timeout,
                                       whole_read(*this, std::move(memory_id)));
}

host::Task<std::vector<HeldPutBack>> Mem0SDKClient::owner_deleting_scope(std::optional<std::string> user_id,
                                                                        std::optional<std::string> agent_id,
                                                                        std::optional<std::set<MemoryScope>> scopes) {
  OwnerDelete starting{
      .user_id = std::move(user_id), .agent_id = std::move(agent_id), .scopes = resolve_scopes(scopes, BOTH_SCOPES_SET)};
  co_await _before_owner_delete(starting);
  co_return std::move(starting.held);
}

host::Task<void> Mem0SDKClient::owner_deleted_scope(std::optional<std::string> user_id,
                                                   std::optional<std::string> agent_id,
                                                   std::optional<std::set<MemoryScope>> scopes,
                                                   std::vector<std::string> removed, std::vector<HeldPutBack> held) {
  co_await _after_owner_delete({.removed = std::move(removed),
                                .user_id = std::move(user_id),
                                .agent_id = std::move(agent_id),
                                .scopes = resolve_scopes(scopes, BOTH_SCOPES_SET),
                                .held = std::move(held)});
}

host::Task<void> Mem0SDKClient::_before_owner_delete(OwnerDelete& starting) {
  if (!holds_put_backs(starting)) co_return;
  // The records may be an earlier process's: the store is reached before the delete starts it.
  // An engine that cannot start reaches no record, and the delete meets that failure itself,
  // under its own policy.
  try {
    co_await _ensure_initialized();
  } catch (const host::Exception&) {
    co_return;
  }
  const std::shared_ptr<mem0::AsyncMemory> started = engine();
  if (!started || !memory_maintenance::put_back_records_may_be_beside(started->vector_store())) co_return;
  // Held past the delete's own limit, twice over, and never less than a few minutes: the
  // owner's clock and the run's may differ, and a delete cut short at its limit still voids.
  const std::chrono::milliseconds bound = std::max<std::chrono::milliseconds>(2 * operation_timeout, MIN_PUT_BACK_HOLD);
  // Filled as each hold is placed, on the worker thread: those placed before a failure are
  // released or voided all the same.
  auto held = std::make_shared<std::vector<HeldPutBack>>();
  try {
    co_await host::to_thread([store = started->vector_store(), starting, bound, held] {
      if (auto put_backs = memory_maintenance::put_back_records_beside(store))
        put_backs->owner_deleting(starting, bound, *held);
    });
  } catch (const host::Exception& error) {
    _logger->warning("memory_delete_put_backs_unreached error_type=%s", error.class_name());
  }
  starting.held = std::move(*held);
}

host::Task<void> Mem0SDKClient::_after_owner_delete(OwnerDelete done) {
  // A delete that never started the engine reached no store.
  const std::shared_ptr<mem0::AsyncMemory> started = engine();
  if (!started) co_return;
  if (put_backs_voided_by(done) == PutBacksVoided::none && done.held.empty()) co_return;
  std::shared_ptr<mem0::VectorStoreBase> store = started->vector_store();
  // No record can be there: no hand-over to a worker thread, which a delete would wait on.
  if (done.held.empty() && !memory_maintenance::put_back_records_may_be_beside(store)) co_return;
  try {
    co_await host::to_thread([store = std::move(store), done = std::move(done)] {
      if (auto put_backs = memory_maintenance::put_back_records_beside(store)) put_backs->owner_deleted(done);
    });
  } catch (const host::Exception& error) {
    _logger->warning("memory_delete_put_backs_unreached error_type=%s", error.class_name());
  }
}

host::Task<Mem0BaseClient::DeleteOutcome> Mem0SDKClient::_delete(DeleteArgs args) {
  co_return co_await _delete_keeping(std::move(args), nullptr);
}

host::Task<Mem0BaseClient::DeleteOutcome> Mem0SDKClient::_delete_keeping(DeleteArgs args,
                                                                        std::vector<mem0::WholeRow>* removed) {
  // An empty list names no memory (delete_ answers it before coming here, with its warning).
  if (names_no_memory(args)) co_return DeleteOutcome{};
  // A memory the caller did not read has no record to keep: none is deleted.
  if (removed != nullptr && !args.as_read) args.as_read.emplace();
  // Failures go to the caller's guard (delete_ or delete_by_user_query), which applies the
  // operations' one failure policy.
  const std::optional<std::set<MemoryScope>> scopes =
      co_await _prepare_scoped_operation({.method_name = "delete",
                                          .user_id = args.user_id,
                                          .agent_id = args.agent_id,
                                          .scopes = args.scopes,
                                          .default_scopes = BOTH_SCOPES_SET,
                                          .log_kwargs = {{"memory_ids", args.memory_ids}}});
  if (!scopes) co_return DeleteOutcome{};

  // Named memories are looked up by id inside the scope; without names the whole scope is
  // listed.
  std::optional<std::vector<std::string>> named;
  if (args.memory_ids) named = args.memory_ids;
  const Json records =
      co_await _find_sdk_memory_records(args.user_id, args.agent_id, *scopes, args.metadata, std::move(named));
  if (records.empty()) co_return DeleteOutcome{};

  std::vector<SDKDeleteTarget> targets = build_unique_sdk_delete_targets(std::vector<Json>(records.begin(), records.end()));
  if (targets.empty()) co_return DeleteOutcome{};

  const std::shared_ptr<mem0::AsyncMemory> engine = _require_engine("delete");
  std::optional<std::set<std::string>> completed;
  std::set<std::string> already_gone;
  std::exception_ptr failure;  // what stopped a delete, for the cause line
  const SDKBulkDeleteRuntime runtime = SDKBulkDeleteRuntime::of(engine);
  if (args.as_read) {
    // Only the targets the caller read, each only while it is still as read.
    std::vector<vesk_core::Chunk> as_read;
    for (const SDKDeleteTarget& target : targets) {
      for (const vesk_core::Chunk& row : *args.as_read) {
        if (row.id == target.memory_id) {
          as_read.push_back(row);
          break;
        }
      }
    }
    completed = co_await mem0_sdk_detail::_delete_sdk_memories_as_read(engine, std::move(as_read), &already_gone,
                                                                       *_logger, removed);
  } else if (runtime.delete_many &&
             targets.size() >= static_cast<std::size_t>(mem0_sdk_detail::MIN_SDK_BULK_DELETE_TARGETS)) {
    completed =
        co_await mem0_sdk_detail::bulk_delete_fresh(engine, runtime, targets, already_gone, _clock, *_logger, failure);
  }
  // A set from the bulk path is final, even a partial one: its missing targets may already
  // be gone from the store, so they are not deleted again one by one.
  if (!completed) {
    std::vector<std::string> ids;
    ids.reserve(targets.size());
    for (const SDKDeleteTarget& target : targets) ids.push_back(target.memory_id);
    completed = co_await mem0_sdk_detail::_delete_sdk_memory_ids_in_bounded_batches(engine, std::move(ids),
                                                                                     &already_gone, &failure);
  }
  for (const std::string& memory_id : already_gone)
    _logger->debug("[delete] Memory already deleted by another writer: memory_id=%s", memory_id);

  std::vector<MemoryRecord> deleted;
  for (const SDKDeleteTarget& target : targets) {
    if (!completed->contains(target.memory_id)) continue;
    deleted.push_back(MemoryRecord{.memory_id = target.memory_id, .content = target.content, .metadata = target.metadata});
  }
  const std::size_t incomplete = targets.size() - deleted.size();
  // The store's file (or Elasticsearch index) gone from under the process stops every later
  // delete alike: the operation's failure, never a partial answer.
  if (incomplete > 0 && failure &&
      (dynamic_cast<const mem0::StoreFileGoneError*>(host::as_base_exception(failure)) ||
       dynamic_cast<const MemoryIndexChangedError*>(host::as_base_exception(failure))))
    std::rethrow_exception(failure);
  if (incomplete > 0) {
    _logger->warning(
        "[delete] SDK delete did not complete all targets: completed_count=%s target_count=%s incomplete_count=%s",
        deleted.size(), targets.size(), incomplete);
    // What stopped it, as an add names what stopped it: a full disk says so.
    if (failure) _log_failure_cause(MEM0_OPERATION_DELETE.label, failure);
  }
  DeleteOutcome outcome{.rows = chunk_creator.create_deleted_chunks(deleted), .not_deleted = incomplete};
  _log_method_success("delete");
  co_return outcome;
}

}  // namespace vesk_memory::clients
