#include "vesk_memory/utils/metadata.hpp"

#include <array>
#include <string>

#include "host/pyjson.hpp"
#include "host/errors.hpp"
#include "host/value.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/utils/metadata_keys.hpp"

namespace vesk_memory::utils {
namespace {

// Keys only the library may write; callers' values for them are dropped before a write.
constexpr std::array<std::string_view, 1> RESERVED_MEMORY_METADATA_KEYS = {
    MEMORY_RETRIEVED_AT_METADATA_KEY};

bool is_reserved(std::string_view key) {
  for (std::string_view reserved : RESERVED_MEMORY_METADATA_KEYS) {
    if (key == reserved) return true;
  }
  return false;
}

bool is_owner_key(std::string_view key) {
  for (std::string_view owner_key : MEMORY_OWNER_METADATA_KEYS) {
    if (key == owner_key) return true;
  }
  return false;
}

}  // namespace

std::optional<host::Json> admit_caller_memory_metadata(const std::optional<host::Json>& metadata) {
  if (!metadata || metadata->is_null()) return std::nullopt;
  if (!metadata->is_object()) {
    throw host::AttributeError("'" + std::string(host::py_type_name(*metadata)) +
                               "' object has no attribute 'items'");
  }
  host::Json result = host::Json::object();
  for (const auto& [key, value] : metadata->items()) {
    if (is_owner_key(key)) {
      throw MemoryInputError({.message = "metadata key '" + key +
                                         "' is reserved for the memory's owner; it cannot be set by the caller",
                              .debug_info = {{"class_name", "MemoryInputError"}, {"reserved_key", key}}});
    }
    if (!is_reserved(key)) result[key] = value;
  }
  if (const auto defect = metadata_key_defect(result)) {
    throw MemoryInputError({.message = "metadata key '" + defect->key + "' cannot be stored: " + defect->reason +
                                       " (keys are read as object paths, a dot between two parts)",
                            .debug_info = {{"class_name", "MemoryInputError"}, {"metadata_key", defect->key}}});
  }
  return result;
}

}  // namespace vesk_memory::utils
