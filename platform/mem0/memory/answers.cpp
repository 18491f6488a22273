/*
 * Reads a model's reply in two stages: read_json_object finds one JSON object in the text, then
 * read_facts or read_memory_actions checks the list inside it. Both return an AnswerRead holding
 * either a value with the count of unread items, or an error text alone. The first bad item
 * reached refuses the whole answer, so a caller never gets half a list.
 */
#include "mem0/memory/answers.hpp"

#include <algorithm>
#include <set>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"

namespace mem0::detail {
namespace {

// Valid JSON that is not an object counts as a miss too, so for [{"a": 1}] the caller goes on to
// its brace reading and finds {"a": 1}.
std::optional<host::Json> parse_object(std::string_view text) {
  try {
    host::Json parsed = host::json_loads(text);
    if (parsed.is_object()) return parsed;
  } catch (const host::Exception&) {
    // Not JSON as a whole; the caller tries the next reading.
  }
  return std::nullopt;
}

// Integer ids become text so that both forms compare alike later; any other kind gives no id,
// which read_memory_actions accepts only for ADD.
std::optional<std::string> id_text(const host::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return host::py_str(value);
  return std::nullopt;
}

}  // namespace

std::optional<host::Json> read_json_object(std::string_view answer) {
  const std::string text = host::py_strip(answer);
  if (auto whole = parse_object(text)) return whole;
  if (const auto fence = text.find("```"); fence != std::string::npos) {
    // Starting after the line break skips a language tag: in "```json\n{}\n```" start is 7 and end
    // is 11, so the three characters from 8 are parsed.
    std::size_t start = text.find('\n', fence);
    const std::size_t end = start == std::string::npos ? std::string::npos : text.find("```", start);
    if (end != std::string::npos) {
      if (auto fenced = parse_object(std::string_view(text).substr(start + 1, end - start - 1))) return fenced;
    }
  }
  // Also reached when the fenced text did not parse. Text between two separate objects falls
  // inside the span, so that parse fails.
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    return parse_object(std::string_view(text).substr(open, close - open + 1));
  }
  return std::nullopt;
}

AnswerRead<std::vector<std::string>> read_facts(std::string_view answer, std::size_t limit) {
  const std::optional<host::Json> object = read_json_object(answer);
  if (!object) return {std::nullopt, "the answer holds no JSON object"};
  const auto facts = object->find("facts");
  if (facts == object->end() || !facts->is_array()) return {std::nullopt, "the answer has no \"facts\" list"};
  std::vector<std::string> kept;
  std::set<std::string> seen;
  std::size_t read = 0;
  // The limit counts kept facts, not items read: with limit 2, ["a", "a", "b", "c"] stops at read
  // 3 and reports 1 dropped.
  for (; read < facts->size() && kept.size() < limit; ++read) {
    const host::Json& fact = (*facts)[read];
    if (!fact.is_string()) return {std::nullopt, "a fact is not a text"};
    std::string text = host::py_strip(fact.get<std::string>());
    if (!text.empty() && seen.insert(text).second) kept.push_back(std::move(text));
  }
  return {std::move(kept), {}, facts->size() - read};
}

AnswerRead<std::vector<MemoryAction>> read_memory_actions(std::string_view answer, std::size_t limit) {
  const std::optional<host::Json> object = read_json_object(answer);
  if (!object) return {std::nullopt, "the answer holds no JSON object"};
  const auto items = object->find("memory");
  if (items == object->end() || !items->is_array()) return {std::nullopt, "the answer has no \"memory\" list"};
  std::vector<MemoryAction> actions;
  // Here the limit counts items, since none is skipped.
  const std::size_t taken = std::min(items->size(), limit);
  actions.reserve(taken);
  for (std::size_t i = 0; i < taken; ++i) {
    const host::Json& item = (*items)[i];
    if (!item.is_object()) return {std::nullopt, "an action is not a mapping"};
    const auto event = item.find("event");
    if (event == item.end() || !event->is_string()) return {std::nullopt, "an action has no event"};
    MemoryAction action;
    action.event = host::upper(event->get<std::string>());
    if (action.event != "ADD" && action.event != "UPDATE" && action.event != "DELETE" && action.event != "NONE") {
      // The model's word is its own: named in full only at debug, with the rest of the answer.
      return {std::nullopt, "an action has an event other than ADD, UPDATE, DELETE and NONE"};
    }
    if (const auto id = item.find("id"); id != item.end()) action.id = id_text(*id);
    // A text of another kind leaves action.text empty, which the check below refuses for ADD and
    // UPDATE only.
    if (const auto text = item.find("text"); text != item.end() && text->is_string()) {
      action.text = host::py_strip(text->get<std::string>());
    }
    const bool needs_text = action.event == "ADD" || action.event == "UPDATE";
    if (needs_text && action.text.empty()) return {std::nullopt, action.event + " without a text"};
    if (action.event != "ADD" && !action.id) return {std::nullopt, action.event + " without an id"};
    actions.push_back(std::move(action));
  }
  return {std::move(actions), {}, items->size() - taken};
}

}  // namespace mem0::detail
