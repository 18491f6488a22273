/*
 * Turns whatever a language model call returned into the text the engine reads. A contract key is
 * worked out first, from the response format, then the configured key, then marker phrases in the
 * messages. The payload comes from structured output if there is some, otherwise from JSON found
 * in the answer's text. It is reshaped under the contract key and written out as JSON text; an
 * answer without JSON goes back as plain text. The functions keep no state between calls.
 */
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_output.hpp"

#include <algorithm>
#include <utility>

#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/json_search.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_memory/llm/memory_component.hpp"

namespace vesk_memory::clients {

namespace {

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

host::Value one_key(const std::string& key, host::Value value) {
  host::Value::Map map;
  map.insert_or_assign(key, std::move(value));
  return host::Value(std::move(map));
}

// The first entry under `alias_keys` that is a list.
const host::Value* first_list_payload(const host::Value::Map& payload, const std::vector<std::string>& alias_keys) {
  // The order of alias_keys decides, not the order of the payload's entries; an alias whose entry
  // is not a list is passed over.
  for (const std::string& key : alias_keys) {
    const host::Value* entry = payload.find(key);
    if (entry && entry->is_list()) return entry;
  }
  return nullptr;
}

// Takes the payload by value and hands it back moved: a runaway answer's payload is large, and
// most answers already have the contract's shape.
host::Value normalize_dict_payload(host::Value payload, const std::string& contract_key) {
  const host::Value::Map& map = payload.as_map();
  // A mapping that already has the key is returned whole, whatever the type of that entry, and
  // keeps its other entries.
  if (map.contains(contract_key)) return payload;
  // A copy, because the memory contract appends its own aliases and the shared table must stay as
  // it is.
  std::vector<std::string> aliases = MEM0_JSON_CONTRACT.list_alias_keys;
  if (contract_key == MEM0_JSON_CONTRACT.memory_key) {
    aliases.insert(aliases.end(), MEM0_JSON_CONTRACT.memory_list_alias_keys.begin(),
                   MEM0_JSON_CONTRACT.memory_list_alias_keys.end());
  } else if (contract_key != MEM0_JSON_CONTRACT.facts_key) {
    return payload;
  }
  // The list moves under the contract key and the mapping's other entries are dropped. For the key
  // "facts", {alias: ["x"], "n": 1} becomes {"facts": ["x"]}. With no list under an alias the
  // payload stays unchanged.
  if (const host::Value* list = first_list_payload(map, aliases)) return one_key(contract_key, *list);
  return payload;
}

// Wraps a payload that is not a mapping. A list becomes the entry itself, null or empty text an
// empty list, and any other value a list of one. Facts are turned into text while memory items
// keep their type: 5 gives {"facts": ["5"]} but {"memory": [5]}.
host::Value normalize_non_dict_payload(host::Value payload, const std::string& contract_key) {
  if (payload.is_list()) return one_key(contract_key, std::move(payload));
  const bool empty = payload.is_null() || (payload.is_string() && payload.as_string().empty());
  if (contract_key == MEM0_JSON_CONTRACT.facts_key) {
    return one_key(contract_key, empty ? host::Value(host::Value::List{}) : host::Value::list({host::py_str(payload)}));
  }
  if (contract_key == MEM0_JSON_CONTRACT.memory_key) {
    return one_key(contract_key, empty ? host::Value(host::Value::List{}) : host::Value::list({payload}));
  }
  return payload;
}

// Reads one attribute of an output object; a missing or failing read is none.
template <class Read>
host::Value read_attribute(const host::Value& output, Read read) {
  const auto attributes = output.as_object<LMOutputAttributes>();
  if (!attributes) return host::Value();
  try {
    std::optional<host::Value> value = read(*attributes);
    return value ? std::move(*value) : host::Value();
  } catch (...) {
    return host::Value();
  }
}

host::Value extract_structured_output(const host::Value& output) {
  if (output.is_map()) return output;
  return read_attribute(output, [](const LMOutputAttributes& a) { return a.structured_output(); });
}

// Tries the plain string, the text attribute, the joined texts and at last the printed form, so
// some string always results unless printing throws. A text attribute that is an empty string is
// returned at once, without a look at texts.
std::string extract_text_value(const host::Value& output) {
  if (output.is_string()) return output.as_string();
  const host::Value text = read_attribute(output, [](const LMOutputAttributes& a) { return a.text(); });
  if (text.is_string()) return text.as_string();
  const host::Value texts = read_attribute(output, [](const LMOutputAttributes& a) { return a.texts(); });
  if (texts.is_list()) {
    std::string joined;
    // A flag instead of a test for empty joined text, so an empty first item still gets its
    // separator: ["", "a"] gives "\na". Items that are not strings add neither text nor separator,
    // so ["a", 5, "b"] gives "a\nb".
    bool first = true;
    for (const host::Value& item : texts.as_list()) {
      if (!item.is_string()) continue;
      if (!first) joined += '\n';
      joined += item.as_string();
      first = false;
    }
    if (!joined.empty()) return joined;
  }
  return host::py_str(output);
}

// Lines split at every line boundary Python's str.splitlines knows, line ends removed.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t pos = 0;
  bool pending = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // next_code_point() moves pos past the whole character, so the bytes from start to pos are
    // appended together and multi-byte characters stay intact.
    const char32_t cp = host::next_code_point(text, pos);
    const bool boundary = cp == U'\n' || cp == U'\r' || cp == U'\v' || cp == U'\f' || cp == 0x1c || cp == 0x1d ||
                          cp == 0x1e || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!boundary) {
      current.append(text, start, pos - start);
      pending = true;
      continue;
    }
    // A carriage return followed by a line feed is one boundary; without this step "a\r\nb" would
    // yield an empty line between "a" and "b".
    if (cp == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
    lines.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is cleared before the next line is
    // collected.
    current.clear();
    pending = false;
  }
  // Text after the last boundary is a line of its own, but a closing line end adds none: "a\n"
  // gives {"a"}, and empty text gives no lines.
  if (pending) lines.push_back(std::move(current));
  return lines;
}

// Expects stripped text, since the fence must be its very first characters and its last line must
// be a bare closing fence. Prose after the block therefore makes this return nullopt, and the
// caller goes on to its looser search.
std::optional<host::Value> try_parse_fenced_json_block(const std::string& normalized_text) {
  if (normalized_text.rfind("```", 0) != 0) return std::nullopt;
  const std::vector<std::string> lines = split_lines(normalized_text);
  if (lines.size() < JSON_EXTRACTION.min_fenced_code_block_lines) return std::nullopt;
  if (host::py_strip(lines.back()) != "```") return std::nullopt;
  std::string inner;
  // Skips the opening fence line, with any language word on it, and the closing one. Inner lines
  // are rejoined with "\n" whatever boundary split them.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i > 1) inner += '\n';
    inner += lines[i];
  }
  inner = host::py_strip(inner);
  const std::string& prefix = JSON_EXTRACTION.fenced_json_language_prefix;
  // Covers a language word that stands below the opening fence. substr() shortens itself when
  // inner has fewer characters than the prefix, so a short block is no problem.
  if (host::lower(inner.substr(0, prefix.size())) == prefix) inner = host::py_strip(inner.substr(prefix.size()));
  auto [ok, value] = _attempt_json_parse(inner);
  if (!ok) return std::nullopt;
  return value;
}

std::optional<host::Value> try_parse_first_json_value(const std::string& normalized_text) {
  if (std::optional<host::Json> found = host::json_find_value(normalized_text)) return host::Value::from_json(*found);
  return std::nullopt;
}

std::string content_text(const host::Json& content) {
  return content.is_string() ? content.get<std::string>() : host::py_str(content);
}

}  // namespace

// Surrounding space and letter case are ignored, so " Facts " matches "facts"; a key outside the
// supported list gives none, not an error.
ContractKey _normalize_mem0_json_contract_key(const host::Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string key = host::lower(host::py_strip(value.get<std::string>()));
  if (contains(MEM0_JSON_CONTRACT.supported_keys, key)) return key;
  return std::nullopt;
}

ContractKey _normalize_mem0_json_contract_key(const host::Value& value) {
  if (!value.is_string()) return std::nullopt;
  return _normalize_mem0_json_contract_key(host::Json(value.as_string()));
}

bool _response_format_requests_json_object(const std::optional<host::Json>& response_format) {
  if (!response_format || !response_format->is_object()) return false;
  auto type = response_format->find("type");
  return type != response_format->end() && type->is_string() &&
         type->get<std::string>() == MEM0_JSON_CONTRACT.json_object_response_type;
}

ContractKey _detect_explicit_response_format_contract(const host::Json& response_format) {
  // An entry that names no supported contract doesn't end the search; the next key is still tried.
  for (const std::string& key : MEM0_JSON_CONTRACT.response_format_contract_keys) {
    auto entry = response_format.find(key);
    if (entry == response_format.end()) continue;
    if (ContractKey contract = _normalize_mem0_json_contract_key(*entry)) return contract;
  }
  return std::nullopt;
}

// A "schema" object at the top level wins over the one nested in "json_schema". A top-level
// "schema" of another kind is ignored and the nested one is still looked up.
std::optional<host::Json> _extract_response_format_schema(const host::Json& response_format) {
  auto schema = response_format.find("schema");
  if (schema != response_format.end() && schema->is_object()) return *schema;
  auto json_schema = response_format.find("json_schema");
  if (json_schema != response_format.end() && json_schema->is_object()) {
    auto inner = json_schema->find("schema");
    if (inner != json_schema->end() && inner->is_object()) return *inner;
  }
  return std::nullopt;
}

ContractKey _detect_schema_contract(const host::Json& schema) {
  if (!schema.is_object()) return std::nullopt;
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return std::nullopt;
  // Facts are tested first, so a schema with both properties resolves to the facts contract.
  for (const std::string& key : {MEM0_JSON_CONTRACT.facts_key, MEM0_JSON_CONTRACT.memory_key}) {
    if (properties->contains(key)) return key;
  }
  return std::nullopt;
}

ContractKey _detect_response_format_contract(const std::optional<host::Json>& response_format) {
  if (!response_format || !response_format->is_object()) return std::nullopt;
  if (ContractKey contract = _detect_explicit_response_format_contract(*response_format)) return contract;
  std::optional<host::Json> schema = _extract_response_format_schema(*response_format);
  return schema ? _detect_schema_contract(*schema) : std::nullopt;
}

// Sources are asked from most to least specific, and the first that names a contract ends the
// search. Unless the response format asks for a JSON object there is no contract at all, even when
// one is configured.
ContractKey _detect_mem0_json_contract(const host::Json& messages, const std::optional<host::Json>& response_format,
                                       const ContractKey& configured_contract) {
  if (!_response_format_requests_json_object(response_format)) return std::nullopt;
  if (ContractKey contract = _detect_response_format_contract(response_format)) return contract;
  if (configured_contract) {
    // Normalised again, as a direct caller may pass raw text; an unsupported key falls through to
    // the message markers.
    if (ContractKey contract = _normalize_mem0_json_contract_key(host::Json(*configured_contract))) return contract;
  }
  if (!messages.is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const host::Json& message : messages) {
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end() || content->is_null()) continue;
    if (!first) joined += '\n';
    joined += content_text(*content);
    first = false;
  }
  // The messages are lowered once and the markers not at all, so a marker must be stored in lower
  // case to match.
  joined = host::lower(joined);
  auto has_any = [&](const std::vector<std::string>& markers) {
    return std::any_of(markers.begin(), markers.end(),
                       [&](const std::string& marker) { return joined.find(marker) != std::string::npos; });
  };
  // Facts markers are checked before memory markers, so messages that hold both yield the facts
  // contract.
  if (has_any(MEM0_JSON_CONTRACT.legacy_fact_markers)) return MEM0_JSON_CONTRACT.facts_key;
  if (has_any(MEM0_JSON_CONTRACT.legacy_memory_markers)) return MEM0_JSON_CONTRACT.memory_key;
  return std::nullopt;
}

host::Value _normalize_mem0_payload(host::Value parsed_payload, const ContractKey& contract_key) {
  if (!contract_key) return parsed_payload;
  if (parsed_payload.is_map()) return normalize_dict_payload(std::move(parsed_payload), *contract_key);
  return normalize_non_dict_payload(std::move(parsed_payload), *contract_key);
}

// A record is dumped through its model_dump() mapping. Values that are neither record nor mapping
// use a fallback that writes a live object nested in them as its printed text.
std::string _normalize_structured_output(const host::Value& structured_output) {
  if (const auto record = structured_output.as_object<ModelDump>()) return host::json_dumps(record->model_dump());
  if (structured_output.is_map()) return host::json_dumps(structured_output);
  host::DumpsOptions options;
  options.fallback = [](const host::Value::ObjectPtr& object) { return host::Value(host::py_str(host::Value(object))); };
  return host::json_dumps(structured_output, options);
}

// The flag is needed because the text null parses to a null value, which would otherwise look like
// a failure. Exceptions other than the decode error pass through to the caller.
std::pair<bool, host::Value> _attempt_json_parse(const std::string& text) {
  try {
    return {true, host::Value::from_json(host::json_loads(text))};
  } catch (const host::JSONDecodeError&) {
    return {false, host::Value()};
  }
}

// Goes from strict to loose: the whole text, a fenced block, then a JSON value found within the
// text. The first attempt that parses ends the search, even with null, which counts as no
// candidate; an answer of "null" thus goes back as text.
std::optional<host::Value> _extract_json_candidate(const std::string& text) {
  const std::string stripped = host::py_strip(text);
  if (stripped.empty()) return std::nullopt;
  auto null_as_none = [](host::Value value) -> std::optional<host::Value> {
    if (value.is_null()) return std::nullopt;
    return value;
  };
  if (auto [ok, value] = _attempt_json_parse(stripped); ok) return null_as_none(std::move(value));
  if (std::optional<host::Value> fenced = try_parse_fenced_json_block(stripped)) return null_as_none(std::move(*fenced));
  if (std::optional<host::Value> first = try_parse_first_json_value(stripped)) return null_as_none(std::move(*first));
  return std::nullopt;
}

// Traced with the contract "facts": the text ["likes tea"] parses to a list, is wrapped and comes
// back as {"facts": ["likes tea"]}. Without a contract the same list is written out again
// unwrapped.
std::string _extract_text_from_lm_output(const host::Value& lm_output, const host::Json& messages,
                                         const std::optional<host::Json>& response_format,
                                         const ContractKey& configured_contract) {
  host::Value output = lm_output;
  // Unwrapped before anything is read, so the steps below look at the model's own output and not
  // at the component's response around it.
  if (const auto wrapped = lm_output.as_object<llm::MemoryLLMResponse>()) output = wrapped->output;
  const host::Json message_list = messages.is_null() ? host::Json::array() : messages;
  const ContractKey contract = _detect_mem0_json_contract(message_list, response_format, configured_contract);

  host::Value structured = extract_structured_output(output);
  // Structured output settles the answer; the text attributes are then not read at all.
  if (!structured.is_null()) return _normalize_structured_output(_normalize_mem0_payload(std::move(structured), contract));

  std::string text = extract_text_value(output);
  std::optional<host::Value> candidate = _extract_json_candidate(text);
  // Returns the text as extracted, with its outer white space, because the search stripped a copy
  // of its own.
  if (!candidate) return text;
  return _normalize_structured_output(_normalize_mem0_payload(std::move(*candidate), contract));
}

}  // namespace vesk_memory::clients
