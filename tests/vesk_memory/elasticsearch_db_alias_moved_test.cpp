// The taken-index alias moved by an operator to another index while the store runs. Every answer
// Elasticsearch gives through an alias names the concrete index it came from ("_index" of a
// hit, of a document, of a bulk item, of a not-found document): an answer from another index
// than the one taken has the store read that index's layout and record at once, not at its
// next periodic check. One of the store's layout and record is taken (an operator's move of a
// copy); any other is named, and a write that landed there before the answer showed it is
// named with its ids: it stands in that index, never in the store's.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "mem0/vector_stores/embedder_record.hpp"
#include "vesk_memory/elasticsearch_db_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace elasticsearch_db_alias_moved_test {

const mem0::EmbedderRecord STORE_EMBEDDER{.provider = "test", .model = "embed-a", .dims = 2, .endpoint = ""};
const std::string ALIAS = std::string("memories") + TAKEN_INDEX_ALIAS_SUFFIX;

struct Operation {
  std::string name;
  std::function<void(ElasticsearchDB&)> run;
  // The memories a write sends, named when it lands in an index not the store's; empty for reads.
  std::vector<std::string> writes;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"Add",
       [](ElasticsearchDB& store) {
         store.insert({{0.5f, 0.5f}}, {Json{{"data", "likes coffee"}, {"user_id", "u1"}}}, {"m2"});
       },
       {"m2"}},
      {"Search",
       [](ElasticsearchDB& store) {
         EXPECT_FALSE(store.search({.vectors = {1.0f, 0.5f}, .filters = Json{{"user_id", "u1"}}, .top_k = 5}).empty());
       },
       {}},
      {"List",
       [](ElasticsearchDB& store) {
         EXPECT_EQ(id_set_of(store.list({.filters = Json{{"user_id", "u1"}}})), std::set<std::string>{"m1"});
       },
       {}},
      {"Get", [](ElasticsearchDB& store) { EXPECT_TRUE(store.get("m1").has_value()); }, {}},
      {"GetMissing", [](ElasticsearchDB& store) { EXPECT_FALSE(store.get("nobody").has_value()); }, {}},
      {"Update",
       [](ElasticsearchDB& store) { store.update("m1", std::nullopt, Json{{"data", "likes green tea"}, {"user_id", "u1"}}); },
       {"m1"}},
      {"Delete", [](ElasticsearchDB& store) { store.delete_("m1"); }, {"m1"}},
      {"DeleteMany",
       [](ElasticsearchDB& store) { EXPECT_EQ(store.delete_many({"m1"}), std::set<std::string>{"m1"}); },
       {"m1"}},
  };
  return all;
}

class AliasMovedTest : public ElasticsearchDBTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  const Operation& operation = operations()[GetParam()];

  // A store that took "memories" and wrote m1; then "memories-2", made with the store's layout
  // (and its record when `with_record`) and a copy of m1, gets the alias in one request.
  std::unique_ptr<ElasticsearchDB> store_whose_alias_moved(bool with_record) {
    auto store = make_store();
    store->use_embedder(STORE_EMBEDDER, true);
    store->insert({{1.0f, 0.5f}}, {Json{{"data", "likes tea"}, {"user_id", "u1"}}}, {"m1"});
    Json body = store->_merged_primary_index_body();
    if (with_record) body["mappings"]["_meta"] = {{EMBEDDER_META_KEY, STORE_EMBEDDER.to_json()}};
    server.create_index("memories-2", body);
    server.put_document("memories-2", "m1", server.stored("memories", "m1")->source);
    elasticsearch::Elasticsearch client({.hosts = {server.base_url()}});
    (void)client.indices().update_aliases(
        {{"actions", Json::array({Json{{"remove", {{"index", "memories"}, {"alias", ALIAS}}}},
                                  Json{{"add", {{"index", "memories-2"}, {"alias", ALIAS}}}}})}});
    server.clear_requests();
    logs.clear();
    return store;
  }

  Json documents_of(const std::string& index) const {
    Json out = Json::object();
    for (const std::string& id : server.document_ids(index)) out[id] = server.stored(index, id)->source;
    return out;
  }
};

TEST_P(AliasMovedTest, ToAnIndexWithoutTheRecordIsNamedAtTheFirstAnswerFromIt) {
  auto store = store_whose_alias_moved(/*with_record=*/false);
  const Json own = documents_of("memories");
  try {
    operation.run(*store);
    ADD_FAILURE() << operation.name << ": answered from an index without the store's record";
  } catch (const MemoryIndexChangedError& error) {
    EXPECT_NE(error.message().find("now names index 'memories-2'"), std::string::npos) << error.message();
    EXPECT_NE(error.message().find("it records no embedder"), std::string::npos) << error.message();
    for (const std::string& id : operation.writes) {
      // Named with its ids, as applied there and not in the store.
      EXPECT_NE(error.message().find("The write of " + id + " reached index 'memories-2'"), std::string::npos)
          << error.message();
      EXPECT_NE(error.message().find("not in this store's index"), std::string::npos) << error.message();
    }
  }
  // The store's own index is as it was, and no record was written where the alias led.
  EXPECT_EQ(documents_of("memories"), own);
  EXPECT_FALSE(server.mappings("memories-2").contains("_meta"));
  // Found by the answer itself: one reading of the index the alias names, no recheck interval
  // waited for.
  std::size_t alias_readings = 0;
  for (const auto& request : server.requests("indices.get_mapping"))
    alias_readings += request.path.find(ALIAS) != std::string::npos ? 1 : 0;
  EXPECT_EQ(alias_readings, 1u);
}

TEST_P(AliasMovedTest, ToACopyWithTheStoresRecordIsTakenAndAnswers) {
  auto store = store_whose_alias_moved(/*with_record=*/true);
  operation.run(*store);
  std::vector<std::string> taken_again;
  for (const std::string& line : logs.texts(vesk_core::LogLevel::warning)) {
    if (line.starts_with("mem0_sdk_elasticsearch_index_taken_again ")) taken_again.push_back(line);
  }
  EXPECT_EQ(taken_again, std::vector<std::string>{
                             "mem0_sdk_elasticsearch_index_taken_again collection=memories index=memories-2 previous=memories"});
  // Taken: the next call reads nothing more than its own request.
  server.clear_requests();
  (void)store->get("m1");
  EXPECT_EQ(apis(), std::vector<std::string>{"get"});
}

INSTANTIATE_TEST_SUITE_P(Operations, AliasMovedTest, ::testing::Range<std::size_t>(0, operations().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return operations()[info.param].name; });

// The collection name, an alias, moved by an operator to an empty index of another program:
// the store goes on with the index it took, which still holds its memories; nothing is written
// to the empty one, and nothing answers empty for it.
TEST_F(ElasticsearchDBTest, TheCollectionAliasMovedLeavesTheStoreOnTheIndexItTook) {
  Json body = make_store({{"auto_create_index", false}})->_merged_primary_index_body();
  body["aliases"] = {{"memories", Json::object()}};
  server.create_index("memories-1", body);
  auto store = make_store();
  store->use_embedder(STORE_EMBEDDER, true);
  store->insert({{1.0f, 0.5f}}, {Json{{"data", "likes tea"}, {"user_id", "u1"}}}, {"m1"});
  server.create_index("memories-empty");
  elasticsearch::Elasticsearch client({.hosts = {server.base_url()}});
  (void)client.indices().update_aliases(
      {{"actions", Json::array({Json{{"remove", {{"index", "memories-1"}, {"alias", "memories"}}}},
                                Json{{"add", {{"index", "memories-empty"}, {"alias", "memories"}}}}})}});

  store->insert({{0.5f, 0.5f}}, {Json{{"data", "likes coffee"}, {"user_id", "u1"}}}, {"m2"});
  EXPECT_EQ(id_set_of(store->list({.filters = Json{{"user_id", "u1"}}})), (std::set<std::string>{"m1", "m2"}));
  EXPECT_FALSE(store->search({.vectors = {1.0f, 0.5f}, .filters = Json{{"user_id", "u1"}}, .top_k = 5}).empty());
  EXPECT_TRUE(server.document_ids("memories-empty").empty());
  EXPECT_EQ(server.document_ids("memories-1").size(), 2u);
}

// Answers from the index taken add no request: the "_index" of what came back is all that is read.
TEST_F(ElasticsearchDBTest, AnswersFromTheIndexTakenAddNoRequest) {
  auto store = make_store();
  store->use_embedder(STORE_EMBEDDER, true);
  store->insert({{1.0f, 0.5f}}, {Json{{"data", "likes tea"}, {"user_id", "u1"}}}, {"m1"});
  server.clear_requests();
  (void)store->search({.vectors = {1.0f, 0.5f}, .filters = Json{{"user_id", "u1"}}, .top_k = 5});
  (void)store->list({.filters = Json{{"user_id", "u1"}}});
  (void)store->get("m1");
  store->update("m1", std::nullopt, Json{{"data", "likes green tea"}, {"user_id", "u1"}});
  EXPECT_EQ(apis(), (std::vector<std::string>{"search", "search", "get", "update"}));
}

}  // namespace elasticsearch_db_alias_moved_test
}  // namespace vesk_memory::clients::testing
