#include "vesk_memory/knowledge/retrieval/hybrid_retrieval.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <tuple>

#include "host/async.hpp"
#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_memory/clients/dedupe_selection.hpp"
#include "vesk_memory/knowledge/constants.hpp"
#include "vesk_memory/knowledge/contracts/base.hpp"
#include "vesk_memory/knowledge/retrieval/standing_facts.hpp"
#include "vesk_memory/reranking/retrieval_reranker.hpp"
#include "vesk_memory/utils/ids_for_log.hpp"

namespace vesk_memory::knowledge {

namespace {

using Rows = std::vector<vesk_core::Chunk>;
using clients::DedupeSelection;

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

// The graph side of a search within the memory client's operation limit: a graph store that
// does not answer costs the search its facts, never the memory side's answer. A stop by the
// limit writes the cause line every operation stopped by its limit writes.
host::Task<std::vector<KnowledgeFact>> knowledge_side_within(host::Task<std::vector<KnowledgeFact>> side,
                                                            std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    co_return co_await host::wait_for(std::move(side), limit);
  } catch (const host::Exception&) {
    // A failure before the limit is the side's own. At the limit a graph request ends by its own
    // timeout (the same limit) or by ours, whichever fires first: either way the limit's.
    if (std::chrono::steady_clock::now() < deadline) throw;
  }
  hybrid_retrieval_logger()->warning(
      "memory_operation_failure_cause operation=knowledge.search error_type=TimeoutError cause=operation_timeout "
      "limit_sec=%s",
      std::to_string(limit.count()));
  co_return std::vector<KnowledgeFact>{};
}

void log_side_failure(std::string_view format, const std::exception_ptr& error,
                      const clients::SearchArgs& args) {
  try {
    std::rethrow_exception(error);
  } catch (const host::Exception& failure) {
    // The error's class and the library's words of its cause; its message, which may quote a
    // store's answer or the query, at debug.
    hybrid_retrieval_logger()->warning(format, args.user_id, args.agent_id, vesk_core::failure_cause(failure));
    hybrid_retrieval_logger()->debug("hybrid_retrieval_failure_detail message=%s",
                                     vesk_core::outside_text(failure.message()));
  }
}

void log_withdraw_failure(const std::string& memory_id, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const host::Exception& failure) {
    hybrid_retrieval_logger()->warning("knowledge_withdraw_failed memory_id=%s: %s", memory_id,
                                       vesk_core::failure_cause(failure));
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

// The memory rows and the facts of one search, merged: one candidate list over both, where
// they lie (memory rows first, then facts), so that choosing the kept rows moves and builds
// nothing; only the rows kept are then moved or made (a fact's row and its metadata).
class MergeCandidates {
 public:
  MergeCandidates(Rows memory, std::vector<KnowledgeFact> facts)
      : _memory(std::move(memory)), _facts(std::move(facts)) {}

  // Rescores the memory rows in place; notes which are important when they are asked for.
  void boost_memory(bool include_important) {
    if (include_important) _important.resize(_memory.size());
    for (std::size_t row = 0; row < _memory.size(); ++row) {
      vesk_core::Chunk& chunk = _memory[row];
      double score = _normalize_chunk_score(chunk);
      if (include_important && _is_important_chunk(chunk)) {
        _important[row] = true;
        score += IMPORTANT_MEMORY_BOOST;
      }
      chunk.score = score;
    }
  }

  void boost_facts(std::string_view query) {
    if (_facts.empty()) return;
    const double boost = _is_relational_query(query) ? RELATIONAL_QUERY_BOOST : 0.0;
    for (KnowledgeFact& fact : _facts) fact.score = fact.score.value_or(DEFAULT_MEMORY_SCORE) + boost;
  }

  // The kept candidates, in result order, each with whether its key is a memory row's.
  struct Picked {
    std::vector<std::size_t> candidates;
    std::vector<bool> marked;
  };

  // Every candidate, deduplicated, the first `top_k` kept when given.
  Picked pick(std::optional<int> top_k) const {
    DedupeSelection selection(size());
    for (std::size_t candidate = 0; candidate < size(); ++candidate) add(selection, candidate, is_memory(candidate));
    Picked picked;
    picked.candidates = top_k ? selection.order(at_most(*top_k)) : selection.order();
    picked.marked.reserve(picked.candidates.size());
    for (const std::size_t position : picked.candidates) picked.marked.push_back(selection.marked(position));
    return picked;
  }

  // The regular memory rows and the facts, deduplicated and cut to `top_k`, then merged with
  // the important rows, which no cut drops. REQUIRES: boost_memory(true).
  Picked pick_keeping_important(int top_k) const {
    std::vector<std::size_t> regular;
    std::vector<std::size_t> important;
    regular.reserve(size());
    for (std::size_t row = 0; row < _memory.size(); ++row) (_important[row] ? important : regular).push_back(row);
    for (std::size_t candidate = _memory.size(); candidate < size(); ++candidate) regular.push_back(candidate);

    // One selection: the rows the cut keeps are already distinct, so the important rows are
    // deduplicated against them where they stand, not in a second selection over them all.
    DedupeSelection selection(size());
    for (const std::size_t candidate : regular) add(selection, candidate, is_memory(candidate));
    selection.cut(at_most(top_k));
    for (const std::size_t candidate : important) add(selection, candidate, true);
    Picked picked;
    picked.candidates = selection.order();
    picked.marked.reserve(picked.candidates.size());
    for (std::size_t& position : picked.candidates) {
      picked.marked.push_back(selection.marked(position));
      position = position < regular.size() ? regular[position] : important[position - regular.size()];
    }
    return picked;
  }

  // The picked rows, and the ids among them that a memory row holds, in result order: each
  // once, since no two kept rows share an id.
  std::pair<Rows, std::vector<std::string>> take(const Picked& picked) && {
    Rows rows;
    rows.reserve(picked.candidates.size());
    std::vector<std::string> memory_ids;
    memory_ids.reserve(picked.candidates.size());
    for (std::size_t i = 0; i < picked.candidates.size(); ++i) {
      const std::size_t candidate = picked.candidates[i];
      if (is_memory(candidate)) {
        rows.push_back(std::move(_memory[candidate]));
      } else {
        rows.push_back(std::move(_facts[candidate - _memory.size()]).to_chunk());
      }
      if (picked.marked[i] && !rows.back().id.empty()) memory_ids.push_back(rows.back().id);
    }
    return {std::move(rows), std::move(memory_ids)};
  }

 private:
  std::size_t size() const { return _memory.size() + _facts.size(); }
  bool is_memory(std::size_t candidate) const { return candidate < _memory.size(); }

  void add(DedupeSelection& selection, std::size_t candidate, bool marked) const {
    if (is_memory(candidate)) {
      const vesk_core::Chunk& row = _memory[candidate];
      selection.add(row.id, row.content ? &*row.content : nullptr, row.score, marked);
    } else {
      // The row a fact makes has its id and text (KnowledgeFact::to_chunk).
      const KnowledgeFact& fact = _facts[candidate - _memory.size()];
      selection.add(fact.fact_id, &fact.text, fact.score, marked);
    }
  }

  // How many rows a cut to `top_k` keeps at most: none for a count of zero or less.
  static std::size_t at_most(int top_k) { return static_cast<std::size_t>(std::max(top_k, 0)); }

  Rows _memory;
  std::vector<KnowledgeFact> _facts;
  std::vector<bool> _important;  // by memory row, when important rows are asked for
};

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
  host::Task<std::vector<KnowledgeFact>> knowledge_search =
      _search_knowledge(args.query, args.user_id, args.agent_id, args.metadata, knowledge_top_k);
  if (const std::optional<std::chrono::seconds> limit = clients::operation_limit_of(*_memory_client))
    knowledge_search = knowledge_side_within(std::move(knowledge_search), *limit);
  auto knowledge_side = capture_side(std::move(knowledge_search));
  auto memory_side = capture_side(_search_memory(args));
  auto [knowledge, memory] = co_await host::gather(std::move(knowledge_side), std::move(memory_side));

  if (memory.error) log_side_failure("Memory retrieval failed for user_id=%s agent_id=%s: %s", memory.error, args);
  if (knowledge.error)
    log_side_failure("Knowledge retrieval failed for user_id=%s agent_id=%s: %s", knowledge.error, args);

  if (!knowledge.values.empty()) {
    knowledge.values = co_await _facts_of_standing_memories(std::move(knowledge.values), memory.values);
  }

  // Each kept row is moved, never copied, from its side into the result; a fact's row is made
  // only when it is kept.
  MergeCandidates candidates(std::move(memory.values), std::move(knowledge.values));
  candidates.boost_memory(args.include_important);
  candidates.boost_facts(args.query);
  const MergeCandidates::Picked picked = args.top_k && args.include_important
                                             ? candidates.pick_keeping_important(*args.top_k)
                                             : candidates.pick(args.top_k);
  co_return std::move(candidates).take(picked);
}

host::Task<std::vector<KnowledgeFact>> HybridMemoryRetriever::_facts_of_standing_memories(
    std::vector<KnowledgeFact> facts, const Rows& memory_rows) const {
  auto* reader = dynamic_cast<clients::ReadsMemoryById*>(_memory_client.get());
  if (reader == nullptr) co_return facts;
  StandingFacts kept = co_await keep_facts_of_standing_memories(std::move(facts), memory_rows, *reader);
  if (kept.gone.empty()) co_return std::move(kept.facts);
  std::vector<std::string> gone_ids;
  for (const KnowledgeDeleteTarget& target : kept.gone) gone_ids.push_back(target.memory_id);
  hybrid_retrieval_logger()->warning(
      "knowledge_facts_of_deleted_memories_withdrawn memory_ids=%s: their graph records outlived them",
      utils::ids_for_log(gone_ids));
  // Nobody else would find these records again; no graph write section is taken, so a
  // search never waits behind a write (a write of a gone memory withdraws itself anyway).
  for (KnowledgeDeleteTarget& target : kept.gone) {
    const std::string memory_id = target.memory_id;
    std::exception_ptr failure;
    try {
      co_await _knowledge_client->delete_contribution(std::move(target));
    } catch (const host::Exception&) {
      failure = std::current_exception();
    }
    if (failure) log_withdraw_failure(memory_id, failure);
  }
  co_return std::move(kept.facts);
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
