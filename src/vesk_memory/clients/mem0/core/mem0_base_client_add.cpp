// The template's write path: add, once per requested scope.
#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/uuid.hpp"
#include "http/delivery.hpp"
#include "vesk_memory/schema.hpp"
#include "vesk_memory/utils/metadata.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/clients/mem0/core/mem0_lost_answer.hpp"
#include "vesk_memory/clients/mem0/core/mem0_schema.hpp"
#include "vesk_memory/clients/identifiers.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/clients/write_text.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {

namespace {

// With inference off the service stores each message's text as one memory: the digests of
// those texts tell its rows, and the messages holding text how many it makes. With inference
// on, its model writes texts of its own, as many as it likes: nothing.
struct AddRows {
  std::set<std::size_t> texts;
  std::size_t count = 0;
};
std::optional<AddRows> add_rows(const host::Json& base_params) {
  if (!base_params.is_object() || host::truthy(base_params.value("infer", host::Json(true)))) return std::nullopt;
  AddRows rows;
  for (const host::Json& message : base_params.value("messages", host::Json::array())) {
    if (!message.is_object() || !message.contains("content") || !message["content"].is_string()) continue;
    const std::string& text = message["content"].get_ref<const std::string&>();
    rows.texts.insert(std::hash<std::string>{}(text));
    if (!text.empty()) ++rows.count;
  }
  return rows;
}

// The longest query a read-back search sends: the head of the messages ranks the add's rows
// first well enough, and a service bounds its query's length.
constexpr std::size_t READ_BACK_QUERY_BYTES = 4096;

// The messages' texts, one a line, cut to READ_BACK_QUERY_BYTES at a character's start.
std::string add_query(const host::Json& base_params) {
  std::string query;
  if (!base_params.is_object()) return query;
  for (const host::Json& message : base_params.value("messages", host::Json::array())) {
    if (!message.is_object() || !message.contains("content") || !message["content"].is_string()) continue;
    if (!query.empty()) query += '\n';
    query += message["content"].get_ref<const std::string&>();
    if (query.size() >= READ_BACK_QUERY_BYTES) break;
  }
  if (query.size() > READ_BACK_QUERY_BYTES) {
    std::size_t end = READ_BACK_QUERY_BYTES;
    while (end > 0 && (static_cast<unsigned char>(query[end]) & 0xC0) == 0x80) --end;
    query.resize(end);
  }
  return query;
}

}  // namespace

host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::add(AddArgs args) {
  return _run_admitted(MEM0_OPERATION_ADD, std::move(args), ADMIT_IDENTIFIERS,
                       [this](AddArgs admitted) { return _add(std::move(admitted)); });
}

host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::_add(AddArgs args) {
  // Keys of the library's never come from the caller: its record's are left out, an owner's
  // that is not the lane's own is refused.
  std::optional<host::Json> metadata = admit_caller_write(args, *_logger);
  if (args.user_id.empty() || args.agent_id.empty()) co_return std::vector<vesk_core::Chunk>{};
  const std::set<MemoryScope> scopes = resolve_scopes(args.scopes, USER_SCOPE_ONLY);

  co_await _ensure_initialized();
  const std::size_t message_count = args.messages ? args.messages->size() : 0;
  if (_logs_method_start())
    _log_method_start("add", {{"user_id", args.user_id},
                              {"agent_id", args.agent_id},
                              {"scopes", scopes},
                              {"message_count", message_count}});

  // Mapped, validated and dumped once; every scope shares the result.
  std::vector<Mem0Message> messages = message_mapper.mapping_messages(args.messages);
  // Answered as before, but never silently: a memory is made of a message's text.
  if (std::none_of(messages.begin(), messages.end(), [](const Mem0Message& m) { return !m.content().empty(); }))
    _logger->warning("memory_add_empty_messages message_count=%s cause=no message holds any text, so nothing is "
                     "stored",
                     message_count);
  std::vector<host::Json> dumped;
  dumped.reserve(messages.size());
  for (const Mem0Message& message : messages) dumped.push_back(message.model_dump());
  Mem0AddParams params(std::move(dumped), {.version = ApiVersion::V2,
                                           .output_format = OutputFormat::V1_1,
                                           .infer = args.infer,
                                           .prompt = instruction,
                                           .async_mode = false});
  host::Json base_params = std::move(params).model_dump();
  base_params["custom_instructions"] = base_params["prompt"];

  std::vector<host::Json> raw_results = co_await _add_helper(
      {.user_id = args.user_id,
       .agent_id = args.agent_id,
       .base_params = std::move(base_params),
       .metadata = std::move(metadata),
       .scopes = scopes,
       .has_multiple_scopes = scopes.size() > 1,
       .is_important = args.is_important});
  if (raw_results.empty()) co_return std::vector<vesk_core::Chunk>{};

  std::vector<vesk_core::Chunk> chunks =
      response_processor.process_add_response(host::Json(std::move(raw_results)));
  _log_method_success("add");
  co_return chunks;
}

host::Json Mem0BaseClient::_build_call_metadata(MemoryScope scope, const std::string& user_id,
                                                const std::string& agent_id,
                                                const std::optional<host::Json>& metadata) {
  // Layer 1: the lane's owner, its direction and its marker.
  const bool user_scope = scope == MemoryScope::USER;
  host::Json call_metadata = host::Json::object();
  call_metadata[str(MemoryMetadataCategory::SOURCE)] = user_scope ? user_id : agent_id;
  call_metadata[str(MemoryMetadataCategory::TARGET)] = user_scope ? agent_id : user_id;
  call_metadata["role"] = user_scope ? USER_LANE_ROLE : ASSISTANT_LANE_ROLE;
  // Layer 2: the caller's entries, admitted: none names a key of the library's record or of
  // the owner's (clients::admit_caller_write left them out), so none meets layer 1; the
  // importance entries of layer 3 win over any the caller gave.
  if (metadata && host::truthy(*metadata)) {
    if (!metadata->is_object())
      throw host::in_own_words(host::AttributeError("'" + std::string(host::py_type_name(*metadata)) +
                                 "' object has no attribute 'items'"));
    for (const auto& [key, value] : metadata->items()) call_metadata[key] = value;
  }
  return call_metadata;
}

void Mem0BaseClient::_add_identifiers_to_params(host::Json& call_params, MemoryScope scope,
                                                const std::string& user_id,
                                                const std::string& agent_id,
                                                bool has_multiple_scopes) {
  const std::string user_key = str(MemoryParameter::USER_ID);
  const std::string agent_key = str(MemoryParameter::AGENT_ID);
  if (scope == MemoryScope::USER) {
    call_params[user_key] = user_id;
    if (has_multiple_scopes) call_params[agent_key] = agent_id;
    return;
  }
  // The assistant's rows are filed under the swapped pair, whether or not the user's scope is
  // written too: that is the pair every assistant-scope read selects, so an add naming the
  // agent alone would store rows no read can find (and that no user could tell apart).
  call_params[user_key] = agent_id;
  call_params[agent_key] = user_id;
}

void Mem0BaseClient::_drop_foreign_add_rows(host::Json& response, const Mem0OwnerCheck& owner) const {
  // The rows of an add answer stand for what this call wrote, which only the caller owns: a
  // row that names another owner is someone else's memory, never handed back as the caller's.
  if (!response.is_object()) return;
  auto results = response.find("results");
  if (results == response.end() || !results->is_array()) return;
  *results = owner.keep_not_foreign(std::move(*results), *_logger);
}

host::Task<std::vector<host::Json>> Mem0BaseClient::_add_helper(AddHelperArgs args) {
  const std::optional<AddRows> rows = add_rows(args.base_params);
  const std::optional<std::set<std::size_t>> texts = rows ? std::optional(rows->texts) : std::nullopt;
  const std::optional<std::size_t> row_count = rows ? std::optional(rows->count) : std::nullopt;
  const std::string query = add_query(args.base_params);
  std::vector<host::Json> responses;
  std::set<std::string> causes_told;  // a cause stopping both lanes is told once
  const std::set<MemoryScope> scopes = args.scopes.value_or(USER_SCOPE_ONLY);
  std::size_t scopes_left = scopes.size();
  for (MemoryScope scope : scopes) {  // USER first
    std::exception_ptr failure;
    // The last scope takes the shared parameters themselves (the prompt texts among them).
    const bool last = --scopes_left == 0;
    try {
      host::Json call_metadata =
          _build_call_metadata(scope, args.user_id, args.agent_id, args.metadata);
      Mem0AddImportantPolicy::enrich_metadata(call_metadata, args.is_important, _clock);
      // The service makes the ids: this mark alone tells the add's rows if its answer is lost.
      call_metadata[std::string(utils::MEMORY_ADD_MARK_METADATA_KEY)] = host::uuid4();

      host::Json call_params = last ? std::move(args.base_params) : args.base_params;
      // Room for what is added below: a growing mapping copies every entry it holds (the
      // prompt texts among them) on each growth.
      if (call_params.is_object()) call_params.get_ref<host::Json::object_t&>().reserve(call_params.size() + 6);
      call_params[str(MemoryParameter::METADATA)] = std::move(call_metadata);
      _add_identifiers_to_params(call_params, scope, args.user_id, args.agent_id,
                                 args.has_multiple_scopes);
      if (app_id && !app_id->empty()) call_params[str(MemoryParameter::APP_ID)] = *app_id;

      AddFootprint footprint{
          .metadata = call_params[str(MemoryParameter::METADATA)], .texts = texts, .rows = row_count, .query = query};
      std::shared_ptr<Mem0Provider> provider = _provider("add");
      WriteAttempt added = co_await attempt_write(provider->add(std::move(call_params)));
      // The answer lost: what the service holds decides, never a second add (the service
      // would make new memories of the same messages).
      if (added.failure) added.answer = co_await _settle_lost_add(added.failure, footprint, args, scope, responses);
      host::Json response = std::move(added.answer);
      _drop_foreign_add_rows(response, _owner_check(args.user_id, args.agent_id, {scope}));
      if (host::truthy(response)) responses.push_back(std::move(response));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    // A service's failure after an earlier scope was written: that write stands, so the add
    // answers it and says which scope it skipped, rather than failing whole.
    const host::BaseException* raw = host::as_base_exception(failure);
    const bool earlier_stand = !responses.empty() && raw != nullptr && is_mem0_provider_failure(*raw);
    if (!earlier_stand && !is_mem0_base_client_exception(failure)) std::rethrow_exception(failure);
    // Skipping a scope loses that scope's write: say so, by class only.
    _logger->warning("memory_add_scope_skipped scope=%s error_type=%s", scope,
                     error_type_name(failure));
    if (dynamic_cast<const BaseMemoryError*>(host::as_base_exception(failure)) == nullptr &&
        // Told apart by their words, though the line at the default level shows only the cause.
        causes_told.insert(error_type_name(failure) + " " + mem0_masked_message(failure)).second)
      _log_failure_cause("memory.add", failure);
  }
  co_return responses;
}

bool Mem0BaseClient::AddFootprint::matches(const MemoryRecord& record) const {
  if (!record.metadata.is_object() || !metadata.is_object()) return false;
  for (const auto& [key, value] : metadata.items()) {
    const auto stored = record.metadata.find(key);
    if (stored == record.metadata.end() || *stored != value) return false;
  }
  return !texts || (record.content && texts->contains(std::hash<std::string>{}(*record.content)));
}

host::Task<host::Json> Mem0BaseClient::_settle_lost_add(std::exception_ptr failure, const AddFootprint& footprint,
                                                        const AddHelperArgs& args, MemoryScope scope,
                                                        const std::vector<host::Json>& responses) {
  const std::optional<std::string> lost_by = mem0_lost_answer_cause(failure);
  if (!lost_by) std::rethrow_exception(failure);
  // The scopes written before this one answered their memories: those stand.
  std::vector<std::string> applied;
  for (const host::Json& response : responses)
    for (const MemoryRecord& record : _memory_records_from_results(_extract_response_items(response)))
      if (record.memory_id) applied.push_back(*record.memory_id);
  std::vector<MemoryRecord> found;
  bool whole = false;  // every row the add may have made was seen
  std::string_view settled_by = "listing";
  try {
    ScopeListing listing = co_await _list_scope(args.user_id, args.agent_id, {scope}, std::nullopt);
    for (MemoryRecord& record : listing.records)
      if (record.memory_id && footprint.matches(record)) found.push_back(std::move(record));
    whole = !listing.cut;
    if (listing.cut) {
      // Cut at the service's reach, the listing shows the owner's oldest memories: the add's
      // own, the newest, are asked for by its mark, though some of them were listed.
      settled_by = "search";
      std::shared_ptr<Mem0Provider> provider = client;
      Mem0ListAllCapability* lister = provider ? provider->as_list_all() : nullptr;
      const std::optional<std::size_t> reach = lister != nullptr ? lister->listing_reach() : std::nullopt;
      std::optional<std::vector<MemoryRecord>> marked;
      if (reach) marked = co_await _search_add_mark(footprint, args, scope, *reach);
      if (marked) {
        std::set<std::string> listed;
        for (const MemoryRecord& record : found) listed.insert(*record.memory_id);
        for (MemoryRecord& record : *marked)
          if (!listed.contains(*record.memory_id)) found.push_back(std::move(record));
        whole = true;
      }
    }
  } catch (const host::Exception& error) {
    // A success unreadable again, for a read: what answers is no memory service (a web page at
    // the configured address), so nothing of the add was kept by one.
    whole = *lost_by == http::UNREADABLE_ANSWER && http::applied_despite_failure(error) == *lost_by;
  }
  // None of its rows, and none can come later: the add was not applied, and fails as it would have.
  if (whole && found.empty() && !http::may_still_land(*lost_by)) std::rethrow_exception(failure);
  std::vector<std::string> ids;
  for (const MemoryRecord& record : found) ids.push_back(*record.memory_id);
  // A write the service may still be applying shows itself whole only by every memory it makes:
  // some of them now is no answer for the rest, which may land a moment later.
  const bool all_seen = !http::may_still_land(*lost_by) || (footprint.rows && found.size() >= *footprint.rows);
  if (whole && !found.empty() && all_seen) {
    // The rows holding this add's mark are its own: the add stood, and answers them.
    host::Json rows = host::Json::array();
    for (MemoryRecord& record : found)
      rows.push_back(host::Json{{"id", *record.memory_id},
                                {"memory", record.content ? host::Json(*record.content) : host::Json(nullptr)},
                                {"metadata", std::move(record.metadata)},
                                {"event", "ADD"}});
    warn_lost_answer_settled(*_logger, MEM0_OPERATION_ADD.label, *lost_by, settled_by, ids);
    co_return host::Json{{"results", std::move(rows)}};
  }
  // Not all could be seen, or not all yet of a write the service may still be applying: what
  // was found stands, and the rest is named by the add's mark, which its rows will carry.
  applied.insert(applied.end(), ids.begin(), ids.end());
  std::vector<std::string> unconfirmed;
  if (const auto mark = footprint.metadata.find(std::string(utils::MEMORY_ADD_MARK_METADATA_KEY));
      mark != footprint.metadata.end() && mark->is_string())
    unconfirmed.push_back(mark->get<std::string>());
  _log_failure_cause(MEM0_OPERATION_ADD.label, failure);
  raise_write_unconfirmed(MEM0_OPERATION_ADD.label, *lost_by, applied, unconfirmed);
}

host::Task<std::optional<std::vector<MemoryRecord>>> Mem0BaseClient::_search_add_mark(const AddFootprint& footprint,
                                                                                      const AddHelperArgs& args,
                                                                                      MemoryScope scope,
                                                                                      std::size_t reach) {
  const std::string mark_key(utils::MEMORY_ADD_MARK_METADATA_KEY);
  const auto mark = footprint.metadata.find(mark_key);
  if (mark == footprint.metadata.end()) co_return std::nullopt;
  std::optional<FilterDict> filters = _build_filters({.user_id = args.user_id,
                                                      .agent_id = args.agent_id,
                                                      .scopes = std::set<MemoryScope>{scope},
                                                      .metadata = host::Json{{mark_key, *mark}}});
  if (!filters) co_return std::nullopt;
  SearchParams params(footprint.query, str(ApiVersion::V2), std::move(*filters),
                      {.top_k = static_cast<int>(reach), .threshold = std::nullopt, .rerank = false});
  std::shared_ptr<Mem0Provider> provider = _provider("search");
  const host::Json rows = _extract_response_items(co_await provider->search(std::move(params).model_dump()));
  std::vector<MemoryRecord> found;
  const Mem0OwnerCheck owner = _owner_check(args.user_id, args.agent_id, {scope});
  for (MemoryRecord& record : _memory_records_from_results(owner.keep_owned(rows, *_logger)))
    if (record.memory_id && footprint.matches(record)) found.push_back(std::move(record));
  // A search that answered its whole reach may have left the add's rows out.
  if (found.empty() && rows.size() >= reach) co_return std::nullopt;
  co_return found;
}

}  // namespace vesk_memory::clients
