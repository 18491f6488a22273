/*
 * Wraps a memory client so that adding or updating a memory also extracts a graph contribution
 * from the stored row and writes it under a source id derived from that row's id. The memory
 * client runs first, since its returned rows supply the ids and content the graph step needs. A
 * host::Exception raised while extracting or writing is logged there, so the add or update still
 * returns its rows. Each write holds the memory's graph section and then checks that the memory
 * still exists, withdrawing the contribution if it does not. Searches go through the hybrid
 * retriever when one could be built, and otherwise to the memory layer alone.
 */
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"

#include <cassert>
#include <exception>
#include <set>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/uuid.hpp"
#include "http/errors.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_memory/clients/identifiers.hpp"
#include "vesk_memory/knowledge/constants.hpp"
#include "vesk_memory/knowledge/contracts/base.hpp"
#include "vesk_memory/knowledge/extractors/contribution_factory.hpp"
#include "vesk_memory/knowledge/extractors/text_to_graph_seed_resolver.hpp"
#include "vesk_memory/knowledge/models/memory_row_source.hpp"
#include "vesk_memory/knowledge/orchestration/delete_snapshots.hpp"
#include "vesk_memory/knowledge/orchestration/graph_write_sections.hpp"
#include "vesk_memory/knowledge/orchestration/row_knowledge.hpp"
#include "vesk_memory/knowledge/retrieval/hybrid_retrieval.hpp"
#include "vesk_memory/reranking/retrieval_reranker.hpp"

namespace vesk_memory::knowledge {

namespace {

// Gives the default resolver, which finds traversal seeds with the same extractor that ingestion
// uses. Null without an extractor, which in turn leaves the orchestrator without a hybrid
// retriever.
std::shared_ptr<BaseKnowledgeSeedResolver> _build_seed_resolver(
    const std::shared_ptr<BaseTextToGraphExtractor>& text_to_graph_extractor) {
  if (!text_to_graph_extractor) return nullptr;
  return std::make_shared<TextToGraphKnowledgeSeedResolver>(
      TextToGraphKnowledgeSeedResolver::Options{.extractor = text_to_graph_extractor});
}

// Null when either the knowledge client or the seed resolver is absent; both search methods test
// for that and fall back to the memory layer.
std::shared_ptr<HybridMemoryRetriever> _build_hybrid_retriever(HybridMemoryRetriever::Options options) {
  if (!options.knowledge_client || !options.seed_resolver) return nullptr;
  return std::make_shared<HybridMemoryRetriever>(std::move(options));
}

// The caller's non-empty "kg_source_id", unchanged, or a new UUID: the batch id of one add.
host::Json _resolve_source_id(const std::optional<host::Json>& metadata) {
  if (metadata && metadata->is_object()) {
    auto found = metadata->find(std::string(KG_SOURCE_ID_METADATA_KEY));
    // Being present is not enough: a value that host::truthy rejects counts as absent and gets a
    // fresh UUID. The value is returned as JSON, so it keeps whatever type the caller gave it.
    if (found != metadata->end() && host::truthy(*found)) return *found;
  }
  return host::uuid4();
}

host::Json _build_add_metadata(const std::optional<host::Json>& metadata, host::Json source_id) {
  host::Json add_metadata = _build_knowledge_metadata_defaults(metadata);
  // Written after the defaults, so the resolved batch id stands whatever the defaults or the
  // caller's metadata held under this key.
  add_metadata[std::string(KG_SOURCE_ID_METADATA_KEY)] = std::move(source_id);
  return add_metadata;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. The
// seed resolver reads _text_to_graph_extractor, and the hybrid retriever reads the clients, the
// reranking search and _seed_resolver, so those must be declared first. They read the members and
// not the options because the options have been moved from by then.
MemoryKnowledgeOrchestrator::MemoryKnowledgeOrchestrator(Options options)
    : _memory_client(std::move(options.memory_client)),
      _retrieval_reranking_search(std::move(options.retrieval_reranking_search)),
      _text_to_graph_extractor(std::move(options.text_to_graph_extractor)),
      _knowledge_client(std::move(options.knowledge_client)),
      _seed_resolver(options.seed_resolver ? std::move(options.seed_resolver)
                                           : _build_seed_resolver(_text_to_graph_extractor)),
      _hybrid_retriever(_build_hybrid_retriever({.memory_client = _memory_client,
                                                 .knowledge_client = _knowledge_client,
                                                 .retrieval_reranking_search = _retrieval_reranking_search,
                                                 .seed_resolver = _seed_resolver})),
      _maintenance_retry_sleep(options.maintenance_retry_sleep
                                   ? std::move(options.maintenance_retry_sleep)
                                   : MaintenanceRetrySleep([](std::chrono::milliseconds delay) {
                                       return host::sleep(delay);
                                     })),
      _logger(vesk_core::LoggerManager().get_logger("MemoryKnowledgeOrchestrator")) {
  assert(_memory_client != nullptr);
}

// ---- add ------------------------------------------------------------------------------------

host::Task<std::vector<vesk_core::Chunk>> MemoryKnowledgeOrchestrator::add(clients::AddArgs args) {
  // The graph's owner is the memory's: the ids as the memory client stores them.
  clients::admit_identifiers(args);
  // The batch id is resolved once, and the same metadata goes to the memory client and to
  // ingestion, so a generated UUID is identical on both sides. This and the copies below must come
  // before args is moved into the client.
  host::Json add_metadata = _build_add_metadata(args.metadata, _resolve_source_id(args.metadata));
  const bool has_messages = args.messages && !args.messages->empty();
  std::string user_id = args.user_id;
  std::string agent_id = args.agent_id;
  args.metadata = add_metadata;
  // Moved, not copied: the memory client takes the admitted ids as they are.
  Rows rows = co_await _memory_client->add(std::move(args));
  // An add without messages stores its rows but builds no graph contribution. The rows are passed
  // as a copy, because ingestion moves each one out while the caller still receives the full list.
  if (has_messages) {
    co_await _ingest_knowledge_for_memory_rows(rows, std::move(user_id), std::move(agent_id),
                                               std::move(add_metadata));
  }
  co_return rows;
}

// Starts one unit per ingestable row and waits for all of them, so add returns only after the
// graph step has ended. Does nothing unless both an extractor and a knowledge client are set.
host::Task<void> MemoryKnowledgeOrchestrator::_ingest_knowledge_for_memory_rows(Rows added_chunks,
                                                                              std::string user_id,
                                                                              std::string agent_id,
                                                                              host::Json metadata) {
  if (!_text_to_graph_extractor || !_knowledge_client) co_return;
  std::vector<host::Task<void>> units;
  for (vesk_core::Chunk& row : added_chunks) {
    if (!_is_ingestable_memory_chunk(row)) continue;
    // Each unit is a coroutine that takes its arguments by value, so it owns its row, ids and
    // metadata and holds no reference into this loop.
    units.push_back(_ingest_knowledge_for_memory_row(std::move(row), user_id, agent_id, metadata));
  }
  if (units.empty()) co_return;
  // All units run to their end; each logs its own failure.
  co_await host::gather(std::move(units));
}

// Extracts one row's graph, builds the contribution and writes it as an upsert. A host::Exception
// from those steps ends here as a warning, so one row's failure does not reach the other units or
// the add; other exception types are not caught.
host::Task<void> MemoryKnowledgeOrchestrator::_ingest_knowledge_for_memory_row(vesk_core::Chunk memory_chunk,
                                                                             std::string user_id,
                                                                             std::string agent_id,
                                                                             host::Json metadata) {
  const std::string source_id = _build_memory_row_source_id(memory_chunk.id);
  // Two mappings are kept apart from here on: the merged row metadata describes the owner for a
  // possible withdrawal, while the contribution metadata derived from it goes to the extractor and
  // the graph.
  host::Json row_metadata = _merge_row_metadata(memory_chunk, metadata);
  host::Json contribution_metadata = _build_chunk_knowledge_metadata(row_metadata, memory_chunk, source_id);
  try {
    ExtractArgs extract{.messages = _build_chunk_messages(memory_chunk),
                        .user_id = user_id,
                        .agent_id = agent_id,
                        .metadata = contribution_metadata,
                        .source_id = source_id};
    ExtractedGraphPayload payload = co_await _text_to_graph_extractor->extract(std::move(extract));
    // Built before the ids are moved into the contribution below; swapping the two statements
    // would leave the owner with moved-from ids.
    MemoryDeleteTargetSnapshot owner{
        .memory_id = memory_chunk.id, .user_id = user_id, .agent_id = agent_id, .metadata = std::move(row_metadata)};
    GraphContribution contribution = GraphContributionFactory::build({.source_id = source_id,
                                                                      .user_id = std::move(user_id),
                                                                      .agent_id = std::move(agent_id),
                                                                      .payload = std::move(payload),
                                                                      .metadata = _with_owner_collection(
                                                                          std::move(contribution_metadata), source_id)});
    // The false selects an upsert; an update passes true to replace what the source held before.
    co_await _write_contribution_of_live_memory(std::move(contribution), false, std::move(owner));
  } catch (const host::Exception& error) {
    _logger->warning("knowledge_ingestion_failed source_id=%s error_type=%s%s", source_id, error.class_name(),
                     _graph_endpoint_of(error));
  }
}

// Gives a suffix for a log line, with its own leading space, so the "%s%s" formats above and below
// read correctly whether or not there is an endpoint: either " endpoint=<endpoint>" or nothing at
// all.
std::string MemoryKnowledgeOrchestrator::_graph_endpoint_of(const host::Exception& error) const {
  // Only a failure to reach the graph store, or its HTTP refusal, is the endpoint's to name.
  if (dynamic_cast<const http::HTTPError*>(&error) == nullptr || !_knowledge_client) return {};
  const std::string endpoint = _knowledge_client->endpoint();
  return endpoint.empty() ? std::string() : " endpoint=" + endpoint;
}

// ---- search and listing ---------------------------------------------------------------------

host::Task<std::vector<vesk_core::Chunk>> MemoryKnowledgeOrchestrator::search(clients::SearchArgs args) {
  clients::admit_identifiers(args);
  args.metadata = _build_knowledge_metadata_defaults(args.metadata);
  if (_hybrid_retriever) co_return co_await _hybrid_retriever->search(std::move(args));
  co_return co_await _search_memory_layer(std::move(args));
}

// Returns the rows together with the ids of those that are memories. With a hybrid retriever that
// split is the retriever's to make; without one it is derived here from the rows.
host::Task<std::pair<std::vector<vesk_core::Chunk>, std::vector<std::string>>>
MemoryKnowledgeOrchestrator::search_with_memory_ids(clients::SearchArgs args) {
  clients::admit_identifiers(args);
  args.metadata = _build_knowledge_metadata_defaults(args.metadata);
  if (_hybrid_retriever) co_return co_await _hybrid_retriever->search_with_memory_ids(std::move(args));
  Rows rows = co_await _search_memory_layer(std::move(args));
  // Every row here comes from the memory layer.
  std::vector<std::string> ids;
  // Ids are listed once each, in row order, and empty ones are left out, while the rows stay
  // untouched: rows m1, "", m2, m1 give the ids m1, m2 beside all four rows.
  std::set<std::string, std::less<>> seen;
  for (const vesk_core::Chunk& row : rows) {
    if (!row.id.empty() && seen.insert(row.id).second) ids.push_back(row.id);
  }
  co_return std::pair{std::move(rows), std::move(ids)};
}

// Searches the stored memories without the graph. The reranking search is handed _memory_client
// and not this orchestrator, so its lookups do not come back through the hybrid path.
host::Task<std::vector<vesk_core::Chunk>> MemoryKnowledgeOrchestrator::_search_memory_layer(
    clients::SearchArgs args) {
  if (_retrieval_reranking_search) {
    co_return co_await _retrieval_reranking_search->search(_memory_client, std::move(args));
  }
  co_return co_await _memory_client->search(std::move(args));
}

host::Task<std::vector<vesk_core::Chunk>> MemoryKnowledgeOrchestrator::list_memories(
    clients::ListMemoriesArgs args) {
  clients::admit_identifiers(args);
  co_return co_await _memory_client->list_memories(std::move(args));
}

// ---- update ---------------------------------------------------------------------------------

host::Task<std::optional<vesk_core::Chunk>> MemoryKnowledgeOrchestrator::update(clients::UpdateArgs args) {
  clients::admit_identifiers(args);
  // Kept in its own variable because it is used twice: as the metadata of the memory update, and
  // again below to override what the updated row carries.
  host::Json update_metadata = _build_knowledge_metadata_defaults(args.metadata);
  std::optional<std::string> user_id = args.user_id;
  std::optional<std::string> agent_id = args.agent_id;
  args.metadata = update_metadata;
  // Moved, not copied: the memory client takes the admitted ids as they are.
  std::optional<vesk_core::Chunk> updated = co_await _memory_client->update(std::move(args));
  // The client reported no updated row, so there is nothing to rebuild and the graph is left as it
  // is.
  if (!updated) co_return std::nullopt;
  host::Json knowledge_metadata = _build_knowledge_metadata_defaults(updated->metadata);
  // The update's entries win over the row's: a row with topic "a" and an update with topic "b"
  // give "b", and keys found only in the row are kept.
  for (const auto& [key, value] : update_metadata.items()) knowledge_metadata[key] = value;
  // The returned bool is not used: the memory has already been updated, so the caller gets the row
  // even when its graph could not be replaced.
  co_await _replace_knowledge_for_memory_row(*updated, std::move(user_id), std::move(agent_id),
                                             std::move(knowledge_metadata));
  co_return updated;
}

// Rebuilds the contribution of one row, or detaches it when no new one can be built. Returns true
// when the replacement succeeded or there was nothing to do, false when extracting or writing
// raised a host::Exception, and the delete's own answer on the detach path.
host::Task<bool> MemoryKnowledgeOrchestrator::_replace_knowledge_for_memory_row(
    vesk_core::Chunk memory_chunk, std::optional<std::string> user_id, std::optional<std::string> agent_id,
    std::optional<host::Json> metadata) {
  if (!_text_to_graph_extractor || !_knowledge_client) co_return true;
  // Without an id there is no source id that belongs to this row alone, so nothing can be replaced
  // or detached.
  if (memory_chunk.id.empty()) co_return true;
  const host::Json merged = _merge_row_metadata(memory_chunk, metadata.value_or(host::Json::object()));
  KnowledgeIdentity identity = _resolve_knowledge_identity(memory_chunk, user_id, agent_id);
  const bool ingestable = _is_ingestable_memory_chunk(memory_chunk);
  // Warns only for a row that would otherwise have been ingested; a row that is not ingestable
  // needs no identity for a new contribution, so its missing one is not worth reporting.
  if (ingestable && !identity.complete()) {
    _logger->warning(
        "Knowledge replace skipped for memory_id=%s because canonical identity could not be resolved",
        memory_chunk.id);
  }
  if (!ingestable || !identity.complete()) {
    // No new contribution can be built, so the row's old one would keep surfacing facts the
    // row no longer states: detach it.
    MemoryDeleteTargetSnapshot snapshot{.memory_id = memory_chunk.id,
                                        .user_id = std::move(identity.user_id),
                                        .agent_id = std::move(identity.agent_id),
                                        .metadata = merged};
    co_return co_await _delete_knowledge_target(_build_knowledge_delete_target(snapshot));
  }

  const std::string source_id = _build_memory_row_source_id(memory_chunk.id);
  host::Json contribution_metadata = _build_chunk_knowledge_metadata(merged, memory_chunk, source_id);
  bool replaced = true;
  try {
    // The dereferences of the identity here and below rely on the branch above, which has already
    // returned unless identity.complete() held.
    ExtractArgs extract{.messages = _build_chunk_messages(memory_chunk),
                        .user_id = *identity.user_id,
                        .agent_id = *identity.agent_id,
                        .metadata = contribution_metadata,
                        .source_id = source_id};
    ExtractedGraphPayload payload = co_await _text_to_graph_extractor->extract(std::move(extract));
    GraphContribution contribution = GraphContributionFactory::build({.source_id = source_id,
                                                                      .user_id = *identity.user_id,
                                                                      .agent_id = *identity.agent_id,
                                                                      .payload = std::move(payload),
                                                                      .metadata = _with_owner_collection(
                                                                          std::move(contribution_metadata), source_id)});
    // The ids are moved only now, after the extractor and the contribution have taken their
    // copies.
    MemoryDeleteTargetSnapshot owner{.memory_id = memory_chunk.id,
                                     .user_id = std::move(identity.user_id),
                                     .agent_id = std::move(identity.agent_id),
                                     .metadata = merged};
    co_await _write_contribution_of_live_memory(std::move(contribution), true, std::move(owner));
  } catch (const host::Exception& error) {
    _logger->warning("Knowledge replace failed for memory_id=%s source_id=%s: %s%s", memory_chunk.id, source_id,
                     vesk_core::failure_cause(error), _graph_endpoint_of(error));
    // The warning names the cause only; the exception's message, passed through outside_text, is
    // kept to the debug level.
    _logger->debug("Knowledge replace failure detail memory_id=%s message=%s", memory_chunk.id,
                   vesk_core::outside_text(error.message()));
    replaced = false;
  }
  co_return replaced;
}

// Adds the name of the memory client's collection under a key made from the source id, so
// contributions of different memories use different keys. The metadata comes back unchanged when
// the client does not implement ReadsMemoryById, reports no collection, or the metadata is no
// object.
host::Json MemoryKnowledgeOrchestrator::_with_owner_collection(host::Json contribution_metadata,
                                                               const std::string& source_id) const {
  const auto* reader = dynamic_cast<const clients::ReadsMemoryById*>(_memory_client.get());
  if (reader == nullptr || !contribution_metadata.is_object()) return contribution_metadata;
  if (std::optional<std::string> collection = reader->memory_collection())
    contribution_metadata[owner_collection_key(source_id)] = std::move(*collection);
  return contribution_metadata;
}

// Writes the contribution, then checks that its memory still exists, all inside that memory's
// graph section. The check also runs after a failed write, and any failure is rethrown at the end
// for the caller to log.
host::Task<void> MemoryKnowledgeOrchestrator::_write_contribution_of_live_memory(GraphContribution contribution,
                                                                                bool replace,
                                                                                MemoryDeleteTargetSnapshot owner) {
  // The guard is a local of the coroutine, so the section stays held across the write, the
  // read-back and a withdrawal. Releasing it earlier would let another write of the same memory
  // slip in between them.
  host::KeyedLock::Guard section = co_await graph_write_sections().acquire({owner.memory_id});
  // Failures are stored and not handled inside the catch blocks because C++ does not allow
  // co_await in a handler, and the withdrawal below has to be awaited even after a failed write.
  std::exception_ptr write_failure;
  try {
    if (replace) {
      co_await _knowledge_client->replace_contribution(std::move(contribution));
    } else {
      co_await _knowledge_client->upsert_contribution(std::move(contribution));
    }
  } catch (const host::Exception&) {
    // Statements before the failure (or one whose answer was lost) may stand: they are
    // withdrawn like a whole write when the memory is gone.
    write_failure = std::current_exception();
  }
  std::exception_ptr read_back_failure;
  try {
    co_await _withdraw_contribution_of_deleted_memory(owner);
  } catch (const host::Exception&) {
    read_back_failure = std::current_exception();
  }
  // The write's own failure first: it says more than a read-back that could not be made.
  if (write_failure) std::rethrow_exception(write_failure);
  // Reached only when the write itself succeeded; the caller then still treats the write as
  // failed, as the read-back gave no answer or the withdrawal raised.
  if (read_back_failure) std::rethrow_exception(read_back_failure);
}

host::Task<void> MemoryKnowledgeOrchestrator::_withdraw_contribution_of_deleted_memory(
    const MemoryDeleteTargetSnapshot& owner) {
  auto* reader = dynamic_cast<clients::ReadsMemoryById*>(_memory_client.get());
  // A client that cannot look a memory up by id gives no way to tell, so the contribution stays.
  if (reader == nullptr) co_return;
  // A delete whose clean-up ran before this write ended, here or in another process (whose
  // clean-up takes no section of ours), left this write behind it. The read-back comes after
  // the write, so a delete after the read-back cleans up after this write itself.
  std::optional<bool> exists;
  try {
    exists = co_await reader->memory_exists(owner.memory_id);
  } catch (const host::Exception& error) {
    // Unknown is not gone: what was written stays (a search reads its owner again), and the
    // write is answered as failed, so a caller that retries writes it again.
    _logger->warning("knowledge_contribution_kept memory_id=%s: the memory could not be read back (%s)",
                     owner.memory_id, error.class_name());
    throw host::RuntimeError("the graph write of memory " + owner.memory_id +
                             " is kept: whether the memory still stands could not be read back (" +
                             error.class_name() + ")");
  }
  // Only a definite false leads to a withdrawal. True means the memory stands, and an empty
  // optional means the client could not say; both keep what was written.
  if (exists != std::optional<bool>{false}) co_return;
  _logger->info("knowledge_contribution_withdrawn memory_id=%s: the memory was deleted meanwhile", owner.memory_id);
  // The target is built from the owner's memory id, which gives the same source id the
  // contribution was written under, so the detach addresses that contribution.
  co_await _detach_knowledge_target(_build_knowledge_delete_target(owner));
}

// Hands the orchestrator out as a plain memory client, so callers can use it wherever a
// BaseMemoryClient is expected. The args must carry a memory client, which the constructor
// asserts.
std::shared_ptr<clients::BaseMemoryClient> make_memory_knowledge_orchestrator(MemoryKnowledgeOrchestratorArgs args) {
  return std::make_shared<MemoryKnowledgeOrchestrator>(std::move(args));
}

}  // namespace vesk_memory::knowledge
