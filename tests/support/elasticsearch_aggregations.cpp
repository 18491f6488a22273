/*
 * Answers a search's aggregations by sorting its matched documents into composite buckets. Each
 * source is parsed and its field resolved for the search's sources; each document then yields key
 * tuples, and equal tuples are counted together. The buckets are sorted, cut by the "after" cursor
 * and then by "size", and written out with the last key as the next cursor. A malformed request
 * ends the whole run with a failure.
 */
#include "support/elasticsearch_aggregations.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "support/elasticsearch_keys.hpp"
#include "support/elasticsearch_values.hpp"

namespace test_support::es {

using host::Json;

namespace {

// One parsed "terms" source. `refs` is indexed by Matched::source_position, so a field can resolve
// differently for each source of the search.
struct CompositeSource {
  std::string name;
  std::string field;
  bool missing_bucket = false;
  bool desc = false;
  bool missing_first = true;
  std::vector<std::optional<FieldRef>> refs;
};

// Every key tuple one document falls into (several for multi-valued fields, none when a
// field is missing without a missing bucket).
std::vector<std::vector<Json>> bucket_keys(const std::vector<CompositeSource>& sources, const Matched& m) {
  // Starts with one empty tuple for the first source to extend; with an empty list the loops below
  // would produce nothing.
  std::vector<std::vector<Json>> tuples{{}};
  for (const auto& source : sources) {
    auto values = key_values(source.refs[m.source_position], m.document->source);
    // Sorted first because std::unique drops only neighbouring duplicates. A field holding ["b",
    // "a", "b"] gives a and b, so the document counts once in each bucket.
    std::sort(values.begin(), values.end(), [](const Json& a, const Json& b) { return compare_present(a, b) < 0; });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (values.empty()) {
      // One missing field drops the document from the aggregation, whatever the other sources
      // hold.
      if (!source.missing_bucket) return {};
      values.push_back(nullptr);
    }
    // Builds the cross product: two values in the first source and three in the second give six
    // tuples.
    std::vector<std::vector<Json>> next;
    for (const auto& tuple : tuples) {
      for (const auto& value : values) {
        next.push_back(tuple);
        next.back().push_back(value);
      }
    }
    tuples = std::move(next);
  }
  return tuples;
}

Json run_composite(const std::string& name, const Json& definition, const std::vector<Matched>& hits,
                   const std::vector<SearchSource>& search_sources) {
  if (!definition.is_object() || !definition.contains("sources") || !definition["sources"].is_array()) {
    fail(400, "parsing_exception", "[composite] aggregation [" + name + "] requires [sources]");
  }
  std::vector<CompositeSource> sources;
  for (const auto& entry : definition["sources"]) {
    if (!entry.is_object() || entry.size() != 1) fail(400, "parsing_exception", "[composite] malformed source");
    const Json& spec = entry.begin().value();
    if (!spec.is_object() || !spec.contains("terms")) {
      bad_request("the stand-in supports only [terms] composite sources");
    }
    const Json& terms = spec["terms"];
    CompositeSource source{entry.begin().key(), terms.value("field", std::string())};
    source.missing_bucket = terms.value("missing_bucket", false);
    if (terms.contains("order")) source.desc = parse_order(terms["order"]);
    // Without "missing_order", nulls come first in ascending order and last in descending order.
    source.missing_first = terms.contains("missing_order") ? terms["missing_order"] == "first" : !source.desc;
    source.refs = resolve_in_sources(source.field, search_sources);
    sources.push_back(std::move(source));
  }
  const auto size = definition.value("size", std::int64_t{10});
  // Compares source by source, the first difference deciding, each with its own direction.
  // Grouping, sorting and the "after" cut share this order, so they must keep agreeing for paging
  // to work.
  const auto compare = [&](const std::vector<Json>& a, const std::vector<Json>& b) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const int c = compare_keys(a[i], b[i], sources[i].desc, sources[i].missing_first);
      if (c != 0) return c;
    }
    return 0;
  };

  std::vector<std::pair<std::vector<Json>, std::int64_t>> buckets;
  for (const Matched& m : hits) {
    for (auto& tuple : bucket_keys(sources, m)) {
      auto it = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return compare(b.first, tuple) == 0; });
      if (it == buckets.end()) {
        // The tuple may be moved here because the search that read it has finished.
        buckets.emplace_back(std::move(tuple), 1);
      } else {
        ++it->second;
      }
    }
  }
  std::sort(buckets.begin(), buckets.end(), [&](const auto& a, const auto& b) { return compare(a.first, b.first) < 0; });

  if (definition.contains("after")) {
    const Json& after = definition["after"];
    if (!after.is_object() || after.size() != sources.size()) {
      bad_request("[after] has " + std::to_string(after.is_object() ? after.size() : 0) +
                  " value(s) but [sources] has " + std::to_string(sources.size()));
    }
    std::vector<Json> after_tuple;
    for (const auto& source : sources) {
      if (!after.contains(source.name)) bad_request("Missing value for [after." + source.name + "]");
      const Json& value = after[source.name];
      // A null cursor value can only come from a missing bucket, so it is refused for a source
      // without one.
      if (value.is_null() && !source.missing_bucket) {
        bad_request("Cannot set after key in the composite aggregation [" + name + "] - missing bucket [" +
                    source.name + "] requires [missing_bucket] to be set to true");
      }
      after_tuple.push_back(value);
    }
    // The cursor is exclusive: with keys a, b, c and "after" b, only c stays. This must precede
    // the size cut, or buckets of earlier pages would use up the page. The cursor need not match
    // an existing bucket.
    std::erase_if(buckets, [&](const auto& b) { return compare(b.first, after_tuple) <= 0; });
  }
  if (buckets.size() > static_cast<std::size_t>(size)) buckets.resize(static_cast<std::size_t>(size));

  Json out_buckets = Json::array();
  // Stays null when no bucket is left, and "after_key" is then omitted, which tells a paging
  // client to stop.
  Json last_key;
  for (const auto& [tuple, count] : buckets) {
    Json key = Json::object();
    for (std::size_t i = 0; i < sources.size(); ++i) key[sources[i].name] = tuple[i];
    out_buckets.push_back({{"key", key}, {"doc_count", count}});
    last_key = key;
  }
  Json result = Json::object();
  if (!last_key.is_null()) result["after_key"] = last_key;
  result["buckets"] = std::move(out_buckets);
  return result;
}

}  // namespace

Json run_aggregations(const Json& aggs, const std::vector<Matched>& hits, const std::vector<SearchSource>& sources) {
  if (!aggs.is_object()) fail(400, "parsing_exception", "[aggs] must be an object");
  Json out = Json::object();
  for (const auto& [name, definition] : aggs.items()) {
    // The single key is the aggregation type. Sub-aggregations would sit beside it as a second
    // key, so the size check refuses them too.
    if (!definition.is_object() || definition.size() != 1) {
      bad_request("the stand-in supports one aggregation type per aggregation and no sub-aggregations: [" + name + "]");
    }
    const std::string type = definition.begin().key();
    if (type != "composite") fail(400, "parsing_exception", "Unknown aggregation type [" + type + "] did you mean [composite]?");
    out[name] = run_composite(name, definition.begin().value(), hits, sources);
  }
  return out;
}

}  // namespace test_support::es
