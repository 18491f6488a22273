/*
 * Pins the contract of the memory error classes: what each one reports, how recovery advice can
 * change for a single instance, and which handlers catch it. Two tables drive the broad checks,
 * one with the expected texts and one with the expected catch families. The family test walks both
 * by index, so their rows must stay in the same order. The observe template turns an error type
 * into plain data plus a function that throws it, which lets one loop handle unrelated types.
 */
#include "vesk_memory/errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "host/errors.hpp"

namespace vesk_memory {
namespace {

// The roots exist to be caught, never raised.
static_assert(!std::is_constructible_v<BaseMemoryError>);
// Tried with ErrorArgs as well, since the lack of a default constructor would not by itself rule
// out building a root from arguments.
static_assert(!std::is_constructible_v<BaseMemoryError, ErrorArgs>);
static_assert(!std::is_constructible_v<BaseChatHistoryError, ErrorArgs>);
static_assert(!std::is_constructible_v<BaseMemoryProviderError, ErrorArgs>);
static_assert(!std::is_constructible_v<BaseMem0Error, ErrorArgs>);
// The counterpart of the refusals above: a concrete class does accept ErrorArgs, so it is the
// roots that refuse and not the argument type.
static_assert(std::is_constructible_v<Mem0TimeoutError, ErrorArgs>);

// What one concrete class reports, read from the class and from a fresh instance.
struct Observed {
  std::string class_name;
  std::string code;
  std::string default_message;
  RecoveryInfo recovery;
  // Stays empty for classes outside the provider family, which lets the table tell no provider
  // from a named one.
  std::optional<std::string> provider;
  // Read without an instance; must agree with the instance.
  std::string static_code;
  std::string static_default_message;
  RecoveryInfo static_recovery;
  // Throws a new instance with its real static type on each call, so the catch tests see just what
  // a handler would see.
  std::function<void()> raise;
};

// Reads the code, default message and recovery through an instance and again through the static
// members. A class whose virtual functions and constants drift apart therefore fails the table
// test, even if one of the two is still right.
template <class E>
Observed observe() {
  // A temporary E supplies its own name for debug_info, so the template needs no name argument,
  // but E must be default constructible.
  const E error({.debug_info = {{"class_name", E().class_name()}}});
  std::optional<std::string> provider;
  // The call sits behind if constexpr because a class outside the provider family need not have
  // provider(), and a plain if would still have to compile it.
  if constexpr (std::is_base_of_v<BaseMemoryProviderError, E>) provider = error.provider();
  return {error.class_name(),
          error.code(),
          error.default_message(),
          error.recovery(),
          provider,
          std::string(E::CODE),
          std::string(E::DEFAULT_MESSAGE),
          E::class_recovery(),
          [] { throw E({.debug_info = {{"class_name", E().class_name()}}}); }};
}

// Shared by MemoryOperationError and Mem0OperationError, which differ in code and family but must
// show the same text.
constexpr const char* kOperationFailed =
    "The memory operation could not be completed. Please try again. If it keeps failing, "
    "contact support.";

struct ClassCase {
  // Holds observe<E> for one class. The std::function hides the type, so loops can call it without
  // knowing E, and each call builds a fresh error.
  std::function<Observed()> observe;
  const char* class_name;
  const char* code;
  const char* default_message;
  bool retryable;
  std::optional<std::string> escalate_when;
  std::optional<std::string> provider;
};

// Each row needs a partner at the same index in kCatches. The last two values of a row are
// escalate_when and provider, in that order, so "{}, {}" means neither is present and "{}, "mem0""
// means a provider without an escalation condition.
const ClassCase kClasses[] = {
    {observe<MemoryConfigurationError>, "MemoryConfigurationError", "VESK-MEM-CONFIG-INVALID",
     "The memory configuration is invalid. Correct the configuration and try again.", false, {}, {}},
    {observe<MemoryInputError>, "MemoryInputError", "VESK-MEM-INPUT-INVALID",
     "The memory request is invalid. Correct the input and try again.", false, {}, {}},
    {observe<MemoryOperationError>, "MemoryOperationError", "VESK-MEM-OPERATION-FAILED",
     kOperationFailed, false, {}, {}},
    {observe<MemoryWriteUnconfirmedError>, "MemoryWriteUnconfirmedError", "VESK-MEM-WRITE-UNCONFIRMED",
     "The memory write may have been applied, in whole or in part, but its outcome could not be confirmed. "
     "List the memories before writing them again.",
     false, "listing the memories fails too", {}},
    {observe<ChatHistoryInputError>, "ChatHistoryInputError",
     "VESK-MEM-CHAT-HISTORY-INPUT-INVALID",
     "The chat history request is invalid. Correct the input and try again.", false, {}, {}},
    {observe<ChatHistoryConfigurationError>, "ChatHistoryConfigurationError",
     "VESK-MEM-CHAT-HISTORY-CONFIG-INVALID",
     "The chat history configuration is invalid. Correct the configuration and try again.", false,
     {}, {}},
    {observe<Mem0AuthError>, "Mem0AuthError", "VESK-MEM-MEM0-AUTH",
     "The memory provider rejected the credentials. Verify the provider credentials and try "
     "again.",
     false, "verified credentials still fail", "mem0"},
    {observe<Mem0TimeoutError>, "Mem0TimeoutError", "VESK-MEM-MEM0-TIMEOUT",
     "The memory provider did not respond in time. Please try again shortly.", true, {}, "mem0"},
    {observe<Mem0UnavailableError>, "Mem0UnavailableError", "VESK-MEM-MEM0-UNAVAILABLE",
     "The memory provider is unavailable. Please try again later.", true, {}, "mem0"},
    {observe<Mem0RateLimitError>, "Mem0RateLimitError", "VESK-MEM-MEM0-RATE-LIMIT",
     "The memory provider is rate limiting requests. Please try again shortly.", true, {}, "mem0"},
    {observe<Mem0ResponseError>, "Mem0ResponseError", "VESK-MEM-MEM0-RESPONSE",
     "The memory provider returned an invalid response. Correct the request or contact support "
     "if it continues.",
     false, {}, "mem0"},
    {observe<Mem0OperationError>, "Mem0OperationError", "VESK-MEM-MEM0-OPERATION-FAILED",
     kOperationFailed, false, {}, "mem0"},
};

TEST(MemoryErrors, EachConcreteClassCarriesItsCodeMessageRecoveryAndProvider) {
  for (const ClassCase& c : kClasses) {
    const Observed seen = c.observe();
    SCOPED_TRACE(c.class_name);
    EXPECT_EQ(seen.class_name, c.class_name);
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.default_message, c.default_message);
    const RecoveryInfo expected{.retryable = c.retryable, .escalate_when = c.escalate_when};
    EXPECT_EQ(seen.recovery, expected);  // retry_after_seconds is never on a class record
    EXPECT_EQ(seen.provider, c.provider);
    EXPECT_EQ(seen.static_code, c.code);
    EXPECT_EQ(seen.static_default_message, c.default_message);
    EXPECT_EQ(seen.static_recovery, expected);
  }
}

TEST(MemoryErrors, MessageFallsBackToTheDefaultAndModuleIsTheErrorsModule) {
  const Mem0TimeoutError error({.debug_info = {{"class_name", "Mem0TimeoutError"}}});
  EXPECT_EQ(error.message(), "The memory provider did not respond in time. Please try again shortly.");
  // what() returns a C string, so STREQ is needed to compare the characters; EXPECT_EQ would
  // compare two pointers.
  EXPECT_STREQ(error.what(), "The memory provider did not respond in time. Please try again shortly.");
  EXPECT_EQ(error.module_name(), "vesk_memory.errors");
}

TEST(MemoryErrors, GivenMessageReplacesTheDefaultOnlyOnThatInstance) {
  const std::string text =
      "The configured memory provider is not supported. Choose a supported provider and try again.";
  const MemoryConfigurationError error(
      {.message = text,
       .debug_info = {{"class_name", "MemoryConfigurationError"}, {"operation", "memory.build_client"}}});
  EXPECT_EQ(error.message(), text);
  EXPECT_EQ(error.default_message(),
            "The memory configuration is invalid. Correct the configuration and try again.");
  // Caught as a value error, the message is still the given one (the host base keeps none).
  try {
    // Thrown so that the calls in the handler go through a reference to the host base. class_name
    // must still name the derived class there.
    throw error;
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(e.class_name(), "MemoryConfigurationError");
  }
}

TEST(MemoryErrors, DebugInfoIsKeptInTheRaisersOrder) {
  const Mem0RateLimitError error({.debug_info = {{"class_name", "Mem0RateLimitError"},
                                                 {"provider", "mem0"},
                                                 {"operation", "memory.search"},
                                                 {"error_type", "HTTPStatusError"}}});
  // Compared as dumped text so that key order counts. Sorted keys would put error_type before
  // provider and fail.
  EXPECT_EQ(error.debug_info().dump(),
            R"({"class_name":"Mem0RateLimitError","provider":"mem0","operation":"memory.search",)"
            R"("error_type":"HTTPStatusError"})");
  // With no debug_info given, the result is an empty object and not a null.
  EXPECT_EQ(Mem0RateLimitError().debug_info(), host::Json::object());
}

TEST(MemoryErrors, InstanceRecoveryOverrideLeavesClassAndOtherInstancesUntouched) {
  Mem0RateLimitError limited({.debug_info = {{"class_name", "Mem0RateLimitError"}}});
  const Mem0RateLimitError other({.debug_info = {{"class_name", "Mem0RateLimitError"}}});

  // Starting from the instance's current record keeps retryable at true while the delay of 30 is
  // added. A record built from nothing would have to repeat that flag.
  RecoveryInfo own = limited.recovery();
  own.retry_after_seconds = 30;
  limited.set_recovery(own);

  EXPECT_EQ(limited.recovery(), (RecoveryInfo{.retryable = true, .retry_after_seconds = 30}));
  // The class record, an instance built before the change and one built after it must all still
  // lack the delay, which would fail if set_recovery wrote to the shared record.
  EXPECT_EQ(Mem0RateLimitError::class_recovery(), RecoveryInfo{.retryable = true});
  EXPECT_EQ(other.recovery(), RecoveryInfo{.retryable = true});
  EXPECT_EQ(Mem0RateLimitError().recovery(), RecoveryInfo{.retryable = true});

  // The override travels with the instance when it is thrown.
  try {
    // Throwing copies limited into the exception object, so the copy must carry the override, and
    // a handler for the root type must be able to read it.
    throw limited;
  } catch (const BaseMemoryError& e) {
    EXPECT_EQ(e.recovery().retry_after_seconds, 30);
  }
}

// The names are collected in table order, so the expected list follows the rows of kClasses.
// Comparing the full list also catches a further class that turns retryable.
TEST(MemoryErrors, ExactlyTheThreeTransientProviderErrorsAreRetryable) {
  std::vector<std::string> retryable;
  for (const ClassCase& c : kClasses)
    if (c.observe().recovery.retryable) retryable.push_back(c.class_name);
  EXPECT_EQ(retryable, (std::vector<std::string>{"Mem0TimeoutError", "Mem0UnavailableError",
                                                 "Mem0RateLimitError"}));
}

// ---- Catching by family --------------------------------------------------------------------

template <class Handler>
bool caught_as(const std::function<void()>& raise) {
  // The inner try tests the family asked for, and the outer one absorbs any other host exception
  // so that a miss does not end the test. For example, a Mem0AuthError tried against
  // host::ValueError passes the inner handler by, lands in the outer one and falls through to
  // false.
  try {
    try {
      raise();
    } catch (const Handler&) {
      return true;
    }
  } catch (const host::BaseException&) {
  }
  // Also reached when raise returns without throwing, so a function that throws nothing counts as
  // not caught.
  return false;
}

// Flags for the families whose membership differs between classes. The name is there to be matched
// against the kClasses row at the same index.
struct CatchCase {
  const char* class_name;
  bool value_error;
  bool runtime_error;
  bool chat_history;
  bool provider;
  bool mem0;
};

// Every class is a BaseMemoryError and a host::Exception; the rest varies.
const CatchCase kCatches[] = {
    {"MemoryConfigurationError", true, true, false, false, false},
    {"MemoryInputError", true, false, false, false, false},
    {"MemoryOperationError", false, false, false, false, false},
    // Outside the provider family, so the manager's empty fallback never hides it.
    {"MemoryWriteUnconfirmedError", false, false, false, false, false},
    {"ChatHistoryInputError", true, false, true, false, false},
    {"ChatHistoryConfigurationError", true, false, true, false, false},
    {"Mem0AuthError", false, false, false, true, true},
    {"Mem0TimeoutError", false, false, false, true, true},
    {"Mem0UnavailableError", false, false, false, true, true},
    {"Mem0RateLimitError", false, false, false, true, true},
    {"Mem0ResponseError", false, false, false, true, true},
    {"Mem0OperationError", false, false, false, true, true},
};

TEST(MemoryErrors, HandlersCatchExactlyTheirFamilies) {
  // Checked before the loop because one index is used for both arrays.
  ASSERT_EQ(std::size(kCatches), std::size(kClasses));
  for (std::size_t i = 0; i < std::size(kCatches); ++i) {
    const CatchCase& c = kCatches[i];
    const Observed seen = kClasses[i].observe();
    // An ASSERT, since in misaligned tables the flags would be judged against another class and
    // the failures that follow would mislead.
    ASSERT_EQ(seen.class_name, c.class_name);
    SCOPED_TRACE(c.class_name);
    // Each caught_as call makes raise throw a new instance, so one stored function can serve all
    // the handlers in turn.
    EXPECT_EQ(caught_as<host::ValueError>(seen.raise), c.value_error);
    EXPECT_EQ(caught_as<host::RuntimeError>(seen.raise), c.runtime_error);
    EXPECT_EQ(caught_as<BaseChatHistoryError>(seen.raise), c.chat_history);
    EXPECT_EQ(caught_as<BaseMemoryProviderError>(seen.raise), c.provider);
    EXPECT_EQ(caught_as<BaseMem0Error>(seen.raise), c.mem0);
    EXPECT_TRUE(caught_as<BaseMemoryError>(seen.raise));
    EXPECT_TRUE(caught_as<vesk_core::BaseError>(seen.raise));
    EXPECT_TRUE(caught_as<host::Exception>(seen.raise));
  }
}

// A further concrete error elsewhere in the library joins the tree in the same pattern.
class LeaseLostError : public BaseMemoryError {
 public:
  // The function-local static outlives the instances, which is required because callers receive a
  // reference to it.
  static const RecoveryInfo& class_recovery() noexcept {
    static const RecoveryInfo record{.retryable = true};
    return record;
  }
  // A derived class can hand ErrorArgs to the root, although the assertions at the top refuse the
  // same construction to outside code.
  LeaseLostError() : BaseMemoryError({.debug_info = {{"class_name", "LeaseLostError"}}}) {}
  std::string class_name() const override { return "LeaseLostError"; }
  std::string code() const override { return "VESK-MEM-TEST-LEASE-LOST"; }

 protected:
  // Connects an instance to its class record: recovery() on an instance without an override is
  // expected to give what this returns.
  const RecoveryInfo& class_recovery_record() const noexcept override { return class_recovery(); }
};

// The new class must be caught as the root but not as a provider error, and its own record must
// show through recovery() without any set_recovery call.
TEST(MemoryErrors, AFurtherErrorUnderTheRootIsCaughtByIt) {
  EXPECT_TRUE(caught_as<BaseMemoryError>([] { throw LeaseLostError(); }));
  EXPECT_FALSE(caught_as<BaseMemoryProviderError>([] { throw LeaseLostError(); }));
  EXPECT_EQ(LeaseLostError().recovery(), RecoveryInfo{.retryable = true});
}

}  // namespace
}  // namespace vesk_memory
