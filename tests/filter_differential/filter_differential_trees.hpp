// The metadata filter trees the differential tests run on both stores: named trees, each for a
// fault once seen or a corner of the filter language, and trees generated from a fixed seed
// (the same trees on every run).
//
//   for (const TreeCase& tree : named_trees()) { ... tree.name, tree.metadata ... }
//   for (const TreeCase& tree : generated_trees(300)) { ... }
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace vesk_memory::filter_differential {

// One filter to run, with the name it is reported under. `metadata` can be any JSON, not just a
// mapping, so a case can also carry a text, a number or a list that the stores must refuse. A case
// with `keywords` is compared on listings alone. The initializers below are positional and the two
// optionals share a type, so swapping these members would still compile but turn keyword cases
// into metadata cases.
struct TreeCase {
  // For named trees this is also the GoogleTest parameter name, so there it must be unique and
  // made of letters, digits and underscores.
  std::string name;
  // The caller's `metadata`; absent for none.
  std::optional<host::Json> metadata;
  // The caller's `keywords` (listings only); absent for none.
  std::optional<host::Json> keywords;
};

// Failure messages name the case, not its bytes.
inline void PrintTo(const TreeCase& tree, std::ostream* os) { *os << tree.name; }

// `depth` levels of alternating "$or" and "$not" around one condition.
inline host::Json deep_or_not_tree(int depth) {
  // The innermost condition, which is also the whole result for a depth of 0.
  host::Json tree = {{"topic", "Drinks"}};
  for (int level = 0; level < depth; ++level) {
    // Level 0 is the innermost, so depth 2 gives {"$not": [{"$or": [{"topic": "Drinks"}]}]}, and
    // an even depth such as 3000 has "$not" outermost. Moving the tree into its new parent avoids
    // copying everything built so far at each level.
    tree = host::Json{{level % 2 == 0 ? "$or" : "$not", host::Json::array({std::move(tree)})}};
  }
  return tree;
}

// `depth` levels of "NOT" around one condition.
inline host::Json deep_not_tree(int depth) {
  host::Json tree = {{"topic", "Drinks"}};
  // Read as plain logic, an odd depth such as 63 negates the condition and an even one such as 64
  // cancels out, so neighbouring depths should not select the same rows.
  for (int level = 0; level < depth; ++level) tree = host::Json{{"NOT", host::Json::array({std::move(tree)})}};
  return tree;
}

// Builds the list afresh on each call. It feeds both the two-store suite and the self-hosted one,
// so a new entry runs on every road, for each owner. An entry with two members leaves `keywords`
// absent; one that tests keywords alone passes std::nullopt as its metadata, which is a different
// case from the empty mapping of "EmptyMapping".
inline std::vector<TreeCase> named_trees() {
  using host::Json;
  // A list of one two-word text, shared by the "in", "nin" and bare list cases on "label", so that
  // they differ in the operator and not in the operand.
  const Json food_court = Json::array({"Food Court"});
  // Nested braces whose pairs start with a text become JSON objects, so {{"gte", "D"}, {"lt",
  // "E"}} is one mapping with two operators. Lists are therefore spelled out with Json::array.
  return {
      {"NoMetadata", std::nullopt},
      {"EmptyMapping", Json::object()},
      {"UnknownOperator", Json{{"category", {{"regex", "work"}}}}},
      {"UnknownOperatorBesideAKnownOne", Json{{"topic", {{"eq", "Drinks"}, {"regex", "D.*"}}}}},
      {"DollarOperator", Json{{"n", {{"$gte", 1}}}}},
      {"EmptyOperatorMapping", Json{{"topic", Json::object()}}},
      {"ContainsEmptyList", Json{{"topic", {{"contains", Json::array()}}}}},
      {"OrEmptyList", Json{{"OR", Json::array()}}},
      {"NotEmptyList", Json{{"NOT", Json::array()}}},
      {"AndEmptyList", Json{{"AND", Json::array()}}},
      {"NotOfEmptyMapping", Json{{"NOT", Json::array({Json::object()})}}},
      {"NotOfEmptyAnd", Json{{"NOT", Json::array({Json{{"AND", Json::array()}}})}}},
      {"OrOfNotOfEmptyMapping", Json{{"OR", Json::array({Json{{"NOT", Json::array({Json::object()})}}})}}},
      {"OrNotAList", Json{{"OR", Json::object()}}},
      {"OrOfAText", Json{{"OR", Json::array({"topic"})}}},
      {"DataContainsQuestionMark", Json{{"data", {{"contains", "?"}}}}},
      {"DataContainsStar", Json{{"data", {{"contains", "*"}}}}},
      {"DataContainsBackslash", Json{{"data", {{"contains", "\\"}}}}},
      {"TopicContainsGlob", Json{{"topic", {{"contains", "b*s"}}}}},
      {"TopicIcontainsQuestionMark", Json{{"topic", {{"icontains", "STAR?"}}}}},
      {"TopicEqualsGlob", Json{{"topic", "dr*"}}},
      {"LowerCaseTopicAgainstUpperCaseRow", Json{{"topic", "drinks"}}},
      {"UpperCaseTopic", Json{{"topic", "Drinks"}}},
      {"TopicIcontainsMixedCase", Json{{"topic", {{"icontains", "dRiNkS"}}}}},
      {"TopicContainsWrongCase", Json{{"topic", {{"contains", "drinks"}}}}},
      {"LabelNinMultiWord", Json{{"label", {{"nin", food_court}}}}},
      {"LabelInMultiWord", Json{{"label", {{"in", food_court}}}}},
      {"LabelEqualsOneWordOfMultiWord", Json{{"label", "Food"}}},
      {"LabelNeMultiWord", Json{{"label", {{"ne", "Food Court"}}}}},
      {"LabelListMultiWord", Json{{"label", food_court}}},
      {"TagsEqualsListItem", Json{{"tags", "Food Court"}}},
      {"TagsInOneWord", Json{{"tags", {{"in", Json::array({"Food"})}}}}},
      {"NumberAsText", Json{{"n", "2"}}},
      {"BooleanAsText", Json{{"flag", "true"}}},
      {"BooleanTrue", Json{{"flag", true}}},
      {"BooleanNeFalse", Json{{"flag", {{"ne", false}}}}},
      {"NumberEqualsFloat", Json{{"n", 2.0}}},
      {"RangeOverNull", Json{{"n", {{"gt", nullptr}}}}},
      {"EqualsNull", Json{{"note", nullptr}}},
      {"NeNull", Json{{"note", {{"ne", nullptr}}}}},
      {"EqualsAList", Json{{"topic", {{"eq", Json::array({"Drinks", "drinks"})}}}}},
      {"NeAList", Json{{"topic", {{"ne", Json::array({"Drinks", "drinks"})}}}}},
      {"InNotAList", Json{{"topic", {{"in", "Drinks"}}}}},
      {"InEmptyList", Json{{"topic", {{"in", Json::array()}}}}},
      {"NinEmptyList", Json{{"topic", {{"nin", Json::array()}}}}},
      {"HugeDouble", Json{{"score", {{"lt", 1e308}}}}},
      {"HugeDoubleOnWholeNumbers", Json{{"n", {{"lt", 1e308}}}}},
      {"TwoToTheSixtyThree", Json{{"n", {{"gte", 9223372036854775808ULL}}}}},
      {"LargestWholeNumber", Json{{"n", 9223372036854775807LL}}},
      {"NegativeZero", Json{{"score", -0.0}}},
      {"PositiveZero", Json{{"score", 0.0}}},
      {"GreaterThanNegativeZero", Json{{"score", {{"gt", -0.0}}}}},
      {"AtLeastPositiveZero", Json{{"score", {{"gte", 0.0}}}}},
      {"BelowPositiveZero", Json{{"score", {{"lt", 0.0}}}}},
      {"AtMostNegativeZero", Json{{"score", {{"lte", -0.0}}}}},
      {"WholeZeroInAList", Json{{"score", {{"in", Json::array({0})}}}}},
      {"NotNegativeZero", Json{{"score", {{"ne", -0.0}}}}},
      {"RangeOfTexts", Json{{"topic", {{"gte", "D"}, {"lt", "E"}}}}},
      {"RangeOfTimes", Json{{"when", {{"gte", "2026-01-01T09:00:00-01:00"}}}}},
      {"RangeOfDates", Json{{"when", {{"lt", "2026-01-02"}}}}},
      {"RangeFromAYearText", Json{{"when", {{"gte", "2026"}}}}},
      {"RangeBeforeAnOffsetWithoutColon", Json{{"when", {{"lt", "2026-01-01T10:00+0100"}}}}},
      {"RangeAfterACommaFraction", Json{{"when", {{"gt", "2026-01-01T10:00:00,5Z"}}}}},
      {"NumberAgainstText", Json{{"topic", {{"gt", 3}}}}},
      {"TextAgainstNumber", Json{{"n", {{"gt", "3"}}}}},
      {"UnicodeKeyAndValue", Json{{"ключ", "значение"}}},
      {"UnicodeValue", Json{{"topic", "Café ☕"}}},
      {"UnicodeIcontains", Json{{"topic", {{"icontains", "CAFÉ"}}}}},
      {"LongTextEquals", Json{{"story", std::string(300, 'x') + " tail"}}},
      {"LongTextContains", Json{{"story", {{"contains", "x tail"}}}}},
      {"UserIdInsideMetadata", Json{{"user_id", "bob"}}},
      {"AgentIdInsideMetadata", Json{{"agent_id", "alice"}}},
      {"IdentityInsideOr", Json{{"OR", Json::array({Json{{"user_id", "bob"}}, Json{{"topic", "Drinks"}}})}}},
      {"IdentityInsideNot", Json{{"NOT", Json::array({Json{{"user_id", "alice"}}})}}},
      {"IdentityNe", Json{{"user_id", {{"ne", "alice"}}}}},
      {"IdentityIn", Json{{"user_id", {{"in", Json::array({"alice", "bob"})}}}}},
      {"RoleAssistant", Json{{"role", "assistant"}}},
      {"NestedMetadata", Json{{"metadata", {{"topic", "Drinks"}}}}},
      {"NestedMetadataOfOr", Json{{"metadata", {{"OR", Json::array({Json{{"n", 1}}, Json{{"n", 2}}})}}}}},
      {"DollarOrAndDollarNot",
       Json{{"$or", Json::array({Json{{"n", 1}}, Json{{"n", 42}}})}, {"$not", Json::array({Json{{"flag", true}}})}}},
      {"LowerCaseOrIsAField", Json{{"or", Json::array({Json{{"n", 1}}})}}},
      {"OrOfTwoValues", Json{{"OR", Json::array({Json{{"topic", "Drinks"}}, Json{{"topic", "drinks"}}})}}},
      {"AndOfTwoKeys", Json{{"AND", Json::array({Json{{"topic", "Drinks"}}, Json{{"n", {{"lte", 1}}}}})}}},
      {"NotOfAnOperator", Json{{"NOT", Json::array({Json{{"label", {{"icontains", "court"}}}}})}}},
      {"OrOfIdentities", Json{{"OR", Json::array({Json{{"user_id", "alice"}}, Json{{"user_id", "bob"}}})}}},
      {"KeywordsInsideOr",
       Json{{"OR", Json::array({Json{{"keywords", {{"icontains", "DIARY"}}}}, Json{{"topic", "Drinks"}}})}}},
      {"KeywordsNin", Json{{"keywords", {{"nin", Json::array({"coffee", "tea"})}}}}},
      {"NestedAndOrNot",
       Json{{"AND", Json::array({Json{{"OR", Json::array({Json{{"topic", "Drinks"}}, Json{{"n", {{"gte", 42}}}}})}},
                                 Json{{"NOT", Json::array({Json{{"flag", false}}})}}})}}},
      {"KeywordsInsideMetadata", Json{{"keywords", {{"icontains", "COFFEE"}}}}},
      {"KeywordsContainsList", Json{{"keywords", {{"contains", Json::array({"tea", "Food"})}}}}},
      {"KeywordsEquals", Json{{"keywords", "tea"}}},
      {"KeywordsText", std::nullopt, host::Json("food court")},
      {"KeywordsList", std::nullopt, Json::array({"coffee", "diary", " ", nullptr})},
      {"KeywordsListWithGlob", std::nullopt, Json::array({"*", "?"})},
      {"KeywordsWithMetadata", Json{{"topic", "Drinks"}}, Json::array({"tea"})},
      {"TimeWindow", Json{{"start_time", "2026-02-02"}, {"end_time", "2026-02-04"}}},
      {"UnreadableTimeWindow", Json{{"start_time", "yesterday"}}},
      {"MetadataIsText", Json("topic")},
      {"MetadataIsNumber", Json(7)},
      {"MetadataIsList", Json::array({Json{{"topic", "Drinks"}}})},
      {"MetadataIsTrue", Json(true)},
      {"DeepOrNot3000", deep_or_not_tree(3000)},
      {"DeepNot63", deep_not_tree(63)},
      {"DeepNot64", deep_not_tree(64)},
      // A dotted key is the key itself to the engine, a path to Elasticsearch.
      {"DottedKeyEquals", Json{{"geo.city", "Zürich"}}},
      {"DottedKeyNe", Json{{"geo.city", {{"ne", "zürich"}}}}},
      {"DottedKeyNull", Json{{"geo.city", nullptr}}},
      {"DottedKeyIcontains", Json{{"geo.city", {{"icontains", "ZÜR"}}}}},
      {"DottedKeyRange", Json{{"geo.zip", {{"gte", "8000"}}}}},
      {"KeyOfAMappingIsNull", Json{{"geo", nullptr}}},
      {"KeyOfAMappingNotIn", Json{{"geo", {{"nin", Json::array({nullptr, "x"})}}}}},
      {"EmptyListIsAValue", Json{{"tags", nullptr}}},
      {"EmptyListNe", Json{{"tags", {{"ne", nullptr}}}}},
      // A null item of a list ([null], [null, "x"]) equals null, though it is no value to
      // Elasticsearch.
      {"ListNullItemEq", Json{{"tags", {{"eq", nullptr}}}}},
      {"ListNullItemNe", Json{{"tags", {{"ne", nullptr}}}}},
      {"ListNullItemIn", Json{{"tags", {{"in", Json::array({nullptr})}}}}},
      {"ListNullItemNin", Json{{"tags", {{"nin", Json::array({nullptr})}}}}},
      {"ListNullItemInBesideAText", Json{{"tags", {{"in", Json::array({"x", nullptr})}}}}},
      {"ListNullItemNinBesideAText", Json{{"tags", {{"nin", Json::array({"x", nullptr})}}}}},
      // Case folding beyond ASCII: ß folds to ss, Σ to σ, the Kelvin sign to k.
      {"SharpSIcontains", Json{{"word", {{"icontains", "SS"}}}}},
      {"SharpSIcontainsItself", Json{{"word", {{"icontains", "ß"}}}}},
      {"SigmaIcontains", Json{{"word", {{"icontains", "σοφια"}}}}},
      {"KelvinIcontains", Json{{"word", {{"icontains", "KELVIN"}}}}},
      {"UnicodeLabelIcontains", Json{{"label", {{"icontains", "CAFÉ"}}}}},
  };
}

// `count` trees from a fixed seed: the same trees on every run and every machine (the
// generator's output sequence is fixed by the standard; no distribution is used). Most
// conditions use values the rows hold, so trees select some rows and not others; the rest
// use any value of any kind, and a few use what the language refuses.
inline std::vector<TreeCase> generated_trees(int count, std::uint32_t seed = 20260411) {
  using host::Json;
  // One generator serves all the trees, drawn from in sequence, so generated_trees(150) is exactly
  // the first 150 trees of generated_trees(300). Adding a table entry, or adding or reordering a
  // draw, changes the trees that follow, and a failure reported as "generated-17" may then name
  // another tree.
  std::mt19937 random(seed);
  // An index from 0 to n - 1. `n` must not be zero, so every table drawn from below needs at least
  // one entry.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // True for remainders below `percent`: chance(80) holds for 0 to 79. Each call uses up one draw,
  // whatever the answer.
  const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };

  // A metadata key with the operands worth trying on it. Both vectors must stay non-empty, because
  // `pick` takes a remainder by their size.
  struct Field {
    std::string key;
    std::vector<Json> values;     // what rows hold, or near it
    std::vector<Json> fragments;  // parts of held texts, for contains
  };
  // Each field is equally likely to be drawn. Fragments come in differing cases ("Court" and
  // "COURT") so that "contains" and "icontains" can give different answers, and "n" holds both 2
  // and 2.0 to mix whole numbers with doubles.
  const std::vector<Field> fields = {
      {"topic", {"Drinks", "drinks", "Food Court", "glob*star?", "Café ☕", "D"}, {"rink", "Dri", "Court", "*", "?", "é"}},
      {"n", {1, 2, 42, -7, 0, 2.0, 9223372036854775807LL}, {"4", 2}},
      {"score", {0.5, 2.5, -0.0, 0.0, 1e300, 1}, {"0.5", 2.5}},
      {"flag", {true, false}, {"true"}},
      {"tags", {"tea", "coffee", "Food Court"}, {"Food", "ea"}},
      {"when", {"2026-01-01T10:00:00+00:00", "2026-01-02T00:00:00Z", "2026-01-01T04:00:00Z", "2026-01-01"}, {"2026"}},
      {"label", {"Food Court", "food court", "Food", "back\\slash", "Café Court"}, {"ood", "\\", "Court", "COURT"}},
      {"note", {nullptr}, {"x"}},
      {"ключ", {"значение"}, {"знач", "ЗНАЧ"}},
      {"data", {"alice: Plain memory"}, {"tea", "coffee", "Food Court", "memory", "?", "*", "\\"}},
      {"keywords", {"tea", "COFFEE"}, {"tea", "COFFEE", "food", "diary"}},
      {"missing", {"x", 1}, {"x"}},
      {"user_id", {"alice", "bob"}, {"ali", "b"}},
      {"role", {"user", "assistant"}, {"us"}},
      {"geo.city", {"Zürich", "zürich"}, {"Zür", "ZÜR", "rich"}},
      {"geo", {nullptr}, {"x"}},
      {"word", {"STRASSE", "Straße", "ΣΟΦΙΑ"}, {"ss", "SS", "ß", "σοφ", "k"}},
  };
  // Drawn for any field regardless of its kind, so "n" may be compared with "true" or "topic" with
  // 2.5. The lists in here also mean that a drawn value can itself be a list.
  const std::vector<Json> any_values = {"Drinks", "DRINKS", "Food Court", "", "*", "?", "\\", "dr*", "2", "true",
                                        1,        2.5,      -0.0,         1e308, 9223372036854775808ULL, true, false,
                                        nullptr,  Json::array(), Json::array({"Food Court", 1})};
  const std::vector<std::string> operators = {"eq", "ne", "gt", "gte", "lt", "lte", "in", "nin", "contains", "icontains"};
  // Drawn evenly: of the logical entries, two in five are "OR" or "$or", two in five "NOT" or
  // "$not", and one in five "AND".
  const std::vector<std::string> logical = {"AND", "OR", "NOT", "$or", "$not"};

  const auto value_of = [&](const Field& field) {
    // Four draws in five stay with the field's own values; the rest may be of any kind.
    return chance(80) ? field.values[pick(field.values.size())] : any_values[pick(any_values.size())];
  };
  const auto list_of = [&](const Field& field) {
    Json list = Json::array();
    // One to three items, or an empty list one time in ten. Items are drawn independently, so a
    // list may repeat a value or hold another list.
    for (std::size_t i = chance(90) ? 1 + pick(3) : 0; i > 0; --i) list.push_back(value_of(field));
    return list;
  };
  const auto operand = [&](const Field& field, const std::string& op) -> Json {
    // About one time in twenty the operand is a single value where a list is expected, a shape the
    // refusal tests expect to be turned down.
    if (op == "in" || op == "nin") return chance(95) ? list_of(field) : value_of(field);
    if (op == "contains" || op == "icontains") {
      // The braces matter: items of a braced list are evaluated left to right, so the fragment is
      // drawn before the value with every compiler. Plain function arguments have no such order,
      // and the trees could then differ between machines.
      if (chance(15)) return Json::array({field.fragments[pick(field.fragments.size())], value_of(field)});
      // Reached 85% of the time, so overall about 72% of these operands are one fragment, 13% one
      // value and 15% a list of both.
      return chance(85) ? field.fragments[pick(field.fragments.size())] : value_of(field);
    }
    return value_of(field);
  };
  const auto condition = [&](const Field& field) -> Json {
    // Of ten kinds, 0 to 2 give a bare value, 3 a bare list, and 4 to 9 a mapping of operators.
    const std::size_t kind = pick(10);
    if (kind < 3) return value_of(field);
    if (kind == 3) return list_of(field);
    Json ops = Json::object();
    // Two rounds can draw the same operator; the second operand then replaces the first, leaving
    // one entry.
    for (std::size_t i = chance(80) ? 1 : 2; i > 0; --i) {
      // Three times in a hundred the operator is one outside the table above, so that refusals are
      // compared as well as rows.
      const std::string op = chance(3) ? (chance(50) ? "regex" : "$gte") : operators[pick(operators.size())];
      ops[op] = operand(field, op);
    }
    // The operators are drawn before this choice, so an empty mapping still uses up their draws.
    return chance(2) ? Json::object() : ops;
  };

  // A node of one or two entries; logical entries only while `depth` allows.
  std::function<Json(int)> node = [&](int depth) -> Json {
    // `node` is a std::function so that the lambda can call itself through the captured reference;
    // each nested call passes a smaller depth, which ends the recursion.
    Json tree = Json::object();
    // As with operators, a second entry under the same key replaces the first.
    for (std::size_t entries = chance(75) ? 1 : 2; entries > 0; --entries) {
      // With depth left, 40% of entries are logical, 3% (5% of the other 60%) nest under
      // "metadata", and 57% are conditions. At depth 0 the test stops before drawing, and a
      // condition is the only outcome.
      if (depth > 0 && chance(40)) {
        const std::string& key = logical[pick(logical.size())];
        Json branches = Json::array();
        // One to three branches, or none one time in twenty, which gives the empty group.
        for (std::size_t i = chance(95) ? 1 + pick(3) : 0; i > 0; --i) branches.push_back(node(depth - 1));
        // Rarely, the finished branches are swapped for a text or a mapping, so that a logical key
        // holding something other than a list is tried too.
        if (chance(2)) branches = chance(50) ? Json("x") : Json::object();
        tree[key] = std::move(branches);
      } else if (depth > 0 && chance(5)) {
        tree["metadata"] = node(depth - 1);
      } else {
        const Field& field = fields[pick(fields.size())];
        tree[field.key] = condition(field);
      }
    }
    return tree;
  };

  std::vector<TreeCase> trees;
  // Depth 3 allows at most three nested logical or "metadata" levels above a condition. `keywords`
  // stays absent, so these trees also reach searches and deletes. The hyphen in the name is fine
  // because it appears in failure messages and not as a GoogleTest parameter name.
  for (int i = 0; i < count; ++i) trees.push_back({.name = "generated-" + std::to_string(i), .metadata = node(3)});
  return trees;
}

}  // namespace vesk_memory::filter_differential
