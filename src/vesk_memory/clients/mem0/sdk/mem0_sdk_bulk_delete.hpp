// Bulk deletion for the in-process engine: the snapshot of each memory to delete, and the path
// that removes many memories from the engine's vector store in one call while still writing the
// engine's per-memory side effects (a DELETE history row, the entity-store clean-up).
//
//   std::vector<SDKDeleteTarget> targets = build_unique_sdk_delete_targets(listed_records);
//   std::optional<std::set<std::string>> done =
//       co_await try_bulk_delete_sdk_targets(SDKBulkDeleteRuntime::of(engine), targets);
//   if (!done) { /* no bulk capability, nothing written: delete one by one */ }
//
// A memory counts as deleted when the store acknowledged its removal: a side effect that fails
// after it is a warning naming it (mem0/memory/write_stands.hpp), never a memory reported kept. Log lines go to the logger "vesk_memory.clients.mem0.sdk.mem0_sdk_bulk_delete"
// at warning level; they name surfaces, counts, ids and error class names, never memory text.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "mem0/memory/history_journal.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/surface.hpp"

namespace mem0 {
class AsyncMemory;
}

namespace vesk_memory::clients {

// PartialBulkDeleteError: a bulk delete stopped at a batch whose outcome is unknown.
//
//   try { ids = store.delete_many(targets); }
//   catch (const PartialBulkDeleteError& e) { record(e.successful_ids()); retry(e.ambiguous_ids()); }
//
// successful_ids: ids acknowledged as deleted by earlier, fully validated batches.
// ambiguous_ids: the ids of the batch without a trustworthy answer, in request order.
// The message never holds memory content.
class PartialBulkDeleteError : public virtual host::RuntimeError {
 public:
  PartialBulkDeleteError(std::string message, std::set<std::string> successful_ids,
                         std::vector<std::string> ambiguous_ids);
  std::string class_name() const override { return "PartialBulkDeleteError"; }
  std::string module_name() const override { return "vesk_memory.clients.mem0.sdk.mem0_sdk_bulk_delete"; }

  const std::set<std::string>& successful_ids() const noexcept { return _successful_ids; }
  const std::vector<std::string>& ambiguous_ids() const noexcept { return _ambiguous_ids; }

 private:
  std::set<std::string> _successful_ids;
  std::vector<std::string> _ambiguous_ids;
};

// The snapshot of one memory taken before it is deleted: what the history row, the entity
// clean-up and the result row still need once the stored memory is gone.
struct SDKDeleteTarget {
  std::string memory_id;                 // never blank
  std::string content;                   // "" when the listing had none
  std::optional<std::string> created_at;
  std::optional<std::string> actor_id;
  std::optional<std::string> role;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  host::Json metadata = host::Json::object();  // the target's own copy, always a mapping

  bool operator==(const SDKDeleteTarget&) const = default;

  // From one listed record ({"memory_id", "content", "metadata"} plus any of "created_at",
  // "actor_id", "role", "user_id", "agent_id", "run_id"). A missing key reads as null. The id
  // and content become their text form (42 -> "42"; the id is not trimmed); a non-mapping
  // "metadata" becomes an empty mapping.
  // Raises host::ValueError "SDK delete target requires a non-empty memory_id" for a null,
  // missing or blank id, and host::AttributeError for a record that is not a mapping.
  static SDKDeleteTarget from_memory_record(const host::Json& memory_record);

  // {"memory_id", "content", "metadata"}: the record the deleted-row builder reads; a new
  // metadata copy on every call.
  host::Json to_deleted_memory_record() const;

  // The non-empty ones of "user_id", "agent_id", "run_id", in that order: the entity
  // clean-up's filters.
  host::Json session_filters() const;
};

// Null stays nothing; a text stays as it is (an empty text too); any other value becomes its
// text form.
std::optional<std::string> _optional_string(const host::Json& value);

// The unique valid targets of `memory_records`, in input order: a record without a usable id
// is dropped, and of records sharing an id (compared exactly, untrimmed) the first wins.
// Raises what from_memory_record raises other than its host::ValueError (e.g. for a record
// that is not a mapping).
std::vector<SDKDeleteTarget> build_unique_sdk_delete_targets(const std::vector<host::Json>& memory_records);

// The engine callables the bulk path needs, each with the parameters it declares (its
// receiver excluded). An empty callable is one the engine lacks; an absent signature is one
// whose parameters cannot be read.
struct SDKBulkDeleteRuntime {
  // The vector store's bulk delete: the ids whose removal the store acknowledged. May raise
  // PartialBulkDeleteError.
  using DeleteMany = std::function<std::set<std::string>(const std::vector<std::string>& vector_ids)>;
  // The history database's add_history (blocking).
  using AddHistory =
      std::function<void(const std::string& memory_id, const std::optional<std::string>& old_memory,
                         const std::optional<std::string>& new_memory, const std::string& event,
                         const mem0::HistoryFields& fields)>;
  // The engine's entity-store clean-up, awaited on the caller's loop.
  using RemoveFromEntityStore = std::function<host::Task<void>(std::string memory_id, host::Json filters)>;

  DeleteMany delete_many;
  std::optional<mem0::Signature> delete_many_signature;
  AddHistory add_history;
  std::optional<mem0::Signature> add_history_signature;
  RemoveFromEntityStore remove_memory_from_entity_store;
  std::optional<mem0::Signature> remove_memory_from_entity_store_signature;
  // The engine's way to its history (set by of()): the DELETE rows then ride the bulk call's
  // transaction and are written together through it, in place of one add_history a target.
  std::shared_ptr<mem0::HistoryJournal> journal;

  // The callables of a started engine: delete_many when its store offers the bulk delete,
  // add_history when it has a history database, and the entity clean-up when its surface
  // declares one (an empty declaration means the engine has none). The callables keep the
  // engine alive.
  static SDKBulkDeleteRuntime of(const std::shared_ptr<mem0::AsyncMemory>& client);
};

// Whether a callable can be called with `positional_names` by position and `keyword_names` by
// name: it must exist and its parameters must be readable; a catch-all positional (keyword)
// parameter accepts any positional (keyword) names; otherwise every name must be declared, as
// a non-keyword-only parameter for position and a non-positional-only one for name. A leading
// "self" is the receiver and is not counted.
bool _callable_supports_parameters(bool callable, const std::optional<mem0::Signature>& declared,
                                   const std::vector<std::string>& positional_names,
                                   const std::vector<std::string>& keyword_names = {});

// Whether the three surfaces ("vector_store.delete_many", "db.add_history",
// "_remove_memory_from_entity_store") are present and accept the calls the bulk path makes.
// A missing delete_many gives false silently; otherwise each failing surface is named, in
// that order, in one warning "SDK bulk delete is unavailable because required runtime
// surfaces are incompatible: <names joined by ', '>". Never cached.
bool _supports_sdk_bulk_delete(const SDKBulkDeleteRuntime& runtime);

// Writes the DELETE history row of one target whose removal the store acknowledged (in a
// worker thread; "updated_at" is `clock`'s now), then cleans its entity links. The removal
// stands whatever fails after it: a failed step logs mem0::warn_write_stands's warning naming
// it, and the next step still runs.
host::Task<void> _finalize_deleted_target(const SDKBulkDeleteRuntime& runtime, SDKDeleteTarget target,
                                          const host::Clock& clock);

// The DELETE history row of one target, stamped `updated_at`.
mem0::HistoryRecord _delete_history_row(const SDKDeleteTarget& target, const std::string& updated_at);

// Finalises, strictly one after another and in target order, the targets whose id is in
// `primary_deleted_ids`; returns those ids (every one of them is deleted). With the runtime's
// journal, their DELETE rows are written first, together: `carried` (a row a target, by
// position, as the bulk call carried them) or, when none, rows made now.
host::Task<std::set<std::string>> _finalize_deleted_targets(const SDKBulkDeleteRuntime& runtime,
                                                            const std::vector<SDKDeleteTarget>& targets,
                                                            std::set<std::string> primary_deleted_ids,
                                                            const host::Clock& clock,
                                                            const std::vector<mem0::HistoryRecord>* carried = nullptr);

// Deletes `targets` (unique, in the caller's order) through one bulk call of the vector store
// (in a worker thread), then finalises the acknowledged ones. Nothing when the bulk path is
// unavailable (nothing written: use the per-id path); otherwise exactly the ids the store
// acknowledged deleting. A PartialBulkDeleteError finalises only its successful ids; any other
// ordinary error of the bulk call finalises none (deletes may have happened, none can be
// trusted). Cancellation propagates. `refused`, when given, receives the ids the store
// answered it did not delete (a complete answer that left them out): only those may have been
// deleted, or changed, by another writer; it stays empty after a failed or partial call.
// `failure`, when given, receives the error of a bulk call that failed (not a partial one), for
// the caller's cause line.
// REQUIRES: `runtime`, `targets`, `clock`, `refused` and `failure` outlive the returned task.
host::Task<std::optional<std::set<std::string>>> try_bulk_delete_sdk_targets(
    const SDKBulkDeleteRuntime& runtime, const std::vector<SDKDeleteTarget>& targets,
    const host::Clock& clock = host::system_clock(), std::set<std::string>* refused = nullptr,
    std::exception_ptr* failure = nullptr);

}  // namespace vesk_memory::clients
