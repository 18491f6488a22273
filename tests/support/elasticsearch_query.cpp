#include "support/elasticsearch_query.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <string_view>

#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "support/elasticsearch_values.hpp"

namespace test_support::es {

using host::Json;

namespace {

// indices.query.bool.max_nested_depth of the 8.x line.
constexpr int MAX_NESTED_DEPTH = 30;

const char* const QUERY_TYPES[] = {"match_all", "match_none", "bool", "term", "terms",
                                   "range", "exists", "wildcard", "regexp", "ids"};

[[noreturn]] void parsing_failure(const std::string& reason) { fail(400, "parsing_exception", reason); }

// The single entry of a one-key query object.
std::pair<std::string, const Json*> single_entry(const Json& query) {
  if (!query.is_object() || query.size() != 1) {
    parsing_failure("[_na] query malformed, must start with start_object and hold one query");
  }
  return {query.begin().key(), &query.begin().value()};
}

// The field and its operand of a field-level query ({"field": operand}, with optional
// "boost"/"_name" beside it).
std::pair<std::string, const Json*> field_entry(const std::string& type, const Json& body) {
  if (!body.is_object()) parsing_failure("[" + type + "] query malformed, no start_object after query name");
  std::optional<std::pair<std::string, const Json*>> entry;
  for (const auto& [key, value] : body.items()) {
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

[[noreturn]] void invalid_regexp(const std::string& why) {
  fail(400, "query_shard_exception", "failed to create query: " + why,
       {{"caused_by", {{"type", "illegal_argument_exception"}, {"reason", why}}}});
}

// One operand of a Lucene regular expression without "&" (`piece`) as ECMAScript: literal
// characters, "." (any character), "?", "*", "+", "{n,m}", "|", groups, "[...]" classes
// (ranges, "^" negation), "\" escapes and "\"...\"" literals. The other optional operators
// ("#", "@", "~", "<n-m>") and "&" inside a group are refused: the stand-in does not read them.
// "." reads one byte, so patterns are meant for ASCII terms.
std::string ecmascript_of(std::string_view piece) {
  const auto literal = [](char c) {
    return std::string("^$\\.*+?()[]{}|/").find(c) != std::string::npos ? std::string("\\") + c : std::string(1, c);
  };
  std::string out;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '\\') {
      if (++i == piece.size()) invalid_regexp("expected a character after '\\' at position " + std::to_string(i));
      out += literal(piece[i]);
    } else if (c == '"') {
      const std::size_t end = piece.find('"', i + 1);
      if (end == std::string_view::npos) invalid_regexp("expected '\"' at position " + std::to_string(piece.size()));
      for (std::size_t j = i + 1; j < end; ++j) out += literal(piece[j]);
      i = end;
    } else if (c == '.') {
      out += "[\\s\\S]";
    } else if (c == '(') {
      out += "(?:";
    } else if (c == '[') {
      out += '[';
      std::size_t j = i + 1;
      if (j < piece.size() && piece[j] == '^') out += piece[j++];
      for (; j < piece.size() && piece[j] != ']'; ++j) {
        if (piece[j] == '\\' && j + 1 < piece.size()) {
          // An escaped character is itself, "-" included (never a range).
          const char escaped = piece[++j];
          out += std::isalnum(static_cast<unsigned char>(escaped)) ? std::string(1, escaped) : std::string("\\") + escaped;
        } else if (piece[j] == '-') {
          out += '-';
        } else {
          out += literal(piece[j]);
        }
      }
      if (j == piece.size()) invalid_regexp("expected ']' at position " + std::to_string(j));
      out += ']';
      i = j;
    } else if (std::string("#@&~<>").find(c) != std::string::npos) {
      invalid_regexp("the stand-in does not read the regexp operator '" + std::string(1, c) + "' here");
    } else if (std::string("?*+|){}").find(c) != std::string::npos) {
      out += c;
    } else {
      out += literal(c);
    }
  }
  return out;
}

// `pattern` cut at each of `separator` outside groups, classes, quotes and escapes.
std::vector<std::string_view> top_level_split(std::string_view pattern, char separator) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  int depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      const std::size_t end = pattern.find('"', i + 1);
      i = end == std::string_view::npos ? pattern.size() : end;
    } else if (c == '[') {
      while (i + 1 < pattern.size() && pattern[i + 1] != ']') i += pattern[i + 1] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == separator && depth == 0) {
      parts.push_back(pattern.substr(from, i - from));
      from = i + 1;
    }
  }
  parts.push_back(pattern.substr(from));
  return parts;
}

// A Lucene regular expression (default flags) as an ECMAScript one matching whole terms. "&"
// (both sides match the whole term; it binds looser than concatenation and tighter than "|")
// is read at the top level of the pattern and of its top-level alternatives.
// https://www.elastic.co/guide/en/elasticsearch/reference/8.17/regexp-syntax.html
std::regex regexp_of(const std::string& pattern) {
  std::string out;
  for (std::string_view branch : top_level_split(pattern, '|')) {
    if (!out.empty()) out += '|';
    const std::vector<std::string_view> pieces = top_level_split(branch, '&');
    out += "(?:";
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) out += "(?=(?:" + ecmascript_of(pieces[i]) + ")$)";
    out += "(?:" + ecmascript_of(pieces.back()) + "))";
  }
  try {
    return std::regex(out, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    invalid_regexp("invalid regular expression [" + pattern + "]: " + e.what());
  }
}

// regexp_of(pattern), compiled once: a query's pattern is checked when the query arrives and
// evaluated once per document, and compiling it each time cost more than the whole rest of a
// 10,000-document listing. Each thread keeps the last patterns it compiled. The reference holds
// until the thread's next call.
const std::regex& compiled_regexp(const std::string& pattern) {
  thread_local std::map<std::string, std::regex> compiled;
  auto found = compiled.find(pattern);
  if (found == compiled.end()) {
    if (compiled.size() >= 64) compiled.clear();
    found = compiled.emplace(pattern, regexp_of(pattern)).first;
  }
  return found->second;
}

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
      const Json& value = operand->is_object() ? operand->value("value", Json()) : *operand;
      if (value.is_null()) bad_request("value cannot be null");
    }
    if (type == "wildcard") {
      const Json& pattern = operand->is_object() ? operand->value("value", operand->value("wildcard", Json()))
                                                 : *operand;
      if (!pattern.is_string()) parsing_failure("[wildcard] query requires a value for field [" + field + "]");
    }
    if (type == "regexp") {
      const Json& pattern = operand->is_object() ? operand->value("value", Json()) : *operand;
      if (!pattern.is_string()) parsing_failure("[regexp] query requires a value for field [" + field + "]");
      (void)compiled_regexp(pattern.get<std::string>());
    }
  } else if (type == "exists") {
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

void check_query(const Json& query) { check_query_at(query, 1, ""); }

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == '\\' && p + 1 < pattern.size() && pattern[p + 1] == text[t]) {
      p += 2;
      ++t;
    } else if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '\\' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// What a query operand compares as on `field`; nothing when the field cannot read it (a date
// that does not parse never matches).
std::optional<Json> comparable(const FieldRef& field, const Json& value) {
  return field_reading(field.definition, value, /*lenient=*/true);
}

// The terms a document holds for `field`: its values as comparable, and for a text field its
// tokens. A keyword sub-field drops values longer than its ignore_above.
std::vector<Json> indexed_terms(const FieldRef& field, const Json& source) {
  std::vector<Json> out;
  const auto ignore_above = field.definition.value("ignore_above", std::size_t{0});
  for (const Json& value : field_values(source, field)) {
    if (field.type == FieldType::text) {
      for (auto& token : tokens(keyword_text(value))) out.emplace_back(std::move(token));
      continue;
    }
    if (field.type == FieldType::keyword && ignore_above > 0 &&
        host::code_point_length(keyword_text(value)) > ignore_above) {
      continue;
    }
    if (auto term = field_reading(field.definition, value)) out.push_back(std::move(*term));
  }
  return out;
}

// case_insensitive on term and wildcard queries folds ASCII letters only, one code point at a
// time: "É" stays "É" and "ß" never becomes "ss".
std::string ascii_folded(std::string text) {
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

bool equal_terms(FieldType type, const Json& a, const Json& b, bool case_insensitive) {
  if (case_insensitive && a.is_string() && b.is_string()) {
    return ascii_folded(a.get<std::string>()) == ascii_folded(b.get<std::string>());
  }
  if (a.is_number() && b.is_number()) return point_order(type, a.get<double>(), b.get<double>()) == 0;
  return a == b;
}

bool term_matches(const FieldRef& field, const Json& source, const Json& operand, bool case_insensitive) {
  const auto wanted = comparable(field, operand);
  if (!wanted) return false;
  for (const Json& term : indexed_terms(field, source)) {
    if (equal_terms(field.type, term, *wanted, case_insensitive)) return true;
  }
  return false;
}

bool range_matches(const FieldRef& field, const Json& source, const Json& bounds) {
  const auto terms = indexed_terms(field, source);
  for (const Json& term : terms) {
    bool ok = true;
    for (const auto& [op, operand] : bounds.items()) {
      if (op != "gt" && op != "gte" && op != "lt" && op != "lte") continue;  // format, time_zone, boost
      if (operand.is_null()) continue;                                      // an open end
      const auto bound = comparable(field, operand);
      if (!bound) {
        if (field.type == FieldType::date) {
          fail(400, "parse_exception",
               "failed to parse date field [" + keyword_text(operand) + "] with format [" +
                   field.definition.value("format", std::string("strict_date_optional_time||epoch_millis")) + "]");
        }
        ok = false;
        break;
      }
      const int order = term.is_number() ? point_order(field.type, term.get<double>(), bound->get<double>())
                                         : term.get<std::string>().compare(bound->get<std::string>());
      const bool less = order < 0;
      const bool equal = order == 0;
      if (op == "gt") ok = !less && !equal;
      if (op == "gte") ok = !less;
      if (op == "lt") ok = less;
      if (op == "lte") ok = less || equal;
      if (!ok) break;
    }
    if (ok) return true;
  }
  return false;
}

bool wildcard_matches(const FieldRef& field, const Json& source, const std::string& pattern, bool case_insensitive) {
  const std::string wanted = case_insensitive ? ascii_folded(pattern) : pattern;
  for (const Json& term : indexed_terms(field, source)) {
    if (!term.is_string()) continue;
    const std::string text = case_insensitive ? ascii_folded(term.get<std::string>()) : term.get<std::string>();
    if (wildcard_match(wanted, text)) return true;
  }
  return false;
}

bool regexp_matches(const FieldRef& field, const Json& source, const std::string& pattern, const std::string& name) {
  if (field.type != FieldType::keyword && field.type != FieldType::text) {
    fail(400, "query_shard_exception",
         "failed to create query: Can only use regexp queries on keyword and text fields - not on [" + name +
             "] which is of type [" + field.definition.value("type", std::string("object")) + "]");
  }
  const std::regex& expression = compiled_regexp(pattern);
  for (const Json& term : indexed_terms(field, source)) {
    if (term.is_string() && std::regex_match(term.get<std::string>(), expression)) return true;
  }
  return false;
}

// Whether field `path` of `mappings` left a value of `source` out of its index.
bool ignored(const Json& mappings, const std::string& path, const Json& source) {
  const auto field = resolve_field(mappings, path);
  if (!field) return false;
  const auto ignore_above = field->definition.value("ignore_above", std::size_t{0});
  const bool malformed_ignored = field->definition.value("ignore_malformed", false);
  for (const Json& value : field_values(source, *field)) {
    if (field->type == FieldType::keyword && ignore_above > 0 &&
        host::code_point_length(keyword_text(value)) > ignore_above) {
      return true;
    }
    if (malformed_ignored && !field_reading(field->definition, value)) return true;
  }
  return false;
}

bool exists(const Json& mappings, const std::string& path, const Json& source) {
  const auto field = resolve_field(mappings, path);
  if (!field) return false;
  if (field->type == FieldType::object) {
    const Json* value = value_at(source, field->source_path);
    return value != nullptr && !(value->is_object() && value->empty());
  }
  return !indexed_terms(*field, source).empty() ||
         (field->type == FieldType::dense_vector && value_at(source, field->source_path) != nullptr);
}

int minimum_should_match(const Json& body, bool has_required) {
  if (body.contains("minimum_should_match")) {
    const Json& value = body["minimum_should_match"];
    return value.is_number_integer() ? value.get<int>() : static_cast<int>(host::py_int(value.get<std::string>()));
  }
  return has_required ? 0 : 1;
}

}  // namespace

std::optional<double> match_query(const Json& query, const Json& mappings, const DocumentView& doc) {
  const auto [type, body] = single_entry(query);
  const Json& source = *doc.source;
  if (type == "match_all") return 1.0;
  if (type == "match_none") return std::nullopt;
  if (type == "ids") {
    for (const auto& id : (*body)["values"])
      if (id == *doc.id) return 1.0;
    return std::nullopt;
  }
  if (type == "exists") {
    if (exists(mappings, (*body)["field"].get<std::string>(), source)) return 1.0;
    return std::nullopt;
  }
  if (type == "bool") {
    double score = 0;
    bool scored = false;
    bool has_required = false;
    for (const char* occur : {"must", "filter"}) {
      if (!body->contains(occur)) continue;
      for (const Json* clause : clauses((*body)[occur])) {
        has_required = true;
        auto one = match_query(*clause, mappings, doc);
        if (!one) return std::nullopt;
        if (std::string(occur) == "must") {
          score += *one;
          scored = true;
        }
      }
    }
    if (body->contains("must_not")) {
      for (const Json* clause : clauses((*body)["must_not"]))
        if (match_query(*clause, mappings, doc)) return std::nullopt;
    }
    int matched_should = 0;
    bool has_should = false;
    if (body->contains("should")) {
      for (const Json* clause : clauses((*body)["should"])) {
        has_should = true;
        if (auto one = match_query(*clause, mappings, doc)) {
          ++matched_should;
          score += *one;
          scored = true;
        }
      }
    }
    if (has_should && matched_should < minimum_should_match(*body, has_required)) return std::nullopt;
    if (!has_required && !has_should && !body->contains("must_not")) return 1.0;  // bool {} matches all
    return scored ? score : 0.0;
  }

  const auto [field_name, operand] = field_entry(type, *body);
  if ((field_name == "_id" || field_name == "_index" || field_name == "_ignored") &&
      (type == "term" || type == "terms")) {
    // Metadata fields answer as keywords.
    const Json& value = type == "term" && operand->is_object() ? (*operand)["value"] : *operand;
    const std::string metadata_field(field_name);
    const auto equals = [&](const Json& v) {
      if (metadata_field == "_ignored") return ignored(mappings, keyword_text(v), source);
      if (metadata_field == "_index") return doc.index != nullptr && keyword_text(v) == *doc.index;
      return keyword_text(v) == *doc.id;
    };
    const bool matched = type == "term" ? equals(value) : std::any_of(value.begin(), value.end(), equals);
    return matched ? std::optional<double>(1.0) : std::nullopt;
  }
  const auto field = resolve_field(mappings, field_name);
  if (!field) return std::nullopt;  // an unmapped field matches nothing
  bool matched = false;
  if (type == "term") {
    const Json& value = operand->is_object() ? (*operand)["value"] : *operand;
    const bool folded = operand->is_object() && operand->value("case_insensitive", false);
    matched = term_matches(*field, source, value, folded);
  } else if (type == "terms") {
    for (const auto& value : *operand) matched = matched || term_matches(*field, source, value, false);
  } else if (type == "range") {
    matched = range_matches(*field, source, *operand);
  } else if (type == "wildcard") {
    const Json& pattern = operand->is_object() ? operand->value("value", operand->value("wildcard", Json()))
                                               : *operand;
    const bool folded = operand->is_object() && operand->value("case_insensitive", false);
    matched = wildcard_matches(*field, source, pattern.get<std::string>(), folded);
  } else if (type == "regexp") {
    const Json& pattern = operand->is_object() ? operand->value("value", Json()) : *operand;
    matched = regexp_matches(*field, source, pattern.get<std::string>(), field_name);
  }
  return matched ? std::optional<double>(1.0) : std::nullopt;
}

namespace {

struct VectorMeasures {
  double dot = 0, query_norm = 0, candidate_norm = 0, squared_distance = 0;

  double cosine() const { return dot / (std::sqrt(query_norm) * std::sqrt(candidate_norm)); }
};

VectorMeasures measures(const std::vector<double>& query_vector, const std::vector<double>& candidate) {
  VectorMeasures m;
  for (std::size_t i = 0; i < query_vector.size() && i < candidate.size(); ++i) {
    m.dot += query_vector[i] * candidate[i];
    m.query_norm += query_vector[i] * query_vector[i];
    m.candidate_norm += candidate[i] * candidate[i];
    m.squared_distance += (query_vector[i] - candidate[i]) * (query_vector[i] - candidate[i]);
  }
  return m;
}

}  // namespace

double vector_score(const std::string& similarity, const std::vector<double>& query_vector,
                    const std::vector<double>& candidate) {
  const VectorMeasures m = measures(query_vector, candidate);
  if (similarity == "l2_norm") return 1.0 / (1.0 + m.squared_distance);
  if (similarity == "cosine") return (1.0 + m.cosine()) / 2.0;
  return (1.0 + m.dot) / 2.0;
}

bool within_similarity_bound(const std::string& similarity, const std::vector<double>& query_vector,
                             const std::vector<double>& candidate, double bound) {
  const VectorMeasures m = measures(query_vector, candidate);
  if (similarity == "l2_norm") return std::sqrt(m.squared_distance) <= bound;
  if (similarity == "cosine") return m.cosine() >= bound;
  return m.dot >= bound;
}

}  // namespace test_support::es
