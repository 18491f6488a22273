#include "vesk_memory/knowledge/contracts/base.hpp"

#include "host/errors.hpp"

// The bodies of the pure operations: coroutines, so the error surfaces when the task is
// awaited rather than when it is made.
namespace vesk_memory::knowledge {

host::Task<ExtractedGraphPayload> BaseTextToGraphExtractor::extract(ExtractArgs /*args*/) {
  throw host::NotImplementedError("");
  co_return ExtractedGraphPayload{};
}

host::Task<void> BaseKnowledgeClient::upsert_contribution(GraphContribution /*contribution*/) {
  throw host::NotImplementedError("");
  co_return;
}

host::Task<void> BaseKnowledgeClient::replace_contribution(GraphContribution /*contribution*/) {
  throw host::NotImplementedError("");
  co_return;
}

host::Task<void> BaseKnowledgeClient::delete_contribution(KnowledgeDeleteTarget /*target*/) {
  throw host::NotImplementedError("");
  co_return;
}

host::Task<std::vector<KnowledgeFact>> BaseKnowledgeClient::traverse(TraverseArgs /*args*/) {
  throw host::NotImplementedError("");
  co_return std::vector<KnowledgeFact>{};
}

host::Task<std::vector<KnowledgeSeed>> BaseKnowledgeSeedResolver::resolve(ResolveArgs /*args*/) {
  throw host::NotImplementedError("");
  co_return std::vector<KnowledgeSeed>{};
}

}  // namespace vesk_memory::knowledge
