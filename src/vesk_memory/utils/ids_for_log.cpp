/*
 * Renders at most the first ten ids as a list, so the text's cost does not grow with the input.
 */
#include "vesk_memory/utils/ids_for_log.hpp"

#include <algorithm>

#include "host/json.hpp"
#include "host/pyjson.hpp"

namespace vesk_memory::utils {

std::string ids_for_log(const std::vector<std::string>& ids) {
  const std::size_t shown = std::min(ids.size(), IDS_SHOWN_IN_LOG);
  host::Json head = host::Json::array();
  for (std::size_t i = 0; i < shown; ++i) head.push_back(ids[i]);
  std::string text = host::py_str(head);
  // For 12 ids, shown is 10 and the suffix says (+2 more).
  if (shown < ids.size()) text += " ... (+" + std::to_string(ids.size() - shown) + " more)";
  return text;
}

}  // namespace vesk_memory::utils
