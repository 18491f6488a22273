// BaseMemoryClient: the provider-neutral asynchronous memory-client interface, and the
// argument structs of its six operations (the one signature set every implementation and the
// facade use).
//
//   AddArgs args{.user_id = "u", .agent_id = "a", .messages = msgs};
//   std::vector<vesk_core::Chunk> rows = co_await client.add(std::move(args));
//
// NOTE: g++ 12 destroys an aggregate temporary written inside a co_await operand twice, so
// `co_await client.add({.user_id = ...})` corrupts memory. Name the argument struct first
// (as above), or create the task in its own statement and await it in the next.
//
// Implementations must accept concurrent calls from one event loop (a search and a listing
// may run together, and the retrieval-time touch runs from its own background task).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/owner_delete.hpp"
#include "vesk_memory/enums.hpp"
#include "vesk_memory/utils/retrieval_touch_target.hpp"

namespace vesk_memory::clients {

// Identifiers, in every struct below (clients::admit_identifiers, applied once, where the
// caller's operation starts: in MemoryManager, or in the knowledge orchestrator or a memory
// client called directly; the layers under that entry take the admitted ids, see
// IdentifiersAdmitted):
// - `user_id` and `agent_id` are stripped of surrounding white space (host::py_strip), and the
//   stripped id is what is stored and what is filtered on: " alice\n" is the owner "alice";
// - a blank `user_id` or `agent_id` (empty, or white space only) names nobody: on a read, update
//   or delete, where leaving it out means every user (or agent), it is refused with
//   MemoryInputError naming the field; on an add it is refused as an empty one is (nothing
//   stored, an empty answer, a warning);
// - a `user_id`, `agent_id` or memory id (`memory_id`, each of `memory_ids`) that is not
//   well-formed UTF-8 or longer than MAX_IDENTIFIER_BYTES (256) bytes after stripping is refused
//   with MemoryInputError naming the field before anything is sent or stored. Memory ids are
//   matched as given, not stripped; one that is blank or has white space at its ends (a line end
//   copied with it) is no memory's id and is refused the same way, named as such.

// Set in an argument struct below once the identifier rule has admitted it, so the layers
// under the operation's entry (the knowledge orchestrator, a memory client under MemoryManager)
// take its ids as they are instead of admitting them again. Only the rule sets it
// (clients::admit_identifiers); a copy of the struct is unmarked, since whoever copies may
// change the ids, and a move hands the mark on.
// NOTE: ids changed in place after admission are the changer's to keep admitted (the library
// puts only ids it read from its own rows there).
class IdentifiersAdmitted {
 public:
  IdentifiersAdmitted() = default;
  IdentifiersAdmitted(const IdentifiersAdmitted&) noexcept {}
  IdentifiersAdmitted(IdentifiersAdmitted&& other) noexcept : _admitted(std::exchange(other._admitted, false)) {}
  IdentifiersAdmitted& operator=(const IdentifiersAdmitted&) noexcept {
    _admitted = false;
    return *this;
  }
  IdentifiersAdmitted& operator=(IdentifiersAdmitted&& other) noexcept {
    _admitted = std::exchange(other._admitted, false);
    return *this;
  }
  explicit operator bool() const noexcept { return _admitted; }

 private:
  friend struct IdentifierRule;
  bool _admitted = false;
};

// Stores memories taken from `messages` for the owner pair. An absent `scopes` means the user
// scope only; `metadata` is stored with every created memory; `infer` is handed to the
// provider as its switch for inferring memories; `is_important` marks every added memory (it
// alone writes "is_important" and "mark_important_at").
// NOTE: `metadata` is the caller's entries; a row's metadata as a read answers it may be handed
// back. Through MemoryManager and on the clients (clients::admit_caller_write,
// utils::admit_caller_memory_metadata) the library's own top-level keys are treated as the
// library's: the record's "id", "data", "hash", "event", "created_at", "updated_at",
// "retrieved_at" (utils::MEMORY_RECORD_METADATA_KEYS) are left out of what is stored, as are the
// importance entries "is_important", "mark_important_at" of an add and of an update giving
// `is_important` (the argument's values win), with one warning naming the keys. The owner's
// keys "source", "target", "role", "user_id", "agent_id", "run_id", "actor_id" and a nested
// "metadata" (utils::MEMORY_OWNER_METADATA_KEYS) are accepted, and left to the library, when
// they repeat the memory's own (an add's: those of each lane it writes; an update's: the stored
// row's), and refused otherwise. Refused with MemoryInputError naming the key or the place,
// before anything is stored or changed: an owner's key that differs from the memory's own; a
// key or text anywhere that is not
// well-formed UTF-8 (clients::refuse_invalid_utf8, which also checks the messages); when a
// number anywhere is inf, -inf or NaN (JSON has no form for them); when it nests deeper than
// the library's one nesting limit (host::MAX_JSON_NESTING_DEPTH) levels; or when a key names no object path of its own
// (utils::metadata_key_defect).
// On a memory service (hosted or self-hosted) one add takes at most mem0::MAX_ADD_MESSAGES
// (1,000) messages holding at most mem0::MAX_ADD_TEXT_BYTES (4 MiB) of content; a larger one
// is refused with MemoryInputError naming `messages` and the limit before anything is sent.
// Within them the service's answer fits what the client reads (mem0/answer_bounds.hpp), so
// every row the service stored is reported: with `infer` false each message is stored as at
// most one memory; with `infer` true the service's model may make several of one message,
// and the answer still has room for ten a message on average.
// An empty or blank `user_id` or `agent_id` stores nothing (see "Identifiers" above).
struct AddArgs {
  std::string user_id;
  std::string agent_id;
  std::optional<std::vector<vesk_inference::Message>> messages;
  std::optional<std::set<MemoryScope>> scopes;
  std::optional<host::Json> metadata;
  bool infer = true;
  bool is_important = false;
  IdentifiersAdmitted admitted;  // set by clients::admit_identifiers only
};

// The rows most similar to `query`: at least `threshold` similar, at most `top_k` (0: none;
// absent: no cap). A blank `query` is refused with MemoryInputError naming it.
// `include_important` adds every important memory (important first, deduplicated);
// `rerank` asks for re-ranking. An absent `scopes` means the user scope only.
struct SearchArgs {
  std::string query;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::set<MemoryScope>> scopes;
  std::optional<host::Json> metadata;
  std::optional<double> threshold = 0.3;
  std::optional<int> top_k = 10;
  bool include_important = false;
  bool rerank = false;
  IdentifiersAdmitted admitted;  // set by clients::admit_identifiers only
};

// One page of the owner's memories; `page` counts from 1 (in process a page below 1 reads the
// first page; a memory service is handed it unchanged), and a `page_size` of 0 answers no rows.
// `keywords` is a text or a list of texts searched for in the memory content (any of them). An
// absent `scopes` means the user scope only.
// NOTE: 64-bit page figures: the offset of page * page_size must never wrap into another page.
struct ListMemoriesArgs {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::set<MemoryScope>> scopes;
  std::optional<host::Json> metadata;
  std::optional<host::Json> keywords;
  std::int64_t page = 1;
  std::int64_t page_size = 100;
  IdentifiersAdmitted admitted;  // set by clients::admit_identifiers only
};

// Deletes the memories named in `memory_ids` (those of the owner's scopes) when it is given,
// and every memory of the owner's scopes only when it is absent: an empty `memory_ids` list names
// no memory, so it deletes nothing, answers an empty list and logs one warning. An absent
// `scopes` means both scopes.
// `as_read` (a client offering WritesAsRead honours it): the rows as the caller read them; a
// memory of `memory_ids` among them is deleted only while it is still as read (still_as_read),
// otherwise kept and left out of the answer, with a warning naming it.
struct DeleteArgs {
  std::optional<std::vector<std::string>> memory_ids;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::set<MemoryScope>> scopes;
  std::optional<host::Json> metadata;
  std::optional<std::vector<vesk_core::Chunk>> as_read;
  IdentifiersAdmitted admitted;  // set by clients::admit_identifiers only
};

// Deletes the memories matching `query` (at least `threshold` similar, at most `top_k`); a blank
// `query` is refused as a search's is.
// An absent `scopes` means both scopes.
struct DeleteByUserQueryArgs {
  std::string query;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::set<MemoryScope>> scopes;
  std::optional<host::Json> metadata;
  std::optional<double> threshold = 0.3;
  std::optional<int> top_k = 10;
  IdentifiersAdmitted admitted;  // set by clients::admit_identifiers only
};

// Changes the one memory `memory_id`. An absent `new_content` keeps the content, an absent
// `is_important` the importance state; `user_id` and `agent_id` serve access control.
// `metadata` is merged into the stored metadata and admitted as AddArgs' is (a refused write
// leaves the memory as it was), with one difference: when `is_important` is absent, `metadata`
// may carry the importance entries "is_important" and "mark_important_at", stored as given;
// when it is given, the flag writes them and `metadata` naming them is refused.
// NOTE: `metadata` stands third here, before `user_id`. An absent `scopes` means both scopes.
// `as_read` (a client offering WritesAsRead honours it): the memory as the caller read it; the
// update is made only while the memory is still as read, else nothing is written and update
// answers nothing, with a warning naming it.
struct UpdateArgs {
  std::string memory_id;
  std::optional<std::string> new_content;
  std::optional<host::Json> metadata;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::set<MemoryScope>> scopes;
  std::optional<bool> is_important;
  std::optional<vesk_core::Chunk> as_read;
  IdentifiersAdmitted admitted;  // set by clients::admit_identifiers only
};

// The changes of the one memory `memory_id`, for its owner: the memory is looked up within
// the owner's scopes (absent `scopes`: both), as update looks it up, and only a memory found
// there has its history answered. Another owner's memory, an unknown id and a memory deleted
// since (whose row no longer shows an owner) answer an empty list, with one warning.
struct HistoryArgs {
  std::string memory_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::set<MemoryScope>> scopes;
  IdentifiersAdmitted admitted;  // set by clients::admit_identifiers only
};

// One change of a memory as its history keeps it: the text before and after, and when.
// Nothing else of the stored record is shown (neither the owner's keys nor the library's
// record keys).
struct MemoryChange {
  std::string id;         // the change's own id
  std::string memory_id;
  std::string event;      // "ADD", "UPDATE" or "DELETE"
  std::optional<std::string> old_memory;
  std::optional<std::string> new_memory;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  bool operator==(const MemoryChange&) const = default;
};

// Capability of a memory client whose road keeps the history of every memory's changes where
// the library can read it (the in-process engine's history in SQLite). Found with
// dynamic_cast: a memory service keeps its history itself.
class KeepsMemoryHistory {
 public:
  virtual ~KeepsMemoryHistory() = default;

  // The changes of `args.memory_id`, oldest first, when its owner asks (see HistoryArgs).
  // Identifiers are admitted as every operation admits them; an ordinary failure of the
  // history's store answers an empty list after the operation's warning.
  virtual host::Task<std::vector<MemoryChange>> history(HistoryArgs args) = 0;
};

// Whether a stored memory's row (as the engine's reads answer it: "memory", "updated_at",
// "metadata") is still the row `as_read` a caller read before: the same text, the same update
// time and the same importance flag (where the row read carried them). Rewrites, metadata
// updates and importance marks all move the update time, so any of them tells.
bool still_as_read(const host::Json& current_row, const vesk_core::Chunk& as_read);

// Capability of a memory client whose delete and update honour `as_read` (compare-and-write
// inside the memory's write section, the store write conditional on the version read there).
// Found with dynamic_cast; a client without it writes unconditionally.
class WritesAsRead {
 public:
  virtual ~WritesAsRead() = default;
};

// Capability of a memory client that reads one memory by its id, so a caller can tell whether
// the memory still exists, or is still as it read it, without walking its owner's scope. Found
// with dynamic_cast.
class ReadsMemoryById {
 public:
  virtual ~ReadsMemoryById() = default;

  // The memory's row as stored now, whoever owns it ("memory", "updated_at", "metadata", as
  // still_as_read takes it); a null row when no memory has that id; nothing when this client
  // cannot read by id. Failures of the read raise as they are.
  virtual host::Task<std::optional<host::Json>> read_memory(std::string memory_id) = 0;

  // Whether a memory with `memory_id` is stored now (read_memory); nothing when unknown. Only
  // the store's own answer that it holds no such memory is false (memory_absence.hpp).
  host::Task<std::optional<bool>> memory_exists(std::string memory_id);

  // Names the collection this client reads memories from: two clients giving one name read the
  // same memories, and a memory of another collection is not this client's to call gone.
  // Nothing when the client cannot tell.
  virtual std::optional<std::string> memory_collection() const { return std::nullopt; }
};

// Capability of a memory client whose operations each end within a limit: the work a caller
// does beside one of its operations (a graph write, a hybrid search's graph side) keeps to the
// same limit. Found with dynamic_cast.
class LimitsOperations {
 public:
  virtual ~LimitsOperations() = default;
  virtual std::chrono::seconds operation_limit() const noexcept = 0;
};

class BaseMemoryClient;

// The operation limit of `client`, when it keeps one.
std::optional<std::chrono::seconds> operation_limit_of(const BaseMemoryClient& client);

// A memory as its store held it just before a delete removed it: its whole stored record,
// which puts it back exactly as it was (RestoresDeletedMemories::restore_memory).
struct StoredMemoryRecord {
  std::string id;
  // The stored payload as it was: text, hash, owner, creation and update times, metadata.
  host::Json payload;
  std::vector<float> vector;  // as the store keeps it
};

// What delete_keeping_records did.
struct DeletedMemoryRecords {
  // Deleted by this call, each as stored just before its delete.
  std::vector<StoredMemoryRecord> deleted;
  // Gone before this call reached them: another writer deleted them (nothing to put back).
  std::vector<std::string> already_gone;
};

// How restore_memory ended. The first value is the failure policy's fallback.
enum class MemoryRestore {
  not_restored,  // it failed (the operation's warning names the cause); nothing known stored
  restored,      // stored again under its id
  id_taken,      // a memory holds the id now: nothing written, that memory left as it is
};

// Capability of a memory client that deletes a memory keeping its whole stored record, and can
// put such a memory back under its own id (with its history), never as a new memory. Found with
// dynamic_cast: a memory service cannot (its adds make new ids).
class RestoresDeletedMemories {
 public:
  virtual ~RestoresDeletedMemories() = default;

  // delete_ of the memories of `args.memory_ids` that `args.as_read` names (the others are not
  // touched), each only while it is still as read (still_as_read, checked inside the memory's
  // write section, the store's delete conditional on the row read there, so nothing written
  // between the check and the delete is lost); a memory changed since is kept, with the warning
  // "memory_delete_skipped_changed memory_id=...". Admission, limit and failure policy are
  // delete_'s (an ordinary failure before any delete answers nothing deleted).
  virtual host::Task<DeletedMemoryRecords> delete_keeping_records(DeleteArgs args) = 0;

  // Stores `record` (one delete_keeping_records answered) again under its own id, exactly as it
  // was, never over a memory holding the id now; its history gets a row of the memory coming
  // back, after its earlier rows. A write whose outcome is unknown raises
  // MemoryWriteUnconfirmedError naming the id; another ordinary failure answers not_restored
  // after the operation's warning.
  virtual host::Task<MemoryRestore> restore_memory(StoredMemoryRecord record) = 0;

  // The memory's whole stored record as it is now, as delete_keeping_records would keep it;
  // nothing when the store says it holds no such memory. Failures raise; within the operation
  // limit.
  virtual host::Task<std::optional<StoredMemoryRecord>> read_memory_record(std::string memory_id) = 0;
};

// Capability of a memory client whose store keeps what maintenance may put back (the dedupe
// job's put-back records). A caller that carries out the owner's delete of a whole scope, or by
// query, as a delete by id (the knowledge orchestrator) tells it so afterwards, with the ids it
// removed, so that nothing of that scope comes back (put_backs_voided_by, owner_delete.hpp, says
// what that voids). Found with dynamic_cast; its failures are warnings of its own.
class HearsOwnerScopeDeletes {
 public:
  virtual ~HearsOwnerScopeDeletes() = default;

  // `scopes` absent: both scopes. Before such a delete lists its rows: holds what maintenance
  // keeps of that scope, so that nothing of it is put back before the delete is heard; the
  // holds are handed back with owner_deleted_scope (voided, or released when it removed none).
  virtual host::Task<std::vector<HeldPutBack>> owner_deleting_scope(std::optional<std::string> user_id,
                                                                    std::optional<std::string> agent_id,
                                                                    std::optional<std::set<MemoryScope>> scopes) = 0;
  virtual host::Task<void> owner_deleted_scope(std::optional<std::string> user_id, std::optional<std::string> agent_id,
                                               std::optional<std::set<MemoryScope>> scopes,
                                               std::vector<std::string> removed, std::vector<HeldPutBack> held) = 0;
};

// Capability of a memory client that knows its search scores to be cosine similarities, from -1
// to 1, so that a threshold outside that range can only be a mistake. Found with dynamic_cast;
// a client without it (a memory service, which compares a threshold with scores of its own)
// is handed any finite threshold as given.
class CosineScores {
 public:
  virtual ~CosineScores() = default;

  // Whether this client's searches score by cosine similarity as configured.
  virtual bool scores_are_cosines() const = 0;
};

// Resolves tasks on an event loop or thread that a provider owns, for callers whose own loop
// must not touch the provider's resources.
//
//   if (auto runner = client.get_retrieval_reranker_awaitable_runner())
//     double score = runner->run(score_pair(a, b));   // blocks this worker thread
//
// REQUIRES: called from a worker thread, never from the provider's own loop (it would wait
// on itself).
class AwaitableRunner {
 public:
  virtual ~AwaitableRunner() = default;

  // Runs `task` to its end on the provider's loop; blocks the caller; rethrows its error.
  void run(host::Task<void> task) { run_task(std::move(task)); }

  // The same for a task with a value.
  template <class T>
  T run(host::Task<T> task) {
    std::optional<T> result;
    run_task(store_result(std::move(task), &result));
    return std::move(*result);
  }

 protected:
  // Implementations run `task` to completion and rethrow its error.
  virtual void run_task(host::Task<void> task) = 0;

 private:
  // `out` outlives the task: run() blocks until the task has ended.
  template <class T>
  static host::Task<void> store_result(host::Task<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
  }
};

// The provider-neutral memory client. Results are rows of the core library (`Chunk`).
// Failures: add, search, list_memories and delete_by_user_query may raise; an implementation
// may instead absorb a failure into an empty result. update reports failure by returning
// nothing. delete raises ValueError when none of memory_ids, user_id, agent_id is given.
//
// A subclass must implement the six operations; the two hooks have defaults. The interface's
// own bodies of the operations raise NotImplementedError (no message) when awaited; they run
// only when an implementation delegates to them.
class BaseMemoryClient : public utils::RetrievalTouchTarget {
 public:
  virtual ~BaseMemoryClient() = default;

  // A runner that resolves tasks on the provider's own loop or thread, or null when the
  // caller's loop is safe (the default).
  virtual std::shared_ptr<AwaitableRunner> get_retrieval_reranker_awaitable_runner();

  // Records the latest successful retrieval (`retrieved_at`, canonical UTC ISO-8601) of the
  // rows `memory_ids` where the provider supports it (the retrieval-time batcher's target). The
  // default reads, checks and writes nothing: awaiting it yields to the loop once and completes.
  host::Task<void> touch_retrieved_at(std::vector<std::string> memory_ids,
                                      std::string retrieved_at) override;

  // The created memories.
  virtual host::Task<std::vector<vesk_core::Chunk>> add(AddArgs args) = 0;
  // The retrieved memories.
  virtual host::Task<std::vector<vesk_core::Chunk>> search(SearchArgs args) = 0;
  // One page of memories.
  virtual host::Task<std::vector<vesk_core::Chunk>> list_memories(ListMemoriesArgs args) = 0;
  // The deleted memories. Named `delete_` because `delete` is a C++ keyword.
  virtual host::Task<std::vector<vesk_core::Chunk>> delete_(DeleteArgs args) = 0;
  // The deleted memories.
  virtual host::Task<std::vector<vesk_core::Chunk>> delete_by_user_query(
      DeleteByUserQueryArgs args) = 0;
  // The updated memory, or nothing when it is not found or the update fails.
  virtual host::Task<std::optional<vesk_core::Chunk>> update(UpdateArgs args) = 0;
};

}  // namespace vesk_memory::clients
