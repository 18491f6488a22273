/*
 * Turns keyword calls into store, embedder and history work for one memory engine, and turns
 * stored payloads into the rows callers get back. Reads check who owns the memories, combine that
 * identity with the processed filters, ask the store and build rows through memory_row. Edits and
 * deletes hand a plan to detail::write_memory, which gives the plan the current payload; a history
 * row that fails after the store write becomes a warning, not an error. The two hooks are shared
 * by all engines of the process under one mutex, while each engine's configuration has a mutex of
 * its own.
 */
#include "mem0/memory/main.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/hash.hpp"
#include "host/json_object.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/time.hpp"
#include "mem0/embeddings/base.hpp"
#include "mem0/llms/base.hpp"
#include "mem0/memory/detail.hpp"
#include "mem0/memory/history_journal.hpp"
#include "mem0/memory/item.hpp"
#include "mem0/memory/memory_writes.hpp"
#include "mem0/memory/shared_history.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/memory/write_stands.hpp"
#include "mem0/utils/factory.hpp"
#include "mem0/utils/kwargs.hpp"
#include "mem0/vector_stores/base.hpp"
#include "mem0/memory/store_embedder.hpp"
#include "mem0/vector_stores/embedder_record.hpp"
#include "mem0/vector_stores/list_all.hpp"
#include "mem0/vector_stores/store_reads.hpp"
#include "vesk_core/outside_text.hpp"

namespace mem0 {

namespace detail {

// The logger is looked up once, on the first call, and the function's static keeps it for the
// returned reference.
vesk_core::Logger& engine_logger() {
  static const auto logger = vesk_core::LoggerManager().get_logger("mem0.memory.main");
  return *logger;
}

std::string now_iso() { return host::isoformat_utc(host::system_clock().now()); }

// An absent or null value gives an empty mapping, and anything else that is not a mapping raises
// TypeError. `room` is spare capacity for entries the caller will append. Entries are appended
// without a lookup, which relies on the given map's keys being distinct.
host::Json json_mapping(const host::Value* value, std::string_view name, std::size_t room) {
  host::Json mapping = host::Json::object();
  auto& entries = mapping.get_ref<host::Json::object_t&>();
  if (value == nullptr || value->is_null()) {
    entries.reserve(room);
    return mapping;
  }
  if (!value->is_map()) throw host::TypeError(std::string(name) + " must be a mapping");
  const host::Value::Map& given = value->as_map();
  entries.reserve(given.size() + room);
  for (const auto& [key, entry] : given) entries.emplace_back(key, entry.to_json());
  return mapping;
}

// Null counts as absent, but an empty text comes back as an empty text. Callers for whom empty
// means "not given", such as _read_scope and delete_all, test for it themselves.
std::optional<std::string> optional_text(const host::Value::Map& kwargs, std::string_view name) {
  const host::Value* value = kwargs.find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw host::TypeError(std::string(name) + " must be a text");
  return value->as_string();
}

// Unlike optional_text, a value of the wrong type reads as absent and raises nothing, because this
// reads a payload and not a caller's argument.
std::optional<std::string> text_field(const host::Json& payload, std::string_view key) {
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A falsy value counts as not given, so the result may be empty; _read_scope refuses the read in
// that case. The values are copied as they are, without a check that they are texts.
host::Json identity_of(const host::Json& payload) {
  host::Json identity = host::Json::object();
  for (std::string_view key : IDENTITY_KEYS) {
    const auto found = payload.find(key);
    if (found != payload.end() && host::truthy(*found)) identity[std::string(key)] = *found;
  }
  return identity;
}

namespace {

// The row of one stored memory from its payload. `Payload` is host::Json when the payload is
// the caller's own (its values move into the row) or const host::Json when a store shares it
// with other readers (its values are copied straight into place, never the whole mapping).
template <class Payload>
host::Json memory_row_from(const std::string& id, Payload& given, std::optional<double> score) {
  // True when the payload may be emptied. It selects, at compile time, between moving values out
  // and copying them, so the const version has no path that changes a payload other readers share.
  constexpr bool own = !std::is_const_v<Payload>;
  // This order is also the order in which these keys end the row.
  constexpr std::array<std::string_view, 5> PROMOTED{"user_id", "agent_id", "run_id", "actor_id", "role"};
  // The positions matter: core[0] to core[3] are read by index below. "id" is listed only to keep
  // a payload's own "id" out of the metadata; the row's id comes from the argument.
  constexpr std::array<std::string_view, 5> CORE{"data", "hash", "created_at", "updated_at", "id"};
  // Static because the const branch below returns a reference to its entries, which must outlive
  // the lambda. The owned branch needs no such stand-by, as it replaces a payload that is no
  // mapping in place.
  static const host::Json EMPTY = host::Json::object();
  using Entries = std::conditional_t<own, host::Json::object_t, const host::Json::object_t>;
  Entries& payload_entries = [&given]() -> Entries& {
    if constexpr (own) {
      if (!given.is_object()) given = host::Json::object();
      return given.template get_ref<host::Json::object_t&>();
    } else {
      return given.is_object() ? given.template get_ref<const host::Json::object_t&>()
                               : EMPTY.get_ref<const host::Json::object_t&>();
    }
  }();
  const auto value_of = [](Payload& value) -> host::Json {
    if constexpr (own) {
      return std::move(value);
    } else {
      return value;
    }
  };
  // One pass over the payload: core and promoted values are picked out, every other entry
  // goes into the metadata in the payload's order (its keys are distinct already).
  std::array<Payload*, CORE.size()> core{};
  // Like `core`, these point into the payload's entries, so nothing may be added to or removed
  // from the payload until the row is built. A null pointer means the key was absent.
  std::array<Payload*, PROMOTED.size()> promoted{};
  host::Json metadata = host::json_object_with_room(payload_entries.size());
  host::Json::object_t& metadata_entries = metadata.get_ref<host::Json::object_t&>();
  for (auto& [key, value] : payload_entries) {
    if (const auto at = std::ranges::find(CORE, key); at != CORE.end()) {
      core[static_cast<std::size_t>(at - CORE.begin())] = &value;
    } else if (const auto at = std::ranges::find(PROMOTED, key); at != PROMOTED.end()) {
      promoted[static_cast<std::size_t>(at - PROMOTED.begin())] = &value;
    } else {
      // The key is copied even when the value moves, as the loop reads keys from the payload's own
      // entries.
      metadata_entries.emplace_back(key, value_of(value));
    }
  }
  // A value that is not a text is treated as absent: a payload whose "data" is the number 5 gives
  // the memory "", and a "hash" of 5 gives null.
  const auto text_or = [&value_of](Payload* value, const char* otherwise) {
    if (value != nullptr && value->is_string()) return value_of(*value);
    return otherwise ? host::Json(otherwise) : host::Json(nullptr);
  };
  // Absent gives null. Unlike text_or, a value that is no text is not dropped here: the normaliser
  // turns it into its text.
  const auto timestamp = [](Payload* value) -> host::Json {
    if (value == nullptr) return nullptr;
    if constexpr (own) {
      return normalized_iso_timestamp_json(std::move(*value));  // moved in when already normal
    } else {
      std::optional<std::string> text = _normalize_iso_timestamp_to_utc(*value);
      return text ? host::Json(std::move(*text)) : host::Json(nullptr);
    }
  };
  // Built in MemoryItem::model_dump's key order; the keys are distinct, so each entry is
  // appended without a lookup.
  host::Json row = host::json_object_with_room(7 + PROMOTED.size());
  host::Json::object_t& entries = row.get_ref<host::Json::object_t&>();
  entries.emplace_back("id", id);
  entries.emplace_back("memory", text_or(core[0], ""));
  entries.emplace_back("hash", text_or(core[1], nullptr));
  // A payload with nothing beyond core and promoted keys gives null metadata, not an empty
  // mapping. For example {"data": "tea", "user_id": "u1"} gives null, and adding "topic": "drinks"
  // gives {"topic": "drinks"}.
  entries.emplace_back("metadata", metadata_entries.empty() ? host::Json(nullptr) : std::move(metadata));
  // Without a score the key is left out altogether, where model_dump would by default write null.
  // Rows from get, get_all and the writes therefore have no "score".
  if (score) entries.emplace_back("score", *score);
  entries.emplace_back("created_at", timestamp(core[2]));
  entries.emplace_back("updated_at", timestamp(core[3]));
  // Promoted keys appear only when the payload holds them, whatever their value, so a stored null
  // stays in the row as null.
  for (std::size_t i = 0; i < PROMOTED.size(); ++i) {
    if (promoted[i] != nullptr) entries.emplace_back(std::string(PROMOTED[i]), value_of(*promoted[i]));
  }
  if constexpr (own) {
    // Cleared before it ends: a mapping that ends holding entries, even moved-from ones,
    // first sets them aside in a list of its own.
    payload_entries.clear();
  }
  return row;
}

}  // namespace

// `payload` is this call's own copy, so its values are moved into the row. Callers that still need
// theirs pass a copy, as the plans in update_with and delete_while do.
host::Json memory_row(const std::string& id, host::Json payload, std::optional<double> score) {
  return memory_row_from(id, payload, score);
}

// When sole() gives a pointer the values are moved out of the payload; otherwise they are copied
// and the shared mapping stays as it was.
host::Json memory_row(const std::string& id, RowPayload payload, std::optional<double> score) {
  if (host::Json* own = payload.sole()) return memory_row_from(id, *own, score);
  return memory_row_from(id, *payload, score);
}

}  // namespace detail

namespace {

// How many rows search and get_all ask for when the caller names no count. delete_all does not use
// it, as it must reach every matching row.
constexpr std::int64_t DEFAULT_READ_COUNT = 100;

// Guards both hook slots. As a static of a function it exists from its first use, so a hook may be
// set while other statics are still being built.
std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Starts as the engine's own add. The reference is to be used only while hook_mutex() is held;
// get_add_hook and set_add_hook do so.
AsyncMemory::AddHook& add_hook_slot() {
  static AsyncMemory::AddHook hook = &AsyncMemory::engine_add;
  return hook;
}

AsyncMemory::ProcessMetadataFiltersHook& filters_hook_slot() {
  static AsyncMemory::ProcessMetadataFiltersHook hook = &AsyncMemory::engine_process_metadata_filters;
  return hook;
}

bool is_logical_key(std::string_view key) {
  return key == "AND" || key == "OR" || key == "NOT" || key == "$or" || key == "$not";
}

bool is_operator(std::string_view name) {
  for (std::string_view op : {"eq", "ne", "gt", "gte", "lt", "lte", "in", "nin", "contains", "icontains"}) {
    if (op == name) return true;
  }
  return false;
}

// Null counts as absent, so the caller's default applies. A number that is not an integer raises
// TypeError and is not rounded.
std::optional<std::int64_t> optional_count(const host::Value::Map& kwargs, std::string_view name) {
  const host::Value* value = kwargs.find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_int()) throw host::TypeError(std::string(name) + " must be an integer");
  return value->as_int();
}

// New text is required even when only the metadata changes. Null metadata is accepted and means
// the same as none: edited_payload then keeps the stored entries.
void check_edit(const std::optional<std::string>& data, const std::optional<host::Json>& metadata) {
  if (!data || data->empty()) throw host::ValueError("update needs the memory's new text");
  if (metadata && !metadata->is_null() && !metadata->is_object()) throw host::TypeError("metadata must be a mapping");
}

// The payload of a memory updated to `data`: identity and bookkeeping stay; the caller's
// metadata replaces the rest when given.
host::Json edited_payload(const host::Json& existing, const std::string& data, const std::optional<host::Json>& metadata) {
  host::Json payload = host::Json::object();
  for (const auto& [key, value] : existing.items()) {
    const bool kept = key == "data" || key == "hash" || key == "created_at" || key == "updated_at" ||
                      key == "actor_id" || key == "role" || key == "user_id" || key == "agent_id" ||
                      key == "run_id";
    if (kept || !metadata || metadata->is_null()) payload[key] = value;
  }
  if (metadata && metadata->is_object()) {
    for (const auto& [key, value] : metadata->items()) {
      // Only free keys are filled, so metadata cannot replace an identifier or creation time the
      // memory already holds.
      if (!payload.contains(key)) payload[key] = value;
    }
  }
  // Set last so that neither the stored values nor the metadata can win; the hash is always that
  // of the text beside it.
  payload["data"] = data;
  payload["hash"] = host::md5_hex(data);
  payload["updated_at"] = detail::now_iso();
  return payload;
}

// Both conditions, or the identity alone when the processed filters add nothing.
host::Json both(host::Json identity, host::Json processed) {
  if (processed.is_null() || (processed.is_object() && processed.empty())) return identity;
  return host::Json{{"AND", host::Json::array({std::move(identity), std::move(processed)})}};
}

}  // namespace

namespace {

// The width the configuration gives embeddings: the embedder's, else the store's.
std::optional<std::size_t> configured_embedding_width(const EmbeddingBase* embedder, const host::Value& store_config) {
  if (embedder != nullptr) {
    if (const auto dims = embedder->config()->embedding_dims; dims && *dims > 0) return static_cast<std::size_t>(*dims);
  }
  const host::Value* dims = store_config.is_map() ? store_config.find("embedding_model_dims") : nullptr;
  if (dims != nullptr && dims->is_int() && dims->as_int() > 0) return static_cast<std::size_t>(dims->as_int());
  return std::nullopt;
}

}  // namespace

struct AsyncMemory::ReadScope {
  host::Json identity;  // the owner's identifiers: what every returned memory holds
  host::Json filters;   // what the store is asked
};

// Uses the engine surface installed in the process and raises RuntimeError when there is none; the
// overload below takes the surface directly.
std::shared_ptr<AsyncMemory> AsyncMemory::from_config(const host::Value& config,
                                                     std::shared_ptr<VectorStoreBase> vector_store) {
  const EngineSurface* surface = installed_engine();
  if (surface == nullptr) throw host::RuntimeError("No memory engine is installed");
  return from_config(config, *surface, std::move(vector_store));
}

// Validation comes first, so a bad configuration raises before any part is built. A store passed
// in is used in place of a created one, but its section of the configuration is still read, for
// the embedder and the embedding width.
std::shared_ptr<AsyncMemory> AsyncMemory::from_config(const host::Value& config, const EngineSurface& surface,
                                                     std::shared_ptr<VectorStoreBase> vector_store) {
  MemoryConfig validated = MemoryConfig::validate(config, surface);
  auto embedder = EmbedderFactory::create(validated.embedder.provider, validated.embedder.config,
                                          validated.vector_store.config);
  auto store = vector_store ? std::move(vector_store)
                            : VectorStoreFactory::create(validated.vector_store.provider, validated.vector_store.config);
  auto llm = LlmFactory::create(validated.llm.provider, validated.llm.config);
  // "~" as every path setting reads it.
  if (auto* keeper = dynamic_cast<SupportsEmbedderRecord*>(store.get())) {
    const std::optional<std::size_t> width = configured_embedding_width(embedder.get(), validated.vector_store.config);
    // Settled before the history is opened and the engine made, so an error raised here yields no
    // engine.
    take_store_for_embedder(*keeper, *embedder, embedder_record_of(validated.embedder.provider, *embedder, width));
  }
  // Shared with every engine of the process on the same file, a maintenance run's included.
  auto db = open_shared_history(host::expand_user(validated.history_db_path));
  // A configured reranker does not stop the engine from being made; it only earns this warning.
  if (!validated.reranker.is_null()) {
    detail::engine_logger().warning("The reranker configuration is ignored: this engine has no reranker");
  }
  return std::make_shared<AsyncMemory>(surface, std::move(validated), std::move(store), std::move(llm),
                                       std::move(embedder), std::move(db));
}

// Members are initialised in the order the class declares them, not the order of this list.
// _embedding_width reads _embedding_model and the still unmoved `config`, _journal reads
// _vector_store and _db, and the prompt reads _config, so each must be declared after what it
// reads.
AsyncMemory::AsyncMemory(const EngineSurface& surface, MemoryConfig config,
                         std::shared_ptr<VectorStoreBase> vector_store, std::shared_ptr<LLMBase> llm,
                         std::shared_ptr<EmbeddingBase> embedding_model, std::shared_ptr<SQLiteManager> db)
    : _surface(surface),
      _vector_store(std::move(vector_store)),
      _llm(std::move(llm)),
      _embedding_model(std::move(embedding_model)),
      _embedding_width(configured_embedding_width(_embedding_model.get(), config.vector_store.config)),
      _db(std::move(db)),
      _journal(std::make_shared<HistoryJournal>(_vector_store, _db)),
      _config(std::move(config)),
      _custom_fact_extraction_prompt(_config.custom_fact_extraction_prompt) {
  // Rows an earlier process committed with its store writes but did not move reach the history
  // before this engine writes its own.
  _journal->replay();
}

AsyncMemory::~AsyncMemory() = default;

// Returns a copy taken under the lock, so a caller can read it while another thread sets the
// prompt.
MemoryConfig AsyncMemory::config() const {
  std::lock_guard lock(_config_mutex);
  return _config;
}

std::optional<std::string> AsyncMemory::custom_fact_extraction_prompt() const {
  std::lock_guard lock(_config_mutex);
  return _custom_fact_extraction_prompt;
}

// The prompt is held twice, in the configuration and on its own, and both change under one lock so
// that the two getters agree. The copy is made before the move; the other way round the
// configuration would get a moved-from value.
void AsyncMemory::set_custom_fact_extraction_prompt(std::optional<std::string> prompt) {
  std::lock_guard lock(_config_mutex);
  _config.custom_fact_extraction_prompt = prompt;
  _custom_fact_extraction_prompt = std::move(prompt);
}

// Returns a copy so that the hook runs with the mutex released: a hook may then set hooks itself,
// and a long add blocks nobody.
AsyncMemory::AddHook AsyncMemory::get_add_hook() {
  std::lock_guard lock(hook_mutex());
  return add_hook_slot();
}

// Applies to adds that start later, in every engine of the process; an add already running keeps
// the copy it took.
void AsyncMemory::set_add_hook(AddHook hook) {
  std::lock_guard lock(hook_mutex());
  add_hook_slot() = std::move(hook);
}

AsyncMemory::ProcessMetadataFiltersHook AsyncMemory::get_process_metadata_filters_hook() {
  std::lock_guard lock(hook_mutex());
  return filters_hook_slot();
}

void AsyncMemory::set_process_metadata_filters_hook(ProcessMetadataFiltersHook hook) {
  std::lock_guard lock(hook_mutex());
  filters_hook_slot() = std::move(hook);
}

// Null becomes an empty mapping, which `both` then leaves out. Outside the "1.x" profile a mapping
// passes through unchanged, logical clauses included. In "1.x", {"age": {"gte": 18}} passes, while
// {"age": {"near": 18}} and {"OR": [...]} raise ValueError.
host::Json AsyncMemory::engine_process_metadata_filters(const AsyncMemory& self, const host::Json& metadata_filters) {
  if (metadata_filters.is_null()) return host::Json::object();
  if (!metadata_filters.is_object()) throw host::ValueError("filters must be a mapping");
  if (self.surface().profile == "1.x") {
    // This profile reads flat conditions only; a logical clause would otherwise be taken for a
    // field and quietly match nothing.
    for (const auto& [key, value] : metadata_filters.items()) {
      if (is_logical_key(key)) {
        throw host::in_own_words(host::ValueError("Logical filter '" + vesk_core::field_name_text(key) +
                                                  "' is not supported: this engine takes flat metadata filters"));
      }
      // A plain value such as {"topic": "tea"} has no operator names to check.
      if (!value.is_object()) continue;
      for (const auto& [name, operand] : value.items()) {
        if (!is_operator(name)) throw host::ValueError("Unsupported filter operator: " + name + " (on '" + key + "')");
      }
    }
  }
  return metadata_filters;
}

// Goes through the replaceable hook, so the filters a store sees may differ from what
// engine_process_metadata_filters would give.
host::Json AsyncMemory::_process_metadata_filters(const host::Json& metadata_filters) const {
  const ProcessMetadataFiltersHook hook = get_process_metadata_filters_hook();
  return hook(*this, metadata_filters);
}

void AsyncMemory::_remove_memory_from_entity_store(const std::string&, const host::Json&) {}

// The profile decides where the owner is named: "1.x" takes the identifiers as arguments of the
// call, other profiles take them from inside the filters. Either way a read that names no owner
// raises ValueError before the store is asked.
AsyncMemory::ReadScope AsyncMemory::_read_scope(std::string_view operation, const host::Value::Map& kwargs) const {
  const host::Json filters = detail::json_mapping(kwargs.find("filters"), "filters");
  host::Json identity = host::Json::object();
  if (_surface.profile == "1.x") {
    for (std::string_view key : detail::IDENTITY_KEYS) {
      if (auto value = detail::optional_text(kwargs, key); value && !value->empty()) identity[std::string(key)] = *value;
    }
    if (identity.empty()) {
      throw host::ValueError("At least one of 'user_id', 'agent_id' or 'run_id' must be provided to " +
                             std::string(operation));
    }
  } else {
    identity = detail::identity_of(filters);
    if (identity.empty()) {
      throw host::ValueError("At least one of 'user_id', 'agent_id' or 'run_id' must be given in the filters of " +
                             std::string(operation));
    }
  }
  // `identity` is copied here because the next line moves it into the scope. Outside "1.x" the
  // identifiers reach the store twice, once alone and once within the filters, which selects the
  // same rows.
  host::Json store_filters = both(identity, _process_metadata_filters(filters));
  return {std::move(identity), std::move(store_filters)};
}

host::Task<host::Json> AsyncMemory::add(host::Value kwargs) {
  // Holds the engine until the coroutine ends, even if the caller lets go of it while the call is
  // suspended. shared_from_this needs an engine owned by a shared_ptr, as from_config makes it.
  // The other public coroutines that take this line do so for the same reason.
  auto keep_alive = shared_from_this();
  // The copy lives in the coroutine's frame, so replacing the hook during the call does not end
  // the one that is running.
  const AddHook hook = get_add_hook();
  co_return co_await hook(*this, std::move(kwargs));
}

host::Task<host::Json> AsyncMemory::search(host::Value kwargs) {
  auto keep_alive = shared_from_this();
  const host::Value::Map& given = bind_kwargs("search", _surface.async_memory_search, kwargs);
  const std::optional<std::string> query = detail::optional_text(given, "query");
  if (!query) throw host::TypeError("query must be a text");
  ReadScope scope = _read_scope("search", given);
  // The count's name follows the installed surface: "top_k" where its search declares that name,
  // otherwise "limit".
  const std::string count_name = declares(_surface.async_memory_search, "top_k") ? "top_k" : "limit";
  const std::int64_t count = optional_count(given, count_name).value_or(DEFAULT_READ_COUNT);
  std::optional<double> threshold;
  if (const host::Value* value = given.find("threshold"); value != nullptr && !value->is_null()) {
    threshold = value->as_number();
  }

  // Arguments and filters were checked above, so a faulty call fails before any embedding is made.
  std::vector<float> vector = co_await embed_text(_embedding_model, *query, "search", _embedding_width);
  auto store = _vector_store;
  // The closure owns the store pointer and its arguments, so it does not depend on this frame's
  // locals.
  auto find = [store, args = VectorSearchArgs{.query = *query, .vectors = std::move(vector),
                                              .filters = std::move(scope.filters), .top_k = count}] {
    return store->search(args);
  };
  std::vector<OutputData> hits = co_await read_store(store, std::move(find));
  host::Json results = host::Json::array();
  for (OutputData& hit : hits) {
    // A hit without a score counts as 0.0: any positive threshold drops it, and otherwise its row
    // shows 0.0.
    const double score = hit.score.value_or(0.0);
    // The threshold applies after the store has picked its top_k, and dropped hits are not
    // replaced. With top_k 3, scores 0.9, 0.5 and 0.2 and a threshold of 0.5, two rows come back,
    // as an equal score stays.
    if (threshold && score < *threshold) continue;
    results.push_back(detail::memory_row(hit.id, std::move(hit.payload), score));
  }
  co_return host::Json{{"results", std::move(results)}};
}

host::Task<host::Json> AsyncMemory::get_all(host::Value kwargs) {
  auto keep_alive = shared_from_this();
  const host::Value::Map& given = bind_kwargs("get_all", _surface.async_memory_get_all, kwargs);
  ReadScope scope = _read_scope("get_all", given);
  const std::string count_name = declares(_surface.async_memory_get_all, "top_k") ? "top_k" : "limit";
  const std::int64_t count = optional_count(given, count_name).value_or(DEFAULT_READ_COUNT);
  auto store = _vector_store;
  auto list = [store, args = VectorListArgs{.filters = std::move(scope.filters), .limit = count}] {
    return store->list(args);
  };
  std::vector<OutputData> rows = co_await read_store(store, std::move(list));
  host::Json results = host::Json::array();
  for (OutputData& row : rows) results.push_back(detail::memory_row(row.id, std::move(row.payload), std::nullopt));
  co_return host::Json{{"results", std::move(results)}};
}

host::Task<host::Json> AsyncMemory::get(std::string memory_id) {
  auto keep_alive = shared_from_this();
  auto store = _vector_store;
  auto read = [store, memory_id] { return store->get(memory_id); };
  std::optional<OutputData> row = co_await read_store(store, std::move(read));
  // An unknown id is answered with null, whereas update and delete_ raise MemoryNotFoundError.
  if (!row) co_return host::Json(nullptr);
  co_return detail::memory_row(row->id, std::move(row->payload).take(), std::nullopt);
}

host::Task<host::Json> AsyncMemory::update(std::string memory_id, std::optional<std::string> data,
                                           std::optional<host::Json> metadata) {
  auto keep_alive = shared_from_this();
  // Checked here so that a bad argument raises before the write begins. update_with checks again
  // because an editor's result is known only inside the plan.
  check_edit(data, metadata);
  auto edit = [data = std::move(data), metadata = std::move(metadata)](const host::Json&) {
    return MemoryEdit{data, metadata};
  };
  co_return co_await update_with(std::move(memory_id), std::move(edit));
}

// The editor decides from the payload write_memory hands the plan, not from a row the caller read
// earlier. It gets a row built from a copy, since edited_payload still needs the payload whole.
// The plan refers to this frame's editor and id, which last until the awaited write is done.
host::Task<host::Json> AsyncMemory::update_with(std::string memory_id, MemoryEditor editor) {
  auto keep_alive = shared_from_this();
  auto plan = [&editor, &memory_id](const host::Json& fresh) {
    MemoryEdit edit = editor(detail::memory_row(memory_id, host::Json(fresh), std::nullopt));
    check_edit(edit.data, edit.metadata);
    return detail::MemoryWrite::update(*edit.data, edited_payload(fresh, *edit.data, edit.metadata));
  };
  detail::MemoryWritten done =
      co_await detail::write_memory(*this, memory_id, std::move(plan));
  if (!done.found) throw MemoryNotFoundError(memory_id);
  // The store already holds the new text at this point, so the failure is logged and the caller
  // still gets the updated row.
  if (done.history_failure) {
    warn_write_stands(detail::engine_logger(), {memory_id}, "UPDATE", LATER_STEP_HISTORY_ROW, done.history_failure);
  }
  co_return detail::memory_row(memory_id, std::move(done.payload), std::nullopt);
}

// All keys go to the lock in a single acquire, and one guard stands for all of them. The keys come
// from memory_write_key, as in write_section_waiters, so both speak of the same sections.
host::Task<host::KeyedLock::Guard> AsyncMemory::hold_write_sections(std::vector<std::string> memory_ids) const {
  std::vector<std::string> keys;
  keys.reserve(memory_ids.size());
  for (const std::string& memory_id : memory_ids) keys.push_back(detail::memory_write_key(*this, memory_id));
  co_return co_await detail::memory_write_lock().acquire(std::move(keys));
}

std::size_t AsyncMemory::write_section_waiters(const std::string& memory_id) const {
  return detail::memory_write_lock().waiters(detail::memory_write_key(*this, memory_id));
}

// Runs after the store has deleted the memory, so a host::Exception in the steps that remain is
// logged and not raised. `done` must be of a memory that was found: its payload tells whose
// entities to clean up.
void AsyncMemory::_finish_delete(const std::string& memory_id, const detail::MemoryWritten& done) {
  if (done.history_failure) {
    warn_write_stands(detail::engine_logger(), {memory_id}, "DELETE", LATER_STEP_HISTORY_ROW, done.history_failure);
  }
  try {
    _remove_memory_from_entity_store(memory_id, detail::identity_of(done.payload));
  } catch (const host::Exception&) {
    warn_write_stands(detail::engine_logger(), {memory_id}, "DELETE", LATER_STEP_ENTITY_CLEANUP, std::current_exception());
  }
}

// Answers false for a memory that is not there, leaving it to the caller whether that is an error.
// It takes no hold on the engine itself; delete_ and delete_all hold it for the duration.
host::Task<bool> AsyncMemory::_delete_one(std::string memory_id) {
  auto remove = [](const host::Json&) { return detail::MemoryWrite::remove(); };
  detail::MemoryWritten done =
      co_await detail::write_memory(*this, memory_id, std::move(remove));
  if (done.found) _finish_delete(memory_id, done);
  co_return done.found;
}

host::Task<host::Json> AsyncMemory::delete_(std::string memory_id) {
  auto keep_alive = shared_from_this();
  if (!co_await _delete_one(memory_id)) throw MemoryNotFoundError(memory_id);
  co_return host::Json{{"message", "Memory deleted"}};
}

// `still` is asked inside the write's plan, about the payload found there. If a memory was chosen
// for its text "tea" and now reads "coffee", `still` says no, the plan writes nothing and the
// answer is `changed`. `removed` must stay valid until the task ends.
host::Task<AsyncMemory::ConditionalDelete> AsyncMemory::delete_while(std::string memory_id,
                                                                    std::function<bool(const host::Json& row)> still,
                                                                    WholeRow* removed) {
  auto keep_alive = shared_from_this();
  bool changed = false;
  auto plan = [&still, &changed, &memory_id](const host::Json& fresh) {
    changed = !still(detail::memory_row(memory_id, host::Json(fresh), std::nullopt));
    return changed ? detail::MemoryWrite::nothing() : detail::MemoryWrite::remove();
  };
  WholeRow whole;
  detail::MemoryWritten done =
      co_await detail::write_memory(*this, memory_id, std::move(plan), removed != nullptr ? &whole : nullptr);
  // Tested before `changed`, which keeps its initial false when no memory was there to judge.
  if (!done.found) co_return ConditionalDelete::gone;
  if (changed) co_return ConditionalDelete::changed;
  // Filled only once the delete has happened, so on `gone` or `changed` the caller's row is left
  // untouched.
  if (removed != nullptr) *removed = std::move(whole);
  _finish_delete(memory_id, done);
  co_return ConditionalDelete::deleted;
}

host::Task<AsyncMemory::Restore> AsyncMemory::restore(WholeRow row) {
  auto keep_alive = shared_from_this();
  // Asked before anything is written, so a store without this ability raises at once.
  if (dynamic_cast<SupportsRowRestore*>(_vector_store.get()) == nullptr) {
    throw host::in_own_words(
        host::NotImplementedError("the " + _vector_store->type_name() + " store cannot put a memory back"));
  }
  // Copied first because `row` is moved away in the next step and the warning still needs the id.
  const std::string memory_id = row.id;
  detail::MemoryRestored done = co_await detail::restore_memory(*this, std::move(row));
  // Nothing was written, so there is no history failure to report.
  if (!done.written) co_return Restore::taken;
  if (done.history_failure) {
    warn_write_stands(detail::engine_logger(), {memory_id}, "ADD", LATER_STEP_HISTORY_ROW, done.history_failure);
  }
  co_return Restore::restored;
}

host::Task<host::Json> AsyncMemory::delete_all(host::Value kwargs) {
  auto keep_alive = shared_from_this();
  const host::Value::Map& given = bind_kwargs("delete_all", _surface.async_memory_delete_all, kwargs);
  host::Json identity = host::Json::object();
  for (std::string_view key : detail::IDENTITY_KEYS) {
    if (auto value = detail::optional_text(given, key); value && !value->empty()) identity[std::string(key)] = *value;
  }
  // Without this check an empty identity would be passed to list_all as a filter that names no
  // owner.
  if (identity.empty()) {
    throw host::ValueError("At least one of 'user_id', 'agent_id' or 'run_id' must be provided to delete_all");
  }
  // Every matching row, not the first page a store answers by default.
  auto store = _vector_store;
  auto list = [store, identity] { return list_all(*store, identity); };
  const std::vector<OutputData> rows = co_await host::to_thread(std::move(list));
  // A memory another writer deleted since the listing is not counted.
  std::size_t deleted = 0;
  // Memories go one at a time, each through its own write and history row. If one raises, those
  // before it stay deleted. With three listed and one already gone, deleted_count is 2.
  for (const OutputData& row : rows) deleted += co_await _delete_one(row.id) ? 1 : 0;
  co_return host::Json{{"message", "Memories deleted"}, {"deleted_count", deleted}};
}

host::Task<host::Json> AsyncMemory::history(std::string memory_id) {
  auto keep_alive = shared_from_this();
  auto db = _db;
  // Captures its own hold on the history, as the read runs on another thread.
  auto read = [db, memory_id] { return db->get_history(memory_id); };
  co_return co_await host::to_thread(std::move(read));
}

host::Task<void> AsyncMemory::reset() {
  auto keep_alive = shared_from_this();
  auto store = _vector_store;
  auto db = _db;
  // The store is cleared first: if that raises, the history is left as it was. Both run in one
  // closure, in this order, on a worker thread.
  auto clear = [store, db] {
    store->reset();
    db->reset();
  };
  co_await host::to_thread(std::move(clear));
}

}  // namespace mem0
