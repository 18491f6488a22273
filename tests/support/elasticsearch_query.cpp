/*
 * Checks search queries, matches them against documents and scores vectors. check_query walks the
 * raw JSON and raises errors for malformed requests; PreparedQuery then builds a tree of Clause
 * nodes that relies on those checks and keeps pointers into the query JSON, which must therefore
 * outlive it. For each document, match walks the tree and returns a score, or nothing for no
 * match. Clauses cache what a field means under each mappings object, and the tree shares one
 * scratch vector, so a const match still writes and one PreparedQuery must not be used by two
 * threads at once.
 */
#include "support/elasticsearch_query.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <regex>
#include <string_view>

#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "support/elasticsearch_regexp.hpp"
#include "support/elasticsearch_values.hpp"

namespace test_support::es {

using host::Json;

namespace {

// indices.query.bool.max_nested_depth of the 8.x line.
constexpr int MAX_NESTED_DEPTH = 30;

// A type added here also needs its shape checked in check_query_at and a case in kind_of, which
// takes every name it does not know for a regexp.
const char* const QUERY_TYPES[] = {"match_all", "match_none", "bool", "term", "terms",
                                   "range", "exists", "wildcard", "regexp", "ids"};

[[noreturn]] void parsing_failure(const std::string& reason) { fail(400, "parsing_exception", reason); }

// The single entry of a one-key query object.
std::pair<std::string, const Json*> single_entry(const Json& query) {
  if (!query.is_object() || query.size() != 1) {
    parsing_failure("[_na] query malformed, must start with start_object and hold one query");
  }
  // The pointer aims into the caller's query, so it is valid only while that object lives and
  // stays unchanged.
  return {query.begin().key(), &query.begin().value()};
}

// The field and its operand of a field-level query ({"field": operand}, with optional
// "boost"/"_name" beside it).
std::pair<std::string, const Json*> field_entry(const std::string& type, const Json& body) {
  if (!body.is_object()) parsing_failure("[" + type + "] query malformed, no start_object after query name");
  std::optional<std::pair<std::string, const Json*>> entry;
  for (const auto& [key, value] : body.items()) {
    // These two options are not fields. A body such as {"boost": 2} therefore ends with no entry
    // and is refused below.
    if (key == "boost" || key == "_name") continue;
    if (entry) {
      parsing_failure("[" + type + "] query doesn't support multiple fields, found [" + entry->first + "] and [" +
                      key + "]");
    }
    entry.emplace(key, &value);
  }
  if (!entry) parsing_failure("[" + type + "] query malformed, no field specified");
  return *entry;
}

// A lone clause object is treated as a list of one, so {"must": {...}} and {"must": [{...}]} give
// the same result. The pointers refer to the caller's JSON; nothing is copied.
std::vector<const Json*> clauses(const Json& value) {
  std::vector<const Json*> out;
  if (value.is_array()) {
    for (const auto& item : value) out.push_back(&item);
  } else {
    out.push_back(&value);
  }
  return out;
}

// indices.query.bool.max_nested_depth: every query object counts one level, the top one
// included; a query nested deeper is refused while it is parsed.
[[noreturn]] void too_deep(const std::string& occur) {
  const std::string reason =
      "The nested depth of the query exceeds the maximum nested depth for bool queries set in "
      "[indices.query.bool.max_nested_depth]";
  fail(400, "x_content_parse_exception", "[1:1] [bool] failed to parse field [" + occur + "]",
       {{"caused_by", {{"type", "illegal_argument_exception"}, {"reason", reason}}}});
}

// Recursive check of one query and everything nested in it. The top query has depth 1 and the
// clauses of a bool have one more than the bool itself: a match_all inside 29 nested bools sits at
// depth 30 and passes, inside 30 it sits at 31 and is refused. occur names the bool field the
// query was found under, for that message.
void check_query_at(const Json& query, int depth, const std::string& occur) {
  if (depth > MAX_NESTED_DEPTH) too_deep(occur);
  const auto [type, body] = single_entry(query);
  if (std::find(std::begin(QUERY_TYPES), std::end(QUERY_TYPES), type) == std::end(QUERY_TYPES)) {
    parsing_failure("unknown query [" + type + "]");
  }
  if (type == "bool") {
    if (!body->is_object()) parsing_failure("[bool] query malformed, no start_object after query name");
    for (const auto& [key, value] : body->items()) {
      if (key == "must" || key == "filter" || key == "should" || key == "must_not") {
        for (const Json* clause : clauses(value)) check_query_at(*clause, depth + 1, key);
      } else if (key == "minimum_should_match") {
        // Text is accepted only when it reads as an integer, because minimum_should_match later
        // converts it without checking again.
        if (!value.is_number_integer() && !(value.is_string() && host::try_py_int(value.get<std::string>()))) {
          parsing_failure("[bool] query does not support minimum_should_match [" + keyword_text(value) + "]");
        }
      } else if (key != "boost" && key != "_name" && key != "adjust_pure_negative") {
        parsing_failure("[bool] query does not support [" + key + "]");
      }
    }
  } else if (type == "term" || type == "wildcard" || type == "regexp" || type == "range" || type == "terms") {
    const auto [field, operand] = field_entry(type, *body);
    if (type == "terms" && !operand->is_array()) {
      parsing_failure("[terms] query does not support [" + field + "]");
    }
    if (type == "range" && !operand->is_object()) {
      parsing_failure("[range] query malformed, no start_object after query name");
    }
    if (type == "term") {
      // The operand is either the bare value or an object with "value". An object without it reads
      // as null and is refused here, which is what lets Clause and under index "value" directly.
      const Json& value = operand->is_object() ? operand->value("value", Json()) : *operand;
      if (value.is_null()) bad_request("value cannot be null");
    }
    if (type == "wildcard") {
      // "value" is looked up before "wildcard"; the Clause constructor repeats this order and
      // relies on the result being a string.
      const Json& pattern = operand->is_object() ? operand->value("value", operand->value("wildcard", Json()))
                                                 : *operand;
      if (!pattern.is_string()) parsing_failure("[wildcard] query requires a value for field [" + field + "]");
    }
    if (type == "regexp") {
      // The pattern is compiled below and the result dropped, so that an error raised by
      // compiled_regexp comes while the request is checked, before any document is read.
      const Json& pattern = operand->is_object() ? operand->value("value", Json()) : *operand;
      if (!pattern.is_string()) parsing_failure("[regexp] query requires a value for field [" + field + "]");
      (void)compiled_regexp(pattern.get<std::string>());
    }
  } else if (type == "exists") {
    // The constructor of Clause reads "field" without testing for it, so its presence and type
    // have to be settled here.
    if (!body->is_object() || !body->contains("field") || !(*body)["field"].is_string()) {
      parsing_failure("[exists] must be provided with a [field]");
    }
  } else if (type == "ids") {
    if (!body->is_object() || !body->contains("values") || !(*body)["values"].is_array()) {
      parsing_failure("[ids] query malformed, no [values]");
    }
  }
}

}  // namespace

// The empty name is never shown, since depth 1 cannot exceed the limit.
void check_query(const Json& query) { check_query_at(query, 1, ""); }

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  // star holds the place of the last "*" and resume the text position where its match currently
  // ends. For "a*bc" on "abxbc", the star first takes nothing, "b" matches, "c" fails on "x"; the
  // star then takes "b" and "x" in turn, and "bc" matches the rest.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == '\\' && p + 1 < pattern.size() && pattern[p + 1] == text[t]) {
      p += 2;
      // A lone backslash is never a literal: only the escape branch above can consume one, so
      // matching a backslash takes two in the pattern.
      ++t;
    } else if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '\\' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more character and try again from just behind it. Earlier stars
      // need no second try, as the last one can absorb whatever they would have.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so what is left of the pattern matches only if it was all stars.
  return p == pattern.size();
}

namespace {

enum class Kind { match_all, match_none, ids, exists, boolean, metadata, term, terms, range, wildcard, regexp };

enum class BoundOp { gt, gte, lt, lte };

// case_insensitive on term and wildcard queries folds ASCII letters only, one code point at a
// time: "É" stays "É" and "ß" never becomes "ss".
std::string ascii_folded(std::string text) {
  // Going byte by byte is enough: no byte of a multi-byte UTF-8 sequence lies between A and Z.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// -1, 0 or 1: two numbers of a field in its points' order. Floating fields index points
// (Lucene's DoublePoint and kin) ordered as Double.compare orders them, so -0.0 sorts before
// +0.0 and the two are distinct points; whole-number and date fields hold no signed zero.
int point_order(FieldType type, double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  if (type == FieldType::floating && std::signbit(a) != std::signbit(b)) return std::signbit(a) ? -1 : 1;
  return 0;
}

// Whether field `path` of `mappings` left a value of `source` out of its index.
bool ignored(const Json& mappings, const std::string& path, const Json& source) {
  // Answers queries on _ignored. One left-out value is enough, so a list with a single overlong
  // keyword makes the whole field count as ignored.
  const auto field = resolve_field(mappings, path);
  if (!field) return false;
  const auto ignore_above = field->definition.value("ignore_above", std::size_t{0});
  const bool malformed_ignored = field->definition.value("ignore_malformed", false);
  for (const Json& value : field_values(source, *field)) {
    // An ignore_above of 0 means no limit. The length is taken from the value's keyword text, so
    // numbers are measured too.
    if (field->type == FieldType::keyword && ignore_above > 0 &&
        host::code_point_length(keyword_text(value)) > ignore_above) {
      return true;
    }
    if (malformed_ignored && !field_reading(field->definition, value)) return true;
  }
  return false;
}

// Without an explicit number, should clauses are optional as soon as a must or filter clause
// exists, and at least one has to match when there is none.
int minimum_should_match(const Json& body, bool has_required) {
  if (body.contains("minimum_should_match")) {
    const Json& value = body["minimum_should_match"];
    return value.is_number_integer() ? value.get<int>() : static_cast<int>(host::py_int(value.get<std::string>()));
  }
  return has_required ? 0 : 1;
}

// What a query operand compares as on `field`; nothing when the field cannot read it (a date
// that does not parse never matches).
std::optional<Json> comparable(const FieldRef& field, const Json& value) {
  return field_reading(field.definition, value, /*lenient=*/true);
}

// One range bound: its operator, its operand as given and as the field compares it.
struct Bound {
  BoundOp op;
  // Kept beside the reading so that the error for an unreadable date can quote the operand as it
  // was sent.
  const Json* operand;
  // Empty when the field cannot read the operand, which is not the same as an open end: open ends
  // get no Bound at all.
  std::optional<Json> value;
};

// A clause's field under one index's mappings, with what its operands read as there.
struct Resolved {
  // The cache key of under, compared by address. A mappings object must not change or be replaced
  // at the same address while the prepared query is in use.
  const Json* mappings = nullptr;
  std::optional<FieldRef> field;
  bool case_insensitive = false;
  // An empty entry marks an operand the field cannot read; it matches nothing but keeps its place.
  std::vector<std::optional<Json>> wanted;  // term and terms: each operand as the field reads it
  // Runs parallel to wanted, so both are read with the same index.
  std::vector<std::optional<std::string>> wanted_folded;  // the same, case-folded where text
  std::vector<Bound> bounds;                // range
  std::string pattern;                      // wildcard, case-folded when case_insensitive
  std::optional<std::size_t> ignore_above;  // read on the first terms asked for
};

}  // namespace

// One node of the prepared query tree. kind decides which of the other members hold anything: a
// bool uses the clause lists, a field-level query uses field and operand, and match_all or
// match_none need neither.
struct PreparedQuery::Clause {
  Kind kind = Kind::match_all;
  const Json* body = nullptr;
  std::string field;              // field-level queries and exists
  const Json* operand = nullptr;  // field-level queries: the field's operand; ids: the values
  bool listed = false;            // terms: the operand is a list of values
  std::string pattern;            // wildcard and regexp
  std::optional<std::regex> expression;  // regexp
  // bool: must then filter clauses, the first `scored` of them must ones.
  std::vector<Clause> required;
  // With two must clauses and one filter it is 2: required[0] and required[1] add to the score,
  // required[2] only has to match.
  std::size_t scored = 0;
  std::vector<Clause> must_not;
  std::vector<Clause> should;
  bool has_must_not = false;
  bool has_should = false;
  // Set only when there are should clauses; match_bool ignores it otherwise.
  int minimum_should = 0;
  // Per index mappings the search reads; filled as documents of each are met.
  mutable std::vector<Resolved> resolved;

  explicit Clause(const Json& query);
  Resolved& under(const Json& mappings) const;
  std::optional<double> match(const Json& mappings, const DocumentView& doc, std::vector<const Json*>& scratch) const;
  std::optional<double> match_bool(const Json& mappings, const DocumentView& doc,
                                   std::vector<const Json*>& scratch) const;
  bool match_metadata(const Json& mappings, const DocumentView& doc) const;
};

namespace {

Kind kind_of(const std::string& type, const std::string& field) {
  if (type == "match_all") return Kind::match_all;
  if (type == "match_none") return Kind::match_none;
  if (type == "ids") return Kind::ids;
  if (type == "exists") return Kind::exists;
  if (type == "bool") return Kind::boolean;
  // This test has to come before the plain term and terms lines, or a term on _id would be looked
  // up in the mappings like an ordinary field.
  if ((field == "_id" || field == "_index" || field == "_ignored") && (type == "term" || type == "terms")) {
    return Kind::metadata;  // metadata fields answer as keywords
  }
  if (type == "term") return Kind::term;
  if (type == "terms") return Kind::terms;
  if (type == "range") return Kind::range;
  if (type == "wildcard") return Kind::wildcard;
  return Kind::regexp;
}

// Calls `visit` with each term a document holds for `at.field`, until it returns true: its
// values as comparable, and for a text field its tokens. A keyword sub-field drops values
// longer than its ignore_above.
template <typename Visit>
bool any_term(Resolved& at, const Json& source, std::vector<const Json*>& scratch, Visit visit) {
  // The caller must have checked that at.field is set. The scratch vector is being walked while
  // visit runs, so visit must not start another any_term with it.
  const FieldRef& field = *at.field;
  if (!at.ignore_above) at.ignore_above = field.definition.value("ignore_above", std::size_t{0});
  const std::size_t ignore_above = *at.ignore_above;
  field_value_refs(source, field, scratch);
  for (const Json* value : scratch) {
    if (field.type == FieldType::text) {
      // Each token is offered on its own, so a query on a text field has to match a single token
      // and not the whole value.
      for (auto& token : tokens(keyword_text(*value))) {
        if (visit(Json(std::move(token)))) return true;
      }
      continue;
    }
    if (field.type == FieldType::keyword) {
      if (value->is_string()) {
        // A text value is its own term.
        if (ignore_above > 0 && host::code_point_length(value->get_ref<const std::string&>()) > ignore_above) {
          continue;
        }
        if (visit(*value)) return true;
        continue;
      }
      // A keyword value that is not a string is measured by its text form, then turned into a term
      // by field_reading below.
      if (ignore_above > 0 && host::code_point_length(keyword_text(*value)) > ignore_above) continue;
    }
    // A value the field cannot read yields no term, so it can neither match nor stop the search.
    if (auto term = field_reading(field.definition, *value)) {
      if (visit(*term)) return true;
    }
  }
  return false;
}

// -1, 0 or 1: two whole numbers of a whole-number field, exactly.
int whole_order(const Json& a, const Json& b) {
  // 128 bits hold both the signed and the unsigned 64-bit range. Converted to a common 64-bit
  // type, -1 and 18446744073709551615 would come out equal.
  const auto wide = [](const Json& n) -> __int128 {
    return n.is_number_unsigned() ? static_cast<__int128>(n.get<std::uint64_t>()) : n.get<std::int64_t>();
  };
  const __int128 x = wide(a);
  const __int128 y = wide(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool both_whole(const Json& a, const Json& b) { return a.is_number_integer() && b.is_number_integer(); }

bool equal_terms(FieldType type, const Json& term, const Json& wanted, const std::optional<std::string>& folded) {
  // A folded operand exists only for case-insensitive text, and then the term has to be folded as
  // well before the two are compared.
  if (folded && term.is_string()) return ascii_folded(term.get<std::string>()) == *folded;
  // Whole numbers must be tried before doubles: 9007199254740992 and 9007199254740993 become the
  // same double and would match each other.
  if (both_whole(term, wanted)) return whole_order(term, wanted) == 0;
  if (term.is_number() && wanted.is_number()) return point_order(type, term.get<double>(), wanted.get<double>()) == 0;
  return term == wanted;
}

// -1, 0 or 1: a term against a range bound of the same field.
int bound_order(FieldType type, const Json& term, const Json& bound) {
  if (both_whole(term, bound)) return whole_order(term, bound);
  if (term.is_number()) return point_order(type, term.get<double>(), bound.get<double>());
  if (term.is_string() && bound.is_string()) {
    // string::compare promises only the sign of its result, so callers must test against zero and
    // not against -1 or 1.
    return term.get_ref<const std::string&>().compare(bound.get_ref<const std::string&>());
  }
  return term.get<std::string>().compare(bound.get<std::string>());
}

}  // namespace

// Builds the node and, for a bool, its whole subtree. Past the one-key wrapper most shapes are
// taken as given, so the query must have gone through check_query first.
PreparedQuery::Clause::Clause(const Json& query) {
  const auto [type, entry] = single_entry(query);
  body = entry;
  if (type == "bool") {
    kind = Kind::boolean;
    // must has to be read before filter: scored is taken right after the must clauses, and
    // match_bool adds up scores for the indexes below it.
    for (const char* occur : {"must", "filter"}) {
      if (!body->contains(occur)) continue;
      for (const Json* clause : clauses((*body)[occur])) required.emplace_back(*clause);
      if (std::string_view(occur) == "must") scored = required.size();
    }
    has_must_not = body->contains("must_not");
    if (has_must_not) {
      for (const Json* clause : clauses((*body)["must_not"])) must_not.emplace_back(*clause);
    }
    if (body->contains("should")) {
      for (const Json* clause : clauses((*body)["should"])) should.emplace_back(*clause);
    }
    has_should = !should.empty();
    // Two should clauses alone give 1; the same two beside a filter give 0 and then only add to
    // the score. An explicit minimum_should_match overrides both.
    if (has_should) minimum_should = minimum_should_match(*body, !required.empty());
    return;
  }
  if (type == "exists") {
    kind = Kind::exists;
    field = (*body)["field"].get<std::string>();
    return;
  }
  if (type == "ids") {
    kind = Kind::ids;
    operand = &(*body)["values"];
    return;
  }
  if (type == "match_all" || type == "match_none") {
    kind = type == "match_all" ? Kind::match_all : Kind::match_none;
    return;
  }
  auto [field_name, field_operand] = field_entry(type, *body);
  kind = kind_of(type, field_name);
  field = std::move(field_name);
  operand = field_operand;
  // Taken from the type and not from kind, because a terms query on _id has the kind metadata and
  // still carries a list.
  listed = type == "terms";
  // Unwraps {"value": x} once, so match_metadata sees the bare value in both spellings.
  if (kind == Kind::metadata && !listed && operand->is_object()) operand = &(*operand)["value"];
  if (kind == Kind::wildcard) {
    pattern = (operand->is_object() ? operand->value("value", operand->value("wildcard", Json())) : *operand)
                  .get<std::string>();
  }
  if (kind == Kind::regexp) {
    pattern = (operand->is_object() ? operand->value("value", Json()) : *operand).get<std::string>();
    // Compiled once per query and reused for every term of every document.
    expression = compiled_regexp(pattern);
  }
}

// Finds or builds this clause's reading under one mappings object. The operands are converted on
// the first document that needs them and reused afterwards. The returned reference lasts only
// until another mappings object is added, since the vector may then move its entries; match uses
// it within a single call.
Resolved& PreparedQuery::Clause::under(const Json& mappings) const {
  for (Resolved& known : resolved) {
    if (known.mappings == &mappings) return known;
  }
  Resolved at;
  at.mappings = &mappings;
  at.field = resolve_field(mappings, field);
  // An unmapped field is cached as well, with an empty field, so later documents skip the lookup
  // and match nothing.
  if (at.field) {
    const bool has_options = operand != nullptr && operand->is_object();
    if (kind == Kind::term || kind == Kind::wildcard) {
      at.case_insensitive = has_options && operand->value("case_insensitive", false);
    }
    if (kind == Kind::term) {
      at.wanted.push_back(comparable(*at.field, has_options ? (*operand)["value"] : *operand));
    }
    if (kind == Kind::terms) {
      for (const auto& value : *operand) at.wanted.push_back(comparable(*at.field, value));
    }
    for (const auto& wanted : at.wanted) {
      // Only text operands get a folded form; a number keeps an empty entry so that the indexes
      // stay in step with wanted.
      at.wanted_folded.push_back(at.case_insensitive && wanted && wanted->is_string()
                                     ? std::optional<std::string>(ascii_folded(wanted->get<std::string>()))
                                     : std::nullopt);
    }
    if (kind == Kind::range) {
      for (const auto& [op, bound] : operand->items()) {
        if (op != "gt" && op != "gte" && op != "lt" && op != "lte") continue;  // format, time_zone, boost
        if (bound.is_null()) continue;                                       // an open end
        const BoundOp read = op == "gt" ? BoundOp::gt : op == "gte" ? BoundOp::gte : op == "lt" ? BoundOp::lt : BoundOp::lte;
        // A bound the field cannot read is still stored. Leaving it out would turn that end of the
        // range into an open one, and match could no longer raise the date error.
        at.bounds.push_back({read, &bound, comparable(*at.field, bound)});
      }
    }
    // The pattern is folded once here, so only the terms need folding for each document.
    if (kind == Kind::wildcard) at.pattern = at.case_insensitive ? ascii_folded(pattern) : pattern;
  }
  return resolved.emplace_back(std::move(at));
}

bool PreparedQuery::Clause::match_metadata(const Json& mappings, const DocumentView& doc) const {
  const auto equals = [&](const Json& v) {
    // Here the operand is the name of a field, and the document matches when that field left one
    // of its values out.
    if (field == "_ignored") return ignored(mappings, keyword_text(v), *doc.source);
    // A document without an index name matches no _index query.
    if (field == "_index") return doc.index != nullptr && keyword_text(v) == *doc.index;
    return keyword_text(v) == *doc.id;
  };
  return listed ? std::any_of(operand->begin(), operand->end(), equals) : equals(*operand);
}

// Scores one document against a bool: required clauses first, then must_not, then should. The
// first required clause that fails, or must_not clause that matches, ends the work. With leaf
// scores of 1.0, one must and two matching should clauses give 3.0.
std::optional<double> PreparedQuery::Clause::match_bool(const Json& mappings, const DocumentView& doc,
                                                        std::vector<const Json*>& scratch) const {
  double score = 0;
  bool scored_any = false;
  for (std::size_t i = 0; i < required.size(); ++i) {
    auto one = required[i].match(mappings, doc, scratch);
    if (!one) return std::nullopt;
    // Filter clauses sit at or beyond scored; they can reject the document but add nothing.
    if (i < scored) {
      score += *one;
      scored_any = true;
    }
  }
  for (const Clause& clause : must_not) {
    // Any score counts as a match here, 0.0 included, because only an empty optional means no
    // match.
    if (clause.match(mappings, doc, scratch)) return std::nullopt;
  }
  int matched_should = 0;
  for (const Clause& clause : should) {
    if (auto one = clause.match(mappings, doc, scratch)) {
      // The loop does not stop once the minimum is reached, since each further match still raises
      // the score.
      ++matched_should;
      score += *one;
      scored_any = true;
    }
  }
  // With a minimum of 2 and one matching clause of three, the document is dropped even though its
  // must clauses matched.
  if (has_should && matched_should < minimum_should) return std::nullopt;
  if (required.empty() && !has_should && !has_must_not) return 1.0;  // bool {} matches all
  // A bool with only filter clauses matches with 0.0; it must not return an empty optional, which
  // would mean no match.
  return scored_any ? score : 0.0;
}
// Works in two stages: kinds that need no mapped field are answered in the first switch, the
// others go through under and test the document's terms in the second. Leaf queries score a flat
// 1.0, so only bool clauses produce other values.
std::optional<double> PreparedQuery::Clause::match(const Json& mappings, const DocumentView& doc,
                                                   std::vector<const Json*>& scratch) const {
  switch (kind) {
    case Kind::match_all:
      return 1.0;
    case Kind::match_none:
      return std::nullopt;
    case Kind::ids:
      for (const auto& id : *operand)
        if (id == *doc.id) return 1.0;
      return std::nullopt;
    case Kind::boolean:
      return match_bool(mappings, doc, scratch);
    case Kind::metadata:
      return match_metadata(mappings, doc) ? std::optional<double>(1.0) : std::nullopt;
    default:
      break;
  }
  Resolved& at = under(mappings);
  if (!at.field) return std::nullopt;  // an unmapped field matches nothing
  const FieldRef& ref = *at.field;
  const Json& source = *doc.source;
  bool matched = false;
  switch (kind) {
    case Kind::exists:
      if (ref.type == FieldType::object) {
        const Json* value = value_at(source, ref.source_path);
        // An object field exists when something is stored at its path, but an empty object {} does
        // not count.
        matched = value != nullptr && !(value->is_object() && value->empty());
      } else {
        // A dense_vector may offer no terms to visit, so the presence of its raw value is tested
        // as well.
        matched = any_term(at, source, scratch, [](const Json&) { return true; }) ||
                  (ref.type == FieldType::dense_vector && value_at(source, ref.source_path) != nullptr);
      }
      break;
    case Kind::term:
    case Kind::terms:
      // One matching operand is enough, and the score stays 1.0 however many would match.
      for (std::size_t i = 0; i < at.wanted.size() && !matched; ++i) {
        const auto& wanted = at.wanted[i];
        if (!wanted) continue;
        matched = any_term(at, source, scratch, [&](const Json& term) {
          return equal_terms(ref.type, term, *wanted, at.wanted_folded[i]);
        });
      }
      break;
    case Kind::range:
      matched = any_term(at, source, scratch, [&](const Json& term) {
        // All bounds have to hold for the same term. A field with the values [1, 10] does not
        // match gt 3 with lt 8, although 10 passes the first and 1 the second.
        for (const Bound& bound : at.bounds) {
          if (!bound.value) {
            // Raised while a term is being compared, so a document without a value for the field
            // does not trigger it. Other field types simply do not match.
            if (ref.type == FieldType::date) {
              fail(400, "parse_exception",
                   "failed to parse date field [" + keyword_text(*bound.operand) + "] with format [" +
                       ref.definition.value("format", std::string("strict_date_optional_time||epoch_millis")) + "]");
            }
            return false;
          }
          const int order = bound_order(ref.type, term, *bound.value);
          const bool ok = bound.op == BoundOp::gt    ? order > 0
                          : bound.op == BoundOp::gte ? order >= 0
                          : bound.op == BoundOp::lt  ? order < 0
                                                     : order <= 0;
          if (!ok) return false;
        }
        // Also reached when there are no bounds, so a fully open range matches a document that has
        // a term for the field.
        return true;
      });
      break;
    case Kind::wildcard:
      matched = any_term(at, source, scratch, [&](const Json& term) {
        if (!term.is_string()) return false;
        if (at.case_insensitive) return wildcard_match(at.pattern, ascii_folded(term.get<std::string>()));
        return wildcard_match(at.pattern, term.get_ref<const std::string&>());
      });
      break;
    case Kind::regexp:
      // Checked before the terms are read, so the error does not depend on whether the document
      // has a value.
      if (ref.type != FieldType::keyword && ref.type != FieldType::text) {
        fail(400, "query_shard_exception",
             "failed to create query: Can only use regexp queries on keyword and text fields - not on [" + field +
                 "] which is of type [" + ref.definition.value("type", std::string("object")) + "]");
      }
      matched = any_term(at, source, scratch, [&](const Json& term) {
        // regex_match has to cover the whole term: the pattern "ab" does not match "abc". On a
        // text field that means a whole token.
        return term.is_string() && std::regex_match(term.get_ref<const std::string&>(), *expression);
      });
      break;
    default:
      break;
  }
  return matched ? std::optional<double>(1.0) : std::nullopt;
}

PreparedQuery::PreparedQuery(const Json& query) : _root(std::make_unique<Clause>(query)) {}

// Defined here because unique_ptr needs the complete Clause type to delete it, and the class is
// only complete in this file.
PreparedQuery::~PreparedQuery() = default;

PreparedQuery::PreparedQuery(PreparedQuery&&) noexcept = default;

std::optional<double> PreparedQuery::match(const Json& mappings, const DocumentView& doc) const {
  return _root->match(mappings, doc, _scratch);
}

namespace {

// Sums gathered in one pass over two vectors. The norms are sums of squares, with the root taken
// only in cosine, which needs both vectors to have a component other than zero.
struct VectorMeasures {
  double dot = 0, query_norm = 0, candidate_norm = 0, squared_distance = 0;

  double cosine() const { return dot / (std::sqrt(query_norm) * std::sqrt(candidate_norm)); }
};

VectorMeasures measures(const std::vector<double>& query_vector, const std::vector<double>& candidate) {
  VectorMeasures m;
  // Stops at the end of the shorter vector; further components of the longer one enter none of the
  // sums, its norm included.
  for (std::size_t i = 0; i < query_vector.size() && i < candidate.size(); ++i) {
    m.dot += query_vector[i] * candidate[i];
    m.query_norm += query_vector[i] * query_vector[i];
    m.candidate_norm += candidate[i] * candidate[i];
    m.squared_distance += (query_vector[i] - candidate[i]) * (query_vector[i] - candidate[i]);
  }
  return m;
}

}  // namespace

// Maps a measure to a score where higher is closer. For l2_norm a squared distance of 3 gives 1 /
// (1 + 3) = 0.25; a cosine of 1 gives 1.0 and of -1 gives 0.0. Any other similarity uses the dot
// product, which stays between 0 and 1 only for vectors of at most unit length.
double vector_score(const std::string& similarity, const std::vector<double>& query_vector,
                    const std::vector<double>& candidate) {
  const VectorMeasures m = measures(query_vector, candidate);
  if (similarity == "l2_norm") return 1.0 / (1.0 + m.squared_distance);
  if (similarity == "cosine") return (1.0 + m.cosine()) / 2.0;
  return (1.0 + m.dot) / 2.0;
}

// The bound applies to the raw measure and not to the value of vector_score. For l2_norm it is the
// largest distance allowed, so a squared distance of 4 passes a bound of 2; for the others it is
// the smallest similarity allowed.
bool within_similarity_bound(const std::string& similarity, const std::vector<double>& query_vector,
                             const std::vector<double>& candidate, double bound) {
  const VectorMeasures m = measures(query_vector, candidate);
  if (similarity == "l2_norm") return std::sqrt(m.squared_distance) <= bound;
  if (similarity == "cosine") return m.cosine() >= bound;
  return m.dot >= bound;
}

}  // namespace test_support::es
