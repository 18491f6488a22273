// Mem0BaseClient: construction, once-only provider start-up and scoped preparation.
#include "vesk_memory/clients/mem0/core/core.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "http/errors.hpp"
#include "support/fake_mem0_provider.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/prompts/prompts.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using test_support::ClientLogLine;
using test_support::FakeMem0Client;
using test_support::FakeMem0Provider;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;

// Adds one helper coroutine to the shared fake-client fixture, whose client, provider, logs and
// clock each test uses. The tests compare the provider's start count with its recorded calls,
// which tells a start that failed from a search that was sent.
class Mem0BaseClientStartupTest : public test_support::FakeMem0ClientTest {
 protected:
  // A search that reaches the provider: a started client makes one provider call.
  host::Task<std::vector<Chunk>> one_search() {
    SearchArgs args{.query = "tea", .user_id = "u"};
    co_return co_await client.search(std::move(args));
  }
};

TEST(Mem0BaseClient, ConstructionStoresItsSettingsAndStartsNothing) {
  auto provider = std::make_shared<FakeMem0Provider>();
  struct Case {
    std::optional<std::string> instruction;
    std::string expected;
  };
  // The first two rows expect the default prompt; the third shows that a caller's own text is
  // stored as given.
  const Case cases[] = {{std::nullopt, std::string(default_instruction_prompt)},
                        {"", std::string(default_instruction_prompt)},
                        {"Remember drinks", "Remember drinks"}};
  for (const Case& c : cases) {
    FakeMem0Client client(provider, {.instruction = c.instruction});
    EXPECT_EQ(client.instruction, c.expected);
  }
  FakeMem0Client slow(provider, {.timeout_sec = 7});
  EXPECT_EQ(slow.timeout_sec, 7);
  // The three clients of the loop and the slow one share this provider, so a count of 0 covers all
  // four constructions.
  EXPECT_EQ(provider->start_count(), 0);
  EXPECT_TRUE(provider->calls().empty());
}

// A caller that waits while another starts the provider must then find it started and go on to its
// own search: 10 results and 10 search calls, but 1 start.
TEST_F(Mem0BaseClientStartupTest, TenConcurrentFirstCallsStartTheProviderOnce) {
  // The coroutine reads the captured this through the closure object, not from its own frame, so
  // the lambda has to outlive the run; the named local does.
  auto ten_searches = [this]() -> host::Task<std::vector<std::vector<Chunk>>> {
    std::vector<host::Task<std::vector<Chunk>>> searches;
    for (int i = 0; i < 10; ++i) searches.push_back(one_search());
    co_return co_await host::gather(std::move(searches));
  };
  const std::vector<std::vector<Chunk>> results = run_task(ten_searches());

  EXPECT_EQ(results.size(), 10u);
  EXPECT_EQ(provider->start_count(), 1);
  EXPECT_EQ(provider->calls("search").size(), 10u);
}

TEST_F(Mem0BaseClientStartupTest, FailedStartRaisesTheNormalisedErrorAndTheNextCallRetries) {
  // Makes one start fail. The message carries a key so that the assertions below can tell whether
  // it leaks: the error holds only the type name, and the debug line shows the key masked.
  provider->fail_start(std::make_exception_ptr(host::ValueError("bad api key sk-123")));

  try {
    run_task(one_search());
    FAIL() << "expected Mem0OperationError";
  } catch (const Mem0OperationError& e) {
    // The whole object is compared, so an added field, such as the raw message, would fail here.
    EXPECT_EQ(e.debug_info(), (Json{{"class_name", "Mem0OperationError"},
                                    {"provider", "mem0"},
                                    {"operation", "memory.initialize"},
                                    {"error_type", "ValueError"}}));
    EXPECT_EQ(e.cause(), nullptr);  // no link to the raw failure
  }
  EXPECT_TRUE(provider->calls().empty());
  // One error line and the warning of its cause, no start line: the
  // operation never began.
  EXPECT_EQ(client_lines(),
            (std::vector<ClientLogLine>{
                {LogLevel::debug, "Initializing Mem0 client"},
                {LogLevel::error,
                 "memory_provider_operation_failed operation=memory.initialize "
                 "error_code=VESK-MEM-MEM0-OPERATION-FAILED error_type=ValueError"},
                {LogLevel::warning,
                 "memory_operation_failure_cause operation=memory.initialize error_type=ValueError"},
                // The failure's own words at debug only, the key still masked.
                {LogLevel::debug,
                 "memory_operation_failure_detail operation=memory.initialize message=bad api key ***"}}));

  run_task(one_search());
  // The failed attempt counts as a start too: one failure plus one successful retry makes 2, while
  // only the retry got as far as a search.
  EXPECT_EQ(provider->start_count(), 2);
  EXPECT_EQ(provider->calls("search").size(), 1u);
  run_task(one_search());  // started now: no third start
  EXPECT_EQ(provider->start_count(), 2);
}

TEST_F(Mem0BaseClientStartupTest, StartFailuresOutsideBothFamiliesPassUnchanged) {
  // Queued failures are used up one per start, in this order, so the three expectations below must
  // keep the same order.
  provider->fail_start(std::make_exception_ptr(Mem0AuthError()));
  provider->fail_start(std::make_exception_ptr(host::OSError("disk")));
  provider->fail_start(std::make_exception_ptr(http::ConnectTimeout("slow")));

  EXPECT_THROW(run_task(one_search()), Mem0AuthError);
  EXPECT_THROW(run_task(one_search()), host::OSError);
  EXPECT_THROW(run_task(one_search()), Mem0TimeoutError);  // the HTTP family is normalised
  // Every failure left the lock free: the fourth call starts and searches.
  run_task(one_search());
  // Three failed starts and one good one make 4; only the last call sent a search.
  EXPECT_EQ(provider->start_count(), 4);
  EXPECT_EQ(provider->calls("search").size(), 1u);
}

// A failed start belongs to the caller that ran it. The waiting caller doesn't inherit the error
// but makes its own attempt, hence 1 failure and 2 starts.
TEST_F(Mem0BaseClientStartupTest, ConcurrentCallersAfterAFailedStartEachTryInTurn) {
  provider->fail_start(std::make_exception_ptr(host::KeyError("missing")));
  auto two_searches = [this]() -> host::Task<int> {
    // The second waits on the lock while the first fails, then starts on its own.
    auto first = host::create_task(one_search());
    // Created before the first task is awaited, so that the two calls can overlap; created after
    // it, this would be a plain sequential retry.
    auto second = host::create_task(one_search());
    int failures = 0;
    try {
      co_await first.wait();
    } catch (const Mem0OperationError&) {
      ++failures;
    }
    // Left outside the try on purpose: if the second call failed as well, its exception would
    // leave the coroutine and fail the test.
    co_await second.wait();
    co_return failures;
  };
  EXPECT_EQ(run_task(two_searches()), 1);
  EXPECT_EQ(provider->start_count(), 2);
}

TEST_F(Mem0BaseClientStartupTest, ReleasedProviderIsStartedAgainByTheNextOperation) {
  run_task(one_search());
  // Without this call the second search would reuse the started provider and the count would stay
  // at 1.
  client.release_provider();
  run_task(one_search());
  EXPECT_EQ(provider->start_count(), 2);
}

// ---- Scoped preparation --------------------------------------------------------------------

// The listing and the delete share their first steps: identifier check, scope choice,
// start-up, start line.
TEST_F(Mem0BaseClientStartupTest, ScopedOperationsCheckIdentifiersThenStartAndLog) {
  struct Case {
    const char* name;
    std::function<host::Task<std::vector<Chunk>>(FakeMem0Client&)> operation;
    std::vector<ClientLogLine> lines;  // after the start-up line
    // Also decides the expected start: a row without filters must neither start the provider nor
    // list anything.
    std::optional<Json> filters;       // of the one listing call, when there is one
  };
  const std::set<MemoryScope> assistant{MemoryScope::ASSISTANT};
  // The filters show how scope and identifier combine. The user scope keeps the identifier under
  // its own key (agent a gives agent_id=a), while the assistant scope swaps it (agent a gives
  // user_id=a, user u gives agent_id=u). One scope yields an AND with a single entry; two scopes
  // yield an OR with one entry for each.
  const Case cases[] = {
      {"no identifiers, listing",
       [](FakeMem0Client& c) { return c.list_memories({.user_id = std::nullopt, .agent_id = std::nullopt}); },
       {test_support::no_owner_line("list_memories")}, std::nullopt},
      {"no identifiers, delete",
       [](FakeMem0Client& c) { return c.delete_({.memory_ids = std::vector<std::string>{"m1"}}); },
       {test_support::no_owner_line("delete")}, std::nullopt},
      {"an empty scope set lists the user scope",
       [](FakeMem0Client& c) { return c.list_memories({.agent_id = "a", .scopes = std::set<MemoryScope>{}}); },
       {{LogLevel::debug, "[list_memories] Starting with: agent_id=a, scopes={'USER'}, page=1, page_size=100"}},
       Json{{"AND", {{{"agent_id", "a"}}}}}},
      {"an empty scope set deletes in both scopes",
       [](FakeMem0Client& c) { return c.delete_({.agent_id = "a", .scopes = std::set<MemoryScope>{}}); },
       {{LogLevel::debug, "[delete] Starting with: agent_id=a, scopes={'USER', 'ASSISTANT'}"}},
       Json{{"OR", {{{"agent_id", "a"}}, {{"user_id", "a"}}}}}},
      {"the caller's scopes win",
       [assistant](FakeMem0Client& c) { return c.delete_({.user_id = "u", .scopes = assistant}); },
       {{LogLevel::debug, "[delete] Starting with: user_id=u, scopes={'ASSISTANT'}"}},
       Json{{"AND", {{{"agent_id", "u"}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start counts and calls add up over a provider's life, and a started client doesn't start
    // again, so each row needs a new pair.
    auto fresh = std::make_shared<FakeMem0Provider>();
    FakeMem0Client one(fresh, {.clock = &clock});
    logs.clear();

    EXPECT_TRUE(run_task(c.operation(one)).empty());

    std::vector<ClientLogLine> lines = client_lines();
    // Rows with an identifier log this line and the others don't; erasing it, which does nothing
    // when it is absent, lets each row list just its own line.
    std::erase(lines, ClientLogLine{LogLevel::debug, "Initializing Mem0 client"});
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(fresh->start_count(), c.filters ? 1 : 0);
    const auto listed = fresh->calls("get_all");
    // An assertion that stops the test, because the next line indexes the first call. The delete
    // rows expect a listing too: delete looks up the memories in scope through get_all.
    ASSERT_EQ(listed.size(), c.filters ? 1u : 0u);
    if (c.filters) EXPECT_EQ(listed[0].args["filters"], *c.filters);
  }
}

}  // namespace
}  // namespace vesk_memory::clients
