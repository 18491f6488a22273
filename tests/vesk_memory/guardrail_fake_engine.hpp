// FakeGuardrailEngine: a scripted guardrail engine that records the texts it is asked about.
//
//   auto engine = std::make_shared<FakeGuardrailEngine>();
//   engine->result = {.is_safe = false, .reason = "matched banned phrase 1"};
//   ... EXPECT_EQ(engine->inputs, std::vector<std::string>{"user: hi"});
//
// Answers `result`, or raises `error` when set; with `gate` set it first waits for that event
// (after recording the text and setting `started`). For one event loop at a time.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "host/sync.hpp"
#include "vesk_guardrail/guardrail_engine.hpp"

namespace vesk_memory::guardrails::testing_fakes {

class FakeGuardrailEngine final : public vesk_guardrail::GuardrailEngine {
 public:
  vesk_guardrail::GuardrailCheckResult result{.is_safe = true, .reason = std::nullopt};
  std::exception_ptr error;
  host::Event* gate = nullptr;

  std::vector<std::string> inputs;
  host::Event started;

  host::Task<vesk_guardrail::GuardrailCheckResult> check_input(std::string text) override {
    inputs.push_back(text);
    started.set();
    if (gate) co_await gate->wait();
    if (error) std::rethrow_exception(error);
    co_return result;
  }
};

}  // namespace vesk_memory::guardrails::testing_fakes
