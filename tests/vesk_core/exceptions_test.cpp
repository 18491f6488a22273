/*
 * Checks how an error type built on BaseError reports its message, code and debug info, and which
 * handlers catch it. Two small subclasses supply the code, default text and class name through
 * overrides; one of them also derives from host::ValueError. The tests build or throw them and
 * read the results back through the base interfaces.
 */
#include "vesk_core/exceptions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

class QuotaError : public vesk_core::BaseError {
 public:
  explicit QuotaError(std::optional<std::string> message = std::nullopt,
                      host::Json debug_info = host::Json::object())
      : BaseError(std::move(message), std::move(debug_info)) {}
  std::string code() const override { return "TEST-QUOTA"; }
  const std::string& default_message() const override {
    // Static, because the function returns a reference that must outlive the call.
    static const std::string text = "The quota is exhausted.";
    return text;
  }
  std::string class_name() const override { return "QuotaError"; }
};

// Belongs to the value-error kind as well; its host base is built after BaseError.
class BadInputError : public vesk_core::BaseError, public virtual host::ValueError {
 public:
  explicit BadInputError(std::optional<std::string> message = std::nullopt,
                         host::Json debug_info = host::Json::object())
      : BaseError(std::move(message), std::move(debug_info)) {}
  std::string code() const override { return "TEST-INPUT"; }
  const std::string& default_message() const override {
    static const std::string text = "The input is invalid.";
    return text;
  }
  std::string class_name() const override { return "BadInputError"; }
};

TEST(BaseError, MessageFallsBackToTheClassDefault) {
  const QuotaError error;
  EXPECT_EQ(error.message(), "The quota is exhausted.");
  EXPECT_STREQ(error.what(), "The quota is exhausted.");
  EXPECT_EQ(error.debug_info(), host::Json::object());
}

TEST(BaseError, ExplicitMessageWinsEvenWhenEmpty) {
  EXPECT_EQ(QuotaError("Try again tomorrow.").message(), "Try again tomorrow.");
  // An empty string is still a present optional, so it differs from nullopt and the default text
  // is not used.
  EXPECT_EQ(QuotaError(std::string()).message(), "");
}

TEST(BaseError, DebugInfoKeepsInsertionOrder) {
  host::Json info = host::Json::object();
  info["class_name"] = "QuotaError";
  info["operation"] = "memory.add";
  info["error_type"] = "TimeoutError";
  const QuotaError error(std::nullopt, info);
  // Sorted keys would put error_type before operation, so this exact text matches only when
  // insertion order was kept.
  EXPECT_EQ(error.debug_info().dump(),
            R"({"class_name":"QuotaError","operation":"memory.add","error_type":"TimeoutError"})");
  // A null in place of an object is expected to read back as an empty object.
  EXPECT_EQ(QuotaError(std::nullopt, nullptr).debug_info(), host::Json::object());
}

TEST(BaseError, IsCaughtAsAnOrdinaryHostError) {
  try {
    throw QuotaError(std::nullopt, {{"class_name", "QuotaError"}});
  } catch (const host::Exception& e) {
    EXPECT_EQ(e.class_name(), "QuotaError");
    // The module name is inherited, as QuotaError does not override it.
    EXPECT_EQ(e.module_name(), "vesk_core.exceptions");
    EXPECT_EQ(e.message(), "The quota is exhausted.");
    return;
  }
  FAIL() << "not caught as host::Exception";
}

TEST(BaseError, SubclassThatIsAlsoAValueErrorIsCaughtByBoth) {
  int caught = 0;
  try {
    throw BadInputError();
  } catch (const host::ValueError& e) {
    ++caught;
    // The ValueError base did not overwrite the default message with its own empty one.
    EXPECT_EQ(e.message(), "The input is invalid.");
    EXPECT_EQ(e.class_name(), "BadInputError");
  }
  try {
    throw BadInputError("Field x is required.");
  } catch (const vesk_core::BaseError& e) {
    ++caught;
    EXPECT_EQ(e.message(), "Field x is required.");
    EXPECT_EQ(e.code(), "TEST-INPUT");
  }
  // One count per handler, so 2 shows that both throws were caught.
  EXPECT_EQ(caught, 2);
}

}  // namespace
