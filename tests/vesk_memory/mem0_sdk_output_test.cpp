/*
 * Checks how a language model's answer becomes the text handed to the memory engine. Three
 * table-driven suites feed case structs to one test body each: the whole extraction, the choice of
 * a contract ("facts", "memory" or none) and the reshaping of a payload to fit that contract.
 * Hand-written tests cover what a table of plain texts can't show, namely live objects with
 * attributes, wrapped responses and records. The cases share only constants and small builders, so
 * the tests can run in any order. Comparisons are mostly on exact strings, so spacing and escapes
 * in the written JSON matter too.
 */
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_output.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "vesk_memory/llm/memory_component.hpp"

namespace mem0_sdk_output_test {
namespace {

using namespace vesk_memory::clients;
using host::Json;
using host::Value;

// The hint under which a contract takes effect. With {"type": "text"} or no hint at all, a
// configured "facts" is ignored, as no_hint_no_contract and no_hint show.
const Json JSON_OBJECT_FORMAT = {{"type", "json_object"}};

// An output object with chosen attributes; `failing` makes structured_output throw.
class FakeOutput : public host::Object, public LMOutputAttributes {
 public:
  // An unset optional means the attribute is absent, which differs from a set but empty value:
  // text "" is an answer, while unset text lets texts be read.
  std::optional<Value> structured, text_value, texts_value;
  bool failing = false;
  std::string type_name() const override { return "FakeOutput"; }
  std::optional<Value> structured_output() const override {
    if (failing) throw host::RuntimeError("unreadable");
    return structured;
  }
  std::optional<Value> text() const override { return text_value; }
  std::optional<Value> texts() const override { return texts_value; }
};

// Offers model_dump but none of the output attributes, so its content can reach the result only
// through the dump.
class Record : public host::Object, public ModelDump {
 public:
  std::string type_name() const override { return "Record"; }
  // The inner braces become a one-element array, hence the list in the expected {"facts": ["from
  // record"]}.
  Json model_dump() const override { return {{"facts", {"from record"}}}; }
};

// One row of the extraction table. The name becomes part of the test's name, so it must be unique
// in its table and hold only letters, digits and underscores.
struct TextCase {
  const char* name;
  std::string text;
  // Unset means the caller gave no format hint, which is different from a hint of another type.
  std::optional<Json> response_format;
  std::optional<std::string> configured;
  std::string expected;
};

class Mem0OutputText : public ::testing::TestWithParam<TextCase> {};

// The message list is always empty here, so a contract can come only from the format or the
// configured key, never from words in a prompt.
TEST_P(Mem0OutputText, GivesTheEngineThisText) {
  const TextCase& c = GetParam();
  EXPECT_EQ(_extract_text_from_lm_output(Value(c.text), Json::array(), c.response_format, c.configured), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Mem0OutputText,
    ::testing::Values(
        TextCase{"prose_verbatim", "  I like tea.\n", std::nullopt, std::nullopt, "  I like tea.\n"},
        TextCase{"blank_verbatim", "   ", JSON_OBJECT_FORMAT, "facts", "   "},
        TextCase{"null_verbatim", " null ", JSON_OBJECT_FORMAT, "facts", " null "},
        TextCase{"json_rewritten", "{\"b\":1,\"a\":[1,2],\"c\":\"\xc3\xa9\"}", std::nullopt, std::nullopt,
                 "{\"b\": 1, \"a\": [1, 2], \"c\": \"\\u00e9\"}"},
        TextCase{"false_is_a_value", "false", std::nullopt, std::nullopt, "false"},
        TextCase{"nan_accepted", "{\"x\": NaN, \"y\": -Infinity}", std::nullopt, std::nullopt,
                 "{\"x\": NaN, \"y\": -Infinity}"},
        TextCase{"fence_with_language", "```json\n{\"facts\": [\"a\"]}\n```", std::nullopt, std::nullopt,
                 "{\"facts\": [\"a\"]}"},
        TextCase{"bare_fence_language_line", "```\nJSON\n[\"a\"]\n```", JSON_OBJECT_FORMAT, "facts", "{\"facts\": [\"a\"]}"},
        TextCase{"crlf_fence", "```json\r\n[1]\r\n```", std::nullopt, std::nullopt, "[1]"},
        TextCase{"sentence_after_fence_scans", "```json\n{\"a\": 1}\n``` done", std::nullopt, std::nullopt,
                 "{\"a\": 1}"},
        TextCase{"two_line_fence_scans", "```{\"a\": 1}\n```", std::nullopt, std::nullopt, "{\"a\": 1}"},
        TextCase{"prose_inside_fence_scans", "```\nHere: {\"a\": 1} ok\n```", std::nullopt, std::nullopt,
                 "{\"a\": 1}"},
        TextCase{"first_value_in_prose", "Sure! {\"facts\": [\"x\"]} Anything else?", std::nullopt, std::nullopt,
                 "{\"facts\": [\"x\"]}"},
        TextCase{"malformed_then_array", "bad {oops} then [1, 2] end", std::nullopt, std::nullopt, "[1, 2]"},
        TextCase{"outermost_wins", "x {\"a\": {\"b\": 1}} y", std::nullopt, std::nullopt, "{\"a\": {\"b\": 1}}"},
        TextCase{"fenced_null_ends_search", "```\nnull\n```", JSON_OBJECT_FORMAT, "facts", "```\nnull\n```"},
        TextCase{"items_to_facts", "{\"items\": [\"a\"], \"note\": \"x\"}", JSON_OBJECT_FORMAT, "facts", "{\"facts\": [\"a\"]}"},
        TextCase{"bare_list_to_memory", "[{\"id\": \"1\"}]", JSON_OBJECT_FORMAT, "memory", "{\"memory\": [{\"id\": \"1\"}]}"},
        TextCase{"number_to_facts_text", "42", JSON_OBJECT_FORMAT, "facts", "{\"facts\": [\"42\"]}"},
        TextCase{"number_to_memory_value", "42", JSON_OBJECT_FORMAT, "memory", "{\"memory\": [42]}"},
        TextCase{"no_hint_no_contract", "[\"a\"]", Json{{"type", "text"}}, "facts", "[\"a\"]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mem0OutputNative, StructuredValuesAreNormalisedAndWritten) {
  auto output = std::make_shared<FakeOutput>();
  output->structured = Value::list({"a"});
  // Set only to prove precedence: if text were read first, the result would be the prose
  // "ignored".
  output->text_value = Value("ignored");
  EXPECT_EQ(_extract_text_from_lm_output(Value(output), Json::array(), JSON_OBJECT_FORMAT, "facts"), "{\"facts\": [\"a\"]}");

  // A mapping answer is structured even without a contract.
  EXPECT_EQ(_extract_text_from_lm_output(Value::map({{"k", "v"}})), "{\"k\": \"v\"}");
  // The inference library's own answer.
  EXPECT_EQ(_extract_text_from_lm_output(lm_output_value({.text = "t", .structured_output = Json{{"facts", Json::array()}}})),
            "{\"facts\": []}");
  // Without structured output the text is used, and prose passes through unchanged.
  EXPECT_EQ(_extract_text_from_lm_output(lm_output_value({.text = "plain"})), "plain");
}

TEST(Mem0OutputNative, MemoryResponseIsUnwrappedOnce) {
  // The response carries a mapping, which must go through the same reshaping as a direct one: its
  // "items" list moves under "facts".
  auto response = std::make_shared<vesk_memory::llm::MemoryLLMResponse>(Value::map({{"items", Value::list({"a"})}}));
  EXPECT_EQ(_extract_text_from_lm_output(Value(response), Json::array(), JSON_OBJECT_FORMAT, "facts"), "{\"facts\": [\"a\"]}");

  // A wrapped text also gets the full text treatment: the fence is removed, ["tea"] is parsed, and
  // the bare list is put under "facts".
  auto text_response = std::make_shared<vesk_memory::llm::MemoryLLMResponse>(Value("```json\n[\"tea\"]\n```"));
  EXPECT_EQ(_extract_text_from_lm_output(Value(text_response), Json::array(), JSON_OBJECT_FORMAT, "facts"),
            "{\"facts\": [\"tea\"]}");
}

TEST(Mem0OutputNative, TextAttributesAreReadInOrder) {
  auto empty_text = std::make_shared<FakeOutput>();
  // Present but empty text still counts as the answer, so texts must not be consulted.
  empty_text->text_value = Value("");
  empty_text->texts_value = Value::list({"ignored"});
  EXPECT_EQ(_extract_text_from_lm_output(Value(empty_text)), "");

  auto parts = std::make_shared<FakeOutput>();
  parts->failing = true;  // a failing read counts as absent
  // Entries that aren't text are dropped and the rest joined by newlines, so 3 leaves no trace and
  // no blank line.
  parts->texts_value = Value::list({"one", 3, "two"});
  EXPECT_EQ(_extract_text_from_lm_output(Value(parts)), "one\ntwo");

  auto two_empty = std::make_shared<FakeOutput>();
  // Empty entries are kept, unlike non-text ones: joining two of them leaves just the one newline
  // between them.
  two_empty->texts_value = Value::list({"", ""});
  EXPECT_EQ(_extract_text_from_lm_output(Value(two_empty)), "\n");
}

TEST(Mem0OutputNative, RecordsAndObjectsWithoutJsonForm) {
  EXPECT_EQ(_normalize_structured_output(Value(std::make_shared<Record>())), "{\"facts\": [\"from record\"]}");
  // Inside a list a live object is written as its text; inside a mapping it has no JSON form.
  const std::string listed = _normalize_structured_output(Value::list({Value(std::make_shared<Record>())}));
  // Only the prefix is compared, since the address after it changes from run to run. rfind with
  // position 0 can match only at the start.
  EXPECT_EQ(listed.rfind("[\"<Record object at ", 0), 0u) << listed;
  EXPECT_THROW(_normalize_structured_output(Value::map({{"r", Value(std::make_shared<Record>())}})), host::TypeError);
}

// One row of the detection table. An unset expected value means that no contract applies and the
// payload's shape is left alone.
struct ContractCase {
  const char* name;
  Json messages;
  std::optional<Json> response_format;
  std::optional<std::string> configured;
  std::optional<std::string> expected;
};

class Mem0ContractDetection : public ::testing::TestWithParam<ContractCase> {};

// The sources rank as follows: contract metadata in the format, then its schema, then the
// configured key, then quoted words in the messages. None of them counts unless the format's type
// is exactly "json_object".
TEST_P(Mem0ContractDetection, DetectsTheContract) {
  const ContractCase& c = GetParam();
  EXPECT_EQ(_detect_mem0_json_contract(c.messages, c.response_format, c.configured), c.expected);
}

// Builds a conversation of one message. Content is Json rather than a string so that a case can
// also pass a list as content.
Json conversation_of(const std::string& role, const Json& content) { return Json::array({{{"role", role}, {"content", content}}}); }

// Only the property names matter to detection, so the property schemas are left empty.
const Json FACTS_SCHEMA = {{"properties", {{"facts", Json::object()}}}};
const Json MEMORY_SCHEMA = {{"properties", {{"memory", Json::object()}}}};
// Lists "memory" first on purpose: the expected "facts" then shows a fixed preference rather than
// the order of the keys.
const Json BOTH_SCHEMA = {{"properties", {{"memory", Json::object()}, {"facts", Json::object()}}}};

// Metadata is trimmed and lower-cased, so " MEMORY " gives "memory", and an unsupported value such
// as "both" is passed over for the next key. A top-level schema that is a mapping hides the nested
// one even when empty: with {} the nested facts schema is never used, and the quoted "event" in
// the message decides for "memory". A top-level schema of "x" is no mapping, so the nested one is
// read. In messages, "facts" wins over "memory" wherever each stands.
INSTANTIATE_TEST_SUITE_P(
    Table, Mem0ContractDetection,
    ::testing::Values(
        ContractCase{"no_hint", conversation_of("system", "use the facts key"), std::nullopt, "facts", std::nullopt},
        ContractCase{"text_hint", conversation_of("system", "facts key"), Json{{"type", "text"}}, std::nullopt, std::nullopt},
        ContractCase{"quoted_facts", conversation_of("system", "Return \"facts\""), JSON_OBJECT_FORMAT, std::nullopt, "facts"},
        ContractCase{"facts_before_memory", conversation_of("user", "'memory' and 'facts'"), JSON_OBJECT_FORMAT, std::nullopt, "facts"},
        ContractCase{"event_any_case", conversation_of("user", "Return the EVENT as 'Event'"), JSON_OBJECT_FORMAT, std::nullopt, "memory"},
        ContractCase{"type_case_sensitive", Json::array(), Json{{"type", "JSON_OBJECT_FORMAT"}, {"mem0_contract", "memory"}},
                     std::nullopt, std::nullopt},
        ContractCase{"metadata_normalised", Json::array(), Json{{"type", "json_object"}, {"mem0_contract", " MEMORY "}},
                     std::nullopt, "memory"},
        ContractCase{"unsupported_metadata_skipped", Json::array(),
                     Json{{"type", "json_object"}, {"mem0_json_contract", "both"}, {"mem0_contract", "facts"}},
                     std::nullopt, "facts"},
        ContractCase{"metadata_beats_schema", Json::array(),
                     Json{{"type", "json_object"}, {"contract_key", "memory"}, {"schema", FACTS_SCHEMA}}, std::nullopt,
                     "memory"},
        ContractCase{"schema_facts_first", Json::array(), Json{{"type", "json_object"}, {"schema", BOTH_SCHEMA}},
                     std::nullopt, "facts"},
        ContractCase{"nested_schema", Json::array(),
                     Json{{"type", "json_object"}, {"schema", "x"}, {"json_schema", {{"schema", MEMORY_SCHEMA}}}},
                     std::nullopt, "memory"},
        ContractCase{"top_schema_taken_even_without_properties", conversation_of("user", "\"event\""),
                     Json{{"type", "json_object"}, {"schema", Json::object()}, {"json_schema", {{"schema", FACTS_SCHEMA}}}},
                     std::nullopt, "memory"},
        ContractCase{"hint_beats_configuration", Json::array(), Json{{"type", "json_object"}, {"schema", MEMORY_SCHEMA}},
                     "facts", "memory"},
        ContractCase{"configuration_beats_markers", conversation_of("user", "'memory'"), JSON_OBJECT_FORMAT, "facts", "facts"},
        ContractCase{"skips_non_mappings_and_null_content",
                     Json::array({"'facts'", {{"role", "user"}, {"content", nullptr}}}), JSON_OBJECT_FORMAT, std::nullopt,
                     std::nullopt},
        ContractCase{"non_text_content_rendered", conversation_of("user", Json::array({"'facts'"})), JSON_OBJECT_FORMAT, std::nullopt,
                     "facts"}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the reshaping table. Payloads are host values rather than texts, so null, false, 0
// and "" stay distinct inputs.
struct PayloadCase {
  const char* name;
  Value payload;
  std::optional<std::string> contract;
  Value expected;
};

class Mem0PayloadNormalisation : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(Mem0PayloadNormalisation, ReshapesForTheContract) {
  const PayloadCase& c = GetParam();
  EXPECT_EQ(_normalize_mem0_payload(c.payload, c.contract), c.expected);
}

// The argument must already be a list, as nothing is wrapped here; that is why the empty cases
// pass an explicit empty list.
Value facts(Value list) { return Value::map({{"facts", std::move(list)}}); }
Value memory(Value list) { return Value::map({{"memory", std::move(list)}}); }

// A mapping that already has the contract's key is kept, even if its value is no list. Otherwise a
// list under "items" is moved, then, for "memory" only, one under "memories"; {"items": "a",
// "memories": ["b"]} gives {"memory": ["b"]}. A mapping with neither stays as it is. Other values
// are wrapped: null and "" give an empty list, but " " and 0 are kept as entries. Under "facts" a
// non-text value is written as Python would print it, so false becomes "False".
INSTANTIATE_TEST_SUITE_P(
    Table, Mem0PayloadNormalisation,
    ::testing::Values(
        PayloadCase{"has_key_unchanged", Value::map({{"facts", "not a list"}}), "facts", Value::map({{"facts", "not a list"}})},
        PayloadCase{"memories_not_for_facts", Value::map({{"memories", Value::list({"b"})}}), "facts",
                    Value::map({{"memories", Value::list({"b"})}})},
        PayloadCase{"facts_not_for_memory", facts(Value::list({"a"})), "memory", facts(Value::list({"a"}))},
        PayloadCase{"items_first", Value::map({{"items", Value::list({"a"})}, {"memories", Value::list({"b"})}}), "memory",
                    memory(Value::list({"a"}))},
        PayloadCase{"memories_when_items_no_list", Value::map({{"items", "a"}, {"memories", Value::list({"b"})}}), "memory",
                    memory(Value::list({"b"}))},
        PayloadCase{"text_to_facts", Value("I like tea"), "facts", facts(Value::list({"I like tea"}))},
        PayloadCase{"bool_to_facts_text", Value(false), "facts", facts(Value::list({"False"}))},
        PayloadCase{"empty_text_to_empty_list", Value(""), "memory", memory(Value(Value::List{}))},
        PayloadCase{"blank_kept", Value(" "), "facts", facts(Value::list({" "}))},
        PayloadCase{"null_to_empty_list", Value(), "facts", facts(Value(Value::List{}))},
        PayloadCase{"zero_wrapped", Value(0), "memory", memory(Value::list({0}))},
        PayloadCase{"no_contract_null", Value(), std::nullopt, Value()},
        PayloadCase{"no_contract_list", Value::list({1}), std::nullopt, Value::list({1})}),
    [](const auto& info) { return std::string(info.param.name); });

// Case and outer spaces are forgiven, but the whole word must match: "facts memory" names both
// contracts and is still refused, as are numbers and null.
TEST(Mem0ContractKey, NormalisesOnlyTheTwoWords) {
  EXPECT_EQ(_normalize_mem0_json_contract_key(Json(" Facts ")), "facts");
  EXPECT_EQ(_normalize_mem0_json_contract_key(Json("MEMORY")), "memory");
  for (const Json& other : {Json("fact"), Json(""), Json("facts memory"), Json(1), Json()}) {
    // The dumped input is added to the message because the loop's checks share one line and would
    // otherwise look alike on failure.
    EXPECT_EQ(_normalize_mem0_json_contract_key(other), std::nullopt) << other.dump();
  }
}

}  // namespace
}  // namespace mem0_sdk_output_test
