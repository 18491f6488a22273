// The lease of a scheduled maintenance run and the release of what the run built: which lease
// a scanner yields, how failures to give things back are logged and absorbed, and which single
// clean-up hook an object gets.
#include "vesk_memory/memory_maintenance/runtime/lease.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "host/errors.hpp"
#include "knowledge/graph_fake_store.hpp"
#include "memory_maintenance/runtime_fakes.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"
#include "vesk_memory/memory_maintenance/runtime/cleanup.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"

namespace vesk_memory::memory_maintenance {
namespace runtime_lease_test {
namespace {

using runtime_testing::Calls;
using runtime_testing::HookedResource;
using runtime_testing::LeaseScanner;
using runtime_testing::WithAclose;
using runtime_testing::WithAsyncClose;
using runtime_testing::WithCleanup;
using runtime_testing::WithSyncClose;
using test_support::LogLine;
using vesk_core::LogLevel;

// The captures in these tests are given this logger name, and the expected lines are compared
// whole, with their level. Rewording a message or changing its level in the runtime breaks the
// matching test here.
constexpr const char* kRuntimeLogger = "vesk_memory.memory_maintenance.runtime";

// ---- Acquire ---------------------------------------------------------------------------------

TEST(MaintenanceLeaseAcquire, AScannerWithoutALeaseFactoryYieldsNoLeaseAndOneWarning) {
  test_support::LogCapture logs(kRuntimeLogger);
  auto scanner = test_support::FakeMaintenanceScanner::create({.lease = false});
  // The expected warning reports this assigned value, not the C++ class of the fake, so the
  // scanner part of the line comes from the scanner object itself.
  scanner->name = "PlainVectorScanner";

  auto lease = test_support::run_task(_acquire_maintenance_lease(scanner, "memory-maintenance:k1"));

  EXPECT_EQ(lease, nullptr);
  // Nothing is recorded on the scanner: the missing factory is noticed before any attempt to
  // create or acquire a lease.
  EXPECT_TRUE(scanner->calls.empty());
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::warning,
                                   "memory_maintenance_skipped scanner=PlainVectorScanner "
                                   "reason=distributed_lease_unsupported"}}));
}

TEST(MaintenanceLeaseAcquire, ALeaseHeldElsewhereYieldsNoLeaseAndIsNotReleased) {
  test_support::LogCapture logs(kRuntimeLogger);
  auto scanner = test_support::FakeMaintenanceScanner::create();
  // One answer of false plays the part of a lock that another holder has. It is an ordinary
  // outcome, so it is expected at info level, while a store that cannot lease at all gets a
  // warning.
  scanner->acquire_answers = {false};

  auto lease = test_support::run_task(_acquire_maintenance_lease(scanner, "memory-maintenance:k1"));

  EXPECT_EQ(lease, nullptr);
  // The list ends at acquire. A contender that was refused holds nothing, so handing back null
  // must not be preceded by a release.
  EXPECT_EQ(scanner->calls, (Calls{"create_maintenance_lease", "acquire"}));
  EXPECT_EQ(scanner->lease_keys, (Calls{"memory-maintenance:k1"}));
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::info, "memory_maintenance_lease_unavailable scheduler_key=memory-maintenance:k1"}}));
}

TEST(MaintenanceLeaseAcquire, AnAcquiredLeaseIsReturnedSilently) {
  test_support::LogCapture logs(kRuntimeLogger);
  auto scanner = test_support::FakeMaintenanceScanner::create();

  auto lease = test_support::run_task(_acquire_maintenance_lease(scanner, "memory-maintenance:k2"));

  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(scanner->calls, (Calls{"create_maintenance_lease", "acquire"}));
  EXPECT_EQ(scanner->lease_keys, (Calls{"memory-maintenance:k2"}));
  EXPECT_TRUE(logs.texts().empty());
  // The lease handed back is the live contender: renewing it reaches the store.
  EXPECT_TRUE(test_support::run_task(lease->renew()));
  EXPECT_EQ(scanner->calls.back(), "renew");
}

TEST(MaintenanceLeaseAcquire, AnAcquireErrorPropagates) {
  // The scanner writes its calls through this pointer, so the list is declared first and outlives
  // the scanner.
  Calls calls;
  auto scanner = std::make_shared<LeaseScanner>(&calls);
  // Null stands for "no lease to be had"; an acquire that fails is a different outcome and must
  // reach the caller as the original exception type instead of being turned into null.
  scanner->acquire_error = std::make_exception_ptr(host::PermissionError("refused"));

  EXPECT_THROW(test_support::run_task(_acquire_maintenance_lease(scanner, "k")), host::PermissionError);
  EXPECT_EQ(calls, (Calls{"create_maintenance_lease", "acquire"}));
}

// ---- Release ---------------------------------------------------------------------------------

TEST(MaintenanceLeaseRelease, AReleaseErrorIsOneWarningByClassName) {
  struct Case {
    const char* name;
    // Null means that the release succeeds, and then no line is expected.
    std::exception_ptr error;
    std::vector<LogLine> lines;
  };
  // The expected lines carry the class name of the error and nothing of its message. As whole
  // lines are compared, a warning that also printed the message text would fail the test.
  const Case cases[] = {
      {"released", nullptr, {}},
      {"value error", std::make_exception_ptr(host::ValueError("lock document is gone: secret")),
       {{LogLevel::warning, "memory_maintenance_lease_release_failed error_type=ValueError"}}},
      {"timeout", std::make_exception_ptr(host::TimeoutError("slow")),
       {{LogLevel::warning, "memory_maintenance_lease_release_failed error_type=TimeoutError"}}},
  };
  for (const auto& c : cases) {
    // The capture and the call list are made anew for each case, so the lines of one case cannot
    // be counted in the next.
    test_support::LogCapture logs(kRuntimeLogger);
    Calls calls;
    auto scanner = std::make_shared<LeaseScanner>(&calls);
    scanner->release_error = c.error;
    // The lease is taken straight from the factory without being acquired, which is why the
    // expected calls go from create_maintenance_lease to release with no acquire between them.
    auto lease = scanner->create_maintenance_lease("k");

    EXPECT_NO_THROW(test_support::run_task(_release_maintenance_lease(lease))) << c.name;

    EXPECT_EQ(calls, (Calls{"create_maintenance_lease", "release"})) << c.name;
    EXPECT_EQ(logs.level_lines(), c.lines) << c.name;
  }
}

TEST(MaintenanceLeaseRelease, CancellationPassesThrough) {
  test_support::LogCapture logs(kRuntimeLogger);
  Calls calls;
  auto scanner = std::make_shared<LeaseScanner>(&calls);
  scanner->release_error = std::make_exception_ptr(host::CancelledError());

  // Release absorbs ordinary errors, but a cancellation has to leave it unchanged: if it were
  // swallowed, the cancelled task would carry on as if nobody had stopped it. It is not logged as
  // a failed release either.
  EXPECT_THROW(test_support::run_task(_release_maintenance_lease(scanner->create_maintenance_lease("k"))),
               host::CancelledError);
  EXPECT_TRUE(logs.texts().empty());
}

// ---- Clean-up of one resource ----------------------------------------------------------------

struct HookCase {
  const char* name;
  // A factory and not a finished object, because the table is built before the loop creates the
  // call list that each object writes to.
  std::function<std::shared_ptr<runtime_testing::ResourceBase>(Calls*, std::exception_ptr)> make;
  std::exception_ptr error;
  Calls calls;
  std::vector<LogLine> lines;
};

// Turns a set of hooks into a factory for HookCase. The result is always a pointer to
// ResourceBase, so the static type is the same for every row and the clean-up has to find the
// hooks from the object at run time. An empty set gives an object without hooks.
template <class... Hooks>
std::function<std::shared_ptr<runtime_testing::ResourceBase>(Calls*, std::exception_ptr)> resource() {
  return [](Calls* calls, std::exception_ptr error) {
    return std::make_shared<HookedResource<Hooks...>>(calls, std::move(error));
  };
}

// Builds the full warning expected for a failed hook; for "aclose" and "RuntimeError" it ends in
// "method=aclose error_type=RuntimeError". The resource part is fixed and must match the
// resource_name that the table test passes.
LogLine cleanup_failed(const std::string& method, const std::string& error_type) {
  return {LogLevel::warning, "memory_maintenance_runtime_cleanup_failed resource=memory_maintenance_scanner method=" +
                                 method + " error_type=" + error_type};
}

// The rows fix the precedence: _cleanup_runtime_resources goes before aclose, and aclose before
// close. An object with both aclose and close therefore records just "aclose". Awaitable and
// synchronous close are both recorded as "close".
TEST(MaintenanceRuntimeCleanup, OnlyTheFirstHookOfferedIsCalled) {
  // The message holds text that must stay out of the log; the expected lines name just the error
  // class.
  const auto boom = std::make_exception_ptr(host::RuntimeError("socket reset: password=hunter2"));
  const HookCase cases[] = {
      {"all four", resource<WithCleanup, WithAclose, WithSyncClose>(), nullptr, {"_cleanup_runtime_resources"}, {}},
      {"composite and close", resource<WithCleanup, WithAsyncClose>(), nullptr, {"_cleanup_runtime_resources"}, {}},
      {"aclose and close", resource<WithAclose, WithAsyncClose>(), nullptr, {"aclose"}, {}},
      {"awaitable close", resource<WithAsyncClose>(), nullptr, {"close"}, {}},
      {"synchronous close", resource<WithSyncClose>(), nullptr, {"close"}, {}},
      {"no hook", resource<>(), nullptr, {}, {}},
      // A failing first hook is not followed by the next one.
      {"composite fails", resource<WithCleanup, WithAclose>(), boom, {"_cleanup_runtime_resources"},
       {cleanup_failed("_cleanup_runtime_resources", "RuntimeError")}},
      {"awaitable aclose fails", resource<WithAclose, WithAsyncClose>(), boom, {"aclose"},
       {cleanup_failed("aclose", "RuntimeError")}},
      {"awaitable close fails", resource<WithAsyncClose>(), std::make_exception_ptr(host::OSError("closed")),
       {"close"}, {cleanup_failed("close", "OSError")}},
      {"synchronous close fails", resource<WithSyncClose>(), std::make_exception_ptr(host::ValueError("x")),
       {"close"}, {cleanup_failed("close", "ValueError")}},
  };
  for (const auto& c : cases) {
    test_support::LogCapture logs(kRuntimeLogger);
    Calls calls;
    auto object = c.make(&calls, c.error);

    EXPECT_NO_THROW(test_support::run_task(
        _cleanup_runtime_resource(object, {.resource_name = "memory_maintenance_scanner"})))
        << c.name;

    // Comparing the whole list also proves that no second hook ran, both after a success and after
    // a failure.
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(logs.level_lines(), c.lines) << c.name;
  }
}

TEST(MaintenanceRuntimeCleanup, NothingToReleaseForANullObject) {
  test_support::LogCapture logs(kRuntimeLogger);
  // A null pointer is how a resource that was never built looks to the clean-up; it has to return
  // without an error and without a log line.
  std::shared_ptr<runtime_testing::ResourceBase> none;

  EXPECT_NO_THROW(test_support::run_task(_cleanup_runtime_resource(none, {.resource_name = "r"})));
  EXPECT_TRUE(logs.texts().empty());
}

TEST(MaintenanceRuntimeCleanup, CancellationOfTheHookPassesThrough) {
  test_support::LogCapture logs(kRuntimeLogger);
  Calls calls;
  auto object = std::make_shared<HookedResource<WithAclose>>(&calls, std::make_exception_ptr(host::CancelledError()));

  EXPECT_THROW(test_support::run_task(_cleanup_runtime_resource(object, {.resource_name = "r"})), host::CancelledError);
  EXPECT_TRUE(logs.texts().empty());
}

TEST(MaintenanceRuntimeCleanup, TheLibrarysRuntimeObjectsOfferTheirHooks) {
  // These checks fail the build if a class stops deriving from its hook interface. At run time the
  // loss could go unnoticed, since the "no hook" row above shows that an object without hooks is
  // passed over with no call and no warning.
  static_assert(std::is_base_of_v<utils::RuntimeResourcesCleanup, clients::Mem0SDKClient>);
  static_assert(std::is_base_of_v<utils::AsyncAclosable, knowledge::GraphDataStoreKnowledgeClient>);
  static_assert(std::is_base_of_v<AsyncClosable, ElasticsearchMemoryMaintenanceScanner>);

  // The graph knowledge client is released through aclose, which closes its store.
  auto store = std::make_shared<knowledge::graph_testing::FakeGraphStore>();
  // Held through the base type, so the aclose hook has to be found on the object behind the
  // pointer.
  std::shared_ptr<knowledge::BaseKnowledgeClient> client =
      std::make_shared<knowledge::GraphDataStoreKnowledgeClient>(store);
  test_support::LogCapture logs(kRuntimeLogger);

  test_support::run_task(_cleanup_runtime_resource(client, {.resource_name = "memory_maintenance_knowledge_client"}));

  EXPECT_EQ(store->close_count, 1);
  EXPECT_TRUE(logs.texts().empty());
}

// ---- The run's ordered clean-up --------------------------------------------------------------

TEST(MaintenanceRunCleanup, EveryStepRunsInOrderWhenEarlierOnesFail) {
  test_support::LogCapture logs(kRuntimeLogger);
  // All the fakes of this run write to this one list, so it shows the order of steps across
  // different objects.
  Calls calls;
  auto scanner = std::make_shared<LeaseScanner>(&calls);
  scanner->release_error = std::make_exception_ptr(host::PermissionError("gone"));
  auto failing = std::make_exception_ptr(host::RuntimeError("x"));
  detail::MemoryMaintenanceRunResources resources{
      .lease = scanner->create_maintenance_lease("k"),
      .knowledge_client = nullptr,
      .scanner = scanner,
      .memory_client = std::make_shared<runtime_testing::CleanableMemoryClient>(&calls)};
  auto knowledge = std::make_shared<runtime_testing::ClosableKnowledgeClient>(&calls);
  resources.knowledge_client = knowledge;
  // The cast is valid because memory_client was created as a CleanableMemoryClient just above.
  // Setting the error makes its hook, the last step, fail as well.
  std::static_pointer_cast<runtime_testing::CleanableMemoryClient>(resources.memory_client)->script.error = failing;

  EXPECT_NO_THROW(test_support::run_task(detail::_cleanup_memory_maintenance_run(resources)));

  // The failed release does not stop the three steps after it. The lease is released before the
  // scanner that made it is closed, and the memory client comes last.
  EXPECT_EQ(calls, (Calls{"create_maintenance_lease", "release", "graph.aclose", "close",
                          "client._cleanup_runtime_resources"}));
  // Two of the four steps fail, the first and the last, and each gives one warning; the two
  // between them succeed without a line.
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{
                {LogLevel::warning, "memory_maintenance_lease_release_failed error_type=PermissionError"},
                {LogLevel::warning, "memory_maintenance_runtime_cleanup_failed resource=memory_maintenance_memory_client "
                                    "method=_cleanup_runtime_resources error_type=RuntimeError"}}));
}

TEST(MaintenanceRunCleanup, StepsForObjectsNotBuiltAreSkipped) {
  Calls calls;
  auto scanner = std::make_shared<LeaseScanner>(&calls);

  // The members left out of the initializer stay empty, so the scanner's close is the sole call
  // expected.
  test_support::run_task(detail::_cleanup_memory_maintenance_run({.scanner = scanner}));

  EXPECT_EQ(calls, (Calls{"close"}));
}

}  // namespace
}  // namespace runtime_lease_test
}  // namespace vesk_memory::memory_maintenance
