// AsyncSelfHostedMemoryClient: the REST client of a self-hosted memory server, and a provider
// object of the memory-client template.
//
//   AsyncSelfHostedMemoryClient client({.api_key = "k", .host = "http://127.0.0.1:8000"});
//   host::Json rows = co_await client.search({{"query", "tea"}, {"user_id", "u1"}});
//   host::Json summary = co_await client.batch_delete({{{"memory_id", "m1"}}});
//
// The server's REST protocol, relative to the base URL (the host without trailing "/", then
// the API prefix):
//
//   add           POST   memories         JSON body: "messages", then every non-null option
//   search        POST   search           JSON body: "query", top_k, threshold, version,
//                                         keyword, rerank, scopes, filters (in the server's
//                                         grammar, mem0_self_hosted_filters.hpp), identifiers
//   get_all       GET    memories         query: version, keyword, scopes, identifiers,
//                                         top_k, page and page_size (LISTING_REACH each)
//   delete_       DELETE memories/<id>    or DELETE memories with version, scopes, filters and
//                                         identifiers in the query
//   batch_delete  DELETE memories/<id>    once per id, one after another
//   update        PUT    memories/<id>    JSON body {"text", "data", "metadata"}; an answer
//                                         that is no row ({"message": ...}) is followed by a
//                                         GET of the row (AppliedWriteRowUnreadError when it
//                                         fails)
//   get           GET    memories/<id>
//
// Every request carries the key twice, as "X-API-Key: <key>" (what today's server reads) and
// "Authorization: Token <key>" (what older servers read), "Mem0-User-ID: <user id>" and, with an
// organisation and a project configured, the query parameters "org_id" and "project_id". A
// memory id goes into the path percent-encoded as one segment, so no id reaches another
// endpoint.
//
// Identifiers (user_id, uid, agent_id, run_id, app_id) come from the options first, then from
// the owner the "filters" tree names, then from the default user. From a tree only identity
// leaves count ({"user_id": "u"} inside "AND"/"OR" groups), never metadata or other field
// leaves; an "OR" contributes only the identifiers all of its alternatives share, because a
// row matched by one alternative need not carry the identifiers of another. A tree that names
// an owner is never replaced by the default user.
//
// A tree whose "OR" (the root, or a clause of the root "AND") joins alternatives that each name
// an owner but share none (both scopes of a user, or of a user and agent pair) cannot be one
// request: search, get_all, list_all and delete_ by identifiers then ask each owner on its own
// (that alternative in place of the "OR", its own identifiers), one after another, and merge:
//   search    rows best score first, each id once, at most "top_k";
//   get_all   page "page" of size "page_size" of one merged listing: the owners in the order of
//             the alternatives, each owner's rows in the server's order, a row an earlier owner
//             listed left out. A page holds at most "page_size" rows, none twice, and
//             consecutive pages neither skip nor repeat a row. Without a positive "page_size"
//             every row the server reaches is answered;
//   list_all  every row of every owner, each owner read to its own end once;
//   delete_   the list of the owners' answers.
// Listings are paged here, not by the server: it answers at most LISTING_REACH rows of an owner
// (top_k) and has no offset. Each owner's listing is read up to that reach (older servers that
// read "page" are paged to their end) and sliced. A listing that holds an owner only up to the
// reach says so with the warning "memory_listing_incomplete" (_warn_listing_past_reach), and
// a merged listing ends there (the later owners' rows would have no known place); a page that
// lies wholly past the reach then raises host::ValueError, and so does a whole listing
// (list_all) that found nothing within a reach that was full. Any failure of one owner's request is the failure of the whole operation. A
// walk over pages reads at most mem0::MAX_LISTING_PAGES pages and mem0::MAX_LISTING_ROWS rows
// (mem0/answer_bounds.hpp), then raises host::ValueError naming the cap.
//
// A filter tree goes to the search in the server's grammar, as much of it as the server can
// express; the whole tree is applied here to the rows the server answers where the server was not
// sent all of it or may read it more widely, and always to a listing's (GET reads no filters;
// mem0_self_hosted_filters.hpp). A search whose rows are checked here asks the server for
// SEARCH_GROWTH times more rows each time the rows it kept fall short of "top_k" while the server
// answered all it was asked, up to SEARCH_REACH, and is cut to "top_k"; one that still falls short
// at SEARCH_REACH answers what matched with the warning "memory_search_incomplete"
// (_warn_search_past_reach). A delete by identifiers sends no filters, so it refuses a tree that
// selects by more than the owner.
//
// Failures: host::ValueError for missing identifiers (search, get_all, list_all, delete_ by
// identifiers), a half-configured organisation, an empty memory id, or a missing API key at
// construction; host::RuntimeError for a 307/308 redirect to a plain-HTTP location;
// http::HTTPStatusError for every other answer outside 200-299 (redirects are never
// followed); the HTTP layer's transport errors (http::ProtocolError for an answer past
// mem0::MAX_ANSWER_BYTES, whichever client carries it); host::ValueError for an answer of more
// than mem0::MAX_ANSWER_ROWS rows; host::JSONDecodeError for a body that is not JSON;
// AppliedWriteRowUnreadError for an update applied whose row could not be read. The one notice is the deprecation warning of add's output format (host::warn).
//
// NOTE: construction sends nothing. Operations keep their state local and may overlap on one
// event loop. REQUIRES: the client outlives the tasks of its operations.
#pragma once

#include <array>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "http/client.hpp"
#include "http/response.hpp"
#include "mem0/memory_client.hpp"
#include "vesk_memory/clients/mem0/core/mem0_provider.hpp"
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_filters.hpp"

namespace vesk_core {
class Logger;
}

namespace vesk_memory::clients {

struct AsyncSelfHostedMemoryClientOptions {
  // The API key; MEM0_API_KEY when absent or empty.
  std::optional<std::string> api_key;
  // The server's base address; the hosted platform's when absent or empty.
  std::optional<std::string> host;
  // Organisation and project of enterprise deployments: both or neither (checked on every
  // request, not here).
  std::optional<std::string> org_id;
  std::optional<std::string> project_id;
  // An HTTP client to use instead of a new one. Its base URL and the two default headers are
  // replaced; its timeout, redirect policy and other headers stay.
  std::shared_ptr<http::AsyncClient> client;
  // API path prefix ("api" and "/api" both give "/api").
  std::optional<std::string> api_prefix;
  // The one default identifier, used as "user_id" when a request names no owner at all;
  // MEM0_DEFAULT_USER_ID when absent or empty.
  std::optional<std::string> default_user_id;
  // Kept; no operation reads them.
  std::optional<std::string> default_uid;
  std::optional<std::string> default_agent_id;
  // Limit of each request of a client built here, of each step and of the whole request (the
  // memory client passes its own timeout_sec).
  std::chrono::milliseconds timeout = mem0::DEFAULT_TIMEOUT;
};

class AsyncSelfHostedMemoryClient : public Mem0Provider,
                                    public Mem0AnswerTextCapability,
                                    public Mem0ListAllCapability,
                                    public Mem0UpdateTextSourceCapability,
                                    public Mem0GetCapability {
 public:
  using Options = AsyncSelfHostedMemoryClientOptions;

  static constexpr std::string_view DEFAULT_HOST = mem0::DEFAULT_API_HOST;
  static constexpr std::string_view AUTH_TOKEN_PREFIX = "Token ";
  static constexpr std::string_view API_KEY_HEADER = "X-API-Key";
  static constexpr std::string_view MEM0_USER_ID_HEADER = "Mem0-User-ID";
  static constexpr std::string_view API_ENDPOINT_MEMORIES = "memories";
  static constexpr std::string_view API_ENDPOINT_SEARCH = "search";
  static constexpr std::string_view TELEMETRY_EVENT_INIT = "client.init";
  static constexpr std::string_view TELEMETRY_EVENT_UPDATE = "client.update";
  static constexpr std::string_view SYNC_TYPE_ASYNC = "async";
  static constexpr std::string_view TELEMETRY_KEY_SYNC_TYPE = "sync_type";
  static constexpr std::string_view TELEMETRY_KEY_BASE_URL = "base_url";
  static constexpr std::string_view DEFAULT_OUTPUT_FORMAT = "v1.1";
  static constexpr std::string_view DEPRECATION_WARNING_MESSAGE =
      "output_format='v1.0' is deprecated, setting to 'v1.1' by default.";
  // "{loc}" stands for the redirect's location.
  static constexpr std::string_view INSECURE_REDIRECT_ERROR_MESSAGE =
      "Refusing to follow insecure redirect to {loc}";
  static constexpr std::string_view API_KEY_MISSING_ERROR = mem0::API_KEY_MISSING_ERROR;
  static constexpr std::string_view ORG_PROJECT_ID_ERROR = mem0::ORG_PROJECT_ID_ERROR;
  static constexpr std::string_view SEARCH_IDENTIFIER_ERROR =
      "search requires one of user_id, uid, agent_id, run_id, or app_id";
  static constexpr std::string_view GET_ALL_IDENTIFIER_ERROR =
      "get_all requires at least one identifier: user_id, uid, agent_id, run_id, or app_id";
  static constexpr std::string_view DELETE_IDENTIFIER_ERROR =
      "delete requires at least one identifier: user_id, uid, agent_id, run_id, or app_id";
  static constexpr std::string_view MEMORY_ID_MISSING_ERROR = mem0::MEMORY_ID_MISSING_ERROR;
  // The placeholder of user_email when MEM0_USER_EMAIL is unset or empty.
  static constexpr std::string_view PLACEHOLDER_USER_EMAIL = "anonymous@example.com";
  static constexpr std::chrono::seconds DEFAULT_TIMEOUT = mem0::DEFAULT_TIMEOUT;
  static constexpr std::array<int, 2> REDIRECT_STATUS_CODES{307, 308};
  // The most memories of an owner one listing of the server answers (its top_k cap).
  static constexpr long long LISTING_REACH = 1000;
  // The most rows a search asks the server for (the same top_k cap), and the factor by which a
  // search whose clauses are partly applied here widens its request while it finds too few.
  static constexpr long long SEARCH_REACH = LISTING_REACH;
  static constexpr long long SEARCH_GROWTH = 4;
  static constexpr std::string_view DELETE_FILTERS_ERROR =
      "the memory server deletes by owner only: filters beyond user_id, agent_id and run_id cannot be applied";
  // In the order options are consulted and identifiers added.
  static constexpr std::array<std::string_view, 5> IDENTIFIER_KEYS{"user_id", "uid", "agent_id",
                                                                   "run_id", "app_id"};

  // Reads MEM0_USER_EMAIL, then MEM0_DEFAULT_USER_ID and MEM0_API_KEY where the options leave
  // them unset; runs the memory library's set-up on first use; sends the usage event
  // "client.init". Raises host::ValueError API_KEY_MISSING_ERROR (before anything else is
  // touched) when no key is set, and the HTTP layer's host::ValueError for a base URL it
  // cannot use.
  explicit AsyncSelfHostedMemoryClient(Options options = {});

  // ---- Mem0Provider ----------------------------------------------------------------------

  // `kwargs`: "messages" and any options. "output_format" "v1.0" becomes "v1.1" with one
  // deprecation warning; absent or null becomes "v1.1" silently. Sends a body even without
  // identifiers.
  host::Task<host::Json> add(host::Json kwargs) override;
  // `kwargs`: "query" and options; raises SEARCH_IDENTIFIER_ERROR before sending when no
  // identifier is found.
  host::Task<host::Json> search(host::Json kwargs) override;
  // `kwargs`: "page", "page_size" and options; raises GET_ALL_IDENTIFIER_ERROR likewise.
  host::Task<host::Json> get_all(host::Json kwargs) override;
  // `kwargs`: "memory_id", "text", "metadata" (others are ignored). Sends the usage event
  // "client.update" first. The updated row: the answer when it is one, else the row read back;
  // when that read fails (the update stands), AppliedWriteRowUnreadError with the read's
  // failure as its cause.
  host::Task<host::Json> update(host::Json kwargs) override;
  // `memory_ids`: mappings {"memory_id": id}; other items and empty ids are skipped. One
  // DELETE per id, in order; a failed one does not stop the rest. An id the server answers 404
  // for is already gone, which is what was asked: it counts as deleted (one debug line
  // "memory_delete_already_gone memory_id=%s"). A success answer counts unless it says the
  // delete failed (an error body, a list, text that is not JSON: mem0_delete_answer_defect),
  // which fails that id, one warning per cause for the call ("memory_delete_unconfirmed cause=<why> memory_count=<n> memory_ids=<ids>", see
  // mem0_delete_answer.hpp). Returns the summary
  //   {"deleted": <successes>, "ids": [every id taken], "errors": [{"id", "error"}...],
  //    "failed_ids": [<text of each failed id>...]}
  //    "lost": {<id>: <cause>...}}
  // where "errors" and "failed_ids" are present only when a request failed ("failed_ids" is
  // what the client template reads to report no deleted row for those ids), and "lost" only
  // when a failed request may have been applied all the same (mem0_lost_answer_cause: its
  // answer cut, a 500, 502 or 504, a success that is not JSON, no answer in time): the template
  // reads those back. A call whose every request the server refused with an error status that
  // applied nothing (a 4xx but 404, a 501, 503 or 505) raises the first refusal
  // (http::HTTPStatusError) instead: the batch failed.
  // NOTE: a cancellation is not a failure: it ends the loop and propagates as
  // mem0::WriteInterruptedError naming the ids deleted so far applied and the one in flight
  // unconfirmed.
  host::Task<host::Json> batch_delete(host::Json memory_ids) override;
  Mem0ListAllCapability* as_list_all() noexcept override { return this; }
  Mem0AnswerTextCapability* as_answer_text() noexcept override { return this; }
  // The server's update replaces the text whole.
  Mem0UpdateTextSourceCapability* as_update_text_source() noexcept override { return this; }
  // GET /memories/{id}.
  Mem0GetCapability* as_get() noexcept override { return this; }
  // The server reranks natively.
  bool reranks_natively() const noexcept override { return true; }

  // ---- Mem0AnswerTextCapability -----------------------------------------------------------

  // As search() and get_all(): the body text when the options name one owner, else the
  // merged answer as a value.
  host::Task<Mem0Answer> search_answer(host::Json kwargs) override;
  host::Task<Mem0Answer> get_all_answer(host::Json kwargs) override;

  // ---- Mem0ListAllCapability ---------------------------------------------------------------

  // `kwargs`: get_all's options ("page" and "page_size" are ignored). The list of every row of
  // every owner the options name that the server reaches (LISTING_REACH of each), each id
  // once, owner by owner. Raises as get_all, host::ValueError when a full reach holds none of
  // the rows asked for, and host::ValueError naming the cap past mem0::MAX_LISTING_PAGES pages
  // or mem0::MAX_LISTING_ROWS rows.
  host::Task<host::Json> list_all(host::Json kwargs) override;
  // As list_all, cut at the reach of any owner: the rows reached, `cut` true, the warning said.
  host::Task<Mem0Listing> list_window(host::Json kwargs) override;
  std::optional<std::size_t> listing_reach() const noexcept override { return LISTING_REACH; }

  // ---- Beyond the provider contract -------------------------------------------------------

  // By id when `memory_id` is not empty (the options are ignored); otherwise every memory of
  // the identifiers in `kwargs` ("version", "scopes", "filters", identifiers), raising
  // DELETE_IDENTIFIER_ERROR before sending when there is none, and DELETE_FILTERS_ERROR for
  // filters that select by more than the owner.
  host::Task<host::Json> delete_(std::optional<std::string> memory_id,
                                 host::Json kwargs = host::Json::object());
  // One memory.
  host::Task<host::Json> get(std::string memory_id) override;

  // ---- Attributes (set once by the constructor) --------------------------------------------

  // The base URL requests are relative to.
  const std::string& base_url() const noexcept { return _base_url; }
  // MEM0_USER_EMAIL, or PLACEHOLDER_USER_EMAIL.
  const std::string& user_email() const noexcept { return _user_email; }
  // The one default identifier (see the top of this file).
  const std::optional<std::string>& default_user_id() const noexcept { return _default_user_id; }
  const std::string& api_key() const noexcept { return _api_key; }
  // The memory library's user id, else the MD5 hex digest of the API key.
  const std::string& user_id() const noexcept { return _user_id; }
  const std::optional<std::string>& org_id() const noexcept { return _org_id; }
  const std::optional<std::string>& project_id() const noexcept { return _project_id; }
  const std::optional<std::string>& default_uid() const noexcept { return _default_uid; }
  const std::optional<std::string>& default_agent_id() const noexcept { return _default_agent_id; }
  // The HTTP client every request goes through (the injected one, when given).
  const std::shared_ptr<http::AsyncClient>& async_client() const noexcept { return _async_client; }

 private:
  // ---- Identifier resolution (mem0_self_hosted_client_identifiers.cpp) --------------------

  // A mapping itself; text decoded as JSON (any kind; nothing when it is not JSON); nothing
  // for any other value.
  static std::optional<host::Json> _parse_filters(const host::Json& maybe_filters);
  // Adds, each only where the container has no entry of that key: the set identifier options
  // in IDENTIFIER_KEYS order, then the identifiers every row the "filters" tree selects
  // carries (identity leaves only, keyed as found; an "OR" gives only what all its
  // alternatives share); then "user_id" = the default user when no lower-case identifier key
  // is present and the filters name no owner.
  void _ensure_identifiers(host::Json& container, const host::Json& kwargs) const;
  // Sets "scopes" from a set (truthy) option: a list as is, anything else as its text.
  void _process_scopes(host::Json& container, const host::Json& kwargs) const;
  // Copies each of `param_keys` whose option is present and not null.
  void _extract_common_params(host::Json& container,
                              std::initializer_list<std::string_view> param_keys,
                              const host::Json& kwargs) const;
  // Raises host::ValueError `error_message` when no identifier key is present (any value).
  void _validate_identifiers_present(const host::Json& container,
                                     std::string_view error_message) const;
  // The trees to send one by one instead of `maybe_filters` (see the top of this file): one per
  // alternative of an "OR" at the root or among the root "AND"'s clauses whose alternatives
  // each name an owner and share none. Empty when the tree goes as one request.
  static std::vector<host::Json> _split_by_owner(const host::Json& maybe_filters);

  // ---- Transport (mem0_self_hosted_client.cpp) ---------------------------------------------

  // The client's one logger.
  static const std::shared_ptr<vesk_core::Logger>& _logger();

  // {"org_id", "project_id"} when both are set, {} when neither; raises host::ValueError
  // ORG_PROJECT_ID_ERROR when only one is.
  host::Json _prepare_params() const;
  // One request with _prepare_params() as the query; the body decoded as JSON.
  host::Task<host::Json> _make_api_request(std::string method, std::string endpoint,
                                           std::optional<host::Json> body = std::nullopt);
  // The add body: "messages", then every option whose value is not null, in option order.
  // The options read again after it (scopes, filters, identifiers) are copied; the others
  // (the prompt texts, the largest part of a body) move out of `kwargs`, leaving nulls.
  static host::Json _prepare_payload(host::Json messages, host::Json& kwargs);
  // One request (leading "/" of `path` dropped) after the redirect guard and the status check.
  // `reads_only`: the request changes nothing on the server whatever its method (a search),
  // so it may go again when a kept-alive connection closes before its answer came.
  host::Task<http::Response> _send(std::string method, std::string path,
                                   host::Json params = host::Json::object(),
                                   std::optional<host::Json> json = std::nullopt, bool reads_only = false);
  // "memories/<id>" with the id's text percent-encoded as one segment. Raises
  // host::ValueError MEMORY_ID_MISSING_ERROR for a null or empty id.
  static std::string _item_path(const host::Json& memory_id);
  // The options as a mapping of their own (anything else gives an empty one).
  static host::Json _options_of(host::Json kwargs);
  // The option `key` of `kwargs`; null when absent or when `kwargs` is no mapping. Lives as
  // long as `kwargs` is unchanged.
  static const host::Json& _option(const host::Json& kwargs, std::string_view key);

  // ---- One request of each operation (mem0_self_hosted_client.cpp) ------------------------

  // The server's reading of the "filters" option (text or mapping).
  static SelfHostedFilters _selection_of(const host::Json& options);
  // Each for the filters in `options` as they are.
  host::Task<host::Json> _search_once(host::Json options);
  host::Task<host::Json> _get_all_once(host::Json options);
  // The successful responses _search_once() and _get_all_once() read.
  host::Task<http::Response> _search_response(host::Json options);
  host::Task<http::Response> _get_all_response(host::Json options);
  host::Task<host::Json> _delete_by_identifiers_once(host::Json options);
  // Completes the start of a request (a search body, a listing or delete query) from
  // `options`: the set `param_keys`, the scopes, the set `after_scopes`, the filters, then the
  // owner identifiers. The filter tree is moved out of `options`, not copied. Raises
  // host::ValueError `missing_owner_error` when no identifier ends up in it.
  void _complete_owner_request(host::Json& request, host::Json& options,
                               std::initializer_list<std::string_view> param_keys,
                               std::initializer_list<std::string_view> after_scopes,
                               std::string_view missing_owner_error) const;

  // ---- Owners of a split request (mem0_self_hosted_client_owner_split.cpp) ----------------

  using OnceRequest = host::Task<host::Json> (AsyncSelfHostedMemoryClient::*)(host::Json);
  using MergeAnswers = host::Json (*)(const std::vector<host::Json>& answers,
                                      const host::Json& options);

  // The options of each owner the request must be sent to, in order: `options` itself when
  // _split_by_owner() keeps their filters whole, else one copy per alternative with the
  // filters replaced by it.
  static std::vector<host::Json> _owners(const host::Json& options);
  // The answer of `once` for a single owner; otherwise `merge` of the answers of one `once`
  // per owner, one after the other.
  host::Task<host::Json> _by_owner(OnceRequest once, host::Json options, MergeAnswers merge);
  // The answers of one request per owner as one answer: the rows of each ("results" of a
  // mapping, or a list itself) joined in order, each "id" once; with `by_score` ordered by
  // "score", best first, and cut to `limit`. Shaped as the first answer: a list, or a mapping
  // holding "results" (a mapping keeps its other entries).
  static host::Json _merge_answers(const std::vector<host::Json>& answers, bool by_score,
                                   std::optional<long long> limit);
  // The rows of one owner's listing the server reaches, the filter tree applied here: pages of
  // LISTING_REACH rows until a short or empty page, a 404 after the first page, a page that brings no
  // new id (a server without offsets: the listing ends at its reach, `complete` false), or
  // `wanted` rows (`complete` false too). Bounded by mem0::ListingWalk.
  struct OwnerWindow {
    host::Json rows = host::Json::array();
    bool complete = true;
  };
  host::Task<OwnerWindow> _owner_window(host::Json owner, std::optional<std::size_t> wanted);
  // Page `page` of LISTING_REACH rows of one owner's listing; null for a 404 after its first
  // page (the owner has ended). Other failures are raised.
  host::Task<host::Json> _owner_page(host::Json owner, long long page);
  // The warning "memory_listing_incomplete rows=<n> reach=LISTING_REACH cause=..." of a listing
  // (`rows` long) that holds an owner only up to the server's reach.
  static void _warn_listing_past_reach(std::size_t rows);
  // The warning "memory_search_incomplete top_k=<n> matched=<n> reach=SEARCH_REACH cause=..." of
  // a search that asked the server for SEARCH_REACH rows and kept fewer than `top_k` of them.
  static void _warn_search_past_reach(long long top_k, std::size_t matched);

  // ---- Set at construction -----------------------------------------------------------------

  std::string _user_email;
  std::optional<std::string> _default_user_id;
  std::string _api_key;
  std::string _user_id;
  std::optional<std::string> _org_id;
  std::optional<std::string> _project_id;
  std::optional<std::string> _default_uid;
  std::optional<std::string> _default_agent_id;
  std::shared_ptr<http::AsyncClient> _async_client;
  std::string _base_url;
};

}  // namespace vesk_memory::clients
