// ElasticsearchDB: a filter mapping as an Elasticsearch query selecting exactly the documents
// whose metadata the engine's filter (mem0/vector_stores/filters.hpp) holds for.
//
// The filter is compiled by the engine first, so both refuse the same trees with the same
// errors, and the compiled tree is translated node by node. A condition on a key is asked of
// the field the index holds values of the operand's kind in (FieldShape): a text operand of
// whole-text terms, a number of numeric terms, a boolean of boolean terms; a field holding
// values of another kind holds no match, except a field of texts, which holds the numbers and
// booleans stored under its key as their texts (mem0_sdk_elasticsearch_kinds.hpp); a condition
// left with no match that way is named in one warning per filter (mem0/vector_stores/filter_kinds.hpp). Where the
// index cannot answer a condition exactly (an index whose mapping predates this version), the
// filter is refused rather than answered with other rows.
//
// A number field holds doubles, and Elasticsearch compares a number operand with them as a
// double: whole numbers from 2**53 to 2**64 share doubles with their neighbours (2**53 + 1 is
// held and asked as 2**53). A condition on such a double is asked so that the query can only
// take in more documents than the filters select, never fewer (an equality as its double, a
// bound as the double at or beyond it, and under a negation the part the index is sure of),
// and the filters themselves then decide each hit (ElasticsearchDB::EsFilter::recheck).
//
// On such an index a text is matched whole through its keyword sub-field, which leaves out
// texts longer than its ignore_above. A condition whose answer those texts could change (a
// substring, a range, equality with a text that long) is asked only once the index has shown
// that no document in the filter's owner scope holds such a text (Elasticsearch names the
// field in the document's "_ignored" field then); otherwise it is refused. A query built from
// an earlier-layout reading also names the index it was read from, so should a migration have
// put a new index under the name meanwhile, it selects nothing rather than other rows. A
// case-insensitive substring (icontains, and so keyword searches) is asked there without letter
// case when the needle is ASCII and no text in scope goes beyond ASCII, where Elasticsearch's
// folding is the filters'.
#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/time.hpp"
#include "mem0/vector_stores/filter_kinds.hpp"
#include "mem0/vector_stores/filters.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_config.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_date_texts.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_fields.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_companions.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_kinds.hpp"

namespace vesk_memory::clients {

using host::Json;
using mem0::FilterNode;
using mem0::FilterOp;
using es_detail::FieldShape;
using es_detail::wildcard_escaped;

namespace {

using Kind = FieldShape::Kind;

Json match_all() { return {{"match_all", Json::object()}}; }
Json match_none() { return {{"match_none", Json::object()}}; }
Json exists(const std::string& path) { return {{"exists", {{"field", path}}}}; }
Json negate(Json query) { return {{"bool", {{"must_not", Json::array({std::move(query)})}}}}; }
Json term(const std::string& path, const Json& value) { return {{"term", {{path, value}}}}; }
Json terms(const std::string& path, Json values) { return {{"terms", {{path, std::move(values)}}}}; }
Json range(const std::string& path, FilterOp op, const Json& bound) {
  return {{"range", {{path, {{std::string(mem0::to_string(op)), bound}}}}}};
}

Json all_of(std::vector<Json> queries) {
  if (queries.empty()) return match_all();
  if (queries.size() == 1) return std::move(queries.front());
  return {{"bool", {{"filter", std::move(queries)}}}};
}

Json any_of(std::vector<Json> queries) {
  if (queries.empty()) return match_none();
  if (queries.size() == 1) return std::move(queries.front());
  return {{"bool", {{"should", std::move(queries)}, {"minimum_should_match", 1}}}};
}

// Elasticsearch counts a text's length in UTF-16 code units.
std::size_t utf16_length(const std::string& text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

[[noreturn]] void refuse(const std::string& key, const std::string& why) {
  throw host::in_own_words(host::ValueError("Filter on '" + key + "' cannot be answered exactly by this Elasticsearch index (" + why +
                         "); migrate the index to this version's layout (migrate_memory_store_index)"));
}

// A refusal for what documents hold, which no layout changes.
[[noreturn]] void refuse_for_values(const std::string& key, const std::string& why) {
  throw host::in_own_words(host::ValueError("Filter on '" + key + "' cannot be answered exactly by this Elasticsearch index (" + why +
                         ")"));
}

// Texts the date form of a text key ("instant", strict_date_optional_time) reads as dates
// although the filters compare them as texts: a year ("2024"), a year and month ("2024-06"),
// an hour without minutes ("2024-01-01T10"), a "," fraction, an offset without its colon
// ("+0100", "-05"). A number's text reads the same way (2024 is a year). Each pattern holds for
// no filter date-time, whose offset, when it has one, is "+HH:MM", "-HH:MM" or "Z".
const std::vector<std::string>& date_only_to_the_index() {
  static const std::vector<std::string> patterns = [] {
    const std::string hour_only(13, '?');  // "yyyy-MM-ddTHH"
    return std::vector<std::string>{std::string(4, '?'), std::string(7, '?'), "*,*", hour_only, hour_only + "Z",
                                    hour_only + "+*", hour_only + "-*", "*T*+??", "*T*+????", "*T*-??", "*T*-????"};
  }();
  return patterns;
}

// A keyword field whose left-out texts could change a condition's answer, and the key asked.
struct UnindexedTextsMatter {
  std::string key;
  std::int64_t limit = 0;
};

// Documents the query would answer otherwise than the filters: `condition` finds them. The
// query is exact only while none in the filter's scope exists.
struct Doubt {
  std::string key;
  std::string why;
  Json condition;
};

class Translator {
 public:
  // `companions`: every document of the index holds the companions of its metadata
  // (mem0_sdk_elasticsearch_companions.hpp).
  Translator(std::map<std::string, FieldShape> shapes, bool companions)
      : _shapes(std::move(shapes)), _companions(companions) {}

  // Whether some number condition was asked of the index by doubles that other numbers share:
  // the query then selects more than the filters, and the filters must decide its hits.
  bool narrowed() const { return _narrowed; }

  // The fields that must hold no left-out text, within the filter's scope, for the query to
  // be exact; by field path.
  const std::map<std::string, UnindexedTextsMatter>& unindexed_texts_matter() const { return _unindexed; }
  // The documents that must not exist, within the filter's scope, for the query to be exact.
  const std::vector<Doubt>& doubts() const { return _doubts; }
  // The conditions answered by nothing for the kind their key is mapped for, each once.
  const std::vector<mem0::UnmetKind>& unmet_kinds() const { return _unmet; }

  // A clause every document the filter `node` could select meets, in the index as for the
  // filters: its owner equalities ("user_id", "agent_id", "run_id" equal to a text), kept where
  // they must hold and dropped under a negation. Nothing when it holds for every document.
  std::optional<Json> owners(const FilterNode& node) {
    switch (node.kind) {
      case FilterNode::Kind::all: {
        std::vector<Json> all;
        for (const FilterNode& child : node.children) {
          if (auto clause = owners(child)) all.push_back(std::move(*clause));
        }
        if (all.empty()) return std::nullopt;
        return all_of(std::move(all));
      }
      case FilterNode::Kind::any: {
        std::vector<Json> any;
        for (const FilterNode& child : node.children) {
          auto clause = owners(child);
          if (!clause) return std::nullopt;
          any.push_back(std::move(*clause));
        }
        return any_of(std::move(any));
      }
      case FilterNode::Kind::none:
        return std::nullopt;
      case FilterNode::Kind::condition:
        if (node.op != FilterOp::eq || !node.operand.is_string() || !mem0::is_identity_key(node.field)) return std::nullopt;
        return equal_to_any(node.field, _shapes.at(node.field), Json::array({node.operand}));
    }
    return std::nullopt;
  }

  // Depth is that of the compiled tree, which the compiler has bounded.
  Json node(const FilterNode& node) {
    std::vector<Json> children;
    // A negated condition that meets nothing selects every row: no unmet kind.
    if (node.kind == FilterNode::Kind::none) ++_negations;
    for (const FilterNode& child : node.children) children.push_back(this->node(child));
    if (node.kind == FilterNode::Kind::none) --_negations;
    switch (node.kind) {
      case FilterNode::Kind::all:
        return all_of(std::move(children));
      case FilterNode::Kind::any:
        return any_of(std::move(children));
      case FilterNode::Kind::none:
        return children.empty() ? match_all() : negate(any_of(std::move(children)));
      case FilterNode::Kind::condition:
        return condition(node);
    }
    return match_none();
  }

 private:
  Json condition(const FilterNode& node) {
    const FieldShape& shape = _shapes.at(node.field);
    // The query of an equality under ne or nin, or of anything under an odd number of
    // negations, is negated in the end: there it may only select fewer documents, never more.
    const bool negated_here = node.op == FilterOp::ne || node.op == FilterOp::nin;
    _under = ((_negations % 2) == 1) != negated_here;
    if (shape.kind == Kind::unsupported) refuse(node.field, "it is mapped as '" + shape.type + "'");
    if (!_companions) require_one_reading_of_key(node, shape);
    Json clause = condition_on(node, shape);
    if (_negations == 0 && is_nothing(clause)) note_unmet_kind(node, shape);
    return clause;
  }

  Json condition_on(const FilterNode& node, const FieldShape& shape) {
    switch (node.op) {
      case FilterOp::eq:
        return equal_to_any(node.field, shape, Json::array({node.operand}));
      case FilterOp::ne:
        return negate(equal_to_any(node.field, shape, Json::array({node.operand})));
      case FilterOp::in:
        return equal_to_any(node.field, shape, node.operand);
      case FilterOp::nin:
        return negate(equal_to_any(node.field, shape, node.operand));
      case FilterOp::contains:
      case FilterOp::icontains:
        return own_values(node.field,
                          contains(node.field, shape, node.operand.get<std::string>(), node.op == FilterOp::icontains));
      default:
        return own_values(node.field, compared(node.field, shape, node.op, node.operand));
    }
  }

  // A condition answered by nothing because the index maps its key for values of another kind
  // than it compares (a number range on a key of texts, a substring on a key of numbers).
  void note_unmet_kind(const FilterNode& node, const FieldShape& shape) {
    const std::optional<mem0::ValueKind> compared = mem0::compared_kind(node);
    std::optional<mem0::ValueKind> stored;
    if (shape.kind == Kind::number) stored = mem0::ValueKind::number;
    if (shape.kind == Kind::text || shape.kind == Kind::date) stored = mem0::ValueKind::text;
    if (shape.kind == Kind::boolean) stored = mem0::ValueKind::boolean;
    if (!compared || !stored || *compared == *stored) return;
    mem0::UnmetKind unmet{node.field, *compared, *stored};
    if (std::find(_unmet.begin(), _unmet.end(), unmet) == _unmet.end()) _unmet.push_back(std::move(unmet));
  }

  // Whether the metadata holds a value under `key` itself: for a key the index maps, its field
  // has one; for a caller's key, the document lists it among its keys (a dotted key's field
  // also holds what a mapping under its first part puts there, and [] leaves no value in a
  // field at all).
  Json present(const std::string& key, const FieldShape& shape) const {
    if (!_companions || es_detail::is_index_mapped_key(key)) return negate(absent(shape));
    return term(std::string(es_detail::KEYS_FIELD), key);
  }

  // The filters' equality with null: the key is absent or null, or holds a list with a null
  // item, which Elasticsearch indexes as nothing ("A null value cannot be indexed or
  // searched"); the companions list such items. A document written before they did may hold
  // one unlisted: the query is exact only while none in the filter's scope holds the key. The
  // keys the index maps are the library's own, never lists.
  Json null_or_absent(const std::string& key, const FieldShape& shape) {
    Json absent = negate(present(key, shape));
    if (!_companions || es_detail::is_index_mapped_key(key)) return absent;
    const std::string keys(es_detail::KEYS_FIELD);
    _doubts.push_back({key, "documents written before lists' null items were listed may hold one under it unseen",
                       all_of({negate(term(keys, std::string(es_detail::NULL_ITEMS_LISTED))), present(key, shape)})});
    return any_of({std::move(absent), term(keys, es_detail::null_item_entry(key))});
  }

  // `clause` (about the values of the field of `key`) limited to documents whose metadata holds
  // `key` itself, where the field may hold values of other keys: a dotted key's path is also
  // reached through a mapping under its first part.
  Json own_values(const std::string& key, Json clause) const {
    if (!_companions || key.find('.') == std::string::npos || is_nothing(clause)) return clause;
    return all_of({term(std::string(es_detail::KEYS_FIELD), key), std::move(clause)});
  }

  static bool is_nothing(const Json& clause) { return clause.is_object() && clause.contains("match_none"); }

  // The field equals one of `values` (texts, numbers, booleans, nulls): each kind is asked of
  // the field holding values of that kind; null is an absent (or null) field.
  Json equal_to_any(const std::string& key, const FieldShape& shape, const Json& values) {
    Json texts = Json::array(), numbers = Json::array(), booleans = Json::array();
    bool null = false;
    for (const Json& value : values) {
      if (value.is_string()) {
        texts.push_back(value);
      } else if (value.is_number()) {
        numbers.push_back(value);
      } else if (value.is_boolean()) {
        booleans.push_back(value);
      } else {
        null = true;
      }
    }
    std::vector<Json> either;
    if (shape.kind == Kind::text) {
      return text_key_equal_to_any(key, shape, std::move(texts), std::move(numbers), std::move(booleans), null);
    }
    if (shape.kind == Kind::boolean) return boolean_key_equal_to_any(key, shape, texts, booleans, null);
    if (!texts.empty() && shape.kind == Kind::date) {
      const std::string& path = whole_text_path(key, shape, "equality");
      for (const Json& text : texts) require_indexed_length(key, shape, text.get_ref<const std::string&>());
      if (shape.kind == Kind::date) doubt_date_text_equality(key, shape, texts);
      either.push_back(own_values(key, texts.size() == 1 ? term(path, texts[0]) : terms(path, std::move(texts))));
    }
    if (!numbers.empty() && shape.kind == Kind::number) {
      require_exact_numbers(key, shape);
      numbers = with_both_zeros(held_numbers(std::move(numbers)));
      if (!numbers.empty()) {
        either.push_back(
            own_values(key, numbers.size() == 1 ? term(shape.path, numbers[0]) : terms(shape.path, std::move(numbers))));
      }
    }
    if (!numbers.empty() && shape.kind == Kind::date) doubt_numbers_under_date(key, shape, Json());
    if (!booleans.empty() && shape.kind == Kind::boolean) {
      either.push_back(own_values(
          key, booleans.size() == 1 ? term(shape.path, booleans[0]) : terms(shape.path, std::move(booleans))));
    }
    if (shape.kind == Kind::number && (!texts.empty() || !booleans.empty())) doubt_values_beside_numbers(key, shape);
    if (null) either.push_back(null_or_absent(key, shape));
    return any_of(std::move(either));
  }

  // On a text key numbers and booleans are held as their texts (mem0_sdk_elasticsearch_kinds.hpp).
  Json text_key_equal_to_any(const std::string& key, const FieldShape& shape, Json texts, Json numbers, Json booleans,
                             bool null) {
    std::vector<Json> either;
    if (null) either.push_back(null_or_absent(key, shape));
    if (texts.empty() && numbers.empty() && booleans.empty()) return any_of(std::move(either));
    const es_detail::TextKeyFields fields = text_key_fields(key, shape, "equality");
    std::vector<es_detail::KindsDoubt> doubts;
    if (!texts.empty()) {
      for (const Json& text : texts) require_indexed_length(key, shape, text.get_ref<const std::string&>());
      either.push_back(own_values(key, es_detail::texts_equal(fields, texts, doubts)));
    }
    if (!numbers.empty()) either.push_back(own_values(key, es_detail::numbers_equal(fields, numbers, doubts)));
    if (!booleans.empty()) either.push_back(own_values(key, es_detail::booleans_equal(fields, booleans, doubts)));
    take_doubts(key, std::move(doubts));
    return any_of(std::move(either));
  }

  // A boolean field holds the texts it takes as booleans (mem0_sdk_elasticsearch_kinds.hpp); it
  // takes no number.
  Json boolean_key_equal_to_any(const std::string& key, const FieldShape& shape, const Json& texts,
                                const Json& booleans, bool null) {
    std::vector<Json> either;
    if (null) either.push_back(null_or_absent(key, shape));
    std::vector<es_detail::KindsDoubt> doubts;
    if (!texts.empty()) {
      const auto among_texts = [&](std::string_view text) {
        for (const Json& item : texts) {
          if (item.get_ref<const std::string&>() == text) return true;
        }
        return false;
      };
      either.push_back(own_values(key, es_detail::texts_on_boolean_key(boolean_key_fields(key, shape), among_texts, doubts)));
    }
    if (!booleans.empty()) {
      either.push_back(own_values(key, es_detail::booleans_on_boolean_key(boolean_key_fields(key, shape), booleans, doubts)));
    }
    take_doubts(key, std::move(doubts));
    return any_of(std::move(either));
  }

  // The texts of a boolean key meeting `holds`.
  Json boolean_key_texts(const std::string& key, const FieldShape& shape,
                         const std::function<bool(std::string_view)>& holds) {
    std::vector<es_detail::KindsDoubt> doubts;
    Json clause = es_detail::texts_on_boolean_key(boolean_key_fields(key, shape), holds, doubts);
    take_doubts(key, std::move(doubts));
    return clause;
  }

  es_detail::BooleanKeyFields boolean_key_fields(const std::string& key, const FieldShape& shape) const {
    return {key, shape.path, _companions ? es_detail::folded_path(key) : std::string()};
  }

  es_detail::TextKeyFields text_key_fields(const std::string& key, const FieldShape& shape, const char* asked) const {
    return {key, whole_text_path(key, shape, asked), _companions ? es_detail::folded_path(key) : std::string()};
  }

  // Only documents holding `key` itself can be answered otherwise.
  void take_doubts(const std::string& key, std::vector<es_detail::KindsDoubt> doubts) {
    for (es_detail::KindsDoubt& doubt : doubts) {
      _doubts.push_back({key, std::move(doubt.why), own_values(key, std::move(doubt.condition))});
    }
  }

  // No value at all: the field indexes none, and a number field left out none it could not
  // read (a text or boolean under a number key is a value).
  static Json absent(const FieldShape& shape) {
    if (shape.kind != Kind::number) return negate(exists(shape.path));
    return all_of({negate(exists(shape.path)), negate(term("_ignored", shape.path))});
  }

  // A number field leaves out the texts and booleans stored under its key (ignore_malformed),
  // and the filters match those: a condition that could hold for them is exact only where
  // the scope holds none.
  void doubt_values_beside_numbers(const std::string& key, const FieldShape& shape) {
    _doubts.push_back({key, "it holds texts or booleans beside its numbers, which the index does not search",
                       term("_ignored", shape.path)});
  }

  // gt, gte, lt, lte: numbers by value; texts as instants when both read as dates, else by
  // byte order.
  Json compared(const std::string& key, const FieldShape& shape, FilterOp op, const Json& bound) {
    if (bound.is_number()) {
      if (shape.kind == Kind::text) {
        std::vector<es_detail::KindsDoubt> doubts;
        es_detail::doubt_number_range(text_key_fields(key, shape, "number comparison"), doubts);
        take_doubts(key, std::move(doubts));
      }
      if (shape.kind == Kind::date) doubt_numbers_under_date(key, shape, Json());
      if (shape.kind != Kind::number) return match_none();
      require_exact_numbers(key, shape);
      if (const std::optional<double> shared = shared_double(bound)) return shared_double_range(shape.path, op, *shared);
      return range(shape.path, op, zero_bound(op, bound));
    }
    const std::string& text = bound.get_ref<const std::string&>();
    const std::optional<std::int64_t> instant = mem0::filter_instant_millis(text);
    if (shape.kind == Kind::date) {
      if (instant) {
        if (!shape.instants_exact) refuse(key, "its dates are read in formats the filters do not read dates in");
        doubt_dates_compared_as_texts(key, shape);
        return range(shape.path, op, instant_text(*instant));
      }
      const std::string& path = whole_text_path(key, shape, "text comparison");
      require_every_value_indexed(key, shape);
      Json by_text = range(path, op, bound);
      doubt_numbers_under_date(key, shape, by_text);
      return by_text;
    }
    if (shape.kind == Kind::number) doubt_values_beside_numbers(key, shape);
    if (shape.kind == Kind::boolean) {
      return boolean_key_texts(key, shape, [&](std::string_view value) {
        const int order = value.compare(text);
        switch (op) {
          case FilterOp::gt: return order > 0;
          case FilterOp::gte: return order >= 0;
          case FilterOp::lt: return order < 0;
          default: return order <= 0;
        }
      });
    }
    if (shape.kind != Kind::text) return match_none();
    require_every_value_indexed(key, shape);
    {
      std::vector<es_detail::KindsDoubt> doubts;
      es_detail::doubt_text_range(text_key_fields(key, shape, "text comparison"), op, text, doubts);
      take_doubts(key, std::move(doubts));
    }
    if (!instant) return range(shape.exact_path, op, bound);
    if (shape.instant_path.empty()) refuse(key, "it has no date form to compare dates by");
    // Per document, the date form decides whether its values compare as instants or as texts;
    // that is the filters' answer only where every value reads as a date to both or to neither.
    std::vector<Json> suspects{term("_ignored", shape.instant_path)};
    for (const std::string& pattern : date_only_to_the_index()) {
      suspects.push_back(Json{{"wildcard", {{shape.exact_path, {{"value", pattern}}}}}});
    }
    _doubts.push_back({key, "it holds texts read as dates by the index but compared as texts by the filters",
                       all_of({exists(shape.instant_path), any_of(std::move(suspects))})});
    // A value that reads as a date compares as an instant; one that does not, as a text.
    return any_of({all_of({exists(shape.instant_path), range(shape.instant_path, op, instant_text(*instant))}),
                   all_of({negate(exists(shape.instant_path)), range(shape.exact_path, op, bound)})});
  }

  // contains: the stored text itself. icontains (`text` already folded by the engine): a date's
  // text is ASCII, which Elasticsearch folds as the engine does; any other text is searched in
  // its folded copy, as Elasticsearch folds ASCII letters only ("É" is no "é" to it, "ß" no "ss").
  Json contains(const std::string& key, const FieldShape& shape, const std::string& text, bool folded) {
    if (shape.kind == Kind::number) doubt_values_beside_numbers(key, shape);
    // The texts a boolean field takes fold to themselves.
    if (shape.kind == Kind::boolean) {
      return boolean_key_texts(key, shape, [&](std::string_view value) { return value.find(text) != std::string_view::npos; });
    }
    if (shape.kind != Kind::text && shape.kind != Kind::date) return match_none();
    const std::string pattern = "*" + wildcard_escaped(text) + "*";
    if (folded && shape.kind == Kind::text) {
      if (_companions) {
        return {{"wildcard", {{es_detail::folded_path(key), {{"value", pattern}, {"case_insensitive", false}}}}}};
      }
      return ascii_folded_contains(key, shape, text, pattern);
    }
    const std::string& path = whole_text_path(key, shape, "substring search");
    require_every_value_indexed(key, shape);
    if (shape.kind == Kind::text) {
      std::vector<es_detail::KindsDoubt> doubts;
      Json clause = es_detail::text_contains(text_key_fields(key, shape, "substring search"), text, doubts);
      take_doubts(key, std::move(doubts));
      return clause;
    }
    Json found = {{"wildcard", {{path, {{"value", pattern}, {"case_insensitive", folded}}}}}};
    if (shape.kind == Kind::date) doubt_numbers_under_date(key, shape, found);
    return found;
  }

  // icontains on an index that keeps no folded copies (the earlier layout): Elasticsearch's
  // case_insensitive folds ASCII letters only, which is the filters' folding exactly for an
  // ASCII needle over ASCII texts. So an ASCII needle is asked of the whole texts without
  // letter case, once the index has shown that no document in the filter's scope holds a text
  // beyond ASCII under the key ("Straße" folds to "strasse" for the filters, not for
  // Elasticsearch); any other needle waits for the migration.
  Json ascii_folded_contains(const std::string& key, const FieldShape& shape, const std::string& text,
                             const std::string& pattern) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) refuse(key, "its texts are not kept case-folded, and Elasticsearch folds ASCII letters only");
    const std::string& path = whole_text_path(key, shape, "substring search");
    require_every_value_indexed(key, shape);
    std::vector<es_detail::KindsDoubt> doubts;
    (void)es_detail::text_contains(text_key_fields(key, shape, "substring search"), text, doubts);
    take_doubts(key, std::move(doubts));
    // Lucene's regexp reads code points: any one outside U+0001..U+007F (NUL counts, to be safe).
    static const std::string BEYOND_ASCII = std::string(".*[^") + '\x01' + "-" + '\x7f' + "].*";
    _doubts.push_back({key, "it holds texts beyond ASCII, which Elasticsearch does not fold as the filters do",
                       own_values(key, {{"regexp", {{path, {{"value", BEYOND_ASCII}}}}}})});
    return {{"wildcard", {{path, {{"value", pattern}, {"case_insensitive", true}}}}}};
  }

  // A date field (mem0_sdk_elasticsearch_date_texts.hpp) holds each value's text in its
  // keyword sub-field, a number's too, and reads as instants texts the filters compare as
  // texts. Where the field has no text form, nothing can show what it holds: its values are
  // taken as written by this library (texts in the filter date-time form).

  // A range with a filter date-time bound compares every value as an instant, where the
  // filters compare as texts those in other forms, and numbers not at all.
  void doubt_dates_compared_as_texts(const std::string& key, const FieldShape& shape) {
    if (shape.exact_path.empty()) return;
    _doubts.push_back({key, "it holds values the index reads as dates but the filters compare as texts",
                       es_detail::dates_compared_as_texts(shape.exact_path)});
  }

  // A condition on texts the sub-field answers by the value's text: a number whose text meets
  // `clause` (null: any number) is selected by the index and not by the filters, or the other
  // way round for a number operand.
  void doubt_numbers_under_date(const std::string& key, const FieldShape& shape, Json clause) {
    if (shape.exact_path.empty()) return;
    Json numbers = es_detail::texts_of_numbers(shape.exact_path);
    _doubts.push_back({key, "it may hold numbers, which the index does not tell from their texts",
                       clause.is_null() ? std::move(numbers) : all_of({std::move(numbers), std::move(clause)})});
  }

  void doubt_date_text_equality(const std::string& key, const FieldShape& shape, const Json& texts) {
    Json number_like = Json::array();
    for (const Json& text : texts) {
      if (es_detail::could_be_number_text(text.get_ref<const std::string&>())) number_like.push_back(text);
    }
    if (!number_like.empty()) doubt_numbers_under_date(key, shape, terms(shape.exact_path, std::move(number_like)));
  }

  static const std::string& whole_text_path(const std::string& key, const FieldShape& shape, const char* asked) {
    if (shape.exact_path.empty()) refuse(key, std::string("its values have no text form for ") + asked);
    return shape.exact_path;
  }

  // On an index without the companions: Elasticsearch reads a dot in a key as an object path,
  // {"a.b": 1} and {"a": {"b": 1}} are one field to it, where the engine reads the key "a.b" of
  // the first only. A dotted key that holds values is therefore refused; one that holds none is
  // absent both ways. And a caller's key whose field holds no value may still be present to the
  // engine (an empty list, a mapping holding nothing, a mapping where only dotted keys put
  // one): a condition that holds for an absent key (a null among its operands) is refused.
  static void require_one_reading_of_key(const FilterNode& node, const FieldShape& shape) {
    if (node.field.find('.') != std::string::npos && shape.kind != Kind::absent) {
      refuse_reading(node.field, "Elasticsearch reads the dotted key as a path into '" +
                                     node.field.substr(0, node.field.find('.')) +
                                     "', where the keys of a mapping stored there are found too");
    }
    if (es_detail::is_index_mapped_key(node.field)) return;
    bool null = node.operand.is_null();
    if (node.operand.is_array()) {
      for (const Json& item : node.operand) null = null || item.is_null();
    }
    const bool absent_holds = node.op == FilterOp::eq || node.op == FilterOp::ne || node.op == FilterOp::in ||
                              node.op == FilterOp::nin;
    if (null && absent_holds) {
      refuse(node.field, "an empty list or mapping leaves no value in its field, so it cannot tell an absent key "
                         "from one holding them");
    }
  }

  [[noreturn]] static void refuse_reading(const std::string& key, const std::string& why) {
    throw host::in_own_words(host::ValueError("Filter on '" + key + "' cannot be answered exactly by Elasticsearch (" + why + ")"));
  }

  // A text longer than the field indexes can never be found there, though it may be stored:
  // the term then finds nothing, which is exact only where no such text is stored.
  void require_indexed_length(const std::string& key, const FieldShape& shape, const std::string& text) {
    if (shape.ignore_above && utf16_length(text) > static_cast<std::size_t>(*shape.ignore_above)) {
      require_every_value_indexed(key, shape);
    }
  }

  // Ranges and substrings must see every stored text, long ones included.
  void require_every_value_indexed(const std::string& key, const FieldShape& shape) {
    if (shape.ignore_above) _unindexed.try_emplace(shape.exact_path, UnindexedTextsMatter{key, *shape.ignore_above});
  }

  static void require_exact_numbers(const std::string& key, const FieldShape& shape) {
    if (!shape.numbers_exact) {
      refuse(key, "its numbers are indexed as '" + shape.type + "', which does not keep every number as stored");
    }
  }

  // The double a number is held and asked as, when other numbers a document may hold share it
  // (a whole number from 2**53 to 2**64 from zero), or when it is not the number itself.
  static std::optional<double> shared_double(const Json& number) {
    const double held = number.get<double>();
    const double magnitude = std::fabs(held);
    if ((magnitude >= 0x1p53 && magnitude <= 0x1p64) || mem0::compare_numbers(number, Json(held)) != 0) return held;
    return std::nullopt;
  }

  // The numbers of an equality as the index is asked for them: a shared double stands for
  // every number holding it, so it is asked only where the query may select more than the
  // filters do.
  Json held_numbers(Json numbers) {
    Json out = Json::array();
    for (Json& number : numbers) {
      const std::optional<double> shared = shared_double(number);
      if (!shared) {
        out.push_back(std::move(number));
        continue;
      }
      _narrowed = true;
      if (!_under) out.push_back(*shared);
    }
    return out;
  }

  // A range whose bound `held` is a shared double: a document at the bound itself may be on
  // either side of the number asked for, so it is taken in where the query may select more,
  // and left out where it may select less.
  Json shared_double_range(const std::string& path, FilterOp op, double held) {
    _narrowed = true;
    const bool above = op == FilterOp::gt || op == FilterOp::gte;
    const FilterOp asked = _under ? (above ? FilterOp::gt : FilterOp::lt) : (above ? FilterOp::gte : FilterOp::lte);
    return range(path, asked, Json(held));
  }

  // The index holds -0.0 and +0.0 as two points, the filters compare them equal: an equality
  // with zero asks for both.
  static Json with_both_zeros(Json numbers) {
    bool zero = false;
    for (const Json& number : numbers) zero = zero || number.get<double>() == 0.0;
    if (!zero) return numbers;
    Json out = Json::array();
    for (const Json& number : numbers) {
      if (number.get<double>() != 0.0) out.push_back(number);
    }
    out.push_back(-0.0);
    out.push_back(0.0);
    return out;
  }

  // A zero bound as the point that keeps both zeros on the side the filters put them: -0.0 sorts
  // before +0.0 in the index, so "gt" and "lte" are asked from +0.0, "gte" and "lt" from -0.0.
  static Json zero_bound(FilterOp op, const Json& bound) {
    if (bound.get<double>() != 0.0) return bound;
    return (op == FilterOp::gt || op == FilterOp::lte) ? Json(0.0) : Json(-0.0);
  }

  static std::string instant_text(std::int64_t millis) {
    return host::format_iso_z(host::UtcTime{std::chrono::milliseconds{millis}}, 3);
  }

  std::map<std::string, FieldShape> _shapes;
  const bool _companions;
  std::map<std::string, UnindexedTextsMatter> _unindexed;
  std::vector<Doubt> _doubts;
  std::vector<mem0::UnmetKind> _unmet;
  int _negations = 0;
  // Whether the condition being translated must select fewer documents rather than more.
  bool _under = false;
  bool _narrowed = false;
};

// ---- Nesting -------------------------------------------------------------------------------
//
// Elasticsearch refuses a query nested deeper than indices.query.bool.max_nested_depth, and
// the engine's filters may nest deeper than that. Nested bools that mean the same as one bool
// are merged, which keeps every row the same: all(a, all(b)) is all(a, b); all(a, none(b)) is
// one bool with a as filter and b as must_not; none(any(a, b)) is none(a, b); none(none(a)) is
// a; any(a, any(b)) is any(a, b).

bool is_bool_query(const Json& query) { return query.is_object() && query.size() == 1 && query.contains("bool"); }

// The bool's occurrences, when it holds only these and nothing else (a "minimum_should_match"
// of 1 counts as part of "should").
bool holds_only(const Json& body, std::initializer_list<const char*> occurs) {
  for (const auto& [key, value] : body.items()) {
    bool known = key == "minimum_should_match" && value == 1;
    for (const char* occur : occurs) known = known || key == occur;
    if (!known) return false;
  }
  return !body.contains("should") || body.value("minimum_should_match", Json()) == 1;
}

Json flattened(Json query) {
  if (!is_bool_query(query)) return query;
  Json& body = query["bool"];
  Json filter = Json::array(), must_not = Json::array(), should = Json::array();
  const bool any = body.contains("should");
  for (const char* occur : {"filter", "must_not", "should"}) {
    if (!body.contains(occur)) continue;
    for (Json& clause : body[occur]) {
      Json child = flattened(std::move(clause));
      const Json* inner = is_bool_query(child) ? &child["bool"] : nullptr;
      if (std::string_view(occur) == "filter") {
        if (inner != nullptr && holds_only(*inner, {"filter", "must_not"})) {
          for (const Json& c : inner->value("filter", Json::array())) filter.push_back(c);
          for (const Json& c : inner->value("must_not", Json::array())) must_not.push_back(c);
        } else if (!(child.is_object() && child.contains("match_all"))) {
          filter.push_back(std::move(child));
        }
      } else if (std::string_view(occur) == "must_not") {
        if (inner != nullptr && inner->contains("should") && holds_only(*inner, {"should"})) {
          for (const Json& c : (*inner)["should"]) must_not.push_back(c);
        } else if (inner != nullptr && holds_only(*inner, {"must_not"}) && (*inner)["must_not"].size() == 1) {
          filter.push_back((*inner)["must_not"][0]);
        } else {
          must_not.push_back(std::move(child));
        }
      } else if (inner != nullptr && inner->contains("should") && holds_only(*inner, {"should"})) {
        for (const Json& c : (*inner)["should"]) should.push_back(c);
      } else {
        should.push_back(std::move(child));
      }
    }
  }
  if (!any && filter.size() == 1 && must_not.empty()) return std::move(filter.front());
  if (any && should.size() == 1 && filter.empty() && must_not.empty()) return std::move(should.front());
  Json out = Json::object();
  if (!filter.empty()) out["filter"] = std::move(filter);
  if (!must_not.empty()) out["must_not"] = std::move(must_not);
  if (any) {
    out["should"] = std::move(should);
    out["minimum_should_match"] = 1;
  }
  if (out.empty()) return match_all();
  return {{"bool", std::move(out)}};
}

// Levels of query objects, the outermost one included; the deepest leaf.
struct Nesting {
  int depth = 0;
  const Json* leaf = nullptr;
};

Nesting nesting(const Json& query) {
  if (!is_bool_query(query)) return {1, &query};
  Nesting deepest;
  for (const auto& [occur, clauses] : query["bool"].items()) {
    if (!clauses.is_array()) continue;
    for (const Json& clause : clauses) {
      const Nesting inner = nesting(clause);
      if (inner.depth > deepest.depth) deepest = inner;
    }
  }
  return {deepest.depth + 1, deepest.leaf};
}

// Callers may put the filter one level down (beside an ids query, say).
constexpr int MAX_FILTER_DEPTH = MAX_QUERY_NESTED_DEPTH - 1;

// The key of `fields` a leaf query asks about: the value of a "keys" term, else the key whose
// field ("metadata.<key>", "folded.<key>", or a sub-field of one) the leaf names.
std::string key_of_leaf(const Json* leaf, const std::set<std::string>& fields) {
  if (leaf == nullptr || !leaf->is_object() || leaf->empty()) return "";
  const Json& body = leaf->begin().value();
  std::string path;
  if (leaf->contains("exists")) {
    path = body.value("field", std::string());
  } else if (body.is_object() && !body.empty()) {
    path = body.begin().key();
    if (path == es_detail::KEYS_FIELD && body.begin()->is_string()) {
      // An entry listing a number or boolean names its key before "..".
      const std::string entry = body.begin()->get<std::string>();
      return entry.substr(0, entry.find(".."));
    }
  }
  std::string best;
  for (const std::string& key : fields) {
    for (const std::string& prefix : {"metadata." + key, es_detail::folded_path(key)}) {
      if ((path == prefix || path.rfind(prefix + ".", 0) == 0) && key.size() > best.size()) best = key;
    }
  }
  return best.empty() ? path : best;
}

// The keys the conditions of `root` ask about.
std::set<std::string> condition_fields(const FilterNode& root) {
  std::set<std::string> fields;
  std::vector<const FilterNode*> pending{&root};
  while (!pending.empty()) {
    const FilterNode* node = pending.back();
    pending.pop_back();
    if (node->kind == FilterNode::Kind::condition) fields.insert(node->field);
    for (const FilterNode& child : node->children) pending.push_back(&child);
  }
  return fields;
}

}  // namespace

std::vector<mem0::OutputData> ElasticsearchDB::EsFilter::kept(std::vector<mem0::OutputData> rows) const {
  if (!recheck) return rows;
  std::erase_if(rows, [&](const mem0::OutputData& row) { return !recheck->matches(*row.payload); });
  return rows;
}

ElasticsearchDB::EsFilter ElasticsearchDB::_es_filter(const Json& filters) const {
  mem0::Filter filter = mem0::Filter::compile(filters);
  if (filter.is_empty()) return {nullptr, std::nullopt};
  es_detail::FieldReading reading = _fields->shapes(condition_fields(filter.root()));
  Translator translator(std::move(reading.shapes), reading.current_layout);
  Json query = translator.node(filter.root());
  if (!translator.unindexed_texts_matter().empty() || !translator.doubts().empty()) {
    // Every row the filter selects, in the index as for the filters, meets its owner
    // equalities, so only documents within them matter.
    const Json scope_query = translator.owners(filter.root()).value_or(Json());
    for (const auto& [path, matter] : translator.unindexed_texts_matter()) {
      if (_fields->holds_unindexed_values(path, scope_query)) {
        refuse(matter.key, "texts longer than " + std::to_string(matter.limit) + " characters are not indexed for it");
      }
    }
    std::set<std::string> asked;
    for (const Doubt& doubt : translator.doubts()) {
      if (!asked.insert(doubt.condition.dump()).second) continue;
      if (_fields->holds_any(doubt.condition, scope_query)) refuse_for_values(doubt.key, doubt.why);
    }
  }
  mem0::warn_unmet_kinds(translator.unmet_kinds());
  if (!reading.current_layout && !reading.concrete_index.empty()) {
    query = all_of({term("_index", reading.concrete_index), std::move(query)});
  }
  query = flattened(std::move(query));
  if (const Nesting deepest = nesting(query); deepest.depth > MAX_FILTER_DEPTH) {
    throw host::in_own_words(host::ValueError("Filter on '" + key_of_leaf(deepest.leaf, condition_fields(filter.root())) +
                           "' nests too deep for Elasticsearch: its query would be " + std::to_string(deepest.depth) +
                           " levels deep, and at most " + std::to_string(MAX_FILTER_DEPTH) +
                           " are sent (indices.query.bool.max_nested_depth)"));
  }
  if (!translator.narrowed()) return {std::move(query), std::nullopt};
  return {std::move(query), std::move(filter)};
}

}  // namespace vesk_memory::clients
