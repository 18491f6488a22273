/*
 * Orders memory search results by similarity to the query and falls back to the client's own order
 * when that fails in an expected way. RetrievalRerankingSearch asks the memory client for a
 * widened candidate list, hands it to RetrievalReranker, and merges important memories in
 * afterwards. RetrievalReranker validates its configuration once, then builds a fresh reranker for
 * each call that has at least two rows. The embedding calls go through BoundInvokeKwargsEMInvoker
 * when there are configured arguments to add or a runner to execute them on. The limit on rows is
 * applied after reranking, never before it.
 */
#include "vesk_memory/reranking/retrieval_reranker.hpp"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstddef>
#include <utility>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "vesk_memory/clients/mem0/core/mem0_add_important_policy.hpp"
#include "vesk_memory/clients/utils.hpp"
#include "vesk_memory/configuration/shared.hpp"

namespace vesk_memory::clients {

namespace {

// Answers null for a payload that is not a map, so a caller can probe any value without checking
// its kind first.
const host::Value* find_entry(const host::Value& map, std::string_view key) {
  return map.is_map() ? map.find(key) : nullptr;
}

// An explicit null in the configuration means the same as leaving the key out.
bool is_null_or_absent(const host::Value* value) { return value == nullptr || value->is_null(); }

// Saturates instead of wrapping: 5,000,000,000 becomes INT_MAX (2,147,483,647), so a huge limit
// stays a huge limit and cannot turn negative.
int clamp_to_int(long long value) {
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Runs `task` through `runner` on a worker thread of the caller's loop: the runner blocks that
// thread, never the loop, while the task runs on the runner's own loop. The job holds `invoker`,
// whose call `task` is: a cancelled caller returns while the job runs on, and the invoker must
// outlive its call.
host::Task<std::vector<std::vector<double>>> run_on_runner(
    std::shared_ptr<AwaitableRunner> runner, host::Task<std::vector<std::vector<double>>> task,
    std::shared_ptr<vesk_inference::BaseEMInvoker> invoker) {
  // The lambda is mutable because the task is moved out of it when it runs, so the job can run
  // only once.
  auto job = [runner = std::move(runner), task = std::move(task), invoker = std::move(invoker)]() mutable {
    return runner->run(std::move(task));
  };
  co_return co_await host::to_thread(std::move(job));
}

}  // namespace

// Nothing means that no similarity reranking is configured: no section, one that is not a map, or
// another provider. The section's inner "config" is not looked at here, so a malformed one is not
// mistaken for an absent one; the RetrievalReranker constructor raises ValueError for it.
std::optional<host::Value> extract_retrieval_reranker_config(const host::Value& payload) {
  const host::Value* section = find_entry(payload, builder::CONFIG_KEYS.reranker);
  if (section == nullptr || !section->is_map()) return std::nullopt;
  const host::Value* provider = section->find("provider");
  if (provider == nullptr || !provider->is_string() ||
      provider->as_string() != builder::PROVIDERS.vesk_retrieval_similarity) {
    return std::nullopt;
  }
  // The live invoker is shared, the rest copied.
  return builder::clone_memory_config_section(builder::CONFIG_KEYS.reranker, *section);
}

// ---- RetrievalReranker ---------------------------------------------------------------------

RetrievalReranker::RetrievalReranker(const host::Value& reranker_config,
                                     std::shared_ptr<AwaitableRunner> run_awaitable,
                                     vesk_retrieval::RerankerRegistry reranker_classes)
    : _run_awaitable(std::move(run_awaitable)), _reranker_classes(std::move(reranker_classes)) {
  // The checks run from the outside in, since find is called on each level only after that level
  // is known to be a map. The provider is tested again because this constructor can be given a
  // section that did not pass through extract_retrieval_reranker_config.
  if (!reranker_config.is_map()) throw host::ValueError("retrieval reranker config must be a dict");
  const host::Value* provider = reranker_config.find("provider");
  if (provider == nullptr || !provider->is_string() ||
      provider->as_string() != builder::PROVIDERS.vesk_retrieval_similarity) {
    throw host::ValueError("unsupported retrieval reranker provider");
  }
  const host::Value* settings = reranker_config.find("config");
  if (settings == nullptr || !settings->is_map()) {
    throw host::ValueError("retrieval reranker config section must be a dict");
  }

  const host::Value* em_invoker = settings->find("em_invoker");
  // The configuration carries a live invoker object rather than a description of one. A missing
  // entry and one that yields no BaseEMInvoker both end as null and raise the same error.
  std::shared_ptr<vesk_inference::BaseEMInvoker> invoker =
      em_invoker != nullptr ? em_invoker->as_object<vesk_inference::BaseEMInvoker>() : nullptr;
  if (invoker == nullptr) {
    throw host::ValueError(
        "retrieval similarity reranker requires an em_invoker with a callable 'invoke' method");
  }

  const host::Value* top_k = settings->find("top_k");
  if (!is_null_or_absent(top_k) && !top_k->is_int()) {
    throw host::ValueError("retrieval similarity reranker top_k must be an integer");
  }

  const host::Value* invoke_kwargs = settings->find("invoke_kwargs");
  if (!is_null_or_absent(invoke_kwargs) && !invoke_kwargs->is_map()) {
    throw host::ValueError("retrieval similarity reranker invoke_kwargs must be a dict");
  }
  // Looks inside invoke_kwargs only when it is present; the check above has then established that
  // it is a map.
  const host::Value* trace_attributes =
      is_null_or_absent(invoke_kwargs) ? nullptr : invoke_kwargs->find("trace_attributes");
  if (!is_null_or_absent(trace_attributes) && !trace_attributes->is_map()) {
    throw host::ValueError(
        "retrieval similarity reranker invoke_kwargs.trace_attributes must be a mapping");
  }

  _provider = provider->as_string();
  // With no top_k configured the member stays empty, which effective_output_top_k reads as "no
  // limit from the configuration".
  if (!is_null_or_absent(top_k)) _configured_top_k = clamp_to_int(top_k->as_int());
  _em_invoker = std::move(invoker);
  // Missing arguments become an empty map, so _invoke_kwargs is set for every constructed
  // reranker. _resolved_em_invoker dereferences it without a check.
  _invoke_kwargs = detail::ConfiguredInvokeKwargs::split(
      is_null_or_absent(invoke_kwargs) ? host::Value(host::Value::Map{}) : *invoke_kwargs);
}

// How many rows to fetch so that reranking has more to choose from than the caller will get. The
// product is formed in long long and then clamped, as multiplying in int could overflow. Without a
// requested limit, or without reranking, the request passes through unchanged; the configured
// top_k plays no part here.
std::optional<int> RetrievalReranker::candidate_top_k(std::optional<int> requested_top_k,
                                                      bool rerank) const {
  if (!requested_top_k || !rerank) return requested_top_k;
  return clamp_to_int(static_cast<long long>(*requested_top_k) *
                      RETRIEVAL_RERANKER_CANDIDATE_MULTIPLIER);
}

// The stricter of the requested and the configured limit: requested 10 with configured 5 gives 5,
// requested 3 with configured 5 gives 3. When only one is set it applies alone, and when neither
// is, nothing is trimmed.
std::optional<int> RetrievalReranker::effective_output_top_k(
    std::optional<int> requested_top_k) const {
  if (!requested_top_k) return _configured_top_k;
  if (!_configured_top_k) return requested_top_k;
  return std::min(*requested_top_k, *_configured_top_k);
}

// Keeps the first top_k rows; a negative value drops that many from the end instead. With five
// rows, 2 keeps two, 8 keeps all five, -2 keeps the first three and -7 keeps none. Both branches
// hold the count between 0 and the size, which the erase below needs for a valid iterator.
std::vector<vesk_core::Chunk> RetrievalReranker::trim_chunks(std::vector<vesk_core::Chunk> chunks,
                                                             std::optional<int> top_k) {
  if (!top_k) return chunks;
  const long long size = static_cast<long long>(chunks.size());
  long long keep = *top_k >= 0 ? std::min<long long>(*top_k, size)
                               : std::max<long long>(size + *top_k, 0);
  chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(keep), chunks.end());
  return chunks;
}

// The lookup runs on each rerank of two or more rows, not at construction, so a registry without
// either class still gives a usable object. The ImportError then raised is one that
// RetrievalRerankingSearch turns into its fallback.
std::pair<vesk_retrieval::RerankerFactory, std::string>
RetrievalReranker::_load_similarity_reranker() const {
  if (auto found = _reranker_classes.find("SimilarityReranker"); found != _reranker_classes.end())
    return {found->second, "em_invoker"};
  // The older name of the same class, which took the invoker as `embeddings`.
  if (auto found = _reranker_classes.find("SimilarityBasedReranker");
      found != _reranker_classes.end())
    return {found->second, "embeddings"};
  throw host::ImportError("No supported similarity reranker is available from vesk_retrieval.reranker");
}

// The bare invoker is enough when there is nothing to add to its calls. A runner alone still needs
// the wrapper, because the wrapper is what passes the call to the runner.
std::shared_ptr<vesk_inference::BaseEMInvoker> RetrievalReranker::_resolved_em_invoker() const {
  if (_invoke_kwargs->empty && _run_awaitable == nullptr) return _em_invoker;
  return std::make_shared<detail::BoundInvokeKwargsEMInvoker>(_em_invoker, _invoke_kwargs,
                                                              _run_awaitable);
}

host::Task<std::vector<vesk_core::Chunk>> RetrievalReranker::rerank(
    std::string query, std::vector<vesk_core::Chunk> chunks,
    std::optional<int> requested_top_k) const {
  const std::optional<int> final_top_k = effective_output_top_k(requested_top_k);
  // Nothing to order: no class lookup and no embedding call.
  if (chunks.size() <= 1) co_return trim_chunks(std::move(chunks), final_top_k);

  auto [factory, invoker_argument] = _load_similarity_reranker();
  // Owned by this coroutine's frame, so the reranker stays alive until the awaited call below has
  // ended.
  std::unique_ptr<vesk_retrieval::BaseReranker> reranker = factory(_resolved_em_invoker());
  std::vector<vesk_core::Chunk> reranked =
      co_await reranker->rerank(std::move(chunks), std::move(query));
  co_return trim_chunks(std::move(reranked), final_top_k);
}

// ---- BoundInvokeKwargsEMInvoker --------------------------------------------------------------

namespace detail {

// Separates the trace attributes from the other entries, which count as hyperparameters. For {"a":
// 1, "trace_attributes": {"t": 2}} the hyperparameters are {"a": 1} and the trace attributes {"t":
// 2}. `empty` describes the whole input before the split, so trace attributes alone are enough to
// make the wrapper necessary.
std::shared_ptr<const ConfiguredInvokeKwargs> ConfiguredInvokeKwargs::split(
    const host::Value& invoke_kwargs) {
  auto configured = std::make_shared<ConfiguredInvokeKwargs>();
  if (!invoke_kwargs.is_map()) return configured;
  configured->empty = invoke_kwargs.as_map().empty();
  configured->hyperparameters = invoke_kwargs;
  if (const host::Value* traces = invoke_kwargs.find("trace_attributes")) {
    configured->trace_attributes = *traces;
    configured->hyperparameters.erase("trace_attributes");
  }
  return configured;
}

BoundInvokeKwargsEMInvoker::BoundInvokeKwargsEMInvoker(
    std::shared_ptr<vesk_inference::BaseEMInvoker> em_invoker,
    std::shared_ptr<const ConfiguredInvokeKwargs> invoke_kwargs,
    std::shared_ptr<AwaitableRunner> run_awaitable)
    : _em_invoker(std::move(em_invoker)),
      _invoke_kwargs(std::move(invoke_kwargs)),
      _run_awaitable(std::move(run_awaitable)) {
  // Later calls dereference both pointers without checking them. The runner may be null, which
  // means the call is awaited directly.
  assert(_em_invoker != nullptr && _invoke_kwargs != nullptr);
}

// Lays the call's entries over the configured ones, key by key: configured {"a": 1, "b": 2} with a
// call's {"b": 3} gives {"a": 1, "b": 3}. Only the top level is merged, so a nested object from
// the call replaces the configured one whole.
host::Json BoundInvokeKwargsEMInvoker::_merged_invoke_kwargs(
    const std::optional<host::Json>& hyperparameters,
    const std::optional<host::Json>& trace_attributes) const {
  // The JSON copies are made per call, as the merge needs its own copy anyway; a live object
  // among the configured entries therefore fails the call (TypeError), not the construction.
  host::Json merged_hyperparameters = _invoke_kwargs->hyperparameters.to_json();
  if (hyperparameters && hyperparameters->is_object())
    for (const auto& [key, value] : hyperparameters->items()) merged_hyperparameters[key] = value;

  host::Json merged_trace_attributes = host::Json::object();
  if (_invoke_kwargs->trace_attributes.is_map())
    merged_trace_attributes = _invoke_kwargs->trace_attributes.to_json();
  if (trace_attributes && trace_attributes->is_object())
    for (const auto& [key, value] : trace_attributes->items()) merged_trace_attributes[key] = value;

  // An empty part is left out, so the invoker's own default applies.
  host::Json merged = host::Json::object();
  if (!merged_hyperparameters.empty()) merged["hyperparameters"] = std::move(merged_hyperparameters);
  if (!merged_trace_attributes.empty()) merged["trace_attributes"] = std::move(merged_trace_attributes);
  return merged;
}

host::Task<std::vector<std::vector<double>>> BoundInvokeKwargsEMInvoker::_invoke(
    std::vector<std::string> texts, host::Json hyperparameters, host::Json trace_attributes) {
  // The base hands empty mappings for values the call did not give; merging one changes
  // nothing, as merging nothing would.
  host::Json merged = _merged_invoke_kwargs(hyperparameters, trace_attributes);
  // Moves the value out of `merged`, so each key may be asked for once. A key that the merge left
  // out gives nothing rather than an empty object, which keeps "not given" distinct for the
  // wrapped invoker.
  auto part = [&merged](const char* key) -> std::optional<host::Json> {
    auto found = merged.find(key);
    if (found == merged.end()) return std::nullopt;
    return std::move(*found);
  };
  std::optional<host::Json> call_hyperparameters = part("hyperparameters");
  std::optional<host::Json> call_trace_attributes = part("trace_attributes");

  // Created here, on the caller's thread; awaited either here or on the runner's loop.
  auto call = _em_invoker->invoke(std::move(texts), std::move(call_hyperparameters),
                                  std::move(call_trace_attributes));
  // Without a runner the call runs on the loop of whoever awaits this.
  if (_run_awaitable == nullptr) co_return co_await std::move(call);
  co_return co_await run_on_runner(_run_awaitable, std::move(call), _em_invoker);
}

}  // namespace detail

// ---- RetrievalRerankingSearch -----------------------------------------------------------------

namespace {

// The reranking errors that fall back to the memory client's rows.
bool is_handled_rerank_error(const host::Exception& error) {
  // dynamic_cast also matches classes derived from the ones listed. An error outside these
  // families is not hidden by the fallback and reaches the search's caller.
  return dynamic_cast<const host::AttributeError*>(&error) != nullptr ||
         dynamic_cast<const host::ImportError*>(&error) != nullptr ||
         dynamic_cast<const host::LookupError*>(&error) != nullptr ||
         dynamic_cast<const host::RuntimeError*>(&error) != nullptr ||
         dynamic_cast<const host::TypeError*>(&error) != nullptr ||
         dynamic_cast<const host::ValueError*>(&error) != nullptr;
}

}  // namespace

RetrievalRerankingSearch::RetrievalRerankingSearch(
    std::shared_ptr<const RetrievalReranker> retrieval_reranker)
    : _retrieval_reranker(std::move(retrieval_reranker)),
      _logger(vesk_core::LoggerManager().get_logger("RetrievalRerankingSearch")) {}

host::Json RetrievalRerankingSearch::_important_metadata(const std::optional<host::Json>& metadata) {
  return important_memories_metadata(metadata);
}

// Fetches, reranks and trims the query's rows, then adds the important memories if asked to. The
// query is copied into the client's arguments because the original is still needed for reranking.
host::Task<std::vector<vesk_core::Chunk>> RetrievalRerankingSearch::search(
    std::shared_ptr<BaseMemoryClient> memory_client, SearchArgs args) const {
  // The client neither reranks nor adds important memories: both happen here, once.
  SearchArgs query_args{.query = args.query,
                        .user_id = args.user_id,
                        .agent_id = args.agent_id,
                        .scopes = args.scopes,
                        .metadata = args.metadata,
                        .threshold = args.threshold,
                        .top_k = _retrieval_reranker->candidate_top_k(args.top_k, args.rerank),
                        .include_important = false,
                        .rerank = false};

  // Without important memories one client call is enough, and the reranked rows are the answer as
  // they stand.
  if (!args.include_important) {
    auto query_chunks = co_await memory_client->search(std::move(query_args));
    co_return co_await _apply_retrieval_reranking(std::move(args.query), std::move(query_chunks),
                                                  args.top_k, args.rerank);
  }

  // Same owner and scopes as the search, but neither its threshold nor its top_k. Only the first
  // page is read, so important memories beyond DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE are not added.
  ListMemoriesArgs important_args{.user_id = args.user_id,
                                  .agent_id = args.agent_id,
                                  .scopes = args.scopes,
                                  .metadata = _important_metadata(args.metadata),
                                  .page = 1,
                                  .page_size = DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE};
  // Both calls run at once; a failure of either fails the search once both have ended.
  auto search_call = memory_client->search(std::move(query_args));
  auto list_call = memory_client->list_memories(std::move(important_args));
  auto [query_chunks, important_chunks] =
      co_await host::gather(std::move(search_call), std::move(list_call));
  // Only the query's rows are reranked and trimmed. The important ones join afterwards, so top_k
  // does not cut them and the answer can hold more than top_k rows.
  auto reranked = co_await _apply_retrieval_reranking(std::move(args.query), std::move(query_chunks),
                                                      args.top_k, args.rerank);
  co_return _merge_query_and_important_chunks(reranked, important_chunks);
}

// Returns the rows untouched when reranking is off or there are none; the configured top_k is then
// not applied either. Otherwise it gives the reranked rows or, after a handled error, the
// candidates in the client's order.
host::Task<std::vector<vesk_core::Chunk>> RetrievalRerankingSearch::_apply_retrieval_reranking(
    std::string query, std::vector<vesk_core::Chunk> chunks, std::optional<int> top_k,
    bool rerank) const {
  if (!rerank || chunks.empty()) co_return chunks;

  std::exception_ptr failure;
  std::string error_type;
  try {
    _logger->debug("[search] Executing retrieval reranker provider=%s with %s candidate chunks",
                   _retrieval_reranker->provider(), chunks.size());
    // The candidates are kept for the fallback, so the reranker gets a copy.
    co_return co_await _retrieval_reranker->rerank(std::move(query), chunks, top_k);
  } catch (const host::Exception& error) {
    // A non-empty error_type marks the error as handled. An ImportError, for example, sets it and
    // leads to the warning below, while an error outside the handled families leaves it empty and
    // is rethrown with its original type.
    failure = std::current_exception();
    if (is_handled_rerank_error(error)) error_type = error.class_name();
  }
  if (error_type.empty()) std::rethrow_exception(failure);

  _logger->warning("memory_retrieval_rerank_failed fallback=backend_chunks error_type=%s", error_type);
  // The candidate list was widened for reranking, so the fallback must trim it too; otherwise the
  // caller would receive more rows than requested. The limit is the same one a successful rerank
  // applies.
  co_return RetrievalReranker::trim_chunks(std::move(chunks),
                                           _retrieval_reranker->effective_output_top_k(top_k));
}

// A memory can be found by the query and also be listed as important, so duplicates are removed
// before sorting. The importance sort comes last and sets the final order, over the one reranking
// gave.
std::vector<vesk_core::Chunk> RetrievalRerankingSearch::_merge_query_and_important_chunks(
    const std::vector<vesk_core::Chunk>& query_chunks,
    const std::vector<vesk_core::Chunk>& important_chunks) const {
  return Mem0AddImportantPolicy::sort_chunks_by_importance(
      merge_and_dedupe_chunks(query_chunks, important_chunks));
}

}  // namespace vesk_memory::clients
