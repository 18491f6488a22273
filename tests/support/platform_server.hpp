// PlatformServer: a stand-in for the hosted memory platform on loopback: one API key, the
// organisation and project it belongs to, and that project's details.
//
//   test_support::PlatformServer platform({.api_key = "k", .project = {{"name", "travel-app"}}});
//   mem0::AsyncMemoryClient client("k", {.host = platform.base_url()});
//   host::Json project = co_await client.project.get();        // {"name": "travel-app"}
//   EXPECT_EQ(platform.request_count(test_support::PlatformServer::KEY_LOOKUP), 1u);
//
// Routes (tests cite the platform's interface document as "Platform API"):
//   GET  /v1/ping/                                      the key check: {"status": "ok",
//                                                       "org_id", "project_id"} of the key
//                                                       ("orgId", "projectId" with
//                                                       `camel_case_ids`); a refused key 401
//                                                       {"detail": ...}. There is no
//                                                       /api/v1/keys/current/ (404).
//   GET  /api/v1/orgs/organizations/{org}/projects/{project}/
//                                                       the project's details; 404 {"detail":
//                                                       "Project not found"} for other ids
//   POST /v1/memories/                                  {"results": []}   (nothing added is
//                                                                          kept), or with
//                                                       `queue_adds` the queued answer, one
//                                                       item per message: {"results":
//                                                       [{"message", "status": "PENDING",
//                                                       "event_id"}]}
//   POST /v2/memories/, POST /v2/memories/search/       the rows of store_rows(), whatever the
//                                                       filters ask ([] by default); a listing
//                                                       with "page" and "page_size" in its
//                                                       query, that page of them
//   DELETE /v1/batch/ {"memories": [{"memory_id"}...]}  removes the rows named; {"message":
//                                                       "Memories deleted successfully!"}
// Every request needs "Authorization: Token <api_key>" (else 401 {"detail": "Invalid API
// key"}). intercept() can answer any request, the key check included, before the routes do.
//
// NOTE: handlers run on the server's thread; the interceptor is guarded by a mutex.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "support/http_server.hpp"

namespace test_support {

struct PlatformServerOptions {
  std::string api_key = "platform-key";
  // Whom the key belongs to, as the key lookup names them.
  std::string org_id = "org-1";
  std::string project_id = "proj-1";
  // The project's details.
  host::Json project = {{"name", "travel-app"}, {"id", "proj-1"}};
  // The key check names the ids as the platform's own client reads them ("orgId",
  // "projectId") instead of as its interface document does ("org_id", "project_id").
  bool camel_case_ids = false;
  // Adds are answered as queued, per item (and nothing is kept).
  bool queue_adds = false;
};

class PlatformServer {
 public:
  // Answers a request itself (a reply) or lets the routes handle it (nothing).
  using Interceptor = std::function<std::optional<HttpReply>(const HttpRequest&)>;

  // Paths of the two lookups, as requests arrive with them.
  static constexpr std::string_view KEY_LOOKUP = "/v1/ping/";
  static constexpr std::string_view PROJECTS = "/api/v1/orgs/organizations/";

  explicit PlatformServer(PlatformServerOptions options = {});
  ~PlatformServer();
  PlatformServer(const PlatformServer&) = delete;
  PlatformServer& operator=(const PlatformServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  // Replaces the interceptor (an empty function removes it).
  void intercept(Interceptor interceptor);

  // The rows the platform answers every listing and search with (it filters nothing), and
  // those still there after batch deletes.
  void store_rows(std::vector<host::Json> rows);
  std::vector<host::Json> rows() const;
  // Adds `rows` after those stored.
  void add_rows(std::vector<host::Json> rows);
  // The stored row whose "id" is `id`, if any, without copying the others.
  std::optional<host::Json> row(const std::string& id) const;
  // Changes the stored row `id` by `change` (under the server's lock, so no request sees it
  // half changed) and returns it; nothing when no row has that id.
  std::optional<host::Json> change_row(const std::string& id, const std::function<void(host::Json&)>& change);

  // How many requests so far had a path starting with `path_prefix`.
  std::size_t request_count(std::string_view path_prefix) const;

  // The underlying server: requests() and friends.
  HttpServer& http() noexcept { return _http; }

 private:
  struct State;

  std::shared_ptr<State> _state;  // shared with the handlers on the server's thread
  HttpServer _http;
};

}  // namespace test_support
