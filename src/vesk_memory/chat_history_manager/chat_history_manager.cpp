#include "vesk_memory/chat_history_manager/chat_history_manager.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "host/uuid.hpp"
#include "mem0/memory/write_stands.hpp"
#include "vesk_core/logging.hpp"
#include "sqlite/errors.hpp"
#include "vesk_datastore/sql/base_sql_data_store.hpp"
#include "vesk_datastore/sql/errors.hpp"
#include "vesk_memory/chat_history_manager/chat_history_processor/chat_history_processor.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/utils/caller_json.hpp"

namespace vesk_memory::chat_history_manager {

namespace {

using vesk_datastore::ColumnValue;
using vesk_datastore::Row;
using vesk_inference::Message;
using vesk_inference::MessageRole;

std::string key(std::string_view name) { return std::string(name); }

ColumnValue text_or_null(const std::optional<std::string>& text) {
  return text ? ColumnValue(*text) : ColumnValue(nullptr);
}

bool is_empty(const std::optional<std::string>& text) { return !text || text->empty(); }

// Whether `error`, raised by a data-store call, says the database lacks a table: SQLite's "no
// such table", PostgreSQL's undefined_table (SQLSTATE 42P01).
bool names_missing_table(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const sqlite::OperationalError& e) {
    return e.message().rfind("no such table", 0) == 0;
  } catch (const vesk_datastore::SQLDatabaseError& e) {
    return e.sqlstate() == "42P01";
  } catch (...) {
  }
  return false;
}

// Runs `call`, a call on `store` that reads or writes `table`; a database without the table (the
// migrations not applied) is refused naming the store and the migrations, not in the driver's
// words. Every other error passes as it is.
template <class Call>
auto on_table(const vesk_datastore::BaseSQLDataStore& store, const vesk_datastore::TableModel& table, Call&& call)
    -> decltype(call()) {
  std::exception_ptr failure;
  try {
    return call();
  } catch (const host::Exception&) {
    failure = std::current_exception();
  }
  if (!names_missing_table(failure)) std::rethrow_exception(failure);
  const std::string engine = store.type_name() == "PostgreSQLDataStore" ? "postgresql" : "sqlite";
  ChatHistoryConfigurationError error(
      {.message = "the chat-history store (" + store.describe() + ") has no table '" + table.table() +
                  "': apply the chat-history migrations in number order before using it (001_chat_history." + engine +
                  ".sql first; installed under share/vesk_memory/chat_history_migrations)",
       .debug_info = {{"class_name", "ChatHistoryConfigurationError"},
                      {"table", table.table()},
                      {"cause", "migrations_not_applied"}}});
  error.set_cause(failure);
  throw error;
}

// The JSON text of stored metadata: "{}" for none or an empty mapping.
std::string metadata_text(const std::optional<host::Json>& metadata) {
  if (!metadata || metadata->is_null()) return "{}";
  return host::json_dumps(*metadata);
}

[[noreturn]] void refuse(std::string_view field_kind, std::vector<std::string> fields) {
  host::Json debug_info = {{"class_name", "ChatHistoryInputError"}};
  debug_info[std::string(field_kind)] = std::move(fields);
  throw ChatHistoryInputError({.debug_info = std::move(debug_info)});
}

// Refuses `metadata` (the field `field`) holding a key or text that is not well-formed UTF-8,
// before anything is written: stored as JSON text, its stray bytes would come back as other,
// themselves ill-formed, bytes. The message names the place, never the bytes.
void refuse_ill_formed_metadata(std::string_view field, const std::optional<host::Json>& metadata) {
  if (!metadata) return;
  const std::optional<utils::CallerJsonDefect> defect = utils::first_caller_json_defect(*metadata, {});
  if (!defect) return;
  using Kind = utils::CallerJsonDefect::Kind;
  if (defect->kind != Kind::invalid_utf8_key && defect->kind != Kind::invalid_utf8_text) return;
  const std::string place = defect->path.empty() ? std::string(field) : std::string(field) + "." + defect->path;
  const std::string message =
      defect->kind == Kind::invalid_utf8_key
          ? "key " + std::to_string(defect->key_position) + " of '" + place + "' is not valid UTF-8"
          : "value of '" + place + "' is not valid UTF-8";
  throw ChatHistoryInputError({.message = message,
                               .debug_info = {{"class_name", "ChatHistoryInputError"},
                                              {"invalid_fields", {std::string(field)}},
                                              {"place", place}}});
}

// Typed reads of the component entry's keywords; an absent or null keyword reads as nothing.
std::optional<std::string> text_keyword(const host::Value& kwargs, std::string_view name) {
  const host::Value* value = kwargs.find(name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    throw host::TypeError(std::string(name) + " must be str or None, not " + value->type_name());
  }
  return value->as_string();
}

std::optional<bool> bool_keyword(const host::Value& kwargs, std::string_view name) {
  const host::Value* value = kwargs.find(name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_bool()) {
    throw host::TypeError(std::string(name) + " must be bool or None, not " + value->type_name());
  }
  return value->as_bool();
}

std::optional<host::Json> mapping_keyword(const host::Value& kwargs, std::string_view name) {
  const host::Value* value = kwargs.find(name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_map()) {
    throw host::TypeError(std::string(name) + " must be dict or None, not " + value->type_name());
  }
  return value->to_json();
}

std::int64_t pair_limit_keyword(const host::Value& kwargs) {
  const host::Value* value = kwargs.find(Parameter::PAIR_LIMIT);
  if (!value) return DEFAULT_PAIR_LIMIT;
  if (!value->is_int()) {
    throw host::TypeError(std::string(Parameter::PAIR_LIMIT) + " must be int, not " + value->type_name());
  }
  return value->as_int();
}

host::Value message_value(const Message& message) {
  host::Value::List contents;
  for (const vesk_inference::MessageContent& item : message.contents) {
    if (const auto* text = std::get_if<std::string>(&item)) contents.emplace_back(*text);
    else contents.push_back(host::Value::from_json(std::get<host::Json>(item)));
  }
  return host::Value::map({{"role", vesk_inference::to_string(message.role)},
                           {"contents", host::Value(std::move(contents))},
                           {"metadata", host::Value::from_json(message.metadata)}});
}

const std::string* text_of(const Row& row, std::string_view column) {
  const auto found = row.find(column);
  return found == row.end() ? nullptr : std::get_if<std::string>(&found->second);
}

// What tells one message from another: a message written again under a stored id must match
// the stored one in these columns (the rest may have changed through update since).
constexpr std::string_view IDENTITY_COLUMNS[] = {SchemaKey::CONVERSATION_ID, SchemaKey::ORGANIZATION_ID,
                                                 SchemaKey::ROLE, SchemaKey::CONTENT, SchemaKey::PARENT_ID};

ColumnValue value_of(const Row& row, std::string_view column) {
  const auto found = row.find(column);
  return found == row.end() ? ColumnValue(nullptr) : found->second;
}

// One message row to write, with the keyword that named its id when the caller did.
struct PendingMessage {
  Row row;
  std::optional<std::string_view> id_field;
};

// Whether `message`'s id is stored; refuses a stored message that is another one.
bool already_stored(vesk_datastore::BaseSQLDataStore& store, const PendingMessage& message) {
  std::vector<std::string> columns;
  for (std::string_view column : IDENTITY_COLUMNS) columns.emplace_back(column);
  const std::vector<Row> stored = store.read(
      MessageModel, {.conditions = {{key(SchemaKey::ID), value_of(message.row, SchemaKey::ID)}}},
      {.columns = std::move(columns)});
  if (stored.empty()) return false;
  for (std::string_view column : IDENTITY_COLUMNS) {
    if (value_of(stored.front(), column) != value_of(message.row, column)) {
      refuse("invalid_fields", {key(message.id_field.value_or(Parameter::USER_MESSAGE_ID))});
    }
  }
  return true;
}

// Writes the rows not stored yet in one transaction. A write repeated under the caller's ids
// (after an error that left its outcome unknown) stores nothing twice; an id already holding
// another message is refused before anything is written.
void write_messages(vesk_datastore::BaseSQLDataStore& store, const std::vector<PendingMessage>& messages) {
  std::vector<const PendingMessage*> missing;
  for (const PendingMessage& message : messages) {
    // Generated ids are fresh: only the caller's can be stored already.
    if (message.id_field && already_stored(store, message)) continue;
    missing.push_back(&message);
  }
  if (missing.empty()) return;
  std::vector<Row> rows;
  for (const PendingMessage* message : missing) rows.push_back(message->row);
  const std::int64_t inserted = store.create_missing(MessageModel, rows);
  if (inserted == static_cast<std::int64_t>(rows.size())) return;
  // Another writer stored some of these ids meanwhile: they must hold the same messages.
  for (const PendingMessage* message : missing) already_stored(store, *message);
}

// The message that ends the branch when the caller names none: the first row read (newest
// first), except that among the rows of the newest instant a message that another of them
// follows counts as older than that one. So the reply of an exchange stored at the same instant
// as its user message ends the branch even where the rows carry no insertion number.
const Row* newest_message(const std::vector<Row>& rows, std::string_view order_column) {
  const auto order_value = [&](const Row& row) {
    const auto found = row.find(order_column);
    return found == row.end() ? ColumnValue(nullptr) : found->second;
  };
  const ColumnValue newest = order_value(rows.front());
  std::size_t tied = 1;
  while (tied < rows.size() && order_value(rows[tied]) == newest) ++tied;
  std::unordered_set<std::string> followed;
  for (std::size_t i = 0; i < tied; ++i) {
    if (const std::string* parent = text_of(rows[i], SchemaKey::PARENT_ID)) followed.insert(*parent);
  }
  for (std::size_t i = 0; i < tied; ++i) {
    const std::string* id = text_of(rows[i], SchemaKey::ID);
    if (id && !followed.contains(*id)) return &rows[i];
  }
  return &rows.front();  // the tied rows follow one another in a loop
}

}  // namespace

ChatHistoryManager::ChatHistoryManager(Options options) : _options(std::move(options)) {
  if (!_options.new_id) _options.new_id = &host::uuid4;
}

ChatHistoryManager::~ChatHistoryManager() = default;

std::shared_ptr<vesk_core::Logger> ChatHistoryManager::_logger() const {
  return vesk_core::LoggerManager().get_logger(type_name());
}

host::UtcTime ChatHistoryManager::_now() const {
  return _options.clock ? _options.clock->now() : host::system_clock().now();
}

// ---- component entry ------------------------------------------------------------------------

host::Task<host::Value> ChatHistoryManager::_run(host::Value kwargs) {
  if (kwargs.is_null()) kwargs = host::Value(host::Value::Map{});
  if (!kwargs.contains(Parameter::CONVERSATION_ID)) refuse("missing_fields", {key(Parameter::CONVERSATION_ID)});
  if (!kwargs.contains(Parameter::ORGANIZATION_ID)) refuse("missing_fields", {key(Parameter::ORGANIZATION_ID)});
  const host::Value* operation_kw = kwargs.find(Parameter::OPERATION);
  const auto operation = operation_kw ? operation_kw->as_object<OperationTypeValue>() : nullptr;
  if (!operation) refuse("invalid_fields", {key(Parameter::OPERATION)});

  const std::optional<std::string> user_message = text_keyword(kwargs, Parameter::USER_MESSAGE);
  if (operation->value() == OperationType::RETRIEVE) {
    std::vector<Message> messages = co_await retrieve({
        .conversation_id = text_keyword(kwargs, Parameter::CONVERSATION_ID),
        .organization_id = text_keyword(kwargs, Parameter::ORGANIZATION_ID),
        .user_message = user_message,
        .pair_limit = pair_limit_keyword(kwargs),
        .last_message_id = text_keyword(kwargs, Parameter::LAST_MESSAGE_ID),
    });
    host::Value::List out;
    for (const Message& message : messages) out.push_back(message_value(message));
    co_return host::Value(std::move(out));
  }

  const std::optional<std::string> assistant_message = text_keyword(kwargs, Parameter::ASSISTANT_MESSAGE);
  std::vector<std::string> missing;
  if (is_empty(user_message)) missing.push_back(key(Parameter::USER_MESSAGE));
  if (is_empty(assistant_message)) missing.push_back(key(Parameter::ASSISTANT_MESSAGE));
  if (!missing.empty()) refuse("missing_fields", std::move(missing));
  co_await store({
      .conversation_id = text_keyword(kwargs, Parameter::CONVERSATION_ID),
      .organization_id = text_keyword(kwargs, Parameter::ORGANIZATION_ID),
      .user_message = *user_message,
      .assistant_message = *assistant_message,
      .user_message_id = text_keyword(kwargs, Parameter::USER_MESSAGE_ID),
      .assistant_message_id = text_keyword(kwargs, Parameter::ASSISTANT_MESSAGE_ID),
      .parent_id = text_keyword(kwargs, Parameter::PARENT_ID),
      // Absent stays absent: the insert then stores the column default.
      .is_active = bool_keyword(kwargs, Parameter::IS_ACTIVE),
      .feedback = text_keyword(kwargs, Parameter::FEEDBACK),
      .source = text_keyword(kwargs, Parameter::SOURCE),
      .user_metadata = mapping_keyword(kwargs, Parameter::USER_METADATA),
      .assistant_metadata = mapping_keyword(kwargs, Parameter::ASSISTANT_METADATA),
  });
  co_return host::Value();
}

// ---- writing --------------------------------------------------------------------------------

host::Task<void> ChatHistoryManager::store(StoreArgs args) {
  refuse_ill_formed_metadata(Parameter::USER_METADATA, args.user_metadata);
  refuse_ill_formed_metadata(Parameter::ASSISTANT_METADATA, args.assistant_metadata);
  const auto is_active = args.is_active ? ColumnValue(*args.is_active) : ColumnValue(nullptr);
  const std::string user_id = is_empty(args.user_message_id) ? _options.new_id() : *args.user_message_id;
  const std::string user_role = vesk_inference::to_string(MessageRole::USER);
  Row user_row{
      {key(SchemaKey::ID), user_id},
      {key(SchemaKey::CONVERSATION_ID), text_or_null(args.conversation_id)},
      {key(SchemaKey::ORGANIZATION_ID), text_or_null(args.organization_id)},
      {key(SchemaKey::ROLE), user_role},
      {key(SchemaKey::CONTENT), args.user_message},
      {key(SchemaKey::PARENT_ID), text_or_null(is_empty(args.parent_id) ? args.conversation_id : args.parent_id)},
      {key(SchemaKey::CREATED_TIME), _now()},
      {key(SchemaKey::IS_ACTIVE), is_active},
      {key(SchemaKey::FEEDBACK), nullptr},
      {key(SchemaKey::SOURCE), user_role},
      {key(SchemaKey::METADATA), metadata_text(args.user_metadata)},
  };
  const std::string assistant_id =
      is_empty(args.assistant_message_id) ? _options.new_id() : *args.assistant_message_id;
  Row assistant_row{
      {key(SchemaKey::ID), assistant_id},
      {key(SchemaKey::CONVERSATION_ID), text_or_null(args.conversation_id)},
      {key(SchemaKey::ORGANIZATION_ID), text_or_null(args.organization_id)},
      {key(SchemaKey::ROLE), vesk_inference::to_string(MessageRole::ASSISTANT)},
      {key(SchemaKey::CONTENT), args.assistant_message},
      {key(SchemaKey::PARENT_ID), user_id},
      {key(SchemaKey::CREATED_TIME), _now()},
      {key(SchemaKey::IS_ACTIVE), is_active},
      {key(SchemaKey::FEEDBACK), text_or_null(args.feedback)},
      {key(SchemaKey::SOURCE), text_or_null(args.source)},
      {key(SchemaKey::METADATA), metadata_text(args.assistant_metadata)},
  };
  on_table(*_options.data_store, MessageModel, [&] {
    write_messages(*_options.data_store,
                   {{std::move(user_row), is_empty(args.user_message_id) ? std::nullopt
                                                                         : std::optional(Parameter::USER_MESSAGE_ID)},
                    {std::move(assistant_row), is_empty(args.assistant_message_id)
                                                   ? std::nullopt
                                                   : std::optional(Parameter::ASSISTANT_MESSAGE_ID)}});
  });
  _touch_conversation_after({user_id, assistant_id}, "STORE", args.conversation_id);
  co_return;
}

host::Task<void> ChatHistoryManager::update(UpdateArgs args) {
  refuse_ill_formed_metadata("metadata", args.metadata);
  vesk_datastore::ColumnValues update_values;
  if (args.content) update_values.emplace_back(key(SchemaKey::CONTENT), *args.content);
  if (args.is_active) update_values.emplace_back(key(SchemaKey::IS_ACTIVE), *args.is_active);
  if (args.feedback) update_values.emplace_back(key(SchemaKey::FEEDBACK), *args.feedback);
  if (args.source) update_values.emplace_back(key(SchemaKey::SOURCE), *args.source);
  // A null mapping means "no new metadata", like an absent one: it must not wipe what is stored.
  if (args.metadata && !args.metadata->is_null()) {
    update_values.emplace_back(key(SchemaKey::METADATA), metadata_text(args.metadata));
  }
  if (update_values.empty()) {
    _logger()->warning("chat_history_update_skipped reason=no_update_values");
    co_return;
  }
  // The conversation is part of the filter: an id of another conversation's message must not
  // change that message while this conversation is touched.
  const std::int64_t updated_count = on_table(*_options.data_store, MessageModel, [&] {
    return _options.data_store->update(MessageModel,
                                       {.conditions = {{key(SchemaKey::ID), args.message_id},
                                                       {key(SchemaKey::CONVERSATION_ID), args.conversation_id}}},
                                       update_values);
  });
  if (updated_count == 0) {
    _logger()->warning("chat_history_update_skipped reason=message_not_found");
    co_return;
  }
  _touch_conversation_after({args.message_id}, "UPDATE", args.conversation_id);
}

void ChatHistoryManager::_touch_conversation_after(const std::vector<std::string>& message_ids,
                                                   std::string_view change,
                                                   const std::optional<std::string>& conversation_id) {
  try {
    _update_conversation_updated_time(conversation_id);
  } catch (const host::Exception&) {
    // The messages are written: the write stands, and the warning names the step that failed.
    mem0::warn_write_stands(*_logger(), message_ids, change, mem0::LATER_STEP_CONVERSATION_TIME,
                            std::current_exception(), "message");
  }
}

void ChatHistoryManager::_update_conversation_updated_time(const std::optional<std::string>& conversation_id) {
  on_table(*_options.data_store, ConversationModel, [&] {
    return _options.data_store->update(ConversationModel,
                                       {.conditions = {{key(SchemaKey::ID), text_or_null(conversation_id)}}},
                                       {{key(SchemaKey::UPDATED_TIME), _now()}});
  });
}

// ---- reading --------------------------------------------------------------------------------

host::Task<std::vector<Message>> ChatHistoryManager::retrieve(RetrieveArgs args) {
  std::vector<Message> history =
      _retrieve(args.conversation_id, args.organization_id, args.pair_limit, args.last_message_id);
  if (history.empty()) co_return std::vector<Message>{};

  // A branch cut off above a reply starts with that reply; paired from there, every window
  // would be out of step and no pair would be left.
  std::span<const Message> pairable(history);
  if (pairable.front().role == MessageRole::ASSISTANT) pairable = pairable.subspan(1);
  std::vector<MessagePair> message_pairs = _group_message_pairs(pairable);
  if (_options.processor) {
    message_pairs = co_await _options.processor->process(std::move(message_pairs), args.user_message);
  }
  if (message_pairs.empty()) {
    const bool fallback = _options.fallback_to_original_history;
    _logger()->warning(std::string("No relevant message pairs found in history. Returning ") +
                       (fallback ? "original" : "empty") + " history.");
    if (fallback) co_return history;
    co_return std::vector<Message>{};
  }
  co_return _format_processed_history(message_pairs);
}

std::vector<Message> ChatHistoryManager::_retrieve(std::optional<std::string> conversation_id,
                                                   std::optional<std::string> organization_id,
                                                   std::int64_t pair_limit,
                                                   std::optional<std::string> last_message_id) {
  const std::string& order_column = _options.order_by;
  std::vector<std::string> columns;
  for (std::string_view column : TARGET_COLUMNS) columns.emplace_back(column);
  // The order value tells which rows share the newest instant (see newest_message).
  if (std::find(columns.begin(), columns.end(), order_column) == columns.end()) columns.push_back(order_column);
  // Rows of one instant (a coarse or fixed clock) come in the order they were written where the
  // table numbers its rows; tables set up without that number fall back on the key, which
  // every table has.
  const std::string tie_column = _options.data_store->has_column(MessageModel, SchemaKey::INSERTION_ORDER)
                                     ? key(SchemaKey::INSERTION_ORDER)
                                     : key(SchemaKey::ID);
  const std::vector<Row> rows = on_table(*_options.data_store, MessageModel, [&] {
    return _options.data_store->read(
        MessageModel,
        {.conditions = {{key(SchemaKey::CONVERSATION_ID), text_or_null(conversation_id)},
                        {key(SchemaKey::IS_ACTIVE), true},
                        {key(SchemaKey::ORGANIZATION_ID), text_or_null(organization_id)}}},
        {.columns = std::move(columns), .order_by = order_column, .then_by = tie_column, .order_desc = true});
  });
  if (rows.empty()) return {};

  std::unordered_map<std::string, const Row*> by_id;
  for (const Row& row : rows) {
    if (const std::string* id = text_of(row, SchemaKey::ID)) by_id.emplace(*id, &row);
  }
  const auto lookup = [&](const std::string* id) -> const Row* {
    if (!id) return nullptr;
    const auto found = by_id.find(*id);
    return found == by_id.end() ? nullptr : found->second;
  };
  const Row* message = is_empty(last_message_id) ? newest_message(rows, order_column) : lookup(&*last_message_id);
  if (!message || pair_limit <= 0) return {};

  // Starting at a user message, its reply is not stored yet: one more message completes the
  // oldest pair instead of leaving it headed by a lone reply.
  const std::string* start_role = text_of(*message, SchemaKey::ROLE);
  const std::size_t message_limit = static_cast<std::size_t>(pair_limit) * MESSAGE_TUPLE_LENGTH +
                                    (start_role && *start_role == "user" ? 1 : 0);

  std::vector<Message> active_history;
  std::unordered_set<std::string> visited;
  while (message && active_history.size() < message_limit) {
    // A loop of parent links would otherwise repeat its messages up to the limit.
    if (const std::string* id = text_of(*message, SchemaKey::ID); id && !visited.insert(*id).second) break;
    const std::string* role_text = text_of(*message, SchemaKey::ROLE);
    if (!role_text) throw host::ValueError("None is not a valid MessageRole");
    const MessageRole role = vesk_inference::parse_message_role(*role_text);

    std::vector<vesk_inference::MessageContent> contents;
    if (const std::string* content = text_of(*message, SchemaKey::CONTENT)) contents.emplace_back(*content);
    else contents.emplace_back(host::Json(nullptr));

    host::Json metadata = host::Json::object();
    const auto stored = message->find(SchemaKey::METADATA);
    const std::string* metadata_json = stored == message->end() ? nullptr : std::get_if<std::string>(&stored->second);
    if (stored != message->end() && !metadata_json) {
      _logger()->warning("chat_history_metadata_invalid_using_empty_metadata");
    } else if (metadata_json) {
      try {
        metadata = host::json_loads(*metadata_json);
      } catch (const host::JSONDecodeError&) {
        _logger()->warning("chat_history_metadata_invalid_using_empty_metadata");
      }
    }
    active_history.push_back(Message{.role = role, .contents = std::move(contents), .metadata = std::move(metadata)});
    message = lookup(text_of(*message, SchemaKey::PARENT_ID));
  }
  return {std::make_move_iterator(active_history.rbegin()), std::make_move_iterator(active_history.rend())};
}

std::vector<MessagePair> ChatHistoryManager::_group_message_pairs(std::span<const Message> history) {
  if (history.size() < MESSAGE_TUPLE_LENGTH) {
    _logger()->warning("History contains fewer than " + std::to_string(MESSAGE_TUPLE_LENGTH) +
                       " messages. Cannot create pairs.");
    return {};
  }
  std::size_t n = history.size();
  if (n % MESSAGE_TUPLE_LENGTH != 0) {
    --n;
    _logger()->warning("chat_history_pairing_skipped_last_message reason=odd_message_count");
  }
  std::vector<MessagePair> pairs;
  for (std::size_t i = 0; i < n; i += MESSAGE_TUPLE_LENGTH) {
    const Message& first = history[i];
    const Message& second = history[i + 1];
    if (first.role == MessageRole::USER && second.role == MessageRole::ASSISTANT) {
      pairs.emplace_back(first, second);
    } else {
      _logger()->warning("Expected user-assistant pair but found " + vesk_inference::to_string(first.role) +
                         "-" + vesk_inference::to_string(second.role) + ". Skipping.");
    }
  }
  return pairs;
}

std::vector<Message> ChatHistoryManager::_format_processed_history(const std::vector<MessagePair>& message_pairs) {
  std::vector<Message> messages;
  messages.reserve(message_pairs.size() * MESSAGE_TUPLE_LENGTH);
  for (const MessagePair& pair : message_pairs) {
    messages.push_back(pair.first);
    messages.push_back(pair.second);
  }
  return messages;
}

}  // namespace vesk_memory::chat_history_manager
