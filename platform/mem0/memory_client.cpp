#include "mem0/memory_client.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/sync.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "mem0/answer_bounds.hpp"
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

std::mutex& default_host_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& default_host_slot() {
  static std::optional<std::string> host;  // guarded by default_host_mutex()
  return host;
}

// A non-empty text entry of a mapping, or nothing when the entry is absent or null. Raises
// KEY_LOOKUP_ANSWER_ERROR for any other value.
std::optional<std::string> key_lookup_id(const host::Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return std::nullopt;
  if (!it->is_string() || it->get<std::string>().empty())
    throw host::ValueError(std::string(KEY_LOOKUP_ANSWER_ERROR));
  return it->get<std::string>();
}

}  // namespace

std::string default_api_host() {
  std::lock_guard lock(default_host_mutex());
  return default_host_slot().value_or(std::string(DEFAULT_API_HOST));
}

std::optional<std::string> set_default_api_host(std::optional<std::string> host) {
  std::lock_guard lock(default_host_mutex());
  return std::exchange(default_host_slot(), std::move(host));
}

std::string resolve_api_key(std::optional<std::string> api_key) {
  const bool given_empty = api_key.has_value() && api_key->empty();
  if (!host::is_set(api_key)) api_key = host::getenv("MEM0_API_KEY");
  // The cause names the argument and the variable: the message alone reaches debug lines only.
  if (!host::is_set(api_key))
    throw host::with_library_cause(host::ValueError(std::string(API_KEY_MISSING_ERROR)),
                                   std::string("no API key (the one given is ") + (given_empty ? "empty" : "none") +
                                       ", and MEM0_API_KEY is unset or empty); pass the memory service's key as "
                                       "api_key, or set MEM0_API_KEY");
  return std::move(*api_key);
}

struct AsyncMemoryClient::Project::State {
  // An organisation and the project within it.
  struct OrgProject {
    std::string org_id;
    std::string project_id;
  };

  State(std::string api_key, std::optional<OrgProject> configured, http::AsyncClient http)
      : api_key(std::move(api_key)), configured(std::move(configured)), http(std::move(http)) {
    if (this->configured) {
      org_params["org_id"] = this->configured->org_id;
      org_params["project_id"] = this->configured->project_id;
    }
  }

  // Set at construction.
  const std::string api_key;
  const std::optional<OrgProject> configured;
  // The organisation parameters every request carries: {"org_id", "project_id"} or {}.
  host::Json org_params = host::Json::object();
  http::AsyncClient http;

  // What the key lookup named; guarded by the event loop (one loop at a time).
  std::optional<OrgProject> learned;
  // Held while the key lookup is in flight, so concurrent first callers share it.
  host::AsyncLock key_lookup_lock;

  // One request; every status outside 200-299 raises, and the body is decoded as JSON once its
  // rows are known to be within MAX_ANSWER_ROWS.
  // `reads_only`: the request changes nothing on the service whatever its method (a search, a
  // listing), so it may go again when a kept-alive connection closes before its answer came.
  host::Task<host::Json> send(std::string method, std::string path, host::Json params,
                              std::optional<host::Json> body, bool reads_only = false) {
    http::Response response =
        co_await http.request(std::move(method), std::move(path),
                              {.params = std::move(params), .json = std::move(body), .replay_safe = reads_only});
    response.raise_for_status();
    check_answer_rows(response.text);
    co_return response.json();
  }

  // The configured organisation and project, else the ones the key belongs to (asked once
  // and kept); nothing when the key belongs to no project.
  host::Task<std::optional<OrgProject>> org_project() {
    if (configured) co_return configured;
    if (learned) co_return learned;
    host::AsyncLock::Guard guard = co_await key_lookup_lock.acquire();
    // A caller that held the lock before us may have learned them meanwhile.
    if (learned) co_return learned;

    const host::Json answer =
        co_await send("GET", std::string(KEY_LOOKUP_PATH), host::Json::object(), std::nullopt);
    if (!answer.is_object()) throw host::ValueError(std::string(KEY_LOOKUP_ANSWER_ERROR));
    // The interface document names them org_id and project_id; the makers' own client reads
    // orgId and projectId.
    std::optional<std::string> org_id = key_lookup_id(answer, "org_id");
    if (!org_id) org_id = key_lookup_id(answer, "orgId");
    std::optional<std::string> project_id = key_lookup_id(answer, "project_id");
    if (!project_id) project_id = key_lookup_id(answer, "projectId");
    if (org_id.has_value() != project_id.has_value())
      throw host::ValueError(std::string(KEY_LOOKUP_ANSWER_ERROR));
    if (!org_id) co_return std::nullopt;
    learned = OrgProject{.org_id = std::move(*org_id), .project_id = std::move(*project_id)};
    co_return learned;
  }
};

namespace {

std::shared_ptr<AsyncMemoryClient::Project::State> make_state(std::optional<std::string> api_key,
                                                              AsyncMemoryClientOptions options) {
  ensure_setup();
  std::string key = resolve_api_key(std::move(api_key));
  const bool has_org = host::is_set(options.org_id);
  if (has_org != host::is_set(options.project_id)) throw host::ValueError(std::string(ORG_PROJECT_ID_ERROR));

  std::optional<AsyncMemoryClient::Project::State::OrgProject> configured;
  if (has_org) {
    configured = AsyncMemoryClient::Project::State::OrgProject{.org_id = *options.org_id,
                                                               .project_id = *options.project_id};
  }
  http::ClientOptions http_options{
      .base_url = host::is_set(options.host) ? *options.host : default_api_host(),
      .headers = {{"Authorization", "Token " + key}},
      .timeout = options.timeout,
      .total_timeout = options.timeout,
      .follow_redirects = false,
      .ca_file = options.ca_file,
      .max_response_bytes = MAX_ANSWER_BYTES,
  };
  return std::make_shared<AsyncMemoryClient::Project::State>(
      std::move(key), std::move(configured), http::AsyncClient(std::move(http_options)));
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
                                  without_nulls(kwargs, {"version"}), /*reads_only=*/true);
}

host::Task<host::Json> AsyncMemoryClient::get_all(host::Json kwargs) {
  // Paging goes in the query; the filters and other options in the body.
  host::Json params = _state->org_params;
  if (kwargs.is_object()) {
    for (const char* key : {"page", "page_size"})
      if (auto it = kwargs.find(key); it != kwargs.end() && !it->is_null()) params[key] = *it;
  }
  co_return co_await _state->send("POST", "v2/memories/", std::move(params),
                                  without_nulls(kwargs, {"version", "page", "page_size"}), /*reads_only=*/true);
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

host::Task<host::Json> AsyncMemoryClient::get(std::string memory_id) {
  if (memory_id.empty()) throw host::ValueError(std::string(MEMORY_ID_MISSING_ERROR));
  co_return co_await _state->send("GET", "v1/memories/" + http::encode_path_segment(memory_id) + "/",
                                  _state->org_params, std::nullopt);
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
  std::shared_ptr<State> state = _state;  // kept for the call
  std::optional<State::OrgProject> ids = co_await state->org_project();
  if (!ids) co_return host::Json(nullptr);
  const std::string path = "api/v1/orgs/organizations/" + http::encode_path_segment(ids->org_id) +
                           "/projects/" + http::encode_path_segment(ids->project_id) + "/";
  co_return co_await state->send("GET", path, host::Json::object(), std::nullopt);
}

}  // namespace mem0
