#include "mem0/memory/history_file_record.hpp"

#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/file_identity.hpp"
#include "host/json.hpp"
#include "mem0/memory/detail.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/vector_stores/history_outbox.hpp"

namespace mem0 {
namespace {

// How many of the store's memories are looked up in a history to tell whether it holds theirs.
constexpr std::size_t MEMORIES_LOOKED_UP = 32;

std::string history_name(const std::string& db_path) {
  return db_path == HistoryFileRecord::IN_MEMORY ? db_path : HistoryOutbox::history_key(db_path);
}

// The record's collections, or an empty object for a record absent or not of the library's shape.
host::Json recorded_collections(HistoryOutbox& store) {
  std::optional<std::string> text;
  try {
    text = store.store_record(HistoryFileRecord::RECORD_NAME);
  } catch (const host::Exception&) {
    return host::Json::object();
  }
  if (!text) return host::Json::object();
  host::Json parsed = host::Json::parse(*text, nullptr, false);
  return parsed.is_object() ? parsed : host::Json::object();
}

}  // namespace

HistoryFileRecord::HistoryFileRecord(HistoryOutbox& store, std::shared_ptr<SQLiteManager> db)
    : _store(store), _db(std::move(db)), _current(history_name(_db->db_path())) {
  const host::Json collections = recorded_collections(_store);
  const auto found = collections.find(_store.collection());
  std::optional<std::string> recorded;
  if (found != collections.end() && found->is_string()) recorded = found->get<std::string>();
  _pending = recorded != _current;
  _mismatch = _compare(recorded);
  if (_mismatch) detail::engine_logger().warning("%s", *_mismatch);
}

std::optional<std::string> HistoryFileRecord::_compare(const std::optional<std::string>& recorded) const {
  if (!recorded || *recorded == _current) return std::nullopt;
  const std::vector<std::string> memories = _store.some_row_ids(MEMORIES_LOOKED_UP);
  // No memory whose history could be missed.
  if (memories.empty()) return std::nullopt;
  const std::string store = "The memory store file '" + _store.store_file() + "'";
  if (*recorded == IN_MEMORY) {
    return store + " was last written with no history file (conversation_store_path unset: its changes were kept " +
           "in memory only), and this manager's history file is '" + _current +
           "': history() shows no change made before now";
  }
  if (_current == IN_MEMORY) {
    return store + " was written with the history file '" + *recorded +
           "', and this manager has none (conversation_store_path is unset): history() shows no change made before "
           "now; set conversation_store_path to '" + *recorded + "' to see them";
  }
  // This history is the store's when it holds its memories' changes: the pair moved, copied or
  // restored together, whether or not the recorded file is still where it was.
  const auto holds_store_history = [&] {
    try {
      return _db->holds_history_of_any(memories);
    } catch (const host::Exception&) {
      return false;
    }
  };
  const std::optional<host::FileIdentity> then = host::file_identity(*recorded);
  if (then) {
    const std::optional<host::FileIdentity> now = host::file_identity(_db->db_path());
    if (now == then) return std::nullopt;
    if (holds_store_history()) return std::nullopt;
    return store + " was written with the history file '" + *recorded + "', and this manager's history file is '" +
           _current + "', another file: history() shows no change recorded in '" + *recorded +
           "'; set conversation_store_path to '" + *recorded + "' to see them";
  }
  if (holds_store_history()) return std::nullopt;
  return store + " was written with the history file '" + *recorded + "', which no longer exists, and this " +
         "manager's history file '" + _current + "' holds no change of its memories: history() shows no change made " +
         "before now; set conversation_store_path to where '" + *recorded + "' went to see them";
}

void HistoryFileRecord::record() noexcept {
  if (!_pending.exchange(false)) return;
  try {
    host::Json collections = recorded_collections(_store);
    collections[_store.collection()] = _current;
    _store.set_store_record(RECORD_NAME, collections.dump());
  } catch (const host::Exception&) {
    // Only a note about the file: the next write names it again.
    _pending = true;
  } catch (const host::Json::exception&) {
    // A path that is no UTF-8 text cannot be written in the record: it stays unnamed.
  } catch (...) {
    // Out of memory, say: the write it follows stands all the same; the next write tries again.
    _pending = true;
  }
}

std::string HistoryFileRecord::gap_cause() const {
  if (_mismatch) return *_mismatch;
  if (_current == IN_MEMORY) {
    return "this manager keeps its history in memory only (conversation_store_path is unset), so it shows only the "
           "changes it made itself";
  }
  return "the history file '" + _current + "' holds no change of it: its changes were recorded with another history "
         "file or with none (conversation_store_path unset), or history retention removed them";
}

}  // namespace mem0
