// build_default_knowledge_client: where each Neo4j setting comes from, how the pool size is
// read, which error wins, and the built client over the Neo4j stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "support/env.hpp"
#include "support/neo4j_server.hpp"
#include "support/run_task.hpp"
#include "vesk_datastore/graph/neo4j_graph_data_store.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/knowledge/builders/builders.hpp"
#include "vesk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"

namespace vesk_memory::knowledge {
namespace {

using builder::MemoryConfigInput;
using builder::MemoryManagerConfig;
using host::Value;
using test_support::ScopedEnv;

const std::string kConnectionError =
    "Knowledge graph requires Neo4j connection settings. Set config.knowledge_graph.graph_data_store.config or "
    "NEO4J_URI/USER/PASSWORD.";
const std::string kIntegerError = "Knowledge graph integer configuration must be a valid integer";
const std::string kPoolRefused = "max_connection_pool_size must be at least 1";

// Unsets every variable the builder reads, then applies `changes`.
void neo4j_env(ScopedEnv& env, const std::vector<ScopedEnv::Change>& changes = {}) {
  for (const char* name : {"KNOWLEDGE_GRAPH_STORE_PROVIDER", "NEO4J_URI", "NEO4J_USER", "NEO4J_PASSWORD",
                           "NEO4J_MAX_CONNECTION_POOL_SIZE"})
    env.unset(name);
  for (const auto& [name, value] : changes) env.set(name, *value);
}

// {"knowledge_graph": {"graph_data_store": store_entry}} as a plain configuration.
Value with_store(Value store_entry) {
  return Value::map({{"knowledge_graph", Value::map({{"graph_data_store", std::move(store_entry)}})}});
}

// A graph_data_store entry with these provider options and, when given, this provider.
Value store_entry(Value options, std::optional<Value> provider = std::nullopt) {
  Value entry = Value::map({{"config", std::move(options)}});
  if (provider) entry["provider"] = *provider;
  return entry;
}

std::shared_ptr<vesk_datastore::Neo4jGraphDataStore> built_store(const MemoryConfigInput& config) {
  auto client = std::dynamic_pointer_cast<GraphDataStoreKnowledgeClient>(build_default_knowledge_client(config));
  if (!client) throw std::logic_error("not a GraphDataStoreKnowledgeClient");
  auto store = std::dynamic_pointer_cast<vesk_datastore::Neo4jGraphDataStore>(client->graph_data_store());
  if (!store) throw std::logic_error("not a Neo4jGraphDataStore");
  return store;
}

// The message of the error the build raises, or "" when it succeeds.
std::string build_error(const MemoryConfigInput& config) {
  try {
    build_default_knowledge_client(config);
  } catch (const host::BaseException& error) {
    return error.class_name() + ": " + error.message();
  }
  return "";
}

// ---- Where each setting comes from ----------------------------------------------------------

struct SourceCase {
  std::string name;
  std::vector<ScopedEnv::Change> env;
  MemoryConfigInput config;
  std::string uri;
  std::string user;
  int pool_size;
};

TEST(KnowledgeClientBuilder, EachSettingFromTheSectionElseItsVariable) {
  const std::vector<ScopedEnv::Change> full_env = {
      {"NEO4J_URI", "neo4j://env.example"}, {"NEO4J_USER", "env-user"}, {"NEO4J_PASSWORD", "env-pw"}};
  const Value only_text_to_graph =
      Value::map({{"knowledge_graph", Value::map({{"text_to_graph", Value::map({{"model_id", "m"}})}})}});
  const SourceCase cases[] = {
      {"nothing given", full_env, std::monostate{}, "neo4j://env.example", "env-user", 100},
      {"configuration object without a store entry", full_env,
       MemoryManagerConfig(Value::map({}), "mem0", only_text_to_graph),
       "neo4j://env.example", "env-user", 100},
      {"knowledge_graph entry not a mapping", full_env, Value::map({{"knowledge_graph", "neo4j"}}),
       "neo4j://env.example", "env-user", 100},
      {"section uri wins, the rest from the environment", full_env,
       with_store(store_entry(Value::map({{"uri", " bolt://section.example "}}))), "bolt://section.example",
       "env-user", 100},
      {"section wins for every setting", full_env,
       with_store(store_entry(Value::map({{"uri", "http://127.0.0.1:7474"}, {"user", "section-user"},
                                          {"password", "pw"}, {"max_connection_pool_size", 7}}))),
       "http://127.0.0.1:7474", "section-user", 7},
      {"empty section values fall back", full_env,
       with_store(store_entry(Value::map({{"uri", ""}, {"user", Value()}, {"max_connection_pool_size", 0}}))),
       "neo4j://env.example", "env-user", 100},
      {"a number user is its text", full_env, with_store(store_entry(Value::map({{"user", 42}}))),
       "neo4j://env.example", "42", 100},
      {"provider neo4j between blanks", full_env, with_store(store_entry(Value::map({}), Value(" neo4j "))),
       "neo4j://env.example", "env-user", 100},
      {"blank provider means neo4j", full_env, with_store(store_entry(Value::map({}), Value("   "))),
       "neo4j://env.example", "env-user", 100},
      {"section provider hides the variable's",
       {{"KNOWLEDGE_GRAPH_STORE_PROVIDER", "memgraph"}, full_env[0], full_env[1], full_env[2]},
       with_store(store_entry(Value::map({}), Value("neo4j"))), "neo4j://env.example", "env-user", 100},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    neo4j_env(env, c.env);
    const auto store = built_store(c.config);
    EXPECT_EQ(store->uri(), c.uri);
    EXPECT_EQ(store->user(), c.user);
    EXPECT_EQ(store->max_connection_pool_size(), c.pool_size);
  }
}

// ---- The pool size ------------------------------------------------------------------------------

struct PoolCase {
  std::string name;
  Value section;                   // null: no section value
  std::optional<std::string> env;  // the variable; nothing: unset
  std::optional<int> pool_size;    // nothing: the build fails
  std::string error;               // the failure's message
  std::string cause_class;         // the failure's cause, for the integer error
};

TEST(KnowledgeClientBuilder, PoolSizeIsReadAsAnInteger) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const PoolCase cases[] = {
      {"section 0 counts as unset", 0, std::nullopt, 100},
      {"section 0 falls back to the variable", 0, "30", 30},
      {"section text 0 is zero and the store refuses it", "0", std::nullopt, std::nullopt, kPoolRefused},
      {"negative value reaches the store", -3, std::nullopt, std::nullopt, kPoolRefused},
      {"float truncated", 12.7, std::nullopt, 12},
      {"true is one", true, std::nullopt, 1},
      {"section text with blanks", " 25 ", std::nullopt, 25},
      {"section text with underscores", "1_000", std::nullopt, 1000},
      {"variable 25", Value(), "25", 25},
      {"variable with blanks", Value(), " 25 ", 25},
      {"empty variable gives the default", Value(), "", 100},
      {"variable of letters", Value(), "abc", std::nullopt, kIntegerError, "ValueError"},
      {"variable holding a fraction", Value(), "1.5", std::nullopt, kIntegerError, "ValueError"},
      {"variable of blanks", Value(), "   ", std::nullopt, kIntegerError, "ValueError"},
      {"section text of blanks", "  ", std::nullopt, std::nullopt, kIntegerError, "ValueError"},
      {"beyond int", 3000000000LL, std::nullopt, std::nullopt, kIntegerError, "OverflowError"},
      {"text beyond 64 bits", "99999999999999999999", std::nullopt, std::nullopt, kIntegerError, "OverflowError"},
      {"float beyond int", 1e12, std::nullopt, std::nullopt, kIntegerError, "OverflowError"},
      {"NaN", nan, std::nullopt, std::nullopt, kIntegerError, "ValueError"},
      {"infinity", inf, std::nullopt, std::nullopt, kIntegerError, "OverflowError"},
      {"a list", Value::list({25}), std::nullopt, std::nullopt, kIntegerError, "TypeError"},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    neo4j_env(env);
    if (c.env) env.set("NEO4J_MAX_CONNECTION_POOL_SIZE", *c.env);
    Value options = Value::map({{"uri", "neo4j://db.example"}, {"user", "u"}, {"password", "p"}});
    if (!c.section.is_null()) options["max_connection_pool_size"] = c.section;
    const Value config = with_store(store_entry(options));
    if (c.pool_size) {
      EXPECT_EQ(built_store(config)->max_connection_pool_size(), *c.pool_size);
      continue;
    }
    try {
      build_default_knowledge_client(config);
      ADD_FAILURE() << "expected ValueError";
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.message(), c.error);
      if (!c.cause_class.empty()) {
        const host::BaseException* cause = host::as_base_exception(error.cause());
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->class_name(), c.cause_class);
      }
    }
  }
}

// ---- Which error wins ------------------------------------------------------------------------------

struct ErrorCase {
  std::string name;
  std::vector<ScopedEnv::Change> env;
  Value config;
  std::string error;  // class name and message
};

TEST(KnowledgeClientBuilder, ProviderThenConnectionSettingsThenPoolSize) {
  const Value complete = Value::map({{"uri", "neo4j://db.example"}, {"user", "u"}, {"password", "p"}});
  const ErrorCase cases[] = {
      {"provider spelled with a capital", {}, with_store(store_entry(complete, Value("Neo4j"))),
       "ValueError: Unsupported knowledge graph store provider: Neo4j"},
      {"provider from the variable when the section names none", {{"KNOWLEDGE_GRAPH_STORE_PROVIDER", " memgraph "}},
       with_store(store_entry(complete)), "ValueError: Unsupported knowledge graph store provider: memgraph"},
      {"a number provider as text", {}, with_store(store_entry(complete, Value(5))),
       "ValueError: Unsupported knowledge graph store provider: 5"},
      {"provider before missing settings", {}, with_store(store_entry(Value::map({}), Value("memgraph"))),
       "ValueError: Unsupported knowledge graph store provider: memgraph"},
      {"nothing at all", {}, Value(), "ValueError: " + kConnectionError},
      {"only the password missing", {{"NEO4J_URI", "neo4j://db.example"}, {"NEO4J_USER", "u"}}, Value(),
       "ValueError: " + kConnectionError},
      {"blank section uri hides the variable", {{"NEO4J_URI", "neo4j://db.example"}},
       with_store(store_entry(Value::map({{"uri", "  "}, {"user", "u"}, {"password", "p"}}))),
       "ValueError: " + kConnectionError},
      {"missing settings before a bad pool size", {{"NEO4J_MAX_CONNECTION_POOL_SIZE", "abc"}},
       with_store(store_entry(Value::map({{"uri", "neo4j://db.example"}, {"user", "u"}}))),
       "ValueError: " + kConnectionError},
      {"store entry not a mapping", {}, with_store(Value("neo4j")),
       "TypeError: knowledge_graph.graph_data_store must be a mapping, not str"},
      {"store entry null", {}, with_store(Value()),
       "TypeError: knowledge_graph.graph_data_store must be a mapping, not NoneType"},
      {"provider options not a mapping", {}, with_store(Value::map({{"config", Value::list({"neo4j://x"})}})),
       "TypeError: knowledge_graph.graph_data_store.config must be a mapping, not list"},
      {"a number uri reaches the store as text", {},
       with_store(store_entry(Value::map({{"uri", 7687}, {"user", "u"}, {"password", "p"}}))),
       "ValueError: Neo4j URI is not a valid absolute URI"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    neo4j_env(env, c.env);
    EXPECT_EQ(build_error(c.config), c.error);
  }
}

TEST(KnowledgeClientBuilder, NoMessageQuotesAConnectionSetting) {
  const std::string uri = "neo4j://graph-host-7f3a.example";
  const std::string user = "user-7f3a";
  const std::string password = "password-7f3a";
  const Value refused_uri = Value::map({{"uri", "bolt://" + user + ":" + password + "@graph-host-7f3a.example"},
                                        {"user", user}, {"password", password}});
  const Value configs[] = {
      with_store(store_entry(Value::map({{"uri", uri}, {"user", user}}))),
      with_store(store_entry(Value::map({{"uri", uri}, {"user", user}, {"password", password}}), Value("neo4j5"))),
      with_store(store_entry(Value::map({{"uri", uri}, {"user", user}, {"password", password},
                                         {"max_connection_pool_size", "many"}}))),
      with_store(store_entry(Value::map({{"uri", uri}, {"user", user}, {"password", password},
                                         {"max_connection_pool_size", -1}}))),
      with_store(store_entry(refused_uri)),
  };
  for (const Value& config : configs) {
    ScopedEnv env;
    neo4j_env(env);
    const std::string message = build_error(config);
    SCOPED_TRACE(message);
    EXPECT_FALSE(message.empty());
    for (const std::string& secret : {std::string("7f3a"), user, password}) EXPECT_EQ(message.find(secret), std::string::npos);
  }
}

TEST(KnowledgeClientBuilder, LeavesTheConfigurationAsItWas) {
  ScopedEnv env;
  neo4j_env(env);
  const Value section_store =
      store_entry(Value::map({{"uri", " neo4j://db.example "}, {"user", " u "}, {"password", " p "},
                              {"max_connection_pool_size", " 9 "}}),
                  Value(" neo4j "));
  const Value plain = with_store(section_store);
  const Value plain_before = plain;
  const MemoryManagerConfig object(Value::map({}), "mem0", plain);
  const Value options_before = object.get_backend_options();

  EXPECT_EQ(built_store(plain)->max_connection_pool_size(), 9);
  EXPECT_EQ(built_store(object)->user(), "u");
  EXPECT_EQ(plain, plain_before);
  EXPECT_EQ(object.get_backend_options(), options_before);
}

// ---- Over the Neo4j stand-in ---------------------------------------------------------------------

TEST(KnowledgeClientBuilder, BuiltClientReachesTheStandInWithTheResolvedCredentials) {
  test_support::Neo4jServer server({.user = "graph-user", .password = "s3cret"});
  ScopedEnv env;
  neo4j_env(env);
  env.set("NEO4J_URI", server.base_url()).set("NEO4J_USER", "graph-user").set("NEO4J_MAX_CONNECTION_POOL_SIZE", "3");
  // The password comes from the section, blanks around it trimmed.
  const Value config = with_store(store_entry(Value::map({{"password", "  s3cret  "}})));

  auto client = std::dynamic_pointer_cast<GraphDataStoreKnowledgeClient>(build_default_knowledge_client(config));
  ASSERT_NE(client, nullptr);
  auto store = std::dynamic_pointer_cast<vesk_datastore::Neo4jGraphDataStore>(client->graph_data_store());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->uri(), server.base_url());
  EXPECT_EQ(store->user(), "graph-user");
  EXPECT_EQ(store->max_connection_pool_size(), 3);

  const auto facts = test_support::run_task([&]() -> host::Task<std::vector<KnowledgeFact>> {
    auto found = co_await client->traverse({.seeds = {{.node_properties = {{"name", "Ana"}}}}, .user_id = "u1"});
    co_await client->aclose();
    co_return found;
  }());
  EXPECT_TRUE(facts.empty());
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests)
    EXPECT_EQ(request.headers.get("Authorization"), "Basic Z3JhcGgtdXNlcjpzM2NyZXQ=");  // graph-user:s3cret
}

}  // namespace
}  // namespace vesk_memory::knowledge
