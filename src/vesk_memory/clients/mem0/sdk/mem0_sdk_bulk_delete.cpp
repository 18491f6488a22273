/*
 * Turns listed memory records into unique delete targets, removes them from the vector store in
 * one call, then settles the side effects of those the store acknowledged. The engine's callables
 * and their declared signatures are gathered first and checked before anything is written, so an
 * empty optional means nothing was touched. Blocking store and history work goes through
 * host::to_thread, while entity clean-up is awaited in the calling coroutine. History rows
 * prepared for the bulk call are matched to targets by position, so the target list must keep its
 * order throughout. A host::Exception raised by a side effect becomes a warning and leaves the
 * acknowledged ids in the result.
 */
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "host/async.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "host/time.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/memory/write_stands.hpp"
#include "mem0/vector_stores/base.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"

namespace vesk_memory::clients {

using host::Json;

namespace {

// The logger is created on the first call, not during static initialisation, so it does not depend
// on the order in which other translation units set up their globals.
const std::shared_ptr<vesk_core::Logger>& bulk_delete_logger() {
  static const auto instance =
      vesk_core::LoggerManager().get_logger("vesk_memory.clients.mem0.sdk.mem0_sdk_bulk_delete");
  return instance;
}

// These names appear only in the incompatibility warning; the checks themselves work on the
// runtime's callables and signatures.
constexpr std::string_view DELETE_MANY_SURFACE = "vector_store.delete_many";
constexpr std::string_view ADD_HISTORY_SURFACE = "db.add_history";
constexpr std::string_view ENTITY_STORE_SURFACE = "_remove_memory_from_entity_store";

// Parameter names the engine's signatures must accept for the bulk path to be used. Changing how a
// surface is called means changing its list here too, or the check will vouch for a different
// call.
const std::vector<std::string> DELETE_MANY_POSITIONAL{"vector_ids"};
const std::vector<std::string> ADD_HISTORY_POSITIONAL{"memory_id", "old_memory", "new_memory", "event"};
const std::vector<std::string> ADD_HISTORY_KEYWORDS{"created_at", "updated_at", "actor_id", "role", "is_deleted"};
const std::vector<std::string> ENTITY_STORE_POSITIONAL{"memory_id", "filters"};

// A missing key reads like a key holding null.
const Json& entry(const Json& record, const char* key) {
  // Static so that a reference to it stays valid after the return. In the other case the reference
  // points into `record`, which must outlive its use.
  static const Json null_value;
  const auto it = record.find(key);
  return it == record.end() ? null_value : *it;
}

std::string text_form(const Json& value) { return value.is_string() ? value.get<std::string>() : host::py_str(value); }

// A free coroutine with by-value parameters: its frame owns the engine pointer, the id and the
// filters, so the task stays valid after the callable that created it is gone. The clean-up itself
// runs without suspending.
host::Task<void> remove_from_entity_store(std::shared_ptr<mem0::AsyncMemory> engine, std::string memory_id,
                                          Json filters) {
  engine->_remove_memory_from_entity_store(memory_id, filters);
  co_return;
}

}  // namespace

PartialBulkDeleteError::PartialBulkDeleteError(std::string message, std::set<std::string> successful_ids,
                                               std::vector<std::string> ambiguous_ids)
    : _successful_ids(std::move(successful_ids)), _ambiguous_ids(std::move(ambiguous_ids)) {
  // host::RuntimeError is a virtual base, which the most derived class constructs. Setting the
  // message in the body makes it hold for classes derived from this one as well.
  set_message(std::move(message));
}

// ---- Targets ---------------------------------------------------------------------------------

std::optional<std::string> _optional_string(const Json& value) {
  // Null has to leave before text_form, which returns a string for whatever it is given.
  if (value.is_null()) return std::nullopt;
  return text_form(value);
}

SDKDeleteTarget SDKDeleteTarget::from_memory_record(const Json& memory_record) {
  // The error type matters to build_unique_sdk_delete_targets: it skips a record on ValueError
  // only, so a record that is not a mapping stops the whole build.
  if (!memory_record.is_object()) {
    throw host::in_own_words(host::AttributeError("'" + std::string(host::py_type_name(memory_record)) + "' object has no attribute 'get'"));
  }
  const Json& raw_id = entry(memory_record, "memory_id");
  // Stripping serves the test alone. An id of three spaces is rejected, while " a " passes and is
  // stored with its spaces, since the store must be asked for the exact id.
  if (raw_id.is_null() || host::py_strip(text_form(raw_id)).empty()) {
    throw host::in_own_words(host::ValueError("SDK delete target requires a non-empty memory_id"));
  }
  const Json& content = entry(memory_record, "content");
  const Json& metadata = entry(memory_record, "metadata");
  return SDKDeleteTarget{
      .memory_id = text_form(raw_id),
      .content = content.is_null() ? std::string() : text_form(content),
      .created_at = _optional_string(entry(memory_record, "created_at")),
      .actor_id = _optional_string(entry(memory_record, "actor_id")),
      .role = _optional_string(entry(memory_record, "role")),
      .user_id = _optional_string(entry(memory_record, "user_id")),
      .agent_id = _optional_string(entry(memory_record, "agent_id")),
      .run_id = _optional_string(entry(memory_record, "run_id")),
      .metadata = metadata.is_object() ? metadata : Json::object(),
  };
}

Json SDKDeleteTarget::to_deleted_memory_record() const {
  Json record = Json::object();
  record["memory_id"] = memory_id;
  record["content"] = content;
  record["metadata"] = metadata;
  return record;
}

Json SDKDeleteTarget::session_filters() const {
  Json filters = Json::object();
  const std::pair<const char*, const std::optional<std::string>*> pairs[] = {
      {"user_id", &user_id}, {"agent_id", &agent_id}, {"run_id", &run_id}};
  for (const auto& [key, value] : pairs) {
    // The outer pointer is never null; `*value` asks whether the optional holds anything, and
    // `**value` is the text. With user_id "u1", agent_id "" and no run_id the result is
    // {"user_id": "u1"}.
    if (*value && !(*value)->empty()) filters[key] = **value;
  }
  return filters;
}

std::vector<SDKDeleteTarget> build_unique_sdk_delete_targets(const std::vector<Json>& memory_records) {
  std::vector<SDKDeleteTarget> targets;
  std::set<std::string> seen;
  for (const Json& record : memory_records) {
    // Declared outside the try block so that the target outlives it, and optional because there is
    // no value until the record has been read.
    std::optional<SDKDeleteTarget> target;
    try {
      target = SDKDeleteTarget::from_memory_record(record);
    } catch (const host::ValueError&) {
      continue;  // no usable id: nothing to delete for this record
    }
    // Ids are compared in text form: records with 42 and "42" collide and the first is kept, while
    // "42 " counts as another id. The set takes its own copy of the id, so moving the target
    // afterwards is fine.
    if (!seen.insert(target->memory_id).second) continue;
    targets.push_back(std::move(*target));
  }
  return targets;
}

// ---- Runtime surfaces --------------------------------------------------------------------------

SDKBulkDeleteRuntime SDKBulkDeleteRuntime::of(const std::shared_ptr<mem0::AsyncMemory>& client) {
  SDKBulkDeleteRuntime runtime;
  // The empty runtime has no delete_many, so _supports_sdk_bulk_delete turns it down without a
  // warning.
  if (!client) return runtime;
  std::shared_ptr<mem0::VectorStoreBase> store = client->vector_store();
  // The cast asks whether this store offers the optional bulk interface. It also yields null for a
  // null store, so both cases leave delete_many empty.
  if (auto* bulk = dynamic_cast<mem0::SupportsDeleteMany*>(store.get())) {
    // `bulk` is a raw pointer into the object `store` owns; capturing `store` beside it keeps that
    // object alive as long as the callable.
    runtime.delete_many = [store, bulk](const std::vector<std::string>& vector_ids) {
      return bulk->delete_many(vector_ids);
    };
    runtime.delete_many_signature = bulk->delete_many_signature();
  }
  if (std::shared_ptr<mem0::SQLiteManager> db = client->db()) {
    runtime.add_history = [db](const std::string& memory_id, const std::optional<std::string>& old_memory,
                               const std::optional<std::string>& new_memory, const std::string& event,
                               const mem0::HistoryFields& fields) {
      db->add_history(memory_id, old_memory, new_memory, event, fields);
    };
    runtime.add_history_signature = client->surface().history_add_history;
    // The journal is set only when there is a history database. Whether it is null later decides
    // between rows written together and one add_history call per target.
    runtime.journal = client->history_journal();
  }
  if (!client->surface().async_memory_remove_memory_from_entity_store.empty()) {
    runtime.remove_memory_from_entity_store = [client](std::string memory_id, Json filters) {
      return remove_from_entity_store(client, std::move(memory_id), std::move(filters));
    };
    runtime.remove_memory_from_entity_store_signature = client->surface().async_memory_remove_memory_from_entity_store;
  }
  return runtime;
}

bool _callable_supports_parameters(bool callable, const std::optional<mem0::Signature>& declared,
                                   const std::vector<std::string>& positional_names,
                                   const std::vector<std::string>& keyword_names) {
  // An absent signature fails here, but a present one with no parameters goes on and fails at the
  // first name it lacks.
  if (!callable || !declared) return false;
  // A copy, because dropping the receiver must not alter the caller's signature.
  mem0::Signature parameters = *declared;
  if (!parameters.empty() && parameters.front().name == "self") parameters.erase(parameters.begin());

  bool has_var_positional = false;
  bool has_var_keyword = false;
  for (const mem0::Parameter& parameter : parameters) {
    has_var_positional = has_var_positional || parameter.kind == mem0::ParameterKind::var_positional;
    has_var_keyword = has_var_keyword || parameter.kind == mem0::ParameterKind::var_keyword;
  }
  // Catch-all parameters declare only their own name, so they never match a named lookup.
  const auto named = [&](const std::string& name) -> const mem0::Parameter* {
    const mem0::Parameter* parameter = mem0::find_parameter(parameters, name);
    if (parameter == nullptr || parameter->kind == mem0::ParameterKind::var_positional ||
        parameter->kind == mem0::ParameterKind::var_keyword) {
      return nullptr;
    }
    return parameter;
  };

  // A var_positional parameter makes the name check needless. Otherwise, for the name
  // "vector_ids", a signature (vector_ids) passes, while one declaring it keyword-only fails.
  bool supports_positional = true;
  if (!has_var_positional) {
    for (const std::string& name : positional_names) {
      const mem0::Parameter* parameter = named(name);
      if (parameter == nullptr || parameter->kind == mem0::ParameterKind::keyword_only) supports_positional = false;
    }
  }
  // The mirror check for names passed by keyword: a var_keyword parameter accepts them all, and
  // without one a positional-only parameter does not count.
  bool supports_keywords = true;
  if (!has_var_keyword) {
    for (const std::string& name : keyword_names) {
      const mem0::Parameter* parameter = named(name);
      if (parameter == nullptr || parameter->kind == mem0::ParameterKind::positional_only) supports_keywords = false;
    }
  }
  return supports_positional && supports_keywords;
}

bool _supports_sdk_bulk_delete(const SDKBulkDeleteRuntime& runtime) {
  // A store without bulk delete is an ordinary setup, so it ends here before any warning is built.
  if (!runtime.delete_many) return false;

  // Failures are collected instead of returning at the first, so that a single warning lists each
  // incompatible surface.
  std::vector<std::string> failed;
  if (!_callable_supports_parameters(true, runtime.delete_many_signature, DELETE_MANY_POSITIONAL)) {
    failed.emplace_back(DELETE_MANY_SURFACE);
  }
  if (!_callable_supports_parameters(static_cast<bool>(runtime.add_history), runtime.add_history_signature,
                                     ADD_HISTORY_POSITIONAL, ADD_HISTORY_KEYWORDS)) {
    failed.emplace_back(ADD_HISTORY_SURFACE);
  }
  if (!_callable_supports_parameters(static_cast<bool>(runtime.remove_memory_from_entity_store),
                                     runtime.remove_memory_from_entity_store_signature, ENTITY_STORE_POSITIONAL)) {
    failed.emplace_back(ENTITY_STORE_SURFACE);
  }
  if (failed.empty()) return true;

  std::string names;
  // The separator goes in only once `names` has text, giving for example "db.add_history,
  // _remove_memory_from_entity_store" with no leading comma.
  for (const std::string& name : failed) names += (names.empty() ? "" : ", ") + name;
  bulk_delete_logger()->warning("SDK bulk delete is unavailable because required runtime surfaces are incompatible: %s", names);
  return false;
}

// ---- Bulk delete and finalisation -----------------------------------------------------------------

namespace {

// created_at keeps the memory's own creation time from the snapshot; updated_at is the time of the
// delete.
mem0::HistoryFields delete_history_fields(const SDKDeleteTarget& target, const std::string& updated_at) {
  return {.created_at = target.created_at,
          .updated_at = updated_at,
          .actor_id = target.actor_id,
          .role = target.role,
          .is_deleted = 1};
}

// The DELETE rows of the acknowledged targets, written together through the journal (in a
// worker thread); a failure is one warning naming every memory whose delete stands.
host::Task<void> write_delete_rows(const SDKBulkDeleteRuntime& runtime, const std::vector<SDKDeleteTarget>& targets,
                                   const std::set<std::string>& deleted, const host::Clock& clock,
                                   const std::vector<mem0::HistoryRecord>* carried) {
  std::vector<mem0::HistoryRecord> rows;
  std::vector<std::string> ids;
  const std::string now = host::isoformat_utc(clock.now());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!deleted.contains(targets[i].memory_id)) continue;
    // `carried` is indexed by position in `targets`, not among the deleted ones, so it needs a row
    // for refused targets too. With targets a, b, c and b refused, rows 0 and 2 are taken.
    rows.push_back(carried != nullptr ? (*carried)[i] : _delete_history_row(targets[i], now));
    ids.push_back(targets[i].memory_id);
  }
  if (rows.empty()) co_return;
  std::exception_ptr failure;
  try {
    // The closure owns the rows and a share of the journal, so the worker thread does not depend
    // on this coroutine's frame. `ids` stays behind for the warning.
    auto write = [journal = runtime.journal, rows = std::move(rows)] { journal->write(rows); };
    co_await host::to_thread(std::move(write));
  } catch (const host::Exception&) {
    failure = std::current_exception();
  }
  if (failure) mem0::warn_write_stands(*bulk_delete_logger(), ids, "DELETE", mem0::LATER_STEP_HISTORY_ROW, failure);
}

// The target's entity links, on the caller's loop: the memory is gone whatever its history holds.
host::Task<void> clean_entity_links(const SDKBulkDeleteRuntime& runtime, const SDKDeleteTarget& target) {
  std::exception_ptr failure;
  try {
    // Only a host::Exception is held back as a warning, so one target's failed clean-up does not
    // stop the caller's loop; other exceptions leave the coroutine.
    co_await runtime.remove_memory_from_entity_store(target.memory_id, target.session_filters());
  } catch (const host::Exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    mem0::warn_write_stands(*bulk_delete_logger(), {target.memory_id}, "DELETE", mem0::LATER_STEP_ENTITY_CLEANUP,
                            failure);
  }
}

}  // namespace

mem0::HistoryRecord _delete_history_row(const SDKDeleteTarget& target, const std::string& updated_at) {
  // The deleted text goes in as the old memory and the new memory is absent.
  return mem0::SQLiteManager::history_row(target.memory_id, target.content, std::nullopt, "DELETE",
                                          delete_history_fields(target, updated_at));
}

host::Task<void> _finalize_deleted_target(const SDKBulkDeleteRuntime& runtime, SDKDeleteTarget target,
                                          const host::Clock& clock) {
  // 1. The DELETE history row, in a worker thread: SQLite blocks.
  std::exception_ptr failure;
  try {
    // Copied, like the fields below, so the worker thread reads neither `runtime` nor `target`.
    // The clock is read before the thread starts.
    SDKBulkDeleteRuntime::AddHistory add_history = runtime.add_history;
    auto write = [add_history, memory_id = target.memory_id, old_memory = target.content,
                  fields = delete_history_fields(target, host::isoformat_utc(clock.now()))] {
      add_history(memory_id, old_memory, std::nullopt, "DELETE", fields);
    };
    co_await host::to_thread(std::move(write));
  } catch (const host::Exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    mem0::warn_write_stands(*bulk_delete_logger(), {target.memory_id}, "DELETE", mem0::LATER_STEP_HISTORY_ROW, failure);
  }
  // 2. The entity links.
  co_await clean_entity_links(runtime, target);
}

host::Task<std::set<std::string>> _finalize_deleted_targets(const SDKBulkDeleteRuntime& runtime,
                                                            const std::vector<SDKDeleteTarget>& targets,
                                                            std::set<std::string> primary_deleted_ids,
                                                            const host::Clock& clock,
                                                            const std::vector<mem0::HistoryRecord>* carried) {
  // With a journal the history rows are done here for the whole set, leaving only entity links to
  // the loop; without one, each target writes its own row in _finalize_deleted_target.
  if (runtime.journal) co_await write_delete_rows(runtime, targets, primary_deleted_ids, clock, carried);
  std::set<std::string> completed;
  for (const SDKDeleteTarget& target : targets) {
    if (!primary_deleted_ids.contains(target.memory_id)) continue;
    if (runtime.journal) {
      co_await clean_entity_links(runtime, target);
    } else {
      co_await _finalize_deleted_target(runtime, target, clock);
    }
    // Added even when a side effect was only warned about. As the set is built from `targets`, an
    // acknowledged id that was not asked for does not reach the result.
    completed.insert(target.memory_id);
  }
  co_return completed;
}

host::Task<std::optional<std::set<std::string>>> try_bulk_delete_sdk_targets(
    const SDKBulkDeleteRuntime& runtime, const std::vector<SDKDeleteTarget>& targets, const host::Clock& clock,
    std::set<std::string>* refused, std::exception_ptr* failure) {
  if (!_supports_sdk_bulk_delete(runtime)) co_return std::nullopt;

  std::vector<std::string> vector_ids;
  vector_ids.reserve(targets.size());
  for (const SDKDeleteTarget& target : targets) vector_ids.push_back(target.memory_id);

  // The DELETE rows ride the bulk call's transaction where the journal carries them.
  // Shared with the job, which runs on when its caller is cancelled.
  auto rows = std::make_shared<std::vector<mem0::HistoryRecord>>();
  if (runtime.journal) {
    const std::string now = host::isoformat_utc(clock.now());
    rows->reserve(targets.size());
    // Every target gets a row before the outcome is known, which keeps row i paired with target i
    // for write_delete_rows.
    for (const SDKDeleteTarget& target : targets) rows->push_back(_delete_history_row(target, now));
  }
  std::set<std::string> acknowledged;
  try {
    SDKBulkDeleteRuntime::DeleteMany delete_many = runtime.delete_many;
    // Everything the job uses is copied, moved or shared into it, so it can finish even if this
    // coroutine's frame is gone.
    auto job = [delete_many, journal = runtime.journal, rows, vector_ids = std::move(vector_ids)] {
      if (!journal) return delete_many(vector_ids);
      return journal->carrying(*rows, [&] { return delete_many(vector_ids); });
    };
    acknowledged = co_await host::to_thread(std::move(job));
    // Reached only when the call returned normally. For targets a, b, c and an answer of a and c,
    // `refused` receives b.
    if (refused != nullptr) {
      for (const SDKDeleteTarget& target : targets) {
        if (!acknowledged.contains(target.memory_id)) refused->insert(target.memory_id);
      }
    }
  } catch (const PartialBulkDeleteError& e) {
    // This handler must stand before the host::Exception one, which would also catch this type and
    // drop the confirmed ids. `failure` receives the underlying cause, not the partial error
    // itself.
    const host::BaseException* cause = host::as_base_exception(e.cause());
    bulk_delete_logger()->warning(
        "SDK bulk delete stopped after an ambiguous batch; acknowledged_count=%s ambiguous_count=%s error_type=%s",
        e.successful_ids().size(), e.ambiguous_ids().size(), cause != nullptr ? cause->class_name() : "unknown");
    acknowledged = e.successful_ids();
    // What made the batch's answer untrustworthy, by which its targets are settled.
    if (failure != nullptr) *failure = e.cause();
  } catch (const host::Exception& e) {
    // Deletes may have been applied before the failure, but none of them is confirmed.
    bulk_delete_logger()->warning("SDK bulk delete failed before a trustworthy response: %s", e.class_name());
    if (failure != nullptr) *failure = std::current_exception();
    // An empty set still goes through finalisation and comes back as an empty set, which tells the
    // caller the call was attempted, unlike the empty optional for an unavailable path.
    acknowledged.clear();
  }
  // This frame holds its share of `rows` until the awaited task ends, so the raw pointer stays
  // valid.
  co_return co_await _finalize_deleted_targets(runtime, targets, std::move(acknowledged), clock,
                                               runtime.journal ? rows.get() : nullptr);
}

}  // namespace vesk_memory::clients
