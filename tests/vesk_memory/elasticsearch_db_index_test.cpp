#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "elasticsearch/elasticsearch.hpp"
#include "vesk_memory/elasticsearch_db_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace {

using vesk_core::LogLevel;

// A timestamp keeps its text in a keyword sub-field.
const Json DATE = {{"type", "date"},
                   {"format", "strict_date_optional_time||epoch_millis"},
                   {"fields", {{"text", {{"type", "keyword"}}}}}};
// A text's date sub-field reads only the strict date-times, leaving other texts out.
const Json INSTANT = {{"instant", {{"type", "date"}, {"format", "strict_date_optional_time"}, {"ignore_malformed", true}}}};
const Json TEXT = {{"type", "wildcard"}, {"fields", INSTANT}};
// With coerce off, a text such as "5" is not read as a number; ignore_malformed then leaves that
// field unindexed instead of rejecting the whole document.
const Json NUMBER = {{"type", "double"}, {"coerce", false}, {"ignore_malformed", true}};

// The body of the one create request so far. A second create fails the expectation, which is how
// callers also prove that the index was made once; with none, null comes back instead of front()
// being read from an empty list.
Json created_body(const test_support::ElasticsearchServer& server) {
  const auto creates = server.requests("indices.create");
  EXPECT_EQ(creates.size(), 1u);
  return creates.empty() ? Json() : creates.front().body;
}

TEST_F(ElasticsearchDBTest, DefaultCreateBody) {
  make_store();
  const Json keyword = {{"type", "keyword"}, {"fields", INSTANT}};
  const auto metadata_template = [](const char* json_type, const Json& mapping) {
    return Json{{"path_match", "metadata.*"}, {"match_mapping_type", json_type}, {"mapping", mapping}};
  };
  // Date detection is off so that a new metadata text that looks like a date still reaches the
  // "metadata_texts" template and does not fix its field as a date. Whole and fractional numbers
  // share one mapping, so a key first seen with 3 can later hold 3.5. Keys listed under properties
  // take their explicit mapping, not a template.
  const Json expected = {
      {"settings", {{"index", {{"number_of_replicas", 1}, {"number_of_shards", 5}, {"refresh_interval", "1s"}}}}},
      {"mappings",
       {{"date_detection", false},
        {"dynamic_templates",
         {{{"metadata_texts", metadata_template("string", TEXT)}},
          {{"metadata_whole_numbers", metadata_template("long", NUMBER)}},
          {{"metadata_fractional_numbers", metadata_template("double", NUMBER)}},
          {{"folded_texts",
            {{"path_match", "folded.*"}, {"match_mapping_type", "string"}, {"mapping", {{"type", "wildcard"}}}}}}}},
        {"properties",
         {{"text", {{"type", "text"}}},
          {"vector", {{"type", "dense_vector"}, {"dims", 2}, {"index", true}, {"similarity", "cosine"}}},
          {"metadata",
           {{"type", "object"},
            {"properties",
             {{"user_id", keyword}, {"agent_id", keyword}, {"run_id", keyword}, {"actor_id", keyword},
              {"role", keyword}, {"source", keyword}, {"target", keyword}, {"hash", keyword},
              {"created_at", DATE}, {"updated_at", DATE}, {"retrieved_at", DATE},
              {"data", TEXT}}}}},
          // The companions of the metadata: its texts case-folded, its own keys.
          {"folded", {{"type", "object"}}},
          {"keys", {{"type", "keyword"}}}}}}}};
  // The dumped texts are compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(created_body(server).dump(), expected.dump());
}

// `settings` goes in as vesk_index_settings, and `expected` is what the created body must hold at
// the JSON pointer `pointer`.
struct OverrideCase {
  const char* name;
  Json settings;
  const char* pointer;
  Json expected;
};

class ElasticsearchDBIndexOverrideTest : public ElasticsearchDBTest,
                                         public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(ElasticsearchDBIndexOverrideTest, MergedOverDefaults) {
  make_store({{"vesk_index_settings", Value::from_json(GetParam().settings)}});
  const Json body = created_body(server);
  // at() throws when the pointer leads nowhere, so a dropped key fails the test.
  EXPECT_EQ(body.at(Json::json_pointer(GetParam().pointer)), GetParam().expected);
  // Holds in every case: overriding only the similarity must leave the vector's other keys in
  // place, and a dims of 7 must lose to the store's own 2.
  EXPECT_EQ(body["mappings"]["properties"]["vector"]["dims"], 2);
}

// The merge goes key by key at depth: one shard replaces the default 5, while the replicas and the
// refresh interval beside it stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBIndexOverrideTest,
    ::testing::Values(
        OverrideCase{"shards_keep_other_settings",
                     {{"settings", {{"index", {{"number_of_shards", 1}}}}}},
                     "/settings/index",
                     {{"number_of_replicas", 1}, {"number_of_shards", 1}, {"refresh_interval", "1s"}}},
        OverrideCase{"dims_forced", {{"mappings", {{"properties", {{"vector", {{"dims", 7}}}}}}}}, "/mappings/properties/vector/dims", 2},
        OverrideCase{"similarity_overridden",
                     {{"mappings", {{"properties", {{"vector", {{"similarity", "dot_product"}}}}}}}},
                     "/mappings/properties/vector/similarity",
                     "dot_product"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RepairCase {
  const char* name;
  Json metadata_properties;  // null: no metadata mapping at all
  Json patch;                // null: no put_mapping
};

class ElasticsearchDBRepairTest : public ElasticsearchDBTest, public ::testing::WithParamInterface<RepairCase> {};

// The index found at the check, or made by another writer between the check and the create
// (the create then answered 400 resource_already_exists_exception, as a cluster answers it):
// either way an existing index, whose date fields are checked.
TEST_P(ElasticsearchDBRepairTest, MissingDateFieldsAreAdded) {
  Json properties = {{"vector", {{"type", "dense_vector"}, {"dims", 2}, {"index", true}, {"similarity", "cosine"}}}};
  if (!GetParam().metadata_properties.is_null()) {
    properties["metadata"] = {{"type", "object"}, {"properties", GetParam().metadata_properties}};
  }
  const Json body = {{"mappings", {{"properties", properties}}}};
  for (const bool made_meanwhile : {false, true}) {
    SCOPED_TRACE(made_meanwhile ? "made between the check and the create" : "found at the check");
    const std::string index = made_meanwhile ? "memories-raced" : "memories-found";
    // Request counts below are for one pass only, and each pass has its own index name, so the
    // second does not find the index of the first.
    server.clear_requests();
    std::unique_ptr<ElasticsearchDB> store;
    if (made_meanwhile) {
      // The hold must be in place before the store is built. This thread then blocks in
      // make_store() with its create request held, so a second thread has to make the index and
      // let the request go on.
      const std::shared_ptr<test_support::ElasticsearchHold> create = server.hold("indices.create");
      std::jthread other_writer([&] {
        if (create->wait_held()) server.create_index(index, body);
        // Released even when wait_held() returns false, or the store could be left waiting. The
        // thread is joined at the end of this block, before `create` is destroyed and before the
        // requests are counted.
        create->release();
      });
      store = make_store({{"collection_name", index}});
    } else {
      server.create_index(index, body);
      store = make_store({{"collection_name", index}});
    }
    const auto puts = server.requests("indices.put_mapping");
    if (GetParam().patch.is_null()) {
      EXPECT_TRUE(puts.empty());
    } else {
      // An assertion, not an expectation, because front() is read next.
      ASSERT_EQ(puts.size(), 1u);
      EXPECT_EQ(puts.front().body.dump(), GetParam().patch.dump());
      for (const auto& field : GetParam().patch["properties"]["metadata"]["properties"].items()) {
        EXPECT_EQ(server.mappings(index)["properties"]["metadata"]["properties"][field.key()]["type"], "date");
      }
    }
    const auto creates = server.requests("indices.create");
    // The index made directly through server.create_index() is not counted as a request: 0 creates
    // when it was found, and 1, the store's own refused one, when it was raced.
    ASSERT_EQ(creates.size(), made_meanwhile ? 1u : 0u);
    if (made_meanwhile) EXPECT_EQ(creates[0].response["error"]["type"], "resource_already_exists_exception");
    EXPECT_TRUE(logs.texts().empty());
  }
}

// The put_mapping body that adds `fields` as dates. Their order matters, since the test compares
// dumped texts.
Json patch_of(std::initializer_list<const char*> fields) {
  Json properties = Json::object();
  for (const char* field : fields) properties[field] = DATE;
  return {{"properties", {{"metadata", {{"properties", properties}}}}}};
}

// In "other_type_kept", created_at is already a keyword. Elasticsearch cannot change the type of
// an existing field, so the patch names only the two absent fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticsearchDBRepairTest,
    ::testing::Values(RepairCase{"complete", {{"created_at", DATE}, {"updated_at", DATE}, {"retrieved_at", DATE}}, nullptr},
                      RepairCase{"lacks_retrieved_at", {{"created_at", DATE}, {"updated_at", DATE}}, patch_of({"retrieved_at"})},
                      RepairCase{"no_metadata", nullptr, patch_of({"created_at", "updated_at", "retrieved_at"})},
                      RepairCase{"other_type_kept", {{"created_at", {{"type", "keyword"}}}}, patch_of({"updated_at", "retrieved_at"})}),
    [](const auto& info) { return std::string(info.param.name); });

// The date check is best effort: when the mapping cannot be read, the constructor still succeeds
// and leaves one warning.
TEST_F(ElasticsearchDBTest, RepairFailureIsLoggedAndIgnored) {
  server.create_index("memories");
  server.inject_fault({.api = "indices.get_mapping",
                       .reply = test_support::ElasticsearchServer::error_reply(503, "unavailable", "busy")});
  EXPECT_NO_THROW(make_store());
  EXPECT_EQ(logs.level_lines(), (std::vector<test_support::LogLine>{
                                    {LogLevel::warning, "mem0_sdk_elasticsearch_date_mapping_update_failed error_type=ApiError"}}));
}

// The status is 400, as in the lost race, but the error type differs, so the exception leaves the
// constructor.
TEST_F(ElasticsearchDBTest, CreateFailureOtherThanRepairPropagates) {
  server.inject_fault({.api = "indices.create",
                       .reply = test_support::ElasticsearchServer::error_reply(400, "illegal_argument_exception", "bad")});
  EXPECT_THROW(make_store(), elasticsearch::BadRequestError);
}

TEST_F(ElasticsearchDBTest, ResetOnMissingIndexCreatesIt) {
  auto store = make_store({{"auto_create_index", false}});
  store->reset();
  EXPECT_TRUE(server.index_exists("memories"));
  // The list begins with the delete, so the constructor sent nothing. The delete of an absent
  // index does not stop the reset, and the alias requests follow the create because an alias needs
  // an existing index.
  EXPECT_EQ(apis(), (std::vector<std::string>{"indices.delete", "indices.exists", "indices.create", "indices.get_alias",
                                              "indices.get_alias", "indices.update_aliases"}));
}

// What a cluster answers alike: on the stand-in and on a live cluster.
class ElasticsearchDBIndexOnRoadTest : public ElasticsearchDBOnRoadTest {};

INSTANTIATE_TEST_SUITE_P(Roads, ElasticsearchDBIndexOnRoadTest, ::testing::ValuesIn(test_support::ELASTICSEARCH_ROADS),
                         road_test_name);

// The index is created afresh, empty, and takes memories again.
TEST_P(ElasticsearchDBIndexOnRoadTest, ResetDropsDocuments) {
  auto store = make_store();
  store->insert({{1, 0}}, {{{"data", "x"}}}, {"m1"});
  store->reset();
  EXPECT_FALSE(store->get("m1").has_value());
  EXPECT_TRUE(target.client().indices().exists({.index = target.index("memories")}));
  EXPECT_TRUE(store->list({}).empty());
  store->insert({{0, 1}}, {{{"data", "y"}}}, {"m2"});
  // One row, not two: m2 is listed and m1 has not come back.
  EXPECT_EQ(store->list({}).size(), 1u);
}

// The second create_col finds the index and sends no create: two exists requests, one create. The
// width comes from the argument, 384, not from the store's 2.
TEST_F(ElasticsearchDBTest, CreateColUsesSecondaryLayout) {
  auto store = make_store({{"auto_create_index", false},
                           {"vesk_secondary_index_settings", Value::map({{"settings", Value::map({{"number_of_shards", 1}})}})}});
  store->create_col("side", 384, "cosine");
  store->create_col("side", 384, "cosine");
  const Json body = created_body(server);
  EXPECT_EQ(body["mappings"]["properties"].dump(),
            R"({"vector":{"type":"dense_vector","dims":384,"index":true,"similarity":"cosine"},"payload":{"type":"object"},"id":{"type":"keyword"}})");
  EXPECT_EQ(body["settings"], (Json{{"number_of_shards", 1}}));
  EXPECT_EQ(server.requests("indices.exists").size(), 2u);
}

// The names are sorted first so that the test does not depend on the order of the listing. Unlike
// reset(), delete_col() lets the not-found error through when the index is already gone.
TEST_F(ElasticsearchDBTest, CollectionOperations) {
  auto store = make_store();
  server.create_index("other");
  auto names = store->list_cols();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"memories", "other"}));
  EXPECT_TRUE(store->col_info("memories").contains("memories"));
  store->delete_col();
  EXPECT_FALSE(server.index_exists("memories"));
  EXPECT_THROW(store->delete_col(), elasticsearch::NotFoundError);
}

}  // namespace
}  // namespace vesk_memory::clients::testing
