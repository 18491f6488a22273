// The template's read of one memory by id, for an update's or a delete's target.
#include <utility>

#include "http/errors.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"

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
    if (error.status_code() != 404) throw;
    co_return ReadById{.supported = true};
  }
  host::Json owned = owner.keep_owned(host::Json::array({std::move(row)}), *_logger);
  for (MemoryRecord& record : _memory_records_from_results(owned))
    if (record.memory_id == memory_id) co_return ReadById{.supported = true, .record = std::move(record)};
  co_return ReadById{.supported = true};
}

}  // namespace vesk_memory::clients
