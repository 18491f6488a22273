// Mem0BaseClient: the one template of the six memory operations (add, search, list, delete,
// delete by user query, update) over a provider object (Mem0Provider) that a concrete client
// builds on first use. The HTTP client and the in-process engine client derive from it.
//
//   class MyClient : public Mem0BaseClient {
//    public:
//     MyClient() : Mem0BaseClient("MyClient", {.timeout_sec = 10}) {}
//    protected:
//     host::Task<void> _init_client() override { client = make_provider(); co_return; }
//   };
//   MyClient c;
//   AddArgs args{.user_id = "u", .agent_id = "a", .messages = msgs};
//   std::vector<vesk_core::Chunk> rows = co_await c.add(std::move(args));
//
// Every operation first applies the identifier rule (clients::admit_identifiers: ids stripped of
// surrounding white space, a blank one missing, an id that is not UTF-8 or longer than 256
// bytes refused with MemoryInputError, raised unchanged whatever the operation), then checks
// its identifiers (add needs both, the others at least one; a missing identifier, or a blank
// query or id, gives the empty result at once, nothing started, nothing logged), settles its
// scopes, starts the provider once per client (_ensure_initialized)
// and logs its start; its failures follow Mem0OperationLogging's policy: HTTP-layer errors are
// raised as the public provider error, the ordinary set gives the empty result with a warning,
// anything else passes unchanged.
//
// Scopes are visited USER then ASSISTANT wherever the order shows.
//
// Every row a provider answers is held to the owner and scopes of the request before it is
// returned, updated or deleted (Mem0OwnerCheck): a foreign row is dropped with a warning.
//
// NOTE: construction does no input or output. Start-up is serialised by one asynchronous
// lock per client; a failed start-up leaves the client unstarted and the next operation
// retries. Operations are not serialised otherwise: concurrent calls share the provider.
// REQUIRES: every operation of one client runs on one event loop, and the client outlives
// the tasks of its operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/clock.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/identifiers.hpp"
#include "vesk_memory/clients/mem0/core/mem0_add_important_policy.hpp"
#include "vesk_memory/clients/mem0/core/mem0_chunk_creator.hpp"
#include "vesk_memory/clients/mem0/core/mem0_filter_builder.hpp"
#include "vesk_memory/clients/mem0/core/mem0_message_mapper.hpp"
#include "vesk_memory/clients/mem0/core/mem0_operation_logging.hpp"
#include "vesk_memory/clients/mem0/core/mem0_owner_check.hpp"
#include "vesk_memory/clients/mem0/core/mem0_provider.hpp"
#include "vesk_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vesk_memory/clients/mem0/core/memory_record.hpp"
#include "vesk_memory/clients/mem0/core/scoped_operation_params.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/clients/owner_delete.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {

// The label of read_memory's limit (Mem0TimeoutError debug_info "operation").
inline constexpr std::string_view MEM0_READ_BY_ID_LABEL = "memory.get";

// The attribute section shared by the class documentation of the template and of the engine
// client: one line per attribute, each indented by eight spaces and ending in a line break.
inline constexpr std::string_view MEM0_SHARED_CLASS_DOC_ATTRIBUTES =
    "        instruction (std::string): Custom instructions for memory handling.\n"
    "        timeout_sec (int): Timeout in seconds for API requests.\n"
    "        app_id (std::optional<std::string>): Application ID from Mem0 project.\n";

// Coordinates Mem0 memory operations for concrete HTTP or SDK clients.
//
// Subclasses implement _init_client; every public operation starts the provider first.
//
// Attributes:
//   instruction, timeout_sec, app_id: see MEM0_SHARED_CLASS_DOC_ATTRIBUTES.
class Mem0BaseClient : public BaseMemoryClient,
                       public ReadsMemoryById,
                       public WritesAsRead,
                       public LimitsOperations,
                       protected Mem0OperationLogging {
 public:
  struct Options {
    // Custom instructions sent with every add; absent or empty means the library's default
    // extraction prompt.
    std::optional<std::string> instruction;
    // Not read by the template; subclasses use it for their provider.
    int timeout_sec = 30;
    // Seconds one operation may take as a whole, every request, retry, page and round
    // included (mem0_operation_limit.hpp); absent: OPERATION_TIMEOUT_REQUESTS x timeout_sec.
    std::optional<int> operation_timeout_sec;
    // Which rows of the store behind the provider carry the lane marker: the filter trees
    // select by it only when every row does; every owner check compares it (Mem0OwnerCheck).
    LaneMarking store_lanes = LaneMarking::where_written;
  };

  // Page size of the important-memories listing of a search.
  static constexpr int DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE = 100;
  // Page size of a whole-scope enumeration.
  static constexpr int DEFAULT_MEMORIES_PAGE_SIZE = 100;

  ~Mem0BaseClient() override;
  Mem0BaseClient(const Mem0BaseClient&) = delete;
  Mem0BaseClient& operator=(const Mem0BaseClient&) = delete;

  // Starts the provider once per client. A failure of the HTTP layer or of the ordinary set
  // is raised as the public provider error for "memory.initialize" (after its error line);
  // any other error, a public provider error included, passes unchanged. After a failure the
  // client stays unstarted and the next call tries again. Concurrent first calls start the
  // provider once: the others wait on the lock and find it started.
  // Public because maintenance starts a rebuilt client's provider before it inspects it.
  host::Task<void> _ensure_initialized();

  // ---- The six operations ----------------------------------------------------------------

  // Stores the messages once per requested scope (default {USER}) with the metadata in three
  // layers: the lane's owner ("source"/"target" for its direction, "role" for its lane), the
  // caller's entries, then the importance entries ("is_important", "mark_important_at", from
  // `is_important`); returns the created rows. Needs both identifiers.
  // Raises MemoryInputError unchanged for caller metadata that the admission refuses (an
  // owner's key that is not the lane's own, clients::admit_caller_write), before anything is
  // started, and for unusable
  // messages (e.g. `messages` absent); an HTTP failure of the first scope written as the public
  // provider error for "memory.add", after which no later scope is attempted. A handled
  // ordinary error inside one scope, or an HTTP failure after an earlier scope was written,
  // skips that scope only, with a warning
  // "memory_add_scope_skipped scope=<SCOPE> error_type=<class>", and the line of its cause.
  // An answer lost after the service may have stored the memories (_settle_lost_add): the
  // failure as above when a listing shows none stored, else MemoryWriteUnconfirmedError.
  host::Task<std::vector<vesk_core::Chunk>> add(AddArgs args) override;

  // One semantic search over the requested scopes (default {USER}) with one filter tree;
  // with `include_important` the caller's important memories (one page) are listed at the
  // same time and merged in, important first (the merge may hold more than `top_k` rows).
  host::Task<std::vector<vesk_core::Chunk>> search(SearchArgs args) override;

  // One page of the caller's memories (default scope {USER}), important first.
  host::Task<std::vector<vesk_core::Chunk>> list_memories(ListMemoriesArgs args) override;

  // Resolves the targets in the caller's scopes (default both), each held to the caller's
  // owner (Mem0OwnerCheck), and removes them with one batch call (a whole scope over a provider
  // whose listing reaches only part of it: again, until nothing is left). An empty `memory_ids`
  // list deletes nothing: the empty list at once, with the warning EMPTY_MEMORY_IDS_WARNING (only
  // an absent `memory_ids` means the whole scope). Never through a provider's
  // delete-all by identifiers, which would reach the rows of the owner whose identifiers mirror
  // the caller's. Returns one row per deleted memory; identifiers the provider reports as not
  // deleted get no row (and one warning).
  // NOTE: final: a subclass changes deletion by overriding _delete, which delete_by_user_query
  // runs as well.
  host::Task<std::vector<vesk_core::Chunk>> delete_(DeleteArgs args) final;

  // Searches (default scopes both) and deletes the hits by identifier inside the scope. Writes
  // its success line only when the nested delete did not fail: not after a failed delete, nor
  // when the provider reported every target as not deleted.
  host::Task<std::vector<vesk_core::Chunk>> delete_by_user_query(
      DeleteByUserQueryArgs args) override;

  // Changes one memory found in the caller's scopes (default both); nothing when it is not
  // found or the update fails, and nothing when the provider answers with a row that is not
  // that memory of the caller's (another id, another owner), after the warning
  // "memory_update_answer_refused memory_id=<id> cause=<why>". Raises MemoryInputError
  // unchanged for caller metadata that the admission refuses (clients::admit_caller_write), and
  // for an owner's key whose value is not the stored row's own (utils::settle_owner_keys, once
  // the row is read): the memory stays as it was.
  // Updates of one memory in the process take turns (mem0_service_writes.hpp), so each reads
  // what the one before wrote.
  host::Task<std::optional<vesk_core::Chunk>> update(UpdateArgs args) override;

  // Through the provider's read by id (_read_memory), within the operation limit (past it,
  // Mem0TimeoutError for MEM0_READ_BY_ID_LABEL).
  // NOTE: final: a subclass reads otherwise by overriding _read_memory.
  host::Task<std::optional<host::Json>> read_memory(std::string memory_id) final;

  // Updates of `memory_id` waiting right now for the one in progress.
  std::size_t update_waiters(const std::string& memory_id) const;

  // ---- Settings (fixed at construction) --------------------------------------------------

  // Custom instructions sent with every add: the constructor's, or the library's default
  // extraction prompt when it got none or an empty one.
  const std::string instruction;
  // Seconds; not read by the template, subclasses use it for their provider.
  const int timeout_sec;
  // The limit on each operation as a whole.
  const std::chrono::seconds operation_timeout;
  std::chrono::seconds operation_limit() const noexcept override { return operation_timeout; }

 protected:
  // The filter inputs of one request and the context of its failure line.
  struct BuildFiltersParams {
    std::optional<std::string> user_id;
    std::optional<std::string> agent_id;
    std::set<MemoryScope> scopes;  // already resolved
    std::optional<host::Json> metadata;
    std::optional<host::Json> keywords;
    std::string error_context = "Filter validation failed";
  };

  // The keyword arguments of _add_helper.
  struct AddHelperArgs {
    std::string user_id;
    std::string agent_id;
    host::Json base_params;  // the shared add parameters, "custom_instructions" included
    std::optional<host::Json> metadata;
    std::optional<std::set<MemoryScope>> scopes;
    bool has_multiple_scopes = false;
    bool is_important = false;
  };

  // `class_name` names the client's logger (the concrete class's name, e.g. "Mem0Client").
  // `clock` is where the client reads "now" (importance marks, error rows); it must outlive
  // the client and the worker jobs a cancelled read leaves running (row parsing).
  Mem0BaseClient(std::string class_name, Options options,
                 const host::Clock& clock = host::system_clock());

  // The admission step of every public operation (_run_admitted): the identifier rule
  // (clients::admit_identifiers; nothing to do for arguments the entry above admitted), whose
  // MemoryInputError reaches the caller unchanged.
  struct AdmitIdentifiers {
    template <class Args>
    void operator()(Args& args) const {
      admit_identifiers(args);
    }
  };
  static constexpr AdmitIdentifiers ADMIT_IDENTIFIERS{};

  // ---- Start-up ----------------------------------------------------------------------------

  // Builds the provider object into `client` (and may set `app_id`); raises on failure.
  // Called only by _ensure_initialized, under the start-up lock.
  virtual host::Task<void> _init_client() = 0;

  // Identifier check, scope choice, start-up and the start line of a scoped operation.
  // Nothing (without start-up or start line, with _warn_no_owner's warning) when neither
  // identifier is given; else the resolved scopes. Raises host::TypeError, after start-up and
  // before the line, for a log field named user_id, agent_id or scopes.
  host::Task<std::optional<std::set<MemoryScope>>> _prepare_scoped_operation(
      ScopedOperationParams params);
  // The one warning of an operation (search, list_memories, delete, delete_by_user_query) that
  // names neither a user_id nor an agent_id, and so touches no memory:
  //   memory_owner_missing operation=<operation> cause=neither user_id nor agent_id is given, ...
  void _warn_no_owner(std::string_view operation) const;

  // ---- Filters and rows --------------------------------------------------------------------

  // Who owns the rows a request of `user_id`, `agent_id` and the resolved `scopes` may return,
  // update or delete: the one owner rule of every read and target of this client.
  Mem0OwnerCheck _owner_check(std::optional<std::string> user_id, std::optional<std::string> agent_id,
                              std::set<MemoryScope> scopes) const;

  // The filter tree of `params` with the client's current app_id, or nothing when no tree can
  // be formed (no line) or the builder refuses the time window (one error line
  // "memory_filter_validation_failed context=<error_context> error_type=<class>").
  std::optional<FilterDict> _build_filters(const BuildFiltersParams& params) const;

  // The rows of a provider answer (mem0_answer_rows): a list as is, a mapping's "results"
  // list (an empty list when it has none), an empty list for a falsy answer; host::TypeError
  // for a "results" that is not a list and for a text or number.
  static host::Json _extract_response_items(const host::Json& result);
  // The same, moved out of an answer the caller gives up.
  static host::Json _extract_response_items(host::Json&& result);

  // Deduplicated result rows of the first `limit` (all when nothing) of `items`, highest score
  // first; rows past the limit are not read (one warning line "memory_provider_answer_cut
  // asked=<limit> answered=<count>"). A row `owner` does not own is dropped with its warning
  // (Mem0OwnerCheck), and so is a row that is no row (keep_readable_rows: not a mapping, no
  // id), the rest of the page kept. Nothing for a falsy `items`. Raises host::TypeError for a
  // truthy `items` that is not a list: an answer that holds no rows fails the call.
  // The rows are moved out of `items`, never copied.
  std::vector<vesk_core::Chunk> _process_retrieved_items(host::Json items, const Mem0OwnerCheck& owner,
                                                         std::optional<int> limit = std::nullopt) const;

  // The rows of one search (`search`) or listing page of `provider` for `kwargs`, as
  // _process_retrieved_items() makes them of its answer. A provider with the answer-text
  // capability hands over its text, read by _process_answer().
  host::Task<std::vector<vesk_core::Chunk>> _retrieve(std::shared_ptr<Mem0Provider> provider, bool search,
                                                      host::Json kwargs, Mem0OwnerCheck owner,
                                                      std::optional<int> limit);
  // The rows _process_retrieved_items() makes of `answer`'s value, or of its text read by
  // host::json_loads (raising what that raises), with the same log lines; a text of the plain
  // shape is read in one pass instead (Mem0ResponseProcessor::read_answer_rows).
  std::vector<vesk_core::Chunk> _process_answer(Mem0Answer answer, const Mem0OwnerCheck& owner,
                                                std::optional<int> limit = std::nullopt) const;
  // How many of `answered` rows are read under `limit`, logging the cut when it cuts.
  std::size_t _rows_wanted(std::size_t answered, std::optional<int> limit) const;

  // Query rows then important rows, deduplicated (the query copy wins unless the important
  // copy scores strictly higher), ordered important first. `top_k` is not applied again.
  static std::vector<vesk_core::Chunk> _merge_query_and_important_chunks(
      const std::vector<vesk_core::Chunk>& query_chunks,
      const std::vector<vesk_core::Chunk>& important_chunks);

  // One record per row, in order: memory_id from "id", content from "memory" (nothing when
  // absent or null; a non-text value as Python's str()), metadata from "metadata" (a new
  // empty mapping when absent, null when null). A row that is no row (keep_readable_rows) is
  // dropped with its warning. Raises host::TypeError for `results` that is not a list.
  std::vector<MemoryRecord> _memory_records_from_results(const host::Json& results) const;

  // One memory read by its id, for a write's target.
  struct ReadById {
    bool supported = false;               // the provider reads by id (Mem0GetCapability)
    std::optional<MemoryRecord> record;   // the memory, when known and `owner`'s own
    host::Json row;                       // with `record`: the service's row of it, as answered
  };
  // Reads `memory_id` where the provider can, without listing the owner's scope (whose walk
  // is capped, and would make an owner with many memories unable to change any). An id the
  // service does not know (404) and a row of another owner (with keep_owned()'s warning) are
  // "not found"; an answer that is no memory row raises host::TypeError, one naming another
  // memory host::ValueError, and other failures raise as they are.
  host::Task<ReadById> _read_by_id(std::string memory_id, Mem0OwnerCheck owner);

  // Whether `memory_id` is still `owner`'s and as the caller read it (`as_read`, still_as_read),
  // read by id; the caller holds the memory's write section. Raises host::ValueError naming
  // `operation` where the provider cannot read one memory by id: a write conditional on what was
  // read is refused rather than made unconditionally.
  host::Task<bool> _still_as_read(const std::string& operation, const std::string& memory_id,
                                  const vesk_core::Chunk& as_read, Mem0OwnerCheck owner);

  // ---- Add ---------------------------------------------------------------------------------

  // The call metadata of one scope before the importance entries: "source"/"target" for the
  // scope's direction (USER: user to agent; otherwise agent to user) and "role" for its lane
  // (USER_LANE_ROLE, ASSISTANT_LANE_ROLE), then the caller's entries. Raises
  // host::AttributeError for caller metadata that is not a mapping.
  // REQUIRES: `metadata` is admitted (admit_caller_write): it names no key of the library's
  // record or of the owner's.
  static host::Json _build_call_metadata(MemoryScope scope, const std::string& user_id,
                                         const std::string& agent_id,
                                         const std::optional<host::Json>& metadata);

  // Writes the identifier keys of one scope's call into `call_params`: USER sends user_id, and
  // agent_id too when several scopes are written; ASSISTANT always sends both, swapped
  // (user_id = the agent, agent_id = the user), the pair its reads select.
  static void _add_identifiers_to_params(host::Json& call_params, MemoryScope scope,
                                         const std::string& user_id, const std::string& agent_id,
                                         bool has_multiple_scopes);

  // One provider add per scope, one after another; returns the non-empty responses in scope
  // order. A row of a response's "results" that names another owner than the scope's
  // (_drop_foreign_add_rows) is dropped. A handled ordinary error skips that scope with its
  // warning, and so does a service's failure once an earlier scope was written (that write
  // stands); a scope whose answer was lost is settled by _settle_lost_add; any other error
  // ends the loop and discards the responses gathered.
  virtual host::Task<std::vector<host::Json>> _add_helper(AddHelperArgs args);

  // What marks the memories one scope's add makes: the call metadata each carries (every key
  // as sent, the add's own mark utils::MEMORY_ADD_MARK_METADATA_KEY among them, so no earlier
  // memory of the owner matches) and, with inference off, the digests of the messages' texts,
  // one memory each. `query` is the messages' text, which a search for the marked rows is
  // ranked by.
  struct AddFootprint {
    host::Json metadata;
    std::optional<std::set<std::size_t>> texts;
    // With inference off, how many memories the add makes: one per message holding text. With
    // it, the service's model decides: nothing.
    std::optional<std::size_t> rows;
    std::string query;
    bool matches(const MemoryRecord& record) const;
  };
  // One scope's add whose provider call raised `failure`: raises it again when the add cannot
  // have been applied (mem0_lost_answer_cause), or when the service shows no memory of
  // `footprint` (the scope listed whole, or, past the listing's reach, a search narrowed to the
  // add's mark answering less than its reach). Memories of `footprint` found are the add's own:
  // they are answered, as a response of the add, after the warning
  // "memory_write_answer_lost ...", when they are the whole add: for a request that may still
  // land (http::may_still_land), only all of `footprint.rows` (never with inference on). When
  // neither can be told, raises MemoryWriteUnconfirmedError naming the memories found and those
  // of earlier scopes' `responses` as applied, and the add's mark as still to come. Never sends
  // the add again.
  host::Task<host::Json> _settle_lost_add(std::exception_ptr failure, const AddFootprint& footprint,
                                          const AddHelperArgs& args, MemoryScope scope,
                                          const std::vector<host::Json>& responses);
  // The rows of `scope` that hold the add mark of `footprint`, found by a search narrowed to it
  // (for a listing cut at the service's reach); nothing when the search answered its whole reach
  // without one, so absence cannot be told.
  host::Task<std::optional<std::vector<MemoryRecord>>> _search_add_mark(const AddFootprint& footprint,
                                                                        const AddHelperArgs& args,
                                                                        MemoryScope scope, std::size_t reach);

  // Drops from the "results" list of one scope's add `response` every row that names another
  // owner than `owner` (Mem0OwnerCheck::keep_not_foreign: "memory_foreign_row_dropped ..." for
  // each). A row showing no owner at all is the service's account of the write and stays.
  void _drop_foreign_add_rows(host::Json& response, const Mem0OwnerCheck& owner) const;

  // ---- Search ------------------------------------------------------------------------------

  // The query branch: one provider search for all `scopes` (already resolved).
  virtual host::Task<std::vector<vesk_core::Chunk>> _search_by_query(
      std::string query, std::set<MemoryScope> scopes, std::optional<std::string> user_id,
      std::optional<std::string> agent_id, std::optional<host::Json> metadata,
      std::optional<double> threshold, std::optional<int> top_k, bool rerank);

  // The rerank flag sent to the provider. The base always sends false: the public flag is for
  // the retrieval-layer reranker outside the provider.
  virtual bool _backend_rerank_flag(bool rerank) const;

  // The important-memories branch: one listing page of rows flagged important.
  virtual host::Task<std::vector<vesk_core::Chunk>> _get_important_memories(
      std::optional<std::string> user_id, std::optional<std::string> agent_id,
      std::set<MemoryScope> scopes, std::optional<host::Json> metadata);

  // ---- Listing -----------------------------------------------------------------------------

  // Every stored memory of the resolved `scopes`, page after page, one record per id (the
  // first seen wins). A row the caller does not own is never a record, whatever the provider
  // answers: it is dropped with its warning (Mem0OwnerCheck). Paging stops at an empty page,
  // a short page, a page that brings no id not seen before (a provider that ignores `page`),
  // or a 404 after the first page (one debug line). A page holding more rows than asked for
  // raises host::ValueError "get_all answered <n> rows for a page of <size>" (after a warning
  // line). A provider with the whole-listing capability (as_list_all) pages itself and is asked
  // once instead. The walk is bounded: past mem0::MAX_LISTING_PAGES pages or
  // mem0::MAX_LISTING_ROWS rows (mem0/answer_bounds.hpp) it raises host::ValueError naming the
  // cap (after the warning line "memory_listing_walk_cut pages=<n> rows=<n> max_pages=<cap>
  // max_rows=<cap>"), so a delete or update over the scope acts on none of it. Other failures
  // propagate.
  // REQUIRES: the provider is started (checked by an assert).
  virtual host::Task<std::vector<MemoryRecord>> _get_all_memories_in_scope(
      std::optional<std::string> user_id, std::optional<std::string> agent_id,
      std::set<MemoryScope> scopes, std::optional<host::Json> metadata);

  // What one listing of the resolved `scopes` reached: the caller's own records, and whether
  // the provider's listing was cut at its reach (Mem0ListAllCapability::list_window; a listing
  // paged by _get_all_memories_in_scope is whole or fails). The one answer to "was it cut" for
  // a read-back and the delete of a scope.
  struct ScopeListing {
    std::vector<MemoryRecord> records;
    bool cut = false;
  };
  host::Task<ScopeListing> _list_scope(std::optional<std::string> user_id, std::optional<std::string> agent_id,
                                       std::set<MemoryScope> scopes, std::optional<host::Json> metadata);
  // The records of whole-listing `rows` the caller owns, each id once.
  std::vector<MemoryRecord> _owned_records(const host::Json& rows, const Mem0OwnerCheck& owner) const;

  // ---- Delete ------------------------------------------------------------------------------

  // What one deletion did.
  struct DeleteOutcome {
    // The rows of the memories removed.
    std::vector<vesk_core::Chunk> rows;
    // How many targets the provider reported as not deleted.
    std::size_t not_deleted = 0;
    // Stopped by the operation's limit: the ids whose delete was then in flight, which may
    // have been applied.
    std::vector<std::string> unconfirmed;
  };

  // The one warning of a delete naming `named` memories of which none was found (nothing
  // deleted, nothing failed, nothing in doubt in `outcome`):
  // "memory_delete_none_found memory_count=<n> cause=...".
  void _warn_none_named_found(std::size_t named, const DeleteOutcome& outcome) const;

  // The deletion itself, without the failure policy (delete_ applies it, and so does
  // delete_by_user_query for its nested delete).
  virtual host::Task<DeleteOutcome> _delete(DeleteArgs args);

  // Called before the owner's delete (delete_ without `as_read`) or delete by query lists what
  // it deletes, so that what maintenance keeps aside waits for it (`starting.held` receives
  // what it holds); by default nothing. Its failures are its own.
  virtual host::Task<void> _before_owner_delete(OwnerDelete& starting);

  // Called once the owner's delete (delete_ without `as_read`) or delete by query succeeded,
  // whatever it removed, so that what maintenance keeps aside hears of it (what that voids is
  // put_backs_voided_by's to say); by default nothing. Its failures are its own.
  virtual host::Task<void> _after_owner_delete(OwnerDelete done);

  // read_memory's read itself: the provider's read by id (nothing when it has none), an id the
  // service does not know (404) being no memory.
  virtual host::Task<std::optional<host::Json>> _read_memory(std::string memory_id);

  // A delete with `as_read`: of the resolved targets, those the caller read, each inside its
  // write section of the process and only while still as read (else kept, with the warning
  // "memory_delete_skipped_changed memory_id=<id>"). A failure after some were deleted answers
  // those, with mem0::warn_write_stands's warning; stopped by the operation's limit, it is
  // stopped naming those as applied (mem0::WriteInterruptedError).
  host::Task<DeleteOutcome> _delete_as_read(DeleteArgs args);

  // Removes `targets` with one batch call: the rows of those the provider did not report as
  // not deleted (one warning for those it did). When the answer was lost after the service may
  // have deleted (mem0_lost_answer.hpp: the batch's own answer, or an id's the provider names
  // under "lost"), those targets are read back (_read_back_deletes): the ones gone are
  // deleted, with the warning "memory_write_answer_lost ..."; when some cannot be told, raises
  // MemoryWriteUnconfirmedError naming those and the ones deleted. A lost batch answer with
  // nothing gone raises the batch's error: nothing changed. `scope`: the delete's arguments,
  // whose scope may be listed to tell many targets at once; none: each is read by its id.
  // Stopped by the operation's limit, it is stopped naming the deletes that stand and those in
  // flight (mem0::WriteInterruptedError): the provider's word on them, or, from a provider that
  // names none, every target unconfirmed.
  host::Task<DeleteOutcome> _delete_targets(std::vector<MemoryRecord> targets, const DeleteArgs* scope = nullptr);

  // What the service holds of deletes whose answers were lost.
  struct DeleteFates {
    std::set<std::string> gone;     // deleted
    std::set<std::string> present;  // still stored: not deleted
    std::set<std::string> unknown;  // the reads failed
    std::string_view settled_by;    // "read_back" or "listing"
  };
  // More targets than this are told by one listing of `scope` where it reaches every memory.
  static constexpr std::size_t DELETE_READ_BACK_BY_ID = 20;
  // Reads `ids` back: one by one (404: gone), or by one listing of `scope` (not listed: gone)
  // for many ids over a provider whose listing reaches every memory. A read that fails leaves
  // its id, and those not yet read, unknown; nothing is raised.
  host::Task<DeleteFates> _read_back_deletes(std::set<std::string> ids, const DeleteArgs* scope);

  // A whole scope's delete over a provider whose listing reaches only part of it: enumerates
  // and deletes again, adding to `outcome`, until an enumeration finds nothing, a round
  // deletes nothing, or a target fails. Called after a first round deleted memories, so it
  // raises nothing ordinary: a failed listing or round (a memory confirmed deleted listed
  // again, more than mem0::MAX_LISTING_PAGES rounds, the service's error) ends it with
  // `outcome` holding what was deleted, and mem0::warn_write_stands's warning naming the step.
  host::Task<void> _delete_past_reach(const DeleteArgs& args, DeleteOutcome& outcome);

  // One round of a delete by resolved targets: deletes `targets` (_delete_targets) and adds
  // what it did to `outcome`. Stopped by the operation's limit, it adds what the stop names
  // (mem0::WriteInterruptedError): the rows of the deletes that stand, and the ids of those in
  // flight to outcome.unconfirmed; then the stop goes on.
  host::Task<void> _delete_round(std::vector<MemoryRecord> targets, const DeleteArgs& args, DeleteOutcome& outcome);

  // The warning of a delete that answers the rows it deleted but did not reach the scope's end
  // (stopped at the operation's limit, a later round failed or hit its bound), naming the
  // deletes in flight at a stop: "memory_delete_incomplete deleted=<n> unconfirmed_count=<n>
  // unconfirmed_ids=[...] cause=<cause>; memories of the owner may be left, ...".
  void _warn_delete_incomplete(std::size_t deleted, const std::vector<std::string>& unconfirmed,
                               std::string_view cause) const;

  // The records a delete acts on: the caller's scopes (default both) enumerated, narrowed to
  // `memory_ids` when given (an empty list: none), in enumeration order, and whether the listing
  // of a whole scope was cut at the provider's reach (the rest come into reach as these go; a
  // cut listing holding none of the caller's raises host::ValueError). Empty, without start-up,
  // when neither identifier is given.
  host::Task<ScopeListing> _resolve_delete_targets(DeleteArgs args);

  // The identifiers a batch_delete answer reports as not deleted: the texts of the "failed_ids"
  // list of a mapping answer; none for any other answer.
  virtual std::set<std::string> _batch_delete_failed_ids(const host::Json& answer) const;

  // ---- Update ------------------------------------------------------------------------------

  // The memory an update acts on: read by its id where the provider can (`record` and its
  // `row`), else the first enumerated record of the caller's scopes (default both) whose id
  // equals `memory_id` exactly (`record` alone). No `record` for an empty or blank id or no
  // identifier (without start-up), and for an id not in the scope (with the warning
  // "[update] Memory <id> not found in scope <scopes> (user_id=<u>, agent_id=<a>)").
  host::Task<ReadById> _resolve_update_target(
      std::string memory_id, std::optional<std::string> user_id,
      std::optional<std::string> agent_id, std::optional<std::set<MemoryScope>> scopes);

  // The update's arguments: "text" when `new_content` is not empty, then "metadata" (the
  // stored metadata, the caller's entries merged over it, the importance entries refreshed
  // when `is_important` is given) when that is not empty.
  host::Json _build_update_payload(const std::string& memory_id,
                                   const MemoryRecord& existing_memory,
                                   const std::optional<std::string>& new_content,
                                   const std::optional<host::Json>& metadata,
                                   std::optional<bool> is_important) const;

  // Why the provider's `answer` (a mapping) to the update of `memory_id` is not that memory's
  // new row for `owner`, or nothing when it is: its "id" must be `memory_id` (a text, or a
  // whole number written the same) and it must name no other owner
  // (Mem0OwnerCheck::shows_no_other_owner). An answer without an "id" key is no memory row at
  // all, which the row conversion refuses: nothing here.
  static std::optional<std::string> _update_answer_defect(const host::Json& answer, const std::string& memory_id,
                                                          const Mem0OwnerCheck& owner);

  // The update `args` whose provider call raised `failure`, `sent` its text and metadata:
  // raises it again when the update cannot have been applied (mem0_lost_answer_cause), when
  // the memory read back (by id, else in the owner's listing) is gone, or when it does not
  // hold what was sent; answers the row read back when it does, with the warning
  // "memory_write_answer_lost ...". Raises MemoryWriteUnconfirmedError when the memory cannot
  // be read back. An update known to stand (AppliedWriteRowUnreadError) is never answered as
  // refused: the row read back whatever it holds, else `written` (the row as the update wrote
  // it), each with that warning; only the store's own "no such memory" raises, the failure of
  // the provider's read.
  host::Task<host::Json> _settle_lost_update(std::exception_ptr failure, const UpdateArgs& args,
                                             const host::Json& sent, const host::Json& written);

  // Adjusts the update arguments in place before the provider call; the base does nothing.
  // NOTE: `update_payload` is the caller's local and lives until this task has ended.
  virtual host::Task<void> _handle_update(std::string memory_id, host::Json& update_payload,
                                          std::optional<std::string> new_content);

  // ---- State, set at construction -----------------------------------------------------------

  // Where the client reads "now".
  const host::Clock& _clock;
  // Stateless, so concurrent operations share them.
  Mem0ResponseProcessor response_processor;
  Mem0MessageMapper message_mapper;
  // How the store marks its lanes (Options::store_lanes); filter_builder is made for it.
  const LaneMarking _store_lanes;
  Mem0FilterBuilder filter_builder;
  Mem0ChunkCreator chunk_creator;
  Mem0AddImportantPolicy important_policy;
  // Page sizes, read on every use, so a subclass may set its own.
  int _important_memories_page_size = DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE;
  int _memories_page_size = DEFAULT_MEMORIES_PAGE_SIZE;

  // ---- State, guarded by the event loop (one loop per client) ------------------------------

  // The provider object; set by _init_client. A subclass that releases its provider resets it
  // (and _initialized) so the next operation starts a new one.
  std::shared_ptr<Mem0Provider> client;
  // The memory project's application id, when _init_client found one; sent with adds and in
  // filter trees when not empty.
  std::optional<std::string> app_id;
  // Serialises start-up; _initialized turns true once _init_client has completed. Shared with
  // the frame of the start that holds it: a start left on a loop closed before it ended never
  // resumes, so its lock stays held until that loop is destroyed; the next start, on the loop
  // that took the client over, takes a new lock instead of waiting for it for ever.
  std::shared_ptr<host::AsyncLock> _init_lock = std::make_shared<host::AsyncLock>();
  // The loop of the start that took _init_lock last; empty when it ran outside an EventLoop.
  std::optional<host::LoopRef> _init_lock_loop;
  bool _initialized = false;

  std::optional<std::chrono::seconds> _operation_limit() const noexcept override { return operation_timeout; }

 private:
  // The started provider. Raises host::AttributeError when there is none (a start-up hook
  // that stored nothing), which the operations handle as an ordinary error.
  std::shared_ptr<Mem0Provider> _provider(std::string_view operation) const;

  // The unguarded bodies of the public operations.
  host::Task<std::vector<vesk_core::Chunk>> _add(AddArgs args);
  host::Task<std::vector<vesk_core::Chunk>> _search(SearchArgs args);
  // _search's start line and its branches, made outside its frame (see there).
  void _log_search_start(const SearchArgs& args, const std::set<MemoryScope>& scopes) const;
  host::Task<std::vector<vesk_core::Chunk>> _start_search(SearchArgs&& args, const std::set<MemoryScope>& scopes);
  host::Task<std::vector<vesk_core::Chunk>> _search_with_important(SearchArgs args, std::set<MemoryScope> scopes);
  host::Task<std::vector<vesk_core::Chunk>> _list_memories(ListMemoriesArgs args);
  // _list_memories' steps before and after its waits, made outside its frame (see there).
  host::Task<std::optional<std::set<MemoryScope>>> _start_list_preparation(const ListMemoriesArgs& args);
  // The listing's read of its rows, not started; nothing when the filters refuse the call.
  std::optional<host::Task<std::vector<vesk_core::Chunk>>> _start_list_request(const ListMemoriesArgs& args,
                                                                               const std::set<MemoryScope>& scopes);
  // The rows in the listing's order, with its success line.
  std::vector<vesk_core::Chunk> _list_rows(std::vector<vesk_core::Chunk> rows) const;
  host::Task<std::vector<vesk_core::Chunk>> _delete_by_user_query(DeleteByUserQueryArgs args);
  host::Task<std::optional<vesk_core::Chunk>> _update(UpdateArgs args);

  // The body of _delete.
  host::Task<DeleteOutcome> _delete_resolved(DeleteArgs args);
};

}  // namespace vesk_memory::clients
