// Documents an earlier build wrote, whose "keys" do not list the null items of their lists
// (nor say that they would, ".."): a condition with a null among its operands on a key such a
// document holds is refused, as the index cannot see whether the list held a null item; on a
// key no such document holds, it is answered as the engine answers it. The named trees of
// filter_differential_test.cpp hold the documents this build writes to the engine's rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_differential/filter_differential_fixture.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"

namespace vesk_memory::filter_differential {
namespace {

// The documents as the previous build of this layout wrote them: no null item listed.
void drop_null_items_listing(TwoStores& stores) {
  const test_support::ElasticsearchTarget& target = stores.elasticsearch_target();
  rewrite_documents(target, target.index(test_support::ENGINE_ROAD_COLLECTION), [](Json& source) {
    Json keys = Json::array();
    for (const Json& key : source.value("keys", Json::array())) {
      const std::string& entry = key.get_ref<const std::string&>();
      if (entry != ".." && !entry.ends_with("..null")) keys.push_back(key);
    }
    source["keys"] = std::move(keys);
  });
}

TEST(NullItemsUnlisted, ANullConditionOnAKeyTheEarlierDocumentsHoldIsRefused) {
  TwoStores stores;
  drop_null_items_listing(stores);
  const struct {
    Json metadata;
    bool refused;
  } cases[] = {
      {{{"tags", nullptr}}, true},
      {{{"tags", {{"ne", nullptr}}}}, true},
      {{{"tags", {{"in", Json::array({"x", nullptr})}}}}, true},
      {{{"tags", {{"nin", Json::array({nullptr})}}}}, true},
      // No null among the operands: the index sees every value.
      {{{"tags", "x"}}, false},
      {{{"tags", {{"nin", Json::array({"x"})}}}}, false},
      // A key no document holds.
      {{{"missing", nullptr}}, false},
      {{{"missing", {{"ne", nullptr}}}}, false},
  };
  for (const auto& c : cases) {
    for (const std::string& owner : OWNERS) {
      for (const NamedOwnerOperation& operation : {OWNER_OPERATIONS[0], OWNER_OPERATIONS[1]}) {
        SCOPED_TRACE(std::string(operation.name) + " for " + owner + " with " + c.metadata.dump());
        const Outcome on_memory = (stores.*operation.run)(Store::memory, owner, c.metadata);
        const Outcome on_elasticsearch = (stores.*operation.run)(Store::elasticsearch, owner, c.metadata);
        if (c.refused) {
          EXPECT_TRUE(on_elasticsearch.ids.empty()) << describe(on_elasticsearch);
          EXPECT_FALSE(on_elasticsearch.complaints.empty()) << "a refusal is reported";
        } else {
          EXPECT_EQ(disagreement(on_memory, on_elasticsearch, stores.rows_of(owner)), "");
        }
      }
    }
  }
  try {
    stores.vector_store(Store::elasticsearch).list({.filters = {{"user_id", "alice"}, {"tags", nullptr}}, .limit = 100});
    ADD_FAILURE() << "the filter was answered";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(),
              "Filter on 'tags' cannot be answered exactly by this Elasticsearch index (documents written before "
              "lists' null items were listed may hold one under it unseen)");
  }
}

}  // namespace
}  // namespace vesk_memory::filter_differential
