#include "vesk_inference/detail/chat_request_body.hpp"

#include <string_view>
#include <variant>

#include "host/pyjson.hpp"
#include "host/reused_json_text.hpp"

namespace vesk_inference::detail {
namespace chat_request_body_file {

// The options the HTTP client writes a `json` body with.
const host::DumpsOptions& body_options() {
  static const host::DumpsOptions options{
      .ensure_ascii = false, .separators = host::COMPACT_SEPARATORS, .allow_nan = false};
  return options;
}

void append_text(std::string& out, const std::string& text) {
  if (const std::string* written = host::reused_json_text(text)) {
    out += *written;
  } else {
    out += host::json_dumps(host::Json(text), body_options());
  }
}

// A message's content as the request carries it: its one text, or its list of parts.
void append_content(std::string& out, const Message& message) {
  if (message.contents.empty()) {
    out += R"("")";
  } else if (message.contents.size() == 1 && std::holds_alternative<std::string>(message.contents[0])) {
    append_text(out, std::get<std::string>(message.contents[0]));
  } else {
    host::Json parts = host::Json::array();
    for (const auto& item : message.contents) {
      if (const auto* text = std::get_if<std::string>(&item)) {
        parts.push_back({{"type", "text"}, {"text", *text}});
      } else {
        parts.push_back(std::get<host::Json>(item));  // already a content part (an image, say)
      }
    }
    out += host::json_dumps(parts, body_options());
  }
}

std::size_t content_size(const Message& message) {
  std::size_t size = 0;
  for (const auto& item : message.contents) {
    if (const auto* text = std::get_if<std::string>(&item)) size += text->size() + 2;
  }
  return size;
}

}  // namespace chat_request_body_file

std::string chat_request_head(const std::string& model_name) {
  return R"({"model":)" + host::json_dumps(host::Json(model_name), chat_request_body_file::body_options()) +
         R"(,"messages":[)";
}

std::string chat_request_body(std::string_view head, const std::vector<Message>& messages,
                              const host::Json& parameters) {
  // The parameters' mapping, "{...}", closes the body: its brace opens no object of its own.
  const std::string written_parameters = host::json_dumps(parameters, chat_request_body_file::body_options());

  // Escapes seldom lengthen a text by much, so the body grows once at most.
  constexpr std::size_t PER_MESSAGE = 40;
  std::size_t size = head.size() + written_parameters.size() + 2;
  for (const Message& message : messages) size += PER_MESSAGE + chat_request_body_file::content_size(message);
  std::string body;
  body.reserve(size + size / 8);

  body += head;
  bool first = true;
  for (const Message& message : messages) {
    if (!first) body += ',';
    first = false;
    body += R"({"role":")";
    body += to_string(message.role);  // a role name needs no escape
    body += R"(","content":)";
    chat_request_body_file::append_content(body, message);
    body += '}';
  }
  body += ']';
  if (written_parameters.size() > 2) {
    body += ',';
    body.append(written_parameters, 1);
  } else {
    body += '}';
  }
  return body;
}

}  // namespace vesk_inference::detail
