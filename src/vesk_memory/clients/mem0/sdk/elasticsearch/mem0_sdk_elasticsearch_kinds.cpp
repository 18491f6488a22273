#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_kinds.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <string_view>
#include <utility>

#include "host/text.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_companions.hpp"

namespace vesk_memory::clients::es_detail {

using host::Json;
using mem0::FilterOp;

namespace {

// The shape of a JSON number's text, whoever wrote it, in Lucene's regexp syntax; and of those
// without an exponent, whose characters fold to themselves and come of folding nothing else.
constexpr const char* NUMBER_TEXT_REGEXP = "-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+\\-]?[0-9]+)?";
constexpr const char* DECIMAL_TEXT_REGEXP = "-?(0|[1-9][0-9]*)(\\.[0-9]+)?";
constexpr std::string_view NUMBER_CHARACTERS = "+-.0123456789Ee";
constexpr std::array<std::string_view, 2> BOOLEAN_TEXTS{"false", "true"};
// Beyond 2**53 several whole numbers share one double, which is how the filters compare them.
constexpr double EXACT_WHOLE_NUMBERS = 9007199254740992.0;

Json term(const std::string& path, const Json& value) { return {{"term", {{path, value}}}}; }
Json terms(const std::string& path, Json values) { return {{"terms", {{path, std::move(values)}}}}; }
Json negate(Json query) { return {{"bool", {{"must_not", Json::array({std::move(query)})}}}}; }
Json regexp(const std::string& path, const std::string& pattern) { return {{"regexp", {{path, {{"value", pattern}}}}}}; }
Json number_shaped(const std::string& path) { return regexp(path, NUMBER_TEXT_REGEXP); }
Json contains_pattern(const std::string& path, const std::string& needle) {
  return {{"wildcard", {{path, {{"value", "*" + wildcard_escaped(needle) + "*"}, {"case_insensitive", false}}}}}};
}

Json range(const std::string& path, Json bounds) { return {{"range", {{path, std::move(bounds)}}}}; }

// Documents listing their numbers and booleans in "keys", and one such entry.
Json kinds_listed() { return term(std::string(KEYS_FIELD), std::string(KINDS_LISTED)); }
Json listed_as(const TextKeyFields& fields, const std::string& text) {
  return term(std::string(KEYS_FIELD), other_kind_entry(fields.key, text));
}
// A listed number under the key: its text sorts from "-" to below ":", as no boolean's does.
Json listed_number(const TextKeyFields& fields) {
  return range(std::string(KEYS_FIELD),
               {{"gte", other_kind_entry(fields.key, "-")}, {"lt", other_kind_entry(fields.key, ":")}});
}

Json all_of(std::vector<Json> queries) {
  if (queries.size() == 1) return std::move(queries.front());
  return {{"bool", {{"filter", std::move(queries)}}}};
}

Json any_of(std::vector<Json> queries) {
  if (queries.empty()) return {{"match_none", Json::object()}};
  if (queries.size() == 1) return std::move(queries.front());
  return {{"bool", {{"should", std::move(queries)}, {"minimum_should_match", 1}}}};
}

bool skip_digits(std::string_view text, std::size_t& at) {
  const std::size_t from = at;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  return at > from;
}

// Whether `text` has a JSON number's shape (NUMBER_TEXT_REGEXP).
bool is_number_text(std::string_view text) {
  std::size_t at = text.starts_with('-') ? 1 : 0;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (!skip_digits(text, at)) {
    return false;
  }
  if (at < text.size() && text[at] == '.' && !skip_digits(text, ++at)) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!skip_digits(text, at)) return false;
  }
  return at == text.size();
}

// Whether a number or boolean could be held as the term `text`.
bool could_be_held_by_other_kinds(const std::string& text) {
  return text == BOOLEAN_TEXTS[0] || text == BOOLEAN_TEXTS[1] || is_number_text(text);
}

// The texts a number equal to `number` is held as, as JSON writers write it (whole numbers in
// digits, others in their shortest round-trip form: 5, 5.0, -0.0, 1e+20). `exact` turns false
// beyond 2**53, where other whole numbers equal it too.
std::vector<std::string> texts_of_number(const Json& number, bool& exact) {
  const double value = number.get<double>();
  exact = std::fabs(value) < EXACT_WHOLE_NUMBERS;
  if (value == 0.0) return {"0", "0.0", "-0.0"};
  std::vector<std::string> out;
  if (value == std::trunc(value) && std::fabs(value) < 0x1p63) {
    out.push_back(std::to_string(static_cast<long long>(value)));
  } else if (value >= 0x1p63 && value < 0x1p64) {
    out.push_back(std::to_string(static_cast<unsigned long long>(value)));
  }
  out.push_back(host::py_str(value));
  return out;
}

// The key holds one of `held` (texts of numbers or booleans) as a number or boolean: a
// document listing its numbers and booleans lists it; one that does not holds the term and no
// text folding to it, and one that holds such a text too may hold the value or not: it is in
// doubt.
Json held_as_other_kind(const TextKeyFields& fields, const std::vector<std::string>& held, const std::string& why,
                        std::vector<KindsDoubt>& doubts) {
  if (held.empty()) return any_of({});
  std::vector<Json> either, suspects;
  if (fields.folded.empty()) {
    for (const std::string& text : held) {
      suspects.push_back(term(fields.exact, text));
      either.push_back(term(fields.exact, text));
    }
    doubts.push_back({why, any_of(std::move(suspects))});
    return any_of(std::move(either));
  }
  Json entries = Json::array();
  std::vector<Json> unlisted;
  for (const std::string& text : held) {
    entries.push_back(other_kind_entry(fields.key, text));
    const Json folded = term(fields.folded, host::casefold(text));
    suspects.push_back(all_of({term(fields.exact, text), folded}));
    unlisted.push_back(all_of({term(fields.exact, text), negate(folded)}));
  }
  doubts.push_back({why, all_of({negate(kinds_listed()), any_of(std::move(suspects))})});
  return any_of({all_of({kinds_listed(), terms(std::string(KEYS_FIELD), std::move(entries))}),
                 all_of({negate(kinds_listed()), any_of(std::move(unlisted))})});
}

// Positions of a bound spelled out in a regexp; Elasticsearch refuses patterns longer than
// index.max_regex_length (1000 characters).
constexpr std::size_t SPELLED_BOUND_POSITIONS = 16;

struct Ordered {
  std::string pattern;  // empty when no term qualifies
  bool exact = true;    // else it also holds terms sharing the bound's first positions
};

// The terms of NUMBER_CHARACTERS that sort `op` `bound` by their bytes, in Lucene's regexp
// syntax. A term below the bound shares a prefix with it and then has a lower character, or is
// a proper prefix of it; above, a higher one or a longer term.
Ordered ordered_against(FilterOp op, const std::string& bound) {
  const bool below = op == FilterOp::lt || op == FilterOp::lte;
  std::vector<std::string> branches;
  bool exact = true;
  for (std::size_t at = 0;; ++at) {
    if (at == SPELLED_BOUND_POSITIONS && at < bound.size()) {
      branches.push_back("\"" + bound.substr(0, at) + "\".*");
      exact = false;
      break;
    }
    const std::string prefix = at == 0 ? std::string() : "\"" + bound.substr(0, at) + "\"";
    if (at == bound.size()) {
      if (op == FilterOp::lte || op == FilterOp::gte) branches.push_back(prefix);
      if (!below) branches.push_back(prefix + ".+");
      break;
    }
    if (below) branches.push_back(prefix);
    const auto next = static_cast<unsigned char>(bound[at]);
    std::string characters;
    for (char c : NUMBER_CHARACTERS) {
      const auto u = static_cast<unsigned char>(c);
      if (below ? u < next : u > next) characters += std::isalnum(u) ? std::string(1, c) : std::string("\\") + c;
    }
    if (!characters.empty()) branches.push_back(prefix + "[" + characters + "].*");
    // No term of these characters shares a longer prefix with the bound.
    if (NUMBER_CHARACTERS.find(bound[at]) == std::string_view::npos) break;
  }
  std::string out;
  for (const std::string& branch : branches) out += (out.empty() ? "(" : "|(") + branch + ")";
  return {out, exact};
}

}  // namespace

std::string wildcard_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> same_folding_texts(const std::string& text) {
  // Every character whose folding is ASCII, beside the ASCII letters themselves (host tests
  // check the list against the folding of every code point).
  struct Preimage {
    std::string_view folds_to;
    std::string_view text;
  };
  static constexpr Preimage NON_ASCII[] = {
      {"s", "\xC5\xBF"},         {"k", "\xE2\x84\xAA"},     {"ss", "\xC3\x9F"},        {"ss", "\xE1\xBA\x9E"},
      {"ff", "\xEF\xAC\x80"},    {"fi", "\xEF\xAC\x81"},    {"fl", "\xEF\xAC\x82"},    {"ffi", "\xEF\xAC\x83"},
      {"ffl", "\xEF\xAC\x84"},   {"st", "\xEF\xAC\x85"},    {"st", "\xEF\xAC\x86"}};
  const std::string target = host::casefold(text);
  // Each partial spelling of the target, by how much of the target it covers.
  std::vector<std::vector<std::string>> spelled(target.size() + 1);
  spelled[0].emplace_back();
  for (std::size_t at = 0; at < target.size(); ++at) {
    if (spelled[at].empty()) continue;
    const auto extend = [&](std::size_t covered, std::string_view piece) {
      for (const std::string& prefix : spelled[at]) spelled[at + covered].push_back(prefix + std::string(piece));
    };
    const char c = target[at];
    extend(1, std::string_view(&c, 1));
    if (c >= 'a' && c <= 'z') {
      const char upper = static_cast<char>(c - 'a' + 'A');
      extend(1, std::string_view(&upper, 1));
    }
    for (const Preimage& preimage : NON_ASCII) {
      if (target.compare(at, preimage.folds_to.size(), preimage.folds_to) == 0) {
        extend(preimage.folds_to.size(), preimage.text);
      }
    }
  }
  std::vector<std::string> out;
  for (std::string& candidate : spelled[target.size()]) {
    if (candidate != text && host::casefold(candidate) == target) out.push_back(std::move(candidate));
  }
  return out;
}

Json texts_equal(const TextKeyFields& fields, const Json& texts, std::vector<KindsDoubt>& doubts) {
  Json plain = Json::array();
  std::vector<Json> either;
  for (const Json& item : texts) {
    const std::string& text = item.get_ref<const std::string&>();
    if (!could_be_held_by_other_kinds(text)) {
      plain.push_back(text);
      continue;
    }
    const std::string why = "it holds numbers or booleans, which the index holds as the text '" + text + "'";
    if (fields.folded.empty()) {
      doubts.push_back({why, term(fields.exact, text)});
      either.push_back(term(fields.exact, text));
      continue;
    }
    // The term is a text's where the document lists no number or boolean of that text, or holds
    // a text folding as it does, unless that text is another one folding alike.
    const Json folded = term(fields.folded, host::casefold(text));
    if (const std::vector<std::string> others = same_folding_texts(text); !others.empty()) {
      doubts.push_back({why + " beside texts folding alike",
                        all_of({term(fields.exact, text), folded, terms(fields.exact, others),
                                any_of({negate(kinds_listed()), listed_as(fields, text)})})});
    }
    either.push_back(all_of(
        {term(fields.exact, text), any_of({all_of({kinds_listed(), negate(listed_as(fields, text))}), folded})}));
  }
  if (!plain.empty()) {
    either.insert(either.begin(), plain.size() == 1 ? term(fields.exact, plain[0]) : terms(fields.exact, std::move(plain)));
  }
  return any_of(std::move(either));
}

Json numbers_equal(const TextKeyFields& fields, const Json& numbers, std::vector<KindsDoubt>& doubts) {
  std::vector<std::string> held;
  for (const Json& number : numbers) {
    bool exact = true;
    for (std::string& text : texts_of_number(number, exact)) held.push_back(std::move(text));
    if (!exact) {
      doubts.push_back({"it may hold whole numbers beyond 2**53 as texts, which the index cannot compare by value",
                        fields.folded.empty() ? number_shaped(fields.exact)
                                              : any_of({all_of({kinds_listed(), listed_number(fields)}),
                                                        all_of({negate(kinds_listed()), number_shaped(fields.exact)})})});
    }
  }
  return held_as_other_kind(fields, held, "it holds texts written as the numbers asked for, which the index holds "
                                          "as one term with those numbers", doubts);
}

Json booleans_equal(const TextKeyFields& fields, const Json& booleans, std::vector<KindsDoubt>& doubts) {
  std::vector<std::string> held;
  for (const Json& boolean : booleans) held.emplace_back(boolean.get<bool>() ? "true" : "false");
  return held_as_other_kind(fields, held, "it holds texts folding to 'true' or 'false', which the index holds as one "
                                          "term with those booleans", doubts);
}

Json text_contains(const TextKeyFields& fields, const std::string& needle, std::vector<KindsDoubt>& doubts) {
  Json plain = contains_pattern(fields.exact, needle);
  std::vector<Json> suspects;
  Json booleans = Json::array();
  for (std::string_view boolean : BOOLEAN_TEXTS) {
    if (boolean.find(needle) != std::string_view::npos) booleans.push_back(boolean);
  }
  const bool in_numbers = needle.find_first_not_of("0123456789.eE+-") == std::string::npos;
  if (booleans.empty() && !in_numbers) return plain;
  // Digits, signs and points fold to themselves and come of folding nothing else: a text
  // contains such a needle exactly when its folding does, which holds texts alone.
  if (!fields.folded.empty() && needle.find_first_not_of("0123456789.+-") == std::string::npos) {
    return all_of({std::move(plain), contains_pattern(fields.folded, needle)});
  }
  // The listed booleans by their entries, the numbers by a pattern: a null item's entry
  // ("<key>..null") holds none of a number's characters, though it shares letters with the
  // booleans.
  std::vector<Json> listed;
  if (!booleans.empty()) {
    Json entries = Json::array();
    for (const Json& boolean : booleans) entries.push_back(other_kind_entry(fields.key, boolean.get<std::string>()));
    listed.push_back(terms(std::string(KEYS_FIELD), std::move(entries)));
    suspects.push_back(terms(fields.exact, std::move(booleans)));
  }
  if (in_numbers) {
    listed.push_back({{"wildcard",
                       {{std::string(KEYS_FIELD),
                         {{"value", wildcard_escaped(other_kind_entry(fields.key, "")) + "*" + wildcard_escaped(needle) + "*"},
                          {"case_insensitive", false}}}}}});
    suspects.push_back(all_of({plain, number_shaped(fields.exact)}));
  }
  Json suspect = any_of(std::move(suspects));
  if (!fields.folded.empty()) {
    suspect = any_of({all_of({kinds_listed(), any_of(std::move(listed))}), all_of({negate(kinds_listed()), std::move(suspect)})});
  }
  doubts.push_back({"it holds numbers or booleans whose texts contain '" + needle + "', which the index cannot tell "
                    "from texts",
                    std::move(suspect)});
  return plain;
}

namespace {

// The entries of "keys" between the two bounds ("gt"/"gte" `lower`, "lt"/"lte" `upper`) but
// for the key's null item entry, which is no number or boolean: a range reaching over it is
// asked as the two ranges either side.
Json listed_between(const TextKeyFields& fields, const std::string& lower_op, const std::string& lower,
                    const std::string& upper_op, const std::string& upper) {
  const std::string keys(KEYS_FIELD);
  const std::string null_entry = null_item_entry(fields.key);
  const bool from_below = lower < null_entry || (lower == null_entry && lower_op == "gte");
  const bool to_above = null_entry < upper || (null_entry == upper && upper_op == "lte");
  if (!from_below || !to_above) return range(keys, {{lower_op, lower}, {upper_op, upper}});
  return any_of({range(keys, {{lower_op, lower}, {"lt", null_entry}}), range(keys, {{"gt", null_entry}, {upper_op, upper}})});
}

}  // namespace

void doubt_text_range(const TextKeyFields& fields, FilterOp op, const std::string& bound,
                      std::vector<KindsDoubt>& doubts) {
  const auto within = [&](std::string_view text) {
    const int order = text.compare(bound);
    switch (op) {
      case FilterOp::gt: return order > 0;
      case FilterOp::gte: return order >= 0;
      case FilterOp::lt: return order < 0;
      default: return order <= 0;
    }
  };
  std::vector<Json> suspects;
  Json booleans = Json::array();
  for (std::string_view boolean : BOOLEAN_TEXTS) {
    if (within(boolean)) booleans.push_back(boolean);
  }
  if (!booleans.empty()) suspects.push_back(terms(fields.exact, std::move(booleans)));
  const Ordered ordered = ordered_against(op, bound);
  if (!ordered.pattern.empty()) {
    suspects.push_back(regexp(fields.exact, "(" + std::string(NUMBER_TEXT_REGEXP) + ")&(" + ordered.pattern + ")"));
  }
  if (suspects.empty()) return;
  Json suspect = any_of(std::move(suspects));
  if (!fields.folded.empty()) {
    // The listed numbers and booleans within the range; their texts are ASCII, below "\x7f".
    const std::string op_name(mem0::to_string(op));
    const Json listed = (op == FilterOp::gt || op == FilterOp::gte)
                            ? listed_between(fields, op_name, other_kind_entry(fields.key, bound), "lt",
                                             other_kind_entry(fields.key, "\x7f"))
                            : listed_between(fields, "gte", other_kind_entry(fields.key, ""), op_name,
                                             other_kind_entry(fields.key, bound));
    suspect = any_of({all_of({kinds_listed(), listed}), all_of({negate(kinds_listed()), std::move(suspect)})});
  }
  // A document holding a text within the range is selected by both; a folded decimal text
  // within it is such a text.
  if (!fields.folded.empty() && !ordered.pattern.empty() && ordered.exact) {
    suspect = all_of({std::move(suspect), negate(regexp(fields.folded, "(" + std::string(DECIMAL_TEXT_REGEXP) + ")&(" +
                                                                        ordered.pattern + ")"))});
  }
  doubts.push_back({"it holds numbers or booleans, whose texts the index compares with texts", std::move(suspect)});
}

namespace {

// The texts a boolean field takes, each held as the boolean false or true.
constexpr std::array<std::pair<std::string_view, bool>, 3> BOOLEAN_FIELD_TEXTS{
    {{"", false}, {"false", false}, {"true", true}}};

}  // namespace

Json booleans_on_boolean_key(const BooleanKeyFields& fields, const Json& booleans, std::vector<KindsDoubt>& doubts) {
  std::vector<Json> either;
  for (const Json& item : booleans) {
    const bool boolean = item.get<bool>();
    const Json held = term(fields.path, boolean);
    Json readers = Json::array();
    for (const auto& [text, read_as] : BOOLEAN_FIELD_TEXTS) {
      if (read_as == boolean) readers.push_back(text);
    }
    const std::string why = std::string("it holds texts the index holds as the boolean ") + (boolean ? "true" : "false");
    if (fields.folded.empty()) {
      doubts.push_back({why, held});
      either.push_back(held);
      continue;
    }
    // A document listing its booleans lists this one; one that does not holds it where it holds
    // no text the field reads as it.
    const Json texts = terms(fields.folded, readers);
    doubts.push_back({why, all_of({negate(kinds_listed()), held, texts})});
    either.push_back(any_of({all_of({kinds_listed(), listed_as({fields.key, "", ""}, boolean ? "true" : "false")}),
                             all_of({negate(kinds_listed()), held, negate(texts)})}));
  }
  return any_of(std::move(either));
}

Json texts_on_boolean_key(const BooleanKeyFields& fields, const std::function<bool(std::string_view)>& holds,
                          std::vector<KindsDoubt>& doubts) {
  Json texts = Json::array();
  Json read_as = Json::array();
  for (const auto& [text, boolean] : BOOLEAN_FIELD_TEXTS) {
    if (!holds(text)) continue;
    texts.push_back(text);
    read_as.push_back(boolean);
  }
  if (texts.empty()) return any_of({});
  if (fields.folded.empty()) {
    doubts.push_back({"it holds booleans, which the index does not tell from the texts it reads as booleans",
                      terms(fields.path, std::move(read_as))});
    return any_of({});
  }
  return terms(fields.folded, std::move(texts));
}

void doubt_number_range(const TextKeyFields& fields, std::vector<KindsDoubt>& doubts) {
  doubts.push_back({"it holds numbers, which the index holds as texts and cannot compare by value",
                    fields.folded.empty() ? number_shaped(fields.exact)
                                          : any_of({all_of({kinds_listed(), listed_number(fields)}),
                                                    all_of({negate(kinds_listed()), number_shaped(fields.exact)})})});
}

}  // namespace vesk_memory::clients::es_detail
