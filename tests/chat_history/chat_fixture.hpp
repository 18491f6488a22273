// Shared set-up of the chat-history tests: a data store with the schema's migration applied,
// a stepping clock, predictable ids, raw row helpers and a manager over them.
//
//   chat_test::ChatStore chat;                 // SQLite; ChatStore("postgresql") may skip
//   if (!chat.store) GTEST_SKIP() << chat.skip_reason;
//   auto manager = chat.manager();
//   chat.put({.id = "u1", .role = "user", .parent_id = "c1"});
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "support/run_task.hpp"
#include "support/sql_stores.hpp"
#include "vesk_datastore/sql/base_sql_data_store.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/chat_history_manager/chat_history_manager.hpp"
#include "vesk_memory/chat_history_manager/schema/schema.hpp"

namespace chat_test {

using namespace vesk_memory::chat_history_manager;
using vesk_datastore::ColumnValue;
using vesk_datastore::Row;
using vesk_inference::Message;
using vesk_inference::MessageRole;

// 2026-01-01 00:00:00 UTC; the clock moves one second per reading.
inline const host::UtcTime T0{std::chrono::seconds(1'767'225'600)};

inline std::string read_migration(const std::string& name) {
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/src/vesk_memory/chat_history_manager/schema/migrations/" + name);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().empty()) throw std::runtime_error("missing migration " + name);
  return text.str();
}

// A raw message row, for shapes the manager never writes (cycles, system roles, bad metadata).
struct RawMessage {
  std::string id;
  std::string role = "user";
  ColumnValue content = std::string("text");
  ColumnValue parent_id = nullptr;
  std::string conversation_id = "c1";
  std::string organization_id = "o1";
  bool is_active = true;
  // Seconds after T0; later rows are newer.
  int created = 0;
  ColumnValue metadata = std::string("{}");
};

class ChatStore {
 public:
  // `with_index`: with the lookup index (002); `numbered`: with the insertion numbering (003).
  explicit ChatStore(const std::string& backend = "sqlite", bool with_index = false, bool numbered = true)
      : _opened(test_support::open_sql_store(backend)) {
    if (!_opened.store) {
      skip_reason = _opened.skip_reason;
      return;
    }
    store = _opened.store;
    store->execute_script(read_migration("001_chat_history." + backend + ".sql"));
    if (with_index) store->execute_script(read_migration("002_messages_lookup." + backend + ".sql"));
    if (numbered) store->execute_script(read_migration("003_messages_insertion_order." + backend + ".sql"));
  }

  std::shared_ptr<vesk_datastore::BaseSQLDataStore> store;
  std::string skip_reason;
  std::shared_ptr<host::SteppingClock> clock = std::make_shared<host::SteppingClock>(T0, std::chrono::seconds(1));

  // A manager on this store with this clock and ids "id-1", "id-2", ...
  std::shared_ptr<ChatHistoryManager> manager(ChatHistoryManager::Options options = {}) {
    options.data_store = store;
    if (!options.clock) options.clock = clock;
    if (!options.new_id) options.new_id = [n = std::make_shared<int>(0)] { return "id-" + std::to_string(++*n); };
    return std::make_shared<ChatHistoryManager>(std::move(options));
  }

  void put(const RawMessage& m) {
    store->create(MessageModel, {Row{{"id", m.id},
                                     {"conversation_id", m.conversation_id},
                                     {"organization_id", m.organization_id},
                                     {"role", m.role},
                                     {"content", m.content},
                                     {"parent_id", m.parent_id},
                                     {"created_time", T0 + std::chrono::seconds(m.created)},
                                     {"is_active", m.is_active},
                                     {"metadata_", m.metadata}}});
  }

  // A chain of `exchanges` stored exchanges u1, a1, u2, a2, ... each the parent of the next,
  // u1's parent being the conversation id.
  void put_chain(int exchanges, const std::string& conversation_id = "c1") {
    std::string parent = conversation_id;
    for (int i = 1; i <= exchanges; ++i) {
      const std::string n = std::to_string(i);
      put({.id = "u" + n, .role = "user", .content = "user " + n, .parent_id = parent,
           .conversation_id = conversation_id, .created = 2 * i});
      put({.id = "a" + n, .role = "assistant", .content = "assistant " + n, .parent_id = "u" + n,
           .conversation_id = conversation_id, .created = 2 * i + 1});
      parent = "a" + n;
    }
  }

  void add_conversation(const std::string& id) {
    store->create(ConversationModel, {Row{{"id", id}}});
  }

  Row message(const std::string& id) { return one(MessageModel, id); }
  Row conversation(const std::string& id) { return one(ConversationModel, id); }
  std::vector<Row> messages() { return store->read(MessageModel, {}, {.order_by = "created_time"}); }

 private:
  Row one(const vesk_datastore::TableModel& model, const std::string& id) {
    auto rows = store->read(model, {.conditions = {{"id", id}}});
    if (rows.size() != 1) throw std::runtime_error("no single row " + id);
    return rows.front();
  }

  test_support::OpenedSqlStore _opened;
};

// The text of each message, in order.
inline std::vector<std::string> texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) {
    out.push_back(m.contents.empty() ? "" : std::get<std::string>(m.contents.front()));
  }
  return out;
}

inline host::UtcTime at(int seconds_after_t0) { return T0 + std::chrono::seconds(seconds_after_t0); }

}  // namespace chat_test
