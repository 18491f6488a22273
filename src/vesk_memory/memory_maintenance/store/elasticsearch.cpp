// Construction and the point-in-time paged scan of the Elasticsearch maintenance store.
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"

#include <exception>
#include <utility>

#include "elasticsearch/client.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/configuration/shared/clone.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_lease.hpp"

namespace vesk_memory::memory_maintenance {

using host::Json;

namespace {

// A non-blank text, kept as it is.
std::optional<std::string> usable_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (host::py_strip(text).empty()) return std::nullopt;
  return text;
}

// The hit's sort values when they are a non-empty list.
std::optional<Json> extract_search_after_values(const Json& hit) {
  if (!hit.is_object()) return std::nullopt;
  auto sort = hit.find("sort");
  if (sort == hit.end() || !sort->is_array() || sort->empty()) return std::nullopt;
  return *sort;
}

}  // namespace

// Sorting by role, source and target first keeps the rows of one partition next to each other
// across page borders. Rows lacking a field come last for that key in either direction.
Json build_default_list_sort() {
  auto ascending = [](const char* field) {
    return Json{{field, {{"order", "asc"}, {"missing", "_last"}}}};
  };
  auto descending = [](const char* field) {
    return Json{{field, {{"order", "desc"}, {"missing", "_last"}}}};
  };
  // _shard_doc is unique within a point in time and breaks ties. Without it, rows with equal
  // values in all five fields could be skipped when a page ends between them, since search_after
  // resumes strictly past the given values.
  return Json::array({ascending("metadata.role"), ascending("metadata.source"), ascending("metadata.target"),
                      descending("metadata.updated_at"), descending("metadata.created_at"),
                      Json{{"_shard_doc", "desc"}}});
}

// With a lookback, one matching range is enough: for a lookback to 10 May, a row created on 1 May
// and updated on 12 May is kept. A row with neither timestamp matches no range and is left out.
Json build_elasticsearch_scan_query(const std::optional<host::UtcTime>& lookback_since) {
  if (!lookback_since) return Json{{"match_all", Json::object()}};
  const std::string since = format_elasticsearch_utc_timestamp(*lookback_since);
  return Json{{"bool",
               {{"should", Json::array({Json{{"range", {{"metadata.created_at", {{"gte", since}}}}}},
                                        Json{{"range", {{"metadata.updated_at", {{"gte", since}}}}}}})},
                {"minimum_should_match", 1}}}};
}

// Tolerates malformed hits: each part is copied only if its type fits, so a bad hit still yields a
// row, with the unreadable fields left at their defaults, instead of failing the page.
vesk_core::Chunk chunk_from_elasticsearch_hit(const Json& hit) {
  vesk_core::Chunk row;
  row.content = "";
  if (!hit.is_object()) return row;
  if (auto id = hit.find("_id"); id != hit.end() && id->is_string()) row.id = id->get<std::string>();
  if (auto source = hit.find("_source"); source != hit.end() && source->is_object()) {
    if (auto metadata = source->find("metadata"); metadata != source->end() && metadata->is_object()) {
      row.metadata = *metadata;
      if (auto data = metadata->find("data"); data != metadata->end() && data->is_string()) {
        row.content = data->get<std::string>();
      }
    }
  }
  // Elasticsearch sends a null _score when sorting by fields without score tracking, so rows from
  // scan_page normally carry no score.
  if (auto score = hit.find("_score"); score != hit.end() && score->is_number()) row.score = score->get<double>();
  return row;
}

ElasticsearchMemoryMaintenanceScanner::ElasticsearchMemoryMaintenanceScanner(Options options)
    : _clock(options.clock ? options.clock : &host::system_clock()) {
  // A section that is not a map and one without "config" both end as null here and raise the same
  // error.
  const host::Value* config = options.vector_store.is_map() ? options.vector_store.find("config") : nullptr;
  if (config == nullptr || !config->is_map()) {
    throw host::ValueError("Elasticsearch memory-maintenance scan requires a config mapping.");
  }
  // The pointer leads into the by-value options, which end with the constructor, so the scanner
  // keeps its own clone.
  _config = builder::clone_memory_config_payload(*config);
  const host::Value* collection_name = _config.find("collection_name");
  if (collection_name == nullptr || !collection_name->is_string() ||
      host::py_strip(collection_name->as_string()).empty()) {
    throw host::ValueError("Elasticsearch memory-maintenance scan requires collection_name.");
  }
  // The blank check strips only for the test; the name is stored with any surrounding spaces it
  // came with.
  _collection_name = collection_name->as_string();
  // The config checks come first, so even a caller who supplies a client must pass a config with a
  // collection_name.
  _client = options.client ? std::move(options.client) : build_elasticsearch_client(_config);
}

ElasticsearchMemoryMaintenanceScanner::~ElasticsearchMemoryMaintenanceScanner() = default;

host::Task<std::vector<vesk_core::Chunk>> ElasticsearchMemoryMaintenanceScanner::scan_page(ScanPageArgs args) {
  if (args.page < 1) throw host::ValueError("page must be at least 1");
  if (args.page_size < 1) throw host::ValueError("page_size must be at least 1");
  // Page 1 restarts at any moment, dropping a scan in progress. Other pages must match _next_page:
  // after page 1 it is 2, so asking for page 3 or for page 1's successor twice is refused before
  // any request.
  if (args.page == 1) {
    co_await _reset_scan_state();
    _page_size = args.page_size;
  } else if (args.page != _next_page) {
    throw host::ValueError("Elasticsearch memory-maintenance scan requires sequential page access.");
  } else if (_page_size != args.page_size) {
    throw host::ValueError("page_size must stay stable during one Elasticsearch memory-maintenance scan.");
  }

  const std::string pit_id = co_await _ensure_point_in_time();
  // The body names no index, because a point in time already fixes the index it reads and
  // Elasticsearch rejects a search giving both. Sending keep_alive with each page extends the
  // view's life, so it has to outlast the gap between two pages, not the whole scan.
  Json body{{"query", build_elasticsearch_scan_query(args.lookback_since)},
            {"sort", build_default_list_sort()},
            {"size", args.page_size},
            {"pit", {{"id", pit_id}, {"keep_alive", ELASTICSEARCH_SCAN_KEEP_ALIVE}}},
            {"_source", {{"includes", Json::array({"metadata"})}}}};
  // Unset on the first page, which therefore starts at the top of the sort order.
  if (_search_after) body["search_after"] = *_search_after;

  Json response;
  // C++ does not allow co_await inside a catch handler, so the error is kept here, the scan is
  // closed after the handler, and the error is then rethrown unchanged.
  std::exception_ptr search_error;
  try {
    response = co_await host::to_thread([client = _client, body = std::move(body)] {
      return client->search({.body = body}).body;
    });
  } catch (const host::Exception&) {
    search_error = std::current_exception();
  }
  if (search_error) {
    co_await _best_effort_reset_scan_state();
    std::rethrow_exception(search_error);
  }

  const Json& data = response_as_dict(response);
  // Elasticsearch may answer with a new point-in-time id, and the latest one must be used for the
  // next page and for closing. A blank or non-text id leaves the current one in place.
  if (auto id = data.find("pit_id"); id != data.end()) {
    if (auto text = usable_text(*id)) _pit_id = *text;
  }
  Json hits = Json::array();
  if (auto outer = data.find("hits"); outer != data.end() && outer->is_object()) {
    if (auto inner = outer->find("hits"); inner != outer->end() && inner->is_array()) hits = *inner;
  }
  // An empty page marks the end and closes the view. With 250 rows and a page size of 100, the
  // pages hold 100, 100 and 50 rows, and the fourth call returns none and resets the scan.
  if (hits.empty()) {
    co_await _reset_scan_state();
    co_return std::vector<vesk_core::Chunk>{};
  }

  // A page larger than asked for, or one that ends where the last one did (a server that
  // ignores search_after), would have a pass read without end: the scan stops with an error.
  if (hits.size() > static_cast<std::size_t>(args.page_size)) {
    elasticsearch_store_logger().warning("memory_maintenance_scan_page_refused collection=%s hits=%s page_size=%s",
                                         _collection_name, hits.size(), args.page_size);
    co_await _best_effort_reset_scan_state();
    throw host::ValueError("Elasticsearch memory-maintenance scan returned more hits than its page size.");
  }
  std::optional<Json> search_after = extract_search_after_values(hits.back());
  if (!search_after) {
    // Without a cursor the next page would start the view over again, and a pass asking for
    // pages until an empty one would never end.
    co_await _best_effort_reset_scan_state();
    throw host::ValueError("Elasticsearch memory-maintenance scan returned a hit without sort values.");
  }
  // On page 1 there is no earlier cursor, so this test applies from page 2 on.
  if (_search_after && *search_after == *_search_after) {
    elasticsearch_store_logger().warning("memory_maintenance_scan_stalled collection=%s page=%s", _collection_name,
                                         args.page);
    co_await _best_effort_reset_scan_state();
    throw host::ValueError("Elasticsearch memory-maintenance scan did not advance past its previous page.");
  }
  // The position moves only after every check has passed, so a refused page never becomes the
  // starting point of the next one.
  _search_after = std::move(search_after);
  _next_page = args.page + 1;

  std::vector<vesk_core::Chunk> rows;
  rows.reserve(hits.size());
  for (const Json& hit : hits) rows.push_back(chunk_from_elasticsearch_hit(hit));
  co_return rows;
}

// The view is opened on first need and reused by later pages. Its id is stored only once it proves
// to be non-blank text, so a failed open leaves no id behind to be closed.
host::Task<std::string> ElasticsearchMemoryMaintenanceScanner::_ensure_point_in_time() {
  if (_pit_id) co_return *_pit_id;
  Json response = co_await host::to_thread([client = _client, index = _collection_name] {
    return client->open_point_in_time({.index = index, .keep_alive = ELASTICSEARCH_SCAN_KEEP_ALIVE}).body;
  });
  const Json& data = response_as_dict(response);
  std::optional<std::string> id;
  if (auto found = data.find("id"); found != data.end()) id = usable_text(*found);
  if (!id) throw host::ValueError("Elasticsearch memory-maintenance scan could not open a point-in-time cursor.");
  _pit_id = *id;
  co_return *id;
}

// Sends a request only if a view is open; otherwise it just clears the fields. With _next_page
// back at 1, the next accepted call is page 1.
host::Task<void> ElasticsearchMemoryMaintenanceScanner::_reset_scan_state() {
  if (_pit_id) {
    co_await host::to_thread([client = _client, id = *_pit_id] { client->close_point_in_time({.id = id}); });
  }
  _page_size.reset();
  _next_page = 1;
  _pit_id.reset();
  _search_after.reset();
}

// Used where another error is about to be raised or the scanner is closing: a host exception from
// the reset is logged, so it cannot replace the error the caller needs to see.
host::Task<void> ElasticsearchMemoryMaintenanceScanner::_best_effort_reset_scan_state() {
  try {
    co_await _reset_scan_state();
  } catch (const host::Exception& error) {
    elasticsearch_store_logger().warning("memory_maintenance_scan_reset_failed collection=%s error_type=%s",
                                         _collection_name, error.class_name());
  }
}

host::Task<void> ElasticsearchMemoryMaintenanceScanner::close() {
  // Must precede the client's close, since ending the point in time still needs a request through
  // it.
  co_await _best_effort_reset_scan_state();
  co_await host::to_thread([client = _client] { client->close(); });
}

std::shared_ptr<MemoryMaintenanceLease> ElasticsearchMemoryMaintenanceScanner::create_maintenance_lease(
    std::string scheduler_key) {
  // The lock index name derives from the collection name alone, so scanners of one collection
  // arrive at the same lock index, while scheduler_key is passed on to the lease. The lease shares
  // the client, so closing this scanner closes the connections the lease uses as well.
  return std::make_shared<ElasticsearchMaintenanceLease>(ElasticsearchMaintenanceLease::Options{
      .client = _client,
      .lock_index = _collection_name + MAINTENANCE_LOCK_INDEX_SUFFIX,
      .scheduler_key = std::move(scheduler_key),
      .clock = _clock,
  });
}

}  // namespace vesk_memory::memory_maintenance
