/*
 * Checks the value that gathers the outcome of a maintenance run's phases: retention, dedupe and
 * history. Each phase has a result and an optional error text, and the failure flag follows those
 * texts. History can be joined on later through a copy, so the tests also pin that the first value
 * stays unchanged.
 */
#include "vesk_memory/memory_maintenance/run_result.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk_memory::memory_maintenance {
namespace {

TEST(MemoryMaintenanceRunResult, EmptyHasEmptyPhasesAndNoErrors) {
  const MemoryMaintenanceRunResult result = MemoryMaintenanceRunResult::empty();
  EXPECT_EQ(result.retention(), MemoryRetentionRunResult{});
  EXPECT_EQ(result.dedupe(), dedupe::SemanticMemoryDedupeRunResult{});
  EXPECT_EQ(result.history(), SQLiteHistoryRetentionRunResult{});
  EXPECT_FALSE(result.retention_error());
  EXPECT_FALSE(result.dedupe_error());
  EXPECT_FALSE(result.history_error());
  EXPECT_FALSE(result.has_failures());
}

TEST(MemoryMaintenanceRunResult, OnlyANonEmptyErrorTextIsAFailure) {
  struct Case {
    std::optional<std::string> retention_error, dedupe_error, history_error;
    bool has_failures;
  };
  // An empty text counts the same as an absent one. Each phase's error is the sole cause in one
  // row: in the fourth, "ValueError" for dedupe gives true beside an empty history text.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"", "", "", false},
      {"ConnectionError", std::nullopt, std::nullopt, true},
      {std::nullopt, "ValueError", "", true},
      {"", std::nullopt, "OperationalError", true},
  };
  for (const Case& c : cases) {
    const MemoryMaintenanceRunResult result({.retention = {},
                                             .dedupe = {},
                                             .retention_error = c.retention_error,
                                             .dedupe_error = c.dedupe_error,
                                             .history_error = c.history_error});
    // A dash marks an absent text, so an empty one can be told apart: the last row prints
    // "/-/OperationalError".
    EXPECT_EQ(result.has_failures(), c.has_failures)
        << c.retention_error.value_or("-") << "/" << c.dedupe_error.value_or("-") << "/"
        << c.history_error.value_or("-");
  }
}

TEST(MemoryMaintenanceRunResult, WithHistoryIsACopyThatKeepsTheVectorPhases) {
  MemoryRetentionRunResult retention;
  retention.deleted_memories = 4;
  const MemoryMaintenanceRunResult vector_run({.retention = retention, .dedupe = {}, .dedupe_error = "ValueError"});
  SQLiteHistoryRetentionRunResult history;
  history.deleted_history_rows = 1000;
  history.initialized_lifecycle = true;

  const MemoryMaintenanceRunResult full = vector_run.with_history(history, "OperationalError");

  EXPECT_EQ(full.retention().deleted_memories, 4);
  EXPECT_EQ(full.dedupe_error(), "ValueError");
  EXPECT_EQ(full.history(), history);
  EXPECT_EQ(full.history_error(), "OperationalError");
  // The source must still hold a default history and no history error after the call.
  EXPECT_EQ(vector_run.history(), SQLiteHistoryRetentionRunResult{});
  EXPECT_FALSE(vector_run.history_error());
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
