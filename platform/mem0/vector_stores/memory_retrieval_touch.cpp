// The retrieval time the memory client records after a search: the store's side.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/time.hpp"
#include "mem0/vector_stores/memory.hpp"

namespace mem0 {

namespace {

constexpr std::string_view RETRIEVED_AT_KEY = "retrieved_at";

// The instant of an ISO-8601 text with its offset; nothing for a naive or unreadable one, which
// a new time replaces.
std::optional<host::UtcTime> retrieval_instant(std::string_view text) {
  const std::optional<host::ParsedDateTime> parsed = host::parse_iso8601(text);
  if (!parsed || !parsed->aware()) return std::nullopt;
  try {
    return parsed->to_utc();
  } catch (const host::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::set<std::string> MemoryVectorStore::touch_retrieved_at_many(const std::vector<std::string>& vector_ids,
                                                                 const std::string& retrieved_at) {
  const std::optional<host::UtcTime> incoming = retrieval_instant(retrieved_at);
  std::set<std::string> touched;
  // One write for the whole call: a search's retrievals come in batches, and a transaction and a
  // turn of the readers' lock per row would hold up the searches beside them.
  std::vector<std::pair<std::size_t, host::Json>> stamped;
  std::lock_guard write(_write_mutex);
  for (const std::string& id : vector_ids) {
    if (touched.contains(id)) continue;
    const std::size_t row = _row_of.find(id, _ids);
    if (row == RowIndex::NONE) continue;
    const host::Json& payload = *_payloads[row];
    if (!payload.is_object()) continue;
    const auto held = payload.find(RETRIEVED_AT_KEY);
    if (incoming && held != payload.end() && held->is_string()) {
      const std::optional<host::UtcTime> held_at = retrieval_instant(held->get_ref<const std::string&>());
      if (held_at && *held_at > *incoming) {
        touched.insert(id);  // a later retrieval is recorded already
        continue;
      }
    }
    host::Json copy = payload;
    copy[std::string(RETRIEVED_AT_KEY)] = retrieved_at;
    stamped.emplace_back(row, std::move(copy));
    touched.insert(id);
  }
  _rewrite_payloads(std::move(stamped));
  return touched;
}

}  // namespace mem0
