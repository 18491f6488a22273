#include "vesk_memory/knowledge/retrieval/hybrid_retrieval.hpp"

#include <algorithm>
#include <exception>
#include <tuple>
#include <unordered_set>

#include "host/async.hpp"
#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/retrieval_reranker.hpp"
#include "vesk_memory/clients/utils.hpp"
#include "vesk_memory/knowledge/constants.hpp"
#include "vesk_memory/knowledge/contracts/base.hpp"

namespace vesk_memory::knowledge {

namespace {

using Rows = std::vector<vesk_core::Chunk>;

const std::shared_ptr<vesk_core::Logger>& hybrid_retrieval_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("HybridMemoryRetriever");
  return instance;
}

// One side's outcome: its values, or the ordinary error it ended with.
template <class T>
struct SideOutcome {
  std::vector<T> values;
  std::exception_ptr error;
};

// Runs one side to its end, capturing an ordinary error instead of raising it, so the other
// side always completes. Cancellation is not captured.
template <class T>
host::Task<SideOutcome<T>> capture_side(host::Task<std::vector<T>> side) {
  SideOutcome<T> outcome;
  try {
    outcome.values = co_await std::move(side);
  } catch (const host::Exception&) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

void log_side_failure(std::string_view format, const std::exception_ptr& error,
                      const clients::SearchArgs& args) {
  try {
    std::rethrow_exception(error);
  } catch (const host::Exception& failure) {
    hybrid_retrieval_logger()->warning(format, args.user_id, args.agent_id, failure);
  }
}

double _normalize_chunk_score(const vesk_core::Chunk& chunk) {
  return chunk.score.value_or(DEFAULT_MEMORY_SCORE);
}

bool _is_important_chunk(const vesk_core::Chunk& chunk) {
  if (!chunk.metadata.is_object()) return false;
  auto found = chunk.metadata.find(std::string(KG_IMPORTANCE_METADATA_KEY));
  if (found == chunk.metadata.end()) return false;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_string()) return host::lower(host::py_strip(found->get_ref<const std::string&>())) == "true";
  return false;
}

bool _is_relational_query(std::string_view query) {
  const std::string lowered = host::lower(query);
  return std::ranges::any_of(RELATIONAL_QUERY_TERMS, [&](std::string_view term) {
    return lowered.find(term) != std::string::npos;
  });
}

// Rescores the rows in place.
void _boost_memory_chunks(Rows& chunks, bool include_important) {
  for (vesk_core::Chunk& chunk : chunks) {
    double score = _normalize_chunk_score(chunk);
    if (include_important && _is_important_chunk(chunk)) score += IMPORTANT_MEMORY_BOOST;
    chunk.score = score;
  }
}

// The regular rows stay in the list they came in, in order; the important ones move out.
std::pair<Rows, Rows> _partition_memory_chunks(Rows chunks) {
  Rows important;
  std::size_t regular = 0;
  for (vesk_core::Chunk& chunk : chunks) {
    if (_is_important_chunk(chunk)) {
      important.push_back(std::move(chunk));
    } else {
      if (&chunk != &chunks[regular]) chunks[regular] = std::move(chunk);
      ++regular;
    }
  }
  chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(regular), chunks.end());
  return {std::move(chunks), std::move(important)};
}

Rows _boost_knowledge_chunks(std::string_view query, std::vector<KnowledgeFact> facts) {
  Rows rows;
  if (facts.empty()) return rows;
  const double boost = _is_relational_query(query) ? RELATIONAL_QUERY_BOOST : 0.0;
  rows.reserve(facts.size());
  for (KnowledgeFact& fact : facts) {
    fact.score = fact.score.value_or(DEFAULT_MEMORY_SCORE) + boost;
    rows.push_back(std::move(fact).to_chunk());
  }
  return rows;
}

// The first `top_k` rows (none for a count of zero or less).
Rows first(Rows rows, int top_k) {
  rows.resize(std::min(rows.size(), static_cast<std::size_t>(std::max(top_k, 0))));
  return rows;
}

using IdSet = std::unordered_set<std::string>;

IdSet _memory_ids_of(const Rows& memory_chunks) {
  IdSet ids;
  for (const vesk_core::Chunk& chunk : memory_chunks) {
    if (!chunk.id.empty()) ids.insert(chunk.id);
  }
  return ids;
}

std::pair<Rows, std::vector<std::string>> _with_returned_memory_ids(Rows chunks, const IdSet& memory_ids) {
  std::vector<std::string> returned;
  IdSet listed;
  for (const vesk_core::Chunk& chunk : chunks) {
    if (memory_ids.contains(chunk.id) && listed.insert(chunk.id).second) returned.push_back(chunk.id);
  }
  return {std::move(chunks), std::move(returned)};
}

}  // namespace

HybridMemoryRetriever::HybridMemoryRetriever(Options options)
    : _memory_client(std::move(options.memory_client)),
      _knowledge_client(std::move(options.knowledge_client)),
      _retrieval_reranking_search(std::move(options.retrieval_reranking_search)),
      _seed_resolver(std::move(options.seed_resolver)) {}

host::Task<Rows> HybridMemoryRetriever::search(clients::SearchArgs args) const {
  auto [rows, memory_ids] = co_await search_with_memory_ids(std::move(args));
  co_return std::move(rows);
}

host::Task<std::pair<Rows, std::vector<std::string>>> HybridMemoryRetriever::search_with_memory_ids(
    clients::SearchArgs args) const {
  const int knowledge_top_k =
      args.top_k && *args.top_k > 0 ? *args.top_k : HYBRID_DEFAULT_KNOWLEDGE_TOP_K;
  // The knowledge side starts first: its two requests go one after the other, so the longer
  // chain is under way before the memory side spends the loop on its own request.
  auto knowledge_side = capture_side(
      _search_knowledge(args.query, args.user_id, args.agent_id, args.metadata, knowledge_top_k));
  auto memory_side = capture_side(_search_memory(args));
  auto [knowledge, memory] = co_await host::gather(std::move(knowledge_side), std::move(memory_side));

  if (memory.error) log_side_failure("Memory retrieval failed for user_id=%s agent_id=%s: %s", memory.error, args);
  if (knowledge.error)
    log_side_failure("Knowledge retrieval failed for user_id=%s agent_id=%s: %s", knowledge.error, args);

  // Each row is moved, never copied, from its side into the result.
  const IdSet memory_ids = _memory_ids_of(memory.values);
  Rows boosted = std::move(memory.values);
  _boost_memory_chunks(boosted, args.include_important);
  Rows fact_rows = _boost_knowledge_chunks(args.query, std::move(knowledge.values));
  Rows result;
  if (!args.top_k) {
    result = clients::merge_and_dedupe_chunks(std::move(boosted), std::move(fact_rows));
  } else if (!args.include_important) {
    result = first(clients::merge_and_dedupe_chunks(std::move(boosted), std::move(fact_rows)), *args.top_k);
  } else {
    auto [regular, important] = _partition_memory_chunks(std::move(boosted));
    Rows base = first(clients::merge_and_dedupe_chunks(std::move(regular), std::move(fact_rows)), *args.top_k);
    result = clients::merge_and_dedupe_chunks(std::move(base), std::move(important));
  }
  co_return _with_returned_memory_ids(std::move(result), memory_ids);
}

host::Task<Rows> HybridMemoryRetriever::_search_memory(clients::SearchArgs args) const {
  if (_retrieval_reranking_search) {
    co_return co_await _retrieval_reranking_search->search(_memory_client, std::move(args));
  }
  co_return co_await _memory_client->search(std::move(args));
}

host::Task<std::vector<KnowledgeFact>> HybridMemoryRetriever::_search_knowledge(
    std::string query, std::optional<std::string> user_id, std::optional<std::string> agent_id,
    std::optional<host::Json> metadata, int top_k) const {
  // A search that names no owner gets no facts: spend no model call finding seeds for it.
  if (!host::is_set(user_id) && !host::is_set(agent_id)) co_return std::vector<KnowledgeFact>{};
  ResolveArgs resolve{.query = std::move(query),
                      .user_id = user_id,
                      .agent_id = agent_id,
                      .metadata = metadata,
                      .top_k = top_k};
  std::vector<KnowledgeSeed> seeds = co_await _seed_resolver->resolve(std::move(resolve));
  if (seeds.empty()) co_return std::vector<KnowledgeFact>{};
  TraverseArgs traverse{.seeds = std::move(seeds),
                        .user_id = std::move(user_id),
                        .agent_id = std::move(agent_id),
                        .metadata = std::move(metadata),
                        .top_k = top_k};
  co_return co_await _knowledge_client->traverse(std::move(traverse));
}

}  // namespace vesk_memory::knowledge
