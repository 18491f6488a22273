// ElasticsearchDB's list cursor: a listing walked page after page from one point in time, each
// page continuing after the sort values of the last row before it (search_after), so no page
// depends on an offset and the result window never applies. A walk dropped while its point in
// time is open hands the release to a worker thread: the thread that drops it may be an event
// loop's.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/json_fields.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_config.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_detail.hpp"

namespace vesk_memory::clients {

using host::Json;

namespace {

bool names_shard_doc(const Json& clause) {
  return clause == "_shard_doc" || (clause.is_object() && clause.contains("_shard_doc"));
}

// The listing sort made total: rows that tie on every listed field are told apart by the
// point in time's tiebreaker, so search_after neither skips nor repeats them. Elasticsearch
// itself breaks such ties in the same shard and document order when it pages by offset.
Json total_order(const Json& sort) {
  Json clauses = sort.is_array() ? sort : Json::array({sort});
  if (std::none_of(clauses.begin(), clauses.end(), names_shard_doc)) clauses.push_back({{"_shard_doc", "asc"}});
  return clauses;
}

// Releases one point in time; a failure is logged, never raised.
void close_point_in_time_quietly(const elasticsearch::Elasticsearch& client, const std::string& id) noexcept {
  try {
    client.close_point_in_time({.id = id});
  } catch (const host::Exception& e) {
    // The point in time lapses by itself once its keep-alive passes.
    try {
      es_detail::logger()->warning("mem0_sdk_elasticsearch_list_cursor_close_failed error_type=%s", e.class_name());
    } catch (...) {
      // No memory for the line's text: the line is best effort.
    }
  } catch (...) {
    // Out of memory or cancelled: it lapses all the same; nothing may leave this function.
  }
}

// Opens the walk's point in time and returns its id; called by next() and skip() alone, which
// run while the store stands.
using PointInTimeOpener = std::function<std::string()>;

class ElasticsearchListCursor final : public mem0::ListCursor {
 public:
  // `recheck`: the filter each row must pass, when the query may select more rows than it.
  ElasticsearchListCursor(std::shared_ptr<const elasticsearch::Elasticsearch> client, PointInTimeOpener open,
                          std::string collection, Json query,
                          Json sort, std::optional<mem0::Filter> recheck)
      : _client(std::move(client)),
        _open(std::move(open)),
        _collection(std::move(collection)),
        _query(std::move(query)),
        _sort(std::move(sort)),
        _recheck(std::move(recheck)) {}

  ~ElasticsearchListCursor() override {
    if (!_pit_id) return;
    // Sent from a worker, never from here: the walk may end on an event loop's thread (a
    // failed or cancelled walk), which must not wait for Elasticsearch.
    try {
      host::run_detached_in_thread(
          [client = _client, id = std::move(*_pit_id)] { close_point_in_time_quietly(*client, id); });
    } catch (...) {
      // Not even queued: the point in time lapses by itself once its keep-alive passes.
    }
  }

  std::vector<mem0::OutputData> next(std::int64_t limit) override {
    std::vector<mem0::OutputData> rows;
    while (!_ended && static_cast<std::int64_t>(rows.size()) < limit) {
      const std::int64_t size = std::min(limit - static_cast<std::int64_t>(rows.size()), DEFAULT_MAX_RESULT_WINDOW);
      std::size_t position = 0;
      for (const Json& hit : _page(size, /*with_source=*/true)) {
        std::optional<mem0::OutputData> row = es_detail::row_of(hit, position++);
        if (row && (!_recheck || _recheck->matches(*row->payload))) rows.push_back(std::move(*row));
      }
    }
    return rows;
  }

  std::int64_t skip(std::int64_t count) override {
    std::int64_t passed = 0;
    // Rows the filter decides are read whole, and passed only when they pass it.
    while (!_ended && passed < count && _recheck) passed += static_cast<std::int64_t>(next(count - passed).size());
    while (!_ended && passed < count) {
      passed += static_cast<std::int64_t>(_page(std::min(count - passed, DEFAULT_MAX_RESULT_WINDOW), false).size());
    }
    return passed;
  }

  void close() noexcept override {
    _ended = true;
    if (!_pit_id) return;
    const std::string id = std::move(*_pit_id);
    _pit_id.reset();
    close_point_in_time_quietly(*_client, id);
  }

 private:
  // The hits of one search of at most `size` rows after the last row seen. A short page ends
  // the walk and closes its point in time.
  Json _page(std::int64_t size, bool with_source) {
    if (!_pit_id) _pit_id = _open();
    Json body = {{"query", _query},
                 {"size", size},
                 {"sort", _sort},
                 {"pit", {{"id", *_pit_id}, {"keep_alive", LIST_CURSOR_KEEP_ALIVE}}},
                 {"track_total_hits", false}};
    if (!with_source) body["_source"] = false;
    if (!_search_after.is_null()) body["search_after"] = _search_after;
    constexpr std::string_view ANSWER = "Elasticsearch listing answer";
    Json response = _client->search({.body = std::move(body)}).body;
    const Json& outer = host::require_object(host::json_member(host::require_object(response, ANSWER), "hits", ANSWER),
                                             "Elasticsearch listing answer['hits']");
    // Elasticsearch may hand out a new id for the same point in time; the latest one is used.
    if (const Json* pit_id = host::json_find(response, "pit_id", ANSWER); pit_id && pit_id->is_string()) {
      _pit_id = pit_id->get<std::string>();
    }
    const Json& hits = host::require_array(host::json_member(outer, "hits", "Elasticsearch listing answer['hits']"),
                                           "Elasticsearch listing answer['hits']['hits']");
    // A walk reads until a short page: a page larger than asked for, or one ending where the
    // last one did (a server ignoring search_after), would keep it reading without end.
    if (static_cast<std::int64_t>(hits.size()) > size) {
      es_detail::logger()->warning("mem0_sdk_elasticsearch_list_page_refused hits=%s page_size=%s", hits.size(), size);
      close();
      throw host::in_own_words(host::ValueError("Elasticsearch listing returned " + std::to_string(hits.size()) + " hits for a page of " +
                             std::to_string(size)));
    }
    if (!hits.empty()) {
      const Json& sort = host::require_array(host::json_member(hits.back(), "sort", "Elasticsearch listing hit"),
                                             "Elasticsearch listing hit['sort']");
      if (sort == _search_after) {
        es_detail::logger()->warning("mem0_sdk_elasticsearch_list_walk_stalled index=%s", _collection);
        close();
        throw host::in_own_words(host::ValueError("Elasticsearch listing did not advance past its previous page"));
      }
      _search_after = sort;
    }
    if (static_cast<std::int64_t>(hits.size()) < size) close();
    return std::move(response["hits"]["hits"]);
  }

  const std::shared_ptr<const elasticsearch::Elasticsearch> _client;
  const PointInTimeOpener _open;
  const std::string _collection;  // as a user knows it, for messages
  const Json _query;
  const Json _sort;
  const std::optional<mem0::Filter> _recheck;
  std::optional<std::string> _pit_id;
  Json _search_after;
  bool _ended = false;
};

}  // namespace

std::unique_ptr<mem0::ListCursor> ElasticsearchDB::open_list_cursor(const Json& filters) {
  EsFilter filter = _es_filter(filters);
  (void)_taken_target(false);
  return _open_list_cursor(std::move(filter));
}

std::unique_ptr<mem0::ListCursor> ElasticsearchDB::_open_list_cursor(EsFilter filter) {
  Json query = host::truthy(filter.query) ? std::move(filter.query) : Json{{"match_all", Json::object()}};
  // Opened on the taken index as every read is: a key refused the alias walks by the collection
  // name, and an index found gone or replaced is named.
  auto open = [this] {
    Json answer;
    _on_taken_index(/*writing=*/false, [&](const std::string& target) {
      answer = _client->open_point_in_time({.index = target, .keep_alive = std::string(LIST_CURSOR_KEEP_ALIVE)}).body;
    });
    const Json* id = answer.is_object() ? host::json_find(answer, "id", "Elasticsearch point-in-time answer") : nullptr;
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      throw host::in_own_words(host::ValueError("Elasticsearch listing could not open a point-in-time cursor."));
    }
    return id->get<std::string>();
  };
  return std::make_unique<ElasticsearchListCursor>(_client, std::move(open), _config.collection_name, std::move(query),
                                                   total_order(_memories_sort), std::move(filter.recheck));
}

}  // namespace vesk_memory::clients
