// Mem0SDKClient: the memory client that runs the in-process memory engine (mem0::AsyncMemory)
// instead of calling a memory service over HTTP.
//
//   Mem0SDKClient client({.config = native_config, .instruction = "Keep drinks"});  // no engine yet
//   AddArgs args{.user_id = "u", .agent_id = "a", .messages = msgs, .scopes = both};
//   std::vector<vesk_core::Chunk> rows = co_await client.add(std::move(args));
//
// The template (Mem0BaseClient) supplies add, search and delete_by_user_query, the once-only
// start-up under a lock and the failure policy, which this client's own operations follow too
// (a failure of the engine's store or models ends an operation with its empty result and the
// warning line, as any ordinary error does); this class supplies the engine and its own
// hooks: one engine add per scope (the assistant lane files its rows under the swapped pair),
// per-scope reads shaped by the parameters the engine's read operations declare, listing and
// paging straight through the engine's vector store, retrieval-time writes, update, and
// deletion with a bulk path. Every row the engine or its store answers is held to the
// caller's owner and scopes before it is returned, updated or deleted (Mem0OwnerCheck).
//
// Construction checks its arguments and sanitises the configuration; it builds no engine and
// installs no compatibility patch. The first operation that needs the engine installs the
// patches, builds the engine and registers the client's runtime clean-up on the running loop.
// A failed start removes what that start installed, logs "Failed to initialize Memory SDK
// (<class>)" once and raises the same error (a store file another process holds, or one with
// more than one hard link, as MemoryOperationError naming the file, and a store that records
// another embedder than the configured one, as MemoryConfigurationError naming both, which
// every operation raises); the next operation
// starts again.
//
// The runtime clean-up (_cleanup_runtime_resources) releases the engine's loop-bound resources
// once per engine: just before the loop that started it closes, or when called directly; the
// engine goes with it, and the next operation builds a new one. A "memory" vector store kept in
// memory alone is not rebuilt: every engine of the client shares the first one's, so the
// client's memories outlive any loop. A file-backed store's file is let go with its engine, and
// opened again by the next.
//
// NOTE: operations of one client run on one event loop; the engine's blocking calls and the
// parsing of many rows run on worker threads of that loop. A store read the store calls short
// (mem0::VectorStoreBase::reads_on_loop) runs on the loop itself: it never waits.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/clock.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "host/task_handle.hpp"
#include "host/value.hpp"
#include "mem0/surface.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_config.hpp"
#include "vesk_memory/enums.hpp"
#include "vesk_memory/utils/cleanup_hooks.hpp"

namespace mem0 {
class AsyncMemory;
class MemoryVectorStore;
class VectorStoreBase;
struct WholeRow;
}  // namespace mem0

namespace vesk_memory::clients {

// From how many payloads on a read's results are parsed in worker threads.
inline constexpr int DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE = 4;

struct Mem0SDKClientOptions {
  // The engine-native configuration mapping (keys such as "version", "vector_store", "llm",
  // "embedder"; live objects allowed). Required: null or an empty map is refused.
  host::Value config;
  // Custom instructions for memory handling; absent: the default extraction prompt, and no
  // prompt is sent to the engine. An empty text counts as given.
  std::optional<std::string> instruction;
  // Stored only.
  int timeout_sec = 30;
  // Seconds each operation may take as a whole (Mem0BaseClient::Options::operation_timeout_sec).
  std::optional<int> operation_timeout_sec;
  // At least 1.
  int min_payloads_for_parallel_parse = DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE;
};

// The keyword arguments that select one scope's engine identifiers.
struct SDKScopeIdentityArgs {
  MemoryScope scope = MemoryScope::USER;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
};

// The keyword arguments of one scope's read filter.
struct SDKScopeFilterArgs {
  MemoryScope scope = MemoryScope::USER;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  // Equality conditions, plus the optional "start_time" and "end_time".
  std::optional<host::Json> metadata;
  std::optional<std::string> app_id;
};

// The keyword arguments of one scope's read call.
struct SDKScopeReadArgs {
  // The declared parameters of the engine operation to be called; null when they cannot be read.
  const mem0::Signature* read_callable = nullptr;
  MemoryScope scope = MemoryScope::USER;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<host::Json> metadata;
  // The operation's own keyword arguments (e.g. {"query": q}); not modified.
  host::Json base_params = host::Json::object();
};

// Manages memories through the in-process memory engine.
//
// Attributes:
//   config (host::Value): the engine configuration the engine is built from.
//   instruction, timeout_sec, app_id: see MEM0_SHARED_CLASS_DOC_ATTRIBUTES.
//   min_payloads_for_parallel_parse (int): from how many payloads results are parsed in
//       worker threads.
class Mem0SDKClient : public Mem0BaseClient,
                      public CosineScores,
                      public RestoresDeletedMemories,
                      public HearsOwnerScopeDeletes,
                      public KeepsMemoryHistory,
                      public utils::RuntimeResourcesCleanup,
                      public utils::ReleaseWithoutWaiting {
 public:
  using Options = Mem0SDKClientOptions;

  // Raises host::ValueError "config dict must be provided" for a null or empty `config` (tested
  // first), then "min_payloads_for_parallel_parse must be >= 1"; both before anything else is
  // built. Errors of the configuration sanitising and of the engine version lookup (e.g. no
  // engine installed) pass unchanged.
  explicit Mem0SDKClient(Options options, const host::Clock& clock = host::system_clock());
  ~Mem0SDKClient() override;

  // ---- Memory-client operations (add, search, delete and delete_by_user_query are the
  // template's; delete works through _delete) ---------------------------------------------------

  // True for the library's own stores, the embedded "memory" store and the Elasticsearch store
  // without a custom_search_query (whose hits score as Elasticsearch scores them); false for a
  // store provider the host registered with the engine.
  bool scores_are_cosines() const override;

  // A runner over the process-wide background engine loop, also before the engine started.
  std::shared_ptr<AwaitableRunner> get_retrieval_reranker_awaitable_runner() override;

  // Writes `retrieved_at` on the rows `memory_ids` through the engine's vector store.
  host::Task<void> touch_retrieved_at(std::vector<std::string> memory_ids,
                                      std::string retrieved_at) override;
  // The same write on the running engine's store, from any thread; empty before the engine
  // started or when its store keeps no retrieval times.
  utils::RetrievalTouchWriter retrieval_touch_writer() override;

  // One page of the caller's memories (default scope {USER}), read straight from the vector
  // store. Failures follow the template's policy, like every operation of this client: an
  // ordinary error, a failure of the store or of the engine's start included, gives the empty
  // list with a warning.
  host::Task<std::vector<vesk_core::Chunk>> list_memories(ListMemoriesArgs args) override;

  // Through the engine's conditional delete, each memory read whole inside its write section
  // (where the store cannot, no memory is deleted and the operation fails as an ordinary error).
  host::Task<DeletedMemoryRecords> delete_keeping_records(DeleteArgs args) override;
  // Heard as its own scope delete (_before_owner_delete, _after_owner_delete).
  host::Task<std::vector<HeldPutBack>> owner_deleting_scope(std::optional<std::string> user_id,
                                                            std::optional<std::string> agent_id,
                                                            std::optional<std::set<MemoryScope>> scopes) override;
  host::Task<void> owner_deleted_scope(std::optional<std::string> user_id, std::optional<std::string> agent_id,
                                       std::optional<std::set<MemoryScope>> scopes, std::vector<std::string> removed,
                                       std::vector<HeldPutBack> held) override;
  // Through the engine's restore (mem0::AsyncMemory::restore), which writes the history row.
  host::Task<MemoryRestore> restore_memory(StoredMemoryRecord record) override;
  host::Task<std::optional<StoredMemoryRecord>> read_memory_record(std::string memory_id) override;

  // The changes of one memory of the caller's scopes (default both), oldest first, from the
  // engine's history; found as update finds its memory. Failures as list_memories.
  host::Task<std::vector<MemoryChange>> history(HistoryArgs args) override;

  // Changes one memory of the caller's scopes (default both) through the engine; nothing when
  // it is not found. Failures as list_memories (nothing for an ordinary error), but for
  // MemoryInputError (metadata naming an owner key), raised unchanged as the template's.
  host::Task<std::optional<vesk_core::Chunk>> update(UpdateArgs args) override;


  // ---- Runtime clean-up -------------------------------------------------------------------------

  // Releases the current engine's resources once per engine: every "release_resources"
  // reachable from the engine (run on the background loop), then every "close" (awaited
  // here), each call's failure logged and skipped; then forgets the engine, so the next
  // operation builds a new one (whose own clean-up is registered again). A later call for the
  // same engine, or a call without an engine, does nothing. Never raises an ordinary error; a
  // cancellation propagates.
  host::Task<void> _cleanup_runtime_resources() override;
  // Lets go of the current engine now (its store file with it), keeping for the clean-up its
  // "release_resources" and "close" members (the models' connections), which the loop's close
  // still calls; the next operation builds a new engine. The destructor does the same.
  void _release_without_waiting() noexcept override;

  // ---- Attributes ------------------------------------------------------------------------------

  // The started engine, or null (before the first operation, after a failed start or a
  // clean-up). The history retention reaches the engine's history database through it.
  std::shared_ptr<mem0::AsyncMemory> engine() const noexcept;

  // The "memory" store kept in memory alone that every engine of this client shares, once the
  // first engine has made it; null before, and for a store in a file or of another kind.
  // Scheduled maintenance works on it. Safe from any thread.
  std::shared_ptr<mem0::MemoryVectorStore> in_memory_store() const;
  // Makes `store`, another client's store kept in memory alone (a manager's), the one this
  // client's engines serve, as if its first engine had made it: a scheduled maintenance run
  // works on the manager's memories so, not on a new, empty store. Only before this client keeps
  // a store of its own; later (or with a null store) it changes nothing. Call it on the client's
  // loop, before its first operation.
  void share_in_memory_store(std::shared_ptr<mem0::MemoryVectorStore> store);

  // The configuration exactly as given, private keys included.
  const host::Value raw_config;
  // The sanitised configuration the engine is built from: the compatibility layer's copy
  // (or the given mapping itself when nothing needed removing), with "custom_instructions" =
  // `instruction` added when an instruction was given, the engine is 2.0.0 or newer and the
  // key is missing.
  const host::Value config;
  // The compatibility switches read from the configuration.
  const Mem0SDKCompatOptions sdk_compat_options;
  const int min_payloads_for_parallel_parse;

  // "<provider>/<collection_name>" of `config`'s "vector_store"; nothing without a provider.
  std::optional<std::string> memory_collection() const override;

 protected:
  // ---- Start-up ----------------------------------------------------------------------------------

  // Installs the compatibility patches, builds the engine and registers the
  // runtime clean-up on the running loop. On an ordinary failure removes what this start
  // installed, logs the error line and raises the same error.
  host::Task<void> _init_client() override;
  // Raises a failed build's error, in the library's family where the host has to act on it.
  [[noreturn]] static void _raise_start_failure(const std::exception_ptr& failure);

  // The engine's store and models run inside this client: their failures end an operation
  // with its fallback and the warning line, never as the provider error.
  bool _store_failures_are_ordinary() const noexcept override { return true; }
  // Its writes name what they applied or had in flight when the limit stops them.
  bool _limit_names_its_writes() const noexcept override { return true; }
  // The Elasticsearch store's "host:port" from `config` ("vector_store" of provider
  // "elasticsearch"); empty for another store or a cloud id.
  std::string _failure_endpoint() const override;
  // The texts of every setting of `config`'s sections whose name speaks of a credential
  // ("api_key", "password").
  std::vector<std::string> _failure_secrets() const override;

  // Attaches the current engine's clean-up to the running loop's close, once per engine.
  // REQUIRES: runs on a thread that runs an event loop (host::RuntimeError otherwise).
  void _register_runtime_cleanup();

  // ---- Filters and read parameters ---------------------------------------------------------------

  // The engine's form of a filter tree: every "metadata" mapping dissolved into the node
  // holding it, operator lists translated item by item, leaves unchanged but for whole numbers
  // above the signed 64-bit range, which become doubles (the engine compares numbers by value
  // as doubles, and its arguments hold no wider whole number). Absent stays absent,
  // an empty tree is returned as it is. Raises host::ValueError "Filter tree exceeds maximum
  // nesting depth (64); reduce nested AND, OR, NOT, or metadata levels." past level
  // host::MAX_JSON_NESTING_DEPTH.
  std::optional<host::Json> _to_sdk_filters(const std::optional<host::Json>& filters) const;

  // The engine identifiers of one scope's reads: USER the natural pair, ASSISTANT the pair
  // swapped (a single identifier moves to the other key); empty when neither is non-empty.
  host::Json _build_sdk_query_params(const SDKScopeIdentityArgs& args) const;

  // {"OR": [created_at branch, updated_at branch]} for the given bounds, or nothing when
  // neither bound is non-empty.
  static std::optional<host::Json> _build_timestamp_range_filter(
      const std::optional<std::string>& start_time, const std::optional<std::string>& end_time);

  // One scope's translated read filter {"AND": [identifiers, role, direction, app, caller
  // metadata, time window]}. Raises the time-window and depth value errors.
  host::Json _build_sdk_scope_filters(const SDKScopeFilterArgs& args) const;

  // One scope's read keyword arguments for `read_callable`'s contract (identifier arguments,
  // or identifiers at the root of "filters"); nothing when the scope has no identifier.
  // Raises the value errors of _build_sdk_scope_filters.
  std::optional<host::Json> _build_sdk_scope_read_params(const SDKScopeReadArgs& args) const;

  // ---- Add -----------------------------------------------------------------------------------------

  // One engine add per scope, one after another; a scope that fails (its store or model
  // failing included) is logged and skipped, and the other scopes still run.
  host::Task<std::vector<host::Json>> _add_helper(AddHelperArgs args) override;

  // When some of the add's messages go to no lane of `scopes`, one line naming the scopes, the
  // roles left out and the counts: a warning when no message is kept, else at info level.
  void _log_skipped_messages(const std::set<MemoryScope>& scopes, const host::Json& base_params) const;

  // The engine add keyword arguments of one scope.
  host::Value _build_sdk_add_params(MemoryScope scope, const std::string& user_id,
                                    const std::string& agent_id, const host::Json& base_params,
                                    const host::Json& call_metadata) const;

  // The assistant lane's raw-storage fallback (its assistant turns, without inference), or
  // nothing when the conversation holds no assistant turn.
  std::optional<host::Value> _build_sdk_assistant_raw_fallback_params(
      const std::string& user_id, const std::string& agent_id, const host::Json& base_params,
      const host::Json& call_metadata) const;

  // ---- Search and important listing ------------------------------------------------------------

  // Result rows of one payload; empty when it cannot be parsed.
  std::vector<vesk_core::Chunk> _safe_process_retrieve_payload(const host::Json& payload) const;

  // Deduplicated result rows of `items` (a list of payloads), best score first; parsed in
  // worker threads from min_payloads_for_parallel_parse payloads on, a batch of payloads per
  // job.
  // Before an engine read whose answer may hold `expected_payloads` rows (none: unbounded),
  // tells the worker pool that a parse job is coming when that many go to a worker, so a
  // worker wakes while the engine reads.
  void _expect_parse_job(std::optional<long long> expected_payloads) const;
  host::Task<std::vector<vesk_core::Chunk>> _chunks_from_retrieve_payloads_parallel(
      host::Json items);

  // Awaits every scope's read together and returns their payloads in one flat list.
  static host::Task<host::Json> _gather_scope_items(std::vector<host::Task<host::Json>> scope_calls);

  host::Task<std::vector<vesk_core::Chunk>> _search_by_query(
      std::string query, std::set<MemoryScope> scopes, std::optional<std::string> user_id,
      std::optional<std::string> agent_id, std::optional<host::Json> metadata,
      std::optional<double> threshold, std::optional<int> top_k, bool rerank) override;

  // Who owns the rows one scope's read may return: the lane's owner (_owner_check), identity,
  // direction and marker, which that read's filter selects too.
  Mem0OwnerCheck _scope_read_owner(MemoryScope scope, const std::optional<std::string>& user_id,
                                   const std::optional<std::string>& agent_id) const;

  // One scope's search keyword arguments without the query's own entries, and the owner its
  // rows are held to, for a search without metadata.
  struct ScopeSearchPlan;
  // The plan for this owner shape, built as _build_sdk_scope_read_params and _scope_read_owner
  // build it, or taken from the few shapes searched last: an agent asks the same shape on
  // every message. A plan is immutable once built and kept only while nothing it was built
  // from (the search's signature, the client's app_id) has changed.
  std::shared_ptr<const ScopeSearchPlan> _scope_search_plan(const mem0::Signature& search_callable,
                                                            MemoryScope scope,
                                                            const std::optional<std::string>& user_id,
                                                            const std::optional<std::string>& agent_id);

  host::Task<std::vector<vesk_core::Chunk>> _get_important_memories(
      std::optional<std::string> user_id, std::optional<std::string> agent_id,
      std::set<MemoryScope> scopes, std::optional<host::Json> metadata) override;

  // ---- Listing ---------------------------------------------------------------------------------

  // One page of memory-item mappings straight from the vector store. `user_id` and
  // `agent_id` are not used.
  host::Task<host::Json> _get_formatted_memories_page(std::optional<std::string> user_id,
                                                      std::optional<std::string> agent_id,
                                                      std::optional<host::Json> filters_payload,
                                                      std::int64_t limit, std::int64_t offset);

  host::Task<std::vector<MemoryRecord>> _get_all_memories_in_scope(
      std::optional<std::string> user_id, std::optional<std::string> agent_id,
      std::set<MemoryScope> scopes, std::optional<host::Json> metadata) override;

  // ---- Update ------------------------------------------------------------------------------------

  // The full memory after an engine update answer, or nothing.
  host::Task<std::optional<host::Json>> _resolve_full_memory_after_sdk_update(
      std::string memory_id, host::Json raw_result);

  // The stored metadata with the caller's entries and the importance entries merged in.
  host::Json _merge_metadata_for_sdk_update(const MemoryRecord& existing_memory,
                                            const std::optional<host::Json>& metadata,
                                            std::optional<bool> is_important) const;

  // The updated memory as a result row, or nothing.
  host::Task<std::optional<vesk_core::Chunk>> _chunk_from_sdk_update_result(std::string memory_id,
                                                                            host::Json result);

  // ---- Delete ------------------------------------------------------------------------------------

  // Deletes the resolved targets through the bulk path, falling back to per-identifier
  // deletes; the rows of the completed targets. Raises what resolving the targets raised; the
  // caller's guard applies the failure policy.
  host::Task<DeleteOutcome> _delete(DeleteArgs args) override;
  // _delete; with `removed`, only the targets `args.as_read` names are deleted (none without
  // it), each read whole first, and `*removed` receives those deleted, as they were stored.
  host::Task<DeleteOutcome> _delete_keeping(DeleteArgs args, std::vector<mem0::WholeRow>* removed);
  // Where the engine's store keeps the dedupe job's put-back records beside the memories
  // (memory_maintenance::put_back_records_beside), the owner's delete reaches them, so that
  // maintenance never brings back what the owner deleted. A failure there is a warning
  // ("memory_delete_put_backs_unreached error_type=..."): the delete stands, and the job's
  // settling keeps it final wherever the records cannot tell.
  host::Task<void> _after_owner_delete(OwnerDelete done) override;
  // Before a scope or query delete lists its rows, holds the put-back records of its scope
  // (OwnerDeletesReachPutBacks::owner_deleting) for put_back_hold_bound(): a put-back that was
  // on its way when the owner listed cannot land before the records are voided. A hold that
  // cannot be placed is the same warning; the delete goes on.
  host::Task<void> _before_owner_delete(OwnerDelete& starting) override;
  // update's body, its identifiers admitted: run within the operation's limit and failure policy.
  host::Task<std::optional<vesk_core::Chunk>> _update_admitted(UpdateArgs args);
  // history's body, the same way.
  host::Task<std::vector<MemoryChange>> _history_admitted(HistoryArgs args);
  // list_memories' body, the same way.
  host::Task<std::vector<vesk_core::Chunk>> _list_memories_admitted(ListMemoriesArgs args);
  // read_memory's read: through the engine's read by id. Raises host::AttributeError before the
  // engine started.
  host::Task<std::optional<host::Json>> _read_memory(std::string memory_id) override;

  // ---- State ---------------------------------------------------------------------------------------

  // The started engine. Raises host::AttributeError "'NoneType' object has no attribute
  // '<operation>'" when there is none, which the operations handle as an ordinary error.
  std::shared_ptr<mem0::AsyncMemory> _require_engine(std::string_view operation) const;

  // Whether an instruction was given (an empty one counts).
  const bool _has_custom_instruction;

 private:
  // The SDK memory records (mappings with the delete-snapshot keys) of the caller's scopes, or
  // with `memory_ids` only those memories, each read by id and kept when the scopes' filter
  // holds for it: an owner with more memories than one listing window still reaches each of
  // them. Raises the filter builder's, the translation's and the identifier rule's value
  // errors, and the store's errors.
  host::Task<host::Json> _find_sdk_memory_records(std::optional<std::string> user_id,
                                                  std::optional<std::string> agent_id,
                                                  std::set<MemoryScope> scopes,
                                                  std::optional<host::Json> metadata,
                                                  std::optional<std::vector<std::string>> memory_ids);

  // Every SDK memory record of the translated `filters`, in listing order: walked with the
  // store's list cursor when it offers one (pages of 1,000), else paged by offset (pages of
  // 100). Raises the identifier rule's value error and the store's errors.
  host::Task<host::Json> _list_whole_scope(std::optional<std::string> user_id,
                                           std::optional<std::string> agent_id, host::Json filters);

  // The checks and the compatibility layer's reading of the configuration, in that order.
  static ResolvedSdkCompatConfig _checked_compat_config(const Options& options);
  Mem0SDKClient(const Options& options, ResolvedSdkCompatConfig resolved, const host::Clock& clock);

  // One started engine with its own once-only clean-up guards, shared with the loop-close
  // hook so the hook stays valid whatever becomes of the client.
  struct EngineRuntime;
  friend struct EngineRuntime;

  // The current engine's runtime; null before the first start. Replaced by each start.
  std::shared_ptr<EngineRuntime> _runtime;
  // The in-memory vector store (a "memory" store without a file) of the first engine, handed to
  // every engine built after it: the client's memories live as long as the client, whatever
  // loop or clean-up ends an engine.
  std::shared_ptr<mem0::VectorStoreBase> _kept_store;  // written under _kept_store_mutex
  // Maintenance reads the kept store from its own thread.
  mutable std::mutex _kept_store_mutex;

  // What one engine build on a worker thread produced: the engine, or the error that stopped it.
  struct EngineBuild;
  // Installs the compatibility patches and builds the engine. Blocking: the engine's stores
  // check and create their indexes and it opens the history database. A failed build releases
  // the patch holds it took; an error of that release propagates in place of the build's.
  static EngineBuild _build_engine(const host::Value& config, const Mem0SDKCompatOptions& options,
                                   std::shared_ptr<mem0::VectorStoreBase> kept_store);
  // The engine build a start is waiting for; empty between starts. Outlives a start whose
  // caller was cancelled, so the next start takes over its outcome.
  host::TaskHandle<EngineBuild> _pending_build;
  // The loop _pending_build runs on: a build left on a loop closed before it ended never ends.
  host::LoopRef _pending_build_loop;

  // The search plans kept, newest last; at most SEARCH_PLANS_KEPT.
  std::mutex _search_plans_mutex;
  std::vector<std::shared_ptr<const ScopeSearchPlan>> _search_plans;
};

}  // namespace vesk_memory::clients
