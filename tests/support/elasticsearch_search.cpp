/*
 * Answers a search request over a list of indices held in memory. run_search checks the body,
 * parses the sort into a Sorter, has rank_hits match, score, total, aggregate and order the
 * documents, then cuts one page and renders its hits. Query and kNN scores meet in rank_hits,
 * where a document found by both gets their sum. A SearchMemo lets later pages of the same search
 * skip the ranking. Candidates point into the `sources` vector and recover their index position by
 * pointer subtraction, so that vector must stay in place throughout.
 */
#include "support/elasticsearch_search.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "host/text.hpp"
#include "support/elasticsearch_aggregations.hpp"
#include "support/elasticsearch_keys.hpp"
#include "support/elasticsearch_query.hpp"
#include "support/elasticsearch_values.hpp"

namespace test_support::es {

using host::Json;

namespace {

constexpr std::int64_t DEFAULT_SIZE = 10;
constexpr std::int64_t MAX_NUM_CANDIDATES = 10000;
// Hit counts above this are reported as this number with the relation "gte", unless the body sets
// its own track_total_hits.
constexpr std::int64_t DEFAULT_TRACK_TOTAL_HITS = 10000;

// run_search refuses a body holding any other top-level key with a 400, so a newly supported
// option must be added here too.
const char* const BODY_KEYS[] = {"query", "knn", "sort", "size", "from", "search_after", "pit", "_source",
                                 "track_scores", "track_total_hits", "aggs", "aggregations",
                                 "seq_no_primary_term", "version", "timeout", "min_score", "explain"};

// A candidate hit: where it comes from and its score.
struct Candidate {
  // Must point at an element of the `sources` vector itself, not at a copy: the source's position
  // is computed as `source - sources.data()`.
  const SearchSource* source;
  const Document* document;
  std::int64_t order;  // global document order: source position, then doc_number
  double score = 0;
};

// The fallback covers only an absent key. A null, a string or a fraction such as 10.0 is refused.
std::int64_t integer_param(const Json& body, const char* key, std::int64_t fallback) {
  if (!body.contains(key)) return fallback;
  const Json& value = body[key];
  if (!value.is_number_integer()) fail(400, "parsing_exception", std::string("[") + key + "] must be an integer");
  return value.get<std::int64_t>();
}

// ---- Sort ----------------------------------------------------------------------------------

enum class SortKind { field, score, doc, shard_doc };

// Defaults are those of a plain field name: ascending, with missing values last. An unset mode
// lets the direction decide which of several values counts, and unmapped_type stands in when no
// searched index maps the field.
struct SortClause {
  SortKind kind = SortKind::field;
  std::string field;
  bool desc = false;
  bool missing_first = false;
  std::optional<std::string> mode;
  std::optional<FieldType> unmapped_type;
};

// Accepts "age", {"age": "desc"} and {"age": {"order": "desc", ...}}. An object with two fields is
// refused, since the order of its clauses would be unclear.
SortClause parse_sort_clause(const Json& entry) {
  SortClause clause;
  std::string name;
  const Json* options = nullptr;
  if (entry.is_string()) {
    name = entry.get<std::string>();
  } else if (entry.is_object() && entry.size() == 1) {
    name = entry.begin().key();
    options = &entry.begin().value();
  } else {
    fail(400, "parsing_exception", "malformed sort format, within the sort array, an object, or an actual string are allowed");
  }
  if (name == "_score") clause.kind = SortKind::score;
  if (name == "_doc") clause.kind = SortKind::doc;
  if (name == "_shard_doc") clause.kind = SortKind::shard_doc;
  clause.field = name;
  // Only _score starts out descending, best first; an explicit order below overrides this.
  clause.desc = clause.kind == SortKind::score;
  if (options != nullptr) {
    if (options->is_string()) {
      clause.desc = parse_order(*options);
    } else if (options->is_object()) {
      for (const auto& [key, value] : options->items()) {
        if (key == "order") {
          clause.desc = parse_order(value);
        } else if (key == "missing") {
          if (value != "_last" && value != "_first") {
            fail(400, "illegal_argument_exception", "the stand-in supports only _last and _first as [missing]");
          }
          clause.missing_first = value == "_first";
        } else if (key == "mode") {
          clause.mode = keyword_text(value);
        } else if (key == "unmapped_type") {
          // The bare type name is wrapped as a small mapping definition so that field_type can
          // read it like a real one.
          clause.unmapped_type = field_type({{"type", value}});
        } else if (key != "format" && key != "numeric_type") {
          fail(400, "parsing_exception", "[field_sort] unknown field [" + key + "]");
        }
      }
    } else {
      fail(400, "parsing_exception", "malformed sort format for [" + name + "]");
    }
  }
  return clause;
}

// A lone entry outside an array is a sort of one clause. An empty array gives no clauses, which
// leaves the hits in index order.
std::vector<SortClause> parse_sort(const Json& sort) {
  std::vector<SortClause> out;
  if (sort.is_array()) {
    for (const auto& entry : sort) out.push_back(parse_sort_clause(entry));
  } else {
    out.push_back(parse_sort_clause(sort));
  }
  return out;
}

// The parsed sort bound to the searched indices: it makes each hit's key list and compares such
// lists. The same comparison orders the hits and finds the search_after position, so the two
// cannot disagree.
struct Sorter {
  std::vector<SortClause> clauses;
  std::vector<std::vector<std::optional<FieldRef>>> refs;  // per clause, per source

  Sorter(std::vector<SortClause> parsed, const std::vector<SearchSource>& sources, bool point_in_time)
      : clauses(std::move(parsed)) {
    for (const auto& clause : clauses) {
      if (clause.kind == SortKind::shard_doc && !point_in_time) {
        bad_request("[_shard_doc] sort field cannot be used without [point in time] search");
      }
      if (clause.kind != SortKind::field) {
        // An empty row keeps refs[i] aligned with clauses[i]; score and order clauses look up no
        // field.
        refs.emplace_back();
        continue;
      }
      auto found = resolve_in_sources(clause.field, sources);
      const bool mapped = std::any_of(found.begin(), found.end(), [](const auto& r) { return r.has_value(); });
      // One index that maps the field is enough. The others then treat their documents as having
      // no value, instead of failing the search.
      if (!mapped && !clause.unmapped_type) {
        fail(400, "query_shard_exception", "No mapping found for [" + clause.field + "] in order to sort on");
      }
      refs.push_back(std::move(found));
    }
  }

  // The key of one clause for `field_type` when the document has no value.
  static Json missing_key(FieldType type, const SortClause& clause) {
    // These types have no substitute value; null goes to compare_keys, which is given
    // missing_first along with the direction.
    if (type == FieldType::keyword || type == FieldType::other) return nullptr;
    // Numeric and date sorts put a substitute number in the missing documents' place, and
    // report it as their sort value.
    const bool low = clause.missing_first != clause.desc;
    // With _last, an ascending sort has low = false and gets the largest number, while a
    // descending sort has low = true and gets the smallest; both end up last. _first flips each
    // case.
    if (type == FieldType::floating) {
      return low ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
    }
    return low ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }

  // An index without the field borrows the type of one that has it, so that its substitute keys
  // compare with the real keys of the others. unmapped_type counts only when no index maps the
  // field, and keyword is the last resort.
  FieldType clause_type(std::size_t i, std::size_t source_position) const {
    const auto& ref = refs[i][source_position];
    if (ref) return ref->type;
    for (const auto& other : refs[i])
      if (other) return other->type;
    return clauses[i].unmapped_type.value_or(FieldType::keyword);
  }

  Json key(std::size_t i, const Candidate& c, std::size_t source_position) const {
    const SortClause& clause = clauses[i];
    switch (clause.kind) {
      case SortKind::score:
        return c.score;
      case SortKind::doc:
      case SortKind::shard_doc:
        return c.order;
      case SortKind::field:
        break;
    }
    auto values = key_values(refs[i][source_position], c.document->source);
    if (values.empty()) return missing_key(clause_type(i, source_position), clause);
    // A field with several values sorts by one of them. With values 3 and 8 and no mode, a
    // descending sort uses 8 and an ascending one 3; mode "max" uses 8 in either direction.
    const bool take_max = clause.mode ? *clause.mode == "max" : clause.desc;
    auto best = values.begin();
    for (auto it = values.begin(); it != values.end(); ++it) {
      const int cmp = compare_present(*it, *best);
      if (take_max ? cmp > 0 : cmp < 0) best = it;
    }
    return *best;
  }

  // A search_after value in the shape of clause i's keys.
  Json after_key(std::size_t i, const Json& value) const {
    const SortClause& clause = clauses[i];
    if (clause.kind != SortKind::field) {
      if (!value.is_number()) bad_request("search_after value [" + keyword_text(value) + "] is not a number");
      return value;
    }
    // A null returned as the sort value of a hit without the field is accepted back unchanged.
    if (value.is_null()) return nullptr;
    // One value has to serve for all the indices, so the type is taken at the first one, with
    // clause_type's fallback when that index does not map the field.
    const FieldType type = clause_type(i, 0);
    if (type == FieldType::keyword || type == FieldType::other) return keyword_text(value);
    // Numbers pass through unparsed, because the sort values reported for numeric and date fields,
    // substitutes included, are numbers already. Text, such as a written date, goes through
    // key_value below.
    if (value.is_number()) return value;
    if (auto key = key_value(type, value, Json::object())) return *key;
    bad_request("Failed to parse search_after value for field [" + clause.field + "].");
  }

  // Clauses are compared in order and the first difference decides. Zero means equal on all
  // clauses, not the same document.
  int compare(const std::vector<Json>& a, const std::vector<Json>& b) const {
    for (std::size_t i = 0; i < clauses.size(); ++i) {
      const int c = compare_keys(a[i], b[i], clauses[i].desc, clauses[i].missing_first);
      if (c != 0) return c;
    }
    return 0;
  }
};

// ---- kNN -----------------------------------------------------------------------------------

std::vector<double> as_vector(const Json& value) {
  // Every item must be a number, or get<double>() throws. knn_scores checks this for the query
  // vector before converting it.
  std::vector<double> out;
  for (const auto& item : value) out.push_back(item.get<double>());
  return out;
}

// Scores of the k nearest documents that pass the kNN filter, by position in `all`.
std::map<std::size_t, double> knn_scores(const Json& knn, const std::vector<Candidate>& all,
                                         const std::vector<SearchSource>& sources) {
  if (!knn.is_object()) fail(400, "parsing_exception", "[knn] must be an object");
  // Presence is checked before type, so the lookups further down find their keys.
  for (const char* key : {"field", "query_vector", "k", "num_candidates"}) {
    if (!knn.contains(key)) fail(400, "parsing_exception", std::string("[knn] requires [") + key + "]");
  }
  for (const char* key : {"k", "num_candidates"}) {
    if (!knn[key].is_number_integer()) {
      fail(400, "x_content_parse_exception", std::string("[1:1] [knn] failed to parse field [") + key + "]");
    }
  }
  if (!knn["field"].is_string()) fail(400, "x_content_parse_exception", "[1:1] [knn] failed to parse field [field]");
  const std::string field = knn["field"].get<std::string>();
  const Json& query_vector = knn["query_vector"];
  const auto k = knn["k"].get<std::int64_t>();
  const auto num_candidates = knn["num_candidates"].get<std::int64_t>();
  if (k < 1) bad_request("[k] must be greater than 0");
  // The accepted range is 1 <= k <= num_candidates <= 10000. Beyond this check num_candidates has
  // no effect on the result, since the search below scores every eligible document instead of
  // sampling.
  if (num_candidates < k) bad_request("[num_candidates] cannot be less than [k]");
  if (num_candidates > MAX_NUM_CANDIDATES) {
    bad_request("[num_candidates] cannot exceed [" + std::to_string(MAX_NUM_CANDIDATES) + "]");
  }
  if (!query_vector.is_array()) fail(400, "parsing_exception", "[knn] [query_vector] must be an array");
  for (const auto& item : query_vector) {
    if (!item.is_number()) fail(400, "parsing_exception", "[knn] [query_vector] must hold numbers");
  }
  std::vector<const Json*> filters;
  if (knn.contains("filter")) {
    if (knn["filter"].is_array()) {
      for (const auto& f : knn["filter"]) filters.push_back(&f);
    } else {
      filters.push_back(&knn["filter"]);
    }
  }
  // All filters are checked before the first is prepared, as PreparedQuery requires. The prepared
  // ones keep pointers into `knn`, which outlives them here.
  for (const Json* f : filters) check_query(*f);
  std::vector<PreparedQuery> prepared;
  for (const Json* f : filters) prepared.emplace_back(*f);
  std::optional<double> similarity_bound;
  if (knn.contains("similarity")) {
    if (!knn["similarity"].is_number()) {
      fail(400, "x_content_parse_exception", "[1:1] [knn] failed to parse field [similarity]");
    }
    similarity_bound = knn["similarity"].get<double>();
  }

  // One entry per source, in the same order, so a candidate's source position indexes it. An index
  // that does not map the field leaves an empty entry and its documents are skipped; a field
  // mapped as another type fails the whole search.
  std::vector<std::optional<FieldRef>> refs;
  for (const auto& source : sources) {
    auto ref = resolve_field(*source.mappings, field);
    if (ref) {
      if (ref->type != FieldType::dense_vector) {
        bad_request("[knn] queries are only supported on [dense_vector] fields");
      }
      if (ref->definition.contains("index") && ref->definition["index"] == false) {
        bad_request("to perform knn search on field [" + field + "], its mapping must have [index] set to [true]");
      }
      // A mapping without "dims" takes the query vector's own length and so passes the comparison.
      const auto dims = ref->definition.value("dims", query_vector.size());
      if (dims != query_vector.size()) {
        bad_request("the query vector has a different dimension [" + std::to_string(query_vector.size()) +
                    "] than the index vectors [" + std::to_string(dims) + "]");
      }
    }
    refs.push_back(std::move(ref));
  }
  const std::vector<double> wanted = as_vector(query_vector);
  // The cosine divides by the vectors' lengths, so it is undefined for a zero vector. One searched
  // index using cosine, the default when its mapping names no similarity, is enough to refuse the
  // request.
  if (std::all_of(wanted.begin(), wanted.end(), [](double v) { return v == 0; })) {
    for (const auto& ref : refs) {
      if (ref && ref->definition.value("similarity", std::string("cosine")) == "cosine") {
        bad_request("The [cosine] similarity does not support vectors with zero magnitude.");
      }
    }
  }

  std::vector<std::pair<double, std::size_t>> scored;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Candidate& c = all[i];
    const std::size_t position = static_cast<std::size_t>(c.source - sources.data());
    const auto& ref = refs[position];
    if (!ref) continue;
    const Json* vector = value_at(c.document->source, ref->source_path);
    if (vector == nullptr || !vector->is_array()) continue;
    const DocumentView view{&c.document->id, &c.document->source, &c.source->index};
    // A document its source reports as found whatever is asked skips the filters, but it still
    // needs a vector and must still meet the similarity bound.
    const bool passes = c.source->finds_whatever_asked(c.document->id) ||
                        std::all_of(prepared.begin(), prepared.end(), [&](const PreparedQuery& f) {
                          return f.match(*c.source->mappings, view).has_value();
                        });
    if (!passes) continue;
    const std::string similarity = ref->definition.value("similarity", std::string("cosine"));
    const std::vector<double> candidate = as_vector(*vector);
    if (similarity_bound && !within_similarity_bound(similarity, wanted, candidate, *similarity_bound)) continue;
    scored.emplace_back(vector_score(similarity, wanted, candidate), i);
  }
  // The sort is stable, so equal scores stay in index order and the cut at k is repeatable: scores
  // 0.7, 0.9, 0.7 with k = 2 keep the 0.9 and the first 0.7. The cut is made over all sources
  // together, not per index.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (scored.size() > static_cast<std::size_t>(k)) scored.resize(static_cast<std::size_t>(k));
  std::map<std::size_t, double> out;
  for (const auto& [score, i] : scored) out[i] = score;
  return out;
}

// ---- Source filtering ----------------------------------------------------------------------

std::vector<std::string> patterns(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_array()) {
    for (const auto& item : value)
      if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// True when a pattern matches the path itself or names an object above it: "metadata" covers
// "metadata.lang", but not "metadata2", because the prefix test includes the dot. rfind with
// position 0 is a starts-with test.
bool names(const std::vector<std::string>& list, const std::string& path) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& p) {
    return wildcard_match(p, path) || path.rfind(p + ".", 0) == 0;
  });
}

// Whether something below `path` could still be included: for "metadata.lang" the answer at
// "metadata" is yes. Any pattern with "*" counts as a yes without a closer look; filter_object
// drops the object again if nothing inside matched.
bool leads_to(const std::vector<std::string>& list, const std::string& path) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& p) {
    return p.rfind(path + ".", 0) == 0 || p.find('*') != std::string::npos;
  });
}

// Walks the object and rebuilds it with the wanted fields only. With includes ["metadata.lang"],
// {"metadata": {"lang": "en", "n": 1}} becomes {"metadata": {"lang": "en"}}. `prefix` is the
// dotted path of `object`, empty at the root.
Json filter_object(const Json& object, const std::string& prefix, const std::vector<std::string>& includes,
                   const std::vector<std::string>& excludes) {
  Json out = Json::object();
  for (const auto& [key, value] : object.items()) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    // Excludes are tested first, so they win over any include.
    if (names(excludes, path)) continue;
    const bool included = includes.empty() || names(includes, path);
    if (included && excludes.empty()) {
      out[key] = value;
    } else if (value.is_object() && (included || leads_to(includes, path))) {
      // An empty include list means everything, so once an object is included its whole content
      // is, and only the excludes still apply inside.
      Json inner = filter_object(value, path, included ? std::vector<std::string>{} : includes, excludes);
      // An included object stays even when the excludes emptied it; one entered only in search of
      // a deeper match is dropped when nothing was found.
      if (included || !inner.empty()) out[key] = std::move(inner);
    } else if (included) {
      out[key] = value;
    }
  }
  return out;
}

}  // namespace

// A string or an array lists includes; an object may give both lists, with "include" and "exclude"
// read when the plural key is absent. The caller must deal with `false` itself, as run_search
// does, because here it would read as an empty include list, which keeps everything.
Json filter_source(const Json& source, const Json& spec) {
  if (spec.is_null() || spec == true) return source;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  if (spec.is_object()) {
    includes = patterns(spec.value("includes", spec.value("include", Json())));
    excludes = patterns(spec.value("excludes", spec.value("exclude", Json())));
  } else {
    includes = patterns(spec);
  }
  return filter_object(source, "", includes, excludes);
}

// What a body matched, scored and ordered, with its totals and aggregations: everything of a
// search but search_after and the page.
struct RankedHits {
  // Each hit with its sort keys, one per clause, or none without a sort. The candidates point to
  // sources and documents instead of copying them, so a result kept for reuse is valid only while
  // those stay in place.
  std::vector<std::pair<std::vector<Json>, Candidate>> ordered;
  bool scores_tracked = false;
  // Unset when the body turned track_total_hits off; the response then has no "total" at all.
  std::optional<Json> total;
  Json max_score;
  std::optional<Json> aggregations;
};

namespace {

// Gathers all documents, scores them, and keeps the matches. Totals, the best score and
// aggregations come from the full set of matches, before any paging. `sorter` must have been built
// from this body and these sources.
std::shared_ptr<const RankedHits> rank_hits(const Json& body, const std::vector<SearchSource>& sources,
                                            const std::optional<Sorter>& sorter) {
  auto ranked = std::make_shared<RankedHits>();
  // Every document, in index order.
  std::vector<Candidate> all;
  std::size_t documents = 0;
  for (const auto& source : sources) documents += source.documents.size();
  all.reserve(documents);
  for (const auto& source : sources) {
    const auto position = static_cast<std::int64_t>(&source - sources.data());
    for (const Document* document : source.documents) {
      // The source position takes the high 32 bits, so index order outranks document order:
      // document 5 of the second source gets 4294967296 + 5. This needs doc_number to stay below
      // 2^32.
      all.push_back({&source, document, (position << 32) + static_cast<std::int64_t>(document->doc_number)});
    }
  }

  std::map<std::size_t, double> knn;
  const bool has_knn = body.contains("knn");
  if (has_knn) knn = knn_scores(body["knn"], all, sources);
  std::optional<PreparedQuery> query;
  if (body.contains("query")) query.emplace(body["query"]);
  std::vector<Candidate> hits;
  for (std::size_t i = 0; i < all.size(); ++i) {
    Candidate c = all[i];
    std::optional<double> score;
    if (query) {
      score = query->match(*c.source->mappings, {&c.document->id, &c.document->source, &c.source->index});
    } else if (!has_knn) {
      // With neither a query nor kNN, every document matches with score 1. With kNN alone, the
      // score stays unset here and only the k nearest get one below.
      score = 1.0;
    }
    // Either side alone is enough for a hit. A query score of 1 and a kNN score of 0.95 give 1.95;
    // a nearest document the query missed counts from 0.
    if (auto it = knn.find(i); it != knn.end()) score = score.value_or(0.0) + it->second;
    if (!score && c.source->finds_whatever_asked(c.document->id)) score = 0.0;
    if (!score) continue;
    c.score = *score;
    hits.push_back(c);
  }

  const Json track = body.value("track_total_hits", Json(DEFAULT_TRACK_TOTAL_HITS));
  if (track != false) {
    const auto total = static_cast<std::int64_t>(hits.size());
    // 12000 hits under the default cap give value 10000 with "gte"; exactly 10000 give "eq".
    // `true` lifts the cap.
    const std::int64_t cap = track == true ? std::numeric_limits<std::int64_t>::max() : track.get<std::int64_t>();
    ranked->total = Json{{"value", std::min(total, cap)}, {"relation", total > cap ? "gte" : "eq"}};
  }
  // Scores are reported when they decide the order, which includes having no sort at all, or when
  // track_scores asks for them. Otherwise max_score and each hit's _score are null.
  ranked->scores_tracked = !sorter || body.value("track_scores", false) ||
                           std::any_of(sorter->clauses.begin(), sorter->clauses.end(),
                                       [](const SortClause& s) { return s.kind == SortKind::score; });
  if (ranked->scores_tracked && !hits.empty()) {
    double best = hits.front().score;
    for (const auto& c : hits) best = std::max(best, c.score);
    ranked->max_score = best;
  } else {
    ranked->max_score = nullptr;
  }
  if (body.contains("aggs") || body.contains("aggregations")) {
    std::vector<Matched> matched;
    for (const Candidate& c : hits) matched.push_back({static_cast<std::size_t>(c.source - sources.data()), c.document});
    ranked->aggregations = run_aggregations(body.contains("aggs") ? body["aggs"] : body["aggregations"], matched, sources);
  }

  // Order: the sort's keys, ties in index order; without a sort, best score first.
  auto& ordered = ranked->ordered;
  ordered.reserve(hits.size());
  for (const Candidate& c : hits) {
    std::vector<Json> keys;
    // Keys are computed once per hit, ahead of the sort, and are later returned as the hit's
    // "sort" values.
    if (sorter) {
      const auto position = static_cast<std::size_t>(c.source - sources.data());
      for (std::size_t i = 0; i < sorter->clauses.size(); ++i) keys.push_back(sorter->key(i, c, position));
    }
    ordered.emplace_back(std::move(keys), c);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) {
    if (sorter) {
      const int c = sorter->compare(a.first, b.first);
      if (c != 0) return c < 0;
    } else if (a.second.score != b.second.score) {
      return a.second.score > b.second.score;
    }
    // `order` is unique to each document, so the order is total and every page of a search sees
    // the same sequence.
    return a.second.order < b.second.order;
  });
  return ranked;
}

// The body without what only picks the page, as text: two searches with the same key match,
// score and order the same documents.
std::string ranking_key(const Json& body) {
  Json rest = body;
  // Pages that differ only in position share a key. Everything else stays in it, so a changed
  // query, sort or aggregation is ranked afresh.
  for (const char* key : {"search_after", "from", "size", "pit"}) rest.erase(key);
  return rest.dump();
}

}  // namespace

// All request checks come before the memo is consulted, so an invalid page request is refused even
// when its ranking is already stored.
Json run_search(const Json& body, const std::vector<SearchSource>& sources, const SearchSettings& settings,
                SearchMemo* memo) {
  if (!body.is_object()) fail(400, "parsing_exception", "request body must be an object");
  for (const auto& [key, value] : body.items()) {
    if (std::find(std::begin(BODY_KEYS), std::end(BODY_KEYS), key) == std::end(BODY_KEYS)) {
      fail(400, "parsing_exception", "Unknown key for a START_OBJECT in [" + key + "].");
    }
  }
  const std::int64_t size = integer_param(body, "size", DEFAULT_SIZE);
  const std::int64_t from = integer_param(body, "from", 0);
  if (size < 0) bad_request("[size] parameter cannot be negative, found [" + std::to_string(size) + "]");
  if (from < 0) bad_request("[from] parameter cannot be negative, found [" + std::to_string(from) + "]");
  // The limit is inclusive: with a window of 10000, from 9990 and size 10 pass while size 11 is
  // refused.
  if (from + size > settings.max_result_window) {
    bad_request("Result window is too large, from + size must be less than or equal to: [" +
                std::to_string(settings.max_result_window) + "] but was [" + std::to_string(from + size) +
                "]. See the scroll api for a more efficient way to request large data sets. This limit can be "
                "set by changing the [index.max_result_window] index level setting.");
  }
  // Must come before rank_hits, which builds a PreparedQuery on the assumption that this check has
  // passed.
  if (body.contains("query")) check_query(body["query"]);
  std::optional<Sorter> sorter;
  if (body.contains("sort")) sorter.emplace(parse_sort(body["sort"]), sources, settings.point_in_time);
  std::vector<Json> after;
  if (body.contains("search_after")) {
    const Json& values = body["search_after"];
    if (!sorter) bad_request("Sort must contain at least one field.");
    // search_after needs exactly one value per sort clause, because compare walks both lists by
    // clause index.
    if (!values.is_array() || values.size() != sorter->clauses.size()) {
      bad_request("search_after has " + std::to_string(values.is_array() ? values.size() : 1) +
                  " value(s) but sort has " + std::to_string(sorter->clauses.size()) + ".");
    }
    if (from > 0) bad_request("[from] parameter must be set to 0 when [search_after] is used.");
    for (std::size_t i = 0; i < values.size(); ++i) after.push_back(sorter->after_key(i, values[i]));
  }

  std::shared_ptr<const RankedHits> ranked;
  // The key covers the body only, not the sources, so a memo must be used with the same, unchanged
  // sources for as long as it lives. It holds one ranking; a different body replaces it.
  if (memo != nullptr) {
    std::string key = ranking_key(body);
    if (memo->ranked == nullptr || memo->body_key != key) {
      memo->ranked = rank_hits(body, sources, sorter);
      memo->body_key = std::move(key);
    }
    ranked = memo->ranked;
  } else {
    ranked = rank_hits(body, sources, sorter);
  }

  Json result = Json::object();
  Json hits_json = Json::object();
  if (ranked->total) hits_json["total"] = *ranked->total;
  hits_json["max_score"] = ranked->max_score;
  const auto& ordered = ranked->ordered;
  // The ordered entries past search_after: a suffix, since entries are ordered by these keys first.
  auto first = ordered.begin();
  if (!after.empty()) {
    // Entries equal to the given keys are skipped as well: with keys 3, 5, 5, 8 and search_after 5
    // the page starts at 8. A sort therefore needs a clause that tells ties apart, such as
    // _shard_doc, if a page may end among equal keys.
    first = std::partition_point(ordered.begin(), ordered.end(),
                                 [&](const auto& entry) { return sorter->compare(entry.first, after) <= 0; });
  }
  const auto available = static_cast<std::size_t>(ordered.end() - first);

  const Json source_spec = body.value("_source", Json(true));
  Json page = Json::array();
  // `from` counts from the first entry past search_after. When it lies beyond the last one, the
  // page is empty, while the total still counts all hits.
  for (auto i = static_cast<std::size_t>(from); i < available && i < static_cast<std::size_t>(from + size); ++i) {
    const auto& [keys, c] = *(first + static_cast<std::ptrdiff_t>(i));
    Json hit = {{"_index", c.source->index}, {"_id", c.document->id}};
    if (body.value("version", false)) hit["_version"] = c.document->version;
    if (body.value("seq_no_primary_term", false)) {
      hit["_seq_no"] = c.document->seq_no;
      hit["_primary_term"] = c.document->primary_term;
    }
    hit["_score"] = ranked->scores_tracked ? Json(c.score) : Json(nullptr);
    if (source_spec != false) hit["_source"] = filter_source(c.document->source, source_spec);
    // The last hit's values can be sent back as the next request's search_after; after_key accepts
    // them in this form.
    if (sorter) hit["sort"] = keys;
    page.push_back(std::move(hit));
  }
  hits_json["hits"] = std::move(page);
  result["hits"] = std::move(hits_json);
  // Elasticsearch writes "hits" before "aggregations".
  if (ranked->aggregations) result["aggregations"] = *ranked->aggregations;
  return result;
}

}  // namespace test_support::es
