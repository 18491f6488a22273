#include "vesk_memory/clients/mem0/core/mem0_operation_logging.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "host/sync.hpp"
#include "http/errors.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using test_support::LogCapture;
using Line = test_support::LogLine;
using test_support::run_task;
using vesk_core::LogLevel;

constexpr const char* LOGGER = "tests.mem0_operation_logging";

class Mem0OperationLoggingTest : public testing::Test {
 protected:
  std::vector<Line> lines() const { return _capture.level_lines(); }

  LogCapture _capture{LOGGER};
  Mem0OperationLogging ops{vesk_core::LoggerManager().get_logger(LOGGER)};
};

// ---- Start and success lines ---------------------------------------------------------------

TEST_F(Mem0OperationLoggingTest, StartLineRendersValuesAsPythonStrAndLeavesOutNone) {
  const std::optional<std::string> no_user;
  const std::optional<int> no_top_k;
  ops._log_method_start("search", {{"query", std::string("likes 100% tea")},
                                   {"user_id", no_user},
                                   {"agent_id", std::string()},
                                   {"scopes", std::set{MemoryScope::ASSISTANT, MemoryScope::USER}},
                                   {"threshold", std::optional<double>(0.3)},
                                   {"top_k", no_top_k},
                                   {"page", 2},
                                   {"include_important", false},
                                   {"rerank", true}});
  ops._log_method_start("list_memories", {{"keywords", Json::array({"tea", "milk"})},
                                          {"memory_ids", std::vector<std::string>{"m1", "m'2"}},
                                          {"metadata", Json(nullptr)},
                                          {"score", 1e-05},
                                          {"scopes", std::set<MemoryScope>{}}});
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {LogLevel::debug,
                 "[search] Starting with: query=likes 100% tea, agent_id=, "
                 "scopes={'USER', 'ASSISTANT'}, threshold=0.3, page=2, "
                 "include_important=False, rerank=True"},
                {LogLevel::debug,
                 "[list_memories] Starting with: keywords=['tea', 'milk'], "
                 "memory_ids=['m1', \"m'2\"], score=1e-05, scopes=set()"},
            }));
}

TEST_F(Mem0OperationLoggingTest, StartLineWithNothingToShowEndsWithColonAndBlank) {
  const std::optional<std::string> none;
  ops._log_method_start("delete", {{"user_id", none}, {"memory_ids", std::nullopt}});
  ops._log_method_start("update", {});
  ops._log_method_success("delete");
  EXPECT_EQ(lines(), (std::vector<Line>{{LogLevel::debug, "[delete] Starting with: "},
                                        {LogLevel::debug, "[update] Starting with: "},
                                        {LogLevel::info, "[delete] Completed successfully"}}));
}

// ---- The ordinary set ----------------------------------------------------------------------

TEST(Mem0BaseClientExceptions, CoverTheOrdinaryKindsAndNothingElse) {
  struct Case {
    std::exception_ptr error;
    bool absorbed;
  };
  const auto raw = [](auto e) { return std::make_exception_ptr(std::move(e)); };
  const std::vector<Case> cases = {
      {raw(host::AttributeError("")), true},
      {raw(host::ImportError("")), true},
      {raw(host::KeyError("")), true},
      {raw(host::IndexError("")), true},
      {raw(host::LookupError("")), true},
      {raw(host::RuntimeError("")), true},
      {raw(host::NotImplementedError("")), true},
      {raw(host::TypeError("")), true},
      {raw(host::ValidationError("")), true},
      {raw(host::ValueError("")), true},
      {raw(host::JSONDecodeError("Expecting value", "", 0)), true},
      {raw(MemoryInputError()), true},          // a value error too
      {raw(MemoryConfigurationError()), true},  // likewise
      {raw(Mem0AuthError()), false},
      {raw(Mem0TimeoutError()), false},
      {raw(Mem0UnavailableError()), false},
      {raw(Mem0RateLimitError()), false},
      {raw(Mem0ResponseError()), false},
      {raw(Mem0OperationError()), false},
      {raw(MemoryOperationError()), false},
      {raw(http::HTTPStatusError("", 500)), false},
      {raw(http::ConnectTimeout("")), false},
      {raw(host::CancelledError()), false},
      {raw(host::TimeoutError("")), false},
      {raw(host::OSError("")), false},
      {raw(host::OverflowError("")), false},
      {raw(host::Exception("")), false},
      {raw(std::runtime_error("")), false},
      {std::exception_ptr(), false},
  };
  for (const Case& c : cases) {
    const auto* known = host::as_base_exception(c.error);
    SCOPED_TRACE(known ? known->class_name() : "foreign or empty");
    EXPECT_EQ(is_mem0_base_client_exception(c.error), c.absorbed);
    if (known) {
      EXPECT_EQ(is_mem0_base_client_exception(*known), c.absorbed);
    }
  }
}

// ---- The failure policy --------------------------------------------------------------------

enum class Outcome { FALLBACK, NORMALISED, UNCHANGED };

struct PolicyCase {
  std::string label;
  Mem0Operation operation;
  std::function<std::exception_ptr()> failure;
  Outcome outcome;
  std::string expected_class;  // the error raised, for NORMALISED and UNCHANGED
  std::vector<Line> expected_lines;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.label; }

std::exception_ptr status(int code, http::Headers headers = {}) {
  return std::make_exception_ptr(http::HTTPStatusError("body", code, std::move(headers)));
}

template <class E>
std::function<std::exception_ptr()> raising(E error) {
  return [error] { return std::make_exception_ptr(error); };
}

class FailurePolicy : public Mem0OperationLoggingTest,
                      public testing::WithParamInterface<PolicyCase> {};

TEST_P(FailurePolicy, HandlersApplyInOrder) {
  const PolicyCase& c = GetParam();
  const std::exception_ptr failure = c.failure();
  auto body = [failure]() -> host::Task<std::vector<int>> {
    co_await host::sleep(std::chrono::milliseconds(0));  // fail after a suspension, as I/O does
    std::rethrow_exception(failure);
    co_return std::vector<int>{1};
  };

  std::exception_ptr raised;
  std::optional<std::vector<int>> returned;
  try {
    returned = run_task(ops._run_guarded(c.operation, body));
  } catch (...) {
    raised = std::current_exception();
  }

  switch (c.outcome) {
    case Outcome::FALLBACK:
      ASSERT_FALSE(raised);
      EXPECT_EQ(returned, std::vector<int>{});
      break;
    case Outcome::NORMALISED: {
      ASSERT_TRUE(raised);
      const auto* error = dynamic_cast<const BaseMem0Error*>(host::as_base_exception(raised));
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->class_name(), c.expected_class);
      EXPECT_EQ(error->debug_info()["operation"], std::string(c.operation.label));
      EXPECT_FALSE(error->cause());  // no link to the raw failure
      break;
    }
    case Outcome::UNCHANGED:
      ASSERT_TRUE(raised);
      // The very object thrown by the body.
      EXPECT_EQ(host::as_base_exception(raised), host::as_base_exception(failure));
      if (const auto* error = host::as_base_exception(raised)) {
        EXPECT_EQ(error->class_name(), c.expected_class);
      }
      break;
  }
  EXPECT_EQ(lines(), c.expected_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailurePolicy,
    testing::ValuesIn(std::vector<PolicyCase>{
        {"search_503", MEM0_OPERATION_SEARCH, [] { return status(503); }, Outcome::NORMALISED,
         "Mem0UnavailableError",
         {{LogLevel::error,
           "memory_provider_operation_failed operation=memory.search "
           "error_code=VESK-MEM-MEM0-UNAVAILABLE error_type=HTTPStatusError"}}},
        {"list_404", MEM0_OPERATION_LIST_MEMORIES, [] { return status(404); },
         Outcome::NORMALISED, "Mem0ResponseError",
         {{LogLevel::error,
           "memory_provider_operation_failed operation=memory.list "
           "error_code=VESK-MEM-MEM0-RESPONSE error_type=HTTPStatusError"}}},
        {"delete_by_query_timeout", MEM0_OPERATION_DELETE_BY_USER_QUERY,
         raising(http::ConnectTimeout("secret url")), Outcome::NORMALISED, "Mem0TimeoutError",
         {{LogLevel::error,
           "memory_provider_operation_failed operation=memory.delete_by_user_query "
           "error_code=VESK-MEM-MEM0-TIMEOUT error_type=ConnectTimeout"}}},
        {"add_other_http_error", MEM0_OPERATION_ADD, raising(http::TooManyRedirects("")),
         Outcome::NORMALISED, "Mem0OperationError",
         {{LogLevel::error,
           "memory_provider_operation_failed operation=memory.add "
           "error_code=VESK-MEM-MEM0-OPERATION-FAILED error_type=TooManyRedirects"}}},
        {"search_missing_method", MEM0_OPERATION_SEARCH,
         raising(host::AttributeError("'P' object has no attribute 'search'")), Outcome::FALLBACK,
         "", {{LogLevel::warning, "[search] Failed with error_type=AttributeError"}}},
        {"delete_validation", MEM0_OPERATION_DELETE, raising(host::ValidationError("secret")),
         Outcome::FALLBACK, "", {{LogLevel::warning, "[delete] Failed with error_type=ValidationError"}}},
        {"add_runtime", MEM0_OPERATION_ADD,
         raising(host::RuntimeError("No response received from Mem0 add operation")),
         Outcome::FALLBACK, "", {{LogLevel::warning, "[add] Failed with error_type=RuntimeError"}}},
        {"add_input_error_raised_again", MEM0_OPERATION_ADD, raising(MemoryInputError()),
         Outcome::UNCHANGED, "MemoryInputError", {}},
        // Only add sets the input error apart; elsewhere it is an ordinary value error.
        {"search_input_error_absorbed", MEM0_OPERATION_SEARCH, raising(MemoryInputError()),
         Outcome::FALLBACK, "", {{LogLevel::warning, "[search] Failed with error_type=MemoryInputError"}}},
        // A start-up that already failed and was normalised passes every handler.
        {"add_normalised_startup_error", MEM0_OPERATION_ADD,
         raising(Mem0AuthError({.debug_info = {{"operation", "memory.initialize"}}})),
         Outcome::UNCHANGED, "Mem0AuthError", {}},
        {"search_public_operation_error", MEM0_OPERATION_SEARCH, raising(MemoryOperationError()),
         Outcome::UNCHANGED, "MemoryOperationError", {}},
        {"search_cancelled", MEM0_OPERATION_SEARCH, raising(host::CancelledError()),
         Outcome::UNCHANGED, "CancelledError", {}},
        {"delete_os_error", MEM0_OPERATION_DELETE, raising(host::OSError("disk")),
         Outcome::UNCHANGED, "OSError", {}},
        {"search_host_timeout", MEM0_OPERATION_SEARCH, raising(host::TimeoutError("")),
         Outcome::UNCHANGED, "TimeoutError", {}},
        {"list_foreign", MEM0_OPERATION_LIST_MEMORIES,
         [] { return std::make_exception_ptr(std::runtime_error("x")); }, Outcome::UNCHANGED, "",
         {}},
    }),
    [](const auto& info) { return info.param.label; });

TEST_F(Mem0OperationLoggingTest, UpdateFallsBackToNone) {
  auto body = []() -> host::Task<std::optional<int>> {
    throw host::KeyError("'memory'");
    co_return 1;
  };
  EXPECT_EQ(run_task(ops._run_guarded(MEM0_OPERATION_UPDATE, body)), std::nullopt);
  EXPECT_EQ(lines(), (std::vector<Line>{{LogLevel::warning, "[update] Failed with error_type=KeyError"}}));
}

TEST_F(Mem0OperationLoggingTest, RateLimitDuringUpdateCarriesTheDelay) {
  auto body = []() -> host::Task<std::optional<int>> {
    throw http::HTTPStatusError("slow down", 429, {{"Retry-After", "12"}});
    co_return 1;
  };
  try {
    run_task(ops._run_guarded(MEM0_OPERATION_UPDATE, body));
    ADD_FAILURE() << "expected Mem0RateLimitError";
  } catch (const Mem0RateLimitError& e) {
    EXPECT_EQ(e.recovery(), (RecoveryInfo{.retryable = true, .retry_after_seconds = 12}));
    EXPECT_EQ(e.debug_info()["operation"], "memory.update");
  }
}

TEST_F(Mem0OperationLoggingTest, SuccessReturnsTheBodyResultWithoutFailureLines) {
  auto body = [this]() -> host::Task<std::vector<int>> {
    ops._log_method_success("search");
    co_return std::vector<int>{1, 2};
  };
  EXPECT_EQ(run_task(ops._run_guarded(MEM0_OPERATION_SEARCH, body)), (std::vector<int>{1, 2}));
  EXPECT_EQ(lines(), (std::vector<Line>{{LogLevel::info, "[search] Completed successfully"}}));
}

TEST_F(Mem0OperationLoggingTest, ACancelledOperationStaysCancelled) {
  host::Event started;
  host::Event never;
  auto body = [&]() -> host::Task<std::vector<int>> {
    started.set();
    co_await never.wait();
    co_return std::vector<int>{1};
  };
  auto scenario = [&]() -> host::Task<bool> {
    auto handle = host::create_task(ops._run_guarded(MEM0_OPERATION_SEARCH, body));
    co_await started.wait();
    handle.cancel();
    try {
      co_await handle.wait();
    } catch (const host::CancelledError&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(run_task(scenario()));
  EXPECT_TRUE(lines().empty());
}

TEST_F(Mem0OperationLoggingTest, RaisingWithoutANormalisedErrorIsAnInternalFault) {
  try {
    Mem0OperationLogging::_raise_normalized_error(nullptr);
    ADD_FAILURE() << "expected an assertion failure";
  } catch (const host::Exception& e) {
    EXPECT_EQ(e.class_name(), "AssertionError");
    EXPECT_EQ(e.message(), "Normalized provider error must be set after exception handling.");
    // Nothing turns it into a fallback.
    EXPECT_FALSE(is_mem0_base_client_exception(e));
  }
}

TEST_F(Mem0OperationLoggingTest, HandleErrorLogsOnceAndReturnsWhatItWasGiven) {
  const auto error = std::make_exception_ptr(host::TypeError("secret"));
  EXPECT_EQ(ops._handle_error("delete", error, std::vector<int>{7}), std::vector<int>{7});
  const std::optional<int> none = ops._handle_error("update", error);
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(lines(), (std::vector<Line>{{LogLevel::warning, "[delete] Failed with error_type=TypeError"},
                                        {LogLevel::warning, "[update] Failed with error_type=TypeError"}}));
}

TEST_F(Mem0OperationLoggingTest, NormalizeProviderErrorLogsAndReturnsWithoutRaising) {
  const std::exception_ptr normalized =
      ops._normalize_provider_error("memory.initialize", std::make_exception_ptr(host::ImportError("x")));
  const auto* error = dynamic_cast<const Mem0OperationError*>(host::as_base_exception(normalized));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->debug_info()["operation"], "memory.initialize");
  EXPECT_EQ(lines(), (std::vector<Line>{{LogLevel::error,
                                         "memory_provider_operation_failed operation=memory.initialize "
                                         "error_code=VESK-MEM-MEM0-OPERATION-FAILED error_type=ImportError"}}));
}

}  // namespace
}  // namespace vesk_memory::clients
