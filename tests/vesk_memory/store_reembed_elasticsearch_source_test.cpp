// The move to another embedder from an Elasticsearch source: a wrong source is refused by name
// with nothing in the cluster created or changed; writers beside the move are refused by the
// write block the move holds on the index (Elasticsearch's index blocks: "index.blocks.write ...
// disable data write operations against the index", the add index block API answering once "all
// in-flight writes to an index have been completed",
// https://www.elastic.co/guide/en/elasticsearch/reference/8.17/index-modules-blocks.html), so
// no acknowledged write is lost and no deleted memory comes back; the block is lifted when the
// move ends, and a block found on the index is named and left.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/embedder_roads.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/reembed_moves.hpp"
#include "support/run_task.hpp"
#include "support/time_scale.hpp"
#include "vesk_memory/memory_maintenance/store/reembed.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace store_reembed_elasticsearch_source_test {
namespace {

using host::Json;
using test_support::EngineRoadServers;
using test_support::ScriptedEMInvoker;
using test_support::run_task;
using vesk_core::Chunk;

using test_support::REEMBED_AGENT;
using test_support::REEMBED_USER;
using test_support::reembed_add_one;
using test_support::reembed_add_then_close;
using test_support::reembed_texts_then_close;

constexpr const char* SOURCE_COLLECTION = "memories";
constexpr const char* TARGET_COLLECTION = "memories-moved";

// One write a manager made beside the move, and whether it was acknowledged: the manager
// answered the memory written (a refused write answers none, or raises).
struct WriteBeside {
  enum Kind { add, update, remove } kind;
  std::string id;    // the memory (for an add, the id answered)
  std::string text;  // what an add or update wrote
  bool acknowledged = false;
};

// Adds `added`, updates `updated` to `new_text`, deletes `deleted`: each acknowledged or refused.
host::Task<std::vector<WriteBeside>> write_beside(MemoryManager& writer, std::string added, std::string updated,
                                                  std::string new_text, std::string deleted) {
  std::vector<WriteBeside> writes;
  try {
    const std::string id = co_await reembed_add_one(writer, added);
    writes.push_back({WriteBeside::add, id, added, !id.empty()});
  } catch (const host::Exception&) {
    writes.push_back({WriteBeside::add, "", added, false});
  }
  try {
    const std::optional<Chunk> row = co_await writer.update(
        {.memory_id = updated, .new_content = new_text, .user_id = REEMBED_USER, .agent_id = REEMBED_AGENT});
    writes.push_back({WriteBeside::update, updated, new_text, row.has_value() && row->content == new_text});
  } catch (const host::Exception&) {
    writes.push_back({WriteBeside::update, updated, new_text, false});
  }
  try {
    const std::vector<Chunk> gone = co_await writer.delete_(
        {.memory_ids = std::vector<std::string>{deleted}, .user_id = REEMBED_USER, .agent_id = REEMBED_AGENT});
    const bool answered = std::any_of(gone.begin(), gone.end(), [&](const Chunk& row) { return row.id == deleted; });
    writes.push_back({WriteBeside::remove, deleted, "", answered});
  } catch (const host::Exception&) {
    writes.push_back({WriteBeside::remove, deleted, "", false});
  }
  co_return writes;
}

// The writes run on a thread of their own, on the writer's own loop, while the move waits for
// them (it is held in a request or in its observer): they happen during the move.
std::vector<WriteBeside> write_beside_now(MemoryManager& writer, std::string added, std::string updated,
                                          std::string new_text, std::string deleted) {
  std::vector<WriteBeside> writes;
  std::thread writing([&] { writes = run_task(write_beside(writer, added, updated, new_text, deleted)); });
  writing.join();
  return writes;
}

class StoreReembedElasticsearchSource : public ::testing::Test {
 protected:
  builder::MemoryManagerConfig source_config(const std::string& collection = SOURCE_COLLECTION) {
    return test_support::embedder_road_config(servers, "elasticsearch", std::make_shared<ScriptedEMInvoker>("embed-a"),
                                              {.collection = collection});
  }
  builder::MemoryManagerConfig target_config() {
    return test_support::embedder_road_config(servers, "elasticsearch",
                                              std::make_shared<ScriptedEMInvoker>("embed-b", 3),
                                              {.collection = TARGET_COLLECTION});
  }
  mem0::ReembedReport move(const builder::MemoryManagerConfig& source, mem0::ReembedObserver observer = {}) {
    return test_support::reembed_move(source, target_config(), std::move(observer));
  }
  std::map<std::string, std::string> texts_of(const builder::MemoryManagerConfig& config) {
    MemoryManager reader({.config = config});
    return run_task(reembed_texts_then_close(reader));
  }
  std::vector<std::string> write_source(std::vector<std::string> texts, const std::string& collection = SOURCE_COLLECTION) {
    MemoryManager writer({.config = source_config(collection)});
    return run_task(reembed_add_then_close(writer, std::move(texts)));
  }
  // Every index with its aliases, mappings and settings, and its documents with their versions.
  Json cluster_state() {
    Json state = Json::object();
    const Json indices = es().indices().get_alias().body;
    for (const auto& [index, ignored] : indices.items()) {
      Json documents = Json::object();
      for (const std::string& id : server().document_ids(index)) documents[id] = server().stored(index, id)->seq_no;
      state[index] = {{"index", es().indices().get({.index = index}).body[index]}, {"documents", documents}};
    }
    return state;
  }
  bool source_write_blocked() {
    const Json settings = es().indices().get({.index = SOURCE_COLLECTION}).body[SOURCE_COLLECTION]["settings"]["index"];
    return settings.contains("blocks") && settings["blocks"].value("write", "") == "true";
  }
  const elasticsearch::Elasticsearch& es() { return servers.elasticsearch_target.client(); }
  test_support::ElasticsearchServer& server() { return servers.elasticsearch; }

  test_support::LoopbackManagerEnv env;
  EngineRoadServers servers;
};

TEST_F(StoreReembedElasticsearchSource, AWrongSourceIsNamedAndNothingInTheClusterIsCreatedOrChanged) {
  write_source({"Alice drinks green tea", "Alice keeps bees"});
  const Json memory_mappings = server().mappings(SOURCE_COLLECTION);
  // "shelf": its store's index kept, the name taken off it (an alias naming nothing now).
  server().create_index("shelf-v1", {{"mappings", memory_mappings}, {"aliases", {{"shelf", Json::object()}}}});
  es().indices().update_aliases(
      {{"actions", Json::array({{{"add", {{"index", "shelf-v1"}, {"alias", "shelf-vesk-memory-taken"}}}},
                                {{"remove", {{"index", "shelf-v1"}, {"alias", "shelf"}}}}})}});
  // "gone": a memory store whose index was deleted.
  write_source({"Alice plays chess"}, "gone");
  es().indices().delete_({.index = "gone"});
  // Not memory stores: another program's index, and one Elasticsearch made by itself for a write.
  server().create_index("notes", {{"mappings", {{"properties", {{"title", {{"type", "text"}}}}}}}});
  server().put_document("notes", "n1", {{"title", "groceries"}});
  server().put_document("logs", "l1", {{"vector", "not a vector"}});
  // "both": one name over two memory indexes.
  server().create_index("both-a", {{"mappings", memory_mappings}, {"aliases", {{"both", Json::object()}}}});
  server().create_index("both-b", {{"mappings", memory_mappings}, {"aliases", {{"both", Json::object()}}}});
  // "renamed": the name moved to an index other than the one its stores took and still write.
  server().create_index("renamed-v1", {{"mappings", memory_mappings}, {"aliases", {{"renamed-vesk-memory-taken", Json::object()}}}});
  server().create_index("renamed-v2", {{"mappings", memory_mappings}, {"aliases", {{"renamed", Json::object()}}}});

  struct WrongSource {
    const char* name;
    const char* collection;
    std::vector<std::string> named;
  };
  const WrongSource cases[] = {
      {"a misspelt collection", "memorie", {"'memorie'", "names no index", "collection_name"}},
      {"a deleted index", "gone", {"'gone'", "names no index"}},
      {"an alias naming nothing", "shelf", {"'shelf'", "names no index", "'shelf-v1'"}},
      {"another program's index", "notes", {"'notes'", "no memory store", "no 'vector' field"}},
      {"an index Elasticsearch made by itself", "logs", {"'logs'", "no memory store", "'text' field"}},
      {"a name over two indexes", "both", {"'both'", "2 indexes", "'both-a'", "'both-b'"}},
      {"a name moved off the index its stores took", "renamed", {"'renamed-v2'", "'renamed-v1'"}},
  };
  {
    // The target manager is made first: what the move itself does to the cluster is compared.
    MemoryManager target({.config = target_config()});
    const Json before = cluster_state();
    for (const WrongSource& wrong : cases) {
      SCOPED_TRACE(wrong.name);
      try {
        (void)run_task(memory_maintenance::reembed_memory_store(source_config(wrong.collection), target.memory_client()));
        ADD_FAILURE() << "moved";
      } catch (const host::ValueError& error) {
        const std::string text = error.what();
        for (const std::string& words : wrong.named) EXPECT_NE(text.find(words), std::string::npos) << text;
        EXPECT_NE(text.find("nothing was moved, created or changed"), std::string::npos) << text;
      }
      EXPECT_EQ(cluster_state(), before);
    }
    run_task(target.aclose());
  }
  EXPECT_TRUE(texts_of(target_config()).empty());
  EXPECT_EQ(move(source_config()).copied, 2);
}

TEST_F(StoreReembedElasticsearchSource, AnEmptySourceMovesNothingAndSaysSo) {
  {
    // A manager that wrote nothing made its index: an empty memory store.
    MemoryManager empty({.config = source_config()});
    (void)run_task(reembed_texts_then_close(empty));
  }
  ASSERT_TRUE(server().index_exists(SOURCE_COLLECTION));
  test_support::LogCapture logs;
  EXPECT_EQ(move(source_config()), (mem0::ReembedReport{}));
  const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
    return line.find("memory_store_reembed_source_empty") != std::string::npos;
  })) << ::testing::PrintToString(warnings);
  EXPECT_FALSE(source_write_blocked());
}

TEST_F(StoreReembedElasticsearchSource, NoWriteBesideTheMoveIsLostAndNoDeletedMemoryComesBack) {
  const std::vector<std::string> ids =
      write_source({"Alice drinks green tea", "Alice keeps bees", "Alice plays chess", "Alice reads poems"});
  MemoryManager writer({.config = source_config()});

  // Writes racing the block: made while its request is held, so before it stands; the move's
  // walk must see each of them.
  const std::shared_ptr<test_support::ElasticsearchHold> block = server().hold("indices.add_block");
  std::vector<WriteBeside> racing;
  std::thread racer([&] {
    if (!block->wait_held(std::chrono::seconds(30) * test_support::time_scale())) return;
    racing = write_beside_now(writer, "Alice rides a red bicycle", ids[0], "Alice drinks black tea", ids[1]);
    block->release();
  });
  // Writes while rows move: made from the move's observer, so during the move.
  std::vector<WriteBeside> during;
  const mem0::ReembedReport report = move(source_config(), [&](const mem0::ReembedReport&) {
    if (during.empty()) during = write_beside_now(writer, "Alice grows tomatoes", ids[2], "Alice plays go", ids[3]);
  });
  racer.join();
  EXPECT_TRUE(block->is_released()) << "the move never asked for the block";
  EXPECT_EQ(racing.size(), 3u);
  EXPECT_EQ(during.size(), 3u);

  const std::map<std::string, std::string> moved = texts_of(target_config());
  const std::map<std::string, std::string> source = texts_of(source_config());
  EXPECT_EQ(moved, source);
  EXPECT_EQ(report.total, static_cast<std::int64_t>(source.size()));
  std::vector<WriteBeside> all = racing;
  all.insert(all.end(), during.begin(), during.end());
  for (const WriteBeside& write : all) {
    SCOPED_TRACE(write.kind == WriteBeside::add ? "add " + write.text : "memory " + write.id);
    if (!write.acknowledged) {
      // Refused, and so told: a failure the writer saw, not a loss; the source keeps it out too.
      if (write.kind == WriteBeside::add) {
        EXPECT_EQ(std::count_if(moved.begin(), moved.end(), [&](const auto& row) { return row.second == write.text; }), 0);
      } else {
        ASSERT_TRUE(moved.contains(write.id));
        if (write.kind == WriteBeside::update) EXPECT_NE(moved.at(write.id), write.text);
      }
      continue;
    }
    if (write.kind == WriteBeside::remove) {
      EXPECT_FALSE(moved.contains(write.id)) << "a deleted memory came back";
    } else {
      ASSERT_TRUE(moved.contains(write.id)) << "an acknowledged write was lost";
      EXPECT_EQ(moved.at(write.id), write.text) << "an acknowledged write was lost";
    }
  }
  // Those made before the block stood are acknowledged; those made while rows moved are refused.
  for (const WriteBeside& write : racing) EXPECT_TRUE(write.acknowledged);
  for (const WriteBeside& write : during) EXPECT_FALSE(write.acknowledged);

  // The block is lifted with the move's end: the writer writes again.
  EXPECT_FALSE(source_write_blocked());
  const std::string after = run_task(reembed_add_one(writer, "Alice learns the cello"));
  EXPECT_FALSE(after.empty());
  run_task(writer.aclose());
}

TEST_F(StoreReembedElasticsearchSource, ABlockFoundOnTheSourceIsNamedAndLeftAndAFailedMoveLiftsItsOwn) {
  write_source({"Alice drinks green tea", "Alice keeps bees", "Alice plays chess"});
  struct MoveStopped : std::runtime_error {
    MoveStopped() : std::runtime_error("stopped") {}
  };
  // A move that fails half way lifts the block it set.
  EXPECT_THROW(move(source_config(), [](const mem0::ReembedReport&) { throw MoveStopped(); }), MoveStopped);
  EXPECT_FALSE(source_write_blocked());

  // A kill leaves the block: the next move finds it, names it with how to lift it, and leaves it.
  es().indices().add_write_block({.index = SOURCE_COLLECTION});
  test_support::LogCapture logs;
  const mem0::ReembedReport report = move(source_config());
  EXPECT_EQ(report.copied + report.already_present, 3);
  EXPECT_TRUE(source_write_blocked());
  const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
  const auto named = std::find_if(warnings.begin(), warnings.end(), [](const std::string& line) {
    return line.find("memory_store_reembed_source_already_blocked index=memories") != std::string::npos;
  });
  ASSERT_NE(named, warnings.end()) << ::testing::PrintToString(warnings);
  EXPECT_NE(named->find("PUT /memories/_settings {\"index.blocks.write\": null}"), std::string::npos) << *named;
  EXPECT_EQ(texts_of(target_config()).size(), 3u);
}

TEST_F(StoreReembedElasticsearchSource, ACallTheClusterRefusesForWantOfAPrivilegeIsNamedAndMovesNothing) {
  write_source({"Alice drinks green tea", "Alice keeps bees"});
  // A call the user's roles do not grant is refused, 403 security_exception: privileges are
  // granted per index or alias name, and reading aliases needs "manage"
  // (https://elastic.co/guide/en/elasticsearch/reference/7.8/securing-aliases.html), as updating
  // an index's settings does
  // (https://www.elastic.co/jp/guide/en/elasticsearch/reference/7.10/indices-update-settings.html).
  const test_support::HttpReply unauthorized = test_support::ElasticsearchServer::error_reply(
      403, "security_exception", "action [indices:admin/block/add] is unauthorized for user [mover]");
  for (const char* api : {"indices.get", "indices.add_block"}) {
    SCOPED_TRACE(api);
    server().inject_fault({.api = api, .reply = unauthorized});
    try {
      (void)move(source_config());
      ADD_FAILURE() << "moved";
    } catch (const host::PermissionError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find("'read' and 'manage'"), std::string::npos) << text;
      EXPECT_NE(text.find("memories-vesk-memory-taken"), std::string::npos) << text;
    }
    server().clear_faults();
    EXPECT_FALSE(source_write_blocked());
    EXPECT_TRUE(texts_of(target_config()).empty());
  }
}

}  // namespace
}  // namespace store_reembed_elasticsearch_source_test
}  // namespace vesk_memory
