// The dedupe job's logger and decision event names. Do not include directly: shared by the
// job's source files only.
#pragma once

#include <string_view>

#include "vesk_core/logging.hpp"

namespace vesk_memory::dedupe::detail {

inline constexpr std::string_view EVENT_GROUP_MERGED = "dedupe_group_merged";
inline constexpr std::string_view EVENT_GROUP_PARTIAL = "dedupe_group_partial";
inline constexpr std::string_view EVENT_GROUP_SKIPPED = "dedupe_group_skipped";
inline constexpr std::string_view EVENT_GROUP_SKIPPED_IMPORTANT = "dedupe_group_skipped_important";

// The logger "vesk_memory.dedupe.semantic.job".
vesk_core::Logger& dedupe_job_logger();

}  // namespace vesk_memory::dedupe::detail
