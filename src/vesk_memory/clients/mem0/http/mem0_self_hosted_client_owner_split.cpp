// Requests whose filter tree covers several owners, and the listings of each owner. The server
// filters by one owner per request, so each owner is asked on its own and the answers are
// merged here.
//
// The server lists at most LISTING_REACH rows of an owner and has no offset (it ignores "page"
// and "page_size"; older servers read them), so an owner's listing is read once up to that
// reach and paged here. A split listing is one sequence: the first owner's rows in the
// server's order, then the next owner's rows that no earlier owner listed; page p of size n
// is the slice [(p-1)n, pn) of it. Every walk over pages stops at the listing caps of
// mem0/answer_bounds.hpp (a server whose listing never ends).
#include <algorithm>
#include <cstddef>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "host/errors.hpp"
#include "host/json_fields.hpp"
#include "host/library_cause.hpp"
#include "http/errors.hpp"
#include "mem0/answer_bounds.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_client.hpp"
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_filters.hpp"

namespace vesk_memory::clients {

namespace {

using host::Json;

// The rows of one owner's listing or search answer, read as the client template reads a
// whole answer, so a malformed one fails the call whichever way the request was split.
Json rows_of(const Json& answer) { return mem0_answer_rows(answer); }

// The rows of one page of an owner's listing, which is paged here: a list, or a mapping's
// "results" list. Anything else (a 2xx answer such as {"detail": ...}) holds no listing, and
// reading it as no rows would end the owner's listing and answer it empty. The rows are moved
// out of the answer: a listing page holds up to a thousand of them.
Json listing_rows_of(Json answer) {
  constexpr std::string_view what = "Memory server listing answer";
  if (answer.is_array()) return answer;
  host::require_object(answer, what);
  return std::move(host::require_array(host::json_member(answer, "results", what),
                                       "Memory server listing answer['results']"));
}

// A row's "id", or null when it has none.
Json row_id_or_null(const Json& row) {
  if (!row.is_object()) return nullptr;
  auto it = row.find("id");
  return it == row.end() ? Json(nullptr) : *it;
}

std::optional<long long> positive_integer(const Json& value) {
  if (!value.is_number_integer() || value.get<long long>() < 1) return std::nullopt;
  return value.get<long long>();
}

// The merged answer being built: the shape of the first answer that came (a mapping keeps its
// other entries) and the rows, each "id" once.
class MergedAnswer {
 public:
  void keep_shape(const Json& answer) {
    if (_shape.is_null()) _shape = answer;
  }
  void add(Json row) {
    const Json id = row_id_or_null(row);
    if (!id.is_null() && !_ids.insert(id).second) return;
    _rows.push_back(std::move(row));
  }
  void sort_by_score() {
    auto score_of = [](const Json& row) {
      const Json score = row.is_object() ? row.value("score", Json()) : Json();
      return score.is_number() ? score.get<double>() : -std::numeric_limits<double>::infinity();
    };
    std::stable_sort(_rows.begin(), _rows.end(),
                     [&](const Json& a, const Json& b) { return score_of(a) > score_of(b); });
  }
  void cut(std::size_t limit) {
    if (_rows.size() > limit) _rows.resize(limit);
  }

  Json rows() && {
    Json list = Json::array();
    for (Json& row : _rows) list.push_back(std::move(row));
    return list;
  }
  // A list when the first answer was one, else a mapping holding "results" (the first
  // answer's other entries kept, when it was a mapping).
  Json answer() && {
    Json shape = std::move(_shape);
    Json list = std::move(*this).rows();
    if (shape.is_array()) return list;
    if (!shape.is_object()) shape = Json::object();
    shape["results"] = std::move(list);
    return shape;
  }

 private:
  Json _shape;
  std::vector<Json> _rows;
  std::set<Json> _ids;
};

}  // namespace

// ---- Owners ------------------------------------------------------------------------------------

namespace {

// The options of each owner: `options` with its filters replaced by each of `parts` in turn.
std::vector<Json> options_per_owner_part(const Json& options, std::vector<Json> parts) {
  std::vector<Json> owners;
  for (Json& part : parts) {
    Json owner = options;
    owner["filters"] = std::move(part);
    owners.push_back(std::move(owner));
  }
  return owners;
}

}  // namespace

std::vector<Json> AsyncSelfHostedMemoryClient::_owners(const Json& options) {
  std::vector<Json> parts = _split_by_owner(_option(options, "filters"));
  if (parts.empty()) return {options};
  return options_per_owner_part(options, std::move(parts));
}

host::Task<Json> AsyncSelfHostedMemoryClient::_by_owner(OnceRequest once, Json options,
                                                        MergeAnswers merge) {
  std::vector<Json> parts = _split_by_owner(_option(options, "filters"));
  // One owner, the common case: its options go to the request as they are, not copied.
  if (parts.empty()) co_return co_await (this->*once)(std::move(options));

  std::vector<Json> answers;
  for (Json& owner : options_per_owner_part(options, std::move(parts)))
    answers.push_back(co_await (this->*once)(std::move(owner)));
  co_return merge(answers, options);
}

Json AsyncSelfHostedMemoryClient::_merge_answers(const std::vector<Json>& answers, bool by_score,
                                                 std::optional<long long> limit) {
  MergedAnswer merged;
  for (const Json& answer : answers) {
    merged.keep_shape(answer);
    // A row both owners' alternatives match comes back twice; it is one memory.
    for (const Json& row : rows_of(answer)) merged.add(row);
  }
  if (by_score) merged.sort_by_score();
  if (limit && *limit >= 0) merged.cut(static_cast<std::size_t>(*limit));
  return std::move(merged).answer();
}

// ---- Listing -----------------------------------------------------------------------------------

namespace {

// The rows of `rows` that `selection` keeps, each new id once; whether any id was new. The
// rows are moved, not copied, on their way to `into`.
bool take_new_rows(Json rows, const SelfHostedFilters& selection, std::set<Json>& ids, Json& into) {
  bool brought_new_id = false;
  Json fresh = Json::array();
  for (Json& row : rows) {
    const Json id = row_id_or_null(row);
    if (!id.is_null() && !ids.insert(id).second) continue;
    brought_new_id = true;
    fresh.push_back(std::move(row));
  }
  for (Json& row : selection.keep_selected(std::move(fresh))) into.push_back(std::move(row));
  return brought_new_id;
}

}  // namespace

host::Task<AsyncSelfHostedMemoryClient::OwnerWindow> AsyncSelfHostedMemoryClient::_owner_window(
    Json owner, std::optional<std::size_t> wanted) {
  const std::optional<Json> tree = _parse_filters(_option(owner, "filters"));
  // The server's listing reads no filters: the whole tree is applied to the rows it answers.
  const SelfHostedFilters selection = filters_applied_here(tree ? *tree : Json());
  OwnerWindow window;
  std::set<Json> ids;
  mem0::ListingWalk walk("get_all");
  for (long long page = 1;; ++page) {
    walk.next_page();
    Json page_answer = co_await _owner_page(owner, page);
    // A 404 after the first page: the owner has ended.
    Json rows = page_answer.is_null() ? Json::array() : listing_rows_of(std::move(page_answer));
    const std::size_t row_count = rows.size();
    walk.add_rows(row_count);
    // An empty page after a full one: an older server's owner has ended right at a page's end.
    if (row_count == 0) break;
    const bool brought_new_id = take_new_rows(std::move(rows), selection, ids, window.rows);
    if (page > 1 && !brought_new_id) {
      // The same rows again: the server has no offset, and its listing ends at its reach.
      window.complete = false;
      break;
    }
    if (static_cast<long long>(row_count) < LISTING_REACH) break;
    if (wanted && window.rows.size() >= *wanted) {
      window.complete = false;
      break;
    }
  }
  co_return window;
}

host::Task<Json> AsyncSelfHostedMemoryClient::_owner_page(Json owner, long long page) {
  // top_k is what today's server reads; page and page_size what older servers read. Either
  // way one request answers the same first rows of the owner.
  owner["page"] = page;
  owner["page_size"] = LISTING_REACH;
  owner["top_k"] = LISTING_REACH;
  bool past_last_page = false;
  Json answer;
  try {
    answer = co_await _get_all_once(std::move(owner));
  } catch (const http::HTTPStatusError& e) {
    // Some servers answer a page past the last one with 404 instead of an empty page; on the
    // first page a 404 is a real failure.
    if (e.status_code() != 404 || page <= 1) throw;
    past_last_page = true;
  }
  if (past_last_page) co_return nullptr;
  co_return answer;
}

host::Task<Json> AsyncSelfHostedMemoryClient::get_all(Json kwargs) {
  Json options = _options_of(std::move(kwargs));
  const Json page_option = _option(options, "page");
  const long long page = page_option.is_null() ? 1 : positive_integer(page_option).value_or(1);
  const std::optional<long long> page_size = positive_integer(_option(options, "page_size"));
  std::optional<std::size_t> wanted;
  if (page_size && page <= std::numeric_limits<long long>::max() / *page_size)
    wanted = static_cast<std::size_t>(page * *page_size);

  MergedAnswer merged;
  bool complete = true;
  for (Json& owner : _owners(options)) {
    OwnerWindow window = co_await _owner_window(std::move(owner), wanted);
    for (Json& row : window.rows) merged.add(std::move(row));
    // The rows of later owners come after those this one holds beyond the server's reach, at
    // places nobody can know: the merged listing is known only this far.
    if (!window.complete) {
      complete = false;
      break;
    }
  }
  Json rows = std::move(merged).rows();
  if (!page_size) {
    if (!complete) _warn_listing_past_reach(rows.size());
    co_return Json{{"results", std::move(rows)}};
  }

  const std::size_t start = wanted ? *wanted - static_cast<std::size_t>(*page_size) : rows.size();
  if (start >= rows.size() && !complete) {
    _warn_listing_past_reach(rows.size());
    throw host::in_own_words(host::ValueError("The memory server lists at most " + std::to_string(LISTING_REACH) +
                           " memories of an owner: page " + std::to_string(page) + " of " +
                           std::to_string(*page_size) + " lies past them"));
  }
  Json slice = Json::array();
  for (std::size_t i = start; i < rows.size() && i < start + static_cast<std::size_t>(*page_size); ++i)
    slice.push_back(std::move(rows[i]));
  // A short page of an owner the server lists only in part: the rest lie past its reach.
  if (!complete && slice.size() < static_cast<std::size_t>(*page_size)) _warn_listing_past_reach(rows.size());
  co_return Json{{"results", std::move(slice)}};
}

host::Task<Json> AsyncSelfHostedMemoryClient::list_all(Json kwargs) {
  Mem0Listing listing = co_await list_window(std::move(kwargs));
  // Rows the server could not reach may be the ones asked for: none found is no answer.
  if (listing.rows.empty() && listing.cut)
    throw host::in_own_words(host::ValueError("The memory server lists at most " + std::to_string(LISTING_REACH) +
                           " memories of an owner, and none of those it lists are the ones asked for"));
  co_return std::move(listing.rows);
}

host::Task<Mem0Listing> AsyncSelfHostedMemoryClient::list_window(Json kwargs) {
  Json options = _options_of(std::move(kwargs));
  MergedAnswer merged;
  bool complete = true;
  for (Json& owner : _owners(options)) {
    OwnerWindow window = co_await _owner_window(std::move(owner), std::nullopt);
    complete = complete && window.complete;
    for (Json& row : window.rows) merged.add(std::move(row));
  }
  Mem0Listing listing{.rows = std::move(merged).rows(), .cut = !complete};
  if (listing.cut) _warn_listing_past_reach(listing.rows.size());
  co_return listing;
}

void AsyncSelfHostedMemoryClient::_warn_listing_past_reach(std::size_t rows) {
  _logger()->warning("memory_listing_incomplete rows=%s reach=%s cause=the memory server lists at most %s "
                     "memories of an owner and has no offset; those past them are not in this listing",
                     rows, LISTING_REACH, LISTING_REACH);
}

}  // namespace vesk_memory::clients
