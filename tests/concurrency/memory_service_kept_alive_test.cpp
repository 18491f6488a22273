// A memory service (or the proxy before it) closes kept-alive connections on its own idle timer
// (RFC 9112 section 9.6), here 50 ms after each answer, with a FIN or an RST. Operations spaced
// at that limit send their requests as the close comes. A search changes nothing on the service
// and goes again on a new connection when its reused one closes before any byte of the answer
// came (RFC 9112 section 9.3.1); an add goes again only when its connection was found closed
// before it was sent, never after (a POST is not idempotent, RFC 9110 section 9.2.2). So no
// search fails, and no add is stored twice.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/memory_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace memory_service_kept_alive_test {
namespace {

using namespace std::chrono_literals;
using host::Json;
using test_support::KeepAliveEnd;
using test_support::run_task;
using vesk_memory::MemoryManager;

constexpr int OPERATIONS = 50;
constexpr auto SERVER_IDLE_LIMIT = 50ms;
constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";

struct Outcome {
  int adds_answered = 0;
  int search_failures = 0;
  std::set<std::string> answered_texts;
};

host::Task<Outcome> add_and_search_at_the_servers_limit(MemoryManager& manager) {
  Outcome outcome;
  for (int n = 0; n < OPERATIONS; ++n) {
    const std::string text = "fact number " + std::to_string(n);
    co_await host::sleep(SERVER_IDLE_LIMIT);
    try {
      const auto added = co_await manager.add({.user_id = USER,
                                               .agent_id = AGENT,
                                               .messages = std::vector{vesk_inference::Message::user(text)},
                                               .scopes = std::set{vesk_memory::MemoryScope::USER},
                                               .infer = false});
      if (added.size() == 1) {
        ++outcome.adds_answered;
        outcome.answered_texts.insert(text);
      }
    } catch (const host::BaseException&) {
      // An add whose connection closed as it went out may have been read: it fails, unrepeated.
    }
    co_await host::sleep(SERVER_IDLE_LIMIT);
    try {
      const auto rows = co_await manager.search({.query = text, .user_id = USER, .agent_id = AGENT});
      if (rows.empty() && outcome.adds_answered > 0) ++outcome.search_failures;
    } catch (const host::BaseException&) {
      ++outcome.search_failures;
    }
  }
  co_return outcome;
}

TEST(MemoryServiceKeptAlive, NoSearchFailsAndNoAddIsStoredTwiceWhenTheServiceClosesItsConnections) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "RST" : "FIN");
    test_support::LoopbackManagerEnv env;
    test_support::MemoryServer server(
        {.api_key = "server-key", .keep_alive = KeepAliveEnd{.idle_limit = SERVER_IDLE_LIMIT, .reset = reset}});
    MemoryManager manager({.api_key = "server-key", .host = server.host()});
    const Outcome outcome = run_task(add_and_search_at_the_servers_limit(manager));
    run_task(manager.aclose());
    EXPECT_EQ(outcome.search_failures, 0);
    std::map<std::string, int> stored;
    for (const Json& row : server.memories()) ++stored[row.value("memory", std::string())];
    for (const auto& [text, count] : stored) EXPECT_EQ(count, 1) << text;
    for (const std::string& text : outcome.answered_texts) EXPECT_EQ(stored.count(text), 1u) << text;
    // Most adds find a closed connection before they go and go on a new one.
    EXPECT_GT(outcome.adds_answered, OPERATIONS / 2);
  }
}

}  // namespace
}  // namespace memory_service_kept_alive_test
