// The text a log line gives a list of memory ids: the list itself while it is short, else its
// first IDS_SHOWN_IN_LOG ids and how many more there were, so one line stays short however many
// ids an operation touched.
//
//   ids_for_log({"a", "b"})      // "['a', 'b']"
//   ids_for_log(200'000 ids)     // "['m0', ..., 'm9'] ... (+199990 more)"
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vesk_memory::utils {

inline constexpr std::size_t IDS_SHOWN_IN_LOG = 10;

std::string ids_for_log(const std::vector<std::string>& ids);

}  // namespace vesk_memory::utils
