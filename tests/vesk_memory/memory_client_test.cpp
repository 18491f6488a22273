/*
 * Pins down the contract of the abstract memory client through small fakes, with no service behind
 * them. The fakes echo an argument back as a chunk id or return empty results, so a test can see
 * that a call reached the override and what it carried. Tasks are driven to completion by a
 * helper, by a loop the test owns, or by a runner that makes its own loop. Compile-time checks
 * cover what an implementation must supply, and the last tests cover the defaults, field order and
 * lifetime of the argument structs.
 */
#include "vesk_memory/clients/memory_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "support/run_task.hpp"

namespace vesk_memory::clients {
namespace {

using vesk_core::Chunk;
using test_support::run_task;
using Rows = std::vector<Chunk>;

// Implements the six operations and neither hook.
class FakeClient : public BaseMemoryClient {
 public:
  // The user id comes back as the chunk id, which lets tests check that the arguments arrived
  // unchanged.
  host::Task<Rows> add(AddArgs args) override { co_return Rows{{.id = args.user_id}}; }
  host::Task<Rows> search(SearchArgs args) override { co_return Rows{{.id = args.query}}; }
  host::Task<Rows> list_memories(ListMemoriesArgs) override { co_return Rows{}; }
  host::Task<Rows> delete_(DeleteArgs) override { co_return Rows{}; }
  host::Task<Rows> delete_by_user_query(DeleteByUserQueryArgs) override { co_return Rows{}; }
  host::Task<std::optional<Chunk>> update(UpdateArgs) override { co_return std::nullopt; }
};

// Leaves out update alone.
class ClientWithoutUpdate : public BaseMemoryClient {
 public:
  host::Task<Rows> add(AddArgs) override { co_return Rows{}; }
  host::Task<Rows> search(SearchArgs) override { co_return Rows{}; }
  host::Task<Rows> list_memories(ListMemoriesArgs) override { co_return Rows{}; }
  host::Task<Rows> delete_(DeleteArgs) override { co_return Rows{}; }
  host::Task<Rows> delete_by_user_query(DeleteByUserQueryArgs) override { co_return Rows{}; }
};

// Delegates search to the interface's own body.
class DelegatingClient : public FakeClient {
 public:
  host::Task<Rows> search(SearchArgs args) override {
    // The qualified call skips virtual dispatch; a plain search call would recurse into this
    // override. It hands back the base task as it is, so an error from the base body surfaces when
    // that task is awaited.
    return BaseMemoryClient::search(std::move(args));
  }
};

// The flag is held by pointer, so it must outlive the task.
host::Task<void> set_flag(bool* flag) {
  *flag = true;
  co_return;
}

static_assert(std::is_abstract_v<BaseMemoryClient>);
// Five operations are overridden here, so the class can stay abstract only because update is pure
// virtual.
static_assert(std::is_abstract_v<ClientWithoutUpdate>);
// Also proves that the two hooks, the runner getter and the touch, have default bodies.
static_assert(!std::is_abstract_v<FakeClient>);

TEST(BaseMemoryClient, ClientWithTheSixOperationsHasNoRunner) {
  FakeClient client;
  EXPECT_EQ(client.get_retrieval_reranker_awaitable_runner(), nullptr);
}

TEST(BaseMemoryClient, DefaultTouchCompletesForAnyIdsAndYieldsToTheLoopOnce) {
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{}, std::vector<std::string>{"m1", "m2"}}) {
    FakeClient client;
    host::EventLoop loop;
    bool other_task_ran = false;
    // The closure is a named local because the coroutine reads its captures through it; it must
    // live until the loop has finished.
    auto body = [&]() -> host::Task<bool> {
      auto other = loop.create_task(set_flag(&other_task_ran));
      auto touch = client.touch_retrieved_at(ids, "2024-01-02T03:04:05.678Z");
      co_await std::move(touch);
      co_return other_task_ran;
    };
    // The touch gave the loop a turn, so the task created before it has run.
    EXPECT_TRUE(loop.run_until_complete(body()));
    loop.close();
  }
}

TEST(BaseMemoryClient, InterfaceBodyRaisesNotImplementedWhenAwaited) {
  DelegatingClient client;
  SearchArgs args{.query = "q"};
  // Kept outside the try block, so an error thrown at creation would escape and fail the test
  // instead of being caught as the expected one.
  auto task = client.search(std::move(args));  // creating the task raises nothing yet
  try {
    run_task(std::move(task));
    FAIL() << "no error";
  } catch (const host::NotImplementedError& e) {
    EXPECT_EQ(e.message(), "");
  }
}

TEST(BaseMemoryClient, OperationsTakeTheirArgumentStructs) {
  FakeClient client;
  const std::vector<vesk_inference::Message> msgs{vesk_inference::Message::user("I like tea")};
  AddArgs add{.user_id = "u", .agent_id = "a", .messages = msgs};
  EXPECT_EQ(run_task(client.add(std::move(add))), Rows{{.id = "u"}});
}

// Runs each task on a private loop of its own, as a provider's runner would.
class PrivateLoopRunner : public AwaitableRunner {
 protected:
  // The hook takes a task without a value, so run has to carry the result or the error across it,
  // as the test below checks with 42 and a ValueError.
  void run_task(host::Task<void> task) override {
    host::EventLoop loop;
    loop.run_until_complete(std::move(task));
    loop.close();
  }
};

host::Task<int> answer() { co_return 42; }
host::Task<std::string> fail() {
  throw host::ValueError("bad");
  // Never reached, but it makes the function a coroutine, so the throw ends up in the task and not
  // in the caller.
  co_return "";
}

TEST(AwaitableRunner, ReturnsTheTaskValueOrRethrowsItsError) {
  PrivateLoopRunner runner;
  EXPECT_EQ(runner.run(answer()), 42);
  try {
    runner.run(fail());
    FAIL() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "bad");
  }
}

TEST(MemoryOperationArgs, DefaultsAreTheSignatureSetsDefaults) {
  const SearchArgs search{.query = "q"};
  EXPECT_EQ(search.threshold, 0.3);
  EXPECT_EQ(search.top_k, 10);
  EXPECT_FALSE(search.include_important);
  EXPECT_FALSE(search.rerank);
  // Unset is distinct from an empty set of scopes.
  EXPECT_FALSE(search.scopes.has_value());  // the implementations read: user scope only
  EXPECT_FALSE(search.user_id.has_value());
  EXPECT_FALSE(search.metadata.has_value());

  const ListMemoriesArgs list{};
  EXPECT_EQ(list.page, 1);
  EXPECT_EQ(list.page_size, 100);
  EXPECT_FALSE(list.keywords.has_value());

  const DeleteByUserQueryArgs by_query{.query = "q"};
  EXPECT_EQ(by_query.threshold, 0.3);
  EXPECT_EQ(by_query.top_k, 10);

  const AddArgs add{.user_id = "u", .agent_id = "a"};
  EXPECT_TRUE(add.infer);
  EXPECT_FALSE(add.is_important);
  EXPECT_FALSE(add.messages.has_value());

  const UpdateArgs update{.memory_id = "m"};
  // Optional here, unlike the plain false in AddArgs, so an update can tell "not given" from "set
  // to false".
  EXPECT_FALSE(update.is_important.has_value());
}

TEST(MemoryOperationArgs, UpdateTakesMetadataThird) {
  // Brace order without designators follows the declared order: memory_id, new_content,
  // metadata, user_id.
  const UpdateArgs positional{"m1", "new text", host::Json{{"topic", "tea"}}};
  EXPECT_EQ(positional.metadata, host::Json({{"topic", "tea"}}));
  EXPECT_FALSE(positional.user_id.has_value());
}

// The argument struct written inside the co_await expression, as every caller writes it. Some
// compilers destroy such a temporary twice; this crashes (or trips ASan) when built with one.
TEST(BaseMemoryClient, ArgumentsWrittenInsideCoAwaitReachTheOperationIntact) {
  FakeClient client;
  // The lambda is a temporary, yet its captures stay valid because run_task finishes the coroutine
  // within the same full expression.
  const Rows rows = run_task([&]() -> host::Task<Rows> {
    // Strings of 64 characters exceed the usual small-string buffers and live on the heap, so
    // destroying the temporary twice would free the same memory twice.
    co_return co_await client.add({.user_id = std::string(64, 'u'),
                                   .agent_id = "a",
                                   .messages = std::vector{vesk_inference::Message::user("hi")},
                                   .metadata = host::Json{{"topic", std::string(64, 't')}}});
  }());
  // An assertion that stops the test, since the next line indexes the first row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, std::string(64, 'u'));
}

}  // namespace
}  // namespace vesk_memory::clients
