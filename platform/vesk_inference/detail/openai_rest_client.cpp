#include "vesk_inference/detail/openai_rest_client.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <iterator>
#include <optional>

#include <sys/resource.h>
#include <utility>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/library_cause.hpp"
#include "host/number_text.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_inference/detail/mapping.hpp"
#include "vesk_inference/openai_invoker_options.hpp"

namespace vesk_inference::detail {
namespace {

// Whether a 404 answer says the model is unknown rather than the path: OpenAI answers
// {"error": {"code": "model_not_found", ...}}; other compatible servers say "model" in their
// JSON error text. A path the server lacks (a base URL without "/v1") gets its web server's
// page or a bare {"detail": "Not Found"}.
bool names_unknown_model(const http::Response& response) {
  host::Json body;
  try {
    body = host::json_loads(response.text);
  } catch (const host::Exception&) {
    return false;
  }
  if (!body.is_object()) return false;
  const host::Json error = body.value("error", host::Json());
  if (error.is_object() && error.value("code", host::Json()) == "model_not_found") return true;
  const host::Json said[] = {error, error.is_object() ? error.value("message", host::Json()) : host::Json(),
                             body.value("message", host::Json())};
  return std::any_of(std::begin(said), std::end(said), [](const host::Json& text) {
    return text.is_string() && text.get_ref<const std::string&>().find("model") != std::string::npos;
  });
}

// raise_for_status, a 404 with the cause in the library's words: an unknown model and a base
// URL without "/v1" both answer 404, and only the answer's body tells them apart.
void raise_for_status(const http::Response& response) {
  try {
    response.raise_for_status();
  } catch (const http::HTTPStatusError& error) {
    if (error.status_code() != 404) throw;
    throw host::with_library_cause(error, names_unknown_model(response)
                                              ? "the model endpoint does not know the model: check the model name"
                                              : "the model endpoint has no such path: check that the base URL ends "
                                                "in /v1");
  }
}

// The process's soft limit of open descriptors; nothing when unlimited or unknown.
std::optional<std::size_t> host_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// `bound`, or a quarter of the process's descriptor limit when it is more, with a warning
// naming both figures.
std::size_t bound_within_descriptors(int bound, const char* setting) {
  const std::optional<std::size_t> limit = host_descriptor_limit();
  if (!limit) return static_cast<std::size_t>(bound);
  // The pool's connections leave room for everything else the process opens: the stores, the
  // logs, the caller's own sockets, another endpoint's pool.
  const std::size_t room = std::max<std::size_t>(1, *limit / 4);
  if (static_cast<std::size_t>(bound) <= room) return static_cast<std::size_t>(bound);
  static const auto logger = vesk_core::LoggerManager().get_logger("OpenAIRestClient");
  logger->warning(
      "model_connections_capped setting=%s bound=%s descriptor_limit=%s used=%s cause=the process's descriptor "
      "limit cannot hold that many connections besides its other files; the pool keeps at most a quarter of it",
      setting, bound, *limit, room);
  return room;
}

}  // namespace

OpenAIRestClient::OpenAIRestClient(std::optional<std::string> api_key,
                                   std::optional<std::string> base_url,
                                   std::chrono::milliseconds timeout,
                                   std::optional<int> max_connections)
    : _api_key(std::move(api_key)),
      _base_url(std::move(base_url)),
      _timeout(timeout),
      _max_connections(max_connections) {}

int OpenAIRestClient::max_connections() const {
  if (_max_connections) {
    if (*_max_connections < 1) throw host::in_own_words(host::ValueError("max_connections must be at least 1"));
    return *_max_connections;
  }
  const std::optional<std::string> raw = host::getenv(MAX_CONNECTIONS_ENV);
  if (!host::is_set(raw)) return DEFAULT_MAX_CONNECTIONS;
  const std::optional<long long> value = host::try_py_int(*raw);
  if (!value || *value < 1) {
    throw host::in_own_words(host::ValueError(std::string(MAX_CONNECTIONS_ENV) +
                                              " must be a whole number of at least 1, got " +
                                              host::py_repr_text(raw->substr(0, 100))));
  }
  return static_cast<int>(std::min<long long>(*value, INT_MAX));
}

OpenAIRestClient::~OpenAIRestClient() = default;

http::AsyncClient& OpenAIRestClient::_client() {
  std::lock_guard lock(_mutex);
  if (!_http) {
    // As many idle connections kept as may be in flight: a burst's connections serve the next.
    const char* setting = _max_connections ? "max_connections"
                          : host::is_set(host::getenv(MAX_CONNECTIONS_ENV)) ? MAX_CONNECTIONS_ENV
                                                                             : "DEFAULT_MAX_CONNECTIONS";
    const auto bound = bound_within_descriptors(max_connections(), setting);
    http::ClientOptions options{.base_url = _base_url.value_or(std::string(DEFAULT_OPENAI_BASE_URL)),
                                .timeout = _timeout,
                                .total_timeout = _timeout,
                                .max_connections_per_origin = bound,
                                .max_idle_per_origin = bound};
    // An empty key would only make an "Authorization: Bearer " that no server accepts;
    // without a key the request goes unauthenticated, for servers that need none.
    if (_api_key && !_api_key->empty()) options.headers.add("Authorization", "Bearer " + *_api_key);
    _http = std::make_unique<http::AsyncClient>(std::move(options));
  }
  return *_http;
}

host::Task<http::Response> OpenAIRestClient::post(std::string path, host::Json body,
                                                   std::uint64_t max_response_bytes) {
  // A model call changes nothing on the server: a kept-alive connection closed as it went out
  // does not fail it.
  http::RequestOptions request{.json = std::move(body), .max_response_bytes = max_response_bytes, .replay_safe = true};
  http::Response response = co_await _client().post(path, std::move(request));
  raise_for_status(response);
  co_return response;
}

host::Task<http::Response> OpenAIRestClient::post_written(std::string path, std::string body,
                                                          std::uint64_t max_response_bytes) {
  http::RequestOptions request{
      .max_response_bytes = max_response_bytes, .json_text = std::move(body), .replay_safe = true};
  http::Response response = co_await _client().post(path, std::move(request));
  raise_for_status(response);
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
