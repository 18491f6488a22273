// Partition sizes from one paged composite aggregation over the memory index.
#include <set>
#include <utility>

#include "elasticsearch/client.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"

namespace vesk_memory::memory_maintenance {

using host::Json;

namespace {

// The entry `key` of `parent` when it is a mapping, else an empty mapping.
const Json& child_mapping(const Json& parent, const char* key) {
  // Either a non-object parent or a missing or non-object entry ends in the shared empty mapping,
  // so calls can be nested without checks between them.
  const Json& data = response_as_dict(parent);
  auto found = data.find(key);
  // The temporary Json() is null, not an object, so response_as_dict returns its static empty
  // mapping and the reference stays valid. Passing an empty object here instead would return a
  // reference to a dead temporary.
  return found == data.end() ? response_as_dict(Json()) : response_as_dict(*found);
}

const Json& partition_counts(const Json& response) {
  return child_mapping(child_mapping(response, "aggregations"), "partition_counts");
}

Json build_partition_count_body(const std::optional<host::UtcTime>& lookback_since, const Json& after_key) {
  auto terms = [](const char* field) {
    // Documents lacking the field get a bucket with a null key part, which
    // merge_partition_count_buckets skips.
    return Json{{"terms", {{"field", field}, {"missing_bucket", true}}}};
  };
  Json composite{{"size", ELASTICSEARCH_PARTITION_COUNT_PAGE_SIZE},
                 {"sources", Json::array({Json{{"role", terms("metadata.role")}},
                                          Json{{"source", terms("metadata.source")}},
                                          Json{{"target", terms("metadata.target")}}})}};
  // The first page is asked for with a null cursor and carries no "after"; later pages resume
  // behind the last bucket already read.
  if (after_key.is_object() && !after_key.empty()) composite["after"] = after_key;
  // Size 0 suppresses the search hits, so the answer carries just the aggregation.
  return Json{{"size", 0},
              {"query", build_elasticsearch_scan_query(lookback_since)},
              {"aggs", {{"partition_counts", {{"composite", std::move(composite)}}}}},
              {"_source", false}};
}

// Compact, sorted-key, ASCII-only JSON: equal cursors give equal texts.
std::string cursor_signature(const Json& after_key) {
  try {
    return host::json_dumps(after_key, {.ensure_ascii = true, .sort_keys = true, .separators = host::COMPACT_SEPARATORS});
  } catch (const host::Exception&) {
    // Must stay inside the handler: current_exception() captures the serialization error being
    // handled, which is then kept as the cause.
    host::ValueError error("Elasticsearch partition-count pagination returned an invalid after_key.");
    error.set_cause(std::current_exception());
    throw error;
  }
}

// Malformed buckets are skipped one by one rather than failing the page. Counts are assigned, not
// added, so a bucket that maps to an already stored lookup key replaces the earlier count.
void merge_partition_count_buckets(MemoryPartitionSizes& sizes, const Json& response) {
  const Json& counts = partition_counts(response);
  auto buckets = counts.find("buckets");
  if (buckets == counts.end() || !buckets->is_array()) return;
  for (const Json& bucket : *buckets) {
    if (!bucket.is_object()) continue;
    const Json& key = child_mapping(bucket, "key");
    const Json role = key.value("role", Json());
    const Json source = key.value("source", Json());
    const Json target = key.value("target", Json());
    if (!role.is_string() || !source.is_string() || !target.is_string()) continue;
    auto count = bucket.find("doc_count");
    if (count == bucket.end() || !count->is_number_integer()) continue;
    sizes[build_memory_partition_lookup_key({.role = role.get_ref<const std::string&>(),
                                             .source = source.get_ref<const std::string&>(),
                                             .target = target.get_ref<const std::string&>()})] =
        count->get<std::int64_t>();
  }
}

}  // namespace

host::Task<std::optional<MemoryPartitionSizes>> ElasticsearchMemoryMaintenanceScanner::count_partition_sizes(
    CountPartitionSizesArgs args) {
  Json after_key;
  std::set<std::string> seen_after_keys;
  MemoryPartitionSizes sizes;
  // At 1000 buckets a page and 10000 pages, the scan stops at 10 million buckets. Running out of
  // pages throws, so a caller does not get partial totals.
  for (int page = 0; page < ELASTICSEARCH_MAX_PARTITION_COUNT_PAGES; ++page) {
    Json body = build_partition_count_body(args.lookback_since, after_key);
    // The search blocks, so it runs on a worker thread; the lambda owns its client, index and body
    // and does not touch this object.
    Json response = co_await host::to_thread([client = _client, index = _collection_name, body = std::move(body)] {
      return client->search({.index = index, .body = body}).body;
    });
    merge_partition_count_buckets(sizes, response);
    const Json& counts = partition_counts(response);
    auto next = counts.find("after_key");
    // Tested after the merge, so buckets on a page without a cursor still count.
    if (next == counts.end() || !next->is_object() || next->empty()) co_return sizes;
    // Every cursor of the call is remembered, so a cycle is refused as well as a repeat.
    if (!seen_after_keys.insert(cursor_signature(*next)).second) {
      throw host::ValueError("Elasticsearch partition-count pagination did not advance after_key.");
    }
    // Copied because `next` points into `response`, which is destroyed at the end of the
    // iteration.
    after_key = *next;
  }
  throw host::RuntimeError("Elasticsearch partition-count pagination exceeded the maximum page limit.");
}

}  // namespace vesk_memory::memory_maintenance
