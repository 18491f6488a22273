// MemoryServer: a stand-in self-hosted memory server on loopback, over an in-memory store.
//
//   test_support::MemoryServer server({.api_prefix = "/api", .api_key = "k"});
//   AsyncSelfHostedMemoryClient client(
//       {.api_key = "k", .host = server.host(), .api_prefix = "api"});
//   ... co_await client.add({{"messages", msgs}, {"user_id", "u1"}}) ...
//   EXPECT_EQ(server.memories().size(), 1u);
//
// It answers as the server's published REST interface does today (tests cite it as "Server
// API"), under the prefix:
//   POST   /memories        body read: "messages", "user_id", "agent_id", "run_id", "metadata",
//                           "expiration_date", "infer", "memory_type", "prompt"; at least one
//                           identifier (else 400) -> {"results": [{"id", "memory", "event":
//                           "ADD"}]}: one memory per message with text content
//   POST   /search          {"query", "filters", "top_k", "threshold", top-level identifiers} ->
//                           {"results": [row + "score"]}, best first
//   GET    /memories        ?user_id&agent_id&run_id&top_k (0 to 1,000, else 400; 20 rows when
//                           absent)&show_expired; "page", "page_size" and "filters" are not read
//                           and there is no offset -> {"results": [rows]}, oldest first
//   GET    /memories/{id}   -> the row
//   PUT    /memories/{id}   {"text", "metadata", "expiration_date"} -> {"message": "Memory
//                           updated successfully!"}
//   DELETE /memories/{id}   -> {"message": "Memory deleted successfully"}
//   DELETE /memories        ?user_id&agent_id&run_id -> {"message": ..., "deleted": <count>}
// The key goes as "X-API-Key: <key>" or "Authorization: Bearer <key>"; without either (a
// "Token" header is not read) every request answers 401 {"detail": "Authentication required.
// Provide a Bearer token or X-API-Key header."}. A search's "filters" is a tree of field keys
// ("user_id", "agent_id", "run_id", or a metadata key itself) whose value is a scalar, "*" or
// a mapping of the operators eq, ne, gt, gte, lt, lte, in, nin, contains, icontains, joined by
// "AND" / "OR" / "NOT" lists; any other operator (a {"metadata": {"source": ...}} clause
// among them) answers 400 {"detail": "Unsupported metadata filter operator: source"}.
//
// With `legacy`, it reads what our client sent before: "Authorization: Token <key>", listings
// paged by `page` (default 1) and `page_size` (default 100) and narrowed by a "filters" JSON
// text, trees with {"metadata": {K: V}} leaves (a field leaf reads a row's own field, else its
// metadata entry) and {"keywords": ...} on the memory text, an update answered with the row
// (which also reads "data"), and a delete-all narrowed by "filters". A page past the last one
// holds no row, or, with `not_found_past_last_page`, answers 404 {"detail": "Page not found"}
// (page 1 never does).
//
// Rows: {"id", "memory", "metadata", then "user_id"/"agent_id"/"run_id"/"app_id" as given,
// "created_at", "updated_at"} (UTC "YYYY-MM-DDTHH:MM:SSZ"). Owners are isolated by the
// top-level identifiers: search, listing and delete-all need at least one of user_id,
// agent_id, run_id (else 400) and touch only rows whose identifiers equal every one given.
// Search scores are the share of the query's words found in the memory (case-insensitive);
// rows scoring 0 are left out.
//
// Item routes (by id) check no owner. Unknown ids answer 404 {"detail": "Memory not found"}.
// fail_owner() makes the requests of one owner fail; answer_to_every_owner() makes one row
// break the owners' isolation; intercept() can answer any request before the store sees it.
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
  // Read what our client sent before today's server (see the top of this file).
  bool legacy = false;
  // Legacy paging: answer a listing page past the last one with 404 instead of an empty page.
  bool not_found_past_last_page = false;
  // How the server ends kept-alive connections on its own (none by default).
  KeepAliveEnd keep_alive;
};

// Requests (listing, search, delete-all) whose identifiers are exactly `owner` answer `status`
// {"detail": "Injected failure"}: listings from the owner's `from_listing`-th listing request on
// (each listing request of the owner counts, whichever page it asks for), the other requests
// only when `from_listing` is 1. A later start fails an owner the first listings read whole.
struct OwnerFailure {
  host::Json owner;  // e.g. {"user_id": "u1", "agent_id": "a1"}
  int status = 503;
  int from_listing = 1;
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
  // From now on the stored row `id` is also in the first page of every listing and among the
  // hits of every search (score 1.0), whichever owner asks and whatever the filters say: a
  // server that hands one owner's row to everybody. Delete-all still touches owners' own rows.
  void answer_to_every_owner(std::string id);

  // Stores `row` as it is (an "id" is made when it has none); returns the stored row.
  host::Json seed(host::Json row);
  // Forgets every stored row.
  void clear();
  // Every stored row, oldest first.
  std::vector<host::Json> memories() const;
  // The stored row whose "id" is `id`, if any, without copying the others.
  std::optional<host::Json> memory(const std::string& id) const;

 private:
  struct Store;

  MemoryServerOptions _options;
  std::shared_ptr<Store> _store;
  HttpServer _http;
};

}  // namespace test_support
