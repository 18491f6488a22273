// build_default_text_to_graph_extractor: what the graph transformer is given, read through a
// recording transformer factory installed in the component registry, and the extractor over
// the real transformer against the OpenAI-compatible stand-in.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "knowledge/fake_graph_transformer.hpp"
#include "support/env.hpp"
#include "support/fake_lm_invoker.hpp"
#include "support/live_object.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/knowledge/builders/builders.hpp"
#include "vesk_memory/knowledge/extractors/vesk_misc_text_to_graph_extractor.hpp"
#include "vesk_misc/components.hpp"

namespace vesk_memory::knowledge {
namespace {

using host::Json;
using host::Value;
using test_support::ScopedEnv;
using TransformerOptions = vesk_misc::LMBasedGraphTransformerOptions;
using Triple = std::array<std::string, 3>;

const std::string kMissingComponent =
    "Knowledge graph support requires the optional 'kg' dependencies. Install them with 'vesk-memory[kg]'.";
// Rows that find no model put "ValueError: " in front of this text, because error_of gives the
// class and the message as one string.
const std::string kMissingLLM =
    "Knowledge graph requires one LLM configuration. Set config.knowledge_graph.text_to_graph.lm_invoker, "
    "config.knowledge_graph.text_to_graph.model_id, or KNOWLEDGE_GRAPH_LLM_MODEL_ID.";

// Carries the class name in the same form as error_of, so a table can compare the two strings
// directly. A test that catches the ValueError itself compares the message without that prefix.
std::string invalid_json(const std::string& variable) {
  return "ValueError: Environment variable " + variable + " must contain valid JSON";
}

// {"knowledge_graph": {"text_to_graph": entry}}.
Value with_entry(Value entry) {
  // The entry goes in as it is, with no check of its kind, so a test can also place a number or a
  // null where the builder expects a mapping.
  return Value::map({{"knowledge_graph", Value::map({{"text_to_graph", std::move(entry)}})}});
}

// "<class>: <message>" of the error `build` raises, or "" when it succeeds.
template <class F>
std::string error_of(F&& build) {
  // Only host errors are turned into text. Any other exception passes through and fails the
  // running test, and a build that succeeds gives "", which can't equal a non-empty expected
  // error.
  try {
    build();
  } catch (const host::BaseException& error) {
    return error.class_name() + ": " + error.message();
  }
  return "";
}

// What the transformer gets for one setting of the entry and the environment.
struct LLMCase {
  // The table fills these fields by position, so their order is part of every row. A row that
  // stops early leaves the rest empty, which means "must be absent" for the optionals and "must
  // succeed" for the error.
  std::string name;
  std::vector<ScopedEnv::Change> env;
  Value entry;
  // Expected, when the build succeeds: an OpenAI invoker made here (its key and base URL), or
  // the model id and credentials handed to the transformer.
  std::optional<std::string> openai_key;
  // Looked at only when openai_key is set. Left empty, it demands that the invoker has no base
  // URL, which is how the rows with a blank or empty URL show that the value was dropped.
  std::optional<std::string> openai_base_url;
  std::optional<std::string> model_id;
  std::optional<Json> credentials;
  // Compared on every build that succeeds, so a row that leaves it out also checks that no config
  // reached the transformer.
  std::optional<Json> config;
  // "<class>: <message>" when the build fails.
  std::string error;
};

// Replaces the transformer's factory for the length of a test. Each build then leaves its options
// in `received` and its fake in `transformers`, so a test can check what the builder decided
// without running a real transformer.
class TextToGraphExtractorBuilder : public ::testing::Test {
 protected:
  TextToGraphExtractorBuilder()
      : recording(std::string(vesk_misc::LM_BASED_GRAPH_TRANSFORMER), [this](TransformerOptions options) {
          // The options are stored before the fake is handed back, so they can be read as soon as
          // the build returns, without running an extraction.
          received.push_back(options);
          auto transformer = std::make_shared<knowledge::testing::FakeGraphTransformer>();
          transformers.push_back(transformer);
          return transformer;
        }) {
    // Clears the settings that the machine running the tests may have. Without this a real
    // OPENAI_API_KEY, for example, would turn the row "bare model without credentials" into one
    // that makes an invoker.
    for (const char* name :
         {"KNOWLEDGE_GRAPH_LLM_MODEL_ID", "KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", "KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON",
          "KNOWLEDGE_GRAPH_LLM_CREDENTIALS", "KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON",
          "KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON", "OPENAI_API_KEY", "OPENAI_BASE_URL",
          "KNOWLEDGE_GRAPH_STRICT_MODE", "KNOWLEDGE_GRAPH_USE_STRUCTURED_OUTPUT"})
      env.unset(name);
  }

  // The options of one build of `config`; fails the test when the build raises.
  TransformerOptions options_for(const builder::MemoryConfigInput& config) {
    // Several tests build many times with one fixture. Emptying the list first makes the size
    // check below count this build alone; `transformers` is not emptied and keeps growing.
    received.clear();
    build_default_text_to_graph_extractor(config);
    // Catches a build that made no transformer as well as one that made two. This is a standard
    // exception and not a host error, so the catch in expect_case doesn't take it for a failed
    // build.
    if (received.size() != 1) throw std::logic_error("expected one transformer");
    return received.front();
  }

  // Builds with `c.entry` under `c.env` and compares what the transformer got.
  void expect_case(const LLMCase& c) {
    // Adds the row's name to each failure reported below, since all rows share the same check
    // lines.
    SCOPED_TRACE(c.name);
    // Each row gets its own scope on top of the fixture's cleared environment. The rows count on
    // this: one that sets only KNOWLEDGE_GRAPH_LLM_CREDENTIALS must not meet the broken JSON
    // variable of an earlier row.
    ScopedEnv case_env;
    // The value is read without a check, so a row must give a text for every variable it lists. A
    // variable that should be absent is simply not listed, as the fixture has already removed it.
    for (const auto& [name, value] : c.env) case_env.set(name, *value);
    const Value config = with_entry(c.entry);
    // A row with an error ends here. Whatever its other expected fields hold is not compared, so
    // they are left empty in the table.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of([&] { build_default_text_to_graph_extractor(config); }), c.error);
      return;
    }
    // Declared outside the try block so that the comparisons below run after it, and only the
    // build itself is covered by the catch.
    TransformerOptions options;
    try {
      options = options_for(config);
    } catch (const host::BaseException& error) {
      ADD_FAILURE() << error.class_name() << ": " << error.message();
      return;
    }
    // The key decides which road the row expects. With a key the builder must have made an OpenAI
    // invoker itself; without one the transformer must get no invoker and work from the model id
    // and credentials.
    if (c.openai_key) {
      auto openai = std::dynamic_pointer_cast<vesk_inference::OpenAILMInvoker>(options.lm_invoker);
      // A failed assertion leaves only this helper, so the loop over the table still goes on to
      // the next row.
      ASSERT_NE(openai, nullptr);
      // The name is fixed here, so a row that sets openai_key has to use the bare model
      // "gpt-5-nano".
      EXPECT_EQ(openai->model_name(), "gpt-5-nano");
      EXPECT_EQ(openai->api_key(), c.openai_key);
      EXPECT_EQ(openai->base_url(), c.openai_base_url);
    } else {
      EXPECT_EQ(options.lm_invoker, nullptr);
    }
    // These run on both roads. Rows with an OpenAI key leave model_id and credentials empty, so
    // here they also check that the builder doesn't pass on a second time what it already put into
    // the invoker.
    EXPECT_EQ(options.model_id, c.model_id);
    EXPECT_EQ(options.credentials, c.credentials);
    EXPECT_EQ(options.config, c.config);
  }

  ScopedEnv env;
  std::vector<TransformerOptions> received;
  // Shares ownership of each fake with the extractor that uses it, so a test can script its
  // documents after the build and read its call count after the extraction.
  std::vector<std::shared_ptr<knowledge::testing::FakeGraphTransformer>> transformers;
  // Must stay the last member. Its callback writes to the two vectors through `this`, and members
  // are destroyed in reverse order, so the override goes away while those vectors still exist.
  vesk_misc::ScopedGraphTransformerOverride recording;
};

// ---- The component --------------------------------------------------------------------------

TEST_F(TextToGraphExtractorBuilder, MissingComponentIsReportedBeforeAnySetting) {
  // A second override under the same name, laid over the fixture's recording one. It holds an
  // empty factory, which makes the component count as not installed for this test.
  vesk_misc::ScopedGraphTransformerOverride gone(std::string(vesk_misc::LM_BASED_GRAPH_TRANSFORMER), {});
  struct Case {
    std::string name;
    std::vector<ScopedEnv::Change> env;
    builder::MemoryConfigInput config;
  };
  // The broken variable and the number entry lead to errors of their own in other tests, and an
  // empty configuration does too. Getting the same component error for all of them shows that the
  // component is looked up before the settings are judged.
  const Case cases[] = {
      {"nothing configured", {}, std::monostate{}},
      {"a broken JSON variable", {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", "{oops"}}, with_entry(Value::map({}))},
      {"an entry that is not a mapping", {}, with_entry(Value(3))},
      {"a complete entry", {}, with_entry(Value::map({{"lm_invoker", std::make_shared<test_support::FakeLMInvoker>()}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv case_env;
    for (const auto& [name, value] : c.env) case_env.set(name, *value);
    try {
      build_default_text_to_graph_extractor(c.config);
      // Reached only when the build returns normally. It doesn't throw, so the loop goes on with
      // the next row.
      ADD_FAILURE() << "expected RuntimeError";
    } catch (const host::RuntimeError& error) {
      EXPECT_EQ(error.message(), kMissingComponent);
      // The import failure has to stay attached as the cause, so that the install hint doesn't
      // hide why loading failed. The null check must come first, as the next line dereferences the
      // pointer.
      const host::BaseException* cause = host::as_base_exception(error.cause());
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->class_name(), "ImportError");
    }
  }
}

// ---- The language model ----------------------------------------------------------------------

TEST_F(TextToGraphExtractorBuilder, GivenInvokerWinsAndNoCredentialVariableIsRead) {
  auto invoker = std::make_shared<test_support::FakeLMInvoker>();
  // Reading this variable would fail the build.
  env.set("KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", "{not json").set("OPENAI_API_KEY", "sk-env");
  // The entry names a model as well as an invoker. The invoker is used and the id is dropped,
  // which is why model_id is expected to be absent below.
  const TransformerOptions options =
      options_for(with_entry(Value::map({{"lm_invoker", invoker}, {"model_id", "gpt-5-nano"}})));
  EXPECT_EQ(options.lm_invoker, invoker);
  EXPECT_EQ(options.model_id, std::nullopt);
  // OPENAI_API_KEY holds a usable key here, yet no credentials arrive: with an invoker given, the
  // environment isn't searched for any.
  EXPECT_EQ(options.credentials, std::nullopt);
  EXPECT_EQ(options.config, std::nullopt);
}

TEST_F(TextToGraphExtractorBuilder, GivenInvokerTakesOnlyTheEntrysOwnCredentialsAndConfig) {
  auto invoker = std::make_shared<test_support::FakeLMInvoker>();
  // Sets a valid config that differs from the entry's, so the 0 expected below can only have come
  // from the entry.
  env.set("KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", R"({"temperature": 1})");
  const TransformerOptions from_entry = options_for(with_entry(Value::map(
      {{"lm_invoker", invoker}, {"credentials", " "}, {"config", Value::map({{"temperature", 0}})}})));
  // With an invoker given, the entry's credentials pass through unchanged even when blank. Without
  // one, blank text counts as not given and the search goes on, as the table further down shows.
  EXPECT_EQ(from_entry.credentials, Json(" "));
  EXPECT_EQ(from_entry.config, (Json{{"temperature", 0}}));

  // An invalid config variable still fails the build, naming the variable.
  env.set("KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", "{temperature: 1}");
  try {
    // This entry has no config of its own, so the variable is read although the invoker is given.
    // That differs from the credentials variable, which the test above leaves broken without any
    // error.
    build_default_text_to_graph_extractor(with_entry(Value::map({{"lm_invoker", invoker}})));
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), "Environment variable KNOWLEDGE_GRAPH_LLM_CONFIG_JSON must contain valid JSON");
    const host::BaseException* cause = host::as_base_exception(error.cause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->class_name(), "JSONDecodeError");
  }
}

TEST_F(TextToGraphExtractorBuilder, BareModelNameWithAnOpenAIKeyGetsAnOpenAIInvoker) {
  // The spaces around the id check trimming: "  gpt-5-nano  " must reach the invoker as
  // "gpt-5-nano".
  env.set("KNOWLEDGE_GRAPH_LLM_MODEL_ID", "  gpt-5-nano  ")
      .set("OPENAI_API_KEY", "sk-env")
      .set("OPENAI_BASE_URL", "http://llm.internal/v1");
  // An empty variant stands for no configuration at all, so the model, the key and the URL all
  // come from the environment.
  const TransformerOptions options = options_for(std::monostate{});
  auto openai = std::dynamic_pointer_cast<vesk_inference::OpenAILMInvoker>(options.lm_invoker);
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->model_name(), "gpt-5-nano");
  EXPECT_EQ(openai->api_key(), "sk-env");
  EXPECT_EQ(openai->base_url(), "http://llm.internal/v1");
  // The id and the key now live inside the invoker, so the transformer must not receive them
  // separately.
  EXPECT_EQ(options.model_id, std::nullopt);
  EXPECT_EQ(options.credentials, std::nullopt);
}

TEST_F(TextToGraphExtractorBuilder, ModelIdAndCredentialsResolveSourceBySource) {
  // The two forms of id choose the road. A bare name with a usable key becomes an OpenAI invoker,
  // while one with a provider prefix goes to the transformer as an id. The spaces in the second
  // form must be trimmed away.
  const Value bare = Value::map({{"model_id", "gpt-5-nano"}});
  const Value qualified = Value::map({{"model_id", " openai/gpt-5-nano "}});
  auto entry_with = [](Value entry, const char* key, Value value) {
    entry[key] = std::move(value);
    return entry;
  };
  // The shape that the two OPENAI variables take when they are handed on as credentials: one
  // mapping with an api_key and a base_url.
  const Json openai_mapping = {{"api_key", "sk-env"}, {"base_url", "http://llm.internal/v1"}};
  // Credentials of the entry beat the variables, and the raw variable beats OPENAI_API_KEY; a
  // blank or null value lets the next source serve. Keys are never trimmed, so " sk-raw " arrives
  // with its spaces, whereas model ids are. A mapping makes an invoker only with a non-blank text
  // api_key; {"api_key": 5} is handed to the transformer together with "gpt-5-nano". A broken JSON
  // variable is reported even when no model is set, but not when the entry already supplies that
  // setting.
  const LLMCase cases[] = {
      // Where the model goes.
      {"provider-qualified id goes to the transformer with the credentials",
       {{"OPENAI_API_KEY", "sk-env"}, {"OPENAI_BASE_URL", "http://llm.internal/v1"}}, qualified, {}, {},
       "openai/gpt-5-nano", openai_mapping},
      {"bare model without credentials", {}, bare, {}, {}, "gpt-5-nano"},
      {"bare model with text credentials", {}, entry_with(bare, "credentials", "sk-entry"), "sk-entry"},
      {"mapping without api_key is handed on", {}, entry_with(bare, "credentials", Value::map({{"base_url", "u"}})),
       {}, {}, "gpt-5-nano", Json{{"base_url", "u"}}},
      {"mapping with a number api_key is handed on", {}, entry_with(bare, "credentials", Value::map({{"api_key", 5}})),
       {}, {}, "gpt-5-nano", Json{{"api_key", 5}}},
      {"mapping with a blank api_key is handed on", {},
       entry_with(bare, "credentials", Value::map({{"api_key", "  "}})), {}, {}, "gpt-5-nano", Json{{"api_key", "  "}}},
      {"blank base URL is left out", {},
       entry_with(bare, "credentials", Value::map({{"api_key", " sk-m "}, {"base_url", " "}})), " sk-m "},
      // Which credentials source serves.
      {"blank entry credentials count as not given", {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS", "sk-raw"}},
       entry_with(bare, "credentials", "   "), "sk-raw"},
      {"empty entry credentials with nothing else", {}, entry_with(bare, "credentials", ""), {}, {}, "gpt-5-nano"},
      {"entry credentials win over the variables",
       {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", "{oops"}, {"OPENAI_API_KEY", "sk-env"}},
       entry_with(bare, "credentials", "sk-entry"), "sk-entry"},
      {"JSON string is text credentials", {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", R"("sk-json")"}}, bare,
       "sk-json"},
      {"JSON mapping", {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", R"({"api_key": "sk-j", "base_url": "http://j"})"}},
       bare, "sk-j", "http://j"},
      {"JSON list is handed on", {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", "[1, 2]"}}, qualified, {}, {},
       "openai/gpt-5-nano", Json{1, 2}},
      {"JSON null is skipped",
       {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", " null "}, {"KNOWLEDGE_GRAPH_LLM_CREDENTIALS", "sk-raw"}}, bare,
       "sk-raw"},
      {"blank JSON variable is skipped",
       {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", "   "}, {"KNOWLEDGE_GRAPH_LLM_CREDENTIALS", "sk-raw"}}, bare,
       "sk-raw"},
      {"blank JSON string is skipped",
       {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", R"("  ")"}, {"OPENAI_API_KEY", "sk-env"}}, bare, "sk-env"},
      {"raw variable untrimmed", {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS", " sk-raw "}, {"OPENAI_API_KEY", "sk-env"}},
       bare, " sk-raw "},
      {"blank raw variable is skipped", {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS", "  "}, {"OPENAI_API_KEY", "sk-env"}},
       bare, "sk-env"},
      {"base URL alone gives nothing", {{"OPENAI_BASE_URL", "http://llm.internal/v1"}}, bare, {}, {},
       "gpt-5-nano"},
      {"empty base URL is left out", {{"OPENAI_API_KEY", "sk-env"}, {"OPENAI_BASE_URL", ""}}, bare, "sk-env"},
      // Where the model id and the config come from.
      {"entry model wins over the variable", {{"KNOWLEDGE_GRAPH_LLM_MODEL_ID", "env/model"}},
       Value::map({{"model_id", "entry/model"}}), {}, {}, "entry/model"},
      {"empty entry model falls back to the variable", {{"KNOWLEDGE_GRAPH_LLM_MODEL_ID", "env/model"}},
       Value::map({{"model_id", ""}}), {}, {}, "env/model"},
      {"blank entry model falls back to the variable", {{"KNOWLEDGE_GRAPH_LLM_MODEL_ID", "env/model"}},
       Value::map({{"model_id", "   "}}), {}, {}, "env/model"},
      {"entry config wins and the variable is not read", {{"KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", "{oops"}},
       entry_with(qualified, "config", Value::map({{"temperature", 0}})), {}, {}, "openai/gpt-5-nano", {},
       Json{{"temperature", 0}}},
      {"empty entry config falls back to the variable", {{"KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", R"({"top_p": 1})"}},
       entry_with(qualified, "config", Value::map({})), {}, {}, "openai/gpt-5-nano", {}, Json{{"top_p", 1}}},
      // No model anywhere.
      {"nothing configured", {}, Value::map({}), {}, {}, {}, {}, {}, "ValueError: " + kMissingLLM},
      {"empty model variable is unset", {{"KNOWLEDGE_GRAPH_LLM_MODEL_ID", ""}, {"OPENAI_API_KEY", "sk-env"}},
       Value::map({}), {}, {}, {}, {}, {}, "ValueError: " + kMissingLLM},
      {"blank model variable is unset", {{"KNOWLEDGE_GRAPH_LLM_MODEL_ID", "  "}}, Value::map({}), {}, {}, {}, {}, {},
       "ValueError: " + kMissingLLM},
      {"a broken credentials variable comes first", {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", "{oops"}},
       Value::map({}), {}, {}, {}, {}, {}, invalid_json("KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON")},
      {"a broken config variable comes first", {{"KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", "[1,"}}, Value::map({}), {}, {},
       {}, {}, {}, invalid_json("KNOWLEDGE_GRAPH_LLM_CONFIG_JSON")},
      // Entries of the wrong kind.
      {"lm_invoker that is no invoker", {}, Value::map({{"lm_invoker", std::make_shared<test_support::LiveObject>()}}),
       {}, {}, {}, {}, {}, "TypeError: knowledge_graph.text_to_graph.lm_invoker must be a language-model invoker, not Live"},
  };
  for (const LLMCase& c : cases) expect_case(c);
}

TEST_F(TextToGraphExtractorBuilder, TextToGraphEntryMustBeAMapping) {
  EXPECT_EQ(error_of([&] { build_default_text_to_graph_extractor(with_entry(Value(3))); }),
            "TypeError: knowledge_graph.text_to_graph must be a mapping, not int");
  // An explicit null is refused here, unlike a missing key, which the lines below treat as an
  // empty entry.
  EXPECT_EQ(error_of([&] { build_default_text_to_graph_extractor(with_entry(Value())); }),
            "TypeError: knowledge_graph.text_to_graph must be a mapping, not NoneType");
  // A missing entry is an empty one: the environment alone decides.
  env.set("KNOWLEDGE_GRAPH_LLM_MODEL_ID", "openai/gpt-5-nano");
  // The section exists but has only a graph_data_store, so text_to_graph is missing one level
  // down. It is also passed inside a MemoryManagerConfig, which covers the config object next to
  // the plain mappings used elsewhere.
  const Value config_object_section = Value::map({{"knowledge_graph", Value::map({{"graph_data_store", Value::map({})}})}});
  EXPECT_EQ(options_for(builder::MemoryManagerConfig(Value::map({}), "mem0", config_object_section)).model_id,
            "openai/gpt-5-nano");
}

// ---- Flags and lists ------------------------------------------------------------------------------

TEST_F(TextToGraphExtractorBuilder, FlagsReadBooleanWords) {
  struct Case {
    Value value;
    bool expected;
  };
  const Case cases[] = {
      {" Yes ", true}, {"ON", true}, {"1", true},  {"TRUE", true}, {"y", false},     {"false", false},
      {"0", false},    {"", false},  {"no", false}, {0, false},    {2, true},        {0.0, false},
      {true, true},    {false, false}, {Value::list({}), false}, {Value::list({0}), true},
  };
  const Value base = Value::map({{"model_id", "openai/m"}});
  // Every value is tried on both flags because their defaults differ. An empty text must turn
  // strict mode off, which shows that it is read as false and not taken as unset, since unset
  // would leave strict mode on.
  for (const Case& c : cases) {
    SCOPED_TRACE(host::py_repr(c.value));
    Value strict = base;
    strict["strict_mode"] = c.value;
    EXPECT_EQ(options_for(with_entry(strict)).strict_mode, c.expected);
    Value structured = base;
    structured["use_structured_output"] = c.value;
    EXPECT_EQ(options_for(with_entry(structured)).use_structured_output, c.expected);
  }
  // Unset (or null): strict mode on, structured output off.
  Value nulls = base;
  nulls["strict_mode"] = Value();
  nulls["use_structured_output"] = Value();
  // The entry without the keys and the entry with null values must behave alike, so both go
  // through the same checks.
  for (const Value& entry : {base, nulls}) {
    const TransformerOptions options = options_for(with_entry(entry));
    EXPECT_TRUE(options.strict_mode);
    EXPECT_FALSE(options.use_structured_output);
  }
}

TEST_F(TextToGraphExtractorBuilder, AllowedNodesFromTheEntryElseTheVariable) {
  struct Case {
    std::string name;
    // Three states matter: no key, a key holding null, and a key holding a value. The first two
    // read the variable; an empty list is a value and stops the search.
    std::optional<Value> entry;        // nothing: no "allowed_nodes" key
    std::optional<std::string> env;    // KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON
    // No list and an empty list are different results. An empty entry list must arrive as an empty
    // vector, while text, a mapping or a blank variable must arrive as nothing.
    std::optional<std::vector<std::string>> expected;
    std::string error;
  };
  // Items turn into text the way Python prints them: true becomes "True", null becomes "None" and
  // 1.5 becomes "1.5". The row with the empty list also sets a broken variable, which would raise
  // an error if it were read.
  const Case cases[] = {
      {"entry list", Value::list({"Person", 2, true}), std::nullopt, std::vector<std::string>{"Person", "2", "True"}},
      {"empty entry list stays empty, the variable unread", Value::list({}), "{oops", std::vector<std::string>{}},
      {"entry text is no list", Value("Person"), std::nullopt, std::nullopt},
      {"entry mapping is no list", Value::map({{"Person", 1}}), std::nullopt, std::nullopt},
      {"variable array", std::nullopt, R"(["Person", 3, null, 1.5])",
       std::vector<std::string>{"Person", "3", "None", "1.5"}},
      {"null entry reads the variable", Value(), R"(["City"])", std::vector<std::string>{"City"}},
      {"variable object is no list", std::nullopt, R"({"Person": true})", std::nullopt},
      {"variable text is no list", std::nullopt, R"("Person")", std::nullopt},
      {"blank variable", std::nullopt, "  ", std::nullopt},
      {"broken variable", std::nullopt, "[Person]", std::nullopt, invalid_json("KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv case_env;
    if (c.env) case_env.set("KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON", *c.env);
    Value entry = Value::map({{"model_id", "openai/m"}});
    // A null Value still counts as present here, so that row really writes the key with null in
    // it.
    if (c.entry) entry["allowed_nodes"] = *c.entry;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of([&] { build_default_text_to_graph_extractor(with_entry(entry)); }), c.error);
      continue;
    }
    EXPECT_EQ(options_for(with_entry(entry)).allowed_nodes, c.expected);
  }
}

TEST_F(TextToGraphExtractorBuilder, AllowedRelationshipsKeepTextsAndTriples) {
  using Allowed = std::vector<vesk_misc::AllowedRelationship>;
  struct Case {
    std::string name;
    std::optional<Value> entry;
    std::optional<std::string> env;  // KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON
    // Unlike allowed nodes, an empty result is expected as nothing and not as an empty vector,
    // whether the list was empty or every item was dropped.
    std::optional<Allowed> expected;
  };
  // In the first row six items go in and two come out: the text and the list of three stay in
  // order, while the list of two, the number, the null and the mapping are dropped without an
  // error. The empty entry list comes with a usable variable, and expecting nothing shows that the
  // variable doesn't step in.
  const Case cases[] = {
      {"texts and triples in order, other items dropped",
       Value::list({"WORKS_AT", Value::list({"Person", "KNOWS", "Person"}), Value::list({"A", "B"}), 5, Value(),
                    Value::map({{"type", "X"}})}),
       std::nullopt, Allowed{std::string("WORKS_AT"), Triple{"Person", "KNOWS", "Person"}}},
      {"triple items become text", Value::list({Value::list({1, "R", true})}), std::nullopt,
       Allowed{Triple{"1", "R", "True"}}},
      {"empty entry list gives nothing", Value::list({}), R"(["LIKES"])", std::nullopt},
      {"every item dropped gives nothing", Value::list({Value::list({"A", "B"}), 7}), std::nullopt, std::nullopt},
      {"entry text is no list", Value("WORKS_AT"), std::nullopt, std::nullopt},
      {"variable arrays of three", std::nullopt, R"([["Person", "WORKS_AT", "Company"], ["Company", "IN", "City"]])",
       Allowed{Triple{"Person", "WORKS_AT", "Company"}, Triple{"Company", "IN", "City"}}},
      {"variable object is no list", std::nullopt, R"({"WORKS_AT": 1})", std::nullopt},
      {"blank variable", std::nullopt, " ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv case_env;
    if (c.env) case_env.set("KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON", *c.env);
    Value entry = Value::map({{"model_id", "openai/m"}});
    if (c.entry) entry["allowed_relationships"] = *c.entry;
    EXPECT_EQ(options_for(with_entry(entry)).allowed_relationships, c.expected);
  }
}

// ---- The extractor ------------------------------------------------------------------------------

TEST_F(TextToGraphExtractorBuilder, ExtractorRunsTheBuiltTransformer) {
  auto invoker = std::make_shared<test_support::FakeLMInvoker>();
  // The given invoker is enough for the build to succeed, so this test needs no model id or key.
  auto extractor = build_default_text_to_graph_extractor(with_entry(Value::map({{"lm_invoker", invoker}})));
  ASSERT_NE(std::dynamic_pointer_cast<VeskMiscTextToGraphExtractor>(extractor), nullptr);
  ASSERT_EQ(transformers.size(), 1u);
  // The fake exists only once the build has called the factory, so its documents are scripted
  // here, after the build and before the extraction that returns them.
  transformers[0]->documents = {{.nodes = {{.id = "Ana", .type = "Person"}}}};
  const auto payload = test_support::run_task(extractor->extract(
      {.messages = {vesk_inference::Message::user("Ana")}, .user_id = "u", .agent_id = "a", .source_id = "s1"}));
  // The count ties the payload to this fake: the extractor must have used the transformer made
  // during the build, and used it once.
  EXPECT_EQ(transformers[0]->calls, 1);
  ASSERT_EQ(payload.nodes.size(), 1u);
  EXPECT_EQ(payload.nodes[0].id, "Ana");
}

// Stands outside the fixture on purpose of its subject: the fixture would put the recording
// factory in place of the real transformer. It therefore has to prepare its own environment.
TEST(TextToGraphExtractorBuilderRoad, BareModelExtractsThroughTheOpenAIEndpoint) {
  // Loaded only to find out whether the component is there. The build below looks it up again by
  // itself, so a missing component skips the test instead of failing it.
  vesk_misc::GraphTransformerFactory linked;
  try {
    linked = vesk_misc::load_graph_transformer(vesk_misc::LM_BASED_GRAPH_TRANSFORMER);
  } catch (const host::ImportError&) {
    GTEST_SKIP() << "built without the knowledge-graph component";
  }
  test_support::OpenAIServer server({.api_key = "sk-road"});
  // The reply must be queued before the extraction sends its request. Its text is the graph in
  // JSON, as the model would answer it.
  server.push_reply(R"({"nodes": [{"id": "Ana", "type": "Person"}, {"id": "Acme", "type": "Company"}],
                        "relationships": [{"source": "Ana", "target": "Acme", "type": "WORKS_AT"}]})");
  // The server has to be running first, since its address goes into the variables. The entries
  // without a value remove settings that could take over from OPENAI_API_KEY or change the config
  // and the allowed lists.
  ScopedEnv env{{"KNOWLEDGE_GRAPH_LLM_MODEL_ID", "gpt-road"},
                {"OPENAI_API_KEY", "sk-road"},
                {"OPENAI_BASE_URL", server.base_url()},
                {"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", std::nullopt},
                {"KNOWLEDGE_GRAPH_LLM_CREDENTIALS", std::nullopt},
                {"KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", std::nullopt},
                {"KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON", std::nullopt},
                {"KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON", std::nullopt}};

  // "gpt-road" has no provider prefix and a key is set, so the build makes an OpenAI invoker that
  // talks to the local server.
  auto extractor = build_default_text_to_graph_extractor(std::monostate{});
  const auto payload = test_support::run_task(extractor->extract(
      {.messages = {vesk_inference::Message::user("Ana works at Acme.")}, .user_id = "u", .agent_id = "a"}));
  // One relationship gives one fact, made of the source id, the type in brackets and the target
  // id.
  EXPECT_EQ(payload.facts, std::vector<std::string>{"Ana -[WORKS_AT]-> Acme"});
  const auto bodies = server.chat_request_bodies();
  // One message must cost exactly one chat request. The check also protects the index on the next
  // line.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "gpt-road");
}

}  // namespace
}  // namespace vesk_memory::knowledge
