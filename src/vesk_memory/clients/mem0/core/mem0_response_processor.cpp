#include "vesk_memory/clients/mem0/core/mem0_response_processor.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "host/errors.hpp"
#include "host/json_fields.hpp"
#include "host/json_object.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "vesk_memory/enums.hpp"
#include "vesk_memory/utils/metadata.hpp"

namespace vesk_memory::clients {

namespace {

using host::Json;
using vesk_core::Chunk;

const std::string KEY_RESULTS = "results";
const std::string KEY_DATA = "data";
const std::string KEY_MEMORIES = "memories";
const std::array<const std::string*, 3> CONTAINER_FIELDS = {&KEY_RESULTS, &KEY_DATA, &KEY_MEMORIES};
constexpr std::string_view ERR_NO_ADD_RESPONSE = "No response received from Mem0 add operation";
// What the answers are called in the errors they raise.
constexpr std::string_view ADD_ANSWER = "Mem0 add answer";
constexpr std::string_view ADD_RESULT = "Mem0 add result";
constexpr std::string_view RETRIEVE_ANSWER = "Mem0 retrieve answer";
constexpr std::string_view DELETE_ANSWER = "Mem0 delete answer";
constexpr std::string_view ACK_STATUS_PENDING = "PENDING";


// Python's name of the value's kind, for the debug lines that report an unexpected kind.
// The text form of a value: a string as is, anything else as Python's str() prints it.
std::string text_form(const Json& value) { return host::py_str(value); }

// Walks the entry array itself: every row of an answer is looked up several times, and the
// general lookup of the JSON type costs several times more.
const Json* find_key(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  for (const auto& [name, value] : mapping.get_ref<const Json::object_t&>())
    if (name.size() == key.size() && std::string_view(name) == key) return &value;
  return nullptr;
}

Json* find_key(Json& mapping, std::string_view key) {
  return const_cast<Json*>(find_key(std::as_const(mapping), key));
}

// The mapping elements of a list, in order; the others are dropped.
std::vector<const Json*> mapping_elements(const Json& list) {
  std::vector<const Json*> items;
  for (const Json& element : list)
    if (element.is_object()) items.push_back(&element);
  return items;
}

// A row's content is text or null. Text that is not a string is kept in its text form
// rather than dropped.
std::optional<std::string> content_of(const Json& memory) {
  if (memory.is_null()) return std::nullopt;
  if (memory.is_string()) return memory.get<std::string>();
  return text_form(memory);
}

// A row's score is a number or null; any other kind of value cannot be ranked and is null.
std::optional<double> score_of(const Json& score) {
  if (score.is_number()) return score.get<double>();
  return std::nullopt;
}

// Drops a row's "id", "memory" and "score" and its null "metadata" (a nested mapping has been
// moved out, leaving null), closing up the others in place, in order.
void close_up_row_entries(Json::object_t& row) {
  Json::object_t::value_type* entries = row.data();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    // Compared as views: the length decides most keys without reading them.
    const std::string_view name = entries[i].first;
    if (name == "id" || name == "memory" || name == "score") continue;
    if (name == "metadata" && entries[i].second.is_null()) continue;
    if (kept != i) {
      // The key is copied before the place is emptied, so nothing can throw with it empty.
      std::string key = entries[i].first;
      std::destroy_at(&entries[kept]);
      std::construct_at(&entries[kept], std::move(key), std::move(entries[i].second));
    }
    ++kept;
  }
  row.erase(row.begin() + static_cast<std::ptrdiff_t>(kept), row.end());
}

}  // namespace

namespace {

// Where the rows of `answer` stand: the answer itself, its "results", or nowhere (no rows).
const Json* answer_rows_in(const Json& answer) {
  if (answer.is_array()) return &answer;
  if (answer.is_object()) {
    const Json* rows = host::json_find(answer, KEY_RESULTS, RETRIEVE_ANSWER);
    return rows ? &host::require_array(*rows, "Mem0 retrieve answer['results']") : nullptr;
  }
  if (!host::truthy(answer)) return nullptr;
  host::require_object(answer, RETRIEVE_ANSWER);
  return nullptr;  // not reached: a truthy scalar is refused above
}

}  // namespace

host::Json mem0_answer_rows(const Json& answer) {
  const Json* rows = answer_rows_in(answer);
  return rows ? *rows : Json::array();
}

host::Json mem0_answer_rows(Json&& answer) {
  const Json* rows = answer_rows_in(answer);
  return rows ? std::move(const_cast<Json&>(*rows)) : Json::array();
}

Mem0ResponseProcessor::Mem0ResponseProcessor()
    : _logger(vesk_core::LoggerManager().get_logger("Mem0ResponseProcessor")) {}

std::vector<Chunk> Mem0ResponseProcessor::process_add_response(
    const Json& result_or_results) const {
  if (result_or_results.is_null()) {
    _logger->error(ERR_NO_ADD_RESPONSE);
    throw host::in_own_words(host::RuntimeError(std::string(ERR_NO_ADD_RESPONSE)));
  }
  const Items payloads = _normalize_add_payloads(result_or_results);
  auto [rows, total_items] = _process_payloads(payloads);
  _logger->info("Processed %s chunks from %s response(s); total items seen=%s", rows.size(),
                payloads.size(), total_items);
  return std::move(rows);
}

Mem0ResponseProcessor::Items Mem0ResponseProcessor::_normalize_add_payloads(
    const Json& result_or_results) {
  if (!result_or_results.is_array()) return {&host::require_object(result_or_results, ADD_ANSWER)};
  // A list is one payload per scope; an empty list or a stray element is no add answer.
  if (result_or_results.empty()) host::require_object(result_or_results, ADD_ANSWER);
  Items payloads;
  payloads.reserve(result_or_results.size());
  for (const Json& payload : result_or_results) payloads.push_back(&host::require_object(payload, ADD_ANSWER));
  return payloads;
}

Mem0ResponseProcessor::Rows Mem0ResponseProcessor::_process_payloads(const Items& payloads) const {
  Rows out{{}, 0};
  std::size_t idx = 0;
  for (const Json* payload : payloads) {
    auto [rows, seen] = _process_single_payload(*payload, ++idx);
    for (Chunk& row : rows) out.first.push_back(std::move(row));
    out.second += seen;
  }
  return out;
}

Mem0ResponseProcessor::Rows Mem0ResponseProcessor::_process_single_payload(const Json& payload,
                                                                            std::size_t idx) const {
  // An acknowledgement may carry "results" too; it is still only an acknowledgement.
  if (_looks_like_async_add_ack(payload)) {
    _logger->debug("[process_add_response] payload #%s recognized as async add acknowledgement",
                   idx);
    Rows out{{}, 1};
    out.first.push_back(_create_async_add_ack_chunk(payload));
    return out;
  }
  return _process_results_list(
      host::require_array(host::json_member(payload, KEY_RESULTS, ADD_ANSWER), "Mem0 add answer['results']"));
}

Mem0ResponseProcessor::Rows Mem0ResponseProcessor::_process_results_list(const Json& results) const {
  Rows out{{}, results.size()};
  out.first.reserve(results.size());
  std::size_t i = 0;
  for (const Json& item : results) {
    ++i;
    // A queued add answers per item too ({"results": [{"message", "status": "PENDING",
    // "event_id"}]}): each is an acknowledgement, not a memory row without an id.
    Chunk row = _looks_like_async_add_ack(item)
                    ? _create_async_add_ack_chunk(item)
                    : _create_chunk_from_mem0_response(host::require_object(item, ADD_RESULT));
    _logger->debug("[process_add_response] item %s -> chunk id=%s", i, row.id);
    out.first.push_back(std::move(row));
  }
  return out;
}

std::vector<Chunk> Mem0ResponseProcessor::process_retrieve_response(const Json& result) const {
  if (!host::truthy(result)) {
    _logger->debug("Empty or None retrieve response");
    return {};
  }
  // A text where rows belong is the service's message, never a memory.
  if (result.is_string()) host::require_object(result, RETRIEVE_ANSWER);
  return _retrieve_rows(_extract_result_list(result), /*owned=*/false);
}

std::vector<Chunk> Mem0ResponseProcessor::process_retrieve_response(Json&& result) const {
  if (!host::truthy(result)) {
    _logger->debug("Empty or None retrieve response");
    return {};
  }
  if (result.is_string()) host::require_object(result, RETRIEVE_ANSWER);
  return _retrieve_rows(_extract_result_list(result), /*owned=*/true);
}

std::vector<Chunk> Mem0ResponseProcessor::_retrieve_rows(const Items& items, bool owned) const {
  if (items.empty()) {
    _logger->debug("No processable items extracted from retrieve response");
    return {};
  }
  std::vector<Chunk> rows;
  rows.reserve(items.size());
  std::size_t i = 0;
  for (const Json* item : items) {
    // An owned item is part of a payload the caller gave up: moving from it is safe.
    Chunk row = owned ? _create_chunk_from_mem0_response(std::move(const_cast<Json&>(*item)))
                      : _create_chunk_from_mem0_response(*item);
    _logger->debug("Processed retrieve item %s -> chunk id=%s", ++i, row.id);
    rows.push_back(std::move(row));
  }
  _logger->info("Successfully processed %s memory chunks", rows.size());
  return rows;
}

Mem0ResponseProcessor::MappingShape Mem0ResponseProcessor::_shape_of(const Json& result) {
  // One pass over the keys, as every row of an answer comes through here: the container
  // lists, and whether the mapping is a row itself.
  std::array<const Json*, CONTAINER_FIELDS.size()> containers{};
  bool has_id = false;
  bool has_row_key = false;
  for (const auto& [key, value] : result.get_ref<const Json::object_t&>()) {
    for (std::size_t i = 0; i < CONTAINER_FIELDS.size(); ++i)
      if (value.is_array() && key == *CONTAINER_FIELDS[i]) containers[i] = &value;
    const std::string_view name = key;
    if (name == "id") has_id = true;
    else if (!has_row_key && std::ranges::find(MEMORY_ROW_KEYS, name) != MEMORY_ROW_KEYS.end()) has_row_key = true;
  }
  // The first container key holding a list decides, even when that list yields nothing.
  for (const Json* list : containers)
    if (list != nullptr) return {.list = list, .is_row = false};
  return {.list = nullptr, .is_row = has_id && has_row_key};
}

Mem0ResponseProcessor::Items Mem0ResponseProcessor::_extract_result_list(const Json& result) const {
  if (result.is_array()) return mapping_elements(result);
  if (!result.is_object()) return {};
  const MappingShape shape = _shape_of(result);
  if (shape.list != nullptr) return mapping_elements(*shape.list);
  if (shape.is_row) return {&result};
  Json keys = Json::array();
  for (const auto& entry : result.items()) keys.push_back(entry.key());
  _logger->debug("Unexpected retrieve dict shape. Available keys: %s", keys);
  return {};
}

void Mem0ResponseProcessor::append_retrieve_rows(Json&& result, std::vector<Chunk>& rows) const {
  // A mapping that is one memory row, the shape of each row of an answer: converted as
  // _retrieve_rows() converts a list of one, without making the list.
  if (result.is_object() && !result.empty()) {
    if (const MappingShape shape = _shape_of(result); shape.list == nullptr && shape.is_row) {
      append_read_row(_create_chunk_from_mem0_response(std::move(result)), rows);
      return;
    }
  }
  for (Chunk& row : process_retrieve_response(std::move(result))) rows.push_back(std::move(row));
}

void Mem0ResponseProcessor::append_read_row(Chunk row, std::vector<Chunk>& rows) const {
  _logger->debug("Processed retrieve item %s -> chunk id=%s", std::size_t{1}, row.id);
  rows.push_back(std::move(row));
  _logger->info("Successfully processed %s memory chunks", std::size_t{1});
}

bool Mem0ResponseProcessor::_looks_like_single_item(const Json& payload) {
  if (!payload.is_object() || !payload.contains("id")) return false;
  for (std::string_view key : MEMORY_ROW_KEYS)
    if (payload.contains(key)) return true;
  return false;
}

bool Mem0ResponseProcessor::_looks_like_async_add_ack(const Json& payload) {
  if (!payload.is_object()) return false;
  const Json* status = find_key(payload, "status");
  const Json* event_id = find_key(payload, "event_id");
  return status != nullptr && status->is_string() &&
         status->get_ref<const std::string&>() == ACK_STATUS_PENDING && event_id != nullptr &&
         event_id->is_string();
}

void mem0_complete_row_metadata(Json::object_t& entries, Json::object_t* nested, Json event) {
  const auto set_entry = [&entries](const std::string& key, Json value, std::size_t searched) {
    const auto end = entries.begin() + static_cast<std::ptrdiff_t>(searched);
    const auto at = std::find_if(entries.begin(), end, [&key](const auto& entry) { return entry.first == key; });
    if (at != end) {
      at->second = std::move(value);
    } else {
      entries.emplace_back(key, std::move(value));
    }
  };
  if (nested != nullptr && !nested->empty()) {
    // The nested keys are distinct: only the row's own entries can hold one already.
    const std::size_t own_entries = entries.size();
    for (auto& [key, value] : *nested) {
      // The add's mark tells its rows to a read-back only; a reader never sees it.
      if (key == utils::MEMORY_ADD_MARK_METADATA_KEY) continue;
      set_entry(key, std::move(value), own_entries);
    }
    // The emptied shell is cleared before it ends: a mapping that ends holding entries, even
    // moved-from ones, first sets them aside in a list of its own.
    nested->clear();
  }
  set_entry("event", std::move(event), entries.size());
}

void mem0_drop_add_mark(Json& row) {
  if (!row.is_object()) return;
  const std::string mark(utils::MEMORY_ADD_MARK_METADATA_KEY);
  row.erase(mark);
  if (const auto nested = row.find("metadata"); nested != row.end() && nested->is_object()) nested->erase(mark);
}

Chunk Mem0ResponseProcessor::_create_chunk_from_mem0_response(Json mem0_response) const {
  // The row's own "event" wins, even a null one, over a nested one and over the default.
  const Json* own_event = find_key(mem0_response, "event");
  Json event = own_event ? *own_event : Json(str(MemoryOperationType::RETRIEVE));

  Json* id = find_key(mem0_response, "id");
  Json* memory = find_key(mem0_response, "memory");
  const Json* score = find_key(mem0_response, "score");
  // The row is this call's own: its texts move into the result row.
  std::string id_text = (id == nullptr || id->is_null()) ? std::string()
                        : id->is_string()                ? std::move(id->get_ref<std::string&>())
                                                         : text_form(*id);
  std::optional<std::string> content =
      memory == nullptr    ? std::optional<std::string>(std::string())
      : memory->is_string() ? std::optional<std::string>(std::move(memory->get_ref<std::string&>()))
                            : content_of(*memory);
  const std::optional<double> score_value = score == nullptr ? std::nullopt : score_of(*score);

  // The row becomes the metadata in place. Its own entries come first in its order; a nested
  // "metadata" mapping is lifted in after them (a key already present keeps its place and
  // takes the nested value), a null one is dropped, any other kind stays a plain entry.
  Json metadata = mem0_response.is_object() ? std::move(mem0_response) : Json::object();
  Json nested;
  if (Json* found = find_key(metadata, "metadata"); found != nullptr && found->is_object()) nested = std::move(*found);
  const std::size_t nested_size = nested.is_object() ? nested.size() : 0;
  close_up_row_entries(metadata.get_ref<Json::object_t&>());
  host::reserve_json_entries(metadata.get_ref<Json::object_t&>(), metadata.size() + nested_size + 1);
  Json::object_t* nested_entries = nested.is_object() ? &nested.get_ref<Json::object_t&>() : nullptr;
  mem0_complete_row_metadata(metadata.get_ref<Json::object_t&>(), nested_entries, std::move(event));

  return Chunk{.id = std::move(id_text),
               .content = std::move(content),
               .metadata = std::move(metadata),
               .score = score_value};
}

Chunk Mem0ResponseProcessor::_create_async_add_ack_chunk(const Json& payload) const {
  const Json* event_id = find_key(payload, "event_id");
  if (event_id == nullptr) throw host::in_own_words(host::KeyError("'event_id'"));
  const Json* message = find_key(payload, "message");
  const Json* status = find_key(payload, "status");

  Json metadata = Json::object();
  metadata["event"] = str(MemoryOperationType::ADD);
  metadata["status"] = status ? *status : Json(nullptr);
  metadata["event_id"] = *event_id;
  return Chunk{.id = text_form(*event_id),
               .content = message ? text_form(*message)
                                  : "Memory processing has been queued for background execution",
               .metadata = std::move(metadata),
               .score = std::nullopt};
}

std::vector<Chunk> Mem0ResponseProcessor::process_delete_ack_response(const Json& payload) const {
  std::vector<Chunk> rows;
  if (payload.is_null()) return rows;
  // Only an acknowledgement naming its event counts: anything else says nothing was deleted.
  host::json_field<std::string>(payload, "event_id", DELETE_ANSWER);
  rows.push_back(_create_async_delete_ack_chunk(payload));
  return rows;
}

Chunk Mem0ResponseProcessor::_create_async_delete_ack_chunk(const Json& payload) const {
  const Json* event_id = find_key(payload, "event_id");
  if (event_id == nullptr) throw host::in_own_words(host::KeyError("'event_id'"));
  const Json* message = find_key(payload, "message");

  Json metadata = Json::object();
  metadata["event"] = str(MemoryOperationType::DELETE);
  metadata["event_id"] = *event_id;
  return Chunk{.id = text_form(*event_id),
               .content = message ? text_form(*message) : "Delete in progress. This may take some time.",
               .metadata = std::move(metadata),
               .score = std::nullopt};
}

Chunk Mem0ResponseProcessor::process_single_memory_response(const Json& mem0_response) const {
  if (!_looks_like_single_item(mem0_response)) {
    _logger->error("Response does not appear to be a valid memory object");
    throw host::in_own_words(host::ValueError("Response does not contain required memory fields"));
  }
  return _create_chunk_from_mem0_response(mem0_response);
}

}  // namespace vesk_memory::clients
