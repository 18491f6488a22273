// The store under API keys of fewer privileges than placing its taken-index alias needs. The
// aliases API needs `manage` on the alias and its index, reading or writing through an alias
// needs the privilege on the alias's name ("Privileges on an index or data stream do not grant
// privileges on its aliases"), and reading it `view_index_metadata` (the stand-in's security,
// support/elasticsearch_security.hpp, answers as Elasticsearch's documents it). A key the alias
// is refused to works by the collection name, as before the alias, after one warning naming the
// privilege it lacks; a key refused an operation outright gets Elasticsearch's refusal naming
// the privilege, and nothing is written.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "host/errors.hpp"
#include "http/errors.hpp"
#include "mem0/vector_stores/embedder_record.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/log_capture.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/elasticsearch_db_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace elasticsearch_db_least_privilege_test {

const mem0::EmbedderRecord STORE_EMBEDDER{.provider = "test", .model = "embed-a", .dims = 2, .endpoint = ""};
const std::string ADMIN = "ApiKey admin";
const std::string ALIAS = std::string("memories") + TAKEN_INDEX_ALIAS_SUFFIX;
const std::string TOUCHED_AT = "2026-01-02T03:04:05.000Z";

// A key of the table: its grants, the privileges its warning names (empty: no warning, the alias
// is used), and the operations refused to it with the privileges their refusal names.
struct KeyCase {
  std::string name;
  std::vector<test_support::ElasticsearchIndexGrant> grants;
  std::string warned;
  std::map<std::string, std::string> refused;
};

const std::vector<KeyCase>& key_cases() {
  static const std::vector<KeyCase> cases = {
      {"Full", {{{"memories*"}, {"all"}}}, "", {}},
      {"NoManageOnTheAlias",
       {{{"memories"}, {"read", "write", "view_index_metadata", "manage"}},
        {{ALIAS}, {"read", "write", "view_index_metadata"}}},
       "[manage,all]",
       {}},
      {"ReadWriteOnly", {{{"memories"}, {"read", "write", "view_index_metadata"}}}, "[view_index_metadata,manage,all]", {}},
      {"ReadOnly",
       {{{"memories"}, {"read", "view_index_metadata"}}},
       "[view_index_metadata,manage,all]",
       {{"Add", "[create_doc,create,index,write,all]"},
        {"Update", "[index,write,all]"},
        {"Delete", "[delete,write,all]"},
        {"DeleteMany", "[delete,write,all]"},
        {"Touch", "[index,write,all]"}}},
  };
  return cases;
}

struct Operation {
  std::string name;
  std::function<void(ElasticsearchDB&)> run;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"Add", [](ElasticsearchDB& store) {
         store.insert({{0.5f, 0.5f}}, {Json{{"data", "likes coffee"}, {"user_id", "u1"}}}, {"m2"});
         EXPECT_EQ(id_set_of(store.list({.filters = Json{{"user_id", "u1"}}})), (std::set<std::string>{"m1", "m2"}));
       }},
      {"Search", [](ElasticsearchDB& store) {
         EXPECT_EQ(id_set_of(store.search({.vectors = {1.0f, 0.5f}, .filters = Json{{"user_id", "u1"}}, .top_k = 5})),
                   std::set<std::string>{"m1"});
       }},
      {"List", [](ElasticsearchDB& store) {
         EXPECT_EQ(id_set_of(store.list({.filters = Json{{"user_id", "u1"}}})), std::set<std::string>{"m1"});
         const auto cursor = store.open_list_cursor(Json{{"user_id", "u1"}});
         EXPECT_EQ(id_set_of(cursor->next(10)), std::set<std::string>{"m1"});
       }},
      {"Get", [](ElasticsearchDB& store) { EXPECT_TRUE(store.get("m1").has_value()); }},
      {"Update", [](ElasticsearchDB& store) {
         store.update("m1", std::nullopt, Json{{"data", "likes green tea"}, {"user_id", "u1"}});
         EXPECT_EQ(store.get("m1")->payload->at("data"), "likes green tea");
       }},
      {"Touch", [](ElasticsearchDB& store) {
         EXPECT_EQ(store.touch_retrieved_at_many({"m1"}, TOUCHED_AT), std::set<std::string>{"m1"});
         EXPECT_EQ(store.get("m1")->payload->at("retrieved_at"), TOUCHED_AT);
       }},
      {"Delete", [](ElasticsearchDB& store) {
         store.delete_("m1");
         EXPECT_FALSE(store.get("m1").has_value());
       }},
      {"DeleteMany", [](ElasticsearchDB& store) { EXPECT_EQ(store.delete_many({"m1"}), std::set<std::string>{"m1"}); }},
  };
  return all;
}

std::vector<test_support::ElasticsearchApiKey> keys_with(const KeyCase& key) {
  return {{.authorization = ADMIN, .id = "admin", .user = "admin", .indices = {{{"*"}, {"all"}}}},
          {.authorization = "ApiKey " + key.name, .id = key.name, .user = "vesk", .indices = key.grants}};
}

Value::Map store_options(const test_support::ElasticsearchServer& server, const std::string& authorization,
                         Value::Map extra = {}) {
  Value::Map options{{"host", server.base_url()},
                     {"collection_name", "memories"},
                     {"embedding_model_dims", 2},
                     {"headers", Value::map({{"Authorization", authorization}})}};
  for (auto& [key, value] : extra) options.insert_or_assign(key, value);
  return options;
}

// The memory index as an operator (or an earlier version) left it: the store's layout and
// record (unless `recorded` is false), one memory, and no alias.
void seed(test_support::ElasticsearchServer& server, bool recorded = true) {
  const ElasticsearchDB layout(store_options(server, ADMIN, {{"auto_create_index", false}}));
  Json body = layout._merged_primary_index_body();
  if (recorded) body["mappings"]["_meta"] = {{EMBEDDER_META_KEY, STORE_EMBEDDER.to_json()}};
  server.create_index("memories", body);
  server.put_document("memories", "m1",
                      {{"vector", {1.0, 0.5}}, {"metadata", {{"data", "likes tea"}, {"user_id", "u1"}}}});
}

elasticsearch::Elasticsearch admin_client(const test_support::ElasticsearchServer& server) {
  http::Headers headers;
  headers.set("Authorization", ADMIN);
  return elasticsearch::Elasticsearch({.hosts = {server.base_url()}, .headers = std::move(headers)});
}

bool alias_placed(const test_support::ElasticsearchServer& server) {
  try {
    return admin_client(server).indices().get_alias({.index = ALIAS}).body.contains("memories");
  } catch (const elasticsearch::NotFoundError&) {
    return false;
  }
}

// The store as the engine takes it: built, its record read and claimed.
std::unique_ptr<ElasticsearchDB> taken_store(const test_support::ElasticsearchServer& server,
                                             const std::string& authorization) {
  auto store = std::make_unique<ElasticsearchDB>(store_options(server, authorization));
  EXPECT_TRUE(store->embedder_recorded(STORE_EMBEDDER));
  store->use_embedder(STORE_EMBEDDER, false);
  return store;
}

std::vector<std::string> warnings_naming(const test_support::LogCapture& logs, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& text : logs.texts(vesk_core::LogLevel::warning)) {
    if (text.starts_with(prefix)) found.push_back(text);
  }
  return found;
}

struct Case {
  std::size_t key;
  std::size_t operation;
};

class LeastPrivilegeTable : public ::testing::TestWithParam<Case> {
 protected:
  const KeyCase& key = key_cases()[GetParam().key];
  const Operation& operation = operations()[GetParam().operation];
  test_support::ElasticsearchServer server{{.api_keys = keys_with(key)}};
  test_support::LogCapture logs{ES_LOGGER};
};

TEST_P(LeastPrivilegeTable, WorksWithTheRightWarningOrIsRefusedNamingThePrivilege) {
  seed(server);
  const std::unique_ptr<ElasticsearchDB> store = taken_store(server, "ApiKey " + key.name);
  // The alias is placed only by a key that may place it.
  EXPECT_EQ(alias_placed(server), key.warned.empty());
  const auto refusals = warnings_naming(logs, "mem0_sdk_elasticsearch_taken_index_refused");
  if (key.warned.empty()) {
    EXPECT_TRUE(refusals.empty()) << refusals.front();
  } else {
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals.front().find(key.warned), std::string::npos) << refusals.front();
    EXPECT_NE(refusals.front().find("not caught at the write"), std::string::npos) << refusals.front();
  }

  const Json before = server.stored("memories", "m1")->source;
  const auto refused = key.refused.find(operation.name);
  if (refused == key.refused.end()) {
    operation.run(*store);
  } else {
    try {
      operation.run(*store);
      ADD_FAILURE() << key.name << " x " << operation.name << ": answered as done";
    } catch (const elasticsearch::AuthorizationException& error) {
      EXPECT_NE(error.message().find(refused->second), std::string::npos) << error.message();
    }
    // Nothing written: m1 as it was, no other memory.
    EXPECT_EQ(server.stored("memories", "m1")->source, before);
    EXPECT_EQ(server.document_ids("memories"), std::vector<std::string>{"m1"});
  }
  // One warning at most, however many calls met the alias refused.
  EXPECT_LE(warnings_naming(logs, "mem0_sdk_elasticsearch_taken_index_refused").size(), 1u);
  // Never an index made by a write.
  EXPECT_FALSE(server.index_exists(ALIAS));
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (std::size_t k = 0; k < key_cases().size(); ++k)
    for (std::size_t o = 0; o < operations().size(); ++o) cases.push_back({k, o});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Keys, LeastPrivilegeTable, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return key_cases()[info.param.key].name + "_" + operations()[info.param.operation].name;
                         });

// A key reading alone, without view_index_metadata, cannot check the index's layout and record:
// refused at construction naming the privilege, as before the alias.
TEST(LeastPrivilege, AKeyThatCannotReadTheMappingIsRefusedAtConstruction) {
  const KeyCase reader{"ReadAlone", {{{"memories"}, {"read"}}}, "", {}};
  test_support::ElasticsearchServer server{{.api_keys = keys_with(reader)}};
  seed(server);
  try {
    (void)std::make_unique<ElasticsearchDB>(store_options(server, "ApiKey ReadAlone"));
    ADD_FAILURE() << "built without reading its index";
  } catch (const elasticsearch::AuthorizationException& error) {
    EXPECT_NE(error.message().find("[view_index_metadata,manage,all]"), std::string::npos) << error.message();
  }
}

// The alias placed by an earlier manager whose key could, then a store whose key (ReadWriteOnly)
// holds no privilege on its name.
class AliasPlacedBefore : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(server);
    (void)taken_store(server, ADMIN);  // places the alias
    ASSERT_TRUE(alias_placed(server));
    store = taken_store(server, "ApiKey ReadWriteOnly");
  }

  test_support::ElasticsearchServer server{{.api_keys = keys_with(key_cases()[2])}};
  test_support::LogCapture logs{ES_LOGGER};
  std::unique_ptr<ElasticsearchDB> store;
};

// Every operation's first refusal through the alias turns the store to the collection name,
// with one warning, and the operation is answered from there.
TEST_F(AliasPlacedBefore, EveryOperationLeavesItForTheCollectionName) {
  // The reads first (they expect m1 alone), the add last.
  for (const std::string name : {"Search", "List", "Get", "Update", "Add"}) {
    SCOPED_TRACE(name);
    for (const Operation& operation : operations()) {
      if (operation.name == name) operation.run(*store);
    }
  }
  const auto refusals = warnings_naming(logs, "mem0_sdk_elasticsearch_taken_index_refused");
  ASSERT_EQ(refusals.size(), 1u);
  // The first refusal through the alias: the search's.
  EXPECT_NE(refusals.front().find("missing=one of the index privileges [read,all]"), std::string::npos)
      << refusals.front();
  EXPECT_NE(refusals.front().find("alias=" + ALIAS), std::string::npos) << refusals.front();
  EXPECT_EQ(server.document_ids("memories").size(), 2u);
}

// The retrieval touch of a store whose key is refused an alias placed before: the first touch
// turns the store to the collection name as every other write does, with the one warning and
// no failure of each memory; later touches go by the name at once.
TEST_F(AliasPlacedBefore, ARetrievalTouchGoesByTheCollectionName) {
  server.clear_requests();

  EXPECT_EQ(store->touch_retrieved_at_many({"m1"}, TOUCHED_AT), std::set<std::string>{"m1"});
  EXPECT_EQ(server.stored("memories", "m1")->source["metadata"]["retrieved_at"], TOUCHED_AT);
  EXPECT_EQ(store->touch_retrieved_at_many({"m1"}, "2026-01-02T03:04:06.000Z"), std::set<std::string>{"m1"});
  EXPECT_EQ(server.stored("memories", "m1")->source["metadata"]["retrieved_at"], "2026-01-02T03:04:06.000Z");
  // Through the alias once (refused), then by name for each touch.
  EXPECT_EQ(server.requests("bulk").size(), 3u);
  const auto refusals = warnings_naming(logs, "mem0_sdk_elasticsearch_taken_index_refused");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals.front().find("alias=" + ALIAS), std::string::npos) << refusals.front();
  EXPECT_TRUE(warnings_naming(logs, "Elasticsearch retrieval touch failed").empty());
}

// A key that may not put the mapping cannot record the store's embedder: the first write warns
// once, naming the privilege, and the record is not asked again (one put-mapping request
// however many writes); the memories are written. A key refused only an alias placed before
// records it by the collection name, as its other writes go.
TEST(LeastPrivilege, AnEmbedderRecordRefusedToTheKeyIsWarnedOnceAndNotAskedAgain) {
  struct RecordCase {
    std::string name;
    std::vector<test_support::ElasticsearchIndexGrant> grants;
    bool recorded;  // whether the record ends in the index
  };
  const std::vector<RecordCase> cases = {
      {"NoManage", {{{"memories"}, {"read", "write", "view_index_metadata"}}}, false},
      {"ManageOnTheIndexAlone", {{{"memories"}, {"read", "write", "view_index_metadata", "manage"}}}, true},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ElasticsearchServer server{{.api_keys = keys_with({c.name, c.grants, "", {}})}};
    seed(server, /*recorded=*/false);
    (void)std::make_unique<ElasticsearchDB>(store_options(server, ADMIN));  // places the alias
    ASSERT_TRUE(alias_placed(server));
    server.clear_requests();
    test_support::LogCapture logs{ES_LOGGER};
    // Taken as the engine takes a store with no record: its embedder left for the next write.
    const auto store = std::make_unique<ElasticsearchDB>(store_options(server, "ApiKey " + c.name));
    EXPECT_FALSE(store->embedder_recorded(STORE_EMBEDDER));
    store->use_embedder(STORE_EMBEDDER, false);
    std::size_t asked = 0;
    for (const std::string id : {"m2", "m3", "m4"}) {
      store->insert({{0.5f, 0.5f}}, {Json{{"data", "likes coffee"}, {"user_id", "u1"}}}, {id});
      if (id == "m2") asked = server.requests("indices.put_mapping").size();
    }
    EXPECT_EQ(server.document_ids("memories").size(), 4u);
    const Json meta = server.mappings("memories").value("_meta", Json::object());
    EXPECT_EQ(meta.contains(EMBEDDER_META_KEY), c.recorded) << meta.dump();
    const auto refused = warnings_naming(logs, "mem0_sdk_elasticsearch_embedder_record_refused");
    EXPECT_EQ(refused.size(), c.recorded ? 0u : 1u);
    if (!refused.empty()) EXPECT_NE(refused.front().find("manage"), std::string::npos) << refused.front();
    EXPECT_TRUE(warnings_naming(logs, "mem0_sdk_elasticsearch_embedder_record_failed").empty());
    // Asked by the first write alone, whether refused or done.
    EXPECT_GE(asked, 1u);
    EXPECT_EQ(server.requests("indices.put_mapping").size(), asked);
  }
}

// By name, an index deleted under the manager is found by the next read and named; a write to
// it is refused by Elasticsearch itself when the key may not make indexes ("To automatically
// create a data stream or index with an index API request, you must have the auto_configure,
// create_index, or manage index privilege", index API, Prerequisites).
TEST(LeastPrivilege, ByNameAnIndexDeletedUnderTheStoreIsNamedAndNeverMadeByAKeyThatMayNotCreate) {
  const KeyCase narrow = key_cases()[2];  // ReadWriteOnly
  test_support::ElasticsearchServer server{{.api_keys = keys_with(narrow)}};
  seed(server);
  const std::unique_ptr<ElasticsearchDB> store = taken_store(server, "ApiKey ReadWriteOnly");
  (void)admin_client(server).indices().delete_({.index = "memories"});

  EXPECT_THROW((void)store->list({.filters = Json{{"user_id", "u1"}}}), MemoryIndexChangedError);
  // Elasticsearch's refusal to make the index (the auto_create action) names it gone.
  EXPECT_THROW(store->insert({{0.5f, 0.5f}}, {Json{{"data", "likes coffee"}, {"user_id", "u1"}}}, {"m2"}),
               MemoryIndexChangedError);
  EXPECT_FALSE(server.index_exists("memories"));
}

}  // namespace elasticsearch_db_least_privilege_test
}  // namespace vesk_memory::clients::testing
