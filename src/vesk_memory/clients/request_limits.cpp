/*
 * Checks a caller's arguments one at a time, sharing no state, and reports a refusal by throwing
 * MemoryInputError. Two checks also answer through their return value: admit_threshold hands back
 * a value worth mentioning, and empty_write_identity names the empty field without throwing, so
 * its caller must act on the result.
 */
#include "vesk_memory/clients/request_limits.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "host/text.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {
namespace {

void refuse_negative(const char* argument, std::int64_t value) {
  if (value >= 0) return;
  throw MemoryInputError({.message = std::string(argument) + " must be at least 0, got " + std::to_string(value),
                          .debug_info = {{"class_name", "MemoryInputError"},
                                         {"argument", argument},
                                         {"value", value}}});
}

// An absent value passes; a present one is widened without loss for the overload above.
void refuse_negative(const char* argument, const std::optional<int>& value) {
  if (value) refuse_negative(argument, static_cast<std::int64_t>(*value));
}

}  // namespace

void refuse_negative_limits(const SearchArgs& args) { refuse_negative("top_k", args.top_k); }

void refuse_negative_limits(const DeleteByUserQueryArgs& args) { refuse_negative("top_k", args.top_k); }

void refuse_negative_limits(const ListMemoriesArgs& args) { refuse_negative("page_size", args.page_size); }

// Only the test uses the stripped view; the caller's query keeps its surrounding blanks.
void refuse_blank_query(std::string_view query) {
  if (!host::py_strip_view(query).empty()) return;
  throw MemoryInputError({.message = "query must not be blank",
                          .debug_info = {{"class_name", "MemoryInputError"}, {"argument", "query"}}});
}

std::optional<double> admit_threshold(const std::optional<double>& threshold, ScoreScale scale) {
  if (!threshold) return std::nullopt;
  const double value = *threshold;
  const bool finite = std::isfinite(value);
  const bool within_cosines = value >= -1.0 && value <= 1.0;
  // Nothing is returned for 0.5 just as for an absent threshold, so an empty result does not mean
  // that none was given.
  if (finite && within_cosines) return std::nullopt;
  // With an unknown scale 30.0 comes back as 30.0; on the cosine scale it falls through to the
  // throw.
  if (finite && scale == ScoreScale::unknown) return value;
  const std::string text = host::py_str(value);
  const char* constraint = finite ? "from -1 to 1" : "a finite number";
  throw MemoryInputError({.message = std::string("threshold must be ") + constraint + ", got " + text,
                          .debug_info = {{"class_name", "MemoryInputError"},
                                         {"argument", "threshold"},
                                         {"value", text},
                                         {"constraint", constraint}}});
}

// When both are empty only "user_id" is reported. The views refer to string literals, so they
// outlive `args`.
std::optional<std::string_view> empty_write_identity(const AddArgs& args) {
  if (args.user_id.empty()) return "user_id";
  if (args.agent_id.empty()) return "agent_id";
  return std::nullopt;
}

}  // namespace vesk_memory::clients
