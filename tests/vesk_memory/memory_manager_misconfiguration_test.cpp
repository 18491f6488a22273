// A host that gets its configuration wrong learns so, and learns what: a mistake that can be
// seen without contacting anything (an unknown store, a key typo, a value of the wrong kind or
// out of range) stops the manager, and the client factory, from being built, naming the key and
// the value (never a secret); a mistake only the running system meets (a store where nothing
// listens, a service answering a web page) keeps each operation's empty answer and is told in
// one warning naming its cause: the message, the endpoint, the status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/configs/embeddings.hpp"
#include "mem0/configs/llms.hpp"
#include "mem0/llms/openai.hpp"
#include "mem0/utils/factory.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/builder/build_memory_client.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/configuration/config_checks.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_misconfiguration_test {
namespace {

using builder::MemoryConfigInput;
using builder::MemoryManagerConfigBuilder;
using host::Json;
using host::Value;

constexpr int MISCONFIG_DIMS = 16;

// A configuration that builds: the Elasticsearch store, a local embedder, an OpenAI-compatible
// model. Nothing is contacted while a manager is built.
void configure_working_stack(MemoryManagerConfigBuilder& b) {
  b.memory_store.register_("elasticsearch", Value::Map{{"host", "http://127.0.0.1:9"},
                                                       {"collection_name", "memories"},
                                                       {"embedding_model_dims", MISCONFIG_DIMS}});
  b.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                            vesk_inference::HashingEMInvoker::Options{.dimensions = MISCONFIG_DIMS}),
                        {.embedding_dims = MISCONFIG_DIMS});
  b.llm.register_(std::make_shared<vesk_inference::OpenAILMInvoker>(
      vesk_inference::OpenAILMInvoker::Options{.model_name = "gpt-test", .api_key = "sk-model-5150"}));
}

// The working stack with the store's settings replaced.
MemoryConfigInput with_store(const char* provider, Value::Map settings) {
  MemoryManagerConfigBuilder b;
  configure_working_stack(b);
  b.memory_store.register_(provider, std::move(settings));
  return b.build();
}

MemoryConfigInput with_section(const char* section, const char* provider, Value settings) {
  MemoryManagerConfigBuilder b;
  configure_working_stack(b);
  b.set_provider_config(section, provider, std::move(settings));
  return b.build();
}

// A plain map in the public shape, built from the working stack plus `extra` sections.
MemoryConfigInput public_map_with(const char* key, Value section) {
  MemoryManagerConfigBuilder b;
  configure_working_stack(b);
  Value payload = b.build().to_dict();
  payload[key] = std::move(section);
  return payload;
}

MemoryConfigInput native_map(Value vector_store) {
  return Value::map({{"version", "v1.1"}, {"vector_store", std::move(vector_store)}});
}

Value section_of(const char* provider, Value settings) {
  return Value::map({{"provider", provider}, {"config", std::move(settings)}});
}

struct StaticMisconfiguration {
  const char* name;
  std::function<MemoryConfigInput()> config;
  const char* key;      // the dotted path named
  const char* problem;  // debug_info "problem"
  const char* said;     // a fragment of the message
  const char* hidden;   // a fragment the message must not hold (a secret); may be null
};

const std::vector<StaticMisconfiguration>& static_misconfigurations() {
  static const std::vector<StaticMisconfiguration> all = {
      {"store named sqlite", [] { return with_store("sqlite", {{"path", "/tmp/m.db"}}); }, "memory_store.provider",
       "unknown_provider", "unknown memory store provider 'sqlite'; known: ", nullptr},
      {"store name with a slip", [] { return with_store("elasticsaerch", {{"host", "http://h:9200"}}); },
       "memory_store.provider", "unknown_provider", "(did you mean 'elasticsearch'?)", nullptr},
      {"store key typo",
       [] { return with_store("elasticsearch", {{"host", "http://h:9200"}, {"colection_name", "memories"}}); },
       "memory_store.config.colection_name", "unknown_key", "unknown key (did you mean 'collection_name'?)", nullptr},
      {"dimensions as a text",
       [] { return with_store("elasticsearch", {{"host", "http://h:9200"}, {"embedding_model_dims", "1536"}}); },
       "memory_store.config.embedding_model_dims", "wrong_type", "must be an integer, got text '1536'", nullptr},
      {"dimensions zero",
       [] { return with_store("elasticsearch", {{"host", "http://h:9200"}, {"embedding_model_dims", 0}}); },
       "memory_store.config.embedding_model_dims", "out_of_range", "must be at least 1, got 0", nullptr},
      {"dimensions negative", [] { return with_store("memory", {{"embedding_model_dims", -16}}); },
       "memory_store.config.embedding_model_dims", "out_of_range", "must be at least 1, got -16", nullptr},
      {"search threads zero", [] { return with_store("memory", {{"search_threads", 0}}); },
       "memory_store.config.search_threads", "out_of_range", "must be from 1 to 256, got 0", nullptr},
      {"search threads beyond any machine", [] { return with_store("memory", {{"search_threads", 100000}}); },
       "memory_store.config.search_threads", "out_of_range", "must be from 1 to 256, got 100000", nullptr},
      {"search threads as a text", [] { return with_store("memory", {{"search_threads", "4"}}); },
       "memory_store.config.search_threads", "wrong_type", "must be an integer, got text '4'", nullptr},
      {"port out of range", [] { return with_store("elasticsearch", {{"host", "h"}, {"port", 92000}}); },
       "memory_store.config.port", "out_of_range", "must be from 1 to 65535, got 92000", nullptr},
      {"password of the wrong kind, never shown",
       [] { return with_store("elasticsearch", {{"host", "h"}, {"password", 424242}}); },
       "memory_store.config.password", "wrong_type", "must be a text, got integer ***", "424242"},
      {"unknown secret-looking key, never shown",
       [] { return with_store("elasticsearch", {{"host", "h"}, {"apikey", "s3cr3t-value"}}); },
       "memory_store.config.apikey", "unknown_key", "(did you mean 'api_key'?)", "s3cr3t-value"},
      {"embedder width other than the store's",
       [] { return with_section("embedding", "openai", Value::map({{"embedding_dims", 1536}})); },
       "embedding.config.embedding_dims", "out_of_range",
       "must equal memory_store.config.embedding_model_dims (16), got 1536", nullptr},
      {"unknown embedder provider",
       [] { return with_section("embedding", "hugginface", Value::map({{"model", "m"}})); }, "embedding.provider",
       "unknown_provider", "unknown embedder provider 'hugginface'", nullptr},
      {"embedder dimensions as a float",
       [] { return with_section("embedding", "openai", Value::map({{"embedding_dims", 1536.0}})); },
       "embedding.config.embedding_dims", "wrong_type", "must be an integer, got number 1536.0", nullptr},
      {"unknown model provider", [] { return with_section("llm", "anthropic", Value::map({{"model", "m"}})); },
       "llm.provider", "unknown_provider", "unknown language model provider 'anthropic'", nullptr},
      {"model max_tokens zero", [] { return with_section("llm", "openai", Value::map({{"max_tokens", 0}})); },
       "llm.config.max_tokens", "out_of_range", "must be at least 1, got 0", nullptr},
      {"model temperature negative", [] { return with_section("llm", "openai", Value::map({{"temperature", -0.5}})); },
       "llm.config.temperature", "out_of_range", "must be at least 0, got -0.5", nullptr},
      {"model top_p above one", [] { return with_section("llm", "vesk_inference", Value::map({{"top_p", 1.5}})); },
       "llm.config.top_p", "out_of_range", "must be from 0 to 1, got 1.5", nullptr},
      {"model api key of the wrong kind, never shown",
       [] { return with_section("llm", "openai", Value::map({{"api_key", 98765}})); }, "llm.config.api_key",
       "wrong_type", "***", "98765"},
      {"section name typo in a plain map",
       [] { return public_map_with("rerankr", section_of("llm_reranker", Value::Map{})); }, "rerankr",
       "unknown_section", "unknown section (did you mean 'reranker'?)", nullptr},
      {"section key typo in a plain map",
       [] {
         return public_map_with("memory_store",
                                Value::map({{"provider", "elasticsearch"}, {"configs", Value::Map{}}}));
       },
       "memory_store.configs", "unknown_key", "(did you mean 'config'?)", nullptr},
      {"native store key typo",
       [] { return native_map(section_of("elasticsearch", Value::map({{"colection_name", "m"}}))); },
       "vector_store.config.colection_name", "unknown_key", "(did you mean 'collection_name'?)", nullptr},
      {"backend option with a slip",
       [] {
         MemoryManagerConfigBuilder b;
         configure_working_stack(b);
         b.set_backend_option("history_db_pth", "/tmp/history.db");
         return MemoryConfigInput(b.build());
       },
       "history_db_pth", "unknown_backend_option", "unknown backend option (did you mean 'history_db_path'?)", nullptr},
      {"native store settings not a mapping", [] { return native_map(section_of("memory", Value("m"))); },
       "vector_store.config", "wrong_type", "must be a mapping, got text 'm'", nullptr},
  };
  return all;
}

class StaticMisconfigurationTest : public ::testing::TestWithParam<StaticMisconfiguration> {
 protected:
  test_support::LoopbackManagerEnv env;
};

void expect_names_the_fault(const MemoryConfigurationError& error, const StaticMisconfiguration& c) {
  EXPECT_EQ(error.debug_info().value("key", ""), c.key);
  EXPECT_EQ(error.debug_info().value("problem", ""), c.problem);
  EXPECT_EQ(error.debug_info().value("operation", ""), "memory.check_config");
  EXPECT_TRUE(error.message().starts_with(std::string(c.key) + ": ")) << error.message();
  EXPECT_NE(error.message().find(c.said), std::string::npos) << error.message();
  if (c.hidden != nullptr) {
    EXPECT_EQ(error.message().find(c.hidden), std::string::npos) << error.message();
    EXPECT_EQ(error.debug_info().dump().find(c.hidden), std::string::npos);
  }
}

TEST_P(StaticMisconfigurationTest, TheManagerIsNotBuiltAndTheErrorNamesTheKey) {
  const StaticMisconfiguration& c = GetParam();
  try {
    MemoryManager manager({.config = c.config()});
    ADD_FAILURE() << "the manager was built";
  } catch (const MemoryConfigurationError& error) {
    expect_names_the_fault(error, c);
  }
}

TEST_P(StaticMisconfigurationTest, TheClientFactoryRefusesItTooAsAValueError) {
  const StaticMisconfiguration& c = GetParam();
  try {
    builder::build_from_env(std::nullopt, std::nullopt, std::nullopt, c.config());
    ADD_FAILURE() << "a client was built";
  } catch (const host::ValueError& error) {
    const auto* configuration = dynamic_cast<const MemoryConfigurationError*>(&error);
    ASSERT_NE(configuration, nullptr) << error.class_name();
    expect_names_the_fault(*configuration, c);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StaticMisconfigurationTest, ::testing::ValuesIn(static_misconfigurations()),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// ---- Runtime failures ----------------------------------------------------------------------------

struct RuntimeMisconfiguration {
  const char* name;
  // The manager's options; `endpoint` receives the "host:port" the failure must name, when it
  // has one (an embedded store has none).
  std::function<MemoryManager::Options(test_support::HttpServer& service, std::string& endpoint,
                                       const std::string& data_dir)>
      options;
  // How the service answers (unused by the rows that reach no service).
  test_support::HttpReply answer;
  const char* cause;              // the words that tell the cause: in exactly one line
  std::vector<const char*> said;  // further fragments of that line
  bool listing_fails = true;      // false: a listing, which embeds nothing, still answers
};

MemoryManager::Options engine_over_closed_store(test_support::HttpServer&, std::string& endpoint, const std::string&) {
  const std::uint16_t port = test_support::closed_loopback_port();
  endpoint = "127.0.0.1:" + std::to_string(port);
  MemoryManagerConfigBuilder b;
  configure_working_stack(b);
  b.memory_store.register_("elasticsearch", Value::Map{{"host", "http://127.0.0.1:" + std::to_string(port)},
                                                       {"collection_name", "memories"},
                                                       {"embedding_model_dims", MISCONFIG_DIMS}});
  return {.config = b.build()};
}

// The same, its URL carrying the cluster's user and password.
MemoryManager::Options engine_over_closed_store_with_credentials(test_support::HttpServer&, std::string& endpoint,
                                                                 const std::string&) {
  const std::uint16_t port = test_support::closed_loopback_port();
  endpoint = "127.0.0.1:" + std::to_string(port);
  MemoryManagerConfigBuilder b;
  configure_working_stack(b);
  b.memory_store.register_("elasticsearch",
                           Value::Map{{"host", "http://elastic:pa55word-42@127.0.0.1:" + std::to_string(port)},
                                      {"collection_name", "memories"},
                                      {"embedding_model_dims", MISCONFIG_DIMS},
                                      {"api_key", "es-key-7777"}});
  return {.config = b.build()};
}

MemoryManager::Options self_hosted_service(test_support::HttpServer& service, std::string& endpoint, const std::string&) {
  endpoint = "127.0.0.1:" + std::to_string(service.port());
  return {.api_key = "server-key", .host = service.base_url()};
}

// The embedded store over the file `path`, with an embedder of `embedder_dims` declared as the
// store's width.
MemoryManager::Options embedded_store_at(const std::string& path, int store_dims = MISCONFIG_DIMS,
                                         int embedder_dims = MISCONFIG_DIMS) {
  MemoryManagerConfigBuilder b;
  configure_working_stack(b);
  b.memory_store.register_("memory", Value::Map{{"collection_name", "memories"},
                                                {"embedding_model_dims", store_dims},
                                                {"path", path}});
  b.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                            vesk_inference::HashingEMInvoker::Options{.dimensions = static_cast<std::size_t>(embedder_dims)}),
                        {.embedding_dims = store_dims});
  return {.config = b.build()};
}

// A store file holding one memory of `dims` wide vectors, written by a manager of its own.
std::string store_file_of_width(const std::string& data_dir, int dims) {
  const std::string path = data_dir + "/narrow.db";
  MemoryManager writer(embedded_store_at(path, dims, dims));
  test_support::run_task([&]() -> host::Task<void> {
    co_await writer.add({.user_id = "alice", .agent_id = "concierge",
                         .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("Alice drinks tea")},
                         .infer = false});
    co_await writer.aclose();
  }());
  return path;
}

const std::vector<RuntimeMisconfiguration>& runtime_misconfigurations() {
  static const std::vector<RuntimeMisconfiguration> all = {
      {"elasticsearch where nothing listens", &engine_over_closed_store, {}, "Connection refused",
       {"error_type=ConnectionError"}},
      {"elasticsearch with credentials where nothing listens", &engine_over_closed_store_with_credentials, {},
       "Connection refused", {"error_type=ConnectionError"}},
      {"memory service answering a web page", &self_hosted_service,
       test_support::HttpReply::text("<html><body>Welcome</body></html>", 200, "text/html; charset=utf-8"),
       "answered a body that is not JSON (status 200)", {"error_type=JSONDecodeError"}},
      {"memory service behind a proxy's error page", &self_hosted_service,
       test_support::HttpReply::text("<html><body>Bad gateway</body></html>", 502, "text/html"), "status=502",
       {"error_type=HTTPStatusError"}},
      {"store file of another width",
       [](test_support::HttpServer&, std::string&, const std::string& dir) {
         return embedded_store_at(store_file_of_width(dir, MISCONFIG_DIMS / 2));
       },
       {}, "Vector dimension mismatch",
       {"store file '", "narrow.db' holds vectors of 8 dimensions", "configured as 16", "operation=memory."}},
      {"store path that is a directory",
       [](test_support::HttpServer&, std::string&, const std::string& dir) { return embedded_store_at(dir); }, {},
       "is not a regular file", {"error_type=OSError", "memory store path "}},
      {"store path that is no SQLite file",
       [](test_support::HttpServer&, std::string&, const std::string& dir) {
         const std::string path = dir + "/notes.txt";
         std::ofstream(path) << "these are my notes, not a database\n";
         return embedded_store_at(path);
       },
       {}, "file is not a database", {"error_type=OperationalError", "/notes.txt'"}},
      {"store path under a file, so never writable",
       [](test_support::HttpServer&, std::string&, const std::string& dir) {
         std::ofstream(dir + "/notes.txt") << "a file, not a folder\n";
         return embedded_store_at(dir + "/notes.txt/memories.db");
       },
       {}, "Cannot create", {"error_type=OSError", "/notes.txt"}},
      {"embedder narrower than declared",
       [](test_support::HttpServer&, std::string&, const std::string& dir) {
         return embedded_store_at(store_file_of_width(dir, MISCONFIG_DIMS), MISCONFIG_DIMS, MISCONFIG_DIMS / 2);
       },
       {}, "the embedder answered a vector of 8 dimensions; 16 are configured", {"error_type=EmbeddingAnswerError"},
       false},
  };
  return all;
}

struct RuntimeOperation {
  const char* name;
  const char* label;  // how its lines name it
  std::function<host::Task<std::size_t>(MemoryManager&)> run;  // rows it gave
};

const RuntimeOperation RUNTIME_OPERATIONS[] = {
    {"add", "add",
     [](MemoryManager& m) -> host::Task<std::size_t> {
       co_return (co_await m.add({.user_id = "alice", .agent_id = "concierge",
                                  .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("Alice drinks tea")},
                                  .infer = false}))
           .size();
     }},
    {"search", "search",
     [](MemoryManager& m) -> host::Task<std::size_t> {
       co_return (co_await m.search({.query = "tea", .user_id = "alice", .agent_id = "concierge"})).size();
     }},
    {"list_memories", "list",
     [](MemoryManager& m) -> host::Task<std::size_t> {
       co_return (co_await m.list_memories({.user_id = "alice", .agent_id = "concierge"})).size();
     }},
};

// The lines at the default level (warning and above) holding `words`.
std::vector<std::string> lines_holding(const test_support::LogCapture& logs, const std::string& words) {
  std::vector<std::string> found;
  for (const test_support::LogRecord& record : logs.lines()) {
    if (record.level >= vesk_core::LogLevel::warning && record.text.find(words) != std::string::npos)
      found.push_back(record.text);
  }
  return found;
}

class RuntimeMisconfigurationTest : public ::testing::TestWithParam<RuntimeMisconfiguration> {
 protected:
  test_support::LoopbackManagerEnv env;
  test_support::TempDir data_dir;
};

TEST_P(RuntimeMisconfigurationTest, EachOperationGivesItsEmptyAnswerAndOneLineNamingTheCause) {
  const RuntimeMisconfiguration& c = GetParam();
  test_support::HttpServer service;
  const test_support::HttpReply answer = c.answer;
  service.set_fallback([answer](const test_support::HttpRequest&) { return answer; });
  std::string endpoint;
  MemoryManager manager(c.options(service, endpoint, data_dir.path().string()));

  test_support::LogCapture logs;
  for (const RuntimeOperation& operation : RUNTIME_OPERATIONS) {
    SCOPED_TRACE(operation.name);
    logs.clear();
    if (!c.listing_fails && std::string(operation.name) == "list_memories") {
      EXPECT_EQ(test_support::run_task(operation.run(manager)), 1u);
      EXPECT_TRUE(lines_holding(logs, "").empty()) << ::testing::PrintToString(logs.texts());
      continue;
    }
    if (std::string(operation.name) == "add" && c.answer.status >= 500) {
      // A 5xx may come after the service stored the memory, and the listing that would tell is
      // refused too: the host learns that the add may have been applied.
      EXPECT_THROW(test_support::run_task(operation.run(manager)), MemoryWriteUnconfirmedError);
    } else {
      EXPECT_EQ(test_support::run_task(operation.run(manager)), 0u);
    }
    const std::vector<std::string> naming_the_cause = lines_holding(logs, c.cause);
    ASSERT_EQ(naming_the_cause.size(), 1u) << ::testing::PrintToString(logs.texts());
    const std::string& line = naming_the_cause[0];
    if (!endpoint.empty()) EXPECT_NE(line.find("endpoint=" + endpoint), std::string::npos) << line;
    for (const char* fragment : c.said) EXPECT_NE(line.find(fragment), std::string::npos) << line << " lacks " << fragment;
    // It names the operation (or the engine's start, which the operation awaited).
    EXPECT_TRUE(line.find(operation.label) != std::string::npos || line.find("memory.initialize") != std::string::npos)
        << line;
    // No secret of the configuration: the service's key, the model's key.
    EXPECT_EQ(line.find("server-key"), std::string::npos) << line;
    const std::vector<std::string> every_line = logs.texts();
    for (const char* secret : {"sk-model-5150", "pa55word-42", "es-key-7777"}) {
      EXPECT_TRUE(std::none_of(every_line.begin(), every_line.end(),
                               [&](const std::string& text) { return text.find(secret) != std::string::npos; }))
          << secret << " reached the log";
    }
  }
  test_support::run_task(manager.aclose());
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeMisconfigurationTest, ::testing::ValuesIn(runtime_misconfigurations()),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// ---- Filters the engine cannot read ----------------------------------------------------------------

// A filter with an operator or logical key the engine does not know: each read and delete answers
// nothing, deletes nothing, and says once, at the default level, which operator and on which key.
struct UnknownFilter {
  const char* name;
  Json filter;
  std::vector<const char*> said;  // in the one line naming the cause
};

const UnknownFilter UNKNOWN_FILTERS[] = {
    {"like", {{"topic", {{"like", "foo%"}}}}, {"Unsupported filter operator: like", "'topic'"}},
    {"dollar eq", {{"topic", {{"$eq", "food"}}}}, {"Unsupported filter operator: $eq", "'topic'"}},
    {"dollar gte", {{"score", {{"$gte", 1}}}}, {"Unsupported filter operator: $gte", "'score'"}},
    {"dollar and", {{"$and", Json::array({Json{{"topic", "food"}}})}}, {"Unsupported logical filter '$and'"}},
    {"in of a text", {{"topic", {{"in", "food"}}}}, {"'in' on 'topic' takes a list of values"}},
};

class UnknownFilterTest : public ::testing::TestWithParam<test_support::OwnerRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> refuse_each_unknown_filter(MemoryManager& manager) {
  EXPECT_EQ((co_await manager.add({.user_id = "alice", .agent_id = "concierge",
                                   .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("Alice drinks tea")},
                                   .metadata = Json{{"topic", "food"}},
                                   .infer = false}))
                .size(),
            1u);
  struct Read {
    const char* name;
    std::function<host::Task<std::size_t>(const Json&)> run;
  };
  const Read reads[] = {
      {"search",
       [&](const Json& f) -> host::Task<std::size_t> {
         co_return (co_await manager.search({.query = "tea", .user_id = "alice", .agent_id = "concierge", .metadata = f,
                                             .threshold = 0.0}))
             .size();
       }},
      {"list_memories",
       [&](const Json& f) -> host::Task<std::size_t> {
         co_return (co_await manager.list_memories({.user_id = "alice", .agent_id = "concierge", .metadata = f})).size();
       }},
      {"delete",
       [&](const Json& f) -> host::Task<std::size_t> {
         co_return (co_await manager.delete_({.user_id = "alice", .agent_id = "concierge", .metadata = f})).size();
       }},
  };
  test_support::LogCapture logs;
  for (const UnknownFilter& c : UNKNOWN_FILTERS) {
    for (const Read& read : reads) {
      SCOPED_TRACE(std::string(c.name) + ", " + read.name);
      logs.clear();
      EXPECT_EQ(co_await read.run(c.filter), 0u);
      const std::vector<std::string> naming = lines_holding(logs, c.said.front());
      EXPECT_EQ(naming.size(), 1u) << ::testing::PrintToString(logs.texts());
      for (const std::string& line : naming) {
        for (const char* fragment : c.said) EXPECT_NE(line.find(fragment), std::string::npos) << line;
      }
    }
  }
  EXPECT_EQ((co_await manager.list_memories({.user_id = "alice", .agent_id = "concierge"})).size(), 1u);
  co_await manager.aclose();
}

TEST_P(UnknownFilterTest, NothingIsAnsweredOrDeletedAndOneLineNamesTheOperator) {
  test_support::OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  test_support::run_task(refuse_each_unknown_filter(manager));
}

const test_support::OwnerRoadCase ENGINE_ROADS[] = {test_support::OWNER_ROADS[0], test_support::OWNER_ROADS[1]};

INSTANTIATE_TEST_SUITE_P(EngineRoads, UnknownFilterTest, ::testing::ValuesIn(ENGINE_ROADS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeMisconfigurationThroughTheClient, TheProviderErrorNamesItsClassAndTheLogWhere) {
  // A host calling the memory client itself gets the public provider error: the failure's class
  // in its record, no link to the failure itself; the warning of the cause says where.
  test_support::LoopbackManagerEnv env;
  test_support::HttpServer unused;
  std::string endpoint;
  MemoryManager manager(engine_over_closed_store(unused, endpoint, ""));
  test_support::LogCapture logs;
  try {
    test_support::run_task(manager.memory_client()->search({.query = "tea", .user_id = "alice", .agent_id = "concierge"}));
    ADD_FAILURE() << "the search did not fail";
  } catch (const Mem0UnavailableError& error) {
    EXPECT_EQ(error.debug_info()["error_type"], "ConnectionError");
    EXPECT_EQ(error.cause(), nullptr);
  }
  std::size_t naming_the_cause = 0;
  for (const std::string& line : logs.texts(vesk_core::LogLevel::warning)) {
    if (line.find("endpoint=" + endpoint) != std::string::npos &&
        line.find("Connection to " + endpoint + " failed") != std::string::npos)
      ++naming_the_cause;
  }
  EXPECT_EQ(naming_the_cause, 1u) << ::testing::PrintToString(logs.texts());
}

// ---- What is accepted ----------------------------------------------------------------------------

// Every setting each known provider's reader takes, with a value of its kind: the check lets
// all of them through, and so does the reader itself, so the check never refuses what would work.
struct AcceptedSettings {
  const char* section;
  const char* provider;
  Value settings;
  std::function<void(const Value::Map&)> reader;  // the real reader of these settings
};

std::vector<AcceptedSettings> accepted_settings() {
  const Value invoker(std::make_shared<vesk_inference::HashingEMInvoker>(
      vesk_inference::HashingEMInvoker::Options{.dimensions = MISCONFIG_DIMS}));
  const Value lm(std::make_shared<vesk_inference::OpenAILMInvoker>(
      vesk_inference::OpenAILMInvoker::Options{.model_name = "gpt-test", .api_key = "sk-test"}));
  const Value::Map standard_llm{{"model", "gpt-test"}, {"temperature", 0}, {"api_key", "k"}, {"max_tokens", 1},
                                {"top_p", 1.0},        {"top_k", 3},       {"enable_vision", false},
                                {"vision_details", "auto"}, {"http_client_proxies", Value()}};
  Value::Map openai_llm = standard_llm;
  openai_llm.insert_or_assign("openai_base_url", "http://127.0.0.1:9/v1");
  Value::Map inference_llm = standard_llm;
  inference_llm.insert_or_assign("lm_invoker", lm);
  inference_llm.insert_or_assign("invoke_kwargs", Value::Map{{"seed", 1}});
  return {
      {"memory_store", "elasticsearch",
       Value::map({{"collection_name", "m"}, {"embedding_model_dims", MISCONFIG_DIMS}, {"host", "h"}, {"port", 65535},
                   {"cloud_id", Value()}, {"api_key", "k"}, {"user", "u"}, {"password", "p"},
                   {"verify_certs", true}, {"use_ssl", false}, {"headers", Value::Map{{"X-A", "b"}}},
                   {"custom_search_query", Value()}, {"auto_create_index", false},
                   {"vesk_index_settings", Value::Map{}}, {"vesk_secondary_index_settings", Value::Map{}},
                   {"vesk_knn_search_defaults", Value::Map{}}, {"vesk_list_sort", Value::List{}}}),
       [](const Value::Map& settings) {
         Value::Map rest = settings;
         clients::_pop_vesk_elasticsearch_kwargs(rest);
         clients::ElasticsearchConfig::from_options(rest);
       }},
      {"memory_store", "memory",
       Value::map({{"collection_name", "m"}, {"embedding_model_dims", MISCONFIG_DIMS}, {"path", ":memory:"},
                   {"search_threads", static_cast<std::int64_t>(mem0::MemoryVectorStore::MAX_CONFIGURED_SEARCH_THREADS)}}),
       [](const Value::Map& settings) { mem0::MemoryVectorStore::from_options(Value(settings)); }},
      {"embedding", "openai",
       Value::map({{"model", "m"}, {"api_key", "k"}, {"embedding_dims", MISCONFIG_DIMS}, {"openai_base_url", "http://h/v1"}}),
       [](const Value::Map& settings) { mem0::BaseEmbedderConfig::from_kwargs(settings); }},
      {"embedding", "vesk_inference",
       Value::map({{"em_invoker", invoker}, {"model", "m"}, {"api_key", "k"}, {"embedding_dims", MISCONFIG_DIMS},
                   {"invoke_kwargs", Value::Map{}}, {"openai_base_url", "http://h/v1"}}),
       [](const Value::Map& settings) { clients::VeskInferenceEmbedderConfig::from_kwargs(settings); }},
      {"llm", "openai", Value(openai_llm),
       [](const Value::Map& settings) { mem0::OpenAIConfig::from_kwargs(settings); }},
      {"llm", "vesk_inference", Value(inference_llm),
       [](const Value::Map& settings) { clients::VeskInferenceLlmConfig::from_kwargs(settings); }},
  };
}

TEST(MisconfigurationAccepted, EverySettingAKnownProviderReadsPassesTheCheckAndItsReader) {
  test_support::LoopbackManagerEnv env;
  for (const AcceptedSettings& accepted : accepted_settings()) {
    SCOPED_TRACE(std::string(accepted.section) + " " + accepted.provider);
    EXPECT_NO_THROW(builder::check_memory_config(with_section(accepted.section, accepted.provider, accepted.settings)));
    if (accepted.reader) EXPECT_NO_THROW(accepted.reader(accepted.settings.as_map()));
  }
}

TEST(MisconfigurationAccepted, TheWorkingStackBuildsAManagerAndNullsCountAsNotGiven) {
  test_support::LoopbackManagerEnv env;
  MemoryManagerConfigBuilder b;
  configure_working_stack(b);
  EXPECT_NO_THROW(MemoryManager manager({.config = b.build()}));
  EXPECT_NO_THROW(builder::check_memory_config(
      with_store("elasticsearch", {{"host", "h"}, {"port", Value()}, {"embedding_model_dims", Value()}})));
  // A native map with no sections leaves them to the engine's defaults.
  EXPECT_NO_THROW(builder::check_memory_config(Value::map({{"version", "v1.1"}})));
}

TEST(MisconfigurationAccepted, AProviderTheHostRegisteredWithTheEngineIsLeftToIt) {
  // The engine's own registry decides which store names exist, not a list of the library's.
  const auto previous = mem0::VectorStoreFactory::provider_to_class().get("host_store");
  mem0::VectorStoreFactory::provider_to_class().set("host_store", "host.stores.Store");
  EXPECT_NO_THROW(builder::check_memory_config(with_store("host_store", {{"anything", 1}})));
  mem0::VectorStoreFactory::provider_to_class().erase("host_store");
  ASSERT_FALSE(previous.has_value());
  EXPECT_THROW(builder::check_memory_config(with_store("host_store", {{"anything", 1}})), MemoryConfigurationError);
}

struct NearName {
  const char* name;
  std::vector<std::string> known;
  const char* closest;  // "" for none
};

TEST(MisconfigurationNames, TheClosestKnownNameIsSuggestedOnlyWhenItIsASlip) {
  const std::vector<std::string> store_keys = {"collection_name", "embedding_model_dims", "host", "port"};
  const NearName cases[] = {
      {"colection_name", store_keys, "collection_name"},    // a letter left out
      {"collcetion_name", store_keys, "collection_name"},   // two letters swapped
      {"Collection_Name", store_keys, "collection_name"},   // case, twice
      {"prot", store_keys, "port"},                         // a swap in a short name
      {"hots", store_keys, "host"},
      {"dims", store_keys, ""},                             // a different name, not a slip
      {"sqlite", {"elasticsearch", "memory"}, ""},
      {"elasticsaerch", {"elasticsearch", "memory"}, "elasticsearch"},
      {"", store_keys, ""},
      {"x", {}, ""},
  };
  for (const NearName& c : cases) {
    EXPECT_EQ(builder::closest_known_name(c.name, c.known), c.closest) << c.name;
  }
  // A very long name is compared with nothing (no quadratic table for it).
  EXPECT_EQ(builder::closest_known_name(std::string(100'000, 'a'), store_keys), "");
}

// The file an SQLite URI names, for the refusal that points to it; a plain path is no URI.
TEST(SqliteUriFilePath, NamesTheFileOfAUriAndNothingForAPlainPath) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"file:/x/m.db?mode=ro", "/x/m.db"},
      {"file:///x/m.db", "/x/m.db"},
      {"file://localhost/x/m.db#frag", "/x/m.db"},
      {"FILE:m.db", "m.db"},
      {"file:", ""},
      {"/x/m.db", std::nullopt},
      {"profile:m.db", std::nullopt},
      {"files/m.db", std::nullopt},
      {":memory:", std::nullopt},
  };
  for (const auto& [path, file] : cases) EXPECT_EQ(builder::sqlite_uri_file_path(path), file) << path;
}

}  // namespace
}  // namespace memory_manager_misconfiguration_test
}  // namespace vesk_memory
