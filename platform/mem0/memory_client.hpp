// AsyncMemoryClient: the hosted memory platform's client over its public REST API.
//
//   mem0::AsyncMemoryClient client("api-key");                  // or MEM0_API_KEY
//   host::Json rows = co_await client.search({{"query", "tea"}, {"filters", tree}});
//   host::Json project = co_await client.project.get();         // {"name": ...}, or null
//
// Requests go to the base URL (`host`, else default_api_host()) with "Authorization: Token
// <key>"; with an organisation and a project configured every request also carries them as
// the query parameters "org_id" and "project_id". Operations take their keyword arguments as
// one mapping; null values are not sent.
//
//   add          POST   v1/memories/                 the arguments as the JSON body
//   search       POST   v2/memories/search/          the arguments but "version" as the body
//   get_all      POST   v2/memories/?page=&page_size=   the rest but "version" as the body
//   update       PUT    v1/memories/<id>/            {"text", "metadata"}
//   batch_delete DELETE v1/batch/                    {"memories": [{"memory_id": id}, ...]}
//   delete_all   DELETE v1/memories/?user_id=&agent_id=&app_id=&run_id=
//   project.get  GET    api/v1/orgs/organizations/<org>/projects/<project>/
//   (key check)  GET    v1/ping/                     -> {"status": "ok", "org_id" or "orgId",
//                                                        "project_id" or "projectId", ...}
//
// A client built from its key alone learns the organisation and project the key belongs to
// from the key lookup, the first time project.get() needs them; see Project::get().
//
// Every answer outside 200-299 raises http::HTTPStatusError (redirects are never followed);
// transport failures raise the HTTP layer's errors (a body past MAX_ANSWER_BYTES, in
// mem0/answer_bounds.hpp, raises http::ProtocolError while it is read); a body that is not
// JSON raises host::JSONDecodeError, and one of more than MAX_ANSWER_ROWS rows
// host::ValueError. Ids go into the path percent-encoded as one segment.
//
// NOTE: construction sends nothing. Operations may overlap on one event loop; the client must
// outlive the tasks of its operations.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/json.hpp"
#include "host/task.hpp"

namespace http {
class AsyncClient;
}

namespace mem0 {

// The hosted platform's API base URL.
inline constexpr std::string_view DEFAULT_API_HOST = "https://api.mem0.ai";
// Where the platform checks a key and tells its organisation and project (relative to the
// base URL); a refused key is answered 401 {"detail": ...}.
inline constexpr std::string_view KEY_LOOKUP_PATH = "v1/ping/";
// Limit of a client's requests (each step, and the whole) unless its owner gives one.
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{300};
inline constexpr std::string_view API_KEY_MISSING_ERROR =
    "Mem0 API Key not provided. Please provide an API Key or set MEM0_API_KEY.";
inline constexpr std::string_view ORG_PROJECT_ID_ERROR =
    "Please provide both org_id and project_id";
inline constexpr std::string_view DELETE_ALL_IDENTIFIER_ERROR =
    "delete_all requires at least one identifier: user_id, agent_id, app_id, or run_id";
inline constexpr std::string_view MEMORY_ID_MISSING_ERROR = "memory_id must not be empty";
inline constexpr std::string_view KEY_LOOKUP_ANSWER_ERROR =
    "The key check answered without a usable org_id and project_id";

// The base URL of clients built without a `host`: DEFAULT_API_HOST unless replaced.
// Thread-safe.
std::string default_api_host();

// Replaces the value default_api_host() gives (nothing: back to DEFAULT_API_HOST) for clients
// built from now on, and returns the replacement it undoes (nothing when there was none), so
// a caller can put back exactly what was there. Tests aim clients at a stand-in this way.
std::optional<std::string> set_default_api_host(std::optional<std::string> host);

// `api_key` when set (non-empty), else MEM0_API_KEY when that is set (non-empty). Raises
// host::ValueError API_KEY_MISSING_ERROR when neither is. Every client of the library takes
// its key this way.
std::string resolve_api_key(std::optional<std::string> api_key);

struct AsyncMemoryClientOptions {
  // Base URL of the API; absent or empty: default_api_host(), read at construction.
  std::optional<std::string> host;
  // Both or neither. Given, they win: the key lookup is never sent.
  std::optional<std::string> org_id;
  std::optional<std::string> project_id;
  // Limit of each request: of each of its steps and of the whole request (see
  // http::ClientOptions::timeout and total_timeout).
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
  // PEM file of certificates to trust instead of the system's store.
  std::optional<std::string> ca_file;
};

class AsyncMemoryClient {
 public:
  using Options = AsyncMemoryClientOptions;

  // The project the client's key works in.
  class Project {
   public:
    // The project's details (a mapping with its "name"), or null when the key belongs to no
    // project.
    //
    // The project is the configured one; without one, the one the key lookup names. The
    // lookup is sent once per client: its answer is kept, and concurrent first callers wait
    // for one lookup instead of each sending their own. A failed lookup is not kept (the next
    // call asks again), nor is an answer naming no project. The ids learned this way serve
    // this lookup only; other operations go out as before.
    //
    // Raises what every request raises, and host::ValueError KEY_LOOKUP_ANSWER_ERROR when the
    // key check answers with something other than a mapping holding both ids as non-empty
    // texts (each under either spelling), or neither.
    host::Task<host::Json> get();

    // The client's connection and settings; opaque outside memory_client.cpp.
    struct State;

   private:
    friend class AsyncMemoryClient;
    explicit Project(std::shared_ptr<State> state) : _state(std::move(state)) {}
    std::shared_ptr<State> _state;
  };

  // The key of resolve_api_key(api_key) (API_KEY_MISSING_ERROR when there is none). Raises
  // host::ValueError ORG_PROJECT_ID_ERROR when only one of
  // org_id and project_id is, and the HTTP layer's ValueError for a base URL it cannot use.
  explicit AsyncMemoryClient(std::optional<std::string> api_key = std::nullopt,
                             Options options = {});
  ~AsyncMemoryClient();
  AsyncMemoryClient(const AsyncMemoryClient&) = delete;
  AsyncMemoryClient& operator=(const AsyncMemoryClient&) = delete;

  // The answers are the decoded JSON bodies, unchanged.
  host::Task<host::Json> add(host::Json kwargs);
  host::Task<host::Json> search(host::Json kwargs);
  host::Task<host::Json> get_all(host::Json kwargs);
  // Raises host::ValueError MEMORY_ID_MISSING_ERROR for a missing or empty "memory_id".
  host::Task<host::Json> update(host::Json kwargs);
  // One memory: GET v1/memories/{memory_id}/. Raises host::ValueError MEMORY_ID_MISSING_ERROR
  // for an empty id.
  host::Task<host::Json> get(std::string memory_id);
  // `memories`: a list of {"memory_id": id}, sent as given.
  host::Task<host::Json> batch_delete(host::Json memories);
  // Deletes every memory of the identifiers given as non-empty texts. Raises host::ValueError
  // DELETE_ALL_IDENTIFIER_ERROR, before sending, when none is: an empty filter must never
  // mean "everything".
  host::Task<host::Json> delete_all(host::Json kwargs);

  const std::string& api_key() const noexcept;
  const std::string& base_url() const noexcept;

 private:
  // Shared with `project`; declared first so it is built first.
  std::shared_ptr<Project::State> _state;

 public:
  Project project;
};

}  // namespace mem0
