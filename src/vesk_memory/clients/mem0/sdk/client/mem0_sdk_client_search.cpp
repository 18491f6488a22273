// Mem0SDKClient's read path: one engine search (or important listing) per scope, all scopes at
// once, the rows parsed (in worker threads from a configurable count on, a batch of payloads per
// job) and deduplicated; and the retrieval-time write through the engine's vector store.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/base.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client_detail.hpp"
#include "vesk_memory/clients/utils.hpp"

namespace vesk_memory::clients {

using host::Json;
using vesk_core::Chunk;

namespace {

// Payloads one worker job parses. A row takes a few microseconds on a worker (its memory was
// written on the loop's core); waking a sleeping worker costs tens of them, in CPU as well as
// in time, so a job is worth its own worker only with a large batch: a 100-row listing is one
// job (bench/embedded_search_bench.cpp, list100; bench/result_rows_bench.cpp).
constexpr std::size_t PAYLOADS_PER_PARSE_JOB = 128;

// The payload's rows, its values moved into them, appended to `rows`; none when it cannot be
// read. The same rows process_retrieve_response() gives, without a list of its own per payload.
void safe_append_retrieve_rows(const Mem0ResponseProcessor& processor, Json&& payload, std::vector<Chunk>& rows) {
  try {
    processor.append_retrieve_rows(std::move(payload), rows);
  } catch (const host::Exception&) {
    // one unreadable payload costs its own rows only
  }
}

// What the worker jobs of one answer share. Made, and in the end freed, on the loop's thread:
// the jobs move values out of the payloads into rows whose lists the loop reserved, so the
// answer's list, the emptied payloads and the row lists are freed by the thread that allocated
// them. A block freed on another thread than the one that took it goes back to the allocator's
// other arena under its lock, and the loop then allocates without the blocks it would have
// reused: in a profile of the search those frees cost about as much CPU as the parsing.
struct RetrieveParseJobs {
  RetrieveParseJobs(const Mem0ResponseProcessor& processor_, Json items_)
      : processor(processor_), items(std::move(items_)) {}
  const Mem0ResponseProcessor processor;  // a logger handle: the client may be gone before a job ends
  Json items;
  std::vector<std::vector<Chunk>> rows;  // one list per job, reserved for one row per payload

  void parse(std::size_t job) {
    std::vector<Chunk>& out = rows[job];
    const std::size_t end = std::min(items.size(), (job + 1) * PAYLOADS_PER_PARSE_JOB);
    for (std::size_t i = job * PAYLOADS_PER_PARSE_JOB; i < end; ++i)
      safe_append_retrieve_rows(processor, std::move(items[i]), out);
  }
};

void append_rows(std::vector<Chunk>& out, std::vector<Chunk>&& rows) {
  if (out.empty()) {
    out = std::move(rows);
    return;
  }
  out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

// The values of every task, in order. One task is awaited as it is: a parallel group of one
// adds only its own bookkeeping, and errors and cancellation reach the caller the same way.
template <class T>
host::Task<std::vector<T>> sdk_search_all_of(std::vector<host::Task<T>> tasks) {
  if (tasks.size() != 1) co_return co_await host::gather(std::move(tasks));
  std::vector<T> values;
  values.push_back(co_await std::move(tasks.front()));
  co_return values;
}

}  // namespace

struct Mem0SDKClient::ScopeSearchPlan {
  // What it was built from.
  mem0::Signature search_callable;
  MemoryScope scope;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> app_id;
  // The keyword arguments, the query's own entries still to be set ("query" holds its place);
  // nothing when the scope names no identifier.
  std::optional<host::Value> kwargs;
  Mem0OwnerCheck owner;

  bool built_from(const mem0::Signature& callable, MemoryScope scope_, const std::optional<std::string>& user,
                  const std::optional<std::string>& agent, const std::optional<std::string>& app) const {
    return scope == scope_ && user_id == user && agent_id == agent && app_id == app && search_callable == callable;
  }
};

std::vector<Chunk> Mem0SDKClient::_safe_process_retrieve_payload(const Json& payload) const {
  std::vector<Chunk> rows;
  safe_append_retrieve_rows(response_processor, Json(payload), rows);
  return rows;
}

void Mem0SDKClient::_expect_parse_job(std::optional<long long> expected_payloads) const {
  if (!expected_payloads || *expected_payloads >= min_payloads_for_parallel_parse) host::expect_to_thread();
}

host::Task<std::vector<Chunk>> Mem0SDKClient::_chunks_from_retrieve_payloads_parallel(Json items) {
  if (!items.is_array() || items.empty()) co_return std::vector<Chunk>{};

  std::vector<Chunk> parsed;
  if (static_cast<long long>(items.size()) < min_payloads_for_parallel_parse) {
    parsed.reserve(items.size());
    for (Json& item : items) safe_append_retrieve_rows(response_processor, std::move(item), parsed);
  } else {
    // One worker job per batch of payloads, its rows in a list of its own, so the batch order
    // holds whatever order the jobs finish in. The jobs share their state, never the client: a
    // cancelled caller returns while they run on, and the client may be gone by the time they
    // end.
    const std::size_t job_count = (items.size() + PAYLOADS_PER_PARSE_JOB - 1) / PAYLOADS_PER_PARSE_JOB;
    auto shared = std::make_shared<RetrieveParseJobs>(response_processor, std::move(items));
    shared->rows.resize(job_count);
    std::vector<host::Task<void>> jobs;
    jobs.reserve(job_count);
    for (std::size_t job = 0; job < job_count; ++job) {
      shared->rows[job].reserve(std::min(PAYLOADS_PER_PARSE_JOB, shared->items.size() - job * PAYLOADS_PER_PARSE_JOB));
      jobs.push_back(host::to_thread([shared, job] { shared->parse(job); }));
    }
    if (jobs.size() == 1) {
      co_await std::move(jobs.front());
    } else {
      co_await host::gather(std::move(jobs));
    }
    for (std::vector<Chunk>& rows : shared->rows) append_rows(parsed, std::move(rows));
  }
  co_return dedupe_chunks(std::move(parsed));
}

host::Task<Json> Mem0SDKClient::_gather_scope_items(std::vector<host::Task<Json>> scope_calls) {
  std::vector<Json> per_scope = co_await sdk_search_all_of(std::move(scope_calls));
  // One scope's list is already flat.
  if (per_scope.size() == 1 && per_scope.front().is_array()) co_return std::move(per_scope.front());
  Json flat = Json::array();
  for (Json& items : per_scope) {
    if (items.is_array()) {
      for (Json& item : items) flat.push_back(std::move(item));
    } else if (!items.is_null()) {
      flat.push_back(std::move(items));
    }
  }
  co_return flat;
}

host::Task<std::vector<Chunk>> Mem0SDKClient::_search_by_query(
    std::string query, std::set<MemoryScope> scopes, std::optional<std::string> user_id,
    std::optional<std::string> agent_id, std::optional<Json> metadata, std::optional<double> threshold,
    std::optional<int> top_k, bool rerank) {
  // Public reranking belongs to the retrieval layer, so the engine gets the template's flag.
  const bool backend_rerank = _backend_rerank_flag(rerank);
  const std::shared_ptr<mem0::AsyncMemory> engine = _require_engine("search");

  // The caller's metadata changes the filter on every call; without it the owner shape alone
  // decides the arguments, and they are built once.
  const bool plain = !metadata || (metadata->is_object() && metadata->empty());

  // Runs inside the await of every scope, so the references stay valid.
  auto search_one_scope = [&](MemoryScope scope) -> host::Task<Json> {
    const mem0::Signature& search_callable = engine->surface().async_memory_search;
    const std::string count_name = mem0_sdk_detail::_sdk_result_count_param_name(&search_callable);
    const auto with_query_entries = [&](host::Value& kwargs) {
      kwargs["query"] = query;
      if (top_k) kwargs[count_name] = *top_k;
      if (threshold) kwargs["threshold"] = *threshold;
      kwargs["rerank"] = backend_rerank;
    };
    if (plain) {
      const std::shared_ptr<const ScopeSearchPlan> plan = _scope_search_plan(search_callable, scope, user_id, agent_id);
      if (!plan->kwargs) co_return Json::array();
      host::Value kwargs = *plan->kwargs;
      with_query_entries(kwargs);
      Json answer = co_await engine->search(std::move(kwargs));
      co_return plan->owner.keep_owned(mem0_sdk_detail::_sdk_memory_api_result_items(std::move(answer)), *_logger);
    }
    std::optional<Json> params = _build_sdk_scope_read_params({.read_callable = &search_callable,
                                                               .scope = scope,
                                                               .user_id = user_id,
                                                               .agent_id = agent_id,
                                                               .metadata = metadata,
                                                               .base_params = Json{{"query", query}}});
    if (!params) co_return Json::array();
    host::Value kwargs = host::Value::from_json(*params);
    with_query_entries(kwargs);
    Json answer = co_await engine->search(std::move(kwargs));
    co_return _scope_read_owner(scope, user_id, agent_id)
        .keep_owned(mem0_sdk_detail::_sdk_memory_api_result_items(std::move(answer)), *_logger);
  };

  _expect_parse_job(top_k ? std::optional<long long>(static_cast<long long>(*top_k) * static_cast<long long>(scopes.size()))
                          : std::nullopt);
  std::vector<host::Task<Json>> scope_calls;
  for (MemoryScope scope : scopes) scope_calls.push_back(search_one_scope(scope));
  Json payloads = co_await _gather_scope_items(std::move(scope_calls));
  if (payloads.empty()) co_return std::vector<Chunk>{};
  co_return co_await _chunks_from_retrieve_payloads_parallel(std::move(payloads));
}

host::Task<std::vector<Chunk>> Mem0SDKClient::_get_important_memories(std::optional<std::string> user_id,
                                                                      std::optional<std::string> agent_id,
                                                                      std::set<MemoryScope> scopes,
                                                                      std::optional<Json> metadata) {
  // The caller's filters plus the flag; the caller's mapping stays as it was.
  const Json important_metadata = important_memories_metadata(metadata);
  const std::shared_ptr<mem0::AsyncMemory> engine = _require_engine("get_all");

  // Runs inside gather, which waits for every scope, so the references stay valid.
  auto important_one_scope = [&](MemoryScope scope) -> host::Task<Json> {
    const mem0::Signature& get_all_callable = engine->surface().async_memory_get_all;
    std::optional<Json> params = _build_sdk_scope_read_params({.read_callable = &get_all_callable,
                                                               .scope = scope,
                                                               .user_id = user_id,
                                                               .agent_id = agent_id,
                                                               .metadata = important_metadata,
                                                               .base_params = Json::object()});
    if (!params) co_return Json::array();
    // One bounded page per scope: the listing never asks for a second one.
    (*params)[mem0_sdk_detail::_sdk_result_count_param_name(&get_all_callable)] =
        DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE;
    Json answer = co_await engine->get_all(host::Value::from_json(*params));
    co_return _scope_read_owner(scope, user_id, agent_id)
        .keep_owned(mem0_sdk_detail::_sdk_memory_api_result_items(std::move(answer)), *_logger);
  };

  _expect_parse_job(static_cast<long long>(DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE) * static_cast<long long>(scopes.size()));
  std::vector<host::Task<Json>> scope_calls;
  for (MemoryScope scope : scopes) scope_calls.push_back(important_one_scope(scope));
  Json payloads = co_await _gather_scope_items(std::move(scope_calls));
  if (payloads.empty()) co_return std::vector<Chunk>{};
  co_return co_await _chunks_from_retrieve_payloads_parallel(std::move(payloads));
}

std::shared_ptr<const Mem0SDKClient::ScopeSearchPlan> Mem0SDKClient::_scope_search_plan(
    const mem0::Signature& search_callable, MemoryScope scope, const std::optional<std::string>& user_id,
    const std::optional<std::string>& agent_id) {
  // A few owners at a time: one client usually serves one conversation pair.
  constexpr std::size_t SEARCH_PLANS_KEPT = 8;
  {
    std::lock_guard lock(_search_plans_mutex);
    for (const std::shared_ptr<const ScopeSearchPlan>& plan : _search_plans) {
      if (plan->built_from(search_callable, scope, user_id, agent_id, app_id)) return plan;
    }
  }
  std::optional<Json> params = _build_sdk_scope_read_params({.read_callable = &search_callable,
                                                             .scope = scope,
                                                             .user_id = user_id,
                                                             .agent_id = agent_id,
                                                             .metadata = std::nullopt,
                                                             .base_params = Json{{"query", ""}}});
  auto plan = std::make_shared<const ScopeSearchPlan>(ScopeSearchPlan{
      .search_callable = search_callable,
      .scope = scope,
      .user_id = user_id,
      .agent_id = agent_id,
      .app_id = app_id,
      .kwargs = params ? std::optional<host::Value>(host::Value::from_json(*params)) : std::nullopt,
      .owner = _scope_read_owner(scope, user_id, agent_id)});
  std::lock_guard lock(_search_plans_mutex);
  if (_search_plans.size() == SEARCH_PLANS_KEPT) _search_plans.erase(_search_plans.begin());
  _search_plans.push_back(plan);
  return plan;
}

Mem0OwnerCheck Mem0SDKClient::_scope_read_owner(MemoryScope scope, const std::optional<std::string>& user_id,
                                                const std::optional<std::string>& agent_id) const {
  // The lane's owner, as every other read and target of this client holds rows to it: the
  // caller's metadata narrows, it does not own.
  return _owner_check(user_id, agent_id, {scope});
}

host::Task<void> Mem0SDKClient::touch_retrieved_at(std::vector<std::string> memory_ids, std::string retrieved_at) {
  if (memory_ids.empty()) co_return;
  co_await _ensure_initialized();
  const std::shared_ptr<mem0::AsyncMemory> engine = _require_engine("vector_store");
  std::shared_ptr<mem0::VectorStoreBase> store = engine->vector_store();
  if (!store) throw host::in_own_words(host::AttributeError("'NoneType' object has no attribute 'touch_retrieved_at_many'"));
  // Only stores with the bulk write take part; with the others a touch does nothing.
  auto* touch = dynamic_cast<mem0::SupportsTouchRetrievedAt*>(store.get());
  if (touch == nullptr) co_return;
  auto job = [store, touch, ids = std::move(memory_ids), at = std::move(retrieved_at)] {
    (void)touch->touch_retrieved_at_many(ids, at);
  };
  co_await host::to_thread(std::move(job));
}

utils::RetrievalTouchWriter Mem0SDKClient::retrieval_touch_writer() {
  const std::shared_ptr<mem0::AsyncMemory> started = engine();
  if (!started) return {};
  std::shared_ptr<mem0::VectorStoreBase> store = started->vector_store();
  auto* touch = dynamic_cast<mem0::SupportsTouchRetrievedAt*>(store.get());
  if (touch == nullptr) return {};
  // The store, not the engine: a write left for later keeps no engine alive.
  return [store = std::move(store), touch](const std::vector<std::string>& ids, const std::string& at) {
    (void)touch->touch_retrieved_at_many(ids, at);
  };
}

}  // namespace vesk_memory::clients
