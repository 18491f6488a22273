/*
 * Wraps the inference library's answer in a host object, so that code holding only a host::Value
 * can still read its text and structured value through LMOutputAttributes.
 */
#include "vesk_memory/llm/lm_output.hpp"

#include <memory>
#include <string>
#include <utility>

namespace vesk_memory::llm {

namespace {

class LMOutputObject : public host::Object, public LMOutputAttributes {
 public:
  explicit LMOutputObject(vesk_inference::LMOutput output) : _output(std::move(output)) {}
  std::string type_name() const override { return "LMOutput"; }
  std::optional<host::Value> structured_output() const override {
    // Without a structured value this gives a null Value, not nullopt, so the attribute counts as
    // present but empty.
    return _output.structured_output ? host::Value::from_json(*_output.structured_output) : host::Value();
  }
  std::optional<host::Value> text() const override { return host::Value(_output.text); }

 private:
  vesk_inference::LMOutput _output;
};

}  // namespace

host::Value lm_output_value(vesk_inference::LMOutput output) {
  return host::Value(std::make_shared<LMOutputObject>(std::move(output)));
}

}  // namespace vesk_memory::llm
