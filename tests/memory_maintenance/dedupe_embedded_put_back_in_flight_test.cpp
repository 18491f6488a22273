// A put-back already decided on the embedded store, and the owner's delete of its scope (or by
// query) answered while it is on its way. The embedded store is open in one process only, so the
// run and the owner share this process and its loop: the kept memory is rewritten as the run's
// delete of the duplicate starts (so the run decides to put the duplicate back), and the owner's
// delete is made and answered at one step of that put-back:
//   - before the run reads its put-back record;
//   - after that read, before the duplicate is written back;
//   - after the write, before the record is dropped;
//   - split: the owner lists (and starts deleting the kept memory) after the run read its record
//     and before the write, and voids the records only once the run has written the duplicate
//     and dropped (or failed to drop) its record: the owner's delete holds the records of its
//     scope before it lists, so that drop fails and the duplicate is deleted again.
// In every order the owner finds nothing of the scope listed afterwards, and no record is left
// to bring the duplicate back. (The Elasticsearch road's own test orders a run in another
// process at the stand-in: dedupe_put_back_in_flight_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/equal_memories.hpp"
#include "support/maintenance_store_roads.hpp"
#include "support/openai_server.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"

namespace vesk_memory::dedupe::embedded_in_flight_test {
namespace {

using memory_maintenance::DuplicatePutBack;
using memory_maintenance::DuplicatePutBackStore;
using memory_maintenance::PutBackClaim;
using test_support::StoreRoad;
using vesk_core::Chunk;

constexpr int DIMS = 256;
const std::string TEXT = "dora drinks tea every morning";
const std::string REWRITTEN = "dora now drinks coffee at noon";
const std::string OWNER = "dora";
const std::string AGENT = "bot";

enum class Deletion { scope, by_query };
enum class Step { record_read, duplicate_written, record_dropped, split };

// Long enough for any loaded machine; only a fault (the owner never deleting) waits it out.
constexpr auto SPLIT_WAIT = std::chrono::seconds(120);

// Where the owner's delete and the run meet in the split case: the owner, on a worker thread
// as it starts deleting the kept memory (its listing done), says so and waits for the run's
// drop of its record to end.
struct SplitMeeting {
  std::promise<void> owner_listed;
  std::promise<void> run_dropped;
  std::shared_future<void> run_dropped_seen = run_dropped.get_future().share();
};

// The embedded scanner, with the owner's delete made once at one step of a put-back.
class SteppedPutBacks final : public memory_maintenance::BaseMemoryMaintenanceStoreScanner,
                              public DuplicatePutBackStore {
 public:
  SteppedPutBacks(std::shared_ptr<memory_maintenance::BaseMemoryMaintenanceStoreScanner> inner, Step step,
                  std::function<host::Task<void>()> owner_delete, std::shared_ptr<SplitMeeting> meeting)
      : _inner(std::move(inner)),
        _records(dynamic_cast<DuplicatePutBackStore&>(*_inner)),
        _step(step),
        _owner_delete(std::move(owner_delete)),
        _meeting(std::move(meeting)) {}

  host::Task<std::vector<Chunk>> scan_page(memory_maintenance::ScanPageArgs args) override {
    co_return co_await _inner->scan_page(args);
  }
  std::string class_name() const override { return "SteppedPutBacks"; }

  host::Task<void> record_duplicate_put_back(DuplicatePutBack record) override {
    co_await _records.record_duplicate_put_back(std::move(record));
  }
  host::Task<std::vector<DuplicatePutBack>> load_duplicate_put_backs(int limit) override {
    co_return co_await _records.load_duplicate_put_backs(limit);
  }
  host::Task<std::vector<DuplicatePutBack>> load_duplicate_put_backs_after(int limit, std::string after) override {
    co_return co_await _records.load_duplicate_put_backs_after(limit, std::move(after));
  }
  host::Task<std::optional<DuplicatePutBack>> load_duplicate_put_back(std::string id) override {
    co_return co_await _records.load_duplicate_put_back(std::move(id));
  }
  host::Task<void> drop_duplicate_put_back(std::string id) override {
    co_await _records.drop_duplicate_put_back(std::move(id));
  }
  host::Task<PutBackClaim> claim_duplicate_put_back(std::string id) override {
    co_await _at(Step::record_read);
    PutBackClaim claim = co_await _records.claim_duplicate_put_back(std::move(id));
    co_await _at(Step::duplicate_written);
    if (_step == Step::split && !_done) {
      _done = true;
      // The owner's delete runs beside the run on this loop, up to its delete of the kept memory.
      _owner = host::create_task(_owner_delete());
      std::future<void> listed = _meeting->owner_listed.get_future();
      const bool met = co_await host::to_thread([&listed] { return listed.wait_for(SPLIT_WAIT) == std::future_status::ready; });
      EXPECT_TRUE(met) << "the owner's delete never reached the kept memory";
    }
    co_return claim;
  }
  host::Task<bool> drop_claimed_duplicate_put_back(std::string id, PutBackClaim claim) override {
    co_await _at(Step::record_dropped);
    const bool dropped = co_await _records.drop_claimed_duplicate_put_back(std::move(id), claim);
    if (_owner) {
      // The owner's delete goes on to its voiding only now, and ends before the run goes on.
      _meeting->run_dropped.set_value();
      co_await _owner->wait();
      _owner.reset();
    }
    co_return dropped;
  }

  bool owner_deleted() const { return _done; }

 private:
  host::Task<void> _at(Step step) {
    if (step != _step || _done) co_return;
    _done = true;
    co_await _owner_delete();
  }

  std::shared_ptr<memory_maintenance::BaseMemoryMaintenanceStoreScanner> _inner;
  DuplicatePutBackStore& _records;
  Step _step;
  std::function<host::Task<void>()> _owner_delete;
  std::shared_ptr<SplitMeeting> _meeting;
  std::optional<host::TaskHandle<void>> _owner;
  bool _done = false;
};

// Rewrites `kept` as the first delete of another row starts: the run's delete of the duplicate
// then lands beside a kept memory changed after the run read it. With `meeting`, a later delete
// (the owner's, of the kept memory) meets the run there first.
class RewriteAtFirstDelete {
 public:
  RewriteAtFirstDelete(std::shared_ptr<mem0::MemoryVectorStore> store, std::string* deleted,
                       std::shared_ptr<SplitMeeting> meeting) {
    mem0::MemoryVectorStore::set_row_delete_hook(
        [store, deleted, meeting, fired = std::make_shared<bool>(false), met = std::make_shared<bool>(false)](
            const std::string& id) {
          if (*fired) {
            if (!meeting || *met || id == *deleted) return;
            *met = true;
            meeting->owner_listed.set_value();
            EXPECT_EQ(meeting->run_dropped_seen.wait_for(SPLIT_WAIT), std::future_status::ready)
                << "the run never dropped its record";
            return;
          }
          *fired = true;
          *deleted = id;
          for (const mem0::OutputData& row : store->list({})) {
            if (row.id == id) continue;
            host::Json payload = *row.payload;
            payload["data"] = REWRITTEN;
            store->update(row.id, std::nullopt, payload);
          }
        });
  }
  ~RewriteAtFirstDelete() { mem0::MemoryVectorStore::set_row_delete_hook({}); }
  RewriteAtFirstDelete(const RewriteAtFirstDelete&) = delete;
  RewriteAtFirstDelete& operator=(const RewriteAtFirstDelete&) = delete;
};

class EmbeddedPutBackInFlight : public ::testing::TestWithParam<std::tuple<StoreRoad, Deletion, Step>> {
 protected:
  test_support::ElasticsearchServer es;
  test_support::MaintenanceStoreRoad road{std::get<0>(GetParam()), es};
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
};

TEST_P(EmbeddedPutBackInFlight, TheOwnersAnsweredDeleteLeavesTheDuplicateUnlisted) {
  const Deletion deletion = std::get<1>(GetParam());
  const Step step = std::get<2>(GetParam());
  auto client = std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{
      .config = test_support::engine_config(
          {.openai_base_url = openai.base_url(), .dims = DIMS, .vector_store = road.vector_store(DIMS)})});
  host::EventLoop loop;
  ASSERT_EQ(loop.run_until_complete(test_support::add_equal_pair(*client, OWNER, AGENT, TEXT)).size(), 2u);

  auto owner_delete = [&client, deletion]() -> host::Task<void> {
    if (deletion == Deletion::scope) {
      (void)co_await client->delete_({.user_id = OWNER, .agent_id = AGENT});
    } else {
      // The kept memory keeps its vector (only its text was rewritten): the query finds it.
      (void)co_await client->delete_by_user_query({.query = TEXT, .user_id = OWNER, .agent_id = AGENT});
    }
  };
  auto meeting = step == Step::split ? std::make_shared<SplitMeeting>() : nullptr;
  auto scanner = std::make_shared<SteppedPutBacks>(road.scanner(*client, DIMS), step, owner_delete, meeting);
  std::string duplicate;
  {
    RewriteAtFirstDelete rewrite(road.embedded_store(*client), &duplicate, meeting);
    SemanticMemoryDedupeJob job({.memory_client = client, .scanner = scanner});
    loop.run_until_complete([&]() -> host::Task<void> { (void)co_await job.run({.similarity_threshold = 0.85}); }());
  }
  ASSERT_FALSE(duplicate.empty()) << "the run never deleted";
  ASSERT_TRUE(scanner->owner_deleted()) << "the run never put the duplicate back";

  std::vector<std::string> listed;
  std::vector<DuplicatePutBack> left;
  loop.run_until_complete([&]() -> host::Task<void> {
    for (const Chunk& row : co_await client->list_memories({.user_id = OWNER, .agent_id = AGENT}))
      listed.push_back(row.id);
    left = co_await scanner->load_duplicate_put_backs(10);
  }());
  loop.close();
  EXPECT_EQ(listed, std::vector<std::string>{});
  EXPECT_FALSE(road.stored_payload(*client, duplicate).has_value());
  EXPECT_TRUE(left.empty());
}

std::string in_flight_case_name(const ::testing::TestParamInfo<std::tuple<StoreRoad, Deletion, Step>>& info) {
  static const char* const STEPS[] = {"BeforeItsRecordIsRead", "BeforeTheDuplicateIsWritten",
                                      "BeforeItsRecordIsDropped", "ListedBeforeTheWriteVoidedAfterTheDrop"};
  return std::string(test_support::store_road_name(std::get<0>(info.param))) + "_" +
         (std::get<1>(info.param) == Deletion::scope ? "ScopeDelete" : "DeleteByQuery") + "_" +
         STEPS[static_cast<int>(std::get<2>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmbeddedPutBackInFlight,
    ::testing::Combine(::testing::Values(StoreRoad::embedded_in_memory, StoreRoad::embedded_in_file),
                       ::testing::Values(Deletion::scope, Deletion::by_query),
                       ::testing::Values(Step::record_read, Step::duplicate_written, Step::record_dropped,
                                         Step::split)),
    in_flight_case_name);

}  // namespace
}  // namespace vesk_memory::dedupe::embedded_in_flight_test
