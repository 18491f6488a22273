/*
 * Checks the small contracts that store scanners and their callers share. Lookup keys are compared
 * with literal strings, which fixes the order role, source, target and the plain colon between
 * them. Deletion results are compared set by set, and a scanner that implements nothing but page
 * scans shows what the base class answers for the rest. No store is involved; the one coroutine
 * called is run to its end by run_task.
 */
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/run_task.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

struct KeyCase {
  const char* role;
  const char* source;
  const char* target;
  const char* key;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing case;
// otherwise it would fall back to a dump of the structure's bytes.
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << '"' << c.role << "\" \"" << c.source << "\" \"" << c.target << '"';
}

class PartitionLookupKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PartitionLookupKey, JoinsTheThreeValuesUnchanged) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(build_memory_partition_lookup_key(
                {.role = c.role, .source = c.source, .target = c.target}),
            c.key);
}

// The last two rows differ in their values but give the same "user:a:b:c", so a key cannot be
// split back into its three parts.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionLookupKey,
    ::testing::Values(KeyCase{"user", "u1", "agent-7", "user:u1:agent-7"},
                    KeyCase{"assistant", "agent-7", "u1", "assistant:agent-7:u1"},
                    // Blanks and letter case stay.
                    KeyCase{" User ", " U1", "Agent ", " User : U1:Agent "},
                    // Empty values give empty segments.
                    KeyCase{"user", "", "", "user::"}, KeyCase{"", "", "", "::"},
                    // Nothing is escaped, so a colon inside a value moves the boundary.
                    KeyCase{"user", "a:b", "c", "user:a:b:c"},
                    KeyCase{"user", "a", "b:c", "user:a:b:c"}));

TEST(RetentionDeleteResult, DefaultsAreDistinctEmptySetsAndEqualityIsBySets) {
  RetentionDeleteResult first;
  const RetentionDeleteResult second;
  first.deleted_ids.insert("m1");
  first.failed_ids.insert("m2");
  EXPECT_TRUE(second.deleted_ids.empty());
  EXPECT_TRUE(second.failed_ids.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(first, (RetentionDeleteResult{.deleted_ids = {"m1"}, .failed_ids = {"m2"}}));
  // The same two ids are used, but "m2" sits in another set, so equality depends on which set
  // holds an id.
  EXPECT_NE(first, (RetentionDeleteResult{.deleted_ids = {"m1"}, .conflict_ids = {"m2"}}));
}

// A scanner that only scans: the partition-count prepass answers nothing.
class ScanOnlyScanner final : public BaseMemoryMaintenanceStoreScanner {
 public:
  host::Task<std::vector<vesk_core::Chunk>> scan_page(ScanPageArgs) override {
    co_return std::vector<vesk_core::Chunk>{};
  }
  std::string class_name() const override { return "ScanOnlyScanner"; }
};

TEST(BaseMemoryMaintenanceStoreScanner, CountPartitionSizesAnswersNothingByDefault) {
  ScanOnlyScanner scanner;
  // The answer is nullopt and not an empty count, so "not counted" stays distinct from "nothing
  // found".
  EXPECT_EQ(test_support::run_task(scanner.count_partition_sizes({})), std::nullopt);
  BaseMemoryMaintenanceStoreScanner& base = scanner;
  // Deleting and leasing are separate interfaces found by a cross-cast. A scanner that does not
  // implement them yields null.
  EXPECT_EQ(dynamic_cast<RetentionCandidateDeleter*>(&base), nullptr);
  EXPECT_EQ(dynamic_cast<MaintenanceLeaseFactory*>(&base), nullptr);
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
