/*
 * Supplies the fallback behaviour of the client interface and the helpers that callers use around
 * a client. The operation bodies all hand back one shared task that fails on await, while the two
 * hooks succeed without doing any work. The remaining functions let a caller compare a row with an
 * earlier read, test existence through a by-id read, and discover an optional time limit.
 */
#include "vesk_memory/clients/memory_client.hpp"

#include <chrono>

#include "host/async.hpp"
#include "host/errors.hpp"

namespace vesk_memory::clients {

namespace {

// Raises only when awaited, like the interface's asynchronous bodies it stands for.
template <class T>
host::Task<T> not_implemented() {
  // The unreachable co_return below makes this a coroutine; without it the throw would leave the
  // call itself rather than the awaited task.
  throw host::NotImplementedError();
  co_return T{};
}

}  // namespace

std::shared_ptr<AwaitableRunner> BaseMemoryClient::get_retrieval_reranker_awaitable_runner() {
  return nullptr;
}

host::Task<void> BaseMemoryClient::touch_retrieved_at(std::vector<std::string> /*memory_ids*/,
                                                      std::string /*retrieved_at*/) {
  // Not a coroutine: the arguments are dropped here and the zero sleep gives the loop one turn.
  return host::sleep(std::chrono::steady_clock::duration::zero());
}

host::Task<std::vector<vesk_core::Chunk>> BaseMemoryClient::add(AddArgs) {
  return not_implemented<std::vector<vesk_core::Chunk>>();
}

host::Task<std::vector<vesk_core::Chunk>> BaseMemoryClient::search(SearchArgs) {
  return not_implemented<std::vector<vesk_core::Chunk>>();
}

host::Task<std::vector<vesk_core::Chunk>> BaseMemoryClient::list_memories(ListMemoriesArgs) {
  return not_implemented<std::vector<vesk_core::Chunk>>();
}

host::Task<std::vector<vesk_core::Chunk>> BaseMemoryClient::delete_(DeleteArgs) {
  return not_implemented<std::vector<vesk_core::Chunk>>();
}

host::Task<std::vector<vesk_core::Chunk>> BaseMemoryClient::delete_by_user_query(
    DeleteByUserQueryArgs) {
  return not_implemented<std::vector<vesk_core::Chunk>>();
}

host::Task<std::optional<vesk_core::Chunk>> BaseMemoryClient::update(UpdateArgs) {
  return not_implemented<std::optional<vesk_core::Chunk>>();
}

}  // namespace vesk_memory::clients

namespace vesk_memory::clients {

bool still_as_read(const host::Json& current_row, const vesk_core::Chunk& as_read) {
  if (!current_row.is_object()) return false;
  // A missing "memory" becomes null, so it matches only a chunk without content; an empty string
  // still counts as text.
  const host::Json& text = current_row.contains("memory") ? current_row["memory"] : host::Json();
  if (text.is_string() != as_read.content.has_value()) return false;
  if (as_read.content && text.get<std::string>() != *as_read.content) return false;
  if (!as_read.metadata.is_object()) return true;
  if (auto read = as_read.metadata.find("updated_at"); read != as_read.metadata.end()) {
    // A missing key compares as null: a read null matches a row without "updated_at", but a read
    // timestamp does not.
    if (current_row.value("updated_at", host::Json()) != *read) return false;
  }
  if (auto read = as_read.metadata.find("is_important"); read != as_read.metadata.end()) {
    // The flag is flat in the chunk's metadata but nested under "metadata" in the row. The object
    // check must precede value(), which throws on other types.
    const host::Json& metadata = current_row.contains("metadata") ? current_row["metadata"] : host::Json();
    if (!metadata.is_object() || metadata.value("is_important", host::Json()) != *read) return false;
  }
  return true;
}

host::Task<std::optional<bool>> ReadsMemoryById::memory_exists(std::string memory_id) {
  const std::optional<host::Json> row = co_await read_memory(std::move(memory_id));
  // No answer stays unknown; merging it with the null row would report an unreadable memory as
  // gone.
  if (!row) co_return std::nullopt;
  co_return !row->is_null();
}

std::optional<std::chrono::seconds> operation_limit_of(const BaseMemoryClient& client) {
  // This cross-cast inspects the complete object, so a wrapper must itself implement
  // LimitsOperations for its limit to be found.
  if (const auto* limited = dynamic_cast<const LimitsOperations*>(&client)) return limited->operation_limit();
  return std::nullopt;
}

}  // namespace vesk_memory::clients
