/*
 * Checks the value behaviour of the mutation records and a coordinator that wraps another one. A
 * call goes to the wrapped coordinator first; if its answer lists a failed update or a failed
 * delete, the whole answer is handed to the persist callback before it is returned unchanged. An
 * error from either step reaches the caller in place of an answer. The fake inside plays back
 * scripted answers or errors and records the arguments it received.
 */
#include "vesk_memory/maintenance_contracts/mutation.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/run_task.hpp"

namespace vesk_memory::memory_maintenance {
namespace mutation_test {
namespace {

using vesk_core::Chunk;

// The content is derived from the id, so rows with different ids differ in both fields when
// compared.
Chunk row(const std::string& id) { return Chunk{.id = id, .content = "text " + id}; }

TEST(MemoryMaintenanceMutationResult, DefaultListsAreEmptyAndOwnedByEachRecord) {
  MemoryMaintenanceMutationResult first;
  const MemoryMaintenanceMutationResult second;
  first.failed_deleted_memories.push_back(row("m1"));
  EXPECT_TRUE(second.failed_deleted_memories.empty());
  EXPECT_NE(first, second);
}

// The action is free text, not a closed set. The positional form in the second check also pins the
// field order: record id, action, memory.
TEST(MemoryMaintenanceMutationRetry, AcceptsAnyActionText) {
  const MemoryMaintenanceMutationRetry retry{.record_id = "r1", .action = "archive", .memory = row("m1")};
  EXPECT_EQ(retry.action, "archive");
  EXPECT_EQ(retry, (MemoryMaintenanceMutationRetry{"r1", "archive", row("m1")}));
}

// The wrapped coordinator's answer decides whether the whole answer is persisted.
struct PersistCase {
  const char* name;
  MemoryMaintenanceMutationResult answer;
  bool persisted;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// PersistCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const PersistCase& c, std::ostream* os) { *os << c.name; }

class DurableCoordinatorPersist : public ::testing::TestWithParam<PersistCase> {};

TEST_P(DurableCoordinatorPersist, PersistsOnlyAnswersListingFailures) {
  const PersistCase& c = GetParam();
  auto inner = std::make_shared<test_support::FakeMutationCoordinator>();
  inner->answers.push_back(c.answer);
  std::vector<MemoryMaintenanceMutationResult> persisted;
  // The callback is a coroutine that reaches persisted through its closure, so both must outlive
  // the task. The result is taken by value and therefore lives in the coroutine's own frame.
  DurableMemoryMaintenanceMutationCoordinator durable(
      {.coordinator = inner,
       .persist_failures = [&persisted](MemoryMaintenanceMutationResult result) -> host::Task<void> {
         persisted.push_back(std::move(result));
         co_return;
       }});

  // Passed below without a move, because its lists are compared afterwards with what the wrapped
  // coordinator received.
  SynchronizeMaintenanceMutationsArgs args{.updated_memories = {row("u1")},
                                           .deleted_memories = {row("d1"), row("d2")}};
  const MemoryMaintenanceMutationResult answer =
      test_support::run_task(durable.synchronize_maintenance_mutations(args));

  EXPECT_EQ(answer, c.answer);
  ASSERT_EQ(inner->received.size(), 1u);
  EXPECT_EQ(inner->received[0].updated_memories, args.updated_memories);
  EXPECT_EQ(inner->received[0].deleted_memories, args.deleted_memories);
  if (c.persisted) {
    // The synchronized lists are persisted along with the failed ones, not filtered out.
    EXPECT_EQ(persisted, std::vector<MemoryMaintenanceMutationResult>{c.answer});
  } else {
    EXPECT_TRUE(persisted.empty());
  }
}

// Only the failed lists count. SynchronizedOnly never mentions d2, although the call sent it, and
// still nothing is persisted. The case names become test names, so they must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, DurableCoordinatorPersist,
    ::testing::Values(
        PersistCase{"Empty", {}, false},
        PersistCase{"SynchronizedOnly",
                    {.synchronized_updated_memories = {row("u1")},
                     .synchronized_deleted_memories = {row("d1")}},
                    false},
        PersistCase{"FailedDeletedOnly",
                    {.synchronized_deleted_memories = {row("d1")},
                     .failed_deleted_memories = {row("d2")}},
                    true},
        PersistCase{"FailedUpdatedOnly", {.failed_updated_memories = {row("u1")}}, true},
        PersistCase{"BothFailedLists",
                    {.synchronized_updated_memories = {},
                     .failed_updated_memories = {row("u1")},
                     .synchronized_deleted_memories = {row("d1")},
                     .failed_deleted_memories = {row("d2")}},
                    true}),
    [](const ::testing::TestParamInfo<PersistCase>& info) { return std::string(info.param.name); });

TEST(DurableMemoryMaintenanceMutationCoordinator, WrappedCoordinatorErrorPropagatesWithoutPersist) {
  auto inner = std::make_shared<test_support::FakeMutationCoordinator>();
  // The first call throws, so there is no answer to inspect and the callback must stay untouched.
  inner->errors[1] = std::make_exception_ptr(host::KeyError("graph down"));
  int persist_calls = 0;
  DurableMemoryMaintenanceMutationCoordinator durable(
      {.coordinator = inner, .persist_failures = [&](MemoryMaintenanceMutationResult) -> host::Task<void> {
         ++persist_calls;
         co_return;
       }});
  SynchronizeMaintenanceMutationsArgs args{.deleted_memories = {row("d1")}};
  EXPECT_THROW(test_support::run_task(durable.synchronize_maintenance_mutations(args)),
               host::KeyError);
  EXPECT_EQ(persist_calls, 0);
}

TEST(DurableMemoryMaintenanceMutationCoordinator, PersistErrorReplacesTheAnswer) {
  auto inner = std::make_shared<test_support::FakeMutationCoordinator>();
  // The answer has to list a failure, or the callback that throws would not be reached.
  inner->answers.push_back({.failed_deleted_memories = {row("d1")}});
  DurableMemoryMaintenanceMutationCoordinator durable(
      {.coordinator = inner, .persist_failures = [](MemoryMaintenanceMutationResult) -> host::Task<void> {
         // The co_return after the throw is never executed, but it makes the lambda a coroutine.
         // The error then travels through the task instead of leaving the plain call.
         throw host::OSError("retry index unavailable");
         co_return;
       }});
  SynchronizeMaintenanceMutationsArgs args{.deleted_memories = {row("d1")}};
  try {
    test_support::run_task(durable.synchronize_maintenance_mutations(args));
    FAIL() << "expected the persist error";
  } catch (const host::OSError& error) {
    EXPECT_STREQ(error.what(), "retry index unavailable");
  }
}

}  // namespace
}  // namespace mutation_test
}  // namespace vesk_memory::memory_maintenance
