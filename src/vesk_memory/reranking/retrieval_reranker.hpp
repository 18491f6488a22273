// In-process retrieval reranking: the similarity-reranker section of a configuration, the
// reranker built from it, and the search path that uses it over any memory client.
//
//   if (auto section = extract_retrieval_reranker_config(payload)) {
//     auto reranker = std::make_shared<RetrievalReranker>(*section, client->get_retrieval_reranker_awaitable_runner());
//     RetrievalRerankingSearch search(reranker);
//     SearchArgs args{.query = "tea", .user_id = "u", .rerank = true};
//     auto rows = co_await search.search(client, std::move(args));
//   }
//
// The reranking itself is the retrieval library's (vesk_retrieval), chosen by class name from a
// registry of reranker classes, so the library can search without any of them: a rerank over
// two or more rows then fails with ImportError, which the search path turns into a fallback.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_inference/base_em_invoker.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_retrieval/reranker.hpp"

namespace vesk_memory::clients {

// A reranked search asks the memory client for this many times the requested rows.
inline constexpr int RETRIEVAL_RERANKER_CANDIDATE_MULTIPLIER = 2;
// Page size of the important-memory listing of a search with important memories.
inline constexpr int DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE = 100;

// The payload's "reranker" section when it is a mapping whose "provider" is
// "vesk_retrieval_similarity", as a copy in which the live "em_invoker" stays the same object;
// nothing for a missing, malformed or foreign section, and for a payload that is no mapping.
std::optional<host::Value> extract_retrieval_reranker_config(const host::Value& payload);

namespace detail {

// The configured invocation defaults of the embedding calls, split once: the entry
// "trace_attributes" holds the trace attributes, every other entry is a hyperparameter.
// Do not use directly; RetrievalReranker makes one at construction.
struct ConfiguredInvokeKwargs {
  // `invoke_kwargs`: a map (any other value counts as an empty one). Never raises.
  static std::shared_ptr<const ConfiguredInvokeKwargs> split(const host::Value& invoke_kwargs);

  // Whether nothing at all was configured (not even an empty "trace_attributes").
  bool empty = true;
  // A map.
  host::Value hyperparameters = host::Value(host::Value::Map{});
  // A map when configured as one; otherwise ignored.
  host::Value trace_attributes;
};

}  // namespace detail

// The validated similarity-reranker section: how many candidates a search fetches, how many
// rows it keeps, and the reranking of one list of rows.
//
// NOTE: the section's "invoke_kwargs" reach the embedding invoker on every call: its
// "trace_attributes" as the call's trace attributes, every other entry as a hyperparameter.
class RetrievalReranker {
 public:
  // Validates `reranker_config` ({"provider": ..., "config": {...}}); borrows the embedding
  // invoker and `run_awaitable` (the memory client's runner, or null) without closing either.
  // `reranker_classes` is where rerank() looks its class up, by name.
  // Throws ValueError, first failing check wins:
  //   "retrieval reranker config must be a dict"
  //   "unsupported retrieval reranker provider"
  //   "retrieval reranker config section must be a dict"
  //   "retrieval similarity reranker requires an em_invoker with a callable 'invoke' method"
  //   "retrieval similarity reranker top_k must be an integer"
  //   "retrieval similarity reranker invoke_kwargs must be a dict"
  //   "retrieval similarity reranker invoke_kwargs.trace_attributes must be a mapping"
  explicit RetrievalReranker(
      const host::Value& reranker_config,
      std::shared_ptr<AwaitableRunner> run_awaitable = nullptr,
      vesk_retrieval::RerankerRegistry reranker_classes = vesk_retrieval::reranker_classes());

  // Always "vesk_retrieval_similarity".
  const std::string& provider() const noexcept { return _provider; }

  // Twice `requested_top_k` when reranking is requested and a count is given; else unchanged.
  std::optional<int> candidate_top_k(std::optional<int> requested_top_k, bool rerank) const;
  // The final cap of a reranked search: the smaller of the requested and the configured
  // "top_k", or whichever is set.
  std::optional<int> effective_output_top_k(std::optional<int> requested_top_k) const;

  // `chunks` reordered by similarity to `query`, cut to effective_output_top_k(). Zero or one
  // row is only cut: no reranker class is looked up and nothing is embedded.
  // Raises ImportError "No supported similarity reranker is available from
  // vesk_retrieval.reranker" when the registry offers no similarity reranker, and whatever the
  // reranker, the invoker or the runner raises. Catches nothing.
  // NOTE: the reranker must outlive the returned task.
  host::Task<std::vector<vesk_core::Chunk>> rerank(std::string query,
                                                  std::vector<vesk_core::Chunk> chunks,
                                                  std::optional<int> requested_top_k) const;

  // The first `top_k` rows (all when fewer; none for 0); `chunks` itself when `top_k` is
  // absent. A negative `top_k` drops that many rows from the end, like a slice.
  static std::vector<vesk_core::Chunk> trim_chunks(std::vector<vesk_core::Chunk> chunks,
                                                   std::optional<int> top_k);

  // The reranker class to build and the name of the argument it takes the invoker as.
  std::pair<vesk_retrieval::RerankerFactory, std::string> _load_similarity_reranker() const;
  // The configured invoker itself when there are no invocation defaults and no runner; else a
  // wrapper that applies them.
  std::shared_ptr<vesk_inference::BaseEMInvoker> _resolved_em_invoker() const;

 private:
  // Set at construction, never changed.
  std::string _provider;
  std::optional<int> _configured_top_k;
  std::shared_ptr<vesk_inference::BaseEMInvoker> _em_invoker;
  // Split here, once, and shared with every wrapper rerank() builds.
  std::shared_ptr<const detail::ConfiguredInvokeKwargs> _invoke_kwargs;
  std::shared_ptr<AwaitableRunner> _run_awaitable;
  vesk_retrieval::RerankerRegistry _reranker_classes;
};

namespace detail {

// An embedding invoker that applies configured invocation defaults to every call and, with a
// runner, resolves each call on the runner's loop from a worker thread of the caller's loop.
// Do not use directly; RetrievalReranker builds one per rerank when needed.
class BoundInvokeKwargsEMInvoker final : public vesk_inference::BaseEMInvoker {
 public:
  // Shares `em_invoker` and `invoke_kwargs` (neither null).
  BoundInvokeKwargsEMInvoker(std::shared_ptr<vesk_inference::BaseEMInvoker> em_invoker,
                             std::shared_ptr<const ConfiguredInvokeKwargs> invoke_kwargs,
                             std::shared_ptr<AwaitableRunner> run_awaitable = nullptr);

  std::string type_name() const override { return "_BoundInvokeKwargsEMInvoker"; }
  const std::string& model_name() const noexcept override { return _em_invoker->model_name(); }

  // The configured defaults merged with a call's values, the call winning: {"hyperparameters":
  // ..., "trace_attributes": ...}, each only when non-empty.
  // Raises TypeError when a configured entry holds a live object.
  host::Json _merged_invoke_kwargs(const std::optional<host::Json>& hyperparameters,
                                   const std::optional<host::Json>& trace_attributes) const;

 protected:
  host::Task<std::vector<std::vector<double>>> _invoke(std::vector<std::string> texts,
                                                       host::Json hyperparameters,
                                                       host::Json trace_attributes) override;

 private:
  // Set at construction.
  std::shared_ptr<vesk_inference::BaseEMInvoker> _em_invoker;
  std::shared_ptr<const ConfiguredInvokeKwargs> _invoke_kwargs;
  std::shared_ptr<AwaitableRunner> _run_awaitable;
};

}  // namespace detail

// The search path of a manager with a similarity reranker: widens the candidate count when
// reranking is requested, lists important memories alongside, reranks the query hits and
// falls back to the memory client's own rows when reranking fails with an expected error.
//
// The memory client is passed into every search, so one instance serves any client.
class RetrievalRerankingSearch {
 public:
  // Shares `retrieval_reranker`. REQUIRES: not null.
  explicit RetrievalRerankingSearch(std::shared_ptr<const RetrievalReranker> retrieval_reranker);

  // One search over `memory_client` (asked with rerank and include_important false, and with
  // the candidate count as top_k). With `include_important`, the important memories (metadata
  // filter plus "is_important": true, page 1 of 100) are listed concurrently and merged in
  // importance order, and the result may hold more than top_k rows.
  // Raises what the memory client raises. A reranking error of kind AttributeError,
  // ImportError, LookupError, RuntimeError, TypeError or ValueError logs the warning
  // "memory_retrieval_rerank_failed fallback=backend_chunks error_type=%s" and returns the
  // client's rows cut to the final cap; any other error propagates.
  // NOTE: this object must outlive the returned task.
  host::Task<std::vector<vesk_core::Chunk>> search(std::shared_ptr<BaseMemoryClient> memory_client,
                                                  SearchArgs args) const;

  const RetrievalReranker& retrieval_reranker() const noexcept { return *_retrieval_reranker; }

  // The caller's metadata filter (a copy; an empty mapping for nothing) with "is_important" set
  // to true.
  static host::Json _important_metadata(const std::optional<host::Json>& metadata);

 private:
  host::Task<std::vector<vesk_core::Chunk>> _apply_retrieval_reranking(
      std::string query, std::vector<vesk_core::Chunk> chunks, std::optional<int> top_k,
      bool rerank) const;
  std::vector<vesk_core::Chunk> _merge_query_and_important_chunks(
      const std::vector<vesk_core::Chunk>& query_chunks,
      const std::vector<vesk_core::Chunk>& important_chunks) const;

  // Set at construction.
  std::shared_ptr<const RetrievalReranker> _retrieval_reranker;
  std::shared_ptr<vesk_core::Logger> _logger;
};

}  // namespace vesk_memory::clients
