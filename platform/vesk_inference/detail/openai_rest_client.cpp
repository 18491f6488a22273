#include "vesk_inference/detail/openai_rest_client.hpp"

#include <exception>
#include <utility>

#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "http/client.hpp"
#include "vesk_inference/detail/mapping.hpp"

namespace vesk_inference::detail {

OpenAIRestClient::OpenAIRestClient(std::optional<std::string> api_key,
                                   std::optional<std::string> base_url,
                                   std::chrono::milliseconds timeout)
    : _api_key(std::move(api_key)), _base_url(std::move(base_url)), _timeout(timeout) {}

OpenAIRestClient::~OpenAIRestClient() = default;

http::AsyncClient& OpenAIRestClient::_client() {
  std::lock_guard lock(_mutex);
  if (!_http) {
    http::ClientOptions options{.base_url = _base_url.value_or(std::string(DEFAULT_OPENAI_BASE_URL)),
                                .timeout = _timeout,
                                .total_timeout = _timeout};
    // An empty key would only make an "Authorization: Bearer " that no server accepts;
    // without a key the request goes unauthenticated, for servers that need none.
    if (_api_key && !_api_key->empty()) options.headers.add("Authorization", "Bearer " + *_api_key);
    _http = std::make_unique<http::AsyncClient>(std::move(options));
  }
  return *_http;
}

host::Task<host::Json> OpenAIRestClient::post(std::string path, host::Json body) {
  http::Response response = co_await _client().post(path, {.json = std::move(body)});
  response.raise_for_status();
  co_return answer_json(path, response);
}

host::Task<http::Response> OpenAIRestClient::post_written(std::string path, std::string body) {
  http::Response response = co_await _client().post(path, {.json_text = std::move(body)});
  response.raise_for_status();
  co_return response;
}

host::Json OpenAIRestClient::answer_json(const std::string& path, const http::Response& response) {
  std::exception_ptr decode_failure;
  try {
    return response.json();
  } catch (const host::JSONDecodeError&) {
    decode_failure = std::current_exception();
  }
  host::ValueError error("Malformed " + path + " response: the body is not JSON");
  error.set_cause(decode_failure);
  throw error;
}

void OpenAIRestClient::close_idle_connections() noexcept {
  std::lock_guard lock(_mutex);
  if (!_http) return;
  try {
    _http->close_idle_connections();
  } catch (...) {
    // Closing a socket that already failed is harmless: the connection is gone either way.
  }
}

host::Json merge_hyperparameters(const std::optional<host::Json>& defaults, const host::Json& call,
                                 std::initializer_list<std::string_view> reserved) {
  host::Json merged =
      checked_mapping(defaults, "default_hyperparameters").value_or(host::Json::object());
  for (const auto& [key, value] : call.items()) merged[key] = value;
  for (const auto& [key, value] : merged.items()) {
    for (std::string_view name : reserved) {
      if (key == name) {
        throw host::ValueError("'" + key + "' cannot be a hyperparameter: the invoker sets it");
      }
    }
  }
  return merged;
}

void raise_malformed(std::string_view path, std::string_view reason) {
  throw host::ValueError("Malformed " + std::string(path) + " response: " + std::string(reason));
}

}  // namespace vesk_inference::detail
