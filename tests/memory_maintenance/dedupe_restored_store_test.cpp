// A store restored from a backup while the side file beside it still holds a put-back record of
// a later state (a dedupe run killed as it settled): the restore voids the record, so the next
// run changes none of the backup's rows and brings back no memory the backup never held.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "mem0/vector_stores/file_restore.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/maintenance_store_roads.hpp"
#include "support/openai_server.hpp"
#include "support/peer_manager_config.hpp"
#include "support/peer_manager_process.hpp"
#include "support/temp_dir.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"

namespace vesk_memory::dedupe::restored_store_test {
namespace {

namespace fs = std::filesystem;
using host::Json;
using vesk_core::Chunk;

constexpr int RESTORED_DIMS = 256;
const std::string BACKED_UP_TEXT = "erin keeps bees in the garden";
const std::string LATER_TEXT = "erin keeps bees on the roof";
const std::string RESTORED_OWNER = "erin";
const std::string RESTORED_AGENT = "bot";

class DedupeRestoredStore : public ::testing::Test {
 protected:
  host::Value config() const {
    return test_support::engine_config({.openai_base_url = openai.base_url(),
                                        .dims = RESTORED_DIMS,
                                        .vector_store = road.vector_store(RESTORED_DIMS),
                                        .history_db_path = history});
  }

  // The peer's: its manager's history file is a backend option.
  host::Json peer_config() const {
    return test_support::peer_manager_config(config(), host::Json{{"history_db_path", history}});
  }

  test_support::ElasticsearchServer es;  // unused: the road's table names it
  test_support::MaintenanceStoreRoad road{test_support::StoreRoad::embedded_in_file, es};
  test_support::OpenAIServer openai{{.dimensions = RESTORED_DIMS, .api_key = "sk-test"}};
  test_support::TempDir dir;
  std::string history = (dir.path() / "history.db").string();
  std::string store_backup = (dir.path() / "vectors-backup.db").string();
  std::string history_backup = (dir.path() / "history-backup.db").string();
};

TEST_F(DedupeRestoredStore, TheNextRunChangesNoneOfTheBackupsRows) {
  std::string kept_id;
  {
    test_support::PeerManagerProcess peer(peer_config());
    const Json added = peer.call(
        {{"op", "add"}, {"user_id", RESTORED_OWNER}, {"agent_id", RESTORED_AGENT}, {"text", BACKED_UP_TEXT}});
    ASSERT_EQ(added.at("ids").size(), 1u);
    kept_id = added.at("ids")[0].get<std::string>();
  }
  // Taken while no process has the files open.
  fs::copy_file(road.store_file(), store_backup);
  fs::copy_file(history, history_backup);
  {
    // A later state: a duplicate of the memory changed, and a run killed as it settled the
    // duplicate's delete, its record standing in the side file: the kept memory restored is not
    // the one the run read, which would put the duplicate back.
    test_support::PeerManagerProcess peer(peer_config());
    // The memory changed last is the newer of the two, the one a run keeps.
    (void)peer.call({{"op", "add"}, {"user_id", RESTORED_OWNER}, {"agent_id", RESTORED_AGENT}, {"text", LATER_TEXT}});
    (void)peer.call({{"op", "update"}, {"user_id", RESTORED_OWNER}, {"agent_id", RESTORED_AGENT},
                     {"memory_id", kept_id}, {"text", LATER_TEXT}});
    peer.send({{"op", "dedupe"}, {"user_id", RESTORED_OWNER}, {"agent_id", RESTORED_AGENT}, {"kill_at", "settling"}});
    EXPECT_THROW((void)peer.receive(), std::runtime_error);
    ASSERT_TRUE(peer.ended_by_kill()) << "the run was not killed as it settled";
  }

  mem0::restore_database_file(store_backup, road.store_file(),
                              {.kind = mem0::RestoredFile::Kind::store, .collection = road.collection()});
  mem0::restore_database_file(history_backup, history,
                              {.kind = mem0::RestoredFile::Kind::history, .other_file = road.store_file()});

  auto client = std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = config()});
  host::EventLoop loop;
  std::map<std::string, std::string> after;
  std::vector<memory_maintenance::DuplicatePutBack> left;
  loop.run_until_complete([&]() -> host::Task<void> {
    (void)co_await client->list_memories({.user_id = RESTORED_OWNER, .agent_id = RESTORED_AGENT});  // starts the engine
    auto scanner = road.scanner(*client, RESTORED_DIMS);
    SemanticMemoryDedupeJob job({.memory_client = client, .scanner = scanner});
    (void)co_await job.run({.similarity_threshold = 0.85});
    for (const Chunk& row : co_await client->list_memories({.user_id = RESTORED_OWNER, .agent_id = RESTORED_AGENT}))
      after[row.id] = row.content.value_or("");
    left = co_await dynamic_cast<memory_maintenance::DuplicatePutBackStore&>(*scanner).load_duplicate_put_backs(10);
  }());
  loop.close();

  EXPECT_EQ(after, (std::map<std::string, std::string>{{kept_id, BACKED_UP_TEXT}}));
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace vesk_memory::dedupe::restored_store_test
