#include "mem0/memory/memory_writes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/no_destructor.hpp"
#include "mem0/embeddings/base.hpp"
#include "mem0/memory/detail.hpp"
#include "mem0/memory/history_journal.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/vector_stores/base.hpp"
#include "mem0/vector_stores/read_back.hpp"
#include "mem0/vector_stores/store_reads.hpp"
#include "vesk_core/outside_text.hpp"

namespace mem0::detail {

namespace {

// Writes the history rows of a write that stands; their failure is handed back, not raised:
// the write itself is done.
std::exception_ptr history_failure_of(HistoryJournal& journal, const std::vector<HistoryRecord>& rows) {
  try {
    journal.write(rows);
  } catch (const host::Exception&) {
    return std::current_exception();
  }
  return nullptr;
}

using Kind = MemoryWrite::Kind;

// The memory's row with its version, or without one from a store that keeps none.
std::optional<VersionedRow> read_row(VectorStoreBase& store, SupportsConditionalWrites* conditional,
                                     const std::string& memory_id) {
  if (conditional != nullptr) return conditional->get_versioned(memory_id);
  std::optional<OutputData> row = store.get(memory_id);
  if (!row) return std::nullopt;
  return VersionedRow{std::move(*row), RowVersion{}};
}

host::Task<std::optional<VersionedRow>> read_fresh(std::shared_ptr<VectorStoreBase> store, std::string memory_id) {
  auto* conditional = dynamic_cast<SupportsConditionalWrites*>(store.get());
  auto read = [store, conditional, memory_id] { return read_row(*store, conditional, memory_id); };
  co_return co_await read_store(store, std::move(read));
}

// The memory's row read whole (vector and version), its payload and version as read_fresh
// answers them; the whole row is left in `whole`.
host::Task<std::optional<VersionedRow>> read_fresh_whole(std::shared_ptr<VectorStoreBase> store,
                                                         SupportsRowRestore* restorer, std::string memory_id,
                                                         WholeRow* whole) {
  auto read = [store, restorer, memory_id] { return restorer->get_whole(memory_id); };
  std::optional<VersionedWholeRow> found = co_await host::to_thread(std::move(read));
  if (!found) co_return std::nullopt;
  *whole = found->row;
  co_return VersionedRow{OutputData{.id = std::move(found->row.id), .payload = std::move(found->row.payload)},
                         found->version};
}

const char* gerund(Kind kind) {
  switch (kind) {
    case Kind::remove:
      return "deleting";
    case Kind::restore:
      return "restoring";
    default:
      return "updating";
  }
}

const char* noun(Kind kind) {
  switch (kind) {
    case Kind::remove:
      return "delete";
    case Kind::restore:
      return "restore";
    default:
      return "update";
  }
}

// Whether `row` (as read, or nothing) is what `kind`'s write leaves: no row after a delete; after
// an update, the written text and update time (a time this write made: no other write leaves
// it); after a restore, the text and update time it put back. The rest of the payload is not
// compared: a store may keep entries of its own beside it (the later retrieval time).
bool row_shows(const std::optional<VersionedRow>& row, Kind kind, const host::Json& payload) {
  if (kind == Kind::remove) return !row;
  if (!row) return false;
  for (const char* field : {"data", "updated_at"})
    if (text_field(*row->row.payload, field) != text_field(payload, field)) return false;
  return true;
}

// Whether the store holds `kind`'s write of `memory_id` after the write raised `failure`: an
// answer lost on the way back leaves the write applied. Read inside the memory's write section,
// so no writer of this process came between, and tried again while the store refuses reads
// (read_back). A write not found applied whose request may still land after the read
// (write_may_still_land), or that no read could check while the store says it may have been
// applied, raises WriteOutcomeUnknownError naming the memory; any other was not applied. A job
// asked to stop reads nothing back: its requests would not be sent.
bool write_applied(VectorStoreBase& store, SupportsConditionalWrites* conditional, const std::string& memory_id,
                   Kind kind, const host::Json& payload, const std::exception_ptr& failure) {
  const auto unknown = [&](const std::string& why) {
    WriteOutcomeUnknownError error(std::string(gerund(kind)) + " memory " +
                                       memory_id + " failed with " + host::as_base_exception(failure)->class_name() +
                                       " and " + why + "; the change may have been applied",
                                   {.unconfirmed = {memory_id}});
    error.set_cause(failure);
    return error;
  };
  std::optional<VersionedRow> row;
  bool read = false;
  if (!host::current_job_stop_token().stop_requested()) {
    try {
      row = read_back([&] { return read_row(store, conditional, memory_id); });
      read = true;
    } catch (const host::Exception&) {
    }
  }
  if (!read) {
    if (!write_may_stand(store, failure)) return false;
    throw unknown("it could not be read back");
  }
  const bool applied = row_shows(row, kind, payload);
  if (applied) {
    const host::BaseException* error = host::as_base_exception(failure);
    engine_logger().warning("Memory %s: the store's answer to its %s was lost (%s); read back, the change stands",
                            memory_id, noun(kind),
                            error != nullptr ? vesk_core::failure_cause(*error) : "an unknown error");
  } else if (write_may_still_land(store, failure)) {
    throw unknown("it was not found applied while its request may still be");
  }
  return applied;
}

// Whether a conditional update (or a restore) refused as a conflict finds the row as that write
// leaves it (row_shows: its own update time). A delete is never claimed so: a row gone may be
// another writer's delete, which the fresh read then finds. A failed read tells nothing: the
// conflict stands.
bool write_stands_as_own(VectorStoreBase& store, SupportsConditionalWrites* conditional, const std::string& memory_id,
                         Kind kind, const host::Json& payload) {
  if (kind != Kind::update && kind != Kind::restore) return false;
  std::optional<VersionedRow> row;
  try {
    row = read_row(store, conditional, memory_id);
  } catch (const host::Exception&) {
    return false;
  }
  return row_shows(row, kind, payload);
}

HistoryFields history_fields(const host::Json& payload, std::optional<std::string> updated_at, std::int64_t is_deleted) {
  return {.created_at = text_field(payload, "created_at"),
          .updated_at = std::move(updated_at),
          .actor_id = text_field(payload, "actor_id"),
          .role = text_field(payload, "role"),
          .is_deleted = is_deleted};
}

}  // namespace

host::KeyedLock& memory_write_lock() {
  static host::NoDestructor<host::KeyedLock> lock;
  return *lock;
}

std::string memory_write_key(const AsyncMemory& engine, const std::string& memory_id) {
  return engine.vector_store()->write_domain() + "\n" + memory_id;
}

host::Task<MemoryWritten> write_memory(const AsyncMemory& engine, std::string memory_id, MemoryPlan plan,
                                       WholeRow* whole) {
  host::KeyedLock::Guard section = co_await memory_write_lock().acquire({memory_write_key(engine, memory_id)});
  co_return co_await write_memory_held(engine, std::move(memory_id), std::move(plan), whole);
}

host::Task<MemoryWritten> write_memory_held(const AsyncMemory& engine, std::string memory_id, MemoryPlan plan,
                                            WholeRow* whole) {
  const std::shared_ptr<VectorStoreBase> store = engine.vector_store();
  const std::shared_ptr<HistoryJournal> journal = engine.history_journal();
  auto* const conditional = dynamic_cast<SupportsConditionalWrites*>(store.get());
  auto* const restorer = dynamic_cast<SupportsRowRestore*>(store.get());
  if (whole != nullptr && restorer == nullptr) {
    throw host::in_own_words(
        host::NotImplementedError("the " + store->type_name() + " store cannot read a memory whole to put it back"));
  }
  // A retry writes the same text as a rule: its vector is computed once.
  std::optional<std::pair<std::string, std::vector<float>>> embedded;
  for (int attempt = 1;; ++attempt) {
    std::optional<VersionedRow> fresh = whole != nullptr ? co_await read_fresh_whole(store, restorer, memory_id, whole)
                                                         : co_await read_fresh(store, memory_id);
    if (!fresh) co_return MemoryWritten{};
    host::Json current = *fresh->row.payload;
    MemoryWrite write = plan(current);
    MemoryWritten done{.found = true, .kind = write.kind, .old_text = text_field(current, "data").value_or("")};
    if (write.kind == Kind::none) {
      done.payload = std::move(current);
      co_return done;
    }
    std::optional<std::vector<float>> vector;
    if (write.kind == Kind::update) {
      if (!embedded || embedded->first != write.text) {
        embedded.emplace(write.text, co_await embed_text(engine.embedding_model(), write.text, "update", engine.embedding_width()));
      }
      vector = embedded->second;
    }
    done.payload = write.kind == Kind::update ? std::move(write.payload) : std::move(current);
    // The history row follows the store write in the same job, only once the store took it.
    // The job holds copies: a cancelled caller returns while it runs on.
    struct Applied {
      bool written = false;  // false: another writer came first
      std::exception_ptr history_failure;
    };
    auto sent = std::make_shared<WriteSent>(*store);
    auto apply = [store, journal, conditional, sent, memory_id, version = fresh->version, kind = done.kind,
                  payload = done.payload, old_text = done.old_text, text = write.text, vector]() -> Applied {
      const WriteSent::Scope marking(*sent);
      const std::vector<HistoryRecord> rows{
          kind == Kind::update
              ? SQLiteManager::history_row(memory_id, old_text, text, "UPDATE",
                                           history_fields(payload, text_field(payload, "updated_at"), 0))
              : SQLiteManager::history_row(memory_id, old_text, std::nullopt, "DELETE",
                                           history_fields(payload, now_iso(), 1))};
      try {
        journal->carrying(rows, [&] {
          if (kind == Kind::update) {
            if (conditional != nullptr) {
              conditional->update_if(memory_id, version, vector, payload);
            } else {
              store->update(memory_id, vector, payload);
            }
          } else if (conditional != nullptr) {
            conditional->delete_if(memory_id, version);
          } else {
            store->delete_(memory_id);
          }
        });
      } catch (const WriteConflictError&) {
        // An update the transport sent again (its first answer lost on a connection the server
        // closed) meets the change its first send made: that change is this write's own.
        if (!write_stands_as_own(*store, conditional, memory_id, kind, payload)) return {};
      } catch (const host::Exception&) {
        // A write that never left (refused before it was sent, or its job stopped first) was
        // not applied: there is nothing to read back.
        if (!sent->may_have_left() ||
            !write_applied(*store, conditional, memory_id, kind, payload, std::current_exception()))
          throw;
      }
      return {true, history_failure_of(*journal, rows)};
    };
    Applied applied;
    try {
      applied = co_await host::to_thread(std::move(apply));
    } catch (const host::CancelledError&) {
      // Cut short while the write was in flight: it may have been applied, once it was sent.
      if (!sent->may_have_left()) throw;
      rethrow_with_progress(std::current_exception(), {.unconfirmed = {memory_id}});
    }
    if (applied.written) {
      done.history_failure = std::move(applied.history_failure);
      co_return done;
    }
    if (attempt == MAX_MEMORY_WRITE_ATTEMPTS) {
      throw host::in_own_words(WriteConflictError(
          "Memory " + memory_id + " was changed by another writer before each of " +
          std::to_string(MAX_MEMORY_WRITE_ATTEMPTS) + " attempts to write it; it is left as that writer left it"));
    }
    engine_logger().info("Memory %s changed since it was read; writing it again from a fresh read", memory_id);
  }
}

host::Task<MemoryRestored> restore_memory(const AsyncMemory& engine, WholeRow row) {
  const std::shared_ptr<VectorStoreBase> store = engine.vector_store();
  const std::shared_ptr<HistoryJournal> journal = engine.history_journal();
  auto* const restorer = dynamic_cast<SupportsRowRestore*>(store.get());
  auto* const conditional = dynamic_cast<SupportsConditionalWrites*>(store.get());
  host::KeyedLock::Guard section = co_await memory_write_lock().acquire({memory_write_key(engine, row.id)});
  auto sent = std::make_shared<WriteSent>(*store);
  // The history row is an ADD, as the memory's first: the row is stored again with its text.
  // Its creation time is the memory's; its update time says when it came back.
  const std::vector<HistoryRecord> rows{
      SQLiteManager::history_row(row.id, std::nullopt, text_field(row.payload, "data"), "ADD",
                                 history_fields(row.payload, now_iso(), 0))};
  const std::string memory_id = row.id;
  auto apply = [store, journal, restorer, conditional, sent, rows, row = std::move(row)]() -> MemoryRestored {
    const WriteSent::Scope marking(*sent);
    try {
      journal->carrying(rows, [&] { restorer->restore_row(row); });
    } catch (const WriteConflictError&) {
      // A create the transport sent again (its first answer lost on a connection the server
      // closed) meets the row its first send stored: that row is this write's own.
      if (!write_stands_as_own(*store, conditional, row.id, Kind::restore, row.payload)) return {};
    } catch (const host::Exception&) {
      if (!sent->may_have_left() ||
          !write_applied(*store, conditional, row.id, Kind::restore, row.payload, std::current_exception()))
        throw;
    }
    return {true, history_failure_of(*journal, rows)};
  };
  try {
    co_return co_await host::to_thread(std::move(apply));
  } catch (const host::CancelledError&) {
    if (!sent->may_have_left()) throw;
    rethrow_with_progress(std::current_exception(), {.unconfirmed = {memory_id}});
  }
}

}  // namespace mem0::detail
