// GraphDataStoreKnowledgeClient: the knowledge client over a graph data store. It keeps each
// memory row's graph contribution with owner lists on every node and relationship, so shared
// records leave the graph only with their last owner, and turns traversals into scoped facts.
//
//   auto client = std::make_shared<GraphDataStoreKnowledgeClient>(store);
//   co_await client->upsert_contribution(contribution);
//   auto facts = co_await client->traverse({.seeds = seeds, .user_id = "u1", .top_k = 5});
//   co_await client->aclose();   // when the owner is done with it (idempotent)
//
// Storage ids are "memory:<user>:<type>:<id>", and "memory:<app>:<user>:<type>:<id>" for a
// contribution with an app id; user and app parts carry a digest of the exact id, so two
// users or apps never share (and overwrite the owners of) a node. A node stored under the
// earlier form of its id ("memory:<user>:<type>:<id>", every part folded, no app part) is
// renamed and written by the next write of that entity, when it is the writing user's and
// app's alone (by its owner keys, or, for an endpoint stored with its id alone, by those of
// its relationships); a node several users' rows share keeps its earlier id. Every edge
// endpoint is a node of its contribution, owned like the others. Owner lists change only in
// the store, in the statement that writes the record: an upsert appends its owner, and a
// detach removes one and deletes what is left without owners, so writers on other clients
// (a maintenance run's) never drop each other's owners. Upsert, replace and delete of one
// client run one at a time, so nobody of this client sees a row half replaced.
// A traversal that names neither a user nor an agent finds nothing; one that names an
// agent alone finds only records of that agent's rows without a user. A store that
// traverses several seeds at once (MultiSeedGraphDataStore) is asked once for all seeds;
// another gets one traverse_graph per seed, all in flight together.
// Failures of the store propagate unchanged; what was written before them stays written.
// The store's close() (when it has one) runs once: at aclose(), or just before the event
// loop of the client's first operation closes, whichever comes first.
#pragma once

#include <memory>
#include <vector>

#include "host/sync.hpp"
#include "host/task.hpp"
#include "vesk_datastore/graph/graph_data_store.hpp"
#include "vesk_memory/knowledge/contracts/base.hpp"
#include "vesk_memory/knowledge/models/schema.hpp"
#include "vesk_memory/utils/cleanup_hooks.hpp"

namespace vesk_memory::knowledge {

class GraphDataStoreKnowledgeClient final : public BaseKnowledgeClient, public utils::AsyncAclosable {
 public:
  // Raises host::AttributeError "graph_data_store must expose a callable query method" for a
  // null store. Does no I/O.
  explicit GraphDataStoreKnowledgeClient(std::shared_ptr<vesk_datastore::BaseGraphDataStore> graph_data_store);
  ~GraphDataStoreKnowledgeClient() override;

  host::Task<void> upsert_contribution(GraphContribution contribution) override;
  host::Task<void> replace_contribution(GraphContribution contribution) override;
  host::Task<void> delete_contribution(KnowledgeDeleteTarget target) override;
  host::Task<std::vector<KnowledgeFact>> traverse(TraverseArgs args) override;

  // Closes the store once; later calls, and the loop-close clean-up, do nothing more.
  host::Task<void> aclose() override;

  // The store given at construction.
  // The graph store's endpoint.
  std::string endpoint() const override;
  const std::shared_ptr<vesk_datastore::BaseGraphDataStore>& graph_data_store() const noexcept {
    return _graph_data_store;
  }

 private:
  struct Shared;

  void _register_runtime_cleanup();

  // Set at construction.
  std::shared_ptr<vesk_datastore::BaseGraphDataStore> _graph_data_store;
  std::shared_ptr<Shared> _shared;  // shared with the loop-close callback
  // Loop thread only.
  bool _cleanup_registered = false;
  host::AsyncLock _write_lock;  // held by each upsert, replace and delete
};

}  // namespace vesk_memory::knowledge
