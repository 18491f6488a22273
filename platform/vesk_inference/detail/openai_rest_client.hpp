// Internal to vesk_inference; do not include directly.
//
// OpenAIRestClient: what the OpenAI-compatible invokers share: one HTTP client made on first
// use (base URL, bearer key, timeout for each step and for the whole request, within the
// process's bound of max_connections connections to the endpoint), a JSON POST sent again when
// a kept-alive connection closes before its answer came, and the rules for request parameters and
// for reporting a response that does not have the expected shape.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/task.hpp"
#include "http/response.hpp"

namespace http {
class AsyncClient;
}

namespace vesk_inference::detail {

// Where requests go when no base URL is configured.
inline constexpr std::string_view DEFAULT_OPENAI_BASE_URL = "https://api.openai.com/v1";

class OpenAIRestClient {
 public:
  // Stores the settings only; nothing is checked or opened until the first request.
  // `max_connections` absent: read from MAX_CONNECTIONS_ENV then (openai_invoker_options.hpp).
  OpenAIRestClient(std::optional<std::string> api_key, std::optional<std::string> base_url,
                   std::chrono::milliseconds timeout, std::optional<int> max_connections = std::nullopt);
  ~OpenAIRestClient();
  OpenAIRestClient(const OpenAIRestClient&) = delete;
  OpenAIRestClient& operator=(const OpenAIRestClient&) = delete;

  // POSTs `body` as JSON to `path` (relative to the base URL) and returns the response body.
  // Raises host::ValueError for a base URL that is not an http(s) URL or a bound of connections
  // below 1 (or, from the environment, no integer), the HTTP layer's errors
  // unchanged (a non-2xx status as http::HTTPStatusError), and host::ValueError
  // "Malformed <path> response: the body is not JSON" for a body that does not parse.
  host::Task<host::Json> post(std::string path, host::Json body);
  // POSTs `body`, already written as compact JSON text, as it is, and returns the response,
  // whose body the caller reads (answer_json reads it as post does). Raises as post for the
  // base URL, the HTTP layer and a non-2xx status.
  host::Task<http::Response> post_written(std::string path, std::string body);
  // The response's body as JSON. Raises host::ValueError "Malformed <path> response: the body
  // is not JSON" for a body that does not parse.
  static host::Json answer_json(const std::string& path, const http::Response& response);

  // Closes the client's idle connections, if it has a client yet. Raises nothing.
  void close_idle_connections() noexcept;

  // The bound of requests in flight the client is made with: the setting, else the
  // environment's, else the default. Raises host::ValueError as post does.
  int max_connections() const;

 private:
  // The client, made under _mutex on first use.
  http::AsyncClient& _client();

  // Set at construction.
  const std::optional<std::string> _api_key;
  const std::optional<std::string> _base_url;
  const std::chrono::milliseconds _timeout;
  const std::optional<int> _max_connections;
  // Guarded by _mutex; never replaced once made, so references to it stay valid.
  std::mutex _mutex;
  std::unique_ptr<http::AsyncClient> _http;
};

// The request parameters of one call: `defaults` (absent, or a mapping) with each entry of
// `call` (a mapping) replacing the default of its name at its place, new names appended.
// Raises host::TypeError "default_hyperparameters must be a mapping" for defaults of another
// kind, and host::ValueError "'<key>' cannot be a hyperparameter: the invoker sets it" when a
// name in either is one of `reserved`.
host::Json merge_hyperparameters(const std::optional<host::Json>& defaults, const host::Json& call,
                                 std::initializer_list<std::string_view> reserved);

// Raises host::ValueError "Malformed <path> response: <reason>".
[[noreturn]] void raise_malformed(std::string_view path, std::string_view reason);

}  // namespace vesk_inference::detail
