/*
 * Runs the component against a fake invoker and checks the message it sends, which is the user
 * template with its placeholders filled in. Each row of the table gives a template, the values and
 * the expected text, and becomes a test of its own. The model's answer plays no part; only the
 * recorded call is looked at.
 */
#include "vesk_inference/component.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_lm_invoker.hpp"
#include "support/run_task.hpp"

namespace {

using host::Value;
using test_support::FakeLMInvoker;
using test_support::run_task;

struct FillCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* user_template;
  Value kwargs;
  const char* expected;
};

class LMComponentFill : public ::testing::TestWithParam<FillCase> {};

// With a = "{b}" and b = "B", "{a} {b}" must give "{b} B"; filling one name after another over the
// whole text would give "B B".
TEST_P(LMComponentFill, FillsEachPlaceholderOnceAndNeverRescansWhatItInserted) {
  const FillCase& c = GetParam();
  auto invoker = std::make_shared<FakeLMInvoker>();
  auto component = std::make_shared<vesk_inference::LMComponent>(
      vesk_inference::LMComponent::Options{.lm_invoker = invoker, .user_template = std::string(c.user_template)});
  run_task(component->run(c.kwargs));
  const auto calls = invoker->calls();
  // Stops here if the count is wrong, as the lines below index the first call and message.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_EQ(std::get<std::string>(calls[0].messages[0].contents.front()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LMComponentFill,
    ::testing::Values(
        FillCase{"plain", "Q: {question}", Value::map({{"question", "why?"}}), "Q: why?"},
        FillCase{"repeated", "{a}-{a}", Value::map({{"a", "x"}}), "x-x"},
        FillCase{"value_names_a_later_placeholder", "{a} {b}", Value::map({{"a", "{b}"}, {"b", "B"}}), "{b} B"},
        FillCase{"value_names_an_earlier_placeholder", "{a} {b}", Value::map({{"a", "A"}, {"b", "{a}"}}), "A {a}"},
        FillCase{"value_names_itself", "{a}", Value::map({{"a", "{a}{a}"}}), "{a}{a}"},
        FillCase{"unknown_name_kept", "{nope} {a}", Value::map({{"a", "A"}}), "{nope} A"},
        FillCase{"brace_inside_name_kept", "{x{a}}", Value::map({{"a", "A"}}), "{xA}"},
        FillCase{"unclosed_brace_kept", "tail {a", Value::map({{"a", "A"}}), "tail {a"},
        FillCase{"non_text_value_as_python_text", "{n} {f}", Value::map({{"n", 3}, {"f", true}}), "3 True"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
