// Requests whose filter tree covers several owners. The server filters by one owner per
// request, so each owner is asked on its own and the answers are merged here.
//
// A split listing is one sequence: the first owner's rows in the server's order, then the next
// owner's rows that no earlier owner listed. Page p of size n is the slice [(p-1)n, pn) of it,
// and every owner is read in pages of size n. Finding a slice needs the sizes of the owners
// before it, and the server gives no counts:
// - owners that name one identifier with different values share no row, so a slice is found
//   from page positions: the owner page holding the slice's start, and, when the start lies
//   past that owner's end, a search for its last page (a few requests, however deep the page);
// - owners that may share rows (a user's two buckets, where a row whose user and agent are the
//   same person is in both) are read from their first row, since a row left out shifts every
//   later place; page p then costs about p requests.
// A whole listing (list_all) reads each owner to its own end once, so the client template's
// scope enumeration, which reads every page, stays linear. Every walk over pages here stops at
// the listing caps of mem0/answer_bounds.hpp (a service whose listing never ends).
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <limits>
#include <set>
#include <utility>

#include "http/errors.hpp"
#include "mem0/answer_bounds.hpp"
#include "vesk_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_client.hpp"

namespace vesk_memory::clients {

namespace {

using host::Json;

// The rows of one owner's listing or search answer, read as the client template reads a
// whole answer, so a malformed one fails the call whichever way the request was split.
Json rows_of(const Json& answer) { return mem0_answer_rows(answer); }

// A row's "id", or null when it has none.
Json id_of(const Json& row) {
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
  void add(const Json& row) {
    const Json id = id_of(row);
    if (!id.is_null() && !_ids.insert(id).second) return;
    _rows.push_back(row);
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

bool AsyncSelfHostedMemoryClient::_owners_disjoint(const std::vector<Json>& owners) const {
  // The identifiers each owner's requests carry, as the server filters by them.
  std::vector<Json> identifiers;
  for (const Json& owner : owners) {
    Json ids = Json::object();
    _ensure_identifiers(ids, owner);
    identifiers.push_back(std::move(ids));
  }
  auto conflict = [](const Json& a, const Json& b) {
    for (const auto& [key, value] : a.items())
      if (auto other = b.find(key); other != b.end() && *other != value) return true;
    return false;
  };
  for (std::size_t i = 0; i < identifiers.size(); ++i)
    for (std::size_t j = i + 1; j < identifiers.size(); ++j)
      if (!conflict(identifiers[i], identifiers[j])) return false;
  return true;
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

host::Task<Json> AsyncSelfHostedMemoryClient::get_all(Json kwargs) {
  Json options = _options_of(std::move(kwargs));
  std::vector<Json> parts = _split_by_owner(_option(options, "filters"));
  // One owner, the common case: its options go to the request as they are, not copied.
  if (parts.empty()) co_return co_await _get_all_once(std::move(options));
  std::vector<Json> owners = options_per_owner_part(options, std::move(parts));

  const Json page_option = _option(options, "page");
  const std::optional<long long> page =
      page_option.is_null() ? std::optional<long long>(1) : positive_integer(page_option);
  const std::optional<long long> page_size = positive_integer(_option(options, "page_size"));
  if (!page || !page_size) {
    // No page to cut out: each owner answers the request as given (the server's own page
    // size, or its refusal of the values).
    co_return co_await _by_owner(&AsyncSelfHostedMemoryClient::_get_all_once, std::move(options),
                                 [](const std::vector<Json>& answers, const Json&) {
                                   return _merge_answers(answers, false, std::nullopt);
                                 });
  }
  if (*page - 1 > std::numeric_limits<long long>::max() / *page_size)
    co_return Json{{"results", Json::array()}};  // past any listing there can be

  const long long start = (*page - 1) * *page_size;
  if (_owners_disjoint(owners))
    co_return co_await _slice_disjoint(std::move(owners), start, *page_size);
  co_return co_await _slice_by_reading(std::move(owners), start, *page_size);
}

host::Task<Json> AsyncSelfHostedMemoryClient::list_all(Json kwargs) {
  Json options = _options_of(std::move(kwargs));
  const long long page_size =
      positive_integer(_option(options, "page_size")).value_or(LIST_ALL_PAGE_SIZE);

  MergedAnswer merged;
  mem0::ListingWalk walk("list_all");
  for (Json& owner : _owners(options)) {
    std::set<Json> owner_ids;
    for (long long page = 1;; ++page) {
      walk.next_page();
      const Json rows = rows_of(co_await _owner_page(owner, page, page_size));
      walk.add_rows(rows.size());
      bool brought_new_id = false;
      for (const Json& row : rows) {
        const Json id = id_of(row);
        if (!id.is_null() && owner_ids.insert(id).second) brought_new_id = true;
        merged.add(row);
      }
      // A page that repeats only ids this owner gave already: the server ignores "page".
      if (static_cast<long long>(rows.size()) < page_size || (page > 1 && !brought_new_id))
        break;
    }
  }
  co_return std::move(merged).rows();
}

host::Task<Json> AsyncSelfHostedMemoryClient::_owner_page(Json owner, long long page,
                                                          long long page_size) {
  owner["page"] = page;
  owner["page_size"] = page_size;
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

host::Task<long long> AsyncSelfHostedMemoryClient::_owner_size(Json owner, long long full_pages,
                                                               long long max_page,
                                                               long long page_size) {
  // Pages up to `full` are full, pages from `empty` on hold no row. Probe forward by doubling
  // until an empty page is met, then halve the gap; a short page is the last one.
  long long full = full_pages;
  long long empty = max_page + 1;
  bool met_empty = false;
  while (full + 1 < empty) {
    const long long page = met_empty ? full + (empty - full) / 2
                                     : std::min(std::max(full * 2, full + 1), empty - 1);
    const auto rows =
        static_cast<long long>(rows_of(co_await _owner_page(owner, page, page_size)).size());
    if (rows > 0 && rows < page_size) co_return (page - 1) * page_size + rows;
    if (rows == 0) {
      empty = page;
      met_empty = true;
    } else {
      full = page;
    }
  }
  co_return full * page_size;
}

host::Task<Json> AsyncSelfHostedMemoryClient::_slice_disjoint(std::vector<Json> owners,
                                                              long long start,
                                                              long long page_size) {
  MergedAnswer merged;
  mem0::ListingWalk walk("get_all");
  long long taken = 0;   // places of the slice filled
  long long before = 0;  // rows of the owners already passed
  for (Json& owner : owners) {
    // Where this owner's part of the slice begins: its first row once the slice has begun.
    long long local = taken == 0 ? start - before : 0;
    assert(local >= 0);  // an owner is passed only when the slice starts after its end
    long long full_pages = 0;  // this owner's pages known full: up to the last full one seen
    for (;;) {
      const long long page = local / page_size + 1;
      walk.next_page();
      const Json answer = co_await _owner_page(owner, page, page_size);
      if (!answer.is_null()) merged.keep_shape(answer);
      const Json rows = rows_of(answer);
      walk.add_rows(rows.size());
      const auto count = static_cast<long long>(rows.size());
      for (long long i = local % page_size; i < count && taken < page_size; ++i, ++taken)
        merged.add(rows[static_cast<std::size_t>(i)]);
      if (taken == page_size) co_return std::move(merged).answer();
      if (count < page_size) {
        // The owner ends on this page, or before it when the page is empty past page 1.
        long long size = (page - 1) * page_size + count;
        if (count == 0 && page > 1)
          size = co_await _owner_size(owner, full_pages, page - 1, page_size);
        before += size;
        break;
      }
      full_pages = page;
      local = page * page_size;
    }
  }
  co_return std::move(merged).answer();
}

host::Task<Json> AsyncSelfHostedMemoryClient::_slice_by_reading(std::vector<Json> owners,
                                                                long long start,
                                                                long long page_size) {
  MergedAnswer merged;
  mem0::ListingWalk walk("get_all");
  std::set<Json> listed_ids;  // over every owner read so far
  long long place = 0;        // the next row's place in the merged listing
  for (Json& owner : owners) {
    std::set<Json> owner_ids;
    for (long long page = 1;; ++page) {
      walk.next_page();
      const Json answer = co_await _owner_page(owner, page, page_size);
      if (!answer.is_null()) merged.keep_shape(answer);
      const Json rows = rows_of(answer);
      walk.add_rows(rows.size());
      bool brought_new_id = false;
      for (const Json& row : rows) {
        const Json id = id_of(row);
        if (!id.is_null()) {
          if (!owner_ids.insert(id).second) continue;  // a repeated page
          brought_new_id = true;
          if (!listed_ids.insert(id).second) continue;  // an earlier owner listed it
        }
        if (place >= start) merged.add(row);
        if (++place == start + page_size) co_return std::move(merged).answer();
      }
      if (static_cast<long long>(rows.size()) < page_size || (page > 1 && !brought_new_id))
        break;
    }
  }
  co_return std::move(merged).answer();
}

}  // namespace vesk_memory::clients
