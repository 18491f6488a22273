#include "vesk_inference/openai_lm_invoker.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "http/errors.hpp"
#include "http/response.hpp"
#include "vesk_inference/answer_bounds.hpp"
#include "vesk_inference/detail/chat_request_body.hpp"
#include "vesk_inference/detail/completion_text.hpp"
#include "vesk_inference/detail/openai_rest_client.hpp"

namespace vesk_inference {
namespace {

constexpr std::string_view COMPLETIONS_PATH = "/chat/completions";

bool asks_for_json(const host::Json& parameters) {
  const auto format = parameters.find("response_format");
  if (format == parameters.end() || !format->is_object()) return false;
  const auto type = format->find("type");
  return type != format->end() && (*type == "json_object" || *type == "json_schema");
}

// The text of the first choice's message, moved out of `body`; a message without content (a
// refusal, say) has the empty text.
std::string read_text(host::Json& body) {
  if (!body.is_object()) detail::raise_malformed(COMPLETIONS_PATH, "the body is not a JSON object");
  const auto choices = body.find("choices");
  if (choices == body.end() || !choices->is_array() || choices->empty()) {
    detail::raise_malformed(COMPLETIONS_PATH, "'choices' is not a non-empty list");
  }
  host::Json& choice = choices->front();
  const auto message = choice.is_object() ? choice.find("message") : choice.end();
  if (!choice.is_object() || message == choice.end() || !message->is_object()) {
    detail::raise_malformed(COMPLETIONS_PATH, "the first choice has no 'message' object");
  }
  const auto content = message->find("content");
  if (content == message->end() || content->is_null()) return {};
  if (!content->is_string()) {
    detail::raise_malformed(COMPLETIONS_PATH, "the first choice's 'content' is not a text");
  }
  return std::move(content->get_ref<std::string&>());
}

// The answer as JSON, or nothing when the model did not keep to the format: the caller still
// has the text and decides what to make of it.
std::optional<host::Json> parse_structured(const std::string& text) {
  try {
    return host::json_loads(text);
  } catch (const host::ValueError&) {
    return std::nullopt;
  }
}

// The output of one answer: its text and, for a JSON answer, its structure.
LMOutput read_chat_output(const http::Response& response, bool json_answer) {
  LMOutput output;
  if (std::optional<std::string> text = detail::completion_text_in_one_pass(response.text)) {
    output.text = std::move(*text);
  } else {
    // Any other body goes the general way, which reports what is wrong with it.
    host::Json body = detail::OpenAIRestClient::answer_json(std::string(COMPLETIONS_PATH), response);
    output.text = read_text(body);
  }
  if (json_answer) output.structured_output = parse_structured(output.text);
  return output;
}

}  // namespace

OpenAILMInvoker::OpenAILMInvoker(Options options)
    : OpenAIInvokerSettings(std::move(options)), _request_head(detail::chat_request_head(_options.model_name)) {}

OpenAILMInvoker::~OpenAILMInvoker() = default;

void OpenAILMInvoker::release_resources() { _rest->close_idle_connections(); }

host::Task<LMOutput> OpenAILMInvoker::_invoke(std::vector<Message> messages, LMInvokeOptions options) {
  host::Json parameters = detail::merge_hyperparameters(
      _options.default_hyperparameters, options.hyperparameters.value_or(host::Json::object()),
      {"model", "messages"});
  if (options.response_format) parameters["response_format"] = std::move(*options.response_format);

  const bool json_answer = asks_for_json(parameters);
  std::string request = detail::chat_request_body(_request_head, messages, parameters);

  std::optional<http::Response> response;
  std::exception_ptr refused;
  try {
    response = co_await _rest->post_written(std::string(COMPLETIONS_PATH), std::move(request), MAX_CHAT_ANSWER_BYTES);
  } catch (const http::ResponseTooLargeError&) {
    refused = std::current_exception();
  }
  if (refused) {
    host::ValueError error("Malformed " + std::string(COMPLETIONS_PATH) + " response: more than " +
                           std::to_string(MAX_CHAT_ANSWER_BYTES) +
                           " bytes, the bound for a chat answer (MAX_CHAT_ANSWER_BYTES); it was not read");
    error.set_cause(refused);
    throw host::in_own_words(error);
  }
  // A long answer is read off this loop, which other callers may share.
  auto read = [json_answer](const http::Response& answer) { return read_chat_output(answer, json_answer); };
  co_return co_await detail::read_answer(std::move(*response), std::move(read));
}

}  // namespace vesk_inference
