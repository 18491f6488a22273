// The operations of Mem0SDKClient still to be written: search and the important listing,
// retrieval-time writes, listing, update and delete. Each raises NotImplementedError, which
// the template's failure policy does not absorb.
#include "host/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_client.hpp"

namespace vesk_memory::clients {

namespace {

// The operation name is appended as given, so pending("update") reads "Mem0SDKClient.update is not
// available yet". [[noreturn]] lets the functions that are not coroutines end without a return
// statement.
[[noreturn]] void pending(const char* operation) {
  throw host::NotImplementedError(std::string("Mem0SDKClient.") + operation + " is not available yet");
}

}  // namespace

host::Task<void> Mem0SDKClient::touch_retrieved_at(std::vector<std::string>, std::string) {
  pending("touch_retrieved_at");
  // Never reached, but its presence makes the function a coroutine. Without it the throw would
  // happen in the plain call instead of going through the task's promise.
  co_return;
}

host::Task<std::vector<vesk_core::Chunk>> Mem0SDKClient::list_memories(ListMemoriesArgs) {
  pending("list_memories");
  co_return std::vector<vesk_core::Chunk>{};
}

// The empty optional below is not an answer a caller can receive, so it must not be read as a
// memory that was not found.
host::Task<std::optional<vesk_core::Chunk>> Mem0SDKClient::update(UpdateArgs) {
  pending("update");
  co_return std::nullopt;
}

// No co_return here: this is an ordinary function, and the error leaves the call itself.
std::vector<vesk_core::Chunk> Mem0SDKClient::_safe_process_retrieve_payload(const host::Json&) const {
  pending("_safe_process_retrieve_payload");
}

host::Task<std::vector<vesk_core::Chunk>> Mem0SDKClient::_chunks_from_retrieve_payloads_parallel(host::Json) {
  pending("_chunks_from_retrieve_payloads_parallel");
  co_return std::vector<vesk_core::Chunk>{};
}

// The tasks passed in are not awaited; they are destroyed along with the coroutine's parameters.
host::Task<host::Json> Mem0SDKClient::_gather_scope_items(std::vector<host::Task<host::Json>>) {
  pending("_gather_scope_items");
  co_return host::Json::array();
}

// The parameters are unnamed because no argument is read, so the error is the same whatever the
// query or scopes.
host::Task<std::vector<vesk_core::Chunk>> Mem0SDKClient::_search_by_query(
    std::string, std::set<MemoryScope>, std::optional<std::string>, std::optional<std::string>,
    std::optional<host::Json>, std::optional<double>, std::optional<int>, bool) {
  pending("_search_by_query");
  co_return std::vector<vesk_core::Chunk>{};
}

host::Task<std::vector<vesk_core::Chunk>> Mem0SDKClient::_get_important_memories(
    std::optional<std::string>, std::optional<std::string>, std::set<MemoryScope>,
    std::optional<host::Json>) {
  pending("_get_important_memories");
  co_return std::vector<vesk_core::Chunk>{};
}

// Callers get the error, not an empty page that could pass for the end of the listing.
host::Task<host::Json> Mem0SDKClient::_get_formatted_memories_page(std::optional<std::string>,
                                                                   std::optional<std::string>,
                                                                   std::optional<host::Json>, int,
                                                                   int) {
  pending("_get_formatted_memories_page");
  co_return host::Json::array();
}

host::Task<std::vector<MemoryRecord>> Mem0SDKClient::_get_all_memories_in_scope(
    std::optional<std::string>, std::optional<std::string>, std::set<MemoryScope>,
    std::optional<host::Json>) {
  pending("_get_all_memories_in_scope");
  co_return std::vector<MemoryRecord>{};
}

host::Task<std::optional<host::Json>> Mem0SDKClient::_resolve_full_memory_after_sdk_update(
    std::string, host::Json) {
  pending("_resolve_full_memory_after_sdk_update");
  co_return std::nullopt;
}

// Like _safe_process_retrieve_payload, this throws directly at the call, before any await.
host::Json Mem0SDKClient::_merge_metadata_for_sdk_update(const MemoryRecord&,
                                                         const std::optional<host::Json>&,
                                                         std::optional<bool>) const {
  pending("_merge_metadata_for_sdk_update");
}

host::Task<std::pair<std::optional<std::string>, bool>> Mem0SDKClient::_resolve_update_data_for_sdk(
    std::string, std::optional<std::string>) {
  pending("_resolve_update_data_for_sdk");
  co_return std::pair<std::optional<std::string>, bool>{std::nullopt, false};
}

host::Task<std::optional<vesk_core::Chunk>> Mem0SDKClient::_chunk_from_sdk_update_result(std::string,
                                                                                        host::Json) {
  pending("_chunk_from_sdk_update_result");
  co_return std::nullopt;
}

// The default outcome only satisfies the return type. No delete is attempted, and the bulk path is
// not called from here.
host::Task<Mem0BaseClient::DeleteOutcome> Mem0SDKClient::_delete(DeleteArgs) {
  pending("_delete");
  co_return DeleteOutcome{};
}

}  // namespace vesk_memory::clients
