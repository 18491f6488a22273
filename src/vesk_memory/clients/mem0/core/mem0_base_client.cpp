// The template's construction, provider start-up, scoped preparation and the shared
// filter and row steps of its read paths. The operations live in mem0_base_client_*.cpp.
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/errors.hpp"

#include <exception>
#include <utility>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json_fields.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/value.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/clients/mem0/core/mem0_row_rule.hpp"
#include "vesk_memory/clients/utils.hpp"
#include "vesk_memory/prompts/prompts.hpp"

namespace vesk_memory::clients {

namespace {

// Python's str() of a value that stands where a text is expected.
std::optional<std::string> optional_text(const host::Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return host::py_str(*it);
}

}  // namespace

Mem0BaseClient::Mem0BaseClient(std::string class_name, Options options, const host::Clock& clock)
    : Mem0OperationLogging(vesk_core::LoggerManager().get_logger(class_name)),
      instruction(options.instruction && !options.instruction->empty()
                      ? *options.instruction
                      : std::string(default_instruction_prompt)),
      timeout_sec(options.timeout_sec),
      operation_timeout(mem0_operation_limit(options.timeout_sec, options.operation_timeout_sec)),
      _clock(clock),
      response_processor(),
      _store_lanes(options.store_lanes),
      filter_builder(options.store_lanes) {}

Mem0BaseClient::~Mem0BaseClient() = default;

std::shared_ptr<Mem0Provider> Mem0BaseClient::_provider(std::string_view operation) const {
  if (!client)
    throw host::in_own_words(host::AttributeError("'NoneType' object has no attribute '" + std::string(operation) +
                               "'"));
  return client;
}

// ---- Start-up ------------------------------------------------------------------------------

host::Task<void> Mem0BaseClient::_ensure_initialized() {
  if (_initialized) co_return;  // the fast path never touches the lock
  if (_init_lock->locked() && _init_lock_loop && !_init_lock_loop->open()) {
    // Held by a start whose loop was closed before it ended: that start never resumes.
    _init_lock = std::make_shared<host::AsyncLock>();
  }
  // Kept by this frame: a guard left on a closed loop releases its own lock when that loop goes.
  const std::shared_ptr<host::AsyncLock> lock = _init_lock;
  host::AsyncLock::Guard guard = co_await lock->acquire();
  if (host::EventLoop* loop = host::current_loop()) {
    _init_lock_loop.emplace(*loop);
  } else {
    _init_lock_loop.reset();
  }
  if (_initialized) co_return;  // another caller started it while this one waited

  std::exception_ptr failure;
  try {
    _logger->debug("Initializing Mem0 client");
    co_await _init_client();
    _initialized = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  // Normalised outside the handler, so the public error keeps no link to the raw failure;
  // the guard releases the lock as the error leaves.
  raise_if_thread_start_failure(failure, "memory.initialize");
  const host::BaseException* error = host::as_base_exception(failure);
  // The library's own public errors (a store that records another embedder) are the caller's
  // answer as they are.
  const bool normalise = error != nullptr && dynamic_cast<const BaseMemoryError*>(error) == nullptr &&
                         (is_mem0_provider_failure(*error) || is_mem0_base_client_exception(*error));
  if (!normalise) std::rethrow_exception(failure);
  _raise_normalized_error(_normalize_provider_error("memory.initialize", failure));
}

host::Task<std::optional<std::set<MemoryScope>>> Mem0BaseClient::_prepare_scoped_operation(
    ScopedOperationParams params) {
  if (!params.has_identity()) {
    _warn_no_owner(params.method_name);
    co_return std::nullopt;
  }
  std::set<MemoryScope> scopes = params.resolved_scopes();
  co_await _ensure_initialized();

  for (const Mem0LogField& field : params.log_kwargs) {
    if (field.name == "user_id" || field.name == "agent_id" || field.name == "scopes")
      throw host::in_own_words(host::TypeError("_log_method_start() got multiple values for keyword argument '" +
                            field.name + "'"));
  }
  if (_logs_method_start()) {
    std::vector<Mem0LogField> fields{{"user_id", params.user_id},
                                     {"agent_id", params.agent_id},
                                     {"scopes", scopes}};
    fields.insert(fields.end(), params.log_kwargs.begin(), params.log_kwargs.end());
    _log_method_start(params.method_name, fields);
  }
  co_return scopes;
}

void Mem0BaseClient::_warn_no_owner(std::string_view operation) const {
  // Memories belong to owners: a request without one has none to read or delete, and an empty
  // answer alone would read as "nothing stored".
  _logger->warning("memory_owner_missing operation=%s cause=neither user_id nor agent_id is given, so no "
                   "memory is touched and the answer is empty",
                   operation);
}

// ---- Filters and rows ----------------------------------------------------------------------

std::optional<FilterDict> Mem0BaseClient::_build_filters(const BuildFiltersParams& params) const {
  try {
    return filter_builder.build_search_filters({.user_id = params.user_id,
                                                .agent_id = params.agent_id,
                                                .scopes = params.scopes,
                                                .metadata = params.metadata,
                                                .app_id = app_id,
                                                .keywords = params.keywords});
  } catch (const host::ValueError& e) {
    // The library's own words of the cause (the bound and why); the message, which may quote the
    // caller's values, at debug.
    _logger->error("memory_filter_validation_failed context=%s error_type=%s%s", params.error_context,
                   e.class_name(), failure_message_field(std::current_exception()));
    log_failure_detail(*_logger, "memory_filter_validation_detail", std::current_exception());
    return std::nullopt;
  }
}

Mem0OwnerCheck Mem0BaseClient::_owner_check(std::optional<std::string> user_id, std::optional<std::string> agent_id,
                                            std::set<MemoryScope> scopes) const {
  return Mem0OwnerCheck(std::move(user_id), std::move(agent_id), std::move(scopes), _store_lanes);
}

host::Json Mem0BaseClient::_extract_response_items(const host::Json& result) { return mem0_answer_rows(result); }

host::Json Mem0BaseClient::_extract_response_items(host::Json&& result) {
  return mem0_answer_rows(std::move(result));
}

std::vector<vesk_core::Chunk> Mem0BaseClient::_process_retrieved_items(
    host::Json items, const Mem0OwnerCheck& owner, std::optional<int> limit) const {
  if (!host::truthy(items)) return {};
  host::Json& rows = host::require_array(items, "Mem0 retrieve answer");
  const std::size_t wanted = _rows_wanted(rows.size(), limit);
  host::Json::array_t& list = rows.get_ref<host::Json::array_t&>();
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(wanted), list.end());
  // A row that is not a row is never a memory: it is dropped, the rest of the page kept.
  host::Json readable = keep_readable_rows(std::move(rows), "Mem0 retrieve answer", *_logger);
  std::vector<vesk_core::Chunk> chunks;
  chunks.reserve(wanted);
  for (host::Json& row : owner.keep_owned(std::move(readable), *_logger))
    response_processor.append_retrieve_rows(std::move(row), chunks);
  return dedupe_chunks(std::move(chunks));
}

std::size_t Mem0BaseClient::_rows_wanted(std::size_t answered, std::optional<int> limit) const {
  // Rows past what was asked for are not read; a service answering more is cut.
  if (!limit || *limit < 0 || static_cast<std::size_t>(*limit) >= answered) return answered;
  _logger->warning("memory_provider_answer_cut asked=%s answered=%s", *limit, answered);
  return static_cast<std::size_t>(*limit);
}

host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::_retrieve(std::shared_ptr<Mem0Provider> provider,
                                                                    bool search, host::Json kwargs,
                                                                    Mem0OwnerCheck owner, std::optional<int> limit) {
  if (Mem0AnswerTextCapability* texts = provider->as_answer_text()) {
    Mem0Answer answer = co_await (search ? texts->search_answer(std::move(kwargs)) : texts->get_all_answer(std::move(kwargs)));
    co_return _process_answer(std::move(answer), owner, limit);
  }
  host::Json response = co_await (search ? provider->search(std::move(kwargs)) : provider->get_all(std::move(kwargs)));
  co_return _process_retrieved_items(_extract_response_items(std::move(response)), owner, limit);
}

std::vector<vesk_core::Chunk> Mem0BaseClient::_process_answer(Mem0Answer answer, const Mem0OwnerCheck& owner,
                                                              std::optional<int> limit) const {
  if (!answer.text) return _process_retrieved_items(_extract_response_items(std::move(answer.value)), owner, limit);
  std::optional<std::vector<Mem0AnswerRow>> read = response_processor.read_answer_rows(*answer.text, owner);
  if (!read) return _process_retrieved_items(_extract_response_items(host::json_loads(*answer.text)), owner, limit);
  // The lines of the general road, in its order: the cut, every foreign row, then the rows.
  const std::size_t wanted = _rows_wanted(read->size(), limit);
  for (std::size_t i = 0; i < wanted; ++i)
    if (!(*read)[i].owned) owner.report_foreign_row((*read)[i].chunk.id, *_logger);
  std::vector<vesk_core::Chunk> chunks;
  chunks.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i)
    if ((*read)[i].owned) response_processor.append_read_row(std::move((*read)[i].chunk), chunks);
  return dedupe_chunks(std::move(chunks));
}

std::vector<vesk_core::Chunk> Mem0BaseClient::_merge_query_and_important_chunks(
    const std::vector<vesk_core::Chunk>& query_chunks,
    const std::vector<vesk_core::Chunk>& important_chunks) {
  return Mem0AddImportantPolicy::sort_chunks_by_importance(
      merge_and_dedupe_chunks(query_chunks, important_chunks));
}

std::vector<MemoryRecord> Mem0BaseClient::_memory_records_from_results(const host::Json& results) const {
  host::require_array(results, "Mem0 listing answer");
  std::vector<MemoryRecord> records;
  records.reserve(results.size());
  std::size_t position = 0;
  for (const host::Json& row : results) {
    if (std::optional<std::string> cause = memory_row_defect(row)) {
      report_dropped_row(*_logger, "Mem0 listing answer", position++, *cause);
      continue;
    }
    ++position;
    MemoryRecord record{.memory_id = optional_text(row, "id"),
                        .content = optional_text(row, "memory")};
    if (auto it = row.find("metadata"); it != row.end()) record.metadata = *it;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace vesk_memory::clients
