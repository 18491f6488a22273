/*
 * Drives the environment readers and the section builders behind the default memory configuration,
 * checking returned values, error texts and log lines. Two sets of readers are exercised, one
 * through the dr alias and one found in the enclosing builder namespace; they must agree on
 * results but can log under different logger names. Where log lines matter, a LogCapture is opened
 * before the call and its whole list is compared, so an extra line fails a test just as a missing
 * one does. Section tests compare key order as well as values.
 */
#include "vesk_memory/configuration/default_resolver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "support/default_config_env.hpp"
#include "support/env.hpp"
#include "support/keys.hpp"
#include "support/log_capture.hpp"
#include "vesk_inference/openai_em_invoker.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/configuration/shared.hpp"

namespace vesk_memory::builder {
namespace {

namespace dr = default_resolver;
using host::Value;
using test_support::LogCapture;
using test_support::LogRecord;
using vesk_core::LogLevel;
using test_support::Keys;
using test_support::keys_of;

constexpr const char* RESOLVER_LOGGER = "vesk_memory.builder.default_resolver";
// Expected only for integer errors from the shared readers when they are called directly. The
// section builders report theirs on the resolver logger, even when they are called through this
// namespace.
constexpr const char* SHARED_LOGGER = "vesk_memory.builder.memory_manager.shared";

// Takes no logger argument because a missing variable is expected on the resolver logger whichever
// module's reader was called.
LogRecord missing_line(const std::string& name) {
  return {RESOLVER_LOGGER, LogLevel::error,
          "Missing required environment variable for default memory config: " + name};
}

// The logger is a parameter because each module reports a bad integer under its own name. The line
// names the variable but does not show the rejected text.
LogRecord integer_line(const char* logger, const std::string& name) {
  return {logger, LogLevel::error,
          "Environment variable for default memory config must be an integer: " + name};
}

// Every variable the default sections read starts unset.
class DefaultSections : public test_support::DefaultConfigEnvTest {};

struct IntCase {
  const char* raw;
  std::optional<long long> parsed;  // nothing: the integer error
};

// The accepted form is an optional sign directly before decimal digits, single underscores between
// digits, and whitespace around the whole. So "1_0_0" gives 100 and "007" gives 7, while "1__0",
// "_1" and "1_" break the underscore rule and "+ 1" has a gap after its sign. The long run of
// nines is past the largest long long, about 9.2e18, and must be an integer error, not a wrapped
// or clamped number.
const IntCase INT_CASES[] = {
    {"42", 42},      {" 42 ", 42},     {"\t7\n", 7},    {"+7", 7},       {"-3", -3},
    {"0", 0},        {"007", 7},       {"1_000", 1000}, {"1_0_0", 100},  {"4.2", std::nullopt},
    {" ", std::nullopt},   {"+", std::nullopt},    {"+ 1", std::nullopt},  {"1__0", std::nullopt},
    {"_1", std::nullopt},  {"1_", std::nullopt},   {"0x10", std::nullopt}, {"1e3", std::nullopt},
    {"1,000", std::nullopt}, {"10ms", std::nullopt}, {"99999999999999999999", std::nullopt},
};

// Joins the fixture's cleared variables with one table entry per test instance.
class IntegerRule : public DefaultSections, public ::testing::WithParamInterface<IntCase> {};

TEST_P(IntegerRule, ResolverAndSharedReadersAgreeAndLogOnTheirOwnLogger) {
  const IntCase& c = GetParam();
  env.set("ELASTICSEARCH_PORT", c.raw);
  // Both readers share one signature, so plain function pointers let a single loop run the case
  // through both modules.
  struct Reader {
    const char* logger;
    long long (*read)(std::string_view);
  };
  const Reader readers[] = {{RESOLVER_LOGGER, &dr::get_required_int_env},
                            {SHARED_LOGGER, &get_required_int_env}};
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.logger);
    // Opened inside the loop so that a line logged by the first reader cannot appear in the second
    // reader's list.
    LogCapture logs;
    if (c.parsed) {
      EXPECT_EQ(reader.read("ELASTICSEARCH_PORT"), *c.parsed);
      EXPECT_TRUE(logs.lines().empty());
      // Skips the error expectations below, which would otherwise demand an integer line for a
      // value that parsed.
      continue;
    }
    try {
      reader.read("ELASTICSEARCH_PORT");
      FAIL() << "expected ValueError";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "Environment variable ELASTICSEARCH_PORT must be an integer");
      EXPECT_NE(host::as_base_exception(e.cause()), nullptr);  // the parse failure
    }
    // Comparing the whole vector also shows that the failure was logged exactly once.
    EXPECT_EQ(logs.lines(), std::vector<LogRecord>{integer_line(reader.logger, "ELASTICSEARCH_PORT")});
  }
}

// Gives one test instance per entry of INT_CASES, so a new entry needs no other change.
INSTANTIATE_TEST_SUITE_P(EnvReaders, IntegerRule, ::testing::ValuesIn(INT_CASES));

// Set-to-empty and unset both read as nothing, but whitespace is a value and comes back untrimmed:
// two spaces satisfy even the required reader. An absent optional integer gives nothing too, and
// none of these reads logs a line.
TEST_F(DefaultSections, TextReadersTreatEmptyAsUnsetAndKeepValuesAsStored) {
  LogCapture logs;
  EXPECT_EQ(dr::get_optional_env("OPENAI_BASE_URL"), std::nullopt);
  env.set("OPENAI_BASE_URL", "");
  EXPECT_EQ(get_optional_env("OPENAI_BASE_URL"), std::nullopt);
  env.set("OPENAI_BASE_URL", "  ");
  EXPECT_EQ(dr::get_optional_env("OPENAI_BASE_URL"), "  ");
  EXPECT_EQ(dr::get_required_env("OPENAI_BASE_URL"), "  ");
  EXPECT_EQ(get_optional_int_env("ELASTICSEARCH_PORT"), std::nullopt);
  EXPECT_EQ(dr::get_optional_int_env("ELASTICSEARCH_PORT"), std::nullopt);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DefaultSections, MissingRequiredVariableLogsOnTheResolverLoggerFromEitherModule) {
  env.set("OPENAI_API_KEY", "");
  // The loop variable's type is deduced from both pointers at once, so the two functions must keep
  // identical signatures for this to compile.
  for (auto read : {&dr::get_required_env, &get_required_env}) {
    LogCapture logs;
    try {
      read("OPENAI_API_KEY");
      FAIL() << "expected ValueError";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "Missing required environment variable: OPENAI_API_KEY");
    }
    EXPECT_EQ(logs.lines(), std::vector<LogRecord>{missing_line("OPENAI_API_KEY")});
  }
  // A required integer that is missing gives the missing-variable line only.
  LogCapture logs;
  EXPECT_THROW(get_required_int_env("ELASTICSEARCH_PORT"), host::ValueError);
  EXPECT_EQ(logs.lines(), std::vector<LogRecord>{missing_line("ELASTICSEARCH_PORT")});
}

TEST_F(DefaultSections, StoreSectionHasTheSevenKeysInOrder) {
  set_store_variables();
  // The signed, padded text with an underscore must arrive as 9200, which shows that the integer
  // rule also holds inside the section. The other expected values come from set_store_variables.
  env.set("ELASTICSEARCH_PORT", " +9_200 ");
  const Value store = build_default_elasticsearch_config();
  EXPECT_EQ(keys_of(store), (Keys{"host", "port", "collection_name", "embedding_model_dims",
                                  "auto_create_index", "use_ssl", "verify_certs"}));
  EXPECT_EQ(store, Value::map({{"host", "es.local"},
                               {"port", 9200},
                               {"collection_name", "memories"},
                               {"embedding_model_dims", 1536},
                               {"auto_create_index", true},
                               {"use_ssl", false},
                               {"verify_certs", false}}));
  // Pins the stored kind as an integer, not merely a value that compares equal to 9200.
  EXPECT_TRUE(store.at("port").is_int());
}

// The user and password keys each depend on their own variable alone, so either can be present
// without the other. When both are set they follow the seven fixed keys, user first.
TEST_F(DefaultSections, StoreCredentialsTravelEachOnItsOwn) {
  set_store_variables();
  // A host of two spaces is kept as it stands, while the empty password counts as unset and leaves
  // no key behind.
  env.set("ELASTICSEARCH_HOST", "  ").set("ELASTICSEARCH_USER", "elastic").set("ELASTICSEARCH_PASSWORD", "");
  Value store = dr::build_default_elasticsearch_config();
  EXPECT_EQ(store.at("host"), Value("  "));
  EXPECT_EQ(keys_of(store).back(), "user");
  EXPECT_FALSE(store.contains("password"));

  env.unset("ELASTICSEARCH_USER").set("ELASTICSEARCH_PASSWORD", "secret");
  store = dr::build_default_elasticsearch_config();
  EXPECT_EQ(keys_of(store).back(), "password");
  EXPECT_FALSE(store.contains("user"));

  env.set("ELASTICSEARCH_USER", "elastic");
  EXPECT_EQ(keys_of(dr::build_default_elasticsearch_config()),
            (Keys{"host", "port", "collection_name", "embedding_model_dims", "auto_create_index",
                  "use_ssl", "verify_certs", "user", "password"}));
}

// Pins where reading stops. With nothing set the port is missing as well, yet only the host is
// reported, so the first failure ends the build and later variables add no lines of their own.
TEST_F(DefaultSections, StoreFailsOnTheFirstBadVariableWithOneLine) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> set;
    std::string message;
    LogRecord line;
  };
  // Each entry supplies usable values up to the variable that must fail. The two port cases leave
  // the collection name and the dimensions unset, so a port error there shows that the port is
  // read before both.
  const Case cases[] = {
      {"nothing set", {}, "Missing required environment variable: ELASTICSEARCH_HOST",
       missing_line("ELASTICSEARCH_HOST")},
      {"empty port", {{"ELASTICSEARCH_HOST", "h"}, {"ELASTICSEARCH_PORT", ""}},
       "Missing required environment variable: ELASTICSEARCH_PORT", missing_line("ELASTICSEARCH_PORT")},
      {"decimal port", {{"ELASTICSEARCH_HOST", "h"}, {"ELASTICSEARCH_PORT", "92.0"}},
       "Environment variable ELASTICSEARCH_PORT must be an integer",
       integer_line(RESOLVER_LOGGER, "ELASTICSEARCH_PORT")},
      {"no dims",
       {{"ELASTICSEARCH_HOST", "h"}, {"ELASTICSEARCH_PORT", "1"}, {"ELASTICSEARCH_COLLECTION_NAME", "c"}},
       "Missing required environment variable: ELASTICSEARCH_EMBEDDING_MODEL_DIMS",
       missing_line("ELASTICSEARCH_EMBEDDING_MODEL_DIMS")},
      {"text dims",
       {{"ELASTICSEARCH_HOST", "h"}, {"ELASTICSEARCH_PORT", "1"}, {"ELASTICSEARCH_COLLECTION_NAME", "c"},
        {"ELASTICSEARCH_EMBEDDING_MODEL_DIMS", "wide"}},
       "Environment variable ELASTICSEARCH_EMBEDDING_MODEL_DIMS must be an integer",
       integer_line(RESOLVER_LOGGER, "ELASTICSEARCH_EMBEDDING_MODEL_DIMS")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so a case's variables do not stay set for the next one.
    test_support::ScopedEnv local;
    for (const auto& [name, value] : c.set) local.set(name, value);
    // Opened just before the build, so the list holds only what the build itself logs.
    LogCapture logs;
    try {
      build_default_elasticsearch_config();
      FAIL() << "expected ValueError";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(logs.lines(), std::vector<LogRecord>{c.line});
  }
}

// The integer readers check form and not range, so a port of 0 and dimensions of -5 reach the
// section unchanged.
TEST_F(DefaultSections, ZeroAndNegativeNumbersAreAccepted) {
  set_store_variables();
  env.set("ELASTICSEARCH_PORT", "0").set("ELASTICSEARCH_EMBEDDING_MODEL_DIMS", "-5");
  const Value store = build_default_elasticsearch_config();
  EXPECT_EQ(store.at("port"), Value(0));
  EXPECT_EQ(store.at("embedding_model_dims"), Value(-5));
}

// The value 768 must land in two places, the section's embedding_dims and the invoker's dimensions
// hyperparameter. OPENAI_MODEL_NAME is set to a name that must not show up, because the embedding
// model is fixed and that variable feeds the language model section only.
TEST_F(DefaultSections, EmbeddingSectionWithDimensionsAndBaseUrl) {
  env.set("OPENAI_API_KEY", "sk-1")
      .set("OPENAI_BASE_URL", "http://llm.local/v1")
      .set("ELASTICSEARCH_EMBEDDING_MODEL_DIMS", "768")
      .set("OPENAI_MODEL_NAME", "not-for-embeddings");
  const Value section = build_default_openai_embedding_config();
  EXPECT_EQ(keys_of(section), (Keys{"em_invoker", "model", "embedding_dims"}));
  EXPECT_EQ(section.at("model"), Value("text-embedding-3-small"));
  EXPECT_EQ(section.at("embedding_dims"), Value(768));
  const auto invoker = section.at("em_invoker").as_object<vesk_inference::OpenAIEMInvoker>();
  // Must be an ASSERT: the lines after it dereference the pointer, so the test has to stop here if
  // the section holds no invoker of this type.
  ASSERT_NE(invoker, nullptr);
  EXPECT_EQ(invoker->model_name(), "text-embedding-3-small");
  EXPECT_EQ(invoker->api_key(), "sk-1");
  EXPECT_EQ(invoker->base_url(), "http://llm.local/v1");
  EXPECT_EQ(invoker->default_hyperparameters(), (host::Json{{"dimensions", 768}}));
}

// Absent options are left out, not filled with a null: there is no embedding_dims key, and the
// invoker has neither a base URL nor hyperparameters. The empty OPENAI_BASE_URL counts as unset.
TEST_F(DefaultSections, EmbeddingSectionWithoutDimensionsOrBaseUrl) {
  env.set("OPENAI_API_KEY", "sk-1").set("OPENAI_BASE_URL", "");
  const Value section = dr::build_default_openai_embedding_config();
  EXPECT_EQ(keys_of(section), (Keys{"em_invoker", "model"}));
  const auto invoker = section.at("em_invoker").as_object<vesk_inference::OpenAIEMInvoker>();
  ASSERT_NE(invoker, nullptr);
  EXPECT_EQ(invoker->base_url(), std::nullopt);
  EXPECT_EQ(invoker->default_hyperparameters(), std::nullopt);
}

TEST_F(DefaultSections, EmbeddingSectionFailsOnTheApiKeyThenOnTheDimensions) {
  {
    // The inner block ends this capture before the second part starts, so each list holds the
    // lines of one call.
    LogCapture logs;
    EXPECT_THROW(build_default_openai_embedding_config(), host::ValueError);
    EXPECT_EQ(logs.lines(), std::vector<LogRecord>{missing_line("OPENAI_API_KEY")});
  }
  // The dimensions are optional for this section, but only their absence is accepted. A value that
  // is present and malformed, such as 1.5, still fails the build.
  env.set("OPENAI_API_KEY", "sk-1").set("ELASTICSEARCH_EMBEDDING_MODEL_DIMS", "1.5");
  LogCapture logs;
  try {
    build_default_openai_embedding_config();
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "Environment variable ELASTICSEARCH_EMBEDDING_MODEL_DIMS must be an integer");
  }
  EXPECT_EQ(logs.lines(), std::vector<LogRecord>{integer_line(RESOLVER_LOGGER,
                                                              "ELASTICSEARCH_EMBEDDING_MODEL_DIMS")});
}

// Unlike the base URL, the model name keeps empty apart from unset: unset gives gpt-5-nano, empty
// gives an empty name and a warning, and a padded name is kept with its spaces and no warning.
TEST_F(DefaultSections, LlmSectionKeysAndModelNameUnsetVersusEmpty) {
  env.set("OPENAI_API_KEY", "sk-1");
  Value section = build_default_openai_llm_config();
  EXPECT_EQ(keys_of(section), (Keys{"lm_invoker", "model", "temperature"}));
  EXPECT_EQ(section.at("model"), Value("gpt-5-nano"));
  EXPECT_TRUE(section.at("temperature").is_float());
  EXPECT_EQ(section.at("temperature"), Value(0.1));
  auto invoker = section.at("lm_invoker").as_object<vesk_inference::OpenAILMInvoker>();
  ASSERT_NE(invoker, nullptr);
  EXPECT_EQ(invoker->model_name(), "gpt-5-nano");
  EXPECT_EQ(invoker->api_key(), "sk-1");
  EXPECT_EQ(invoker->base_url(), std::nullopt);
  EXPECT_EQ(invoker->default_hyperparameters(), std::nullopt);  // temperature is not passed

  env.set("OPENAI_MODEL_NAME", "").set("OPENAI_BASE_URL", "http://llm.local/v1");
  LogCapture logs;
  section = build_default_openai_llm_config();
  EXPECT_EQ(section.at("model"), Value(""));
  // Kept, but not silently: an empty name is the one value no endpoint accepts.
  EXPECT_EQ(logs.lines(), (std::vector<LogRecord>{
                              {RESOLVER_LOGGER, LogLevel::warning,
                               "Environment variable OPENAI_MODEL_NAME is set but empty; the default language "
                               "model gets an empty model name (unset it for the default 'gpt-5-nano')"}}));
  // Emptied so that the last check of this test sees only what the build with the padded name
  // logs.
  logs.clear();
  invoker = section.at("lm_invoker").as_object<vesk_inference::OpenAILMInvoker>();
  ASSERT_NE(invoker, nullptr);
  EXPECT_EQ(invoker->model_name(), "");
  EXPECT_EQ(invoker->base_url(), "http://llm.local/v1");

  env.set("OPENAI_MODEL_NAME", " gpt-x ");
  EXPECT_EQ(build_default_openai_llm_config().at("model"), Value(" gpt-x "));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DefaultSections, LlmSectionNeedsTheApiKey) {
  LogCapture logs;
  EXPECT_THROW(dr::build_default_openai_llm_config(), host::ValueError);
  EXPECT_EQ(logs.lines(), std::vector<LogRecord>{missing_line("OPENAI_API_KEY")});
}

TEST_F(DefaultSections, EveryCallBuildsNewInvokersAndNewMaps) {
  env.set("OPENAI_API_KEY", "sk-1");
  // Both results are temporaries that live until the comparison is done, so the second invoker
  // cannot reuse the first one's address and pass for the same object.
  EXPECT_NE(build_default_openai_llm_config().at("lm_invoker").as_object(),
            build_default_openai_llm_config().at("lm_invoker").as_object());
  EXPECT_NE(build_default_openai_embedding_config().at("em_invoker").as_object(),
            build_default_openai_embedding_config().at("em_invoker").as_object());

  Value options = dr::build_default_backend_options();
  EXPECT_EQ(keys_of(options), (Keys{"version", "history_db_path", "disable_graph"}));
  EXPECT_EQ(options, Value::map({{"version", "v1.1"}, {"history_db_path", ":memory:"}, {"disable_graph", true}}));
  EXPECT_TRUE(options.at("disable_graph").is_bool());
  // One key is overwritten and one removed in the caller's result. The fresh builds below must
  // show neither change, which would fail if the builder handed out one shared map.
  options.as_map().insert_or_assign("version", "changed");
  options.erase("disable_graph");
  EXPECT_EQ(dr::build_default_backend_options().at("version"), Value("v1.1"));
  EXPECT_TRUE(dr::build_default_backend_options().contains("disable_graph"));
}

}  // namespace
}  // namespace vesk_memory::builder
