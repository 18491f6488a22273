/*
 * Checks, against fakes, which collaborator a memory manager hands an operation to, which errors
 * it swallows, what metadata it passes on and which memory ids a search queues to be touched. A
 * test builds a `Routed` for one `Path`, scripts answers or errors on `target()` under the
 * operation's name, runs the operation through the manager and then reads what the fake recorded.
 * Retrieval touches are looked for on the harness's plain client even when an orchestrator
 * answered the search. Scripted state has to be in place before the operation runs, and the
 * harness's orchestrator before the manager is constructed.
 */
#include "vesk_memory/memory_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/fake_memory_client.hpp"
#include "support/memory_manager_harness.hpp"
#include "support/run_task.hpp"
#include "support/settle.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"
#include "vesk_memory/utils/retrieval_touch_batcher.hpp"

namespace vesk_memory {
namespace {

using clients::AddArgs;
using clients::DeleteArgs;
using clients::DeleteByUserQueryArgs;
using clients::ListMemoriesArgs;
using clients::SearchArgs;
using clients::UpdateArgs;
using test_support::FakeMemoryClient;
using test_support::run_task;
using vesk_core::Chunk;
using Rows = std::vector<Chunk>;


// An orchestrator that also reports which of its rows are vector memories.
class FakeOrchestratorWithIds : public FakeMemoryClient, public knowledge::SearchWithMemoryIdsCapability {
 public:
  // Handed back beside the rows without being derived from them, so a test can name ids the rows
  // would not yield.
  std::vector<std::string> memory_ids;

  // Shares the "search" key for errors and answers with the ordinary search, so a test scripts
  // both kinds of orchestrator alike; only the name recorded in `calls` differs. The body is a
  // coroutine, so a scripted error surfaces through the returned task.
  host::Task<std::pair<Rows, std::vector<std::string>>> search_with_memory_ids(SearchArgs args) override {
    searches.push_back(std::move(args));
    calls.push_back("search_with_memory_ids");
    if (auto error = errors.find("search"); error != errors.end()) std::rethrow_exception(error->second);
    co_return std::pair{answers["search"], memory_ids};
  }
};

// The two orchestrator values differ in whether the collaborator also implements the memory-ids
// capability, which decides where the ids to touch come from: the rows or the orchestrator's own
// list.
enum class Path { plain, reranking, orchestrator, orchestrator_with_ids };

std::string to_string(Path path) {
  switch (path) {
    case Path::plain: return "plain";
    case Path::reranking: return "reranking";
    case Path::orchestrator: return "orchestrator";
    case Path::orchestrator_with_ids: return "orchestrator_with_ids";
  }
  // Reached only for a value outside the enumerators. Without a default label, compilers can warn
  // when a new path is not given a name here.
  return "?";
}

host::Value similarity_reranker_section() {
  return host::Value::map(
      {{"provider", "vesk_retrieval_similarity"},
       {"config", host::Value::map({{"em_invoker", std::make_shared<test_support::FakeEMInvoker>()}})}});
}

// A manager whose routing takes `path`; `target` is the collaborator the path ends in.
struct Routed {
  // The section present in the config selects the route: none for plain, `reranker` for reranking,
  // an enabled `knowledge_graph` for both orchestrator paths. The orchestrator must be put on the
  // harness before `collaborators()` is called, because the manager is built from what that call
  // returns.
  explicit Routed(Path path) {
    host::Value config = host::Value::map({});
    if (path == Path::reranking) config["reranker"] = similarity_reranker_section();
    if (path == Path::orchestrator || path == Path::orchestrator_with_ids) {
      config["knowledge_graph"] = host::Value::map({{"enabled", true}});
      orchestrator = path == Path::orchestrator_with_ids ? std::make_shared<FakeOrchestratorWithIds>()
                                                         : std::make_shared<FakeMemoryClient>();
      harness.orchestrator = orchestrator;
    }
    manager = std::make_unique<MemoryManager>(MemoryManager::Options{.config = config},
                                              harness.collaborators());
  }
  // Without an orchestrator this is the harness's client, which also covers reranking, since that
  // route still ends in a client search.
  FakeMemoryClient& target() { return orchestrator ? *orchestrator : *harness.client; }

  // Members are destroyed in reverse order, so the manager goes first, while the harness and
  // orchestrator it was built from still exist. Keep `manager` last.
  test_support::MemoryManagerHarness harness;
  std::shared_ptr<FakeMemoryClient> orchestrator;
  std::unique_ptr<MemoryManager> manager;
};

// These names double as the keys for scripted errors and as the selectors in `run_operation` and
// `received_metadata`, so all three uses must agree.
const char* const kOperations[] = {"add", "search", "list_memories", "delete", "delete_by_user_query", "update"};

// Runs one operation with plain arguments; the number of rows it returned.
std::size_t run_operation(MemoryManager& manager, const std::string& operation,
                          std::optional<host::Json> metadata = std::nullopt) {
  if (operation == "add") {
    AddArgs args{.user_id = "u", .agent_id = "a", .metadata = metadata};
    return run_task(manager.add(args)).size();
  }
  if (operation == "search") {
    SearchArgs args{.query = "q", .metadata = metadata};
    return run_task(manager.search(args)).size();
  }
  if (operation == "list_memories") {
    ListMemoriesArgs args{.user_id = "u", .metadata = metadata};
    return run_task(manager.list_memories(args)).size();
  }
  if (operation == "delete") {
    DeleteArgs args{.user_id = "u", .metadata = metadata};
    return run_task(manager.delete_(args)).size();
  }
  if (operation == "delete_by_user_query") {
    DeleteByUserQueryArgs args{.query = "q", .metadata = metadata};
    return run_task(manager.delete_by_user_query(args)).size();
  }
  // Update is the fallthrough, so an unknown name would also run as an update. It yields a single
  // optional row, counted as 1 or 0 to be comparable with the list-returning operations.
  UpdateArgs args{.memory_id = "m1", .metadata = metadata};
  return run_task(manager.update(args)) ? 1 : 0;
}

// The metadata the collaborator received for `operation`.
std::optional<host::Json> received_metadata(const FakeMemoryClient& client, const std::string& operation) {
  // Looks at the first recorded call only; `at` throws if the collaborator was never asked, which
  // fails the test instead of reading past the end.
  if (operation == "add") return client.adds.at(0).metadata;
  if (operation == "search") return client.searches.at(0).metadata;
  if (operation == "list_memories") return client.listings.at(0).metadata;
  if (operation == "delete") return client.deletes.at(0).metadata;
  if (operation == "delete_by_user_query") return client.query_deletes.at(0).metadata;
  return client.updates.at(0).metadata;
}

// ---- Routing and errors --------------------------------------------------------------------------

TEST(MemoryManagerRouting, ProviderErrorsAreAbsorbedOnThePlainPathOnly) {
  for (Path path : {Path::plain, Path::reranking, Path::orchestrator, Path::orchestrator_with_ids}) {
    for (const std::string operation : kOperations) {
      // The reranking path serves search alone; the other operations stay plain there.
      const bool plain = path == Path::plain || (path == Path::reranking && operation != "search");
      SCOPED_TRACE(to_string(path) + " " + operation);
      // A fresh manager and fresh fakes for every combination keep the call count below down to
      // this one operation.
      Routed routed(path);
      routed.target().errors[operation] = std::make_exception_ptr(
          Mem0UnavailableError({.debug_info = {{"class_name", "Mem0UnavailableError"}}}));
      if (plain) {
        EXPECT_EQ(run_operation(*routed.manager, operation), 0u);
      } else {
        // Matching on the base type accepts the scripted error as any provider error derived from
        // it.
        EXPECT_THROW(run_operation(*routed.manager, operation), BaseMemoryProviderError);
      }
      // Exactly one call shows that a failure is not retried on the same collaborator; the next
      // check shows that it does not fall back from the orchestrator to the plain client either.
      EXPECT_EQ(routed.target().calls.size(), 1u);
      if (routed.orchestrator) EXPECT_TRUE(routed.harness.client->calls.empty());
      // A failed search queues nothing.
      EXPECT_TRUE(routed.manager->retrieval_touch_batcher()->pending_memory_ids().empty());
    }
  }
}

// Absorption depends on the kind of error as well as the path: a non-provider error escapes even
// where provider errors become empty results.
TEST(MemoryManagerRouting, OtherErrorsPropagateOnThePlainPath) {
  for (const std::string operation : kOperations) {
    SCOPED_TRACE(operation);
    Routed routed(Path::plain);
    routed.target().errors[operation] = std::make_exception_ptr(host::ValueError("bad request"));
    EXPECT_THROW(run_operation(*routed.manager, operation), host::ValueError);
  }
}

TEST(MemoryManagerRouting, AbsorbedAndAnsweredResultsOfThePlainPath) {
  Routed routed(Path::plain);
  routed.harness.client->answers["list_memories"] = {{.id = "m1"}, {.id = "m2"}};
  routed.harness.client->updated = Chunk{.id = "m1"};
  EXPECT_EQ(run_operation(*routed.manager, "list_memories"), 2u);
  EXPECT_EQ(run_operation(*routed.manager, "update"), 1u);
  // The row in `updated` is still set, so the drop from 1 to 0 comes from the error alone.
  routed.harness.client->errors["update"] =
      std::make_exception_ptr(Mem0UnavailableError({.debug_info = {{"class_name", "Mem0UnavailableError"}}}));
  EXPECT_EQ(run_operation(*routed.manager, "update"), 0u);  // the answer for a row not found
}

TEST(MemoryManagerRouting, SearchPrefersTheOrchestratorThenTheRerankingSearch) {
  // Both configured: the orchestrator answers and the facade does not rerank itself.
  test_support::MemoryManagerHarness harness;
  auto orchestrator = std::make_shared<FakeMemoryClient>();
  harness.orchestrator = orchestrator;
  MemoryManager both({.config = host::Value::map({{"reranker", similarity_reranker_section()},
                                                  {"knowledge_graph", host::Value::map({{"enabled", true}})}})},
                     harness.collaborators());
  // The same arguments go to all three managers, so any difference in what the fakes record comes
  // from routing.
  SearchArgs args{.query = "q", .top_k = 10, .rerank = true};
  run_task(both.search(args));
  ASSERT_EQ(orchestrator->searches.size(), 1u);
  EXPECT_EQ(orchestrator->searches[0].top_k, 10);
  EXPECT_TRUE(orchestrator->searches[0].rerank);
  EXPECT_TRUE(harness.client->searches.empty());

  // Reranking alone: the client is asked by the reranking search, widened and without rerank.
  Routed reranking(Path::reranking);
  run_task(reranking.manager->search(args));
  ASSERT_EQ(reranking.harness.client->searches.size(), 1u);
  // The requested 10 reaches the client as 20, giving the reranking step more candidates than the
  // caller asked for.
  EXPECT_EQ(reranking.harness.client->searches[0].top_k, 20);
  EXPECT_FALSE(reranking.harness.client->searches[0].rerank);

  // Plain: the client gets the arguments as given.
  Routed plain(Path::plain);
  run_task(plain.manager->search(args));
  ASSERT_EQ(plain.harness.client->searches.size(), 1u);
  EXPECT_EQ(plain.harness.client->searches[0].top_k, 10);
  EXPECT_TRUE(plain.harness.client->searches[0].rerank);
}

// Runs each task on a fresh loop of the calling thread, as a provider's own loop would.
class CountingRunner : public clients::AwaitableRunner {
 public:
  std::atomic<int> runs{0};

 protected:
  void run_task(host::Task<void> task) override {
    // Counted before the task runs, so a task that fails is counted too. The counter is atomic
    // because a runner may be called from a thread other than the test's.
    ++runs;
    host::EventLoop loop;
    loop.run_until_complete(std::move(task));
    loop.close();
  }
};

TEST(MemoryManagerRouting, RerankingUsesTheClientsRunner) {
  test_support::MemoryManagerHarness harness;
  auto runner = std::make_shared<CountingRunner>();
  harness.client->runner = runner;
  harness.client->answers["search"] = {{.id = "a", .content = "x"}, {.id = "b", .content = "y"}};
  MemoryManager manager({.config = host::Value::map({{"reranker", similarity_reranker_section()}})},
                        harness.collaborators());
  SearchArgs args{.query = "q", .rerank = true};
  EXPECT_EQ(run_task(manager.search(args)).size(), 2u);
  // Two rows but one run: the client's runner is entered once for the search, not once per row.
  EXPECT_EQ(runner->runs.load(), 1);
}

// ---- Metadata ------------------------------------------------------------------------------------

// A write's metadata reaches its road without the library's retrieval time (the caller's
// mapping is left as it was); a read may filter on it, and gets its metadata through unchanged.
TEST(MemoryManagerRouting, RetrievedAtIsLeftOutOfAddAndUpdateOnly) {
  const host::Json metadata{{"topic", "food"}, {"retrieved_at", "2025-01-01T00:00:00.000Z"}};
  for (Path path : {Path::plain, Path::orchestrator}) {
    for (const std::string operation : kOperations) {
      SCOPED_TRACE(to_string(path) + " " + operation);
      Routed routed(path);
      const host::Json callers = metadata;
      run_operation(*routed.manager, operation, callers);
      const std::optional<host::Json> received = received_metadata(routed.target(), operation);
      // Must be fatal, since the optional is dereferenced below.
      ASSERT_TRUE(received.has_value());
      if (operation == "add" || operation == "update") {
        EXPECT_FALSE(received->contains("retrieved_at")) << received->dump();
        EXPECT_EQ(received->value("topic", ""), "food") << received->dump();
      } else {
        EXPECT_EQ(*received, metadata);
      }
      EXPECT_EQ(callers, metadata);
    }
  }
}

// ---- Retrieval bookkeeping ---------------------------------------------------------------------------

TEST(MemoryManagerRouting, SearchQueuesTheVectorMemoryIdsOnThePlainClient) {
  // The rows hold a repeated id and a graph fact. Going through a, fact, b, a, the queue keeps a,
  // drops fact because of `kg_fact`, keeps b and skips the second a, leaving {a, b} in first-seen
  // order.
  const Rows rows{{.id = "a", .metadata = {{"role", "user"}}},
                  {.id = "fact", .metadata = {{"kg_fact", "likes tea"}}},
                  {.id = "b", .metadata = {{"role", "assistant"}}},
                  {.id = "a", .metadata = {{"role", "user"}}}};
  struct Case {
    Path path;
    std::vector<std::string> touched;
  };
  const Case cases[] = {
      {Path::plain, {"a", "b"}},
      {Path::reranking, {"a", "b"}},
      {Path::orchestrator, {"a", "b"}},
      // The orchestrator's own list is queued as given, unfiltered.
      {Path::orchestrator_with_ids, {"fact", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.path));
    Routed routed(c.path);
    routed.target().answers["search"] = rows;
    // The downcast is valid only on this path, where `Routed` created that very type.
    if (c.path == Path::orchestrator_with_ids)
      static_cast<FakeOrchestratorWithIds&>(routed.target()).memory_ids = {"fact", "z"};
    FakeMemoryClient& plain_client = *routed.harness.client;

    // Search, wait and close share one task because the touch is sent in the background after the
    // search has answered. The closure is a temporary captured by reference, which holds because
    // `run_task` finishes within the same full expression.
    Rows result = run_task([&]() -> host::Task<Rows> {
      SearchArgs args{.query = "q"};
      Rows found = co_await routed.manager->search(args);
      // The deadline turns a touch that never arrives into a failure instead of a hang. Waiting
      // before `aclose` shows that the touch goes out while the manager is still open.
      co_await host::wait_for(plain_client.touches_arrived.wait(), test_support::BACKGROUND_WORK_DEADLINE);
      co_await routed.manager->aclose();
      co_return found;
    }());

    // Filtering and de-duplication apply to the queue only; the caller still gets all four rows,
    // fact and repeat included.
    EXPECT_EQ(result, rows);
    // The ids arrive together in one call rather than one call per id.
    ASSERT_EQ(plain_client.touches.size(), 1u);
    EXPECT_EQ(plain_client.touches[0].memory_ids, c.touched);
  }
}

TEST(MemoryManagerRouting, OperationsStillRunAfterAcloseButSearchesQueueNothing) {
  Routed routed(Path::plain);
  // This row has the same shape as those queued in the test above, so an empty queue afterwards is
  // due to the close and not to the row.
  routed.harness.client->answers["search"] = {{.id = "a", .metadata = {{"role", "user"}}}};
  run_task(routed.manager->aclose());
  EXPECT_EQ(run_operation(*routed.manager, "search"), 1u);
  EXPECT_EQ(run_operation(*routed.manager, "add"), 0u);
  EXPECT_TRUE(routed.manager->retrieval_touch_batcher()->pending_memory_ids().empty());
  // No flush was scheduled either, so nothing is left running after the close.
  EXPECT_FALSE(routed.manager->retrieval_touch_batcher()->flush_task().valid());
}

}  // namespace
}  // namespace vesk_memory
