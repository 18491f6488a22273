// MemoryKnowledgeOrchestrator: stands in for the memory client when a knowledge graph is
// configured. Every operation goes through the memory client first; the graph then follows:
// each stored row owns one contribution under "kg-memory-row:<id>", built on add, rebuilt on
// update, detached on delete and after maintenance changes; searches merge graph facts in.
//
//   auto orchestrator = make_memory_knowledge_orchestrator(
//       {.memory_client = client, .text_to_graph_extractor = extractor, .knowledge_client = kc});
//   auto rows = co_await orchestrator->search(std::move(args));
//   if (auto* ids = dynamic_cast<SearchWithMemoryIdsCapability*>(orchestrator.get())) ...
//
// Every operation first applies the identifier rule (clients::admit_identifiers), so the graph
// is written and read under the ids the memory client stores. Memory first, graph best effort: an error of the memory client reaches the caller unchanged
// and stops the operation before any graph work; an ordinary error of the extractor or the
// knowledge client is logged as a warning on "MemoryKnowledgeOrchestrator" and never fails or
// changes the memory operation's result. Cancellation is never absorbed.
// Add, update and search hand the memory layer metadata with "graph_namespace" = "memory"
// (whatever the caller put there); listing passes the caller's metadata unchanged.
// NOTE: the orchestrator shares its collaborators with whoever built it and must outlive every
// operation it runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/errors_fwd.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/maintenance_contracts/mutation.hpp"

namespace vesk_core {
class Logger;
}

namespace vesk_memory::clients {
class RetrievalRerankingSearch;
}

namespace vesk_memory::knowledge {

class BaseTextToGraphExtractor;
class BaseKnowledgeClient;
class BaseKnowledgeSeedResolver;
class HybridMemoryRetriever;
struct KnowledgeDeleteTarget;
struct MemoryDeleteTargetSnapshot;
struct GraphContribution;

// A search that also names the vector-memory rows among its results.
class SearchWithMemoryIdsCapability {
 public:
  virtual ~SearchWithMemoryIdsCapability() = default;

  // The result rows, and the ids of the vector-memory rows among them.
  virtual host::Task<std::pair<std::vector<vesk_core::Chunk>, std::vector<std::string>>>
  search_with_memory_ids(clients::SearchArgs args) = 0;
};

// Pauses between two attempts of one row's maintenance synchronisation.
using MaintenanceRetrySleep = std::function<host::Task<void>(std::chrono::milliseconds delay)>;

// Page size of the listing that captures rows before a delete.
inline constexpr int DELETE_LIST_PAGE_SIZE = 100;
// Maintenance synchronisation: attempts per row, the pause between two, rows per batch.
inline constexpr int MAINTENANCE_KNOWLEDGE_SYNC_MAX_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds MAINTENANCE_KNOWLEDGE_SYNC_RETRY_DELAY{100};
inline constexpr std::size_t MAINTENANCE_KNOWLEDGE_SYNC_CONCURRENCY = 4;

// The orchestrator's construction arguments. Only `memory_client` is required.
struct MemoryKnowledgeOrchestratorArgs {
  std::shared_ptr<clients::BaseMemoryClient> memory_client;  // required
  std::shared_ptr<const clients::RetrievalRerankingSearch> retrieval_reranking_search;
  std::shared_ptr<BaseTextToGraphExtractor> text_to_graph_extractor;
  std::shared_ptr<BaseKnowledgeClient> knowledge_client;
  // Absent: one built from the extractor, when there is one.
  std::shared_ptr<BaseKnowledgeSeedResolver> seed_resolver;
  // Absent: host::sleep.
  MaintenanceRetrySleep maintenance_retry_sleep;
};

class MemoryKnowledgeOrchestrator final : public clients::BaseMemoryClient,
                                          public SearchWithMemoryIdsCapability,
                                          public memory_maintenance::MemoryMaintenanceMutationCoordinator {
 public:
  using Options = MemoryKnowledgeOrchestratorArgs;

  // Validates nothing beyond `memory_client` (REQUIRES: not null). Ingestion on add and
  // replacement on update need both the extractor and the knowledge client; graph-aware
  // search needs the knowledge client and a seed resolver (given or built from the extractor).
  explicit MemoryKnowledgeOrchestrator(Options options);

  // The memory client's rows, unchanged. Its metadata: the caller's with "graph_namespace" =
  // "memory" and "kg_source_id" = the caller's non-empty value or a new UUID. With messages,
  // every row with an id and non-blank content then gets its contribution, all concurrently,
  // under the request's user and agent; a failed row logs "knowledge_ingestion_failed
  // source_id=%s error_type=%s".
  host::Task<std::vector<vesk_core::Chunk>> add(clients::AddArgs args) override;

  // Through the hybrid retriever, else the reranking search, else the memory client.
  host::Task<std::vector<vesk_core::Chunk>> search(clients::SearchArgs args) override;
  // As search(); off the hybrid path every returned row's id counts (each once, empty skipped).
  host::Task<std::pair<std::vector<vesk_core::Chunk>, std::vector<std::string>>>
  search_with_memory_ids(clients::SearchArgs args) override;

  // The memory client's listing, arguments unchanged.
  host::Task<std::vector<vesk_core::Chunk>> list_memories(clients::ListMemoriesArgs args) override;

  // The memory client's deleted rows, unchanged. With a knowledge client the rows are captured
  // first (ids alone, or every listed row of the user or agent, 100 a page, both scopes when
  // `scopes` is absent) and only captured rows are deleted; a capture that finds nothing leaves
  // the memory client to delete what the scope holds when it looks. Every row reported deleted
  // has its contribution detached (one the capture missed, as reported). An empty `memory_ids`
  // list goes to the memory client alone (which deletes nothing): nothing of the graph is
  // captured or detached. A delete the memory client ends with MemoryWriteUnconfirmedError
  // detaches the memories it names deleted ("applied") among those asked for (captured, or any
  // in the scope when nothing was captured), then raises that error unchanged.
  host::Task<std::vector<vesk_core::Chunk>> delete_(clients::DeleteArgs args) override;
  // With a knowledge client: the rows a search finds (both scopes when `scopes` is absent) are
  // deleted by id and detached; no user or agent, or no match, deletes nothing. An unconfirmed
  // delete is followed in the graph as delete_'s is.
  host::Task<std::vector<vesk_core::Chunk>> delete_by_user_query(
      clients::DeleteByUserQueryArgs args) override;

  // The memory client's updated row, unchanged; its contribution is then rebuilt from the row
  // as stored (detached when the row became blank or has no resolvable owner).
  host::Task<std::optional<vesk_core::Chunk>> update(clients::UpdateArgs args) override;

  // Updated rows first (contribution rebuilt), then deleted rows (contribution detached), four
  // rows at a time, each attempted up to three times with a pause between attempts. Rows
  // without an id are in no list; an id is handled once (its first row).
  host::Task<memory_maintenance::MemoryMaintenanceMutationResult> synchronize_maintenance_mutations(
      memory_maintenance::SynchronizeMaintenanceMutationsArgs args) override;

  // The seed resolver in use (given or built), or null.
  const std::shared_ptr<BaseKnowledgeSeedResolver>& seed_resolver() const noexcept { return _seed_resolver; }
  // Whether searches go through the graph.
  bool has_hybrid_retriever() const noexcept { return _hybrid_retriever != nullptr; }

 private:
  using Rows = std::vector<vesk_core::Chunk>;
  using RowOperation = std::function<host::Task<bool>(vesk_core::Chunk)>;

  host::Task<Rows> _search_memory_layer(clients::SearchArgs args);

  host::Task<void> _ingest_knowledge_for_memory_rows(Rows added_chunks, std::string user_id,
                                                     std::string agent_id, host::Json metadata);
  host::Task<void> _ingest_knowledge_for_memory_row(vesk_core::Chunk memory_chunk, std::string user_id,
                                                    std::string agent_id, host::Json metadata);
  host::Task<bool> _replace_knowledge_for_memory_row(vesk_core::Chunk memory_chunk,
                                                     std::optional<std::string> user_id,
                                                     std::optional<std::string> agent_id,
                                                     std::optional<host::Json> metadata);

  host::Task<std::vector<MemoryDeleteTargetSnapshot>> _resolve_delete_snapshots_from_list(
      clients::DeleteArgs args);
  host::Task<std::vector<MemoryDeleteTargetSnapshot>> _resolve_delete_snapshots_from_query(
      clients::DeleteByUserQueryArgs args);
  host::Task<Rows> _delete_snapshotted_rows(clients::DeleteArgs args,
                                            std::vector<MemoryDeleteTargetSnapshot> snapshots);
  // The memory client's delete of `args`. When the client raises MemoryWriteUnconfirmedError,
  // the memories it names deleted ("applied") among `asked` (null: the scope's, as it names
  // them) are detached, best effort, before that error is raised again unchanged.
  host::Task<Rows> _delete_memory_rows(clients::DeleteArgs args, const std::vector<MemoryDeleteTargetSnapshot>* asked);
  // The owner's delete of a scope, or by query, made here as a delete by id: tells the memory
  // client so before it captures its rows (what the client holds comes back) and after, with
  // the rows it removed (none included) and those holds, when it hears of such deletes
  // (clients::HearsOwnerScopeDeletes).
  host::Task<std::vector<clients::HeldPutBack>> _tell_owner_scope_deleting(std::optional<std::string> user_id,
                                                                          std::optional<std::string> agent_id,
                                                                          std::optional<std::set<MemoryScope>> scopes);
  host::Task<void> _tell_owner_scope_deleted(std::optional<std::string> user_id, std::optional<std::string> agent_id,
                                             std::optional<std::set<MemoryScope>> scopes, const Rows& removed,
                                             std::vector<clients::HeldPutBack> held);
  host::Task<void> _cleanup_deleted_knowledge_best_effort(
      Rows deleted_chunks, std::vector<MemoryDeleteTargetSnapshot> delete_target_snapshots);
  host::Task<void> _cleanup_deleted_knowledge(Rows deleted_chunks,
                                              std::vector<MemoryDeleteTargetSnapshot> delete_target_snapshots);
  // Detaches a memory's contribution inside the memory's graph write section.
  host::Task<bool> _delete_knowledge_target(KnowledgeDeleteTarget delete_target);
  // The same, by a caller that holds the section.
  host::Task<bool> _detach_knowledge_target(KnowledgeDeleteTarget delete_target);
  // Writes (upserts, or replaces with `replace`) `owner`'s contribution inside its memory's
  // graph write section, then detaches it again when the memory client says the memory is
  // gone: a delete that landed before the section was taken found nothing to detach yet. A
  // write that failed part way is checked alike, then raises its error. A memory that cannot be
  // read back may stand: what was written stays, and the write raises (host::RuntimeError).
  host::Task<void> _write_contribution_of_live_memory(GraphContribution contribution, bool replace,
                                                      MemoryDeleteTargetSnapshot owner);
  // A contribution's metadata naming the collection its memory lives in, when the memory client
  // tells: a search of another collection over the same graph leaves its records alone.
  host::Json _with_owner_collection(host::Json contribution_metadata, const std::string& source_id) const;
  // REQUIRES: `owner`'s graph write section is held. Raises when the memory cannot be read.
  host::Task<void> _withdraw_contribution_of_deleted_memory(const MemoryDeleteTargetSnapshot& owner);

  host::Task<std::pair<Rows, Rows>> _synchronize_updated_maintenance_memories(Rows memories);
  host::Task<std::pair<Rows, Rows>> _synchronize_deleted_maintenance_memories(Rows memories);
  host::Task<std::pair<Rows, Rows>> _run_maintenance_knowledge_operations(std::string action, Rows memories,
                                                                          RowOperation operation);
  host::Task<bool> _retry_maintenance_knowledge_operation(std::string action, vesk_core::Chunk memory,
                                                          RowOperation operation);

  // Set at construction, never changed.
  // " endpoint=<host:port>" of the graph store when `error` is a failure to reach it (or its
  // HTTP refusal), for a warning to name who failed; empty otherwise.
  std::string _graph_endpoint_of(const host::Exception& error) const;

  std::shared_ptr<clients::BaseMemoryClient> _memory_client;
  std::shared_ptr<const clients::RetrievalRerankingSearch> _retrieval_reranking_search;
  std::shared_ptr<BaseTextToGraphExtractor> _text_to_graph_extractor;
  std::shared_ptr<BaseKnowledgeClient> _knowledge_client;
  std::shared_ptr<BaseKnowledgeSeedResolver> _seed_resolver;
  std::shared_ptr<HybridMemoryRetriever> _hybrid_retriever;
  MaintenanceRetrySleep _maintenance_retry_sleep;
  std::shared_ptr<vesk_core::Logger> _logger;
};

// A new orchestrator over `args`, as the memory manager builds it.
std::shared_ptr<clients::BaseMemoryClient> make_memory_knowledge_orchestrator(
    MemoryKnowledgeOrchestratorArgs args);

}  // namespace vesk_memory::knowledge
