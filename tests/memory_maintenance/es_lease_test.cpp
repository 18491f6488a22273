// The Elasticsearch maintenance lease, between leases on separate clients and clocks. What a
// cluster answers alike runs on the stand-in and, as the "LiveElasticsearch" variant, on the
// cluster VESK_TEST_ELASTICSEARCH_URL names (EsLeaseOnRoadTest).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "elasticsearch/indices.hpp"
#include "es_store_fixture.hpp"
#include "host/clock.hpp"
#include "support/elasticsearch_target.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_lease.hpp"

namespace vesk_memory::memory_maintenance::testing {
namespace es_lease_test {
namespace {

using namespace std::chrono;
using test_support::ElasticsearchServer;

const host::UtcTime T0{sys_days{year{2024} / 5 / 1} + hours(10)};
const std::string KEY = "memory-maintenance:" + std::string(64, 'a');
const std::string LOCK_INDEX = "memories-vesk-memory-maintenance-lock";

std::string at(seconds offset) { return format_elasticsearch_utc_timestamp(T0 + offset); }

// One process: its own scanner, client and clock, over the store `vector_store` names.
struct Contender {
  // The scanner is handed the address of clock, so clock must be declared before scanner and the
  // object must stay where it is; the tests keep it behind a unique_ptr. The cast to the concrete
  // lease gives them its owner_token().
  explicit Contender(const Value& vector_store)
      : clock(T0),
        scanner(ElasticsearchMemoryMaintenanceScanner::Options{.vector_store = vector_store, .clock = &clock}),
        lease(std::dynamic_pointer_cast<ElasticsearchMaintenanceLease>(scanner.create_maintenance_lease(KEY))) {}

  bool acquire() { return run_task(lease->acquire()); }
  bool renew() { return run_task(lease->renew()); }
  void release() { run_task(lease->release()); }

  host::FixedClock clock;
  ElasticsearchMemoryMaintenanceScanner scanner;
  std::shared_ptr<ElasticsearchMaintenanceLease> lease;
};

class EsLeaseTest : public EsStoreTest {
 protected:
  std::unique_ptr<Contender> contender() { return std::make_unique<Contender>(vector_store_section(server.base_url())); }
  std::optional<test_support::StoredDocument> lock() const { return server.stored(LOCK_INDEX, KEY); }
};

// Leases over the memory index of a target: the stand-in, or a live cluster.
class EsLeaseOnRoadTest : public ::testing::TestWithParam<test_support::ElasticsearchRoad> {
 protected:
  // A skip here keeps the test body from running when the target reports itself unavailable.
  // Otherwise constructing the store client is what lays out the index; the object itself is
  // dropped at once.
  void SetUp() override {
    if (const auto why = target.unavailable()) GTEST_SKIP() << *why;
    // The memory index exactly as the engine's store lays it out.
    Value::Map options = target.store_options(MEMORY_INDEX);
    options.insert_or_assign("embedding_model_dims", 2);
    clients::ElasticsearchDB db(options);
  }

  std::unique_ptr<Contender> contender() const {
    return std::make_unique<Contender>(
        Value::map({{"provider", "elasticsearch"}, {"config", Value(target.store_options(MEMORY_INDEX))}}));
  }
  std::string lock_index() const { return target.index(LOCK_INDEX); }

  test_support::ElasticsearchServer server;
  // Built from server, so it has to be declared after it.
  test_support::ElasticsearchTarget target{server, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Roads, EsLeaseOnRoadTest, ::testing::ValuesIn(test_support::ELASTICSEARCH_ROADS),
                         [](const ::testing::TestParamInfo<test_support::ElasticsearchRoad>& info) {
                           return std::string(test_support::road_name(info.param));
                         });

// A lease lasts 300 s and is rewritten once 60 s remain: taken at T0 it ends at 300, renewed at
// 240 it ends at 540, and a takeover at 540 ends at 840.
TEST_F(EsLeaseTest, OneHolderRenewsLateAndLosesToATakeoverAfterExpiry) {
  auto a = contender();
  auto b = contender();
  ASSERT_TRUE(a->acquire());
  EXPECT_EQ(server.mappings(LOCK_INDEX),
            Json::parse(R"({"properties": {"owner_token": {"type": "keyword"}, "expires_at": {"type": "date"}}})"));
  EXPECT_EQ(server.requests("indices.create").at(0).body,
            Json::parse(R"({"mappings": {"properties": {"owner_token": {"type": "keyword"}, "expires_at": {"type": "date"}}}})"));
  EXPECT_EQ(a->lease->owner_token().size(), 32u);
  EXPECT_EQ(lock()->source, Json({{"owner_token", a->lease->owner_token()}, {"expires_at", at(300s)}}));
  // With op_type=create the write fails if the document already exists, so of two first acquirers
  // only one can succeed.
  EXPECT_EQ(server.requests("index").at(0).query, "op_type=create&refresh=wait_for");

  // A valid lock refuses everyone, its holder included.
  const auto written = lock()->seq_no;
  EXPECT_FALSE(b->acquire());
  EXPECT_FALSE(a->acquire());
  // Elasticsearch gives a document a higher sequence number with each write, so an unchanged one
  // shows that neither refusal touched the lock.
  EXPECT_EQ(lock()->seq_no, written);

  a->clock.set(T0 + 239s);  // 61 s left: nothing written
  EXPECT_TRUE(a->renew());
  EXPECT_EQ(lock()->seq_no, written);
  a->clock.set(T0 + 240s);  // 60 s left: extended from now
  EXPECT_TRUE(a->renew());
  EXPECT_GT(lock()->seq_no, written);
  EXPECT_EQ(lock()->source["expires_at"], at(540s));

  b->clock.set(T0 + 539s);
  EXPECT_FALSE(b->acquire());
  b->clock.set(T0 + 540s);  // expiry equal to now counts as expired
  EXPECT_TRUE(b->acquire());
  EXPECT_EQ(lock()->source, Json({{"owner_token", b->lease->owner_token()}, {"expires_at", at(840s)}}));

  // A's clock still reads 240 s, well before the 540 s it last wrote; the renewal fails because
  // the stored token is now B's. The release that follows must leave B's document alone for the
  // same reason.
  EXPECT_FALSE(a->renew());
  a->release();
  EXPECT_EQ(lock()->source["owner_token"], b->lease->owner_token());
  b->release();
  EXPECT_FALSE(lock().has_value());
  // The delete names the sequence number and primary term it expects, so it cannot remove a lock
  // written since.
  const std::string release_query = server.requests("delete").back().query;
  EXPECT_NE(release_query.find("if_seq_no="), std::string::npos);
  EXPECT_NE(release_query.find("if_primary_term=1"), std::string::npos);
  EXPECT_NE(release_query.find("refresh=wait_for"), std::string::npos);
}

TEST_P(EsLeaseOnRoadTest, ADeletedLockOrIndexIsLost) {
  auto a = contender();
  const elasticsearch::Elasticsearch& admin = target.client();
  ASSERT_TRUE(a->acquire());
  // Another client removes the lock, so A can learn of the loss only by asking the cluster.
  admin.delete_({.index = lock_index(), .id = KEY});
  EXPECT_FALSE(a->renew());
  a->release();  // nothing to release

  // Losing a lock does not use up the lease: the same object can acquire again.
  ASSERT_TRUE(a->acquire());
  admin.indices().delete_({.index = lock_index()});
  EXPECT_FALSE(a->renew());
  a->release();
  EXPECT_FALSE(admin.indices().exists({.index = lock_index()}));  // renew and release never create anything
}

TEST_F(EsLeaseTest, OfTwoTakeoversOfOneVersionOneWins) {
  auto a = contender();
  ASSERT_TRUE(a->acquire());
  auto b = contender();
  auto c = contender();
  // One second past A's expiry at 300 s, so B and C both find the lock expired.
  b->clock.set(T0 + 301s);
  c->clock.set(T0 + 301s);
  server.clear_requests();
  // B's second write, its takeover, waits after B has read the expired lock.
  auto hold = server.hold("index", 1);
  auto b_result = std::async(std::launch::async, [&] { return b->acquire(); });
  // B must have reached its takeover write before C starts. Otherwise C could finish first and B
  // would simply be refused by a valid lock, leaving the version check untested.
  ASSERT_TRUE(hold->wait_held());
  EXPECT_TRUE(c->acquire());
  hold->release();
  // B's write depends on the version it read, and C's takeover has replaced that version.
  EXPECT_FALSE(b_result.get());
  EXPECT_EQ(lock()->source["owner_token"], c->lease->owner_token());
}

TEST_F(EsLeaseTest, AReleaseRacingATakeoverLeavesTheNewOwner) {
  auto a = contender();
  auto b = contender();
  ASSERT_TRUE(a->acquire());
  // A's clock stays at T0, so A releases a lease that looks live to it while for B it ran out 100
  // s ago.
  b->clock.set(T0 + 400s);
  auto hold = server.hold("delete");
  auto released = std::async(std::launch::async, [&] { a->release(); });
  ASSERT_TRUE(hold->wait_held());
  EXPECT_TRUE(b->acquire());
  hold->release();
  // get() rethrows whatever the release threw, so a conflict that escaped would fail the test
  // here.
  released.get();  // the 409 is ignored
  EXPECT_EQ(lock()->source["owner_token"], b->lease->owner_token());
}

// All clocks stand at T0, so no lease expires during the run and an overlap could not be excused
// as a takeover.
TEST_P(EsLeaseOnRoadTest, EightInstancesNeverHoldAtOnce) {
  std::vector<std::unique_ptr<Contender>> contenders;
  for (int i = 0; i < 8; ++i) contenders.push_back(contender());
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> acquisitions{0};
  std::vector<std::thread> threads;
  for (auto& c : contenders) {
    // The pointer is copied because c names another contender on the next pass. The counters can
    // be captured by reference since the threads are joined before they go out of scope.
    threads.emplace_back([&, lease = c.get()] {
      for (int round = 0; round < 15; ++round) {
        if (!lease->acquire()) continue;
        // fetch_add returns the count before the addition: anything but 0 means another thread
        // still counts itself a holder.
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        acquisitions.fetch_add(1);
        EXPECT_TRUE(lease->renew());
        // Counted out before the release: the other way round, a contender could acquire in
        // between and be mistaken for an overlap.
        holders.fetch_sub(1);
        lease->release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Without this, a run in which nobody ever acquired would pass, since it shows no overlaps
  // either.
  EXPECT_GT(acquisitions.load(), 0);
}

struct ExpiryCase {
  const char* name;
  Json expires_at;  // null: no entry
  // Expected both of a stranger's acquire and of whether the owner's renewal rewrites the lock.
  bool reclaimable;
};

TEST_F(EsLeaseTest, AnUnreadableExpiryIsReclaimedAndRepaired) {
  // An older lock index whose expiry is not a date, so anything can be stored in it.
  server.create_index(LOCK_INDEX, Json::parse(R"({"mappings": {"properties": {"expires_at": {"type": "keyword"}}}})"));
  // Now is 10:00 UTC for both sides. 12:10+02:00 is 10:10 UTC and still valid, while
  // 11:59:59+02:00 is 09:59:59 UTC, one second past. 10:10 without an offset is treated as
  // unreadable, not taken for UTC.
  const ExpiryCase cases[] = {
      {"missing", nullptr, true},
      {"a number", 1714557600000, true},
      {"unparseable", "soon", true},
      {"no offset", "2024-05-01T10:10:00", true},
      {"Z", "2024-05-01T10:10:00Z", false},
      {"+00:00 with fraction", "2024-05-01T10:10:00.5+00:00", false},
      {"other offset", "2024-05-01T12:10:00+02:00", false},
      {"other offset in the past", "2024-05-01T11:59:59+02:00", true},
  };
  auto owner = contender();
  for (const auto& c : cases) {
    // The owner never acquires; its token is written in by hand, which is enough for its renewal
    // to recognise the lock.
    Json source{{"owner_token", owner->lease->owner_token()}};
    if (!c.expires_at.is_null()) source["expires_at"] = c.expires_at;
    server.put_document(LOCK_INDEX, KEY, source);
    auto other = contender();
    EXPECT_EQ(other->acquire(), c.reclaimable) << c.name;

    // Laid down again because a successful takeover has just replaced the token and expiry.
    server.put_document(LOCK_INDEX, KEY, source);
    const auto before = lock()->seq_no;
    EXPECT_TRUE(owner->renew()) << c.name;
    // The owner rewrites an unreadable or past expiry; the valid ones lie ten minutes ahead.
    const bool rewritten = lock()->seq_no != before;
    EXPECT_EQ(rewritten, c.reclaimable) << c.name;
    if (rewritten) EXPECT_EQ(lock()->source["expires_at"], at(300s)) << c.name;
  }
}

TEST_F(EsLeaseTest, OtherErrorsReachTheCaller) {
  auto a = contender();
  server.inject_fault({.api = "index", .reply = ElasticsearchServer::error_reply(500, "boom", "boom")});
  try {
    a->acquire();
    ADD_FAILURE() << "acquired";
  } catch (const elasticsearch::ApiError& error) {
    EXPECT_EQ(error.status_code(), 500);  // not taken for a conflict
  }
  server.inject_fault({.api = "indices.create", .reply = ElasticsearchServer::error_reply(400, "mapper_exception", "bad")});
  EXPECT_THROW(a->acquire(), elasticsearch::BadRequestError);
  // Closed without an answer, however often the client tries again.
  server.inject_fault({.api = "get", .reply = test_support::HttpReply::close(), .times = 10});
  // The closed connections outlast the client's retries, and renew throws instead of returning
  // false, which would say the lease was lost.
  EXPECT_THROW(a->renew(), elasticsearch::TransportError);
}

}  // namespace
}  // namespace es_lease_test
}  // namespace vesk_memory::memory_maintenance::testing
