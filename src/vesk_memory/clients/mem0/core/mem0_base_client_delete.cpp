// The template's deletions: by resolved targets through one batch call, and by a user query.
#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/text.hpp"
#include "http/delivery.hpp"
#include "http/errors.hpp"
#include "mem0/answer_bounds.hpp"
#include "mem0/memory/write_stands.hpp"
#include "mem0/vector_stores/read_back.hpp"
#include "vesk_memory/clients/memory_absence.hpp"
#include "vesk_memory/clients/identifiers.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/clients/mem0/core/mem0_lost_answer.hpp"
#include "vesk_memory/clients/mem0/core/mem0_service_writes.hpp"
#include "vesk_memory/utils/ids_for_log.hpp"

namespace vesk_memory::clients {

namespace {

host::Json optional_json(const std::optional<std::string>& text) {
  return text ? host::Json(*text) : host::Json(nullptr);
}

}  // namespace

host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::delete_(DeleteArgs args) {
  return _run_admitted(MEM0_OPERATION_DELETE, std::move(args), ADMIT_IDENTIFIERS,
                       [this](DeleteArgs admitted) -> host::Task<std::vector<vesk_core::Chunk>> {
                         if (deletes_nothing(admitted, *_logger)) co_return std::vector<vesk_core::Chunk>{};
                         const std::size_t named = admitted.memory_ids ? admitted.memory_ids->size() : 0;
                         // A memory changed since it was read, and a delete naming no owner, have
                         // warnings of their own.
                         const bool said_otherwise = admitted.as_read.has_value() ||
                                                     (!has_identifier(admitted.user_id) && !has_identifier(admitted.agent_id));
                         const bool owners = !admitted.as_read.has_value();
                         OwnerDelete done{.named = admitted.memory_ids,
                                          .user_id = admitted.user_id,
                                          .agent_id = admitted.agent_id,
                                          .scopes = resolve_scopes(admitted.scopes, BOTH_SCOPES_SET)};
                         if (owners) co_await _before_owner_delete(done);
                         DeleteOutcome outcome = co_await _delete(std::move(admitted));
                         if (named > 0 && !said_otherwise) _warn_none_named_found(named, outcome);
                         if (owners) {
                           for (const vesk_core::Chunk& row : outcome.rows) done.removed.push_back(row.id);
                           co_await _after_owner_delete(std::move(done));
                         }
                         co_return std::move(outcome.rows);
                       });
}

void Mem0BaseClient::_warn_none_named_found(std::size_t named, const DeleteOutcome& outcome) const {
  if (!outcome.rows.empty() || outcome.not_deleted > 0 || !outcome.unconfirmed.empty()) return;
  // The answer stays the empty list, but a mistyped or foreign id is not mistaken for a delete.
  _logger->warning("memory_delete_none_found memory_count=%s cause=none of the memory_ids names a memory of the "
                   "owner's scopes, so nothing is deleted",
                   named);
}

host::Task<void> Mem0BaseClient::_before_owner_delete(OwnerDelete&) { co_return; }

host::Task<void> Mem0BaseClient::_after_owner_delete(OwnerDelete) { co_return; }

host::Task<Mem0BaseClient::DeleteOutcome> Mem0BaseClient::_delete(DeleteArgs args) {
  // Always the resolved targets, never the provider's delete-all by identifiers: the owner
  // whose identifiers mirror the caller's holds rows under the very same pair, which only the
  // owner check (the lane marker) tells apart.
  co_return co_await _delete_resolved(std::move(args));
}

host::Task<Mem0BaseClient::DeleteOutcome> Mem0BaseClient::_delete_resolved(DeleteArgs args) {
  if (args.as_read) co_return co_await _delete_as_read(std::move(args));
  // Only an absent list means the whole scope; an empty one never reaches here.
  const bool whole_scope = !args.memory_ids;
  DeleteOutcome outcome;
  std::exception_ptr stop;
  try {
    ScopeListing targets = co_await _resolve_delete_targets(args);
    co_await _delete_round(std::move(targets.records), args, outcome);
    // A provider whose listing reaches only an owner's first memories: the rest, and those
    // written meanwhile, come into reach as those go.
    std::shared_ptr<Mem0Provider> provider = client;
    Mem0ListAllCapability* lister = provider ? provider->as_list_all() : nullptr;
    if (whole_scope && lister != nullptr && lister->listing_reach() && !outcome.rows.empty() &&
        outcome.not_deleted == 0)
      co_await _delete_past_reach(args, outcome);
  } catch (const host::CancelledError&) {
    stop = std::current_exception();
  }
  if (stop) {
    // Stopped (the operation's limit passed): the deletes that stand, of every round the one
    // cut short included, stay deleted and are the answer; those in flight may have been
    // applied, and the warning names them. Before any stood, the delete answers nothing and is
    // stopped, naming those in flight.
    if (outcome.rows.empty()) mem0::rethrow_naming(stop, {.unconfirmed = outcome.unconfirmed});
    _warn_delete_incomplete(outcome.rows.size(), outcome.unconfirmed, "the delete was stopped at its limit");
  }
  if (!outcome.rows.empty()) _log_method_success("delete");
  co_return outcome;
}

host::Task<void> Mem0BaseClient::_delete_round(std::vector<MemoryRecord> targets, const DeleteArgs& args,
                                               DeleteOutcome& outcome) {
  std::vector<MemoryRecord> sent = targets;  // kept to answer the deletes of a round cut short
  std::exception_ptr stop;
  try {
    DeleteOutcome round = co_await _delete_targets(std::move(targets), &args);
    outcome.not_deleted += round.not_deleted;
    std::move(round.rows.begin(), round.rows.end(), std::back_inserter(outcome.rows));
    co_return;
  } catch (const host::CancelledError&) {
    stop = std::current_exception();
  }
  if (const mem0::WriteProgress* progress = mem0::write_progress_of(stop)) {
    const std::set<std::string> applied(progress->applied.begin(), progress->applied.end());
    std::erase_if(sent, [&](const MemoryRecord& target) {
      return !target.memory_id || !applied.contains(*target.memory_id);
    });
    std::vector<vesk_core::Chunk> rows = chunk_creator.create_deleted_chunks(sent);
    std::move(rows.begin(), rows.end(), std::back_inserter(outcome.rows));
    outcome.unconfirmed.insert(outcome.unconfirmed.end(), progress->unconfirmed.begin(), progress->unconfirmed.end());
  }
  std::rethrow_exception(stop);
}

void Mem0BaseClient::_warn_delete_incomplete(std::size_t deleted, const std::vector<std::string>& unconfirmed,
                                             std::string_view cause) const {
  _logger->warning("memory_delete_incomplete deleted=%s unconfirmed_count=%s unconfirmed_ids=%s cause=%s; memories "
                   "of the owner may be left and the unconfirmed deletes may have been applied, delete the scope "
                   "again to remove what is left",
                   deleted, unconfirmed.size(), utils::ids_for_log(unconfirmed), cause);
}

host::Task<void> Mem0BaseClient::_delete_past_reach(const DeleteArgs& args, DeleteOutcome& outcome) {
  const std::set<MemoryScope> scopes = resolve_scopes(args.scopes, BOTH_SCOPES_SET);
  std::set<std::string> deleted;
  for (const vesk_core::Chunk& row : outcome.rows) deleted.insert(row.id);
  mem0::ListingWalk rounds("delete");
  // The rounds after the first: the memories deleted so far stay deleted whatever fails now,
  // so a failure here ends the delete with those as its answer.
  std::string_view step = mem0::LATER_STEP_LISTING;
  std::exception_ptr failure;
  try {
    for (;;) {
      step = mem0::LATER_STEP_LISTING;
      rounds.next_page();
      std::vector<MemoryRecord> targets =
          co_await _get_all_memories_in_scope(args.user_id, args.agent_id, scopes, args.metadata);
      if (targets.empty()) co_return;
      // Listed again after a confirmed delete: the provider did not delete what it confirmed,
      // so the answer must not say it did.
      std::set<std::string> still_listed;
      for (const MemoryRecord& target : targets) {
        if (target.memory_id && deleted.contains(*target.memory_id)) still_listed.insert(*target.memory_id);
      }
      if (!still_listed.empty()) {
        std::erase_if(outcome.rows, [&](const vesk_core::Chunk& row) { return still_listed.contains(row.id); });
        outcome.not_deleted += still_listed.size();
        throw host::in_own_words(host::RuntimeError("the memory service still lists memory " + *still_listed.begin() +
                                                    " after confirming its delete"));
      }
      step = mem0::LATER_STEP_DELETE;
      const std::size_t answered = outcome.rows.size();
      const std::size_t refused = outcome.not_deleted;
      co_await _delete_round(std::move(targets), args, outcome);
      for (std::size_t i = answered; i < outcome.rows.size(); ++i) deleted.insert(outcome.rows[i].id);
      if (outcome.rows.size() == answered || outcome.not_deleted > refused) co_return;
    }
  } catch (const host::Exception&) {
    failure = std::current_exception();
  }
  // Not one delete the service confirmed holds: nothing changed, and the delete failed.
  if (outcome.rows.empty()) std::rethrow_exception(failure);
  std::vector<std::string> ids;
  ids.reserve(outcome.rows.size());
  for (const vesk_core::Chunk& row : outcome.rows) ids.push_back(row.id);
  // A round whose outcome is unknown: the error names the earlier rounds' deletes as applied.
  rethrow_if_write_unconfirmed(failure, ids);
  mem0::warn_write_stands(*_logger, ids, "DELETE", step, failure);
  _warn_delete_incomplete(outcome.rows.size(), {}, "a later round failed");
}

host::Task<Mem0BaseClient::DeleteOutcome> Mem0BaseClient::_delete_as_read(DeleteArgs args) {
  std::vector<MemoryRecord> targets = (co_await _resolve_delete_targets(args)).records;
  const Mem0OwnerCheck owner = _owner_check(args.user_id, args.agent_id, resolve_scopes(args.scopes, BOTH_SCOPES_SET));
  DeleteOutcome outcome;
  std::exception_ptr failure;
  std::exception_ptr stop;
  try {
    for (MemoryRecord& target : targets) {
      if (!target.memory_id) continue;
      const std::string memory_id = *target.memory_id;
      const auto read = std::find_if(args.as_read->begin(), args.as_read->end(),
                                     [&](const vesk_core::Chunk& row) { return row.id == memory_id; });
      if (read == args.as_read->end()) continue;
      // From the read to the delete, the memory's section of the process: an update of this
      // process cannot land between them.
      host::KeyedLock::Guard section = co_await mem0_service_write_lock().acquire(
          {mem0_service_write_key(_failure_endpoint(), memory_id)});
      if (!co_await _still_as_read("delete", memory_id, *read, owner)) {
        _logger->warning("memory_delete_skipped_changed memory_id=%s", memory_id);
        continue;
      }
      std::vector<MemoryRecord> one;
      one.push_back(std::move(target));
      DeleteOutcome round = co_await _delete_targets(std::move(one));
      outcome.not_deleted += round.not_deleted;
      for (vesk_core::Chunk& row : round.rows) outcome.rows.push_back(std::move(row));
    }
  } catch (const host::Exception&) {
    failure = std::current_exception();
  } catch (const host::CancelledError&) {
    stop = std::current_exception();
  }
  if (!failure && !stop) co_return outcome;
  std::vector<std::string> ids;
  for (const vesk_core::Chunk& row : outcome.rows) ids.push_back(row.id);
  // Stopped (the operation's limit passed): the deletes done so far stand, named with what the
  // stop names of the target in flight.
  if (stop) mem0::rethrow_with_progress(stop, {.applied = ids});
  // Nothing deleted yet: the delete failed and changed nothing.
  if (outcome.rows.empty()) std::rethrow_exception(failure);
  rethrow_if_write_unconfirmed(failure, ids);
  mem0::warn_write_stands(*_logger, ids, "DELETE", mem0::LATER_STEP_DELETE, failure);
  co_return outcome;
}

host::Task<Mem0BaseClient::DeleteOutcome> Mem0BaseClient::_delete_targets(std::vector<MemoryRecord> targets,
                                                                          const DeleteArgs* scope) {
  if (targets.empty()) co_return DeleteOutcome{};

  host::Json payload = host::Json::array();
  for (const MemoryRecord& target : targets)
    payload.push_back({{"memory_id", optional_json(target.memory_id)}});
  std::shared_ptr<Mem0Provider> provider = _provider("batch_delete");
  WriteAttempt attempt;
  std::exception_ptr stop;
  try {
    attempt = co_await attempt_write(provider->batch_delete(std::move(payload)));
  } catch (const host::CancelledError&) {
    stop = std::current_exception();
  }
  // Stopped with the batch in flight: a provider that tells its deletes apart has named them;
  // of one that does not, every target may have been deleted.
  if (stop && mem0::write_progress_of(stop) == nullptr) {
    mem0::WriteProgress in_flight;
    for (const MemoryRecord& target : targets)
      if (target.memory_id) in_flight.unconfirmed.push_back(*target.memory_id);
    mem0::rethrow_naming(stop, std::move(in_flight));
  }
  if (stop) std::rethrow_exception(stop);
  auto& [answer, failure] = attempt;

  // The ids whose delete may have been applied though its answer was lost: every target when
  // the batch's own answer was, else those the provider names.
  std::map<std::string, std::string> lost;
  std::set<std::string> failed_ids;
  if (failure) {
    const std::optional<std::string> lost_by = mem0_lost_answer_cause(failure);
    if (!lost_by) std::rethrow_exception(failure);
    for (const MemoryRecord& target : targets)
      if (target.memory_id) lost.emplace(*target.memory_id, *lost_by);
  } else {
    failed_ids = _batch_delete_failed_ids(answer);
    if (const auto named = answer.is_object() ? answer.find("lost") : answer.end();
        named != answer.end() && named->is_object())
      for (const auto& [id, cause] : named->items())
        if (failed_ids.contains(id) && cause.is_string()) lost.emplace(id, cause.get<std::string>());
  }
  DeleteFates fates;
  if (!lost.empty()) {
    std::set<std::string> ids;
    for (const auto& [id, cause] : lost) ids.insert(id);
    try {
      fates = co_await _read_back_deletes(std::move(ids), scope);
    } catch (const host::CancelledError&) {
      stop = std::current_exception();
    }
    // Still stored after a delete the service may still be applying: not yet is not never.
    for (auto id = fates.present.begin(); id != fates.present.end();) {
      if (!http::may_still_land(lost.at(*id))) {
        ++id;
        continue;
      }
      fates.unknown.insert(*id);
      id = fates.present.erase(id);
    }
  }
  // Stopped while reading back: the deletes the provider confirmed stand, the lost ones may.
  if (stop) {
    mem0::WriteProgress progress;
    for (const MemoryRecord& target : targets) {
      if (!target.memory_id) continue;
      const std::string& id = *target.memory_id;
      if (lost.contains(id)) progress.unconfirmed.push_back(id);
      else if (!failed_ids.contains(id)) progress.applied.push_back(id);
    }
    mem0::rethrow_naming(stop, std::move(progress));
  }

  // Reported as deleted: what the provider did not report as failed, and what was found gone.
  std::vector<MemoryRecord> confirmed;
  std::vector<std::string> not_deleted;
  std::vector<std::string> gone;
  for (MemoryRecord& target : targets) {
    const std::string id = target.memory_id.value_or("");
    if (fates.gone.contains(id)) gone.push_back(id);
    if (fates.unknown.contains(id)) continue;
    if (target.memory_id && (failed_ids.contains(id) || lost.contains(id)) && !fates.gone.contains(id))
      not_deleted.push_back(id);
    else
      confirmed.push_back(std::move(target));
  }
  const std::string lost_by = lost.empty() ? std::string() : lost.begin()->second;
  if (!gone.empty()) warn_lost_answer_settled(*_logger, MEM0_OPERATION_DELETE.label, lost_by, fates.settled_by, gone);
  if (!fates.unknown.empty()) {
    std::vector<std::string> applied;
    for (const MemoryRecord& target : confirmed) applied.push_back(target.memory_id.value_or(""));
    if (failure) _log_failure_cause(MEM0_OPERATION_DELETE.label, failure);
    raise_write_unconfirmed(MEM0_OPERATION_DELETE.label, lost_by, applied,
                            std::vector<std::string>(fates.unknown.begin(), fates.unknown.end()));
  }
  // The batch's answer lost and nothing gone: the delete failed and changed nothing.
  if (failure && gone.empty()) std::rethrow_exception(failure);
  DeleteOutcome outcome{.not_deleted = not_deleted.size()};
  if (!not_deleted.empty())
    _logger->warning("memory_batch_delete_failed failed_count=%s memory_ids=%s",
                     not_deleted.size(), utils::ids_for_log(not_deleted));
  if (confirmed.empty()) co_return outcome;
  outcome.rows = chunk_creator.create_deleted_chunks(confirmed);
  co_return outcome;
}

host::Task<Mem0BaseClient::DeleteFates> Mem0BaseClient::_read_back_deletes(std::set<std::string> ids,
                                                                          const DeleteArgs* scope) {
  DeleteFates fates;
  std::shared_ptr<Mem0Provider> provider = _provider("get");
  Mem0ListAllCapability* lister = provider->as_list_all();
  Mem0GetCapability* reader = provider->as_get();
  // Many memories: one listing of the scope tells them all, where it reaches every memory.
  const bool by_listing = scope != nullptr && (lister == nullptr || !lister->listing_reach()) &&
                          (reader == nullptr || ids.size() > DELETE_READ_BACK_BY_ID);
  if (by_listing) {
    fates.settled_by = "listing";
    std::optional<std::set<std::string>> listed;
    try {
      std::vector<MemoryRecord> records = co_await _get_all_memories_in_scope(
          scope->user_id, scope->agent_id, resolve_scopes(scope->scopes, BOTH_SCOPES_SET), scope->metadata);
      listed.emplace();
      for (const MemoryRecord& record : records)
        if (record.memory_id) listed->insert(*record.memory_id);
    } catch (const host::Exception&) {
      listed.reset();
    }
    for (const std::string& id : ids)
      (!listed ? fates.unknown : listed->contains(id) ? fates.present : fates.gone).insert(id);
    co_return fates;
  }
  fates.settled_by = "read_back";
  for (const std::string& id : ids) {
    // Past the first read that fails, the others are not tried: the service is not answering.
    if (reader == nullptr || !fates.unknown.empty()) {
      fates.unknown.insert(id);
      continue;
    }
    try {
      [[maybe_unused]] const host::Json row = co_await reader->get(id);
      fates.present.insert(id);
    } catch (const http::HTTPStatusError& error) {
      (memory_service_says_no_memory(error) ? fates.gone : fates.unknown).insert(id);
    } catch (const host::Exception&) {
      fates.unknown.insert(id);
    }
  }
  co_return fates;
}

host::Task<Mem0BaseClient::ScopeListing> Mem0BaseClient::_resolve_delete_targets(DeleteArgs args) {
  // An empty list names no target, whoever calls (a subclass's own delete too).
  if (names_no_memory(args)) co_return ScopeListing{};
  std::optional<std::set<MemoryScope>> scopes = co_await _prepare_scoped_operation(
      {.method_name = "delete",
       .user_id = args.user_id,
       .agent_id = args.agent_id,
       .scopes = args.scopes,
       .default_scopes = BOTH_SCOPES_SET,
       .log_kwargs = {{"memory_ids", args.memory_ids}}});
  if (!scopes) co_return ScopeListing{};

  // Named memories read one by one where the provider can; a metadata narrowing is the
  // listing's to apply.
  if (args.memory_ids && !args.metadata) {
    std::vector<MemoryRecord> targets;
    std::set<std::string> asked;
    const Mem0OwnerCheck owner = _owner_check(args.user_id, args.agent_id, *scopes);
    bool supported = true;
    for (const std::string& memory_id : *args.memory_ids) {
      if (!asked.insert(memory_id).second) continue;
      ReadById read = co_await _read_by_id(memory_id, owner);
      if (!read.supported) {
        supported = false;
        break;
      }
      if (read.record) targets.push_back(std::move(*read.record));
    }
    if (supported) co_return ScopeListing{.records = std::move(targets)};
  }

  if (!args.memory_ids) {
    ScopeListing listing = co_await _list_scope(args.user_id, args.agent_id, *scopes, args.metadata);
    // The caller's memories may all lie past the reach: deleting none of them is no answer.
    if (listing.cut && listing.records.empty())
      throw host::in_own_words(host::ValueError(
          "The memory service lists only an owner's first memories, and none of those it lists are the ones to "
          "delete"));
    co_return listing;
  }
  std::vector<MemoryRecord> records =
      co_await _get_all_memories_in_scope(args.user_id, args.agent_id, *scopes, args.metadata);
  const std::set<std::string> wanted(args.memory_ids->begin(), args.memory_ids->end());
  ScopeListing targets;
  for (MemoryRecord& record : records)
    if (record.memory_id && wanted.contains(*record.memory_id)) targets.records.push_back(std::move(record));
  co_return targets;
}

std::set<std::string> Mem0BaseClient::_batch_delete_failed_ids(const host::Json& answer) const {
  std::set<std::string> failed;
  if (!answer.is_object()) return failed;
  auto it = answer.find("failed_ids");
  if (it == answer.end() || !it->is_array()) return failed;
  for (const host::Json& id : *it)
    if (id.is_string()) failed.insert(id.get<std::string>());
  return failed;
}

// ---- Delete by user query ------------------------------------------------------------------

host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::delete_by_user_query(
    DeleteByUserQueryArgs args) {
  return _run_admitted(MEM0_OPERATION_DELETE_BY_USER_QUERY, std::move(args), ADMIT_IDENTIFIERS,
                       [this](DeleteByUserQueryArgs admitted) { return _delete_by_user_query(std::move(admitted)); });
}

host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::_delete_by_user_query(
    DeleteByUserQueryArgs args) {
  if (!has_identifier(args.user_id) && !has_identifier(args.agent_id)) {
    _warn_no_owner("delete_by_user_query");
    co_return std::vector<vesk_core::Chunk>{};
  }
  if (args.query.empty() || host::py_strip(args.query).empty()) co_return std::vector<vesk_core::Chunk>{};
  const std::set<MemoryScope> scopes = resolve_scopes(args.scopes, BOTH_SCOPES_SET);

  co_await _ensure_initialized();
  if (_logs_method_start())
    _log_method_start("delete_by_user_query", {{"query", args.query},
                                               {"user_id", args.user_id},
                                               {"agent_id", args.agent_id},
                                               {"scopes", scopes},
                                               {"threshold", args.threshold},
                                               {"top_k", args.top_k}});

  // Held before the search: nothing of the scope is put back between what it finds and its end.
  OwnerDelete done{.user_id = args.user_id, .agent_id = args.agent_id, .scopes = scopes};
  co_await _before_owner_delete(done);
  SearchArgs search_args{.query = args.query,
                         .user_id = args.user_id,
                         .agent_id = args.agent_id,
                         .scopes = scopes,
                         .metadata = args.metadata,
                         .threshold = args.threshold,
                         .top_k = args.top_k};
  std::vector<vesk_core::Chunk> hits = co_await search(std::move(search_args));
  if (hits.empty()) {
    co_await _after_owner_delete(std::move(done));
    co_return std::vector<vesk_core::Chunk>{};
  }

  std::vector<std::string> memory_ids;
  memory_ids.reserve(hits.size());
  for (const vesk_core::Chunk& hit : hits) memory_ids.push_back(hit.id);
  DeleteArgs delete_args{.memory_ids = std::move(memory_ids),
                         .user_id = args.user_id,
                         .agent_id = args.agent_id,
                         .scopes = scopes,
                         .metadata = args.metadata};

  // The nested delete under delete's own policy, so its lines and errors are delete's; a
  // failed one must not be followed by this operation's success line.
  DeleteOutcome outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await _delete(std::move(delete_args));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    _apply_failure_policy(MEM0_OPERATION_DELETE, failure);
    co_return _handle_error(MEM0_OPERATION_DELETE.method_name, failure,
                            std::vector<vesk_core::Chunk>{});
  }
  // Nothing removed because the provider refused every target: delete has said so already,
  // and this operation did not succeed either. It removed nothing: what it held is released.
  if (outcome.rows.empty() && outcome.not_deleted > 0) {
    co_await _after_owner_delete(std::move(done));
    co_return std::vector<vesk_core::Chunk>{};
  }
  for (const vesk_core::Chunk& row : outcome.rows) done.removed.push_back(row.id);
  co_await _after_owner_delete(std::move(done));
  _log_method_success("delete_by_user_query");
  co_return std::move(outcome.rows);
}

}  // namespace vesk_memory::clients
