// The three knowledge extension points: text-to-graph extraction, knowledge storage and
// traversal, and query-to-seed resolution. The orchestrator and hybrid retrieval hold their
// collaborators only through these, so any implementation can be injected.
//
//   class MyExtractor : public BaseTextToGraphExtractor {
//     host::Task<ExtractedGraphPayload> extract(ExtractArgs args) override;
//   };
//   auto payload = co_await extractor->extract({.messages = msgs, .user_id = "u", .agent_id = "a"});
//   auto facts = co_await client->traverse({.seeds = seeds, .user_id = "u"});  // top_k 10, depth 2
//
// The contracts are stateless and declare no errors of their own: an implementation reports a
// failure by raising from the awaited operation. One instance must accept overlapping calls
// from its loop.
// NOTE: each operation has a base body that raises host::NotImplementedError with an empty
// message when awaited; it is reached only by an implementation that calls it explicitly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/knowledge/models/schema.hpp"

namespace vesk_memory::knowledge {

// Arguments of BaseTextToGraphExtractor::extract.
struct ExtractArgs {
  std::vector<vesk_inference::Message> messages;  // one batch, converted as a whole
  std::string user_id;
  std::string agent_id;
  std::optional<host::Json> metadata;    // batch metadata (a mapping)
  std::optional<std::string> source_id;  // the stable contribution id, when the caller knows it
};

// Arguments of BaseKnowledgeClient::traverse.
struct TraverseArgs {
  std::vector<KnowledgeSeed> seeds;
  std::optional<std::string> user_id;   // user scope filter
  std::optional<std::string> agent_id;  // agent scope filter
  std::optional<host::Json> metadata;   // metadata filters (a mapping)
  int top_k = 10;                       // at most this many facts
  int depth = 2;                        // traversal depth
};

// Arguments of BaseKnowledgeSeedResolver::resolve.
struct ResolveArgs {
  std::string query;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<host::Json> metadata;  // a mapping
  int top_k = 3;                       // at most this many seeds
};

// Turns one message batch into one backend-neutral graph payload.
class BaseTextToGraphExtractor {
 public:
  virtual ~BaseTextToGraphExtractor() = default;

  virtual host::Task<ExtractedGraphPayload> extract(ExtractArgs args) = 0;
};

// Persists provenance-aware graph contributions and traverses the graph into facts.
class BaseKnowledgeClient {
 public:
  virtual ~BaseKnowledgeClient() = default;

  // Inserts or updates the records of one contribution.
  virtual host::Task<void> upsert_contribution(GraphContribution contribution) = 0;
  // Replaces the records owned by the contribution's source id with the contribution.
  virtual host::Task<void> replace_contribution(GraphContribution contribution) = 0;
  // Detaches the target's source id from the graph.
  virtual host::Task<void> delete_contribution(KnowledgeDeleteTarget target) = 0;
  // At most args.top_k facts reached from the seeds, in the scope of args.user_id and
  // args.agent_id; none when neither is given.
  virtual host::Task<std::vector<KnowledgeFact>> traverse(TraverseArgs args) = 0;
  // The "host:port" of the graph store behind this client, for a failure to name; empty when
  // it has none.
  virtual std::string endpoint() const { return {}; }
};

// Turns a natural-language query into traversal seeds, best first.
class BaseKnowledgeSeedResolver {
 public:
  virtual ~BaseKnowledgeSeedResolver() = default;

  // At most args.top_k seeds.
  virtual host::Task<std::vector<KnowledgeSeed>> resolve(ResolveArgs args) = 0;
};

}  // namespace vesk_memory::knowledge
