// One in-process client, several writes of one memory at once on one loop, over each of the
// engine's stores: a text update beside a metadata update, two metadata updates adding
// different keys, an update beside a delete (one memory, or two through the bulk delete).
// Every acknowledged key is kept, the history chains, and a deleted memory stays deleted. Each
// test runs on one loop: the client releases its engine when its loop closes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "mem0/memory/main.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"

namespace vesk_memory::clients {
namespace sdk_client_writes_test {
namespace {

using host::Json;
using test_support::run_task;
using vesk_core::Chunk;

constexpr int DIMS = 32;
constexpr int ROUNDS = 10;
constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";

class SdkClientWrites : public ::testing::TestWithParam<std::string> {
 protected:
  host::Value vector_store() const {
    if (GetParam() == "memory") return test_support::memory_vector_store(DIMS);
    return test_support::elasticsearch_vector_store(es.base_url(), "sdk_writes", DIMS);
  }

  host::Task<std::string> stored(std::string text) {
    const std::vector<Chunk> rows = co_await client.add({.user_id = USER,
                                                         .agent_id = AGENT,
                                                         .messages = std::vector{vesk_inference::Message::user(text)},
                                                         .infer = false});
    if (rows.size() != 1) throw host::RuntimeError("expected one stored row for " + text);
    co_return rows[0].id;
  }

  UpdateArgs update(const std::string& id) const { return {.memory_id = id, .user_id = USER, .agent_id = AGENT}; }
  UpdateArgs with_text(const std::string& id, std::string text) const {
    UpdateArgs args = update(id);
    args.new_content = std::move(text);
    return args;
  }
  UpdateArgs with_key(const std::string& id, const std::string& key) const {
    UpdateArgs args = update(id);
    args.metadata = Json{{key, true}};
    return args;
  }

  // The memory's history, checked to chain: each row's old text is the text before it, and
  // nothing follows a DELETE.
  host::Task<Json> chained_history(std::string id) {
    Json history = co_await client.engine()->history(id);
    EXPECT_FALSE(history.empty());
    for (std::size_t i = 1; i < history.size(); ++i) {
      EXPECT_NE(history[i - 1]["event"], "DELETE") << id;
      EXPECT_EQ(history[i]["old_memory"], history[i - 1]["new_memory"]) << id << " row " << i;
    }
    co_return history;
  }

  host::Task<void> updates_at_once_keep_every_acknowledged_change();
  host::Task<void> an_update_beside_a_delete_never_brings_the_memory_back();

  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  test_support::ElasticsearchServer es;
  Mem0SDKClient client{{.config = test_support::engine_config(
                            {.openai_base_url = openai.base_url(), .dims = DIMS, .vector_store = vector_store()})}};
};

host::Task<void> SdkClientWrites::updates_at_once_keep_every_acknowledged_change() {
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = co_await stored("round " + std::to_string(round) + " first");
    const std::string text = "round " + std::to_string(round) + " second";
    auto [by_text, by_a] = co_await host::gather(client.update(with_text(id, text)), client.update(with_key(id, "a")));
    auto [by_b, by_c] = co_await host::gather(client.update(with_key(id, "b")), client.update(with_key(id, "c")));
    for (const auto* row : {&by_text, &by_a, &by_b, &by_c}) EXPECT_TRUE(row->has_value());

    Json stored_row = co_await client.engine()->get(id);
    EXPECT_EQ(stored_row["memory"], text);
    for (const char* key : {"a", "b", "c"}) EXPECT_EQ(stored_row["metadata"][key], true) << key;
    Json history = co_await chained_history(id);
    EXPECT_EQ(history.size(), 5u);  // the ADD and one UPDATE per acknowledged update
    EXPECT_EQ(history.back()["new_memory"], text);
  }
}

TEST_P(SdkClientWrites, UpdatesAtOnceKeepEveryAcknowledgedChange) {
  run_task(updates_at_once_keep_every_acknowledged_change());
}

host::Task<void> SdkClientWrites::an_update_beside_a_delete_never_brings_the_memory_back() {
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string lone = co_await stored("lone " + std::to_string(round));
    const std::string first = co_await stored("pair one " + std::to_string(round));
    const std::string second = co_await stored("pair two " + std::to_string(round));
    // The lone memory is deleted by id alone; the pair in one call (the store's bulk delete
    // where it has one), each beside an update.
    auto [updated_lone, updated_first, updated_second, deleted_lone, deleted_pair] = co_await host::gather(
        client.update(with_key(lone, "late")), client.update(with_text(first, "pair one edited")),
        client.update(with_key(second, "late")),
        client.delete_({.memory_ids = std::vector<std::string>{lone}, .user_id = USER, .agent_id = AGENT}),
        client.delete_({.memory_ids = std::vector<std::string>{first, second}, .user_id = USER, .agent_id = AGENT}));
    EXPECT_EQ(deleted_lone.size(), 1u);
    EXPECT_EQ(deleted_pair.size(), 2u);
    const std::pair<std::string, bool> outcomes[] = {
        {lone, updated_lone.has_value()}, {first, updated_first.has_value()}, {second, updated_second.has_value()}};
    for (const auto& [id, updated] : outcomes) {
      EXPECT_TRUE((co_await client.engine()->get(id)).is_null()) << id << " is back";
      Json history = co_await chained_history(id);
      EXPECT_EQ(history.back()["event"], "DELETE") << id;
      // An acknowledged update came before the delete; one not acknowledged left no row.
      EXPECT_EQ(history.size(), updated ? 3u : 2u) << id;
    }
  }
}

TEST_P(SdkClientWrites, AnUpdateBesideADeleteNeverBringsTheMemoryBack) {
  run_task(an_update_beside_a_delete_never_brings_the_memory_back());
}

// Another process changes one target of a bulk delete after the delete read it: the delete of
// that memory is refused (its conditional bulk item), so nothing is removed unseen; the target
// is read again and deleted as it is now, and its DELETE history row holds the text it removed.
// Elasticsearch: bulk API, delete items with if_seq_no and if_primary_term (a mismatch fails
// that item with 409, the others apply).
TEST(SdkBulkDeleteBesideAnotherProcess, AMemoryChangedAfterTheReadIsReadAgainBeforeItIsDeleted) {
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  test_support::ElasticsearchServer es;
  constexpr const char* INDEX = "bulk_conflicts";
  Mem0SDKClient client{{.config = test_support::engine_config(
                            {.openai_base_url = openai.base_url(),
                             .dims = DIMS,
                             .vector_store = test_support::elasticsearch_vector_store(es.base_url(), INDEX, DIMS)})}};
  elasticsearch::Elasticsearch other{{.hosts = {es.base_url()}}};
  run_task([&]() -> host::Task<void> {
    std::vector<std::string> ids;
    for (const char* text : {"likes tea", "likes jazz"}) {
      const std::vector<Chunk> rows = co_await client.add(
          {.user_id = USER, .agent_id = AGENT, .messages = std::vector{vesk_inference::Message::user(text)}, .infer = false});
      ids.push_back(rows.at(0).id);
    }
    es.clear_requests();
    const std::shared_ptr<test_support::ElasticsearchHold> bulk = es.hold("bulk");
    auto deleting = host::create_task(client.delete_({.memory_ids = ids, .user_id = USER, .agent_id = AGENT}));
    EXPECT_TRUE(co_await host::to_thread([bulk] { return bulk->wait_held(); }));
    Json changed = es.stored(INDEX, ids[1])->source;
    changed["metadata"]["data"] = "likes loud jazz";
    other.index({.index = INDEX, .id = ids[1], .document = changed});
    bulk->release();
    const std::vector<Chunk> deleted = co_await deleting.wait();

    EXPECT_EQ(deleted.size(), 2u);
    EXPECT_TRUE(es.document_ids(INDEX).empty());
    const std::vector<test_support::ElasticsearchRequest> bulks = es.requests("bulk");
    EXPECT_EQ(bulks.size(), 2u);  // the refused item alone goes again
    if (bulks.size() == 2u) EXPECT_EQ(bulks[1].body.size(), 1u);
    Json history = co_await client.engine()->history(ids[1]);
    EXPECT_EQ(history.size(), 2u);
    EXPECT_EQ(history.back()["event"], "DELETE");
    EXPECT_EQ(history.back()["old_memory"], "likes loud jazz");
  }());
}

INSTANTIATE_TEST_SUITE_P(Stores, SdkClientWrites, ::testing::Values("memory", "elasticsearch"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace sdk_client_writes_test
}  // namespace vesk_memory::clients
