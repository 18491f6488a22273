// The scheduled run with deduplication, as the library builds it for a manager over the
// Elasticsearch stand-in, meets its memories index changed under it: deleted, recreated by
// another program's write, or its taken-index alias moved by an operator to an empty index. The
// change is made while the run's merge of the first pair's kept memory is held at the stand-in;
// the run then stops with the change named, before any delete of a duplicate, and every
// duplicate's text is still in the index the manager took.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "memory_maintenance/runtime_road_fixture.hpp"
#include "memory_maintenance/scheduler_fixtures.hpp"
#include "support/log_capture.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"

namespace vesk_memory::memory_maintenance::road_test {
namespace runtime_es_index_changes_test {

using host::Json;
using scheduler_test::eventually;

const std::string ALIAS = INDEX + clients::TAKEN_INDEX_ALIAS_SUFFIX;

struct IndexChange {
  std::string name;
  std::function<void(test_support::ElasticsearchServer&)> apply;
  // Whether the index the manager took is still there afterwards, holding every text.
  bool index_stays;
};

elasticsearch::Elasticsearch admin_of(const test_support::ElasticsearchServer& es) {
  return elasticsearch::Elasticsearch({.hosts = {es.base_url()}});
}

const std::vector<IndexChange>& index_changes() {
  static const std::vector<IndexChange> changes = {
      {"Deleted", [](auto& es) { (void)admin_of(es).indices().delete_({.index = INDEX}); }, false},
      {"DeletedThenRecreatedByAWrite",
       [](auto& es) {
         (void)admin_of(es).indices().delete_({.index = INDEX});
         (void)admin_of(es).index({.index = INDEX, .id = "stray", .document = {{"note", "another program's"}}});
       },
       false},
      {"AliasMovedToAnEmptyIndex",
       [](auto& es) {
         es.create_index(INDEX + "-empty",
                         {{"mappings", {{"properties", {{"vector", {{"type", "dense_vector"}, {"dims", DIMS}}}}}}}});
         (void)admin_of(es).indices().update_aliases(
             {{"actions", Json::array({Json{{"remove", {{"index", INDEX}, {"alias", ALIAS}}}},
                                       Json{{"add", {{"index", INDEX + "-empty"}, {"alias", ALIAS}}}}})}});
       },
       true},
  };
  return changes;
}

// A delete of a memory: its own request, or a bulk line, naming the memory index or its alias.
bool deletes_a_memory(const test_support::ElasticsearchRequest& request) {
  const auto names_memories = [](const std::string& index) { return index == INDEX || index == ALIAS; };
  if (request.api == "delete") {
    return request.path.starts_with("/" + INDEX + "/") || request.path.starts_with("/" + ALIAS + "/");
  }
  if (request.api != "bulk" || !request.body.is_array()) return false;
  for (const Json& line : request.body) {
    if (line.is_object() && line.contains("delete") && names_memories(line["delete"].value("_index", ""))) return true;
  }
  return false;
}

class RuntimeEsIndexChanges : public RuntimeRoad, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RuntimeEsIndexChanges, TheRunStopsWithTheChangeNamedBeforeItsNextDelete) {
  const IndexChange& change = index_changes()[GetParam()];
  test_support::LogCapture scheduler_logs{"vesk_memory.memory_maintenance.scheduler"};
  test_support::LogCapture job_logs{"vesk_memory.memory_maintenance.job"};
  std::unique_ptr<MemoryManager> manager = this->manager(/*dedupe=*/true);
  // Two owners' near-duplicates; the older of each names a place the newer does not.
  const std::vector<std::string> texts = {"Ana works at Acme in Lisbon", "Ana works at Acme",
                                          "Bo plays chess in Porto", "Bo plays chess"};
  const std::string carol_older = add(*manager, "carol", texts[0]);
  (void)add(*manager, "carol", texts[1]);
  const std::string dave_older = add(*manager, "dave", texts[2]);
  (void)add(*manager, "dave", texts[3]);
  backdate(carol_older, std::chrono::days{2});
  backdate(dave_older, std::chrono::days{2});

  // The run's first merge of a kept memory is held; the index changes meanwhile.
  std::shared_ptr<test_support::ElasticsearchHold> held = es.hold("update");
  clock->set(slot);
  for (;;) {
    ASSERT_TRUE(held->wait_held()) << "the run sent no update";
    if (es.requests("update").back().path.starts_with("/" + ALIAS + "/_update/")) break;
    std::shared_ptr<test_support::ElasticsearchHold> next = es.hold("update");
    held->release();
    held = std::move(next);
  }
  change.apply(es);
  es.clear_requests();
  held->release();
  ASSERT_TRUE(eventually([&] { return vector_runs_ended() > 0; })) << "the vector-store run never ended";
  EXPECT_TRUE(close_last_owner(*manager));

  // No duplicate deleted after the change.
  for (const auto& request : es.requests()) EXPECT_FALSE(deletes_a_memory(request)) << request.api << " " << request.path;
  // The dedupe phase stopped, the change named in the store's words, and the run partial.
  bool named = false;
  for (const std::string& line : job_logs.texts()) {
    named = named || (line.starts_with("memory_maintenance_phase_failed phase=dedupe ") &&
                      line.find("The Elasticsearch memory index '" + INDEX + "'") != std::string::npos);
  }
  EXPECT_TRUE(named) << "the run's stop names no change";
  bool partial = false;
  for (const std::string& line : scheduler_logs.texts()) partial = partial || line.starts_with("memory_maintenance_run_partial ");
  EXPECT_TRUE(partial);
  if (change.index_stays) {
    // Every text still held by a memory of the index the manager took.
    std::vector<std::string> stored;
    for (const std::string& id : es.document_ids(INDEX)) stored.push_back(stored_text(id));
    for (const std::string& text : texts) {
      bool held_somewhere = false;
      for (const std::string& there : stored) held_somewhere = held_somewhere || there.find(text) != std::string::npos;
      EXPECT_TRUE(held_somewhere) << text;
    }
    // Nothing written where the alias was moved.
    EXPECT_TRUE(es.document_ids(INDEX + "-empty").empty());
  } else if (es.index_exists(INDEX)) {
    // Recreated by another program: only its document, nothing of the run's.
    EXPECT_EQ(es.document_ids(INDEX), std::vector<std::string>{"stray"});
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, RuntimeEsIndexChanges, ::testing::Range<std::size_t>(0, index_changes().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return index_changes()[info.param].name;
                         });

}  // namespace runtime_es_index_changes_test
}  // namespace vesk_memory::memory_maintenance::road_test
