// Internal to ElasticsearchDB (mem0_sdk_elasticsearch.hpp): conditions on a key the index maps
// as texts, whose documents may hold numbers and booleans under it too. Do not include
// elsewhere.
//
//   std::vector<es_detail::KindsDoubt> doubts;
//   host::Json query = es_detail::numbers_equal({"topic", "metadata.topic", "folded.topic"}, {5}, doubts);
//
// Elasticsearch indexes such a value into the key's text field as its JSON text, so 5 and "5",
// true and "true" are one term there, where the filters tell them apart: a text condition holds
// for texts only, a number condition for numbers only. A document's companions
// (mem0_sdk_elasticsearch_companions.hpp) list its numbers and booleans by their texts in
// "keys" and hold its texts alone, folded, in "folded"; together they tell a term that came from
// a text from one that did not. A document written before the companions listed numbers and
// booleans has "folded" only, which tells them apart wherever folding keeps the two apart.
// Where neither can, the clause is exact only while no document in the filter's scope matches
// the doubt's condition, which the caller asks the index before it answers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "mem0/vector_stores/filters.hpp"

namespace vesk_memory::clients::es_detail {

// The fields of one text key.
struct TextKeyFields {
  std::string key;
  std::string exact;   // one term per value: texts, and numbers and booleans as their JSON text
  std::string folded;  // the key's texts alone, case-folded; empty where the index keeps no companions
};

// Documents the clause answers otherwise than the filters, and why.
struct KindsDoubt {
  std::string why;
  host::Json condition;
};

// The key holds one of `texts` (a list of texts) as a text.
host::Json texts_equal(const TextKeyFields& fields, const host::Json& texts, std::vector<KindsDoubt>& doubts);

// The key holds a number equal to one of `numbers` (a list of finite numbers), by value.
host::Json numbers_equal(const TextKeyFields& fields, const host::Json& numbers, std::vector<KindsDoubt>& doubts);

// The key holds one of `booleans` (a list of booleans).
host::Json booleans_equal(const TextKeyFields& fields, const host::Json& booleans, std::vector<KindsDoubt>& doubts);

// One text of the key contains `needle` (case-sensitive).
host::Json text_contains(const TextKeyFields& fields, const std::string& needle, std::vector<KindsDoubt>& doubts);

// The doubts of `range`, a range clause on `fields.exact` with a text bound: the terms of
// numbers and booleans it finds, which the filters never compare with a text.
void doubt_text_range(const TextKeyFields& fields, mem0::FilterOp op, const std::string& bound,
                      std::vector<KindsDoubt>& doubts);

// The doubt of a range with a number bound, which no text meets and the index cannot ask of
// the numbers it holds as texts: a term that could be a number's.
void doubt_number_range(const TextKeyFields& fields, std::vector<KindsDoubt>& doubts);

// The fields of a key the index maps as booleans. Such a field also takes the texts "true",
// "false" and "" (read as false) and holds them as those booleans, where the filters tell them
// apart; it refuses every other value, so no other text or number is ever stored under the key.
// A text's own copy in "folded" tells the two apart.
struct BooleanKeyFields {
  std::string key;
  std::string path;    // the boolean field
  std::string folded;  // the key's texts alone; empty where the index keeps no companions
};

// The key holds one of `booleans` (a list of booleans) as a boolean.
host::Json booleans_on_boolean_key(const BooleanKeyFields& fields, const host::Json& booleans,
                                   std::vector<KindsDoubt>& doubts);

// The key holds a text for which `holds` is true: one of "true", "false" and "".
host::Json texts_on_boolean_key(const BooleanKeyFields& fields, const std::function<bool(std::string_view)>& holds,
                                std::vector<KindsDoubt>& doubts);

// `text` as a wildcard pattern matching it alone: "*", "?" and "\" stand for themselves.
std::string wildcard_escaped(const std::string& text);

// The texts other than `text` that fold as it does (fold(u) == fold(text)), for a text of
// ASCII letters, digits and signs: "TRUE", "True", ..., "falſe". Empty when there are none.
std::vector<std::string> same_folding_texts(const std::string& text);

}  // namespace vesk_memory::clients::es_detail
