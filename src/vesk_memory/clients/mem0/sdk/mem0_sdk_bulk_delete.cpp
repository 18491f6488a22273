#include "vesk_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"

#include <utility>

namespace vesk_memory::clients {

PartialBulkDeleteError::PartialBulkDeleteError(std::string message, std::set<std::string> successful_ids,
                                               std::vector<std::string> ambiguous_ids)
    : _successful_ids(std::move(successful_ids)), _ambiguous_ids(std::move(ambiguous_ids)) {
  set_message(std::move(message));
}

}  // namespace vesk_memory::clients
