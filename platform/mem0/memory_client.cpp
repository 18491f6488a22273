#include "mem0/memory_client.hpp"

#include <cstdlib>
#include <utility>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "mem0/setup.hpp"

namespace mem0 {

namespace {

// The entries of `kwargs` whose values are not null, without the keys in `dropped`.
host::Json without_nulls(const host::Json& kwargs,
                         std::initializer_list<std::string_view> dropped = {}) {
  host::Json body = host::Json::object();
  if (!kwargs.is_object()) return body;
  for (const auto& [key, value] : kwargs.items()) {
    if (value.is_null()) continue;
    bool drop = false;
    for (std::string_view name : dropped) drop = drop || key == name;
    if (!drop) body[key] = value;
  }
  return body;
}

// The text of a "memory_id" argument; raises for a missing or empty one, which would
// otherwise address the collection instead of one memory.
std::string memory_id_of(const host::Json& kwargs) {
  if (kwargs.is_object()) {
    auto it = kwargs.find("memory_id");
    if (it != kwargs.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  throw host::ValueError(std::string(MEMORY_ID_MISSING_ERROR));
}

}  // namespace

std::string resolve_api_key(std::optional<std::string> api_key) {
  if (!host::is_set(api_key)) api_key = host::getenv("MEM0_API_KEY");
  if (!host::is_set(api_key)) throw host::ValueError(std::string(API_KEY_MISSING_ERROR));
  return std::move(*api_key);
}

struct AsyncMemoryClient::Project::State {
  std::string api_key;
  std::optional<std::string> org_id;
  std::optional<std::string> project_id;
  // The organisation parameters every request carries: {"org_id", "project_id"} or {}.
  host::Json org_params;
  http::AsyncClient http;

  // One request; every status outside 200-299 raises, and the body is decoded as JSON.
  host::Task<host::Json> send(std::string method, std::string path, host::Json params,
                              std::optional<host::Json> body) {
    http::Response response = co_await http.request(
        std::move(method), std::move(path), {.params = std::move(params), .json = std::move(body)});
    response.raise_for_status();
    co_return response.json();
  }
};

namespace {

std::shared_ptr<AsyncMemoryClient::Project::State> make_state(std::optional<std::string> api_key,
                                                              AsyncMemoryClientOptions options) {
  ensure_setup();
  std::string key = resolve_api_key(std::move(api_key));
  const bool has_org = host::is_set(options.org_id);
  if (has_org != host::is_set(options.project_id)) throw host::ValueError(std::string(ORG_PROJECT_ID_ERROR));

  host::Json org_params = host::Json::object();
  if (has_org) {
    org_params["org_id"] = *options.org_id;
    org_params["project_id"] = *options.project_id;
  }
  http::ClientOptions http_options{
      .base_url = options.host,
      .headers = {{"Authorization", "Token " + key}},
      .timeout = options.timeout,
      .follow_redirects = false,
      .ca_file = options.ca_file,
  };
  return std::make_shared<AsyncMemoryClient::Project::State>(AsyncMemoryClient::Project::State{
      .api_key = std::move(key),
      .org_id = options.org_id,
      .project_id = options.project_id,
      .org_params = std::move(org_params),
      .http = http::AsyncClient(std::move(http_options)),
  });
}

}  // namespace

AsyncMemoryClient::AsyncMemoryClient(std::optional<std::string> api_key, Options options)
    : _state(make_state(std::move(api_key), std::move(options))), project(_state) {}

AsyncMemoryClient::~AsyncMemoryClient() = default;

const std::string& AsyncMemoryClient::api_key() const noexcept { return _state->api_key; }
const std::string& AsyncMemoryClient::base_url() const noexcept { return _state->http.base_url(); }

host::Task<host::Json> AsyncMemoryClient::add(host::Json kwargs) {
  co_return co_await _state->send("POST", "v1/memories/", _state->org_params,
                                  without_nulls(kwargs));
}

host::Task<host::Json> AsyncMemoryClient::search(host::Json kwargs) {
  // The path names the API version; the body carries no other.
  co_return co_await _state->send("POST", "v2/memories/search/", _state->org_params,
                                  without_nulls(kwargs, {"version"}));
}

host::Task<host::Json> AsyncMemoryClient::get_all(host::Json kwargs) {
  // Paging goes in the query; the filters and other options in the body.
  host::Json params = _state->org_params;
  if (kwargs.is_object()) {
    for (const char* key : {"page", "page_size"})
      if (auto it = kwargs.find(key); it != kwargs.end() && !it->is_null()) params[key] = *it;
  }
  co_return co_await _state->send("POST", "v2/memories/", std::move(params),
                                  without_nulls(kwargs, {"version", "page", "page_size"}));
}

host::Task<host::Json> AsyncMemoryClient::update(host::Json kwargs) {
  const std::string memory_id = memory_id_of(kwargs);
  host::Json body = host::Json::object();
  for (const char* key : {"text", "metadata"})
    if (auto it = kwargs.find(key); it != kwargs.end() && !it->is_null()) body[key] = *it;
  co_return co_await _state->send("PUT",
                                  "v1/memories/" + http::encode_path_segment(memory_id) + "/",
                                  _state->org_params, std::move(body));
}

host::Task<host::Json> AsyncMemoryClient::batch_delete(host::Json memories) {
  co_return co_await _state->send("DELETE", "v1/batch/", _state->org_params,
                                  host::Json{{"memories", std::move(memories)}});
}

host::Task<host::Json> AsyncMemoryClient::delete_all(host::Json kwargs) {
  host::Json params = _state->org_params;
  bool has_identifier = false;
  if (kwargs.is_object()) {
    for (const char* key : {"user_id", "agent_id", "app_id", "run_id"}) {
      auto it = kwargs.find(key);
      if (it == kwargs.end() || !it->is_string() || it->get<std::string>().empty()) continue;
      params[key] = *it;
      has_identifier = true;
    }
  }
  if (!has_identifier) throw host::ValueError(std::string(DELETE_ALL_IDENTIFIER_ERROR));
  co_return co_await _state->send("DELETE", "v1/memories/", std::move(params), std::nullopt);
}

host::Task<host::Json> AsyncMemoryClient::Project::get() {
  if (_state->org_params.empty()) co_return host::Json(nullptr);
  const std::string path = "api/v1/orgs/organizations/" +
                           http::encode_path_segment(*_state->org_id) + "/projects/" +
                           http::encode_path_segment(*_state->project_id) + "/";
  co_return co_await _state->send("GET", path, host::Json::object(), std::nullopt);
}

}  // namespace mem0
