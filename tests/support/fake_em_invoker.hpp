// FakeEMInvoker: an embedding invoker with fixed vectors per text that records its calls.
//
//   auto em = std::make_shared<test_support::FakeEMInvoker>();
//   em->vectors = {{"tea", {1.0, 0.0}}, {"coffee", {0.0, 1.0}}};
//   auto vs = co_await em->invoke(std::vector<std::string>{"tea", "coffee"});
//   EXPECT_EQ(em->calls.size(), 1u);
//
// A text without a vector embeds as {0.0, 0.0}. Header-only: include it only in test binaries
// that link vesk_inference.
// NOTE: calls may come from another thread (an awaitable runner's loop); read the records only
// after the call has returned.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "vesk_inference/base_em_invoker.hpp"

namespace test_support {

class FakeEMInvoker : public vesk_inference::BaseEMInvoker {
 public:
  struct Call {
    std::vector<std::string> texts;
    host::Json hyperparameters;
    host::Json trace_attributes;
  };

  std::map<std::string, std::vector<double>> vectors;
  // Raised by every call when set.
  std::exception_ptr error;
  std::vector<Call> calls;

  std::string type_name() const override { return "FakeEMInvoker"; }
  const std::string& model_name() const noexcept override { return _model_name; }

 protected:
  host::Task<std::vector<std::vector<double>>> _invoke(std::vector<std::string> texts,
                                                       host::Json hyperparameters,
                                                       host::Json trace_attributes) override {
    calls.push_back({texts, hyperparameters, trace_attributes});
    if (error) std::rethrow_exception(error);
    std::vector<std::vector<double>> out;
    for (const std::string& text : texts) {
      auto found = vectors.find(text);
      out.push_back(found == vectors.end() ? std::vector<double>{0.0, 0.0} : found->second);
    }
    co_return out;
  }

 private:
  std::string _model_name = "fake-embedding";
};

}  // namespace test_support
