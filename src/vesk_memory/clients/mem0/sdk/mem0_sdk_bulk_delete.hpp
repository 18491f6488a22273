// PartialBulkDeleteError: a bulk delete stopped at a batch whose outcome is unknown.
//
//   try { ids = store.delete_many(targets); }
//   catch (const PartialBulkDeleteError& e) { record(e.successful_ids()); retry(e.ambiguous_ids()); }
//
// successful_ids: ids acknowledged as deleted by earlier, fully validated batches.
// ambiguous_ids: the ids of the batch without a trustworthy answer, in request order.
// The message never holds memory content.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"

namespace vesk_memory::clients {

class PartialBulkDeleteError : public virtual host::RuntimeError {
 public:
  PartialBulkDeleteError(std::string message, std::set<std::string> successful_ids,
                         std::vector<std::string> ambiguous_ids);
  std::string class_name() const override { return "PartialBulkDeleteError"; }
  std::string module_name() const override { return "vesk_memory.clients.mem0.sdk.mem0_sdk_bulk_delete"; }

  const std::set<std::string>& successful_ids() const noexcept { return _successful_ids; }
  const std::vector<std::string>& ambiguous_ids() const noexcept { return _ambiguous_ids; }

 private:
  std::set<std::string> _successful_ids;
  std::vector<std::string> _ambiguous_ids;
};

}  // namespace vesk_memory::clients
