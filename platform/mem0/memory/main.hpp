// AsyncMemory: the in-process memory engine. It extracts facts from conversations with a
// language model, embeds them, keeps them in a vector store, reconciles new facts with the
// stored ones and records every change in an SQLite history (a history file is shared by every
// engine of the process opened on it, memory/shared_history.hpp).
//
//   auto memory = mem0::AsyncMemory::from_config(host::Value::map({
//       {"vector_store", host::Value::map({{"provider", "memory"}})},
//       {"llm", host::Value::map({{"provider", "openai"}, {"config", llm_settings}})},
//       {"embedder", host::Value::map({{"provider", "openai"}, {"config", embedder_settings}})},
//       {"history_db_path", "/var/lib/app/history.db"}}));
//   host::Json added = co_await memory->add(host::Value::map({{"messages", msgs}, {"user_id", "u1"}}));
//   host::Json found = co_await memory->search(
//       host::Value::map({{"query", "tea"}, {"filters", host::Value::map({{"user_id", "u1"}})}}));
//
// Operations taking keyword arguments (a map) check them against the engine profile's
// declared parameters (EngineSurface, surface.hpp) and raise host::TypeError for an unknown
// or missing one:
//   add(messages, *, user_id, agent_id, run_id, metadata, infer = true, memory_type, prompt
//       [, llm in "2.x"]) -> {"results": [{"id", "memory", "event"[, "previous_memory"]}]}
//   search(query, *, filters, top_k = 100, threshold, rerank) in "2.x";
//   search(query, *, user_id, agent_id, run_id, limit = 100, filters, threshold, rerank) in "1.x"
//       -> {"results": [rows with "score"]}, best first, only scores >= threshold
//   get_all(*, filters, top_k = 100) / get_all(*, user_id, agent_id, run_id, filters, limit = 100)
//       -> {"results": [rows]}, newest first
//   delete_all(*, user_id, agent_id, run_id) -> {"message", "deleted_count"}: every memory
//       holding those identifiers, however many pages the store lists them in
// A row is MemoryItem's fields without "score" (searches add it), the identity keys
// ("user_id", "agent_id", "run_id", "actor_id", "role") the memory holds, and "metadata":
// the memory's other keys, when it has any.
//
// Identifiers: every add, search, get_all and delete_all names at least one of user_id,
// agent_id, run_id ("2.x" reads them at the root of `filters`, "1.x" as arguments), else
// host::ValueError. Reads and deletes only ever see memories holding those identifiers, so
// one owner's memories never reach another's calls.
//
// add with infer: the model extracts facts (prompt answering {"facts": [...]}) from the
// non-system turns; each fact is embedded and the owner's most similar memories are looked
// up: those holding the add's identifiers and said on the same side of a conversation, that
// is with the add's own values of the side keys (CONVERSATION_SIDE_KEYS) its metadata names;
// when there are any, the model decides ADD/UPDATE/DELETE/NONE for each fact (answering
// {"memory": [...]}), and the decisions are applied with history rows. An answer that cannot
// be read is logged at error level and the add changes nothing. The plan is bounded: at most
// MAX_ADD_PLAN_ITEMS facts and actions are read, at most one ADD per fact is kept, actions on
// ids the prompt did not show are skipped (one warning per reason, with the count), so are
// changes of a shown memory that is no longer the owner's (by the lookup's rule) when it is
// written, and an ADD
// of a text the owner's shown memories already hold changes nothing (so a retried add stores
// no second copy). Without infer every non-system message is stored as it is, with its role.
//
// An add answers exactly the changes it applied: a planned UPDATE or DELETE whose memory is
// gone when it is written is skipped with a warning naming the memory, and a store or history
// write that fails part-way stops the add, which then answers the changes applied before it
// (new memories the store took count as applied) with the warning "Add stopped part-way: ...".
// A failure before anything was applied (the model, the embedder, the lookups, a first write
// the store refused) fails the add, which then stored nothing.
//
// Hooks (process-wide; get, replace, put back what get returned):
//   - the add interceptor (get_add_hook/set_add_hook): every add() goes through it; the
//     engine's own add is engine_add;
//   - _process_metadata_filters (get_process_metadata_filters_hook/...): turns a caller's
//     filters into what the store reads; "2.x" passes nested trees through, "1.x" accepts
//     flat key/condition pairs only. The identifiers are applied beside the processed filters
//     whatever the hook returns.
// The custom fact-extraction prompt (set_custom_fact_extraction_prompt) replaces the default
// extraction instructions of this instance and is kept in its configuration too.
//
// Writes of a stored memory (update, delete, delete_all, an add's UPDATE and DELETE, restore)
// each read the memory afresh and write it inside the memory's write section
// (memory/memory_writes.hpp): writes of one memory are applied one at a time, in the order they
// were acknowledged, each with its history row; one that finds the memory gone writes nothing
// (a restore: one that finds it stored). A write the store took
// stands whatever fails after it (its history row, a delete's entity clean-up): update and
// delete answer it done, with the warning of mem0/memory/write_stands.hpp naming the step.
//
// Errors: the checks above; MemoryNotFoundError (a host::ValueError) "Memory <id> not found"
// from update and delete; WriteConflictError when other processes kept changing a memory
// through every attempt to write it;
// the store's and the providers' errors unchanged (a failed model request
// fails the add; an add's failure after its first write is its answer and a warning).
// NOTE: every blocking step (store, history, model, embedder) runs on the host's worker
// threads; a store read the store calls short (reads_on_loop) and a local embedder's work
// (embed_on_loop) run on the caller's loop, as they never wait. Operations may run
// concurrently on one instance. Keep the instance alive (it is
// shared) until its operations end.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/keyed_lock.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "mem0/configs/base.hpp"
#include "mem0/surface.hpp"

namespace mem0 {

class VectorStoreBase;
struct WholeRow;
class LLMBase;
namespace detail {
struct MemoryWritten;
}
class EmbeddingBase;
class SQLiteManager;
class HistoryJournal;

// The payload keys that tell which side of a conversation a memory was said on: the speaker's
// role, and who spoke ("source") to whom ("target"). An inferred add reconciles its facts only
// with memories of its own side: two sides may carry the same identifiers (an agent's notes on
// a user filed under the pair swapped, beside a user of the agent's name talking to an agent of
// the user's), and the facts of one are never the other's to update or delete.
inline constexpr std::array<std::string_view, 3> CONVERSATION_SIDE_KEYS{"role", "source", "target"};

// How many times a write of a memory starts again from a fresh read when another process
// changed the memory since the read, before it gives up.
inline constexpr int MAX_MEMORY_WRITE_ATTEMPTS = 5;

// The most facts an add takes from the model's extraction answer, and the most actions from its
// update answer: far more than one conversation yields, so only a runaway answer reaches it.
// The rest is dropped with one warning giving its count, so one add embeds and stores a
// bounded number of memories whatever the model answers.
inline constexpr std::size_t MAX_ADD_PLAN_ITEMS = 300;

// The memory an operation names is not stored, or no longer.
class MemoryNotFoundError : public virtual host::ValueError {
 public:
  explicit MemoryNotFoundError(const std::string& memory_id) { set_message("Memory " + memory_id + " not found"); }
  std::string class_name() const override { return "MemoryNotFoundError"; }
  std::string module_name() const override { return "mem0.memory.main"; }
};

// What an update writes, decided from the memory's current row.
struct MemoryEdit {
  std::optional<std::string> data;     // the new text
  std::optional<host::Json> metadata;  // when given, replaces the memory's metadata
};

class AsyncMemory : public host::Object, public std::enable_shared_from_this<AsyncMemory> {
 public:
  // Decides an update from the memory's current row (as get() answers it).
  using MemoryEditor = std::function<MemoryEdit(const host::Json& current_row)>;

  using AddHook = std::function<host::Task<host::Json>(AsyncMemory& self, host::Value kwargs)>;
  using ProcessMetadataFiltersHook =
      std::function<host::Json(const AsyncMemory& self, const host::Json& metadata_filters)>;

  // Builds the engine of the installed profile (host::RuntimeError "No memory engine is
  // installed" when none is) or of `surface`: the configuration is validated, then the vector
  // store, language model and embedder are built through their factories and the history
  // opened. Errors of each step pass unchanged. A store that records its embedder
  // (SupportsEmbedderRecord) is taken for this engine's (memory/store_embedder.hpp):
  // EmbedderMismatchError when it records another, or keeps no record and its vectors are
  // another's.
  static std::shared_ptr<AsyncMemory> from_config(const host::Value& config,
                                                  std::shared_ptr<VectorStoreBase> vector_store = nullptr);
  // `vector_store`, when given, is used instead of the one the configuration would build (the
  // in-memory store of an engine built before, whose rows outlive it).
  static std::shared_ptr<AsyncMemory> from_config(const host::Value& config, const EngineSurface& surface,
                                                  std::shared_ptr<VectorStoreBase> vector_store = nullptr);
  ~AsyncMemory() override;

  std::string type_name() const override { return "AsyncMemory"; }

  host::Task<host::Json> add(host::Value kwargs);
  host::Task<host::Json> search(host::Value kwargs);
  host::Task<host::Json> get_all(host::Value kwargs = host::Value());
  // The memory's row, or null when no memory has that id.
  host::Task<host::Json> get(std::string memory_id);
  // Replaces the text (re-embedded) and, when `metadata` is given, the metadata; identity and
  // creation entries stay. Returns the updated row. host::ValueError for an empty text.
  host::Task<host::Json> update(std::string memory_id, std::optional<std::string> data,
                                std::optional<host::Json> metadata = std::nullopt);
  // update with what `editor` decides from the memory's row as it is inside the memory's write
  // section, so that a change another writer made just before is built on, never lost. The
  // editor's errors end the update with nothing written.
  host::Task<host::Json> update_with(std::string memory_id, MemoryEditor editor);
  host::Task<host::Json> delete_(std::string memory_id);
  // How a conditional delete ended.
  enum class ConditionalDelete { deleted, changed, gone };
  // Deletes the memory only while `still` holds for its row (as get() answers it) read inside
  // the memory's write section; on a store with conditional writes the delete is refused when
  // another process changes the row after that read, and the check starts again. `changed`:
  // the row no longer passes the check, nothing written; `gone`: no such memory.
  // `removed`, when given: the memory is read whole inside its write section (its vector too, where
  // the store offers SupportsRowRestore; host::NotImplementedError, nothing written, where it
  // does not), and once deleted `*removed` holds it exactly as the store held it then: what
  // restore() puts back.
  host::Task<ConditionalDelete> delete_while(std::string memory_id, std::function<bool(const host::Json& row)> still,
                                             WholeRow* removed = nullptr);
  // How a restore ended: `restored`, or `taken` when a memory holds the id now (nothing written).
  enum class Restore { restored, taken };
  // Stores `row`, a memory delete_while removed, again under its own id exactly as it was (its
  // payload: text, hash, owner, times and metadata; its vector), inside the memory's write
  // section, and never over a memory holding the id. Its history row is an "ADD" (old_memory
  // null, new_memory its text, created_at its creation time, updated_at the time it came back),
  // after the memory's earlier rows, which stay as they are: a reader sees it added, deleted and
  // added again. host::NotImplementedError, nothing written, for a store without
  // SupportsRowRestore; store failures as update's (read back; WriteOutcomeUnknownError when it
  // may stand unconfirmed); a history row that fails after the store took the row is a warning.
  host::Task<Restore> restore(WholeRow row);
  host::Task<host::Json> delete_all(host::Value kwargs = host::Value());
  // The history rows of one memory, oldest first.
  host::Task<host::Json> history(std::string memory_id);
  // Empties the store and the history.
  host::Task<void> reset();

  // Holds the write sections of `memory_ids` (taken in a fixed order) until the guard goes, for
  // a caller that writes those memories itself (a bulk delete) while every other writer of
  // them waits. The holder must not call this engine's writes of those memories meanwhile.
  host::Task<host::KeyedLock::Guard> hold_write_sections(std::vector<std::string> memory_ids) const;
  // Writers of this process waiting for the write section of `memory_id` right now.
  std::size_t write_section_waiters(const std::string& memory_id) const;

  // Removes a memory's links from the entity store. This engine keeps no entity store, so
  // there is nothing to remove; the operation exists for callers that finish deletes
  // themselves.
  void _remove_memory_from_entity_store(const std::string& memory_id, const host::Json& filters);
  // The caller's filters as the store reads them, through the hook in force.
  host::Json _process_metadata_filters(const host::Json& metadata_filters) const;

  // Links to the parts the engine was built from.
  const std::shared_ptr<VectorStoreBase>& vector_store() const noexcept { return _vector_store; }
  const std::shared_ptr<LLMBase>& llm() const noexcept { return _llm; }
  const std::shared_ptr<EmbeddingBase>& embedding_model() const noexcept { return _embedding_model; }
  // The width every embedding must have (embed_text refuses another): the embedder's
  // embedding_dims, else the vector store's embedding_model_dims; none when neither is set.
  std::optional<std::size_t> embedding_width() const noexcept { return _embedding_width; }
  const std::shared_ptr<SQLiteManager>& db() const noexcept { return _db; }
  // How writes reach the history: through the store's outbox where it keeps one.
  const std::shared_ptr<HistoryJournal>& history_journal() const noexcept { return _journal; }
  const EngineSurface& surface() const noexcept { return _surface; }
  // A copy of the configuration (it changes with set_custom_fact_extraction_prompt).
  MemoryConfig config() const;

  std::optional<std::string> custom_fact_extraction_prompt() const;
  // Sets the prompt on the instance and on its configuration; nothing restores it.
  void set_custom_fact_extraction_prompt(std::optional<std::string> prompt);

  static AddHook get_add_hook();
  static void set_add_hook(AddHook hook);
  // The engine's own add, which the add hook is by default.
  static host::Task<host::Json> engine_add(AsyncMemory& self, host::Value kwargs);

  static ProcessMetadataFiltersHook get_process_metadata_filters_hook();
  static void set_process_metadata_filters_hook(ProcessMetadataFiltersHook hook);
  // The engine's own processing for `self`'s profile.
  static host::Json engine_process_metadata_filters(const AsyncMemory& self, const host::Json& metadata_filters);

  // Use from_config.
  AsyncMemory(const EngineSurface& surface, MemoryConfig config, std::shared_ptr<VectorStoreBase> vector_store,
              std::shared_ptr<LLMBase> llm, std::shared_ptr<EmbeddingBase> embedding_model,
              std::shared_ptr<SQLiteManager> db);

 private:
  struct ReadScope;

  // The identity filter and the store filter of one read, from its keyword arguments.
  ReadScope _read_scope(std::string_view operation, const host::Value::Map& kwargs) const;
  // Deletes the memory if it is still stored; whether it was.
  host::Task<bool> _delete_one(std::string memory_id);
  // After a delete the store took: its entity clean-up, and the warning of each later step
  // that failed (the delete stands).
  void _finish_delete(const std::string& memory_id, const detail::MemoryWritten& done);

  const EngineSurface& _surface;
  const std::shared_ptr<VectorStoreBase> _vector_store;
  const std::shared_ptr<LLMBase> _llm;
  const std::shared_ptr<EmbeddingBase> _embedding_model;
  const std::optional<std::size_t> _embedding_width;
  const std::shared_ptr<SQLiteManager> _db;
  const std::shared_ptr<HistoryJournal> _journal;

  // Guarded by _config_mutex.
  mutable std::mutex _config_mutex;
  MemoryConfig _config;
  std::optional<std::string> _custom_fact_extraction_prompt;
};

}  // namespace mem0
