// The stores with conditional writes, asked the same thing: a write conditional on the version
// a read returned applies while the row is as read; once another writer changed, replaced or
// removed the row, it is refused with WriteConflictError and the row stays as that writer left
// it (a removed row is never brought back).
//
// Elasticsearch: optimistic concurrency control (if_seq_no and if_primary_term name the
// document's sequence number and primary term; any other write of the document changes them).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/json.hpp"
#include "mem0/vector_stores/base.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/elasticsearch_server.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"

namespace vesk_memory::clients::testing {
namespace conditional_writes_test {
namespace {

using host::Json;

struct StoreCase {
  const char* name;
  std::function<std::shared_ptr<mem0::VectorStoreBase>(const test_support::ElasticsearchServer&)> make;
};

const StoreCase STORES[] = {
    {"memory",
     [](const test_support::ElasticsearchServer&) {
       return std::make_shared<mem0::MemoryVectorStore>(mem0::MemoryVectorStore::Options{.embedding_model_dims = 2});
     }},
    {"elasticsearch",
     [](const test_support::ElasticsearchServer& server) {
       return std::make_shared<ElasticsearchDB>(host::Value::Map{
           {"host", server.base_url()}, {"collection_name", "versions"}, {"embedding_model_dims", 2}});
     }},
};

// What another writer does between the read and the conditional write.
struct Interference {
  const char* name;
  std::function<void(mem0::VectorStoreBase&)> act;
  bool refused;
};

const Interference BETWEEN[] = {
    {"nothing", [](mem0::VectorStoreBase&) {}, false},
    {"an update", [](mem0::VectorStoreBase& store) { store.update("m1", std::nullopt, Json{{"data", "theirs"}}); },
     true},
    {"a replacing insert",
     [](mem0::VectorStoreBase& store) { store.insert({{0.0F, 1.0F}}, {Json{{"data", "theirs"}}}, {"m1"}); }, true},
    {"a delete", [](mem0::VectorStoreBase& store) { store.delete_("m1"); }, true},
    {"a delete, then a new row under the same id",
     [](mem0::VectorStoreBase& store) {
       store.delete_("m1");
       store.insert({{0.0F, 1.0F}}, {Json{{"data", "theirs"}}}, {"m1"});
     },
     true},
};

// The conditional writes tried after each interference.
struct Write {
  const char* name;
  std::function<void(mem0::SupportsConditionalWrites&, const mem0::RowVersion&)> write;
  std::optional<Json> payload_after;  // the row's payload when it applied; nothing: gone
};

const Write WRITES[] = {
    {"update_if",
     [](mem0::SupportsConditionalWrites& store, const mem0::RowVersion& read) {
       store.update_if("m1", read, std::vector<float>{1.0F, 1.0F}, Json{{"data", "mine"}});
     },
     Json{{"data", "mine"}}},
    {"delete_if",
     [](mem0::SupportsConditionalWrites& store, const mem0::RowVersion& read) { store.delete_if("m1", read); },
     std::nullopt},
};

class ConditionalWrites : public ::testing::TestWithParam<StoreCase> {
 protected:
  test_support::ElasticsearchServer server;
  std::shared_ptr<mem0::VectorStoreBase> store = GetParam().make(server);
  mem0::SupportsConditionalWrites& conditional = dynamic_cast<mem0::SupportsConditionalWrites&>(*store);
};

TEST_P(ConditionalWrites, ApplyOnlyToTheVersionTheyRead) {
  for (const Interference& between : BETWEEN) {
    for (const Write& write : WRITES) {
      SCOPED_TRACE(std::string(write.name) + " after " + between.name);
      store->reset();
      store->insert({{1.0F, 0.0F}}, {Json{{"data", "first"}}}, {"m1"});
      const std::optional<mem0::VersionedRow> read = conditional.get_versioned("m1");
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read->row.payload, (Json{{"data", "first"}}));
      between.act(*store);
      const std::optional<mem0::OutputData> left = store->get("m1");

      if (between.refused) {
        EXPECT_THROW(write.write(conditional, read->version), mem0::WriteConflictError);
        const std::optional<mem0::OutputData> after = store->get("m1");
        ASSERT_EQ(after.has_value(), left.has_value());
        if (after) EXPECT_EQ(*after->payload, *left->payload);
        continue;
      }
      write.write(conditional, read->version);
      const std::optional<mem0::OutputData> after = store->get("m1");
      ASSERT_EQ(after.has_value(), write.payload_after.has_value());
      if (after) EXPECT_EQ(*after->payload, *write.payload_after);
    }
  }
}

TEST_P(ConditionalWrites, EveryWriteGivesTheRowANewVersionAndAMissingRowHasNone) {
  store->insert({{1.0F, 0.0F}}, {Json{{"data", "first"}}}, {"m1"});
  const mem0::RowVersion inserted = conditional.get_versioned("m1")->version;
  conditional.update_if("m1", inserted, std::nullopt, Json{{"data", "second"}});
  const mem0::RowVersion updated = conditional.get_versioned("m1")->version;
  EXPECT_NE(updated, inserted);
  store->update("m1", std::vector<float>{0.0F, 1.0F}, std::nullopt);
  EXPECT_NE(conditional.get_versioned("m1")->version, updated);
  EXPECT_FALSE(conditional.get_versioned("missing").has_value());
}

INSTANTIATE_TEST_SUITE_P(Stores, ConditionalWrites, ::testing::ValuesIn(STORES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace conditional_writes_test
}  // namespace vesk_memory::clients::testing
