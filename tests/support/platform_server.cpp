/*
 * Serves the hosted platform's HTTP routes from one list of JSON rows that a test can also fill,
 * read and change directly. The constructor registers each route through a wrapper that leads into
 * serve(), where the interceptor comes first, then the key check, then the route's handler.
 * Handlers run on the server's thread while the test calls the public methods, so both sides reach
 * the rows and the interceptor under one mutex.
 */
#include "support/platform_server.hpp"

#include <iterator>
#include <mutex>

#include "host/uuid.hpp"
#include <utility>

namespace test_support {

struct PlatformServer::State {
  // Set once, before the routes are registered, so handlers read it without the mutex.
  PlatformServerOptions options;
  mutable std::mutex mutex;
  Interceptor interceptor;  // guarded by mutex
  // Mutable because handlers see the state as const, yet a batch delete erases rows.
  mutable std::vector<host::Json> rows;  // guarded by mutex

  // Runs one route: the interceptor, then the key check, then the handler.
  HttpReply serve(const HttpRequest& request,
                  const std::function<HttpReply(const HttpRequest&)>& handler) const {
    Interceptor current;
    {
      // Copied under the lock but called outside it: an interceptor may itself call add_rows() or
      // row(), which take this same non-recursive mutex and would deadlock.
      std::lock_guard lock(mutex);
      current = interceptor;
    }
    // A reply from here skips the key check too, so an interceptor can answer a request that
    // carries a wrong key.
    if (current)
      if (std::optional<HttpReply> reply = current(request)) return *reply;
    if (request.headers.get("authorization") != "Token " + options.api_key)
      return HttpReply::json({{"detail", "Invalid API key"}}, 401);
    return handler(request);
  }

  HttpReply key_lookup(const HttpRequest&) const {
    if (options.camel_case_ids)
      return HttpReply::json({{"status", "ok"}, {"orgId", options.org_id}, {"projectId", options.project_id}});
    return HttpReply::json({{"status", "ok"}, {"org_id", options.org_id}, {"project_id", options.project_id}});
  }

  HttpReply add(const HttpRequest& request) const {
    host::Json results = host::Json::array();
    // No row is stored either way. With queue_adds, three messages give three PENDING entries,
    // each with its own event id; without it the results are empty.
    if (options.queue_adds) {
      for (std::size_t i = 0; i < request.json().value("messages", host::Json::array()).size(); ++i)
        results.push_back({{"message", "Memory processing has been queued for background execution"},
                           {"status", "PENDING"},
                           {"event_id", host::uuid4()}});
    }
    return HttpReply::json({{"results", std::move(results)}});
  }

  // Answers every row and ignores the request, so filters and search text have no effect.
  HttpReply listed(const HttpRequest&) const {
    std::lock_guard lock(mutex);
    return HttpReply::json(host::Json(rows));
  }

  // POST /v2/memories/ reads "page" and "page_size" from the query.
  HttpReply listed_page(const HttpRequest& request) const {
    const std::optional<std::string> page = request.query_value("page");
    const std::optional<std::string> page_size = request.query_value("page_size");
    if (!page || !page_size) return listed(request);
    const std::size_t size = std::stoul(*page_size);
    // Pages count from 1: page 3 with page_size 20 starts at row 40 and ends before row 60. A page
    // past the last row is an empty array.
    const std::size_t first = (std::stoul(*page) - 1) * size;
    std::lock_guard lock(mutex);
    host::Json out = host::Json::array();
    for (std::size_t i = first; i < rows.size() && i < first + size; ++i) out.push_back(rows[i]);
    return HttpReply::json(std::move(out));
  }

  HttpReply batch_delete(const HttpRequest& request) const {
    const host::Json body = request.json();
    // Held for the whole batch, so no listing sees it half done. Ids that match no row are passed
    // over and the answer is the same success.
    std::lock_guard lock(mutex);
    for (const host::Json& named : body.value("memories", host::Json::array())) {
      std::erase_if(rows, [&](const host::Json& row) { return row.value("id", host::Json()) == named.value("memory_id", host::Json()); });
    }
    return HttpReply::json({{"message", "Memories deleted successfully!"}});
  }

  HttpReply project(const HttpRequest& request) const {
    if (request.path_params.at("org") != options.org_id ||
        request.path_params.at("project") != options.project_id) {
      return HttpReply::json({{"detail", "Project not found"}}, 404);
    }
    return HttpReply::json(options.project);
  }
};

PlatformServer::PlatformServer(PlatformServerOptions options)
    : _state(std::make_shared<State>()) {
  _state->options = std::move(options);
  const std::shared_ptr<const State> state = _state;
  // Adapts a State member function to a route. The returned handler owns a share of the state,
  // which therefore lives as long as the route does.
  auto serve = [state](std::function<HttpReply(const State&, const HttpRequest&)> handler) {
    return [state, handler = std::move(handler)](const HttpRequest& request) {
      return state->serve(request, [&](const HttpRequest& r) { return handler(*state, r); });
    };
  };

  _http.route("GET", std::string(KEY_LOOKUP), serve(&State::key_lookup));
  _http.route("GET", std::string(PROJECTS) + "{org}/projects/{project}/", serve(&State::project));
  _http.route("POST", "/v1/memories/", serve(&State::add));
  _http.route("POST", "/v2/memories/", serve(&State::listed_page));
  _http.route("POST", "/v2/memories/search/", serve(&State::listed));
  _http.route("DELETE", "/v1/batch/", serve(&State::batch_delete));
}

PlatformServer::~PlatformServer() = default;

std::string PlatformServer::base_url() const { return _http.base_url(); }

void PlatformServer::intercept(Interceptor interceptor) {
  std::lock_guard lock(_state->mutex);
  // A request that has already copied the previous interceptor still finishes with that one.
  _state->interceptor = std::move(interceptor);
}

void PlatformServer::store_rows(std::vector<host::Json> rows) {
  std::lock_guard lock(_state->mutex);
  _state->rows = std::move(rows);
}

std::vector<host::Json> PlatformServer::rows() const {
  std::lock_guard lock(_state->mutex);
  return _state->rows;
}

void PlatformServer::add_rows(std::vector<host::Json> rows) {
  std::lock_guard lock(_state->mutex);
  _state->rows.insert(_state->rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

std::optional<host::Json> PlatformServer::row(const std::string& id) const {
  std::lock_guard lock(_state->mutex);
  for (const host::Json& row : _state->rows)
    if (row.value("id", "") == id) return row;
  return std::nullopt;
}

std::optional<host::Json> PlatformServer::change_row(const std::string& id,
                                                     const std::function<void(host::Json&)>& change) {
  std::lock_guard lock(_state->mutex);
  for (host::Json& row : _state->rows) {
    if (row.value("id", "") != id) continue;
    // Runs with the mutex held, so `change` must not call back into this server's row methods. The
    // copy returned next already includes its edits.
    change(row);
    return row;
  }
  return std::nullopt;
}

std::size_t PlatformServer::request_count(std::string_view path_prefix) const {
  std::size_t count = 0;
  // Matches by prefix, so "/v1/memories/" also counts requests for "/v1/memories/abc/".
  for (const HttpRequest& request : _http.requests())
    if (std::string_view(request.path).starts_with(path_prefix)) ++count;
  return count;
}

}  // namespace test_support
