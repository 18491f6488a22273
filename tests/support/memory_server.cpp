/*
 * Answers the HTTP routes of a memory service from JSON rows held in process, ranking searches by
 * shared words instead of embeddings. A request goes through Store::serve(), which checks the
 * credentials, offers it to the interceptor and then runs the route's handler on the rows under
 * one mutex. The legacy flag picks between two dialects, which differ in credentials, filter
 * reading, listing and the answer to an update. Tests drive the same Store from outside: they seed
 * rows, inject failures for one owner, or have a row answered to owners it does not belong to.
 */
#include "support/memory_server.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>
#include <utility>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "host/time.hpp"
#include "host/uuid.hpp"

namespace test_support {

namespace {

using host::Json;

// The identifiers that isolate owners, as the add body and the request names them.
constexpr std::string_view OWNER_KEYS[] = {"user_id", "agent_id", "run_id", "app_id"};
// The ones a search, listing or delete-all must name at least one of.
constexpr std::string_view REQUIRED_OWNER_KEYS[] = {"user_id", "agent_id", "run_id"};

// Error bodies have the shape {"detail": text}, for this server's own refusals and for injected
// failures alike.
HttpReply detail(int status, const std::string& text) {
  return HttpReply::json({{"detail", text}}, status);
}

// The answer {"results": rows}, the rows moved in rather than copied (a listing holds up to a
// thousand).
HttpReply results_reply(Json rows) {
  Json answer = Json::object();
  answer["results"] = std::move(rows);
  return HttpReply::json(answer);
}

std::string now_text() { return host::format_iso_z(host::system_clock().now()); }

// Splits on everything that is not alphanumeric and lowers the rest, so "Tea-time, tea" gives
// {"tea", "time"}. Being a set, it counts a repeated word once. It works byte by byte: in the
// default C locale the bytes of a non-ASCII letter act as separators.
std::set<std::string> words(std::string_view text) {
  std::set<std::string> out;
  std::string word;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      out.insert(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.insert(std::move(word));
  return out;
}

// The share of the query's words found in `memory`.
double score(const std::string& query, const std::string& memory) {
  // The query "likes green tea" against "User likes tea" finds 2 of 3 words, about 0.67. Extra
  // words in the memory do not lower the score.
  const std::set<std::string> wanted = words(query);
  // A query without words would otherwise divide zero by zero; scoring 0 makes search() return
  // none of the owner's rows for it.
  if (wanted.empty()) return 0.0;
  const std::set<std::string> have = words(memory);
  std::size_t found = 0;
  for (const std::string& word : wanted) found += have.count(word);
  return static_cast<double>(found) / static_cast<double>(wanted.size());
}

// ---- Filter trees ------------------------------------------------------------------------------

bool compare_ordered(const Json& actual, const Json& operand, std::string_view op) {
  // Operands of different kinds, or a missing (null) value, fail all four orderings. Texts compare
  // byte by byte, so timestamps of one fixed format order by time.
  const bool numbers = actual.is_number() && operand.is_number();
  const bool texts = actual.is_string() && operand.is_string();
  if (!numbers && !texts) return false;
  const bool less = numbers ? actual.get<double>() < operand.get<double>()
                            : actual.get<std::string>() < operand.get<std::string>();
  const bool equal = actual == operand;
  if (op == "gt") return !less && !equal;
  if (op == "gte") return !less;
  if (op == "lt") return less;
  // Reached for "lte" alone, since satisfies() passes just the four ordering names.
  return less || equal;  // lte
}

// Both sides must be texts; an array value is not searched for a member. An empty needle is found
// in every text.
bool contains_text(const Json& actual, const Json& operand, bool fold_case) {
  if (!actual.is_string() || !operand.is_string()) return false;
  std::string haystack = actual.get<std::string>();
  std::string needle = operand.get<std::string>();
  if (fold_case) {
    haystack = host::casefold(haystack);
    needle = host::casefold(needle);
  }
  return haystack.find(needle) != std::string::npos;
}

// Whether the value `actual` (null when the row has none) satisfies `expected`: a value to
// equal, the wildcard "*", or a mapping of operators that must all hold.
bool satisfies(const Json& actual, const Json& expected) {
  if (expected == "*") return true;
  // Equality is by JSON type as well as value: the text "5" does not equal the number 5.
  if (!expected.is_object()) return actual == expected;
  for (const auto& [op, operand] : expected.items()) {
    // Starts as false so that an operator none of the branches knows fails the row. An empty
    // mapping has no operator to fail and is satisfied.
    bool ok = false;
    if (op == "eq") {
      ok = actual == operand;
    } else if (op == "ne") {
      // A row without the field has null here, which differs from a text or number operand, so the
      // row satisfies "ne".
      ok = actual != operand;
    } else if (op == "in" || op == "nin") {
      const bool found =
          operand.is_array() && std::find(operand.begin(), operand.end(), actual) != operand.end();
      ok = op == "in" ? found : !found;
    } else if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
      ok = compare_ordered(actual, operand, op);
    } else if (op == "contains" || op == "icontains") {
      ok = contains_text(actual, operand, op == "icontains");
    }
    if (!ok) return false;
  }
  return true;
}

// The entry `key` of a mapping, or null. A reference: filters are evaluated for every stored
// row, and copying rows' mappings there would make large stores slow to list.
const Json& entry(const Json& mapping, const std::string& key) {
  // Static because a reference to it is returned; a local would be gone by the time the caller
  // reads it.
  static const Json missing;
  if (!mapping.is_object()) return missing;
  auto it = mapping.find(key);
  return it == mapping.end() ? missing : *it;
}

// A row's own field, else its metadata entry.
const Json& field_of(const Json& row, const std::string& key) {
  // A field present on the row wins even when its value is null; the metadata is consulted only
  // when the key is absent.
  if (row.contains(key)) return entry(row, key);
  return entry(entry(row, "metadata"), key);
}

// Evaluates a filter tree the legacy way, recursing through and/or/not. The clauses of a mapping
// must all hold, as must the members of a list, and the first that fails ends the check. A filter
// that is neither list nor mapping, such as the null of a request without filters, lets each row
// pass.
bool matches(const Json& row, const Json& filter) {
  if (filter.is_array())
    return std::all_of(filter.begin(), filter.end(),
                       [&](const Json& f) { return matches(row, f); });
  if (!filter.is_object()) return true;
  for (const auto& [key, value] : filter.items()) {
    // Lowered for the three connectives only; "metadata" and "keywords" below are compared as
    // written.
    const std::string lowered = host::lower(key);
    bool ok;
    if (lowered == "and") {
      ok = matches(row, value);
    } else if (lowered == "or") {
      // With a list, one matching member is enough, so an empty list matches no row. A single
      // mapping is read as a list of one.
      ok = value.is_array() ? std::any_of(value.begin(), value.end(),
                                          [&](const Json& f) { return matches(row, f); })
                            : matches(row, value);
    } else if (lowered == "not") {
      // An empty list excludes nothing. With several members, a row matching one of them is
      // already refused.
      ok = value.is_array() ? std::none_of(value.begin(), value.end(),
                                           [&](const Json& f) { return matches(row, f); })
                            : !matches(row, value);
    } else if (key == "metadata" && value.is_object()) {
      // Each name is looked up inside the row's metadata, so a name that is also a row field, such
      // as "user_id", does not reach that field here.
      const Json& metadata = entry(row, "metadata");
      ok = true;
      for (const auto& [name, expected] : value.items())
        ok = ok && satisfies(entry(metadata, name), expected);
    } else if (key == "keywords") {
      // Applies to the memory text: {"keywords": {"icontains": "tea"}} keeps rows whose text has
      // "tea" in either case.
      ok = satisfies(entry(row, "memory"), value);
    } else {
      ok = satisfies(field_of(row, key), value);
    }
    if (!ok) return false;
  }
  return true;
}

// The published server's reading of a tree: field keys ("user_id", "agent_id", "run_id", or a
// metadata key itself), "AND" / "OR" / "NOT" lists, and a value that is a scalar, "*" or a
// mapping of operators. Raises host::ValueError (a 400) for an operator it does not know, as
// the server does for a {"metadata": {...}} clause.
constexpr std::string_view PUBLISHED_OPERATORS[] = {"eq", "ne", "gt", "gte", "lt", "lte", "in", "nin", "contains", "icontains"};
// Other keys are looked up in the metadata, even one that is also on the row: "created_at" finds
// the row's own value under matches() but not under published_matches().
constexpr std::string_view ROW_FIELDS[] = {"user_id", "agent_id", "run_id"};

// Differs from matches() in three ways: connectives count in capitals only, an "OR" or "NOT" that
// is not a list fails the row, and an unknown operator raises instead of just failing.
bool published_matches(const Json& row, const Json& filter) {
  if (filter.is_array())
    return std::all_of(filter.begin(), filter.end(), [&](const Json& f) { return published_matches(row, f); });
  if (!filter.is_object()) return true;
  bool all = true;
  for (const auto& [key, value] : filter.items()) {
    bool ok;
    if (key == "AND") {
      ok = published_matches(row, value);
    } else if (key == "OR") {
      ok = value.is_array() && std::any_of(value.begin(), value.end(), [&](const Json& f) { return published_matches(row, f); });
    } else if (key == "NOT") {
      ok = value.is_array() && std::none_of(value.begin(), value.end(), [&](const Json& f) { return published_matches(row, f); });
    } else {
      if (value.is_object())
        for (const auto& [op, operand] : value.items())
          if (std::find(std::begin(PUBLISHED_OPERATORS), std::end(PUBLISHED_OPERATORS), op) == std::end(PUBLISHED_OPERATORS))
            throw host::ValueError("Unsupported metadata filter operator: " + op);
      const bool field = std::find(std::begin(ROW_FIELDS), std::end(ROW_FIELDS), key) != std::end(ROW_FIELDS);
      ok = satisfies(field ? entry(row, key) : entry(entry(row, "metadata"), key), value);
    }
    all = all && ok;  // every clause is read, so a refused one is refused wherever it stands
  }
  return all;
}

// Refuses a tree as the published server does, before any row is read: host::ValueError (a
// 400) for an operator it does not know, whether or not a row would reach that clause.
void check_published(const Json& filter) {
  // Walks the whole tree with no row at hand. A scalar clause has no operator to check and is
  // passed over.
  if (filter.is_array()) {
    for (const Json& f : filter) check_published(f);
    return;
  }
  if (!filter.is_object()) return;
  for (const auto& [key, value] : filter.items()) {
    if (key == "AND" || key == "OR" || key == "NOT") {
      check_published(value);
    } else if (value.is_object()) {
      for (const auto& [op, operand] : value.items())
        if (std::find(std::begin(PUBLISHED_OPERATORS), std::end(PUBLISHED_OPERATORS), op) == std::end(PUBLISHED_OPERATORS))
          throw host::ValueError("Unsupported metadata filter operator: " + op);
    }
  }
}

// ---- Requests ----------------------------------------------------------------------------------

// The owner a request names: identifiers as texts, from a JSON body or the query.
struct Owner {
  Json ids = Json::object();

  // app_id alone does not name an owner: a request with just {"app_id": "x"} is refused with a
  // 400, though app_id still narrows the rows when it comes with another identifier.
  bool named() const {
    return std::any_of(std::begin(REQUIRED_OWNER_KEYS), std::end(REQUIRED_OWNER_KEYS),
                       [&](std::string_view key) { return ids.contains(key); });
  }
  // The row may carry more identifiers than the request. Asking for user_id "u1" also owns a row
  // of "u1" with agent_id "a1", while asking for both leaves out rows of "u1" that have no agent.
  bool owns(const Json& row) const {
    for (const auto& [key, value] : ids.items())
      if (entry(row, key) != value) return false;
    return true;
  }
  // Whether the request names exactly the identifiers of `other`, in any order.
  bool is(const Json& other) const {
    // Equal sizes plus each entry of `other` found here make the two sets the same. Unlike owns(),
    // this is exact: {"user_id": "u1"} is not the owner of a request that also names an agent.
    if (!other.is_object() || other.size() != ids.size()) return false;
    for (const auto& [key, value] : other.items())
      if (entry(ids, key) != value) return false;
    return true;
  }
};

// Empty or non-text identifiers are dropped as if they were not sent, so {"user_id": ""} ends in
// the caller's 400. A body that is not a mapping has no entries to find and ends the same way.
Owner owner_from_body(const Json& body) {
  Owner owner;
  for (std::string_view key : OWNER_KEYS)
    if (auto it = body.find(key);
        it != body.end() && it->is_string() && !it->get<std::string>().empty())
      owner.ids[std::string(key)] = *it;
  return owner;
}

// The query's counterpart of owner_from_body(), used by the listings and delete-all; an empty
// value is ignored here too.
Owner owner_from_query(const HttpRequest& request) {
  Owner owner;
  for (std::string_view key : OWNER_KEYS)
    if (auto value = request.query_value(std::string(key)); value && !value->empty())
      owner.ids[std::string(key)] = *value;
  return owner;
}

// A filter tree from the query's "filters" JSON text; null when there is none; raises
// host::ValueError (as a 400) when it is not JSON.
Json filters_from_query(const HttpRequest& request) {
  auto text = request.query_value("filters");
  if (!text || text->empty()) return nullptr;
  return host::json_loads(*text);
}

// The fallback stands in for an absent parameter only; one that is present but empty still goes to
// the parser.
int int_param(const HttpRequest& request, const char* name, int fallback) {
  auto text = request.query_value(name);
  if (!text) return fallback;
  return static_cast<int>(host::py_int(*text));
}

}  // namespace

// ---- The store ---------------------------------------------------------------------------------

struct MemoryServer::Store {
  mutable std::mutex mutex;
  std::vector<Json> rows;   // guarded by mutex, oldest first
  Interceptor interceptor;  // guarded by mutex
  // Each failure with the number of listing requests of its owner seen so far.
  std::vector<std::pair<OwnerFailure, int>> failures;  // guarded by mutex
  std::vector<std::string> leaked_ids;  // guarded by mutex: rows every owner is answered
  // This option and the two below are set in the constructor before the routes exist and not
  // changed later, so handlers read them without the mutex.
  std::optional<std::string> api_key;
  bool not_found_past_last_page = false;
  bool legacy = false;

  bool tree_matches(const Json& row, const Json& filters) const {
    return legacy ? matches(row, filters) : published_matches(row, filters);
  }

  bool authorised(const HttpRequest& request) const {
    if (!api_key) return true;
    // The two dialects do not accept each other's credentials: legacy takes the "Token" scheme,
    // the published one an x-api-key header or a "Bearer" token.
    if (legacy) return request.headers.get("authorization") == "Token " + *api_key;
    return request.headers.get("x-api-key") == *api_key ||
           request.headers.get("authorization") == "Bearer " + *api_key;
  }

  // The injected failure of one request of `owner`, a listing or another.
  std::optional<HttpReply> injected_failure(const Owner& owner, bool listing) {
    // Counting happens under the mutex because requests of one owner may overlap. Callers must not
    // hold it yet: it is not recursive.
    std::lock_guard lock(mutex);
    for (auto& [failure, listings] : failures) {
      if (!owner.is(failure.owner)) continue;
      // With from_listing 3, an owner's first two listings succeed and the third and later ones
      // fail. Other requests always compare as 1, so they fail only when from_listing is 1 or
      // less, and they leave the count as it is.
      const int ordinal = listing ? ++listings : 1;
      if (ordinal >= failure.from_listing) return detail(failure.status, "Injected failure");
    }
    return std::nullopt;
  }

  // Runs one route: authorisation, the interceptor, then the handler, turning a bad request
  // body into a 400.
  HttpReply serve(const HttpRequest& request,
                  const std::function<HttpReply(const HttpRequest&)>& handler) {
    if (!authorised(request))
      return legacy ? detail(401, "Invalid API key")
                    : detail(401, "Authentication required. Provide a Bearer token or X-API-Key header.");
    // Copied under the mutex and called outside it, so an interceptor may itself use the server,
    // for example seed(), without deadlocking. A call already running keeps its copy when
    // intercept() replaces the function.
    Interceptor current;
    {
      std::lock_guard lock(mutex);
      current = interceptor;
    }
    // An interceptor that returns nothing lets the request go on to the handler.
    if (current)
      if (std::optional<HttpReply> reply = current(request)) return *reply;
    try {
      return handler(request);
    } catch (const host::Exception& e) {
      return detail(400, e.message());
    }
  }

  // REQUIRES: mutex held, and held for as long as the pointer is used, since adding or erasing
  // rows can move them. With duplicate ids the oldest row is found.
  Json* find(const std::string& id) {
    for (Json& row : rows)
      if (row["id"] == id) return &row;
    return nullptr;
  }

  // The leaked rows not among `answered` yet. REQUIRES: mutex held.
  std::vector<Json> leaked_rows_besides(const std::vector<const Json*>& answered) {
    std::vector<Json> out;
    // An id whose row was deleted, or was not stored yet, is passed over, so the id may be
    // registered ahead of its row.
    for (const std::string& id : leaked_ids) {
      const Json* row = find(id);
      const bool already = std::any_of(answered.begin(), answered.end(),
                                       [&](const Json* other) { return entry(*other, "id") == id; });
      if (row != nullptr && !already) out.push_back(*row);
    }
    return out;
  }

  // Stores one row for each message with a non-empty text content, with no fact extraction and no
  // merging: adding the same text twice makes two rows. Messages of another shape are skipped, so
  // a request can end with empty results and still succeed.
  HttpReply add(const HttpRequest& request) {
    const Json body = request.json();
    const Owner owner = owner_from_body(body);
    if (!owner.named())
      return detail(400, "At least one of user_id, agent_id or run_id is required");
    Json results = Json::array();
    const Json messages = body.value("messages", Json::array());
    const Json metadata = body.contains("metadata") && body["metadata"].is_object()
                              ? body["metadata"]
                              : Json::object();
    std::lock_guard lock(mutex);
    for (const Json& message : messages) {
      if (!message.is_object() || !message.contains("content") || !message["content"].is_string())
        continue;
      const std::string content = message["content"].get<std::string>();
      if (content.empty()) continue;
      Json row{{"id", host::uuid4()}, {"memory", content}, {"metadata", metadata}};
      // The identifiers go on the row itself, beside the metadata, which is where Owner::owns()
      // looks for them.
      for (const auto& [key, value] : owner.ids.items()) row[key] = value;
      row["created_at"] = now_text();
      // Copied rather than read from the clock again, so a new row's two times are equal.
      row["updated_at"] = row["created_at"];
      rows.push_back(row);
      results.push_back({{"id", row["id"]}, {"memory", content}, {"event", "ADD"}});
    }
    return results_reply(std::move(results));
  }

  HttpReply search(const HttpRequest& request) {
    const Json body = request.json();
    const Owner owner = owner_from_body(body);
    if (!owner.named())
      return detail(400, "At least one of user_id, agent_id or run_id is required");
    // Comes before the filters are checked, so an owner set to fail gets the injected status even
    // with a tree that would be refused.
    if (std::optional<HttpReply> failure = injected_failure(owner, /*listing=*/false)) return *failure;
    const std::string query = body.value("query", std::string());
    const Json filters = body.value("filters", Json());
    if (!legacy) check_published(filters);
    const std::optional<double> threshold =
        body.contains("threshold") && body["threshold"].is_number()
            ? std::optional<double>(body["threshold"].get<double>())
            : std::nullopt;
    // A top_k that is missing or not an integer falls back to 100; zero or less gives empty
    // results, because the loop below stops at once.
    const int top_k = body.contains("top_k") && body["top_k"].is_number_integer()
                          ? body["top_k"].get<int>()
                          : 100;

    // Holds copies, so sorting and building the answer can run after the mutex is released.
    std::vector<std::pair<double, Json>> hits;
    {
      std::lock_guard lock(mutex);
      // Pointers into rows, valid only inside this block while the mutex is held.
      std::vector<const Json*> answered;
      for (const Json& row : rows) {
        if (!owner.owns(row) || !tree_matches(row, filters)) continue;
        const Json& memory = entry(row, "memory");
        const double s = memory.is_string() ? score(query, memory.get<std::string>()) : 0.0;
        // A row sharing no word with the query is left out even without a threshold. A score equal
        // to the threshold stays: 0.5 passes 0.5.
        if (s <= 0.0 || (threshold && s < *threshold)) continue;
        hits.emplace_back(s, row);
        answered.push_back(&row);
      }
      // These rows skip the owner, filter and threshold checks. The score of 1.0 ranks them with
      // full matches, yet top_k can still cut them off.
      for (Json& row : leaked_rows_besides(answered)) hits.emplace_back(1.0, std::move(row));
    }
    // Stable, so rows of equal score keep their stored order, oldest first, and tests get the same
    // ranking on each run.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    Json results = Json::array();
    for (auto& [s, row] : hits) {
      if (static_cast<int>(results.size()) >= top_k) break;
      row["score"] = s;
      results.push_back(std::move(row));
    }
    return results_reply(std::move(results));
  }

  HttpReply list(const HttpRequest& request) {
    if (!legacy) return list_published(request);
    const Owner owner = owner_from_query(request);
    if (!owner.named())
      return detail(400, "At least one of user_id, agent_id or run_id is required");
    const Json filters = filters_from_query(request);
    const int page = int_param(request, "page", 1);
    const int page_size = int_param(request, "page_size", 100);
    // Checked ahead of injected_failure(), so a malformed request does not advance the owner's
    // count of listings.
    if (page < 1 || page_size < 1) return detail(400, "page and page_size must be positive");
    if (std::optional<HttpReply> failure = injected_failure(owner, /*listing=*/true)) return *failure;

    Json results = Json::array();
    {
      std::lock_guard lock(mutex);
      // Widened before multiplying, since a large page and page_size could overflow int. Page 3 of
      // size 2 gives first = 4: matching rows 0 to 3 are counted and skipped, rows 4 and 5 are
      // returned, and the loop ends at index 6.
      const long long first = static_cast<long long>(page - 1) * page_size;
      long long index = 0;
      std::vector<const Json*> answered;
      for (const Json& row : rows) {
        if (index >= first + page_size) break;  // the page is full
        // Rows that do not match leave index alone, so pages are cut from the matching rows and
        // not from the whole store.
        if (!owner.owns(row) || !matches(row, filters)) continue;
        if (index >= first) {
          results.push_back(row);
          answered.push_back(&row);
        }
        ++index;
      }
      // Added to the first page only, so that walking the pages does not repeat them; that page
      // may then hold more than page_size rows.
      if (page == 1)
        for (Json& row : leaked_rows_besides(answered)) results.push_back(std::move(row));
    }
    // Page 1 is exempt: an owner with no memories gets empty results, not a 404.
    if (not_found_past_last_page && page > 1 && results.empty())
      return detail(404, "Page not found");
    return results_reply(std::move(results));
  }

  // GET /memories as published: user_id, agent_id, run_id, top_k (0 to 1,000; 20 when absent)
  // and show_expired are read; page, page_size and filters are not. No offset.
  HttpReply list_published(const HttpRequest& request) {
    const Owner owner = owner_from_query(request);
    if (!owner.named())
      return detail(400, "At least one of user_id, agent_id or run_id is required");
    const int top_k = int_param(request, "top_k", 20);
    if (top_k < 0 || top_k > 1000) return detail(400, "top_k must be between 0 and 1000");
    if (std::optional<HttpReply> failure = injected_failure(owner, /*listing=*/true)) return *failure;
    Json results = Json::array();
    std::lock_guard lock(mutex);
    std::vector<const Json*> answered;
    for (const Json& row : rows) {
      // Tested before adding, so a top_k of 0 takes none of the owner's rows.
      if (static_cast<int>(results.size()) >= top_k) break;
      if (!owner.owns(row)) continue;
      results.push_back(row);
      answered.push_back(&row);
    }
    // Appended after the limit was applied, so the answer can be longer than top_k.
    for (Json& row : leaked_rows_besides(answered)) results.push_back(std::move(row));
    return results_reply(std::move(results));
  }

  HttpReply get(const HttpRequest& request) {
    // Held until the reply is built from the row the pointer refers to.
    std::lock_guard lock(mutex);
    const Json* row = find(request.path_params.at("id"));
    return row ? HttpReply::json(*row) : detail(404, "Memory not found");
  }

  HttpReply update(const HttpRequest& request) {
    const Json body = request.json();
    std::lock_guard lock(mutex);
    Json* row = find(request.path_params.at("id"));
    if (!row) return detail(404, "Memory not found");
    // "text" wins when both names are sent; "data" is read in legacy mode only. With neither, the
    // memory text stays and the update still succeeds.
    if (body.contains("text") && body["text"].is_string()) {
      (*row)["memory"] = body["text"];
    } else if (legacy && body.contains("data") && body["data"].is_string()) {
      (*row)["memory"] = body["data"];
    }
    // Replaces the stored metadata as a whole: keys missing from the request are lost, not merged.
    if (body.contains("metadata") && body["metadata"].is_object())
      (*row)["metadata"] = body["metadata"];
    (*row)["updated_at"] = now_text();
    if (!legacy) return HttpReply::json({{"message", "Memory updated successfully!"}});
    return HttpReply::json(*row);
  }

  HttpReply remove(const HttpRequest& request) {
    std::lock_guard lock(mutex);
    const std::string id = request.path_params.at("id");
    // Searches for an iterator, which erase() needs, where find() would give a pointer.
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const Json& row) { return entry(row, "id") == id; });
    if (it == rows.end()) return detail(404, "Memory not found");
    rows.erase(it);
    return HttpReply::json({{"message", "Memory deleted successfully"}});
  }

  HttpReply remove_all(const HttpRequest& request) {
    const Owner owner = owner_from_query(request);
    if (!owner.named())
      return detail(400, "At least one of user_id, agent_id or run_id is required");
    // Returns before a row is touched, so an injected failure leaves the store as it was.
    if (std::optional<HttpReply> failure = injected_failure(owner, /*listing=*/false)) return *failure;
    const Json filters = legacy ? filters_from_query(request) : Json();
    std::lock_guard lock(mutex);
    // Kept so the answer can report how many rows went: 5 before and 3 after gives "deleted": 2.
    const auto before = rows.size();
    // Today's server reads only the identifiers here.
    std::erase_if(rows, [&](const Json& row) { return owner.owns(row) && (!legacy || matches(row, filters)); });
    return HttpReply::json(
        {{"message", "All relevant memories deleted"}, {"deleted", before - rows.size()}});
  }
};

MemoryServer::MemoryServer(MemoryServerOptions options)
    : _options(std::move(options)), _store(std::make_shared<Store>()), _http({.keep_alive = _options.keep_alive}) {
  _store->api_key = _options.api_key;
  _store->not_found_past_last_page = _options.not_found_past_last_page;
  _store->legacy = _options.legacy;
  const std::string prefix = _options.api_prefix;
  const std::shared_ptr<Store> store = _store;
  // Wraps a Store method as a route handler that passes through serve(). Each handler holds its
  // own shared_ptr, so the Store lives as long as a route can be called. store.get() is needed
  // because shared_ptr has no ->* operator.
  auto bind = [store](HttpReply (Store::*handler)(const HttpRequest&)) {
    return [store, handler](const HttpRequest& request) {
      return store->serve(request,
                          [&](const HttpRequest& r) { return (store.get()->*handler)(r); });
    };
  };
  _http.route("POST", prefix + "/memories", bind(&Store::add));
  _http.route("GET", prefix + "/memories", bind(&Store::list));
  _http.route("DELETE", prefix + "/memories", bind(&Store::remove_all));
  _http.route("POST", prefix + "/search", bind(&Store::search));
  _http.route("GET", prefix + "/memories/{id}", bind(&Store::get));
  _http.route("PUT", prefix + "/memories/{id}", bind(&Store::update));
  _http.route("DELETE", prefix + "/memories/{id}", bind(&Store::remove));
}

MemoryServer::~MemoryServer() = default;

// The address without the API prefix; base_url() adds it.
std::string MemoryServer::host() const { return _http.base_url(); }

std::string MemoryServer::base_url() const { return _http.base_url() + _options.api_prefix; }

// Replaces the previous interceptor; an empty function turns interception off.
void MemoryServer::intercept(Interceptor interceptor) {
  std::lock_guard lock(_store->mutex);
  _store->interceptor = std::move(interceptor);
}

// Adds the prefix itself, so callers pass the route as "/memories" and not the full path.
std::shared_ptr<RequestHold> MemoryServer::hold(const std::string& method, const std::string& route, int skip) {
  return _http.hold(method, _options.api_prefix + route, skip);
}

// Adds to the failures already set. Its count starts at 0, so listings served before this call do
// not count toward from_listing.
void MemoryServer::fail_owner(OwnerFailure failure) {
  std::lock_guard lock(_store->mutex);
  _store->failures.emplace_back(std::move(failure), 0);
}

void MemoryServer::answer_to_every_owner(std::string id) {
  std::lock_guard lock(_store->mutex);
  _store->leaked_ids.push_back(std::move(id));
}

// Stores the row as given, without timestamps or an owner check, and returns it with its id. A row
// seeded without identifiers is not owned by a request that names one.
host::Json MemoryServer::seed(host::Json row) {
  if (!row.contains("id")) row["id"] = host::uuid4();
  std::lock_guard lock(_store->mutex);
  _store->rows.push_back(row);
  return row;
}

// Empties the rows only: the interceptor, the injected failures with their counts, and the ids
// answered to every owner all stay.
void MemoryServer::clear() {
  std::lock_guard lock(_store->mutex);
  _store->rows.clear();
}

// A copy taken under the mutex, oldest first; later requests do not change it.
std::vector<host::Json> MemoryServer::memories() const {
  std::lock_guard lock(_store->mutex);
  return _store->rows;
}

std::optional<host::Json> MemoryServer::memory(const std::string& id) const {
  std::lock_guard lock(_store->mutex);
  for (const host::Json& row : _store->rows)
    if (entry(row, "id") == id) return row;
  return std::nullopt;
}

}  // namespace test_support
