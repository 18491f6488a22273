/*
 * Decides how Elasticsearch mappings, documents and values are read: which are accepted, what type
 * a field has, and which values in a document a field path names. A mapping definition is
 * classified by field_type, and most other steps branch on that class. index_source walks a
 * document, checks each value it reaches through field_reading and adds mappings for new fields;
 * later resolve_field turns a path into a FieldRef, whose source parts lead field_values to the
 * values in a source. Refusals leave as a thrown Failure that holds the HTTP status and the error
 * JSON. The mappings belong to the caller and are replaced only after a whole update or document
 * has passed.
 */
#include "support/elasticsearch_values.hpp"

#include <cctype>
#include <cstdint>
#include <cmath>
#include <utility>

#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "host/time.hpp"
#include "support/elasticsearch_field_names.hpp"

namespace test_support::es {

using host::Json;

// ---- Failures ------------------------------------------------------------------------------

Json Failure::error() const {
  // The extra entries go into the root cause as well as the outer error. For a missing index "a",
  // both error.index and error.root_cause[0].index are "a".
  Json cause = {{"type", type}, {"reason", reason}};
  for (const auto& [key, value] : extra.items()) cause[key] = value;
  Json error = {{"root_cause", Json::array({cause})}, {"type", type}, {"reason", reason}};
  for (const auto& [key, value] : extra.items()) error[key] = value;
  return error;
}

Json Failure::body() const { return {{"error", error()}, {"status", status}}; }

// Callers count on this not returning: parse_time_value ends with it and has no return value after
// it, and the checks below go on as if the refused case were gone.
void fail(int status, std::string type, std::string reason, Json extra) {
  throw Failure{status, std::move(type), std::move(reason), std::move(extra)};
}

void bad_request(std::string reason) { fail(400, "illegal_argument_exception", std::move(reason)); }

// Builds the failure without throwing it, so it can also be used as a value; index_not_found is
// the throwing form.
Failure index_not_found_failure(const std::string& index) {
  return {404, "index_not_found_exception", "no such index [" + index + "]",
          {{"resource.type", "index_or_alias"}, {"resource.id", index}, {"index_uuid", "_na_"}, {"index", index}}};
}

void index_not_found(const std::string& index) { throw index_not_found_failure(index); }

// ---- Dates ---------------------------------------------------------------------------------

namespace {

// One leading minus is allowed, so "-5" passes, while "" and "-" do not. It admits text as
// epoch_millis, and in date detection it keeps a text such as "2024" from being taken for a date.
bool all_digits(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year. That keeps the month arithmetic below free of leap years.
  y -= m <= 2;
  // An era is 400 years, after which the calendar repeats. Subtracting 399 first makes the
  // division round down for negative years: year -1 gives era -1 and year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since March 1. Months are renumbered from March = 0, and (153 * n + 2) / 5 gives the days
  // before month n: April is 1 and gives 31, May is 2 and gives 61.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 the year is 1969, so era 4, year of era 369, day of year 306 and day of era 135080:
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// REQUIRES: month is 1 to 12, since it indexes the table; the date parser checks the month before
// it asks. 1900 has 28 days in February, 2000 has 29.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static const unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

// strict_date_optional_time: "yyyy", "yyyy-MM" or "yyyy-MM-dd" (4, 2 and 2 digits exactly);
// after a whole date optionally "T" and "HH", "HH:mm" or "HH:mm:ss", the seconds with a
// fraction of 1 to 9 digits after "." or ","; after a time optionally "Z" or an offset
// "+HH", "+HHmm" or "+HH:mm". Missing parts are the start of their period; no zone is UTC.
// The instant is kept to the millisecond, rounded down.
std::optional<std::int64_t> parse_strict_date_optional_time(std::string_view text) {
  // The cursor both lambdas below move. Each part of the text is consumed in order, and the check
  // at the end demands that nothing is left.
  std::size_t at = 0;
  // Reads exactly `count` digits. On failure the cursor may stand part way through them, so a
  // caller has to give up at once rather than try another reading.
  const auto number = [&](std::size_t count) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i, ++at) {
      if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
    }
    return value;
  };
  // Moves the cursor only on a match, so a failed probe costs nothing and the next alternative can
  // be tried at the same place.
  const auto literal = [&](char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  };
  const auto year = number(4);
  if (!year) return std::nullopt;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0, offset_seconds = 0;
  bool whole_date = false;
  if (literal('-')) {
    const auto m = number(2);
    if (!m || *m < 1 || *m > 12) return std::nullopt;
    month = *m;
    if (literal('-')) {
      const auto d = number(2);
      if (!d || *d < 1 || *d > days_in_month(*year, month)) return std::nullopt;
      day = *d;
      whole_date = true;
    }
  }
  // A time needs a whole date before it. In "2024-05T10" the "T" is left unread, and the check for
  // leftover text refuses it.
  if (whole_date && literal('T')) {
    const auto h = number(2);
    if (!h || *h > 23) return std::nullopt;
    hour = *h;
    if (literal(':')) {
      const auto mi = number(2);
      if (!mi || *mi > 59) return std::nullopt;
      minute = *mi;
      if (literal(':')) {
        const auto s = number(2);
        if (!s || *s > 59) return std::nullopt;
        second = *s;
        if (literal('.') || literal(',')) {
          std::size_t digits = 0;
          // The loop may take a tenth digit, only so that the check after it can tell ten or more
          // digits from nine and refuse them. The bound also keeps nanos far from overflow on a
          // long run of digits.
          while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 10) {
            nanos = nanos * 10 + (text[at] - '0');
            ++at;
            ++digits;
          }
          if (digits < 1 || digits > 9) return std::nullopt;
          // Scales the fraction to nanoseconds: ".5" is read as 5 with one digit and multiplied by
          // ten eight times, giving 500000000.
          for (; digits < 9; ++digits) nanos *= 10;
        }
      }
    }
    if (literal('Z')) {
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      const int sign = text[at++] == '-' ? -1 : 1;
      const auto oh = number(2);
      if (!oh || *oh > 18) return std::nullopt;
      unsigned om = 0;
      const bool colon = literal(':');
      // After a colon the minutes are required, so "+05:" fails. Without one, whatever is left has
      // to be the two minute digits, which admits "+0530" as well as a bare "+05".
      if (colon || at < text.size()) {
        const auto m = number(2);
        if (!m || *m > 59) return std::nullopt;
        om = *m;
      }
      // The offset is how far local time is ahead of UTC, so it is subtracted below:
      // "2024-01-01T00:00:00+05:30" has 19800 seconds taken off and is 18:30 UTC on the day
      // before.
      offset_seconds = sign * static_cast<std::int64_t>(*oh * 3600 + om * 60);
    }
  }
  // Text left over refuses the whole value. This is what makes the optional parts strict: any part
  // that did not match above ends up here.
  if (at != text.size()) return std::nullopt;
  const std::int64_t seconds = days_from_civil(*year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                               offset_seconds;
  // The fraction counts forward from the whole second even before 1970, so cutting it rounds down
  // there too: "1969-12-31T23:59:59.9999" is second -1 and gives -1000 + 999 = -1.
  return seconds * 1000 + nanos / 1'000'000;
}

// epoch_millis: a whole number of milliseconds, as a JSON number or its text.
std::optional<std::int64_t> parse_epoch_millis(const Json& value) {
  // A floating number loses its fraction, so 1.9 reads as 1.
  if (value.is_number()) {
    return value.is_number_float() ? static_cast<std::int64_t>(value.get<double>()) : value.get<std::int64_t>();
  }
  if (!value.is_string() || !all_digits(value.get_ref<const std::string&>())) return std::nullopt;
  // Text of digits alone can still exceed 64 bits, for which stoll throws; such a value counts as
  // unreadable, like any other text that is no date.
  try {
    return std::stoll(value.get<std::string>());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::int64_t> parse_date(const Json& value) {
  return parse_date(value, "strict_date_optional_time||epoch_millis");
}

// The first format that reads the value wins, so their order matters. With the default format the
// number 2024 is the start of that year, 1704067200000, while 1700000000000 has digits left after
// the year "1700", fails as a date and falls through to epoch_millis. Values that are neither text
// nor number give nothing.
std::optional<std::int64_t> parse_date(const Json& value, std::string_view format) {
  if (!value.is_string() && !value.is_number()) return std::nullopt;
  // Each format in turn; a text format reads a number through its text (2024 is a year).
  for (;;) {
    // For the last format `bar` is npos, and substr then takes all that remains; the same npos
    // ends the loop below.
    const std::size_t bar = format.find("||");
    const std::string_view one = format.substr(0, bar);
    const auto millis = one == "epoch_millis" ? parse_epoch_millis(value)
                        : value.is_string()   ? parse_strict_date_optional_time(value.get_ref<const std::string&>())
                                              : parse_strict_date_optional_time(keyword_text(value));
    if (millis) return millis;
    if (bar == std::string_view::npos) return std::nullopt;
    format.remove_prefix(bar + 2);
  }
}

// ---- Text analysis -------------------------------------------------------------------------

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as letters, so a UTF-8 character of several bytes is not split.
    // Every other byte that is not alphanumeric ends a token: "Foo-Bar 2" gives "foo", "bar" and
    // "2".
    if (std::isalnum(byte) || byte >= 0x80) {
      current.push_back(c);
    } else if (!current.empty()) {
      out.push_back(host::lower(current));
      current.clear();
    }
  }
  // Text that ends inside a token has no separator to close it, so the last one is added here.
  if (!current.empty()) out.push_back(host::lower(current));
  return out;
}

// The text form of a value for keyword fields, settings and error messages. Strings come without
// quotes, and what is neither string nor float is its JSON text, so the boolean false and the
// string "false" give the same result; the checks of "dynamic" depend on that.
std::string keyword_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return host::py_str(value);
  return value.dump();
}

// ---- Mappings ------------------------------------------------------------------------------

FieldType field_type(const Json& definition) {
  // A definition with "properties" but no "type" is an object, the form dynamic mapping itself
  // writes. A type that is not listed, or is not a string, becomes `other`, for which
  // field_reading gives nothing.
  if (!definition.is_object()) return FieldType::other;
  if (!definition.contains("type")) {
    return definition.contains("properties") ? FieldType::object : FieldType::other;
  }
  const std::string type = definition["type"].is_string() ? definition["type"].get<std::string>() : "";
  if (type == "keyword" || type == "constant_keyword" || type == "wildcard") return FieldType::keyword;
  if (type == "text" || type == "match_only_text") return FieldType::text;
  if (type == "date" || type == "date_nanos") return FieldType::date;
  if (type == "long" || type == "integer" || type == "short" || type == "byte" || type == "unsigned_long") {
    return FieldType::integer;
  }
  if (type == "double" || type == "float" || type == "half_float" || type == "scaled_float") {
    return FieldType::floating;
  }
  if (type == "boolean") return FieldType::boolean;
  if (type == "object" || type == "nested") return FieldType::object;
  if (type == "dense_vector") return FieldType::dense_vector;
  return FieldType::other;
}

// Nothing returned means the field cannot read the value. Without `lenient` the result is what the
// field would hold; with it, range, fraction and the field's "coerce" setting are ignored. For a
// long field the number 3.7 reads as 3, or as 3.7 when lenient, and is refused when "coerce" is
// false and `lenient` is not set.
std::optional<Json> field_reading(const Json& definition, const Json& value, bool lenient) {
  switch (field_type(definition)) {
    case FieldType::keyword:
    case FieldType::text:
      return Json(keyword_text(value));
    case FieldType::date: {
      // Read in place: a search reads every date value of every document it walks.
      static const Json DEFAULT_FORMAT = "strict_date_optional_time||epoch_millis";
      // The iterator and the reference avoid copying the format for each value. The result is the
      // instant in milliseconds, whatever form the value had, so dates written differently compare
      // as numbers.
      const auto found = definition.find("format");
      const Json& format = found != definition.end() ? *found : DEFAULT_FORMAT;
      auto millis = parse_date(value, format.is_string() ? std::string_view(format.get_ref<const std::string&>())
                                                         : std::string_view());
      return millis ? std::optional<Json>(Json(*millis)) : std::nullopt;
    }
    case FieldType::integer:
    case FieldType::floating: {
      // A whole-number field holds 64-bit whole numbers exactly (long: -2**63 to 2**63 - 1,
      // unsigned_long: 0 to 2**64 - 1), never through a double; a value outside its range is
      // malformed.
      if (field_type(definition) == FieldType::integer && value.is_number_integer()) {
        const bool unsigned_field = definition.value("type", std::string()) == "unsigned_long";
        // The JSON library keeps signed and unsigned integers apart, so each case tests the kind
        // before it converts. 9223372036854775808 (2**63) is held unsigned: it fits unsigned_long
        // and not long. -1 is the reverse.
        const bool fits = unsigned_field ? value.is_number_unsigned() || value.get<std::int64_t>() >= 0
                                         : !value.is_number_unsigned() ||
                                               value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
        if (fits || lenient) return value;
        return std::nullopt;
      }
      // Coercion governs two things: whether text may stand for a number, and, further down,
      // whether a whole-number field cuts a fraction or refuses it.
      const bool coerce = lenient || definition.value("coerce", Json(true)) != false;
      std::optional<double> number;
      if (value.is_number()) {
        number = value.get<double>();
      } else if (value.is_string() && coerce) {
        number = host::try_py_float(value.get<std::string>());
      }
      if (!number || lenient) return number ? std::optional<Json>(Json(*number)) : std::nullopt;
      // A stored value is held as the field's type holds it: a whole-number type cuts the
      // fraction (or, without coercion, refuses it), a float rounds to single precision; a
      // value the type cannot hold finitely is refused.
      if (field_type(definition) == FieldType::integer && *number != std::trunc(*number)) {
        if (!coerce) return std::nullopt;
        // Cuts toward zero, so -3.7 becomes -3.
        number = std::trunc(*number);
      }
      if (definition.value("type", std::string()) == "float") number = static_cast<double>(static_cast<float>(*number));
      // Has to come after the narrowing to float: 1e39 is finite as a double but beyond what
      // single precision can hold.
      if (!std::isfinite(*number)) return std::nullopt;
      return Json(*number);
    }
    case FieldType::boolean:
      if (value.is_boolean()) return value;
      // The texts "true" and "false" read as their booleans, and "" as false.
      if (value == "true" || value == "false" || value == "") return Json(value == "true");
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

namespace {

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty path gives one empty part. The
// result therefore has at least one element.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  for (;;) {
    const auto dot = path.find('.');
    parts.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return parts;
}

// A definition without a type is named "object", so that merge_properties sees {"properties": ...}
// and {"type": "object"} as the same type.
std::string type_name(const Json& definition) {
  if (definition.contains("type") && definition["type"].is_string()) return definition["type"].get<std::string>();
  return "object";
}

bool disabled(const Json& definition) {
  return definition.is_object() && definition.contains("enabled") && definition["enabled"] == false;
}

}  // namespace

// Descends the mapping one part at a time, while source_path collects only the parts that exist in
// documents. With "title" mapped as text with a sub-field "keyword", the path "title.keyword"
// gives the type keyword and the source path "title". A path that is unmapped, or that reaches a
// disabled object, gives nothing.
std::optional<FieldRef> resolve_field(const Json& mappings, std::string_view path) {
  const auto parts = split_path(path);
  const Json* node = &mappings;
  std::string source_path;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (node->contains("properties") && (*node)["properties"].contains(part)) {
      node = &(*node)["properties"][part];
      source_path += (source_path.empty() ? "" : ".") + part;
      if (disabled(*node)) return std::nullopt;
      continue;
    }
    // A sub-field can only be the last part of a path. Properties are tried first, so a property
    // of the same name wins.
    if (i + 1 == parts.size() && node->contains("fields") && (*node)["fields"].contains(part)) {
      node = &(*node)["fields"][part];
      continue;  // a sub-field reads its parent's values
    }
    return std::nullopt;
  }
  return FieldRef{source_path, field_type(*node), *node, split_path(source_path)};
}

namespace {

// The types a mapping may declare. The list is wider than what field_type tells apart: "ip" or
// "geo_point" is accepted here and then classified as `other`.
const char* const KNOWN_TYPES[] = {"keyword", "constant_keyword", "wildcard", "text", "match_only_text",
                                   "date", "date_nanos", "long", "integer", "short", "byte",
                                   "unsigned_long", "double", "float", "half_float", "scaled_float",
                                   "boolean", "object", "nested", "dense_vector", "flattened", "ip",
                                   "binary", "geo_point"};
const char* const SIMILARITIES[] = {"cosine", "dot_product", "l2_norm", "max_inner_product"};
const char* const ROOT_KEYS[] = {"properties", "dynamic", "_source", "date_detection", "numeric_detection",
                                 "dynamic_templates", "_meta", "_routing"};

// Checks a level of definitions and then goes deeper, with sub-fields under the same rules as
// properties. It changes nothing, so a refusal at any depth leaves no trace. `prefix` is the path
// of the parent, empty at the root.
void check_properties(const Json& properties, const std::string& prefix) {
  if (!properties.is_object()) fail(400, "mapper_parsing_exception", "Expected map for property [properties] on field [" + prefix + "]");
  for (const auto& [name, definition] : properties.items()) {
    const std::string path = prefix.empty() ? name : prefix + "." + name;
    if (!definition.is_object()) {
      fail(400, "mapper_parsing_exception", "Expected map for property [fields] on field [" + path + "]");
    }
    if (definition.contains("type")) {
      const Json& type = definition["type"];
      bool known = false;
      // Compares JSON values, so a type that is not a string equals none of the names and is
      // refused like an unknown one.
      for (const char* t : KNOWN_TYPES) known = known || type == t;
      if (!known) {
        fail(400, "mapper_parsing_exception",
             "No handler for type [" + keyword_text(type) + "] declared on field [" + name + "]");
      }
    }
    if (field_type(definition) == FieldType::dense_vector) {
      if (definition.contains("dims")) {
        const Json& dims = definition["dims"];
        // The integer test comes first because get<int>() throws an error of the JSON library, not
        // a Failure, on a value that is no number.
        if (!dims.is_number_integer() || dims.get<int>() < 1 || dims.get<int>() > 4096) {
          fail(400, "mapper_parsing_exception",
               "The number of dimensions for field [" + path + "] should be in the range [1, 4096] but was [" +
                   keyword_text(dims) + "]");
        }
      }
      if (definition.contains("similarity")) {
        bool known = false;
        for (const char* s : SIMILARITIES) known = known || definition["similarity"] == s;
        if (!known) {
          fail(400, "mapper_parsing_exception",
               "Unknown value [" + keyword_text(definition["similarity"]) + "] for field [similarity]");
        }
      }
    }
    if (definition.contains("properties")) check_properties(definition["properties"], path);
    if (definition.contains("fields")) check_properties(definition["fields"], path);
  }
}

}  // namespace

// The root accepts only the listed keys, which catches a field written at the root instead of
// under "properties": {"title": {"type": "text"}} is refused.
void check_mappings(const Json& mappings) {
  if (!mappings.is_object()) fail(400, "mapper_parsing_exception", "Failed to parse mapping: mapping must be an object");
  for (const auto& [key, value] : mappings.items()) {
    bool known = false;
    for (const char* k : ROOT_KEYS) known = known || key == k;
    if (!known) {
      fail(400, "mapper_parsing_exception",
           "Root mapping definition has unsupported parameters:  [" + key + " : " +
               host::json_dumps(value, {.separators = host::COMPACT_SEPARATORS}) + "]");
    }
  }
  if (mappings.contains("properties")) check_properties(mappings["properties"], "");
}

namespace {

// Writes into `into` as it goes and may throw half way, so the caller passes a copy. A new field
// is taken whole; an existing one must keep its type, has its properties merged one by one, and
// takes the update's other settings over its own.
void merge_properties(Json& into, const Json& update, const std::string& prefix) {
  for (const auto& [name, definition] : update.items()) {
    const std::string path = prefix.empty() ? name : prefix + "." + name;
    if (!into.contains(name)) {
      into[name] = definition;
      continue;
    }
    Json& existing = into[name];
    const std::string before = type_name(existing);
    const std::string after = type_name(definition);
    if (before != after) {
      bad_request("mapper [" + path + "] cannot be changed from type [" + before + "] to [" + after + "]");
    }
    if (definition.contains("properties")) {
      // An object may have been declared by its type alone, and the recursion needs a map to fill.
      if (!existing.contains("properties")) existing["properties"] = Json::object();
      merge_properties(existing["properties"], definition["properties"], path);
    }
    for (const auto& [key, value] : definition.items()) {
      if (key != "properties" && key != "type") existing[key] = value;
    }
  }
}

}  // namespace

// The update is checked and then merged into a copy, which replaces the mappings only at the end.
// If the third of three fields changes its type, the first two are not applied either. Root
// settings other than "properties" are replaced whole.
void merge_mappings(Json& mappings, const Json& update) {
  check_mappings(update);
  Json merged = mappings;
  for (const auto& [key, value] : update.items()) {
    if (key == "properties") {
      if (!merged.contains("properties")) merged["properties"] = Json::object();
      merge_properties(merged["properties"], value, "");
    } else {
      merged[key] = value;
    }
  }
  mappings = std::move(merged);
}

// ---- Indexing a source ---------------------------------------------------------------------

namespace {

[[noreturn]] void parse_failure(const std::string& path, const std::string& type, const std::string& id,
                                const Json& value) {
  fail(400, "document_parsing_exception",
       "[1:1] failed to parse field [" + path + "] of type [" + type + "] in document with id '" + id +
           "'. Preview of field's value: '" + keyword_text(value) + "'");
}

// A "simple" template pattern: "*" matches any run of characters.
bool simple_match(std::string_view pattern, std::string_view text) {
  // Text before the first star has to match as it stands; then the rest of the pattern is tried at
  // each later position. For "*_id" on "user_id" the rest "_id" matches from position 4.
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  if (text.substr(0, star) != pattern.substr(0, star)) return false;
  const std::string_view rest = pattern.substr(star + 1);
  // The prefix test above has shown that the text has at least `star` characters, so substr stays
  // in range. The end position is included to let a star at the end match nothing.
  for (std::size_t from = star; from <= text.size(); ++from) {
    if (simple_match(rest, text.substr(from))) return true;
  }
  return false;
}

// Takes one pattern or a list of them, as template rules allow both. Any other shape matches
// nothing.
bool any_pattern(const Json& patterns, std::string_view text) {
  if (patterns.is_string()) return simple_match(patterns.get<std::string>(), text);
  if (patterns.is_array()) {
    for (const auto& pattern : patterns)
      if (pattern.is_string() && simple_match(pattern.get<std::string>(), text)) return true;
  }
  return false;
}

// The type dynamic mapping detects for a value, as match_mapping_type names it.
std::string detected_type(const Json& value, bool date_detection) {
  if (value.is_object()) return "object";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer() || value.is_number_unsigned()) return "long";
  if (value.is_number_float()) return "double";
  // The digit test is needed because parse_date also reads epoch_millis: without it a numeric
  // string such as "1234567890" would be detected as a date.
  if (date_detection && value.is_string() && !all_digits(value.get<std::string>()) && parse_date(value)) {
    return "date";
  }
  return "string";
}

// The mapping of the first template that matches, {name} and {dynamic_type} filled in.
std::optional<Json> template_definition(const Json& templates, const std::string& path, const std::string& name,
                                        const std::string& type) {
  if (!templates.is_array()) return std::nullopt;
  for (const auto& entry : templates) {
    // Each template is an object with a single key, its name, whose value is the rule.
    if (!entry.is_object() || entry.size() != 1) continue;
    const Json& rule = entry.begin().value();
    if (!rule.is_object() || !rule.contains("mapping")) continue;
    const bool has_condition = rule.contains("match_mapping_type") || rule.contains("match") || rule.contains("path_match");
    if (!has_condition) continue;
    // Every condition the rule gives has to hold, and the "un" forms exclude. `name` is the last
    // part of the path, while `path` is the full dotted one.
    if (rule.contains("match_mapping_type") && !any_pattern(rule["match_mapping_type"], type)) continue;
    if (rule.contains("match") && !any_pattern(rule["match"], name)) continue;
    if (rule.contains("unmatch") && any_pattern(rule["unmatch"], name)) continue;
    if (rule.contains("path_match") && !any_pattern(rule["path_match"], path)) continue;
    if (rule.contains("path_unmatch") && any_pattern(rule["path_unmatch"], path)) continue;
    // Replacing in the serialized mapping reaches placeholders at any depth, in keys as well as
    // values. {"type": "{dynamic_type}"} for a whole number becomes {"type": "long"}.
    std::string text = rule["mapping"].dump();
    for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"{name}", name}, {"{dynamic_type}", type}}) {
      // The search goes on after the inserted value, so a field whose own name contains the
      // placeholder does not make the loop endless.
      for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
      }
    }
    Json definition = Json::parse(text);
    // A template may leave the type out. The detected type then serves, except that "string" is a
    // detection name and not a mapping type, so it becomes "text".
    if (!definition.contains("type") && type != "object") definition["type"] = type == "string" ? "text" : type;
    if (type == "object" && !definition.contains("properties")) definition["properties"] = Json::object();
    return definition;
  }
  return std::nullopt;
}

// Used when no template matches. It follows the order of detected_type but writes "float" where
// that says "double". A string becomes text with a "keyword" sub-field, which resolve_field finds
// as "name.keyword".
Json dynamic_definition(const Json& value, bool date_detection) {
  if (value.is_object()) return {{"properties", Json::object()}};
  if (value.is_boolean()) return {{"type", "boolean"}};
  if (value.is_number_integer() || value.is_number_unsigned()) return {{"type", "long"}};
  if (value.is_number_float()) return {{"type", "float"}};
  if (date_detection && value.is_string() && !all_digits(value.get<std::string>()) && parse_date(value)) {
    return {{"type", "date"}};
  }
  return {{"type", "text"}, {"fields", {{"keyword", {{"type", "keyword"}, {"ignore_above", 256}}}}}};
}

// The first non-null scalar or object inside `value` (arrays entered), or null.
const Json* first_value(const Json& value) {
  // Null and empty arrays say nothing of a type, so they are passed over: [null, [], ["a"]] gives
  // "a", and [null] gives a null pointer, on which the walker skips the key without mapping it.
  // The pointer leads into `value`.
  if (!value.is_array()) return value.is_null() ? nullptr : &value;
  for (const auto& item : value)
    if (const Json* found = first_value(item)) return found;
  return nullptr;
}

// Raised by a walker that may not grow the mappings when the document needs a new mapping.
struct MappingsWouldGrow {};

// Checks a document against mappings and, where allowed, extends them. walk takes the keys of an
// object and finds or makes the definition of each; check tests a value against its definition and
// returns to walk for a nested object. `id` and `templates` are references, so a walker must not
// outlive what it was built from.
struct SourceWalker {
  const std::string& id;
  bool date_detection = true;
  const Json& templates;
  // False: the mappings are only read, and a document that would add to them raises
  // MappingsWouldGrow before anything is written.
  bool may_grow = true;

  // Has to run before every write to the mappings. In the read-only pass these are the caller's
  // own, so a write without this call would change them even when the document is refused later.
  void grow() const {
    if (!may_grow) throw MappingsWouldGrow{};
  }

  // A dotted key ("a.b") is the object path it names: its leading parts are objects, mapped
  // as such where new, and a field mapped there already as a value refuses the document.
  void walk(const Json& object, Json& root_properties, const std::string& prefix, const std::string& dynamic) {
    for (const auto& [source_key, value] : object.items()) {
      const std::vector<std::string> parts = field_name_parts(source_key, prefix);
      const Json* sample = first_value(value);
      if (sample == nullptr) continue;
      Json* within = &root_properties;
      std::string parent = prefix;
      // Starts as the setting of the enclosing object and is replaced by each object on the way
      // that has its own, so the nearest one decides.
      std::string inner_dynamic = dynamic;
      bool indexed = true;
      // Goes through the leading parts only; the last one is the field itself, handled after the
      // loop. For "a.b.c" this finds or makes the objects a and a.b, and then c is looked up in
      // a.b.
      for (std::size_t i = 0; i + 1 < parts.size() && indexed; ++i) {
        const std::string path = parent.empty() ? parts[i] : parent + "." + parts[i];
        if (!within->contains(parts[i])) {
          if (inner_dynamic == "strict") {
            fail(400, "strict_dynamic_mapping_exception",
                 "[1:1] mapping set to strict, dynamic introduction of [" + parts[i] + "] within [" +
                     (parent.empty() ? "_doc" : parent) + "] is not allowed");
          }
          // "strict" refuses the document, while "false" accepts it and leaves the unknown part
          // unmapped and unchecked.
          if (inner_dynamic == "false") {
            indexed = false;
            break;
          }
          grow();
          (*within)[parts[i]] = {{"properties", Json::object()}};
        }
        Json& definition = (*within)[parts[i]];
        if (field_type(definition) != FieldType::object) {
          const std::string full = (prefix.empty() ? "" : prefix + ".") + source_key;
          fail(400, "document_parsing_exception",
               "[1:1] Could not dynamically add mapping for field [" + full + "]. Existing mapping for [" + path +
                   "] must be of type object but found [" + type_name(definition) + "].");
        }
        // Nothing below a disabled object is mapped or checked, so its content may have any shape.
        if (disabled(definition)) {
          indexed = false;
          break;
        }
        if (definition.contains("dynamic")) inner_dynamic = keyword_text(definition["dynamic"]);
        if (!definition.contains("properties")) {
          grow();
          definition["properties"] = Json::object();
        }
        within = &definition["properties"];
        parent = path;
      }
      if (!indexed) continue;
      Json& properties = *within;
      const std::string& key = parts.back();
      const std::string path = parent.empty() ? key : parent + "." + key;
      if (!properties.contains(key)) {
        if (inner_dynamic == "strict") {
          fail(400, "strict_dynamic_mapping_exception",
               "[1:1] mapping set to strict, dynamic introduction of [" + key + "] within [" +
                   (parent.empty() ? "_doc" : parent) + "] is not allowed");
        }
        if (inner_dynamic == "false") continue;
        grow();
        // The type comes from the first non-null value, since `value` itself may be an array.
        auto from_template = template_definition(templates, path, key, detected_type(*sample, date_detection));
        properties[key] = from_template ? std::move(*from_template) : dynamic_definition(*sample, date_detection);
      }
      // The whole value is checked even when the mapping is new: [1, {"a": 2}] is mapped as long
      // because of the 1, and then the object in it fails the document.
      check(value, properties[key], path, inner_dynamic);
    }
  }

  void check(const Json& value, Json& definition, const std::string& path, const std::string& dynamic) {
    const FieldType type = field_type(definition);
    // Comes before the array case because the array is the vector itself; taken item by item, its
    // length could not be checked.
    if (type == FieldType::dense_vector) {
      check_vector(value, definition, path);
      return;
    }
    if (value.is_array()) {
      // An array is no type of its own: each item is checked against the same definition, at any
      // depth of nesting.
      for (const auto& item : value) check(item, definition, path, dynamic);
      return;
    }
    if (value.is_null()) return;
    if (type == FieldType::object) {
      if (!value.is_object()) {
        fail(400, "document_parsing_exception",
             "[1:1] object mapping for [" + path + "] tried to parse field [" + path +
                 "] as object, but found a concrete value");
      }
      if (disabled(definition)) return;
      if (!definition.contains("properties")) {
        grow();
        definition["properties"] = Json::object();
      }
      std::string inner = dynamic;
      if (definition.contains("dynamic")) inner = keyword_text(definition["dynamic"]);
      walk(value, definition["properties"], path, inner);
      return;
    }
    if (value.is_object()) parse_failure(path, type_name(definition), id, value);
    check_reading(value, definition, path);
    if (definition.contains("fields") && definition["fields"].is_object()) {
      // Sub-fields read the same value under their own types, so one of them can refuse a document
      // that the parent field accepts.
      for (const auto& [name, sub] : definition["fields"].items()) check_reading(value, sub, path + "." + name);
    }
  }

  // A value the field cannot read fails the document, unless the field ignores malformed ones.
  void check_reading(const Json& value, const Json& definition, const std::string& path) {
    const FieldType type = field_type(definition);
    bool ok = true;
    switch (type) {
      case FieldType::date:
      case FieldType::integer:
      case FieldType::floating:
        ok = field_reading(definition, value).has_value();
        break;
      case FieldType::boolean:
        ok = value.is_boolean() || value == "true" || value == "false" || value == "";
        break;
      // Keyword and text fields can render any value as text, so there is nothing to refuse here.
      default:
        break;
    }
    if (!ok && definition.value("ignore_malformed", false) != true) {
      parse_failure(path, type_name(definition), id, value);
    }
  }

  void check_vector(const Json& value, Json& definition, const std::string& path) {
    if (!value.is_array()) parse_failure(path, "dense_vector", id, value);
    for (const auto& item : value) {
      if (!item.is_number()) parse_failure(path, "dense_vector", id, value);
    }
    // The first vector fixes the dimensions of a field declared without them: after one of 3
    // numbers, one of 4 is refused. walk skips empty arrays before they get here, so the size is
    // at least 1.
    if (!definition.contains("dims")) {
      grow();
      definition["dims"] = value.size();
    }
    const auto dims = definition["dims"].get<std::size_t>();
    if (value.size() != dims) {
      fail(400, "document_parsing_exception",
           "The [dense_vector] field [" + path + "] in doc [document with id '" + id +
               "'] has a different number of dimensions [" + std::to_string(value.size()) +
               "] than defined in the mapping [" + std::to_string(dims) + "]");
    }
    const bool indexed = !definition.contains("index") || definition["index"] == true;
    const std::string similarity = definition.value("similarity", std::string("cosine"));
    // A vector of zeros has no direction, so its cosine is undefined. It is refused only where the
    // field is indexed by cosine, which is also what a definition without these settings means;
    // with "l2_norm" it passes.
    if (indexed && similarity == "cosine") {
      double norm = 0;
      for (const auto& item : value) norm += item.get<double>() * item.get<double>();
      if (norm == 0) {
        fail(400, "document_parsing_exception",
             "The [cosine] similarity does not support vectors with zero magnitude. Preview of invalid vector: " +
                 host::json_dumps(value));
      }
    }
  }
};

}  // namespace

// Checks a document and adds the mappings it needs, all or nothing. A Failure from either pass
// reaches the caller with `mappings` as they were.
void index_source(Json& mappings, const Json& source, const std::string& id, std::int64_t total_fields_limit) {
  if (!source.is_object()) fail(400, "document_parsing_exception", "[1:1] failed to parse: source must be an object");
  static const Json NO_TEMPLATES = Json::array();
  auto walk = [&](Json& target, bool may_grow) {
    SourceWalker walker{id, !(target.contains("date_detection") && target["date_detection"] == false),
                        target.contains("dynamic_templates") ? target["dynamic_templates"] : NO_TEMPLATES, may_grow};
    // keyword_text makes the boolean false and the string "false" equal, so the walker compares
    // plain strings.
    const std::string dynamic = target.contains("dynamic") ? keyword_text(target["dynamic"]) : "true";
    walker.walk(source, target["properties"], "", dynamic);
  };
  // Most documents add no field: they are checked against the mappings in place, and only one
  // that adds a field pays for a copy of the whole mapping (which a failure then leaves
  // unapplied).
  if (mappings.contains("properties")) {
    try {
      walk(mappings, false);
      return;
    } catch (const MappingsWouldGrow&) {
    }
  }
  // The walk starts again from the first key, this time on a copy it may extend. The field limit
  // is tested before the copy replaces the original, so exceeding it changes nothing either.
  Json updated = mappings;
  if (!updated.contains("properties")) updated["properties"] = Json::object();
  walk(updated, true);
  check_total_fields(mappings, updated, total_fields_limit);
  mappings = std::move(updated);
}

// ---- Reading values ------------------------------------------------------------------------

namespace {

// How many of `parts` from `at` source key `key` names (a dotted key holds the values of the
// path it names; its trailing dots name nothing), or 0 when it names another path. Reads the
// key in place: a search asks this of every key of every document it reads.
std::size_t parts_named(std::string_view key, const std::vector<std::string>& parts, std::size_t at) {
  while (!key.empty() && key.back() == '.') key.remove_suffix(1);
  if (key.empty()) return 0;
  std::size_t next = at;
  for (;;) {
    const std::size_t dot = key.find('.');
    // A key that is longer than what is left of the path names something deeper and does not
    // count. Against the parts a, b, c from 0, the key "a.b" gives 2 and "a.b.c.d" gives 0.
    if (next == parts.size() || key.substr(0, dot) != parts[next]) return 0;
    ++next;
    if (dot == std::string_view::npos) return next - at;
    key.remove_prefix(dot + 1);
  }
}

// Gathers every value at the path, entering arrays on the way and at the end: for "a.b", {"a":
// [{"b": 1}, {"b": [2, 3]}]} gives 1, 2 and 3. Nulls are left out.
void collect(const Json& node, const std::vector<std::string>& parts, std::size_t at, std::vector<const Json*>& out) {
  if (node.is_array()) {
    for (const auto& item : node) collect(item, parts, at, out);
    return;
  }
  if (at == parts.size()) {
    if (!node.is_null()) out.push_back(&node);
    return;
  }
  if (!node.is_object()) return;
  // All keys are tried instead of looking one up, because a source may spell a path in several
  // ways: in {"a.b": 1, "a": {"b": 2}} both keys lead to a.b, and both values count.
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (const std::size_t named = parts_named(it.key(), parts, at)) collect(it.value(), parts, at + named, out);
  }
}

}  // namespace

// Clears `out` first, so one buffer can serve many documents. The pointers lead into `source` and
// hold only while it lives unchanged; field_values gives copies instead.
void field_value_refs(const Json& source, const FieldRef& field, std::vector<const Json*>& out) {
  out.clear();
  collect(source, field.source_parts, 0, out);
}

std::vector<Json> field_values(const Json& source, const FieldRef& field) {
  std::vector<const Json*> found;
  field_value_refs(source, field, found);
  std::vector<Json> out;
  out.reserve(found.size());
  for (const Json* value : found) out.push_back(*value);
  return out;
}

namespace {

// Finds a single value and, unlike collect, does not enter arrays: one at the end of the path is
// returned whole, one on the way ends the search. When a key leads to null or nowhere, the next
// key that names the path is tried.
const Json* value_along(const Json& node, const std::vector<std::string>& parts, std::size_t at) {
  if (at == parts.size()) return node.is_null() ? nullptr : &node;
  if (!node.is_object()) return nullptr;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::size_t named = parts_named(it.key(), parts, at);
    if (named == 0) continue;
    if (const Json* found = value_along(it.value(), parts, at + named)) return found;
  }
  return nullptr;
}

}  // namespace

const Json* value_at(const Json& source, std::string_view path) { return value_along(source, split_path(path), 0); }

// ---- Time values ---------------------------------------------------------------------------

std::int64_t parse_time_value(const std::string& text, const std::string& setting) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // Everything after the leading digits is the unit and has to equal a known one exactly, so "m"
  // and "ms" cannot be confused. "30s" gives 30000; "10", "s" and "1.5h" (unit ".5h") are refused.
  const std::string unit = text.substr(digits);
  static const std::pair<const char*, std::int64_t> UNITS[] = {
      {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
  if (digits > 0) {
    for (const auto& [name, millis] : UNITS) {
      if (unit == name) return std::stoll(text.substr(0, digits)) * millis;
    }
  }
  fail(400, "parse_exception",
       "failed to parse setting [" + setting + "] with value [" + text +
           "] as a time value: unit is missing or unrecognized");
}

}  // namespace test_support::es
