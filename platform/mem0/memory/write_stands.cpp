/*
 * Formats one log line for a change that stands: the failure is reduced to a class name and the
 * ids to a capped list, while the count still covers every id.
 */
#include "mem0/memory/write_stands.hpp"

#include <algorithm>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/pyjson.hpp"
#include "vesk_core/logging.hpp"

namespace mem0 {

void warn_write_stands(vesk_core::Logger& logger, const std::vector<std::string>& ids, std::string_view change,
                       std::string_view failed_step, const std::exception_ptr& failure, std::string_view kind) {
  const host::BaseException* error = failure ? host::as_base_exception(failure) : nullptr;
  // A null `failure` gives "NoneType"; an exception that is not a host one gives "Exception".
  const std::string error_type = error != nullptr ? error->class_name() : (failure ? "Exception" : "NoneType");
  const std::size_t shown = std::min(ids.size(), WRITE_STANDS_IDS_SHOWN);
  host::Json head = host::Json::array();
  for (std::size_t i = 0; i < shown; ++i) head.push_back(ids[i]);
  std::string listed = host::py_str(head);
  // With 12 ids, ten are listed and " ... (+2 more)" follows; with ten or fewer, nothing is added.
  if (shown < ids.size()) listed += " ... (+" + std::to_string(ids.size() - shown) + " more)";
  // Built first and written as is: an id may hold a '%'.
  logger.warning("memory_write_stands change=" + std::string(change) + " failed_step=" + std::string(failed_step) +
                 " error_type=" + error_type + " " + std::string(kind) + "_count=" + std::to_string(ids.size()) +
                 " " + std::string(kind) + "_ids=" + listed);
}

}  // namespace mem0
