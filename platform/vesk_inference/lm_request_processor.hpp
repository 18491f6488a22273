// LMRequestProcessor: fills a prompt template with variables, asks a language model once and
// reads the first JSON value of its answer.
//
//   vesk_inference::LMRequestProcessor selector(
//       "Pairs:\n{message_pairs}\n\nQuestion: {user_message}\nAnswer in JSON.", lm_invoker);
//   host::Json out = co_await selector.process({{"message_pairs", text}, {"user_message", q}});
//
// Each "{name}" of the template whose name is a key of the variables is replaced by that
// value (a text as it is, any other value as Python's str() writes it); other braces stay as
// they are. Replacement is one pass over the template: braces inside a substituted value are
// never read as placeholders, so a variable cannot inject another one.
// The answer is read as JSON when the invoker parsed it already; else the first JSON value in
// its text, inside a ``` fence or not, is taken.
// Raises host::TypeError when the variables are not a mapping, host::ValueError "The language
// model answer holds no JSON value" when none is found, and the invoker's errors unchanged.
#pragma once

#include <memory>
#include <string>

#include "host/json.hpp"
#include "host/task.hpp"
#include "vesk_inference/base_lm_invoker.hpp"

namespace vesk_inference {

class LMRequestProcessor {
 public:
  LMRequestProcessor(std::string prompt_template, std::shared_ptr<BaseLMInvoker> lm_invoker);
  virtual ~LMRequestProcessor() = default;

  virtual host::Task<host::Json> process(host::Json prompt_variables);

  const std::string& prompt_template() const noexcept { return _prompt_template; }
  const std::shared_ptr<BaseLMInvoker>& lm_invoker() const noexcept { return _lm_invoker; }

  // The template with the variables filled in (see above).
  static std::string fill(const std::string& prompt_template, const host::Json& variables);
  // The first JSON value of an answer text. Throws host::ValueError when there is none.
  static host::Json first_json_value(const std::string& text);

 private:
  const std::string _prompt_template;
  const std::shared_ptr<BaseLMInvoker> _lm_invoker;
};

}  // namespace vesk_inference
