// The scheduled run with deduplication, as the library builds it for a manager over the
// Elasticsearch stand-in, meets more put-back records than one page holds, most of them held by
// an owner's scope delete still under way: the held ones come first in duplicate id order and
// fill the first page whole, yet the run reaches the others behind them and settles each as the
// rule says (its duplicate put back where the kept memory changed since the record was made,
// the record dropped where the kept memory is as it was read); the held records stay, their
// duplicates still deleted, and nothing else changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "memory_maintenance/runtime_road_fixture.hpp"
#include "memory_maintenance/scheduler_fixtures.hpp"
#include "support/engine_config.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/duplicate_put_back_layout.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/put_back_records.hpp"
#include "vesk_memory/clients/owner_delete.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"

namespace vesk_memory::memory_maintenance::road_test {
namespace runtime_es_held_put_backs_test {

using host::Json;

// The figures the fault was seen with: more held records than a run reads in one page, and the
// settleable ones behind them. Half of those have a kept memory changed since (put back), half
// one as it was read (dropped).
constexpr int RECORDS = 1500;
constexpr int HELD = 1200;
constexpr int PUT_BACK = (RECORDS - HELD) / 2;

std::string duplicate_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "dup-%04d", i);
  return id;
}

// A vector of its own for each duplicate, so that the put-back rows are no near-duplicates of
// each other when the same run scans them.
std::vector<float> vector_of(int i) {
  std::vector<float> vector(DIMS);
  std::uint32_t state = 2654435761U * static_cast<std::uint32_t>(i + 1);
  for (float& value : vector) {
    state = state * 1664525U + 1013904223U;
    value = static_cast<float>(state >> 8) / static_cast<float>(1U << 24) - 0.5F;
  }
  return vector;
}

// The record a run leaves of a duplicate of `user`'s in the user scope, kept in favour of `kept`
// whose text it read as `kept_text`.
DuplicatePutBack record_of(int i, const std::string& user, const std::string& kept, const std::string& kept_text) {
  const std::string id = duplicate_id(i);
  return {.duplicate = {.id = id,
                        .payload = {{"data", user + " fact " + id},
                                    {"user_id", user},
                                    {"agent_id", AGENT},
                                    {"role", "user"},
                                    {"source", user},
                                    {"target", AGENT}},
                        .vector = vector_of(i)},
          .kept = {.id = kept, .content = kept_text, .metadata = Json::object()}};
}

class RuntimeEsHeldPutBacks : public RuntimeRoad {};

TEST_F(RuntimeEsHeldPutBacks, TheRecordsBehindAFullPageOfHeldOnesAreSettledByTheNextRun) {
  std::unique_ptr<MemoryManager> manager = this->manager(/*dedupe=*/true);
  const std::string anas_kept = add(*manager, "ana", "Ana drinks green tea");
  const std::string bos_kept = add(*manager, "bo", "Bo plays chess in Porto");
  const std::string bos_text = stored_text(bos_kept);

  // Written by the maintenance store of the same configuration, as a run writes them before
  // its deletes: ana's first in id order, then bo's.
  const auto records = std::make_shared<ElasticsearchMemoryMaintenanceScanner>(ElasticsearchMemoryMaintenanceScanner::Options{
      .vector_store = test_support::elasticsearch_vector_store(es.base_url(), INDEX, DIMS)});
  loop.run_until_complete([&]() -> host::Task<void> {
    for (int i = 0; i < RECORDS; ++i) {
      if (i < HELD) {
        co_await records->record_duplicate_put_back(record_of(i, "ana", anas_kept, "Ana drank tea"));
      } else {
        // Bo's kept memory changed since the first half were made; the second half read it as it is.
        co_await records->record_duplicate_put_back(
            record_of(i, "bo", bos_kept, i < HELD + PUT_BACK ? "Bo played chess once" : bos_text));
      }
    }
  }());

  // Ana's scope delete is under way: it holds her records (a bound far past the run) and has
  // not settled them yet.
  const auto store = std::make_shared<clients::ElasticsearchDB>(
      host::Value::Map{{"host", es.base_url()}, {"collection_name", INDEX}, {"embedding_model_dims", DIMS}});
  const std::shared_ptr<OwnerDeletesReachPutBacks> beside = put_back_records_beside(store);
  ASSERT_NE(beside, nullptr);
  std::vector<clients::HeldPutBack> held;
  beside->owner_deleting({.user_id = "ana", .agent_id = AGENT, .scopes = {MemoryScope::USER}}, std::chrono::hours(1),
                         held);
  ASSERT_EQ(held.size(), static_cast<std::size_t>(HELD));
  const std::set<std::string> memories_before = memory_ids();

  clock->set(slot);
  ASSERT_TRUE(scheduler_test::eventually([&] { return vector_runs_ended() > 0; })) << "the vector-store run never ended";
  EXPECT_TRUE(close_last_owner(*manager));

  // Held: every record stays, its duplicate still deleted.
  std::set<std::string> held_ids;
  for (int i = 0; i < HELD; ++i) held_ids.insert(duplicate_id(i));
  const std::vector<std::string> left = es.document_ids(duplicate_put_back_index_name(INDEX));
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), held_ids);
  // Behind them: the changed kept memory's duplicates back as they were, the others dropped.
  std::set<std::string> expected = memories_before;
  for (int i = HELD; i < HELD + PUT_BACK; ++i) {
    const std::string id = duplicate_id(i);
    expected.insert(id);
    const auto row = es.stored(INDEX, id);
    EXPECT_TRUE(row && row->source["metadata"]["data"] == "bo fact " + id) << id << " not put back as it was";
  }
  EXPECT_EQ(memory_ids(), expected);
  // The kept memories as they were.
  EXPECT_EQ(stored_text(anas_kept), "Ana drinks green tea");
  EXPECT_EQ(stored_text(bos_kept), bos_text);
}

}  // namespace runtime_es_held_put_backs_test
}  // namespace vesk_memory::memory_maintenance::road_test
