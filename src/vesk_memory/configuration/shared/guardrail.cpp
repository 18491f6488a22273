/*
 * Turns guardrail phrases into one comparable form and removes repeats. Both list overloads end in
 * the same loop, which normalises each item through the single-phrase function before comparing
 * it, so duplicates are judged on the normal form and one bad item fails the whole list.
 */
#include "vesk_memory/configuration/shared/guardrail.hpp"

#include <set>

#include "host/errors.hpp"
#include "host/text.hpp"

namespace vesk_memory::builder {
namespace {

constexpr const char* PHRASE_ERROR = "guardrail phrase must be a non-empty string";

}  // namespace

std::string normalize_guardrail_phrase_text(const host::Value& phrase) {
  if (!phrase.is_string()) throw host::ValueError(PHRASE_ERROR);
  // py_split() drops the ends and splits on Python's whitespace set, so joining the parts
  // trims and collapses in one step.
  std::string normalized;
  for (const std::string& part : host::py_split(host::lower(phrase.as_string()))) {
    if (!normalized.empty()) normalized += ' ';
    normalized += part;
  }
  // Whitespace-only text yields no parts, so it is refused here just like an empty string.
  if (normalized.empty()) throw host::ValueError(PHRASE_ERROR);
  return normalized;
}

std::vector<std::string> normalize_guardrail_phrase_list(const host::Value& phrases) {
  if (phrases.is_null()) return {};
  if (!phrases.is_list()) {
    throw host::TypeError("guardrail phrases must be a list of strings, got " +
                          phrases.type_name());
  }
  std::vector<std::string> result;
  std::set<std::string> seen;
  for (const host::Value& item : phrases.as_list()) {
    std::string normalized = normalize_guardrail_phrase_text(item);
    // The set takes a copy, which leaves the string free to be moved into the result. With "A b"
    // then "a  B", the second insert finds "a b" present and the item is skipped.
    if (seen.insert(normalized).second) result.push_back(std::move(normalized));
  }
  return result;
}

std::vector<std::string> normalize_guardrail_phrase_list(const std::vector<std::string>& phrases) {
  host::Value::List items(phrases.begin(), phrases.end());
  return normalize_guardrail_phrase_list(host::Value(std::move(items)));
}

}  // namespace vesk_memory::builder
