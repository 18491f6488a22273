// Internal to vesk_inference; do not include directly.
//
// OpenAIRestClient: what the OpenAI-compatible invokers share: one HTTP client made on first
// use (base URL, bearer key, timeout for each step and for the whole request, within the
// process's bound of max_connections connections to the endpoint), a JSON POST sent again when
// a kept-alive connection closes before its answer came, and the rules for request parameters and
// for reporting a response that does not have the expected shape.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "host/async.hpp"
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

  // POSTs `body` as JSON to `path` (relative to the base URL) and returns the response, whose
  // body is at most `max_response_bytes` long (answer_bounds.hpp) and the caller reads
  // (answer_json, read_answer). Raises host::ValueError for a base URL that is not an http(s)
  // URL or a bound of connections below 1 (or, from the environment, no integer), and the HTTP
  // layer's errors unchanged: a non-2xx status as http::HTTPStatusError, a longer body as
  // http::ResponseTooLargeError, raised while it is read.
  host::Task<http::Response> post(std::string path, host::Json body, std::uint64_t max_response_bytes);
  // The same for `body` already written as compact JSON text, sent as it is.
  host::Task<http::Response> post_written(std::string path, std::string body, std::uint64_t max_response_bytes);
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

// Answers up to this long are read on the loop that awaits them (a few hundred microseconds at
// most); longer ones on the computation pool, so that a loop many callers share (the engine's
// model loop) never waits on one caller's reading.
inline constexpr std::size_t ON_LOOP_ANSWER_BYTES = 64 * 1024;

// `read(response)`'s value: on the awaiting loop for a body up to ON_LOOP_ANSWER_BYTES, else on
// the computation pool (host::to_compute_thread), which the awaiting task leaves at once when it
// is cancelled (its operation's limit passed) while the reading runs on to its end and is
// dropped. Raises what `read` raises.
template <class Read>
host::Task<std::invoke_result_t<Read&, const http::Response&>> read_answer(http::Response response, Read read) {
  if (response.text.size() <= ON_LOOP_ANSWER_BYTES) co_return read(response);
  // The job owns the answer: a cancelled caller returns while the reading runs on.
  auto job = [answer = std::make_shared<const http::Response>(std::move(response)), read = std::move(read)]() mutable {
    return read(*answer);
  };
  co_return co_await host::to_compute_thread(std::move(job));
}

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
