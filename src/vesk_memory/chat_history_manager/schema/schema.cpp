/*
 * Builds the two table descriptions and converts operations to and from text. Small helpers turn a
 * column name into a Column, so each table reads as a list of its columns, with the key column
 * named again as the last argument. Both tables are namespace-scope constants, so an initializer
 * of a global in another source file cannot count on them being built.
 */
#include "vesk_memory/chat_history_manager/schema/schema.hpp"

#include <memory>

#include "host/errors.hpp"
#include "host/pyjson.hpp"

namespace vesk_memory::chat_history_manager {

namespace {

using vesk_datastore::Column;
using vesk_datastore::ColumnType;

Column text(std::string_view name) { return {std::string(name), ColumnType::text}; }
Column time(std::string_view name) { return {std::string(name), ColumnType::datetime}; }
// insert_default fills the third member of Column, the one the metadata_ entry of "messages" sets
// to the text {}.
Column flag(std::string_view name, bool insert_default) {
  return {std::string(name), ColumnType::boolean, insert_default};
}

}  // namespace

std::string to_string(OperationType operation) {
  // Any value but RETRIEVE comes out as "store", so a new enumerator needs its own branch here and
  // in parse_operation_type().
  return operation == OperationType::RETRIEVE ? "retrieve" : "store";
}

OperationType parse_operation_type(std::string_view text) {
  if (text == "retrieve") return OperationType::RETRIEVE;
  if (text == "store") return OperationType::STORE;
  // Letter case counts: "Store" ends up here, as does an empty text.
  throw host::ValueError(host::py_repr(text) + " is not a valid OperationType");
}

host::Value operation_value(OperationType operation) {
  return host::Value(std::make_shared<OperationTypeValue>(operation));
}

const vesk_datastore::TableModel MessageModel(
    "messages",
    {text(SchemaKey::ID), text(SchemaKey::CONVERSATION_ID), text(SchemaKey::ORGANIZATION_ID),
     text(SchemaKey::ROLE), text(SchemaKey::CONTENT), text(SchemaKey::PARENT_ID),
     time(SchemaKey::CREATED_TIME), flag(SchemaKey::IS_ACTIVE, true), text(SchemaKey::FEEDBACK),
     text(SchemaKey::SOURCE),
     {std::string(SchemaKey::METADATA), ColumnType::text, std::string("{}")},
     {.name = std::string(SchemaKey::INSERTION_ORDER),
      .type = ColumnType::integer,
      .assigned_by_database = true,
      .may_be_absent = true}},
    std::string(SchemaKey::ID));

// Unlike in "messages", metadata_ has no insert default here.
const vesk_datastore::TableModel ConversationModel(
    "conversations",
    {text(SchemaKey::ID), text("user_id"), text("chatbot_id"), text(SchemaKey::ORGANIZATION_ID),
     text("title"), time(SchemaKey::CREATED_TIME), time(SchemaKey::UPDATED_TIME),
     flag(SchemaKey::IS_ACTIVE, true), flag("is_anonymized", true), text("old_username"),
     text(SchemaKey::METADATA)},
    std::string(SchemaKey::ID));

}  // namespace vesk_memory::chat_history_manager
