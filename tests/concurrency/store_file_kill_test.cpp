// A manager over a "memory" store file, in a process of its own, adding and deleting by id, is
// killed with SIGKILL at a random point, round after round: at every restart its owner's listing
// holds every add it answered that no answered delete removed, no memory an answered delete
// removed, and nothing else but the one write the kill may have cut short.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/json.hpp"
#include "support/engine_config.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/openai_server.hpp"
#include "support/peer_manager_config.hpp"
#include "support/peer_manager_process.hpp"
#include "support/temp_dir.hpp"

namespace store_file_kill_test {
namespace {

using host::Json;

constexpr int KILL_DIMS = 16;
constexpr int ROUNDS = 24;
// Writes answered before the round's last one, which the kill lands in or just after.
constexpr int MOST_WRITES_A_ROUND = 8;
const char* const OWNER = "alice";
const char* const OWNER_AGENT = "concierge";

Json owner_request(const char* op) { return Json{{"op", op}, {"user_id", OWNER}, {"agent_id", OWNER_AGENT}}; }

std::set<std::string> ids_in(const Json& answer) {
  std::set<std::string> ids;
  for (const Json& id : answer.at("ids")) ids.insert(id.get<std::string>());
  return ids;
}

TEST(StoreFileKill, EveryAnsweredAddNotDeletedIsListedAfterEveryRestart) {
  test_support::LoopbackManagerEnv env;
  test_support::OpenAIServer openai{{.dimensions = KILL_DIMS}};
  test_support::TempDir dir;
  const Json config = test_support::peer_manager_config(test_support::engine_config(
      {.openai_base_url = openai.base_url(),
       .dims = KILL_DIMS,
       .vector_store = host::Value::map(
           {{"provider", "memory"},
            {"config", host::Value::map({{"embedding_model_dims", KILL_DIMS},
                                         {"path", (dir.path() / "vectors.db").string()}})}}),
       .history_db_path = (dir.path() / "history.db").string()}));

  const std::uint32_t seed = std::random_device{}();
  std::cout << "[ seed ] " << seed << "\n";
  std::mt19937 random(seed);
  std::set<std::string> live;     // answered adds no answered delete removed
  std::set<std::string> deleted;  // removed by an answered delete
  std::optional<std::string> deleting;  // the id of a delete the kill cut short
  bool adding = false;                  // an add the kill cut short
  int next_text = 0;

  for (int round = 0; round <= ROUNDS; ++round) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", round " << round);
    test_support::PeerManagerProcess peer(config);
    // The restart: what the file holds now.
    const std::set<std::string> listed = ids_in(peer.call(owner_request("list")));
    for (const std::string& id : live) EXPECT_TRUE(listed.count(id)) << "an answered add is gone: " << id;
    for (const std::string& id : deleted) EXPECT_FALSE(listed.count(id)) << "an answered delete came back: " << id;
    std::size_t unexplained = 0;
    for (const std::string& id : listed) {
      if (live.count(id) || deleted.count(id)) continue;
      if (deleting == id) {
        live.insert(id);  // the cut delete did not stand
      } else if (adding) {
        live.insert(id);  // the cut add stood
        ++unexplained;
      } else {
        ADD_FAILURE() << "a memory no answered write made: " << id;
      }
    }
    EXPECT_LE(unexplained, 1u) << "more than the one add the kill cut short";
    if (HasFailure() || round == ROUNDS) return;
    deleting.reset();
    adding = false;

    // Answered writes, then one more, killed while it runs or just after it is answered.
    const int writes = static_cast<int>(random() % (MOST_WRITES_A_ROUND + 1));
    for (int write = 0; write <= writes; ++write) {
      const bool add = live.empty() || random() % 5 < 3;
      Json request = owner_request(add ? "add" : "delete");
      std::string target;
      if (add) {
        request["text"] = "alice remembers fact " + std::to_string(next_text++);
      } else {
        auto it = live.begin();
        std::advance(it, static_cast<long>(random() % live.size()));
        target = *it;
        request["memory_ids"] = Json::array({target});
      }
      if (write < writes) {
        const std::set<std::string> answered = ids_in(peer.call(request));
        if (add) {
          ASSERT_EQ(answered.size(), 1u);
          live.insert(*answered.begin());
        } else {
          live.erase(target);
          deleted.insert(target);
        }
        continue;
      }
      peer.send(request);
      if (add) {
        adding = true;
      } else {
        live.erase(target);
        deleting = target;
      }
      // Where in the write the kill lands: a random instant of its first milliseconds, which
      // holds its embedding call, its row's write and its history record.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
      peer.kill_now();
    }
  }
}

}  // namespace
}  // namespace store_file_kill_test
