// build_from_env and build_memory_client: path selection, environment handling and the
// configuration errors.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "support/env.hpp"
#include "support/fake_memory_client.hpp"
#include "vesk_memory/backends/base.hpp"
#include "vesk_memory/builder/build_memory_client.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::builder {
namespace {

using clients::Mem0Client;
using host::Json;
using test_support::ScopedEnv;

// The backend resolver's refusal, compared for exact equality below, so a rewording there has to
// be matched here. It also tells the two paths apart, because the HTTP path's refusals carry other
// texts.
constexpr const char* NO_ADAPTER = "No configured memory backend adapter can handle the provided config";

// A clean environment for every test: only what the test sets is there.
class BuildFromEnvTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so these three variables are cleared
  // before every body. Within one body the setting persists from one table row to the next, so a
  // loop has to set or unset its variable in each row.
  ScopedEnv env{{"MEMORY_PROVIDER", std::nullopt}, {"MEM0_API_KEY", std::nullopt}, {"TIMEOUT_SEC", std::nullopt}};
};

// The returned pointer shares ownership with the argument, so a client passed as a temporary lives
// on in the result. EXPECT_NE is needed because the ASSERT macros work only in functions returning
// void; a client of another type therefore records a failure and comes back as null.
std::shared_ptr<Mem0Client> as_mem0(const std::shared_ptr<clients::BaseMemoryClient>& client) {
  auto mem0 = std::dynamic_pointer_cast<Mem0Client>(client);
  EXPECT_NE(mem0, nullptr);
  return mem0;
}

// The debug_info of the MemoryConfigurationError `call` raises (null when it raises none).
template <class F>
Json configuration_error_info(F call, std::string* message = nullptr) {
  // Only MemoryConfigurationError is caught; another exception type escapes and fails the test.
  // When nothing is thrown, the null result differs from each expected object, so the caller's
  // EXPECT_EQ fails, and `message` keeps its earlier content.
  try {
    call();
  } catch (const MemoryConfigurationError& error) {
    EXPECT_EQ(error.code(), "VESK-MEM-CONFIG-INVALID");
    if (message) *message = error.message();
    return error.debug_info();
  }
  return nullptr;
}

// Compared as a whole object, so an added, dropped or renamed entry in debug_info fails the tests,
// not just a changed value.
const Json PROVIDER_SOURCE_INFO = {{"class_name", "MemoryConfigurationError"},
                                   {"operation", "memory.build_from_env"},
                                   {"provider_source", "environment"}};
const Json MISSING_KEY_INFO = {{"class_name", "MemoryConfigurationError"},
                               {"operation", "memory.build_from_env"},
                               {"missing_fields", {"api_key"}}};

// ---- HTTP path -----------------------------------------------------------------------------

TEST_F(BuildFromEnvTest, HttpPathPassesTheArgumentsAndTheEnvironmentToMem0Client) {
  // The blanks around 45 are deliberate: the timeout is parsed with surrounding whitespace
  // allowed, giving 45.
  env.set("MEM0_API_KEY", "env-key").set("TIMEOUT_SEC", " 45 ");
  auto client = as_mem0(build_from_env(std::nullopt, "Keep drinks", "http://127.0.0.1:9"));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->api_key, "env-key");
  EXPECT_EQ(client->instruction, "Keep drinks");
  EXPECT_EQ(client->host, "http://127.0.0.1:9");
  EXPECT_EQ(client->timeout_sec, 45);

  // A caller's key wins; the defaults hold without the variables.
  env.unset("TIMEOUT_SEC");
  // MEM0_API_KEY still holds "env-key" at this point, so getting "caller-key" back shows
  // precedence and not merely the absence of a rival.
  auto own = as_mem0(build_from_env("caller-key"));
  EXPECT_EQ(own->api_key, "caller-key");
  EXPECT_EQ(own->timeout_sec, 30);
  EXPECT_EQ(own->host, std::nullopt);
}

TEST_F(BuildFromEnvTest, KeyHandling) {
  struct Case {
    const char* name;
    std::optional<std::string> api_key;
    std::optional<std::string> env_key;
    std::optional<std::string> host;
    std::optional<std::string> expected_key;  // nothing: the missing-key error
  };
  // An empty string means different things by source. From the caller, "" is a given key and
  // reaches the client as ""; from the environment, "" counts as no key and ends in the
  // missing-key error. An environment key is not trimmed either, so "  spaced  " keeps its blanks.
  const Case cases[] = {
      {"caller's empty key is a key", "", std::nullopt, std::nullopt, ""},
      {"caller's empty key beats the environment", "", "env-key", std::nullopt, ""},
      {"environment key taken exactly", std::nullopt, "  spaced  ", std::nullopt, "  spaced  "},
      {"no key anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty environment key", std::nullopt, "", std::nullopt, std::nullopt},
      {"a host does not lift the requirement", std::nullopt, std::nullopt, "http://127.0.0.1:9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unset branch matters: without it the "no key anywhere" row would still see "  spaced  "
    // from the row before and build a client.
    if (c.env_key) env.set("MEM0_API_KEY", *c.env_key); else env.unset("MEM0_API_KEY");
    if (c.expected_key) {
      auto client = as_mem0(build_from_env(c.api_key, std::nullopt, c.host));
      ASSERT_NE(client, nullptr);
      EXPECT_EQ(client->api_key, *c.expected_key);
    } else {
      std::string message;
      EXPECT_EQ(configuration_error_info([&] { build_from_env(c.api_key, std::nullopt, c.host); }, &message),
                MISSING_KEY_INFO);
      // The field and the ways to give it first, the class's sentence after.
      EXPECT_EQ(message,
                "api_key is missing: pass api_key, set MEM0_API_KEY, or pass a configuration to run the memory "
                "engine in process. The memory configuration is invalid. Correct the configuration and try again.");
    }
  }
}

TEST_F(BuildFromEnvTest, ProviderNameIsLowerCasedButNotTrimmed) {
  // With a key present, an accepted name can build a client, and a refusal can only come from the
  // provider name.
  env.set("MEM0_API_KEY", "k");
  struct Case {
    std::optional<std::string> provider;
    bool accepted;
  };
  // Lower-casing turns "MEM0" into "mem0", which matches, while " mem0" keeps its blank and is
  // refused. Empty counts as unset, but three blanks do not. The match is on the whole name, so
  // "mem" fails too.
  const Case cases[] = {{std::nullopt, true}, {"", true},      {"mem0", true},    {"MEM0", true},
                        {"Mem0", true},       {" mem0", false}, {"mem0 ", false}, {"   ", false},
                        {"openai", false},    {"mem", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider.value_or("<unset>"));
    if (c.provider) env.set("MEMORY_PROVIDER", *c.provider); else env.unset("MEMORY_PROVIDER");
    if (c.accepted) {
      EXPECT_NE(as_mem0(build_from_env()), nullptr);
    } else {
      std::string message;
      EXPECT_EQ(configuration_error_info([] { build_from_env(); }, &message), PROVIDER_SOURCE_INFO);
      EXPECT_EQ(message,
                "MEMORY_PROVIDER names a memory provider this library has not: leave it unset or set it to 'mem0'. "
                "The memory configuration is invalid. Correct the configuration and try again.");
    }
  }
}

TEST_F(BuildFromEnvTest, UnsupportedProviderIsCheckedBeforeTheKey) {
  // The key is missing as well, so both checks would fail. Getting the provider's debug_info and
  // not MISSING_KEY_INFO fixes their order.
  env.set("MEMORY_PROVIDER", "other");
  EXPECT_EQ(configuration_error_info([] { build_from_env(); }), PROVIDER_SOURCE_INFO);
}

TEST_F(BuildFromEnvTest, TimeoutValues) {
  env.set("MEM0_API_KEY", "k");
  struct Case {
    std::string raw;
    int expected;
  };
  // Zero and negative numbers pass through unchanged, and single underscores between digits are
  // dropped, so "1_000" gives 1000. Values outside the range of int are clamped to the nearest
  // limit instead of raising; the last row does not fit 64 bits either and still gives INT_MAX.
  const Case cases[] = {{"0", 0},          {"-5", -5},           {"+12", 12},
                        {"1_000", 1000},   {"\t60\n", 60},       {"99999999999", INT_MAX},
                        {"-99999999999", INT_MIN},
                        {"99999999999999999999999", INT_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    env.set("TIMEOUT_SEC", c.raw);
    EXPECT_EQ(as_mem0(build_from_env())->timeout_sec, c.expected);
  }
}

TEST_F(BuildFromEnvTest, MalformedTimeoutIsAPlainValueErrorRaisedBeforeTheProviderCheck) {
  struct Case {
    std::string raw;
    std::string message;
  };
  const std::string prefix = "TIMEOUT_SEC must be a whole number of seconds, got ";
  // A value containing a single quote is shown in double quotes. Long values are cut at 100 bytes:
  // in the x row the two-byte character occupies bytes 100 and 101, so the cut moves back to 99.
  // The row of nines shows exactly 100 of its 250, and its final "s" is what makes it malformed
  // rather than clamped.
  const Case cases[] = {{"abc", prefix + "'abc'"},
                        {"   ", prefix + "'   '"},
                        {"1.5", prefix + "'1.5'"},
                        {"1__0", prefix + "'1__0'"},
                        {"it's", prefix + "\"it's\""},
                        // A long value is quoted in part, never split inside a character.
                        {std::string(99, 'x') + "\xc3\xa9tail", prefix + "'" + std::string(99, 'x') + "'..."},
                        {std::string(250, '9') + "s", prefix + "'" + std::string(100, '9') + "'..."}};
  env.set("MEMORY_PROVIDER", "unsupported");  // would fail too, but later
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    env.set("TIMEOUT_SEC", c.raw);
    try {
      build_from_env();
      ADD_FAILURE() << "expected ValueError";
    } catch (const MemoryConfigurationError&) {
      // This handler stands ahead of the ValueError one so that a configuration error cannot pass
      // for the plain ValueError expected here.
      ADD_FAILURE() << "the configuration error came first";
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.class_name(), "ValueError");
      EXPECT_EQ(error.message(), c.message);
      EXPECT_TRUE(error.cause()) << "the parse error is kept as the cause";
    }
  }
}

TEST_F(BuildFromEnvTest, EveryCallReadsTheEnvironmentAgainAndBuildsANewClient) {
  env.set("MEM0_API_KEY", "first");
  auto a = build_from_env();
  env.set("MEM0_API_KEY", "second");
  // The first client is still held while the second is built, so unequal pointers really mean two
  // objects, not a reused address. Its key staying "first" shows the variable is read when the
  // client is built, not on later access.
  auto b = build_from_env();
  EXPECT_NE(a, b);
  EXPECT_EQ(as_mem0(a)->api_key, "first");
  EXPECT_EQ(as_mem0(b)->api_key, "second");
}

// ---- Path selection ------------------------------------------------------------------------

TEST_F(BuildFromEnvTest, AnAbsentOrEmptyConfigurationTakesTheHttpPath) {
  env.set("MEM0_API_KEY", "k");
  // std::monostate stands for no configuration at all; the next call passes an empty mapping,
  // which must lead to the same path.
  EXPECT_NE(as_mem0(build_from_env(std::nullopt, std::nullopt, std::nullopt, std::monostate{})), nullptr);
  EXPECT_NE(as_mem0(build_from_env(std::nullopt, std::nullopt, std::nullopt, host::Value::map({}))), nullptr);
  // The empty mapping really consults the environment.
  env.unset("MEM0_API_KEY");
  EXPECT_EQ(configuration_error_info(
                [] { build_from_env(std::nullopt, std::nullopt, std::nullopt, host::Value::map({})); }),
            MISSING_KEY_INFO);
}

TEST_F(BuildFromEnvTest, APresentConfigurationGoesToTheBackendResolver) {
  // None of the HTTP path's variables is consulted: an unsupported provider and no key do not
  // matter; the resolver's own refusal comes through unchanged. (Configurations no backend
  // adapter accepts, so the resolver's refusal is what shows the path taken.)
  env.set("MEMORY_PROVIDER", "unsupported");
  const MemoryConfigInput configs[] = {
      MemoryManagerConfig(host::Value::map({}), "elsewhere"),  // an object counts even when empty
      host::Value::map({{"memory_store", host::Value::map({})}}),
      host::Value("text"),  // any truthy payload goes this way and is refused there
  };
  for (const MemoryConfigInput& config : configs) {
    try {
      // Had the HTTP path been taken, the unsupported provider would raise
      // MemoryConfigurationError, which the first handler reports. The refusal text then confirms
      // that the resolver was reached.
      build_from_env("ignored-key", "i", "http://ignored", config);
      ADD_FAILURE() << "expected the resolver's ValueError";
    } catch (const MemoryConfigurationError&) {
      ADD_FAILURE() << "the HTTP path was taken";
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.message(), NO_ADAPTER);
    }
  }
}

// Accepts every configuration and records what it is asked to build from.
class RecordingAdapter : public backends::BaseMemoryBackendAdapter {
 public:
  std::string_view backend_key() const noexcept override { return "recording"; }
  // Accepting everything keeps adapter selection from deciding the outcome, so the test sees only
  // what is handed over.
  bool can_handle_config(const MemoryConfigInput&) const override { return true; }
  std::unique_ptr<clients::BaseMemoryClient> build_configured_client(
      backends::ConfiguredClientArgs args) const override {
    built.push_back(std::move(args));
    // A fake client of a distinct type lets the test recognise that the returned client came from
    // this adapter.
    return std::make_unique<test_support::FakeMemoryClient>();
  }

  // Mutable because build_configured_client is const and the adapters are passed on as pointers to
  // const.
  mutable std::vector<backends::ConfiguredClientArgs> built;
};

TEST_F(BuildFromEnvTest, ConfiguredPathHandsTheInstructionAndTimeoutToTheAdapter) {
  struct Case {
    const char* name;
    std::optional<std::string> instruction;
    std::optional<std::string> timeout_env;
    int timeout_sec;
  };
  // The instruction is compared as an optional, so an absent one and an empty one must both arrive
  // as given. An empty TIMEOUT_SEC falls back to 30, whereas one of blanks only is malformed.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, 30},
      {"empty timeout counts as unset", "Keep drinks", "", 30},
      {"both given", "Keep drinks", "45", 45},
      {"read as int() reads", "", " -7 ", -7},
  };
  // The HTTP path's variables would fail it; the configured path must not read them.
  env.set("MEMORY_PROVIDER", "unsupported");
  const auto adapter = std::make_shared<RecordingAdapter>();
  // The list shares ownership of the recorder but sees it as const; `adapter` keeps the non-const
  // view needed to clear and inspect the recordings.
  const std::vector<std::shared_ptr<const backends::BaseMemoryBackendAdapter>> adapters{adapter};
  const MemoryConfigInput config = host::Value::map({{"memory_store", host::Value::map({})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.timeout_env) env.set("TIMEOUT_SEC", *c.timeout_env); else env.unset("TIMEOUT_SEC");
    // Without this the second row would find two recordings, and index 0 would still be the first
    // row's.
    adapter->built.clear();
    auto client = detail::build_from_env("ignored-key", c.instruction, "http://ignored", config, adapters);
    EXPECT_NE(std::dynamic_pointer_cast<test_support::FakeMemoryClient>(client), nullptr);
    ASSERT_EQ(adapter->built.size(), 1u);
    EXPECT_EQ(adapter->built[0].instruction, c.instruction);
    EXPECT_EQ(adapter->built[0].timeout_sec, c.timeout_sec);
    // std::get throws when the variant holds another alternative, so this checks the kind of
    // configuration as well as its content.
    EXPECT_EQ(std::get<host::Value>(adapter->built[0].config), std::get<host::Value>(config));
  }
}

TEST_F(BuildFromEnvTest, ConfiguredPathParsesTheTimeoutFirst) {
  env.set("TIMEOUT_SEC", "soon");
  try {
    // The resolver refuses this configuration with NO_ADAPTER, so receiving the timeout message
    // instead shows that parsing comes before resolution.
    build_from_env(std::nullopt, std::nullopt, std::nullopt,
                   MemoryManagerConfig(host::Value::map({}), "elsewhere"));
    ADD_FAILURE() << "expected ValueError";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), "TIMEOUT_SEC must be a whole number of seconds, got 'soon'");
  }
}

// ---- build_memory_client -------------------------------------------------------------------

TEST(BuildMemoryClient, ProviderNameInAnyCaseBuildsMem0Client) {
  for (const char* name : {"mem0", "MEM0", "Mem0"}) {
    // Designated initializers must follow the declaration order of the struct's members, so
    // reordering those members breaks these calls.
    auto client = as_mem0(build_memory_client(name, {.api_key = "k", .instruction = "i", .timeout_sec = 9,
                                                     .host = "http://127.0.0.1:9"}));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->api_key, "k");
    EXPECT_EQ(client->instruction, "i");
    EXPECT_EQ(client->timeout_sec, 9);
    EXPECT_EQ(client->host, "http://127.0.0.1:9");
  }
  EXPECT_NE(as_mem0(build_memory_client(MemoryProviderType::MEM0, {.api_key = "k"})), nullptr);
}

TEST(BuildMemoryClient, UnsupportedProviderRaisesWhateverTheOtherArguments) {
  const Json expected = {{"class_name", "MemoryConfigurationError"}, {"operation", "memory.build_client"}};
  // Unlike an empty MEMORY_PROVIDER, an empty name here is refused and does not select mem0.
  // Blanks are not trimmed here either.
  for (const char* name : {"openai", "", " mem0", "MEM0 ", "zep"}) {
    SCOPED_TRACE(name);
    std::string message;
    EXPECT_EQ(configuration_error_info([&] { build_memory_client(name, {.api_key = "k"}); }, &message),
              expected);
    EXPECT_EQ(message,
              "The configured memory provider is not supported. Choose a supported provider and try again.");
    // No api_key either: the provider check still comes first.
    EXPECT_EQ(configuration_error_info([&] { build_memory_client(name); }), expected);
  }
}

TEST(BuildMemoryClient, MissingKeyFailsInTheConstructor) {
  try {
    // The provider is valid, so construction is reached, and a missing key surfaces as TypeError
    // rather than the MemoryConfigurationError that build_from_env raises. Giving a host does not
    // make up for the key.
    build_memory_client("mem0", {.host = "http://127.0.0.1:9"});
    ADD_FAILURE() << "expected TypeError";
  } catch (const host::TypeError& error) {
    EXPECT_EQ(error.message(), "Mem0Client.__init__() missing 1 required keyword-only argument: 'api_key'");
  }
}

}  // namespace
}  // namespace vesk_memory::builder
