// Internal to mem0; do not include directly.
//
// Reading the language model's answers to the extraction and update prompts.
//
//   auto facts = mem0::detail::read_facts(R"({"facts": ["likes tea"]})", 300);   // facts.value
//   auto actions = mem0::detail::read_memory_actions(text, 300);                // or actions.error
//
// The JSON object is taken from the whole answer, from inside a ``` fence, or from the first
// "{" to the last "}". An answer that does not hold the expected shape gives an error text
// and no value; the caller logs it and changes nothing. A list longer than `limit` is read up
// to the limit: the items past it are counted in `dropped`, never read or checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace mem0::detail {

template <class T>
struct AnswerRead {
  std::optional<T> value;
  std::string error;  // why the answer was refused, when value is absent
  std::size_t dropped = 0;  // list items past the limit, left unread
};

std::optional<host::Json> read_json_object(std::string_view answer);

// {"facts": [texts]}: the facts trimmed, empty ones and repeats dropped, in order; at most
// `limit` of them.
AnswerRead<std::vector<std::string>> read_facts(std::string_view answer, std::size_t limit);

struct MemoryAction {
  std::string event;              // "ADD", "UPDATE", "DELETE" or "NONE"
  std::optional<std::string> id;  // required for UPDATE, DELETE and NONE
  std::string text;               // required for ADD and UPDATE
};

// {"memory": [{"id", "text", "event"}]}: every item a mapping with a known event (any case)
// and the fields that event needs; ids may be texts or integers. The first `limit` items.
AnswerRead<std::vector<MemoryAction>> read_memory_actions(std::string_view answer, std::size_t limit);

}  // namespace mem0::detail
