#include "vesk_memory/memory_manager.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/warnings.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/builder/build_memory_client.hpp"
#include "vesk_memory/clients/identifiers.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/request_limits.hpp"
#include "vesk_memory/clients/write_text.hpp"
#include "vesk_memory/configuration/shared.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/guardrails/memory_input_guardrail.hpp"
#include "vesk_memory/knowledge/builders/builders.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"
#include "vesk_memory/llm/no_language_model.hpp"
#include "vesk_memory/reranking/retrieval_reranker.hpp"
#include "vesk_memory/utils/cleanup_hooks.hpp"
#include "vesk_memory/utils/metadata.hpp"
#include "vesk_memory/utils/retrieval_touch_batcher.hpp"

namespace vesk_memory {

namespace {

using GuardrailPtr = std::shared_ptr<guardrails::MemoryInputGuardrail>;

// The client's own "memory" store kept in memory alone, for scheduled maintenance: a run rebuilt
// from the configuration would make a new, empty store. Held weakly: the schedulers must not
// keep a closed manager's memories alive.
std::optional<memory_maintenance::EmbeddedInMemoryStore> in_memory_store_of(
    const std::shared_ptr<clients::BaseMemoryClient>& client) {
  auto sdk_client = std::dynamic_pointer_cast<clients::Mem0SDKClient>(client);
  if (!sdk_client) return std::nullopt;
  static std::atomic<std::uint64_t> next_instance{1};
  return memory_maintenance::EmbeddedInMemoryStore{
      .instance = next_instance.fetch_add(1),
      .store = [weak = std::weak_ptr<clients::Mem0SDKClient>(sdk_client)]() -> std::shared_ptr<mem0::MemoryVectorStore> {
        const auto owner = weak.lock();
        return owner ? owner->in_memory_store() : nullptr;
      }};
}

vesk_core::Logger& memory_manager_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.memory_manager");
  return *instance;
}

std::shared_ptr<clients::BaseMemoryClient> build_default_knowledge_orchestrator(
    const builder::MemoryConfigInput& config, std::shared_ptr<clients::BaseMemoryClient> memory_client,
    std::shared_ptr<const clients::RetrievalRerankingSearch> retrieval_reranking_search) {
  // The extractor first: when both are misconfigured, its error is the one reported.
  auto text_to_graph_extractor = knowledge::build_default_text_to_graph_extractor(config);
  auto knowledge_client = knowledge::build_default_knowledge_client(config);
  return knowledge::make_memory_knowledge_orchestrator(
      {.memory_client = std::move(memory_client),
       .retrieval_reranking_search = std::move(retrieval_reranking_search),
       .text_to_graph_extractor = std::move(text_to_graph_extractor),
       .knowledge_client = std::move(knowledge_client)});
}

MemoryManager::Collaborators with_defaults(MemoryManager::Collaborators collaborators) {
  if (!collaborators.client_factory) {
    // A host beside a configuration is refused by the manager's own factory: the factory alone
    // would ignore it, and a seam's factory is handed every argument as given.
    collaborators.client_factory = [](std::optional<std::string> api_key, std::optional<std::string> instruction,
                                      std::optional<std::string> host, builder::MemoryConfigInput config) {
      builder::refuse_host_beside_config(host, config);
      return builder::build_from_env(std::move(api_key), std::move(instruction), std::move(host), std::move(config));
    };
  }
  if (!collaborators.memory_input_guardrail_builder)
    collaborators.memory_input_guardrail_builder = guardrails::build_memory_input_guardrail;
  if (!collaborators.knowledge_orchestrator_builder)
    collaborators.knowledge_orchestrator_builder = build_default_knowledge_orchestrator;
  if (!collaborators.register_memory_maintenance_scheduler)
    collaborators.register_memory_maintenance_scheduler =
        memory_maintenance::register_memory_maintenance_scheduler;
  if (!collaborators.release_memory_maintenance_scheduler)
    collaborators.release_memory_maintenance_scheduler =
        static_cast<bool (*)(memory_maintenance::MemoryMaintenanceSchedulerKeys)>(
            memory_maintenance::release_memory_maintenance_scheduler);
  return collaborators;
}

// The configuration's core payload; null when there is none or it is no map.
host::Value config_payload(const builder::MemoryConfigInput& config) {
  host::Value payload;
  if (const auto* object = std::get_if<builder::MemoryManagerConfig>(&config)) {
    payload = object->to_dict();
  } else if (const auto* plain = std::get_if<host::Value>(&config)) {
    payload = *plain;
  }
  return payload.is_map() ? payload : host::Value();
}

// The guardrail build, off the loop: it may load a language model.
host::Task<GuardrailPtr> build_guardrail_in_worker(MemoryManager::GuardrailBuilder builder,
                                                   builder::MemoryConfigInput config) {
  auto job = [builder = std::move(builder), config = std::move(config)] { return builder(config); };
  std::exception_ptr failure;
  try {
    co_return co_await host::to_thread(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  raise_if_thread_start_failure(failure, "memory.guardrail");
  std::rethrow_exception(failure);
}

// The guardrail gate of each write, by the kind of write.
host::Task<bool> allow_write(GuardrailPtr guardrail, const clients::AddArgs& args) {
  return guardrails::allow_memory_add({.guardrail = std::move(guardrail),
                                       .user_id = args.user_id,
                                       .agent_id = args.agent_id,
                                       .messages = args.messages});
}
host::Task<bool> allow_write(GuardrailPtr guardrail, const clients::UpdateArgs& args) {
  return guardrails::allow_memory_update({.guardrail = std::move(guardrail),
                                          .user_id = args.user_id,
                                          .agent_id = args.agent_id,
                                          .new_content = args.new_content});
}

}  // namespace

MemoryManager::MemoryManager(Options options) : MemoryManager(std::move(options), Collaborators{}) {}

MemoryManager::MemoryManager(Options options, Collaborators collaborators)
    : _collaborators(with_defaults(std::move(collaborators))) {
  _warn_deprecated_use_knowledge_graph(options.use_knowledge_graph);
  _client = _resolve_client(options.api_key, options.instruction, options.host, options.config);
  _without_language_model = llm::configures_no_language_model(config_payload(options.config));
  const auto* cosines = dynamic_cast<const clients::CosineScores*>(_client.get());
  _scores_are_cosines = cosines != nullptr && cosines->scores_are_cosines();

  // Over the plain client even when an orchestrator follows: only vector memories are touched.
  // aclose() writes what is queued within the limit of any other operation.
  utils::RetrievalTouchBatcher::Options touch_options{.memory_client = _client};
  if (const std::optional<std::chrono::seconds> limit = clients::operation_limit_of(*_client))
    touch_options.close_limit = *limit;
  _retrieval_touch_batcher = std::make_shared<utils::RetrievalTouchBatcher>(std::move(touch_options));
  _retrieval_touch_batcher_finalizer =
      host::Finalizer([batcher = _retrieval_touch_batcher] { batcher->close(); });

  // Nothing of the guardrail is built before the first write.
  _memory_input_guardrail_config = options.config;

  _retrieval_reranking_search = _build_retrieval_reranking_search(options.config);
  // After the reranking search, which the orchestrator receives.
  _knowledge_orchestrator = _build_knowledge_orchestrator(options.config);

  // Last: a construction that failed earlier must not leave scheduler threads behind.
  memory_maintenance::MemoryMaintenanceSchedulerKeys keys =
      _collaborators.register_memory_maintenance_scheduler(
          {.api_key = options.api_key,
           .instruction = options.instruction,
           .host = options.host,
           .config = options.config,
           .settings = options.maintenance_settings,
           .in_memory_store = in_memory_store_of(_client)});
  if (memory_maintenance::has_scheduler_keys(keys)) {
    _memory_maintenance_scheduler_finalizer.emplace(
        [release = _collaborators.release_memory_maintenance_scheduler, keys = std::move(keys)] {
          release(keys);
        });
  }
}

MemoryManager::~MemoryManager() {
  // Others may still hold the client (a flush task the loop has yet to end): its engine, and a
  // store file's lock, are let go now all the same.
  if (auto* client = dynamic_cast<utils::ReleaseWithoutWaiting*>(_client.get())) client->_release_without_waiting();
}

void MemoryManager::_run_finalizer(host::Finalizer& finalizer) {
  if (finalizer.alive()) finalizer.call();
}

void MemoryManager::_warn_deprecated_use_knowledge_graph(std::optional<bool> use_knowledge_graph) {
  if (!use_knowledge_graph) return;
  host::warn("DeprecationWarning",
             "`use_knowledge_graph` is deprecated and ignored. Knowledge graph activation is now "
             "derived from `config`.");
}

std::shared_ptr<clients::BaseMemoryClient> MemoryManager::_resolve_client(
    std::optional<std::string> api_key, std::optional<std::string> instruction,
    std::optional<std::string> host, const builder::MemoryConfigInput& config) {
  return _collaborators.client_factory(std::move(api_key), std::move(instruction), std::move(host),
                                       config);
}

std::shared_ptr<const clients::RetrievalRerankingSearch>
MemoryManager::_build_retrieval_reranking_search(const builder::MemoryConfigInput& config) {
  const host::Value payload = config_payload(config);
  if (!payload.is_map()) return nullptr;

  std::optional<host::Value> reranker_config = clients::extract_retrieval_reranker_config(payload);
  if (!reranker_config) return nullptr;
  // The SDK client resolves embedding calls on its own loop; the HTTP clients need none.
  auto reranker = std::make_shared<const clients::RetrievalReranker>(
      *reranker_config, _client->get_retrieval_reranker_awaitable_runner());
  return std::make_shared<const clients::RetrievalRerankingSearch>(std::move(reranker));
}

std::shared_ptr<clients::BaseMemoryClient> MemoryManager::_build_knowledge_orchestrator(
    const builder::MemoryConfigInput& config) {
  const host::Value section = builder::extract_knowledge_graph_config(config);
  if (!section.is_map() || section.as_map().empty()) return nullptr;
  return _collaborators.knowledge_orchestrator_builder(config, _client, _retrieval_reranking_search);
}

host::Task<GuardrailPtr> MemoryManager::_get_memory_input_guardrail(Liveness alive, const char* operation) {
  if (_memory_input_guardrail_initialized) co_return _memory_input_guardrail;
  // A build task that ended cancelled never produced an outcome (its loop went away under
  // it), nor will an unfinished one whose loop was closed (that loop never runs again): it is
  // no failure to replay, so a new build starts.
  if (!_memory_input_guardrail_init_task.valid() || _memory_input_guardrail_init_task.cancelled() ||
      (!_memory_input_guardrail_init_loop.open() && !_memory_input_guardrail_init_task.done())) {
    _memory_input_guardrail_init_task = host::create_task(build_guardrail_in_worker(
        _collaborators.memory_input_guardrail_builder, _memory_input_guardrail_config));
    _memory_input_guardrail_init_loop = host::LoopRef(*host::current_loop());
  }
  auto build = _memory_input_guardrail_init_task;
  // Shielded: a cancelled caller stops waiting, but the shared build runs on for the other
  // writers; a plain wait would cancel it and leave every later write failing.
  GuardrailPtr guardrail = co_await host::shield(build.wait());
  _require_alive(alive, operation);
  if (!_memory_input_guardrail_initialized) {
    _memory_input_guardrail = std::move(guardrail);
    _memory_input_guardrail_initialized = true;
    _memory_input_guardrail_init_task = {};
  }
  co_return _memory_input_guardrail;
}

void MemoryManager::_bind_to_running_loop(const char* operation) {
  host::EventLoop* loop = host::current_loop();
  if (loop == nullptr) return;
  std::lock_guard lock(_bound_loop_mutex);
  if (_bound_loop.refers_to(*loop)) return;
  if (_bound_loop.open()) {
    // Its tasks and clean-up belong to the other loop: sharing them across threads would race.
    throw MemoryOperationError(
        {.message = "This MemoryManager is in use on another event loop that is still open; run all operations of "
                    "one manager on one event loop, or build one manager per loop.",
         .debug_info = {{"class_name", "MemoryOperationError"},
                        {"operation", operation},
                        {"constraint", "one_event_loop"}}});
  }
  _bound_loop = host::LoopRef(*loop);
}

void MemoryManager::_admit_threshold(const char* operation, const std::optional<double>& threshold) const {
  const clients::ScoreScale scale = _scores_are_cosines ? clients::ScoreScale::cosine : clients::ScoreScale::unknown;
  if (const std::optional<double> unchecked = clients::admit_threshold(threshold, scale)) {
    // A memory service (or a store the host registered) may score otherwise: its call to make,
    // but a threshold no cosine meets is worth a word.
    memory_manager_logger().warning(
        "memory_threshold_unchecked operation=%s threshold=%s cause=outside -1 to 1, the range of cosine "
        "similarity; the store or service scores by its own measure, so it is passed on as given",
        operation, host::py_str(*unchecked));
  }
}

// ---- Tasks that outlive the manager ---------------------------------------------------------

void MemoryManager::_require_alive(const Liveness& alive, const char* operation) {
  if (!alive.expired()) return;
  throw MemoryOperationError(
      {.message = std::string("The MemoryManager of this ") + operation +
                  " task was destroyed before the task ended; keep the manager alive until every task it made has "
                  "been awaited.",
       .debug_info = {{"class_name", "MemoryOperationError"},
                      {"operation", operation},
                      {"constraint", "manager_alive"}}});
}

template <class Result, class... Args>
host::Task<Result> MemoryManager::_run_while_alive(UnstartedTaskNotice notice, Liveness alive, const char* name,
                                                   MemoryManager* self, Operation<Result, Args...> operation,
                                                   Args... args) {
  notice.started();
  // The task is made by the call and runs only when awaited: the manager may be gone by then.
  _require_alive(alive, name);
  co_return co_await (self->*operation)(std::move(alive), std::move(args)...);
}

template <class Result, class... Args>
host::Task<Result> MemoryManager::_while_alive(const char* name, Operation<Result, Args...> operation, Args... args) {
  return _run_while_alive<Result, Args...>(UnstartedTaskNotice(name), _alive, name, this, operation,
                                           std::move(args)...);
}

MemoryManager::UnstartedTaskNotice::~UnstartedTaskNotice() {
  if (_operation == nullptr || !_in_frame) return;
  try {
    memory_manager_logger().warning(
        "memory_task_never_started operation=%s cause=a task of MemoryManager was destroyed before it started, so "
        "the operation did nothing; a task runs only when awaited: co_await it (or run it on the event loop)",
        _operation);
  } catch (...) {
    // A destructor: the line is lost, never the program.
  }
}

host::Task<void> MemoryManager::aclose() { return _while_alive<void>("memory.close", &MemoryManager::_aclose); }

host::Task<void> MemoryManager::_aclose(Liveness alive) {
  _bind_to_running_loop("memory.close");
  auto batcher = _retrieval_touch_batcher;
  co_await batcher->aclose();
  // A manager destroyed meanwhile released all of it.
  if (alive.expired()) co_return;
  _run_finalizer(_retrieval_touch_batcher_finalizer);
  if (_memory_maintenance_scheduler_finalizer) _run_finalizer(*_memory_maintenance_scheduler_finalizer);
  // Last, after the batcher's writes: the engine goes, and a store file with it, so another
  // process may take the file while this loop lives on; the next operation builds it again.
  auto client = _client;
  if (auto* cleanup = dynamic_cast<utils::RuntimeResourcesCleanup*>(client.get())) co_await cleanup->_cleanup_runtime_resources();
}

bool MemoryManager::holds_memory_maintenance_schedulers() const {
  return _memory_maintenance_scheduler_finalizer && _memory_maintenance_scheduler_finalizer->alive();
}

// ---- Routing ---------------------------------------------------------------------------------

template <class Args>
host::Task<std::optional<Args>> MemoryManager::_admit_write(Liveness alive, const char* operation, Args args) {
  // Before the guardrail and every store: the stores disagree on bytes that are not UTF-8.
  // The caller's mapping is left as it was; the stored one never carries `retrieved_at`.
  args.metadata = clients::admit_caller_write(args, memory_manager_logger());
  // Awaited on every write, an update without new content too: a failed set-up fails it.
  GuardrailPtr guardrail = co_await _get_memory_input_guardrail(alive, operation);
  if (!co_await allow_write(std::move(guardrail), args)) co_return std::nullopt;
  _require_alive(alive, operation);
  co_return std::move(args);
}

template <class Result, class Args>
host::Task<Result> MemoryManager::_call_client(ClientOperation<Result, Args> operation, Args args) {
  auto client = _client;  // alive until the call ends
  try {
    co_return co_await (client.get()->*operation)(std::move(args));
  } catch (const BaseMemoryProviderError&) {
    // Absorbed silently: the caller sees no rows (update: the answer for a row not found).
  }
  co_return Result{};
}

template <class Result, class Args>
host::Task<Result> MemoryManager::_route(ClientOperation<Result, Args> operation, Args args) {
  if (auto orchestrator = _knowledge_orchestrator)
    co_return co_await (orchestrator.get()->*operation)(std::move(args));
  co_return co_await _call_client(operation, std::move(args));
}

// ---- The six operations ----------------------------------------------------------------------

host::Task<std::vector<vesk_core::Chunk>> MemoryManager::add(clients::AddArgs args) {
  return _while_alive<std::vector<vesk_core::Chunk>, clients::AddArgs>("memory.add", &MemoryManager::_add,
                                                                       std::move(args));
}

host::Task<std::vector<vesk_core::Chunk>> MemoryManager::_add(Liveness alive, clients::AddArgs args) {
  _bind_to_running_loop("memory.add");
  if (args.infer && _without_language_model) throw llm::no_language_model_error();
  // Stripped as every read strips it, so the owner stored is the owner read; blank becomes
  // empty, refused below.
  clients::admit_identifiers(args);
  if (const auto missing = clients::empty_write_identity(args)) {
    // The answer stays the empty list every road gives, but the caller learns why.
    memory_manager_logger().warning("Memory add with an empty %s stores nothing; give both user_id and agent_id",
                                    *missing);
  }
  std::optional<clients::AddArgs> admitted = co_await _admit_write(alive, "memory.add", std::move(args));
  if (!admitted) co_return std::vector<vesk_core::Chunk>{};
  co_return co_await _route(&clients::BaseMemoryClient::add, std::move(*admitted));
}

// NOTE: the frame stays under the size the loop's frame cache keeps (about 1 KB), or every
// search pays an aligned allocation for it: each road is a task of its own, chosen in a plain
// function.
host::Task<std::vector<vesk_core::Chunk>> MemoryManager::search(clients::SearchArgs args) {
  return _while_alive<std::vector<vesk_core::Chunk>, clients::SearchArgs>("memory.search", &MemoryManager::_search,
                                                                          std::move(args));
}

host::Task<std::vector<vesk_core::Chunk>> MemoryManager::_search(Liveness alive, clients::SearchArgs args) {
  _bind_to_running_loop("memory.search");
  clients::admit_identifiers(args);
  clients::refuse_negative_limits(args);
  _admit_threshold("memory.search", args.threshold);
  host::Task<FoundRows> finding = _start_search(std::move(args));
  FoundRows found = co_await std::move(finding);
  // Recorded only: the write happens later, outside the search path. A manager destroyed
  // meanwhile has dropped its pending ids: so are these.
  if (!alive.expired()) _retrieval_touch_batcher->enqueue(found.second);
  co_return std::move(found.first);
}

MemoryManager::FoundRows MemoryManager::_with_vector_memory_ids(std::vector<vesk_core::Chunk> rows) {
  std::vector<std::string> memory_ids = utils::extract_vector_memory_ids(rows);
  return FoundRows{std::move(rows), std::move(memory_ids)};
}

[[gnu::noinline]] host::Task<MemoryManager::FoundRows> MemoryManager::_start_search(clients::SearchArgs args) {
  if (auto orchestrator = _knowledge_orchestrator)
    return _search_through_orchestrator(std::move(orchestrator), std::move(args));
  if (auto reranking_search = _retrieval_reranking_search)
    return _search_reranked(std::move(reranking_search), std::move(args));
  return _search_client(std::move(args));
}

host::Task<MemoryManager::FoundRows> MemoryManager::_search_through_orchestrator(
    std::shared_ptr<clients::BaseMemoryClient> orchestrator, clients::SearchArgs args) {
  if (auto* with_ids = dynamic_cast<knowledge::SearchWithMemoryIdsCapability*>(orchestrator.get())) {
    // The orchestrator knows which rows are vector memories: its ids are queued as given.
    auto result = co_await with_ids->search_with_memory_ids(std::move(args));
    co_return FoundRows{std::move(result.first), std::move(result.second)};
  }
  co_return _with_vector_memory_ids(co_await orchestrator->search(std::move(args)));
}

host::Task<MemoryManager::FoundRows> MemoryManager::_search_reranked(
    std::shared_ptr<const clients::RetrievalRerankingSearch> reranking_search, clients::SearchArgs args) {
  co_return _with_vector_memory_ids(co_await reranking_search->search(_client, std::move(args)));
}

host::Task<MemoryManager::FoundRows> MemoryManager::_search_client(clients::SearchArgs args) {
  // An absorbed failure gives no rows, so it queues nothing.
  co_return _with_vector_memory_ids(co_await _call_client(&clients::BaseMemoryClient::search, std::move(args)));
}

host::Task<std::vector<vesk_core::Chunk>> MemoryManager::list_memories(clients::ListMemoriesArgs args) {
  return _while_alive<std::vector<vesk_core::Chunk>, clients::ListMemoriesArgs>(
      "memory.list", &MemoryManager::_list_memories, std::move(args));
}

host::Task<std::vector<vesk_core::Chunk>> MemoryManager::_list_memories(Liveness, clients::ListMemoriesArgs args) {
  _bind_to_running_loop("memory.list");
  clients::admit_identifiers(args);
  clients::refuse_negative_limits(args);
  co_return co_await _route(&clients::BaseMemoryClient::list_memories, std::move(args));
}

host::Task<std::vector<vesk_core::Chunk>> MemoryManager::delete_(clients::DeleteArgs args) {
  return _while_alive<std::vector<vesk_core::Chunk>, clients::DeleteArgs>("memory.delete", &MemoryManager::_delete,
                                                                          std::move(args));
}

host::Task<std::vector<vesk_core::Chunk>> MemoryManager::_delete(Liveness, clients::DeleteArgs args) {
  _bind_to_running_loop("memory.delete");
  clients::admit_identifiers(args);
  if (clients::deletes_nothing(args, memory_manager_logger())) co_return std::vector<vesk_core::Chunk>{};
  co_return co_await _route(&clients::BaseMemoryClient::delete_, std::move(args));
}

host::Task<std::vector<vesk_core::Chunk>> MemoryManager::delete_by_user_query(
    clients::DeleteByUserQueryArgs args) {
  return _while_alive<std::vector<vesk_core::Chunk>, clients::DeleteByUserQueryArgs>(
      "memory.delete_by_user_query", &MemoryManager::_delete_by_user_query, std::move(args));
}

host::Task<std::vector<vesk_core::Chunk>> MemoryManager::_delete_by_user_query(Liveness,
                                                                               clients::DeleteByUserQueryArgs args) {
  _bind_to_running_loop("memory.delete_by_user_query");
  clients::admit_identifiers(args);
  clients::refuse_negative_limits(args);
  _admit_threshold("memory.delete_by_user_query", args.threshold);
  co_return co_await _route(&clients::BaseMemoryClient::delete_by_user_query, std::move(args));
}

host::Task<std::optional<vesk_core::Chunk>> MemoryManager::update(clients::UpdateArgs args) {
  return _while_alive<std::optional<vesk_core::Chunk>, clients::UpdateArgs>("memory.update", &MemoryManager::_update,
                                                                            std::move(args));
}

host::Task<std::optional<vesk_core::Chunk>> MemoryManager::_update(Liveness alive, clients::UpdateArgs args) {
  _bind_to_running_loop("memory.update");
  clients::admit_identifiers(args);
  std::optional<clients::UpdateArgs> admitted = co_await _admit_write(alive, "memory.update", std::move(args));
  if (!admitted) co_return std::nullopt;
  co_return co_await _route(&clients::BaseMemoryClient::update, std::move(*admitted));
}

host::Task<std::vector<clients::MemoryChange>> MemoryManager::history(clients::HistoryArgs args) {
  return _while_alive<std::vector<clients::MemoryChange>, clients::HistoryArgs>(
      "memory.history", &MemoryManager::_history, std::move(args));
}

host::Task<std::vector<clients::MemoryChange>> MemoryManager::_history(Liveness, clients::HistoryArgs args) {
  _bind_to_running_loop("memory.history");
  clients::admit_identifiers(args);
  auto client = _client;  // alive until the call ends
  // The memory client's own history: the knowledge graph keeps none of a memory's changes.
  auto* keeps = dynamic_cast<clients::KeepsMemoryHistory*>(client.get());
  if (keeps == nullptr) {
    throw MemoryOperationError(
        {.message = "history is kept by the in-process memory engine only (the embedded or the Elasticsearch "
                    "store); this manager's memories are kept by a memory service, which keeps their history "
                    "itself",
         .debug_info = {{"class_name", "MemoryOperationError"},
                        {"operation", "memory.history"},
                        {"cause", "road_keeps_no_history"}}});
  }
  co_return co_await keeps->history(std::move(args));
}

}  // namespace vesk_memory
