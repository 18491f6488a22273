// The owner's deletes are final against deduplication. A dedupe run in another process
// (memory_manager_peer) over the Elasticsearch stand-in deletes the duplicate of a pair with its
// delete held at the stand-in; the owner, in this process, then acts on the pair:
//   - killed: the delete lands and the run is killed at its next read, before it settles its
//     put-back record, and the owner acts after;
//   - waiting: the owner acts while the run's delete waits, then the delete is let through and
//     the run ends on its own.
// After the next run (in this process, over the records the first left), what the owner
// deleted is absent and no put-back record is left to name it; only the owner's delete of the
// kept row by id, made while the run's delete still waited (the owner could still see the
// duplicate), brings the duplicate back; nothing else changes. And an owner's delete that
// removes nothing, after a run killed beside a kept row the owner rewrote, voids nothing: the
// duplicate's text comes back with the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/equal_memories.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/openai_server.hpp"
#include "support/peer_manager_config.hpp"
#include "support/peer_manager_process.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/duplicate_put_back_layout.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"

namespace vesk_memory::dedupe::owner_delete_test {
namespace {

using host::Json;
using vesk_core::Chunk;

constexpr int DIMS = 256;
const std::string INDEX = "memories";
const std::string TEXT = "dora drinks tea every morning";
const std::string REWRITTEN = "dora now drinks coffee at noon";
const std::string OWNER = "dora";
const std::string AGENT = "bot";

enum class Action { scope_delete, delete_by_query, duplicate_by_id, update_then_delete_all, kept_by_id, nothing };
enum class Timing { killed_after_the_delete, while_the_delete_waits };

struct OwnerCase {
  std::string name;
  Action action;
  Timing timing;
};

void PrintTo(const OwnerCase& c, std::ostream* out) { *out << c.name; }

// What the owner is left with after the next run, by who: "kept", "duplicate".
std::set<std::string> expected_standing(Action action, Timing timing) {
  switch (action) {
    case Action::scope_delete:
    case Action::delete_by_query:
    case Action::update_then_delete_all:
      return {};
    case Action::duplicate_by_id:
    case Action::nothing:
      return {"kept"};
    case Action::kept_by_id:
      // The owner saw both and deleted one: the other stays. After the run's delete landed, the
      // owner saw one memory and deleted it.
      return timing == Timing::while_the_delete_waits ? std::set<std::string>{"duplicate"} : std::set<std::string>{};
  }
  return {};
}

// The stores and the owner's actions.
class OwnerBesideDedupe : public ::testing::Test {
 protected:
  host::Value vector_store() const { return test_support::elasticsearch_vector_store(es.base_url(), INDEX, DIMS); }
  host::Value config() const {
    return test_support::engine_config(
        {.openai_base_url = openai.base_url(), .dims = DIMS, .vector_store = vector_store()});
  }
  std::shared_ptr<memory_maintenance::ElasticsearchMemoryMaintenanceScanner> maintenance_store() const {
    return std::make_shared<memory_maintenance::ElasticsearchMemoryMaintenanceScanner>(
        memory_maintenance::ElasticsearchMemoryMaintenanceScanner::Options{.vector_store = vector_store()});
  }

  // The owner's action through the in-process client, as a manager makes it.
  host::Task<void> act(clients::Mem0SDKClient& owner_client, Action action, const std::string& owner,
                       const std::string& kept, const std::string& duplicate) {
    switch (action) {
      case Action::scope_delete:
        (void)co_await owner_client.delete_({.user_id = owner, .agent_id = AGENT});
        break;
      case Action::delete_by_query:
        (void)co_await owner_client.delete_by_user_query({.query = TEXT, .user_id = owner, .agent_id = AGENT});
        break;
      case Action::duplicate_by_id:
        (void)co_await owner_client.delete_(
            {.memory_ids = std::vector<std::string>{duplicate}, .user_id = owner, .agent_id = AGENT});
        break;
      case Action::update_then_delete_all: {
        const std::optional<Chunk> updated = co_await owner_client.update(
            {.memory_id = kept, .new_content = REWRITTEN, .user_id = owner, .agent_id = AGENT});
        EXPECT_TRUE(updated.has_value());
        (void)co_await owner_client.delete_({.user_id = owner, .agent_id = AGENT});
        break;
      }
      case Action::kept_by_id:
        (void)co_await owner_client.delete_(
            {.memory_ids = std::vector<std::string>{kept}, .user_id = owner, .agent_id = AGENT});
        break;
      case Action::nothing:
        break;
    }
  }

  // A pair of equal memories of the owner, and a dedupe run in another process stopped at its
  // delete of one of them: `duplicate`; the run keeps `kept`.
  void start_a_run_held_at_its_delete() {
    const std::vector<std::string> written =
        loop.run_until_complete(test_support::add_equal_pair(*owner_client, OWNER, AGENT, TEXT));
    ASSERT_EQ(written.size(), 2u);
    peer = std::make_unique<test_support::PeerManagerProcess>(test_support::peer_manager_config(config()));
    delete_held = es.hold("delete");
    peer->send({{"op", "dedupe"}, {"user_id", OWNER}, {"agent_id", AGENT}});
    ASSERT_TRUE(delete_held->wait_held()) << "the run never deleted";
    const std::string path = es.requests("delete").back().path;
    const std::size_t name_start = path.rfind('/') + 1;
    duplicate = path.substr(name_start, path.find('?', name_start) - name_start);
    ASSERT_NE(std::find(written.begin(), written.end(), duplicate), written.end()) << path;
    kept = written[0] == duplicate ? written[1] : written[0];
  }

  // The held delete lands; the run's process ends at its next read (the kept row's), unsettled.
  void kill_the_run_after_its_delete() {
    std::shared_ptr<test_support::ElasticsearchHold> next_read = es.hold("get");
    delete_held->release();
    ASSERT_TRUE(next_read->wait_held()) << "the run never read after its delete";
    peer->kill_now();
    next_read->release();
    ASSERT_FALSE(es.stored(INDEX, duplicate).has_value()) << "the run's delete was expected to land";
  }

  // The next run, in this process, over what the first left; the owner's memories after it, by id.
  std::map<std::string, std::string> run_again_and_list() {
    std::map<std::string, std::string> after;
    loop.run_until_complete([&]() -> host::Task<void> {
      auto scanner = std::make_shared<test_support::PutBackKeepingScanner>();
      scanner->backend = maintenance_store();
      clients::ListMemoriesArgs listing{.user_id = OWNER, .agent_id = AGENT};
      scanner->pages = {co_await owner_client->list_memories(std::move(listing))};
      SemanticMemoryDedupeJob job({.memory_client = owner_client, .scanner = scanner});
      (void)co_await job.run({.similarity_threshold = 0.85});
      clients::ListMemoriesArgs again{.user_id = OWNER, .agent_id = AGENT};
      for (const Chunk& row : co_await owner_client->list_memories(std::move(again)))
        after[row.id] = row.content.value_or("");
    }());
    loop.close();
    return after;
  }

  test_support::ElasticsearchServer es;
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  std::shared_ptr<clients::Mem0SDKClient> owner_client =
      std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = config()});
  host::EventLoop loop;
  std::unique_ptr<test_support::PeerManagerProcess> peer;
  std::shared_ptr<test_support::ElasticsearchHold> delete_held;
  std::string kept;
  std::string duplicate;
};

class DedupeBesideTheOwnersDelete : public OwnerBesideDedupe, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(DedupeBesideTheOwnersDelete, WhatTheOwnerDeletedStaysDeleted) {
  const OwnerCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_a_run_held_at_its_delete());
  const std::string put_back_index = memory_maintenance::duplicate_put_back_index_name(INDEX);
  ASSERT_EQ(es.document_ids(put_back_index), std::vector<std::string>{duplicate})
      << "the run keeps the duplicate's record before its delete";

  auto owner_acts = [&] { loop.run_until_complete(act(*owner_client, c.action, OWNER, kept, duplicate)); };
  if (c.timing == Timing::killed_after_the_delete) {
    ASSERT_NO_FATAL_FAILURE(kill_the_run_after_its_delete());
    owner_acts();
  } else {
    owner_acts();
    delete_held->release();
    (void)peer->receive();
  }
  peer.reset();

  const std::map<std::string, std::string> after = run_again_and_list();

  std::map<std::string, std::string> expected;
  for (const std::string& who : expected_standing(c.action, c.timing)) expected[who == "kept" ? kept : duplicate] = TEXT;
  EXPECT_EQ(after, expected);
  // Every record is settled or void: none is left to bring back what the owner deleted.
  EXPECT_TRUE(es.document_ids(put_back_index).empty()) << ::testing::PrintToString(es.document_ids(put_back_index));
  // A duplicate that came back is the memory it was, under its own id.
  if (after.contains(duplicate)) {
    EXPECT_EQ(es.stored(INDEX, duplicate)->source.at("metadata").at("data"), TEXT);
  }
}

// An owner's delete that removes nothing after the run was killed between its delete of the
// duplicate and its settling, the owner having rewritten the kept memory while the delete
// waited: the delete changed nothing the owner saw, so the duplicate's text, held by nothing
// but its record, comes back with the next run.
enum class RemovesNothing { scope_narrowed_by_metadata, query_narrowed_by_metadata, query_finding_nothing };

struct NothingCase {
  std::string name;
  RemovesNothing deletion;
};

void PrintTo(const NothingCase& c, std::ostream* out) { *out << c.name; }

class DedupeBesideAnOwnersDeleteThatRemovesNothing : public OwnerBesideDedupe,
                                                     public ::testing::WithParamInterface<NothingCase> {};

TEST_P(DedupeBesideAnOwnersDeleteThatRemovesNothing, TheDuplicatesTextIsHeldByAMemoryAfterwards) {
  ASSERT_NO_FATAL_FAILURE(start_a_run_held_at_its_delete());
  loop.run_until_complete([&]() -> host::Task<void> {
    const std::optional<Chunk> updated = co_await owner_client->update(
        {.memory_id = kept, .new_content = REWRITTEN, .user_id = OWNER, .agent_id = AGENT});
    EXPECT_TRUE(updated.has_value());
  }());
  ASSERT_NO_FATAL_FAILURE(kill_the_run_after_its_delete());
  peer.reset();

  const Json nobodys_topic{{"topic", "none"}};
  loop.run_until_complete([&]() -> host::Task<void> {
    std::vector<Chunk> removed;
    switch (GetParam().deletion) {
      case RemovesNothing::scope_narrowed_by_metadata:
        removed = co_await owner_client->delete_({.user_id = OWNER, .agent_id = AGENT, .metadata = nobodys_topic});
        break;
      case RemovesNothing::query_narrowed_by_metadata:
        removed = co_await owner_client->delete_by_user_query(
            {.query = REWRITTEN, .user_id = OWNER, .agent_id = AGENT, .metadata = nobodys_topic});
        break;
      case RemovesNothing::query_finding_nothing:
        removed = co_await owner_client->delete_by_user_query(
            {.query = "quantum lecture notes", .user_id = OWNER, .agent_id = AGENT});
        break;
    }
    EXPECT_TRUE(removed.empty());
  }());

  EXPECT_EQ(run_again_and_list(), (std::map<std::string, std::string>{{kept, REWRITTEN}, {duplicate, TEXT}}));
  EXPECT_TRUE(es.document_ids(memory_maintenance::duplicate_put_back_index_name(INDEX)).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DedupeBesideAnOwnersDeleteThatRemovesNothing,
    ::testing::Values(NothingCase{"ScopeNarrowedByMetadata", RemovesNothing::scope_narrowed_by_metadata},
                      NothingCase{"QueryNarrowedByMetadata", RemovesNothing::query_narrowed_by_metadata},
                      NothingCase{"QueryFindingNothing", RemovesNothing::query_finding_nothing}),
    [](const ::testing::TestParamInfo<NothingCase>& info) { return info.param.name; });

std::vector<OwnerCase> owner_cases() {
  const std::pair<const char*, Action> actions[] = {{"ScopeDelete", Action::scope_delete},
                                                    {"DeleteByQuery", Action::delete_by_query},
                                                    {"DuplicateDeletedById", Action::duplicate_by_id},
                                                    {"UpdateThenDeleteAll", Action::update_then_delete_all},
                                                    {"KeptRowDeletedById", Action::kept_by_id},
                                                    {"Nothing", Action::nothing}};
  const std::pair<const char*, Timing> timings[] = {{"RunKilledAfterItsDelete", Timing::killed_after_the_delete},
                                                    {"WhileTheRunsDeleteWaits", Timing::while_the_delete_waits}};
  std::vector<OwnerCase> cases;
  for (const auto& [action_name, action] : actions) {
    for (const auto& [timing_name, timing] : timings) {
      cases.push_back({.name = std::string(action_name) + "_" + timing_name, .action = action, .timing = timing});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, DedupeBesideTheOwnersDelete, ::testing::ValuesIn(owner_cases()),
                         [](const ::testing::TestParamInfo<OwnerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vesk_memory::dedupe::owner_delete_test
