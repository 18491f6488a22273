// MemoryManager: the public facade. A host builds one from its configuration and calls the six
// asynchronous memory operations without knowing which memory platform stands behind them.
//
//   vesk_memory::MemoryManager manager({.config = config});
//   clients::AddArgs args{.user_id = "u", .agent_id = "a", .messages = messages};
//   std::vector<vesk_core::Chunk> added = co_await manager.add(std::move(args));
//   co_await manager.aclose();
//
// Construction builds, in this order and catching nothing: the memory client (through the
// client factory), the retrieval-time batcher, the reranking search (when the configuration
// holds the similarity-reranker section), the knowledge orchestrator (when it holds a
// non-empty "knowledge_graph" option) and the maintenance registration (last, so a failed
// construction starts no scheduler). The memory-input guardrail is built on the first add or
// update, once per manager, in a worker thread.
//
// Routing: every operation goes to the knowledge orchestrator when there is one; otherwise
// search goes to the reranking search when there is one; otherwise to the memory client (the
// plain path). Only the plain path turns an error of the provider family
// (BaseMemoryProviderError) into an empty result (nothing for update); elsewhere errors reach
// the caller. add and update leave the library's record keys (and the importance entries the
// importance argument writes) out of the caller's metadata with one warning naming them on
// "vesk_memory.memory_manager", and raise MemoryInputError naming the key for an owner's key
// whose value is not the memory's own (an add's lanes; for an update, the stored row's, checked
// by the client once it has read the row), and naming where for a message, new content or
// metadata text that is not well-formed UTF-8, a metadata number that is inf, -inf or NaN, or
// metadata nested past host::MAX_JSON_NESTING_DEPTH (64) levels (clients::admit_caller_write),
// before anything is stored or changed, and run the guardrail gate first, returning an empty
// result when it refuses. Every operation first applies the identifier rule
// (clients::admit_identifiers): user_id and agent_id stripped of surrounding white space, a
// blank one refused with MemoryInputError on a read, update or delete (where leaving it out
// means every user or agent) and empty for an add, and an id that is not well-formed
// UTF-8 or longer than 256 bytes, memory ids included, refused with MemoryInputError naming
// it before any road is taken. An add with an empty (or blank) user_id or agent_id stores
// nothing and logs a warning naming it on "vesk_memory.memory_manager"; so does a delete_ with
// an empty `memory_ids` list, which deletes nothing and answers an empty list (only an absent
// `memory_ids` means the owner's memories). search and delete_by_user_query with a negative
// `top_k`, and list_memories with a negative `page_size`, raise MemoryInputError naming the
// argument before any road is taken (clients::request_limits); `top_k` 0 answers no rows, a
// `page` below 1 reads the first page in process and reaches a memory service unchanged, and a
// `page_size` of 0 passes unchanged. Their `threshold` is refused the same way when it is NaN
// or infinite, and, where the client scores by cosine (clients::CosineScores), when it lies
// outside [-1, 1]; a client whose scores are its own is handed a finite one as given, with
// the warning "memory_threshold_unchecked operation=... threshold=... cause=..." when it lies
// outside that range.
// A configuration built without a language model (builder.llm.no_model()) stores the messages
// of an add as given: an add with infer=true then raises MemoryInputError naming `infer`
// before any road is taken, as no fact could be extracted.
// search queues the ids of the returned vector memories for a `retrieved_at` write and never
// waits for it.
//
// One event loop at a time: the first operation binds the manager to its loop (the batcher's
// flush task, the guardrail build and the engine's clean-up live there) until that loop is
// closed; an operation or aclose() started on another loop meanwhile raises
// MemoryOperationError naming the cause, and changes nothing.
//
// Each operation returns a task that starts when awaited (a C++ coroutine starts suspended): a
// task dropped at once is a compiler warning ([[nodiscard]]), and one kept but destroyed before
// it started did nothing and says so in one warning, "memory_task_never_started
// operation=memory.add cause=...".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/event_loop.hpp"
#include "host/exit.hpp"
#include "host/task.hpp"
#include "host/task_handle.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/memory_maintenance/runtime.hpp"

namespace vesk_memory {

namespace clients {
class RetrievalRerankingSearch;
}
namespace guardrails {
class MemoryInputGuardrail;
}
namespace utils {
class RetrievalTouchBatcher;
}

class MemoryManager {
 public:
  // The constructor's arguments; every one may be left out.
  struct Options {
    std::optional<std::string> api_key;
    std::optional<std::string> instruction;
    std::optional<std::string> host;
    // Nothing, a configuration object, or a plain payload; an empty payload counts as none.
    builder::MemoryConfigInput config;
    // Deprecated and otherwise ignored: any value (true or false) issues one
    // DeprecationWarning. Knowledge-graph activation follows `config` alone.
    std::optional<bool> use_knowledge_graph;
    // Handed to the maintenance registration unchanged; null: read from the environment.
    std::shared_ptr<const memory_maintenance::MemoryMaintenanceSettings> maintenance_settings;
  };

  using ClientFactory = std::function<std::shared_ptr<clients::BaseMemoryClient>(
      std::optional<std::string> api_key, std::optional<std::string> instruction,
      std::optional<std::string> host, builder::MemoryConfigInput config)>;
  using GuardrailBuilder = std::function<std::shared_ptr<guardrails::MemoryInputGuardrail>(
      const builder::MemoryConfigInput& config)>;
  // Called only when the configuration holds a non-empty knowledge-graph option.
  using KnowledgeOrchestratorBuilder = std::function<std::shared_ptr<clients::BaseMemoryClient>(
      const builder::MemoryConfigInput& config,
      std::shared_ptr<clients::BaseMemoryClient> memory_client,
      std::shared_ptr<const clients::RetrievalRerankingSearch> retrieval_reranking_search)>;
  using MaintenanceRegistrar = std::function<memory_maintenance::MemoryMaintenanceSchedulerKeys(
      memory_maintenance::RegisterMemoryMaintenanceSchedulerArgs args)>;
  using MaintenanceReleaser =
      std::function<bool(memory_maintenance::MemoryMaintenanceSchedulerKeys scheduler_key)>;

  // Test and embedding seam: where the manager gets its collaborators from. The defaults are
  // the library's own builders; hosts normally leave this alone.
  struct Collaborators {
    ClientFactory client_factory;                                // default: build_from_env, refusing a host beside a config
    GuardrailBuilder memory_input_guardrail_builder;             // default: build_memory_input_guardrail
    KnowledgeOrchestratorBuilder knowledge_orchestrator_builder;  // default: the knowledge builders
    MaintenanceRegistrar register_memory_maintenance_scheduler;  // default: the maintenance runtime
    MaintenanceReleaser release_memory_maintenance_scheduler;    // default: the maintenance runtime
  };

  // Builds the collaborators (see the file comment). Raises, unchanged: the client factory's
  // errors (MemoryConfigurationError, ValueError, the configured backend's errors), ValueError
  // for a malformed similarity-reranker section, the knowledge builders' errors and the
  // maintenance registration's errors.
  explicit MemoryManager(Options options = {});
  // The same, with collaborators from `collaborators` where a field is set.
  MemoryManager(Options options, Collaborators collaborators);

  // Releases what aclose() would, without waiting: the batcher is closed (pending ids
  // dropped) and the maintenance keys released, unless aclose() did so already, and the memory
  // client's in-process engine is let go, a store file with it (what only its loop can release,
  // the models' connections, is released when that loop closes).
  // REQUIRES: not while the manager's event loop runs on another thread.
  ~MemoryManager();
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  // Closes the batcher and waits for its flush task (pending ids are dropped; nothing that
  // task raised reaches here), then releases the maintenance keys, once; then runs the memory
  // client's runtime clean-up: its in-process engine is released, and a store file with it, so
  // another process may open the file at once, whether or not this loop stays open. The memory
  // client, the guardrail, the reranking search and the orchestrator stay usable: an operation
  // afterwards builds the engine again (opening the store file again, or raising
  // MemoryOperationError naming it when another process has taken it meanwhile), but searches
  // queue nothing. A store kept in memory alone keeps its memories through it. A second call
  // releases only an engine built since the first. When the caller
  // is cancelled while waiting, the cancellation propagates and nothing is released yet.
  // Raises MemoryOperationError, releasing nothing, on a loop other than the manager's.
  host::Task<void> aclose();

  // The six memory operations (arguments as BaseMemoryClient's). Each raises
  // MemoryOperationError when it starts on an event loop other than the one the manager is bound
  // to (see the file comment). A task (these, history and aclose) awaited after the manager was
  // destroyed raises MemoryOperationError (debug_info constraint "manager_alive") and does
  // nothing; one that was under way when it went raises the same at its next step, except that a
  // call already handed to the memory client runs to its end (the client is kept alive for it)
  // and a search's answer is still given. Keep the manager alive until its tasks have ended.
  host::Task<std::vector<vesk_core::Chunk>> add(clients::AddArgs args);
  host::Task<std::vector<vesk_core::Chunk>> search(clients::SearchArgs args);
  host::Task<std::vector<vesk_core::Chunk>> list_memories(clients::ListMemoriesArgs args);
  // Named `delete_` because `delete` is a C++ keyword.
  host::Task<std::vector<vesk_core::Chunk>> delete_(clients::DeleteArgs args);
  host::Task<std::vector<vesk_core::Chunk>> delete_by_user_query(clients::DeleteByUserQueryArgs args);
  host::Task<std::optional<vesk_core::Chunk>> update(clients::UpdateArgs args);
  // The changes of one memory, oldest first, for its owner (clients::HistoryArgs): on a road
  // whose memory client keeps the history (clients::KeepsMemoryHistory, the in-process engine
  // on either store). Another owner's memory, or an unknown one, answers an empty list with a
  // warning. Identifiers are admitted as every operation admits them. Raises
  // MemoryOperationError naming the road on a memory service, which keeps its history itself.
  host::Task<std::vector<clients::MemoryChange>> history(clients::HistoryArgs args);

  // The collaborators, fixed at construction (null when absent).
  const std::shared_ptr<clients::BaseMemoryClient>& memory_client() const noexcept { return _client; }
  const std::shared_ptr<utils::RetrievalTouchBatcher>& retrieval_touch_batcher() const noexcept {
    return _retrieval_touch_batcher;
  }
  const std::shared_ptr<const clients::RetrievalRerankingSearch>& retrieval_reranking_search()
      const noexcept {
    return _retrieval_reranking_search;
  }
  const std::shared_ptr<clients::BaseMemoryClient>& knowledge_orchestrator() const noexcept {
    return _knowledge_orchestrator;
  }
  // Whether maintenance keys are held and not yet released.
  bool holds_memory_maintenance_schedulers() const;

 private:
  // Runs `finalizer` when it is still alive.
  static void _run_finalizer(host::Finalizer& finalizer);
  static void _warn_deprecated_use_knowledge_graph(std::optional<bool> use_knowledge_graph);
  std::shared_ptr<clients::BaseMemoryClient> _resolve_client(std::optional<std::string> api_key,
                                                             std::optional<std::string> instruction,
                                                             std::optional<std::string> host,
                                                             const builder::MemoryConfigInput& config);
  std::shared_ptr<clients::BaseMemoryClient> _build_knowledge_orchestrator(
      const builder::MemoryConfigInput& config);
  std::shared_ptr<const clients::RetrievalRerankingSearch> _build_retrieval_reranking_search(
      const builder::MemoryConfigInput& config);
  template <class Result, class Args>
  using ClientOperation = host::Task<Result> (clients::BaseMemoryClient::*)(Args);
  // Whether the manager still lives, as its tasks see it: they hold this, never the manager, to
  // ask before touching it.
  using Liveness = std::weak_ptr<const bool>;
  template <class Result, class... Args>
  using Operation = host::Task<Result> (MemoryManager::*)(Liveness, Args...);
  // Carried by an operation's task from its making. A task runs only when awaited: one made and
  // kept but destroyed before it started did nothing, and this says so in one warning naming the
  // operation ("memory_task_never_started operation=memory.add ...").
  // Only the task frame's copy speaks (a coroutine moves its parameters into its frame): the
  // caller's argument is silent, so a frame that could not be made says nothing of a task.
  class UnstartedTaskNotice {
   public:
    explicit UnstartedTaskNotice(const char* operation) noexcept : _operation(operation), _in_frame(false) {}
    UnstartedTaskNotice(UnstartedTaskNotice&& other) noexcept
        : _operation(std::exchange(other._operation, nullptr)), _in_frame(true) {}
    UnstartedTaskNotice& operator=(UnstartedTaskNotice&&) = delete;
    ~UnstartedTaskNotice();
    void started() noexcept { _operation = nullptr; }

   private:
    const char* _operation;  // null once started, or moved from
    bool _in_frame;
  };
  // `operation` run on this manager as a task that first asks whether the manager still lives.
  template <class Result, class... Args>
  host::Task<Result> _while_alive(const char* name, Operation<Result, Args...> operation, Args... args);
  template <class Result, class... Args>
  static host::Task<Result> _run_while_alive(UnstartedTaskNotice notice, Liveness alive, const char* name,
                                             MemoryManager* self, Operation<Result, Args...> operation,
                                             Args... args);
  // Raises MemoryOperationError naming `operation` when the manager was destroyed.
  static void _require_alive(const Liveness& alive, const char* operation);
  // The operations' bodies, run while the manager lives.
  host::Task<void> _aclose(Liveness alive);
  host::Task<std::vector<vesk_core::Chunk>> _add(Liveness alive, clients::AddArgs args);
  host::Task<std::vector<vesk_core::Chunk>> _search(Liveness alive, clients::SearchArgs args);
  host::Task<std::vector<vesk_core::Chunk>> _list_memories(Liveness alive, clients::ListMemoriesArgs args);
  host::Task<std::vector<vesk_core::Chunk>> _delete(Liveness alive, clients::DeleteArgs args);
  host::Task<std::vector<vesk_core::Chunk>> _delete_by_user_query(Liveness alive, clients::DeleteByUserQueryArgs args);
  host::Task<std::optional<vesk_core::Chunk>> _update(Liveness alive, clients::UpdateArgs args);
  host::Task<std::vector<clients::MemoryChange>> _history(Liveness alive, clients::HistoryArgs args);

  // add and update: admits the caller's texts and metadata (clients::admit_caller_write; its
  // MemoryInputErrors propagate), obtains the guardrail and asks its gate. The arguments to
  // write with, or nothing when the gate refuses.
  template <class Args>
  host::Task<std::optional<Args>> _admit_write(Liveness alive, const char* operation, Args args);
  // The plain path: `operation` on the memory client, where an error of the provider family
  // becomes an empty result (nothing for update). Other errors propagate.
  template <class Result, class Args>
  host::Task<Result> _call_client(ClientOperation<Result, Args> operation, Args args);
  // `operation` on the knowledge orchestrator when there is one (every error propagates),
  // else the plain path.
  template <class Result, class Args>
  host::Task<Result> _route(ClientOperation<Result, Args> operation, Args args);
  // search's roads, each giving the rows and the ids of those that are vector memories. Made
  // apart from search, so that its frame holds none of their state (see search).
  using FoundRows = std::pair<std::vector<vesk_core::Chunk>, std::vector<std::string>>;
  // `rows` with the ids of those that are vector memories.
  static FoundRows _with_vector_memory_ids(std::vector<vesk_core::Chunk> rows);
  host::Task<FoundRows> _start_search(clients::SearchArgs args);
  static host::Task<FoundRows> _search_through_orchestrator(std::shared_ptr<clients::BaseMemoryClient> orchestrator,
                                                            clients::SearchArgs args);
  host::Task<FoundRows> _search_reranked(std::shared_ptr<const clients::RetrievalRerankingSearch> reranking_search,
                                         clients::SearchArgs args);
  host::Task<FoundRows> _search_client(clients::SearchArgs args);
  // Binds the manager to the running loop, or raises MemoryOperationError (debug_info
  // "operation" = `operation`) when it is bound to another loop that is still open. The one
  // place the manager takes a loop. Thread-safe.
  void _bind_to_running_loop(const char* operation);
  // Refuses, or passes on with a warning, a threshold outside the client's scores (see above).
  void _admit_threshold(const char* operation, const std::optional<double>& threshold) const;
  // The guardrail, built on the first call. A build that raised raises again, the same error,
  // on every later call; a cancelled caller stops waiting while the build runs on.
  host::Task<std::shared_ptr<guardrails::MemoryInputGuardrail>> _get_memory_input_guardrail(Liveness alive,
                                                                                           const char* operation);

  // Lives as long as the manager (Liveness).
  const std::shared_ptr<const bool> _alive = std::make_shared<const bool>(true);
  // The loop of the manager's loop-bound work; empty before the first operation.
  std::mutex _bound_loop_mutex;
  host::LoopRef _bound_loop;  // guarded by _bound_loop_mutex

  // Set at construction.
  Collaborators _collaborators;
  std::shared_ptr<clients::BaseMemoryClient> _client;
  std::shared_ptr<utils::RetrievalTouchBatcher> _retrieval_touch_batcher;
  host::Finalizer _retrieval_touch_batcher_finalizer;
  builder::MemoryConfigInput _memory_input_guardrail_config;
  std::shared_ptr<const clients::RetrievalRerankingSearch> _retrieval_reranking_search;
  std::shared_ptr<clients::BaseMemoryClient> _knowledge_orchestrator;
  bool _without_language_model = false;
  bool _scores_are_cosines = false;  // the client's scores run from -1 to 1
  std::optional<host::Finalizer> _memory_maintenance_scheduler_finalizer;

  // The guardrail's state; loop thread only. Built: _memory_input_guardrail_initialized. A
  // build running or failed: _memory_input_guardrail_init_task is set.
  std::shared_ptr<guardrails::MemoryInputGuardrail> _memory_input_guardrail;
  bool _memory_input_guardrail_initialized = false;
  host::TaskHandle<std::shared_ptr<guardrails::MemoryInputGuardrail>> _memory_input_guardrail_init_task;
  // The loop the build runs on: a build left on a loop closed before it ended never ends.
  host::LoopRef _memory_input_guardrail_init_loop;
};

}  // namespace vesk_memory
