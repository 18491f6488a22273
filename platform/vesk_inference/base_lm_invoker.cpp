/*
 * Turns a prompt or conversation into one call of the implementation's _invoke, after checking the
 * option mappings. A shared response schema, guarded by a mutex, fills in the response format when
 * the call brings none.
 */
#include "vesk_inference/base_lm_invoker.hpp"

#include <utility>

#include "vesk_inference/detail/mapping.hpp"

namespace vesk_inference {

host::Task<LMOutput> BaseLMInvoker::invoke(std::string prompt, LMInvokeOptions options) {
  std::vector<Message> messages;
  messages.push_back(Message::user(std::move(prompt)));
  co_return co_await invoke(std::move(messages), std::move(options));
}

host::Task<LMOutput> BaseLMInvoker::invoke(std::vector<Message> messages, LMInvokeOptions options) {
  options.hyperparameters =
      detail::checked_mapping(std::move(options.hyperparameters), "hyperparameters");
  options.response_format =
      detail::checked_mapping(std::move(options.response_format), "response_format");
  if (!options.response_format) {
    // The shared pointer keeps this schema alive for the call even if set_response_schema()
    // replaces it meanwhile.
    if (std::shared_ptr<const host::Json> schema = response_schema()) {
      const auto title = schema->is_object() ? schema->find("title") : schema->end();
      // A schema titled "Answer" is sent under that name; a title of 5, no title, or a schema that
      // is not an object gives "response".
      const bool named = schema->is_object() && title != schema->end() && title->is_string();
      options.response_format = host::Json{
          {"type", "json_schema"},
          {"json_schema", {{"name", named ? title->get<std::string>() : std::string("response")}, {"schema", *schema}}}};
    }
  }
  co_return co_await _invoke(std::move(messages), std::move(options));
}

}  // namespace vesk_inference

namespace vesk_inference {

std::shared_ptr<const host::Json> BaseLMInvoker::response_schema() const {
  // The lock covers only the pointer copy; the schema behind it is const and is read without it.
  std::lock_guard lock(_schema_mutex);
  return _response_schema;
}

void BaseLMInvoker::set_response_schema(std::shared_ptr<const host::Json> schema) {
  std::lock_guard lock(_schema_mutex);
  _response_schema = std::move(schema);
}

}  // namespace vesk_inference
