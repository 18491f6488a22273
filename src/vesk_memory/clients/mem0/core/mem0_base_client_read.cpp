// The template's read of one memory by id, for an update's or a delete's target.
#include <utility>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "http/errors.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vesk_memory/clients/mem0/core/mem0_row_rule.hpp"
#include "vesk_memory/clients/memory_absence.hpp"

namespace vesk_memory::clients {

host::Task<Mem0BaseClient::ReadById> Mem0BaseClient::_read_by_id(std::string memory_id, Mem0OwnerCheck owner) {
  // Held across the wait even if `client` is replaced meanwhile.
  std::shared_ptr<Mem0Provider> provider = _provider("get");
  Mem0GetCapability* reader = provider->as_get();
  if (reader == nullptr) co_return ReadById{};

  host::Json row;
  try {
    row = co_await reader->get(memory_id);
  } catch (const http::HTTPStatusError& error) {
    if (!memory_service_says_no_memory(error)) throw;
    co_return ReadById{.supported = true};
  }
  // An answer that is no memory, or another one, is the service's fault, not an absent memory.
  if (std::optional<std::string> cause = memory_row_defect(row))
    throw host::TypeError("the memory service answered the read of memory " + memory_id +
                          " with no memory row: " + *cause);
  if (host::py_str(row.at("id")) != memory_id)
    throw host::ValueError("the memory service answered the read of memory " + memory_id + " with another memory");
  host::Json owned = owner.keep_owned(host::Json::array({row}), *_logger);
  std::vector<MemoryRecord> records = _memory_records_from_results(owned);
  if (records.empty()) co_return ReadById{.supported = true};
  co_return ReadById{.supported = true, .record = std::move(records.front()), .row = std::move(row)};
}

host::Task<bool> Mem0BaseClient::_still_as_read(const std::string& operation, const std::string& memory_id,
                                                const vesk_core::Chunk& as_read, Mem0OwnerCheck owner) {
  ReadById read = co_await _read_by_id(memory_id, std::move(owner));
  if (!read.supported)
    throw host::ValueError(operation + " of memory " + memory_id +
                           " only while it is as read: this memory service cannot read one memory by id");
  co_return read.record && still_as_read(read.row, as_read);
}

host::Task<std::optional<host::Json>> Mem0BaseClient::read_memory(std::string memory_id) {
  // Starts the provider first, as every operation does (a read-back may be a process's first
  // call); within the operation's limit: past it, Mem0TimeoutError.
  auto started_read = [](Mem0BaseClient& self, std::string id) -> host::Task<std::optional<host::Json>> {
    co_await self._ensure_initialized();
    co_return co_await self._read_memory(std::move(id));
  };
  co_return co_await mem0_within_limit(MEM0_READ_BY_ID_LABEL, operation_timeout,
                                       started_read(*this, std::move(memory_id)));
}

host::Task<std::optional<host::Json>> Mem0BaseClient::_read_memory(std::string memory_id) {
  std::shared_ptr<Mem0Provider> provider = _provider("get");
  Mem0GetCapability* reader = provider->as_get();
  if (reader == nullptr) co_return std::nullopt;
  host::Json row;
  try {
    row = co_await reader->get(memory_id);
  } catch (const http::HTTPStatusError& error) {
    if (!memory_service_says_no_memory(error)) throw;
    co_return host::Json(nullptr);
  }
  // The add's mark is for its read-back alone.
  mem0_drop_add_mark(row);
  co_return row;
}

}  // namespace vesk_memory::clients
