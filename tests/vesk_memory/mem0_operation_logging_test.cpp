// The log lines and the failure policy of the client template's operations, reached through
// the public operations of a client over a scriptable provider.
#include "vesk_memory/clients/mem0/core/mem0_operation_logging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/sync.hpp"
#include "http/errors.hpp"
#include "mem0/vector_stores/read_back.hpp"
#include "support/ends_cancelled.hpp"
#include "support/fake_mem0_provider.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/core/mem0_operation_limit.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {
namespace mem0_operation_logging_test {
namespace {

using host::Json;
using test_support::FakeMem0Client;
using test_support::FakeMem0Provider;
using Line = test_support::ClientLogLine;
using test_support::run_task;
using vesk_core::LogLevel;

// The warning and error lines among `lines`: the failure lines of the policy.
std::vector<Line> failure_lines(const std::vector<Line>& lines) {
  // Keeps the order of the input, since the policy cases compare the failure lines as a sequence.
  std::vector<Line> out;
  for (const Line& line : lines)
    if (line.level == LogLevel::warning || line.level == LogLevel::error) out.push_back(line);
  return out;
}

// ---- Start lines ---------------------------------------------------------------------------

TEST(Mem0LogField, RendersValuesAsPythonStrAndNoneAsNothing) {
  struct Case {
    Mem0LogField field;
    std::optional<std::string> text;
  };
  // An empty string is a value and renders as "", while an empty optional or a JSON null gives no
  // text at all. The other texts follow Python: an empty set is "set()", a bool is "False", and
  // "m'2" switches to double quotes because it holds a single quote. The scopes come out with USER
  // first, although ASSISTANT is written first here.
  const Case cases[] = {
      {{"query", std::string("likes 100% tea")}, "likes 100% tea"},
      {{"agent_id", std::string()}, ""},
      {{"user_id", std::optional<std::string>()}, std::nullopt},
      {{"scopes", std::set{MemoryScope::ASSISTANT, MemoryScope::USER}}, "{'USER', 'ASSISTANT'}"},
      {{"scopes", std::set<MemoryScope>{}}, "set()"},
      {{"threshold", std::optional<double>(0.3)}, "0.3"},
      {{"score", 1e-05}, "1e-05"},
      {{"top_k", std::optional<int>()}, std::nullopt},
      {{"page", 2}, "2"},
      {{"include_important", false}, "False"},
      {{"keywords", Json::array({"tea", "milk"})}, "['tea', 'milk']"},
      {{"memory_ids", std::vector<std::string>{"m1", "m'2"}}, "['m1', \"m'2\"]"},
      {{"metadata", Json(nullptr)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.name);
    EXPECT_EQ(c.field.text, c.text);
  }
}

TEST(Mem0OperationLogging, StartLinesJoinTheGivenFieldsInOrderAndLeaveOutNone) {
  struct Case {
    const char* name;
    // The operations are coroutine lambdas without captures, so no closure has to outlive the
    // suspended coroutine; the client comes in by reference and must live until the task is done.
    std::function<host::Task<void>(FakeMem0Client&)> operation;
    std::string line;
  };
  // The lines also show defaults the caller did not pass: one scope for search and listing but
  // both for delete, and page 1 with size 100 for the listing. Fields set to nullopt, such as
  // `threshold` and `agent_id`, drop out together with their names, so no "None" appears.
  const Case cases[] = {
      {"search",
       [](FakeMem0Client& c) -> host::Task<void> {
         co_await c.search({.query = "likes 100% tea", .user_id = "u", .threshold = std::nullopt,
                            .top_k = std::nullopt, .rerank = true});
       },
       "[search] Starting with: query=likes 100% tea, user_id=u, scopes={'USER'}, "
       "include_important=False, rerank=True"},
      {"listing",
       [](FakeMem0Client& c) -> host::Task<void> {
         co_await c.list_memories({.user_id = "u", .agent_id = std::nullopt, .keywords = Json::array({"tea", "milk"})});
       },
       "[list_memories] Starting with: user_id=u, scopes={'USER'}, page=1, page_size=100, "
       "keywords=['tea', 'milk']"},
      {"delete",
       [](FakeMem0Client& c) -> host::Task<void> {
         co_await c.delete_({.memory_ids = std::vector<std::string>{"m1", "m'2"}, .user_id = "u"});
       },
       "[delete] Starting with: user_id=u, scopes={'USER', 'ASSISTANT'}, memory_ids=['m1', \"m'2\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture starts before the client is made, so its initialising line is seen as well. A
    // new client per case makes that line come first every time.
    test_support::LogCapture logs(FakeMem0Client::LOGGER);
    FakeMem0Client client(std::make_shared<FakeMem0Provider>());
    run_task(c.operation(client));
    const std::vector<Line> lines = logs.level_lines();
    // Stops the test here when lines are missing, because the two checks below index into the
    // vector.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Line{LogLevel::debug, "Initializing Mem0 client"}));
    EXPECT_EQ(lines[1], (Line{LogLevel::debug, c.line}));
  }
}

// ---- The ordinary set ----------------------------------------------------------------------

TEST(Mem0BaseClientExceptions, CoverTheOrdinaryKindsAndNothingElse) {
  struct Case {
    std::exception_ptr error;
    bool absorbed;
  };
  // Takes the error by value with its own type, so the exception pointer holds exactly that class
  // and not a base of it.
  const auto raw = [](auto e) { return std::make_exception_ptr(std::move(e)); };
  // The ordinary set is narrower than host::Exception, which is itself refused. Derived kinds
  // count through their base, as JSONDecodeError does, and so do the memory input and
  // configuration errors. The provider's public errors, HTTP errors, cancellation, timeouts and OS
  // errors stay outside, so they cannot turn into an empty result.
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
    // Null for an exception from outside the host's hierarchy and for an empty pointer; those two
    // cases can be asked through the exception_ptr overload alone.
    const auto* known = host::as_base_exception(c.error);
    SCOPED_TRACE(known ? known->class_name() : "foreign or empty");
    EXPECT_EQ(is_mem0_base_client_exception(c.error), c.absorbed);
    if (known) {
      // Both overloads have to agree on the same error.
      EXPECT_EQ(is_mem0_base_client_exception(*known), c.absorbed);
    }
  }
}

// ---- The failure policy --------------------------------------------------------------------

// One public operation with arguments that reach the provider; true when it gave its fallback
// (an empty list, or none for update).
using Operation = std::function<bool(FakeMem0Client&)>;

// An empty list alone does not prove that the fallback was taken, since an ordinary answer may be
// empty too. The policy test therefore also compares the failure lines.
const Operation ADD = [](FakeMem0Client& c) {
  return run_task(c.add({.user_id = "u", .agent_id = "a",
                         .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("hi")}}))
      .empty();
};
// Leaves `messages` unset, so the operation fails on its own input and no provider error has to be
// arranged.
const Operation ADD_WITHOUT_MESSAGES = [](FakeMem0Client& c) {
  return run_task(c.add({.user_id = "u", .agent_id = "a"})).empty();
};
const Operation SEARCH = [](FakeMem0Client& c) {
  return run_task(c.search({.query = "tea", .user_id = "u"})).empty();
};
const Operation LIST = [](FakeMem0Client& c) { return run_task(c.list_memories({.user_id = "u"})).empty(); };
// Without memory ids the delete first lists the user's memories through `get_all` and then calls
// `batch_delete`, so a case can make it fail at either step.
const Operation DELETE = [](FakeMem0Client& c) { return run_task(c.delete_({.user_id = "u"})).empty(); };
// Runs a nested search before it deletes. A failure there is logged and labelled as the search's,
// not as the delete's.
const Operation DELETE_BY_QUERY = [](FakeMem0Client& c) {
  return run_task(c.delete_by_user_query({.query = "tea", .user_id = "u"})).empty();
};
// An update lists the user's memories before it writes, so it can fail in `get_all` as well as in
// `update`. Its fallback is an empty optional, not an empty list.
const Operation UPDATE = [](FakeMem0Client& c) {
  return !run_task(c.update({.memory_id = "m1", .new_content = "x", .user_id = "u"})).has_value();
};

// UNCONFIRMED: a MemoryWriteUnconfirmedError with the operation's label, naming the ids.
enum class Outcome { FALLBACK, NORMALISED, UNCHANGED, UNCONFIRMED };

// One row of the policy table: where an operation fails, with what, and what the caller and the
// log get to see. `expected_operation` is compared for UNCONFIRMED as well as for NORMALISED.
struct PolicyCase {
  std::string label;
  Operation operation;
  // Where `error` is raised: a provider method, "start" for the provider's start-up, or ""
  // when the operation's own input fails it.
  std::string where;
  // A factory, so the exception is made when the test runs and not when the table is registered.
  // It is empty for a case in which the operation's own input is at fault.
  std::function<std::exception_ptr()> error;
  Outcome outcome;
  // Left empty for an error outside the host's hierarchy, which has no class name to compare.
  std::string expected_class;      // the error raised, for NORMALISED and UNCHANGED
  std::string expected_operation;  // its debug_info "operation", for NORMALISED
  // Compared in full and in order, so an empty list demands that no warning or error was written.
  std::vector<Line> expected_lines;  // the warning and error lines of the client
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.label; }

std::exception_ptr status(int code) {
  return std::make_exception_ptr(http::HTTPStatusError("body", code));
}

// Keeps a copy of the error and makes a new exception pointer at each call. The template keeps the
// static type, so handlers that catch by class see the real one.
template <class E>
std::function<std::exception_ptr()> raising(E error) {
  return [error] { return std::make_exception_ptr(error); };
}

// One id known to be written and one in doubt. They come back as `applied` and `unconfirmed` in
// the error's fields, and as the two counts of 1 in the warning.
std::exception_ptr unknown_outcome() {
  return std::make_exception_ptr(
      mem0::WriteOutcomeUnknownError("reading back failed", {.applied = {"m1"}, .unconfirmed = {"m2"}}));
}

class FailurePolicy : public ::testing::TestWithParam<PolicyCase> {};

// Arranges one failure, runs one operation, then checks three things: how the call ended, what the
// error carries, and exactly which failure lines the client wrote.
TEST_P(FailurePolicy, HandlersApplyInOrder) {
  const PolicyCase& c = GetParam();
  test_support::LogCapture logs(FakeMem0Client::LOGGER);
  auto provider = std::make_shared<FakeMem0Provider>();
  // The caller's scope holds m1, and the search finds it: every operation reaches its call.
  provider->respond_with("get_all", [](const Json&) {
    return Json{{"results", Json::array({{{"id", "m1"}, {"memory", "likes tea"}, {"user_id", "u"}}})}};
  });
  provider->respond_with("search", [](const Json&) {
    return Json::array({{{"id", "m1"}, {"memory", "likes tea"}, {"score", 0.9}, {"user_id", "u"}}});
  });
  // Kept in a variable so that the object raised can later be compared with the one that was
  // arranged.
  const std::exception_ptr failure = c.error ? c.error() : nullptr;
  // A start-up failure is not tied to a provider method, so it is set separately. Otherwise the
  // error is queued for the named method and comes in place of the standing answer given above.
  if (c.where == "start") {
    provider->fail_start(failure);
  } else if (!c.where.empty()) {
    provider->push_error(c.where, failure);
  }
  FakeMem0Client client(provider);

  std::exception_ptr raised;
  bool fallback = false;
  try {
    fallback = c.operation(client);
  } catch (...) {
    // Catches everything, since foreign exceptions and cancellation are among the expected ends.
    // Holding the pointer also keeps the exception alive for the checks below, which look into it
    // through raw pointers.
    raised = std::current_exception();
  }

  switch (c.outcome) {
    case Outcome::FALLBACK:
      ASSERT_FALSE(raised);
      EXPECT_TRUE(fallback);
      break;
    case Outcome::NORMALISED: {
      ASSERT_TRUE(raised);
      // The cast gives null when the error is of another family, and the assertion below stops
      // before it is used.
      const auto* error = dynamic_cast<const BaseMem0Error*>(host::as_base_exception(raised));
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->class_name(), c.expected_class);
      EXPECT_EQ(error->debug_info()["operation"], c.expected_operation);
      EXPECT_FALSE(error->cause());  // no link to the raw failure
      break;
    }
    case Outcome::UNCONFIRMED: {
      ASSERT_TRUE(raised);
      const auto* error = dynamic_cast<const MemoryWriteUnconfirmedError*>(host::as_base_exception(raised));
      ASSERT_NE(error, nullptr);
      // Checks the operation's own label, so a write in doubt can be traced to the add or the
      // delete that made it.
      EXPECT_EQ(error->debug_info()["operation"], c.expected_operation);
      EXPECT_EQ(error->debug_info()["cause"], "answer_lost");
      EXPECT_EQ(error->debug_info()["applied"], Json::array({"m1"}));
      EXPECT_EQ(error->debug_info()["unconfirmed"], Json::array({"m2"}));
      EXPECT_FALSE(error->cause());  // no link to the raw failure
      break;
    }
    case Outcome::UNCHANGED:
      ASSERT_TRUE(raised);
      if (failure) {  // the very object that was thrown
        // Compares addresses, not contents: an equal copy or a wrapped error would not pass.
        EXPECT_EQ(host::as_base_exception(raised), host::as_base_exception(failure));
      }
      if (const auto* error = host::as_base_exception(raised)) {
        EXPECT_EQ(error->class_name(), c.expected_class);
      }
      break;
  }
  // Stands outside the switch because the lines matter for every outcome, including those that
  // must write none.
  EXPECT_EQ(failure_lines(logs.level_lines()), c.expected_lines);
}

// The numbers in the notes give the handlers' order, not the order of the rows. Under 2, status
// 503 becomes Mem0UnavailableError, 404 Mem0ResponseError, the timeouts Mem0TimeoutError, and
// TooManyRedirects the general Mem0OperationError. The log names the raw error's class, and the
// status where there is one, but not its message: "secret url" appears in no expected line. The
// same MemoryInputError is absorbed by search yet leaves update unchanged. The labels serve as
// test names, so they must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, FailurePolicy,
    ::testing::ValuesIn(std::vector<PolicyCase>{
        // 2. The HTTP layer: normalised under the operation's label, one error line, and the
        //    warning of its cause.
        {"search_503", SEARCH, "search", [] { return status(503); }, Outcome::NORMALISED,
         "Mem0UnavailableError", "memory.search",
         {{LogLevel::error,
           "memory_provider_operation_failed operation=memory.search "
           "error_code=VESK-MEM-MEM0-UNAVAILABLE error_type=HTTPStatusError"},
          {LogLevel::warning, "memory_operation_failure_cause operation=memory.search error_type=HTTPStatusError status=503"}}},
        {"list_404", LIST, "get_all", [] { return status(404); }, Outcome::NORMALISED,
         "Mem0ResponseError", "memory.list",
         {{LogLevel::error,
           "memory_provider_operation_failed operation=memory.list "
           "error_code=VESK-MEM-MEM0-RESPONSE error_type=HTTPStatusError"},
          {LogLevel::warning, "memory_operation_failure_cause operation=memory.list error_type=HTTPStatusError status=404"}}},
        {"delete_write_timeout", DELETE, "batch_delete", raising(http::WriteTimeout("secret url")),
         Outcome::NORMALISED, "Mem0TimeoutError", "memory.delete",
         {{LogLevel::error,
           "memory_provider_operation_failed operation=memory.delete "
           "error_code=VESK-MEM-MEM0-TIMEOUT error_type=WriteTimeout"},
          {LogLevel::warning, "memory_operation_failure_cause operation=memory.delete error_type=WriteTimeout"}}},
        {"update_enumeration_timeout", UPDATE, "get_all", raising(http::ConnectTimeout("")),
         Outcome::NORMALISED, "Mem0TimeoutError", "memory.update",
         {{LogLevel::error,
           "memory_provider_operation_failed operation=memory.update "
           "error_code=VESK-MEM-MEM0-TIMEOUT error_type=ConnectTimeout"},
          {LogLevel::warning, "memory_operation_failure_cause operation=memory.update error_type=ConnectTimeout"}}},
        {"add_other_http_error", ADD, "add", raising(http::TooManyRedirects("")), Outcome::NORMALISED,
         "Mem0OperationError", "memory.add",
         {{LogLevel::error,
           "memory_provider_operation_failed operation=memory.add "
           "error_code=VESK-MEM-MEM0-OPERATION-FAILED error_type=TooManyRedirects"},
          {LogLevel::warning, "memory_operation_failure_cause operation=memory.add error_type=TooManyRedirects"}}},
        // The nested search has normalised it already; it passes the query delete unchanged.
        {"delete_by_query_search_timeout", DELETE_BY_QUERY, "search", raising(http::ReadTimeout("")),
         Outcome::NORMALISED, "Mem0TimeoutError", "memory.search",
         {{LogLevel::error,
           "memory_provider_operation_failed operation=memory.search "
           "error_code=VESK-MEM-MEM0-TIMEOUT error_type=ReadTimeout"},
          {LogLevel::warning, "memory_operation_failure_cause operation=memory.search error_type=ReadTimeout"}}},
        // 3. The ordinary set: the fallback, one warning, and the warning of its cause: the
        //    library's own words of it where the raiser gave them, never the message.
        {"search_missing_method", SEARCH, "search",
         raising(host::in_own_words(host::AttributeError("'P' object has no attribute 'search'"))), Outcome::FALLBACK,
         "", "",
         {{LogLevel::warning, "[search] Failed with error_type=AttributeError"},
          {LogLevel::warning, "memory_operation_failure_cause operation=memory.search error_type=AttributeError "
                              "cause='P' object has no attribute 'search'"}}},
        {"delete_validation", DELETE, "batch_delete", raising(host::ValidationError("secret")),
         Outcome::FALLBACK, "", "", {{LogLevel::warning, "[delete] Failed with error_type=ValidationError"},
          {LogLevel::warning, "memory_operation_failure_cause operation=memory.delete error_type=ValidationError"}}},
        {"list_runtime", LIST, "get_all", raising(host::RuntimeError("secret")), Outcome::FALLBACK, "", "",
         {{LogLevel::warning, "[list_memories] Failed with error_type=RuntimeError"},
          {LogLevel::warning, "memory_operation_failure_cause operation=memory.list error_type=RuntimeError"}}},
        {"update_falls_back_to_none", UPDATE, "update", raising(host::KeyError("'memory'")),
         Outcome::FALLBACK, "", "", {{LogLevel::warning, "[update] Failed with error_type=KeyError"},
          {LogLevel::warning, "memory_operation_failure_cause operation=memory.update error_type=KeyError"}}},
        // The nested search writes the line and gives its empty list; the query delete ends
        // with it, without a line of its own.
        {"delete_by_query_nested_search_type_error", DELETE_BY_QUERY, "search",
         raising(host::TypeError("bad")), Outcome::FALLBACK, "", "",
         {{LogLevel::warning, "[search] Failed with error_type=TypeError"},
          {LogLevel::warning, "memory_operation_failure_cause operation=memory.search error_type=TypeError"}}},
        // Only add and update set the input error apart; elsewhere it is an ordinary value error.
        {"search_input_error_absorbed", SEARCH, "search", raising(MemoryInputError()), Outcome::FALLBACK,
         "", "", {{LogLevel::warning, "[search] Failed with error_type=MemoryInputError"}}},
        // 0. A write whose outcome is not known: never the fallback, whatever the road, with
        //    one warning naming what is known.
        {"add_write_outcome_unknown", ADD, "add", unknown_outcome, Outcome::UNCONFIRMED, "", "memory.add",
         {{LogLevel::warning,
           "memory_write_unconfirmed operation=memory.add cause=answer_lost applied_count=1 unconfirmed_count=1"
           " unconfirmed_ids=['m2']; the write may have been applied: list the memories before writing them again"}}},
        {"delete_write_outcome_unknown", DELETE, "batch_delete", unknown_outcome, Outcome::UNCONFIRMED, "",
         "memory.delete",
         {{LogLevel::warning,
           "memory_write_unconfirmed operation=memory.delete cause=answer_lost applied_count=1 unconfirmed_count=1"
           " unconfirmed_ids=['m2']; the write may have been applied: list the memories before writing them again"}}},
        // 0c. Stopped by its own limit: unchanged, with the warning of its cause, once; the
        //     nested search's stop passes the query delete without a second line.
        {"search_stopped_at_its_limit", SEARCH, "search",
         [] { return mem0_operation_timeout_error("memory.search", std::chrono::seconds(2)); }, Outcome::UNCHANGED,
         "Mem0TimeoutError", "",
         {{LogLevel::warning, "memory_operation_failure_cause operation=memory.search error_type=Mem0TimeoutError "
                              "cause=operation_timeout limit_sec=2"}}},
        {"delete_by_query_nested_search_stopped", DELETE_BY_QUERY, "search",
         [] { return mem0_operation_timeout_error("memory.search", std::chrono::seconds(2)); }, Outcome::UNCHANGED,
         "Mem0TimeoutError", "",
         {{LogLevel::warning, "memory_operation_failure_cause operation=memory.search error_type=Mem0TimeoutError "
                              "cause=operation_timeout limit_sec=2"}}},
        // 1. and 4. Unchanged, without a line of the operation.
        {"add_input_error_raised_again", ADD_WITHOUT_MESSAGES, "", nullptr, Outcome::UNCHANGED,
         "MemoryInputError", "", {}},
        {"update_input_error_raised_again", UPDATE, "update", raising(MemoryInputError()), Outcome::UNCHANGED,
         "MemoryInputError", "", {}},
        // A start-up that failed with a public error passes every handler.
        {"add_public_startup_error", ADD, "start", raising(Mem0AuthError()), Outcome::UNCHANGED,
         "Mem0AuthError", "", {}},
        {"search_public_operation_error", SEARCH, "search", raising(MemoryOperationError()),
         Outcome::UNCHANGED, "MemoryOperationError", "", {}},
        {"search_cancelled", SEARCH, "search", raising(host::CancelledError()), Outcome::UNCHANGED,
         "CancelledError", "", {}},
        {"delete_os_error", DELETE, "get_all", raising(host::OSError("disk")), Outcome::UNCHANGED,
         "OSError", "", {}},
        {"search_host_timeout", SEARCH, "search", raising(host::TimeoutError("")), Outcome::UNCHANGED,
         "TimeoutError", "", {}},
        {"list_foreign", LIST, "get_all", [] { return std::make_exception_ptr(std::runtime_error("x")); },
         Outcome::UNCHANGED, "", "", {}},
    }),
    [](const auto& info) { return info.param.label; });

// A 429 answer has to keep its waiting time on the way through the policy: the header text "12"
// becomes a retry delay of 12 seconds on an error marked as retryable.
TEST(Mem0OperationLogging, RateLimitDuringUpdateCarriesTheDelay) {
  auto provider = std::make_shared<FakeMem0Provider>();
  // The update looks for m1 among the user's memories first, so the listing must hold it for the
  // call to get as far as the queued 429.
  provider->push("get_all", Json::array({{{"id", "m1"}, {"memory", "likes tea"}, {"user_id", "u"}}}));
  provider->push_error("update", std::make_exception_ptr(
                                     http::HTTPStatusError("slow down", 429, {{"Retry-After", "12"}})));
  FakeMem0Client client(provider);
  try {
    run_task(client.update({.memory_id = "m1", .new_content = "x", .user_id = "u"}));
    // Reached only when nothing was thrown; without it a successful update would pass unnoticed.
    ADD_FAILURE() << "expected Mem0RateLimitError";
  } catch (const Mem0RateLimitError& e) {
    EXPECT_EQ(e.recovery(), (RecoveryInfo{.retryable = true, .retry_after_seconds = 12}));
    EXPECT_EQ(e.debug_info()["operation"], "memory.update");
  }
}

// Cancelling a search in the middle of its provider call must end it as cancelled, neither as an
// empty result nor as a logged failure.
TEST(Mem0OperationLogging, ACancelledOperationStaysCancelled) {
  test_support::LogCapture logs(FakeMem0Client::LOGGER);
  // The handler shares ownership of both events, so they stay valid for as long as the provider
  // keeps it.
  auto started = std::make_shared<host::Event>();
  auto never = std::make_shared<host::Event>();
  auto provider = std::make_shared<FakeMem0Provider>();
  // Signals that the call has begun, then waits on an event that is never set, so cancellation is
  // the one way out.
  provider->respond_async("search", [started, never](Json) -> host::Task<Json> {
    started->set();
    co_await never->wait();
    co_return Json::array();
  });
  FakeMem0Client client(provider);
  // The coroutine uses the closure's captured references after it suspends. The closure therefore
  // has a name and lives in the test body until `run_task` returns.
  auto scenario = [&]() -> host::Task<bool> {
    auto handle = host::create_task(client.search({.query = "tea", .user_id = "u"}));
    // Waits until the search is inside the provider. A cancel before that could end the task
    // before the operation's handlers were entered, and the test would prove nothing about them.
    co_await started->wait();
    handle.cancel();
    co_return co_await test_support::ends_cancelled(handle);
  };
  EXPECT_TRUE(run_task(scenario()));
  EXPECT_TRUE(failure_lines(logs.level_lines()).empty());
  // The completion line must be missing too, so the cancelled search is not reported as a success.
  EXPECT_FALSE(logs.contains("[search] Completed successfully"));
}

}  // namespace
}  // namespace mem0_operation_logging_test
}  // namespace vesk_memory::clients
