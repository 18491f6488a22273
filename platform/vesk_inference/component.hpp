// LMComponent: a core-library component that fills two prompt templates and asks a language
// model invoker.
//
//   auto component = std::make_shared<LMComponent>(LMComponent::Options{
//       .lm_invoker = invoker, .system_template = "Be brief.", .user_template = "{question}"});
//   host::Value answer = co_await component->run(host::Value::map({{"question", "Why?"}}));
//
// _invoke_lm() fills "{name}" in the templates with the text of the keyword argument `name`,
// sends the system message (when not empty) and the user message to the primary invoker and
// yields its LMOutput; a "response_format" keyword is passed on as the call's format, an
// "event_emitter" keyword is accepted and unused. run() yields the answer's structured value
// when it has one, else its text. The fallback invokers are held for callers that read them.
// Raises host::ValueError "lm_invoker is required" without a primary invoker, and the
// invoker's errors unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "host/value.hpp"
#include "vesk_core/component.hpp"
#include "vesk_inference/base_lm_invoker.hpp"

namespace vesk_inference {

class LMComponent : public vesk_core::Component {
 public:
  struct Options {
    std::shared_ptr<BaseLMInvoker> lm_invoker;
    // Fallback invokers: one invoker, a list, or a mapping of named slots, nested freely.
    host::Value fallback_lms;
    // Defaults: default_system_template() and default_user_template().
    std::optional<std::string> system_template;
    std::optional<std::string> user_template;
  };

  explicit LMComponent(Options options);
  std::string type_name() const override { return "LMComponent"; }

  // The primary invoker (a null Value when there is none) and the fallbacks as given.
  host::Value lm_invoker() const;
  const host::Value& fallback_lms() const noexcept { return _options.fallback_lms; }

  // The prompt variables the templates use, and the templates a subclass starts from.
  virtual std::vector<std::string> prompt_vars() const { return {}; }
  virtual std::string default_system_template() const { return ""; }
  virtual std::string default_user_template() const { return "{input}"; }

  // See above. `kwargs` is a map of keyword arguments (null for none).
  virtual host::Task<LMOutput> _invoke_lm(host::Value kwargs);
  // The keyword arguments _invoke_lm accepts: "event_emitter", "response_format" and any other
  // (the prompt variables); none when a subclass cannot say.
  virtual std::optional<vesk_core::ParameterList> _invoke_lm_parameters() const;

 protected:
  host::Task<host::Value> _run(host::Value kwargs) override;

 private:
  Options _options;
};

}  // namespace vesk_inference
