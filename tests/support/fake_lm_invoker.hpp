// FakeLMInvoker: a language-model invoker with scripted answers that records its calls.
//
//   auto lm = std::make_shared<test_support::FakeLMInvoker>();
//   lm->answers.push_back({.text = R"({"facts": []})"});
//   auto out = co_await lm->invoke("hi");
//   EXPECT_EQ(lm->calls().at(0).messages.size(), 1u);
//
// Answers are used in order; when none is left the answer is the text "ok". Each call records
// the messages, the options and the response schema the invoker carried at that moment.
// Header-only: include it only in test binaries that link vesk_inference.
// NOTE: calls may come from another thread (the background loop); calls() copies under a lock.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "vesk_inference/base_lm_invoker.hpp"

namespace test_support {

class FakeLMInvoker : public vesk_inference::BaseLMInvoker {
 public:
  struct Call {
    std::vector<vesk_inference::Message> messages;
    vesk_inference::LMInvokeOptions options;
    std::shared_ptr<const host::Json> schema;
  };

  explicit FakeLMInvoker(std::string model_name = "fake-lm") : _model_name(std::move(model_name)) {}

  std::deque<vesk_inference::LMOutput> answers;
  // Raised by every call when set.
  std::exception_ptr error;

  std::string type_name() const override { return "FakeLMInvoker"; }
  const std::string& model_name() const noexcept override { return _model_name; }

  std::vector<Call> calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
  }

 protected:
  host::Task<vesk_inference::LMOutput> _invoke(std::vector<vesk_inference::Message> messages,
                                                vesk_inference::LMInvokeOptions options) override {
    vesk_inference::LMOutput answer{.text = "ok"};
    {
      std::lock_guard lock(_mutex);
      _calls.push_back({messages, options, response_schema()});
      if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
      }
    }
    if (error) std::rethrow_exception(error);
    co_return answer;
  }

 private:
  std::string _model_name;
  mutable std::mutex _mutex;
  std::vector<Call> _calls;
};

}  // namespace test_support
