/*
 * Holds the scanner's default for a missing count prepass and the joining of partition keys.
 */
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"

namespace vesk_memory::memory_maintenance {

host::Task<std::optional<MemoryPartitionSizes>>
BaseMemoryMaintenanceStoreScanner::count_partition_sizes(CountPartitionSizesArgs /*args*/) {
  co_return std::nullopt;
}

std::string build_memory_partition_lookup_key(MemoryPartitionLookupKeyArgs args) {
  std::string key;
  // The 2 is for both colons: "user", "u1" and "a1" need 4 + 2 + 2 + 2 = 10 characters.
  key.reserve(args.role.size() + args.source.size() + args.target.size() + 2);
  key.append(args.role).append(":").append(args.source).append(":").append(args.target);
  return key;
}

}  // namespace vesk_memory::memory_maintenance
