/*
 * Derives from a row's metadata who owns it and whether it is marked important, and hashes the
 * resulting partition for use as a map key. Both readings go through one lookup that turns absent
 * metadata, a non-mapping and a missing key into JSON null, so the code after it only has to test
 * the value's type. The overloads taking an optional forward to the pointer forms, which hold the
 * logic.
 */
#include "vesk_memory/utils/memory_partition.hpp"

#include <array>
#include <string_view>

#include "host/text.hpp"

namespace vesk_memory::utils {
namespace {

constexpr std::string_view USER_ROLE = "user";
constexpr std::string_view ASSISTANT_ROLE = "assistant";

// A fixed set of five; there are no "false" texts, everything else is simply not important.
constexpr std::array<std::string_view, 5> IMPORTANT_TEXTS = {"1", "true", "yes", "y", "on"};

// The value under `key`, or null when the metadata is absent, not a mapping or lacks it.
const host::Json& lookup(const host::Json* metadata, const std::string& key) {
  // Static because the function returns a reference, which must stay valid after the call when
  // there is no entry to refer to.
  static const host::Json NOTHING;
  if (metadata == nullptr || !metadata->is_object()) return NOTHING;
  const auto it = metadata->find(key);
  return it == metadata->end() ? NOTHING : *it;
}

}  // namespace

std::optional<std::string> normalize_memory_metadata_text(const host::Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = host::py_strip(value.get_ref<const std::string&>());
  // Tested after trimming, so a text of blanks counts as missing.
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<MemoryPartition> resolve_memory_partition(const host::Json* metadata) {
  // All three are read before any test.
  const auto role = normalize_memory_metadata_text(lookup(metadata, "role"));
  const auto source =
      normalize_memory_metadata_text(lookup(metadata, str(MemoryMetadataCategory::SOURCE)));
  const auto target =
      normalize_memory_metadata_text(lookup(metadata, str(MemoryMetadataCategory::TARGET)));
  if (!role || !source || !target) return std::nullopt;
  if (*role == USER_ROLE) {
    // Role "user" with source "u1" and target "a1" gives user "u1" and agent "a1".
    return MemoryPartition{*role, MemoryScope::USER, *source, *target, *source, *target};
  }
  if (*role == ASSISTANT_ROLE) {
    // The sender is now the agent, so the ids swap: source "a1" and target "u1" again give user
    // "u1" and agent "a1". Role, scope and direction still differ, which keeps the two partitions
    // unequal.
    return MemoryPartition{*role, MemoryScope::ASSISTANT, *target, *source, *source, *target};
  }
  return std::nullopt;
}

std::optional<MemoryPartition> resolve_memory_partition(const std::optional<host::Json>& metadata) {
  return resolve_memory_partition(metadata ? &*metadata : nullptr);
}

bool is_important_memory(const host::Json* metadata) {
  const host::Json& value = lookup(metadata, str(MemoryMetadataCategory::IS_IMPORTANT));
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return false;
  // Trimming and lower-casing come before the comparison because the accepted texts are lower
  // case: " Yes " becomes "yes" and matches.
  const std::string text = host::lower(host::py_strip(value.get_ref<const std::string&>()));
  for (std::string_view accepted : IMPORTANT_TEXTS) {
    if (text == accepted) return true;
  }
  return false;
}

bool is_important_memory(const std::optional<host::Json>& metadata) {
  return is_important_memory(metadata ? &*metadata : nullptr);
}

}  // namespace vesk_memory::utils

// Each field hashed here also takes part in the defaulted operator==, which is what makes equal
// partitions hash alike. A field left out of the comparison must stay out of here too.
std::size_t std::hash<vesk_memory::utils::MemoryPartition>::operator()(
    const vesk_memory::utils::MemoryPartition& partition) const noexcept {
  // Boost's hash_combine mix, over the six fields in declaration order.
  std::size_t seed = 0;
  const auto combine = [&seed](std::size_t h) {
    // The running seed feeds each step, so the order of the fields counts and swapping source and
    // target normally changes the hash.
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  const std::hash<std::string> text_hash;
  combine(text_hash(partition.role));
  combine(std::hash<int>{}(static_cast<int>(partition.scope)));
  combine(text_hash(partition.user_id));
  combine(text_hash(partition.agent_id));
  combine(text_hash(partition.source));
  combine(text_hash(partition.target));
  return seed;
}
