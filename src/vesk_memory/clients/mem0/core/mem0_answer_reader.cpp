// Mem0ResponseProcessor::read_answer_rows: a search or listing answer read in one pass,
// straight into result rows. Each row's texts go into the row's own fields and its other
// values into the mapping that becomes its metadata, sized once; no tree of the whole answer,
// no mapping per row that is taken apart again. Anything but the plain shape is left to the
// general reader, which reads the same text to the same rows, or raises.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json_cursor.hpp"
#include "host/text.hpp"
#include "vesk_memory/clients/mem0/core/mem0_owner_check.hpp"
#include "vesk_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {

namespace mem0_answer_reader {

using host::Json;
using host::JsonCursor;
using Unknown = JsonCursor::Unknown;

using Entries = std::vector<std::pair<std::string, Json>>;

// Where the rows of one answer gather their entries before each row's mapping is made at its
// final size; one per thread, kept from answer to answer.
struct RowRoom {
  Entries own;            // the row's entries but "id", "memory", "score" and "metadata"
  Json nested = Json::object();  // its "metadata" mapping
};

RowRoom& row_room() {
  thread_local RowRoom room;
  room.own.clear();
  room.nested.get_ref<Json::object_t&>().clear();
  return room;
}

bool has_key(const Entries& entries, std::string_view key) {
  return std::any_of(entries.begin(), entries.end(), [key](const auto& entry) { return entry.first == key; });
}

bool has_key(const Json::object_t& entries, std::string_view key) {
  return std::any_of(entries.begin(), entries.end(), [key](const auto& entry) { return entry.first == key; });
}

// The value at the cursor; a text without escapes is taken in place.
Json read_value(JsonCursor& cursor) {
  std::string_view text;
  if (cursor.plain_text(text)) return Json(std::string(text));
  return cursor.value();
}

// The row mapping at the cursor, converted as Mem0ResponseProcessor converts a memory row.
Mem0AnswerRow read_row(JsonCursor& cursor, const Mem0OwnerCheck& owner) {
  RowRoom& room = row_room();
  Json::object_t& nested = room.nested.get_ref<Json::object_t&>();
  std::string id;
  std::optional<std::string> content;
  std::optional<double> score_value;
  bool has_id = false;
  bool has_memory = false;
  bool has_score = false;
  bool has_metadata = false;
  bool has_row_key = false;
  std::string_view text;
  cursor.read_object([&](std::string_view key) {
    if (key == "id") {
      if (has_id || !cursor.plain_text(text)) throw Unknown{};
      has_id = true;
      id.assign(text);
    } else if (key == "memory") {
      if (has_memory || !cursor.plain_text(text)) throw Unknown{};
      has_memory = has_row_key = true;
      content.emplace(text);
    } else if (key == "score") {
      if (has_score) throw Unknown{};
      has_score = true;
      const Json score = cursor.value();
      if (score.is_number()) score_value = score.get<double>();
    } else if (key == "metadata") {
      if (has_metadata || cursor.peek() != '{') throw Unknown{};
      has_metadata = true;
      cursor.read_object([&](std::string_view name) {
        if (has_key(nested, name)) throw Unknown{};
        nested.emplace_back(std::string(name), read_value(cursor));
      });
    } else {
      // The row's own "event" and rows nested in a row are the general reader's.
      if (key == "event" || key == "results" || key == "data" || key == "memories" || has_key(room.own, key))
        throw Unknown{};
      if (std::ranges::find(Mem0ResponseProcessor::MEMORY_ROW_KEYS, key) != Mem0ResponseProcessor::MEMORY_ROW_KEYS.end())
        has_row_key = true;
      room.own.emplace_back(std::string(key), read_value(cursor));
    }
  });
  // A row whose id names nothing is the row rule's to drop (with its line): the general reader's.
  if (!has_id || !has_row_key || host::py_strip_view(id).empty()) throw Unknown{};
  if (!has_memory) content.emplace();

  // The metadata: the row's own entries in order, then the nested ones (a key the row has
  // already takes the nested value in its place), then "event"; room for all of them at once.
  Json metadata = Json::object();
  Json::object_t& entries = metadata.get_ref<Json::object_t&>();
  entries.reserve(room.own.size() + nested.size() + 1);
  for (auto& [key, value] : room.own) entries.emplace_back(std::move(key), std::move(value));
  const std::optional<bool> owned = owner.owns_parts(metadata, room.nested);
  if (!owned) throw Unknown{};
  mem0_complete_row_metadata(entries, &nested, Json(str(MemoryOperationType::RETRIEVE)));
  return Mem0AnswerRow{
      .chunk = {.id = std::move(id), .content = std::move(content), .metadata = std::move(metadata), .score = score_value},
      .owned = *owned};
}

// The rows of the answer: a list of them, or a mapping whose "results" holds them.
std::vector<Mem0AnswerRow> read_answer(std::string_view text, const Mem0OwnerCheck& owner) {
  JsonCursor cursor(text);
  std::vector<Mem0AnswerRow> rows;
  rows.reserve(16);  // a page's worth: the first growths would move every row read so far
  const auto read_rows = [&] { cursor.read_array([&] { rows.push_back(read_row(cursor, owner)); }); };
  if (cursor.peek() == '[') {
    read_rows();
  } else {
    bool results_read = false;
    cursor.read_object([&](std::string_view key) {
      if (key != "results") return cursor.skip_value();
      if (results_read || cursor.peek() != '[') throw Unknown{};
      results_read = true;
      read_rows();
    });
  }
  cursor.expect_end();
  // An answer without rows reads the same either way; the general reader says so.
  if (rows.empty()) throw Unknown{};
  return rows;
}

}  // namespace mem0_answer_reader

std::optional<std::vector<Mem0AnswerRow>> Mem0ResponseProcessor::read_answer_rows(std::string_view text,
                                                                                const Mem0OwnerCheck& owner) const {
  try {
    return mem0_answer_reader::read_answer(text, owner);
  } catch (const mem0_answer_reader::Unknown&) {
    return std::nullopt;
  }
}

}  // namespace vesk_memory::clients
