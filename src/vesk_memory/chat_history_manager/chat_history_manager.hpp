// ChatHistoryManager: stores each exchange of a conversation as two message rows, updates single
// messages, and returns one branch of a conversation cut to N user-assistant pairs, optionally
// narrowed by a processor.
//
//   auto manager = std::make_shared<ChatHistoryManager>(ChatHistoryManager::Options{
//       .data_store = std::make_shared<vesk_datastore::SQLiteDataStore>("chat.db")});
//   co_await manager->store({.conversation_id = "c1", .organization_id = "o1",
//                            .user_message = "Hi", .assistant_message = "Hello!"});
//   std::vector<Message> history = co_await manager->retrieve({.conversation_id = "c1",
//                                                              .organization_id = "o1"});
//
// The tables come from schema/migrations/*.sql, applied by the host in number order (001
// required, 002 and 003 optional); the manager never creates them and works on the tables of 001
// alone.
//
// Order of a conversation's messages, newest first: by the order column (created_time unless
// given). Messages of one instant are ordered by insertion_order (003) where the table has that
// column, else by id, the greater first (the database's text order); in both cases, among the
// messages of the newest instant, one that another of them follows (its parent) counts as older
// than that one. The order only picks the message that ends the branch when the caller names
// none. Whether the table has insertion_order is read from the catalog and cached by the data
// store (BaseSQLDataStore::has_column): 003 applied while the process runs is used within the
// store's recheck interval.
//
// Every data-store call is a plain blocking call on the caller's thread; only a processor's work
// suspends a retrieval. A database without the tables (the migrations not applied) raises
// ChatHistoryConfigurationError naming the store (BaseSQLDataStore::describe()), the table and
// the migrations, the driver's error as its cause; other errors of the data store and the
// processor reach the caller unchanged.
//
// The component entry (run()) takes the keywords of Parameter. Refusals are
// ChatHistoryInputError with debug_info {"class_name": "ChatHistoryInputError",
// "missing_fields" | "invalid_fields": [...]}, checked in this order: no "conversation_id", no
// "organization_id", an "operation" that is not an OperationType live object
// (operation_value()), and, for storing, an absent, null or empty user or assistant message.
// A keyword of the chosen operation holding the wrong kind of value raises host::TypeError
// naming it. Retrieval yields a list of messages, each a map {"role", "contents", "metadata"};
// storing yields null.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "vesk_core/component.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/chat_history_manager/schema/schema.hpp"

namespace vesk_core {
class Logger;
}

namespace vesk_datastore {
class BaseSQLDataStore;
}

namespace vesk_memory::chat_history_manager {

class BaseChatHistoryProcessor;

inline constexpr std::int64_t DEFAULT_PAIR_LIMIT = 5;
inline constexpr std::size_t MESSAGE_TUPLE_LENGTH = 2;
// The message columns retrieval reads.
inline constexpr std::string_view TARGET_COLUMNS[] = {SchemaKey::ID, SchemaKey::ROLE, SchemaKey::CONTENT,
                                                      SchemaKey::PARENT_ID, SchemaKey::METADATA};

class ChatHistoryManager : public vesk_core::Component {
 public:
  struct Options {
    std::shared_ptr<vesk_datastore::BaseSQLDataStore> data_store;
    // A column of the messages table.
    std::string order_by = std::string(SchemaKey::CREATED_TIME);
    std::shared_ptr<BaseChatHistoryProcessor> processor;
    bool fallback_to_original_history = true;
    // Where row and touch times come from; the system clock when null.
    std::shared_ptr<const host::Clock> clock;
    // Makes the ids of messages stored without one; host::uuid4 when empty.
    std::function<std::string()> new_id;
  };

  struct RetrieveArgs {
    std::optional<std::string> conversation_id;
    std::optional<std::string> organization_id;
    // Passed to the processor only.
    std::optional<std::string> user_message;
    std::int64_t pair_limit = DEFAULT_PAIR_LIMIT;
    // The message that ends the branch; the newest active one when absent or empty.
    std::optional<std::string> last_message_id;
  };

  struct StoreArgs {
    std::optional<std::string> conversation_id;
    std::optional<std::string> organization_id;
    std::string user_message;
    std::string assistant_message;
    // A fresh UUID when absent or empty.
    std::optional<std::string> user_message_id;
    std::optional<std::string> assistant_message_id;
    // The user row's parent; the conversation id when absent or empty.
    std::optional<std::string> parent_id;
    // Both rows; null stores the column default, true.
    std::optional<bool> is_active = true;
    // Assistant row only.
    std::optional<std::string> feedback;
    std::optional<std::string> source;
    // Mappings stored as JSON text; "{}" when absent or empty.
    std::optional<host::Json> user_metadata;
    std::optional<host::Json> assistant_metadata;
  };

  // Each absent value (a null `metadata` included) leaves its column unchanged.
  struct UpdateArgs {
    std::string conversation_id;
    std::string message_id;
    std::optional<std::string> content;
    std::optional<bool> is_active;
    std::optional<std::string> feedback;
    std::optional<std::string> source;
    std::optional<host::Json> metadata;
  };

  explicit ChatHistoryManager(Options options);
  ~ChatHistoryManager() override;

  std::string type_name() const override { return "ChatHistoryManager"; }

  // The branch ending at the last message, oldest first, cut to `pair_limit` pairs and
  // narrowed by the processor. An empty list when nothing is found or `pair_limit` <= 0.
  // When no pair is left the loaded branch is returned (or an empty list when
  // fallback_to_original_history is false), with a warning.
  host::Task<std::vector<vesk_inference::Message>> retrieve(RetrieveArgs args);
  // Writes the user row and the assistant row (its child) in one transaction, then sets the
  // conversation's updated_time (a failure of that step leaves the rows stored, with a warning
  // "memory_write_stands change=STORE failed_step=conversation_updated_time ..."). Storing again under the same message ids stores nothing new
  // (the way to repeat a store whose outcome an error left unknown) and touches the
  // conversation again; an id that holds another message (other conversation, organization,
  // role, content or parent) is refused with ChatHistoryInputError, "invalid_fields" naming
  // "user_message_id" or "assistant_message_id", before anything is written.
  host::Task<void> store(StoreArgs args);
  // Changes the given columns of one message of the conversation, then sets the conversation's
  // updated_time (a failure of that step leaves the change, with a warning as store's). Logs "chat_history_update_skipped reason=no_update_values" when nothing is
  // given and "chat_history_update_skipped reason=message_not_found" when the conversation
  // holds no message with that id; neither touches anything.
  host::Task<void> update(UpdateArgs args);

  const std::shared_ptr<vesk_datastore::BaseSQLDataStore>& data_store() const noexcept {
    return _options.data_store;
  }
  const std::string& order_by() const noexcept { return _options.order_by; }
  const std::shared_ptr<BaseChatHistoryProcessor>& processor() const noexcept { return _options.processor; }
  bool fallback_to_original_history() const noexcept { return _options.fallback_to_original_history; }

 protected:
  host::Task<host::Value> _run(host::Value kwargs) override;

  // Loads the conversation's active rows and walks the parent links back from the start.
  std::vector<vesk_inference::Message> _retrieve(std::optional<std::string> conversation_id,
                                                 std::optional<std::string> organization_id,
                                                 std::int64_t pair_limit,
                                                 std::optional<std::string> last_message_id);
  // User-assistant pairs at positions 0-1, 2-3, ...; logs the short, odd and out-of-step cases.
  std::vector<MessagePair> _group_message_pairs(std::span<const vesk_inference::Message> history);
  static std::vector<vesk_inference::Message> _format_processed_history(
      const std::vector<MessagePair>& message_pairs);
  void _update_conversation_updated_time(const std::optional<std::string>& conversation_id);
  // The conversation's updated_time after `message_ids` were written: a failure there leaves the
  // write standing, with mem0::warn_write_stands's warning (change `change`), never an error.
  void _touch_conversation_after(const std::vector<std::string>& message_ids, std::string_view change,
                                 const std::optional<std::string>& conversation_id);

  // The logger named after the instance's class.
  std::shared_ptr<vesk_core::Logger> _logger() const;

 private:
  host::UtcTime _now() const;

  Options _options;
};

}  // namespace vesk_memory::chat_history_manager
