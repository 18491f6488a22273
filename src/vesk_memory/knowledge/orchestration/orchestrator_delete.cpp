// MemoryKnowledgeOrchestrator: delete, delete by query, and the graph clean-up after both.
#include <exception>
#include <map>
#include <set>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_memory/clients/identifiers.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/knowledge/contracts/base.hpp"
#include "vesk_memory/knowledge/orchestration/delete_snapshots.hpp"
#include "vesk_memory/knowledge/orchestration/graph_write_sections.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"

namespace vesk_memory::knowledge {

namespace {

constexpr std::string_view KNOWLEDGE_DELETE_CLEANUP_WARNING_TEMPLATE =
    "knowledge_memory_delete_cleanup_failed error_type=%s";

bool identifier_given(const std::optional<std::string>& value) { return value && !value->empty(); }

// A delete's own default when `scopes` is absent is both scopes; the capture before it must
// see the same rows, while listing and searching default to the user scope alone.
std::set<MemoryScope> capture_scopes(const std::optional<std::set<MemoryScope>>& scopes) {
  return scopes ? *scopes : std::set<MemoryScope>{MemoryScope::USER, MemoryScope::ASSISTANT};
}

}  // namespace

host::Task<std::vector<vesk_core::Chunk>> MemoryKnowledgeOrchestrator::delete_(clients::DeleteArgs args) {
  clients::admit_identifiers(args);
  // An empty list names no memory: nothing is captured or detached in the graph, and the memory
  // client answers it (it deletes nothing and says so).
  if (!_knowledge_client || clients::names_no_memory(args)) co_return co_await _memory_client->delete_(std::move(args));
  const bool whole_scope = !args.memory_ids.has_value();
  const clients::DeleteArgs scope = args;
  // Held before the capture lists the scope: nothing of it is put back before it is heard.
  std::vector<clients::HeldPutBack> held;
  if (whole_scope) held = co_await _tell_owner_scope_deleting(scope.user_id, scope.agent_id, scope.scopes);
  std::vector<MemoryDeleteTargetSnapshot> snapshots = co_await _resolve_delete_snapshots_from_list(args);
  Rows deleted;
  if (snapshots.empty()) {
    // Nothing captured: the memory client deletes what the scope holds by the time it looks,
    // which may be a memory stored since, its graph write done. Whatever it reports deleted
    // loses its contribution all the same. The client hears this scope delete itself; what
    // was held here is settled with it.
    deleted = co_await _delete_memory_rows(std::move(args), nullptr);
    co_await _cleanup_deleted_knowledge_best_effort(deleted, {});
  } else {
    deleted = co_await _delete_snapshotted_rows(std::move(args), std::move(snapshots));
  }
  // Made by id here: the client hears it was the owner's scope.
  if (whole_scope)
    co_await _tell_owner_scope_deleted(scope.user_id, scope.agent_id, scope.scopes, deleted, std::move(held));
  co_return deleted;
}

host::Task<std::vector<clients::HeldPutBack>> MemoryKnowledgeOrchestrator::_tell_owner_scope_deleting(
    std::optional<std::string> user_id, std::optional<std::string> agent_id,
    std::optional<std::set<MemoryScope>> scopes) {
  auto* hears = dynamic_cast<clients::HearsOwnerScopeDeletes*>(_memory_client.get());
  if (hears == nullptr) co_return std::vector<clients::HeldPutBack>{};
  co_return co_await hears->owner_deleting_scope(std::move(user_id), std::move(agent_id), std::move(scopes));
}

host::Task<void> MemoryKnowledgeOrchestrator::_tell_owner_scope_deleted(std::optional<std::string> user_id,
                                                                       std::optional<std::string> agent_id,
                                                                       std::optional<std::set<MemoryScope>> scopes,
                                                                       const Rows& removed,
                                                                       std::vector<clients::HeldPutBack> held) {
  auto* hears = dynamic_cast<clients::HearsOwnerScopeDeletes*>(_memory_client.get());
  if (hears == nullptr) co_return;
  std::vector<std::string> ids;
  for (const vesk_core::Chunk& row : removed) ids.push_back(row.id);
  co_await hears->owner_deleted_scope(std::move(user_id), std::move(agent_id), std::move(scopes), std::move(ids),
                                      std::move(held));
}

host::Task<std::vector<vesk_core::Chunk>> MemoryKnowledgeOrchestrator::delete_by_user_query(
    clients::DeleteByUserQueryArgs args) {
  clients::admit_identifiers(args);
  if (!_knowledge_client) co_return co_await _memory_client->delete_by_user_query(std::move(args));
  std::vector<clients::HeldPutBack> held = co_await _tell_owner_scope_deleting(args.user_id, args.agent_id, args.scopes);
  std::vector<MemoryDeleteTargetSnapshot> snapshots = co_await _resolve_delete_snapshots_from_query(args);
  if (snapshots.empty()) {
    co_await _tell_owner_scope_deleted(args.user_id, args.agent_id, args.scopes, Rows{}, std::move(held));
    co_return Rows{};
  }
  clients::DeleteArgs delete_args{.user_id = args.user_id,
                                  .agent_id = args.agent_id,
                                  .scopes = args.scopes,
                                  .metadata = std::move(args.metadata)};
  Rows deleted = co_await _delete_snapshotted_rows(std::move(delete_args), std::move(snapshots));
  co_await _tell_owner_scope_deleted(std::move(args.user_id), std::move(args.agent_id), std::move(args.scopes),
                                     deleted, std::move(held));
  co_return deleted;
}

host::Task<std::vector<vesk_core::Chunk>> MemoryKnowledgeOrchestrator::_delete_snapshotted_rows(
    clients::DeleteArgs args, std::vector<MemoryDeleteTargetSnapshot> snapshots) {
  std::vector<std::string> memory_ids;
  memory_ids.reserve(snapshots.size());
  for (const MemoryDeleteTargetSnapshot& snapshot : snapshots) memory_ids.push_back(snapshot.memory_id);
  args.memory_ids = std::move(memory_ids);
  Rows deleted = co_await _delete_memory_rows(std::move(args), &snapshots);
  co_await _cleanup_deleted_knowledge_best_effort(deleted, std::move(snapshots));
  co_return deleted;
}

host::Task<std::vector<vesk_core::Chunk>> MemoryKnowledgeOrchestrator::_delete_memory_rows(
    clients::DeleteArgs args, const std::vector<MemoryDeleteTargetSnapshot>* asked) {
  const std::optional<host::Json> metadata = args.metadata;
  std::exception_ptr unconfirmed;
  std::vector<std::string> listed;
  try {
    co_return co_await _memory_client->delete_(std::move(args));
  } catch (const MemoryWriteUnconfirmedError& error) {
    unconfirmed = std::current_exception();
    // Only the named ids are known deleted: past the error's cap nothing is guessed of the rest.
    listed = clients::write_unconfirmed_ids(error, "applied");
  }
  const std::set<std::string, std::less<>> applied(listed.begin(), listed.end());
  // A scope delete that captured nothing asked for whatever its scope held: the memory client
  // names what it deleted there, as it reports the rows of one that ends well. Otherwise an
  // applied id this delete did not ask for is not the owner's delete to follow; an unconfirmed
  // one may still stand, and a later read settles it.
  const std::vector<MemoryDeleteTargetSnapshot> scope = asked ? std::vector<MemoryDeleteTargetSnapshot>{}
                                                              : _build_direct_delete_target_snapshots(listed, metadata);
  Rows deleted;
  std::vector<MemoryDeleteTargetSnapshot> deleted_snapshots;
  for (const MemoryDeleteTargetSnapshot& snapshot : asked ? *asked : scope) {
    if (!applied.contains(snapshot.memory_id)) continue;
    deleted.push_back({.id = snapshot.memory_id});
    deleted_snapshots.push_back(snapshot);
  }
  if (!deleted.empty())
    co_await _cleanup_deleted_knowledge_best_effort(std::move(deleted), std::move(deleted_snapshots));
  std::rethrow_exception(unconfirmed);
}

host::Task<std::vector<MemoryDeleteTargetSnapshot>> MemoryKnowledgeOrchestrator::_resolve_delete_snapshots_from_list(
    clients::DeleteArgs args) {
  const bool ids_given = args.memory_ids && !args.memory_ids->empty();
  const bool owner_given = identifier_given(args.user_id) || identifier_given(args.agent_id);
  if (ids_given && !owner_given) {
    co_return _build_direct_delete_target_snapshots(*args.memory_ids, args.metadata);
  }
  if (!owner_given) co_return std::vector<MemoryDeleteTargetSnapshot>{};

  Rows collected;
  std::set<std::string, std::less<>> seen_ids;
  for (int page = 1;; ++page) {
    clients::ListMemoriesArgs listing{.user_id = args.user_id,
                                      .agent_id = args.agent_id,
                                      .scopes = capture_scopes(args.scopes),
                                      .metadata = args.metadata,
                                      .page = page,
                                      .page_size = DELETE_LIST_PAGE_SIZE};
    Rows rows = co_await _memory_client->list_memories(std::move(listing));
    if (rows.empty()) break;
    bool brought_new_id = false;
    for (const vesk_core::Chunk& row : rows) {
      if (!row.id.empty() && seen_ids.insert(row.id).second) brought_new_id = true;
    }
    const bool full_page = rows.size() >= static_cast<std::size_t>(DELETE_LIST_PAGE_SIZE);
    collected.insert(collected.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    // A full page that repeats only known rows means the client ignores `page`: asking again
    // would never end.
    if (!full_page || !brought_new_id) break;
  }
  std::vector<MemoryDeleteTargetSnapshot> snapshots = _build_delete_target_snapshots(
      {.chunks = std::move(collected), .memory_ids = args.memory_ids, .user_id = args.user_id, .agent_id = args.agent_id});
  if (ids_given && snapshots.empty()) {
    // The listing missed every named row, yet the client may still delete them: capture the
    // ids themselves so their contributions follow.
    snapshots = _build_direct_delete_target_snapshots(*args.memory_ids, args.metadata);
  }
  co_return snapshots;
}

host::Task<std::vector<MemoryDeleteTargetSnapshot>> MemoryKnowledgeOrchestrator::_resolve_delete_snapshots_from_query(
    clients::DeleteByUserQueryArgs args) {
  if (!identifier_given(args.user_id) && !identifier_given(args.agent_id))
    co_return std::vector<MemoryDeleteTargetSnapshot>{};
  clients::SearchArgs search{.query = std::move(args.query),
                             .user_id = args.user_id,
                             .agent_id = args.agent_id,
                             .scopes = capture_scopes(args.scopes),
                             .metadata = std::move(args.metadata),
                             .threshold = args.threshold,
                             .top_k = args.top_k};
  Rows found = co_await _memory_client->search(std::move(search));
  co_return _build_delete_target_snapshots(
      {.chunks = std::move(found), .user_id = std::move(args.user_id), .agent_id = std::move(args.agent_id)});
}

host::Task<void> MemoryKnowledgeOrchestrator::_cleanup_deleted_knowledge_best_effort(
    Rows deleted_chunks, std::vector<MemoryDeleteTargetSnapshot> delete_target_snapshots) {
  try {
    co_await _cleanup_deleted_knowledge(std::move(deleted_chunks), std::move(delete_target_snapshots));
  } catch (const host::Exception& error) {
    _logger->warning(KNOWLEDGE_DELETE_CLEANUP_WARNING_TEMPLATE, error.class_name());
  }
}

host::Task<void> MemoryKnowledgeOrchestrator::_cleanup_deleted_knowledge(
    Rows deleted_chunks, std::vector<MemoryDeleteTargetSnapshot> delete_target_snapshots) {
  if (!_knowledge_client) co_return;
  std::map<std::string, const MemoryDeleteTargetSnapshot*, std::less<>> by_id;
  for (const MemoryDeleteTargetSnapshot& snapshot : delete_target_snapshots) {
    if (!snapshot.memory_id.empty()) by_id[snapshot.memory_id] = &snapshot;
  }
  // Every row reported deleted loses its contribution: a captured row as captured, one the
  // capture missed as the memory client reports it. A delete acknowledged to the caller leaves
  // no record owned by its memory.
  std::vector<vesk_core::Chunk> uncaptured;
  for (const vesk_core::Chunk& row : deleted_chunks) {
    if (!row.id.empty() && !by_id.contains(row.id)) uncaptured.push_back(row);
  }
  const std::vector<MemoryDeleteTargetSnapshot> reported =
      _build_delete_target_snapshots({.chunks = std::move(uncaptured)});
  for (const MemoryDeleteTargetSnapshot& snapshot : reported) by_id.emplace(snapshot.memory_id, &snapshot);
  std::vector<host::Task<bool>> detaches;
  for (const vesk_core::Chunk& row : deleted_chunks) {
    auto found = by_id.find(row.id);
    if (found == by_id.end()) continue;
    detaches.push_back(_delete_knowledge_target(_build_knowledge_delete_target(*found->second)));
  }
  if (detaches.empty()) co_return;
  co_await host::gather(std::move(detaches));
}

host::Task<bool> MemoryKnowledgeOrchestrator::_delete_knowledge_target(KnowledgeDeleteTarget delete_target) {
  if (!_knowledge_client) co_return true;
  host::KeyedLock::Guard section = co_await graph_write_sections().acquire({delete_target.memory_id});
  co_return co_await _detach_knowledge_target(std::move(delete_target));
}

host::Task<bool> MemoryKnowledgeOrchestrator::_detach_knowledge_target(KnowledgeDeleteTarget delete_target) {
  const std::string memory_id = delete_target.memory_id;
  const std::string source_id = delete_target.source_id;
  bool detached = true;
  try {
    co_await _knowledge_client->delete_contribution(std::move(delete_target));
  } catch (const host::Exception& error) {
    _logger->warning("Knowledge delete failed for memory_id=%s source_id=%s: %s", memory_id, source_id,
                     vesk_core::failure_cause(error));
    _logger->debug("Knowledge delete failure detail memory_id=%s message=%s", memory_id,
                   vesk_core::outside_text(error.message()));
    detached = false;
  }
  co_return detached;
}

}  // namespace vesk_memory::knowledge
