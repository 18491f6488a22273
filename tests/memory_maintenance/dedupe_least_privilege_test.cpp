// A dedupe run whose engine and scanner reach Elasticsearch with an API key of fewer privileges
// than the memory store's taken-index alias needs (the stand-in's security answers as
// Elasticsearch's documents it: support/elasticsearch_security.hpp). A key refused the alias
// runs by the collection name and merges as a full key does; a key that may not write the
// memories, or make the run's own indexes, is refused naming the privilege, and no duplicate's
// text is lost.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/engine_rows.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"

namespace vesk_memory::dedupe::dedupe_least_privilege_test {
namespace {

using host::Json;
using vesk_core::Chunk;

constexpr int DIMS = 256;
const std::string INDEX = "memories";
const std::string ADMIN = "ApiKey admin";
const std::string OLDER = "alice drinks green tea every morning";
const std::string NEWER = "alice drinks green tea every morning too";

struct KeyCase {
  std::string name;
  std::vector<test_support::ElasticsearchIndexGrant> grants;
  // The privileges named by the refusal that stops the run; empty: the run merges the pair.
  std::string refused;
};

// The run's own indexes ("<collection>-vesk-memory-..." beside the memories).
const test_support::ElasticsearchIndexGrant RUN_INDEXES{{INDEX + "-vesk-memory-maintenance-*",
                                                         INDEX + "-vesk-memory-dedupe-*"},
                                                        {"all"}};

const KeyCase KEY_CASES[] = {
    {"Full", {{{INDEX + "*"}, {"all"}}}, ""},
    {"NoManageOnTheAlias",
     {{{INDEX}, {"read", "write", "view_index_metadata", "manage"}},
      {{INDEX + "-vesk-memory-taken"}, {"read", "write", "view_index_metadata"}},
      RUN_INDEXES},
     ""},
    {"ReadWriteOnly", {{{INDEX}, {"read", "write", "view_index_metadata"}}, RUN_INDEXES}, ""},
    {"ReadOnly", {{{INDEX}, {"read", "view_index_metadata"}}, RUN_INDEXES}, "write,all]"},
    // Refused at its first read of the put-back records, before any memory is changed.
    {"ReadWriteOnlyWithoutTheRunsIndexes",
     {{{INDEX}, {"read", "write", "view_index_metadata"}}},
     "on indices [" + INDEX + "-vesk-memory-dedupe-put-back], this action is granted by the index privileges [read,all]"},
};

void PrintTo(const KeyCase& key, std::ostream* out) { *out << key.name; }

host::Value config_for(const test_support::OpenAIServer& openai, const test_support::ElasticsearchServer& es,
                       const std::string& authorization) {
  host::Value::Map store{{"host", es.base_url()},
                         {"collection_name", INDEX},
                         {"embedding_model_dims", DIMS},
                         {"headers", host::Value::map({{"Authorization", authorization}})}};
  return test_support::engine_config(
      {.openai_base_url = openai.base_url(),
       .dims = DIMS,
       .vector_store = host::Value::map({{"provider", "elasticsearch"}, {"config", host::Value(std::move(store))}})});
}

// Whether an error, or one in its chain, names `text`.
bool chain_names(const host::BaseException& error, const std::string& text) {
  for (const host::BaseException* at = &error; at != nullptr; at = host::as_base_exception(at->cause())) {
    if (at->message().find(text) != std::string::npos) return true;
  }
  return false;
}

class DedupeLeastPrivilege : public ::testing::TestWithParam<KeyCase> {
 protected:
  std::vector<test_support::ElasticsearchApiKey> keys() const {
    return {{.authorization = ADMIN, .id = "admin", .user = "admin", .indices = {{{"*"}, {"all"}}}},
            {.authorization = "ApiKey " + GetParam().name, .id = GetParam().name, .user = "vesk",
             .indices = GetParam().grants}};
  }

  // The texts every stored memory holds, read at the stand-in.
  std::vector<std::string> stored_texts() const {
    std::vector<std::string> texts;
    for (const std::string& id : es.document_ids(INDEX)) {
      texts.push_back(es.stored(INDEX, id)->source.at("metadata").value("data", std::string()));
    }
    return texts;
  }

  test_support::ElasticsearchServer es{{.api_keys = keys()}};
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
};

TEST_P(DedupeLeastPrivilege, MergesOrIsRefusedNamingThePrivilegeAndLosesNoText) {
  const KeyCase& key = GetParam();
  // The pair written by a manager with a full key.
  std::string older_id, newer_id;
  {
    auto writer = std::make_shared<clients::Mem0SDKClient>(
        clients::Mem0SDKClient::Options{.config = config_for(openai, es, ADMIN)});
    host::EventLoop loop;
    loop.run_until_complete([&]() -> host::Task<void> {
      for (const std::string* text : {&OLDER, &NEWER}) {
        const std::vector<Chunk> written = co_await writer->add(
            {.user_id = "alice", .agent_id = "bot", .messages = std::vector{vesk_inference::Message::user(*text)},
             .infer = false});
        (text == &OLDER ? older_id : newer_id) = written.at(0).id;
      }
    }());
    loop.close();
  }
  test_support::backdate_engine_row(es, INDEX, older_id, 2);

  test_support::LogCapture logs{"Mem0SDKClient"};
  const host::Value config = config_for(openai, es, "ApiKey " + key.name);
  auto client = std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = config});
  std::optional<SemanticMemoryDedupeRunResult> result;
  std::exception_ptr failure;
  host::EventLoop loop;
  loop.run_until_complete([&]() -> host::Task<void> {
    // The engine starts with a first read, as a manager's first call starts it.
    (void)co_await client->list_memories({.user_id = "alice", .agent_id = "bot"});
    std::shared_ptr<memory_maintenance::BaseMemoryMaintenanceStoreScanner> scanner;
    try {
      scanner = memory_maintenance::build_memory_maintenance_store_scanner_from_manager_config(
          host::Value::map({{"vector_store", config.as_map().at("vector_store")}}));
      SemanticMemoryDedupeJob job({.memory_client = client, .scanner = scanner});
      result = co_await job.run({.similarity_threshold = 0.85, .lookback_days = 7});
    } catch (const host::BaseException&) {
      failure = std::current_exception();
    }
    if (auto* closable = dynamic_cast<memory_maintenance::AsyncClosable*>(scanner.get())) co_await closable->close();
  }());
  loop.close();

  // No text lost, whatever the run did: each is a memory's, or part of the kept one's.
  const std::vector<std::string> texts = stored_texts();
  for (const std::string& text : {OLDER, NEWER}) {
    bool held = false;
    for (const std::string& stored : texts) held = held || stored.find(text) != std::string::npos;
    EXPECT_TRUE(held) << text;
  }
  if (key.refused.empty()) {
    ASSERT_FALSE(failure) << host::as_base_exception(failure)->message();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->merged_groups, 1);
    EXPECT_FALSE(es.stored(INDEX, older_id).has_value());
    EXPECT_EQ(es.stored(INDEX, newer_id)->source.at("metadata").at("data"), NEWER + "; " + OLDER);
    return;
  }
  // Refused: by the run's error, or by the cause line of the write it could not make (the
  // group then left as it was), naming the privilege.
  bool named = failure && chain_names(*host::as_base_exception(failure), key.refused);
  for (const std::string& line : logs.texts(vesk_core::LogLevel::warning)) {
    named = named || (line.starts_with("memory_operation_failure_cause ") && line.find(key.refused) != std::string::npos);
  }
  if (!failure) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->merged_groups, 0);
  }
  EXPECT_TRUE(named) << "refused without naming " << key.refused << ": "
                     << (failure ? host::as_base_exception(failure)->class_name() + " " +
                                       host::as_base_exception(failure)->message()
                                 : std::string("no failure"));
  // Nothing deleted, nothing merged.
  EXPECT_TRUE(es.stored(INDEX, older_id).has_value());
  EXPECT_EQ(es.stored(INDEX, newer_id)->source.at("metadata").at("data"), NEWER);
}

INSTANTIATE_TEST_SUITE_P(Keys, DedupeLeastPrivilege, ::testing::ValuesIn(KEY_CASES),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vesk_memory::dedupe::dedupe_least_privilege_test
