// The memory index changed under a running store: every read and write goes through the alias
// the store put on the index it took, so a changed index is found by the call that meets it,
// named, and never written into; an index with the store's own layout and record (as an online
// migration leaves it) is taken again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "mem0/vector_stores/embedder_record.hpp"
#include "vesk_memory/elasticsearch_db_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace elasticsearch_db_index_changes_test {

const mem0::EmbedderRecord STORE_EMBEDDER{.provider = "test", .model = "embed-a", .dims = 2, .endpoint = ""};
const mem0::EmbedderRecord OTHER_EMBEDDER{.provider = "test", .model = "embed-b", .dims = 2, .endpoint = ""};

// What happened to the index "memories" while the store ran.
struct IndexChange {
  std::string name;
  std::function<void(test_support::ElasticsearchServer&, const ElasticsearchDB&)> apply;
  // What the refusal says of the index, or "" when the store takes the new index again and the
  // operation runs there.
  std::string refusal = "was replaced";
  // A change no answer shows: found by the reading of the record the store makes at an interval,
  // here before every operation.
  bool recheck_every_call = false;
};

elasticsearch::Elasticsearch client_of(const test_support::ElasticsearchServer& server) {
  return elasticsearch::Elasticsearch({.hosts = {server.base_url()}});
}

void delete_memories(test_support::ElasticsearchServer& server) {
  (void)client_of(server).indices().delete_({.index = "memories"});
}

// The store's create body, recording `embedder`.
Json store_body(const ElasticsearchDB& store, const mem0::EmbedderRecord& embedder) {
  Json body = store._merged_primary_index_body();
  body["mappings"]["_meta"] = {{EMBEDDER_META_KEY, embedder.to_json()}};
  return body;
}

const std::vector<IndexChange>& index_changes() {
  static const std::vector<IndexChange> changes = {
      {"Deleted", [](auto& server, const auto&) { delete_memories(server); }, "is gone"},
      {"DeletedThenRecreatedByAWrite",
       [](auto& server, const auto&) {
         delete_memories(server);
         // Another program's write: Elasticsearch makes the index with a dynamic mapping.
         (void)client_of(server).index(
             {.index = "memories",
              .id = "stray",
              .document = {{"vector", {0.5, 0.5}}, {"metadata", {{"data", "stray"}, {"user_id", "u1"}}}}});
       }},
      {"RecreatedAtAnotherWidth",
       [](auto& server, const auto&) {
         delete_memories(server);
         server.create_index("memories",
                             {{"mappings", {{"properties", {{"vector", {{"type", "dense_vector"}, {"dims", 32}}}}}}}});
       }},
      {"RecreatedWithAnotherEmbeddersRecord",
       [](auto& server, const auto& store) {
         delete_memories(server);
         server.create_index("memories", store_body(store, OTHER_EMBEDDER));
       }},
      {"RecreatedWithTheStoresLayoutAndNoRecord",
       [](auto& server, const auto& store) {
         delete_memories(server);
         server.create_index("memories", store._merged_primary_index_body());
       }},
      // As the online migration leaves it: the name an alias of an index of the store's layout
      // and record, the earlier index removed in the same request.
      {"MovedToAnIndexOfTheStoresLayoutAndRecord",
       [](auto& server, const auto& store) {
         server.create_index("memories-2", store_body(store, STORE_EMBEDDER));
         server.put_document("memories-2", "m1", server.stored("memories", "m1")->source);
         (void)client_of(server).indices().update_aliases(
             {{"actions", Json::array({Json{{"remove_index", {{"index", "memories"}}}},
                                       Json{{"add", {{"index", "memories-2"}, {"alias", "memories"}}}}})}});
       },
       ""},
      {"RecordChangedInPlace",
       [](auto& server, const auto&) {
         (void)client_of(server).indices().put_mapping(
             {.index = "memories", .body = Json{{"_meta", Json{{EMBEDDER_META_KEY, OTHER_EMBEDDER.to_json()}}}}});
       },
       "changed: it records the embedder", true},
  };
  return changes;
}

// One operation of the store, as the engine calls it.
struct StoreOperation {
  std::string name;
  std::function<void(ElasticsearchDB&)> run;
};

const std::vector<StoreOperation>& store_operations() {
  static const std::vector<StoreOperation> operations = {
      {"Add", [](ElasticsearchDB& store) {
         store.insert({{0.5f, 0.5f}}, {Json{{"data", "likes tea"}, {"user_id", "u1"}}}, {"m2"});
       }},
      {"Search", [](ElasticsearchDB& store) {
         const auto rows = store.search({.vectors = {1.0f, 0.5f}, .filters = Json{{"user_id", "u1"}}, .top_k = 5});
         // An answer at all is one from the store's own index: it holds m1.
         EXPECT_FALSE(rows.empty());
       }},
      {"List", [](ElasticsearchDB& store) {
         EXPECT_EQ(id_set_of(store.list({.filters = Json{{"user_id", "u1"}}})), std::set<std::string>{"m1"});
       }},
      // A walk whose point in time is opened after the change: named as a listing is.
      {"ListCursor", [](ElasticsearchDB& store) {
         const auto cursor = store.open_list_cursor(Json{{"user_id", "u1"}});
         EXPECT_EQ(id_set_of(cursor->next(10)), std::set<std::string>{"m1"});
       }},
      {"Get", [](ElasticsearchDB& store) { EXPECT_TRUE(store.get("m1").has_value()); }},
      {"Update", [](ElasticsearchDB& store) {
         store.update("m1", std::nullopt, Json{{"data", "likes green tea"}, {"user_id", "u1"}});
       }},
      {"Touch", [](ElasticsearchDB& store) {
         EXPECT_EQ(store.touch_retrieved_at_many({"m1"}, "2026-01-02T03:04:05.000Z"), std::set<std::string>{"m1"});
       }},
      {"Delete", [](ElasticsearchDB& store) { store.delete_("m1"); }},
      {"DeleteMany", [](ElasticsearchDB& store) { EXPECT_EQ(store.delete_many({"m1"}), std::set<std::string>{"m1"}); }},
  };
  return operations;
}

// What every index holds, by index: documents and their sources.
Json every_document(const test_support::ElasticsearchServer& server) {
  Json out = Json::object();
  for (const char* index : {"memories", "memories-2", "memories-vesk-memory-taken"}) {
    if (!server.index_exists(index)) continue;
    for (const std::string& id : server.document_ids(index)) out[index][id] = server.stored(index, id)->source;
  }
  return out;
}

struct Case {
  std::size_t change;
  std::size_t operation;
};

class IndexChangeTableTest : public ElasticsearchDBTest, public ::testing::WithParamInterface<Case> {};

TEST_P(IndexChangeTableTest, NamedAndNeverWrittenIntoOrTakenAgain) {
  const IndexChange& change = index_changes()[GetParam().change];
  const StoreOperation& operation = store_operations()[GetParam().operation];
  auto store = make_store();
  store->use_embedder(STORE_EMBEDDER, true);
  store->insert({{1.0f, 0.5f}}, {Json{{"data", "likes tea"}, {"user_id", "u1"}}}, {"m1"});

  if (change.recheck_every_call) store->recheck_index_every(std::chrono::milliseconds(0));
  change.apply(server, *store);
  const Json before = every_document(server);
  const bool existed = server.index_exists("memories");
  if (change.refusal.empty()) {
    operation.run(*store);
    // Taken again: the operation ran on the new index, and it alone holds the alias.
    EXPECT_EQ(client_of(server).indices().get_alias({.index = "memories-vesk-memory-taken"}).body.size(), 1u);
    if (operation.name == "Add") EXPECT_TRUE(server.stored("memories-2", "m2").has_value());
    if (operation.name == "Delete" || operation.name == "DeleteMany")
      EXPECT_FALSE(server.stored("memories-2", "m1").has_value());
    return;
  }
  try {
    operation.run(*store);
    ADD_FAILURE() << change.name << " x " << operation.name << ": answered as if the store's index were there";
  } catch (const MemoryIndexChangedError& error) {
    EXPECT_NE(error.message().find("'memories'"), std::string::npos) << error.message();
    EXPECT_NE(error.message().find(change.refusal), std::string::npos) << error.message();
    EXPECT_NE(error.message().find("Nothing was read or written"), std::string::npos) << error.message();
  }
  // Nothing written anywhere, and no index made by the call.
  EXPECT_EQ(every_document(server), before);
  EXPECT_EQ(server.index_exists("memories"), existed);
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (std::size_t c = 0; c < index_changes().size(); ++c)
    for (std::size_t o = 0; o < store_operations().size(); ++o) cases.push_back({c, o});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Changes, IndexChangeTableTest, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return index_changes()[info.param.change].name + "_" +
                                  store_operations()[info.param.operation].name;
                         });

// The stand-in makes an index for a write as Elasticsearch does, and refuses to when the write
// requires an alias: what keeps the store's writes out of an index it did not make.
TEST_F(ElasticsearchDBTest, WritesNeverMakeTheMemoryIndex) {
  auto store = make_store({{"auto_create_index", false}});
  EXPECT_FALSE(server.index_exists("memories"));
  store->insert({{1.0f, 0.5f}}, {Json{{"data", "likes tea"}, {"user_id", "u1"}}}, {"m1"});
  // Made by the store with its layout before the first write, not by the write.
  EXPECT_EQ(server.mappings("memories")["properties"]["vector"]["type"], "dense_vector");
  for (const auto& request : server.requests("bulk")) {
    for (const Json& line : request.body) {
      if (line.contains("index")) EXPECT_EQ(line["index"].value("require_alias", false), true) << line.dump();
    }
  }
}

}  // namespace elasticsearch_db_index_changes_test
}  // namespace vesk_memory::clients::testing
