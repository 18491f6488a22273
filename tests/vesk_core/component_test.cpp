/*
 * Checks through a small component that run() passes its arguments on to the overridden _run hook,
 * and that an error thrown there comes out of run_until_complete. Each test drives its task on its
 * own loop and closes it at the end.
 */
#include "vesk_core/component.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/event_loop.hpp"

namespace {

// Echoes its keyword arguments back, or fails when asked to.
class Echo : public vesk_core::Component {
 public:
  std::string type_name() const override { return "Echo"; }

 protected:
  host::Task<host::Value> _run(host::Value kwargs) override {
    // As this is a coroutine, the error goes to the task's promise instead of straight out of the
    // call.
    if (kwargs.contains("fail")) throw host::ValueError(kwargs.at("fail").as_string());
    co_return kwargs;
  }
};

TEST(Component, RunHandsTheKeywordArgumentsToItsHook) {
  host::EventLoop loop;
  Echo echo;
  const host::Value kwargs = host::Value::map({{"query", "tea"}, {"top_k", 3}});
  EXPECT_EQ(loop.run_until_complete(echo.run(kwargs)), kwargs);
  loop.close();
}

TEST(Component, ErrorsOfTheHookReachTheCaller) {
  host::EventLoop loop;
  auto echo = std::make_shared<Echo>();
  // A component is a live object a Value can carry.
  const host::Value holder = echo;
  try {
    loop.run_until_complete(
        holder.as_object<Echo>()->run(host::Value::map({{"fail", "bad input"}})));
    ADD_FAILURE() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "bad input");
  }
  loop.close();
}

}  // namespace
