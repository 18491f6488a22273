// A dedupe run over a store file killed (SIGKILL) at the steps that matter, and the next run in
// another process: nothing is lost. The run is a manager of its own in a child process
// (memory_manager_peer) that kills itself at a put-back step; its put-back records are in the
// store file's side file, and the next run, in this process, settles them before it scans.
// Each case stores two memories of one owner with the same text, kills the run at one step
// (the kept memory rewritten as the duplicate's delete starts, or not), lets the owner delete
// what matches nothing meanwhile, when asked, and says which texts a memory of the owner holds
// afterwards (the next run may merge the memories again: a text held inside a merged memory is
// held).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/maintenance_store_roads.hpp"
#include "support/openai_server.hpp"
#include "support/peer_manager_config.hpp"
#include "support/peer_manager_process.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"

namespace vesk_memory::dedupe::embedded_kill_test {
namespace {

using host::Json;
using vesk_core::Chunk;

constexpr int DIMS = 256;
const std::string TEXT = "erin keeps bees on the roof";
const std::string REWRITTEN = "erin sold the bees last spring";
const std::string OWNER = "erin";
const std::string AGENT = "bot";

struct KillCase {
  const char* name;
  const char* kill_at;  // memory_manager_peer's step
  bool rewrite_kept;
  bool owner_deletes_nothing;  // a scope delete narrowed by metadata that matches nothing, before the next run
  std::vector<std::string> held;  // each held by a memory of the owner after the next run
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

const KillCase KILL_CASES[] = {
    {"KilledAfterItsRecordBeforeTheDelete", "recorded", false, false, {TEXT}},
    {"KilledAfterTheDeleteBesideTheKeptMemoryAsRead", "settling", false, false, {TEXT}},
    {"KilledAfterTheDeleteBesideARewrittenKeptMemory", "settling", true, false, {REWRITTEN, TEXT}},
    {"KilledBesideARewrittenKeptMemoryThenADeleteMatchingNothing", "settling", true, true, {REWRITTEN, TEXT}},
};

class EmbeddedDedupeKill : public ::testing::TestWithParam<KillCase> {
 protected:
  host::Value config() const {
    return test_support::engine_config(
        {.openai_base_url = openai.base_url(), .dims = DIMS, .vector_store = road.vector_store(DIMS)});
  }

  test_support::ElasticsearchServer es;  // unused: the road's table names it
  test_support::MaintenanceStoreRoad road{test_support::StoreRoad::embedded_in_file, es};
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
};

TEST_P(EmbeddedDedupeKill, TheNextRunLosesNothing) {
  const KillCase& c = GetParam();
  std::vector<std::string> written;
  {
    test_support::PeerManagerProcess peer(test_support::peer_manager_config(config()));
    for (int i = 0; i < 2; ++i) {
      const Json added = peer.call({{"op", "add"}, {"user_id", OWNER}, {"agent_id", AGENT}, {"text", TEXT}});
      for (const Json& id : added.at("ids")) written.push_back(id.get<std::string>());
    }
    ASSERT_EQ(written.size(), 2u);
    Json dedupe{{"op", "dedupe"}, {"user_id", OWNER}, {"agent_id", AGENT}, {"kill_at", c.kill_at}};
    if (c.rewrite_kept) dedupe["rewrite_kept"] = REWRITTEN;
    peer.send(dedupe);
    EXPECT_THROW((void)peer.receive(), std::runtime_error);
    ASSERT_TRUE(peer.ended_by_kill()) << "the run was not killed at " << c.kill_at;
  }

  auto client = std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = config()});
  host::EventLoop loop;
  std::vector<std::string> texts;
  std::vector<memory_maintenance::DuplicatePutBack> left;
  loop.run_until_complete([&]() -> host::Task<void> {
    (void)co_await client->list_memories({.user_id = OWNER, .agent_id = AGENT});  // starts the engine
    if (c.owner_deletes_nothing) {
      const std::vector<Chunk> removed =
          co_await client->delete_({.user_id = OWNER, .agent_id = AGENT, .metadata = Json{{"topic", "none"}}});
      EXPECT_TRUE(removed.empty());
    }
    auto scanner = road.scanner(*client, DIMS);
    SemanticMemoryDedupeJob job({.memory_client = client, .scanner = scanner});
    (void)co_await job.run({.similarity_threshold = 0.85});
    for (const Chunk& row : co_await client->list_memories({.user_id = OWNER, .agent_id = AGENT}))
      texts.push_back(row.content.value_or(""));
    left = co_await dynamic_cast<memory_maintenance::DuplicatePutBackStore&>(*scanner).load_duplicate_put_backs(10);
  }());
  loop.close();

  for (const std::string& text : c.held) {
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const std::string& stored) { return stored.find(text) != std::string::npos; }))
        << "no memory holds '" << text << "'";
  }
  EXPECT_TRUE(left.empty()) << "records left after the next run: " << left.size();
}

INSTANTIATE_TEST_SUITE_P(Table, EmbeddedDedupeKill, ::testing::ValuesIn(KILL_CASES),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk_memory::dedupe::embedded_kill_test
