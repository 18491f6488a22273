#include "vesk_memory/clients/mem0/core/mem0_response_processor.hpp"

#include <array>
#include <chrono>
#include <string_view>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/time.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {

namespace {

using host::Json;
using vesk_core::Chunk;

const std::string KEY_RESULTS = "results";
const std::string KEY_DATA = "data";
const std::string KEY_MEMORIES = "memories";
const std::array<const std::string*, 3> CONTAINER_FIELDS = {&KEY_RESULTS, &KEY_DATA, &KEY_MEMORIES};
constexpr std::string_view ERR_NO_ADD_RESPONSE = "No response received from Mem0 add operation";
const std::string ERR_UNEXPECTED_TYPE = "Unexpected response type";
const std::string ERR_MISSING_RESULTS = "Missing 'results' key";
const std::string ERR_INVALID_RESULTS_FORMAT = "Invalid 'results' format";
constexpr std::string_view ACK_STATUS_PENDING = "PENDING";

// Keys of which at least one, beside "id", marks a mapping as one memory row.
constexpr std::array<std::string_view, 7> MEMORY_ROW_KEYS = {
    "text", "agent_id", "created_at", "memory", "user_id", "categories", "content"};

// Python's name of the value's kind, for the debug lines that report an unexpected kind.
// The text form of a value: a string as is, anything else as Python's str() prints it.
std::string text_form(const Json& value) { return host::py_str(value); }

const Json* find_key(const Json& mapping, std::string_view key) {
  auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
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

}  // namespace

Mem0ResponseProcessor::Mem0ResponseProcessor() : Mem0ResponseProcessor(host::system_clock()) {}

Mem0ResponseProcessor::Mem0ResponseProcessor(const host::Clock& clock)
    : _logger(vesk_core::LoggerManager().get_logger("Mem0ResponseProcessor")), _clock(&clock) {}

std::vector<Chunk> Mem0ResponseProcessor::process_add_response(
    const Json& result_or_results) const {
  if (result_or_results.is_null()) {
    _logger->error(ERR_NO_ADD_RESPONSE);
    throw host::RuntimeError(std::string(ERR_NO_ADD_RESPONSE));
  }
  const Items payloads = _normalize_add_payloads(result_or_results);
  if (payloads.empty()) {
    _logger->debug("%s: %s", ERR_UNEXPECTED_TYPE, host::py_type_name(result_or_results));
    std::vector<Chunk> rows;
    rows.push_back(_create_error_chunk(text_form(result_or_results), ERR_UNEXPECTED_TYPE));
    return rows;
  }
  auto [rows, total_items] = _process_payloads(payloads);
  _logger->info("Processed %s chunks from %s response(s); total items seen=%s", rows.size(),
                payloads.size(), total_items);
  return std::move(rows);
}

Mem0ResponseProcessor::Items Mem0ResponseProcessor::_normalize_add_payloads(
    const Json& result_or_results) {
  if (result_or_results.is_object()) return {&result_or_results};
  if (result_or_results.is_array()) {
    Items payloads = mapping_elements(result_or_results);
    // One stray element makes the whole list unrecognised.
    if (payloads.size() == result_or_results.size()) return payloads;
  }
  return {};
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
  const Json* results = find_key(payload, KEY_RESULTS);
  if (results == nullptr) {
    _logger->debug("[process_add_response] %s in payload #%s", ERR_MISSING_RESULTS, idx);
    Rows out{{}, 0};
    out.first.push_back(_create_error_chunk(text_form(payload), ERR_MISSING_RESULTS));
    return out;
  }
  if (!results->is_array()) {
    _logger->debug("[process_add_response] %s: %s", ERR_INVALID_RESULTS_FORMAT, host::py_type_name(*results));
    Rows out{{}, 0};
    out.first.push_back(_create_error_chunk(text_form(*results), ERR_INVALID_RESULTS_FORMAT));
    return out;
  }
  return _process_results_list(*results);
}

Mem0ResponseProcessor::Rows Mem0ResponseProcessor::_process_results_list(const Json& results) const {
  Rows out{{}, results.size()};
  out.first.reserve(results.size());
  std::size_t i = 0;
  for (const Json& item : results) {
    ++i;
    if (item.is_object()) {
      Chunk row = _create_chunk_from_mem0_response(item);
      _logger->debug("[process_add_response] item %s -> chunk id=%s", i, row.id);
      out.first.push_back(std::move(row));
    } else {
      _logger->debug("[process_add_response] %s: %s", ERR_UNEXPECTED_TYPE, host::py_type_name(item));
      out.first.push_back(_create_error_chunk(text_form(item), "Invalid result item"));
    }
  }
  return out;
}

std::vector<Chunk> Mem0ResponseProcessor::process_retrieve_response(const Json& result) const {
  if (!host::truthy(result)) {
    _logger->debug("Empty or None retrieve response");
    return {};
  }
  if (result.is_string()) {
    _logger->debug("Retrieve response is str; converting to error chunk");
    std::vector<Chunk> rows;
    rows.push_back(_create_error_chunk(result.get<std::string>(), ERR_UNEXPECTED_TYPE));
    return rows;
  }
  const Items items = _extract_result_list(result);
  if (items.empty()) {
    _logger->debug("No processable items extracted from retrieve response");
    return {};
  }
  std::vector<Chunk> rows;
  rows.reserve(items.size());
  std::size_t i = 0;
  for (const Json* item : items) {
    Chunk row = _create_chunk_from_mem0_response(*item);
    _logger->debug("Processed retrieve item %s -> chunk id=%s", ++i, row.id);
    rows.push_back(std::move(row));
  }
  _logger->info("Successfully processed %s memory chunks", rows.size());
  return rows;
}

Mem0ResponseProcessor::Items Mem0ResponseProcessor::_extract_result_list(const Json& result) const {
  if (result.is_array()) return mapping_elements(result);
  if (!result.is_object()) return {};
  // The first container key holding a list decides, even when that list yields nothing.
  for (const std::string* key : CONTAINER_FIELDS) {
    const Json* value = find_key(result, *key);
    if (value != nullptr && value->is_array()) return mapping_elements(*value);
  }
  if (_looks_like_single_item(result)) return {&result};
  Json keys = Json::array();
  for (const auto& entry : result.items()) keys.push_back(entry.key());
  _logger->debug("Unexpected retrieve dict shape. Available keys: %s", keys);
  return {};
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

Chunk Mem0ResponseProcessor::_create_chunk_from_mem0_response(const Json& mem0_response) const {
  // The row's own "event" wins, even a null one, over a nested one and over the default.
  const Json* own_event = find_key(mem0_response, "event");
  const Json event = own_event ? *own_event : Json(str(MemoryOperationType::RETRIEVE));

  const Json* id = find_key(mem0_response, "id");
  const Json* memory = find_key(mem0_response, "memory");
  const Json* score = find_key(mem0_response, "score");

  Json metadata = Json::object();
  for (const auto& entry : mem0_response.items()) {
    const std::string& key = entry.key();
    if (key == "id" || key == "memory" || key == "score") continue;
    metadata[key] = entry.value();
  }
  if (auto nested = metadata.find("metadata"); nested != metadata.end()) {
    if (nested->is_null()) {
      metadata.erase(nested);
    } else if (nested->is_object()) {
      Json inner = std::move(*nested);
      metadata.erase("metadata");
      // A key already present keeps its place and takes the nested value; new keys follow.
      for (auto& entry : inner.items()) metadata[entry.key()] = std::move(entry.value());
    }
    // Any other kind of value stays as the plain entry "metadata".
  }
  metadata["event"] = event;

  return Chunk{.id = (id == nullptr || id->is_null()) ? std::string() : text_form(*id),
               .content = memory == nullptr ? std::optional<std::string>(std::string())
                                            : content_of(*memory),
               .metadata = std::move(metadata),
               .score = score == nullptr ? std::nullopt : score_of(*score)};
}

Chunk Mem0ResponseProcessor::_create_async_add_ack_chunk(const Json& payload) const {
  const Json* event_id = find_key(payload, "event_id");
  if (event_id == nullptr) throw host::KeyError("'event_id'");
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
  if (!payload.is_object()) {
    rows.push_back(_create_error_chunk(text_form(payload), ERR_UNEXPECTED_TYPE));
    return rows;
  }
  const Json* event_id = find_key(payload, "event_id");
  if (event_id == nullptr || !event_id->is_string()) {
    rows.push_back(_create_error_chunk(text_form(payload), "Invalid delete acknowledgement"));
    return rows;
  }
  rows.push_back(_create_async_delete_ack_chunk(payload));
  return rows;
}

Chunk Mem0ResponseProcessor::_create_async_delete_ack_chunk(const Json& payload) const {
  const Json* event_id = find_key(payload, "event_id");
  if (event_id == nullptr) throw host::KeyError("'event_id'");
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
    throw host::ValueError("Response does not contain required memory fields");
  }
  return _create_chunk_from_mem0_response(mem0_response);
}

Chunk Mem0ResponseProcessor::_create_error_chunk(std::string content, std::string error_type) const {
  // One reading of the clock for both the id and the timestamp, so they always agree.
  const host::UtcTime now = _clock->now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());

  Json metadata = Json::object();
  metadata["event"] = "ERROR";
  metadata["error_type"] = std::move(error_type);
  metadata["timestamp"] = host::isoformat(host::to_local(now).time);
  return Chunk{.id = "error_" + std::to_string(seconds.count()),
               .content = std::move(content),
               .metadata = std::move(metadata),
               .score = std::nullopt};
}

}  // namespace vesk_memory::clients
