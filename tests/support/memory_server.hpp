// MemoryServer: a stand-in self-hosted memory server on loopback, over an in-memory store.
//
//   test_support::MemoryServer server({.api_prefix = "/api", .api_key = "k"});
//   AsyncSelfHostedMemoryClient client(
//       {.api_key = "k", .host = server.host(), .api_prefix = "api"});
//   ... co_await client.add({{"messages", msgs}, {"user_id", "u1"}}) ...
//   EXPECT_EQ(server.memories().size(), 1u);
//
// The REST protocol, under the prefix:
//   POST   /memories        {"messages": [...], identifiers, "metadata"} -> {"results": [{"id",
//                           "memory", "event": "ADD"}]}: one memory per message with text content
//   POST   /search          {"query", identifiers, "filters", "top_k", "threshold"} ->
//                           {"results": [row + "score"]}, best first
//   GET    /memories        ?identifiers&filters=<json>&page=&page_size= -> {"results": [rows]}
//   GET    /memories/{id}   -> the row
//   PUT    /memories/{id}   {"text" or "data", "metadata"} -> the updated row
//   DELETE /memories/{id}   -> {"message": "Memory deleted successfully"}
//   DELETE /memories        ?identifiers&filters= -> {"message": ..., "deleted": <count>}
//
// Rows: {"id", "memory", "metadata", then "user_id"/"agent_id"/"run_id"/"app_id" as given,
// "created_at", "updated_at"} (UTC "YYYY-MM-DDTHH:MM:SSZ").
//
// Owners are isolated by the top-level identifiers: search, listing and delete-all need at
// least one of user_id, agent_id, run_id (else 400) and touch only rows whose identifiers equal
// every one given. A "filters" tree narrows further: "AND"/"OR"/"NOT" groups, identity and
// field leaves (a row's own field, else its metadata entry), {"metadata": {K: V}} leaves,
// {"keywords": ...} on the memory text, and the operators eq, ne, in, nin, gt, gte, lt, lte,
// contains, icontains and the wildcard "*". Search scores are the share of the query's words
// found in the memory (case-insensitive); rows scoring 0 are left out.
//
// A listing pages the owner's matching rows, oldest first: page `page` (default 1) of size
// `page_size` (default 100). A page past the last one holds no row, or, with
// `not_found_past_last_page`, answers 404 {"detail": "Page not found"} (page 1 never does).
//
// Item routes (by id) check no owner. With `api_key` set every request needs
// "Authorization: Token <key>" (else 401). Unknown ids answer 404 {"detail": "Memory not
// found"}. fail_owner() makes the requests of one owner fail; intercept() can answer any
// request before the store sees it.
//
// NOTE: handlers run on the server's thread; the store is guarded by a mutex.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "support/http_server.hpp"

namespace test_support {

struct MemoryServerOptions {
  // Path prefix of every route, "" or "/api"-shaped.
  std::string api_prefix;
  // When set, the key every request must present.
  std::optional<std::string> api_key;
  // Answer a listing page past the last one with 404 instead of an empty page.
  bool not_found_past_last_page = false;
};

// Requests (listing, search, delete-all) whose identifiers are exactly `owner` answer `status`
// {"detail": "Injected failure"}; listings only from page `from_page` on.
struct OwnerFailure {
  host::Json owner;  // e.g. {"user_id": "u1", "agent_id": "a1"}
  int status = 503;
  int from_page = 1;
};

class MemoryServer {
 public:
  // Answers a request itself (a reply) or lets the store handle it (nothing).
  using Interceptor = std::function<std::optional<HttpReply>(const HttpRequest&)>;

  explicit MemoryServer(MemoryServerOptions options = {});
  ~MemoryServer();
  MemoryServer(const MemoryServer&) = delete;
  MemoryServer& operator=(const MemoryServer&) = delete;

  // "http://127.0.0.1:<port>", without the prefix.
  std::string host() const;
  // host() followed by the prefix.
  std::string base_url() const;

  // The underlying server: requests() and friends.
  HttpServer& http() noexcept { return _http; }
  const HttpServer& http() const noexcept { return _http; }

  // Replaces the interceptor (an empty function removes it).
  void intercept(Interceptor interceptor);
  // Holds the next request of `method` to `route` (one of the routes above, e.g. "/search" or
  // "/memories/{id}"; the prefix is added) after `skip` others, until the hold is released.
  std::shared_ptr<RequestHold> hold(const std::string& method, const std::string& route, int skip = 0);
  // Adds a failure; earlier ones stay.
  void fail_owner(OwnerFailure failure);

  // Stores `row` as it is (an "id" is made when it has none); returns the stored row.
  host::Json seed(host::Json row);
  // Every stored row, oldest first.
  std::vector<host::Json> memories() const;

 private:
  struct Store;

  MemoryServerOptions _options;
  std::shared_ptr<Store> _store;
  HttpServer _http;
};

}  // namespace test_support
