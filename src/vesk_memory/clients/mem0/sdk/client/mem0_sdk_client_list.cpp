// Mem0SDKClient's listing: pages read straight from the engine's vector store, shaped like the
// engine's own listing rows; the scope enumeration and the by-id lookup that update and delete
// resolve their targets with.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/json_object.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "mem0/memory/item.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/base.hpp"
#include "mem0/vector_stores/filters.hpp"
#include "mem0/vector_stores/store_reads.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/clients/mem0/core/mem0_row_rule.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client_detail.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_memory_items.hpp"

namespace vesk_memory::clients {

using host::Json;
using vesk_core::Chunk;

namespace mem0_sdk_detail {

namespace {

constexpr std::string_view PROMOTED_PAYLOAD_KEYS[] = {"user_id", "agent_id", "run_id", "actor_id", "role"};
constexpr std::string_view CORE_PAYLOAD_KEYS[] = {"data", "hash", "created_at", "updated_at", "id"};
// Positions in CORE_PAYLOAD_KEYS.
constexpr std::size_t CORE_DATA = 0;
constexpr std::size_t CORE_HASH = 1;
constexpr std::size_t CORE_CREATED_AT = 2;
constexpr std::size_t CORE_UPDATED_AT = 3;
// The page size of a scope enumeration by offset.
constexpr int SCOPE_ENUMERATION_PAGE_SIZE = 100;
// The page size of a walked scope enumeration: larger, as every page is one round trip and the
// whole scope is held in memory anyway.
constexpr int SCOPE_WALK_PAGE_SIZE = 1'000;

// The row offset of page `page` (from 1) of `page_size` rows; pages below 1 read from the
// start. Nothing when the offset exceeds what 64 bits count: no store holds such a row.
std::optional<std::int64_t> page_offset(std::int64_t page, std::int64_t page_size) {
  if (page <= 1 || page_size <= 0) return 0;
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(page - 1, page_size, &offset)) return std::nullopt;
  return offset;
}

// A store's listing walk held together with the store it needs; members end in reverse order,
// so the walk always ends first.
struct StoreWalk {
  std::shared_ptr<mem0::VectorStoreBase> store;
  std::unique_ptr<mem0::ListCursor> cursor;
};

// The listing's identifier rule: a filter tree naming no owner would list every owner's rows.
void require_scope_ids(const Json& filters) {
  if (!_filter_tree_contains_scope_ids(filters)) {
    throw host::in_own_words(host::ValueError(
        "When 'conversation_id' is not provided (classic mode), at least one of 'user_id', 'agent_id', or 'run_id' "
        "must be specified for get_all."));
  }
}

Json payload_entry(const Json& payload, const char* key) {
  const auto it = payload.find(key);
  return it == payload.end() ? Json() : *it;
}

}  // namespace

namespace {

// One listing row from a store row's id and payload. `Payload` is Json when the payload is
// this call's own (its values move into the row) or const Json when the store shares it with
// other readers (its values are copied straight into place, never the whole mapping first).
template <class Payload>
Json listing_row(std::string id, Payload& given) {
  constexpr bool own = !std::is_const_v<Payload>;
  static const Json EMPTY = Json::object();
  const auto value_of = [](Payload& value) -> Json {
    if constexpr (own) {
      return std::move(value);
    } else {
      return value;
    }
  };
  using Entries = std::conditional_t<own, Json::object_t, const Json::object_t>;
  Entries& payload_entries = [&given]() -> Entries& {
    if constexpr (own) {
      if (!given.is_object()) given = Json::object();
      return given.template get_ref<Json::object_t&>();
    } else {
      return given.is_object() ? given.template get_ref<const Json::object_t&>() : EMPTY.get_ref<const Json::object_t&>();
    }
  }();
  // One pass over the payload: the core and promoted values are picked out, every other
  // entry goes into the metadata in the payload's order (its keys are distinct already).
  std::array<Payload*, std::size(CORE_PAYLOAD_KEYS)> core{};
  std::array<Payload*, std::size(PROMOTED_PAYLOAD_KEYS)> promoted{};
  Json metadata = host::json_object_with_room(payload_entries.size());
  Json::object_t& metadata_entries = metadata.get_ref<Json::object_t&>();
  for (auto& [key, value] : payload_entries) {
    if (const auto at = std::ranges::find(CORE_PAYLOAD_KEYS, key); at != std::end(CORE_PAYLOAD_KEYS)) {
      core[static_cast<std::size_t>(at - std::begin(CORE_PAYLOAD_KEYS))] = &value;
    } else if (const auto at = std::ranges::find(PROMOTED_PAYLOAD_KEYS, key); at != std::end(PROMOTED_PAYLOAD_KEYS)) {
      promoted[static_cast<std::size_t>(at - std::begin(PROMOTED_PAYLOAD_KEYS))] = &value;
    } else {
      metadata_entries.emplace_back(key, value_of(value));
    }
  }
  // Built in MemoryItem::model_dump's key order; the keys are distinct, so each entry is
  // appended without a lookup. Values go in whole: a JSON text built anew from a string costs
  // an allocation even when the string is moved. The creation time is normalised before the
  // update time.
  const auto text_of = [&value_of](Payload* value, const char* otherwise) {
    if (value == nullptr || value->is_null()) return otherwise ? Json(otherwise) : Json(nullptr);
    return value->is_string() ? value_of(*value) : Json(host::py_str(*value));
  };
  const auto timestamp = [](Payload* value) -> Json {
    if (value == nullptr) return nullptr;
    if constexpr (own) {
      return mem0::normalized_iso_timestamp_json(std::move(*value));
    } else {
      std::optional<std::string> text = mem0::_normalize_iso_timestamp_to_utc(*value);
      return text ? Json(std::move(*text)) : Json(nullptr);
    }
  };
  Json mapping = host::json_object_with_room(6 + promoted.size());
  Json::object_t& entries = mapping.get_ref<Json::object_t&>();
  entries.emplace_back("id", std::move(id));
  entries.emplace_back("memory", text_of(core[CORE_DATA], ""));
  entries.emplace_back("hash", text_of(core[CORE_HASH], nullptr));
  entries.emplace_back("metadata", metadata_entries.empty() ? Json(nullptr) : std::move(metadata));
  entries.emplace_back("created_at", timestamp(core[CORE_CREATED_AT]));
  entries.emplace_back("updated_at", timestamp(core[CORE_UPDATED_AT]));
  for (std::size_t i = 0; i < promoted.size(); ++i) {
    if (promoted[i] != nullptr) entries.emplace_back(std::string(PROMOTED_PAYLOAD_KEYS[i]), value_of(*promoted[i]));
  }
  if constexpr (own) {
    // Cleared before it ends: a mapping that ends holding entries, even moved-from ones,
    // first sets them aside in a list of its own.
    payload_entries.clear();
  }
  return mapping;
}

}  // namespace

Json _format_vector_store_list_results(std::vector<mem0::OutputData> memories_result) {
  Json shaped = Json::array();
  shaped.get_ref<Json::array_t&>().reserve(memories_result.size());
  std::size_t position = 0;
  for (mem0::OutputData& row : memories_result) {
    // A store row whose payload is no mapping holds no memory: dropped, the rest kept.
    if (const Json& payload = *row.payload; !payload.is_object()) {
      static const std::shared_ptr<vesk_core::Logger> logger = vesk_core::LoggerManager().get_logger("Mem0SDKClient");
      report_dropped_row(*logger, "vector store listing", position++,
                         "payload is " + std::string(host::py_type_name(payload)) + ", not a mapping");
      continue;
    }
    ++position;
    if (Json* own = row.payload.sole()) {
      shaped.push_back(listing_row(std::move(row.id), *own));
    } else {
      shaped.push_back(listing_row(std::move(row.id), *row.payload));
    }
  }
  return shaped;
}

Json _sdk_memory_records_from_results(const Json& results) {
  Json records = Json::array();
  if (!results.is_array()) return records;
  for (const Json& row : results) {
    if (!row.is_object()) continue;
    const Json metadata = payload_entry(row, "metadata");
    Json record = Json::object();
    record["memory_id"] = payload_entry(row, "id");
    record["content"] = payload_entry(row, "memory");
    record["metadata"] = metadata.is_object() ? metadata : Json::object();
    for (std::string_view key : SDK_DELETE_SNAPSHOT_KEYS) {
      const auto it = row.find(std::string(key));
      if (it != row.end()) record[std::string(key)] = *it;
    }
    records.push_back(std::move(record));
  }
  return records;
}

MemoryRecord _memory_record_from_sdk_record(const Json& record) {
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const Json value = payload_entry(record, key);
    if (value.is_null()) return std::nullopt;
    return value.is_string() ? value.get<std::string>() : host::py_str(value);
  };
  const Json metadata = payload_entry(record, "metadata");
  return MemoryRecord{.memory_id = text("memory_id"),
                      .content = text("content"),
                      .metadata = metadata.is_object() ? metadata : Json::object()};
}

Json _flatten_mem0_metadata(const Json& metadata) {
  if (!metadata.is_object()) return Json::object();
  Json flat = metadata;
  const auto nested = flat.find("metadata");
  if (nested == flat.end()) return flat;
  if (nested->is_object()) {
    const Json lifted = *nested;
    flat.erase("metadata");
    for (const auto& [key, value] : lifted.items()) flat[key] = value;
  } else if (nested->is_null()) {
    flat.erase("metadata");
  }
  return flat;
}

}  // namespace mem0_sdk_detail

using mem0_sdk_detail::_format_vector_store_list_results;
using mem0_sdk_detail::_sdk_memory_records_from_results;

host::Task<std::vector<Chunk>> Mem0SDKClient::list_memories(ListMemoriesArgs args) {
  // As every operation: the identifiers admitted outside the failure policy (a refused id
  // reaches the caller), the rest within the operation's limit and under its policy.
  return _run_admitted(MEM0_OPERATION_LIST_MEMORIES, std::move(args), ADMIT_IDENTIFIERS,
                       [this](ListMemoriesArgs admitted) { return _list_memories_admitted(std::move(admitted)); });
}

host::Task<std::vector<Chunk>> Mem0SDKClient::_list_memories_admitted(ListMemoriesArgs args) {
  const std::optional<std::set<MemoryScope>> scopes =
      co_await _prepare_scoped_operation({.method_name = "list_memories",
                                          .user_id = args.user_id,
                                          .agent_id = args.agent_id,
                                          .scopes = args.scopes,
                                          .default_scopes = USER_SCOPE_ONLY,
                                          .log_kwargs = {{"page", args.page},
                                                         {"page_size", args.page_size},
                                                         {"keywords", args.keywords}}});
  if (!scopes) co_return std::vector<Chunk>{};

  std::optional<FilterDict> tree;
  bool invalid_window = false;
  try {
    tree = filter_builder.build_search_filters({.user_id = args.user_id,
                                                .agent_id = args.agent_id,
                                                .scopes = *scopes,
                                                .metadata = args.metadata,
                                                .app_id = app_id,
                                                .keywords = args.keywords});
  } catch (const host::ValueError& e) {
    // The library's own words of the cause; the message, which may quote the caller's values, at debug.
    _logger->error("memory_filter_validation_failed error_type=%s%s", e.class_name(),
                   failure_message_field(std::current_exception()));
    log_failure_detail(*_logger, "memory_filter_validation_detail", std::current_exception());
    invalid_window = true;
  }
  if (invalid_window) co_return std::vector<Chunk>{};

  const std::optional<Json> filters = _to_sdk_filters(tree);
  if (!filters) co_return std::vector<Chunk>{};

  // A page whose offset no 64-bit count reaches holds no row.
  const std::optional<std::int64_t> offset = mem0_sdk_detail::page_offset(args.page, args.page_size);
  if (!offset) co_return std::vector<Chunk>{};
  _expect_parse_job(args.page_size);
  Json page = co_await _get_formatted_memories_page(args.user_id, args.agent_id, filters, args.page_size, *offset);
  // Whatever the store answers, only the caller's own rows are shown.
  page = _owner_check(args.user_id, args.agent_id, *scopes).keep_owned(std::move(page), *_logger);
  if (page.empty()) co_return std::vector<Chunk>{};

  std::vector<Chunk> chunks = co_await _chunks_from_retrieve_payloads_parallel(std::move(page));
  std::vector<Chunk> sorted = important_policy.sort_chunks_by_importance(std::move(chunks));
  _log_method_success("list_memories");
  co_return sorted;
}

host::Task<Json> Mem0SDKClient::_get_formatted_memories_page(std::optional<std::string> /*user_id*/,
                                                             std::optional<std::string> /*agent_id*/,
                                                             std::optional<Json> filters_payload, std::int64_t limit,
                                                             std::int64_t offset) {
  Json filters = filters_payload && host::truthy(*filters_payload) ? std::move(*filters_payload) : Json::object();
  mem0_sdk_detail::require_scope_ids(filters);
  const std::shared_ptr<mem0::AsyncMemory> engine = _require_engine("vector_store");
  std::shared_ptr<mem0::VectorStoreBase> store = engine->vector_store();
  if (!store) throw host::in_own_words(host::AttributeError("'NoneType' object has no attribute 'list'"));

  const mem0::Signature list_callable = store->list_signature();
  const bool count_is_top_k = mem0_sdk_detail::_sdk_result_count_param_name(&list_callable) ==
                              mem0_sdk_detail::SDK_READ_COUNT_PARAM_TOP_K;
  const bool server_offset =
      mem0_sdk_detail::_callable_accepts_param(&list_callable, mem0_sdk_detail::SDK_VECTOR_LIST_PARAM_OFFSET);

  mem0::VectorListArgs list_args{.filters = std::move(filters)};
  // A store without an offset is asked for everything up to the page's end; the page is cut
  // here. An end past the largest count holds nothing the store could give.
  std::int64_t count = limit;
  if (!server_offset && __builtin_add_overflow(offset, limit, &count)) co_return Json::array();
  (count_is_top_k ? list_args.top_k : list_args.limit) = count;
  if (server_offset) list_args.offset = offset;

  auto job = [store, list_args = std::move(list_args)] { return store->list(list_args); };
  std::vector<mem0::OutputData> rows = co_await mem0::read_store(store, std::move(job));
  Json shaped = _format_vector_store_list_results(std::move(rows));
  if (server_offset) co_return shaped;

  Json page = Json::array();
  for (std::int64_t i = offset; i < count && i < static_cast<std::int64_t>(shaped.size()); ++i) {
    page.push_back(std::move(shaped[static_cast<std::size_t>(i)]));
  }
  co_return page;
}

host::Task<std::vector<MemoryRecord>> Mem0SDKClient::_get_all_memories_in_scope(std::optional<std::string> user_id,
                                                                               std::optional<std::string> agent_id,
                                                                               std::set<MemoryScope> scopes,
                                                                               std::optional<Json> metadata) {
  Json records = co_await _find_sdk_memory_records(std::move(user_id), std::move(agent_id), std::move(scopes),
                                                   std::move(metadata), std::nullopt);
  std::vector<MemoryRecord> out;
  out.reserve(records.size());
  for (const Json& record : records) out.push_back(mem0_sdk_detail::_memory_record_from_sdk_record(record));
  co_return out;
}

host::Task<Json> Mem0SDKClient::_find_sdk_memory_records(std::optional<std::string> user_id,
                                                         std::optional<std::string> agent_id,
                                                         std::set<MemoryScope> scopes, std::optional<Json> metadata,
                                                         std::optional<std::vector<std::string>> memory_ids) {
  const std::optional<FilterDict> tree = filter_builder.build_search_filters(
      {.user_id = user_id, .agent_id = agent_id, .scopes = scopes, .metadata = metadata, .app_id = app_id});
  const std::optional<Json> filters = _to_sdk_filters(tree);
  if (!filters) co_return Json::array();
  // Whatever the store answers, only the caller's own rows become targets.
  const Mem0OwnerCheck owner = _owner_check(user_id, agent_id, scopes);

  if (!memory_ids) {
    Json records = co_await _list_whole_scope(user_id, agent_id, *filters);
    co_return owner.keep_owned(std::move(records), *_logger);
  }

  // By id: only the memories the scope's filter holds for, by the same rules as the listing
  // (a delete by ids removes what a delete of the scope would). A listing window (the store's
  // from + size limit) never comes into play, so an owner with any number of memories reaches
  // each of them.
  Json effective = host::truthy(*filters) ? *filters : Json::object();
  mem0_sdk_detail::require_scope_ids(effective);
  // Refused trees are refused here, before the store is asked anything.
  const mem0::Filter ownership = mem0::Filter::compile(effective);
  const std::shared_ptr<mem0::AsyncMemory> engine = _require_engine("vector_store");
  std::shared_ptr<mem0::VectorStoreBase> store = engine->vector_store();
  if (!store) throw host::in_own_words(host::AttributeError("'NoneType' object has no attribute 'get'"));

  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const std::string& memory_id : *memory_ids) {
    if (!memory_id.empty() && seen.insert(memory_id).second) ids.push_back(memory_id);
  }
  std::vector<mem0::OutputData> rows;
  if (dynamic_cast<mem0::SupportsFilteredGet*>(store.get()) != nullptr) {
    // The store reads ids and filter together: another owner's memory never leaves it.
    auto read = [store, ids, effective] {
      return dynamic_cast<mem0::SupportsFilteredGet&>(*store).get_many(ids, effective);
    };
    rows = co_await host::to_thread(std::move(read));
  } else {
    // A store in this process: each row read on its own and checked here.
    for (const std::string& memory_id : ids) {
      auto read = [store, memory_id] { return store->get(memory_id); };
      std::optional<mem0::OutputData> row = co_await mem0::read_store(store, std::move(read));
      if (row && ownership.matches(*row->payload)) rows.push_back(std::move(*row));
    }
  }
  co_return owner.keep_owned(_sdk_memory_records_from_results(_format_vector_store_list_results(std::move(rows))),
                             *_logger);
}

host::Task<Json> Mem0SDKClient::_list_whole_scope(std::optional<std::string> user_id,
                                                 std::optional<std::string> agent_id, Json filters) {
  Json records = Json::array();
  const std::shared_ptr<mem0::AsyncMemory> engine = _require_engine("vector_store");
  const std::shared_ptr<mem0::VectorStoreBase> store = engine->vector_store();
  auto* walkable = dynamic_cast<mem0::SupportsListCursor*>(store.get());
  if (walkable == nullptr) {
    // Page after page by offset, each page awaited before the next is asked for.
    constexpr int PAGE_SIZE = mem0_sdk_detail::SCOPE_ENUMERATION_PAGE_SIZE;
    for (std::int64_t offset = 0;; offset += PAGE_SIZE) {
      Json page = co_await _get_formatted_memories_page(user_id, agent_id, filters, PAGE_SIZE, offset);
      if (page.empty()) break;
      for (Json& record : _sdk_memory_records_from_results(page)) records.push_back(std::move(record));
      if (page.size() < static_cast<std::size_t>(PAGE_SIZE)) break;
    }
    co_return records;
  }

  // The store walks its listing: every row is reached, however many the owner has. Each job
  // shares the walk, so a walk abandoned by a cancellation ends when its last job does. Whoever
  // drops it last, this loop included (a failed page, a cancelled caller), sends nothing: an
  // open walk hands the release of its point in time to a worker thread.
  Json effective = host::truthy(filters) ? std::move(filters) : Json::object();
  mem0_sdk_detail::require_scope_ids(effective);
  const auto walk = std::make_shared<mem0_sdk_detail::StoreWalk>(
      mem0_sdk_detail::StoreWalk{store, walkable->open_list_cursor(effective)});
  constexpr int PAGE_SIZE = mem0_sdk_detail::SCOPE_WALK_PAGE_SIZE;
  for (;;) {
    auto next = [walk] { return walk->cursor->next(PAGE_SIZE); };
    std::vector<mem0::OutputData> rows = co_await host::to_thread(std::move(next));
    const std::size_t count = rows.size();
    for (Json& record : _sdk_memory_records_from_results(_format_vector_store_list_results(std::move(rows)))) {
      records.push_back(std::move(record));
    }
    if (count < static_cast<std::size_t>(PAGE_SIZE)) break;
  }
  co_await host::to_thread([walk] { walk->cursor->close(); });
  co_return records;
}

}  // namespace vesk_memory::clients
