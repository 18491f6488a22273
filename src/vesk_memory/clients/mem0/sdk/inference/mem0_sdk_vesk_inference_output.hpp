// What the engine's language-model adapter makes of a model's answer: the JSON contract one
// engine call must meet ("facts", "memory" or none), the reshaping of near-miss answers to it,
// and the text handed back to the engine.
//
//   std::string text = _extract_text_from_lm_output(output, messages, response_format, "facts");
//   // "```json\n[\"likes tea\"]\n```" under the facts contract -> {"facts": ["likes tea"]}
//
// A native answer (host::Value) is text, a mapping (structured), a list or number, or a live
// object: a MemoryLLMResponse (its output is read), an object read through LMOutputAttributes,
// or a validated record (ModelDump). JSON written for the engine is one line, ", " and ": "
// separators, keys in stored order, ASCII only; model text is read as JSON extended by NaN,
// Infinity and -Infinity. Text in which no JSON is found goes back verbatim.
// Pure functions over their arguments: safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/value.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_memory/llm/lm_output.hpp"

namespace vesk_memory::clients {

// ---- Fixed values ----------------------------------------------------------------------------

struct Mem0JsonContractSettings {
  std::string facts_key = "facts";
  std::string memory_key = "memory";
  std::vector<std::string> supported_keys = {"facts", "memory"};
  std::vector<std::string> response_format_contract_keys = {"mem0_json_contract", "mem0_contract", "contract_key"};
  std::string json_object_response_type = "json_object";
  std::vector<std::string> legacy_fact_markers = {"\"facts\"", "'facts'", "facts key"};
  std::vector<std::string> legacy_memory_markers = {"\"memory\"", "'memory'", "\"event\"", "'event'"};
  std::vector<std::string> list_alias_keys = {"items"};
  std::vector<std::string> memory_list_alias_keys = {"memories"};
};
inline const Mem0JsonContractSettings MEM0_JSON_CONTRACT{};

struct JsonExtractionSettings {
  std::string fenced_json_language_prefix = "json\n";
  std::size_t min_fenced_code_block_lines = 3;
};
inline const JsonExtractionSettings JSON_EXTRACTION{};

// ---- Capabilities of native answers ------------------------------------------------------------

// An output object read through three optional attributes, and the inference library's answer
// as such an object: the language-model component makes them too, so they are its own.
using llm::LMOutputAttributes;
using llm::lm_output_value;

// A validated record: its plain mapping form.
class ModelDump {
 public:
  virtual ~ModelDump() = default;
  virtual host::Json model_dump() const = 0;
};

// ---- Contracts ------------------------------------------------------------------------------

using ContractKey = std::optional<std::string>;

// " Facts " -> "facts"; anything but the two words (or a non-text) -> none.
ContractKey _normalize_mem0_json_contract_key(const host::Json& value);
ContractKey _normalize_mem0_json_contract_key(const host::Value& value);
bool _response_format_requests_json_object(const std::optional<host::Json>& response_format);
ContractKey _detect_explicit_response_format_contract(const host::Json& response_format);
std::optional<host::Json> _extract_response_format_schema(const host::Json& response_format);
ContractKey _detect_schema_contract(const host::Json& schema);
ContractKey _detect_response_format_contract(const std::optional<host::Json>& response_format);
// First match wins: no {"type": "json_object"} hint -> none; the hint's metadata or schema; the
// configured contract; marker words in the prompt (facts markers before memory markers).
ContractKey _detect_mem0_json_contract(const host::Json& messages, const std::optional<host::Json>& response_format,
                                       const ContractKey& configured_contract = std::nullopt);

// The payload reshaped for the contract (a list under "items", a bare list, a single value,
// nothing); unchanged without a contract or when it already has the contract's key.
host::Value _normalize_mem0_payload(host::Value parsed_payload, const ContractKey& contract_key);

// ---- Output text ------------------------------------------------------------------------------

// The text handed to the engine for one native answer.
std::string _extract_text_from_lm_output(const host::Value& lm_output, const host::Json& messages = host::Json(),
                                         const std::optional<host::Json>& response_format = std::nullopt,
                                         const ContractKey& configured_contract = std::nullopt);
// JSON text of a structured value; a value without a JSON form inside a mapping or record raises
// host::TypeError, elsewhere it is written as the text of its default rendering.
std::string _normalize_structured_output(const host::Value& structured_output);
// The first JSON value found: the whole text, a fenced block, or the earliest object or array
// embedded in prose. None when nothing parsed or the value found was null.
std::optional<host::Value> _extract_json_candidate(const std::string& text);
// (true, value) when the whole text is one JSON value; (false, null) otherwise.
std::pair<bool, host::Value> _attempt_json_parse(const std::string& text);

}  // namespace vesk_memory::clients
