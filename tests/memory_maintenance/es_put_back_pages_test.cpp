// The dedupe put-back records in their Elasticsearch index: read in pages in duplicate id order
// (each page after the last id of the one before, with search_after), and an index found
// missing after this store kept or read records there named, never read as "no record".
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "host/json.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/duplicate_put_back_layout.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/store/put_back_document.hpp"

namespace vesk_memory::memory_maintenance::es_put_back_pages_test {
namespace {

using host::Json;

const std::string INDEX = "memories";

DuplicatePutBack record_of(const std::string& duplicate) {
  return {.duplicate = {.id = duplicate, .payload = {{"data", "tea"}, {"user_id", "u1"}}, .vector = {0.5F, 0.25F}},
          .kept = {.id = "k1", .content = "tea", .metadata = Json::object()}};
}

class EsPutBackPages : public ::testing::Test {
 protected:
  std::shared_ptr<ElasticsearchMemoryMaintenanceScanner> scanner() const {
    return std::make_shared<ElasticsearchMemoryMaintenanceScanner>(ElasticsearchMemoryMaintenanceScanner::Options{
        .vector_store = test_support::elasticsearch_vector_store(es.base_url(), INDEX, 2)});
  }

  void delete_put_back_index() {
    elasticsearch::Elasticsearch client({.hosts = {es.base_url()}});
    (void)client.indices().delete_({.index = duplicate_put_back_index_name(INDEX)});
  }

  test_support::ElasticsearchServer es;
};

TEST_F(EsPutBackPages, EveryRecordIsReachedPageAfterPage) {
  // Laid in the index as a keeper writes them, in no order of their ids.
  const std::string index = duplicate_put_back_index_name(INDEX);
  elasticsearch::Elasticsearch client({.hosts = {es.base_url()}});
  ensure_duplicate_put_back_index(client, index);
  std::set<std::string> written;
  for (int i = 0; i < 1500; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "d%04d", (i * 7) % 1500);
    es.put_document(index, id, put_back_document_of(record_of(id)));
    written.insert(id);
  }
  const auto store = scanner();
  std::vector<std::string> read;
  std::vector<std::size_t> page_sizes;
  std::string after;
  for (;;) {
    const std::vector<DuplicatePutBack> page = test_support::run_task(store->load_duplicate_put_backs_after(1000, after));
    if (page.empty()) break;
    page_sizes.push_back(page.size());
    for (const DuplicatePutBack& record : page) read.push_back(record.duplicate.id);
    after = page.back().duplicate.id;
  }
  EXPECT_EQ(page_sizes, (std::vector<std::size_t>{1000, 500}));
  EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
  EXPECT_EQ(std::set<std::string>(read.begin(), read.end()), written);
  EXPECT_EQ(read.size(), written.size()) << "no record twice";
}

// Each reading of the records after their index went: named, whichever reads it.
TEST_F(EsPutBackPages, AnIndexGoneAfterRecordsWereKeptIsNamedNeverNone) {
  const auto store = scanner();
  test_support::run_task(store->record_duplicate_put_back(record_of("d1")));
  delete_put_back_index();

  const auto expect_named = [](const char* what, auto&& read) {
    try {
      read();
      ADD_FAILURE() << what << ": read a missing index as holding no record";
    } catch (const PutBackRecordsGoneError& error) {
      EXPECT_NE(error.message().find("'memories-vesk-memory-dedupe-put-back' is gone"), std::string::npos)
          << error.message();
    }
  };
  expect_named("claim", [&] { (void)test_support::run_task(store->claim_duplicate_put_back("d1")); });
  expect_named("load one", [&] { (void)test_support::run_task(store->load_duplicate_put_back("d1")); });
  expect_named("load all", [&] { (void)test_support::run_task(store->load_duplicate_put_backs(10)); });
  expect_named("drop claimed", [&] {
    (void)test_support::run_task(store->drop_claimed_duplicate_put_back("d1", {.standing = PutBackStanding::claimed}));
  });
  // The next record is not written into an index made anew: the run stops before its delete.
  expect_named("record", [&] { test_support::run_task(store->record_duplicate_put_back(record_of("d2"))); });
  EXPECT_FALSE(es.index_exists(duplicate_put_back_index_name(INDEX)));
}

// A store that never kept or read a record there: no index is no record, as before.
TEST_F(EsPutBackPages, AnIndexNeverSeenHoldsNoRecord) {
  const auto store = scanner();
  EXPECT_TRUE(test_support::run_task(store->load_duplicate_put_backs(10)).empty());
  EXPECT_EQ(test_support::run_task(store->claim_duplicate_put_back("d1")).standing, PutBackStanding::gone);
  EXPECT_FALSE(test_support::run_task(store->load_duplicate_put_back("d1")).has_value());
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance::es_put_back_pages_test
