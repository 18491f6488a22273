// A put-back already decided, and the owner's delete of its scope (or by query) answered while
// it is on its way. A dedupe run in another process (memory_manager_peer) deletes the duplicate
// of a pair while the owner rewrites the kept memory, so the run decides to put the duplicate
// back; the run's requests are then held at the Elasticsearch stand-in at one step of that
// put-back, and the owner's delete, in this process, is answered there:
//   - before the run reads its put-back record;
//   - after that read, before the duplicate is written back;
//   - after the write, before the record is dropped;
//   - split: the owner's listing before the write, its voiding of the records after it and
//     before the drop (its delete held at its refresh of the records' index meanwhile);
//   - split wider: the owner's listing (and its delete of the kept memory) before the write, its
//     voiding of the records only after the run wrote the duplicate and dropped, or failed to
//     drop, its record. The owner's delete holds the records of its scope before it lists (a
//     conditional update of each), so that drop fails and the duplicate is deleted again.
// In every order the owner finds nothing of the scope listed afterwards, and no record is left
// to bring the duplicate back.
//
// The run's drop of its record is conditional on the record's version as it read it
// (if_seq_no and if_primary_term). Elasticsearch's reference, "Optimistic concurrency control"
// (https://www.elastic.co/guide/en/elasticsearch/reference/current/optimistic-concurrency-control.html):
// a write or delete carrying them succeeds only when the document's last change was assigned
// that sequence number and primary term (a get answers both as _seq_no and _primary_term);
// otherwise it fails with a version conflict, status 409, as it does for a document gone since.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/equal_memories.hpp"
#include "support/openai_server.hpp"
#include "support/peer_manager_config.hpp"
#include "support/peer_manager_process.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/duplicate_put_back_layout.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"

namespace vesk_memory::dedupe::put_back_in_flight_test {
namespace {

using host::Json;
using test_support::ElasticsearchHold;
using test_support::ElasticsearchRequest;
using vesk_core::Chunk;

constexpr int DIMS = 256;
const std::string INDEX = "memories";
// What the store's reads and writes name: the alias on the index it took.
const std::string MEMORY_TARGET = INDEX + clients::TAKEN_INDEX_ALIAS_SUFFIX;
const std::string TEXT = "dora drinks tea every morning";
const std::string REWRITTEN = "dora now drinks coffee at noon";
const std::string OWNER = "dora";
const std::string AGENT = "bot";

enum class Deletion { scope, by_query };
enum class Step { record_read, duplicate_written, record_dropped, split, split_after_drop };

struct InFlightCase {
  std::string name;
  Deletion deletion;
  Step step;  // the put-back's step the owner's delete is answered before
};

void PrintTo(const InFlightCase& c, std::ostream* out) { *out << c.name; }

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class PutBackInFlight : public ::testing::TestWithParam<InFlightCase> {
 protected:
  host::Value config() const {
    return test_support::engine_config({.openai_base_url = openai.base_url(),
                                        .dims = DIMS,
                                        .vector_store = test_support::elasticsearch_vector_store(
                                            es.base_url(), INDEX, DIMS)});
  }
  std::shared_ptr<clients::Mem0SDKClient> client() const {
    return std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = config()});
  }
  const std::string put_back_index = memory_maintenance::duplicate_put_back_index_name(INDEX);

  // Lets one sender's requests through one at a time, from the one `held` holds, until one that
  // `is_step` names arrives, and holds that one. Only that sender sends meanwhile (the other
  // waits at a hold, or has not started), so the last request logged is the one held.
  std::shared_ptr<ElasticsearchHold> step_to(std::shared_ptr<ElasticsearchHold> held, const std::string& api,
                                             const std::function<bool(const ElasticsearchRequest&)>& is_step) {
    for (;;) {
      std::shared_ptr<ElasticsearchHold> next = es.hold(api);
      held->release();
      if (!next->wait_held()) {
        ADD_FAILURE() << "no request of " << api << " arrived";
        return next;
      }
      const std::vector<ElasticsearchRequest> sent = api == "*" ? es.requests() : es.requests(api);
      if (is_step(sent.back())) return next;
      held = std::move(next);
    }
  }

  // The owner's delete through a client of its own, on a thread and loop of its own, so that
  // this thread can order the run's requests around it.
  std::thread owner_deletes(Deletion deletion) {
    return std::thread([deletion, owner_client = client()] {
      host::EventLoop loop;
      loop.run_until_complete([&]() -> host::Task<void> {
        if (deletion == Deletion::scope) {
          (void)co_await owner_client->delete_({.user_id = OWNER, .agent_id = AGENT});
        } else {
          (void)co_await owner_client->delete_by_user_query({.query = REWRITTEN, .user_id = OWNER, .agent_id = AGENT});
        }
      }());
      loop.close();
    });
  }

  test_support::ElasticsearchServer es;
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
};

TEST_P(PutBackInFlight, TheOwnersAnsweredDeleteLeavesTheDuplicateUnlisted) {
  const InFlightCase& c = GetParam();
  auto owner_client = client();
  host::EventLoop loop;
  const std::vector<std::string> written =
      loop.run_until_complete(test_support::add_equal_pair(*owner_client, OWNER, AGENT, TEXT));
  ASSERT_EQ(written.size(), 2u);

  // The run, held at its delete of the duplicate; the owner rewrites the kept memory meanwhile,
  // so the run decides to put the duplicate back.
  test_support::PeerManagerProcess peer(test_support::peer_manager_config(config()));
  std::shared_ptr<ElasticsearchHold> held = es.hold("delete");
  peer.send({{"op", "dedupe"}, {"user_id", OWNER}, {"agent_id", AGENT}});
  ASSERT_TRUE(held->wait_held()) << "the run never deleted";
  const std::string path = es.requests("delete").back().path;
  const std::string duplicate = path.substr(path.rfind('/') + 1, path.find('?') - path.rfind('/') - 1);
  ASSERT_NE(std::find(written.begin(), written.end(), duplicate), written.end()) << path;
  const std::string kept = written[0] == duplicate ? written[1] : written[0];
  loop.run_until_complete([&]() -> host::Task<void> {
    const std::optional<Chunk> updated = co_await owner_client->update(
        {.memory_id = kept, .new_content = REWRITTEN, .user_id = OWNER, .agent_id = AGENT});
    EXPECT_TRUE(updated.has_value());
  }());

  const std::string record_path = "/" + put_back_index + "/_doc/" + duplicate;
  auto record_read = [&](const ElasticsearchRequest& r) {
    return r.method == "GET" && starts_with(r.path, record_path);
  };
  auto duplicate_written = [&](const ElasticsearchRequest& r) {
    return r.method != "GET" && r.method != "DELETE" && starts_with(r.path, "/" + MEMORY_TARGET + "/") &&
           r.path.find(duplicate) != std::string::npos;
  };
  auto record_dropped = [&](const ElasticsearchRequest& r) {
    return r.method == "DELETE" && starts_with(r.path, record_path);
  };
  switch (c.step) {
    case Step::record_read:
      held = step_to(held, "*", record_read);
      break;
    case Step::duplicate_written:
      held = step_to(held, "*", duplicate_written);
      break;
    case Step::record_dropped:
      held = step_to(held, "*", record_dropped);
      break;
    case Step::split: {
      held = step_to(held, "*", duplicate_written);
      // The owner lists and deletes while the write waits; its voiding of the records waits for
      // the write to land.
      std::shared_ptr<ElasticsearchHold> owner_held = es.hold("indices.refresh");
      std::thread owner = owner_deletes(c.deletion);
      // Not fatal while the owner's thread runs: a missed step shows in the checks below.
      EXPECT_TRUE(owner_held->wait_held());
      auto records_refreshed = [&](const ElasticsearchRequest& r) {
        return starts_with(r.path, "/" + put_back_index + "/");
      };
      const std::vector<ElasticsearchRequest> refreshes = es.requests("indices.refresh");
      if (refreshes.empty() || !records_refreshed(refreshes.back()))
        owner_held = step_to(owner_held, "indices.refresh", records_refreshed);
      held = step_to(held, "*", record_dropped);
      EXPECT_TRUE(es.stored(INDEX, duplicate).has_value()) << "the put-back was expected to land";
      owner_held->release();
      owner.join();
      break;
    }
    case Step::split_after_drop: {
      held = step_to(held, "*", duplicate_written);
      // The owner lists and deletes the kept memory while the write waits, and is held at its
      // first request to the records' index after that delete: its voiding.
      const std::string kept_path = "/" + MEMORY_TARGET + "/_doc/" + kept;
      auto voiding = [&](const ElasticsearchRequest& r) {
        if (!starts_with(r.path, "/" + put_back_index)) return false;
        const std::vector<ElasticsearchRequest> sent = es.requests();
        return std::any_of(sent.begin(), sent.end(), [&](const ElasticsearchRequest& s) {
          return s.method == "DELETE" && starts_with(s.path, kept_path);
        });
      };
      std::shared_ptr<ElasticsearchHold> owner_held = es.hold("*");
      std::thread owner = owner_deletes(c.deletion);
      EXPECT_TRUE(owner_held->wait_held());
      if (!voiding(es.requests().back())) owner_held = step_to(owner_held, "*", voiding);
      // The run writes the duplicate and drops its record (or fails to), and ends.
      held = step_to(held, "*", record_dropped);
      held->release();
      (void)peer.receive();
      owner_held->release();
      owner.join();
      break;
    }
  }
  if (c.step != Step::split && c.step != Step::split_after_drop) owner_deletes(c.deletion).join();
  // The owner was answered; the put-back goes on.
  if (c.step != Step::split_after_drop) {
    held->release();
    (void)peer.receive();
  }

  std::vector<std::string> listed;
  loop.run_until_complete([&]() -> host::Task<void> {
    for (const Chunk& row : co_await owner_client->list_memories({.user_id = OWNER, .agent_id = AGENT}))
      listed.push_back(row.id);
  }());
  loop.close();
  EXPECT_EQ(listed, std::vector<std::string>{});
  EXPECT_FALSE(es.stored(INDEX, duplicate).has_value());
  EXPECT_EQ(es.document_ids(put_back_index), std::vector<std::string>{});
}

std::vector<InFlightCase> in_flight_cases() {
  const std::pair<const char*, Deletion> deletions[] = {{"ScopeDelete", Deletion::scope},
                                                        {"DeleteByQuery", Deletion::by_query}};
  const std::pair<const char*, Step> steps[] = {{"BeforeItsRecordIsRead", Step::record_read},
                                                {"BeforeTheDuplicateIsWritten", Step::duplicate_written},
                                                {"BeforeItsRecordIsDropped", Step::record_dropped},
                                                {"ListedBeforeTheWriteVoidedAfterIt", Step::split},
                                                {"ListedBeforeTheWriteVoidedAfterTheDrop", Step::split_after_drop}};
  std::vector<InFlightCase> cases;
  for (const auto& [deletion_name, deletion] : deletions) {
    for (const auto& [step_name, step] : steps) {
      cases.push_back({.name = std::string(deletion_name) + "_" + step_name, .deletion = deletion, .step = step});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, PutBackInFlight, ::testing::ValuesIn(in_flight_cases()),
                         [](const ::testing::TestParamInfo<InFlightCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vesk_memory::dedupe::put_back_in_flight_test
