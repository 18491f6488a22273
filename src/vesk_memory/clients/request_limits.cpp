#include "vesk_memory/clients/request_limits.hpp"

#include <cstdint>
#include <string>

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

void refuse_negative(const char* argument, const std::optional<int>& value) {
  if (value) refuse_negative(argument, static_cast<std::int64_t>(*value));
}

}  // namespace

void refuse_negative_limits(const SearchArgs& args) { refuse_negative("top_k", args.top_k); }

void refuse_negative_limits(const DeleteByUserQueryArgs& args) { refuse_negative("top_k", args.top_k); }

void refuse_negative_limits(const ListMemoriesArgs& args) { refuse_negative("page_size", args.page_size); }

std::optional<std::string_view> empty_write_identity(const AddArgs& args) {
  if (args.user_id.empty()) return "user_id";
  if (args.agent_id.empty()) return "agent_id";
  return std::nullopt;
}

}  // namespace vesk_memory::clients
