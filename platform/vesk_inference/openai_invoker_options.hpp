// OpenAIInvokerOptions: the settings both OpenAI-compatible invokers take (OpenAIEMInvoker's
// and OpenAILMInvoker's Options are this type).
//
//   vesk_inference::OpenAIInvokerOptions options{.model_name = "gpt-5-nano", .api_key = key};
//   auto lm = std::make_shared<vesk_inference::OpenAILMInvoker>(options);
//   auto em = std::make_shared<vesk_inference::OpenAIEMInvoker>(
//       vesk_inference::OpenAIEMInvoker::Options{.model_name = "text-embedding-3-small"});
//
// detail::OpenAIInvokerSettings is the part of each invoker that keeps them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/json.hpp"

namespace vesk_inference {

// The constructor's keyword arguments. An absent setting stays absent (it is not the same as
// an empty one).
struct OpenAIInvokerOptions {
  std::string model_name;
  std::optional<std::string> api_key;
  // Base URL of the API; absent means the provider's public endpoint
  // ("https://api.openai.com/v1").
  std::optional<std::string> base_url;
  // Request parameters sent with every call unless a call overrides them, e.g.
  // {"temperature": 0.2} for a chat model or {"dimensions": 1536} for an embedding model.
  std::optional<host::Json> default_hyperparameters;
  // Limit for each I/O step of a request (connect, write, each read) and for the whole
  // request: a server that drips its answer is cut when it passes.
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
  // Connections the whole process holds to this invoker's endpoint (its origin), counted over
  // every invoker of every manager on every loop: each carrying a call, or kept idle for the next
  // one while the endpoint keeps it open. A call past it waits for a turn, holding no thread,
  // within its timeout (http::PoolTimeout past it); a call cancelled while it waits leaves the
  // queue. Invokers of one endpoint with different bounds: the process holds at most the highest.
  // Absent: the environment variable OPENAI_MAX_CONNECTIONS, read at the first request, else
  // DEFAULT_MAX_CONNECTIONS. Below 1 raises host::ValueError at the first request; above a
  // quarter of the process's descriptor limit it is cut to that quarter, with a warning.
  std::optional<int> max_connections;
};

// Connections to an endpoint the process keeps at most unless told otherwise: enough for a host
// serving a thousand users at once (a call takes well under a second, so calls queue briefly),
// far below a process's common limit of 1,024 descriptors.
inline constexpr int DEFAULT_MAX_CONNECTIONS = 64;
// The variable that sets max_connections for every invoker that does not set it.
inline constexpr const char* MAX_CONNECTIONS_ENV = "OPENAI_MAX_CONNECTIONS";

namespace detail {

class OpenAIRestClient;

// Internal to vesk_inference: the settings as given, read access to each, and the REST
// client made from them (which opens nothing until the first request).
class OpenAIInvokerSettings {
 public:
  const std::optional<std::string>& api_key() const noexcept { return _options.api_key; }
  const std::optional<std::string>& base_url() const noexcept { return _options.base_url; }
  const std::optional<host::Json>& default_hyperparameters() const noexcept {
    return _options.default_hyperparameters;
  }
  std::chrono::milliseconds timeout() const noexcept { return _options.timeout; }
  const std::optional<int>& max_connections() const noexcept { return _options.max_connections; }

 protected:
  explicit OpenAIInvokerSettings(OpenAIInvokerOptions options);
  ~OpenAIInvokerSettings();
  OpenAIInvokerSettings(const OpenAIInvokerSettings&) = delete;
  OpenAIInvokerSettings& operator=(const OpenAIInvokerSettings&) = delete;

  // Set at construction, never changed.
  const OpenAIInvokerOptions _options;
  const std::unique_ptr<OpenAIRestClient> _rest;
};

}  // namespace detail
}  // namespace vesk_inference
