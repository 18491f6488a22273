// The chat-history manager's vocabulary and tables: keyword names, column names, the
// operations of its component entry, the "messages" and "conversations" tables and the
// user-assistant message pair.
//
//   kwargs[Parameter::OPERATION] = operation_value(OperationType::RETRIEVE);
//   store->read(MessageModel, {.conditions = {{std::string(SchemaKey::ID), id}}});
//
// The DDL of both tables is in schema/migrations/ (one file per engine, applied in number order;
// 001 makes the tables, 002 and 003 are optional); the system never runs it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "host/value.hpp"
#include "vesk_datastore/sql/table_model.hpp"
#include "vesk_inference/message.hpp"

namespace vesk_memory::chat_history_manager {

// Keyword names of the component entry.
struct Parameter {
  static constexpr std::string_view OPERATION = "operation";
  static constexpr std::string_view CONVERSATION_ID = "conversation_id";
  static constexpr std::string_view ORGANIZATION_ID = "organization_id";
  static constexpr std::string_view USER_MESSAGE_ID = "user_message_id";
  static constexpr std::string_view USER_MESSAGE = "user_message";
  static constexpr std::string_view USER_METADATA = "user_metadata";
  static constexpr std::string_view ASSISTANT_MESSAGE_ID = "assistant_message_id";
  static constexpr std::string_view ASSISTANT_MESSAGE = "assistant_message";
  static constexpr std::string_view ASSISTANT_METADATA = "assistant_metadata";
  static constexpr std::string_view PARENT_ID = "parent_id";
  static constexpr std::string_view IS_ACTIVE = "is_active";
  static constexpr std::string_view SOURCE = "source";
  static constexpr std::string_view FEEDBACK = "feedback";
  static constexpr std::string_view PAIR_LIMIT = "pair_limit";
  static constexpr std::string_view LAST_MESSAGE_ID = "last_message_id";
};

// Column names through which the manager addresses its tables.
struct SchemaKey {
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view CONVERSATION_ID = "conversation_id";
  static constexpr std::string_view ORGANIZATION_ID = "organization_id";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view PARENT_ID = "parent_id";
  static constexpr std::string_view CREATED_TIME = "created_time";
  static constexpr std::string_view UPDATED_TIME = "updated_time";
  static constexpr std::string_view IS_ACTIVE = "is_active";
  static constexpr std::string_view METADATA = "metadata_";
  static constexpr std::string_view FEEDBACK = "feedback";
  static constexpr std::string_view SOURCE = "source";
  static constexpr std::string_view ATTACHMENTS = "attachments";
  // "messages" column the database numbers in insertion order (migration 003, optional): where
  // the table has it, it orders messages stored at the same created_time.
  static constexpr std::string_view INSERTION_ORDER = "insertion_order";
};

enum class OperationType { RETRIEVE, STORE };

// "retrieve", "store".
std::string to_string(OperationType operation);
// The member with that exact value. Throws host::ValueError for any other text.
OperationType parse_operation_type(std::string_view text);

// An OperationType as a live object, the only form the component entry accepts for its
// "operation" keyword (a plain text is refused).
class OperationTypeValue final : public host::Object {
 public:
  explicit OperationTypeValue(OperationType value) : _value(value) {}
  std::string type_name() const override { return "OperationType"; }
  OperationType value() const noexcept { return _value; }

 private:
  OperationType _value;
};

// `operation` wrapped for a keyword map.
host::Value operation_value(OperationType operation);

// The "messages" table: id (key), conversation_id, organization_id, role, content, parent_id,
// created_time, is_active (default true), feedback, source, metadata_ (default "{}"), and
// insertion_order, which the database assigns and which tables set up before it lack.
extern const vesk_datastore::TableModel MessageModel;
// The "conversations" table: id (key), user_id, chatbot_id, organization_id, title,
// created_time, updated_time, is_active (default true), is_anonymized (default true),
// old_username, metadata_.
extern const vesk_datastore::TableModel ConversationModel;

// A user message and the assistant reply to it, in that order.
using MessagePair = std::pair<vesk_inference::Message, vesk_inference::Message>;

}  // namespace vesk_memory::chat_history_manager
